#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FileFormat.h"
#include "Sealing.h"
#include "SealingTesting.h"
#include "SessionKeysFor.h"
#include "Stream.h"
#include "TEncode.h"
#include "TestSupport.h"
#include "VaesGcm.h"
#include "VersionOne.h"

using namespace testing_support;
namespace fmt = xiuling::format;

namespace {

// Chunks of 1 KiB: a few KiB, as the user file is, make a file of several.
constexpr std::int64_t kChunk = std::int64_t{1} << 10;

// Cheap key derivation keeps the suite fast; the header records what was used.
xiuling::Tuning FastTuning(unsigned chunkShift = 10) {
    xiuling::Tuning t;
    t.kdf = {4, 8, 1};
    t.chunkShift = chunkShift;
    return t;
}

void Prepare(TEncode& e, std::int64_t level, const char* key) {
    e.Level = level;
    e.Mode = 31;
    // Clearing the whole array first removes the tail of a longer earlier key, and copying at most
    // size - 1 bytes leaves the last byte zero. The key is therefore terminated, and a text too
    // long for the field is cut.
    std::memset(e.Key, 0, sizeof e.Key);
    std::strncpy(e.Key, key, sizeof e.Key - 1);
}

bool Encrypt(TEncode& e, const std::string& plain, const std::string& path, std::int64_t level = 0,
             const char* key = "base key") {
    // The fields must be set before enciphering, which reads them. The && chain skips the save
    // when enciphering fails, so true means that a complete file was written.
    Prepare(e, level, key);
    e.SetCheckTop();
    return e.RunEnCodeTo(plain.data(), static_cast<std::int64_t>(plain.size())) && e.SaveToFile(path.c_str());
}

// Returns nullopt when either loading or deciphering is refused, which keeps a refusal distinct
// from a file that holds an empty plaintext. The result is a copy, so it can be compared after the
// engine has moved on.
std::optional<std::string> Decrypt(TEncode& e, const std::string& path, std::int64_t level = 0, const char* key = "base key") {
    Prepare(e, level, key);
    if (!e.LoadToFile(path.c_str()) || !e.DiEncode2()) {
        // Each refusal met through this helper also checks that no partial plaintext is left in
        // the engine. EXPECT is used because a fatal ASSERT cannot return from a function with a
        // result.
        EXPECT_EQ(e.Data, nullptr);
        EXPECT_EQ(e.Size, 0);
        return std::nullopt;
    }
    return std::string(e.Data, static_cast<std::size_t>(e.Size));
}

class TEncodeTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so tuning, keys and files from one test do
    // not reach the next.
    void SetUp() override { engine.SetTuning(FastTuning()); }
    TempDir dir;
    TEncode engine;
};

TEST_F(TEncodeTest, RoundTripsEverySizeAroundChunkBoundaries) {
    for (std::int64_t size : {std::int64_t{0}, std::int64_t{1}, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 7,
                              std::int64_t{1} << 20}) {  // the last read header first, being over 1 MiB sealed
        SCOPED_TRACE(size);
        const std::string plain = RandomBytes(static_cast<std::size_t>(size), static_cast<unsigned>(size));
        ASSERT_TRUE(Encrypt(engine, plain, dir / "f"));
        EXPECT_EQ(Decrypt(engine, dir / "f"), plain);
    }
}

// The vector GCM and libcrypto's are one cipher: each opens what the other sealed.
TEST_F(TEncodeTest, FilesSealedByEitherGcmOpenWithTheOther) {
    if (!xiuling::sealing::VaesGcm::Available()) GTEST_SKIP() << "this processor has only libcrypto's GCM";
    for (bool allowed : {true, false}) {
        xiuling::sealing::CipherKey key{};
        const std::uint8_t header[fmt::kHeaderSizeV2] = {};
        xiuling::sealing::AllowVaesGcm(allowed);
        EXPECT_EQ(xiuling::sealing::ChunkCipher(key, true, header, sizeof header).Vectored(), allowed);
    }
    engine.SetTuning(FastTuning(10));
    for (bool sealFast : {true, false}) {
        for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{1024}, std::size_t{1024 * 9 + 300}}) {
            SCOPED_TRACE(testing::Message() << (sealFast ? "vector seals" : "libcrypto seals") << ", " << size);
            const std::string plain = RandomBytes(size, static_cast<unsigned>(size));
            xiuling::sealing::AllowVaesGcm(sealFast);
            const bool sealed = Encrypt(engine, plain, dir / "f");
            xiuling::sealing::AllowVaesGcm(!sealFast);
            const std::optional<std::string> opened = Decrypt(engine, dir / "f");
            xiuling::sealing::AllowVaesGcm(true);
            ASSERT_TRUE(sealed);
            EXPECT_EQ(opened, plain);
        }
    }
}

