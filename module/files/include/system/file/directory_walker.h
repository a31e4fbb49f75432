// A depth-first walk over a directory tree that removes every directory
// below the start directory once it has been walked. Links are never followed.
#pragma once

#include <deque>
#include <string_view>

#include "system/file/directory_search.h"

namespace zel {

class DirectoryWalker {
public:
    explicit DirectoryWalker(int depth) noexcept : depth_(depth) {}
    DirectoryWalker(const DirectoryWalker&) = delete;
    DirectoryWalker& operator=(const DirectoryWalker&) = delete;

    // Starts at `path`; a failure leaves the walker empty.
    result_t Open(std::u16string_view path);
    // sOk at the next entry, sFalse when the walk is finished, or the mapped
    // failure of the system's step to the next entry.
    result_t Advance();

    const WIN32_FIND_DATAW& CurrentEntry() const noexcept { return levels_.back().search.Record(); }
    const string16_t& CurrentDirectoryPath() const noexcept { return levels_.back().path; }

private:
    struct Level {
        DirectorySearch search;
        string16_t path;
    };

    // Enters plain directories until the current entry is something else.
    void Settle();
    void Push(DirectorySearch search, string16_t path);

    int depth_;
    std::deque<Level> levels_;
};

}  // namespace zel
