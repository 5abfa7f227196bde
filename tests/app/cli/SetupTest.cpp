#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QString>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "Accounts.h"
#include "Installation.h"
#include "TestSupport.h"
#include "UserStore.h"

using namespace testing_support;

namespace {

const std::string kSetup = XIULING_SETUP_PATH;
const char kStrong[] = "k8sJ2mQpX3vL";

CommandResult SetupFromStdin(const std::string& folder, const std::string& input) {
    return RunCommand({kSetup, "--password-stdin", folder}, input);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The level `name` logs in at with `password` on the installation in
// `folder`, through the store as the program logs in; -1 where it does not.
int LevelOf(const std::string& folder, const char* name, const char* password) {
    QString error;
    const std::optional<Installation> inst = Installation::Load(QString::fromStdString(folder), &error);
    if (!inst) {
        ADD_FAILURE() << error.toStdString();
        return -1;
    }
    SetBaseKey(inst->defaultBaseKey.constData());
    TUserStore store(folder + "/User.db");
    store.ResetUsers();
    if (!store.LoadUserFile().Loaded() || !store.LogIn(name, password)) return -1;
    return store.CurrentUser->Level;
}

// xiuling-setup on a terminal of its own: its standard input, output and
// error are a pseudo-terminal, whose other side the test reads and types into.
class OnTerminal {
public:
    explicit OnTerminal(const std::vector<std::string>& argv) {
        pid_ = forkpty(&side_, nullptr, nullptr, nullptr);
        if (pid_ == 0) ExecOrExit(argv);
    }
    ~OnTerminal() {
        if (status_ < 0 && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (side_ >= 0) close(side_);
    }
    OnTerminal(const OnTerminal&) = delete;
    OnTerminal& operator=(const OnTerminal&) = delete;

    // Reads what the terminal shows until `text` is there (or the program is
    // gone, or a minute has passed: a program that hangs fails the test).
    bool WaitFor(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!Contains(shown, text)) {
            if (std::chrono::steady_clock::now() > deadline || !ReadSome()) return false;
        }
        return true;
    }
    // A line typed at the prompt. Typed only once the prompt is shown: echo
    // goes off before it, and what was typed earlier would be thrown away.
    void Type(const std::string& line) {
        const std::string typed = line + "\n";
        ASSERT_EQ(write(side_, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    }
    // What the program showed to its end, and its exit status.
    int Wait() {
        while (ReadSome()) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

    std::string shown;

private:
    bool ReadSome() {
        pollfd p{side_, POLLIN, 0};
        if (poll(&p, 1, 1000) == 0) return true;  // nothing yet
        char buffer[512];
        const ssize_t n = read(side_, buffer, sizeof buffer);
        if (n <= 0) return false;  // EIO once the program closed its side
        shown.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int pid_ = -1, side_ = -1, status_ = -1;
};

TEST(SetupTest, HelpIsAnsweredAndNoOptionIsTakenForAFolder) {
    TempDir dir;
    const CommandResult help = RunCommand({kSetup, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, "用法：xiuling-setup [--password-stdin | --no-account] 安装目录\n");
    for (const std::vector<std::string>& wrong : {std::vector<std::string>{kSetup, "-x"},
                                                  {kSetup, "--password-stdin"},
                                                  {kSetup, "--password-stdin", "-x"},
                                                  {kSetup, "--no-account", "--password-stdin", dir / "a"},
                                                  {kSetup, dir / "a", dir / "b"}}) {
        const CommandResult o = RunCommand(wrong, std::string(kStrong) + "\n");
        EXPECT_EQ(o.status, 1) << wrong.back();
        EXPECT_TRUE(Contains(o.err, "用法：xiuling-setup")) << o.err;
    }
    EXPECT_TRUE(dir.Entries().empty());
}

// One line from standard input makes Admin, at the top level, with that
// password; the run says how strong it is. A second run changes nothing and says so.
TEST(SetupTest, APasswordFromStandardInputMakesAdminOnce) {
    TempDir dir;
    const std::string folder = dir / "inst";
    const CommandResult made = SetupFromStdin(folder, std::string(kStrong) + "\n");
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "安装目录：" + folder + "\n已设定管理员 Admin 的口令。\n");
    EXPECT_EQ(made.err, "口令强度：很强\n");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"inst"});
    EXPECT_EQ(EntriesOf(folder), (std::vector<std::string>{"User.db", "xiuling.ini"}));
    EXPECT_EQ(PermissionsOf(folder + "/xiuling.ini"), 0600u);
    EXPECT_EQ(PermissionsOf(folder + "/User.db"), 0600u);
    EXPECT_FALSE(Contains(ReadFile(folder + "/xiuling.ini"), kStrong));
    EXPECT_EQ(LevelOf(folder, "Admin", kStrong), 3);
    EXPECT_EQ(LevelOf(folder, "Admin", "k8sJ2mQpX3v"), -1);

    const std::string settings = ReadFile(folder + "/xiuling.ini"), users = ReadFile(folder + "/User.db");
    // A password given for an account that is there already never logs in: no success for it.
    const CommandResult again = SetupFromStdin(folder, "another\n");
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err,
              "xiuling-setup: 安装目录 " + folder + " 已有账户，未作改动：Admin 的口令已经设定，这次给的口令未被采用\n");
    EXPECT_EQ(ReadFile(folder + "/xiuling.ini"), settings);
    EXPECT_EQ(ReadFile(folder + "/User.db"), users);
    EXPECT_EQ(LevelOf(folder, "Admin", "another"), -1);
}

// How strong the password is, said without a word of the password; a weak one is said to be easy to guess
// and taken, an empty one or one that does not fit an account refused with nothing written.
TEST(SetupTest, ThePasswordsStrengthIsToldAndAnEmptyOneIsRefused) {
    const struct {
        std::string input, err;
        int status;
    } cases[] = {
        {"123456\n", "口令强度：很弱（容易被猜中）\n", 0},
        {"Admin1\n", "口令强度：很弱（容易被猜中）\n", 0},  // the account's own name
        {"q7Wm2\r\n", "口令强度：强\n", 0},                 // a line ending of another system is no part of it
        {"\n", "xiuling-setup: 口令不能为空\n", 1},
        {"", "xiuling-setup: 口令不能为空\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        TempDir dir;
        const CommandResult o = SetupFromStdin(dir.path(), c.input);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(Exists(dir / "User.db"), c.status == 0);
        const std::string password = c.input.substr(0, c.input.find_first_of("\r\n"));
        if (c.status == 0) {
            EXPECT_EQ(LevelOf(dir.path(), "Admin", password.c_str()), 3);
        }
    }
}

// A password an account cannot hold whole is refused with the reason, from
// standard input and on a terminal, and nothing is made: never cut to what fits
// (nor at a NUL, as "ab" from "ab\0cdefgh").
TEST(SetupTest, APasswordThatDoesNotFitIsRefusedNeverCut) {
    const std::string tooLong = "xiuling-setup: 口令太长：最多 64 个字节（一个汉字占 3 个）";
    const std::string withNul = "xiuling-setup: 口令中不能有 NUL 字符";
    const struct {
        std::string password, err;
    } cases[] = {
        {std::string(65, 'p'), tooLong},
        {"岫翎文件数据加密的口令可以很长一共二十一个字", tooLong},  // 22 characters, 66 bytes
        {std::string(300, 'p'), tooLong},                           // longer than the reader's room
        {std::string("ab\0cdefgh", 9), withNul},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err + " " + std::to_string(c.password.size()));
        TempDir piped;
        const CommandResult o = SetupFromStdin(piped.path(), c.password + "\n");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.err + "\n");
        EXPECT_FALSE(Exists(piped / "User.db"));

        if (c.password.size() > 200) continue;  // a terminal's line is not that long
        TempDir typed;
        OnTerminal setup({kSetup, typed.path()});
        ASSERT_TRUE(setup.WaitFor("设定 Admin 的口令：")) << setup.shown;
        setup.Type(c.password);
        EXPECT_EQ(setup.Wait(), 1) << setup.shown;
        EXPECT_TRUE(Contains(setup.shown, c.err)) << setup.shown;
        EXPECT_FALSE(Contains(setup.shown, "再输入一次：")) << setup.shown;
        EXPECT_FALSE(Exists(typed / "User.db"));
    }
    // Exactly what fits is taken whole, from a pipe and typed twice on a terminal.
    const std::string longest = "green-tea-lantern-moon-" + std::string(41, 'x');
    TempDir dir;
    ASSERT_EQ(SetupFromStdin(dir.path(), longest + "\n").status, 0);
    EXPECT_EQ(LevelOf(dir.path(), "Admin", longest.c_str()), 3);
    EXPECT_EQ(LevelOf(dir.path(), "Admin", longest.substr(0, 63).c_str()), -1);
    const std::string chinese = "岫翎文件数据加密的口令可以很长一共二十一个";  // 21 characters, 63 bytes
    TempDir typed;
    OnTerminal setup({kSetup, typed.path()});
    for (const char* prompt : {"设定 Admin 的口令：", "再输入一次："}) {
        ASSERT_TRUE(setup.WaitFor(prompt)) << setup.shown;
        setup.Type(chinese);
    }
    EXPECT_EQ(setup.Wait(), 0) << setup.shown;
    EXPECT_EQ(LevelOf(typed.path(), "Admin", chinese.c_str()), 3);
}

// Typed on a terminal: asked twice without echo, its strength told between
// the two; two that differ, or an empty one, make nothing.
TEST(SetupTest, OnATerminalThePasswordIsTypedTwiceWithoutEcho) {
    const struct {
        std::vector<std::string> typed;
        int status;
        std::vector<std::string> shown;  // in this order
    } cases[] = {
        {{kStrong, kStrong}, 0, {"设定 Admin 的口令：", "口令强度：很强", "再输入一次：", "已设定管理员 Admin 的口令。"}},
        {{"123456", "123456"}, 0, {"设定 Admin 的口令：", "口令强度：很弱（容易被猜中）", "再输入一次：", "已设定"}},
        {{kStrong, "k8sJ2mQpX3vl"}, 1, {"再输入一次：", "xiuling-setup: 两次输入的口令不同，未作改动"}},
        {{""}, 1, {"设定 Admin 的口令：", "xiuling-setup: 口令不能为空"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.front());
        TempDir dir;
        OnTerminal setup({kSetup, dir.path()});
        const char* prompts[] = {"设定 Admin 的口令：", "再输入一次："};
        for (std::size_t i = 0; i < c.typed.size(); ++i) {
            ASSERT_TRUE(setup.WaitFor(prompts[i])) << setup.shown;
            setup.Type(c.typed[i]);
        }
        EXPECT_EQ(setup.Wait(), c.status) << setup.shown;
        std::size_t at = 0;
        for (const std::string& part : c.shown) {
            at = setup.shown.find(part, at);
            EXPECT_NE(at, std::string::npos) << part << " not in order in: " << setup.shown;
        }
        EXPECT_FALSE(Contains(setup.shown, "再输入一次：") && c.typed.size() == 1) << setup.shown;
        for (const std::string& typed : c.typed) {
            if (!typed.empty()) {
                EXPECT_FALSE(Contains(setup.shown, typed)) << "echoed: " << setup.shown;
            }
        }
        EXPECT_EQ(Exists(dir / "User.db"), c.status == 0);
        if (c.status == 0) {
            EXPECT_EQ(LevelOf(dir.path(), "Admin", c.typed.front().c_str()), 3);
        }
    }
}

// --no-account prepares the folder alone, for the window to ask for the first password when it opens.
TEST(SetupTest, NoAccountPreparesTheFolderAloneAndLeavesAccountsAsTheyAre) {
    TempDir dir;
    const CommandResult prepared = RunCommand({kSetup, "--no-account", dir.path()});
    EXPECT_EQ(prepared.status, 0) << prepared.err;
    EXPECT_EQ(prepared.out, "安装目录：" + dir.path() + "（还没有账户：第一次打开窗口时设定管理员 Admin 的口令）\n");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"xiuling.ini"});
    const std::string settings = ReadFile(dir / "xiuling.ini");
    ASSERT_EQ(SetupFromStdin(dir.path(), std::string(kStrong) + "\n").status, 0);
    EXPECT_EQ(ReadFile(dir / "xiuling.ini"), settings);
    const std::string users = ReadFile(dir / "User.db");
    const CommandResult kept = RunCommand({kSetup, "--no-account", dir.path()});
    EXPECT_EQ(kept.status, 0);
    EXPECT_EQ(kept.out, "安装目录：" + dir.path() + "（已有账户，未作改动）\n");
    EXPECT_EQ(ReadFile(dir / "User.db"), users);
}

// The folder the tool makes holds the keys, so it is its owner's alone, however deep it is made;
// a folder that exists keeps the mode its owner gave it.
TEST(SetupTest, TheFolderItMakesIsOwnerOnly) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "kept").c_str(), 0750), 0);
    ASSERT_EQ(chmod((dir / "kept").c_str(), 0750), 0);
    const struct {
        std::string folder;
        unsigned mode;
    } cases[] = {{dir / "new", 0700u}, {dir / "a/b/new", 0700u}, {dir / "kept", 0750u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const CommandResult o = RunCommand({kSetup, "--no-account", c.folder});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(PermissionsOf(c.folder), c.mode);
        EXPECT_EQ(PermissionsOf(c.folder + "/xiuling.ini"), 0600u);
    }
}

