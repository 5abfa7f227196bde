#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>

#include "Accounts.h"
#include "Errors.h"
#include "Installation.h"
#include "InstallationTesting.h"
#include "SettingsFixture.h"
#include "Startup.h"
#include "Stream.h"
#include "TestSupport.h"
#include "UserStore.h"

using namespace testing_support;

namespace {

TEST(InstallationTest, SettingsKeepAnyPrintableKeyExactly) {
    TempDir dir;
    Installation inst;
    inst.folder = QString::fromStdString(dir.path());
    for (const char* key : {R"(a,b;c"d\e=f#g@h [i]%j 'k'~)", "@Variant(x)", "@@", " blanks at both ends ", R"(\"\)"}) {
        SCOPED_TRACE(key);
        inst.defaultBaseKey = key;
        ASSERT_TRUE(inst.SaveSettings());
        EXPECT_EQ(PermissionsOf(dir / "xiuling.ini"), 0600u);
        QString error;
        const auto loaded = Installation::Load(inst.folder, &error);
        ASSERT_TRUE(loaded.has_value()) << error.toStdString();
        EXPECT_EQ(loaded->defaultBaseKey, inst.defaultBaseKey);
        EXPECT_FALSE(loaded->oldAdminPassword);
        EXPECT_EQ(ReadFile(dir / "xiuling.ini").find("AdminPassword"), std::string::npos);  // no password is written
    }
}

TEST(InstallationTest, MissingOrInvalidSettingsAreRefusedNamingTheFile) {
    TempDir dir;
    const QString folder = QString::fromStdString(dir.path());
    QString error;
    EXPECT_FALSE(Installation::Load(folder, &error).has_value());
    EXPECT_TRUE(error.contains(QString::fromStdString(dir / "xiuling.ini")));

    const char* invalid[] = {
        "[General]\nAdminPassword=1\n",                                          // no key
        "[General]\nDefaultBaseKey=\n",                                          // empty
        "[General]\nDefaultBaseKey=0123456789012345678901234567890123456789\n",  // 40 characters
        "[General]\nDefaultBaseKey=密钥\n",                                      // not ASCII
        "[General]\nDefaultBaseKey=a, b\n",                                      // a list, not a text
    };
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        WriteFile(dir / "xiuling.ini", text);
        error.clear();
        EXPECT_FALSE(Installation::Load(folder, &error).has_value());
        EXPECT_TRUE(error.contains(QString::fromStdString(dir / "xiuling.ini")));
    }
}

TEST(InstallationTest, UnreadableSettingsSayWhy) {
    TempDir dir;
    const Installation inst = SettingsIn(dir);
    chmod((dir / "xiuling.ini").c_str(), 0);
    const int status = RunInChild([&] {
        DropPrivileges();  // root reads anything
        QString error;
        return !Installation::Load(inst.folder, &error) &&
                       error == QString::fromStdString("无法读取设置文件 " + (dir / "xiuling.ini") + "：权限不够")
                   ? 0
                   : 1;
    });
    EXPECT_EQ(status, 0);
}

// The settings are read as the INI format has them, from the bytes that were checked.
TEST(InstallationTest, SettingsAreReadAsTheIniFormatWritesThem) {
    TempDir dir;
    const QString folder = QString::fromStdString(dir.path());
    const struct {
        const char* text;
        const char* key;  // null: refused
    } cases[] = {
        {"; a comment\r\n[General]\r\nDefaultBaseKey=plain key \r\n", "plain key"},
        {"DefaultBaseKey = \"quoted \\\"x\\\" \" ; a note\n", "quoted \"x\" "},
        {"[general]\nDefaultBaseKey=k1\n[Other]\nDefaultBaseKey=k2\n", "k1"},
        {"DefaultBaseKey=first\nDefaultBaseKey=last\n", "last"},
        {"\xEF\xBB\xBF"
         "DefaultBaseKey=after a byte-order mark\n",
         "after a byte-order mark"},
        {"[Other]\nDefaultBaseKey=k1\n", nullptr},
        {"DefaultBaseKey=@Variant(x)\n", nullptr},
        {"DefaultBaseKey=\"unterminated\n", nullptr},
        {"DefaultBaseKey=bad\\escape\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(dir / "xiuling.ini", c.text);
        QString error;
        const auto loaded = Installation::Load(folder, &error);
        ASSERT_EQ(loaded.has_value(), c.key != nullptr) << error.toStdString();
        if (loaded) {
            EXPECT_EQ(loaded->defaultBaseKey, c.key);
        }
    }
}

void MakeSocket(const std::string& path) {
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(sock);
}

// A settings file is a few lines in a regular file: anything else is refused at
// once (a FIFO would block a second open forever, a huge file would be read whole),
// a link too, whatever it leads to.
TEST(InstallationTest, SettingsThatAreNoSmallRegularFileAreRefusedAtOnce) {
    TempDir dir;
    const QString folder = QString::fromStdString(dir.path());
    const std::string settings = dir / "xiuling.ini";
    const std::string valid = "[General]\nDefaultBaseKey=\"SomeKey\"\n";
    const std::string link = "设置文件 " + settings + " 是符号链接，不能使用：只从普通文件读取设置";
    const struct {
        const char* what;
        std::function<void()> make;
        std::string error;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0); }, "设置文件 " + settings + " 不是普通文件"},
        {"a link to a device", [&] { ASSERT_EQ(symlink("/dev/zero", settings.c_str()), 0); }, link},
        {"a link to settings",
         [&] {
             WriteFile(dir / "elsewhere.ini", valid);
             ASSERT_EQ(symlink("elsewhere.ini", settings.c_str()), 0);
         },
         link},
        {"a dangling link", [&] { ASSERT_EQ(symlink("nowhere.ini", settings.c_str()), 0); }, link},
        {"a folder", [&] { ASSERT_EQ(mkdir(settings.c_str(), 0700), 0); }, "设置文件 " + settings + " 不是普通文件"},
        {"a socket", [&] { MakeSocket(settings); }, "设置文件 " + settings + " 不是普通文件"},
        {"one byte too large", [&] { WriteFile(settings, valid + std::string(4096 - valid.size() + 1, '\n')); },
         "设置文件 " + settings + " 过大（超过 4096 字节），不是本程序的设置文件"},
        {"a huge file",
         [&] {
             WriteFile(settings, valid);
             ASSERT_EQ(truncate(settings.c_str(), off_t{3} << 29), 0);  // 1.5 GiB, sparse
         },
         "设置文件 " + settings + " 过大（超过 4096 字节），不是本程序的设置文件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(settings);
        c.make();
        QString error;
        EXPECT_FALSE(Installation::Load(folder, &error).has_value());
        EXPECT_EQ(error.toStdString(), c.error);
    }
    std::filesystem::remove_all(settings);
    WriteFile(settings, valid + std::string(4096 - valid.size(), '\n'));  // at the limit: still a settings file
    QString error;
    EXPECT_TRUE(Installation::Load(folder, &error).has_value()) << error.toStdString();
}