TEST_F(TEncodeTest, SamePlaintextTwiceGivesDifferentFilesThatBothDecipher) {
    const std::string plain = "the same bytes";
    ASSERT_TRUE(Encrypt(engine, plain, dir / "a"));
    ASSERT_TRUE(Encrypt(engine, plain, dir / "b"));
    EXPECT_NE(ReadFile(dir / "a"), ReadFile(dir / "b"));
    EXPECT_EQ(Decrypt(engine, dir / "a"), plain);
    EXPECT_EQ(Decrypt(engine, dir / "b"), plain);
}

// Level 0 is for everyone, even a record whose level byte reads below 0.
TEST_F(TEncodeTest, HigherLevelsOpenLowerLevelFilesButNeverTheReverse) {
    for (std::int64_t sealed = -1; sealed <= 3; ++sealed) {
        ASSERT_TRUE(Encrypt(engine, "secret", dir / "f", sealed));
        for (std::int64_t opening : {-128, -1, 0, 1, 2, 3, 127}) {
            SCOPED_TRACE(testing::Message() << "sealed at " << sealed << ", opened at " << opening);
            const auto plain = Decrypt(engine, dir / "f", opening);
            // For example, a file sealed at 2 opens at 2, 3 and 127 but not at 1. One sealed at -1
            // is refused at -128, while one sealed at 0 opens even there.
            if (sealed <= opening || sealed == 0)
                EXPECT_EQ(plain, "secret");
            else
                EXPECT_EQ(plain, std::nullopt);
        }
    }
}

TEST_F(TEncodeTest, KeyMustMatchExactly) {
    ASSERT_TRUE(Encrypt(engine, "secret", dir / "f", 0, "Key-1"));
    // The wrong keys differ in the last character, in case, by a trailing space, by being empty
    // and by being one character short, so neither a prefix match nor a case-blind one would pass.
    // The file is sealed at level 0, which keeps the level from causing the refusal.
    for (const char* wrong : {"Key-2", "key-1", "Key-1 ", "", "Key-"}) {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(Decrypt(engine, dir / "f", 3, wrong), std::nullopt);
    }
    EXPECT_EQ(Decrypt(engine, dir / "f", 0, "Key-1"), "secret");

    // The empty text and a full 39-character text are keys like any other.
    for (const char* key : {"", "123456789012345678901234567890123456789"}) {
        ASSERT_TRUE(Encrypt(engine, "x", dir / "g", 0, key));
        EXPECT_EQ(Decrypt(engine, dir / "g", 0, key), "x");
    }
}

// What counts is the key and level at the time of RunEnCodeTo and DiEncode2,
// whatever they were when the operation was prepared.
TEST_F(TEncodeTest, FieldsChangedAfterPreparingAreHonoured) {
    Prepare(engine, 0, "first key");
    ASSERT_TRUE(engine.SetCheckTop());
    std::strcpy(engine.Key, "second key");
    engine.Level = 2;
    ASSERT_TRUE(engine.RunEnCodeTo("data", 4));
    ASSERT_TRUE(engine.SaveToFile((dir / "f").c_str()));
    // The two refusals separate the causes. Level 3 is high enough, so the first key must be what
    // fails; then the key is right, so level 1 must be too low for a file sealed at 2.
    EXPECT_EQ(Decrypt(engine, dir / "f", 3, "first key"), std::nullopt);
    EXPECT_EQ(Decrypt(engine, dir / "f", 1, "second key"), std::nullopt);

    Prepare(engine, 0, "second key");  // level too low when loading, raised before deciphering
    // Loading succeeds although level 0 is below the recorded 2, because the level is enforced
    // when deciphering.
    ASSERT_TRUE(engine.LoadToFile((dir / "f").c_str()));
    engine.Level = 2;
    ASSERT_TRUE(engine.DiEncode2());
    EXPECT_EQ(std::string(engine.Data, 4), "data");

    Prepare(engine, 3, "wrong key");  // key mended between loading and deciphering
    ASSERT_TRUE(engine.LoadToFile((dir / "f").c_str()));
    std::strcpy(engine.Key, "second key");
    EXPECT_TRUE(engine.DiEncode2());

    Prepare(engine, 0, "second key");  // no SetCheckTop at all
    ASSERT_TRUE(engine.RunEnCodeTo("more", 4));
    ASSERT_TRUE(engine.SaveToFile((dir / "g").c_str()));
    EXPECT_EQ(Decrypt(engine, dir / "g", 0, "second key"), "more");
}

