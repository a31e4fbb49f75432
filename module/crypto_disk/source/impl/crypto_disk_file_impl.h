// CryptoDiskFileImpl: one crypto disk container file and its state machine.
//
// Public operations take the operation lock, then the state lock, check the
// state against the transition table and either refuse, finish at once, or
// enter a transient state and hand the work to a Functor on a worker thread.
// The Functor's completion sets the final state and publishes the outcome.
// Members ending in Unsafe expect the caller to hold the state lock; those
// ending in NoStateLock must be called without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "encryption/common/abstract_crypto_provider.h"
#include "encryption/common/crypto_disk_records.h"
#include "encryption/common/crypto_disk_state_store.h"
#include "encryption/common/file_system.h"
#include "encryption/common/memory_protector.h"
#include "encryption/crypto_disk/crypto_disk_file.h"
#include "encryption/crypto_disk/crypto_disk_manager_events.h"
#include "encryption/crypto_disk/morvane_disk.h"
#include "encryption/driver/crypto_disk_manager.h"
#include "encryption/driver/direct_writer.h"
#include "frame/crypto_disk_state.h"
#include "frame/exception_mapping.h"
#include "frame/result_text.h"
#include "frame/trace.h"
#include "frame/object.h"
#include "impl/functor.h"
#include "zel/crypto_provider.h"

namespace encryption::file_encryption::common::detail {
template <class Path>
class FileRollbackOperation;
}  // namespace encryption::file_encryption::common::detail

