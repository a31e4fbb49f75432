// Real containers in a temporary directory, served by a warden whose FUSE
// backend keeps its private directories there too.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "encryption/driver/crypto_disk_manager.h"
#include "encryption/driver/volume.h"
#include "warden/file/file_system.h"
#include "warden_test_support.h"
#include "win32/security_token.h"
#include "win32/thread.h"
#include "zel/ref.h"

namespace encryption::warden::test {

inline constexpr std::uint64_t volumeSize = 64ull * 1024 * 1024;

class WardenFuseTest : public testing::Test {
protected:
    WardenFuseTest();
    ~WardenFuseTest() override;

    // The warden service, over fileSystem_ when a test sets it; a second
    // call after ResetWarden makes a new one.
    driver::ICryptoDiskManager& Warden();
    void ResetWarden() { warden_ = nullptr; }

    zel::Ref<driver::ICryptoDisk> CreateDisk(const std::string& name);
    zel::Ref<driver::ICryptoDisk> OpenDisk(const std::string& name);
    zel::result_t Mount(driver::ICryptoDisk& disk, char16_t letter);

    std::string DevicePath(char16_t letter) const;
    std::string RootDirectory(char16_t letter) const;
    std::vector<unsigned char> ReadInProcess(char16_t letter, std::uint64_t offset, std::size_t length);
    zel::result_t WriteInProcess(char16_t letter, std::uint64_t offset, const std::vector<unsigned char>& data);
    // Formats the volume with NTFS through "fmifs.dll"; true when it succeeded.
    // A full format that is cancelled at its first progress report fails.
    enum class FormatKind { Quick, FullCancelled };
    bool FormatThroughFmifs(char16_t letter, FormatKind kind = FormatKind::Quick);

    // The mount points below the runtime base, the media directory, any directory.
    std::vector<std::string> MountsBelowRuntime() const { return MountsBelow(runtimeBase_); }
    std::vector<std::string> MountsBelowMedia() const { return MountsBelow(mediaDirectory_); }
    std::vector<std::string> MountsBelow(const std::string& directory) const;
    bool LogContains(const std::string& text) const;

    std::string directory_;
    std::string runtimeBase_;
    std::string mediaDirectory_;
    std::vector<unsigned char> key_;
    std::shared_ptr<FileSystem> fileSystem_;

private:
    zel::Ref<driver::ICryptoDiskManager> warden_;
    mutable std::mutex logLock_;
    std::vector<std::string> log_;
};

// An open file of a volume's device, closed on every path.
struct DeviceFile {
    explicit DeviceFile(const std::string& path);
    ~DeviceFile();
    DeviceFile(const DeviceFile&) = delete;
    DeviceFile& operator=(const DeviceFile&) = delete;
    bool Write(std::uint64_t offset, const std::vector<unsigned char>& data) const;
    // Empty when fewer bytes come.
    std::vector<unsigned char> Read(std::uint64_t offset, std::size_t length) const;

    int descriptor;
};

// The calling thread acts as another user for the life of the object.
class Impersonation {
public:
    explicit Impersonation(DWORD userId) {
        if (ZelCreateUserToken(userId, userId, 0, nullptr, &token_)) active_ = ImpersonateLoggedOnUser(token_) != FALSE;
    }
    ~Impersonation() {
        if (active_) RevertToSelf();
        if (token_) CloseHandle(token_);
    }
    bool Active() const { return active_; }
    static bool ThreadImpersonates() {
        HANDLE token = nullptr;
        if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return false;
        CloseHandle(token);
        return true;
    }

private:
    HANDLE token_ = nullptr;
    bool active_ = false;
};

// Runs `command` with /bin/sh as `user` (user and group id, no supplementary
// groups); its exit code, -1 when it did not end normally.
int RunAs(uid_t user, const std::string& command);

// Empty when the machine can serve FUSE volumes, else why not.
std::string FuseUnavailableReason();
std::string NtfsUnavailableReason();

}  // namespace encryption::warden::test

#define SKIP_WITHOUT_FUSE()                                                                  \
    if (const std::string reason = ::encryption::warden::test::FuseUnavailableReason(); !reason.empty()) \
    GTEST_SKIP() << reason
#define SKIP_WITHOUT_NTFS()                                                                  \
    SKIP_WITHOUT_FUSE();                                                                     \
    if (const std::string reason = ::encryption::warden::test::NtfsUnavailableReason(); !reason.empty()) \
    GTEST_SKIP() << reason
