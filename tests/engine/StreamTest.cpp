#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FileFormat.h"
#include "SealingTesting.h"
#include "SessionKeysFor.h"
#include "Stream.h"
#include "StreamTesting.h"
#include "TEncode.h"
#include "TestSupport.h"
#include "VersionOne.h"
#include "VersionTwo.h"
#include "WorkerPool.h"

using namespace testing_support;
namespace fmt = xiuling::format;

namespace {

xiuling::Tuning Cheap(unsigned chunkShift, unsigned threads = 0) {
    xiuling::Tuning t;
    t.kdf = {4, 8, 1};
    t.chunkShift = chunkShift;
    t.threads = threads;
    return t;
}

xiuling::StreamJob Job(std::int64_t level, const xiuling::Tuning& tuning, const char* key = "stream key") {
    xiuling::StreamJob job;
    job.keys = &KeysFor(key, level);
    job.tuning = tuning;
    return job;
}

// Sealed by the whole-file engine: version 2, keyed by the text.
bool WholeSeal(const std::string& plain, const std::string& to, const xiuling::Tuning& tuning, std::int64_t level = 0,
               const char* key = "stream key") {
    TEncode e;
    e.SetTuning(tuning);
    e.Mode = 31;
    e.Level = level;
    std::strcpy(e.Key, key);
    return e.RunEnCodeTo(plain.data(), static_cast<std::int64_t>(plain.size())) && e.SaveToFile(to.c_str());
}

// Opened by the whole-file engine, which opens versions 1 and 2.
std::optional<std::string> WholeOpen(const std::string& from, std::int64_t level = 3) {
    TEncode e;
    e.Mode = 31;
    e.Level = level;
    std::strcpy(e.Key, "stream key");
    if (!e.LoadToFile(from.c_str()) || !e.DiEncode2()) return std::nullopt;
    return std::string(e.Data, static_cast<std::size_t>(e.Size));
}

// What a stream job did given `input` on a pipe, and what it wrote to a pipe.
struct Piped {
    xiuling::StreamOutcome outcome;
    std::string out;
};
Piped ThroughPipes(const std::string& input,
                   const std::function<xiuling::StreamOutcome(xiuling::FilePlace, xiuling::FilePlace)>& run) {
    const FedPipe in(input);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {{xiuling::Fault::System, errno}, ""};
    Piped piped;
    std::thread drainer([&] {
        char buffer[1 << 16];
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
            piped.out.append(buffer, static_cast<std::size_t>(n));
    });
    piped.outcome = run(xiuling::FilePlace::Stream(in.ReadEnd()), xiuling::FilePlace::Stream(out[1]));
    close(out[1]);
    drainer.join();
    close(out[0]);
    return piped;
}

// What the stream opens the file `from` to when it is given on a pipe: read in order, not as the file.
std::optional<std::string> PipeOpen(const std::string& from, const xiuling::StreamJob& job) {
    const Piped piped = ThroughPipes(ReadFile(from), [&](auto in, auto out) { return xiuling::OpenStream(in, out, job); });
    if (!piped.outcome.Ok()) return std::nullopt;
    return piped.out;
}

// The stream opens what the whole-buffer engine sealed, and what it sealed
// itself from a pipe as from its file, at every size around the edges of
// chunks and of the batches the stream's threads take.
TEST(StreamTest, WholeAndStreamedFilesOpenAroundEveryEdge) {
    TempDir dir;
    const std::int64_t chunk = 1024, batch = 4 << 20;
    for (const std::int64_t size : {std::int64_t{1}, chunk - 1, chunk, chunk + 1, 5 * chunk + 3, batch - 1, batch,
                                    batch + 1, 3 * batch + chunk + 7}) {
        for (const unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, " << threads << " threads");
            const std::string plain = RandomBytes(static_cast<std::size_t>(size), static_cast<unsigned>(size));
            WriteFile(dir / "plain", plain);
            ASSERT_TRUE(
                xiuling::SealStream((dir / "plain").c_str(), (dir / "streamed").c_str(), Job(2, Cheap(10, threads))).Ok());
            EXPECT_EQ(ReadFile(dir / "streamed").size(),
                      fmt::kHeaderSizeV2 + plain.size() + fmt::kTagSize * ((size + chunk - 1) / chunk));
            EXPECT_EQ(PipeOpen(dir / "streamed", Job(3, Cheap(10, threads))), plain);

            ASSERT_TRUE(WholeSeal(plain, dir / "whole", Cheap(10), 2));
            ASSERT_TRUE(xiuling::OpenStream((dir / "whole").c_str(), (dir / "out").c_str(), Job(2, Cheap(10, threads))).Ok());
            EXPECT_EQ(ReadFile(dir / "out"), plain);
        }
    }
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"out", "plain", "streamed", "whole"}));
}

// Files under /proc say they are empty and are not; a truly empty file is empty.
TEST(StreamTest, SourcesThatReportNoSizeAreReadToTheirEnd) {
    TempDir dir;
    ASSERT_TRUE(xiuling::SealStream("/proc/self/status", (dir / "sealed").c_str(), Job(0, Cheap(20))).Ok());
    const auto status = PipeOpen(dir / "sealed", Job(3, Cheap(20)));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->rfind("Name:\t", 0), 0u);
    WriteFile(dir / "empty", "");
    ASSERT_TRUE(xiuling::SealStream((dir / "empty").c_str(), (dir / "sealed").c_str(), Job(0, Cheap(20))).Ok());
    ASSERT_TRUE(xiuling::OpenStream((dir / "sealed").c_str(), (dir / "out").c_str(), Job(0, Cheap(20))).Ok());
    EXPECT_EQ(ReadFile(dir / "out"), "");
}