// Whatever the order of calls, every sealed file gets a salt (and so a key and
// nonces) of its own: two files never share a key stream. Files of one run
// share the master key's salt, so that they open with one derivation.
TEST_F(TEncodeTest, EverySealedFileHasASaltOfItsOwnWhateverCameBefore) {
    const std::string plain = RandomBytes(5000);
    // ASSERT macros need a function returning void and leave only this lambda. After a failed seal
    // the test goes on, and the failure is still recorded.
    const auto seal = [&](const std::string& name) {
        ASSERT_TRUE(engine.RunEnCodeTo(plain.data(), static_cast<std::int64_t>(plain.size())));
        ASSERT_TRUE(engine.SaveToFile((dir / name).c_str()));
    };
    Prepare(engine, 0, "base key");
    ASSERT_TRUE(Encrypt(engine, plain, dir / "a"));
    ASSERT_TRUE(engine.LoadToFile((dir / "a").c_str()));  // loaded, never deciphered
    seal("after-load");
    ASSERT_TRUE(engine.LoadToFile((dir / "a").c_str()));
    ASSERT_TRUE(engine.DiEncode2());
    seal("after-open");
    ASSERT_TRUE(engine.SetCheckTop());  // prepared, then "cancelled"
    ASSERT_TRUE(engine.LoadToFile((dir / "a").c_str()));
    seal("after-cancel");
    ASSERT_TRUE(engine.SetCheckTop());
    seal("twice-1");
    seal("twice-2");  // no SetCheckTop between two seals

    // Sets drop duplicates, so their final sizes count the distinct values among the six files.
    std::set<std::string> masterSalts, fileSalts, bodies;
    for (const char* name : {"a", "after-load", "after-open", "after-cancel", "twice-1", "twice-2"}) {
        SCOPED_TRACE(name);
        const std::string file = ReadFile(dir / name);
        masterSalts.insert(file.substr(fmt::kV2OffKdfSalt, fmt::kSaltSize));
        fileSalts.insert(file.substr(fmt::kV2OffFileSalt, fmt::kSaltSize));
        // All six files hold the same plaintext under the same key text, so two equal bodies here
        // would mean that a key stream had been used twice.
        bodies.insert(file.substr(fmt::kHeaderSizeV2, 1024));
        EXPECT_EQ(Decrypt(engine, dir / name), plain);
    }
    EXPECT_EQ(masterSalts.size(), 1u);
    EXPECT_EQ(fileSalts.size(), 6u);
    EXPECT_EQ(bodies.size(), 6u);
}

TEST_F(TEncodeTest, EnciphersInPlaceInItsOwnBuffer) {
    const std::string plain = RandomBytes(3 * kChunk + 11);
    Prepare(engine, 1, "base key");
    engine.SetCheckTop();
    // The plaintext is written straight into memory owned by the engine. The later call must pass
    // this same pointer and the same length that was asked for.
    char* room = engine.PlainBuffer(static_cast<std::int64_t>(plain.size()));
    ASSERT_NE(room, nullptr);
    std::memcpy(room, plain.data(), plain.size());
    ASSERT_TRUE(engine.RunEnCodeTo(room, static_cast<std::int64_t>(plain.size())));
    ASSERT_TRUE(engine.SaveToFile((dir / "f").c_str()));
    EXPECT_EQ(Decrypt(engine, dir / "f", 1), plain);

    // Room handed out but not used: an ordinary buffer works as ever.
    ASSERT_NE(engine.PlainBuffer(5), nullptr);
    ASSERT_TRUE(Encrypt(engine, "other", dir / "g"));
    EXPECT_EQ(Decrypt(engine, dir / "g"), "other");

    // A length other than the room's, or a pointer inside it but not at its start, is refused.
    room = engine.PlainBuffer(10);
    ASSERT_NE(room, nullptr);
    EXPECT_FALSE(engine.RunEnCodeTo(room, 9));
    room = engine.PlainBuffer(10);
    // One byte in with 9 bytes left still ends exactly at the end of the 10-byte room, so the
    // refusal is due to the starting point and not to an overrun. The room is requested afresh so
    // that the earlier refusal has no part in it.
    EXPECT_FALSE(engine.RunEnCodeTo(room + 1, 9));
    EXPECT_EQ(engine.PlainBuffer(-1), nullptr);
}

TEST_F(TEncodeTest, OnlyModeThirtyOneWorks) {
    ASSERT_TRUE(Encrypt(engine, "secret", dir / "f"));
    Prepare(engine, 0, "base key");
    // Mode is checked by each operation when it is called, not just once. The test therefore
    // spoils it before preparing, between loading and deciphering, and between enciphering and
    // saving.
    engine.Mode = 30;
    EXPECT_FALSE(engine.SetCheckTop());
    EXPECT_FALSE(engine.RunEnCodeTo("x", 1));
    EXPECT_FALSE(engine.LoadToFile((dir / "f").c_str()));
    engine.Mode = 31;
    ASSERT_TRUE(engine.LoadToFile((dir / "f").c_str()));
    engine.Mode = 0;
    EXPECT_FALSE(engine.DiEncode2());
    engine.Mode = 31;
    ASSERT_TRUE(engine.RunEnCodeTo("x", 1));
    engine.Mode = -31;
    EXPECT_FALSE(engine.SaveToFile((dir / "g").c_str()));
    EXPECT_FALSE(Exists(dir / "g"));
}

