/*
 * Lists a directory through the Win32 find functions and looks up a single entry by its path. A
 * search first turns the directory into a wildcard pattern, then holds the find handle and the
 * latest record until it is closed. Open fills the record with the first entry and Next overwrites
 * it, so Next needs a successful Open before it. Moving a search hands the handle on and leaves
 * the source closed.
 */
#include "system/file/directory_search.h"

#include <utility>

#include "frame/win32_result.h"
#include "system/file/path.h"
#include "win32/path.h"

namespace zel {
namespace {

constexpr std::size_t longDrivePath = 247;

result_t FailureFromLastError() {
    const result_t result = ResultFromLastError();
    return Failed(result) ? result : eUnspecified;
}

bool KeepsDirectoryName(std::u16string_view directory) {
    if (directory.size() >= 2 && directory[0] == u'\\' && directory[1] == u'\\') return true;
    return directory.size() >= 3 && directory[1] == u':' && IsPathSeparator(directory[2]) &&
           directory.size() < longDrivePath;
}

result_t FullDirectoryName(std::u16string_view directory, string16_t& name) {
    const string16_t terminated(directory);
    const DWORD needed = GetFullPathNameW(terminated.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return FailureFromLastError();
    // The first call counts the terminator: for "data" under C:\work, the full path has 12 units,
    // needed is 13, the buffer holds 17, and the result is cut to 16.
    string16_t full(4 + needed, u'\0');
    full.replace(0, 4, u"\\\\?\\");
    const DWORD written = GetFullPathNameW(terminated.c_str(), needed, full.data() + 4, nullptr);
    // A larger answer means that the full path grew between the two calls, for instance because
    // the current directory changed.
    if (written == 0 || written > needed - 1) return eUnspecified;
    full.resize(4 + written);
    // "//server/share" comes back as "\\server\share", which cannot follow the prefix, so the
    // prefix is cut off again.
    const bool fullHasTwoBackslashes = written >= 2 && full[4] == u'\\' && full[5] == u'\\';
    name = fullHasTwoBackslashes ? full.substr(4) : std::move(full);
    return sOk;
}

}  // namespace

result_t FindOneEntry(const string16_t& path, WIN32_FIND_DATAW& record) {
    string16_t trimmed = path;
    // FindFirstFileExW fails on a path that ends in a separator.
    TrimTrailingSeparators(trimmed);
    HANDLE handle = FindFirstFileExW(trimmed.c_str(), FindExInfoStandard, &record, FindExSearchNameMatch, nullptr, 0);
    if (handle == INVALID_HANDLE_VALUE) return FailureFromLastError();
    FindClose(handle);
    return sOk;
}

DirectorySearch::DirectorySearch(DirectorySearch&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)), record_(other.record_) {}

DirectorySearch& DirectorySearch::operator=(DirectorySearch&& other) noexcept {
    // Without this test a self-move would close the search it is meant to keep.
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
        record_ = other.record_;
    }
    return *this;
}

result_t DirectorySearch::SearchPattern(std::u16string_view directory, string16_t& pattern) {
    string16_t name;
    if (KeepsDirectoryName(directory)) {
        name = directory;
    } else if (const result_t result = FullDirectoryName(directory, name); Failed(result)) {
        return result;
    }
    name += !name.empty() && name.back() == u'\\' ? u"*" : u"\\*";
    pattern = std::move(name);
    return sOk;
}

result_t DirectorySearch::Open(std::u16string_view directory) {
    string16_t pattern;
    if (const result_t result = SearchPattern(directory, pattern); Failed(result)) return result;
    // Closing waits until the pattern exists, so a directory name that cannot be resolved leaves
    // the earlier search open.
    Close();
    handle_ = FindFirstFileExW(pattern.c_str(), FindExInfoStandard, &record_, FindExSearchNameMatch, nullptr, 0);
    return handle_ == INVALID_HANDLE_VALUE ? FailureFromLastError() : sOk;
}

bool DirectorySearch::Next() noexcept { return FindNextFileW(handle_, &record_) != FALSE; }

void DirectorySearch::Close() noexcept {
    if (handle_ != INVALID_HANDLE_VALUE) FindClose(std::exchange(handle_, INVALID_HANDLE_VALUE));
}

}  // namespace zel
