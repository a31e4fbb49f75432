// What the tests of mounting, password changes and deletion share: running an
// operation to its outcome, the plain volume of a mounted disk, the stored
// wrong-password record, and a file system that passes every call on to the
// real one unless a test replaces a call.
#pragma once

#include <functional>
#include <string_view>

#include "disk_test_support.h"
#include "encryption/common/file_system.h"
#include "encryption/driver/volume.h"

namespace encryption::file_encryption::crypto_disk::testing_support {

// Forwards to the host's file system service; `setVolumeLabel` and
// `deleteFile`, when set, answer those calls instead.
class FileSystemDecorator final : public common::IFileSystem {
public:
    explicit FileSystemDecorator(zel::Ref<common::IFileSystem> real) : real_(std::move(real)) {}

    std::function<zel::result_t(const zel::string16_t& volume, const zel::string16_t& label)> setVolumeLabel;
    std::function<zel::result_t(const zel::string16_t& path)> deleteFile;

    std::uint32_t AddRef() override { return ++references_; }
    std::uint32_t Release() override { return --references_; }
    zel::result_t QueryInterface(zel::iid_t iid, void** object) override;

    zel::result_t IsDirectory(const zel::string16_t& path) override { return real_->IsDirectory(path); }
    zel::result_t IsFile(const zel::string16_t& path) override { return real_->IsFile(path); }
    zel::result_t Exists(const zel::string16_t& path) override { return real_->Exists(path); }
    zel::result_t GetFileAttributes(const zel::string16_t& path, std::uint32_t* attributes) override {
        return real_->GetFileAttributes(path, attributes);
    }
    zel::result_t SetFileAttributes(const zel::string16_t& path, std::uint32_t attributes) override {
        return real_->SetFileAttributes(path, attributes);
    }
    zel::result_t CreateDirectory(const zel::string16_t& path) override { return real_->CreateDirectory(path); }
    zel::result_t DeleteFile(const zel::string16_t& path) override {
        return deleteFile ? deleteFile(path) : real_->DeleteFile(path);
    }
    zel::result_t RemoveDirectory(const zel::string16_t& path) override { return real_->RemoveDirectory(path); }
    zel::result_t RemoveAll(const zel::string16_t& path) override { return real_->RemoveAll(path); }
    zel::result_t CreateDirectories(const zel::string16_t& path) override { return real_->CreateDirectories(path); }
    zel::result_t MakeTempPath(zel::ConstString16 prefix, zel::string16_t& directory) override {
        return real_->MakeTempPath(prefix, directory);
    }
    zel::result_t MoveFile(const zel::string16_t& source, const zel::string16_t& destination) override {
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
        return setVolumeLabel ? setVolumeLabel(volumePath, label) : real_->SetVolumeLabelW(volumePath, label);
    }
    zel::result_t SetDiskFullAccess(const zel::string16_t& volumePath) override {
        return real_->SetDiskFullAccess(volumePath);
    }

    common::IFileSystem& Real() { return *real_; }

private:
    zel::Ref<common::IFileSystem> real_;
    std::atomic<std::uint32_t> references_{0};
};

// Passes every message on to the host's tracer. Once armed, the thread that
// emits a message containing the armed text stops there until Release, so a
// test can act while an operation stands at a known point.
class GatingTracer final : public zel::ITracer {
public:
    explicit GatingTracer(zel::Ref<zel::ITracer> real) : real_(std::move(real)) {}

    std::uint32_t AddRef() override { return ++references_; }
    std::uint32_t Release() override { return --references_; }
    zel::result_t QueryInterface(zel::iid_t iid, void** object) override;
    zel::result_t RequestRecord(std::uint32_t level, zel::TraceRecord* record, std::size_t capacity) override {
        return real_->RequestRecord(level, record, capacity);
    }
    zel::result_t Emit(char* buffer, std::size_t size) override;

    void Arm(std::string text);
    // False when no thread reached the armed text within a minute.
    bool WaitUntilReached();
    void Open();

private:
    zel::Ref<zel::ITracer> real_;
    std::atomic<std::uint32_t> references_{0};
    std::mutex lock_;
    std::condition_variable changed_;
    std::string armedText_;
    bool reached_ = false;
    bool open_ = true;
};

class DiskOperationsTest : public DiskTest {
protected:
    crypto_disk_state StateOf(CryptoDiskFileImpl& disk);
    std::size_t OutcomeCount() const;
    // Expects `operation` to answer sOk (started) and gives the outcome it
    // then publishes.
    RecordedEvent RunToOutcome(const std::function<zel::result_t()>& operation);
    RecordedEvent MountToOutcome(CryptoDiskFileImpl& disk, char16_t letter, std::u16string_view password);

    // The plain volume mounted at `letter`; empty (and *result set) when none is.
    zel::Ref<driver::IVolume> OpenVolume(char16_t letter, zel::result_t* result = nullptr);
    bool IsMountedAt(char16_t letter);

    // The wrong-password record as the state store keeps it.
    std::uint32_t StoredWrongCount(const DiskId& id);
    // Replaces the state store's record by one entry for `id`.
    void PlantWrongPasswords(const DiskId& id, std::uint32_t count, std::chrono::minutes age);

    // Puts a decorator of the real file system in the host's place; disk
    // objects made afterwards use it.
    FileSystemDecorator& DecorateFileSystem();
    // Puts a gating tracer in the host's place; objects made afterwards use it.
    GatingTracer& GateTracer();

private:
    std::unique_ptr<FileSystemDecorator> fileSystem_;
    std::unique_ptr<GatingTracer> tracer_;
};

}  // namespace encryption::file_encryption::crypto_disk::testing_support
