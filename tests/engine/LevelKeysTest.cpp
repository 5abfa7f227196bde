// The levels of version 3: each level's key opens its level and the ones
// below, and nothing else; a file opens under one key only.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FileFormat.h"
#include "Sealing.h"
#include "SessionKeysFor.h"
#include "Stream.h"
#include "TestSupport.h"
#include "VersionTwo.h"

using namespace testing_support;
namespace fmt = xiuling::format;
using Fault = xiuling::Fault;

namespace {

constexpr char kBase[] = "a base key of this test";

xiuling::StreamJob JobWith(const xiuling::SessionKeys& keys) {
    xiuling::StreamJob job;
    job.keys = &keys;
    job.tuning.chunkShift = 10;
    return job;
}

Fault Open(const std::string& from, const std::string& to, const xiuling::SessionKeys& keys) {
    return xiuling::OpenStream(from.c_str(), to.c_str(), JobWith(keys)).fault;
}

// The plaintext of `from` given on a pipe, the stream's other way of reading a file, written to `to`.
std::optional<std::string> PipeOpen(const std::string& from, const std::string& to, const xiuling::SessionKeys& keys) {
    bool opened = false;
    {
        const FedPipe in(ReadFile(from));
        opened = xiuling::OpenStream(xiuling::FilePlace::Stream(in.ReadEnd()), to.c_str(), JobWith(keys)).Ok();
    }
    return TakeOpened(opened, to);
}

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15]};
    return out;
}

// The four keys of the frozen files' base key text, as computed apart from
// the engine (the argon2 command, Python's HKDF) for docs/FORMAT.md.
TEST(LevelKeysTest, TheLevelKeysAreTheFormatsOwn) {
    const char* expected[] = {
        "8a5eb9ef5c48dfdeb4c405524bed7b067c09935c9d2d8df7983032d8f34ca795",
        "794d5d3b79dba295af02631edee06cd138c4a31d37aa6b7a88968faaf978aab6",
        "562ab7222c8180623a0accf2fa278ac99df22bb6d625fd464d56bb06d42fd61e",
        "0f5c49d4d7a7f4e563032c074f653e2374226d7dea80ff9a02b419a484248a21",
    };
    const xiuling::SessionKeys& keys = KeysFor("frozen key of format version 3", 3);
    for (int level = 0; level <= 3; ++level) {
        std::uint8_t key[fmt::kLevelKeySize];
        ASSERT_TRUE(keys.LevelKey(level, key));
        EXPECT_EQ(Hex(key, sizeof key), expected[level]) << "K" << level;
    }
}

// A file sealed at level L opens for sessions at L and above (and, at level
// 0, for everyone), from a file and from a pipe, and for no lower session: each level has
// a key of its own, and a session holds its own level's and the lower ones'.
TEST(LevelKeysTest, AFileOpensForItsLevelAndTheLevelsAboveOnly) {
    TempDir dir;
    WriteFile(dir / "plain", "levelled");
    for (std::int64_t sealedAt = 0; sealedAt <= 3; ++sealedAt) {
        const std::string sealed = dir / ("at" + std::to_string(sealedAt));
        ASSERT_TRUE(xiuling::SealStream((dir / "plain").c_str(), sealed.c_str(), JobWith(KeysFor(kBase, sealedAt))).Ok());
        ASSERT_EQ(ReadFile(sealed)[fmt::kOffVersion], fmt::kVersion3);
        ASSERT_EQ(ReadFile(sealed)[fmt::kOffLevel], static_cast<char>(sealedAt));
        for (const std::int64_t inForce : {-1, 0, 1, 2, 3, 5}) {
            SCOPED_TRACE(testing::Message() << "sealed at " << sealedAt << ", opened at " << inForce);
            const bool opens = sealedAt == 0 || sealedAt <= inForce;
            EXPECT_EQ(Open(sealed, dir / "out", KeysFor(kBase, inForce)), opens ? Fault::None : Fault::LevelTooHigh);
            EXPECT_EQ(PipeOpen(sealed, dir / "piped", KeysFor(kBase, inForce)),
                      opens ? std::optional<std::string>("levelled") : std::nullopt);
        }
    }
}

