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
#include <regex>
#include <thread>

#include "Accounts.h"
#include "Installation.h"
#include "RecoveryKey.h"
#include "TestSupport.h"
#include "UserStore.h"

using namespace testing_support;

namespace {

const std::string kSetup = XIULING_SETUP_PATH;
const std::string kCli = XIULING_CLI_PATH;
const char kStrong[] = "k8sJ2mQpX3vL";

// Where the runs below put their recovery keys: a new name for each.
std::string NewKeyFile() {
    static TempDir keys;
    static int made = 0;
    return keys / ("key" + std::to_string(++made));
}

// A first use from standard input, its recovery key written to `keyFile` (a new name where none is given).
CommandResult SetupFromStdin(const std::string& folder, const std::string& input, const std::string& keyFile = "") {
    return RunCommand(
        {kSetup, "--password-stdin", "--recovery-key-file", keyFile.empty() ? NewKeyFile() : keyFile, folder}, input);
}

CommandResult Recover(const std::string& folder, const std::string& input) {
    return RunCommand({kSetup, "--recover", "--password-stdin", folder}, input);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The DefaultBaseKey and the check value the settings in `folder` keep.
std::pair<std::string, std::string> SettingsOf(const std::string& folder) {
    QString error;
    const std::optional<Installation> inst = Installation::Load(QString::fromStdString(folder), &error);
    if (!inst) return {"(" + error.toStdString() + ")", ""};
    return {inst->defaultBaseKey.toStdString(), inst->k0Check.toStdString()};
}

// The recovery key a terminal showed: seven groups of four.
std::string ShownKey(const std::string& shown) {
    std::smatch m;
    const std::regex key("[2-9A-HJKMNP-Z]{4}(-[2-9A-HJKMNP-Z]{4}){6}");
    return std::regex_search(shown, m, key) ? m.str() : "";
}

// A file sealed through xiuling-cli as `name` on the installation in `folder`; its status.
int Cli(const std::string& folder, const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{kCli};
    argv.insert(argv.end(), args.begin(), args.end());
    const CommandResult o = RunCommand(argv, input, [&] { setenv("XIULING_HOME", folder.c_str(), 1); });
    return o.status;
}

// The level `name` logs in at with `password` on the installation in
// `folder`, through the store as the program logs in; -1 where it does not.
int LevelOf(const std::string& folder, const char* name, const char* password) {
    QString error;
    const std::optional<Installation> inst = Installation::Load(QString::fromStdString(folder), &error);
    if (!inst) {
        ADD_FAILURE() << error.toStdString();
        return -1;
    }
    TUserStore store(folder + "/User.db", inst->defaultBaseKey.constData());
    if (!store.LoadUserFile().Loaded() || !store.LogIn(name, password)) return -1;
    return store.CurrentUser->Level;
}

// The base key that `name`'s session holds on the installation in `folder`.
std::string BaseKeyOf(const std::string& folder, const char* name, const char* password) {
    if (LevelOf(folder, name, password) < 0) return "";
    return BaseKey;  // LevelOf's login put it there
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
    bool WaitFor(const std::string& text, std::size_t times = 1) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (Count(text) < times) {
            if (std::chrono::steady_clock::now() > deadline || !ReadSome()) return false;
        }
        return true;
    }
    // A line typed at the prompt. Typed only once the prompt is shown: echo
    // goes off before it, and what was typed earlier would be thrown away.
    void Send(const std::string& bytes) {
        ASSERT_EQ(write(side_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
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
    std::size_t Count(const std::string& text) const {
        std::size_t n = 0;
        for (std::size_t at = shown.find(text); at != std::string::npos; at = shown.find(text, at + text.size())) ++n;
        return n;
    }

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
    EXPECT_EQ(help.out, "用法：xiuling-setup [--password-stdin --recovery-key-file 文件 | --no-account] 安装目录\n"
                        "　　　xiuling-setup --recover [--password-stdin] 安装目录\n");
    for (const std::vector<std::string>& wrong : {std::vector<std::string>{kSetup, "-x"},
                                                  {kSetup, "--password-stdin"},
                                                  {kSetup, "--password-stdin", "-x"},
                                                  {kSetup, "--no-account", "--password-stdin", dir / "a"},
                                                  {kSetup, "--no-account", "--recover", dir / "a"},
                                                  {kSetup, "--recover", "--recover", dir / "a"},
                                                  {kSetup, "--recover", "--recovery-key-file", dir / "k", dir / "a"},
                                                  {kSetup, "--password-stdin", "--recovery-key-file", dir / "a"},
                                                  {kSetup, "--password-stdin", "--recovery-key-file", "", dir / "a"},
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
    const std::string keyFile = NewKeyFile();
    const CommandResult made = SetupFromStdin(folder, std::string(kStrong) + "\n", keyFile);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "安装目录：" + folder + "\n已设定管理员 Admin 的口令。\n恢复密钥已写入 " + keyFile + "。\n");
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
    ASSERT_TRUE(setup.WaitFor("请输入恢复密钥的最后一组")) << setup.shown;
    setup.Type(ShownKey(setup.shown).substr(30));
    EXPECT_EQ(setup.Wait(), 0) << setup.shown;
    EXPECT_EQ(LevelOf(typed.path(), "Admin", chinese.c_str()), 3);
}

// Typed on a terminal: asked twice without echo, its strength told between
// the two; two that differ, or an empty one, make nothing. Then the recovery
// key is shown, and the account made only once its last group is typed back
// (in either case); three wrong answers make nothing.
TEST(SetupTest, OnATerminalThePasswordIsTypedTwiceWithoutEchoAndTheKeyConfirmed) {
    const std::string confirm = "请输入恢复密钥的最后一组";
    const struct {
        std::vector<std::string> typed;
        std::vector<std::string> answers;  // "LAST" and "last" stand for the key's last group, "EOF" for Ctrl-D
        int status;
        std::vector<std::string> shown;  // in this order
    } cases[] = {
        {{kStrong, kStrong},
         {"LAST"},
         0,
         {"设定 Admin 的口令：", "口令强度：很强", "再输入一次：", "恢复密钥", "不要放在这台电脑上", confirm,
          "已设定管理员 Admin 的口令。"}},
        {{"123456", "123456"}, {"WXYZ", "last"}, 0, {"口令强度：很弱（容易被猜中）", "再输入一次：", "不对", "已设定"}},
        {{kStrong, kStrong}, {"", "ABCD", "LAST-"}, 1, {"不对", "不对", "xiuling-setup: 没有确认恢复密钥，未作改动"}},
        {{kStrong, kStrong}, {"EOF"}, 1, {confirm, "xiuling-setup: 没有确认恢复密钥，未作改动"}},
        {{kStrong, "k8sJ2mQpX3vl"}, {}, 1, {"再输入一次：", "xiuling-setup: 两次输入的口令不同，未作改动"}},
        {{""}, {}, 1, {"设定 Admin 的口令：", "xiuling-setup: 口令不能为空"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.front() + " " + std::to_string(c.answers.size()));
        TempDir dir;
        OnTerminal setup({kSetup, dir.path()});
        const char* prompts[] = {"设定 Admin 的口令：", "再输入一次："};
        for (std::size_t i = 0; i < c.typed.size(); ++i) {
            ASSERT_TRUE(setup.WaitFor(prompts[i])) << setup.shown;
            setup.Type(c.typed[i]);
        }
        std::string key;
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            ASSERT_TRUE(setup.WaitFor(confirm, i + 1)) << setup.shown;
            key = ShownKey(setup.shown);
            ASSERT_EQ(key.size(), 34u) << setup.shown;
            EXPECT_FALSE(Exists(dir / "User.db"));  // nothing made before the key is confirmed
            std::string answer = c.answers[i];
            if (answer == "LAST") answer = key.substr(30);
            if (answer == "last") answer = QString::fromStdString(key.substr(30)).toLower().toStdString();
            if (answer == "EOF") {
                setup.Send("\x04");  // the end of input, at the start of a line
                continue;
            }
            setup.Type(answer);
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
            EXPECT_EQ(BaseKeyOf(dir.path(), "Admin", c.typed.front().c_str()), key);  // the key shown is the base key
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
    const std::string key = SettingsOf(dir.path()).first;
    EXPECT_EQ(SettingsOf(dir.path()).second, "");  // no accounts yet: nothing to check
    ASSERT_EQ(SetupFromStdin(dir.path(), std::string(kStrong) + "\n").status, 0);
    EXPECT_EQ(SettingsOf(dir.path()).first, key);
    EXPECT_EQ(SettingsOf(dir.path()).second.size(), 64u);
    const std::string settings = ReadFile(dir / "xiuling.ini");
    const std::string users = ReadFile(dir / "User.db");
    const CommandResult kept = RunCommand({kSetup, "--no-account", dir.path()});
    EXPECT_EQ(kept.status, 0);
    EXPECT_EQ(kept.out, "安装目录：" + dir.path() + "（已有账户，未作改动）\n");
    EXPECT_EQ(ReadFile(dir / "User.db"), users);
    EXPECT_EQ(ReadFile(dir / "xiuling.ini"), settings);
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
// exist keep their key (and gain the check value of the accounts' K0); a user
// file lost or damaged is never taken for a new installation; one without its
// settings, or one they cannot open, is left for a person to sort out.
TEST(SetupTest, WhatExistsIsNeverReplaced) {
    TempDir dir;
    Installation inst;
    inst.folder = QString::fromStdString(dir.path());
    inst.defaultBaseKey = "SetupTestDefaultKey0123456789abcdefghij";
    ASSERT_TRUE(inst.SaveSettings());
    WriteFile(dir / "xiuling.ini", "; kept as it is\n" + ReadFile(dir / "xiuling.ini"));
    ASSERT_TRUE(WriteAccounts(dir / "User.db", inst.defaultBaseKey.constData(), {{"root", "pw", 3}, {"bob", "b", 1}},
                              "SetupTestBaseKey"));
    const std::string users = ReadFile(dir / "User.db");

    const std::string keyFile = NewKeyFile();
    const CommandResult kept = SetupFromStdin(dir.path(), std::string(kStrong) + "\n", keyFile);
    EXPECT_EQ(kept.status, 1);
    EXPECT_TRUE(Contains(kept.err, "已有账户，未作改动")) << kept.err;
    EXPECT_FALSE(Exists(keyFile));
    EXPECT_EQ(SettingsOf(dir.path()).first, inst.defaultBaseKey.toStdString());
    EXPECT_EQ(SettingsOf(dir.path()).second.size(), 64u);
    EXPECT_EQ(ReadFile(dir / "User.db"), users);
    EXPECT_EQ(LevelOf(dir.path(), "root", "pw"), 3);
    EXPECT_EQ(LevelOf(dir.path(), "Admin", kStrong), -1);
    const std::string checked = ReadFile(dir / "xiuling.ini");

    // Settings that had accounts without a user file: lost, told so; no new base key over it.
    std::remove((dir / "User.db").c_str());
    const CommandResult lost = SetupFromStdin(dir.path(), std::string(kStrong) + "\n", keyFile);
    EXPECT_EQ(lost.status, 1);
    EXPECT_TRUE(Contains(lost.err, "用户文件 " + dir.path() + "/User.db 不见了")) << lost.err;
    EXPECT_TRUE(Contains(lost.err, "xiuling-setup --recover " + dir.path())) << lost.err;
    EXPECT_FALSE(Exists(dir / "User.db"));
    EXPECT_FALSE(Exists(keyFile));
    EXPECT_EQ(ReadFile(dir / "xiuling.ini"), checked);

    WriteFile(dir / "User.db", "damaged");
    const CommandResult damaged = SetupFromStdin(dir.path(), std::string(kStrong) + "\n");
    EXPECT_EQ(damaged.status, 1);
    EXPECT_EQ(damaged.out, "");
    EXPECT_TRUE(Contains(damaged.err, "无法读取用户文件 " + dir.path() + "/User.db")) << damaged.err;
    EXPECT_TRUE(Contains(damaged.err, "可用恢复密钥重建它：xiuling-setup --recover " + dir.path())) << damaged.err;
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
        const std::string keys[] = {NewKeyFile(), NewKeyFile()};
        std::thread other([&] { results[1] = SetupFromStdin(folder, std::string(passwords[1]) + "\n", keys[1]); });
        results[0] = SetupFromStdin(folder, std::string(passwords[0]) + "\n", keys[0]);
        other.join();
        int made = 0;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(Exists(keys[i]), results[i].status == 0);  // no key is left of an account never made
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

// Without a terminal the recovery key goes to the file named, one line, a new
// file its owner's alone; never to standard output or error. Without such a
// file the form is refused before anything is made, and a file that is there
// is never replaced.
TEST(SetupTest, FromStandardInputTheRecoveryKeyGoesToANewOwnerOnlyFile) {
    TempDir dir;
    const CommandResult unnamed = RunCommand({kSetup, "--password-stdin", dir / "inst"}, std::string(kStrong) + "\n");
    EXPECT_EQ(unnamed.status, 1);
    EXPECT_TRUE(Contains(unnamed.err, "须用 --recovery-key-file 文件 指定保存恢复密钥的新文件")) << unnamed.err;
    EXPECT_TRUE(dir.Entries().empty());

    WriteFile(dir / "taken", "someone's notes\n");
    const CommandResult taken = SetupFromStdin(dir / "inst", std::string(kStrong) + "\n", dir / "taken");
    EXPECT_EQ(taken.status, 1);
    EXPECT_TRUE(Contains(taken.err, "无法写入恢复密钥文件 " + (dir / "taken"))) << taken.err;
    EXPECT_EQ(ReadFile(dir / "taken"), "someone's notes\n");
    EXPECT_FALSE(Exists(dir / "inst/User.db"));

    // Nor is it written where a link leads, dangling or not.
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "link").c_str()), 0);
    const CommandResult linked = SetupFromStdin(dir / "inst", std::string(kStrong) + "\n", dir / "link");
    EXPECT_EQ(linked.status, 1);
    EXPECT_TRUE(Contains(linked.err, "无法写入恢复密钥文件 " + (dir / "link") + "：是符号链接")) << linked.err;
    EXPECT_FALSE(Exists(dir / "elsewhere"));
    EXPECT_FALSE(Exists(dir / "inst/User.db"));

    const CommandResult made = SetupFromStdin(dir / "inst", std::string(kStrong) + "\n", dir / "key");
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(PermissionsOf(dir / "key"), 0600u);
    const std::string line = ReadFile(dir / "key");
    ASSERT_EQ(line.size(), 35u);
    EXPECT_EQ(line.back(), '\n');
    const std::string key = line.substr(0, 34);
    char read[kKeyBytes];
    EXPECT_EQ(xiuling::ReadTypedKey(key.c_str(), read), xiuling::TypedKey::RecoveryKey);
    EXPECT_EQ(BaseKeyOf(dir / "inst", "Admin", kStrong), key);
    EXPECT_FALSE(Contains(made.out + made.err, key));
    EXPECT_FALSE(Contains(ReadFile(dir / "inst/xiuling.ini"), key));
    // Kept: no window shows it again as an older installation's.
    EXPECT_TRUE(Contains(ReadFile(dir / "inst/xiuling.ini"), "KeyShown=\"" + SettingsOf(dir / "inst").second + "\""));
}

// An installation of three accounts under a recovery key, with a file sealed
// at each of their levels: what a forgotten password or a lost user file
// must not cost.
class SetupRecoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xiuling::MakeRecoveryKey(key));
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        Installation inst;
        inst.folder = QString::fromStdString(folder);
        inst.defaultBaseKey = "SetupTestDefaultKey0123456789abcdefghij";
        ASSERT_TRUE(inst.SaveSettings());
        ASSERT_TRUE(WriteAccounts(folder + "/User.db", inst.defaultBaseKey.constData(),
                                  {{"bob", "bob-pw", 1}, {"Admin", "forgotten", 3}, {"carol", "carol-pw", 2}}, key));
        WriteFile(dir / "plain", "what every level keeps");
        // A first start writes the check value where the settings lack it.
        ASSERT_EQ(SettingsOf(folder).second, "");
        for (const auto& [name, password, level] : sealed)
            ASSERT_EQ(Cli(folder, {"--user", name, "encrypt", dir / "plain", dir / ("sealed" + std::to_string(level))},
                          password + "\n"),
                      0);
        ASSERT_EQ(Cli(folder, {"encrypt", dir / "plain", dir / "sealed0"}), 0);
        ASSERT_EQ(SettingsOf(folder).second.size(), 64u);
    }
    // Every sealed file up to `top` opens for `name`.
    void EveryFileOpensFor(const std::string& name, const std::string& password, int top = 3) {
        for (int level = 0; level <= top; ++level) {
            SCOPED_TRACE(level);
            const std::string out = dir / ("opened" + std::to_string(level));
            EXPECT_EQ(
                Cli(folder, {"--user", name, "decrypt", dir / ("sealed" + std::to_string(level)), out}, password + "\n"), 0);
            EXPECT_EQ(ReadFile(out), "what every level keeps");
        }
    }
    // The key as a person may type it back: lower case, without its "-".
    std::string Retyped() const {
        std::string typed;
        for (const char c : std::string(key))
            if (c != '-') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return typed;
    }
    // Another recovery key, and one with a character mistyped.
    std::string OtherKey() const {
        char other[kKeyBytes];
        EXPECT_TRUE(xiuling::MakeRecoveryKey(other));
        return other;
    }
    std::string Mistyped() const {
        std::string typo = key;
        typo[5] = typo[5] == 'A' ? 'B' : 'A';
        return typo;
    }

    struct Sealer {
        std::string name, password;
        int level;
    };
    const Sealer sealed[3] = {{"bob", "bob-pw", 1}, {"carol", "carol-pw", 2}, {"Admin", "forgotten", 3}};
    TempDir dir;
    const std::string folder = dir / "inst";
    char key[kKeyBytes] = {};
};

// A forgotten password: the key (typed any way a key reads), then a new
// password for Admin; every other account and every file as before. A wrong
// key, or a mistyped one, writes nothing.
TEST_F(SetupRecoverTest, AForgottenPasswordIsSetAnewWithTheKey) {
    const std::string users = ReadFile(folder + "/User.db");
    const struct {
        std::string key, err;
    } refused[] = {
        {OtherKey(), "xiuling-setup: 恢复密钥不对：它不是这个安装目录的恢复密钥，未作改动\n"},
        {Mistyped(), "xiuling-setup: 恢复密钥有误：有字符输错了、少了或多了，请核对后重新输入\n"},
        {"", "xiuling-setup: 恢复密钥有误：有字符输错了、少了或多了，请核对后重新输入\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.key);
        const CommandResult o = Recover(folder, c.key + "\nnew-Pass-9x7Q\n");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(ReadFile(folder + "/User.db"), users);
    }
    const CommandResult o = Recover(folder, Retyped() + "\nnew-Pass-9x7Q\n");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(Contains(o.out, "已为系统用户 Admin 设定新的口令")) << o.out;
    EXPECT_TRUE(Contains(o.err, "口令强度：")) << o.err;
    EXPECT_EQ(LevelOf(folder, "Admin", "new-Pass-9x7Q"), 3);
    EXPECT_EQ(LevelOf(folder, "Admin", "forgotten"), -1);
    EXPECT_EQ(LevelOf(folder, "bob", "bob-pw"), 1);
    EXPECT_EQ(LevelOf(folder, "carol", "carol-pw"), 2);
    EXPECT_EQ(BaseKeyOf(folder, "Admin", "new-Pass-9x7Q"), key);
    EveryFileOpensFor("Admin", "new-Pass-9x7Q");
    EveryFileOpensFor("carol", "carol-pw", 2);
}

// A user file removed, cut short or replaced with random bytes: told as lost
// or damaged, never offered a first use; rebuilt from the key (checked
// against the settings' value first) with the same base key and Admin alone,
// and every file of every level opens for Admin again.
TEST_F(SetupRecoverTest, ALostOrDamagedUserFileIsToldAndRebuiltFromTheKey) {
    const std::string users = ReadFile(folder + "/User.db");
    const struct {
        const char* what;
        std::string content;  // none: removed
        bool removed;
    } damages[] = {
        {"removed", "", true},
        {"cut short", users.substr(0, users.size() / 2), false},
        {"random bytes", RandomBytes(users.size(), 7), false},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        std::remove((folder + "/User.db").c_str());
        std::remove((folder + "/User.db.damaged").c_str());
        if (!d.removed) WriteFile(folder + "/User.db", d.content);
        const CommandResult told = RunCommand({kCli, "encrypt", dir / "plain", dir / "out"}, "",
                                              [&] { setenv("XIULING_HOME", folder.c_str(), 1); });
        EXPECT_EQ(told.status, 1);
        EXPECT_TRUE(Contains(told.err, "xiuling-setup --recover " + folder)) << told.err;
        EXPECT_TRUE(Contains(told.err, d.removed ? "User.db 不见了" : "无法读取用户文件")) << told.err;
        EXPECT_FALSE(Exists(dir / "out"));
        EXPECT_EQ(SetupFromStdin(folder, std::string(kStrong) + "\n").status, 1);  // no first use over it

        for (const std::string& wrong : {OtherKey(), Mistyped()}) {
            EXPECT_EQ(Recover(folder, wrong + "\n" + kStrong + "\n").status, 1);
            EXPECT_EQ(Exists(folder + "/User.db"), !d.removed);
            if (!d.removed) {
                EXPECT_EQ(ReadFile(folder + "/User.db"), d.content);
            }
            EXPECT_FALSE(Exists(folder + "/User.db.damaged"));
        }
        const CommandResult o = Recover(folder, Retyped() + "\n" + kStrong + "\n");
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(Contains(o.out, "已用恢复密钥重建用户文件")) << o.out;
        EXPECT_TRUE(Contains(o.out, "其他账户须由系统用户在“用户管理”中重新添加")) << o.out;
        EXPECT_EQ(Contains(o.out, "User.db.damaged"), !d.removed) << o.out;
        if (!d.removed) {
            EXPECT_EQ(ReadFile(folder + "/User.db.damaged"), d.content);
        }
        EXPECT_EQ(PermissionsOf(folder + "/User.db"), 0600u);
        EXPECT_EQ(LevelOf(folder, "Admin", kStrong), 3);
        EXPECT_EQ(LevelOf(folder, "bob", "bob-pw"), -1);
        EveryFileOpensFor("Admin", kStrong);
    }
}

// Nothing to recover where there never were accounts.
TEST(SetupTest, ANewInstallationHasNothingToRecover) {
    TempDir dir;
    ASSERT_EQ(RunCommand({kSetup, "--no-account", dir.path()}).status, 0);
    const std::string settings = ReadFile(dir / "xiuling.ini");
    const CommandResult o = Recover(dir.path(), "a\nb\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Contains(o.err, "还没有账户，没有可恢复的")) << o.err;
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"xiuling.ini"});
    EXPECT_EQ(ReadFile(dir / "xiuling.ini"), settings);
}

}  // namespace
