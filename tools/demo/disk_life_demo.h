// DiskLifeDemo: the whole life of crypto disks through the manager of a real
// host, told step by step, with a closing account of what was verified.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "encryption/crypto_disk/crypto_disk_manager.h"
#include "event_printer.h"
#include "host/host.h"
#include "zel/ref.h"

namespace demo {

class DiskLifeDemo {
public:
    DiskLifeDemo(zel::host::Host& host, const std::filesystem::path& directory, std::ostream& out, bool terminal);
    ~DiskLifeDemo();
    DiskLifeDemo(const DiskLifeDemo&) = delete;
    DiskLifeDemo& operator=(const DiskLifeDemo&) = delete;

    // Runs every step; true when nothing failed (steps that the module does
    // not offer yet are reported, not counted as failures).
    bool Run();

private:
    // Each answers whether the life can go on.
    bool CreateDisk();
    bool MountAndUseVolume();
    bool ChangePasswordAndMountAgain();
    bool RenameDisk();
    bool ConvertOlderFormatDisk();
    void DeleteDisks();
    void Summarise();

    // Starts an operation and waits for its outcome event.
    zel::result_t StartAndWait(const char* what, zel::result_t started, const zel::string16_t& path,
                               operation_type operation);
    bool MountAndWait(const zel::string16_t& path, const char16_t* password);
    bool UnmountAndWait(const zel::string16_t& path);
    bool WriteAndReadVolume(bool writeFirst);
    void Verified(const std::string& fact);
    void Failed(const std::string& what, zel::result_t result);
    // False (and noted) when `result` says the module does not offer `what` yet.
    bool Available(const std::string& what, zel::result_t result);

    zel::host::Host& host_;
    std::filesystem::path directory_;
    std::ostream& out_;
    EventPrinter events_;
    zel::Ref<encryption::file_encryption::crypto_disk::ICryptoDiskManager> manager_;
    zel::string16_t diskPath_;
    zel::string16_t legacyPath_;
    std::vector<std::string> verified_;
    std::vector<std::string> unavailable_;
    std::vector<std::string> failures_;
};

}  // namespace demo
