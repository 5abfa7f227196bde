// Older files sealed again in place in the newest version: at their level,
// to the same plaintext, with the file's attributes kept, and nothing replaced
// unless the whole older file checked out and stayed as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "AtomicFileTesting.h"
#include "FileFormat.h"
#include "SessionKeysFor.h"
#include "Stream.h"
#include "StreamTesting.h"
#include "TestSupport.h"
#include "VersionOne.h"
#include "VersionTwo.h"

using namespace testing_support;
namespace fmt = xiuling::format;
using Fault = xiuling::Fault;

namespace {

constexpr char kText[] = "base key of older files";

xiuling::StreamJob Job(const xiuling::SessionKeys& keys, unsigned threads = 0) {
    xiuling::StreamJob job;
    job.keys = &keys;
    job.tuning.threads = threads;
    return job;
}

// A session that holds only the key of `level`, as a login below the system
// level gives it: no base key text.
std::shared_ptr<const xiuling::SessionKeys> LevelSession(int level) {
    std::uint8_t key[fmt::kLevelKeySize];
    if (!KeysFor(kText, fmt::kTopLevel).LevelKey(level, key)) return nullptr;
    return xiuling::SessionKeys::FromLevelKey(level, key);
}

// An upgrade: sealed again under the keys it is opened with.
xiuling::StreamOutcome Upgrade(const std::string& path, const xiuling::StreamJob& job) {
    return xiuling::ResealStream(path.c_str(), job);
}

std::string Sealed(int version, const std::string& plain, std::int64_t level, unsigned chunkShift, const char* text = kText) {
    return version == 1 ? SealVersionOne(plain, text, level, chunkShift) : SealVersionTwo(plain, text, level, chunkShift);
}

// The version and the level a sealed file's header states.
std::pair<unsigned, std::int64_t> Stated(const std::string& file) {
    std::int64_t level = 0;
    std::memcpy(&level, file.data() + fmt::kOffLevel, sizeof level);
    return {static_cast<unsigned char>(file[fmt::kOffVersion]) | static_cast<unsigned char>(file[fmt::kOffVersion + 1]) << 8,
            level};
}

// What `file` opens to under `keys`, or the fault.
std::pair<Fault, std::string> Opened(const std::string& file, const xiuling::SessionKeys& keys) {
    const std::string out = file + ".opened";
    const xiuling::StreamOutcome o = xiuling::OpenStream(file.c_str(), out.c_str(), Job(keys));
    std::pair<Fault, std::string> opened{o.fault, o.Ok() ? ReadFile(out) : ""};
    std::remove(out.c_str());
    return opened;
}

struct stat StatusOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st;
}

// Files of both older versions, of every shape, at levels inside and outside
// the ones that have keys: version 3 at the level kept within 0 to 3, the same
// plaintext for a session of that level without the base key, and not below.
TEST(ResealTest, OlderFilesBecomeVersionThreeAtTheirLevel) {
    const struct {
        int version;
        std::int64_t level, sessionLevel;
        unsigned chunkShift;
        std::size_t size;
        int expected;
    } cases[] = {
        {1, 2, 3, 10, 3000, 2},  {2, 1, 3, 10, (5 << 20) + 17, 1},  // batches on several threads
        {2, 0, 3, 12, 0, 0},                                        // an empty file: one empty chunk
        {1, -3, 3, 10, 1024, 0},                                    // one whole chunk
        {2, 7, 7, 10, 100, 3},                                      // above the levels that have keys
        {1, 3, 3, 20, 70000, 3},
    };
    TempDir dir;
    const std::string path = dir / "file";
    for (const auto& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + ", level " + std::to_string(c.level));
        const std::string plain = RandomBytes(c.size, static_cast<unsigned>(c.size));
        WriteFile(path, Sealed(c.version, plain, c.level, c.chunkShift));
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);  // someone else's file, as root may upgrade
        }
        const struct stat before = StatusOf(path);

        const xiuling::StreamOutcome o = Upgrade(path, Job(KeysFor(kText, c.sessionLevel)));
        ASSERT_TRUE(o.Ok()) << static_cast<int>(o.fault) << " " << o.error;

        const std::string file = ReadFile(path);
        EXPECT_EQ(Stated(file), std::make_pair(3u, std::int64_t{c.expected}));
        const std::uint64_t chunks = std::max<std::uint64_t>(1, (c.size + (1u << c.chunkShift) - 1) >> c.chunkShift);
        EXPECT_EQ(file.size(), fmt::kHeaderSizeV3 + c.size + fmt::kTagSize * chunks);
        const auto [fault, opened] = Opened(path, *LevelSession(c.expected));
        EXPECT_EQ(fault, Fault::None);
        EXPECT_TRUE(opened == plain);  // not printed: megabytes
        if (c.expected > 0) {
            EXPECT_EQ(Opened(path, *LevelSession(c.expected - 1)).first, Fault::LevelTooHigh);
        }
        const struct stat after = StatusOf(path);
        EXPECT_EQ(after.st_mode & 07777, 0640u);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"file"});
    }
}

