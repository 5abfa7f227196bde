#include <QFile>

#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "CliFixture.h"

using namespace testing_support;

namespace {

TEST_F(CliTest, LevelsRuleAsInTheWindow) {
    const struct {
        const char *sealer, *sealerPassword, *opener, *openerPassword;
        bool opens;
    } cases[] = {
        {"", "", "", "", true},
        {"one", "p1", "one", "p1", true},
        {"two", "p2", "one", "p1", false},
        {"two", "p2", "Admin", "123", true},
        {"Admin", "123", "two", "p2", false},
        {"", "", "Admin", "123", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sealer) + " -> " + c.opener);
        std::remove((dir / "out").c_str());
        const CommandResult sealed = As(c.sealer, c.sealerPassword, "encrypt", dir / "plain", dir / "sealed");
        EXPECT_EQ(sealed.status, 0);
        EXPECT_TRUE(QString::fromStdString(sealed.out).endsWith("加密成功\n")) << sealed.out;
        const CommandResult opened = As(c.opener, c.openerPassword, "decrypt", dir / "sealed", dir / "out");
        EXPECT_EQ(opened.status, c.opens ? 0 : 1);
        if (c.opens) {
            EXPECT_TRUE(QString::fromStdString(opened.out).endsWith("解密成功\n")) << opened.out;
            EXPECT_EQ(ReadFile(dir / "out"), ReadFile(dir / "plain"));
        } else {
            EXPECT_EQ(opened.err, "xiuling-cli: 解密失败：" + (dir / "sealed") + "：文件的加密权限高于当前用户的权限\n");
            EXPECT_FALSE(Exists(dir / "out"));
        }
    }
}

TEST_F(CliTest, AWrongLoginStopsBeforeAnythingIsWritten) {
    const CommandResult o = As("Admin", "wrong", "encrypt", dir / "plain", dir / "sealed");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "xiuling-cli: 密码错误\n");
    EXPECT_FALSE(Exists(dir / "sealed"));
    const CommandResult empty = Run({"--user", "Admin", "encrypt", dir / "plain", dir / "sealed"});  // no password at all
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "xiuling-cli: 密码错误\n");
    EXPECT_EQ(o.out.find("wrong") + o.err.find("wrong"), 2 * std::string::npos);
}

// A password no account can hold is refused with the reason, never cut to one
// an account has: not at a NUL, not at the reader's room. A name no account
// can hold is refused before a password is read.
TEST_F(CliTest, ALoginNoAccountCanHoldIsRefusedNeverCut) {
    const std::string longest = "green-tea-lantern-moon-" + std::string(41, 'x');  // 64 bytes
    const std::string chinese = "岫翎文件数据加密的口令可以很长一共二十一个";      // 21 characters, 63 bytes
    WriteUsers({{"Admin", "123", 3}, {"ab", "ab", 1}, {"tea", longest.c_str(), 2}, {"茶", chinese.c_str(), 1}});
    const std::string tooLong = "xiuling-cli: 口令太长：最多 64 个字节（一个汉字占 3 个）\n";
    const struct {
        std::string name, password, err;
    } cases[] = {
        {"ab", std::string("ab\0cdefgh", 9), "xiuling-cli: 口令中不能有 NUL 字符\n"},
        {"tea", longest + "x", tooLong},
        {"茶", chinese + "字", tooLong},
        {"tea", longest + std::string(300, 'x'), tooLong},
        {std::string(20, 'n'), "ab", "xiuling-cli: 用户名太长：最多 19 个字节（一个汉字占 3 个）\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const CommandResult o = Run({"--user", c.name, "encrypt", dir / "plain", dir / "sealed"}, c.password + "\n");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err);
        EXPECT_FALSE(Exists(dir / "sealed"));
    }
    EXPECT_EQ(As("tea", longest.c_str(), "encrypt", dir / "plain", dir / "sealed").status, 0);
    EXPECT_EQ(As("茶", chinese.c_str(), "encrypt", dir / "plain", dir / "sealed").status, 0);
}

// Failures go to standard error with the file and the reason; nothing is written.
TEST_F(CliTest, FailuresSayWhichFileAndWhy) {
    ASSERT_EQ(As("two", "p2", "encrypt", dir / "plain", dir / "sealed").status, 0);
    ASSERT_EQ(As("", "", "encrypt", dir / "plain", dir / "forged").status, 0);
    std::string forged = ReadFile(dir / "forged");
    forged[forged.size() / 2] ^= 1;
    WriteFile(dir / "forged", forged);
    WriteFile(dir / "cut", ReadFile(dir / "sealed").substr(0, 50));  // inside the header
    const std::string original = ReadFile(dir / "plain");
    const auto limitFileSize = [] {
        signal(SIGXFSZ, SIG_DFL);  // the program itself must turn the signal into an error
        const rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::function<void()> inChild;
        std::string err;
        // clang-format off: a table, laid out by hand
    } cases[] = {
        {"same file", {"encrypt", dir / "plain", dir / "plain"}, {}, "加密失败：" + (dir / "plain") + "：目标文件就是源文件"},
        {"missing source", {"encrypt", dir / "missing", dir / "out"}, {}, "加密失败：" + (dir / "missing") + "：没有这个文件或目录"},
        {"folder as source", {"encrypt", dir.path(), dir / "out"}, {}, "加密失败：" + dir.path() + "：这是一个目录"},
        {"not ours", {"decrypt", dir / "plain", dir / "out"}, {}, "解密失败：" + (dir / "plain") + "：不是本程序加密的文件，或文件头已损坏"},
        {"forged", {"decrypt", dir / "forged", dir / "out"}, {}, "解密失败：" + (dir / "forged") + "：密钥不对，或文件已被改动"},
        {"cut", {"decrypt", dir / "cut", dir / "out"}, {}, "解密失败：" + (dir / "cut") + "：文件不完整（为空、被截断或多出了内容）"},
        {"level", {"decrypt", dir / "sealed", dir / "out"}, {}, "解密失败：" + (dir / "sealed") + "：文件的加密权限高于当前用户的权限"},
        {"file size limit on encrypt",
         {"encrypt", dir / "plain", dir / "out"},
         limitFileSize,
         "加密失败：" + (dir / "out") + "：文件过大（超出文件大小限制）"},
        {"destination a folder", {"encrypt", dir / "plain", dir.path()}, {}, "加密失败：" + dir.path() + "：这是一个目录"},
    };
    // clang-format on
    const auto before = dir.Entries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CommandResult o = Run(c.args, "", c.inChild);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "xiuling-cli: " + c.err + "\n");
        EXPECT_EQ(dir.Entries(), before);
    }
    EXPECT_EQ(ReadFile(dir / "plain"), original);
}

TEST_F(CliTest, UsageErrorsAndHelp) {
    const struct {
        std::vector<std::string> args;
        const char* says;
    } wrong[] = {
        {{}, "参数个数不对"},
        {{"encrypt"}, "参数个数不对"},
        {{"encrypt", "a"}, "参数个数不对"},
        {{"encrypt", "a", "b", "c"}, "参数个数不对"},
        {{"seal", "a", "b"}, "命令应为 encrypt、decrypt、verify、upgrade、rekey 或 edit"},
        {{"verify"}, "参数个数不对"},
        {{"verify", "-t", "x", "a"}, "verify 不接受 -t、-r 或 -f"},
        {{"verify", "-f", "a"}, "verify 不接受 -t、-r 或 -f"},
        {{"encrypt", "-r", "a", "b"}, "-r 只能与 -t 一起使用"},
        {{"encrypt", "-f", "a", "b"}, "-f 只能与 -t 一起使用（两个参数的形式总是覆盖目标文件）"},
        {{"encrypt", "-t"}, "-t 后缺少目标文件夹"},
        {{"encrypt", "-t", "a", "-t", "b", "c"}, "-t 只能给一次"},
        {{"encrypt", "-t", "folder"}, "参数个数不对"},
        {{"decrypt", "-x", "a", "b"}, "参数个数不对"},  // after the command a name may start with "-"
        {{"--password", "x", "encrypt", "a", "b"}, "无法识别的选项"},
        {{"--user"}, "--user 后缺少用户名"},
        {{"--user=", "encrypt", "a", "b"}, "--user 后缺少用户名"},
        {{"--user", "", "encrypt", "a", "b"}, "--user 后缺少用户名"},
        {{"verify", "-", "a"}, "verify - 只能单独使用（校验标准输入）"},
        {{"encrypt", "-t", "folder", "-"}, "-t 不接受 -（标准输入或输出只用于两个参数的形式）"},
    };
    for (const auto& c : wrong) {
        SCOPED_TRACE(c.says);
        const CommandResult o = Run(c.args);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err.rfind(std::string("xiuling-cli: ") + c.says + "\n用法：xiuling-cli", 0), 0u) << o.err;
    }
    const CommandResult help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("用法：xiuling-cli", 0), 0u);
}

