// The recursive removal and the component walk that the file system service
// builds RemoveAll and CreateDirectories from.
#pragma once

#include <functional>
#include <string_view>

#include "zel/result.h"
#include "zel/string.h"

namespace zel {

// Removes a directory tree, or only the link when the path is one. Entries
// that cannot be removed are left; the result is the final removal's.
result_t RemoveRecursively(std::u16string_view path);

// Removes a link (never its target): 0x8000005D when the path is no link.
result_t RemoveLink(const string16_t& path);

// Calls `visit` with every prefix of the path that ends with a component,
// root first; stops at the first failure and returns it. A path that starts
// with a single separator starts at the current drive's root; a relative path
// stays relative, so the system takes it from the current directory.
result_t WalkPathComponents(std::u16string_view path, const std::function<result_t(const string16_t&)>& visit);

}  // namespace zel
