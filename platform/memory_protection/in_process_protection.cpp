/*
 * Scrambles a buffer in place, without changing its length, and undoes it again. Both entry points
 * lead to Transform, which checks the arguments and runs the rounds. In each round ApplyRound
 * leaves one half alone, has RoundKey derive a key from it, and XORs the resulting keystream into
 * the other half. The one key object is built during static initialization and only read
 * afterwards, so calls share it without changing it. Data can be restored only by the same loaded
 * copy that protected it.
 */
#include "platform/in_process_protection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <memory>

namespace zel::platform {
namespace {

constexpr int rounds = 4;
constexpr std::size_t keySize = 32;

class LibraryKey {
public:
    // Each early return leaves valid_ false, which Transform later reports as noKey; the
    // constructor itself does not throw for a failed fetch or draw.
    LibraryKey()
        : hmac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)), chacha20_(EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr)) {
        if (!hmac_ || !chacha20_) return;
        std::size_t filled = 0;
        while (filled < keySize) {
            const ssize_t got = getrandom(key_ + filled, keySize - filled, 0);
            // A signal may interrupt the call before any bytes arrive, so that case is retried; a
            // short read just advances filled and the loop asks for the rest.
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            filled += static_cast<std::size_t>(got);
        }
        keyedMac_ = EVP_MAC_CTX_new(hmac_);
        char digest[] = "SHA256";
        const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                                         OSSL_PARAM_construct_end()};
        // The key is set up once here; later MACs start from duplicates of this context and need
        // no key of their own.
        valid_ = keyedMac_ && EVP_MAC_init(keyedMac_, key_, keySize, parameters) == 1;
    }
    // The free functions accept null, so this also works after a constructor that stopped early.
    ~LibraryKey() {
        OPENSSL_cleanse(key_, keySize);
        EVP_MAC_CTX_free(keyedMac_);
        EVP_MAC_free(hmac_);
        EVP_CIPHER_free(chacha20_);
    }
    LibraryKey(const LibraryKey&) = delete;
    LibraryKey& operator=(const LibraryKey&) = delete;

    bool Valid() const { return valid_; }
    const unsigned char* Bytes() const { return key_; }
    // A copy of the HMAC context keyed with the library key, ready for input.
    EVP_MAC_CTX* NewKeyedMac() const { return EVP_MAC_CTX_dup(keyedMac_); }
    const EVP_CIPHER* ChaCha20() const { return chacha20_; }

private:
    EVP_MAC* hmac_;
    EVP_CIPHER* chacha20_;
    EVP_MAC_CTX* keyedMac_ = nullptr;
    unsigned char key_[keySize] = {};
    bool valid_ = false;
};

// Drawn when the library that holds this copy is loaded.
const LibraryKey libraryKey;

const LibraryKey& Key() { return libraryKey; }

struct MacDeleter {
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// HMAC-SHA-256(library key, round | half size | source half).
bool RoundKey(int round, const unsigned char* source, std::size_t half, unsigned char (&roundKey)[32]) {
    // The other eight bytes take the length, lowest byte first: round 1 with a half of 16 bytes
    // gives 01 10 00 00 00 00 00 00 00.
    unsigned char header[9] = {static_cast<unsigned char>(round)};
    for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(half) >> (8 * i));
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> context(Key().NewKeyedMac());
    std::size_t macSize = 0;
    return context && EVP_MAC_update(context.get(), header, sizeof header) == 1 &&
           EVP_MAC_update(context.get(), source, half) == 1 &&
           EVP_MAC_final(context.get(), roundKey, &macSize, sizeof roundKey) == 1 && macSize == sizeof roundKey;
}

// target ^= ChaCha20 keystream under the round key.
bool ApplyRound(int round, const unsigned char* source, unsigned char* target, std::size_t half) {
    unsigned char roundKey[32];
    bool ok = RoundKey(round, source, half, roundKey);
    if (ok) {
        std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> cipher(EVP_CIPHER_CTX_new());
        // Counter and nonce are the same in each round and direction, so the keystream varies with
        // the round key alone.
        const unsigned char iv[16] = {};
        int written = 0;
        ok = cipher && EVP_EncryptInit_ex2(cipher.get(), Key().ChaCha20(), roundKey, iv, nullptr) == 1 &&
             EVP_EncryptUpdate(cipher.get(), target, &written, target, static_cast<int>(half)) == 1 &&
             static_cast<std::size_t>(written) == half;
    }
    // Reached on success and on failure, so the derived key does not stay on the stack.
    OPENSSL_cleanse(roundKey, sizeof roundKey);
    return ok;
}

ProtectionError Transform(unsigned char* data, std::size_t size, bool protect) {
    // The multiple of 8 gives two equal halves, and each half must fit the int length that the
    // cipher call takes. A null pointer passes only with size 0.
    if (size % 8 != 0 || (!data && size != 0) || size / 2 > 0x7FFFFFFF) return ProtectionError::invalidLength;
    if (!Key().Valid()) return ProtectionError::noKey;
    if (size == 0) return ProtectionError::none;
    const std::size_t half = size / 2;
    unsigned char* first = data;
    unsigned char* second = data + half;
    for (int step = 0; step < rounds; ++step) {
        // Protecting runs rounds 0, 1, 2, 3 and unprotecting 3, 2, 1, 0. The source half of a
        // round is unchanged by it, so the reverse pass derives the same round key.
        const int round = protect ? step : rounds - 1 - step;
        const bool firstIsTarget = round % 2 == 0;
        if (!ApplyRound(round, firstIsTarget ? second : first, firstIsTarget ? first : second, half)) {
            // Rounds already applied are not rolled back, so after this result the buffer may hold
            // an intermediate state.
            return ProtectionError::internal;
        }
    }
    return ProtectionError::none;
}

}  // namespace

ProtectionError ProtectInPlace(unsigned char* data, std::size_t size) { return Transform(data, size, true); }
ProtectionError UnprotectInPlace(unsigned char* data, std::size_t size) { return Transform(data, size, false); }

}  // namespace zel::platform