// A first use that cannot write names the file the user knows, never the
// name it is staged under, and leaves nothing behind.
TEST(InstallationTest, AFailedPreparationNamesTheSettingsFile) {
    TempDir dir;
    const int status = RunInChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit nothing{0, 0};  // no file may hold a byte
        setrlimit(RLIMIT_FSIZE, &nothing);
        setenv("XIULING_HOME", dir.path().c_str(), 1);
        QString error;
        if (Installation::FindOrPrepare(&error).has_value()) return 1;
        return error.toStdString() == "无法写入设置文件 " + (dir / "xiuling.ini") + "：文件过大（超出文件大小限制）" ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(dir.Entries().empty());
}

// Copies a frozen installation of an older kind, its two files owner-only as the program made them.
void CopyInstallation(const std::string& frozen, const std::string& to) {
    for (const auto& entry : std::filesystem::directory_iterator(frozen))
        std::filesystem::copy_file(entry.path(), to + "/" + entry.path().filename().string());
    for (const char* name : {"/xiuling.ini", "/User.db"}) chmod((to + name).c_str(), 0600);
}

// The file `name` in `folder`, opened under a session's keys: its plaintext, or the fault.
std::pair<std::string, xiuling::Fault> OpenUnder(const xiuling::SessionKeys& keys, const std::string& from,
                                                 const std::string& to) {
    xiuling::StreamJob job;
    job.keys = &keys;
    const xiuling::StreamOutcome o = xiuling::OpenStream(from.c_str(), to.c_str(), job);
    return {o.Ok() ? ReadFile(to) : std::string(), o.fault};
}

