// Directory searches: FindFirstFileExW, FindNextFileW, FindClose.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "win32/directory.h"
#include "win32/unicode.h"
#include "zel_platform/handle_table.h"
#include "zel_platform/kernel_object.h"
#include "zel_platform_files/posix_path.h"

namespace zel::platform::files {
namespace {

bool IsSeparator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

bool HasWildcard(std::u16string_view pattern) { return pattern.find_first_of(u"*?") != pattern.npos; }

// '*' matches any run of code units, '?' exactly one.
bool Matches(std::u16string_view pattern, std::u16string_view name) {
    // `starPattern` and `starName` remember the latest '*' and where its run ends in the name. For
    // "*ab" and "aab" the star first takes nothing, 'b' then fails against the second 'a', and the
    // retry with a run of one unit matches.
    std::size_t p = 0, n = 0, starPattern = std::u16string_view::npos, starName = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            starPattern = p++;
            starName = n;
        } else if (starPattern != std::u16string_view::npos) {
            // On a mismatch the latest star takes one more unit and matching resumes right after
            // it. Earlier stars need no retry, so one saved position is enough.
            p = starPattern + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    // Stars left at the end match an empty run, so "a*" accepts "a"; any other leftover means the
    // name was too short.
    return p == pattern.size();
}

void SplitFileTime(ULONGLONG time, FILETIME& out) {
    // The cast keeps the low 32 bits: 0x100000002 splits into low 2 and high 1.
    out.dwLowDateTime = static_cast<DWORD>(time);
    out.dwHighDateTime = static_cast<DWORD>(time >> 32);
}

// Fills `record` for the entry `name` of the directory `directory`; false when
// the entry is gone or its name cannot be given in UTF-16.
bool FillRecord(int directory, const char* name, WIN32_FIND_DATAW& record) {
    struct stat status {};
    // Looks the name up relative to the directory's descriptor, so no full path is built, and
    // describes a link rather than its target.
    if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const auto wideName = Utf8ToUtf16(name);
    // A name of MAX_PATH units or more would leave no room for the terminator in cFileName.
    if (!wideName || wideName->size() >= MAX_PATH) return false;
    struct stat target {};
    const bool isLink = S_ISLNK(status.st_mode);
    const bool hasTarget = isLink && fstatat(directory, name, &target, 0) == 0;
    // Cleared only after the checks above, so a failure leaves the caller's record alone. The
    // zeros also terminate cFileName, because the copy below adds no terminator.
    record = {};
    record.dwFileAttributes = AttributesOf(status, hasTarget ? &target : nullptr);
    SplitFileTime(FileTimeOf(status.st_ctim), record.ftCreationTime);
    SplitFileTime(FileTimeOf(status.st_atim), record.ftLastAccessTime);
    SplitFileTime(FileTimeOf(status.st_mtim), record.ftLastWriteTime);
    const auto size = S_ISDIR(status.st_mode) ? 0ULL : static_cast<ULONGLONG>(status.st_size);
    record.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    record.nFileSizeLow = static_cast<DWORD>(size);
    record.dwReserved0 = isLink ? IO_REPARSE_TAG_SYMLINK : 0;
    wideName->copy(record.cFileName, wideName->size());
    return true;
}

class DirectorySearchObject final : public KernelObject {
public:
    // Takes ownership of `listing`, which the destructor closes.
    DirectorySearchObject(DIR* listing, std::u16string pattern) : listing_(listing), pattern_(std::move(pattern)) {}
    ~DirectorySearchObject() override { closedir(listing_); }