TEST_F(TEncodeTest, KeyWithoutTerminatorIsRefused) {
    ASSERT_TRUE(Encrypt(engine, "secret", dir / "f"));
    Prepare(engine, 0, "");
    // Fills the array to its last byte, leaving no zero to end the text; reading it as a C string
    // would run past the field.
    std::memset(engine.Key, 'k', sizeof engine.Key);
    EXPECT_FALSE(engine.SetCheckTop());
    EXPECT_FALSE(engine.RunEnCodeTo("x", 1));
    // Loading does not depend on the key, so it still succeeds and the refusal comes with
    // deciphering.
    ASSERT_TRUE(engine.LoadToFile((dir / "f").c_str()));
    EXPECT_FALSE(engine.DiEncode2());
}

TEST_F(TEncodeTest, SaveWithoutCipheringFirstFailsAndWritesNothing) {
    Prepare(engine, 0, "k");
    EXPECT_FALSE(engine.SaveToFile((dir / "f").c_str()));
    ASSERT_TRUE(engine.RunEnCodeTo("x", 1));
    ASSERT_TRUE(engine.SaveToFile((dir / "f").c_str()));
    EXPECT_FALSE(engine.SaveToFile((dir / "g").c_str()));  // the ciphertext went with the first save
    // Listing the folder also shows that neither refused save left a file behind under another
    // name.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"f"});
}

int gDerivations = 0;

