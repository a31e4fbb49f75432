/*
 * Builds the names used while an older-format disk is converted, and recognises them again later.
 * ForDisk and LegacyConversionNames split the disk path with the same two helpers, and
 * IsConversionTag accepts just the form that ConversionTagText writes. A change to the naming on
 * one side therefore needs the same change on the other, or leftovers of an interrupted conversion
 * are no longer recognised.
 */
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
    // "disk.v2.old" gives "disk.v2" and "disk." gives "disk".
    return dot == std::u16string_view::npos || dot == 0 ? fileName : fileName.substr(0, dot);
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case digits, as
// ConversionTagText writes it.
bool IsConversionTag(std::u16string_view text) noexcept {
    // 38 is two braces, 32 digits and four dashes. With the brace at index 0, the first group
    // fills 1 to 8, which puts the dashes at 9, 14, 19 and 24.
    if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return false;
    for (std::size_t index = 1; index + 1 < text.size(); ++index) {
        const char16_t unit = text[index];
        const bool dash = index == 9 || index == 14 || index == 19 || index == 24;
        const bool digit = (unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'F');
        if (dash ? unit != u'-' : !digit) return false;
    }
    return true;
}

}  // namespace

zel::string16_t ConversionTagText(const unsigned char (&bytes)[16]) {
    static constexpr char16_t digits[] = u"0123456789ABCDEF";
    zel::string16_t text = u"{";
    for (std::size_t index = 0; index < 16; ++index) {
        // The dash precedes bytes 4, 6, 8 and 10, which makes groups of 8, 4, 4, 4 and 12 digits.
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
    // The extension is not carried over: for "C:\d\disk.old" and tag T the names are "C:\d\disk_T"
    // and "C:\d\disk_legacy_T".
    return LegacyConversionPaths{diskPath, base + u"_" + tag, base + u"_legacy_" + tag};
}

LegacyConversionNames::LegacyConversionNames(std::u16string_view diskPath) {
    const std::size_t nameStart = FileNameStart(diskPath);
    directory_ = zel::string16_t(diskPath.substr(0, nameStart));
    stem_ = zel::string16_t(Stem(diskPath.substr(nameStart)));
}

LegacyConversionNames::Kind LegacyConversionNames::KindOf(std::u16string_view fileName) const noexcept {
    // The driver-side service creates a container under ".NAME.creating" and
    // renames it into place: a temporary container cut short in its creation.
    constexpr std::u16string_view creating = u".creating";
    if (fileName.size() > 1 + creating.size() && fileName.front() == u'.' && fileName.ends_with(creating)) {
        const std::u16string_view created = fileName.substr(1, fileName.size() - 1 - creating.size());
        // The inner name is shorter each time, so the recursion ends. Only a temporary container
        // counts here; a set-aside name in this wrapping gives Other.
        return KindOf(created) == Kind::TemporaryContainer ? Kind::TemporaryContainer : Kind::Other;
    }
    const std::u16string_view stem(stem_);
    // The comparison is exact, including case. A file name shorter than the stem yields a shorter
    // piece and so does not match.
    if (fileName.substr(0, stem.size()) != stem) return Kind::Other;
    const std::u16string_view rest = fileName.substr(stem.size());
    constexpr std::u16string_view temporary = u"_";
    constexpr std::u16string_view setAside = u"_legacy_";
    // The tag must fill the whole remainder, so "disk_1" or a tagged name with something appended
    // is Other.
    if (rest.substr(0, setAside.size()) == setAside && IsConversionTag(rest.substr(setAside.size())))
        return Kind::SetAsideLegacyFile;
    if (rest.substr(0, temporary.size()) == temporary && IsConversionTag(rest.substr(temporary.size())))
        return Kind::TemporaryContainer;
    return Kind::Other;
}

}  // namespace encryption::file_encryption::crypto_disk