    // The next matching entry into `record`; false with the last error at the end.
    bool Next(WIN32_FIND_DATAW& record) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it must be zero before each call.
        errno = 0;
        while (const dirent* entry = readdir(listing_)) {
            const auto name = Utf8ToUtf16(entry->d_name);
            // An entry that does not match, cannot be converted or has vanished since it was
            // listed is skipped, and the scan goes on.
            if (name && Matches(pattern_, *name) && FillRecord(dirfd(listing_), entry->d_name, record)) return true;
            // The conversion and the status calls above may have set errno, which would make a
            // normal end look like a failure.
            errno = 0;
        }
        SetLastError(errno == 0 ? ERROR_NO_MORE_FILES : ZelWin32ErrorFromErrno(errno));
        return false;
    }

private:
    DIR* listing_;
    std::u16string pattern_;
};

// A search for one named entry: its record is given by the first call.
class SingleEntryObject final : public KernelObject {};

struct SearchTarget {
    std::u16string directory;
    std::u16string pattern;
};

// Splits at the last separator: "C:\logs\*.txt" gives "C:\logs\" and "*.txt". Without a separator,
// "C:*.txt" gives "C:" and "*.txt", and a bare "*.txt" is searched in ".".
SearchTarget SplitSearch(std::u16string_view fileName) {
    std::size_t separator = std::u16string_view::npos;
    for (std::size_t index = fileName.size(); index-- > 0;) {
        if (IsSeparator(fileName[index])) {
            separator = index;
            break;
        }
    }
    if (separator != std::u16string_view::npos) {
        // The separator stays with the directory, so that "\*" searches the root instead of an
        // empty path.
        return {std::u16string(fileName.substr(0, separator + 1)), std::u16string(fileName.substr(separator + 1))};
    }
    if (fileName.size() >= 2 && fileName[1] == u':') {
        return {std::u16string(fileName.substr(0, 2)), std::u16string(fileName.substr(2))};
    }
    return {u".", std::u16string(fileName)};
}

HANDLE FindListing(const SearchTarget& target, WIN32_FIND_DATAW& record) {
    const auto posix = PosixPathOf(target.directory.c_str());
    if (!posix) return INVALID_HANDLE_VALUE;
    DIR* listing = opendir(posix->c_str());
    if (!listing) {
        const int error = errno;
        // The missing item here is the directory to be searched, so the error names the path and
        // not a file.
        if (error == ENOENT) return Fail(ERROR_PATH_NOT_FOUND), INVALID_HANDLE_VALUE;
        return FailForPath(error, *posix), INVALID_HANDLE_VALUE;
    }
    // "*.*" is taken to mean every name, including those without a dot, which the matcher would
    // otherwise reject.
    const std::u16string pattern = target.pattern == u"*.*" ? u"*" : target.pattern;
    // The search object now owns the listing, so the failure return below closes it.
    auto search = std::make_shared<DirectorySearchObject>(listing, pattern);
    if (!search->Next(record)) {
        // Running out of entries on the very first call means that nothing matched, which callers
        // expect as ERROR_FILE_NOT_FOUND.
        if (GetLastError() == ERROR_NO_MORE_FILES) SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = RegisterHandle(search);
    return handle ? handle : INVALID_HANDLE_VALUE;
}

// Handles a name without wildcards by looking up that one entry instead of listing its directory.
HANDLE FindEntry(LPCWSTR fileName, WIN32_FIND_DATAW& record) {
    const auto posix = PosixPathOf(fileName);
    if (!posix) return INVALID_HANDLE_VALUE;
    const auto slash = posix->find_last_of('/');
    // "/var/log" splits into "/var" and "log". For "/etc" the slash is at 0 and the prefix would
    // be empty, so the root is named explicitly.
    const std::string directory = slash == 0 ? "/" : posix->substr(0, slash);
    // The descriptor serves only as the base for fstatat, so O_PATH is enough and the directory
    // need not be readable.
    const int descriptor = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return FailForPath(errno, *posix), INVALID_HANDLE_VALUE;
    struct stat status {};
    const std::string name = posix->substr(slash + 1);
    const bool exists = fstatat(descriptor, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    // Kept for the failure return below, since FillRecord and close may change errno. It has
    // meaning only when the lookup failed.
    const int error = errno;
    const bool filled = exists && FillRecord(descriptor, name.c_str(), record);
    close(descriptor);
    if (!exists) return FailForPath(error, *posix), INVALID_HANDLE_VALUE;
    if (!filled) return Fail(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
    // The entry has already been delivered, so this object holds no state; it lets FindNextFileW
    // report the end and gives FindClose something to release.
    HANDLE handle = RegisterHandle(std::make_shared<SingleEntryObject>());
    return handle ? handle : INVALID_HANDLE_VALUE;
}

}  // namespace
}  // namespace zel::platform::files

using namespace zel::platform::files;

ZEL_PLATFORM_API HANDLE FindFirstFileExW(LPCWSTR fileName, FINDEX_INFO_LEVELS infoLevel, LPVOID findFileData,
                                         FINDEX_SEARCH_OPS searchOp, LPVOID searchFilter, DWORD) {
    const bool validLevel = infoLevel == FindExInfoStandard || infoLevel == FindExInfoBasic;
    if (!fileName || !findFileData || !validLevel || searchOp != FindExSearchNameMatch || searchFilter) {
        return Fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
    }
    try {
        auto& record = *static_cast<WIN32_FIND_DATAW*>(findFileData);
        const std::u16string_view text(fileName);
        if (text.size() > maximumPathLength) return Fail(ERROR_FILENAME_EXCED_RANGE), INVALID_HANDLE_VALUE;
        const SearchTarget target = SplitSearch(text);
        // The text ended in a separator or was just a drive such as "C:", so there is no name to
        // look for.
        if (target.pattern.empty()) return Fail(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
        if (HasWildcard(target.pattern)) return FindListing(target, record);
        return FindEntry(fileName, record);
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY), INVALID_HANDLE_VALUE;
    }
}

ZEL_PLATFORM_API BOOL FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findFileData) {
    if (!findFileData) return Fail(ERROR_INVALID_PARAMETER);
    const auto object = zel::platform::LookUpHandle(findFile);
    if (!object) return FALSE;
    // The first call gave the one entry there was, so any further request is already at the end.
    if (dynamic_cast<SingleEntryObject*>(object.get())) return Fail(ERROR_NO_MORE_FILES);
    auto* search = dynamic_cast<DirectorySearchObject*>(object.get());
    if (!search) return Fail(ERROR_INVALID_HANDLE);
    return search->Next(*findFileData) ? TRUE : FALSE;
}

ZEL_PLATFORM_API BOOL FindClose(HANDLE findFile) {
    const auto object = zel::platform::LookUpHandle(findFile);
    if (!object) return FALSE;
    // The type is checked before unregistering, so a handle to some other object, such as an open
    // file, is refused and stays registered.
    if (!dynamic_cast<SingleEntryObject*>(object.get()) && !dynamic_cast<DirectorySearchObject*>(object.get())) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    return zel::platform::UnregisterHandle(findFile) ? TRUE : FALSE;
}