// The user file has only ever been sealed in versions 1 and 2: a file of
// version 3, which the stream seals under level keys, is refused on loading
// as a version this engine does not open, read whole or by its header first,
// before any key is derived and even where its key text's level keys would
// open it. The engine then holds nothing.
TEST_F(TEncodeTest, AFileOfVersionThreeIsRefusedOnLoadingBeforeAnyKeyIsDerived) {
    const xiuling::SessionKeys& keys = KeysFor("base key", 3);  // stretched before anything is counted
    const struct {
        const char* what;
        std::size_t bytes;
    } cases[] = {
        {"empty", 0},
        {"a few KiB, read whole", 3000},
        {"over a MiB, its header read first", (std::size_t{1} << 20) + 5},
    };
    xiuling::sealing::SetDerivationHookForTesting([] { ++gDerivations; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(dir / "plain", RandomBytes(c.bytes));
        xiuling::StreamJob job;
        job.keys = &keys;
        job.tuning.chunkShift = 10;
        ASSERT_TRUE(xiuling::SealStream((dir / "plain").c_str(), (dir / "sealed").c_str(), job).Ok());
        ASSERT_TRUE(xiuling::VerifyStream((dir / "sealed").c_str(), job).Ok());
        gDerivations = 0;
        Prepare(engine, 3, "base key");
        EXPECT_FALSE(engine.LoadToFile((dir / "sealed").c_str()));
        EXPECT_EQ(engine.LastFault(), xiuling::Fault::UnsupportedVersion);
        EXPECT_EQ(engine.LoadedLevel(), 0);
        EXPECT_FALSE(engine.DiEncode2());  // nothing loaded
        EXPECT_EQ(engine.LastFault(), xiuling::Fault::Unusable);
        const int fd = open((dir / "sealed").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(engine.LoadFromDescriptor(fd));
        close(fd);
        EXPECT_EQ(engine.LastFault(), xiuling::Fault::UnsupportedVersion);
        EXPECT_EQ(engine.Data, nullptr);
        EXPECT_EQ(engine.Size, 0);
        EXPECT_EQ(gDerivations, 0);
    }
    xiuling::sealing::SetDerivationHookForTesting(nullptr);
}

// Small chunks so that a few KiB make a file of several chunks; files of
// every version, the first made as it was written (VersionOne.h), the third
// by the stream, as files are sealed now, and opened by the stream too: the
// whole-file engine opens versions 1 and 2 only.
class TamperTest : public TEncodeTest, public ::testing::WithParamInterface<std::uint16_t> {
protected:
    static constexpr std::size_t kSmallChunk = 1024;
    // That is 3572 bytes. The short last chunk matters to the tests below: only chunks 0 to 2 can
    // be cut or swapped as blocks of kSmallChunk bytes.
    static constexpr std::size_t kLength = 3 * kSmallChunk + 500;  // four chunks, the last one short
    static constexpr std::size_t kChunks = 4;

    void SetUp() override {
        engine.SetTuning(FastTuning(10));
        plain = RandomBytes(kLength);
        if (GetParam() == fmt::kVersion1) {
            WriteFile(dir / "good", SealVersionOne(plain, "base key", 2, 10));
        } else if (GetParam() == fmt::kVersion3) {
            WriteFile(dir / "plain", plain);
            xiuling::StreamJob job;
            job.keys = &KeysFor("base key", 2);
            job.tuning.chunkShift = 10;
            ASSERT_TRUE(xiuling::SealStream((dir / "plain").c_str(), (dir / "good").c_str(), job).Ok());
            std::remove((dir / "plain").c_str());
        } else {
            ASSERT_TRUE(Encrypt(engine, plain, dir / "good", 2));
        }
        good = ReadFile(dir / "good");
        shape.version = GetParam();
        shape.chunkShift = 10;
        shape.length = kLength;
        ASSERT_EQ(good.size(), xiuling::sealing::FileSizeFor(shape));
        ASSERT_EQ(Open(dir / "good", 2), plain);
    }

    // The plaintext of `path` at `level` as the reader of this version opens it: the whole-file engine, or for
    // version 3 the stream, which writes nothing where it refuses.
    std::optional<std::string> Open(const std::string& path, std::int64_t level) {
        if (!V3()) return Decrypt(engine, path, level);
        xiuling::StreamJob job;
        job.keys = &KeysFor("base key", level);
        return TakeOpened(xiuling::OpenStream(path.c_str(), (dir / "out").c_str(), job).Ok(), dir / "out");
    }

    // Whether the reader refuses the bytes, at a level that would open the original.
    bool Refused(const std::string& bytes, std::int64_t level = 3) {
        WriteFile(dir / "bad", bytes);
        return !Open(dir / "bad", level).has_value();
    }

    static std::string Flip(std::string s, std::size_t at) {
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    }
    static std::string SetByte(std::string s, std::size_t at, std::uint8_t v) {
        s[at] = static_cast<char>(v);
        return s;
    }
    static std::string WithU32(std::string s, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
        return s;
    }
    bool V1() const { return GetParam() == fmt::kVersion1; }
    bool V3() const { return GetParam() == fmt::kVersion3; }
    std::size_t HeaderSize() const { return xiuling::sealing::HeaderSize(shape); }
    std::size_t ChunkAt(std::size_t i) const { return xiuling::sealing::ChunkOffset(shape, i); }
    std::size_t TagAt(std::size_t i) const { return xiuling::sealing::TagOffset(shape, i); }
    std::size_t KdfR() const { return V1() ? fmt::kOffKdfR : fmt::kV2OffKdfR; }

    std::string plain;
    std::string good;
    xiuling::sealing::Header shape;
};

INSTANTIATE_TEST_SUITE_P(, TamperTest, ::testing::Values(fmt::kVersion1, fmt::kVersion2, fmt::kVersion3),
                         [](const auto& info) { return "Version" + std::to_string(info.param); });

TEST_P(TamperTest, EveryHeaderByteIsProtected) {
    // Opening at level 3 makes this strict. Flipping the level byte turns 2 into 3, which the
    // level rule alone would still let through, so the change itself must be detected.
    for (std::size_t at = 0; at < HeaderSize(); ++at) {
        SCOPED_TRACE(at);
        EXPECT_TRUE(Refused(Flip(good, at)));
    }
}

TEST_P(TamperTest, LoweringTheRecordedLevelDoesNotOpenTheFile) {
    // The recorded level is lowered to exactly the level used for opening, so a plain comparison
    // of levels would pass.
    EXPECT_TRUE(Refused(SetByte(good, fmt::kOffLevel, 0), 0));
    EXPECT_TRUE(Refused(SetByte(good, fmt::kOffLevel, 1), 1));
}

TEST_P(TamperTest, ChangesToTheBodyAreDetected) {
    const auto chunkAt = [&](std::size_t i) { return good.substr(ChunkAt(i), kSmallChunk); };
    const auto tagAt = [&](std::size_t i) { return good.substr(TagAt(i), fmt::kTagSize); };
    // Exchanges two full chunks. When the tags move too, each chunk keeps the tag made for it, so
    // detection has to depend on the chunk's position.
    const auto withChunks = [&](std::size_t a, std::size_t b, bool tagsToo) {
        std::string s = good;
        s.replace(ChunkAt(a), kSmallChunk, chunkAt(b));
        s.replace(ChunkAt(b), kSmallChunk, chunkAt(a));
        if (tagsToo) {
            s.replace(TagAt(a), fmt::kTagSize, tagAt(b));
            s.replace(TagAt(b), fmt::kTagSize, tagAt(a));
        }
        return s;
    };
    // The last chunk dropped; in version 1 with the length in the header made to agree.
    std::string dropped = good.substr(0, TagAt(2) + fmt::kTagSize);
    if (V1()) {
        // Joins everything before chunk 3 to the first three tags, skipping the last chunk and its
        // tag.
        dropped = good.substr(0, ChunkAt(3)) + good.substr(TagAt(0), 3 * fmt::kTagSize);
        // The new length is 3072, or 0x0C00, stored as the bytes 00 0C followed by six zeros. File
        // size and header then agree, so a size check alone cannot find the loss.
        for (int i = 0; i < 8; ++i)
            dropped[fmt::kOffLength + i] = static_cast<char>(static_cast<std::uint64_t>(3 * kSmallChunk) >> (8 * i));
    }
    std::string tagsSwapped = good;
    tagsSwapped.replace(TagAt(0), fmt::kTagSize, tagAt(2));
    tagsSwapped.replace(TagAt(2), fmt::kTagSize, tagAt(0));

    // The last chunk holds 500 bytes, hence offset 499 for its final payload byte. Each text names
    // its case in the trace when an expectation fails.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"first payload byte", Flip(good, ChunkAt(0))},
        {"payload byte in the middle", Flip(good, ChunkAt(2) + 10)},
        {"last payload byte", Flip(good, ChunkAt(3) + 499)},
        {"first tag byte", Flip(good, TagAt(0))},
        {"last tag byte", Flip(good, good.size() - 1)},
        {"cut at a chunk boundary", good.substr(0, ChunkAt(2))},
        {"cut inside a chunk", good.substr(0, good.size() - 7)},
        {"cut to the header", good.substr(0, HeaderSize())},
        {"cut inside the header", good.substr(0, 20)},
        {"bytes appended", good + std::string(16, '\0')},
        {"a whole chunk appended", good + good.substr(ChunkAt(0), kSmallChunk + fmt::kTagSize)},
        {"chunks swapped", withChunks(0, 1, false)},
        {"chunks swapped with their tags", withChunks(0, 1, true)},
        {"last chunk dropped", dropped},
        {"tags swapped", tagsSwapped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(Refused(c.bytes));
    }
}

TEST_P(TamperTest, ForeignAndMissingFilesAreRefused) {
    Prepare(engine, 3, "base key");
    EXPECT_FALSE(engine.LoadToFile((dir / "missing").c_str()));
    // POSIX lets a folder be opened for reading, so a successful open does not yet mean that there
    // is a file to load.
    EXPECT_FALSE(engine.LoadToFile(dir.path().c_str()));  // a folder
    EXPECT_FALSE(engine.LoadToFile(nullptr));
    for (const std::string& bytes :
         {std::string(), std::string("hello"), RandomBytes(5000, 7), std::string(good.size(), '\0')}) {
        SCOPED_TRACE(bytes.size());
        EXPECT_TRUE(Refused(bytes));
    }
}

// A header that asks for more than the engine will spend, or that no writer
// makes, is refused on loading, that is before any key derivation or
// allocation of the body, with the fault the reader tells; one that loads and
// is not the header the key was committed to opens nothing. The stream tells
// each row's fault, checking and opening; the whole-file engine the same,
// but where the bytes name version 3, which it refuses on loading as a
// version it does not open.
TEST_P(TamperTest, HostileHeaderIsRefusedOnLoading) {
    using Fault = xiuling::Fault;
    const auto withLength = [&](std::uint64_t v) {
        std::string s = good;
        for (int i = 0; i < 8; ++i) s[fmt::kOffLength + i] = static_cast<char>(v >> (8 * i));
        return s;
    };
    const auto withLevel = [&](std::int64_t v) {
        std::string s = good;
        for (int i = 0; i < 8; ++i) s[fmt::kOffLevel + i] = static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i));
        return s;
    };
    struct Row {
        const char* what;
        std::string bytes;
        Fault fault;
        bool loads = false;  // the header passes its checks: the fault comes from opening
    };
    std::vector<Row> cases = {
        {"chunk of 4 GiB", SetByte(good, fmt::kOffChunkShift, 32), Fault::NotSealed},
        {"chunk of 512 bytes", SetByte(good, fmt::kOffChunkShift, 9), Fault::NotSealed},
        {"chunk of 32 MiB", SetByte(good, fmt::kOffChunkShift, fmt::kMaxChunkShift + 1), Fault::NotSealed},
        {"an unknown version", SetByte(good, fmt::kOffVersion, 4), Fault::UnsupportedVersion},
        {"an unknown version, high byte", SetByte(good, fmt::kOffVersion + 1, 1), Fault::UnsupportedVersion},
        {"other mode", SetByte(good, fmt::kOffMode, 30), Fault::NotSealed},
        {"a reserved byte", SetByte(good, HeaderSize() - 1, 1), Fault::NotSealed},
        {"the magic altered", Flip(good, fmt::kOffMagic), Fault::NotSealed},
        {"cut inside the header", good.substr(0, HeaderSize() - 1), Fault::Incomplete},
        {"cut inside the first ten bytes", good.substr(0, fmt::kHeadSize - 1), Fault::Incomplete},
    };
    if (GetParam() != fmt::kVersion3) {
        cases.push_back({"scrypt N = 2^62", SetByte(good, fmt::kOffKdfLogN, 62), Fault::NotSealed});
        cases.push_back({"scrypt N above the cap", SetByte(good, fmt::kOffKdfLogN, fmt::kMaxKdfLogN + 1), Fault::NotSealed});
        cases.push_back(
            {"scrypt work above the cap", SetByte(WithU32(good, KdfR(), 16), fmt::kOffKdfLogN, 17), Fault::NotSealed});
        cases.push_back({"scrypt r huge", WithU32(good, KdfR(), 0xffffffffu), Fault::NotSealed});
        cases.push_back({"scrypt p huge", WithU32(good, KdfR() + 4, 0xffffffffu), Fault::NotSealed});
        cases.push_back({"scrypt r zero", WithU32(good, KdfR(), 0), Fault::NotSealed});
        // A version 3 header is 80 bytes with no scrypt cost: what version 2 keeps as logN it keeps zero.
        cases.push_back({"version 3 named in an older header", SetByte(good, fmt::kOffVersion, 3), Fault::NotSealed});
    }
    if (V1()) {
        cases.push_back({"length of 2^63", withLength(std::uint64_t{1} << 63), Fault::NotSealed});
        cases.push_back({"length of 1 TiB", withLength(std::uint64_t{1} << 40), Fault::Incomplete});
        cases.push_back({"length one chunk short", withLength(kLength - kSmallChunk), Fault::Incomplete});
    }
    if (GetParam() == fmt::kVersion3) {
        // No key derivation's cost is in the header (Argon2id's is the format's own): the byte where the older
        // versions keep scrypt's logN must stay zero, and the level is one of those that have keys.
        cases.push_back({"scrypt N = 2^62 where the byte is reserved", SetByte(good, fmt::kV3OffReservedByte, 62),
                         Fault::NotSealed});
        cases.push_back({"the reserved byte at 1", SetByte(good, fmt::kV3OffReservedByte, 1), Fault::NotSealed});
        cases.push_back({"level 4, above the levels that have keys", withLevel(4), Fault::NotSealed});
        cases.push_back({"level 2^40", withLevel(std::int64_t{1} << 40), Fault::NotSealed});
        cases.push_back({"level -1", withLevel(-1), Fault::NotSealed});
        cases.push_back({"version 2 named in a version 3 header", SetByte(good, fmt::kOffVersion, 2), Fault::NotSealed});
        cases.push_back({"version 1 named in a version 3 header", SetByte(good, fmt::kOffVersion, 1), Fault::NotSealed});
        cases.push_back({"the first reserved byte of the end", SetByte(good, fmt::kV3OffReserved, 1), Fault::NotSealed});
        // Sizes no chunks make: cut inside a tag, or an empty chunk after the last.
        cases.push_back(
            {"a last record too short for its tag", good.substr(0, ChunkAt(3) + fmt::kTagSize - 1), Fault::Incomplete});
        cases.push_back({"an empty chunk after whole ones",
                         good.substr(0, ChunkAt(3)) + std::string(fmt::kTagSize, '\0'), Fault::Incomplete});
        // Well formed, but not the header the key is committed to.
        cases.push_back({"commitment flipped", Flip(good, fmt::kV3OffCommitment), Fault::KeyOrContent, true});
        cases.push_back({"commitment's last byte flipped", Flip(good, fmt::kV3OffReserved - 1), Fault::KeyOrContent, true});
        cases.push_back({"file salt flipped", Flip(good, fmt::kV3OffFileSalt), Fault::KeyOrContent, true});
        cases.push_back({"level lowered to 1", withLevel(1), Fault::KeyOrContent, true});
    }
    const auto namesVersionThree = [](const std::string& bytes) {
        return bytes.size() >= fmt::kHeadSize &&
               bytes.compare(fmt::kOffMagic, sizeof fmt::kMagic, fmt::kMagic, sizeof fmt::kMagic) == 0 &&
               bytes[fmt::kOffVersion] == fmt::kVersion3 && bytes[fmt::kOffVersion + 1] == 0;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(dir / "bad", c.bytes);
        xiuling::StreamJob job;
        job.keys = &KeysFor("base key", 3);
        EXPECT_EQ(xiuling::VerifyStream((dir / "bad").c_str(), job).fault, c.fault);
        EXPECT_EQ(xiuling::OpenStream((dir / "bad").c_str(), (dir / "out").c_str(), job).fault, c.fault);
        EXPECT_FALSE(Exists(dir / "out"));
        const bool versionThree = namesVersionThree(c.bytes);
        Prepare(engine, 3, "base key");
        EXPECT_EQ(engine.LoadToFile((dir / "bad").c_str()), c.loads && !versionThree);
        if (c.loads && !versionThree) {
            EXPECT_FALSE(engine.DiEncode2());
        }
        EXPECT_EQ(engine.LastFault(), versionThree ? Fault::UnsupportedVersion : c.fault);
    }
    if (GetParam() == fmt::kVersion3) return;  // no scrypt
    // Within the work cap, but what scrypt itself cannot do: a damaged header, not a lack of memory.
    auto withCost = [&](unsigned logN, std::uint32_t r) {
        return SetByte(WithU32(good, KdfR(), r), fmt::kOffKdfLogN, logN);
    };
    const std::pair<const char*, std::string> beyondScrypt[] = {
        {"N = 2^20 with r = 1: N must stay below 2^(16 r)", withCost(20, 1)},
        {"N = 2 with r = 2^19: 320 MiB of buffers", withCost(1, std::uint32_t{1} << 19)},
    };
    for (const auto& [what, file] : beyondScrypt) {
        SCOPED_TRACE(what);
        WriteFile(dir / "bad", file);
        Prepare(engine, 3, "base key");
        EXPECT_FALSE(engine.LoadToFile((dir / "bad").c_str()));
        EXPECT_EQ(engine.LastFault(), xiuling::Fault::NotSealed);
    }
}