// Nothing is replaced unless the whole older file checks out: the file keeps
// its bytes and nothing is left beside it.
TEST(ResealTest, AFileThatDoesNotCheckOutIsLeftAsItWas) {
    const std::string plain = RandomBytes(10000, 3);
    const std::string v2 = Sealed(2, plain, 1, 10), v1 = Sealed(1, plain, 1, 10);
    const std::size_t record = 1024 + fmt::kTagSize;
    std::string altered = v2, tagAltered = v1;
    altered[fmt::kHeaderSizeV2 + 4 * record + 7] ^= 1;
    tagAltered.back() ^= 0x80;
    const struct {
        const char* what;
        std::string file;
        Fault fault;
    } cases[] = {
        {"a chunk altered", altered, Fault::KeyOrContent},
        {"the last tag altered (version 1)", tagAltered, Fault::KeyOrContent},
        {"cut after a chunk", v2.substr(0, fmt::kHeaderSizeV2 + 3 * record), Fault::Incomplete},
        {"another base key", Sealed(2, plain, 1, 10, "another base key"), Fault::KeyOrContent},
        {"not sealed", plain, Fault::NotSealed},
    };
    TempDir dir;
    const std::string path = dir / "file";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(path, c.file);
        EXPECT_EQ(Upgrade(path, Job(KeysFor(kText, 3))).fault, c.fault);
        EXPECT_TRUE(ReadFile(path) == c.file);
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"file"});
    }
}

// Only a session that holds the base key text, and may open the file, re-seals it.
TEST(ResealTest, ASessionThatCannotOpenTheOlderFileIsRefused) {
    std::uint8_t k3[fmt::kLevelKeySize];
    ASSERT_TRUE(KeysFor(kText, 3).LevelKey(3, k3));
    const struct {
        const char* what;
        std::shared_ptr<const xiuling::SessionKeys> keys;
        Fault fault;
    } cases[] = {
        {"level 1, no base key", LevelSession(1), Fault::NeedsBaseKey},
        {"level 3, no base key", xiuling::SessionKeys::FromLevelKey(3, k3), Fault::NeedsBaseKey},
        {"the base key, below the file's level", xiuling::SessionKeys::FromBaseKey(kText, 0), Fault::LevelTooHigh},
    };
    TempDir dir;
    const std::string path = dir / "file";
    const std::string file = Sealed(2, "what level 1 holds", 1, 10);
    WriteFile(path, file);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.keys);
        EXPECT_EQ(Upgrade(path, Job(*c.keys)).fault, c.fault);
        EXPECT_EQ(ReadFile(path), file);
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"file"});
    }
}

// ---- Under other keys: a base key replaced ----

constexpr char kNewText[] = "the base key that replaced it";

// A file of version 3 sealed at `level` under the base key `text`.
std::string SealedNow(const std::string& plain, int level, const char* text, unsigned chunkShift = 10) {
    TempDir dir;
    WriteFile(dir / "plain", plain);
    xiuling::StreamJob job = Job(KeysFor(text, level));
    job.tuning.chunkShift = chunkShift;
    return xiuling::SealStream((dir / "plain").c_str(), (dir / "sealed").c_str(), job).Ok() ? ReadFile(dir / "sealed") : "";
}

// A change of base key: the old keys open, the new keys seal.
xiuling::StreamJob Rekeying(const xiuling::SessionKeys& oldKeys, const xiuling::SessionKeys& newKeys) {
    xiuling::StreamJob job = Job(oldKeys);
    job.sealKeys = &newKeys;
    return job;
}