// Opening is all-or-nothing: whatever is wrong, the old destination stays and nothing is left beside it.
TEST(StreamTest, OpeningAFileThatDoesNotCheckOutWritesNothing) {
    TempDir dir;
    const std::string plain = RandomBytes(3 * 4096 + 100, 5);
    ASSERT_TRUE(WholeSeal(plain, dir / "sealed", Cheap(12), 2));
    const std::string sealed = ReadFile(dir / "sealed");
    const auto flipped = [&](std::size_t at) {
        std::string s = sealed;
        s[at] ^= 0x20;
        return s;
    };
    using Fault = xiuling::Fault;
    const struct {
        const char* what;
        std::string bytes;
        std::int64_t level;
        const char* key;
        Fault fault;
    } cases[] = {
        {"first chunk altered", flipped(fmt::kHeaderSizeV2 + 5), 2, "stream key", Fault::KeyOrContent},
        // A short last chunk that does not open, after chunks that did, is what a cut leaves: its bytes cannot tell
        // a cut from an altered end, and a cut is what happens to files.
        {"last chunk altered", flipped(sealed.size() - fmt::kTagSize - 1), 2, "stream key", Fault::Incomplete},
        {"last tag altered", flipped(sealed.size() - 1), 2, "stream key", Fault::Incomplete},
        {"header altered", flipped(fmt::kV2OffFileSalt), 2, "stream key", Fault::KeyOrContent},
        {"cut at a chunk's edge", sealed.substr(0, fmt::kHeaderSizeV2 + 2 * (4096 + fmt::kTagSize)), 2, "stream key",
         Fault::Incomplete},
        {"cut inside a tag", sealed.substr(0, fmt::kHeaderSizeV2 + 4096 + fmt::kTagSize + 7), 2, "stream key",
         Fault::Incomplete},
        {"cut by a byte", sealed.substr(0, sealed.size() - 1), 2, "stream key", Fault::Incomplete},
        {"cut inside the last chunk", sealed.substr(0, sealed.size() - fmt::kTagSize - 50), 2, "stream key", Fault::Incomplete},
        {"a byte added", sealed + "x", 2, "stream key", Fault::Incomplete},
        {"not sealed", std::string(200, 'x'), 2, "stream key", Fault::NotSealed},
        {"a few bytes of something else", "7 bytes", 2, "stream key", Fault::NotSealed},
        {"the start of a sealed file", sealed.substr(0, 6), 2, "stream key", Fault::Incomplete},
        {"a version to come", std::string(sealed).replace(fmt::kOffVersion, 2, "\x04\x00", 2), 2, "stream key",
         Fault::UnsupportedVersion},
        {"wrong key", sealed, 2, "other key", Fault::KeyOrContent},
        {"level too low", sealed, 1, "stream key", Fault::LevelTooHigh},
    };
    WriteFile(dir / "out", "old destination");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(dir / "in", c.bytes);
        const auto before = dir.Entries();
        const xiuling::StreamOutcome o =
            xiuling::OpenStream((dir / "in").c_str(), (dir / "out").c_str(), Job(c.level, Cheap(12, 2), c.key));
        EXPECT_EQ(o.fault, c.fault);
        EXPECT_FALSE(o.atDestination);
        EXPECT_EQ(ReadFile(dir / "out"), "old destination");
        EXPECT_EQ(dir.Entries(), before);
    }
}

int gDerivations = 0;

// The header alone tells what opening would refuse before any key (not a
// sealed file, cut short, a level above the one in force, an older file for a
// session without the base key text), and derives nothing; what opening would
// go on to try (a wrong key, a damaged chunk) passes it.
TEST(StreamTest, AHeaderCheckRefusesWhatOpeningWouldBeforeAnyKey) {
    TempDir dir;
    WriteFile(dir / "plain", RandomBytes(5000, 8));
    ASSERT_TRUE(xiuling::SealStream((dir / "plain").c_str(), (dir / "level2").c_str(), Job(2, Cheap(10))).Ok());
    ASSERT_TRUE(WholeSeal("older", dir / "older", Cheap(10), 1));  // version 2, keyed by the text
    const std::string sealed = ReadFile(dir / "level2");
    WriteFile(dir / "cut", sealed.substr(0, fmt::kHeaderSizeV3 + 10));  // inside its first tag
    WriteFile(dir / "damaged", std::string(sealed).replace(sealed.size() - 30, 1, 1, '\x5a'));
    const std::uint8_t anyKey[fmt::kLevelKeySize] = {};
    const std::shared_ptr<const xiuling::SessionKeys> withoutText = xiuling::SessionKeys::FromLevelKey(3, anyKey);
    ASSERT_TRUE(withoutText);
    using Fault = xiuling::Fault;
    const struct {
        const char* file;
        const xiuling::SessionKeys* keys;
        Fault fault;
    } cases[] = {
        {"plain", &KeysFor("stream key", 3), Fault::NotSealed},
        {"cut", &KeysFor("stream key", 3), Fault::Incomplete},
        {"missing", &KeysFor("stream key", 3), Fault::System},
        {"level2", &KeysFor("stream key", 1), Fault::LevelTooHigh},
        {"level2", &KeysFor("stream key", -1), Fault::LevelTooHigh},
        {"older", &KeysFor("stream key", 0), Fault::LevelTooHigh},
        {"older", withoutText.get(), Fault::NeedsBaseKey},
        {"level2", &KeysFor("stream key", 2), Fault::None},
        {"level2", &KeysFor("other key", 3), Fault::None},
        {"damaged", &KeysFor("stream key", 2), Fault::None},
        {"older", &KeysFor("stream key", 1), Fault::None},
    };
    xiuling::sealing::ForgetKeptKeys();
    xiuling::sealing::SetDerivationHookForTesting([] { ++gDerivations; });
    gDerivations = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " at level " << c.keys->Level());
        xiuling::StreamJob job = Job(0, Cheap(10));
        job.keys = c.keys;
        const xiuling::StreamOutcome checked = xiuling::CheckHeader((dir / c.file).c_str(), job);
        EXPECT_EQ(checked.fault, c.fault);
        EXPECT_FALSE(checked.atDestination);
        if (c.fault == Fault::None) continue;
        EXPECT_EQ(xiuling::OpenStream((dir / c.file).c_str(), (dir / "out").c_str(), job).fault, c.fault);
    }
    EXPECT_EQ(gDerivations, 0);
    xiuling::sealing::SetDerivationHookForTesting(nullptr);
    EXPECT_FALSE(Exists(dir / "out"));
}