class SaveFailureTest : public TEncodeTest {
protected:
    void SetUp() override {
        // This override replaces the base version, so the base must be called explicitly to apply
        // the cheap tuning.
        TEncodeTest::SetUp();
        WriteFile(dir / "old", "previous content");
    }
    void ExpectOnlyOldFileLeft() {
        EXPECT_EQ(ReadFile(dir / "old"), "previous content");
        // The exact listing also catches a temporary file that a failed save left beside the old
        // one.
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"old"});
    }
};

TEST_F(SaveFailureTest, MissingFolderOrFolderInTheWayFails) {
    Prepare(engine, 0, "k");
    ASSERT_TRUE(engine.RunEnCodeTo("data", 4));
    EXPECT_FALSE(engine.SaveToFile((dir / "no/such/folder").c_str()));
    mkdir((dir / "sub").c_str(), 0755);
    // Enciphers again so that this save has something to write and fails because of the folder,
    // not because the ciphertext is gone.
    ASSERT_TRUE(engine.RunEnCodeTo("data", 4));
    EXPECT_FALSE(engine.SaveToFile((dir / "sub").c_str()));
    // rmdir removes only an empty folder, so a file left inside would keep "sub" in the listing
    // and fail the next check.
    rmdir((dir / "sub").c_str());
    ExpectOnlyOldFileLeft();
}

