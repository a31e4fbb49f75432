// The reparse point resolver: ResolvePath resolves the symbolic links of a
// directory to its POSIX path; FinalizePath gives a path back in the
// drive-letter form of the drive map.
#include "host/host_object.h"
#include "host/host_service.h"
#include "posix_resolution.h"
#include "win32/path.h"
#include "win32/unicode.h"
#include "zel/reparse_point_resolver.h"

namespace zel::host {
namespace {

// Both methods build their answer in locals and assign the output last, so a failure result leaves
// the caller's string alone. Allocation failures become eOutOfMemory instead of crossing the
// interface as exceptions.
class ReparsePointResolver final : public HostObject<IReparsePointResolver> {
public:
    result_t FinalizePath(ConstString16 path, string16_t& finalPath) override {
        try {
            const std::u16string_view text = path.View();
            std::string posix;
            // A leading slash marks a path that is already POSIX, the form ResolvePath returns, so
            // it skips PosixPathOf and only changes encoding. No links are resolved here in either
            // case.
            if (!text.empty() && text[0] == u'/') {
                // PosixPathOf makes this check for drive-letter paths; the POSIX branch bypasses
                // it and has to repeat it.
                if (text.find(u'\0') != text.npos) return eInvalidPathName;
                const auto narrow = zel::platform::Utf16ToUtf8(text);
                if (!narrow) return eInvalidPathName;
                posix = *narrow;
            } else if (const result_t result = PosixPathOf(text, posix); Failed(result)) {
                return result;
            }
            return WindowsPathOf(posix, finalPath);
        } catch (const std::bad_alloc&) {
            return eOutOfMemory;
        }
    }

    result_t ResolvePath(ConstString16 directory, string16_t& resolved) override {
        try {
            std::string posix, real;
            if (const result_t result = PosixPathOf(directory.View(), posix); Failed(result)) return result;
            // Passing true makes a missing directory an error instead of resolving just its
            // existing prefix.
            if (const result_t result = ResolvedPosixPath(posix, true, real); Failed(result)) return result;
            const auto wide = zel::platform::Utf8ToUtf16(real);
            if (!wide) return eInvalidPathName;
            resolved = *wide;
            return sOk;
        } catch (const std::bad_alloc&) {
            return eOutOfMemory;
        }
    }
};

Ref<IObject> CreateReparsePointResolver(Host&) { return MakeHostObject<ReparsePointResolver>(); }

}  // namespace
}  // namespace zel::host

ZEL_HOST_SERVICE(zel::IReparsePointResolver::iid, zel::host::CreateReparsePointResolver);
