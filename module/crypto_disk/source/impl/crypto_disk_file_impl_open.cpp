// Disk objects for containers that exist: opened later on demand, or adopted
// already mounted from the driver-side service.
#include "impl/crypto_disk_file_impl.h"
#include "encryption/common/serialize_to_blob.h"
#include "encryption/crypto_disk/result_codes.h"
#include "frame/check.h"
#include "frame/exception_mapping.h"
#include "frame/trace.h"

namespace encryption::file_encryption::crypto_disk {

// Takes a disk object from NotCreated into use in one of two ways: it records the path of an
// existing container and leaves the object Created, or it adopts a driver object that is already
// mounted. In the first case the container is opened later, when a query or an operation calls
// EnsureDiskObjectsInitializedUnsafe; UninitializeDiskObjectsUnsafe goes back to the unopened
// condition. Both initializers take operationLock_ before stateLock_. The two Unsafe methods take
// no lock themselves and rely on the caller holding the state lock.
zel::result_t CryptoDiskFileImpl::InitExisting(zel::ConstString16 path) {
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Invoked. File: " << zel::trace::Quoted(path);
    std::scoped_lock operationGuard(operationLock_);
    const zel::result_t result = zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        StateGuard stateGuard(stateLock_);
        if (GetState() != crypto_disk_state::NotCreated)
            ZEL_THROW_RESULT(zel::eInvalidState, "Expecting only NotCreated state.");
        zel::string16_t existingPath(path.View());
        // Only sOk counts as present: any other answer, even another success code, ends in
        // eFileNotFound.
        if (fileSystem_->Exists(existingPath) != zel::sOk)
            ZEL_THROW_RESULT(zel::eFileNotFound, "File ", zel::trace::Quoted(existingPath), " must exist.");
        diskPath_ = std::move(existingPath);
        // Nothing has been read from the container so far. A file with a wrong header still
        // reaches Created and is rejected when it is first opened.
        SetStateUnsafe(crypto_disk_state::Created);
    });
    ZEL_TRACE(Tracer(), zel::traceLevelCourse)
        << ZEL_FUNCTION << " Completed with status: " << zel::trace::Result{result};
    return result;
}

zel::result_t CryptoDiskFileImpl::InitByCryptoDisk(driver::ICryptoDisk* cryptoDisk) {
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Invoked.";
    std::scoped_lock operationGuard(operationLock_);
    zel::result_t result = zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        {
            // The state lock is held for this check only and is free during the driver calls
            // below. operationLock_ stays held throughout, which keeps the other initializer out
            // until the members are set.
            StateGuard stateGuard(stateLock_);
            if (GetState() != crypto_disk_state::NotCreated)
                ZEL_THROW_RESULT(zel::eInvalidState, "Expecting only NotCreated state.");
        }
        ZEL_CHECK(cryptoDisk, "Invalid parameter cryptoDisk.");
        zel::string16_t path;
        ZEL_CHECK_RESULT(cryptoDisk->GetPath(&path), "ICryptoDisk::GetPath() failed.");
        CryptoDiskMeta meta = ReadMetaInfo(cryptoDisk);
        driver::CryptoDiskStatus status;
        ZEL_CHECK_RESULT(cryptoDisk->GetStatus(&status), "ICryptoDisk::GetStatus() failed.");
        ZEL_TRACE(Tracer(), zel::traceLevelDetail)
            << ZEL_FUNCTION << " Got status as follows: isMounted=" << (status.isMounted ? 1 : 0)
            << ", currentDiskLetter='" << status.currentDiskLetter << "'.";
        // The object goes straight to Mounted, so a disk that the driver reports as unmounted
        // cannot be adopted.
        if (!status.isMounted)
            ZEL_THROW_RESULT(eNotMounted, "Expecting the crypto disk mounted by its status.");
        // Everything that can be refused has been read into locals by now. The members and the
        // state change together under one lock, so no reader holding it sees a Mounted object
        // without its path or metadata.
        StateGuard stateGuard(stateLock_);
        m_cryptoDisk = zel::Ref<driver::ICryptoDisk>(cryptoDisk);
        diskPath_ = std::move(path);
        meta_ = std::move(meta);
        currentDrive_ = std::move(status.currentDiskLetter);
        SetStateUnsafe(crypto_disk_state::Mounted);
    });
    if (zel::Failed(result)) {
        StateGuard stateGuard(stateLock_);
        // An object that was not NotCreated keeps what it had.
        if (GetState() == crypto_disk_state::NotCreated) {
            UninitializeDiskObjectsUnsafe();
            ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Initialization undone.";
        }
    }
    ZEL_TRACE(Tracer(), zel::traceLevelCourse)
        << ZEL_FUNCTION << " Completed with status: " << zel::trace::Result{result};
    return result;
}