// A session is what its keys are: one that holds only K1 does not open a
// level-2 file, whatever level it claims; one that claims level 3 with K1 for
// its key derives keys that are no file's, and is refused by the commitment
// before any chunk is tried.
TEST(LevelKeysTest, ASessionOpensNothingAboveTheKeyItHolds) {
    TempDir dir;
    WriteFile(dir / "plain", "levelled");
    for (int level = 0; level <= 3; ++level)
        ASSERT_TRUE(xiuling::SealStream((dir / "plain").c_str(), (dir / ("at" + std::to_string(level))).c_str(),
                                        JobWith(KeysFor(kBase, level)))
                        .Ok());
    std::uint8_t k1[fmt::kLevelKeySize];
    ASSERT_TRUE(KeysFor(kBase, 3).LevelKey(1, k1));
    const auto holdsK1 = xiuling::SessionKeys::FromLevelKey(1, k1);
    const auto claimsMore = xiuling::SessionKeys::FromLevelKey(3, k1);  // K1 taken for K3
    ASSERT_TRUE(holdsK1 && claimsMore);
    std::uint8_t none[fmt::kLevelKeySize];
    EXPECT_FALSE(holdsK1->LevelKey(2, none));
    const struct {
        const xiuling::SessionKeys& keys;
        int level;
        Fault fault;
    } cases[] = {
        {*holdsK1, 0, Fault::None},
        {*holdsK1, 1, Fault::None},
        {*holdsK1, 2, Fault::LevelTooHigh},
        {*holdsK1, 3, Fault::LevelTooHigh},
        {*claimsMore, 0, Fault::KeyOrContent},
        {*claimsMore, 1, Fault::KeyOrContent},
        {*claimsMore, 2, Fault::KeyOrContent},
        {*claimsMore, 3, Fault::KeyOrContent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "key level " << c.keys.KeyLevel() << ", file at " << c.level);
        EXPECT_EQ(Open(dir / ("at" + std::to_string(c.level)), dir / "out", c.keys), c.fault);
    }
}

// The header of a version 3 file at `level` whose commitment is `commitment`,
// with every chunk sealed under the true file key of its level and salt.
std::string SealWithCommitment(const std::string& plain, const xiuling::SessionKeys& keys, int level,
                               const std::uint8_t* commitment) {
    using namespace xiuling::sealing;
    Header h;
    CipherKey key;
    if (!PrepareLevelKeyedFile(keys, level, h, key)) return {};
    h.chunkShift = 10;
    if (commitment != nullptr) std::memcpy(h.commitment, commitment, sizeof h.commitment);
    return SealChunksUnder(h, key, ChunksOf(plain, 10));
}

// A file whose commitment is not its key's is refused even where every tag
// checks out: GCM alone commits to no key, so one such file could open under
// two keys to two plaintexts. Opening and checking refuse it, from a file and a pipe.
TEST(LevelKeysTest, AWrongCommitmentIsRefusedThoughEveryTagChecksOut) {
    TempDir dir;
    const std::string plain = RandomBytes(3000, 3);
    const xiuling::SessionKeys& keys = KeysFor(kBase, 2);
    const std::string honest = SealWithCommitment(plain, keys, 2, nullptr);
    WriteFile(dir / "honest", honest);
    ASSERT_EQ(Open(dir / "honest", dir / "out", keys), Fault::None);
    ASSERT_EQ(ReadFile(dir / "out"), plain);

    std::uint8_t other[fmt::kCommitmentSize];
    ASSERT_EQ(RAND_bytes(other, sizeof other), 1);
    WriteFile(dir / "forged", SealWithCommitment(plain, keys, 2, other));
    std::remove((dir / "out").c_str());
    const xiuling::StreamOutcome o = xiuling::VerifyStream((dir / "forged").c_str(), JobWith(keys));
    EXPECT_EQ(o.fault, Fault::KeyOrContent);
    EXPECT_EQ(o.chunk, 0u);
    EXPECT_EQ(Open(dir / "forged", dir / "out", keys), Fault::KeyOrContent);
    EXPECT_FALSE(Exists(dir / "out"));
    EXPECT_EQ(PipeOpen(dir / "forged", dir / "out", keys), std::nullopt);
    const FedPipe in(ReadFile(dir / "forged"));
    EXPECT_EQ(xiuling::VerifyStream(xiuling::FilePlace::Stream(in.ReadEnd()), JobWith(keys)).fault, Fault::KeyOrContent);
}

