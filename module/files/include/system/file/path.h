// The lexical rules of Windows paths: roots, joining, trimming, comparison
// and normal forms. Both '\' and '/' separate on input; every separator
// written is '\'. Nothing here touches the file system except
// MakeExtendedLengthPath and QuerySystemPath (which read the process's
// directories). Safe for concurrent use.
#pragma once

#include <string_view>

#include "win32/base.h"
#include "zel/result.h"
#include "zel/string.h"

namespace zel {

bool IsPathSeparator(char16_t unit) noexcept;

// The root of a path: "E:\", "\\server\share", "\\?\E:\", "\\?\UNC\server\share",
// "\\?\Volume{...}"; empty for relative paths, "\x", "E:" and "E:x".
std::u16string_view GetPathRoot(std::u16string_view path) noexcept;

// The lexical normal form: the root kept, "." and empty components dropped,
// ".." applied, '\' between components, no trailing separator.
string16_t NormalizePath(std::u16string_view path);

// True when the normal form of the path is its own root.
bool IsRootPath(std::u16string_view path);

// Appends `text`, with a '\' in between unless `base` is empty or ends in a separator.
void AppendPath(string16_t& base, std::u16string_view text);

void TrimTrailingSeparators(string16_t& path) noexcept;

// '/' to '\' and every code unit to lower case: the form in which volume and
// file system names are compared.
void ToComparablePath(string16_t& path) noexcept;

// The absolute "\\?\" form of a path, normalised; paths that begin with two
// backslashes are returned unchanged. Relative paths are taken from the
// current directory; throws ResultCodeException when it cannot be read.
string16_t MakeExtendedLengthPath(std::u16string_view path);

// A system query that fills a buffer of `size` code units and answers the
// length (fits), the size needed (does not fit) or 0 (failure).
using SystemPathQuery = DWORD (*)(DWORD size, LPWSTR buffer);

// Runs the query with a growing buffer (at most 5 times); on success `out`
// gets the answer. Otherwise `out` is unchanged: the mapped error, or
// 0x80000044 when the needed size kept growing.
result_t QuerySystemPath(SystemPathQuery query, string16_t& out);

}  // namespace zel
