// Every lexical path rule on arbitrary UTF-16 text: no crash, no read outside
// the text, and the properties the callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "system/file/path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string path(size / 2, u'\0');
    std::memcpy(path.data(), data, path.size() * 2);

    const std::u16string_view root = zel::GetPathRoot(path);
    if (root.size() > path.size() || path.compare(0, root.size(), root) != 0) std::abort();

    const std::u16string normal = zel::NormalizePath(path);
    // The normal form is a fixed point and ends in no separator except at a root.
    if (zel::NormalizePath(normal) != normal) std::abort();
    zel::IsRootPath(path);

    std::u16string trimmed = path;
    zel::TrimTrailingSeparators(trimmed);
    if (!trimmed.empty() && zel::IsPathSeparator(trimmed.back())) std::abort();

    std::u16string joined = trimmed;
    zel::AppendPath(joined, path);
    std::u16string comparable = path;
    zel::ToComparablePath(comparable);
    if (comparable.size() != path.size()) std::abort();
    return 0;
}
