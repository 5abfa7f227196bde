#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "VaesGcm.h"

using testing_support::CommandResult;
using testing_support::RunCommand;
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

// Where the processor has every feature and nothing masks one off, the vector
// GCM must run: a self-test that turned it off is a fault, not a reason to skip.
bool VectorGcmExpected() {
    if (!VaesGcm::Available()) return false;
    if (std::getenv("OPENSSL_ia32cap") == nullptr) {
        EXPECT_TRUE(VaesGcm::Usable()) << "the self-test failed";
    }
    return VaesGcm::Usable();
}

class VaesGcmTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!VectorGcmExpected()) GTEST_SKIP() << "the vector GCM does not run here (processor or OPENSSL_ia32cap)";
    }
};

// Every length around the 16-byte block and the 256-byte step, some large
// ones, and associated data of the lengths that exercise its padding.
TEST_F(VaesGcmTest, MatchesLibcryptoByteForByteAndOpensWhatItSeals) {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 600; ++n) lengths.push_back(n);
    for (std::size_t n : {4095u, 4096u, 4097u, 65536u + 255u, 1u << 20, (1u << 20) + 17u}) lengths.push_back(n);
    std::uint8_t seed[600];
    ASSERT_EQ(RAND_bytes(seed, sizeof seed), 1);
    for (int round = 0; round < 6; ++round) {
        for (std::size_t n : lengths) {
            // Five lengths that exercise the padding, then one drawn from 0 to 200 for each length.
            const std::size_t fixed[] = {0, 5, 16, 64, 100};
            const std::size_t aadLength = round < 5 ? fixed[round] : seed[n % sizeof seed] % 201;
            SCOPED_TRACE(testing::Message() << "aad " << aadLength << ", length " << n);
            const Bytes key = Random(32), nonce = Random(12), aad = Random(aadLength), plain = Random(n);
            const Bytes expected = Reference(key, nonce, aad, plain);
            const auto gcm = VaesGcm::Make(key.data(), aad.data(), aad.size());
            ASSERT_NE(gcm, nullptr);

            Bytes sealed(n + 16);
            ASSERT_TRUE(gcm->Seal(nonce.data(), plain.data(), sealed.data(), n, sealed.data() + n));
            ASSERT_EQ(sealed, expected);

            Bytes opened(n);
            ASSERT_TRUE(gcm->Open(nonce.data(), sealed.data(), opened.data(), n, sealed.data() + n));
            ASSERT_EQ(opened, plain);
        }
    }
}

TEST_F(VaesGcmTest, WorksInPlace) {
    for (std::size_t n : {0u, 31u, 256u, 1000u, 70000u}) {
        const Bytes key = Random(32), nonce = Random(12), aad = Random(64), plain = Random(n);
        const auto gcm = VaesGcm::Make(key.data(), aad.data(), aad.size());
        ASSERT_NE(gcm, nullptr);
        Bytes buffer = plain;
        std::uint8_t tag[16];
        ASSERT_TRUE(gcm->Seal(nonce.data(), buffer.data(), buffer.data(), n, tag));
        Bytes sealed = buffer;
        sealed.insert(sealed.end(), tag, tag + 16);
        EXPECT_EQ(sealed, Reference(key, nonce, aad, plain)) << n;
        EXPECT_TRUE(gcm->Open(nonce.data(), buffer.data(), buffer.data(), n, tag)) << n;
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
        const auto gcm = VaesGcm::Make(key.data(), gAad.data(), c.aadLength);
        ASSERT_NE(gcm, nullptr);

        ASSERT_TRUE(gcm->Seal(gNonce.data(), gIn.data(), gOut.data(), c.n, gTag.data()));
        Bytes sealed(gOut.data(), gOut.data() + c.n);
        sealed.insert(sealed.end(), gTag.data(), gTag.data() + 16);
        ASSERT_EQ(sealed, expected);

        // Opened out of place, then in place.
        ASSERT_TRUE(gcm->Open(gNonce.data(), gOut.data(), gIn.data(), c.n, gTag.data()));
        EXPECT_EQ(Bytes(gIn.data(), gIn.data() + c.n), plain);
        ASSERT_TRUE(gcm->Open(gNonce.data(), gOut.data(), gOut.data(), c.n, gTag.data()));
        EXPECT_EQ(Bytes(gOut.data(), gOut.data() + c.n), plain);

        // A wrong tag: the output is wiped, and only the output.
        if (c.n > 0) std::memcpy(gIn.data(), expected.data(), c.n);
        gTag.data()[15] ^= 0x01;
        EXPECT_FALSE(gcm->Open(gNonce.data(), gIn.data(), gIn.data(), c.n, gTag.data()));
        EXPECT_EQ(Bytes(gIn.data(), gIn.data() + c.n), Bytes(c.n, 0));
    }
}

