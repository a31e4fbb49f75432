// The names that the conversion of an older-format disk uses beside the disk:
// a temporary container and the set-aside older file, both tagged with one
// new GUID so that neither can collide with an existing file's name.
#pragma once

#include <string_view>

#include "zel/string.h"

namespace encryption::file_encryption::crypto_disk {

struct LegacyConversionPaths {
    zel::string16_t diskPath;
    zel::string16_t temporaryContainer;  // directory, stem, "_", tag
    zel::string16_t setAsideLegacyFile;  // directory, stem, "_legacy_", tag

    // Draws a new tag; throws CheckResultFailedException when the system's
    // GUID generator fails.
    static LegacyConversionPaths ForDisk(const zel::string16_t& diskPath);
};

// The files that conversions of one disk name beside it, whatever their tag:
// how a conversion killed on the way is told from other files.
class LegacyConversionNames {
public:
    // A temporary container also while the driver-side service still
    // creates it under ".NAME.creating".
    enum class Kind { Other, TemporaryContainer, SetAsideLegacyFile };

    explicit LegacyConversionNames(std::u16string_view diskPath);

    // The disk's directory, with its separator.
    const zel::string16_t& Directory() const noexcept { return directory_; }
    Kind KindOf(std::u16string_view fileName) const noexcept;

private:
    zel::string16_t directory_;
    zel::string16_t stem_;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": the 16 bytes in their stored order,
// upper-case hexadecimal.
zel::string16_t ConversionTagText(const unsigned char (&bytes)[16]);

}  // namespace encryption::file_encryption::crypto_disk