// A command word one slip from a command names that command and its usage alone, quoting what was typed as a
// file name is quoted; a word far from every command is told as before, with the whole usage.
TEST_F(CliTest, AMistypedCommandNamesTheNearestAndItsUsage) {
    const std::string sealing =
        "用法：xiuling-cli [--user 用户名] [--quiet] encrypt|decrypt 源文件 目标文件\n"
        "      xiuling-cli [--user 用户名] [--quiet] encrypt|decrypt [-r] [-f] -t 目标文件夹 源…\n";
    const struct {
        std::string typed, shown, meant, usage;
    } slips[] = {
        {"encryp", "encryp", "encrypt", sealing},
        {"ecnrypt", "ecnrypt", "encrypt", sealing},
        {"decrpyt", "decrpyt", "decrypt", sealing},
        {"Verify", "Verify", "verify", "用法：xiuling-cli [--user 用户名] [--quiet] verify 文件…\n"},
        {"upgade", "upgade", "upgrade", "用法：xiuling-cli --user 用户名 [--quiet] upgrade [-r] 文件…\n"},
        {"en\x1b"
         "crypt",
         "'en'$'\\033''crypt'", "encrypt", sealing},
    };
    for (const auto& c : slips) {
        SCOPED_TRACE(c.meant);
        const CommandResult o = Run({c.typed, "a", "b"});
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err, "xiuling-cli: 未知的命令：" + c.shown + "。是不是要用 " + c.meant + "？\n" + c.usage);
    }
    for (const char* far : {"seal", "x", "encryptall"}) {
        const CommandResult o = Run({far, "a", "b"});
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(
            o.err.rfind("xiuling-cli: 命令应为 encrypt、decrypt、verify、upgrade、rekey 或 edit\n用法：xiuling-cli", 0), 0u)
            << o.err;
    }
}

// Without settings beside it the program keeps its accounts in the user's data
// folder, prepared on first use; XIULING_HOME names another, even over a
// portable installation. A prepared folder has no account until a person
// chooses Admin's password: until then nothing is sealed, and the command
// says how to give it one.
TEST_F(CliTest, WithoutSettingsBesideItTheUsersDataFolderIsPrepared) {
    const std::string portableUsers = ReadFile(dir / "User.db");
    const std::string bare = dir / "bare";
    ASSERT_EQ(mkdir(bare.c_str(), 0755), 0);
    ASSERT_EQ(link((dir / "xiuling-cli").c_str(), (bare + "/xiuling-cli").c_str()), 0);
    const struct {
        const char* what;
        std::string program;
        std::vector<std::pair<const char*, std::string>> env;
        std::string folder;
    } cases[] = {
        {"HOME", bare, {{"HOME", dir / "home"}}, dir / "home/.local/share/xiuling"},
        {"XDG_DATA_HOME", bare, {{"HOME", dir / "home"}, {"XDG_DATA_HOME", dir / "data"}}, dir / "data/xiuling"},
        {"XIULING_HOME", bare, {{"HOME", dir / "home"}, {"XIULING_HOME", dir / "explicit"}}, dir / "explicit"},
        {"XIULING_HOME over a portable one", dir.path(), {{"XIULING_HOME", dir / "over"}}, dir / "over"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto environment = [&] {
            unsetenv("XDG_DATA_HOME");
            unsetenv("XIULING_HOME");
            for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
        };
        const std::string cli = c.program + "/xiuling-cli";
        const std::string how = "请先设定管理员 Admin 的口令（打开窗口 xiuling，或运行 xiuling-setup " + c.folder + "）";
        const CommandResult first = RunCommand({cli, "encrypt", dir / "plain", dir / "sealed"}, "", environment);
        EXPECT_EQ(first.status, 1);
        EXPECT_EQ(first.err, "xiuling-cli: 已准备新的数据目录 " + c.folder + "：还没有账户，" + how +
                                 "\nxiuling-cli: 安装目录 " + c.folder + " 还没有账户：" + how + "\n");
        EXPECT_FALSE(Exists(dir / "sealed"));
        EXPECT_EQ(PermissionsOf(c.folder), 0700u);
        EXPECT_EQ(PermissionsOf(c.folder + "/xiuling.ini"), 0600u);
        EXPECT_EQ(EntriesOf(c.folder), std::vector<std::string>{"xiuling.ini"});
        EXPECT_EQ(ReadFile(c.folder + "/xiuling.ini").find("AdminPassword"), std::string::npos);

        // Its first account, as xiuling-setup or the window makes it.
        QString error;
        const std::optional<Installation> prepared = Installation::Load(QString::fromStdString(c.folder), &error);
        ASSERT_TRUE(prepared.has_value()) << error.toStdString();
        ASSERT_TRUE(WriteAccounts(c.folder + "/User.db", prepared->defaultBaseKey.constData(), {{"Admin", "chosen", 3}},
                                  "the data folder's base key"));
        const CommandResult sealed = RunCommand({cli, "encrypt", dir / "plain", dir / "sealed"}, "", environment);
        ASSERT_EQ(sealed.status, 0) << sealed.err;
        EXPECT_EQ(sealed.err, "");  // told once
        const CommandResult opened =
            RunCommand({cli, "--user", "Admin", "decrypt", dir / "sealed", dir / "out"}, "chosen\n", environment);
        EXPECT_EQ(opened.status, 0) << opened.err;
        EXPECT_EQ(ReadFile(dir / "out"), ReadFile(dir / "plain"));
        EXPECT_EQ(ReadFile(dir / "User.db"), portableUsers);  // the portable installation was not used
        std::remove((dir / "out").c_str());
        std::remove((dir / "sealed").c_str());
    }
    // A folder holding a user file but no settings is left for a person to sort out.
    ASSERT_EQ(mkdir((dir / "orphan").c_str(), 0700), 0);
    WriteFile(dir / "orphan/User.db", "accounts of a lost key");
    const CommandResult o = RunCommand({bare + "/xiuling-cli", "encrypt", dir / "plain", dir / "x"}, "",
                                       [&] { setenv("XIULING_HOME", (dir / "orphan").c_str(), 1); });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "xiuling-cli: " + (dir / "orphan/User.db") + " 已存在，但没有设置文件 " +
                         (dir / "orphan/xiuling.ini") + "：请恢复设置文件，或移走 User.db 后重试\n");
    EXPECT_EQ(ReadFile(dir / "orphan/User.db"), "accounts of a lost key");
    EXPECT_FALSE(Exists(dir / "x"));
}

