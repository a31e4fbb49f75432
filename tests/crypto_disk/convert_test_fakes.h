// Stand-ins for the failure branches of a conversion that the real services
// cannot produce on demand: a file system and a driver-side service that pass
// every call to the real ones, except the one they are told to fail.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "encryption/common/file_system.h"
#include "encryption/driver/crypto_disk.h"
#include "encryption/driver/crypto_disk_move_over.h"
#include "encryption/driver/crypto_disk_enumerator.h"
#include "encryption/driver/crypto_disk_manager.h"
#include "zel/ref.h"
#include "zel/result.h"

namespace encryption::file_encryption::crypto_disk::testing_support {

// Waits up to 30 s for `done`; whether it came.
template <class Condition>
bool WaitFor(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Counts its own references; the test keeps it alive longer than the host.
template <class Interface>
class CountedFake : public Interface {
public:
    virtual ~CountedFake() = default;
    std::uint32_t AddRef() override { return ++references_; }
    std::uint32_t Release() override { return --references_; }
    zel::result_t QueryInterface(zel::iid_t iid, void** object) override {
        if (iid != 0 && iid != Interface::iid) {
            *object = nullptr;
            return zel::eInterfaceNotSupported;
        }
        *object = static_cast<Interface*>(this);
        AddRef();
        return zel::sOk;
    }

    // A disk object lets go of its services on the worker thread that ran
    // its last operation; a fake on the test's stack must outlive that.
    bool WaitUntilUnreferenced() const {
        return WaitFor([this] { return references_.load() == 0; });
    }

private:
    std::atomic<std::uint32_t> references_{0};
};

// Fails with `failure` the first MoveFile whose source is `failMoveFrom`, and
// every GetFileAttributes or DeleteFile of a path that holds the given text.
class FaultyFileSystem final : public CountedFake<common::IFileSystem> {
public:
    explicit FaultyFileSystem(zel::Ref<common::IFileSystem> real) : real_(std::move(real)) {}

    zel::string16_t failMoveFrom;
    std::u16string failAttributesOfPathsWith;
    std::u16string failDeleteOfPathsWith;
    zel::result_t failure = zel::eAccessDenied;

    zel::result_t IsDirectory(const zel::string16_t& path) override { return real_->IsDirectory(path); }
    zel::result_t IsFile(const zel::string16_t& path) override { return real_->IsFile(path); }
    zel::result_t Exists(const zel::string16_t& path) override { return real_->Exists(path); }
    zel::result_t GetFileAttributes(const zel::string16_t& path, std::uint32_t* attributes) override {
        if (Holds(path, failAttributesOfPathsWith)) return failure;
        return real_->GetFileAttributes(path, attributes);
    }
    zel::result_t SetFileAttributes(const zel::string16_t& path, std::uint32_t attributes) override {
        return real_->SetFileAttributes(path, attributes);
    }
    zel::result_t CreateDirectory(const zel::string16_t& path) override { return real_->CreateDirectory(path); }
    zel::result_t DeleteFile(const zel::string16_t& path) override {
        if (Holds(path, failDeleteOfPathsWith)) return failure;
        return real_->DeleteFile(path);
    }
    zel::result_t RemoveDirectory(const zel::string16_t& path) override { return real_->RemoveDirectory(path); }
    zel::result_t RemoveAll(const zel::string16_t& path) override { return real_->RemoveAll(path); }
    zel::result_t CreateDirectories(const zel::string16_t& path) override { return real_->CreateDirectories(path); }
    zel::result_t MakeTempPath(zel::ConstString16 prefix, zel::string16_t& directory) override {
        return real_->MakeTempPath(prefix, directory);
    }
    zel::result_t MoveFile(const zel::string16_t& source, const zel::string16_t& destination) override {
        {
            std::scoped_lock guard(lock_);
            if (!failMoveFrom.empty() && source == failMoveFrom) {
                failMoveFrom.clear();
                return failure;
            }
        }
        return real_->MoveFile(source, destination);
    }
    zel::result_t GetDiskFreeSpace(const char16_t* path, std::uint64_t* freeToCaller, std::uint64_t* total,
                                   std::uint64_t* totalFree) override {
        return real_->GetDiskFreeSpace(path, freeToCaller, total, totalFree);
    }
    zel::result_t DiskFormat(const common::DiskFormatParameters& request, common::IFormatCallBack* callback) override {
        return real_->DiskFormat(request, callback);
    }
    zel::result_t GetFileSystemType(const zel::string16_t& volumePath, zel::string16_t& name) override {
        return real_->GetFileSystemType(volumePath, name);
    }
    zel::result_t SetVolumeLabelW(const zel::string16_t& volumePath, const zel::string16_t& label) override {
        return real_->SetVolumeLabelW(volumePath, label);
    }
    zel::result_t SetDiskFullAccess(const zel::string16_t& volumePath) override {
        return real_->SetDiskFullAccess(volumePath);
    }

private:
    static bool Holds(const zel::string16_t& path, const std::u16string& text) {
        return !text.empty() && std::u16string_view(path).find(text) != std::u16string_view::npos;
    }

    zel::Ref<common::IFileSystem> real_;
    std::mutex lock_;
};

// How a fake container moves: whether it answers ICryptoDiskMoveOver (a
// driver-side service that cannot replace a file does not), what its moves
// fail with (sOk: the real container moves), and what it calls first.
struct ContainerMoves {
    bool answersMoveOver = true;
    zel::result_t failure = zel::sOk;
    std::function<void()> beforeMove;
};

// A container that moves as it is told; everything else is the real one's,
// which it lets go with its last reference.
class FakeContainer final : public CountedFake<driver::ICryptoDisk>, public driver::ICryptoDiskMoveOver {
public:
    FakeContainer(zel::Ref<driver::ICryptoDisk> real, ContainerMoves moves)
        : real_(std::move(real)), moves_(std::move(moves)) {}

    std::uint32_t AddRef() override { return CountedFake::AddRef(); }
    std::uint32_t Release() override {
        const std::uint32_t remaining = CountedFake::Release();
        if (remaining == 0) {
            real_.Reset();
            letGo_.store(true);
        }
        return remaining;
    }
    // The last reference goes on the disk object's worker thread, and the
    // real container with it, a moment after the driver's references.
    bool WaitUntilLetGo() const {
        return WaitFor([this] { return letGo_.load(); });
    }
    zel::result_t QueryInterface(zel::iid_t iid, void** object) override {
        if (iid != driver::ICryptoDiskMoveOver::iid || !moves_.answersMoveOver)
            return CountedFake::QueryInterface(iid, object);
        *object = static_cast<driver::ICryptoDiskMoveOver*>(this);
        AddRef();
        return zel::sOk;
    }

    zel::result_t GetPath(zel::string16_t* path) override { return real_->GetPath(path); }
    zel::result_t GetMetaInfo(zel::ConstByteRange* meta) override { return real_->GetMetaInfo(meta); }
    zel::result_t SetMetaInfo(zel::ConstByteRange meta) override { return real_->SetMetaInfo(meta); }
    zel::result_t GetStatus(driver::CryptoDiskStatus* status) override { return real_->GetStatus(status); }
    zel::result_t Mount(const char16_t* mountRoot, zel::ConstByteRange key) override {
        return real_->Mount(mountRoot, key);
    }
    zel::result_t Unmount(bool force) override { return real_->Unmount(force); }
    zel::result_t MoveTo(const char16_t* newPath) override {
        if (moves_.beforeMove) moves_.beforeMove();
        return zel::Failed(moves_.failure) ? moves_.failure : real_->MoveTo(newPath);
    }
    zel::result_t MoveOver(const char16_t* targetPath) override {
        if (moves_.beforeMove) moves_.beforeMove();
        if (zel::Failed(moves_.failure)) return moves_.failure;
        zel::Ref<driver::ICryptoDiskMoveOver> real;
        const zel::result_t answered = real_.QueryInto(real);
        return zel::Failed(answered) ? answered : real->MoveOver(targetPath);
    }
    zel::result_t OpenDirectWriter(zel::ConstByteRange key, zel::IObject** writer) override {
        return real_->OpenDirectWriter(key, writer);
    }

private:
    zel::Ref<driver::ICryptoDisk> real_;
    ContainerMoves moves_;
    std::atomic<bool> letGo_{false};
};

// Hands out new containers that move as told; the fake containers live as
// long as this object.
class DriverWithFakeMoves final : public CountedFake<driver::ICryptoDiskManager> {
public:
    DriverWithFakeMoves(zel::Ref<driver::ICryptoDiskManager> real, ContainerMoves moves)
        : real_(std::move(real)), moves_(std::move(moves)) {}

    zel::result_t CreateContainer(const char16_t* path, std::uint64_t size, zel::ConstByteRange meta,
                                  driver::ICryptoDisk** disk) override {
        zel::Ref<driver::ICryptoDisk> created;
        const zel::result_t result = real_->CreateContainer(path, size, meta, created.Receive());
        if (zel::Failed(result)) return result;
        std::scoped_lock guard(lock_);
        container_ = std::make_unique<FakeContainer>(std::move(created), moves_);
        container_->AddRef();
        *disk = container_.get();
        return zel::sOk;
    }
    zel::result_t Create(const char16_t* path, driver::ICryptoDisk** disk) override { return real_->Create(path, disk); }
    zel::result_t GetEnumerator(driver::ICryptoDiskEnumerator** enumerator) override {
        return real_->GetEnumerator(enumerator);
    }

    // Its own references and the container's it handed out are all gone.
    bool WaitUntilReleased() {
        if (!WaitUntilUnreferenced()) return false;
        std::scoped_lock guard(lock_);
        return !container_ || container_->WaitUntilLetGo();
    }

private:
    zel::Ref<driver::ICryptoDiskManager> real_;
    ContainerMoves moves_;
    std::mutex lock_;
    std::unique_ptr<FakeContainer> container_;
};

}  // namespace encryption::file_encryption::crypto_disk::testing_support