// Pipes in and out give the bytes files give, around the edges of chunks and
// of batches, and every mix of file and pipe agrees.
TEST(StreamTest, PipesAreSealedAndOpenedAsFilesAre) {
    TempDir dir;
    // A stream of up to 64 KiB is read ahead whole; its sealed form is 64 KiB at 64448 bytes.
    const std::size_t chunk = 1024, batch = 4 << 20, ahead = 64 << 10, sealedAhead = 64448;
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, chunk - 1, chunk, chunk + 1, 5 * chunk + 3, sealedAhead - 1, sealedAhead,
          sealedAhead + 1, ahead - 1, ahead, ahead + 1, batch, 2 * batch + 1}) {
        for (const unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, " << threads << " threads");
            const std::string plain = RandomBytes(size, static_cast<unsigned>(size));
            const xiuling::StreamJob job = Job(1, Cheap(10, threads));
            const std::size_t sealedSize =
                fmt::kHeaderSizeV2 + size + fmt::kTagSize * std::max<std::size_t>(1, (size + chunk - 1) / chunk);

            const Piped sealed = ThroughPipes(plain, [&](auto in, auto out) { return xiuling::SealStream(in, out, job); });
            ASSERT_TRUE(sealed.outcome.Ok());
            EXPECT_EQ(sealed.out.size(), sealedSize);
            WriteFile(dir / "sealed", sealed.out);
            ASSERT_TRUE(xiuling::OpenStream((dir / "sealed").c_str(), (dir / "out").c_str(), job).Ok());
            EXPECT_EQ(ReadFile(dir / "out"), plain);

            const Piped opened =
                ThroughPipes(sealed.out, [&](auto in, auto out) { return xiuling::OpenStream(in, out, job); });
            EXPECT_TRUE(opened.outcome.Ok());
            EXPECT_FALSE(opened.outcome.partialOutput);
            EXPECT_EQ(opened.out, plain);
            EXPECT_TRUE(ThroughPipes(sealed.out, [&](auto in, auto) { return xiuling::VerifyStream(in, job); }).outcome.Ok());

            // A file to a pipe, and a pipe to a file.
            WriteFile(dir / "plain", plain);
            const Piped fromFile =
                ThroughPipes("", [&](auto, auto out) { return xiuling::SealStream((dir / "plain").c_str(), out, job); });
            EXPECT_EQ(fromFile.out.size(), sealedSize);
            WriteFile(dir / "sealed", fromFile.out);
            EXPECT_EQ(
                ThroughPipes("", [&](auto, auto out) { return xiuling::OpenStream((dir / "sealed").c_str(), out, job); })
                    .out,
                plain);
            EXPECT_TRUE(ThroughPipes(fromFile.out, [&](auto in, auto) {
                            return xiuling::OpenStream(in, (dir / "out").c_str(), job);
                        }).outcome.Ok());
            EXPECT_EQ(ReadFile(dir / "out"), plain);
        }
    }
}

// A stream cut, or its chunks dropped, swapped, repeated, taken from another
// file of the same master key, or added after its last, is refused. From a
// pipe, what came out before is whole chunks that checked out, and the outcome
// says so; from a file nothing comes out.
TEST(StreamTest, APipeCutOrRearrangedIsRefusedAfterOnlyCheckedChunks) {
    constexpr unsigned kShift = 10;
    constexpr std::size_t kChunk = 1024, kRecord = kChunk + fmt::kTagSize;
    const char* key = "stream key";
    const std::string plain = RandomBytes(5 * kChunk + 100, 4);  // six chunks
    const xiuling::sealing::Header h = VersionTwoHeader(2, kShift);
    const std::string sealed = SealChunks(h, key, ChunksOf(plain, kShift));
    // Another file sealed in the same run: its master is this file's, its file salt its own.
    const std::string other =
        SealChunks(VersionTwoHeader(2, kShift, {4, 8, 1}, h.kdfSalt), key, ChunksOf(RandomBytes(plain.size(), 5), kShift));
    ASSERT_EQ(sealed.substr(fmt::kV2OffKdfSalt, fmt::kSaltSize), other.substr(fmt::kV2OffKdfSalt, fmt::kSaltSize));
    const std::string head = sealed.substr(0, fmt::kHeaderSizeV2);
    const auto record = [&](const std::string& file, std::size_t i) {
        return file.substr(fmt::kHeaderSizeV2 + i * kRecord, kRecord);
    };
    const auto records = [&](std::initializer_list<std::size_t> order) {
        std::string s = head;
        for (const std::size_t i : order) s += record(sealed, i);
        return s;
    };
    // Whole chunks, the last flagged last, then one more.
    std::vector<CraftedChunk> afterLast = ChunksOf(plain.substr(0, 2 * kChunk), kShift);
    afterLast.push_back({"more", 2, true});
    // Two whole chunks, then an empty one flagged last.
    std::vector<CraftedChunk> emptyLast = ChunksOf(plain.substr(0, 2 * kChunk), kShift);
    emptyLast.back().last = false;
    emptyLast.push_back({"", 2, true});

    using Fault = xiuling::Fault;
    struct Case {
        std::string what, bytes;
        Fault fault;
    };
    std::vector<Case> cases;
    for (std::size_t k = 1; k < 6; ++k)
        cases.push_back({"cut after chunk " + std::to_string(k - 1), sealed.substr(0, fmt::kHeaderSizeV2 + k * kRecord),
                         Fault::Incomplete});
    cases.push_back({"cut after the header", head, Fault::Incomplete});
    cases.push_back({"cut inside the header", head.substr(0, 40), Fault::Incomplete});
    cases.push_back({"cut inside a chunk", sealed.substr(0, fmt::kHeaderSizeV2 + 2 * kRecord + 500), Fault::Incomplete});
    cases.push_back({"cut inside a tag", sealed.substr(0, fmt::kHeaderSizeV2 + 3 * kRecord + 7), Fault::Incomplete});
    cases.push_back({"cut by a byte", sealed.substr(0, sealed.size() - 1), Fault::Incomplete});
    cases.push_back({"a chunk dropped", records({0, 1, 3, 4, 5}), Fault::KeyOrContent});
    cases.push_back({"two chunks swapped", records({0, 1, 3, 2, 4, 5}), Fault::KeyOrContent});
    cases.push_back({"a chunk repeated", records({0, 1, 2, 2, 3, 4, 5}), Fault::KeyOrContent});
    cases.push_back({"a chunk from another file of the same master",
                     head + record(sealed, 0) + record(sealed, 1) + record(other, 2) +
                         sealed.substr(fmt::kHeaderSizeV2 + 3 * kRecord),
                     Fault::KeyOrContent});
    cases.push_back({"a chunk after the last", SealChunks(h, key, afterLast), Fault::Incomplete});
    cases.push_back({"a byte after the last", sealed + "x", Fault::Incomplete});
    cases.push_back({"an empty last chunk after others", SealChunks(h, key, emptyLast), Fault::Incomplete});
    cases.push_back({"an empty file's chunk not flagged last", SealChunks(h, key, {{"", 0, false}}), Fault::Incomplete});

    TempDir dir;
    for (const Case& c : cases) {
        for (const unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << threads << " threads");
            const xiuling::StreamJob job = Job(2, Cheap(kShift, threads), key);
            const Piped piped =
                ThroughPipes(c.bytes, [&](auto in, auto out) { return xiuling::OpenStream(in, out, job); });
            EXPECT_EQ(piped.outcome.fault, c.fault);
            EXPECT_EQ(piped.out.size() % kChunk, 0u);
            EXPECT_EQ(piped.out, plain.substr(0, piped.out.size()));
            EXPECT_EQ(piped.outcome.partialOutput, !piped.out.empty());
            EXPECT_EQ(ThroughPipes(c.bytes, [&](auto in, auto) { return xiuling::VerifyStream(in, job); }).outcome.fault,
                      c.fault);

            WriteFile(dir / "in", c.bytes);
            const Piped fromFile =
                ThroughPipes("", [&](auto, auto out) { return xiuling::OpenStream((dir / "in").c_str(), out, job); });
            EXPECT_NE(fromFile.outcome.fault, Fault::None);
            EXPECT_EQ(fromFile.out, "");
            EXPECT_FALSE(fromFile.outcome.partialOutput);
        }
    }
    EXPECT_EQ(
        ThroughPipes(sealed, [&](auto in, auto out) { return xiuling::OpenStream(in, out, Job(2, Cheap(kShift), key)); })
            .out,
        plain);
}

