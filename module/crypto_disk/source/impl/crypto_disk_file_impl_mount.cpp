// Mounting a disk under a drive letter, keeping its volume label in step with
// the file name, and unmounting it, asynchronously or at once by force.
#include "impl/crypto_disk_file_impl.h"
#include "impl/disk_label.h"
#include "impl/disk_secrets.h"
#include "impl/operation_events.h"
#include "impl/stage_frame.h"
#include "encryption/common/secure_buffer.h"
#include "encryption/crypto_disk/result_codes.h"
#include "frame/check.h"
#include "frame/trace.h"

namespace encryption::file_encryption::crypto_disk {
namespace {

// A missing disk object and a failed status query both count as not mounted, so Unmount restores
// the Mounted state only on a definite answer from the driver.
bool IsVolumeMounted(driver::ICryptoDisk* cryptoDisk) {
    if (!cryptoDisk) return false;
    driver::CryptoDiskStatus status;
    return zel::Succeeded(cryptoDisk->GetStatus(&status)) && status.isMounted;
}

// A Mount operation that fails after the driver mounted the volume takes the
// volume away again: the disk returns to Created, and a volume left behind
// would be out of reach of every later operation on it.
void WithdrawVolume(zel::ITracer* tracer, const char* function, driver::ICryptoDisk* cryptoDisk,
                    const zel::string16_t& drive) noexcept {
    // The result is only traced: the callers are handling an earlier error, and that is the one
    // they rethrow.
    const zel::result_t result = cryptoDisk->Unmount(true);
    ZEL_TRACE(tracer, zel::traceLevelFailure) << function << " Withdrew the volume mounted at "
                                              << zel::trace::Quoted(drive) << ": " << zel::trace::Result{result};
}

}  // namespace

// Accepts a disk in Created only, records the drive and the password and starts the Mounting
// operation; a disk already mounted or being mounted gets its own error code. Success here means
// the mount has begun, not that the volume is there.
zel::result_t CryptoDiskFileImpl::Mount(char16_t letter, zel::ConstString16 password) {
    return OperationFrame(ZEL_FUNCTION, [&](StateGuard&) {
        const crypto_disk_state state = GetState();
        if (state == crypto_disk_state::Mounted || state == crypto_disk_state::Mounting)
            ZEL_THROW_RESULT(eAlreadyMounted, "The state is '", state, "'.");
        if (state != crypto_disk_state::Created)
            ZEL_THROW_RESULT(zel::eInvalidState, "Expecting only Created state, whereas the actual state is '", state,
                             "'.");
        // The letter E becomes "E:\", the form handed to the driver; the stages take the letter
        // back with drive.front().
        currentDrive_ = zel::string16_t{letter, u':', u'\\'};
        UninitializeDiskObjectsUnsafe();
        // Stored before the start, since the stage proves the disk with this password and not with
        // one from an earlier operation.
        storedPassword_ = ProtectPassword(memoryProtector_.Get(), password);
        StartAsyncOperationUnsafe(crypto_disk_state::Mounting);
        return zel::sOk;
    });
}

// Works in three steps: prove the password and copy what is needed under the state lock, mount
// through the driver without it, then take it again to record the drive letter. The local
// references keep the disk and the context alive while the lock is free.
zel::result_t CryptoDiskFileImpl::AsyncMount(HANDLE) {
    return StageFrame(Tracer(), ZEL_FUNCTION, [&] {
        zel::Ref<driver::ICryptoDisk> cryptoDisk;
        zel::Ref<zel::ICryptoContext> contentContext;
        zel::string16_t drive;
        {
            StateGuard stateGuard(stateLock_);
            EnsureDiskObjectsInitializedUnsafe(true);
            if (!contentCryptoContext_) ZEL_THROW_RESULT(zel::eNotInitialized);
            cryptoDisk = m_cryptoDisk;
            contentContext = contentCryptoContext_;
            drive = currentDrive_;
            ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Mount " << zel::trace::Quoted(diskPath_)
                                                       << " to " << zel::trace::Quoted(drive);
        }
        {
            // The block ends the plain key's life right after the driver call, and the wipe also
            // runs if that call fails.
            zel::ByteVector key;
            const common::ScopedWipe wipeKey(key);
            ZEL_CHECK_RESULT(contentContext->ExportKey(&key));
            ZEL_CHECK_RESULT(cryptoDisk->Mount(drive.c_str(), zel::ConstByteRange(key)));
        }
        // The volume exists from here on, so a failure must take it away again. Failures above
        // need no withdrawal, because the driver has not reported a successful mount.
        try {
            StateGuard stateGuard(stateLock_);
            // A copy is edited because UpdateOndiskMetaUnsafe replaces meta_ itself once the write
            // succeeds.
            CryptoDiskMeta meta = meta_;
            meta.settings.lastMountDiskLetter = drive.front();
            UpdateOndiskMetaUnsafe(meta);
            ZEL_TRACE(Tracer(), zel::traceLevelCourse)
                << ZEL_FUNCTION << " Crypto disk " << zel::trace::Quoted(diskPath_) << " successfully mounted.";
        } catch (...) {
            WithdrawVolume(Tracer(), ZEL_FUNCTION, cryptoDisk.Get(), drive);
            throw;
        }
    });
}

// Expects the volume to be mounted at currentDrive_ already. It brings the volume label in step
// with the file name, then stores the label and the drive letter in one meta write. The slow label
// call runs without the state lock, on copies taken under it.
zel::result_t CryptoDiskFileImpl::AsyncChangeLabel(HANDLE) {
    return StageFrame(Tracer(), ZEL_FUNCTION, [&] {
        zel::Ref<driver::ICryptoDisk> cryptoDisk;
        zel::string16_t drive;
        zel::string16_t path;
        CryptoDiskMeta meta;
        {
            StateGuard stateGuard(stateLock_);
            drive = currentDrive_;
            ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Change disk label for " << drive;
            EnsureDiskObjectsInitializedUnsafe(true);
            if (!contentCryptoContext_) ZEL_THROW_RESULT(zel::eNotInitialized);
            cryptoDisk = m_cryptoDisk;
            path = diskPath_;
            meta = meta_;
        }
        try {
            // A disk with no recorded label keeps whatever label its volume has; a format is what
            // records one.
            if (meta.diskLabel) {
                const zel::string16_t label = DeriveVolumeLabel(path);
                // The new label is compared with the recorded one, not with the volume's own, so
                // the volume is touched only when the derived name has changed.
                if (label != *meta.diskLabel) {
                    ZEL_TRACE(Tracer(), zel::traceLevelCourse)
                        << ZEL_FUNCTION << " Disk label for " << zel::trace::Quoted(drive)
                        << " needs update: should be '" << label << "'";
                    ZEL_CHECK_RESULT(fileSystem_->SetVolumeLabelW(drive, label), "Can't change label for ",
                                     zel::trace::Quoted(drive), " to '", label, "'.");
                    // Recorded only after the volume took the label. If setting it fails, the old
                    // value stays on disk and the next mount tries again.
                    meta.diskLabel = label;
                }
            }
            meta.settings.lastMountDiskLetter = drive.front();
            // The guard lives inside the try block, so it is released before the handler withdraws
            // the volume.
            StateGuard stateGuard(stateLock_);
            UpdateOndiskMetaUnsafe(meta);
        } catch (...) {
            WithdrawVolume(Tracer(), ZEL_FUNCTION, cryptoDisk.Get(), drive);
            throw;
        }
    });
}

// Without force it only starts the Unmounting operation; with force it calls the driver on the
// caller's thread and returns the driver's result. A mount still running is stopped first, and the
// state it ends in decides what is left to do.
zel::result_t CryptoDiskFileImpl::Unmount(bool force) {
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Invoked.";
    std::unique_lock operationGuard(operationLock_);
    bool nothingToDo = false;
    bool publish = false;
    zel::string16_t path;
    const zel::result_t result = zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&]() -> zel::result_t {
        crypto_disk_state notedState;
        {
            StateGuard stateGuard(stateLock_);
            ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " File: " << zel::trace::Quoted(diskPath_)
                                                       << ", state = '" << GetState() << "'.";
            notedState = GetState();
        }
        // Called with the state lock free, because the mount's stages take that lock to finish.
        // The state is read again afterwards, as the shutdown may have changed it.
        if (notedState == crypto_disk_state::Mounting) ShutdownAsyncTaskNoStateLock();

        StateGuard stateGuard(stateLock_);
        // An abort that reaches a Mount between its stages ends it in Created
        // with the volume mounted; this unmount is what takes it away.
        if (notedState == crypto_disk_state::Mounting && GetState() == crypto_disk_state::Created &&
            IsVolumeMounted(m_cryptoDisk.Get())) {
            ZEL_TRACE(Tracer(), zel::traceLevelCourse)
                << ZEL_FUNCTION << " The interrupted mount left the volume mounted.";
            // Puts the state in line with the driver, so that the checks below go on to unmount
            // instead of finding nothing to do.
            SetStateUnsafe(crypto_disk_state::Mounted);
        }
        // Unmounting a disk that is not mounted succeeds. This also covers a mount that was
        // stopped before its volume appeared.
        if (GetState() == crypto_disk_state::Created) {
            ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Has nothing to do.";
            nothingToDo = true;
            return zel::sOk;
        }
        if (GetState() != crypto_disk_state::Mounted)
            ZEL_THROW_RESULT(eNotMounted, "At this point there must be Mounted state, whereas the actual state is '",
                             GetState(), "'.");
        if (!force) {
            StartAsyncOperationUnsafe(crypto_disk_state::Unmounting);
            return zel::sOk;
        }
        // Copied under the lock because the event is published after both locks are released.
        path = diskPath_;
        // Only the disk object is needed to unmount, so no content context is asked for here,
        // unlike in the mount stages.
        EnsureDiskObjectsInitializedUnsafe(false);
        SetStateUnsafe(crypto_disk_state::Unmounting);
        const zel::result_t unmounted = m_cryptoDisk->Unmount(true);
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << ZEL_FUNCTION << " Force unmount result: " << zel::trace::Result{unmounted};
        // Success drops the disk object and returns the disk to Created. A failure puts Mounted
        // back, so that the unmount can be tried again.
        if (zel::Succeeded(unmounted)) {
            m_cryptoDisk.Reset();
            SetStateUnsafe(crypto_disk_state::Created);
        } else {
            SetStateUnsafe(crypto_disk_state::Mounted);
        }
        // Set only once the driver has answered. Early returns and throws leave it false, and the
        // unforced path sends no event from here.
        publish = true;
        return unmounted;
    });
    // Listeners may call back into this object: publish without its locks.
    operationGuard.unlock();
    if (publish) {
        if (zel::Succeeded(result)) {
            EventComplete(Tracer(), eventsBroadcaster_.Get(), path, operation_type::Unmount);
        } else {
            EventFailed(Tracer(), eventsBroadcaster_.Get(), path, operation_type::Unmount, result);
        }
    }
    if (!nothingToDo) {
        ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Completed with status: "
                                                   << zel::trace::Result{result} << " ("
                                                   << zel::ResultCodeText(result) << ").";
    }
    return result;
}

// The driver is asked for an unforced unmount without the state lock held. If it refuses, the
// throw comes before the reset and m_cryptoDisk stays set.
zel::result_t CryptoDiskFileImpl::AsyncUnmount(HANDLE) {
    return StageFrame(Tracer(), ZEL_FUNCTION, [&] {
        zel::Ref<driver::ICryptoDisk> cryptoDisk;
        {
            StateGuard stateGuard(stateLock_);
            EnsureDiskObjectsInitializedUnsafe(false);
            cryptoDisk = m_cryptoDisk;
        }
        ZEL_CHECK_RESULT(cryptoDisk->Unmount(false));
        StateGuard stateGuard(stateLock_);
        // The local reference was declared before this guard and so outlives it: if it is the last
        // one, the disk object is released after the lock is.
        m_cryptoDisk.Reset();
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << ZEL_FUNCTION << " Crypto disk " << zel::trace::Quoted(diskPath_) << " successfully unmounted.";
    });
}

}  // namespace encryption::file_encryption::crypto_disk
