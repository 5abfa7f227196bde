// `xiuling-cli rekey` after a new base key was set: every file the old base
// key's keys open is sealed again where it is, at its level, under the new
// ones; the rest skipped or failed, and told. Run as the program, and, where a
// test acts at a moment of a write, in a child of this process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Accounts.h"
#include "Arguments.h"
#include "AtomicFileTesting.h"
#include "BatchCommand.h"
#include "FileFormat.h"
#include "Installation.h"
#include "RecoveryKey.h"
#include "SessionKeysFor.h"
#include "Stream.h"
#include "StreamTesting.h"
#include "Temporaries.h"
#include "TestSupport.h"
#include "UserStore.h"
#include "VersionOne.h"
#include "VersionTwo.h"

using namespace testing_support;

namespace {

constexpr char kDefaultKey[] = "DefaultKeyOfTheRekeyTests0123456789abcd";
constexpr char kNewKey[] = "the base key set after someone left";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

unsigned VersionOf(const std::string& path) {
    const std::string file = ReadFile(path);
    return file.size() < xiuling::format::kHeadSize ? 0 : static_cast<unsigned char>(file[xiuling::format::kOffVersion]);
}

class RekeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xiuling::MakeRecoveryKey(oldKey));
        Installation installation;
        installation.folder = QString::fromStdString(dir.path());
        installation.defaultBaseKey = kDefaultKey;
        ASSERT_TRUE(installation.SaveSettings());
        ASSERT_TRUE(WriteAccounts(dir / "User.db", kDefaultKey, {{"Admin", "123", 3}, {"one", "p1", 1}}, kNewKey));
        std::filesystem::copy_file(XIULING_CLI_PATH, dir / "xiuling-cli");
        ASSERT_EQ(mkdir(files.c_str(), 0755), 0);
    }

    // The program with `args`, logged in as `user` (none: nobody), `input` on standard input.
    CommandResult Run(const char* user, const std::string& input, std::vector<std::string> args,
                      const std::function<void()>& inChild = {}) {
        if (*user) args.insert(args.begin(), {"--user", user});
        args.insert(args.begin(), dir / "xiuling-cli");
        return RunCommand(args, input, inChild);
    }
    // As Admin, the old base key given as a person may type a recovery key back: small letters, no "-".
    CommandResult Rekey(std::vector<std::string> args) {
        args.insert(args.begin(), "rekey");
        return Run("Admin", "123\n" + Typed() + "\n", args);
    }
    std::string Typed() const {
        std::string typed;
        for (const char* c = oldKey; *c != '\0'; ++c)
            if (*c != '-') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        return typed;
    }

    // A file of version 3 sealed at `level` under the base key `text`, written to `path`.
    void SealAt(const std::string& path, const std::string& plain, int level, const char* text) {
        WriteFile(dir / "plain", plain);
        ASSERT_TRUE(xiuling::SealStream((dir / "plain").c_str(), path.c_str(), Job(KeysFor(text, level))).Ok());
        std::remove((dir / "plain").c_str());
    }
    static xiuling::StreamJob Job(const xiuling::SessionKeys& keys) {
        xiuling::StreamJob job;
        job.keys = &keys;
        return job;
    }

    // What `path` opens to for `user` of the installation, which holds the new base key; "" where it does not.
    std::string OpenedBy(const char* user, const char* password, const std::string& path) {
        std::remove((dir / "out").c_str());
        const CommandResult r = Run(user, std::string(password) + "\n", {"decrypt", path, dir / "out"});
        return r.status == 0 ? ReadFile(dir / "out") : "";
    }

    TempDir dir;
    const std::string files = dir / "files";
    char oldKey[kKeyBytes] = {};
};