// A long stream cut short gives out the batches before the cut, every one of
// them checked, and says that what it gave is not the whole.
TEST(StreamTest, ALongStreamCutShortHasGivenOnlyCheckedBatches) {
    const std::string plain = RandomBytes(10 << 20, 6);
    TempDir dir;
    ASSERT_TRUE(WholeSeal(plain, dir / "sealed", Cheap(10)));
    const std::string sealed = ReadFile(dir / "sealed");
    constexpr std::size_t kRecord = 1024 + fmt::kTagSize;
    for (const unsigned threads : {1u, 2u}) {
        SCOPED_TRACE(threads);
        const Piped cut = ThroughPipes(sealed.substr(0, fmt::kHeaderSizeV2 + 9000 * kRecord), [&](auto in, auto out) {
            return xiuling::OpenStream(in, out, Job(0, Cheap(10, threads)));
        });
        EXPECT_EQ(cut.outcome.fault, xiuling::Fault::Incomplete);
        EXPECT_EQ(cut.outcome.chunk, 8999u);
        EXPECT_GE(cut.out.size(), std::size_t{4} << 20);  // the first batch at least
        EXPECT_LT(cut.out.size(), 9000u * 1024);
        EXPECT_EQ(cut.out, plain.substr(0, cut.out.size()));
        EXPECT_TRUE(cut.outcome.partialOutput);
    }
}

// A version 1 header whose level lies above the four levels is damaged, whatever the session: told as a file that
// is not this program's, never as one of a higher level, by both engines, opened, checked or upgraded.
TEST(StreamTest, AVersionOneLevelAboveTheFourIsADamagedHeader) {
    TempDir dir;
    for (const std::int64_t level : {std::int64_t{4}, std::int64_t{9}, std::int64_t{1} << 40}) {
        for (const std::int64_t session : {std::int64_t{3}, std::int64_t{9}}) {
            SCOPED_TRACE(testing::Message() << "level " << level << ", session " << session);
            WriteFile(dir / "v1", SealVersionOne("plain", "stream key", level, 10));
            const xiuling::StreamJob job = Job(session, Cheap(10));
            EXPECT_EQ(xiuling::OpenStream((dir / "v1").c_str(), (dir / "out").c_str(), job).fault, xiuling::Fault::NotSealed);
            EXPECT_EQ(xiuling::VerifyStream((dir / "v1").c_str(), job).fault, xiuling::Fault::NotSealed);
            EXPECT_EQ(xiuling::ResealStream((dir / "v1").c_str(), job).fault, xiuling::Fault::NotSealed);
            TEncode e;
            e.Mode = 31;
            e.Level = session;
            std::strcpy(e.Key, "stream key");
            EXPECT_FALSE(e.LoadToFile((dir / "v1").c_str()));
            EXPECT_EQ(e.LastFault(), xiuling::Fault::NotSealed);
            EXPECT_FALSE(Exists(dir / "out"));
        }
    }
    // At the top level and below, as ever.
    WriteFile(dir / "v1", SealVersionOne("plain", "stream key", 3, 10));
    EXPECT_EQ(WholeOpen(dir / "v1"), "plain");
}

// Version 1 keeps its tags after all its chunks: from a pipe it is refused as
// such before anything is written; from a file it opens, to a file or a pipe.
TEST(StreamTest, VersionOneFromAPipeIsRefusedAndFromAFileOpens) {
    TempDir dir;
    const std::string plain = RandomBytes(3000, 7);
    const std::string sealed = SealVersionOne(plain, "stream key", 1, 10);
    const Piped piped =
        ThroughPipes(sealed, [&](auto in, auto out) { return xiuling::OpenStream(in, out, Job(1, Cheap(10))); });
    EXPECT_EQ(piped.outcome.fault, xiuling::Fault::TagsAtTheEnd);
    EXPECT_EQ(piped.out, "");
    WriteFile(dir / "v1", sealed);
    EXPECT_EQ(ThroughPipes(
                  "", [&](auto, auto out) { return xiuling::OpenStream((dir / "v1").c_str(), out, Job(1, Cheap(10))); })
                  .out,
              plain);
}