namespace encryption::file_encryption::crypto_disk {

class FormatCallbackHelper;
struct LegacyConversionPaths;

class CryptoDiskFileImpl : public zel::Implements<ICryptoDiskFile, zel::IShutdown>,
                           public zel::AllocatorProvider,
                           public zel::TracerProvider,
                           public zel::ServiceLocatorProvider {
public:
    using Interfaces = zel::Interfaces<ICryptoDiskFile, zel::IShutdown>;

    // Obtains the disk object's host services; a refusal throws
    // CheckResultFailedException with the locator's result.
    explicit CryptoDiskFileImpl(zel::IServiceLocator* locator);

    // ICryptoDiskFile
    zel::result_t GetPath(zel::string16_t* path) override;
    zel::result_t GetState(crypto_disk_state* state) override;
    zel::result_t Mount(char16_t letter, zel::ConstString16 password) override;
    zel::result_t Unmount(bool force) override;
    zel::result_t GetSettings(CryptoDiskSettings* settings) override;
    zel::result_t SetSettings(const CryptoDiskSettings& settings) override;
    zel::result_t GetStatus(driver::CryptoDiskStatus* status) override;
    zel::result_t ChangePassword(zel::ConstString16 oldPassword, zel::ConstString16 newPassword) override;
    zel::result_t Delete(zel::ConstString16 password) override;
    zel::result_t Convert(zel::ConstString16 password) override;
    zel::result_t StartFormatting() override;
    zel::result_t CancelFormatting() override;

    // zel::IShutdown: stops the running operation and waits for it; takes
    // neither lock.
    zel::result_t Shutdown() override;

    // Initialisations, called once by the disk file factory and enumerator.
    // Starts creating a new container of `size` bytes at `path`.
    zel::result_t InitNew(zel::ConstString16 path, std::uint64_t size, zel::ConstString16 password,
                          const CryptoDiskSettings& settings);
    // Stands for the existing file at `path` (not opened yet): Created.
    zel::result_t InitExisting(zel::ConstString16 path);
    // Adopts a container that the driver-side service reports mounted: Mounted.
    zel::result_t InitByCryptoDisk(driver::ICryptoDisk* cryptoDisk);
    // Stands for the older-format disk `legacyDisk` at `path`, to be
    // converted by Convert: NotCreated with the legacy flag set.
    zel::result_t InitByLegacyCryptoDisk(zel::ConstString16 path, IMorvaneDisk* legacyDisk);

    // The state read without lock, for messages only.
    crypto_disk_state GetState() const noexcept { return state_.load(std::memory_order_relaxed); }

    // Called by the Functor on its worker thread after its last stage.
    void AsyncCompleteOperation(const CompletionOptions& options, zel::result_t result);

    // Stages, run by the Functor on its worker thread.
    zel::result_t AsyncInitNew(HANDLE abortEvent);
    zel::result_t AsyncConverting(HANDLE abortEvent);
    zel::result_t AsyncChangePassword(HANDLE abortEvent);
    zel::result_t AsyncMount(HANDLE abortEvent);
    zel::result_t AsyncChangeLabel(HANDLE abortEvent);
    zel::result_t AsyncFormat(HANDLE abortEvent);
    zel::result_t AsyncUnmount(HANDLE abortEvent);
    zel::result_t AsyncDelete(HANDLE abortEvent);

protected:
    virtual ~CryptoDiskFileImpl();

private:
    friend struct CryptoDiskFileImplTestAccess;
    // Reads the disk path and current drive, publishes progress, grants access.
    friend class FormatCallbackHelper;

    using StateGuard = std::unique_lock<std::recursive_mutex>;

    template <class Body>
    zel::result_t OperationFrame(const char* function, Body&& body);

    void SetStateUnsafe(crypto_disk_state newState);
    void StartAsyncOperationUnsafe(crypto_disk_state transientState);
    zel::Ref<Functor> CreateFunctorReady2Run(crypto_disk_state transientState);
    void ShutdownAsyncTaskNoStateLock();

    // A new disk's meta information and contexts for `password`; touches no
    // member, so it runs without the state lock.
    struct NewDiskKeys {
        CryptoDiskMeta meta;
        zel::Ref<zel::ICryptoContext> metaContext;
        zel::Ref<zel::ICryptoContext> contentContext;
    };
    NewDiskKeys MakeNewDiskKeys(const char16_t* password, const CryptoDiskSettings& settings);
    // The container at `path` holding `meta`; touches no member.
    zel::Ref<driver::ICryptoDisk> CreateContainer(const zel::string16_t& path, std::uint64_t size,
                                                  const CryptoDiskMeta& meta);
    void CreateNewCryptoDiskUnsafe(const zel::string16_t& path);
    void InitializeMetaInfoAndEncryptionContextsUnsafe(const char16_t* password);
    void CreateCryptoContextsUnsafe(const CryptoDiskMeta& meta);
    void UpdateOndiskMetaUnsafe(const CryptoDiskMeta& meta);
    // Opens the container and reads its meta information; with
    // `provePassword`, also checks the lock and makes the contexts from the
    // stored password (a query never uses it).
    void EnsureDiskObjectsInitializedUnsafe(bool provePassword);
    void UninitializeDiskObjectsUnsafe();
    void CheckCryptoDiskLock(DiskId id);

    // Format: the public operation frame of StartFormatting and
    // CancelFormatting, whose body tells whether it had anything to do; the
    // callback object bound to this disk and its running task; the request
    // (the label is written to the meta information first).
    template <class Body>
    zel::result_t FormattingOperationFrame(const char* function, Body&& body);
    zel::Ref<FormatCallbackHelper> CreateFormatCallbackHelper();
    common::DiskFormatParameters PrepareFormatUnsafe();
    // Conversion of an older-format disk (crypto_disk_file_impl_convert.cpp).
    void ConvertLegacyDisk(HANDLE abortEvent, const LegacyConversionPaths& paths,
                           common::detail::FileRollbackOperation<zel::string16_t>& rollback);
    void RemoveLeftoverContainers(const zel::string16_t& diskPath);
    void CopyLegacyContents(HANDLE abortEvent, IMorvaneDisk& legacyDisk, driver::IDirectWriter& writer,
                            const zel::string16_t& path);
    void ReplaceLegacyFile(const LegacyConversionPaths& paths);
    void MoveLegacyFileAside(const LegacyConversionPaths& paths, driver::ICryptoDisk& cryptoDisk);
    void CheckAbort(HANDLE abortEvent) const;
    void GetDirectWriter(zel::Ref<driver::IDirectWriter>& writer);

    void StorePasswordUnsafe(std::optional<zel::ByteVector>& slot, zel::ConstString16 password);
    CryptoDiskMeta ReadMetaInfo(driver::ICryptoDisk* cryptoDisk) const;

    std::atomic<crypto_disk_state> state_{crypto_disk_state::NotCreated};
    std::recursive_mutex operationLock_;
    std::recursive_mutex stateLock_;

    zel::string16_t diskPath_;
    zel::string16_t currentDrive_;
    CryptoDiskMeta meta_;
    std::optional<zel::ByteVector> storedPassword_;
    std::optional<zel::ByteVector> pendingNewPassword_;
    zel::Ref<driver::ICryptoDisk> m_cryptoDisk;
    zel::Ref<zel::ICryptoContext> metaCryptoContext_;
    zel::Ref<zel::ICryptoContext> contentCryptoContext_;
    std::uint64_t diskSize_ = 0;
    bool legacy_ = false;
    zel::Ref<IMorvaneDisk> legacyDisk_;
    zel::Ref<ICompletionAndShutdown> currentTask_;

    zel::Ref<driver::ICryptoDiskManager> driverManager_;
    zel::Ref<zel::IObject> heldHostService_;
    zel::Ref<IMemoryProtector> memoryProtector_;
    zel::Ref<common::IAbstractCryptoProvider> cryptoProvider_;
    zel::Ref<common::IFileSystem> fileSystem_;
    zel::Ref<ICryptoDiskState> cryptoDiskState_;
    zel::Ref<ICryptoDiskManagerEvents> eventsBroadcaster_;
};

// The public operation frame: "Invoked.", the operation lock, then the state
// lock and the file and state trace, the body (given the state lock, which it
// may release early), and "Completed with status: ". Whatever the body
// throws is traced at 300 and returned as its result code.
template <class Body>
zel::result_t CryptoDiskFileImpl::OperationFrame(const char* function, Body&& body) {
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << function << " Invoked.";
    std::scoped_lock operationGuard(operationLock_);
    const zel::result_t result = zel::MethodFrame(Tracer(), function, [&]() -> zel::result_t {
        StateGuard stateGuard(stateLock_);
        ZEL_TRACE(Tracer(), zel::traceLevelCourse) << function << " File: " << zel::trace::Quoted(diskPath_)
                                                   << ", state = '" << GetState() << "'.";
        return body(stateGuard);
    });
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << function << " Completed with status: " << zel::trace::Result{result}
                                               << " (" << zel::ResultCodeText(result) << ").";
    return result;
}

}  // namespace encryption::file_encryption::crypto_disk
