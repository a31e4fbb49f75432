// The volume list and the volume path resolver, from the drive map: a volume
// is a drive letter bound to a root directory.
#include "host/host_object.h"
#include "host/host_service.h"
#include "posix_resolution.h"
#include "win32/directory.h"
#include "win32/drive_map.h"
#include "win32/volume.h"
#include "zel/volume_list.h"
#include "zel/volume_path_resolver.h"

namespace zel::host {
namespace {

// Tells whether a drive letter is bound to a root directory, without fetching the root. The tiny
// buffer holds just "/" and its terminator; a longer root fails with ERROR_INSUFFICIENT_BUFFER,
// which also proves that a root exists.
bool HasRoot(char16_t letter) {
    char root[2];
    return ZelQueryDriveRoot(letter, root, sizeof root) != 0 || GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

class VolumeList final : public HostObject<IVolumeList> {
public:
    result_t GetVolumes(vector_t<VolumeRecord>& volumes) override {
        try {
            // Collected apart and moved out at the end, so running out of memory halfway leaves
            // the caller's list unchanged.
            vector_t<VolumeRecord> found;
            const DWORD letters = GetLogicalDrives();
            for (int index = 0; index < 26; ++index) {
                const char16_t letter = static_cast<char16_t>(u'A' + index);
                // Bit 0 stands for A, so bit 2 is C. A letter in the mask is still skipped when it
                // has no root.
                if (!(letters & (DWORD{1} << index)) || !HasRoot(letter)) continue;
                const string16_t root{letter, u':', u'\\'};
                char16_t fileSystem[MAX_PATH + 1] = {};
                // A drive whose information cannot be read is left out; it does not fail the whole
                // list.
                if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fileSystem,
                                           MAX_PATH + 1)) {
                    continue;
                }
                found.push_back(VolumeRecord{root, fileSystem});
            }
            volumes = std::move(found);
            return sOk;
        } catch (const std::bad_alloc&) {
            return eOutOfMemory;
        }
    }
};

class VolumePathResolver final : public HostObject<IVolumePathResolver> {
public:
    // Links are resolved before the volume is chosen, so a link on one drive that leads to another
    // yields the target's drive. The path need not exist: passing false lets the longest existing
    // prefix decide.
    result_t GetVolumeNameForPath(ConstString16 path, string16_t& volumeName) override {
        try {
            std::string posix, real;
            string16_t windows;
            if (const result_t result = PosixPathOf(path.View(), posix); Failed(result)) return result;
            if (const result_t result = ResolvedPosixPath(posix, false, real); Failed(result)) return result;
            if (const result_t result = WindowsPathOf(real, windows); Failed(result)) return result;
            // The first three characters are the drive root, the same form GetVolumes lists:
            // C:\data\x gives C:\.
            volumeName = windows.substr(0, 3);
            return sOk;
        } catch (const std::bad_alloc&) {
            return eOutOfMemory;
        }
    }
};

Ref<IObject> CreateVolumeList(Host&) { return MakeHostObject<VolumeList>(); }
Ref<IObject> CreateVolumePathResolver(Host&) { return MakeHostObject<VolumePathResolver>(); }

}  // namespace
}  // namespace zel::host

ZEL_HOST_SERVICE(zel::IVolumeList::iid, zel::host::CreateVolumeList);
ZEL_HOST_SERVICE(zel::IVolumePathResolver::iid, zel::host::CreateVolumePathResolver);