// A session's keys are stretched once from the base key text, and a file
// costs no stretching of its own: files of version 3 seal and open with none.
// Files of version 2 take one derivation of their master key a run, however
// many; another key text, or cost, is another master.
TEST(StreamTest, FilesTakeNoDerivationOfTheirOwn) {
    TempDir dir;
    WriteFile(dir / "plain", "many small files");
    xiuling::sealing::ForgetKeptKeys();
    KeysFor("stream key", 0);  // the jobs' session, made before anything is counted
    xiuling::sealing::SetDerivationHookForTesting([] { ++gDerivations; });
    gDerivations = 0;
    const std::shared_ptr<const xiuling::SessionKeys> session = xiuling::SessionKeys::FromBaseKey("session key", 0);
    ASSERT_TRUE(session);
    EXPECT_EQ(gDerivations, 1);
    ASSERT_TRUE(xiuling::SessionKeys::FromBaseKey("session key", 3));  // another level of the same text: kept
    EXPECT_EQ(gDerivations, 1);
    xiuling::StreamJob job = Job(0, Cheap(10, 2));
    job.keys = session.get();
    for (int i = 0; i < 20; ++i) {
        const std::string sealed = dir / ("s" + std::to_string(i));
        ASSERT_TRUE(xiuling::SealStream((dir / "plain").c_str(), sealed.c_str(), job).Ok());
        ASSERT_TRUE(xiuling::OpenStream(sealed.c_str(), (dir / "out").c_str(), job).Ok());
        ASSERT_EQ(ReadFile(dir / "out"), "many small files");
    }
    EXPECT_EQ(gDerivations, 1);

    // Version 2: one master a run for the files sealed in one run, one more for another run's.
    gDerivations = 0;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(WholeSeal("version two", dir / ("w" + std::to_string(i)), Cheap(10)));
    EXPECT_EQ(gDerivations, 1);
    xiuling::sealing::ForgetKeptKeys();  // a new run
    gDerivations = 0;
    const xiuling::StreamJob underTheText = Job(0, Cheap(10));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(xiuling::VerifyStream((dir / ("w" + std::to_string(i))).c_str(), underTheText).Ok());
    EXPECT_EQ(gDerivations, 1);
    xiuling::Tuning dearer = Cheap(10);
    dearer.kdf.logN = 5;
    ASSERT_TRUE(WholeSeal("version two", dir / "c", dearer));
    ASSERT_TRUE(xiuling::VerifyStream((dir / "c").c_str(), underTheText).Ok());
    EXPECT_EQ(gDerivations, 2);
    xiuling::sealing::SetDerivationHookForTesting(nullptr);
}

// A header of version 1 or 2 may ask for up to 256 MiB of derivation memory;
// files derived at once (forged ones, with a salt each, among them) share that
// much, not more.
TEST(StreamTest, KeyDerivationsAtOnceShareOneDerivationsMemory) {
    TempDir dir;
    xiuling::Tuning heavy = Cheap(10, 1);
    heavy.kdf = {1, std::uint32_t{1} << 17, 1};  // 80 MiB, little work: four at once would hold 320 MiB
    const char* keys[] = {"key one", "key two", "key three", "key four"};
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(WholeSeal("x", dir / ("s" + std::to_string(i)), heavy, 0, keys[i]));
    for (const char* key : keys) KeysFor(key, 0);  // the sessions first: their stretching is not scrypt's
    xiuling::sealing::ForgetKeptKeys();
    xiuling::sealing::TakePeakKdfMemoryForTesting();
    std::vector<std::thread> threads;
    std::atomic<int> opened{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            opened += xiuling::VerifyStream((dir / ("s" + std::to_string(i))).c_str(), Job(0, heavy, keys[i])).Ok();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(opened, 4);
    const std::uint64_t peak = xiuling::sealing::TakePeakKdfMemoryForTesting();
    EXPECT_GE(peak, std::uint64_t{80} << 20);
    EXPECT_LE(peak, fmt::kMaxKdfMemory);
}

TEST(StreamTest, LevelZeroIsForEveryone) {
    TempDir dir;
    WriteFile(dir / "plain", "for anyone");
    ASSERT_TRUE(xiuling::SealStream((dir / "plain").c_str(), (dir / "sealed").c_str(), Job(0, Cheap(20))).Ok());
    for (const std::int64_t level : {-128, -1, 0, 3}) {
        SCOPED_TRACE(level);
        ASSERT_TRUE(xiuling::OpenStream((dir / "sealed").c_str(), (dir / "out").c_str(), Job(level, Cheap(20))).Ok());
        EXPECT_EQ(ReadFile(dir / "out"), "for anyone");
    }
}

TEST(StreamTest, ProgressGrowsToTheWholeLength) {
    TempDir dir;
    WriteFile(dir / "plain", RandomBytes(9 << 20, 2));
    std::vector<std::uint64_t> seen;
    xiuling::StreamJob job = Job(0, Cheap(20));
    job.progress = [&](std::uint64_t done, std::uint64_t total) {
        EXPECT_EQ(total, std::uint64_t{9} << 20);
        seen.push_back(done);
    };
    ASSERT_TRUE(xiuling::SealStream((dir / "plain").c_str(), (dir / "sealed").c_str(), job).Ok());
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), std::uint64_t{9} << 20);
    // A file opened to a stream is read twice (checked, then written): one progress all the same.
    seen.clear();
    EXPECT_TRUE(ThroughPipes("", [&](auto, auto out) {
                    return xiuling::OpenStream((dir / "sealed").c_str(), out, job);
                }).outcome.Ok());
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), std::uint64_t{9} << 20);
}

TEST(StreamTest, FailuresSayWhichSide) {
    TempDir dir;
    WriteFile(dir / "plain", "x");
    xiuling::StreamOutcome o = xiuling::SealStream((dir / "missing").c_str(), (dir / "out").c_str(), Job(0, Cheap(20)));
    EXPECT_EQ(o.fault, xiuling::Fault::System);
    EXPECT_EQ(o.error, ENOENT);
    EXPECT_FALSE(o.atDestination);
    o = xiuling::SealStream((dir / "plain").c_str(), (dir / "no/such/folder").c_str(), Job(0, Cheap(20)));
    EXPECT_EQ(o.error, ENOENT);
    EXPECT_TRUE(o.atDestination);
    o = xiuling::SealStream((dir / "plain").c_str(), dir.path().c_str(), Job(0, Cheap(20)));
    EXPECT_EQ(o.error, EISDIR);
    EXPECT_TRUE(o.atDestination);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"plain"});
}

