// Changing a disk's password: the disk key stays, it is wrapped anew under a
// context derived from the new password and a fresh salt.
#include "impl/crypto_disk_file_impl.h"
#include "impl/disk_secrets.h"
#include "impl/stage_frame.h"
#include "encryption/common/secure_buffer.h"
#include "encryption/crypto_disk/result_codes.h"
#include "frame/check.h"
#include "frame/trace.h"
#include "zel/variant.h"

namespace encryption::file_encryption::crypto_disk {
namespace {

constexpr std::size_t saltSize = 64;

// The "no parameter" value that the contexts' Encrypt takes.
constexpr zel::Variant noParameter{zel::Variant::typeResult, 0, 0, 0};

}  // namespace

zel::result_t CryptoDiskFileImpl::ChangePassword(zel::ConstString16 oldPassword, zel::ConstString16 newPassword) {
    return OperationFrame(ZEL_FUNCTION, [&](StateGuard&) {
        if (GetState() != crypto_disk_state::Created)
            ZEL_THROW_RESULT(eNotIdle, "Expecting only Created state, whereas the actual state is '", GetState(),
                             "'.");
        UninitializeDiskObjectsUnsafe();
        storedPassword_ = ProtectPassword(memoryProtector_.Get(), oldPassword);
        pendingNewPassword_ = ProtectPassword(memoryProtector_.Get(), newPassword);
        StartAsyncOperationUnsafe(crypto_disk_state::PasswordChanging);
        return zel::sOk;
    });
}

// The key work runs without the state lock; the transient state keeps every
// other operation away meanwhile.
zel::result_t CryptoDiskFileImpl::AsyncChangePassword(HANDLE) {
    return StageFrame(Tracer(), ZEL_FUNCTION, [&] {
        CryptoDiskMeta meta;
        zel::Ref<zel::ICryptoContext> contentContext;
        zel::ByteVector protectedNewPassword;
        {
            StateGuard stateGuard(stateLock_);
            EnsureDiskObjectsInitializedUnsafe(true);
            if (!contentCryptoContext_) ZEL_THROW_RESULT(zel::eNotInitialized);
            ZEL_CHECK(pendingNewPassword_, "No new password to change to.");
            meta = meta_;
            contentContext = contentCryptoContext_;
            protectedNewPassword = *pendingNewPassword_;
        }
        meta.salt.clear();
        ZEL_CHECK_RESULT(cryptoProvider_->GenerateRandom(zel::ConstByteRange(), saltSize, &meta.salt));
        zel::Ref<zel::ICryptoContext> newMetaContext;
        {
            const PlainPassword newPassword = UnprotectPassword(memoryProtector_.Get(), protectedNewPassword);
            ZEL_CHECK_RESULT(cryptoProvider_->CreateContextFromPassword(
                                 newPassword.Text(), zel::ConstByteRange(meta.salt), newMetaContext.Receive()),
                             u"Failed to create context from password.");
        }
        {
            zel::ByteVector key;
            const common::ScopedWipe wipeKey(key);
            ZEL_CHECK_RESULT(contentContext->ExportKey(&key));
            meta.encryptedKey.clear();
            ZEL_CHECK_RESULT(newMetaContext->Encrypt(noParameter, zel::ConstByteRange(key), &meta.encryptedKey));
        }
        // The object takes the new password and context only once the
        // container holds the new wrapping, so a failed write leaves the
        // object consistent with the container.
        StateGuard stateGuard(stateLock_);
        UpdateOndiskMetaUnsafe(meta);
        storedPassword_ = std::move(pendingNewPassword_);
        pendingNewPassword_.reset();
        metaCryptoContext_ = std::move(newMetaContext);
    });
}

}  // namespace encryption::file_encryption::crypto_disk
