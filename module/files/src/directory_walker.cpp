/*
 * Walks a directory tree with a stack of open searches, one for each directory on the way down to
 * the current entry. Open already stands on the first entry, so the caller reads it before calling
 * Advance. Advance steps the top search, descends where it can, and drops a level once its entries
 * are used up, removing that directory.
 */
#include "system/file/directory_walker.h"

#include "frame/win32_result.h"
#include "system/file/path.h"

namespace zel {

result_t DirectoryWalker::Open(std::u16string_view path) {
    DirectorySearch search;
    if (const result_t result = search.Open(path); Failed(result)) return result;
    Push(std::move(search), string16_t(path));
    Settle();
    return sOk;
}

void DirectoryWalker::Push(DirectorySearch search, string16_t path) {
    levels_.push_back(Level{std::move(search), std::move(path)});
    ++depth_;
}

void DirectoryWalker::Settle() {
    for (;;) {
        const WIN32_FIND_DATAW& entry = CurrentEntry();
        if (!IsPlainDirectory(entry) && !IsReparsePoint(entry)) return;
        // Entering "." or ".." would make the walk go round in circles.
        if (IsDotEntry(entry)) return;
        string16_t joined = CurrentDirectoryPath();
        AppendPath(joined, entry.cFileName);
        if (IsReparsePoint(entry)) return;
        DirectorySearch search;
        // A directory that cannot be searched stays the current entry, so the caller still gets to
        // see it.
        if (Failed(search.Open(joined))) return;
        Push(std::move(search), std::move(joined));
    }
}

result_t DirectoryWalker::Advance() {
    while (!levels_.empty()) {
        if (levels_.back().search.Next()) {
            Settle();
            return sOk;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_NO_MORE_FILES) {
            const result_t result = ResultFromWin32Error(error);
            return Failed(result) ? result : eUnspecified;
        }
        // The path is taken out before the pop destroys it, and the pop closes the search handle,
        // which would otherwise keep the directory from going away.
        const string16_t finished = std::move(levels_.back().path);
        levels_.pop_back();
        // With a starting depth of 0 the start directory is level 1 and its child level 2:
        // finishing the child leaves 1 and removes it, finishing the start leaves 0 and keeps it.
        // A directory that still has entries fails to be removed, and the walk goes on.
        if (--depth_ > 0) RemoveDirectoryW(finished.c_str());
    }
    return sFalse;
}

}  // namespace zel