TEST_F(SaveFailureTest, FolderWithoutWritePermissionKeepsTheOldFile) {
    chmod(dir.path().c_str(), 0555);
    // Privileges are dropped in a child process so that the rest of the suite keeps its own. They
    // must go because root ignores the permission bits. Status 0 means the save was refused, 1
    // that it succeeded and 2 that enciphering failed.
    const int status = RunInChild([&] {
        DropPrivileges();
        Prepare(engine, 0, "k");
        if (!engine.RunEnCodeTo("new data", 8)) return 2;
        return engine.SaveToFile((dir / "old").c_str()) ? 1 : 0;
    });
    // Write permission is restored before the checks, since the folder's content cannot be deleted
    // without it.
    chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(status, 0);
    ExpectOnlyOldFileLeft();
}

TEST_F(SaveFailureTest, WriteFailingHalfwayKeepsTheOldFile) {
    // A file-size limit makes the kernel refuse the write part way, as a full disk would.
    const std::string big = RandomBytes(3 * kChunk);
    const int status = RunInChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kChunk, kChunk};
        setrlimit(RLIMIT_FSIZE, &limit);
        Prepare(engine, 0, "k");
        if (!engine.RunEnCodeTo(big.data(), static_cast<std::int64_t>(big.size()))) return 2;
        return engine.SaveToFile((dir / "old").c_str()) ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    ExpectOnlyOldFileLeft();
}

}  // namespace
