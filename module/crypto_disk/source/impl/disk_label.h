// The volume label that belongs to a container file: its file name without
// extension, at most 32 characters. A mounted volume's label is kept in step
// with it so that a renamed container shows its new name as the label.
#pragma once

#include <cstddef>
#include <string_view>

#include "zel/string.h"

namespace encryption::file_encryption::crypto_disk {

inline constexpr std::size_t maximumVolumeLabelLength = 32;

// The file name is what follows the last '\' or '/' (or, without either, the
// "X:" of a drive-relative path). The extension is dropped when the name has
// a '.' that is not its last character, so ".hidden" gives an empty label.
zel::string16_t DeriveVolumeLabel(std::u16string_view diskPath);

}  // namespace encryption::file_encryption::crypto_disk
