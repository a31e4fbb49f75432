/*
 * Formats trace messages as UTF-8 and converts text between UTF-8 and UTF-16. Message requests a
 * record from a tracer, the stream operators append to its MessageBuilder, and the destructor of
 * Message emits the finished buffer. A builder writes either into such a record, which it enlarges
 * through the record's owner, or into a std::string. Appended pieces pass through Reserve before
 * raw bytes are written to a record, because the write steps do no bounds check. A width is used
 * up by the next piece, while base, fill and adjustment stay until they are set again.
 */
#include "frame/trace.h"

#include <algorithm>
#include <cstring>

#include "zel_platform/utf_codec.h"

namespace zel::trace {
namespace {

namespace utf = zel::platform::utf;

constexpr char lowerDigits[] = "0123456789abcdef";
constexpr char upperDigits[] = "0123456789ABCDEF";

// Calls sink(byte) for every byte of the UTF-8 form; a lone surrogate keeps
// its own three-byte form, so that a trace shows what it was given.
template <class Sink>
void EncodeUtf8(std::u16string_view text, Sink&& sink) {
    // The loop relies on DecodeUtf16 consuming at least one unit of non-empty text; otherwise it
    // would not end.
    while (!text.empty()) {
        char32_t point = 0;
        std::size_t consumed = 0;
        utf::DecodeUtf16(text, point, consumed);
        text.remove_prefix(consumed);
        char bytes[4];
        const std::size_t count = utf::EncodeUtf8(point, bytes);
        for (std::size_t index = 0; index < count; ++index) sink(bytes[index]);
    }
}

// Runs the same encoder with a sink that just counts, so the length matches what EncodeUtf8 writes
// later for the same text.
std::size_t Utf8Length(std::u16string_view text) {
    std::size_t length = 0;
    EncodeUtf8(text, [&length](char) { ++length; });
    return length;
}

// Digits of `value` in `base` into the end of `buffer`; returns the view.
std::string_view FormatDigits(unsigned long long value, unsigned base, char (&buffer)[72],
                              const char* digits = lowerDigits, std::size_t minimumDigits = 1) {
    // 72 bytes are enough for a 64-bit value even in base 2, which takes 64 digits.
    char* end = buffer + sizeof(buffer);
    char* cursor = end;
    // Digits come out lowest first, hence the backward fill. The body runs at least once, so 0
    // gives "0". In base 16, 255 gives "ff", and with minimumDigits 8 it gives "000000ff". The
    // base must be from 2 to 16 to suit the digit tables.
    do {
        *--cursor = digits[value % base];
        value /= base;
    } while (value != 0);
    while (static_cast<std::size_t>(end - cursor) < minimumDigits && cursor > buffer) *--cursor = '0';
    // The view points into the caller's buffer and is valid only as long as that buffer.
    return {cursor, static_cast<std::size_t>(end - cursor)};
}

}  // namespace

// Message requests a buffer of initialCapacity bytes before it makes the builder, so capacity_ can
// start at that size.
MessageBuilder::MessageBuilder(TraceRecord& record) noexcept : record_(&record), capacity_(initialCapacity) {}

MessageBuilder::MessageBuilder(std::string& text) noexcept : text_(&text) {}

void MessageBuilder::Emit() noexcept {
    if (!record_) return;
    char* buffer = record_->buffer;
    // The pointer is cleared before the handover and record_ after it, so a second Emit finds
    // nothing to send.
    record_->buffer = nullptr;
    if (buffer && record_->owner) record_->owner->Emit(buffer, used_);
    record_ = nullptr;
}

bool MessageBuilder::Reserve(std::size_t needed) noexcept {
    if (text_) return true;
    if (!record_) return false;
    if (used_ + needed <= capacity_ && record_->buffer) return true;
    // Growth at least doubles the buffer, to keep requests rare. With capacity_ 100 and used_ 90,
    // a need of 30 asks for 200 bytes and a need of 300 asks for 390.
    const std::size_t enlarged = std::max(2 * capacity_, used_ + needed);
    ITracer* owner = record_->owner;
    if (owner && owner->RequestRecord(traceRequestEnlarge, record_, enlarged) == sOk && record_->buffer) {
        capacity_ = enlarged;
        return true;
    }
    // A failed enlargement drops the text written so far. A later piece that does get memory
    // starts again at offset 0.
    capacity_ = 0;
    used_ = 0;
    return false;
}

void MessageBuilder::Write(std::string_view text) noexcept {
    if (text.empty()) return;
    if (text_) {
        // The method is noexcept, so an exception from the string would end the process; the piece
        // is dropped instead.
        try {
            text_->append(text);
        } catch (...) {
        }
        return;
    }
    // The caller must have reserved text.size() bytes beforehand, since neither the buffer nor the
    // capacity is checked here.
    std::memcpy(record_->buffer + used_, text.data(), text.size());
    used_ += text.size();
}

void MessageBuilder::WriteFill(std::size_t count) noexcept {
    if (count == 0) return;
    if (text_) {
        try {
            text_->append(count, fill_);
        } catch (...) {
        }
        return;
    }
    std::memset(record_->buffer + used_, fill_, count);
    used_ += count;
}

void MessageBuilder::WritePadded(std::string_view prefix, std::string_view body) noexcept {
    const std::size_t length = prefix.size() + body.size();
    const std::size_t padding = width_ > length ? width_ - length : 0;
    // Cleared before Reserve, so a piece that cannot be written still uses up the width.
    width_ = 0;
    // One reservation covers prefix, body and padding together, so a record gets the whole piece
    // or none of it.
    if (!Reserve(length + padding)) return;
    // With width 8, fill '0', prefix "0x" and body "1f" the padding is 4: Left gives "0x1f0000",
    // Internal "0x00001f" and Right "00000x1f".
    switch (adjustment_) {
        case Adjustment::Left:
            Write(prefix), Write(body), WriteFill(padding);
            break;
        case Adjustment::Internal:
            Write(prefix), WriteFill(padding), Write(body);
            break;
        case Adjustment::Right:
            WriteFill(padding), Write(prefix), Write(body);
            break;
    }
}

MessageBuilder& MessageBuilder::AppendText(std::string_view text) noexcept {
    WritePadded({}, text);
    return *this;
}

MessageBuilder& MessageBuilder::AppendUtf16(std::u16string_view text) noexcept {
    // The width is compared with the length in UTF-8 bytes, not in characters.
    const std::size_t length = Utf8Length(text);
    const std::size_t padding = width_ > length ? width_ - length : 0;
    // Padding and string output go through a converted copy and WritePadded. A record without
    // padding is encoded straight into its buffer, which avoids an allocation.
    if (padding > 0 || text_) {
        std::string converted;
        try {
            converted.reserve(length);
            EncodeUtf8(text, [&converted](char byte) { converted.push_back(byte); });
        } catch (...) {
            return *this;
        }
        WritePadded({}, converted);
        return *this;
    }
    width_ = 0;
    if (!Reserve(length)) return *this;
    // Writes without a bounds check; this holds because Reserve was given the exact length that
    // the encoder produces.
    EncodeUtf8(text, [this](char byte) { record_->buffer[used_++] = byte; });
    return *this;
}

MessageBuilder& MessageBuilder::AppendNumber(bool negative, unsigned long long magnitude) noexcept {
    char buffer[72];
    const std::string_view digits = FormatDigits(magnitude, base_, buffer);
    std::string_view prefix;
    // A minus sign takes the place of a base prefix. Octal zero gets no prefix because its digit
    // is already "0", while hexadecimal zero becomes "0x0".
    if (negative) {
        prefix = "-";
    } else if (showBase_ && base_ == 16) {
        prefix = "0x";
    } else if (showBase_ && base_ == 8 && magnitude != 0) {
        prefix = "0";
    }
    WritePadded(prefix, digits);
    return *this;
}

MessageBuilder& MessageBuilder::AppendSigned(long long value) noexcept {
    // Subtracting in unsigned arithmetic gives the magnitude without overflow, even for the
    // smallest long long; -5 becomes 5. In other bases a negative value prints as its two's
    // complement, so -1 in base 16 is sixteen "f" digits.
    if (value < 0 && base_ == 10) return AppendNumber(true, 0ull - static_cast<unsigned long long>(value));
    return AppendNumber(false, static_cast<unsigned long long>(value));
}

MessageBuilder& MessageBuilder::AppendUnsigned(unsigned long long value) noexcept {
    return AppendNumber(false, value);
}

Identifier::Identifier(const unsigned char* sixteenBytes) noexcept : bytes{} {
    // A null pointer leaves the identifier all zeros; any other pointer must have the full array's
    // length of readable bytes.
    if (sixteenBytes) std::memcpy(bytes.data(), sixteenBytes, bytes.size());
}

MessageBuilder& operator<<(MessageBuilder& builder, const char* text) noexcept {
    // Building a string_view from a null pointer is undefined, so null is replaced by a visible
    // marker.
    return builder.AppendText(text ? std::string_view(text) : std::string_view("(null)"));
}

MessageBuilder& operator<<(MessageBuilder& builder, std::string_view text) noexcept { return builder.AppendText(text); }

MessageBuilder& operator<<(MessageBuilder& builder, char character) noexcept {
    return builder.AppendText(std::string_view(&character, 1));
}

MessageBuilder& operator<<(MessageBuilder& builder, const char16_t* text) noexcept {
    if (!text) return builder.AppendText("(null)");
    return builder.AppendUtf16(text);
}

MessageBuilder& operator<<(MessageBuilder& builder, std::u16string_view text) noexcept {
    return builder.AppendUtf16(text);
}

MessageBuilder& operator<<(MessageBuilder& builder, char16_t character) noexcept {
    return builder.AppendUtf16(std::u16string_view(&character, 1));
}

MessageBuilder& operator<<(MessageBuilder& builder, BaseManipulator manipulator) noexcept {
    builder.SetBase(manipulator.base);
    return builder;
}

MessageBuilder& operator<<(MessageBuilder& builder, ShowBaseManipulator manipulator) noexcept {
    builder.SetShowBase(manipulator.show);
    return builder;
}

MessageBuilder& operator<<(MessageBuilder& builder, Adjustment adjustment) noexcept {
    builder.SetAdjustment(adjustment);
    return builder;
}

MessageBuilder& operator<<(MessageBuilder& builder, Width width) noexcept {
    builder.SetWidth(width.width);
    return builder;
}

MessageBuilder& operator<<(MessageBuilder& builder, Fill fill) noexcept {
    builder.SetFill(fill.fill);
    return builder;
}

namespace {
// digits is a minimum: 0x1f with 8 digits prints as "0x0000001f", while longer values are not cut.
// The builder's current base is not used.
MessageBuilder& AppendHexWithPrefix(MessageBuilder& builder, unsigned long long value, std::size_t digits) {
    char buffer[72];
    const std::string_view text = FormatDigits(value, 16, buffer, lowerDigits, digits);
    builder.AppendText("0x");
    return builder.AppendText(text);
}
}  // namespace

MessageBuilder& operator<<(MessageBuilder& builder, Hex value) noexcept {
    return AppendHexWithPrefix(builder, value.value, 1);
}

MessageBuilder& operator<<(MessageBuilder& builder, Result value) noexcept {
    // Going through 32 unsigned bits rules out sign extension, so 0x80000041 prints with eight
    // digits, not sixteen.
    return AppendHexWithPrefix(builder, static_cast<std::uint32_t>(value.result), 8);
}

MessageBuilder& operator<<(MessageBuilder& builder, ShortResult value) noexcept {
    return AppendHexWithPrefix(builder, static_cast<std::uint32_t>(value.result), 1);
}

MessageBuilder& operator<<(MessageBuilder& builder, Iid value) noexcept {
    builder.AppendText("{iid:");
    AppendHexWithPrefix(builder, value.iid, 8);
    return builder.AppendText("}");
}

MessageBuilder& operator<<(MessageBuilder& builder, Pointer value) noexcept {
    return AppendHexWithPrefix(builder, reinterpret_cast<std::uintptr_t>(value.pointer), 1);
}

MessageBuilder& operator<<(MessageBuilder& builder, const Identifier& value) noexcept {
    // Room for 32 digits, 4 dashes and 2 braces, with no terminating zero, as the length is passed
    // along.
    char text[38];
    std::size_t length = 0;
    text[length++] = '{';
    for (std::size_t index = 0; index < value.bytes.size(); ++index) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits. Bytes print in
        // array order, so a GUID structure copied from little-endian memory would show its first
        // three groups reversed.
        if (index == 4 || index == 6 || index == 8 || index == 10) text[length++] = '-';
        text[length++] = upperDigits[value.bytes[index] >> 4];
        text[length++] = upperDigits[value.bytes[index] & 0xF];
    }
    text[length++] = '}';
    return builder.AppendText(std::string_view(text, length));
}