// An installation of an older kind is upgraded on its first start, once: the
// user file in version 3 (no password or base key in the clear, in no byte of
// the installation), AdminPassword gone from the settings, and, where the base
// key was DefaultBaseKey itself, a new DefaultBaseKey with the base key kept.
// The person is told; every login and every file works as before, older files
// for a system user only (a lower session is told why).
TEST(InstallationTest, OlderInstallationsAreUpgradedOnTheirFirstStart) {
    const struct {
        const char* folder;
        const char* file;
        bool defaultWasBaseKey;
    } kinds[] = {
        {"v2-own-base-key", "level1.xiuling", false},
        {"v2-default-base-key", "level2.xiuling", true},
        {"v1-default-base-key", "level1.xiuling", true},
    };
    const std::string oldDefault = "Xq7vN2pLr9TzW4bY8cKmD3fHs6gJt1aEu5oRwVi";
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.folder);
        TempDir dir;
        CopyInstallation(std::string(XIULING_TEST_DATA_DIR) + "/installations/" + kind.folder, dir.path());
        const QString folder = QString::fromStdString(dir.path());
        QString error, told;
        const std::optional<Installation> inst = Startup::Open(folder, &error, &told);
        ASSERT_TRUE(inst.has_value()) << error.toStdString();
        EXPECT_TRUE(told.contains(QStringLiteral("请修改所有账户的口令"))) << told.toStdString();
        EXPECT_TRUE(told.contains(QStringLiteral("AdminPassword 已删除"))) << told.toStdString();
        EXPECT_EQ(told.contains(QStringLiteral("设置文件已换用新的 DefaultBaseKey")), kind.defaultWasBaseKey);
        EXPECT_EQ(inst->defaultBaseKey.toStdString() != oldDefault, kind.defaultWasBaseKey);
        EXPECT_FALSE(inst->oldAdminPassword);
        EXPECT_EQ(PermissionsOf(dir / "User.db"), 0600u);
        EXPECT_EQ(PermissionsOf(dir / "xiuling.ini"), 0600u);
        EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"User.db", kind.file, "plain.bin", "xiuling.ini"}));
        // Nothing secret in any byte: not in the settings, the user file, or the user file's plaintext.
        TEncode opener;
        opener.Mode = 31;
        opener.Level = 3;
        std::strcpy(opener.Key, inst->defaultBaseKey.constData());
        ASSERT_TRUE(opener.LoadToFile((dir / "User.db").c_str()) && opener.DiEncode2());
        const std::string plaintext(opener.Data, static_cast<std::size_t>(opener.Size));
        const std::string baseKey = kind.defaultWasBaseKey ? oldDefault : "the base key";
        // The passwords are short, so random bytes may hold them by chance: look
        // for them as the older records and the settings held them.
        const auto field = [](std::string s) { return s.resize(20), s; };
        for (const std::string& bytes : {ReadFile(dir / "User.db"), plaintext})
            for (const std::string& secret : {baseKey, field("042"), field("pw")})
                EXPECT_EQ(bytes.find(secret), std::string::npos) << secret.c_str();
        const std::string ini = ReadFile(dir / "xiuling.ini");
        EXPECT_EQ(ini.find(baseKey), std::string::npos);
        EXPECT_EQ(ini.find("AdminPassword"), std::string::npos);
        for (const char* value : {"=042\n", "\"042\""}) EXPECT_EQ(ini.find(value), std::string::npos) << value;

        // The logins of before, with their levels; the older file opens for the system user alone.
        TUserStore store(dir / "User.db", inst->defaultBaseKey.constData());
        ASSERT_FALSE(Startup::ReadAccounts(*inst, store).has_value());
        ASSERT_TRUE(store.Keys());
        EXPECT_EQ(OpenUnder(*store.Keys(), dir / kind.file, dir / "out").second, xiuling::Fault::LevelTooHigh);
        ASSERT_TRUE(Startup::LogIn(store, "bob", "pw"));
        EXPECT_EQ(store.Keys()->Level(), 1);
        EXPECT_EQ(OpenUnder(*store.Keys(), dir / kind.file, dir / "out").second,
                  std::string(kind.file) == "level1.xiuling" ? xiuling::Fault::NeedsBaseKey : xiuling::Fault::LevelTooHigh);
        EXPECT_FALSE(Startup::LogIn(store, "Admin", "wrong"));
        ASSERT_TRUE(Startup::LogIn(store, "Admin", "042"));
        EXPECT_STREQ(BaseKey, baseKey.c_str());
        EXPECT_EQ(OpenUnder(*store.Keys(), dir / kind.file, dir / "out"),
                  std::make_pair(ReadFile(dir / "plain.bin"), xiuling::Fault::None));
        std::remove((dir / "out").c_str());

        // Told once: the next start finds nothing to do.
        told.clear();
        ASSERT_TRUE(Startup::Open(folder, &error, &told).has_value());
        EXPECT_TRUE(told.isEmpty());
    }
}

