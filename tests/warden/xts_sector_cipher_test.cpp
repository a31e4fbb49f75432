/*
 * Checks the sector cipher in three ways: against published ciphertexts, against OpenSSL's own XTS
 * for a run of sectors, and for the inputs it must refuse. The tests build their cipher through
 * MakeCipher, except where creation itself is expected to fail. Encryption and decryption are both
 * covered, and the run is also decrypted in place.
 */
#include "warden/crypto/xts_sector_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "warden_test_support.h"

namespace encryption::warden {
namespace {

// Turns each pair of hex digits into one byte, so "1c3b" gives 0x1c, 0x3b. The loop condition
// leaves out a last digit that has no partner.
std::vector<unsigned char> FromHex(const std::string& hex) {
    std::vector<unsigned char> bytes;
    for (std::size_t index = 0; index + 1 < hex.size(); index += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(index, 2), nullptr, 16)));
    return bytes;
}

// 128 hex digits make 64 bytes: the two 32-byte AES-256 keys that XTS needs, one per line, the
// data key before the tweak key.
const std::string vectorKey =
    "2718281828459045235360287471352662497757247093699959574966967627"
    "3141592653589793238462643383279502884197169399375105820974944592";

struct KnownAnswer {
    const char* name;
    // The data unit number, passed to the cipher as the sector number from which the tweak is
    // made.
    std::uint64_t dataUnit;
    const char* ciphertext;
};

// IEEE 1619-2007 test vectors 10 and 11 (AES-256, 512-byte data unit, the
// plaintext is the bytes 00..ff twice).
const KnownAnswer knownAnswers[] = {
    {"IEEE 1619-2007 test vector 10", 0xff,
     "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b5d31e276f8fe4a8d66b317f9ac683f44680a86ac35adfc33"
     "45befecb4bb188fd5776926c49a3095eb108fd1098baec70aaa66999a72a82f27d848b21d4a741b0c5cd4d5fff9dac89aeba122961d03a75"
     "7123e9870f8acf1000020887891429ca2a3e7a7d7df7b10355165c8b9a6d0a7de8b062c4500dc4cd120c0f7418dae3d0b5781c34803fa754"
     "21c790dfe1de1834f280d7667b327f6c8cd7557e12ac3a0f93ec05c52e0493ef31a12d3d9260f79a289d6a379bc70c50841473d1a8cc81ec"
     "583e9645e07b8d9670655ba5bbcfecc6dc3966380ad8fecb17b6ba02469a020a84e18e8f84252070c13e9f1f289be54fbc481457778f6160"
     "15e1327a02b140f1505eb309326d68378f8374595c849d84f4c333ec4423885143cb47bd71c5edae9be69a2ffeceb1bec9de244fbe15992b"
     "11b77c040f12bd8f6a975a44a0f90c29a9abc3d4d893927284c58754cce294529f8614dcd2aba991925fedc4ae74ffac6e333b93eb4aff04"
     "79da9a410e4450e0dd7ae4c6e2910900575da401fc07059f645e8b7e9bfdef33943054ff84011493c27b3429eaedb4ed5376441a77ed4385"
     "1ad77f16f541dfd269d50d6a5f14fb0aab1cbb4c1550be97f7ab4066193c4caa773dad38014bd2092fa755c824bb5e54c4f36ffda9fcea70"
     "b9c6e693e148c151"},
    {"IEEE 1619-2007 test vector 11", 0xffff,
     "77a31251618a15e6b92d1d66dffe7b50b50bad552305ba0217a610688eff7e11e1d0225438e093242d6db274fde801d4cae06f2092c728b2"
     "478559df58e837c2469ee4a4fa794e4bbc7f39bc026e3cb72c33b0888f25b4acf56a2a9804f1ce6d3d6e1dc6ca181d4b546179d55544aa77"
     "60c40d06741539c7e3cd9d2f6650b2013fd0eeb8c2b8e3d8d240ccae2d4c98320a7442e1c8d75a42d6e6cfa4c2eca1798d158c7aecdf8249"
     "0f24bb9b38e108bcda12c3faf9a21141c3613b58367f922aaa26cd22f23d708dae699ad7cb40a8ad0b6e2784973dcb605684c08b8d6998c6"
     "9aac049921871ebb65301a4619ca80ecb485a31d744223ce8ddc2394828d6a80470c092f5ba413c3378fa6054255c6f9df4495862bbb3287"
     "681f931b687c888abf844dfc8fc28331e579928cd12bd2390ae123cf03818d14dedde5c0c24c8ab018bfca75ca096f2d531f3d1619e785f1"
     "ada437cab92e980558b3dce1474afb75bfedbf8ff54cb2618e0244c9ac0d3c66fb51598cd2db11f9be39791abe447c63094f7c453b7ff87c"
     "b5bb36b7c79efb0872d17058b83b15ab0866ad8a58656c5a7e20dbdf308b2461d97c0ec0024a2715055249cf3b478ddd4740de654f75ca68"
     "6e0d7345c69ed50cdc2a8b332b1f8824108ac937eb050585608ee734097fc09054fbff89eeaeea791f4a7ab1f9868294a4f9e27b42af8100"
     "cb9d59cef9645803"},
};