MessageBuilder& operator<<(MessageBuilder& builder, const Quoted& value) noexcept {
    builder.AppendText("\"");
    if (value.wide) {
        builder.AppendUtf16(value.text16);
    } else {
        builder.AppendText(value.text8);
    }
    return builder.AppendText("\"");
}

void AppendUtf8(std::string& out, std::u16string_view text) {
    // Measuring first costs a second pass over the text but lets the string grow once.
    out.reserve(out.size() + Utf8Length(text));
    EncodeUtf8(text, [&out](char byte) { out.push_back(byte); });
}

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    AppendUtf8(out, text);
    return out;
}

void AppendUtf16(string16_t& out, std::string_view text) {
    while (!text.empty()) {
        char32_t point = 0;
        std::size_t consumed = 0;
        // Malformed input becomes the replacement character and the loop goes on after the
        // consumed bytes. Accepting surrogates lets the three-byte form that EncodeUtf8 gives a
        // lone surrogate be decoded, not replaced.
        if (!utf::DecodeUtf8(text, point, consumed, /*acceptSurrogates=*/true)) point = utf::replacementCharacter;
        text.remove_prefix(consumed);
        char16_t units[2];
        // EncodeUtf16 fills units and returns how many it used; both are done before append reads
        // the array.
        out.append(units, utf::EncodeUtf16(point, units));
    }
}

string16_t ToUtf16(std::string_view text) {
    string16_t out;
    AppendUtf16(out, text);
    return out;
}

Message::Message(ITracer* tracer, std::uint32_t level) noexcept {
    if (!tracer) return;
    // When the tracer is null, refuses the level or gives no buffer, builder_ stays empty and the
    // destructor emits nothing.
    if (tracer->RequestRecord(level, &record_, MessageBuilder::initialCapacity) != sOk || !record_.buffer) return;
    record_.owner = tracer;
    // The builder keeps a pointer to record_, so the record must stay at this address while the
    // builder is in use.
    builder_.emplace(record_);
}

Message::~Message() {
    if (builder_) builder_->Emit();
}

Scope::Scope(ITracer* tracer, const void* object, const char* function) noexcept
    : tracer_(tracer), object_(object), function_(function) {
    Write("Entered.");
}

// Runs on early returns and during exception unwinding too, so the trace shows the exit on those
// paths as well.
Scope::~Scope() { Write("Left."); }

void Scope::Write(const char* text) const noexcept {
    ZEL_TRACE(tracer_.Get(), traceLevelCourse) << function_ << "(this=" << Pointer{object_} << ") " << text;
}

}  // namespace zel::trace