// Every account of the frozen installation logs in with its password of
// before, and the older file opens for the system user, as if the upgrade
// had gone through at once; nothing is left beside the pair. Where the last
// run did not say it was upgraded, this start says so (one whose last step
// failed may say it again).
void ExpectUpgradedAsIfNothingHappened(const TempDir& dir, bool toldAlready) {
    const QString folder = QString::fromStdString(dir.path());
    QString error, told;
    const std::optional<Installation> inst = Startup::Open(folder, &error, &told);
    ASSERT_TRUE(inst.has_value()) << error.toStdString();
    if (!toldAlready) {
        EXPECT_TRUE(told.contains(QStringLiteral("请修改所有账户的口令"))) << told.toStdString();
    }
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"User.db", "level2.xiuling", "plain.bin", "xiuling.ini"}));
    TUserStore store(dir / "User.db", inst->defaultBaseKey.constData());
    ASSERT_FALSE(Startup::ReadAccounts(*inst, store).has_value());
    ASSERT_TRUE(Startup::LogIn(store, "bob", "pw"));
    EXPECT_EQ(store.Keys()->Level(), 1);
    ASSERT_TRUE(Startup::LogIn(store, "Admin", "042"));
    EXPECT_EQ(OpenUnder(*store.Keys(), dir / "level2.xiuling", dir / "out"),
              std::make_pair(ReadFile(dir / "plain.bin"), xiuling::Fault::None));
    std::remove((dir / "out").c_str());
}

int gKillAt = 0;

// An upgrade killed before any of its operations: the next start finds the
// old pair (and upgrades it) or the new one (and finishes putting it in
// place), never settings and a user file under different keys.
TEST(InstallationTest, AnUpgradeKilledAtAnyStepIsFinishedOrStartedOverByTheNextStart) {
    for (int call = 1; call <= 6; ++call) {
        SCOPED_TRACE(call);
        TempDir dir;
        CopyInstallation(std::string(XIULING_TEST_DATA_DIR) + "/installations/v2-default-base-key", dir.path());
        gKillAt = call;
        const int status = RunInChild([&] {
            SetPreparationHookForTesting(+[](int at) {
                if (at == gKillAt) raise(SIGKILL);
                return 0;
            });
            QString error;
            Startup::Open(QString::fromStdString(dir.path()), &error);
            return 1;
        });
        ASSERT_EQ(status, 128 + SIGKILL);
        ExpectUpgradedAsIfNothingHappened(dir, false);
    }
}

// An operation of the upgrade that fails (a write or a rename: a full disk,
// an I/O error, an immutable file), once or from then on: the start says so
// or, where trying again got through, is upgraded; the next start completes
// or undoes it, and every account and file works as before.
struct Failure {
    int call;
    int error;
    bool lasting;  // every operation from `call` on fails too
};
class UpgradeFailureTest : public testing::TestWithParam<Failure> {};
Failure gFailure;

