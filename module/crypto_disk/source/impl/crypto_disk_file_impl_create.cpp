// Creation of a new crypto disk: the request on the caller's thread, the
// container on the operation's worker.
#include "impl/crypto_disk_file_impl.h"
#include "impl/disk_secrets.h"
#include "encryption/common/serialize_to_blob.h"
#include "frame/check.h"
#include "frame/exception_mapping.h"
#include "frame/trace.h"

namespace encryption::file_encryption::crypto_disk {

// Refuses a bad request on the caller's thread, records a good one in the members and starts the
// Creating operation. A result of zel::sOk means only that the creation was started; AsyncInitNew
// makes the keys and the container. All three checks stand before the first member is written, so
// a refused call leaves the object as it was.
zel::result_t CryptoDiskFileImpl::InitNew(zel::ConstString16 path, std::uint64_t size, zel::ConstString16 password,
                                          const CryptoDiskSettings& settings) {
    return OperationFrame(ZEL_FUNCTION, [&](StateGuard&) {
        if (GetState() != crypto_disk_state::NotCreated)
            ZEL_THROW_RESULT(zel::eInvalidState, "Expecting only NotCreated state, whereas the actual state is '",
                             GetState(), "'.");
        const zel::string16_t newPath(path.View());
        // Only a clear zel::sFalse lets the creation go on. Another answer, a failure code
        // included, is treated as an existing file.
        if (fileSystem_->Exists(newPath) != zel::sFalse)
            ZEL_THROW_RESULT(zel::eAlreadyExists, "File ", zel::trace::Quoted(newPath), " must NOT exist.");
        // The size must be a non-zero multiple of 512: 1024 passes, while 1000 leaves a remainder
        // of 488 and is refused. Zero needs its own test because 0 % 512 is 0.
        if (size == 0 || size % 512 != 0)
            ZEL_THROW_RESULT(zel::eInvalidSize, "size parameter (", size, ") is invalid.");
        diskPath_ = newPath;
        meta_.settings = settings;
        diskSize_ = size;
        ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Proceeding to initialization of crypto disk "
                                                   << zel::trace::Quoted(diskPath_) << ".";
        storedPassword_ = ProtectPassword(memoryProtector_.Get(), password);
        // Started last, because the worker reads the path, size, settings and password from the
        // members set above.
        StartAsyncOperationUnsafe(crypto_disk_state::Creating);
        return zel::sOk;
    });
}

// The password derivation and the container's creation run without the
// state lock, so that the queries, which run in every state, answer at once;
// the transient state keeps every other operation out. What the stage reads
// is copied under the lock, and what it makes is set under it.
zel::result_t CryptoDiskFileImpl::AsyncInitNew(HANDLE) {
    try {
        zel::string16_t path;
        std::uint64_t size = 0;
        CryptoDiskSettings settings;
        std::optional<zel::ByteVector> protectedPassword;
        {
            StateGuard stateGuard(stateLock_);
            path = diskPath_;
            size = diskSize_;
            settings = meta_.settings;
            protectedPassword = storedPassword_;
        }
        ZEL_CHECK(protectedPassword, "No password to create the disk with.");
        // The lambda bounds the life of the plain password: it is destroyed before the container's
        // creation begins.
        NewDiskKeys keys = [&] {
            const PlainPassword password = UnprotectPassword(memoryProtector_.Get(), *protectedPassword);
            return MakeNewDiskKeys(password.Text(), settings);
        }();
        // Still working on locals only, so a failure up to this point leaves the meta record, the
        // contexts and the disk member unchanged.
        zel::Ref<driver::ICryptoDisk> cryptoDisk = CreateContainer(path, size, keys.meta);
        // The four members are replaced under one lock, so no holder of the lock sees the new meta
        // record with the old contexts.
        StateGuard stateGuard(stateLock_);
        meta_ = std::move(keys.meta);
        metaCryptoContext_ = std::move(keys.metaContext);
        contentCryptoContext_ = std::move(keys.contentContext);
        m_cryptoDisk = std::move(cryptoDisk);
        ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Crypto disk " << zel::trace::Quoted(diskPath_)
                                                   << " successfully initialized.";
        return zel::sOk;
    } catch (...) {
        const zel::result_t result = zel::MapCurrentException(Tracer(), ZEL_FUNCTION, " ", zel::traceLevelFailure);
        ZEL_TRACE(Tracer(), zel::traceLevelFailure)
            << ZEL_FUNCTION << " Got an error: " << zel::trace::Result{result};
        return result;
    }
}

// Works from its arguments rather than from the disk's members, which lets AsyncInitNew call it
// without the state lock. The serialized meta goes in with the creation call, so the salt and the
// wrapped key are handed over together with the container's size.
zel::Ref<driver::ICryptoDisk> CryptoDiskFileImpl::CreateContainer(const zel::string16_t& path, std::uint64_t size,
                                                                  const CryptoDiskMeta& meta) {
    zel::ByteVector blob;
    common::SerializeStructToBlob(ServiceLocator(), CryptoDiskMeta(meta), blob);
    zel::Ref<driver::ICryptoDisk> cryptoDisk;
    ZEL_CHECK_RESULT(driverManager_->CreateContainer(path.c_str(), size, zel::ConstByteRange(blob),
                                                     cryptoDisk.Receive()));
    return cryptoDisk;
}

// Creates the disk in one go from members: the password, meta_.settings and diskSize_ must be set
// beforehand. The keys come first because CreateContainer needs the finished meta_, with its salt
// and encrypted key.
void CryptoDiskFileImpl::CreateNewCryptoDiskUnsafe(const zel::string16_t& path) {
    ZEL_CHECK(storedPassword_, "No password to create the disk with.");
    {
        const PlainPassword password = UnprotectPassword(memoryProtector_.Get(), *storedPassword_);
        InitializeMetaInfoAndEncryptionContextsUnsafe(password.Text());
    }
    m_cryptoDisk = CreateContainer(path, diskSize_, meta_);
}

}  // namespace encryption::file_encryption::crypto_disk
