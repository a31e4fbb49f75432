// One open search of the system over a directory, and the one-entry lookup.
#pragma once

#include <string_view>

#include "win32/directory.h"
#include "zel/result.h"
#include "zel/string.h"

namespace zel {

inline constexpr DWORD attributeDirectory = 0x10;
inline constexpr DWORD attributeReparsePoint = 0x400;

inline bool IsPlainDirectory(DWORD attributes) noexcept {
    return (attributes & (attributeDirectory | attributeReparsePoint)) == attributeDirectory;
}
inline bool IsPlainDirectory(const WIN32_FIND_DATAW& entry) noexcept { return IsPlainDirectory(entry.dwFileAttributes); }
inline bool IsReparsePoint(const WIN32_FIND_DATAW& entry) noexcept {
    return (entry.dwFileAttributes & attributeReparsePoint) != 0;
}
inline bool IsDotEntry(const WIN32_FIND_DATAW& entry) noexcept {
    const std::u16string_view name(entry.cFileName);
    return name == u"." || name == u"..";
}

// The find record of the entry itself (trailing separators removed), with its
// reparse tag; the mapped error when there is none.
result_t FindOneEntry(const string16_t& path, WIN32_FIND_DATAW& record);

class DirectorySearch {
public:
    DirectorySearch() = default;
    DirectorySearch(DirectorySearch&& other) noexcept;
    DirectorySearch& operator=(DirectorySearch&& other) noexcept;
    DirectorySearch(const DirectorySearch&) = delete;
    DirectorySearch& operator=(const DirectorySearch&) = delete;
    ~DirectorySearch() { Close(); }

    // The pattern that searches every entry of `directory`: the directory as
    // given (paths that begin with two backslashes, drive paths shorter than
    // 247), else its full path behind "\\?\"; then "*" or "\*".
    static result_t SearchPattern(std::u16string_view directory, string16_t& pattern);

    // Closes a search held before, then finds the first entry of `directory`.
    result_t Open(std::u16string_view directory);
    // The system's next entry into Record(); false with the last error set.
    bool Next() noexcept;
    void Close() noexcept;

    const WIN32_FIND_DATAW& Record() const noexcept { return record_; }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW record_{};
};

}  // namespace zel