// However many first runs start at once on an empty folder, one of them
// prepares it: one settings file, told once, that every run then uses.
TEST_F(CliTest, FirstRunsStartedTogetherAgreeOnOneInstallation) {
    constexpr int kRuns = 6;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const std::string home = dir / ("fresh" + std::to_string(round));
        const auto environment = [&] { setenv("XIULING_HOME", home.c_str(), 1); };
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<std::unique_ptr<testing_support::Command>> runs;
        for (int i = 0; i < kRuns; ++i) {
            // Each waits at the gate until all are started, then all go at once.
            runs.push_back(std::make_unique<testing_support::Command>(
                Argv({"encrypt", dir / "plain", home + ".sealed" + std::to_string(i)}), [&] {
                    environment();
                    close(gate[1]);
                    char byte;
                    if (read(gate[0], &byte, 1) < 0) _exit(126);
                    close(gate[0]);
                }));
        }
        close(gate[0]);
        close(gate[1]);
        int told = 0;
        for (auto& run : runs) {
            EXPECT_EQ(run->Wait(), 1) << run->Err();  // no account yet
            told += run->Err().find("已准备新的数据目录") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(told, 1);
        EXPECT_EQ(EntriesOf(home), std::vector<std::string>{"xiuling.ini"});
        QString error;
        const std::optional<Installation> prepared = Installation::Load(QString::fromStdString(home), &error);
        ASSERT_TRUE(prepared.has_value()) << error.toStdString();
        ASSERT_TRUE(
            WriteAccounts(home + "/User.db", prepared->defaultBaseKey.constData(), {{"Admin", "a", 3}}, "round's key"));
        const std::string sealed = home + ".sealed";
        ASSERT_EQ(RunCommand(Argv({"encrypt", dir / "plain", sealed}), "", environment).status, 0);
        const CommandResult opened = RunCommand(Argv({"decrypt", sealed, sealed + ".out"}), "", environment);
        EXPECT_EQ(opened.status, 0) << opened.err;
        EXPECT_EQ(ReadFile(sealed + ".out"), ReadFile(dir / "plain"));
    }
}

// Settings or accounts that others may write could be made to seal files
// under a key they know: refused, naming the path and what is wrong.
TEST_F(CliTest, AnInstallationOthersMayWriteIsRefused) {
    const std::string hint = "，不能使用：请去掉组和其他用户的写权限（chmod go-w）";
    const struct {
        std::string path;
        mode_t mode, kept;
    } cases[] = {
        {dir.path(), 0775, 0755},          {dir.path(), 0757, 0755},          {dir.path(), 01777, 0755},
        {dir / "xiuling.ini", 0620, 0600}, {dir / "xiuling.ini", 0606, 0600}, {dir / "User.db", 0660, 0600},
        {dir / "User.db", 0602, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.mode));
        ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
        const auto before = dir.Entries();
        const CommandResult o = As("", "", "encrypt", dir / "plain", dir / "out");
        chmod(c.path.c_str(), c.kept);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        // One line each, like every other message of the command line: no full stop.
        EXPECT_EQ(o.err, "xiuling-cli: " + c.path + " 可被其他用户写入（权限 " + mode + "）" + hint + "\n");
        EXPECT_EQ(dir.Entries(), before);
    }
    // Readable by others is the owner's choice; only writing decides the key.
    chmod((dir / "xiuling.ini").c_str(), 0644);
    chmod((dir / "User.db").c_str(), 0644);
    EXPECT_EQ(As("", "", "encrypt", dir / "plain", dir / "out").status, 0);
}

// Settings are read from a regular file only: a link, even to the installation's own settings, is refused
// with the path and the reason, before anything is written.
TEST_F(CliTest, LinkedSettingsAreRefused) {
    ASSERT_EQ(rename((dir / "xiuling.ini").c_str(), (dir / "real.ini").c_str()), 0);
    ASSERT_EQ(symlink("real.ini", (dir / "xiuling.ini").c_str()), 0);
    const auto before = dir.Entries();
    const CommandResult o = As("", "", "encrypt", dir / "plain", dir / "out");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "xiuling-cli: 设置文件 " + (dir / "xiuling.ini") + " 是符号链接，不能使用：只从普通文件读取设置\n");
    EXPECT_EQ(dir.Entries(), before);
}

TEST_F(CliTest, AnInstallationOfAnotherUserIsRefusedAndRootsIsNot) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    constexpr uid_t kOther = 65534;
    for (const std::string& path : {dir.path(), dir / "xiuling.ini", dir / "User.db"}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(chown(path.c_str(), kOther, kOther), 0);
        const CommandResult o = As("", "", "encrypt", dir / "plain", dir / "out");
        ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "xiuling-cli: " + path +
                             " 属于另一个用户（uid 65534），不能使用：只使用属于当前用户或 root 的设置和用户文件\n");
        EXPECT_FALSE(Exists(dir / "out"));
    }

    // Another user's own data folder, named to root by XIULING_HOME: their key is not used for root's files.
    const std::string theirs = dir / "theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
    const auto asThem = [&] {
        setenv("XIULING_HOME", theirs.c_str(), 1);
        DropPrivileges();
    };
    const CommandResult prepared = RunCommand(Argv({"encrypt", "/dev/null", theirs + "/x"}), "", asThem);
    ASSERT_EQ(Exists(theirs + "/xiuling.ini"), true) << prepared.err;
    const CommandResult o =
        RunCommand(Argv({"encrypt", dir / "plain", dir / "out"}), "", [&] { setenv("XIULING_HOME", theirs.c_str(), 1); });
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(theirs + " 属于另一个用户（uid 65534）"), std::string::npos) << o.err;
    EXPECT_FALSE(Exists(dir / "out"));

    // Root's installation serves every user who can read it.
    chmod((dir / "xiuling.ini").c_str(), 0644);
    chmod((dir / "User.db").c_str(), 0644);
    const std::string drop = dir / "drop";
    ASSERT_EQ(mkdir(drop.c_str(), 0700), 0);
    ASSERT_EQ(chown(drop.c_str(), kOther, kOther), 0);
    const CommandResult used =
        RunCommand(Argv({"encrypt", dir / "plain", drop + "/sealed"}), "", [] { DropPrivileges(); });
    EXPECT_EQ(used.status, 0) << used.err;
}

// Without its accounts the command line would seal under the default key, which
// no longer opens once the user file is back: it refuses, naming the file.
TEST_F(CliTest, AUserFileThatCannotBeReadStopsEveryCommand) {
    const std::string good = ReadFile(dir / "User.db");
    std::string flipped = good;
    flipped[flipped.size() - 1] ^= 1;
    const struct {
        const char* what;
        std::function<void()> damage;
        std::string reason;
    } cases[] = {
        {"empty", [&] { WriteFile(dir / "User.db", ""); }, "文件不完整（为空、被截断或多出了内容）"},
        {"cut inside its header", [&] { WriteFile(dir / "User.db", good.substr(0, 50)); },
         "文件不完整（为空、被截断或多出了内容）"},
        {"altered", [&] { WriteFile(dir / "User.db", flipped); },
         "密钥不对，或文件已被改动（设置文件 " + (dir / "xiuling.ini") +
             " 中的 DefaultBaseKey 打不开它：可能是设置文件的密钥不对，也可能是用户文件已损坏）"},
        {"a folder",
         [&] {
             std::remove((dir / "User.db").c_str());
             mkdir((dir / "User.db").c_str(), 0700);
         },
         "这是一个目录"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        for (const char* command : {"encrypt", "decrypt"}) {
            const CommandResult o = As("", "", command, dir / "plain", dir / "out");
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, "xiuling-cli: 无法读取用户文件 " + (dir / "User.db") + "：" + c.reason + "\n");
            EXPECT_FALSE(Exists(dir / "out"));
        }
        rmdir((dir / "User.db").c_str());
        WriteFile(dir / "User.db", good);
    }
    // Settings whose key was cut short, or a user file of another installation: either may be at fault, so both are named.
    for (const QByteArray& key :
         {QByteArray(kTestDefaultKey).chopped(1), QByteArray("AnotherInstallationsKeyAnother12")}) {
        SCOPED_TRACE(key.toStdString());
        installation.defaultBaseKey = key;
        ASSERT_TRUE(installation.SaveSettings());
        const CommandResult o = As("", "", "encrypt", dir / "plain", dir / "out");
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("无法读取用户文件 " + (dir / "User.db") + "：密钥不对"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("设置文件 " + (dir / "xiuling.ini") + " 中的 DefaultBaseKey 打不开它"), std::string::npos);
        EXPECT_FALSE(Exists(dir / "out"));
    }
}

