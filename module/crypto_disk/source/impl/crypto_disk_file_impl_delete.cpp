// Deleting a disk's container file (or an older-format disk's file) once its
// password has been proven, and cancelling a creation that is still running
// instead.
#include "impl/crypto_disk_file_impl.h"
#include "impl/disk_secrets.h"
#include "encryption/crypto_disk/result_codes.h"
#include "frame/check.h"
#include "frame/exception_mapping.h"
#include "frame/trace.h"

namespace encryption::file_encryption::crypto_disk {

zel::result_t CryptoDiskFileImpl::Delete(zel::ConstString16 password) {
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Invoked.";
    std::scoped_lock operationGuard(operationLock_);
    const zel::result_t result = zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&]() -> zel::result_t {
        bool creating = false;
        {
            StateGuard stateGuard(stateLock_);
            const crypto_disk_state state = GetState();
            ZEL_TRACE(Tracer(), zel::traceLevelCourse)
                << ZEL_FUNCTION << " File: " << zel::trace::Quoted(diskPath_) << ", state = '" << state << "'.";
            if (!legacy_) {
                if (state == crypto_disk_state::Deleted || state == crypto_disk_state::Deleting) {
                    ZEL_TRACE(Tracer(), zel::traceLevelCourse)
                        << ZEL_FUNCTION << " Disk (" << zel::trace::Quoted(diskPath_) << ") is already in state '"
                        << state << "'.";
                    return zel::sOk;
                }
                creating = state == crypto_disk_state::Creating;
            }
        }
        if (creating) {
            ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION
                                                       << " Attempting to cancel the create operation on disk "
                                                       << zel::trace::Quoted(diskPath_) << ".";
            ZEL_CHECK_RESULT(Shutdown());
        }
        StateGuard stateGuard(stateLock_);
        // An older-format disk stands NotCreated with its disk open: its
        // password was proven when the object was made, so its file goes.
        const bool legacyFile = legacy_ && legacyDisk_;
        if (legacy_ && !legacyDisk_)
            ZEL_THROW_RESULT(zel::eInvalidState, "The legacy disk was released by an earlier operation.");
        if (GetState() == crypto_disk_state::NotCreated && !legacyFile) {
            ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Create operation cancelled.";
            return zel::sOk;
        }
        if (GetState() != crypto_disk_state::Created && !legacyFile)
            ZEL_THROW_RESULT(eNotIdle, "Expecting only Created state, whereas the actual state is '", GetState(),
                             "'.");
        ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Proceeding to deletion of crypto disk "
                                                   << zel::trace::Quoted(diskPath_) << ".";
        UninitializeDiskObjectsUnsafe();
        storedPassword_ = ProtectPassword(memoryProtector_.Get(), password);
        StartAsyncOperationUnsafe(crypto_disk_state::Deleting);
        return zel::sOk;
    });
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Completed with status: "
                                               << zel::trace::Result{result} << " (" << zel::ResultCodeText(result)
                                               << ").";
    return result;
}

// The state lock is held for the whole stage, from the password check to the
// removal of the file.
zel::result_t CryptoDiskFileImpl::AsyncDelete(HANDLE) {
    try {
        StateGuard stateGuard(stateLock_);
        // A disk of the older format was opened with its password when its
        // object was made; the password is only proven for current disks.
        if (!legacy_) {
            EnsureDiskObjectsInitializedUnsafe(true);
            // Without a proven password nothing is deleted.
            if (!contentCryptoContext_) ZEL_THROW_RESULT(zel::eNotInitialized);
            m_cryptoDisk.Reset();
        } else {
            legacyDisk_.Reset();
        }
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << ZEL_FUNCTION << " Deleting file " << zel::trace::Quoted(diskPath_) << ".";
        ZEL_CHECK_RESULT(fileSystem_->DeleteFile(diskPath_), "failed to remove crypto disk file: '", diskPath_, "'.");
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << ZEL_FUNCTION << " Crypto disk " << diskPath_ << " successfully deleted.";
        legacy_ = false;
        return zel::sOk;
    } catch (...) {
        const zel::result_t result = zel::MapCurrentException(Tracer(), ZEL_FUNCTION, " ", zel::traceLevelFailure);
        ZEL_TRACE(Tracer(), zel::traceLevelFailure)
            << ZEL_FUNCTION << " Got an error: " << zel::trace::Result{result};
        return result;
    }
}

}  // namespace encryption::file_encryption::crypto_disk