// Any changed bit, in the ciphertext, the tag, the nonce or the associated
// data, fails, and the output holds no plaintext afterwards.
TEST_F(VaesGcmTest, RefusesAnyChangeAndLeavesNoPlaintext) {
    const std::size_t n = 1000;
    const Bytes key = Random(32), nonce = Random(12), aad = Random(64), plain = Random(n);
    const auto gcm = VaesGcm::Make(key.data(), aad.data(), aad.size());
    ASSERT_NE(gcm, nullptr);
    Bytes sealed(n + 16);
    ASSERT_TRUE(gcm->Seal(nonce.data(), plain.data(), sealed.data(), n, sealed.data() + n));

    for (std::size_t flip : {std::size_t{0}, std::size_t{255}, std::size_t{256}, n - 1, n, n + 15}) {
        Bytes damaged = sealed;
        damaged[flip] ^= 0x01;
        Bytes opened(n, 0xAA);
        EXPECT_FALSE(gcm->Open(nonce.data(), damaged.data(), opened.data(), n, damaged.data() + n)) << flip;
        EXPECT_EQ(opened, Bytes(n, 0)) << flip;
    }
    Bytes otherNonce = nonce;
    otherNonce[11] ^= 0x80;
    Bytes opened(n);
    EXPECT_FALSE(gcm->Open(otherNonce.data(), sealed.data(), opened.data(), n, sealed.data() + n));
    Bytes otherAad = aad;
    otherAad[63] ^= 0x01;
    const auto other = VaesGcm::Make(key.data(), otherAad.data(), otherAad.size());
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(other->Open(nonce.data(), sealed.data(), opened.data(), n, sealed.data() + n));
    EXPECT_FALSE(gcm->Open(nonce.data(), sealed.data(), opened.data(), n - 1, sealed.data() + n));
}

// ---- Outside known answers: Wycheproof and NIST CAVP (tests/data/vectors) ----

Bytes FromHex(const std::string& hex) {
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

struct Vector {
    std::string id;
    Bytes key, iv, aad, msg, ct, tag;
    bool valid;
};

std::vector<Vector> ReadVectors(const std::string& name) {
    std::ifstream in(std::string(XIULING_TEST_DATA_DIR) + "/vectors/" + name);
    std::vector<Vector> rows;
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        for (std::size_t at = 0;;) {
            const std::size_t tab = line.find('\t', at);
            f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        if (f.size() != 8) {
            ADD_FAILURE() << name << ": " << line;
            continue;
        }
        rows.push_back({f[0], FromHex(f[1]), FromHex(f[2]), FromHex(f[3]), FromHex(f[4]), FromHex(f[5]), FromHex(f[6]),
                        f[7] == "valid"});
    }
    return rows;
}

// libcrypto's GCM opening: the plaintext, or nothing when the tag does not check out.
std::optional<Bytes> ReferenceOpen(const Vector& v) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(v.ct.size() + 16);
    Bytes tag = v.tag;
    int len = 0;
    const bool ok =
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, v.key.data(), v.iv.data()) == 1 &&
        (v.aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, v.aad.data(), static_cast<int>(v.aad.size())) == 1) &&
        (v.ct.empty() || EVP_DecryptUpdate(ctx, out.data(), &len, v.ct.data(), static_cast<int>(v.ct.size())) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx, out.data() + v.ct.size(), &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    out.resize(v.ct.size());
    return out;
}

// Every row through both GCMs: a valid one seals to its ciphertext and tag and
// opens to its message; an invalid one is refused, with no plaintext left.
TEST(OutsideVectorsTest, WycheproofAndNistAnswersHoldForBothGcms) {
    const bool vectored = VectorGcmExpected();
    if (!vectored) std::printf("the vector GCM does not run here: libcrypto's alone is held to the answers\n");
    for (const char* file : {"wycheproof-aes-gcm-256.tsv", "nist-cavp-gcm-256.tsv"}) {
        const std::vector<Vector> rows = ReadVectors(file);
        EXPECT_GT(rows.size(), 40u) << file;
        for (const Vector& v : rows) {
            SCOPED_TRACE(std::string(file) + " " + v.id);
            ASSERT_EQ(v.key.size(), 32u);
            ASSERT_EQ(v.iv.size(), 12u);
            ASSERT_EQ(v.tag.size(), 16u);
            const std::optional<Bytes> opened = ReferenceOpen(v);
            EXPECT_EQ(opened.has_value(), v.valid);
            if (v.valid) {
                Bytes expected = v.ct;
                expected.insert(expected.end(), v.tag.begin(), v.tag.end());
                EXPECT_EQ(Reference(v.key, v.iv, v.aad, v.msg), expected);
                if (opened) {
                    EXPECT_EQ(*opened, v.msg);
                }
            }
            if (!vectored) continue;
            const auto gcm = VaesGcm::Make(v.key.data(), v.aad.data(), v.aad.size());
            ASSERT_NE(gcm, nullptr);
            Bytes out(v.ct.size(), 0xAA);
            EXPECT_EQ(gcm->Open(v.iv.data(), v.ct.data(), out.data(), v.ct.size(), v.tag.data()), v.valid);
            EXPECT_EQ(out, v.valid ? v.msg : Bytes(v.ct.size(), 0));
            if (v.valid) {
                Bytes sealed(v.msg.size());
                std::uint8_t tag[16];
                ASSERT_TRUE(gcm->Seal(v.iv.data(), v.msg.data(), sealed.data(), v.msg.size(), tag));
                EXPECT_EQ(sealed, v.ct);
                EXPECT_EQ(Bytes(tag, tag + 16), v.tag);
            }
        }
    }
}

