// The FileSystem of the machine.
#pragma once

#include "warden/file/file_system.h"

namespace encryption::warden {

// Keeps no state between calls: each one works from the paths it is given, and an opened File owns
// its own descriptor.
class PosixFileSystem final : public FileSystem {
public:
    zel::result_t Open(const std::string& path, std::unique_ptr<File>* file) override;
    // Fails when the path already exists.
    zel::result_t CreateNew(const std::string& path, std::unique_ptr<File>* file) override;
    zel::result_t Rename(const std::string& from, const std::string& to) override;
    // Unlike Rename, which refuses an existing `to`, this needs one.
    zel::result_t Replace(const std::string& from, const std::string& to) override;
    zel::result_t Remove(const std::string& path) override;
    zel::result_t GetIdentity(const std::string& path, FileIdentity* identity) override;
    zel::result_t Canonical(const std::string& path, std::string* canonical) override;
};

}  // namespace encryption::warden
