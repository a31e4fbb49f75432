// Strings and byte ranges as they cross zel interfaces.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

// The framework's string: strings that a callee fills and that objects keep.
template <class Char>
using basic_string_t = std::basic_string<Char>;
using string16_t = basic_string_t<char16_t>;

// The framework's growable vector; byte buffers are vector_t<unsigned char>.
template <class T, class Allocator = std::allocator<T>>
using vector_t = std::vector<T, Allocator>;
using ByteVector = vector_t<unsigned char>;

// A read-only UTF-16 string argument: code units and length, with a zero
// unit after the last one. It does not own the text.
struct ConstString16 {
    const char16_t* text = u"";
    std::size_t length = 0;

    constexpr ConstString16() = default;
    constexpr ConstString16(const char16_t* zeroTerminated, std::size_t size) : text(zeroTerminated), length(size) {}
    ConstString16(const string16_t& string) : text(string.c_str()), length(string.size()) {}
    constexpr ConstString16(std::u16string_view view) : text(view.data()), length(view.size()) {}

    constexpr std::u16string_view View() const { return {text, length}; }
};

// A read-only byte range {begin, end}. It does not own the bytes.
struct ConstByteRange {
    const unsigned char* begin = nullptr;
    const unsigned char* end = nullptr;

    constexpr ConstByteRange() = default;
    constexpr ConstByteRange(const unsigned char* first, const unsigned char* last) : begin(first), end(last) {}
    template <class Allocator>
    ConstByteRange(const vector_t<unsigned char, Allocator>& bytes)
        : begin(bytes.data()), end(bytes.data() + bytes.size()) {}

    constexpr std::size_t Size() const { return static_cast<std::size_t>(end - begin); }
    constexpr bool Empty() const { return begin == end; }
};

}  // namespace zel
