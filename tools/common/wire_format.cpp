/*
 * Writes and reads the integers, flags and length-prefixed strings that make up a protocol frame.
 * Both directions remember a failure: the writer sets overflow_ and reports it only in TakeFrame,
 * while the reader clears good_ and refuses each later read. Callers can therefore chain calls and
 * check once at the end.
 */
#include "wire_format.h"

#include <stdexcept>

namespace cryptodisk {

void WireWriter::Raw(const char* data, std::size_t size) {
    // frame_ never grows past the maximum, so the subtraction cannot wrap. After one refusal,
    // later pieces are dropped too, even those that would fit.
    if (overflow_ || maximumFrameBytes - frame_.size() < size) {
        overflow_ = true;
        return;
    }
    frame_.insert(frame_.end(), data, data + size);
}

void WireWriter::Byte(std::uint8_t value) { Raw(reinterpret_cast<const char*>(&value), 1); }

void WireWriter::Unsigned32(std::uint32_t value) {
    char bytes[4];
    // Lowest byte first, whatever the order of the machine: 0x01020304 becomes 04 03 02 01.
    for (int index = 0; index < 4; ++index) bytes[index] = char(value >> (8 * index));
    Raw(bytes, sizeof bytes);
}

void WireWriter::Unsigned64(std::uint64_t value) {
    char bytes[8];
    for (int index = 0; index < 8; ++index) bytes[index] = char(value >> (8 * index));
    Raw(bytes, sizeof bytes);
}

void WireWriter::Bytes(const char* data, std::size_t size) {
    // Has to come before the cast below, which would cut a larger size down to 32 bits.
    if (size > maximumFrameBytes) {
        overflow_ = true;
        return;
    }
    Unsigned32(std::uint32_t(size));
    Raw(data, size);
}

SecureBytes WireWriter::TakeFrame() {
    if (overflow_) throw std::length_error("the message does not fit a protocol frame");
    SecureBytes frame = std::move(frame_);
    frame_ = SecureBytes();
    return frame;
}

bool WireReader::Take(std::size_t size, const char*& data) {
    // offset_ never passes the end of the frame, so the remainder cannot wrap. A refused read
    // leaves offset_ where it was.
    if (!good_ || frame_.size() - offset_ < size) return good_ = false;
    data = frame_.data() + offset_;
    offset_ += size;
    return true;
}

bool WireReader::Byte(std::uint8_t& value) {
    const char* data = nullptr;
    if (!Take(1, data)) return false;
    value = std::uint8_t(data[0]);
    return true;
}

bool WireReader::Boolean(bool& value) {
    std::uint8_t byte = 0;
    if (!Byte(byte)) return false;
    if (byte > 1) return good_ = false;
    value = byte == 1;
    return true;
}

bool WireReader::Unsigned32(std::uint32_t& value) {
    const char* data = nullptr;
    if (!Take(4, data)) return false;
    value = 0;
    // The step through uint8_t keeps a byte such as 0x80 from being sign-extended into the higher
    // bits.
    for (int index = 0; index < 4; ++index) value |= std::uint32_t(std::uint8_t(data[index])) << (8 * index);
    return true;
}

bool WireReader::Unsigned64(std::uint64_t& value) {
    const char* data = nullptr;
    if (!Take(8, data)) return false;
    value = 0;
    for (int index = 0; index < 8; ++index) value |= std::uint64_t(std::uint8_t(data[index])) << (8 * index);
    return true;
}

bool WireReader::Length(std::uint32_t& size, std::size_t maximumBytes) {
    if (!Unsigned32(size)) return false;
    if (size > maximumBytes || size > frame_.size() - offset_) return good_ = false;
    return true;
}

bool WireReader::Text(std::string& text, std::size_t maximumBytes) {
    std::uint32_t size = 0;
    const char* data = nullptr;
    if (!Length(size, maximumBytes) || !Take(size, data)) return false;
    text.assign(data, size);
    // A zero inside would end the text early wherever it is used as a C string. Secret makes no
    // such check.
    if (text.find('\0') != std::string::npos) return good_ = false;
    return true;
}

bool WireReader::Secret(SecureBytes& secret, std::size_t maximumBytes) {
    std::uint32_t size = 0;
    const char* data = nullptr;
    if (!Length(size, maximumBytes) || !Take(size, data)) return false;
    secret.assign(data, data + size);
    return true;
}

}  // namespace cryptodisk
