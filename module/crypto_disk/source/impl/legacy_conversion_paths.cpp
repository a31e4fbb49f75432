#include "impl/legacy_conversion_paths.h"

#include <cstring>
#include <string_view>

#include "frame/check.h"
#include "win32/guid.h"

namespace encryption::file_encryption::crypto_disk {
namespace {

// Where the file name starts: after the last separator (or the drive's colon).
std::size_t FileNameStart(std::u16string_view path) noexcept {
    const std::size_t separator = path.find_last_of(u"\\/:");
    return separator == std::u16string_view::npos ? 0 : separator + 1;
}

// The file name without its extension; a name whose only dot leads it is
// all stem.
std::u16string_view Stem(std::u16string_view fileName) noexcept {
    const std::size_t dot = fileName.find_last_of(u'.');
    return dot == std::u16string_view::npos || dot == 0 ? fileName : fileName.substr(0, dot);
}

}  // namespace

zel::string16_t ConversionTagText(const unsigned char (&bytes)[16]) {
    static constexpr char16_t digits[] = u"0123456789ABCDEF";
    zel::string16_t text = u"{";
    for (std::size_t index = 0; index < 16; ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) text += u'-';
        text += digits[bytes[index] >> 4];
        text += digits[bytes[index] & 0x0F];
    }
    text += u'}';
    return text;
}

LegacyConversionPaths LegacyConversionPaths::ForDisk(const zel::string16_t& diskPath) {
    GUID guid{};
    ZEL_CHECK_RESULT(CoCreateGuid(&guid), "CoCreateGuid() failed.");
    unsigned char bytes[16];
    static_assert(sizeof(guid) == sizeof(bytes));
    std::memcpy(bytes, &guid, sizeof(bytes));
    const zel::string16_t tag = ConversionTagText(bytes);

    const std::u16string_view path(diskPath);
    const std::size_t nameStart = FileNameStart(path);
    zel::string16_t base(path.substr(0, nameStart));
    base += Stem(path.substr(nameStart));
    return LegacyConversionPaths{diskPath, base + u"_" + tag, base + u"_legacy_" + tag};
}

}  // namespace encryption::file_encryption::crypto_disk
