// Free space, volume information and labels.
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "win32/drive_map.h"
#include "win32/unicode.h"
#include "win32/volume.h"
#include "zel_platform/buffer_output.h"
#include "zel_platform_files/posix_path.h"

namespace zel::platform::files {
namespace {

constexpr const char* labelAttribute = "user.volume_label";
constexpr std::size_t maximumLabelLength = 32;

// "\040" and the like of /proc/self/mountinfo.
std::string Unescape(const std::string& field) {
    std::string text;
    for (std::size_t index = 0; index < field.size(); ++index) {
        // A backslash counts as an escape only with three characters after it: "\040" is octal 40,
        // or 32, a space. The index skips the three digits, and the loop steps over the backslash.
        if (field[index] == '\\' && index + 3 < field.size()) {
            text += static_cast<char>(std::strtol(field.substr(index + 1, 3).c_str(), nullptr, 8));
            index += 3;
        } else {
            text += field[index];
        }
    }
    return text;
}

bool Holds(const std::string& mountPoint, const std::string& path) {
    if (mountPoint == "/") return true;
    // The character after the prefix must end a component, so "/mnt/a" holds "/mnt/a/x" but not
    // "/mnt/ab". The root is handled above because its own slash is already the separator.
    return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

struct MountedFileSystem {
    std::string type;
    std::string source;
};

// The file system mounted most closely above `path`.
MountedFileSystem FileSystemOf(const std::string& path) {
    char resolved[PATH_MAX];
    // Mount points are listed by their real paths, so links must be resolved before comparing; a
    // path that can't be resolved is compared as given.
    const std::string real = realpath(path.c_str(), resolved) ? resolved : path;
    std::ifstream mountInfo("/proc/self/mountinfo");
    std::string line, best;
    MountedFileSystem found;
    while (std::getline(mountInfo, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint, field;
        fields >> id >> parent >> device >> root >> mountPoint;
        // The number of optional fields varies from line to line. A lone "-" ends them, and the
        // type and source follow it.
        while (fields >> field && field != "-") {
        }
        std::string type, source;
        fields >> type >> source;
        mountPoint = Unescape(mountPoint);
        // The longest matching mount point wins. With equal lengths the later line replaces the
        // earlier, since a later mount on the same point covers the one below.
        if (Holds(mountPoint, real) && mountPoint.size() >= best.size()) {
            best = mountPoint;
            found = {type, Unescape(source)};
        }
    }
    return found;
}

// Whether the device or image a FUSE file system serves from starts with an
// NTFS boot sector (its OEM name "NTFS    " at offset 3).
bool SourceHoldsNtfs(const std::string& source) {
    std::ifstream device(source, std::ios::binary);
    char bootSector[11] = {};
    // The 11 bytes read are just enough for offsets 3 to 10. A source that can't be opened or is
    // shorter fails the read and counts as not NTFS.
    return device.read(bootSector, sizeof bootSector) && std::string_view(bootSector + 3, 8) == "NTFS    ";
}

// Windows' name of a file system: NTFS also when mounted through FUSE, where
// the kernel only says "fuse" or "fuseblk".
std::u16string WindowsFileSystemName(const MountedFileSystem& fileSystem) {
    const std::string& type = fileSystem.type;
    // The substring match also covers type names such as "ntfs3".
    if (type.find("ntfs") != std::string::npos) return u"NTFS";
    if ((type == "fuse" || type == "fuseblk") && SourceHoldsNtfs(fileSystem.source)) return u"NTFS";
    return Utf8ToUtf16(type).value_or(u"");
}

// The directory that stands for the volume of a path: the root directory of
// its drive letter, or the path itself for other forms.
std::optional<std::string> VolumeDirectoryOf(LPCWSTR rootPathName) {
    // A null argument skips the path work and gets its own error on the next line; for other
    // failures FullWindowsPath has already set one.
    const auto full = rootPathName ? FullWindowsPath(rootPathName) : std::nullopt;
    if (!rootPathName) Fail(ERROR_INVALID_PARAMETER);
    if (!full) return std::nullopt;
    std::u16string_view text = *full;
    // Removing the four characters of "\\?\" turns "\\?\C:\" into "C:\", so both spellings reach
    // the drive lookup. Anything after the drive letter is ignored there: "C:\dir" also gives the
    // root of C.
    if (text.size() >= 4 && text[2] == u'?') text.remove_prefix(4);
    if (text.size() >= 2 && text[1] == u':') {
        std::string root(PATH_MAX, '\0');
        const DWORD length = ZelQueryDriveRoot(text[0], root.data(), static_cast<DWORD>(root.size()));
        if (length == 0) return std::nullopt;
        root.resize(length);
        return root;
    }
    return PosixPathOf(rootPathName);
}

// Keeps volume labels in an extended attribute of the volume's directory, with a map in memory for
// file systems that refuse it. Labels in the map are seen only by this process and end with it.
// The mutex guards the map alone; the attribute calls run outside it.
class LabelStore {
public:
    static LabelStore& Instance() {
        static LabelStore store;
        return store;
    }

    std::u16string Get(const std::string& directory) {
        char value[256];
        const ssize_t length = getxattr(directory.c_str(), labelAttribute, value, sizeof value);
        // The attribute takes precedence over the map. SetVolumeLabelW allows 32 UTF-16 units, at
        // most 96 bytes in UTF-8, so a label it stored fits the 256 bytes. The value has no
        // terminator, so its length comes from getxattr.
        if (length >= 0) return Utf8ToUtf16(std::string_view(value, static_cast<std::size_t>(length))).value_or(u"");
        std::lock_guard guard(lock_);
        const auto found = labels_.find(directory);
        return found == labels_.end() ? std::u16string() : found->second;
    }

    DWORD Set(const std::string& directory, std::u16string_view label, const std::string& narrow) {
        const int result = label.empty() ? removexattr(directory.c_str(), labelAttribute)
                                         : setxattr(directory.c_str(), labelAttribute, narrow.data(), narrow.size(), 0);
        // Removing a label that was never set fails with ENODATA, yet leaves the wanted state.
        const bool stored = result == 0 || (label.empty() && errno == ENODATA);
        // ENOTSUP and EPERM lead to the map instead of an error; other failures go back to the
        // caller. errno must be read before another call can change it.
        if (!stored && errno != ENOTSUP && errno != EPERM) return ZelWin32ErrorFromErrno(errno);
        std::lock_guard guard(lock_);
        // Once the attribute is stored, an older entry in the map is dropped, or it could reappear
        // if the attribute became unreadable.
        if (stored || label.empty()) {
            labels_.erase(directory);
        } else {
            labels_[directory] = std::u16string(label);
        }
        return ERROR_SUCCESS;
    }

private:
    std::mutex lock_;
    std::map<std::string, std::u16string> labels_;
};

BOOL CopyName(std::u16string_view name, LPWSTR buffer, DWORD size) {
    // A null buffer means that the caller doesn't want this name. Otherwise the size must leave
    // room for the terminator: "NTFS" needs at least 5.
    if (!buffer) return TRUE;
    if (size <= name.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
    CopyToBuffer<char16_t>(name, buffer, size);
    return TRUE;
}

}  // namespace
}  // namespace zel::platform::files

using namespace zel::platform::files;

ZEL_PLATFORM_API BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, ULONGLONG* freeBytesAvailableToCaller,
                                          ULONGLONG* totalNumberOfBytes, ULONGLONG* totalNumberOfFreeBytes) {
    const auto posix = PosixPathOf(directoryName);
    if (!posix) return FALSE;
    struct statvfs status {};
    if (statvfs(posix->c_str(), &status) != 0) return FailForPath(errno, *posix);
    // statvfs counts blocks in units of f_frsize; f_bsize is used only when that is zero. With a
    // unit of 4096, 1000 blocks are 4096000 bytes.
    const ULONGLONG unit = status.f_frsize ? status.f_frsize : status.f_bsize;
    // f_bavail leaves out blocks reserved for privileged users, which f_bfree includes, so the
    // caller's figure can be lower than the total free space.
    if (freeBytesAvailableToCaller) *freeBytesAvailableToCaller = unit * status.f_bavail;
    if (totalNumberOfBytes) *totalNumberOfBytes = unit * status.f_blocks;
    if (totalNumberOfFreeBytes) *totalNumberOfFreeBytes = unit * status.f_bfree;
    return TRUE;
}

ZEL_PLATFORM_API BOOL GetVolumeInformationW(LPCWSTR rootPathName, LPWSTR volumeNameBuffer, DWORD volumeNameSize,
                                            DWORD* volumeSerialNumber, DWORD* maximumComponentLength,
                                            DWORD* fileSystemFlags, LPWSTR fileSystemNameBuffer,
                                            DWORD fileSystemNameSize) {
    try {
        const auto directory = VolumeDirectoryOf(rootPathName);
        if (!directory) return FALSE;
        struct statvfs status {};
        if (statvfs(directory->c_str(), &status) != 0) return FailForPath(errno, *directory);
        // The names are copied before the numbers are written, so a short name buffer fails the
        // call with the number outputs untouched, although the label may already be in its buffer.
        if (!CopyName(LabelStore::Instance().Get(*directory), volumeNameBuffer, volumeNameSize)) return FALSE;
        if (!CopyName(WindowsFileSystemName(FileSystemOf(*directory)), fileSystemNameBuffer, fileSystemNameSize)) {
            return FALSE;
        }
        // Only the low 32 bits of the file system id fit the serial number.
        if (volumeSerialNumber) *volumeSerialNumber = static_cast<DWORD>(status.f_fsid);
        if (maximumComponentLength) *maximumComponentLength = static_cast<DWORD>(status.f_namemax);
        if (fileSystemFlags) *fileSystemFlags = 0;
        return TRUE;
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

ZEL_PLATFORM_API BOOL SetVolumeLabelW(LPCWSTR rootPathName, LPCWSTR volumeName) {
    try {
        // A null name is treated as an empty one, which removes the label.
        const std::u16string_view label = volumeName ? std::u16string_view(volumeName) : std::u16string_view();
        const auto narrow = zel::platform::Utf16ToUtf8(label);
        // The limit counts UTF-16 units, so a character outside the basic plane takes two of the
        // 32. A name that has no UTF-8 form is refused as well.
        if (label.size() > maximumLabelLength || !narrow) return Fail(ERROR_INVALID_NAME);
        const auto directory = VolumeDirectoryOf(rootPathName);
        if (!directory) return FALSE;
        struct stat status {};
        if (stat(directory->c_str(), &status) != 0) return FailForPath(errno, *directory);
        // The label belongs to the volume's directory, so a path form that names a file is refused
        // before an attribute is written to it.
        if (!S_ISDIR(status.st_mode)) return Fail(ERROR_DIRECTORY);
        const DWORD error = LabelStore::Instance().Set(*directory, label, *narrow);
        return error == ERROR_SUCCESS ? TRUE : Fail(error);
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}
