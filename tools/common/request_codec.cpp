/*
 * Turns requests, replies and progress notes into frames and back. Each frame opens with a kind
 * byte and a version byte, followed by fields in a fixed order without names or tags, so an
 * encoder and its decoder must change together. Decoders check ranges as they read, stop at the
 * first bad field and demand that the frame be used up. When one returns false, the output may be
 * partly filled and must not be used. PeekKind lets a receiver choose the decoder first.
 */
#include "request_codec.h"

#include <algorithm>

namespace cryptodisk {
namespace {

void Header(WireWriter& writer, MessageKind kind) {
    writer.Byte(std::uint8_t(kind));
    writer.Byte(protocolVersion);
}

// Consumes the two opening bytes; a different kind or version fails the whole decoding, with no
// attempt to read older layouts.
bool Header(WireReader& reader, MessageKind kind) {
    std::uint8_t found = 0;
    std::uint8_t version = 0;
    return reader.Byte(found) && reader.Byte(version) && found == std::uint8_t(kind) && version == protocolVersion;
}

// A letter on the wire: 0 for none, else 'A' to 'Z'.
bool Letter(WireReader& reader, char16_t& letter, bool noneAllowed) {
    std::uint8_t byte = 0;
    if (!reader.Byte(byte)) return false;
    if (byte == 0 && noneAllowed) {
        letter = 0;
        return true;
    }
    letter = DriveLetter(char(byte));
    // DriveLetter also accepts lower case, so comparing with the original byte refuses 'e', which
    // would come back as 'E'. Each letter thus has one encoding.
    return letter != 0 && letter == byte;
}

bool Result(WireReader& reader, zel::result_t& result) {
    std::uint32_t value = 0;
    if (!reader.Unsigned32(value)) return false;
    result = zel::result_t(value);
    return true;
}

void WriteSettings(WireWriter& writer, const std::optional<CryptoDiskSettings>& settings) {
    // This byte says whether the settings follow. When it is 0 nothing else is written, and the
    // reader must skip the same fields.
    writer.Byte(settings ? 1 : 0);
    if (!settings) return;
    // The id goes out without a length, so both ends must agree on its size.
    for (unsigned char byte : settings->id) writer.Byte(byte);
    writer.Byte(settings->autoActivation ? 1 : 0);
    // Zero stands for no last letter, which works because a valid letter is never zero.
    writer.Byte(std::uint8_t(settings->lastMountDiskLetter.value_or(0)));
}

bool ReadSettings(WireReader& reader, std::optional<CryptoDiskSettings>& settings) {
    bool present = false;
    if (!reader.Boolean(present)) return false;
    // Absent settings leave the output as it was, so the caller should pass in an empty optional.
    if (!present) return true;
    // Filled locally and copied out only once every field has been read, so a broken frame does
    // not leave half-read settings behind.
    CryptoDiskSettings read;
    for (unsigned char& byte : read.id) {
        std::uint8_t value = 0;
        if (!reader.Byte(value)) return false;
        byte = value;
    }
    char16_t letter = 0;
    if (!reader.Boolean(read.autoActivation) || !Letter(reader, letter, true)) return false;
    if (letter) read.lastMountDiskLetter = letter;
    settings = read;
    return true;
}

}  // namespace

// Every field is written whatever the command, so the layout does not depend on it. Letters are
// cut to one byte, which loses nothing for 0 and 'A' to 'Z'.
SecureBytes EncodeRequest(const Request& request) {
    WireWriter writer;
    Header(writer, MessageKind::Request);
    writer.Byte(std::uint8_t(request.command));
    writer.Text(request.path);
    writer.Text(request.newPath);
    // Passwords are written as raw bytes with their size rather than as text, and DecodeRequest
    // reads them back through Secret into secure buffers.
    writer.Bytes(request.password.data(), request.password.size());
    writer.Bytes(request.newPassword.data(), request.newPassword.size());
    writer.Unsigned64(request.size);
    writer.Byte(std::uint8_t(request.letter));
    writer.Byte(request.force ? 1 : 0);
    writer.Byte(std::uint8_t(request.autoActivation));
    writer.Byte(std::uint8_t(request.lastLetterChange));
    writer.Byte(std::uint8_t(request.lastLetter));
    writer.Text(request.mountPoint);
    return writer.TakeFrame();
}

bool DecodeRequest(const SecureBytes& frame, Request& request) {
    WireReader reader(frame);
    std::uint8_t command = 0;
    std::uint8_t autoActivation = 0;
    std::uint8_t lastLetterChange = 0;
    // Zero and anything above lastCommand are refused before the cast. That shuts out List, whose
    // value 15 is one past the limit of 14.
    if (!Header(reader, MessageKind::Request) || !reader.Byte(command) || command == 0 || command > lastCommand)
        return false;
    request.command = Command(command);
    // The && chain fixes the reading order and must mirror EncodeRequest field by field. The two
    // change bytes are held as plain numbers until they are known to be at most 2.
    const bool read = reader.Text(request.path, maximumPathBytes) && reader.Text(request.newPath, maximumPathBytes) &&
                      reader.Secret(request.password, maximumPasswordBytes) &&
                      reader.Secret(request.newPassword, maximumPasswordBytes) && reader.Unsigned64(request.size) &&
                      Letter(reader, request.letter, true) && reader.Boolean(request.force) &&
                      reader.Byte(autoActivation) && autoActivation <= 2 && reader.Byte(lastLetterChange) &&
                      lastLetterChange <= 2 && Letter(reader, request.lastLetter, true) &&
                      reader.Text(request.mountPoint, maximumPathBytes);
    // Leftover bytes mean the sender used another layout, so the frame is refused even though each
    // field was readable.
    if (!read || !reader.Finished()) return false;
    request.autoActivation = AutoActivationChange(autoActivation);
    request.lastLetterChange = LastLetterChange(lastLetterChange);
    // A rule across two fields: setting the last letter needs a letter, so Set with 0 is refused,
    // while Keep and Clear pass with either.
    return request.lastLetterChange != LastLetterChange::Set || request.lastLetter != 0;
}

SecureBytes EncodeReply(const Reply& reply) {
    WireWriter writer;
    Header(writer, MessageKind::Reply);
    writer.Unsigned32(std::uint32_t(reply.result));
    writer.Unsigned32(std::uint32_t(reply.cryptoDisk));
    writer.Byte(reply.mounted ? 1 : 0);
    writer.Byte(std::uint8_t(reply.letter));
    WriteSettings(writer, reply.settings);
    writer.Text(reply.path);
    writer.Text(reply.root);
    writer.Text(reply.device);
    return writer.TakeFrame();
}

bool DecodeReply(const SecureBytes& frame, Reply& reply) {
    WireReader reader(frame);
    // Both result codes are taken as they come, without a range check; the flags, letters and text
    // lengths are checked.
    const bool read = Header(reader, MessageKind::Reply) && Result(reader, reply.result) &&
                      Result(reader, reply.cryptoDisk) && reader.Boolean(reply.mounted) &&
                      Letter(reader, reply.letter, true) && ReadSettings(reader, reply.settings) &&
                      reader.Text(reply.path, maximumPathBytes) && reader.Text(reply.root, maximumPathBytes) &&
                      reader.Text(reply.device, maximumPathBytes);
    return read && reader.Finished();
}

SecureBytes EncodeProgress(const Progress& progress) {
    WireWriter writer;
    Header(writer, MessageKind::Progress);
    writer.Byte(std::uint8_t(progress.command));
    writer.Unsigned32(progress.percent);
    return writer.TakeFrame();
}

bool DecodeProgress(const SecureBytes& frame, Progress& progress) {
    WireReader reader(frame);
    std::uint8_t command = 0;
    // The percentage must lie within 0 to 100, so 101 fails the frame rather than being capped.
    // The command may be any that can be sent, not only a format or a conversion.
    const bool read = Header(reader, MessageKind::Progress) && reader.Byte(command) && command != 0 &&
                      command <= lastCommand && reader.Unsigned32(progress.percent) && progress.percent <= 100;
    if (!read || !reader.Finished()) return false;
    progress.command = Command(command);
    return true;
}

std::optional<MessageKind> PeekKind(const SecureBytes& frame) {
    // At least two bytes are needed before the kind and version can be looked at. Only these are
    // examined, so a kind returned here does not promise that the body will decode.
    if (frame.size() < 2 || std::uint8_t(frame.data()[1]) != protocolVersion) return std::nullopt;
    const std::uint8_t kind = std::uint8_t(frame.data()[0]);
    if (kind < 1 || kind > 3) return std::nullopt;
    return MessageKind(kind);
}

}  // namespace cryptodisk
