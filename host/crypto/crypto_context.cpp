/*
 * Holds one key and runs data through the OpenSSL cipher of its algorithm type. Encrypt and
 * Decrypt both go through Transform, which checks the arguments, lets Run work into a separate
 * buffer and swaps that into the output only on success. The output therefore has the length of
 * the input, and a failed transformation leaves the caller's vector as it was. ExportKey and
 * GetCryptoMaterial hand out the key itself, as a checked blob or as bare bytes.
 */
#include "host/crypto/crypto_context.h"

#include <openssl/evp.h>

#include <new>

#include "host/crypto/key_blob.h"
#include "host/crypto/guarded_call.h"
#include "host/host_object.h"

namespace zel::host {
namespace {

constexpr std::size_t blockSize = 16;
constexpr std::size_t streamingIvSize = 16;

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

class CryptoContext final : public HostObject<ICryptoContext> {
public:
    CryptoContext(std::shared_ptr<const CryptoModes> modes, std::uint32_t algorithmType,
                  std::unique_ptr<SecureBytes> key)
        : modes_(std::move(modes)), algorithmType_(algorithmType), key_(std::move(key)) {}

    result_t ExportKey(ByteVector* key) override {
        if (!key) return eInvalidArgument;
        return GuardedCall([&] {
            EncodeKeyBlob(algorithmType_, ConstByteRange(*key_), *key);
            return sOk;
        });
    }

    result_t GetAlgorithmType(std::uint32_t* algorithmType) override {
        if (!algorithmType) return eInvalidArgument;
        *algorithmType = algorithmType_;
        return sOk;
    }

    result_t GetCryptoMaterial(std::uint32_t reserved, ByteVector* material) override {
        if (reserved != 0 || !material) return eInvalidArgument;
        return GuardedCall([&] {
            ReplaceWithZeros(*material, key_->size());
            std::copy(key_->data(), key_->data() + key_->size(), material->data());
            return sOk;
        });
    }

    result_t Encrypt(const Variant& parameter, ConstByteRange input, ByteVector* output) override {
        return Transform(parameter, input, output, 1);
    }

    result_t Decrypt(const Variant& parameter, ConstByteRange input, ByteVector* output) override {
        return Transform(parameter, input, output, 0);
    }

private:
    bool IsStreaming() const { return AlgorithmInfoOf(algorithmType_)->streaming; }

    result_t Transform(const Variant& parameter, ConstByteRange input, ByteVector* output, int encrypt) {
        // The parameter carries no setting: only a result variant with payload 0 is accepted.
        if (!output || parameter.type != Variant::typeResult || parameter.payload != 0) return eInvalidArgument;
        // EVP_CipherUpdate takes its length as an int, so this is the largest input that the cast
        // in Run keeps intact.
        if (input.Size() > 0x7FFFFFFF) return eInvalidSize;
        // Ciphertext stealing needs one whole block; shorter inputs would not
        // keep their length.
        if (!IsStreaming() && input.Size() < blockSize) return eInvalidSize;
        return GuardedCall([&] {
            // Working in a separate buffer allows input to point into *output, since the input has
            // been read in full before the output is wiped.
            ByteVector result(input.Size());
            // Empty input gets this far only with a streaming type; it skips the cipher and gives
            // an empty output.
            if (!input.Empty() && !Run(input, result.data(), encrypt)) {
                // A run that fails late may already have written part of the result, so the buffer
                // is zeroed before it is freed.
                zel::platform::SecureZero(result.data(), result.size());
                return eUnspecified;
            }
            // The swap gives the old storage to the local vector, which frees it without wiping,
            // so its contents are zeroed first.
            ReplaceWithZeros(*output, 0);
            output->swap(result);
            return sOk;
        });
    }

    // The chain stops at the first failing step, a missing context or cipher included. The whole
    // input goes into a single update because OpenSSL's ciphertext stealing does not support
    // splitting a message over several. The last comparison holds the cipher to its length: 20
    // bytes in must give 20 bytes out.
    bool Run(ConstByteRange input, unsigned char* out, int encrypt) const {
        std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context(EVP_CIPHER_CTX_new());
        // The ciphers used here all take 16 bytes; for OpenSSL's ChaCha20 they cover the block
        // counter as well as the nonce.
        const unsigned char iv[streamingIvSize] = {};
        const EVP_CIPHER* cipher = modes_->Cipher(algorithmType_);
        int written = 0;
        int finished = 0;
        return context && cipher &&
               EVP_CipherInit_ex2(context.get(), cipher, key_->data(), iv, encrypt, nullptr) == 1 &&
               EVP_CipherUpdate(context.get(), out, &written, input.begin, static_cast<int>(input.Size())) == 1 &&
               EVP_CipherFinal_ex(context.get(), out + written, &finished) == 1 &&
               static_cast<std::size_t>(written + finished) == input.Size();
    }

    std::shared_ptr<const CryptoModes> modes_;
    std::uint32_t algorithmType_;
    std::unique_ptr<SecureBytes> key_;
};

}  // namespace

Ref<ICryptoContext> MakeCryptoContext(std::shared_ptr<const CryptoModes> modes, std::uint32_t algorithmType,
                                      std::unique_ptr<SecureBytes> key) {
    return MakeHostObject<CryptoContext>(std::move(modes), algorithmType, std::move(key));
}

}  // namespace zel::host
