// Tracing: messages go to the host's tracer service, which first grants a
// record for the message's level. No text is formatted for a refused level.
//
//   ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " " << zel::trace::Quoted(path);
//   ZEL_TRACE_SCOPE(Tracer());   // "Entered." now and "Left." on every way out, at 700
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "frame/function_name.h"
#include "zel/ref.h"
#include "zel/result.h"
#include "zel/string.h"
#include "zel/tracer.h"

namespace zel::trace {

enum class Adjustment { Left, Right, Internal };

// Formats text into a granted trace record (enlarging it through the record's
// owner) or, for messages that are not traced, into a string.
class MessageBuilder {
public:
    static constexpr std::size_t initialCapacity = 512;

    // Writes into `record`, which the tracer granted with initialCapacity bytes.
    explicit MessageBuilder(TraceRecord& record) noexcept;
    // Writes into `text` (appending).
    explicit MessageBuilder(std::string& text) noexcept;
    MessageBuilder(const MessageBuilder&) = delete;
    MessageBuilder& operator=(const MessageBuilder&) = delete;

    // Hands the record's buffer and the used byte count to the owner's Emit.
    // Called once; later appends are dropped.
    void Emit() noexcept;

    // Appends raw bytes, honouring the field width.
    MessageBuilder& AppendText(std::string_view text) noexcept;
    MessageBuilder& AppendUtf16(std::u16string_view text) noexcept;
    MessageBuilder& AppendSigned(long long value) noexcept;
    MessageBuilder& AppendUnsigned(unsigned long long value) noexcept;

    void SetBase(unsigned base) noexcept { base_ = base; }
    unsigned Base() const noexcept { return base_; }
    void SetShowBase(bool show) noexcept { showBase_ = show; }
    void SetAdjustment(Adjustment adjustment) noexcept { adjustment_ = adjustment; }
    void SetWidth(std::size_t width) noexcept { width_ = width; }
    void SetFill(char fill) noexcept { fill_ = fill; }
    void SetPrecision(std::size_t precision) noexcept { precision_ = precision; }

    std::size_t Used() const noexcept { return used_; }
    std::size_t Capacity() const noexcept { return capacity_; }

private:
    bool Reserve(std::size_t needed) noexcept;
    void Write(std::string_view text) noexcept;
    void WriteFill(std::size_t count) noexcept;
    void WritePadded(std::string_view prefix, std::string_view body) noexcept;
    MessageBuilder& AppendNumber(bool negative, unsigned long long magnitude) noexcept;