// Every write to a file destination, seen from the writing thread.
struct WritesSeen {
    std::mutex mutex;
    int inside = 0, mostInside = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // offset, bytes
};
WritesSeen gWrites;
void SeeWrite(std::uint64_t at, std::uint64_t bytes) {
    {
        std::lock_guard lock(gWrites.mutex);
        if (bytes == 0) {
            --gWrites.inside;
            return;
        }
        gWrites.mostInside = std::max(gWrites.mostInside, ++gWrites.inside);
        gWrites.ranges.emplace_back(at, bytes);
    }
    // Held a moment, so that a second writer, were there one, would come in meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// A file takes its writes one at a time whatever the threads (the kernel locks
// it for each): one thread writes while the others seal, so none waits on a
// core for that lock. The writes still cover the file once, byte for byte, and
// a write that fails is told by the job whichever thread made it.
TEST(StreamTest, AFileDestinationIsWrittenByOneThreadAtATime) {
    TempDir dir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");  // where no fallocate stops a full write early
    const std::string plain = RandomBytes(6 << 20, 42);
    WriteFile(dir / "plain", plain);
    xiuling::SetWriteHookForTesting(SeeWrite);
    const struct Unhook {
        ~Unhook() { xiuling::SetWriteHookForTesting(nullptr); }
    } unhook;
    const auto covered = [&](std::uint64_t from, std::uint64_t to) {
        std::lock_guard lock(gWrites.mutex);
        auto ranges = gWrites.ranges;
        std::sort(ranges.begin(), ranges.end());
        for (const auto& [at, bytes] : ranges) {
            if (at != from) return false;
            from += bytes;
        }
        return ranges.size() > 1 && from == to;
    };
    struct Case {
        const char* what;
        std::function<xiuling::StreamOutcome()> run;
        std::string to;
        std::uint64_t begins;  // the first byte the batches write; the header comes at the end
        std::uint64_t size;
    };
    const std::uint64_t sealedSize = fmt::kHeaderSizeV3 + plain.size() + fmt::kTagSize * (plain.size() >> 14);
    const Case cases[] = {
        {"sealing",
         [&] { return xiuling::SealStream((dir / "plain").c_str(), (dir / "sealed").c_str(), Job(1, Cheap(14, 8))); },
         "sealed", fmt::kHeaderSizeV3, sealedSize},
        {"opening",
         [&] { return xiuling::OpenStream((dir / "sealed").c_str(), (dir / "out").c_str(), Job(1, Cheap(14, 8))); },
         "out", 0, plain.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(gWrites.mutex);
            gWrites.mostInside = 0;
            gWrites.ranges.clear();
        }
        ASSERT_TRUE(c.run().Ok());
        EXPECT_EQ(gWrites.mostInside, 1);
        EXPECT_TRUE(covered(c.begins, c.size));
        EXPECT_EQ(ReadFile(dir / c.to).size(), c.size);
    }
    EXPECT_EQ(ReadFile(dir / "out"), plain);

    // The kernel refuses the writes past a limit part way through, as a full disk would.
    const int status = RunInChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{2 << 20, 2 << 20};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        const xiuling::StreamOutcome o =
            xiuling::SealStream((dir / "plain").c_str(), (dir / "again").c_str(), Job(1, Cheap(14, 8)));
        return o.fault == xiuling::Fault::System && o.error == EFBIG && o.atDestination ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"out", "plain", "sealed"}));
}

// Threads join a file's pass as its writer comes to wait for sealed batches,
// and a check, which writes nothing, has every thread allowed from the start:
// here each thread takes a while after each batch, as a slow cipher would.
TEST(StreamTest, ThreadsJoinWhereTheyHaveWorkToDo) {
    if (xiuling::MostThreads() < 3) GTEST_SKIP() << "fewer than three cores: no third thread to join";
    TempDir dir;
    const std::string plain = RandomBytes(8 << 20, 5);
    WriteFile(dir / "plain", plain);
    static std::atomic<int> inside{0}, mostAtOnce{0};
    xiuling::SetBatchHookForTesting([](std::uint64_t) {
        const int now = ++inside;
        for (int most = mostAtOnce.load(); now > most && !mostAtOnce.compare_exchange_weak(most, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        --inside;
    });
    const struct Unhook {
        ~Unhook() { xiuling::SetBatchHookForTesting(nullptr); }
    } unhook;
    const std::pair<const char*, std::function<xiuling::StreamOutcome()>> cases[] = {
        {"sealing to a file",
         [&] { return xiuling::SealStream((dir / "plain").c_str(), (dir / "sealed").c_str(), Job(1, Cheap(14, 4))); }},
        {"checking", [&] { return xiuling::VerifyStream((dir / "sealed").c_str(), Job(1, Cheap(14, 4))); }},
    };
    for (const auto& [what, run] : cases) {
        SCOPED_TRACE(what);
        mostAtOnce = 0;
        ASSERT_TRUE(run().Ok());
        EXPECT_GE(mostAtOnce.load(), 3);
        EXPECT_LE(mostAtOnce.load(), 4);
    }
    EXPECT_EQ(PipeOpen(dir / "sealed", Job(1, Cheap(14))), plain);
}

// Two large files written at once (a batch's, side by side) take one thread
// each, however slow their sealing: more would share the memory's bandwidth.
// Counted only while both passes are under way, after a few batches each; a
// thread that was on a pass when the second began may finish its batch.
TEST(StreamTest, FilesWrittenSideBySideTakeOneThreadEach) {
    if (xiuling::MostThreads() < 4) GTEST_SKIP() << "fewer than four cores: no thread to spare for either file";
    TempDir dir;
    const std::string plain = RandomBytes(16 << 20, 6);
    WriteFile(dir / "a", plain);
    WriteFile(dir / "b", plain);
    static std::atomic<int> inside{0}, begun{0}, counted{0}, crowded{0};
    static std::atomic<bool> counting{false};
    xiuling::SetBatchHookForTesting([](std::uint64_t offset) {
        if (offset == 0) ++begun;
        const int now = ++inside;
        if (counting) {
            ++counted;
            if (now > 2) ++crowded;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        --inside;
    });
    const struct Unhook {
        ~Unhook() { xiuling::SetBatchHookForTesting(nullptr); }
    } unhook;
    std::atomic<int> ended{0};
    const auto seal = [&](const char* from, const char* to) {
        const bool ok = xiuling::SealStream((dir / from).c_str(), (dir / to).c_str(), Job(1, Cheap(14, 4))).Ok();
        counting = false;
        ++ended;
        return ok;
    };
    bool okA = false, okB = false;
    std::thread a([&] { okA = seal("a", "a.sealed"); });
    std::thread b([&] { okB = seal("b", "b.sealed"); });
    while (begun < 2 && ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));  // every thread through one more batch
    if (ended == 0) counting = true;
    a.join();
    b.join();
    ASSERT_TRUE(okA && okB);
    EXPECT_GE(counted.load(), 10) << "both were under way together";
    EXPECT_LE(crowded.load(), counted.load() / 10) << "batches sealed with more than two threads in the two files";
    EXPECT_EQ(PipeOpen(dir / "a.sealed", Job(1, Cheap(14))), plain);
    EXPECT_EQ(PipeOpen(dir / "b.sealed", Job(1, Cheap(14))), plain);
}

// A file that does not open is told as such before its destination is looked
// at: whatever the destination, nothing is prepared for it, so the reason is
// the file's own. (A file of an older version, whose key is derived on a
// second thread meanwhile, has its destination prepared alongside.)
TEST(StreamTest, AFileThatDoesNotOpenIsToldBeforeItsDestinationIsPrepared) {
    TempDir dir;
    WriteFile(dir / "plain", RandomBytes(3 << 20, 7));
    ASSERT_TRUE(xiuling::SealStream((dir / "plain").c_str(), (dir / "sealed").c_str(), Job(1, Cheap(16))).Ok());
    std::string damaged = ReadFile(dir / "sealed");
    damaged[damaged.size() - 1] ^= 1;  // the last chunk's tag
    WriteFile(dir / "damaged", damaged);
    struct Case {
        const char* file;
        const char* key;
        xiuling::Fault fault;
    } const cases[] = {
        {"sealed", "another key", xiuling::Fault::KeyOrContent},
        {"damaged", "stream key", xiuling::Fault::KeyOrContent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " under " << c.key);
        const xiuling::StreamOutcome o =
            xiuling::OpenStream((dir / c.file).c_str(), (dir / "no/such/folder").c_str(), Job(1, Cheap(16), c.key));
        EXPECT_EQ(o.fault, c.fault);
        EXPECT_FALSE(o.atDestination);
    }
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"damaged", "plain", "sealed"}));
}