TEST_P(UpgradeFailureTest, LeavesTheOldPairOrTheNewOneForTheNextStart) {
    TempDir dir;
    CopyInstallation(std::string(XIULING_TEST_DATA_DIR) + "/installations/v2-default-base-key", dir.path());
    const std::string oldUsers = ReadFile(dir / "User.db");
    gFailure = GetParam();
    SetPreparationHookForTesting(
        +[](int at) { return at == gFailure.call || (gFailure.lasting && at > gFailure.call) ? gFailure.error : 0; });
    QString error, told;
    const std::optional<Installation> first = Startup::Open(QString::fromStdString(dir.path()), &error, &told);
    SetPreparationHookForTesting(nullptr);
    if (first) {
        EXPECT_TRUE(told.contains(QStringLiteral("已把用户文件"))) << told.toStdString();
    } else {
        EXPECT_TRUE(error.contains(QStringLiteral("无法升级安装目录"))) << error.toStdString();
        EXPECT_TRUE(error.contains(SystemErrorText(gFailure.error))) << error.toStdString();
        // Said to be as it was only where it is.
        if (error.contains(QStringLiteral("保持升级前的样子"))) {
            QString unread;
            const std::optional<Installation> back = Installation::Load(QString::fromStdString(dir.path()), &unread);
            ASSERT_TRUE(back.has_value()) << unread.toStdString();
            EXPECT_EQ(back->defaultBaseKey.toStdString(), "Xq7vN2pLr9TzW4bY8cKmD3fHs6gJt1aEu5oRwVi");
            EXPECT_EQ(ReadFile(dir / "User.db"), oldUsers);
        }
    }
    ExpectUpgradedAsIfNothingHappened(dir, first.has_value());
}

// The operations in order: the staged settings, the staged user file and the
// old settings written; the settings, then the user file, renamed into place;
// the old settings removed. A lasting failure reaches the undoing too.
INSTANTIATE_TEST_SUITE_P(EachOperation, UpgradeFailureTest,
                         testing::Values(Failure{1, ENOSPC, false}, Failure{2, EIO, false}, Failure{3, EPERM, false},
                                         Failure{4, EPERM, false}, Failure{5, EIO, false}, Failure{5, EPERM, true},
                                         Failure{5, ENOSPC, true}, Failure{6, EIO, true}),
                         [](const testing::TestParamInfo<Failure>& info) {
                             return "Call" + std::to_string(info.param.call) + "_" + strerrorname_np(info.param.error) +
                                    (info.param.lasting ? "_FromThenOn" : "_Once");
                         });

// ---- User file version 3, upgraded to version 4 ----

const std::string kVersion3 = std::string(XIULING_TEST_DATA_DIR) + "/installations/v3-user-file";

// The frozen installation of user file version 3 after an upgrade, whole or
// started over: its settings' key as it was, its user file of version 4 with
// every record carried over, nothing beside them; every account logs in with
// its password of before (the longest that version held among them), the
// files open at their levels, and the next start finds nothing to do.
void ExpectVersion3Upgraded(const TempDir& dir) {
    const QString folder = QString::fromStdString(dir.path());
    QString error, told;
    const std::optional<Installation> inst = Startup::Open(folder, &error, &told);
    ASSERT_TRUE(inst.has_value()) << error.toStdString();
    EXPECT_TRUE(told.isEmpty()) << told.toStdString();  // nothing changes for anyone
    EXPECT_EQ(dir.Entries(),
              (std::vector<std::string>{"User.db", "level1.xiuling", "level3.xiuling", "plain.bin", "xiuling.ini"}));
    // The settings keep their key (a start that read the accounts may have added their check value).
    EXPECT_EQ(inst->defaultBaseKey.toStdString(), "Rb4TnW8qZ2xLk6VfJ9sHd3MgP7cYa5EuQ1oNwKi");
    EXPECT_EQ(PermissionsOf(dir / "User.db"), 0600u);
    TEncode opener;
    opener.Mode = 31;
    opener.Level = 3;
    std::strcpy(opener.Key, inst->defaultBaseKey.constData());
    ASSERT_TRUE(opener.LoadToFile((dir / "User.db").c_str()) && opener.DiEncode2());
    const std::string plain(opener.Data, static_cast<std::size_t>(opener.Size));
    EXPECT_EQ(plain.substr(0, 8), "XLUSERS4");
    EXPECT_EQ(plain.size(), 108u + 4 * 208u);

    TUserStore store(dir / "User.db", inst->defaultBaseKey.constData());
    ASSERT_FALSE(Startup::ReadAccounts(*inst, store).has_value());
    const struct {
        const char *name, *password, *file;
        int level;
    } accounts[] = {{"bob", "pw", "level1.xiuling", 1},
                    {"李四", "岫翎文件数据1", "level1.xiuling", 2},
                    {"carol", "nineteen-bytes-pass", nullptr, 0},
                    {"Admin", "042", "level3.xiuling", 3}};
    for (const auto& a : accounts) {
        SCOPED_TRACE(a.name);
        ASSERT_TRUE(Startup::LogIn(store, a.name, a.password));
        EXPECT_EQ(store.Keys()->Level(), a.level);
        if (a.file == nullptr) continue;
        EXPECT_EQ(OpenUnder(*store.Keys(), dir / a.file, dir / "out"),
                  std::make_pair(ReadFile(dir / "plain.bin"), xiuling::Fault::None));
        std::remove((dir / "out").c_str());
    }
    EXPECT_STREQ(BaseKey, "XCTU-F8P6-NQQ4-AJEV-XSMH-YPWX-GZXQ");

    const std::string upgraded = ReadFile(dir / "User.db");
    told.clear();
    ASSERT_TRUE(Startup::Open(folder, &error, &told).has_value());
    EXPECT_TRUE(told.isEmpty());
    EXPECT_EQ(ReadFile(dir / "User.db"), upgraded);  // not written again
}