// Without a terminal and without --password-stdin there is nobody to ask.
TEST(SetupTest, WithoutATerminalThePasswordMustComeFromStandardInput) {
    TempDir dir;
    const CommandResult o = RunCommand({kSetup, dir.path()}, std::string(kStrong) + "\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "xiuling-setup: 须在终端上输入 Admin 的口令（或用 --password-stdin 从标准输入读入）\n");
    EXPECT_FALSE(Exists(dir / "User.db"));
}

// Accounts that exist are never touched, whoever made them; settings that
// exist are kept to the byte; a user file without its settings, or one they
// cannot open, is left for a person to sort out.
TEST(SetupTest, WhatExistsIsNeverReplaced) {
    TempDir dir;
    Installation inst;
    inst.folder = QString::fromStdString(dir.path());
    inst.defaultBaseKey = "SetupTestDefaultKey0123456789abcdefghij";
    ASSERT_TRUE(inst.SaveSettings());
    WriteFile(dir / "xiuling.ini", "; kept as it is\n" + ReadFile(dir / "xiuling.ini"));
    ASSERT_TRUE(WriteAccounts(dir / "User.db", inst.defaultBaseKey.constData(), {{"root", "pw", 3}, {"bob", "b", 1}},
                              "SetupTestBaseKey"));
    const std::string settings = ReadFile(dir / "xiuling.ini"), users = ReadFile(dir / "User.db");

    const CommandResult kept = SetupFromStdin(dir.path(), std::string(kStrong) + "\n");
    EXPECT_EQ(kept.status, 1);
    EXPECT_TRUE(Contains(kept.err, "已有账户，未作改动")) << kept.err;
    EXPECT_EQ(ReadFile(dir / "xiuling.ini"), settings);
    EXPECT_EQ(ReadFile(dir / "User.db"), users);
    EXPECT_EQ(LevelOf(dir.path(), "root", "pw"), 3);
    EXPECT_EQ(LevelOf(dir.path(), "Admin", kStrong), -1);

    // Settings without a user file: the first account is made under them, the settings kept.
    std::remove((dir / "User.db").c_str());
    ASSERT_EQ(SetupFromStdin(dir.path(), std::string(kStrong) + "\n").status, 0);
    EXPECT_EQ(ReadFile(dir / "xiuling.ini"), settings);
    EXPECT_EQ(LevelOf(dir.path(), "Admin", kStrong), 3);

    WriteFile(dir / "User.db", "damaged");
    const CommandResult damaged = SetupFromStdin(dir.path(), std::string(kStrong) + "\n");
    EXPECT_EQ(damaged.status, 1);
    EXPECT_EQ(damaged.out, "");
    EXPECT_TRUE(Contains(damaged.err, "无法读取用户文件 " + dir.path() + "/User.db")) << damaged.err;
    EXPECT_EQ(ReadFile(dir / "User.db"), "damaged");

    std::remove((dir / "xiuling.ini").c_str());
    EXPECT_EQ(SetupFromStdin(dir.path(), std::string(kStrong) + "\n").status, 1);
    EXPECT_EQ(ReadFile(dir / "User.db"), "damaged");
    EXPECT_FALSE(Exists(dir / "xiuling.ini"));
}

// Two first uses at once on one new folder: one account, made once; the other
// is told so and fails, and only the password of the one told it was set logs in.
TEST(SetupTest, TwoFirstUsesAtOnceMakeOneAccount) {
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        TempDir dir;
        const std::string folder = dir / "new";
        const char* passwords[] = {"first-h7Qm2xVt", "second-p4Wk9zRs"};
        CommandResult results[2];
        std::thread other([&] { results[1] = SetupFromStdin(folder, std::string(passwords[1]) + "\n"); });
        results[0] = SetupFromStdin(folder, std::string(passwords[0]) + "\n");
        other.join();
        int made = 0;
        for (int i = 0; i < 2; ++i) {
            if (results[i].status == 0) {
                ++made;
                EXPECT_TRUE(Contains(results[i].out, "已设定管理员 Admin 的口令")) << results[i].out;
                EXPECT_EQ(LevelOf(folder, "Admin", passwords[i]), 3);
            } else {
                EXPECT_EQ(results[i].status, 1);
                EXPECT_TRUE(Contains(results[i].err, "已有账户，未作改动")) << results[i].err;
                EXPECT_EQ(LevelOf(folder, "Admin", passwords[i]), -1);
            }
        }
        EXPECT_EQ(made, 1);
    }
}

// A window holds the installation while it asks for the first password:
// xiuling-setup then makes nothing, and says where the password is asked.
TEST(SetupTest, AFirstUseWaitsForNoOpenWindow) {
    TempDir dir;
    ASSERT_EQ(RunCommand({kSetup, "--no-account", dir.path()}).status, 0);
    InstallationLock window;
    ASSERT_EQ(window.Acquire(QString::fromStdString(dir.path())), 0);
    const CommandResult o = SetupFromStdin(dir.path(), std::string(kStrong) + "\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Contains(o.err, "正被另一个程序使用（可能是一个打开的窗口")) << o.err;
    EXPECT_FALSE(Contains(o.err, "口令强度")) << o.err;  // nothing said of a password that is not taken
    EXPECT_FALSE(Exists(dir / "User.db"));
}

}  // namespace