// A check opens every chunk and writes nothing. Where the first chunk opens,
// the first damaged chunk is named, however the chunks were spread over threads.
TEST(StreamTest, ACheckNamesTheFirstDamagedChunkAndWritesNothing) {
    TempDir dir;
    const std::string plain = RandomBytes((12 << 20) + 7, 9);
    ASSERT_TRUE(WholeSeal(plain, dir / "sealed", Cheap(10)));  // chunks of 1 KiB, three batches and a bit
    const std::string sealed = ReadFile(dir / "sealed");
    const auto before = dir.Entries();
    const auto check = [&](const std::string& bytes, unsigned threads) {
        WriteFile(dir / "checked", bytes);
        xiuling::StreamJob job = Job(3, Cheap(10, threads));
        const xiuling::StreamOutcome o = xiuling::VerifyStream((dir / "checked").c_str(), job);
        std::remove((dir / "checked").c_str());
        EXPECT_EQ(dir.Entries(), before);
        return o;
    };
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(check(sealed, threads).Ok());
        constexpr std::size_t kRecord = 1024 + fmt::kTagSize;
        std::string damaged = sealed;
        damaged[fmt::kHeaderSizeV2 + 5000 * kRecord + 100] ^= 1;  // chunk 5000, in the second batch
        damaged[fmt::kHeaderSizeV2 + 9000 * kRecord + 100] ^= 1;  // and chunk 9000, in the third
        const xiuling::StreamOutcome o = check(damaged, threads);
        EXPECT_EQ(o.fault, xiuling::Fault::KeyOrContent);
        EXPECT_EQ(o.chunk, 5000u);
        EXPECT_EQ(o.offset, fmt::kHeaderSizeV2 + 5000 * kRecord);
    }
    // A damaged first chunk cannot be told from a wrong key.
    std::string first = sealed;
    first[fmt::kHeaderSizeV2] ^= 1;
    EXPECT_EQ(check(first, 1).chunk, 0u);
    // A file cut at a chunk's edge is told as cut, at the chunk that was not its last.
    const xiuling::StreamOutcome cut = check(sealed.substr(0, fmt::kHeaderSizeV2 + 3000 * (1024 + fmt::kTagSize)), 1);
    EXPECT_EQ(cut.fault, xiuling::Fault::Incomplete);
    EXPECT_EQ(cut.chunk, 2999u);
}

// A file found by walking a tree is refused when it has become a link, or another file, since.
std::vector<std::uint64_t> gReserved;

// A file made long (sparse, so it takes no room) after a real beginning, and a
// version 1 header that claims a length it was not sealed with: no room is
// taken for the destination before the first chunk's tag has proven the
// header and the last chunk's the end, and the refusal is the one a check gives.
TEST(StreamTest, NothingIsReservedBeforeTheHeaderAndTheEndAreProven) {
    TempDir dir;
    const std::string plain = RandomBytes(5000, 8);
    ASSERT_TRUE(WholeSeal(plain, dir / "sealed", Cheap(12)));  // two chunks
    xiuling::SetReserveHookForTesting([](std::uint64_t bytes) { gReserved.push_back(bytes); });
    ASSERT_TRUE(xiuling::OpenStream((dir / "sealed").c_str(), (dir / "out").c_str(), Job(0, Cheap(12))).Ok());
    EXPECT_EQ(gReserved, std::vector<std::uint64_t>{plain.size()});  // a proven file is reserved for

    std::string forgedV1 = SealVersionOne(plain, "stream key", 0, 12);
    for (const std::uint64_t claimed : {std::uint64_t{40} << 30, std::uint64_t{200} << 30}) {
        for (const bool v1 : {false, true}) {
            SCOPED_TRACE(testing::Message() << claimed << (v1 ? ", version 1" : ", version 2"));
            gReserved.clear();
            std::string forged = v1 ? forgedV1 : ReadFile(dir / "sealed");
            if (v1)
                for (int i = 0; i < 8; ++i) forged[fmt::kOffLength + i] = static_cast<char>(claimed >> (8 * i));
            WriteFile(dir / "forged", forged);
            const std::size_t header = v1 ? fmt::kHeaderSizeV1 : fmt::kHeaderSizeV2;
            const std::uint64_t size = header + claimed + fmt::kTagSize * (claimed >> 12) + (v1 ? 0 : 1000);
            ASSERT_EQ(truncate((dir / "forged").c_str(), static_cast<off_t>(size)), 0);
            const xiuling::StreamOutcome opened =
                xiuling::OpenStream((dir / "forged").c_str(), (dir / "out2").c_str(), Job(0, Cheap(12)));
            // Opening proves the ends first: version 2's last chunk, all zeros after chunks that opened, is told as
            // the end of a file that is not the one sealed; a check meets the damaged second chunk first.
            EXPECT_EQ(opened.fault, v1 ? xiuling::Fault::KeyOrContent : xiuling::Fault::Incomplete);
            EXPECT_EQ(xiuling::VerifyStream((dir / "forged").c_str(), Job(0, Cheap(12))).fault, xiuling::Fault::KeyOrContent);
            EXPECT_TRUE(gReserved.empty());
            EXPECT_FALSE(Exists(dir / "out2"));
        }
    }
    xiuling::SetReserveHookForTesting(nullptr);
}