// Names that are not UTF-8 reach the file system byte for byte, and no argument
// is taken for one of the toolkit's options.
TEST_F(CliTest, FileNamesAreBytes) {
    const std::string gbk = dir / "\xce\xc4\xbc\xfe";     // "文件" in GBK
    const std::string lookalike = dir / "a\xEF\xBF\xBD";  // what a lossy decoding of "a\xFE" gives
    WriteFile(gbk, "gbk named content");
    WriteFile(lookalike, "unrelated");
    ASSERT_EQ(As("", "", "encrypt", gbk, dir / "s\xFE").status, 0);
    const CommandResult o = As("", "", "decrypt", dir / "s\xFE", dir / "a\xFE");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(ReadFile(dir / "a\xFE"), "gbk named content");
    EXPECT_EQ(ReadFile(lookalike), "unrelated");

    const std::string toolkitLike = "-qmljsdebugger=port:1234";
    const auto inFolder = [&] {
        if (chdir(dir.path().c_str()) != 0) _exit(126);
    };
    const CommandResult sealed = Run({"encrypt", "plain", toolkitLike}, "", inFolder);
    const CommandResult opened = Run({"decrypt", toolkitLike, "-platform"}, "", inFolder);
    EXPECT_EQ(sealed.status, 0) << sealed.err;
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(ReadFile(dir / "-platform"), ReadFile(dir / "plain"));

    // A failure names the file; a byte that is no UTF-8 is shown escaped, never replaced by a lookalike.
    const CommandResult missing = As("", "", "encrypt", dir / "gone\xFE", dir / "x");
    EXPECT_EQ(missing.err, "xiuling-cli: 加密失败：'" + (dir / "gone") + "'$'\\376'：没有这个文件或目录\n");
}

// Files that report no size (as under /proc) are read to their end.
TEST_F(CliTest, ASourceIsReadToItsEndWhateverItsSizeSays) {
    ASSERT_EQ(As("", "", "encrypt", "/proc/self/status", dir / "sealed").status, 0);
    ASSERT_EQ(As("", "", "decrypt", dir / "sealed", dir / "out").status, 0);
    const std::string status = ReadFile(dir / "out");
    EXPECT_EQ(status.rfind("Name:\t", 0), 0u) << status;
    EXPECT_NE(status.find("\nPid:\t"), std::string::npos);
}

// An installation folder whose name is no UTF-8 cannot be held as text: the
// program refuses it rather than read settings from anywhere else.
TEST_F(CliTest, AProgramFolderThatIsNoTextIsRefusedNotReplaced) {
    const std::string odd = dir / "inst\xFE";
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    for (const char* name : {"xiuling-cli", "xiuling.ini", "User.db"}) {
        ASSERT_EQ(link((dir / name).c_str(), (odd + "/" + name).c_str()), 0);
    }
    const auto inFolder = [&] {
        if (chdir(dir.path().c_str()) != 0) _exit(126);  // the settings here must not be taken instead
    };
    const CommandResult o = RunCommand({odd + "/xiuling-cli", "encrypt", dir / "plain", dir / "out"}, "", inFolder);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("不是有效的 UTF-8"), std::string::npos) << o.err;
    EXPECT_FALSE(Exists(dir / "out"));
}

TEST_F(CliTest, AResultThatCannotBeWrittenOutIsNoSuccess) {
    const CommandResult o = Run({"encrypt", dir / "plain", dir / "sealed"}, "", [] {
        const int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, 1) < 0) _exit(126);
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("无法写出结果"), std::string::npos) << o.err;
}

// Started with standard output closed, the program must not let the first file
// it opens take its number: the files come out right, and the lost result is told.
TEST_F(CliTest, AClosedStandardOutputIsToldAndTakesNoFileWithIt) {
    const CommandResult o = Run({"encrypt", dir / "plain", dir / "sealed"}, "", [] { close(1); });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "xiuling-cli: 无法写出结果：标准输出已关闭\n");
    const CommandResult opened = Run({"decrypt", dir / "sealed", dir / "out"}, "", [] { close(1); });
    EXPECT_EQ(opened.status, 1);
    EXPECT_EQ(ReadFile(dir / "out"), ReadFile(dir / "plain"));
}

// A closed standard input is no empty data, and one file as both ends of a
// stream (`< f >> f`) would read back what is written: refused, with nothing
// written. A source that fails after the header went to standard output says
// that what came out is incomplete.
TEST_F(CliTest, StandardStreamsThatCannotCarryTheDataAreRefused) {
    WriteFile(dir / "kept", "old content");
    const CommandResult closed = Run({"encrypt", "-", dir / "kept"}, "", [] { close(0); });
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, "xiuling-cli: 无法读入数据：标准输入已关闭\n");
    EXPECT_EQ(ReadFile(dir / "kept"), "old content");
    EXPECT_EQ(Run({"decrypt", "-", "-"}, "", [] { close(0); }).err, "xiuling-cli: 无法读入数据：标准输入已关闭\n");
    EXPECT_EQ(Run({"encrypt", dir / "plain", "-"}, "", [] { close(1); }).err,
              "xiuling-cli: 无法写出结果：标准输出已关闭\n");

    const std::string plain = ReadFile(dir / "plain");
    const auto sameFile = [](const std::string& file) {  // < file >> file
        return [file] {
            dup2(open(file.c_str(), O_RDONLY), 0);
            dup2(open(file.c_str(), O_WRONLY | O_APPEND), 1);
        };
    };
    const CommandResult sealedOnto = Run({"encrypt", "-", "-"}, "", sameFile(dir / "plain"));
    EXPECT_EQ(sealedOnto.status, 1);
    EXPECT_NE(sealedOnto.err.find("目标文件就是源文件"), std::string::npos) << sealedOnto.err;
    EXPECT_TRUE(ReadFile(dir / "plain") == plain);
    ASSERT_EQ(Run({"encrypt", dir / "plain", dir / "sealed"}).status, 0);
    const std::string sealed = ReadFile(dir / "sealed");
    const CommandResult openedOnto = Run({"decrypt", dir / "sealed", "-"}, "", sameFile(dir / "sealed"));
    EXPECT_EQ(openedOnto.status, 1);
    EXPECT_NE(openedOnto.err.find("目标文件就是源文件"), std::string::npos) << openedOnto.err;
    EXPECT_TRUE(ReadFile(dir / "sealed") == sealed);
    // A named destination is replaced only once the source is read whole, as `decrypt f f` does.
    const CommandResult inPlace =
        Run({"decrypt", "-", dir / "sealed"}, "", [&] { dup2(open((dir / "sealed").c_str(), O_RDONLY), 0); });
    EXPECT_EQ(inPlace.status, 0) << inPlace.err;
    EXPECT_TRUE(ReadFile(dir / "sealed") == plain);

    // A folder as standard input fails at its first read, after the header went out.
    const CommandResult folder =
        Run({"encrypt", "-", "-"}, "", [&] { dup2(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY), 0); });
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.out.size(), 80u);
    EXPECT_NE(folder.err.find("（已写到标准输出的内容不完整，不可使用）"), std::string::npos) << folder.err;
}

// A name is never written raw to the terminal, and no reason is left in English.
TEST_F(CliTest, NamesAreQuotedAndReasonsAreChinese) {
    const std::string steering = "\x1b]0;title\x07\x1b[2J";
    const CommandResult missing = Run({"encrypt", dir / steering, dir / "out"});
    EXPECT_EQ(missing.err,
              "xiuling-cli: 加密失败：'" + dir.path() + "/'$'\\033'']0;title'$'\\a\\033''[2J'：没有这个文件或目录\n");
    EXPECT_EQ(missing.err.find('\x1b'), std::string::npos);

    // A socket as the source: open() says "No such device or address", which is not the reason.
    const std::string socketPath = dir / "sock";
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(sock);
    const CommandResult o = Run({"encrypt", socketPath, dir / "out"});
    EXPECT_EQ(o.err, "xiuling-cli: 加密失败：" + socketPath + "：不是普通文件\n");
}

// ---- Checking files, and many files and folders in one command ----

