// Many files in one command, run in this process (in a child of it), so that
// a test can act between planning and writing, or at a moment of a write.

#include <gtest/gtest.h>

#include <QStringList>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Accounts.h"
#include "Arguments.h"
#include "AtomicFileTesting.h"
#include "Batch.h"
#include "BatchCommand.h"
#include "BatchTesting.h"
#include "SealingTesting.h"
#include "SessionKeysFor.h"
#include "Stream.h"
#include "StreamTesting.h"
#include "Temporaries.h"
#include "TestSupport.h"
#include "UserStore.h"

using namespace testing_support;

namespace {

constexpr char kDefault[] = "the settings' key of the batch tests";
constexpr char kKey[] = "a base key for many files";

struct BatchResult {
    int status;
    std::string out, err;
};

// xiuling-cli's many-file command with `args`, nobody logged in, under a cheap
// key derivation; `setup` runs first in the child (hooks), `after` once the command is done.
BatchResult RunBatchInChild(const TempDir& dir, std::vector<std::string> args, const std::function<void()>& setup = {},
                            const std::function<void()>& after = {}) {
    const std::string out = dir / ".out", err = dir / ".err";
    const int status = RunInChild([&] {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (o < 0 || e < 0 || dup2(o, STDOUT_FILENO) < 0 || dup2(e, STDERR_FILENO) < 0) return 97;
        xiuling::RemoveTemporariesOnSignals();
        if (setup) setup();
        args.insert(args.begin(), "xiuling-cli");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        Arguments parsed;
        if (ParseArguments(static_cast<int>(args.size()), argv.data(), parsed)) return 96;
        // An installation's accounts under the test's base key; nobody logged in: its K0.
        if (!Exists(dir / "User.db") && !WriteAccounts(dir / "User.db", kDefault, {{"Admin", "a", 3}}, kKey)) return 95;
        TUserStore store(dir / "User.db", kDefault);
        if (!store.LoadUserFile().Loaded()) return 94;
        const int done = RunBatchCommand(parsed, store);
        if (after) after();
        return done;
    });
    BatchResult result{status, ReadFile(out), ReadFile(err)};
    unlink(out.c_str());
    unlink(err.c_str());
    return result;
}

// The plaintext of a file sealed under the test's key, or "" where it does not open.
// Opened into a folder of its own, so that the folders a test lists stay as the command left them.
std::string Opened(const std::string& path) {
    xiuling::StreamJob job;
    job.keys = &KeysFor(kKey, 0);
    const TempDir scratch;
    if (!xiuling::OpenStream(path.c_str(), (scratch / "plain").c_str(), job).Ok()) return "";
    return ReadFile(scratch / "plain");
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- One key derivation for many files ----

std::atomic<int> gDerivations{0};

// Sealing, opening and checking many files in one command take no key
// derivation at all: nobody logged in holds the installation's K0, and each
// file costs two HKDFs, whatever the number of files and threads.
TEST(BatchTest, ManyFilesTakeNoKeyDerivation) {
    TempDir dir;
    for (const char* folder : {"in", "sealed", "out"}) ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
    for (int i = 0; i < 40; ++i) WriteFile(dir / ("in/f" + std::to_string(i)), RandomBytes(4096, i));
    const auto counted = [] {
        // From the moment the command has planned: the user file's own derivation is not the command's.
        SetPlannedHookForTesting([] {
            gDerivations = 0;
            xiuling::sealing::SetDerivationHookForTesting([] { ++gDerivations; });
        });
    };
    const auto told = [] {
        std::printf("derivations: %d\n", gDerivations.load());
        std::fflush(stdout);
    };
    for (const char* command : {"encrypt", "decrypt"}) {
        SCOPED_TRACE(command);
        const std::string from = std::string(command) == "encrypt" ? "in" : "sealed", to = from == "in" ? "sealed" : "out";
        const BatchResult r = RunBatchInChild(dir, {command, "-r", "-t", dir / to, dir / from}, counted, told);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Contains(r.out, "完成 40 个，失败 0 个，跳过 0 个")) << r.out;
        EXPECT_TRUE(Contains(r.out, "derivations: 0\n")) << r.out;
    }
    EXPECT_EQ(ReadFile(dir / "out/sealed/in/f7"), ReadFile(dir / "in/f7"));
    std::vector<std::string> verify{"verify"};
    for (int i = 0; i < 40; ++i) verify.push_back(dir / ("sealed/in/f" + std::to_string(i) + ".xiuling"));
    const BatchResult checked = RunBatchInChild(dir, verify, counted, told);
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_TRUE(Contains(checked.out, "derivations: 0\n")) << checked.out;
}

// ---- Trees deeper than any path ----

const std::string kLongName(40, 'd');

// A chain of `depth` folders below `root`, each holding a file "f" that says
// its depth: made by handles, since its paths are longer than the kernel takes.
void MakeDeepTree(const std::string& root, int depth) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(mkdirat(fd, kLongName.c_str(), 0755), 0);
        const int next = openat(fd, kLongName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(fd = next, 0);
        const int file = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const std::string text = "level " + std::to_string(i);
        ASSERT_EQ(write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(file);
    }
    close(fd);
}

// What the file `name` holds at each depth of such a chain below `root`, "" where it is missing.
std::vector<std::string> DeepFiles(const std::string& root, const char* name) {
    std::vector<std::string> found;
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd >= 0) {
        const int next = openat(fd, kLongName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        if ((fd = next) < 0) break;
        std::string text;
        const int file = openat(fd, name, O_RDONLY | O_CLOEXEC);
        char buffer[4096];
        for (ssize_t n; file >= 0 && (n = read(file, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        if (file >= 0) close(file);
        found.push_back(text);
    }
    return found;
}

// 200 folders of 40 characters: every file is found, sealed, opened and counted.
TEST(BatchTest, TreesDeeperThanThePathLimitAreDoneWhole) {
    TempDir dir;
    constexpr int kDepth = 200;
    static_assert(kDepth * 41 > PATH_MAX);
    ASSERT_EQ(mkdir((dir / "deep").c_str(), 0755), 0);
    MakeDeepTree(dir / "deep", kDepth);
    for (const char* folder : {"sealed", "opened"}) ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);

    const BatchResult sealed = RunBatchInChild(dir, {"encrypt", "-r", "-t", dir / "sealed", dir / "deep"});
    EXPECT_EQ(sealed.status, 0) << sealed.err.substr(0, 2000);
    EXPECT_TRUE(Contains(sealed.out, "完成 200 个，失败 0 个，跳过 0 个\n")) << sealed.out.substr(sealed.out.size() - 200);
    const BatchResult opened = RunBatchInChild(dir, {"decrypt", "-r", "-t", dir / "opened", dir / "sealed/deep"});
    EXPECT_EQ(opened.status, 0) << opened.err.substr(0, 2000);
    EXPECT_TRUE(Contains(opened.out, "完成 200 个，失败 0 个，跳过 0 个\n"));

    const std::vector<std::string> plain = DeepFiles(dir / "deep", "f");
    ASSERT_EQ(plain.size(), static_cast<std::size_t>(kDepth));
    EXPECT_EQ(plain.back(), "level 199");
    EXPECT_EQ(DeepFiles(dir / "opened/deep", "f"), plain);
    // Paths this long are refused by the kernel: the folder is removed the way it was made.
    EXPECT_EQ(RunCommand({"/bin/rm", "-rf", dir / "deep", dir / "sealed", dir / "opened"}).status, 0);
}

// ---- A folder swapped between planning and writing ----

// Folders the batch made for files that all failed are removed at the end, deepest first; a folder that was
// there before, or one made for an empty folder of a source, stays.
TEST(BatchTest, FoldersMadeForFilesThatAllFailedAreRemoved) {
    TempDir dir;
    for (const char* folder : {"src", "src/tree", "src/tree/a", "src/tree/a/b", "src/tree/kept", "src/tree/empty",
                               "src/other", "out", "out/other"})
        ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
    for (const char* file :
         {"src/tree/a/b/x.xiuling", "src/tree/a/y.xiuling", "src/tree/kept/z.xiuling", "src/other/w.xiuling"})
        WriteFile(dir / file, "not sealed");
    // The first run makes out/tree/kept; emptied, it is a folder that was there before the next.
    ASSERT_EQ(RunBatchInChild(dir, {"decrypt", "-r", "-t", dir / "out", dir / "src/tree", dir / "src/other"}).status, 1);
    EXPECT_EQ(EntriesOf(dir / "out"), (std::vector<std::string>{"other", "tree"}));
    EXPECT_EQ(EntriesOf(dir / "out/tree"), std::vector<std::string>{"empty"});
    EXPECT_TRUE(EntriesOf(dir / "out/other").empty());
    EXPECT_TRUE(EntriesOf(dir / "out/tree/empty").empty());

    ASSERT_EQ(mkdir((dir / "out/tree/kept").c_str(), 0755), 0);
    const BatchResult o = RunBatchInChild(dir, {"decrypt", "-r", "-t", dir / "out", dir / "src/tree"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Contains(o.out, "完成 0 个，失败 3 个，跳过 0 个\n")) << o.out;
    EXPECT_EQ(EntriesOf(dir / "out/tree"), (std::vector<std::string>{"empty", "kept"}));
    EXPECT_TRUE(EntriesOf(dir / "out/tree/kept").empty());

    // With no empty folder in the source, nothing of the tree is left.
    std::filesystem::remove_all(dir / "out/tree");
    ASSERT_EQ(rmdir((dir / "src/tree/empty").c_str()), 0);
    ASSERT_EQ(RunBatchInChild(dir, {"decrypt", "-r", "-t", dir / "out", dir / "src/tree"}).status, 1);
    EXPECT_EQ(EntriesOf(dir / "out"), std::vector<std::string>{"other"});
}

std::string gSwapped, gSwappedFor;

void SwapForLink() {
    if (rename(gSwapped.c_str(), (gSwapped + ".moved").c_str()) != 0 || symlink(gSwappedFor.c_str(), gSwapped.c_str()) != 0)
        _exit(95);
}

// A folder of the target, or of a source, swapped for a link once the command
// has planned its files: nothing is written through the link or read through
// it; those files fail, told, and the command fails.
TEST(BatchTest, AFolderSwappedForALinkIsNeitherWrittenNorReadThrough) {
    TempDir dir;
    for (const char* folder : {"src", "src/tree", "src/tree/sub", "out", "elsewhere", "sealed"})
        ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
    for (const char* file : {"src/tree/top", "src/tree/sub/one", "src/tree/sub/two"}) WriteFile(dir / file, file);
    WriteFile(dir / "elsewhere/one", "not to be read");
    ASSERT_EQ(RunBatchInChild(dir, {"encrypt", "-r", "-t", dir / "sealed", dir / "src/tree"}).status, 0);

    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string swapped;
        std::string empty;  // where the swapped folder's files would have gone
        // clang-format off: a table, laid out by hand
    } cases[] = {
        {"the target, encrypting", {"encrypt", "-r", "-t", dir / "out", dir / "src/tree"}, dir / "out/tree/sub", dir / "out/tree/sub.moved"},
        {"the target, decrypting",
         {"decrypt", "-r", "-t", dir / "out", dir / "sealed/tree"},
         dir / "out/tree/sub",
         dir / "out/tree/sub.moved"},
        {"a source, encrypting", {"encrypt", "-r", "-t", dir / "out", dir / "src/tree"}, dir / "src/tree/sub", dir / "out/tree/sub"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gSwapped = c.swapped;
        gSwappedFor = dir / "elsewhere";
        const BatchResult o = RunBatchInChild(dir, c.args, [] { SetPlannedHookForTesting(SwapForLink); });
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(Contains(o.err, "文件夹 " + c.swapped + " 已被移走或换成了别的文件（符号链接不跟随）")) << o.err;
        EXPECT_TRUE(Contains(o.out, "完成 1 个，失败 2 个，跳过 0 个\n")) << o.out;
        EXPECT_EQ(EntriesOf(dir / "elsewhere"), std::vector<std::string>{"one"});
        EXPECT_EQ(ReadFile(dir / "elsewhere/one"), "not to be read");
        // The folder made for the failed files holds nothing, or was removed again.
        EXPECT_TRUE(!Exists(c.empty) || EntriesOf(c.empty).empty());
        // Put back as it was.
        ASSERT_EQ(unlink(c.swapped.c_str()), 0);
        ASSERT_EQ(rename((c.swapped + ".moved").c_str(), c.swapped.c_str()), 0);
        ASSERT_EQ(RunCommand({"/bin/rm", "-rf", dir / "out"}).status, 0);
        ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    }
}

// A folder moved once a file of it is under way: the files begun after it are
// neither written into it nor counted as done.
std::string gMoved, gMovedTo;
std::atomic<bool> gMovedOnce{false};
void MoveOnce(std::uint64_t) {
    if (!gMovedOnce.exchange(true) && rename(gMoved.c_str(), gMovedTo.c_str()) != 0) _exit(94);
}

class CountingListener : public BatchListener {
public:
    void Succeeded(const QString& line) override { done << line; }
    void Failed(const QString& line) override { failed << line; }
    void Skipped(const QString& line) override { skipped << line; }
    QStringList done, failed, skipped;
};

TEST(BatchTest, AFolderMovedWhileItsFilesAreWrittenTakesNoMore) {
    TempDir dir;
    for (const char* folder : {"src", "src/sub", "out", "elsewhere"}) ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
    for (const char* file : {"src/sub/one", "src/sub/two", "src/sub/three"}) WriteFile(dir / file, file);
    gMoved = dir / "out/sub";
    gMovedTo = dir / "elsewhere/sub";
    const int status = RunInChild([&] {
        xiuling::SetBatchHookForTesting(MoveOnce);
        CountingListener listener;
        BatchOptions options;
        options.recursive = true;
        options.target = dir / "out";
        Batch batch(options, listener);
        if (!batch.Plan({dir / "src/sub"})) return 90;
        const BatchCounts counts = batch.Run(KeysFor(kKey, 0), xiuling::Tuning{}, 1);  // one file after the other
        const QString told =
            QStringLiteral("加密失败：%1：文件夹 %2 已被移走或换成了别的文件（符号链接不跟随）")
                .arg(QString::fromStdString(dir / "src/sub/two"), QString::fromStdString(dir / "out/sub"));
        if (counts.done != 1 || counts.failed != 2) return 91;
        return listener.failed.contains(told) ? 0 : 92;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(EntriesOf(dir / "out").empty());
    EXPECT_LE(EntriesOf(dir / "elsewhere/sub").size(), 1u);  // the one under way when it moved
}

// The sizes the stream reserves room for, in the order the files are begun.
std::mutex gReservedMutex;
std::vector<std::uint64_t> gReserved;
void SeeReserve(std::uint64_t bytes) {
    std::lock_guard lock(gReservedMutex);
    gReserved.push_back(bytes);
}

// Where more than one worker takes a batch's files, the largest is begun first,
// not left to end alone after the rest; one worker takes them as they were named.
TEST(BatchTest, TheLargestFileIsBegunFirstWhereWorkersShareTheFiles) {
    TempDir dir;
    std::vector<std::string> sources;
    for (int i = 0; i < 200; ++i) {
        sources.push_back(dir / ("small" + std::to_string(i)));
        WriteFile(sources.back(), RandomBytes(1024, i));
    }
    sources.push_back(dir / "large");
    WriteFile(sources.back(), RandomBytes(3 << 20, 1));
    struct Case {
        unsigned workers;
        bool firstFew;  // among the first few begun, else the last
    } const cases[] = {{4, true}, {1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers");
        const std::string target = dir / ("out" + std::to_string(c.workers));
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        // The child's status: where the largest came among the files begun.
        const int status = RunInChild([&] {
            xiuling::SetReserveHookForTesting(SeeReserve);
            CountingListener listener;
            BatchOptions options;
            options.target = target;
            Batch batch(options, listener);
            if (!batch.Plan(sources)) return 250;
            if (batch.Run(KeysFor(kKey, 0), xiuling::Tuning{}, c.workers).done != 201) return 251;
            std::lock_guard lock(gReservedMutex);
            if (gReserved.size() != 201) return 252;
            return static_cast<int>(std::max_element(gReserved.begin(), gReserved.end()) - gReserved.begin());
        });
        if (c.firstFew) {
            EXPECT_LT(status, 100);
        } else {
            EXPECT_EQ(status, 200);
        }
    }
}

// A destination made a link once planned: refused, and said so.
void PlantLink() {
    if (symlink(gSwappedFor.c_str(), gSwapped.c_str()) != 0) _exit(95);
}
TEST(BatchTest, ADestinationMadeALinkOncePlannedIsRefusedAsOne) {
    TempDir dir;
    for (const char* folder : {"out", "elsewhere"}) ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
    WriteFile(dir / "f", "plain");
    gSwapped = dir / "out/f.xiuling";
    gSwappedFor = dir / "elsewhere/target";
    const BatchResult o =
        RunBatchInChild(dir, {"encrypt", "-t", dir / "out", dir / "f"}, [] { SetPlannedHookForTesting(PlantLink); });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "xiuling-cli: 加密失败：" + (dir / "f") + "：目标 " + (dir / "out/f.xiuling") + " 是符号链接，不跟随\n");
    EXPECT_TRUE(EntriesOf(dir / "elsewhere").empty());
}

// ---- A signal on one worker while the others write ----

std::atomic<int> gNamedSteps{0};
int gSignalAtStep = 0;
xiuling::WriteStep gSignalStep;

void Sleep(long ms) {
    const timespec pause{0, ms * 1000000};
    nanosleep(&pause, nullptr);
}
// The chosen worker is signalled at its step; the others linger under their
// hidden names, so that a name made after the handler began would outlive it.
void SignalAtTheChosenStep(xiuling::WriteStep step) {
    if (step == gSignalStep && ++gNamedSteps == gSignalAtStep) pthread_kill(pthread_self(), SIGTERM);
    if (step == xiuling::WriteStep::Named) Sleep(300);
}
void TakeYourTime() { Sleep(100); }  // inside the handler: the other workers go on meanwhile

// Replacing files in the target (-f) goes by a hidden name and a rename; a
// signal on one worker at any of those moments, while the others go on,
// leaves no temporary, and every destination is its old self or whole.
TEST(BatchTest, ASignalOnAWorkerAtAnyMomentLeavesNoTemporary) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    std::vector<std::string> args{"encrypt", "-f", "-t", dir / "out"};
    constexpr int kFiles = 6;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i);
        WriteFile(dir / ("src/" + name), RandomBytes(200000, static_cast<unsigned>(i)));
        args.push_back(dir / ("src/" + name));
    }
    using xiuling::WriteStep;
    for (const WriteStep step : {WriteStep::Naming, WriteStep::Named, WriteStep::InPlace}) {
        for (const int at : {1, 2, 4}) {
            SCOPED_TRACE(testing::Message() << "step " << static_cast<int>(step) << ", the " << at << "th time");
            for (int i = 0; i < kFiles; ++i) WriteFile(dir / ("out/f" + std::to_string(i) + ".xiuling"), "old");
            const BatchResult o = RunBatchInChild(dir, args, [&] {
                gSignalStep = step;
                gSignalAtStep = at;
                xiuling::SetWriteStepHookForTesting(SignalAtTheChosenStep);
                xiuling::SetEndingHookForTesting(TakeYourTime);
            });
            EXPECT_EQ(o.status, 128 + SIGTERM);
            std::vector<std::string> expected;
            for (int i = 0; i < kFiles; ++i) expected.push_back("f" + std::to_string(i) + ".xiuling");
            EXPECT_EQ(EntriesOf(dir / "out"), expected);
            for (int i = 0; i < kFiles; ++i) {
                const std::string name = "f" + std::to_string(i);
                const std::string now = ReadFile(dir / ("out/" + name + ".xiuling"));
                EXPECT_TRUE(now == "old" || Opened(dir / ("out/" + name + ".xiuling")) == ReadFile(dir / ("src/" + name)))
                    << name << ": " << now.size() << " bytes";
            }
        }
    }
}

}  // namespace
