// What lies at a path, as far as the user who runs the command can tell by
// reading it: the command line turns a refusal of the module into a sentence
// that names the real reason (a directory, a disk of the older format, a file
// that is no crypto disk). It decides nothing; the module does.
#pragma once

#include <string>

namespace cryptodisk {

enum class DiskKind {
    Missing,           // nothing there, its directory exists
    MissingDirectory,  // its directory does not exist
    Directory,
    CryptoDisk,   // a container of the current format
    OlderFormat,  // a disk of the older format
    OtherFile,    // readable, but neither
    Unreadable,   // cannot be opened or read by this user
};

DiskKind ProbeDisk(const std::string& path);

}  // namespace cryptodisk
