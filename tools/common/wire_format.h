// The bytes of the daemon protocol (tools/cryptodiskd/PROTOCOL.md): little-
// endian integers and length-prefixed byte strings in secure buffers. The
// reader never reads past the end of its frame and refuses every value out of
// its bounds.
#pragma once

#include <cstdint>
#include <string>

#include "secure_buffer.h"

namespace cryptodisk {

// The largest frame body in either direction.
inline constexpr std::size_t maximumFrameBytes = 16384;
// The longest path in a request or reply, in bytes of UTF-8.
inline constexpr std::size_t maximumPathBytes = 4096;

class WireWriter final {
public:
    WireWriter() = default;

    void Byte(std::uint8_t value);
    void Unsigned32(std::uint32_t value);
    void Unsigned64(std::uint64_t value);
    void Bytes(const char* data, std::size_t size);  // a u32 length, then the bytes
    void Text(const std::string& text) { Bytes(text.data(), text.size()); }

    // The frame written so far; the writer is empty afterwards. Throws
    // std::length_error when a value did not fit the frame.
    SecureBytes TakeFrame();

private:
    void Raw(const char* data, std::size_t size);

    SecureBytes frame_;
    bool overflow_ = false;
};

class WireReader final {
public:
    explicit WireReader(const SecureBytes& frame) : frame_(frame) {}

    // Each returns false (and reads nothing more) once any value was bad.
    bool Byte(std::uint8_t& value);
    bool Boolean(bool& value);  // exactly 0 or 1
    bool Unsigned32(std::uint32_t& value);
    bool Unsigned64(std::uint64_t& value);
    bool Text(std::string& text, std::size_t maximumBytes);
    bool Secret(SecureBytes& secret, std::size_t maximumBytes);
    // True when every value was good and the frame is used up exactly.
    bool Finished() const { return good_ && offset_ == frame_.size(); }
    bool Good() const { return good_; }

private:
    bool Take(std::size_t size, const char*& data);
    bool Length(std::uint32_t& size, std::size_t maximumBytes);

    const SecureBytes& frame_;
    std::size_t offset_ = 0;
    bool good_ = true;
};

}  // namespace cryptodisk