TEST(InstallationTest, AUserFileOfVersion3IsUpgradedOnTheFirstStart) {
    TempDir dir;
    CopyInstallation(kVersion3, dir.path());
    ExpectVersion3Upgraded(dir);
}

// Killed at its one write, or with that write failing (a full disk, an I/O
// error, an immutable file), the upgrade leaves the user file of version 3 as
// it was and nothing beside it; a start whose write failed works on with it,
// and the next start upgrades it.
TEST(InstallationTest, AVersion3UpgradeKilledOrFailingLeavesTheOldFileForTheNextStart) {
    const std::string old = ReadFile(kVersion3 + "/User.db");
    {
        SCOPED_TRACE("killed");
        TempDir dir;
        CopyInstallation(kVersion3, dir.path());
        const int status = RunInChild([&] {
            SetPreparationHookForTesting(+[](int) {
                raise(SIGKILL);
                return 0;
            });
            QString error;
            Startup::Open(QString::fromStdString(dir.path()), &error);
            return 1;
        });
        ASSERT_EQ(status, 128 + SIGKILL);
        EXPECT_EQ(ReadFile(dir / "User.db"), old);
        ExpectVersion3Upgraded(dir);
    }
    for (const int error : {ENOSPC, EIO, EPERM}) {
        SCOPED_TRACE(error);
        TempDir dir;
        CopyInstallation(kVersion3, dir.path());
        static int injected;
        injected = error;
        SetPreparationHookForTesting(+[](int) { return injected; });
        QString why, told;
        // The version 3 file is read as it is: the start works on with it, and nothing is said.
        const std::optional<Installation> inst = Startup::Open(QString::fromStdString(dir.path()), &why, &told);
        SetPreparationHookForTesting(nullptr);
        ASSERT_TRUE(inst.has_value()) << why.toStdString();
        EXPECT_TRUE(told.isEmpty()) << told.toStdString();
        EXPECT_EQ(ReadFile(dir / "User.db"), old);
        TUserStore store(dir / "User.db", inst->defaultBaseKey.constData());
        ASSERT_FALSE(Startup::ReadAccounts(*inst, store).has_value());
        EXPECT_TRUE(store.UserCount > 0);
        ExpectVersion3Upgraded(dir);
    }
}

// A first use makes the settings alone, with a fresh key and no password: the
// installation has no account until a person chooses Admin's password.
TEST(InstallationTest, AFirstUseMakesSettingsAndNoAccount) {
    TempDir dir;
    const std::string home = dir / "data";
    std::optional<QString> folder;
    QString error;
    bool prepared = false;
    {
        const KeptEnvironment xiulingHome("XIULING_HOME");
        xiulingHome.Set(home.c_str());
        folder = Installation::FindOrPrepare(&error, &prepared);
    }
    ASSERT_TRUE(folder.has_value()) << error.toStdString();
    EXPECT_TRUE(prepared);
    EXPECT_EQ(EntriesOf(home), std::vector<std::string>{"xiuling.ini"});
    EXPECT_EQ(PermissionsOf(home), 0700u);
    const std::optional<Installation> inst = Startup::Open(*folder, &error);
    ASSERT_TRUE(inst.has_value());
    EXPECT_EQ(inst->defaultBaseKey.size(), 39);
    TUserStore store(home + "/User.db", inst->defaultBaseKey.constData());
    const std::optional<QString> problem = Startup::ReadAccounts(*inst, store);
    ASSERT_TRUE(problem.has_value());
    EXPECT_TRUE(problem->contains(QStringLiteral("还没有账户"))) << problem->toStdString();
    EXPECT_EQ(store.Keys(), nullptr);  // nothing can be sealed without the installation's keys
}

