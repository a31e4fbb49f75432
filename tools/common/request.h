// What a caller asks of the crypto disk manager and what it gets back: the
// vocabulary that the command line, the daemon and the protocol between them
// share. Paths are absolute POSIX paths in UTF-8; passwords are UTF-8 bytes
// in secure buffers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "encryption/common/crypto_disk_records.h"
#include "secure_buffer.h"
#include "zel/result.h"

namespace cryptodisk {

using encryption::file_encryption::crypto_disk::CryptoDiskSettings;

enum class Command : std::uint8_t {
    Create = 1,
    Delete = 2,
    Mount = 3,
    Unmount = 4,
    Format = 5,
    CancelFormat = 6,
    GetSettings = 7,
    SetSettings = 8,
    Rename = 9,
    ChangePassword = 10,
    Info = 11,
    VolumeInfo = 12,
    Convert = 13,
    // Stops the running conversion of the path (the command line sends it on
    // a termination signal while it waits for a daemon's conversion).
    CancelConvert = 14,
    // Read from the mount table by the command line itself; never sent.
    List = 15,
};
inline constexpr std::uint8_t lastCommand = 14;

// What a settings change does to one setting.
enum class AutoActivationChange : std::uint8_t { Keep = 0, Off = 1, On = 2 };
enum class LastLetterChange : std::uint8_t { Keep = 0, Clear = 1, Set = 2 };

struct Request {
    Command command = Command::Info;
    std::string path;
    std::string newPath;  // Rename
    SecureBytes password;
    SecureBytes newPassword;                                           // ChangePassword
    std::uint64_t size = 0;                                            // Create: bytes of the volume
    // Mount (0: choose one), VolumeInfo: 'A' to 'Z'; Format: the daemon's
    // own record of the volume's letter, for a path the module's registry
    // does not spell alike (never the client's).
    char16_t letter = 0;
    bool force = false;                                                // Unmount
    AutoActivationChange autoActivation = AutoActivationChange::Keep;  // Create, SetSettings
    LastLetterChange lastLetterChange = LastLetterChange::Keep;        // SetSettings
    char16_t lastLetter = 0;
    std::string mountPoint;  // Mount: the directory for the volume's files (empty: the default place)
};

struct Reply {
    zel::result_t result = zel::sOk;
    // Info: sOk for a crypto disk, sFalse or the failure of opening it.
    zel::result_t cryptoDisk = zel::sFalse;
    bool mounted = false;
    char16_t letter = 0;  // Info, Mount: the letter the disk is mounted at
    std::optional<CryptoDiskSettings> settings;
    std::string path;    // VolumeInfo: the container of the volume
    std::string root;    // Info, Mount, Format, VolumeInfo: where the volume's files are
    std::string device;  // the same: the volume's decrypted block device, if it has one
};

inline Reply ReplyWith(zel::result_t result) {
    Reply reply;
    reply.result = result;
    return reply;
}

// Percent done of a format or a conversion.
struct Progress {
    Command command = Command::Format;
    std::uint32_t percent = 0;
};

// True for the commands whose outcome arrives as an event.
bool IsAsynchronous(Command command);
// The verb of a sentence: "create", "change the password of", ...
const char* CommandName(Command command);
// 'a'..'z' or 'A'..'Z' as the upper-case letter, 0 for anything else.
char16_t DriveLetter(char character);

}  // namespace cryptodisk