// Reports failure by throwing, so callers need a frame or a catch block around it.
CryptoDiskMeta CryptoDiskFileImpl::ReadMetaInfo(driver::ICryptoDisk* cryptoDisk) const {
    zel::ConstByteRange blob;
    ZEL_CHECK_RESULT(cryptoDisk->GetMetaInfo(&blob), "ICryptoDisk::GetMetaInfo() failed.");
    CryptoDiskMeta meta;
    common::DeserializeStruct(ServiceLocator(), blob, meta);
    // The four-iterator form also compares lengths, so a magic of a different size is a mismatch
    // and not an overrun.
    if (!std::equal(meta.magic.magic.begin(), meta.magic.magic.end(), cryptoDiskHeaderMagicBytes.begin(),
                    cryptoDiskHeaderMagicBytes.end()))
        ZEL_THROW_RESULT(eNotValidMagicHeader, "Not valid magic header.");
    return meta;
}

// A query may open the container while an operation waits to prove its
// password (the transient state keeps only operations away): the operation
// proves it all the same, and the query never uses it.
void CryptoDiskFileImpl::EnsureDiskObjectsInitializedUnsafe(bool provePassword) {
    ZEL_TRACE(Tracer(), zel::traceLevelDetail)
        << ZEL_FUNCTION << " Entered. Path: " << zel::trace::Quoted(diskPath_) << ".";
    const bool opened = static_cast<bool>(m_cryptoDisk);
    // Example: a query has opened the container, so m_cryptoDisk is set, while storedPassword_ is
    // set and contentCryptoContext_ is empty. A call with true then gives opened and toProve both
    // true and goes on to the contexts; a call with false returns early.
    const bool toProve = provePassword && storedPassword_ && !contentCryptoContext_;
    if (opened && !toProve) {
        ZEL_TRACE(Tracer(), zel::traceLevelDetail) << ZEL_FUNCTION << " Already have m_cryptoDisk.";
        return;
    }
    try {
        zel::Ref<driver::ICryptoDisk> cryptoDisk = m_cryptoDisk;
        // Work is done on local copies. When the container is already open, the known metadata is
        // reused and the driver is not asked again.
        CryptoDiskMeta meta = meta_;
        if (!opened) {
            ZEL_CHECK_RESULT(driverManager_->Create(diskPath_.c_str(), cryptoDisk.Receive()),
                             "ICryptoDiskManager::Create() failed.");
            meta = ReadMetaInfo(cryptoDisk.Get());
        }
        if (provePassword) {
            // The lock test needs the disk id from the metadata, so it follows the read; it
            // precedes the contexts so that a locked disk is refused before any password work.
            CheckCryptoDiskLock(meta.settings.id);
            CreateCryptoContextsUnsafe(meta);
        }
        meta_ = std::move(meta);
        m_cryptoDisk = std::move(cryptoDisk);
    } catch (...) {
        // A password that did not open the disk is not kept: the object is
        // left as one that nothing has opened.
        if (provePassword) UninitializeDiskObjectsUnsafe();
        // A failed query leaves meta_ and m_cryptoDisk as they were, because they are assigned
        // only after the last step that is checked.
        throw;
    }
    ZEL_TRACE(Tracer(), zel::traceLevelDetail) << ZEL_FUNCTION << " Done.";
}

// Keeps diskPath_ and the state, so the same container can be opened again. It also drops both
// stored passwords, which is why ChangePassword calls it before storing its own.
void CryptoDiskFileImpl::UninitializeDiskObjectsUnsafe() {
    ZEL_TRACE(Tracer(), zel::traceLevelDetail)
        << ZEL_FUNCTION << " Entered. Path: " << zel::trace::Quoted(diskPath_) << ".";
    meta_ = CryptoDiskMeta();
    storedPassword_.reset();
    pendingNewPassword_.reset();
    metaCryptoContext_.Reset();
    contentCryptoContext_.Reset();
    m_cryptoDisk.Reset();
    ZEL_TRACE(Tracer(), zel::traceLevelDetail) << ZEL_FUNCTION << " Done.";
}

void CryptoDiskFileImpl::CheckCryptoDiskLock(DiskId id) {
    ZEL_CHECK(cryptoDiskState_);
    if (cryptoDiskState_->IsLocked(id)) ZEL_THROW_RESULT(eDiskLocked);
}

}  // namespace encryption::file_encryption::crypto_disk