TEST(StreamTest, AFoundFileMustStillBeTheFileThatWasFound) {
    TempDir dir;
    WriteFile(dir / "plain", "found");
    WriteFile(dir / "secret", "not this one");
    struct stat found {};
    ASSERT_EQ(stat((dir / "plain").c_str(), &found), 0);
    xiuling::StreamJob job = Job(0, Cheap(20));
    job.found = true;
    job.foundDevice = found.st_dev;
    job.foundInode = found.st_ino;
    EXPECT_TRUE(xiuling::SealStream((dir / "plain").c_str(), (dir / "sealed").c_str(), job).Ok());

    ASSERT_EQ(rename((dir / "plain").c_str(), (dir / "kept").c_str()), 0);
    ASSERT_EQ(symlink("secret", (dir / "plain").c_str()), 0);  // swapped for a link
    EXPECT_EQ(xiuling::SealStream((dir / "plain").c_str(), (dir / "out").c_str(), job).fault, xiuling::Fault::NotAFile);
    job.followFoundLink = true;  // followed, it is still another file
    const xiuling::StreamOutcome other = xiuling::SealStream((dir / "plain").c_str(), (dir / "out").c_str(), job);
    EXPECT_EQ(other.fault, xiuling::Fault::SourceChanged);
    EXPECT_FALSE(Exists(dir / "out"));
}

// A source rewritten in place while it is read, its size kept and its
// modification time put back (as `touch -m -r` would), is still caught: its
// change time moved. Both ways, and a whole-file read of a source too.
TEST(StreamTest, ASourceRewrittenWithItsTimesPutBackIsCaught) {
    TempDir dir;
    const std::string plain = RandomBytes(3 << 20, 5);
    ASSERT_TRUE(WholeSeal(plain, dir / "sealed", Cheap(20)));
    WriteFile(dir / "plain", plain);
    for (const bool seal : {true, false}) {
        SCOPED_TRACE(seal ? "seal" : "open");
        const std::string from = dir / (seal ? "plain" : "sealed");
        const std::string original = ReadFile(from);
        xiuling::StreamJob job = Job(3, Cheap(20));
        bool rewritten = false;
        // Called on the calling thread once the whole pass is done, before the source's last check.
        job.progress = [&](std::uint64_t done, std::uint64_t total) {
            if (done != total || rewritten) return;
            struct stat st {};
            ASSERT_EQ(stat(from.c_str(), &st), 0);
            std::string changed = original;
            changed[changed.size() / 2] ^= 1;
            WriteFile(from, changed);
            const timespec times[2] = {st.st_atim, st.st_mtim};
            ASSERT_EQ(utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
            rewritten = true;
        };
        const xiuling::StreamOutcome o = seal ? xiuling::SealStream(from.c_str(), (dir / "out").c_str(), job)
                                              : xiuling::OpenStream(from.c_str(), (dir / "out").c_str(), job);
        EXPECT_TRUE(rewritten);
        EXPECT_EQ(o.fault, xiuling::Fault::SourceChanged);
        EXPECT_FALSE(o.atDestination);
        EXPECT_FALSE(Exists(dir / "out"));
        WriteFile(from, original);
    }
}

// The sanitizers reserve terabytes of address space for their shadow memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif
#else
constexpr bool kSanitizer = false;
#endif

// Memory does not grow with the file: a file four times larger than the
// address space a process may have is sealed and opened in it, byte for byte,
// at the full key-derivation cost.
TEST(StreamTest, FilesFarLargerThanTheAddressSpaceStream) {
    if (kSanitizer) GTEST_SKIP() << "the sanitizers reserve terabytes of address space: no limit can be set";
    const std::uint64_t limit = std::uint64_t{384} << 20, size = 4 * limit + 12345;
    TempDir dir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
    const std::size_t piece = 8 << 20;
    {
        std::ofstream out(dir / "plain", std::ios::binary);
        for (std::uint64_t at = 0; at < size; at += piece) {
            const std::string bytes =
                RandomBytes(std::min<std::uint64_t>(piece, size - at), static_cast<unsigned>(at / piece));
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
    }
    const int status = RunInChild([&] {
        const rlimit as{limit, limit};
        if (setrlimit(RLIMIT_AS, &as) != 0) return 2;
        xiuling::Tuning tuning;  // the real cost: scrypt's memory counts too
        if (!xiuling::SealStream((dir / "plain").c_str(), (dir / "sealed").c_str(), Job(1, tuning)).Ok()) return 3;
        if (!xiuling::OpenStream((dir / "sealed").c_str(), (dir / "out").c_str(), Job(1, tuning)).Ok()) return 4;
        return 0;
    });
    EXPECT_EQ(status, 0);
    std::remove((dir / "sealed").c_str());
    std::ifstream a(dir / "plain", std::ios::binary), b(dir / "out", std::ios::binary);
    std::string x(piece, '\0'), y(piece, '\0');
    std::uint64_t compared = 0;
    while (a.read(x.data(), piece), b.read(y.data(), piece), a.gcount() > 0 || b.gcount() > 0) {
        ASSERT_EQ(a.gcount(), b.gcount());
        ASSERT_EQ(std::memcmp(x.data(), y.data(), static_cast<std::size_t>(a.gcount())), 0) << "at " << compared;
        compared += static_cast<std::uint64_t>(a.gcount());
    }
    EXPECT_EQ(compared, size);
}

}  // namespace