std::unique_ptr<XtsSectorCipher> MakeCipher(const std::vector<unsigned char>& key) {
    std::unique_ptr<XtsSectorCipher> cipher;
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(XtsSectorCipher::Create(key, &cipher), zel::sOk);
    return cipher;
}

TEST(XtsSectorCipherTest, MatchesTheIeee1619KnownAnswers) {
    const auto cipher = MakeCipher(FromHex(vectorKey));
    std::vector<unsigned char> plain(sectorSize);
    // The cast wraps at 256, so byte 255 is ff and byte 256 is 00 again, which gives the repeated
    // 00..ff pattern.
    for (std::size_t index = 0; index < plain.size(); ++index) plain[index] = static_cast<unsigned char>(index);
    for (const auto& answer : knownAnswers) {
        SCOPED_TRACE(answer.name);
        const auto expected = FromHex(answer.ciphertext);
        // A digit lost or added in the long literals shows up here as a wrong length, not as a
        // puzzling cipher mismatch.
        ASSERT_EQ(expected.size(), sectorSize);
        std::vector<unsigned char> encrypted(sectorSize);
        ASSERT_EQ(cipher->Encrypt(answer.dataUnit, plain, encrypted), zel::sOk);
        EXPECT_EQ(encrypted, expected);
        std::vector<unsigned char> decrypted(sectorSize);
        ASSERT_EQ(cipher->Decrypt(answer.dataUnit, encrypted, decrypted), zel::sOk);
        EXPECT_EQ(decrypted, plain);
    }
}

// Several sectors at once use consecutive tweaks, above 32 bits as well:
// each sector must equal OpenSSL's own XTS of that sector alone.
TEST(XtsSectorCipherTest, EachSectorOfARunUsesItsOwnNumberAsTweak) {
    const auto key = test::MakeKey(7);
    const auto cipher = MakeCipher(key);
    // The run crosses a 32-bit boundary: the sectors are 0x1FFFFFFFE, 0x1FFFFFFFF, 0x200000000 and
    // 0x200000001. A counter cut to 32 bits, or one that loses the carry, would give a wrong tweak
    // for at least one of them.
    const std::uint64_t firstSector = 0x1FFFFFFFEull;
    const auto plain = test::RandomBytes(4 * sectorSize, 3);
    std::vector<unsigned char> encrypted(plain.size());
    ASSERT_EQ(cipher->Encrypt(firstSector, plain, encrypted), zel::sOk);

    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    for (std::size_t index = 0; index < 4; ++index) {
        unsigned char tweak[16] = {};
        const std::uint64_t sector = firstSector + index;
        // XTS takes the sector number as a little-endian 16-byte value. For 0x1FFFFFFFE the tweak
        // starts fe ff ff ff 01, and the upper eight bytes stay zero.
        for (int byte = 0; byte < 8; ++byte) tweak[byte] = static_cast<unsigned char>(sector >> (8 * byte));
        std::vector<unsigned char> reference(sectorSize);
        int length = 0;
        // The context is initialised again for each sector because the tweak goes in as the IV;
        // continuing with one context would not start the next sector's number.
        ASSERT_EQ(EVP_EncryptInit_ex(context, EVP_aes_256_xts(), nullptr, key.data(), tweak), 1);
        ASSERT_EQ(EVP_EncryptUpdate(context, reference.data(), &length, plain.data() + index * sectorSize,
                                    sectorSize),
                  1);
        EXPECT_TRUE(std::equal(reference.begin(), reference.end(), encrypted.begin() + index * sectorSize))
            << "sector " << sector;
    }
    EVP_CIPHER_CTX_free(context);

    // Input and output are the same buffer here, so this also holds the cipher to working in
    // place. One call must undo all four sectors, each with its own tweak.
    std::vector<unsigned char> inPlace = encrypted;
    ASSERT_EQ(cipher->Decrypt(firstSector, inPlace, inPlace), zel::sOk);
    EXPECT_EQ(inPlace, plain);
}

TEST(XtsSectorCipherTest, RefusesBadKeysAndPartialSectors) {
    std::unique_ptr<XtsSectorCipher> cipher;
    // 32 bytes would be just one AES-256 key, while XTS needs two.
    EXPECT_EQ(XtsSectorCipher::Create(test::MakeKey(1, 32), &cipher), zel::eInvalidArgument);
    // Both halves are the same 32 bytes. XTS relies on the data key and the tweak key being
    // different, so such a key must be refused although its length is right.
    std::vector<unsigned char> equalHalves(64, 0x5A);
    EXPECT_EQ(XtsSectorCipher::Create(equalHalves, &cipher), zel::eInvalidArgument);

    cipher = MakeCipher(test::MakeKey(1));
    // The extra 16 bytes are a whole AES block, so the length is refused for not being a multiple
    // of the sector size, not for breaking a cipher block.
    std::vector<unsigned char> partial(sectorSize + 16);
    EXPECT_EQ(cipher->Encrypt(0, partial, partial), zel::eInvalidArgument);
}

}  // namespace
}  // namespace encryption::warden