// ---- Where it may run ----

constexpr std::uint64_t kLeaf1 = (std::uint64_t{(1u << 1) | (1u << 25) | (1u << 27) | (1u << 28)} << 32) | (1u << 24);
constexpr std::uint64_t kLeaf7 =
    (std::uint64_t{(1u << 9) | (1u << 10)} << 32) | (1u << 5) | (1u << 16) | (1u << 30) | (1u << 31);

// OPENSSL_ia32cap is read as libcrypto reads it, so the masks operators use
// for libcrypto turn the vector GCM off too.
TEST(VaesGcmGuardTest, OpensslIa32capMasksItOffAsItDoesLibcrypto) {
    const struct {
        const char* setting;
        std::uint64_t leaf1, leaf7;
        bool allowed;
    } cases[] = {
        {nullptr, kLeaf1, kLeaf7, true},
        {":~0x10000", kLeaf1, kLeaf7, false},              // AVX-512F
        {":~0x20000000000", kLeaf1, kLeaf7, false},        // VAES
        {":~0x40000000000", kLeaf1, kLeaf7, false},        // VPCLMULQDQ
        {":~0x20", kLeaf1, kLeaf7, false},                 // AVX2
        {"~0x200000000000000:~0", kLeaf1, kLeaf7, false},  // AES-NI
        {"~0x1000000:~0", kLeaf1, kLeaf7, false},          // FXSR, and with it everything in XMM registers
        {"~0", kLeaf1, kLeaf7, false},                     // no second word: none of CPUID 7
        {"~0:~0", kLeaf1, kLeaf7, true},
        {":~0x1", kLeaf1, kLeaf7, true},                             // another bit
        {":~0", kLeaf1, kLeaf7 & ~(std::uint64_t{1} << 41), false},  // the processor lacks VAES
        {"0:~0", kLeaf1, kLeaf7, false},                             // a plain first word replaces it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "(unset)");
        EXPECT_EQ(xiuling::sealing::Ia32capAllows(c.setting, c.leaf1, c.leaf7), c.allowed);
    }
}

// The self-test holds the code to a known answer; a mismatch turns it off.
TEST(VaesGcmGuardTest, TheSelfTestRefusesAWrongAnswer) {
    if (!VaesGcm::Available()) GTEST_SKIP() << "this processor lacks VAES, VPCLMULQDQ or AVX-512";
    Bytes key(32), nonce(12), aad(64), plain(1000);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
    for (std::size_t i = 0; i < aad.size(); ++i) aad[i] = static_cast<std::uint8_t>(255 - i);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const Bytes expected = Reference(key, nonce, aad, plain);
    Bytes tag(expected.end() - 16, expected.end());
    EXPECT_TRUE(xiuling::sealing::VaesGcmSelfTest(tag.data()));
    tag[7] ^= 0x20;
    EXPECT_FALSE(xiuling::sealing::VaesGcmSelfTest(tag.data()));
}

// Run as a child of the next test, with the environment it sets.
TEST(VaesGcmProbe, DISABLED_UsableAsExpected) {
    const char* expected = std::getenv("XIULING_EXPECT_VAES");
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(VaesGcm::Usable(), expected[0] == '1');
    const std::uint8_t key[32] = {}, header[64] = {};
    EXPECT_EQ(VaesGcm::Make(key, header, sizeof header) != nullptr, expected[0] == '1');
}

TEST(VaesGcmGuardTest, TurnedOffWithoutRebuildingByOpensslIa32cap) {
    if (!VaesGcm::Usable()) GTEST_SKIP() << "the vector GCM does not run here anyway";
    const struct {
        const char* setting;
        const char* expected;
    } cases[] = {{":~0x10000", "0"}, {":~0x60000000000", "0"}, {":~0x1", "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        const CommandResult o = RunCommand(
            {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=VaesGcmProbe.DISABLED_UsableAsExpected"},
            "", [&] {
                setenv("OPENSSL_ia32cap", c.setting, 1);
                setenv("XIULING_EXPECT_VAES", c.expected, 1);
            });
        EXPECT_EQ(o.status, 0) << o.out;
    }
}

// Past GCM's limit for one nonce the counter would wrap onto the tag's
// keystream: refused before a byte is read or written.
TEST_F(VaesGcmTest, RefusesMoreThanOneNonceMayCover) {
    const Bytes key = Random(32), nonce = Random(12);
    const auto gcm = VaesGcm::Make(key.data(), nullptr, 0);
    ASSERT_NE(gcm, nullptr);
    GuardedBytes nothing(0);
    std::uint8_t tag[16] = {};
    ASSERT_NE(nothing.data(), nullptr);
    EXPECT_FALSE(gcm->Seal(nonce.data(), nothing.data(), nothing.data(), VaesGcm::kMaxBytes + 1, tag));
    EXPECT_FALSE(gcm->Open(nonce.data(), nothing.data(), nothing.data(), VaesGcm::kMaxBytes + 1, tag));
}

}  // namespace
