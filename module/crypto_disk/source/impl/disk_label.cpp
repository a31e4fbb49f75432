/*
 * Narrows views of the path step by step, first to the file name and then to its stem, so that
 * only the final, cut label is copied into a string of its own.
 */
#include "impl/disk_label.h"

#include <algorithm>

namespace encryption::file_encryption::crypto_disk {
namespace {

std::u16string_view FileNameOf(std::u16string_view path) {
    const std::size_t separator = path.find_last_of(u"\\/");
    if (separator != std::u16string_view::npos) return path.substr(separator + 1);
    if (path.size() >= 2 && path[1] == u':') return path.substr(2);
    return path;
}

std::u16string_view WithoutExtension(std::u16string_view name) {
    const std::size_t dot = name.find_last_of(u'.');
    // A trailing dot starts no extension: "disk." stays whole, while "disk.v2.old" loses just
    // ".old".
    if (dot == std::u16string_view::npos || dot + 1 == name.size()) return name;
    return name.substr(0, dot);
}

}  // namespace

zel::string16_t DeriveVolumeLabel(std::u16string_view diskPath) {
    const std::u16string_view label = WithoutExtension(FileNameOf(diskPath));
    return zel::string16_t(label.substr(0, std::min(label.size(), maximumVolumeLabelLength)));
}

}  // namespace encryption::file_encryption::crypto_disk