// The check value of K0 is written at the first start that reads accounts
// and lacks it (or keeps another: the base key changed), never while another
// holds the installation, and never K0 or a key itself; a value not of its
// form is as none. With it, a missing user file is told as lost, not new.
TEST(InstallationTest, TheCheckValueOfTheAccountsIsKeptAndTellsALostUserFile) {
    TempDir dir;
    Installation inst = SettingsIn(dir);
    ASSERT_TRUE(WriteAccounts(dir / "User.db", inst.defaultBaseKey.constData(), {{"Admin", "pw", 3}}, "first base key"));
    const auto Start = [&](TUserStore& store) {
        QString error;
        const std::optional<Installation> started = Startup::Open(inst.folder, &error);
        EXPECT_TRUE(started.has_value()) << error.toStdString();
        return started ? Startup::ReadAccounts(*started, store) : std::optional<QString>(error);
    };
    const auto Check = [&] {
        QString error;
        return Installation::Load(inst.folder, &error).value_or(Installation{}).k0Check.toStdString();
    };
    std::uint8_t expected[kK0CheckBytes];
    ASSERT_TRUE(K0CheckOfBaseKey("first base key", expected));
    {
        // Another program holds the installation: it writes the value, not this one.
        InstallationLock window;
        ASSERT_EQ(window.Acquire(inst.folder), 0);
        TUserStore store(dir / "User.db", inst.defaultBaseKey.constData());
        EXPECT_EQ(Start(store), std::nullopt);
        EXPECT_EQ(Check(), "");
    }
    TUserStore store(dir / "User.db", inst.defaultBaseKey.constData());
    EXPECT_EQ(Start(store), std::nullopt);
    EXPECT_EQ(Check(), Installation::CheckText(expected).toStdString());
    EXPECT_EQ(ReadFile(dir / "xiuling.ini").find("first base key"), std::string::npos);
    QString error;
    const Installation checked = *Installation::Load(inst.folder, &error);
    EXPECT_EQ(checked.defaultBaseKey, inst.defaultBaseKey);
    EXPECT_TRUE(checked.CheckedBy("first base key"));
    EXPECT_FALSE(checked.CheckedBy("another base key"));

    // A new base key: the next start keeps the new K0's value.
    ASSERT_TRUE(store.LogIn("Admin", "pw"));
    ASSERT_TRUE(store.ChangeBaseKey("second base key").Written());
    TUserStore later(dir / "User.db", inst.defaultBaseKey.constData());
    EXPECT_EQ(Start(later), std::nullopt);
    ASSERT_TRUE(K0CheckOfBaseKey("second base key", expected));
    EXPECT_EQ(Check(), Installation::CheckText(expected).toStdString());

    std::remove((dir / "User.db").c_str());
    TUserStore lost(dir / "User.db", inst.defaultBaseKey.constData());
    const std::optional<QString> told = Start(lost);
    ASSERT_TRUE(told.has_value());
    EXPECT_NE(told->toStdString().find("User.db 不见了"), std::string::npos) << told->toStdString();
    EXPECT_EQ(told->toStdString().find("还没有账户"), std::string::npos) << told->toStdString();

    for (const char* form : {"0123", "zz23456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}) {
        SCOPED_TRACE(form);
        WriteFile(dir / "xiuling.ini", "DefaultBaseKey=" + inst.defaultBaseKey.toStdString() + "\nK0Check=" + form + "\n");
        EXPECT_EQ(Check(), "");
        TUserStore fresh(dir / "User.db", inst.defaultBaseKey.constData());
        const std::optional<QString> asNew = Start(fresh);
        ASSERT_TRUE(asNew.has_value());
        EXPECT_NE(asNew->toStdString().find("还没有账户"), std::string::npos) << asNew->toStdString();
    }
}

}  // namespace
