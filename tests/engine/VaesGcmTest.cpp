#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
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

// n bytes that end where an inaccessible page begins: a read or write past
// their end faults. With n of 0 the pointer is the inaccessible page itself.
class GuardedBytes {
public:
    explicit GuardedBytes(std::size_t n) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        span_ = ((n + page - 1) / page + 1) * page;
        void* p = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        base_ = static_cast<std::uint8_t*>(p);
        if (mprotect(base_ + span_ - page, page, PROT_NONE) != 0) return;
        data_ = base_ + span_ - page - n;
    }
    ~GuardedBytes() {
        if (base_ != nullptr) munmap(base_, span_);
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    std::uint8_t* data() const { return data_; }

private:
    std::uint8_t* base_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::size_t span_ = 0;
};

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
            ASSERT_TRUE(gcm.Seal(nonce.data(), plain.data(), sealed.data(), n, sealed.data() + n));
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
        ASSERT_TRUE(gcm.Seal(nonce.data(), buffer.data(), buffer.data(), n, tag));
        Bytes sealed = buffer;
        sealed.insert(sealed.end(), tag, tag + 16);
        EXPECT_EQ(sealed, Reference(key, nonce, aad, plain)) << n;
        EXPECT_TRUE(gcm.Open(nonce.data(), buffer.data(), buffer.data(), n, tag)) << n;
        EXPECT_EQ(buffer, plain) << n;
    }
}

// Nonce, associated data, input, output and tag each end at an inaccessible
// page (and so start at every alignment the lengths give): the short last
// blocks must be read and written a byte at a time, never as a whole block.
TEST_F(VaesGcmTest, StaysWithinTheBuffersItIsGiven) {
    struct Case {
        std::size_t aadLength, n;
    };
    for (const Case c : {Case{0, 0}, Case{0, 1}, Case{5, 15}, Case{64, 16}, Case{17, 17}, Case{64, 255}, Case{64, 256},
                         Case{100, 257}, Case{64, 1000}, Case{3, 4096 + 15}}) {
        SCOPED_TRACE(testing::Message() << "aad " << c.aadLength << ", length " << c.n);
        const Bytes key = Random(32), nonce = Random(12), aad = Random(c.aadLength), plain = Random(c.n);
        const Bytes expected = Reference(key, nonce, aad, plain);
        GuardedBytes gNonce(12), gAad(c.aadLength), gIn(c.n), gOut(c.n), gTag(16);
        ASSERT_TRUE(gNonce.data() && gAad.data() && gIn.data() && gOut.data() && gTag.data());
        std::memcpy(gNonce.data(), nonce.data(), 12);
        if (c.aadLength > 0) std::memcpy(gAad.data(), aad.data(), c.aadLength);
        if (c.n > 0) std::memcpy(gIn.data(), plain.data(), c.n);
        const VaesGcm gcm(key.data(), gAad.data(), c.aadLength);

        ASSERT_TRUE(gcm.Seal(gNonce.data(), gIn.data(), gOut.data(), c.n, gTag.data()));
        Bytes sealed(gOut.data(), gOut.data() + c.n);
        sealed.insert(sealed.end(), gTag.data(), gTag.data() + 16);
        ASSERT_EQ(sealed, expected);

        // Opened out of place, then in place.
        ASSERT_TRUE(gcm.Open(gNonce.data(), gOut.data(), gIn.data(), c.n, gTag.data()));
        EXPECT_EQ(Bytes(gIn.data(), gIn.data() + c.n), plain);
        ASSERT_TRUE(gcm.Open(gNonce.data(), gOut.data(), gOut.data(), c.n, gTag.data()));
        EXPECT_EQ(Bytes(gOut.data(), gOut.data() + c.n), plain);

        // A wrong tag: the output is wiped, and only the output.
        if (c.n > 0) std::memcpy(gIn.data(), expected.data(), c.n);
        gTag.data()[15] ^= 0x01;
        EXPECT_FALSE(gcm.Open(gNonce.data(), gIn.data(), gIn.data(), c.n, gTag.data()));
        EXPECT_EQ(Bytes(gIn.data(), gIn.data() + c.n), Bytes(c.n, 0));
    }
}

// Any changed bit, in the ciphertext, the tag, the nonce or the associated
// data, fails, and the output holds no plaintext afterwards.
TEST_F(VaesGcmTest, RefusesAnyChangeAndLeavesNoPlaintext) {
    const std::size_t n = 1000;
    const Bytes key = Random(32), nonce = Random(12), aad = Random(64), plain = Random(n);
    const VaesGcm gcm(key.data(), aad.data(), aad.size());
    Bytes sealed(n + 16);
    ASSERT_TRUE(gcm.Seal(nonce.data(), plain.data(), sealed.data(), n, sealed.data() + n));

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

// Past GCM's limit for one nonce the counter would wrap onto the tag's
// keystream: refused before a byte is read or written.
TEST_F(VaesGcmTest, RefusesMoreThanOneNonceMayCover) {
    const Bytes key = Random(32), nonce = Random(12);
    const VaesGcm gcm(key.data(), nullptr, 0);
    GuardedBytes nothing(0);
    std::uint8_t tag[16] = {};
    ASSERT_NE(nothing.data(), nullptr);
    EXPECT_FALSE(gcm.Seal(nonce.data(), nothing.data(), nothing.data(), VaesGcm::kMaxBytes + 1, tag));
    EXPECT_FALSE(gcm.Open(nonce.data(), nothing.data(), nothing.data(), VaesGcm::kMaxBytes + 1, tag));
}

}  // namespace