// verify checks a file as decrypt would, writing nothing anywhere, and where
// the key was right it names the chunk that is damaged.
TEST_F(CliTest, VerifyChecksEveryPartAndWritesNothing) {
    WriteFile(dir / "big", RandomBytes((3 << 20) + 100, 4));  // four chunks of 1 MiB
    ASSERT_EQ(As("", "", "encrypt", dir / "big", dir / "big.xiuling").status, 0);
    ASSERT_EQ(As("two", "p2", "encrypt", dir / "plain", dir / "level2.xiuling").status, 0);
    const std::string good = ReadFile(dir / "big.xiuling");
    const auto damaged = [&](std::size_t at) {
        std::string bytes = good;
        bytes[at] ^= 0x04;
        return bytes;
    };
    const std::size_t record = (1 << 20) + 16;  // a chunk and its tag
    const struct {
        const char* what;
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"a byte of the file's salt", damaged(30), "密钥不对，或文件已被改动"},  // the header is every chunk's associated data
        {"a byte of the key commitment", damaged(50), "密钥不对，或文件已被改动"},
        {"the reserved byte", damaged(11), "不是本程序加密的文件，或文件头已损坏"},
        {"the level, beyond the levels", damaged(18), "不是本程序加密的文件，或文件头已损坏"},
        {"the magic", damaged(0), "不是本程序加密的文件，或文件头已损坏"},
        {"the first chunk", damaged(80 + 10), "密钥不对，或文件已被改动"},
        {"a later chunk", damaged(80 + 2 * record + 10),
         "第 3 块已损坏（在文件中的偏移为 " + std::to_string(80 + 2 * record) + " 字节）"},
        // A short last chunk that does not open after chunks that did: a cut and an altered end look the same.
        {"the last tag", damaged(good.size() - 1), "文件不完整（为空、被截断或多出了内容）"},
        {"cut at a chunk's edge", good.substr(0, 80 + 2 * record), "文件不完整（为空、被截断或多出了内容）"},
        {"cut inside a tag", good.substr(0, 80 + record + 9), "文件不完整（为空、被截断或多出了内容）"},
        {"cut by a byte", good.substr(0, good.size() - 1), "文件不完整（为空、被截断或多出了内容）"},
        {"cut inside the last chunk", good.substr(0, 80 + 3 * record + 100), "文件不完整（为空、被截断或多出了内容）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(dir / "checked.xiuling", c.bytes);
        const auto before = dir.Entries();
        const CommandResult o = Run({"verify", dir / "checked.xiuling"});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "xiuling-cli: 校验失败：" + (dir / "checked.xiuling") + "：" + c.reason + "\n");
        EXPECT_EQ(dir.Entries(), before);
    }
    // Good files check out; the level rule is decrypt's.
    const CommandResult ok = Run({"verify", dir / "big.xiuling"});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "校验成功：" + (dir / "big.xiuling") + "\n");
    const CommandResult low = As("one", "p1", "verify", dir / "level2.xiuling", dir / "big.xiuling");
    EXPECT_EQ(low.status, 1);
    EXPECT_EQ(low.out, "你现在的身份是中级用户\n校验成功：" + (dir / "big.xiuling") + "\n");
    EXPECT_EQ(low.err, "xiuling-cli: 校验失败：" + (dir / "level2.xiuling") + "：文件的加密权限高于当前用户的权限\n");
    EXPECT_EQ(As("two", "p2", "verify", dir / "level2.xiuling", dir / "big.xiuling").status, 0);
}

// A tree of folders, with Chinese names, blanks, an empty folder, a link and a
// FIFO, goes into the target folder and comes back byte for byte; what cannot
// be read as a file is named as skipped, and new folders are the owner's alone.
TEST_F(CliTest, FoldersAreEncryptedAndDecryptedBackWithTheirTree) {
    const std::string tree = dir / "文件 夹";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/子 目录").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/子 目录/空的").c_str(), 0755), 0);
    WriteFile(tree + "/说明 书.txt", "说明\n");
    WriteFile(tree + "/子 目录/数据.bin", RandomBytes((2 << 20) + 3, 6));
    WriteFile(tree + "/子 目录/empty", "");
    ASSERT_EQ(symlink("说明 书.txt", (tree + "/链接").c_str()), 0);
    ASSERT_EQ(mkfifo((tree + "/子 目录/管道").c_str(), 0600), 0);
    for (const char* folder : {"sealed", "opened"}) ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);

    const CommandResult sealed = Run({"encrypt", "-r", "-t", dir / "sealed", tree, dir / "plain"});
    EXPECT_EQ(sealed.status, 0) << sealed.err;
    EXPECT_NE(sealed.err.find("跳过：" + tree + "/链接：符号链接，不跟随\n"), std::string::npos) << sealed.err;
    EXPECT_NE(sealed.err.find("跳过：" + tree + "/子 目录/管道：管道，不读取\n"), std::string::npos) << sealed.err;
    EXPECT_NE(sealed.out.find("完成 4 个，失败 0 个，跳过 2 个\n"), std::string::npos) << sealed.out;
    EXPECT_EQ(EntriesOf(dir / "sealed/文件 夹"), (std::vector<std::string>{"子 目录", "说明 书.txt.xiuling"}));
    EXPECT_EQ(EntriesOf(dir / "sealed/文件 夹/子 目录"),
              (std::vector<std::string>{"empty.xiuling", "数据.bin.xiuling", "空的"}));
    EXPECT_EQ(PermissionsOf(dir / "sealed/文件 夹/子 目录"), 0700u);
    EXPECT_TRUE(Exists(dir / "sealed/plain.xiuling"));

    const CommandResult opened =
        Run({"decrypt", "-r", "-t", dir / "opened", dir / "sealed/文件 夹", dir / "sealed/plain.xiuling"});
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_NE(opened.out.find("完成 4 个，失败 0 个，跳过 0 个\n"), std::string::npos) << opened.out;
    for (const char* file : {"说明 书.txt", "子 目录/数据.bin", "子 目录/empty"})
        EXPECT_EQ(ReadFile(dir / "opened/文件 夹/" + file), ReadFile(tree + "/" + file)) << file;
    EXPECT_EQ(EntriesOf(dir / "opened/文件 夹/子 目录"), (std::vector<std::string>{"empty", "数据.bin", "空的"}));
    EXPECT_EQ(ReadFile(dir / "opened/plain"), ReadFile(dir / "plain"));
}