// A folder of every level and version under the old key: each is sealed again
// where it is, at its level, so that an account of that level opens it under
// the new key; a file under the new key already and a link are skipped and
// named; one under neither key, one not sealed, and a second hard link of a
// file replaced (the name keeps the old content, which the old key opens) fail
// with the reason.
TEST_F(RekeyTest, EveryLevelAndVersionIsSealedAgainUnderTheNewKey) {
    ASSERT_EQ(mkdir((files + "/sub").c_str(), 0755), 0);
    const struct {
        const char* name;
        int version, level;
        const char *user, *password;  // an account of the level, which opens it
    } sealed[] = {
        {"/l0.xiuling", 3, 0, "", ""},
        {"/l1.xiuling", 3, 1, "one", "p1"},
        {"/sub/l2.xiuling", 3, 2, "Admin", "123"},
        {"/l3.xiuling", 3, 3, "Admin", "123"},
        {"/v2.xiuling", 2, 1, "one", "p1"},
        {"/sub/v1.xiuling", 1, 2, "Admin", "123"},
    };
    std::vector<std::string> plains;
    for (const auto& s : sealed) {
        plains.push_back(RandomBytes(3000 + 700 * plains.size(), static_cast<unsigned>(plains.size())));
        if (s.version == 3) SealAt(files + s.name, plains.back(), s.level, oldKey);
        if (s.version == 2) WriteFile(files + s.name, SealVersionTwo(plains.back(), oldKey, s.level, 10));
        if (s.version == 1) WriteFile(files + s.name, SealVersionOne(plains.back(), oldKey, s.level, 10));
        ASSERT_EQ(OpenedBy(s.user, s.password, files + s.name), "") << s.name;  // not under the new key yet
    }
    SealAt(files + "/new.xiuling", "new", 1, kNewKey);
    SealAt(files + "/third.xiuling", "third", 1, "a base key of another installation");
    WriteFile(files + "/plain.txt", "not sealed");
    ASSERT_EQ(symlink("l0.xiuling", (files + "/link").c_str()), 0);
    ASSERT_EQ(link((files + "/l1.xiuling").c_str(), (files + "/z-l1.xiuling").c_str()), 0);  // met after l1.xiuling
    const std::string untouched[] = {ReadFile(files + "/new.xiuling"), ReadFile(files + "/third.xiuling"),
                                     ReadFile(files + "/z-l1.xiuling")};

    const CommandResult r = Rekey({"-r", files});
    EXPECT_EQ(r.status, 1);  // the three that fail
    for (const auto& s : sealed) EXPECT_TRUE(Contains(r.out, "更换密钥成功：" + files + s.name + "\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "完成 6 个，失败 3 个，跳过 2 个\n")) << r.out;
    for (const std::string& told :
         {"跳过：" + files + "/new.xiuling：已在新的基础数之下",
          "更换密钥失败：" + files + "/third.xiuling：旧的基础数也打不开：文件不是在它之下加密的，或已被改动",
          "更换密钥失败：" + files + "/plain.txt：不是本程序加密的文件，或文件头已损坏",
          "跳过：" + files + "/link：符号链接，不跟随",
          "更换密钥失败：" + files + "/z-l1.xiuling：与 " + files +
              "/l1.xiuling 是同一个文件的另一个名字，这个名字仍在旧的基础数之下：请再运行一次"})
        EXPECT_TRUE(Contains(r.err, "xiuling-cli: " + told + "\n")) << r.err;
    EXPECT_FALSE(Contains(r.err, "旧的基础数：")) << r.err;  // no prompt where no terminal asks
    EXPECT_TRUE(ReadFile(files + "/new.xiuling") == untouched[0]);
    EXPECT_TRUE(ReadFile(files + "/third.xiuling") == untouched[1]);
    EXPECT_TRUE(ReadFile(files + "/z-l1.xiuling") == untouched[2]);  // a hard link keeps the old file
    EXPECT_EQ(EntriesOf(files),
              (std::vector<std::string>{"l0.xiuling", "l1.xiuling", "l3.xiuling", "link", "new.xiuling", "plain.txt",
                                        "sub", "third.xiuling", "v2.xiuling", "z-l1.xiuling"}));

    // In version 3 at their levels under the new key: the account of each level opens it, none below.
    for (std::size_t i = 0; i < std::size(sealed); ++i) {
        const auto& s = sealed[i];
        SCOPED_TRACE(s.name);
        EXPECT_EQ(VersionOf(files + s.name), 3u);
        EXPECT_TRUE(OpenedBy(s.user, s.password, files + s.name) == plains[i]);
        if (s.level >= 2) {
            EXPECT_EQ(OpenedBy("one", "p1", files + s.name), "");
        }
    }
}

// A session without the new base key is refused before the old one is asked
// for, and an old key that cannot be one is refused before any file is looked
// at: nothing is touched, and nothing is counted.
TEST_F(RekeyTest, WhatCannotBeDoneIsRefusedBeforeAnyFile) {
    SealAt(files + "/f.xiuling", "level 1", 1, oldKey);
    const std::string before = ReadFile(files + "/f.xiuling");
    std::string typo = oldKey;
    typo[0] = typo[0] == 'A' ? 'B' : 'A';  // one character wrong: the checks catch it
    const struct {
        const char* user;
        std::string input;
        const char* says;
    } cases[] = {
        {"one", "p1\n" + std::string(oldKey) + "\n", "更换密钥须由系统用户进行：请用 --user 以系统用户登陆"},
        {"", std::string(oldKey) + "\n", "更换密钥须由系统用户进行：请用 --user 以系统用户登陆"},
        {"Admin", "123\n", "没有输入旧的基础数"},
        {"Admin", "123\n" + std::string(kBaseKeyBytes + 1, 'k') + "\n", "旧的基础数太长：基础数最多 39 个字节"},
        {"Admin", "123\n" + std::string("a\0b", 3) + "\n", "旧的基础数中不能有空字符"},
        {"Admin", "123\n" + typo + "\n", "旧的基础数输错了：像是恢复密钥，但校验字符对不上"},
        {"Admin", "123\n" + std::string(kNewKey) + "\n", "旧的基础数就是现在的基础数：没有要更换的"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const CommandResult r = Run(c.user, c.input, {"rekey", files + "/f.xiuling", files + "/missing"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Contains(r.err, std::string("xiuling-cli: ") + c.says + "\n")) << r.err;
        EXPECT_FALSE(Contains(r.err, "missing")) << r.err;
        EXPECT_FALSE(Contains(r.out, "完成")) << r.out;
        EXPECT_TRUE(ReadFile(files + "/f.xiuling") == before);
    }
}

TEST_F(RekeyTest, UsageErrorsAreRefusedBeforeLoggingIn) {
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"rekey"}, "参数个数不对"},
        {{"rekey", "-t", dir.path(), "f"}, "rekey 不接受 -t 或 -f（文件就地更换密钥）"},
        {{"rekey", "-f", "f"}, "rekey 不接受 -t 或 -f（文件就地更换密钥）"},
        {{"rekey", "-"}, "rekey 不接受 -（只处理文件）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const CommandResult r = Run("Admin", "123\n", c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind(std::string("xiuling-cli: ") + c.says + "\n用法：xiuling-cli", 0), 0u) << r.err;
    }
}

// ---- At a moment of the work, in a child of this process ----

// `rekey` with `args` as Admin, in a child of this process with `setup` run first (hooks), the old key on its
// standard input; its exit status (128 + the signal where one ended it).
int RekeyInChild(const TempDir& dir, const char* oldKey, std::vector<std::string> args, void (*setup)()) {
    const std::string in = dir / ".in";
    WriteFile(in, std::string(oldKey) + "\n");
    return RunInChild([&] {
        const int i = open(in.c_str(), O_RDONLY | O_CLOEXEC), null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (i < 0 || null < 0 || dup2(i, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0)
            return 97;
        xiuling::RemoveTemporariesOnSignals();
        setup();
        args.insert(args.begin(), {"xiuling-cli", "rekey"});
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        Arguments parsed;
        if (ParseArguments(static_cast<int>(args.size()), argv.data(), parsed)) return 96;
        TUserStore store(dir / "User.db", kDefaultKey);
        if (!store.LoadUserFile().Loaded() || !store.LogIn("Admin", "123")) return 94;
        return RunBatchCommand(parsed, store);
    });
}

int gPlaced = 0;

// Killed between files: one is in place under the new key, the next has its
// content under its hidden name. Every file is its old self or whole under the
// new key, and the same command run again does what is left and skips the rest.
TEST_F(RekeyTest, AKillBetweenFilesLeavesEachOldOrNewAndARunAgainFinishes) {
    constexpr int kFiles = 8;
    std::vector<std::string> plains, olds;
    for (int i = 0; i < kFiles; ++i) {
        plains.push_back(RandomBytes(300000, static_cast<unsigned>(i)));
        SealAt(files + "/f" + std::to_string(i), plains.back(), i % 4, oldKey);
        olds.push_back(ReadFile(files + "/f" + std::to_string(i)));
    }
    const int status = RekeyInChild(dir, Typed().c_str(), {"-r", files}, [] {
        xiuling::SetWriteStepHookForTesting([](xiuling::WriteStep step) {
            if (step == xiuling::WriteStep::InPlace) ++gPlaced;
            if (step == xiuling::WriteStep::Named && gPlaced > 0) raise(SIGKILL);
        });
    });
    ASSERT_EQ(status, 128 + SIGKILL);
    int kept = 0;
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = files + "/f" + std::to_string(i);
        if (ReadFile(path) == olds[i]) {
            ++kept;
            continue;
        }
        EXPECT_TRUE(OpenedBy("Admin", "123", path) == plains[i]) << path;
    }
    EXPECT_GE(kept, 1);  // the one killed under its hidden name
    EXPECT_LT(kept, kFiles);

    const CommandResult again = Rekey({"-r", files});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(Contains(again.out, "完成 " + std::to_string(kept) + " 个，失败 0 个，跳过 " + std::to_string(kFiles - kept) + " 个\n"))
        << again.out << again.err;
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i) {
        names.push_back("f" + std::to_string(i));
        EXPECT_TRUE(OpenedBy("Admin", "123", files + "/f" + std::to_string(i)) == plains[i]) << i;
    }
    EXPECT_EQ(EntriesOf(files), names);  // what the kill left under a hidden name is gone
}

std::string gChangedPath;

// A file appended to while it is read is not replaced: what was appended stays.
TEST_F(RekeyTest, AFileChangedWhileReadIsNotReplaced) {
    gChangedPath = files + "/f";
    SealAt(gChangedPath, RandomBytes((3 << 20) + 5, 7), 2, oldKey);
    const std::string before = ReadFile(gChangedPath);
    const int status = RekeyInChild(dir, oldKey, {gChangedPath}, [] {
        xiuling::SetBatchHookForTesting([](std::uint64_t offset) {
            if (offset == 0) WriteFile(gChangedPath, ReadFile(gChangedPath) + "x");
        });
    });
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(ReadFile(gChangedPath) == before + "x");
    EXPECT_EQ(EntriesOf(files), std::vector<std::string>{"f"});
}

// Another user's file, sealed again by root, keeps its owner, group and mode;
// the other user, who may not write the folder it is in, cannot replace it,
// and it is kept with nothing beside it.
TEST_F(RekeyTest, AnotherUsersFileKeepsItsOwnerOrIsKept) {
    if (geteuid() != 0) GTEST_SKIP() << "a second user needs root";
    const std::string theirs = files + "/theirs.xiuling", kept = files + "/kept.xiuling";
    const std::string plain = RandomBytes(5000, 9);
    SealAt(theirs, plain, 1, oldKey);
    SealAt(kept, plain, 1, oldKey);
    for (const std::string& file : {theirs, kept}) {
        ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    }
    const std::string before = ReadFile(kept);

    const CommandResult r = Rekey({theirs});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(OpenedBy("one", "p1", theirs) == plain);

    // The installation the second user's, the folder root's: the file cannot be replaced there.
    for (const std::string& path : {dir.path(), dir / "xiuling.ini", dir / "User.db", dir / "xiuling-cli"})
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    const CommandResult refused = Run("Admin", "123\n" + std::string(oldKey) + "\n", {"rekey", kept}, DropPrivileges);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(Contains(refused.err, "xiuling-cli: 更换密钥失败：" + kept + "：")) << refused.err;
    EXPECT_TRUE(ReadFile(kept) == before);
    EXPECT_EQ(EntriesOf(files), (std::vector<std::string>{"kept.xiuling", "theirs.xiuling"}));
}

}  // namespace