// What the old base key's keys open is sealed again under the new keys at its
// own level, in version 3 whatever its version was: the new keys of that
// level open it, the old no longer do, and the file is then one the seal keys
// open (what a caller leaves alone). A file that the old keys do not open
// (under the new keys already, or a third) is left as it was.
TEST(ResealTest, UnderNewKeysEachFileKeepsItsLevel) {
    const xiuling::SessionKeys &oldKeys = KeysFor(kText, 3), &newKeys = KeysFor(kNewText, 3);
    const xiuling::StreamJob rekeying = Rekeying(oldKeys, newKeys);
    const struct {
        const char* what;
        std::string file;
        std::int64_t level;
        xiuling::SealedState state;  // before
        Fault fault;
    } cases[] = {
        {"version 3, level 0", SealedNow(RandomBytes(3000, 1), 0, kText), 0, {true, false}, Fault::None},
        {"version 3, level 1, several threads", SealedNow(RandomBytes((5 << 20) + 3, 2), 1, kText, 12), 1, {true, false}, Fault::None},
        {"version 3, level 2, empty", SealedNow("", 2, kText), 2, {true, false}, Fault::None},
        {"version 3, level 3", SealedNow(RandomBytes(1024, 3), 3, kText), 3, {true, false}, Fault::None},
        {"version 2, level 1", Sealed(2, RandomBytes(5000, 4), 1, 10), 1, {false, false}, Fault::None},
        {"version 1, level 2", Sealed(1, RandomBytes(2000, 5), 2, 10), 2, {false, false}, Fault::None},
        {"under the new keys already", SealedNow("new", 2, kNewText), 2, {true, true}, Fault::KeyOrContent},
        {"under a third key", SealedNow("third", 1, "a third base key"), 1, {true, false}, Fault::KeyOrContent},
        {"version 2 under a third key", Sealed(2, "third", 1, 10, "a third base key"), 1, {false, false}, Fault::KeyOrContent},
    };
    TempDir dir;
    const std::string path = dir / "file";
    const auto stateOf = [&] {
        xiuling::SealedState state;
        EXPECT_TRUE(xiuling::SealedStateOf(path.c_str(), rekeying, state).Ok());
        return std::make_pair(state.newestVersion, state.sealKeysOpen);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.file.empty());
        WriteFile(path, c.file);
        ASSERT_EQ(chmod(path.c_str(), 0604), 0);
        EXPECT_EQ(stateOf(), std::make_pair(c.state.newestVersion, c.state.sealKeysOpen));
        const auto [oldFault, plain] = Opened(path, oldKeys);
        EXPECT_EQ(xiuling::ResealStream(path.c_str(), rekeying).fault, c.fault);
        EXPECT_EQ(StatusOf(path).st_mode & 07777, 0604u);
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"file"});
        if (c.fault != Fault::None) {
            EXPECT_TRUE(ReadFile(path) == c.file);
            continue;
        }
        EXPECT_EQ(Stated(ReadFile(path)), std::make_pair(3u, c.level));
        const auto [fault, opened] = Opened(path, KeysFor(kNewText, c.level));
        EXPECT_EQ(fault, Fault::None);
        EXPECT_TRUE(opened == plain);
        EXPECT_EQ(Opened(path, oldKeys).first, Fault::KeyOrContent);
        EXPECT_EQ(stateOf(), std::make_pair(true, true));
    }
}

// Opening and sealing under one session's keys is an upgrade: the seal keys are
// the keys a job opens with unless it names others.
TEST(ResealTest, TheSealKeysAreTheOpeningKeysUnlessNamed) {
    TempDir dir;
    const std::string path = dir / "file";
    WriteFile(path, SealedNow("old", 1, kText));
    xiuling::SealedState state;
    ASSERT_TRUE(xiuling::SealedStateOf(path.c_str(), Job(KeysFor(kText, 3)), state).Ok());
    EXPECT_TRUE(state.newestVersion && state.sealKeysOpen);
    ASSERT_TRUE(xiuling::SealedStateOf(path.c_str(), Rekeying(KeysFor(kText, 3), KeysFor(kNewText, 3)), state).Ok());
    EXPECT_TRUE(state.newestVersion && !state.sealKeysOpen);
    // Below the file's level the seal keys hold no key for it.
    ASSERT_TRUE(xiuling::SealedStateOf(path.c_str(), Job(KeysFor(kText, 0)), state).Ok());
    EXPECT_TRUE(state.newestVersion && !state.sealKeysOpen);
    // What no header is, is told as by the re-sealing itself.
    WriteFile(path, "plain");
    EXPECT_EQ(xiuling::SealedStateOf(path.c_str(), Job(KeysFor(kText, 3)), state).fault, Fault::NotSealed);
    EXPECT_FALSE(state.newestVersion || state.sealKeysOpen);
}

std::string gChangedPath;