    TraceRecord* record_ = nullptr;
    std::string* text_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    unsigned base_ = 10;
    bool showBase_ = false;
    Adjustment adjustment_ = Adjustment::Right;
    std::size_t precision_ = 6;
    std::size_t width_ = 0;
    char fill_ = ' ';
};

// Stream manipulators of the builder's flags.
struct BaseManipulator {
    unsigned base;
};
inline constexpr BaseManipulator dec{10};
inline constexpr BaseManipulator hex{16};
inline constexpr BaseManipulator oct{8};
struct ShowBaseManipulator {
    bool show;
};
inline constexpr ShowBaseManipulator showbase{true};
inline constexpr ShowBaseManipulator noshowbase{false};
inline constexpr Adjustment left = Adjustment::Left;
inline constexpr Adjustment right = Adjustment::Right;
inline constexpr Adjustment internal = Adjustment::Internal;
struct Width {
    std::size_t width;
};
struct Fill {
    char fill;
};

// "0x" and as many lowercase hexadecimal digits as the value needs.
struct Hex {
    unsigned long long value;
    template <class Integer, class = std::enable_if_t<std::is_integral_v<Integer>>>
    constexpr explicit Hex(Integer integer)
        : value(static_cast<unsigned long long>(static_cast<std::make_unsigned_t<Integer>>(integer))) {}
};
// A result code: "0x" and exactly 8 lowercase hexadecimal digits.
struct Result {
    result_t result;
};
// A result code: "0x" and as many hexadecimal digits as it needs.
struct ShortResult {
    result_t result;
};
// An interface id as "{iid:0x" and 8 lowercase hexadecimal digits "}".
struct Iid {
    std::uint32_t iid;
};
// A pointer: "0x" and as many lowercase hexadecimal digits as it needs.
struct Pointer {
    const void* pointer;
};
// A 16-byte identifier in storage order: {00010203-0405-0607-0809-0A0B0C0D0E0F}.
struct Identifier {
    std::array<unsigned char, 16> bytes;
    explicit Identifier(const unsigned char* sixteenBytes) noexcept;
    explicit Identifier(const std::array<unsigned char, 16>& sixteenBytes) noexcept : bytes(sixteenBytes) {}
};
// A path (or any text) in double quotes.
struct Quoted {
    std::u16string_view text16;
    std::string_view text8;
    bool wide = true;
    Quoted(ConstString16 text) noexcept : text16(text.View()) {}
    Quoted(const string16_t& text) noexcept : text16(text) {}
    Quoted(std::u16string_view text) noexcept : text16(text) {}
    Quoted(const char16_t* text) noexcept : text16(text ? std::u16string_view(text) : std::u16string_view()) {}
    Quoted(std::string_view text) noexcept : text8(text), wide(false) {}
    Quoted(const char* text) noexcept : text8(text ? text : "(null)"), wide(false) {}
};

// Narrow strings (a null pointer appends "(null)").
MessageBuilder& operator<<(MessageBuilder& builder, const char* text) noexcept;
MessageBuilder& operator<<(MessageBuilder& builder, std::string_view text) noexcept;
inline MessageBuilder& operator<<(MessageBuilder& builder, const std::string& text) noexcept {
    return builder << std::string_view(text);
}
MessageBuilder& operator<<(MessageBuilder& builder, char character) noexcept;
// UTF-16 strings, written as UTF-8.
MessageBuilder& operator<<(MessageBuilder& builder, const char16_t* text) noexcept;
MessageBuilder& operator<<(MessageBuilder& builder, std::u16string_view text) noexcept;
inline MessageBuilder& operator<<(MessageBuilder& builder, const string16_t& text) noexcept {
    return builder << std::u16string_view(text);
}
inline MessageBuilder& operator<<(MessageBuilder& builder, ConstString16 text) noexcept {
    return builder << text.View();
}
// A single UTF-16 character (a drive letter).
MessageBuilder& operator<<(MessageBuilder& builder, char16_t character) noexcept;
// Integers in the current base; bools as 0 or 1.
template <class Integer>
    requires(std::is_integral_v<Integer> && !std::is_same_v<Integer, char> && !std::is_same_v<Integer, char16_t> &&
             !std::is_same_v<Integer, char32_t> && !std::is_same_v<Integer, wchar_t>)
MessageBuilder& operator<<(MessageBuilder& builder, Integer value) noexcept {
    if constexpr (std::is_same_v<Integer, bool>) {
        return builder.AppendUnsigned(value ? 1 : 0);
    } else if constexpr (std::is_signed_v<Integer>) {
        if (builder.Base() != 10) return builder.AppendUnsigned(static_cast<std::make_unsigned_t<Integer>>(value));
        return builder.AppendSigned(value);
    } else {
        return builder.AppendUnsigned(value);
    }
}
MessageBuilder& operator<<(MessageBuilder& builder, BaseManipulator manipulator) noexcept;
MessageBuilder& operator<<(MessageBuilder& builder, ShowBaseManipulator manipulator) noexcept;
MessageBuilder& operator<<(MessageBuilder& builder, Adjustment adjustment) noexcept;
MessageBuilder& operator<<(MessageBuilder& builder, Width width) noexcept;
MessageBuilder& operator<<(MessageBuilder& builder, Fill fill) noexcept;
MessageBuilder& operator<<(MessageBuilder& builder, Hex value) noexcept;
MessageBuilder& operator<<(MessageBuilder& builder, Result value) noexcept;
MessageBuilder& operator<<(MessageBuilder& builder, ShortResult value) noexcept;
MessageBuilder& operator<<(MessageBuilder& builder, Iid value) noexcept;
MessageBuilder& operator<<(MessageBuilder& builder, Pointer value) noexcept;
MessageBuilder& operator<<(MessageBuilder& builder, const Identifier& value) noexcept;
MessageBuilder& operator<<(MessageBuilder& builder, const Quoted& value) noexcept;

// UTF-16 to UTF-8: a surrogate pair becomes one 4-byte sequence, an unpaired
// surrogate is encoded on its own.
void AppendUtf8(std::string& out, std::u16string_view text);
std::string ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16, accepting what AppendUtf8 writes; a malformed sequence gives U+FFFD.
void AppendUtf16(string16_t& out, std::string_view text);
string16_t ToUtf16(std::string_view text);

// One message: asks the tracer for a record at the level and creates the
// builder only when it is granted; emits when destroyed.
class Message {
public:
    Message(ITracer* tracer, std::uint32_t level) noexcept;
    template <class T>
    Message(const Ref<T>& tracer, std::uint32_t level) noexcept : Message(static_cast<ITracer*>(tracer.Get()), level) {}
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message();

    explicit operator bool() const noexcept { return builder_.has_value(); }
    MessageBuilder& Builder() noexcept { return *builder_; }

private:
    TraceRecord record_;
    std::optional<MessageBuilder> builder_;
};

// Writes "<function>(this=0x...) Entered." at 700 now and the same with
// "Left." when it goes out of scope.
class Scope {
public:
    Scope(ITracer* tracer, const void* object, const char* function) noexcept;
    template <class T>
    Scope(const Ref<T>& tracer, const void* object, const char* function) noexcept
        : Scope(static_cast<ITracer*>(tracer.Get()), object, function) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

private:
    void Write(const char* text) const noexcept;

    Ref<ITracer> tracer_;
    const void* object_;
    const char* function_;
};

}  // namespace zel::trace

#define ZEL_TRACE_CONCAT_INNER(a, b) a##b
#define ZEL_TRACE_CONCAT(a, b) ZEL_TRACE_CONCAT_INNER(a, b)

// ZEL_TRACE(tracer, level) << pieces...; builds the text only when the tracer
// grants the level. `tracer` is an ITracer* or a Ref to one (null: silence).
#define ZEL_TRACE(tracer, level)                                                     \
    if (::zel::trace::Message zelTraceMessage{(tracer), (level)}; !zelTraceMessage) { \
    } else                                                                           \
        zelTraceMessage.Builder()

// A trace scope for the enclosing member function (uses `this`).
#define ZEL_TRACE_SCOPE(tracer) \
    const ::zel::trace::Scope ZEL_TRACE_CONCAT(zelTraceScope, __LINE__) { (tracer), this, ZEL_FUNCTION }
// A trace scope for a free function or with an explicit object.
#define ZEL_TRACE_SCOPE_OF(tracer, object) \
    const ::zel::trace::Scope ZEL_TRACE_CONCAT(zelTraceScope, __LINE__) { (tracer), (object), ZEL_FUNCTION }

