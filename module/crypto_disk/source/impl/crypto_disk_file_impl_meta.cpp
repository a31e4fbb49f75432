// The meta record and the two crypto contexts built from it: the password
// context that wraps the disk key, and the content context that holds it.
#include "impl/crypto_disk_file_impl.h"
#include "encryption/common/secure_buffer.h"
#include "impl/disk_secrets.h"
#include "encryption/common/serialize_to_blob.h"
#include "encryption/crypto_disk/result_codes.h"
#include "frame/check.h"
#include "frame/trace.h"
#include "zel/variant.h"

namespace encryption::file_encryption::crypto_disk {
namespace {

// Used only when a new disk's salt is generated. Opening a disk takes the salt stored in its meta
// record, not this length.
constexpr std::size_t saltSize = 64;

// The "no parameter" value that the contexts' Encrypt and Decrypt take.
constexpr zel::Variant noParameter{zel::Variant::typeResult, 0, 0, 0};

}  // namespace

// Builds everything a new disk needs without touching the object's members. A random salt and the
// password give the password context, a fresh content context supplies the disk key, and the first
// encrypts the second's key into the meta record. A failing step throws, so the caller gets a
// complete set or nothing.
CryptoDiskFileImpl::NewDiskKeys CryptoDiskFileImpl::MakeNewDiskKeys(const char16_t* password,
                                                                     const CryptoDiskSettings& settings) {
    NewDiskKeys keys;
    ZEL_CHECK_RESULT(cryptoProvider_->GenerateRandom(zel::ConstByteRange(), saltSize, &keys.meta.salt));
    keys.meta.settings = settings;
    ZEL_CHECK_RESULT(cryptoProvider_->CreateContextFromPassword(password, zel::ConstByteRange(keys.meta.salt),
                                                                keys.metaContext.Receive()),
                     "Failed to create context from password.");
    ZEL_CHECK_RESULT(cryptoProvider_->CreateNewContext(keys.contentContext.Receive()),
                     "IAbstractCryptoProvider::CreateNewContext() failed.");
    zel::ByteVector key;
    // Declared after the key, so it is destroyed before it and wipes the plain key on a normal
    // return and on a throw alike.
    const common::ScopedWipe wipeKey(key);
    ZEL_CHECK_RESULT(keys.contentContext->ExportKey(&key), "contentCryptoContext:ExportKey() failed.");
    ZEL_CHECK_RESULT(keys.metaContext->Encrypt(noParameter, zel::ConstByteRange(key), &keys.meta.encryptedKey),
                     "metaCryptoContext:Encrypt() failed.");
    return keys;
}

// The settings are copied into the new record before meta_ is overwritten, so passing
// meta_.settings by reference works. The members change only once all keys exist.
void CryptoDiskFileImpl::InitializeMetaInfoAndEncryptionContextsUnsafe(const char16_t* password) {
    NewDiskKeys keys = MakeNewDiskKeys(password, meta_.settings);
    meta_ = std::move(keys.meta);
    metaCryptoContext_ = std::move(keys.metaContext);
    contentCryptoContext_ = std::move(keys.contentContext);
}

// Reverses MakeNewDiskKeys: the password and the stored salt give the password context, which
// decrypts the disk key for the content context. Without a stored password it returns normally and
// sets no context, so a caller that needs a proven password must also test contentCryptoContext_.
void CryptoDiskFileImpl::CreateCryptoContextsUnsafe(const CryptoDiskMeta& meta) {
    if (!storedPassword_) {
        ZEL_TRACE(Tracer(), zel::traceLevelDetail) << ZEL_FUNCTION << " Password?";
        return;
    }
    const PlainPassword password = UnprotectPassword(memoryProtector_.Get(), *storedPassword_);
    zel::Ref<zel::ICryptoContext> metaContext;
    ZEL_CHECK_RESULT(cryptoProvider_->CreateContextFromPassword(password.Text(), zel::ConstByteRange(meta.salt),
                                                                metaContext.Receive()),
                     "Failed to create context from password.");
    zel::ByteVector key;
    const common::ScopedWipe wipeKey(key);
    ZEL_CHECK_RESULT(metaContext->Decrypt(noParameter, zel::ConstByteRange(meta.encryptedKey), &key),
                     "Failed to decrypt encrypted meta block.");
    zel::Ref<zel::ICryptoContext> contentContext;
    // A successful Decrypt is not yet taken as proof of the password; the key it yields must also
    // be accepted here.
    if (zel::Failed(cryptoProvider_->CreateContextFromKey(zel::ConstByteRange(key), contentContext.Receive(), nullptr))) {
        // The wrong password is reported before the throw. If the report itself fails, that
        // failure is thrown instead of eWrongPassword.
        ZEL_CHECK_RESULT(cryptoDiskState_->PasswordIsInvalid(meta.settings.id, password.Text()),
                         "PasswordIsInvalid() failed.");
        ZEL_THROW_RESULT(eWrongPassword, "Password appears to be wrong.");
    }
    // This call can still refuse a password that opened the key, so the members are set only after
    // it succeeds.
    ZEL_CHECK_RESULT(cryptoDiskState_->PasswordIsValid(meta.settings.id),
                     "Context created, but the password is invalid.");
    metaCryptoContext_ = std::move(metaContext);
    contentCryptoContext_ = std::move(contentContext);
}

// Takes an edited copy of the record and assigns meta_ only after the driver has accepted it, so
// memory does not run ahead of the disk. With no disk object it only traces and returns, leaving
// meta_ unchanged.
void CryptoDiskFileImpl::UpdateOndiskMetaUnsafe(const CryptoDiskMeta& meta) {
    if (!m_cryptoDisk) {
        ZEL_TRACE(Tracer(), zel::traceLevelFailure)
            << ZEL_FUNCTION << " Can't save meta info. CryptoDisk released. Disk path: "
            << zel::trace::Quoted(diskPath_) << ".";
        return;
    }
    zel::ByteVector blob;
    common::SerializeStructToBlob(ServiceLocator(), meta, blob);
    ZEL_CHECK_RESULT(m_cryptoDisk->SetMetaInfo(zel::ConstByteRange(blob)), "ICryptoDisk::SetMetaInfo() failed.");
    meta_ = meta;
}

}  // namespace encryption::file_encryption::crypto_disk