// A file appended to while it is read is not replaced: what was appended stays.
TEST(ResealTest, AFileChangedWhileReadIsNotReplaced) {
    TempDir dir;
    gChangedPath = dir / "file";
    const std::string file = Sealed(2, RandomBytes((9 << 20) + 5, 4), 0, 12);
    WriteFile(gChangedPath, file);
    xiuling::SetBatchHookForTesting([](std::uint64_t offset) {
        if (offset == 0) WriteFile(gChangedPath, ReadFile(gChangedPath) + "x");
    });
    const xiuling::StreamOutcome o = Upgrade(gChangedPath, Job(KeysFor(kText, 3), 1));
    xiuling::SetBatchHookForTesting(nullptr);
    EXPECT_EQ(o.fault, Fault::SourceChanged);
    EXPECT_TRUE(ReadFile(gChangedPath) == file + "x");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"file"});
}

// The name the file was read under no longer leads to it once it has been
// read, though the file itself is untouched: the link retargeted, or its
// folder moved away and another put in its place. Nothing is replaced, and
// what the name leads to now is kept.
TEST(ResealTest, AFileNoLongerUnderItsNameIsNotReplaced) {
    static std::function<void()> moveAway;
    const struct {
        const char* what;
        const char* named;  // in the folder; the file itself is "sub/file"
        std::function<void(const TempDir&)> move;
    } cases[] = {
        {"the link retargeted", "link",
         [](const TempDir& dir) {
             ASSERT_EQ(unlink((dir / "link").c_str()), 0);
             ASSERT_EQ(symlink("sub/other", (dir / "link").c_str()), 0);
         }},
        {"its folder moved away", "sub/file",
         [](const TempDir& dir) {
             ASSERT_EQ(rename((dir / "sub").c_str(), (dir / "moved").c_str()), 0);
             ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
             WriteFile(dir / "sub/file", "another file");
         }},
    };
    const std::string file = Sealed(2, RandomBytes(5000, 6), 1, 10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
        WriteFile(dir / "sub/file", file);
        WriteFile(dir / "sub/other", "another file");
        ASSERT_EQ(symlink("sub/file", (dir / "link").c_str()), 0);
        moveAway = [&] { c.move(dir); };
        xiuling::SetBatchHookForTesting([](std::uint64_t) {
            if (moveAway) std::exchange(moveAway, nullptr)();
        });
        const xiuling::StreamOutcome o = Upgrade(dir / c.named, Job(KeysFor(kText, 3), 1));
        xiuling::SetBatchHookForTesting(nullptr);
        EXPECT_EQ(o.fault, Fault::SourceChanged);
        const std::string moved = Exists(dir / "moved/file") ? dir / "moved/file" : dir / "sub/file";
        EXPECT_TRUE(ReadFile(moved) == file);
        EXPECT_EQ(ReadFile(dir / c.named), "another file");
    }
}

// Killed at any moment before the file takes the new content: between
// batches, with the content on disk, or under the writer's hidden name. The
// old file stays; what a kill leaves under a hidden name the next write into
// the folder removes, and the upgrade run again completes.
TEST(ResealTest, AKillAtAnyMomentLeavesTheOldFile) {
    static xiuling::WriteStep killAt;
    const struct {
        const char* what;
        bool midPass;
        xiuling::WriteStep step;
    } cases[] = {
        {"between batches", true, {}},
        {"flushed", false, xiuling::WriteStep::Flushed},
        {"under a hidden name", false, xiuling::WriteStep::Named},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir / "file";
        const std::string plain = RandomBytes((9 << 20) + 5, 5), file = Sealed(1, plain, 2, 12);
        WriteFile(path, file);
        killAt = c.step;
        const int status = RunInChild([&] {
            if (c.midPass)
                xiuling::SetBatchHookForTesting([](std::uint64_t offset) {
                    if (offset > 0) raise(SIGKILL);
                });
            else
                xiuling::SetWriteStepHookForTesting([](xiuling::WriteStep step) {
                    if (step == killAt) raise(SIGKILL);
                });
            Upgrade(path, Job(KeysFor(kText, 3), 1));
            return 0;  // not killed: the hook never ran
        });
        EXPECT_EQ(status, 128 + SIGKILL);
        EXPECT_TRUE(ReadFile(path) == file);

        xiuling::ForgetCleanedFoldersForTesting();
        ASSERT_TRUE(Upgrade(path, Job(KeysFor(kText, 3))).Ok());
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"file"});
        const auto [fault, opened] = Opened(path, *LevelSession(2));
        EXPECT_EQ(fault, Fault::None);
        EXPECT_TRUE(opened == plain);
    }
}

}  // namespace