// The level keys depend on the base key text alone: two installations that
// share a base key (two runs, each stretching it anew) open each other's files
// at every level, and another base key opens none of them.
TEST(LevelKeysTest, InstallationsSharingABaseKeyOpenEachOthersFiles) {
    TempDir dir;
    WriteFile(dir / "plain", "moved between installations");
    for (int level = 0; level <= 3; ++level) {
        SCOPED_TRACE(level);
        xiuling::sealing::ForgetKeptKeys();  // one installation's run
        const auto here = xiuling::SessionKeys::FromBaseKey(kBase, level);
        ASSERT_TRUE(here);
        ASSERT_TRUE(xiuling::SealStream((dir / "plain").c_str(), (dir / "sealed").c_str(), JobWith(*here)).Ok());
        xiuling::sealing::ForgetKeptKeys();  // the other's
        const auto there = xiuling::SessionKeys::FromBaseKey(kBase, level);
        ASSERT_TRUE(there);
        EXPECT_EQ(Open(dir / "sealed", dir / "out", *there), Fault::None);
        EXPECT_EQ(ReadFile(dir / "out"), "moved between installations");
        EXPECT_EQ(Open(dir / "sealed", dir / "out", KeysFor("another base key", 3)), Fault::KeyOrContent);
    }
}

}  // namespace

namespace {

// HKDF-SHA256 as libcrypto's own EVP_KDF computes it.
std::vector<std::uint8_t> LibcryptoHkdf(const std::vector<std::uint8_t>& ikm, const std::vector<std::uint8_t>* salt,
                                        const std::string& info, std::size_t size) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA256";
    std::vector<OSSL_PARAM> params{
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size())};
    if (salt != nullptr)
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt->data()),
                                                           salt->size()));
    params.push_back(OSSL_PARAM_construct_end());
    std::vector<std::uint8_t> out(size);
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params.data()) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return ok ? out : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> Drawn(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    if (n > 0) {
        EXPECT_EQ(RAND_bytes(bytes.data(), static_cast<int>(n)), 1);
    }
    return bytes;
}

}  // namespace

// The engine's HKDF (HMAC over libcrypto's, one context a thread) gives what libcrypto's HKDF gives, for every
// shape of salt (none, short, a block's length and longer, which HMAC hashes first), info and length, from
// several threads at once; lengths RFC 5869 has no room for are refused.
TEST(HkdfTest, AgreesWithLibcryptosHkdf) {
    const auto check = [](int round) {
        for (const std::size_t saltSize :
             {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{64}, std::size_t{65}}) {
            for (const std::size_t infoSize : {std::size_t{0}, std::size_t{19}, std::size_t{100}}) {
                for (const std::size_t size : {std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{33},
                                               std::size_t{64}, std::size_t{100}, std::size_t{255 * 32}}) {
                    const std::vector<std::uint8_t> ikm = Drawn(32), salt = Drawn(saltSize);
                    const std::vector<std::uint8_t> infoBytes = Drawn(infoSize);
                    const std::string info(infoBytes.begin(), infoBytes.end());
                    // No salt at all, or an empty one (as HMAC pads its key, both are a block of zeros); libcrypto
                    // takes either as no salt given.
                    const bool none = saltSize == 0 && round % 2 == 0;
                    const std::uint8_t anywhere = 0;
                    const std::uint8_t* saltAt = none ? nullptr : saltSize == 0 ? &anywhere : salt.data();
                    std::vector<std::uint8_t> ours(size);
                    ASSERT_TRUE(xiuling::sealing::Hkdf(ikm.data(), saltAt, salt.size(), info.data(), info.size(),
                                                       ours.data(), ours.size()));
                    EXPECT_EQ(ours, LibcryptoHkdf(ikm, saltSize == 0 ? nullptr : &salt, info, size))
                        << "salt " << saltSize << ", info " << infoSize << ", length " << size;
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(check, t);
    for (std::thread& thread : threads) thread.join();
    std::uint8_t out[32];
    const std::uint8_t ikm[32] = {};
    EXPECT_FALSE(xiuling::sealing::Hkdf(ikm, nullptr, 0, "", 0, out, 0));
    std::vector<std::uint8_t> tooLong(255 * 32 + 1);
    EXPECT_FALSE(xiuling::sealing::Hkdf(ikm, nullptr, 0, "", 0, tooLong.data(), tooLong.size()));
}