// One file that fails among good ones: told with its reason, the others done,
// the count at the end, and the command fails.
TEST_F(CliTest, OneFailingFileAmongGoodOnesFailsAloneAndIsTold) {
    ASSERT_EQ(mkdir((dir / "in").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    for (const char* name : {"a", "b", "c"})
        WriteFile(dir / ("in/" + std::string(name)), std::string("content of ") + name);
    ASSERT_EQ(Run({"encrypt", "-t", dir / "in", dir / "in/a", dir / "in/b", dir / "in/c"}).status, 0);
    WriteFile(dir / "in/b.xiuling", "not sealed by anyone " + std::string(100, 'z'));
    WriteFile(dir / "in/d", "no suffix");
    WriteFile(dir / "in/..xiuling", "a name that would be the folder above");
    const CommandResult o = Run({"decrypt", "-t", dir / "out", dir / "in/a.xiuling", dir / "in/b.xiuling",
                                 dir / "in/missing.xiuling", dir / "in/d", dir / "in/..xiuling", dir / "in/c.xiuling"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("解密失败：" + (dir / "in/..xiuling") + "：文件名去掉后缀 .xiuling 后是 .，不能用作文件名\n"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("解密失败：" + (dir / "in/b.xiuling") + "：不是本程序加密的文件，或文件头已损坏\n"), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("解密失败：" + (dir / "in/missing.xiuling") + "：没有这个文件或目录\n"), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("解密失败：" + (dir / "in/d") + "：文件名不以 .xiuling 结尾，解密后的名字无从得知\n"),
              std::string::npos);
    EXPECT_NE(o.out.find("完成 2 个，失败 4 个，跳过 0 个\n"), std::string::npos) << o.out;
    EXPECT_EQ(EntriesOf(dir / "out"), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(ReadFile(dir / "out/c"), "content of c");

    // Two sources of one name would end in one destination: the second is refused, the first is kept.
    ASSERT_EQ(mkdir((dir / "other").c_str(), 0755), 0);
    WriteFile(dir / "other/a", "another a");
    const CommandResult twice = Run({"encrypt", "-t", dir / "out", dir / "in/a", dir / "other/a"});
    EXPECT_EQ(twice.status, 1);
    EXPECT_NE(twice.err.find("加密失败：" + (dir / "other/a") + "：目标 " + (dir / "out/a.xiuling") +
                             " 已是本次命令中另一个文件的目标"),
              std::string::npos)
        << twice.err;
    ASSERT_EQ(Run({"decrypt", dir / "out/a.xiuling", dir / "check"}).status, 0);
    EXPECT_EQ(ReadFile(dir / "check"), "content of a");
}

// Nothing is written through a link inside the target folder, and no job
// writes over another's source: both would put files where nobody asked.
TEST_F(CliTest, TheTargetsLinksAndOtherSourcesAreNeverWrittenThrough) {
    for (const char* folder : {"docs", "target", "elsewhere"}) ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
    WriteFile(dir / "docs/f", "document");
    WriteFile(dir / "g", "another");
    WriteFile(dir / "outside.txt", "keep me");
    ASSERT_EQ(symlink("../elsewhere", (dir / "target/docs").c_str()), 0);
    ASSERT_EQ(symlink("../outside.txt", (dir / "target/g.xiuling").c_str()), 0);
    const CommandResult o = Run({"encrypt", "-r", "-t", dir / "target", dir / "docs", dir / "g"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("加密失败：" + (dir / "docs") + "：目标 " + (dir / "target/docs") +
                         " 已存在，且不是文件夹（符号链接不跟随）"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("加密失败：" + (dir / "g") + "：目标 " + (dir / "target/g.xiuling") + " 是符号链接，不跟随"),
              std::string::npos)
        << o.err;
    EXPECT_TRUE(EntriesOf(dir / "elsewhere").empty());
    EXPECT_EQ(ReadFile(dir / "outside.txt"), "keep me");

    // The destination of the first file is the second file: writing it first would destroy what the second is.
    WriteFile(dir / "target/f.xiuling", "ORIGINAL");
    const CommandResult clash = Run({"encrypt", "-t", dir / "target", dir / "docs/f", dir / "target/f.xiuling"});
    EXPECT_EQ(clash.status, 1);
    EXPECT_NE(clash.err.find("加密失败：" + (dir / "docs/f") + "：目标 " + (dir / "target/f.xiuling") +
                             " 也是本次命令的源文件，不能覆盖"),
              std::string::npos)
        << clash.err;
    EXPECT_EQ(ReadFile(dir / "target/f.xiuling"), "ORIGINAL");
    EXPECT_TRUE(Exists(dir / "target/f.xiuling.xiuling"));
}

// With -t what exists in the target is kept and named, so that a rerun after
// Ctrl-C does what is missing; -f replaces it. A source named twice is done once.
TEST_F(CliTest, ExistingFilesInTheTargetAreKeptUnlessForced) {
    for (const char* folder : {"in", "out"}) ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
    for (const char* name : {"a", "b"}) WriteFile(dir / ("in/" + std::string(name)), std::string("content of ") + name);
    WriteFile(dir / "out/a.xiuling", "was here first");

    const CommandResult kept =
        Run({"encrypt", "-t", dir / "out", dir / "in/a", dir / "in/b", dir / "in/b", dir / "in/../in/b"});
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(kept.err, "xiuling-cli: 跳过：" + (dir / "in/../in/b") + "：与 " + (dir / "in/b") + " 是同一个文件，只处理一次\n" +
                            "xiuling-cli: 跳过：" + (dir / "out/a.xiuling") + "：已存在，未覆盖（-f 覆盖）\n");
    EXPECT_NE(kept.out.find("完成 1 个，失败 0 个，跳过 2 个\n"), std::string::npos) << kept.out;
    EXPECT_EQ(ReadFile(dir / "out/a.xiuling"), "was here first");

    // Interrupted before a.xiuling: the rerun does it and leaves b.xiuling as it is.
    std::remove((dir / "out/a.xiuling").c_str());
    const std::string b = ReadFile(dir / "out/b.xiuling");
    const CommandResult rerun = Run({"encrypt", "-t", dir / "out", dir / "in/a", dir / "in/b"});
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_NE(rerun.out.find("完成 1 个，失败 0 个，跳过 1 个\n"), std::string::npos) << rerun.out;
    EXPECT_EQ(ReadFile(dir / "out/b.xiuling"), b);

    const CommandResult forced = Run({"encrypt", "-f", "-t", dir / "out", dir / "in/a", dir / "in/b"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.out.find("完成 2 个，失败 0 个，跳过 0 个\n"), std::string::npos) << forced.out;
    EXPECT_NE(ReadFile(dir / "out/b.xiuling"), b);
    ASSERT_EQ(Run({"decrypt", "-f", "-t", dir / "in", dir / "out/a.xiuling"}).status, 0);
    EXPECT_EQ(ReadFile(dir / "in/a"), "content of a");
    EXPECT_EQ(EntriesOf(dir / "out"), (std::vector<std::string>{"a.xiuling", "b.xiuling"}));
}

// A file the command reads (named, or found in a source tree, even one it
// refuses) is never its destination, with or without -f.
TEST_F(CliTest, AnInputOfTheCommandIsNeverReplaced) {
    for (const char* folder : {"U", "U/in"}) ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
    WriteFile(dir / "b", "old b");
    ASSERT_EQ(Run({"encrypt", dir / "b", dir / "U/in/b.xiuling"}).status, 0);
    WriteFile(dir / "U/in/b", "newer b, to be kept");
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "with -f" : "without -f");
        std::vector<std::string> args{"decrypt", "-r", "-t", dir / "U", dir / "U/in"};
        if (force) args.insert(args.begin() + 1, "-f");
        const CommandResult o = Run(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("解密失败：" + (dir / "U/in/b.xiuling") + "：目标 " + (dir / "U/in/b") +
                             " 也是本次命令的源文件，不能覆盖\n"),
                  std::string::npos)
            << o.err;
        EXPECT_EQ(ReadFile(dir / "U/in/b"), "newer b, to be kept");
        EXPECT_EQ(EntriesOf(dir / "U/in"), (std::vector<std::string>{"b", "b.xiuling"}));
    }
}

// A target folder inside the tree being encrypted is not encrypted into itself.
TEST_F(CliTest, TheTargetFolderInsideASourceIsSkipped) {
    ASSERT_EQ(mkdir((dir / "tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "tree/backup").c_str(), 0755), 0);
    WriteFile(dir / "tree/file", "x");
    const CommandResult o = Run({"encrypt", "-r", "-t", dir / "tree/backup", dir / "tree"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "xiuling-cli: 跳过：" + (dir / "tree/backup") + "：这是目标文件夹本身\n");
    EXPECT_EQ(EntriesOf(dir / "tree/backup/tree"), std::vector<std::string>{"file.xiuling"});
}

// Killed at any moment of a decryption: the old destination whole, nothing beside it.
TEST_F(CliTest, ASignalMidWriteLeavesNoPlaintextBehind) {
    WriteFile(dir / "big", RandomBytes(48 << 20, 7));
    ASSERT_EQ(As("", "", "encrypt", dir / "big", dir / "sealed").status, 0);
    std::remove((dir / "big").c_str());
    WriteFile(dir / "out", "the old destination");
    const auto before = dir.Entries();
    int delayMs = 0;
    for (const int sig : {SIGKILL, SIGTERM, SIGINT, SIGHUP, SIGKILL, SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        testing_support::Command command(Argv({"decrypt", dir / "sealed", dir / "out"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs += 15));
        kill(command.pid(), sig);
        const int status = command.Wait();
        EXPECT_EQ(dir.Entries(), before);
        if (status != 0) {
            EXPECT_EQ(status, 128 + sig);
        }
        // The old destination, or (finished, or killed after the new one took its name) the whole plaintext.
        const std::string out = ReadFile(dir / "out");
        if (out != "the old destination") {
            EXPECT_TRUE(out == RandomBytes(48 << 20, 7)) << "a torn destination of " << out.size() << " bytes";
            WriteFile(dir / "out", "the old destination");
        }
    }
}

// Tests that mount a file system: they hold a lock, so no two run at once.
class CliSystemWideTest : public CliTest {};

// Where the destination's file system has no unnamed temporary files (FUSE),
// the plaintext is written under a hidden name; every signal that ends the
// program removes it first.
TEST_F(CliSystemWideTest, ASignalOnAFileSystemWithoutUnnamedTemporariesLeavesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a FUSE file system needs root (CI runs as root)";
    const std::string source = dir / "backing", mount = dir / "fuse";
    ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
    if (RunCommand({"/bin/sh", "-c", "exec bindfs \"$0\" \"$1\"", source, mount}).status != 0)
        GTEST_SKIP() << "cannot mount bindfs (install bindfs and fuse3; /dev/fuse is needed)";
    struct Unmount {
        std::string at;
        ~Unmount() { RunCommand({"/bin/sh", "-c", "fusermount3 -u \"$0\" || umount -l \"$0\"", at}); }
    } unmount{mount};
    const int probe = open(mount.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (probe >= 0) {
        close(probe);
        GTEST_SKIP() << "this FUSE mount has unnamed temporary files";
    }

    WriteFile(dir / "big", RandomBytes(48 << 20, 7));
    ASSERT_EQ(As("", "", "encrypt", dir / "big", dir / "sealed").status, 0);
    WriteFile(mount + "/out", "the old destination");
    std::vector<int> endings = {SIGTERM, SIGINT, SIGHUP,    SIGQUIT, SIGABRT,  SIGTRAP,      SIGSYS,
                                SIGPWR,  SIGIO,  SIGSTKFLT, SIGUSR1, SIGRTMIN, SIGRTMIN + 7, SIGRTMAX};
#if !defined(__SANITIZE_ADDRESS__)
    endings.insert(endings.end(), {SIGSEGV, SIGBUS, SIGFPE, SIGILL});  // the sanitizers keep these for themselves
#endif
    for (const int sig : endings) {
        SCOPED_TRACE(strsignal(sig));
        testing_support::Command command(Argv({"--quiet", "decrypt", dir / "sealed", mount + "/out"}));
        // Wait until the hidden temporary is there, then end the program.
        bool seen = false;
        for (int i = 0; i < 4000 && !seen; ++i) {
            for (const std::string& name : EntriesOf(source)) seen = seen || name[0] == '.';
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        kill(command.pid(), sig);
        const int status = command.Wait();
        EXPECT_TRUE(seen);
        EXPECT_EQ(status, 128 + sig);
        // A file removed while open stays as ".fuse_hidden…" until FUSE hears of its last close, a moment later.
        const auto settled = [&] {
            for (int i = 0; i < 5000; ++i) {
                if (EntriesOf(source) == std::vector<std::string>{"out"}) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return EntriesOf(source);
        };
        EXPECT_EQ(settled(), std::vector<std::string>{"out"});
        EXPECT_EQ(ReadFile(source + "/out"), "the old destination");
    }
}

// Ctrl-C or Ctrl-\ at the password prompt must not leave the terminal without echo.
TEST_F(CliTest, ASignalAtThePasswordPromptGivesTheTerminalItsEchoBack) {
    for (const char key : {'\x03', '\x1c'}) {  // Ctrl-C, Ctrl-\ (quit)
        SCOPED_TRACE(static_cast<int>(key));
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string cli = dir / "xiuling-cli";
            execl(cli.c_str(), cli.c_str(), "--user", "Admin", "encrypt", (dir / "plain").c_str(),
                  (dir / "out").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::string seen;
        char buffer[256];
        while (seen.find("口令：") == std::string::npos) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            ASSERT_GT(n, 0) << seen;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        termios during{};
        ASSERT_EQ(tcgetattr(master, &during), 0);
        EXPECT_EQ(during.c_lflag & ECHO, 0u);  // the prompt turned echo off
        ASSERT_EQ(write(master, &key, 1), 1);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_FALSE(WCOREDUMP(status));
        termios after{};
        ASSERT_EQ(tcgetattr(master, &after), 0);
        EXPECT_NE(after.c_lflag & ECHO, 0u);
        close(master);
        EXPECT_FALSE(Exists(dir / "out"));
    }
}

// A core of the command line would hold the user file with every password.
TEST_F(CliTest, NoCoreDumpsWhileAPasswordIsAwaited) {
    testing_support::Command command(Argv({"--user", "Admin", "encrypt", dir / "plain", dir / "out"}));
    const std::string none = "Max core file size        0                    0 ";
    std::string limits;
    for (int i = 0; i < 500 && limits.find(none) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in("/proc/" + std::to_string(command.pid()) + "/limits");
        limits.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(limits.find(none), std::string::npos) << limits;
    command.Write("123\n");
    EXPECT_EQ(command.Wait(), 0);
}

}  // namespace

namespace {

// On a terminal a line shows the progress and is cleared at the end; --quiet turns it off.
// Runs the command line with its arguments on a terminal of its own: the exit status, and all it wrote there.
CommandResult OnTerminal(const std::vector<std::string>& argv) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return {-1, "", "forkpty failed"};
    if (pid == 0) ExecOrExit(argv);
    std::string seen;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), seen, ""};
}

TEST_F(CliTest, ProgressIsShownOnATerminalUnlessQuiet) {
    WriteFile(dir / "big", RandomBytes(64 << 20, 9));
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        std::vector<std::string> args = Argv({"encrypt", dir / "big", dir / "sealed"});
        if (quiet) args.insert(args.begin() + 1, "--quiet");
        const CommandResult o = OnTerminal(args);
        const std::string& seen = o.out;
        EXPECT_EQ(o.status, 0) << seen;
        EXPECT_NE(seen.find("加密成功"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("100%") != std::string::npos, !quiet) << seen;
        EXPECT_EQ(seen.find("MiB/s") != std::string::npos, !quiet) << seen;
        if (!quiet) {
            EXPECT_LT(seen.rfind("100%"), seen.rfind("\r\033[K")) << "the line is cleared at the end";
        }
    }
}

// Many files: the line counts the files and the bytes of the whole command.
TEST_F(CliTest, ProgressOfManyFilesCountsFilesAndBytes) {
    for (const char* name : {"one", "two", "three"}) WriteFile(dir / name, RandomBytes(24 << 20, 3));
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    const CommandResult o = OnTerminal(Argv({"encrypt", "-t", dir / "out", dir / "one", dir / "two", dir / "three"}));
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find("3/3 个文件  100%"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("完成 3 个，失败 0 个，跳过 0 个"), std::string::npos) << o.out;
}

// ---- Standard input and output ----

// "-" in place of either name: every mix of pipe and file gives the bytes the
// file forms give, and standard output carries the data alone.
TEST_F(CliTest, PipesAndFilesGiveTheSameBytes) {
    const std::string plain = RandomBytes((3 << 20) + 5, 11);  // four chunks, the last of 5 bytes
    WriteFile(dir / "plain", plain);
    const std::size_t sealedSize = 80 + plain.size() + 4 * 16;

    const CommandResult piped = Run({"encrypt", "-", "-"}, plain);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    ASSERT_EQ(piped.out.size(), sealedSize);
    WriteFile(dir / "piped.x", piped.out);
    ASSERT_EQ(Run({"decrypt", dir / "piped.x", dir / "out"}).status, 0);
    EXPECT_EQ(ReadFile(dir / "out"), plain);

    const CommandResult fromFile = Run({"encrypt", dir / "plain", "-"});
    ASSERT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_EQ(fromFile.out.size(), sealedSize);
    const CommandResult toFile = Run({"encrypt", "-", dir / "file.x"}, plain);
    EXPECT_EQ(toFile.out, "加密成功\n");
    EXPECT_EQ(ReadFile(dir / "file.x").size(), sealedSize);

    for (const std::string& sealed : {piped.out, fromFile.out, ReadFile(dir / "file.x")}) {
        const CommandResult opened = Run({"decrypt", "-", "-"}, sealed);
        EXPECT_EQ(opened.status, 0) << opened.err;
        EXPECT_TRUE(opened.out == plain);
        EXPECT_EQ(Run({"decrypt", "-", dir / "out2"}, sealed).out, "解密成功\n");
        EXPECT_TRUE(ReadFile(dir / "out2") == plain);
        EXPECT_EQ(Run({"verify", "-"}, sealed).out, "校验成功：标准输入\n");
    }
    const CommandResult opened = Run({"decrypt", dir / "file.x", "-"});
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_TRUE(opened.out == plain);
    WriteFile(dir / "empty", "");
    ASSERT_EQ(Run({"encrypt", dir / "empty", dir / "empty.x"}).status, 0);
    const CommandResult none = Run({"decrypt", dir / "empty.x", "-"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "");

    // Logged in with the password on standard input: who one is goes to standard error.
    const CommandResult admin = Run({"--user", "Admin", "encrypt", dir / "plain", "-"}, "123\n");
    EXPECT_EQ(admin.status, 0) << admin.err;
    EXPECT_EQ(admin.out.size(), sealedSize);
    EXPECT_NE(admin.err.find("你现在的身份是"), std::string::npos) << admin.err;
    // With the data on standard input the password comes from the terminal; without one, nothing is done.
    const CommandResult noTerminal = Run({"--user", "Admin", "decrypt", "-", "-"}, piped.out, [] { setsid(); });
    EXPECT_EQ(noTerminal.status, 1);
    EXPECT_EQ(noTerminal.out, "");
    EXPECT_NE(noTerminal.err.find("口令须从终端输入"), std::string::npos) << noTerminal.err;
}

// From a pipe each chunk comes out once it has checked out; a stream that
// turns out cut or damaged ends with status 1 and says that what came out is
// incomplete. From a file nothing comes out unless all of it checks out.
TEST_F(CliTest, ABrokenStreamEndsWithStatusOneAndSaysWhatCameOutIsIncomplete) {
    const std::string plain = RandomBytes(10 << 20, 12);
    const CommandResult sealed = Run({"encrypt", "-", "-"}, plain);
    ASSERT_EQ(sealed.status, 0);
    const std::size_t record = (1 << 20) + 16;
    const std::string incomplete = "（已写到标准输出的内容不完整，不可使用）";
    const struct {
        const char* what;
        std::string bytes;
        bool partial;  // a batch of chunks checked out before the fault
    } cases[] = {
        {"cut after nine chunks", sealed.out.substr(0, 80 + 9 * record), true},
        {"a byte changed in the tenth",
         sealed.out.substr(0, 80 + 9 * record) + std::string(1, sealed.out[80 + 9 * record] ^ 1) +
             sealed.out.substr(80 + 9 * record + 1),
         true},
        {"cut after one chunk", sealed.out.substr(0, 80 + record), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CommandResult piped = Run({"decrypt", "-", "-"}, c.bytes);
        EXPECT_EQ(piped.status, 1);
        EXPECT_EQ(piped.out, plain.substr(0, piped.out.size()));
        EXPECT_EQ(!piped.out.empty(), c.partial);
        EXPECT_EQ(piped.err.find(incomplete) != std::string::npos, c.partial) << piped.err;
        EXPECT_EQ(piped.err.rfind("xiuling-cli: 解密失败：标准输入：", 0), 0u) << piped.err;
        EXPECT_EQ(Run({"verify", "-"}, c.bytes).status, 1);

        WriteFile(dir / "broken.x", c.bytes);
        const CommandResult fromFile = Run({"decrypt", dir / "broken.x", "-"});
        EXPECT_EQ(fromFile.status, 1);
        EXPECT_EQ(fromFile.out, "");
        EXPECT_EQ(fromFile.err.find(incomplete), std::string::npos) << fromFile.err;
    }
}

// A file cut inside its last chunk, after chunks that opened, is told as cut, not as a key that may be wrong:
// from a file and from a pipe, opened or checked, in both versions that keep each tag beside its chunk.
TEST_F(CliTest, AFileCutInsideAChunkIsToldAsCut) {
    const std::string cut = "：文件不完整（为空、被截断或多出了内容）";
    WriteFile(dir / "big", RandomBytes((2 << 20) + 100, 9));
    ASSERT_EQ(As("", "", "encrypt", dir / "big", dir / "big.xiuling").status, 0);
    const std::string level0 = ReadFile(dir / "big.xiuling");
    WriteFile(dir / "cut.xiuling", level0.substr(0, level0.size() - 40));
    const std::string frozen = std::string(XIULING_TEST_DATA_DIR) + "/format-v";
    const struct {
        const char* version;  // the frozen files' base key, put in place; none: the installation's own
        std::vector<std::string> args;
        std::string input, told;
    } cases[] = {
        {nullptr, {"decrypt", dir / "cut.xiuling", dir / "out"}, "", "解密失败：" + (dir / "cut.xiuling") + cut},
        {nullptr, {"decrypt", "-", dir / "out"}, level0.substr(0, level0.size() - 40), "解密失败：标准输入" + cut},
        {nullptr, {"decrypt", "-", "-"}, level0.substr(0, level0.size() - 40), "解密失败：标准输入" + cut},
        {nullptr, {"verify", "-"}, level0.substr(0, level0.size() - 40), "校验失败：标准输入" + cut},
        {"2",
         {"--user", "Admin", "decrypt", frozen + "2/cut-inside-chunk.xiuling", dir / "out"},
         "123\n",
         "解密失败：" + frozen + "2/cut-inside-chunk.xiuling" + cut},
        {"2",
         {"--user", "Admin", "verify", frozen + "2/cut-inside-chunk.xiuling"},
         "123\n",
         "校验失败：" + frozen + "2/cut-inside-chunk.xiuling" + cut},
        {"3",
         {"--user", "Admin", "decrypt", frozen + "3/cut-inside-chunk.xiuling", dir / "out"},
         "123\n",
         "解密失败：" + frozen + "3/cut-inside-chunk.xiuling" + cut},
        {"3",
         {"--user", "Admin", "verify", frozen + "3/cut-inside-chunk.xiuling"},
         "123\n",
         "校验失败：" + frozen + "3/cut-inside-chunk.xiuling" + cut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.told);
        if (c.version)
            WriteUsers({{"Admin", "123", 3}}, (std::string("frozen key of format version ") + c.version).c_str());
        const CommandResult o = Run(c.args, c.input);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err.rfind("xiuling-cli: " + c.told, 0), 0u) << o.err;
        EXPECT_FALSE(Exists(dir / "out"));
    }
}

// Version 1 keeps its tags at its end: from a pipe it is refused with the reason, from a file it opens.
TEST_F(CliTest, AVersionOneFileIsRefusedFromAPipeWithTheReason) {
    const std::string v1 = ReadFile(std::string(XIULING_TEST_DATA_DIR) + "/format-v1/level1-3077.xiuling");
    const CommandResult o = Run({"decrypt", "-", "-"}, v1);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("第 1 版格式"), std::string::npos) << o.err;
    EXPECT_EQ(Run({"verify", "-"}, v1).status, 1);
}

// With the data on standard input, the password is asked for on the terminal,
// unechoed, and the data is read whole after it.
TEST_F(CliTest, WithTheDataOnStandardInputThePasswordIsAskedOnTheTerminal) {
    const std::string plain = RandomBytes(3 << 20, 13);
    WriteFile(dir / "plain", plain);
    const CommandResult sealed = Run({"--user", "two", "encrypt", dir / "plain", dir / "sealed"}, "p2\n");
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    int master = -1;
    const std::vector<std::string> argv = Argv({"--user", "two", "decrypt", "-", "-"});
    const std::string input = dir / "sealed", output = dir / "out";
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int in = open(input.c_str(), O_RDONLY), out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(126);
        ExecOrExit(argv);
    }
    std::string seen;
    char buffer[4096];
    for (ssize_t n; seen.find("口令：") == std::string::npos && (n = read(master, buffer, sizeof buffer)) > 0;)
        seen.append(buffer, static_cast<std::size_t>(n));
    ASSERT_EQ(write(master, "p2\n", 3), 3);
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_EQ(seen.find("p2"), std::string::npos) << "the password was echoed";
    EXPECT_NE(seen.find("你现在的身份是"), std::string::npos) << seen;
    EXPECT_TRUE(ReadFile(output) == plain);
}

// Sealed bytes are not poured onto a terminal, and nothing is asked first.
TEST_F(CliTest, SealedBytesAreNotWrittenToATerminal) {
    const CommandResult o = OnTerminal(Argv({"--user", "Admin", "encrypt", dir / "plain", "-"}));
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("加密后的数据不写到终端上"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("XIULING"), std::string::npos);
    EXPECT_EQ(o.out.find("口令"), std::string::npos) << o.out;
}

}  // namespace
