/*
 * Deletes directory entries and links without following the links, and walks a path component by
 * component. Links are recognised by their reparse point attribute and removed themselves, so
 * their targets stay. RemoveRecursively handles the entries that DirectoryWalker delivers and then
 * removes the start directory; the result of deleting a single entry is not checked, and the last
 * removal supplies the answer.
 */
#include "system/file/recursive_removal.h"

#include "frame/exception_mapping.h"
#include "frame/win32_result.h"
#include "system/file/directory_walker.h"
#include "system/file/path.h"
#include "win32/directory.h"
#include "win32/file.h"

namespace zel {
namespace {

// Must follow the failed system call directly, before another call replaces the last error.
result_t FailureFromLastError() {
    const result_t result = ResultFromLastError();
    return Failed(result) ? result : eUnspecified;
}

void RemoveEntry(const WIN32_FIND_DATAW& entry, const string16_t& path) {
    if (IsReparsePoint(entry)) {
        // A link to a directory must be removed with RemoveDirectoryW, one to a file with
        // DeleteFileW.
        if (entry.dwFileAttributes & attributeDirectory) {
            RemoveDirectoryW(path.c_str());
        } else {
            DeleteFileW(path.c_str());
        }
    } else if (!IsPlainDirectory(entry)) {
        DeleteFileW(path.c_str());
    }
}

}  // namespace

result_t RemoveLink(const string16_t& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return FailureFromLastError();
    // Anything that is not a link is refused and left in place.
    if (!(attributes & attributeReparsePoint)) return eInvalidType;
    const BOOL removed = (attributes & attributeDirectory) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    return removed ? sOk : FailureFromLastError();
}

result_t RemoveRecursively(std::u16string_view path) {
    string16_t start;
    try {
        start = MakeExtendedLengthPath(path);
    } catch (...) {
        return MapCurrentExceptionUntraced();
    }
    const DWORD attributes = GetFileAttributesW(start.c_str());
    // INVALID_FILE_ATTRIBUTES has all its bits set and would pass the reparse point test, so it is
    // excluded first.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & attributeReparsePoint)) return RemoveLink(start);

    DirectoryWalker walker(0);
    if (const result_t result = walker.Open(start); Failed(result)) return result;
    do {
        string16_t entryPath = walker.CurrentDirectoryPath();
        AppendPath(entryPath, walker.CurrentEntry().cFileName);
        RemoveEntry(walker.CurrentEntry(), entryPath);
    } while (walker.Advance() == sOk);
    return RemoveDirectoryW(start.c_str()) ? sOk : FailureFromLastError();
}

// Calls `visit` with growing prefixes, without the root alone: "C:\a\b" gives "C:\a", then
// "C:\a\b". The first failure ends the walk and is returned.
result_t WalkPathComponents(std::u16string_view path, const std::function<result_t(const string16_t&)>& visit) {
    const std::u16string_view root = GetPathRoot(path);
    string16_t built(root);
    std::u16string_view rest = path.substr(root.size());
    // GetPathRoot finds no root in "\a"; without this separator the walk would visit the relative
    // "a".
    if (built.empty() && !rest.empty() && IsPathSeparator(rest.front())) built.assign(1, u'\\');
    while (!rest.empty()) {
        if (!built.empty() && !IsPathSeparator(built.back())) built += u'\\';
        while (!rest.empty() && IsPathSeparator(rest.front())) rest.remove_prefix(1);
        std::size_t length = 0;
        while (length < rest.size() && !IsPathSeparator(rest[length])) ++length;
        AppendPath(built, rest.substr(0, length));
        rest.remove_prefix(length);
        if (const result_t result = visit(built); Failed(result)) return result;
    }
    return sOk;
}

}  // namespace zel
