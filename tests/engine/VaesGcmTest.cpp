#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <vector>

#include "VaesGcm.h"

using xiuling::sealing::VaesGcm;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes Random(std::size_t n) {
    Bytes b(n);
    if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) ADD_FAILURE() << "RAND_bytes";
    return b;
}

// libcrypto's AES-256-GCM, the reference.
Bytes Reference(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + 16);
    int len = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()), 1);
    if (!aad.empty()) {
        EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
    }
    if (!plain.empty()) {
        EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
    }
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &len), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

class VaesGcmTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!VaesGcm::Available()) GTEST_SKIP() << "this processor lacks VAES, VPCLMULQDQ or AVX-512";
    }
};

// Every length around the 16-byte block and the 256-byte step, some large
// ones, and associated data of the lengths that exercise its padding.
TEST_F(VaesGcmTest, MatchesLibcryptoByteForByteAndOpensWhatItSeals) {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 600; ++n) lengths.push_back(n);
    for (std::size_t n : {4095u, 4096u, 4097u, 65536u + 255u, 1u << 20, (1u << 20) + 17u}) lengths.push_back(n);
    for (std::size_t aadLength : {0u, 5u, 16u, 64u, 100u}) {
        for (std::size_t n : lengths) {
            SCOPED_TRACE(testing::Message() << "aad " << aadLength << ", length " << n);
            const Bytes key = Random(32), nonce = Random(12), aad = Random(aadLength), plain = Random(n);
            const Bytes expected = Reference(key, nonce, aad, plain);
            const VaesGcm gcm(key.data(), aad.data(), aad.size());

            Bytes sealed(n + 16);
            gcm.Seal(nonce.data(), plain.data(), sealed.data(), n, sealed.data() + n);
            ASSERT_EQ(sealed, expected);

            Bytes opened(n);
            ASSERT_TRUE(gcm.Open(nonce.data(), sealed.data(), opened.data(), n, sealed.data() + n));
            ASSERT_EQ(opened, plain);
        }
    }
}

TEST_F(VaesGcmTest, WorksInPlace) {
    for (std::size_t n : {0u, 31u, 256u, 1000u, 70000u}) {
        const Bytes key = Random(32), nonce = Random(12), aad = Random(64), plain = Random(n);
        const VaesGcm gcm(key.data(), aad.data(), aad.size());
        Bytes buffer = plain;
        std::uint8_t tag[16];
        gcm.Seal(nonce.data(), buffer.data(), buffer.data(), n, tag);
        Bytes sealed = buffer;
        sealed.insert(sealed.end(), tag, tag + 16);
        EXPECT_EQ(sealed, Reference(key, nonce, aad, plain)) << n;
        EXPECT_TRUE(gcm.Open(nonce.data(), buffer.data(), buffer.data(), n, tag)) << n;
        EXPECT_EQ(buffer, plain) << n;
    }
}

// Any changed bit, in the ciphertext, the tag, the nonce or the associated
// data, fails, and the output holds no plaintext afterwards.
TEST_F(VaesGcmTest, RefusesAnyChangeAndLeavesNoPlaintext) {
    const std::size_t n = 1000;
    const Bytes key = Random(32), nonce = Random(12), aad = Random(64), plain = Random(n);
    const VaesGcm gcm(key.data(), aad.data(), aad.size());
    Bytes sealed(n + 16);
    gcm.Seal(nonce.data(), plain.data(), sealed.data(), n, sealed.data() + n);

    for (std::size_t flip : {std::size_t{0}, std::size_t{255}, std::size_t{256}, n - 1, n, n + 15}) {
        Bytes damaged = sealed;
        damaged[flip] ^= 0x01;
        Bytes opened(n, 0xAA);
        EXPECT_FALSE(gcm.Open(nonce.data(), damaged.data(), opened.data(), n, damaged.data() + n)) << flip;
        EXPECT_EQ(opened, Bytes(n, 0)) << flip;
    }
    Bytes otherNonce = nonce;
    otherNonce[11] ^= 0x80;
    Bytes opened(n);
    EXPECT_FALSE(gcm.Open(otherNonce.data(), sealed.data(), opened.data(), n, sealed.data() + n));
    Bytes otherAad = aad;
    otherAad[63] ^= 0x01;
    const VaesGcm other(key.data(), otherAad.data(), otherAad.size());
    EXPECT_FALSE(other.Open(nonce.data(), sealed.data(), opened.data(), n, sealed.data() + n));
    EXPECT_FALSE(gcm.Open(nonce.data(), sealed.data(), opened.data(), n - 1, sealed.data() + n));
}

}  // namespace
