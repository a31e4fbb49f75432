/*
 * Classifies commands, words them for messages and normalizes drive letters, all by pure functions
 * without shared state.
 */
#include "request.h"

namespace cryptodisk {

// Cancel commands count as synchronous although the operations they stop do not. A new command
// falls to the default, so one whose outcome comes as an event must be added here.
bool IsAsynchronous(Command command) {
    switch (command) {
        case Command::Create:
        case Command::Delete:
        case Command::Mount:
        case Command::Unmount:
        case Command::Format:
        case Command::ChangePassword:
        case Command::Convert:
            return true;
        default:
            return false;
    }
}

// The wording is meant to be followed by an object, hence endings such as "of". The switch has no
// default, which lets a compiler warn about an unlisted command; the final return covers values
// outside the enumeration.
const char* CommandName(Command command) {
    switch (command) {
        case Command::Create:
            return "create";
        case Command::Delete:
            return "delete";
        case Command::Mount:
            return "mount";
        case Command::Unmount:
            return "unmount";
        case Command::Format:
            return "format";
        case Command::CancelFormat:
            return "cancel the formatting of";
        case Command::GetSettings:
            return "read the settings of";
        case Command::SetSettings:
            return "change the settings of";
        case Command::Rename:
            return "rename";
        case Command::ChangePassword:
            return "change the password of";
        case Command::Info:
            return "inspect";
        case Command::VolumeInfo:
            return "look up";
        case Command::Convert:
            return "convert";
        case Command::CancelConvert:
            return "cancel the conversion of";
        case Command::List:
            return "list";
    }
    return "request";
}

char16_t DriveLetter(char character) {
    // For 'e' this is 101 - 97 + 65 = 69, which is 'E'.
    if (character >= 'a' && character <= 'z') return char16_t(character - 'a' + 'A');
    if (character >= 'A' && character <= 'Z') return char16_t(character);
    return 0;
}

}  // namespace cryptodisk
