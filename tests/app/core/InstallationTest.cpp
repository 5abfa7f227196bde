#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>

#include "Installation.h"
#include "InstallationTesting.h"
#include "SettingsFixture.h"
#include "TestSupport.h"
#include "UserStore.h"

using namespace testing_support;

namespace {

TEST(InstallationTest, SettingsKeepAnyPrintableKeyExactly) {
    TempDir dir;
    Installation inst;
    inst.folder = QString::fromStdString(dir.path());
    inst.adminPassword = "042";
    for (const char* key : {R"(a,b;c"d\e=f#g@h [i]%j 'k'~)", "@Variant(x)", "@@", " blanks at both ends ", R"(\"\)"}) {
        SCOPED_TRACE(key);
        inst.defaultBaseKey = key;
        ASSERT_TRUE(inst.SaveSettings());
        EXPECT_EQ(PermissionsOf(dir / "xiuling.ini"), 0600u);
        QString error;
        const auto loaded = Installation::Load(inst.folder, &error);
        ASSERT_TRUE(loaded.has_value()) << error.toStdString();
        EXPECT_EQ(loaded->defaultBaseKey, inst.defaultBaseKey);
        EXPECT_EQ(loaded->adminPassword, "042");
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
// once (a FIFO would block a second open forever, a huge file would be read whole).
TEST(InstallationTest, SettingsThatAreNoSmallRegularFileAreRefusedAtOnce) {
    TempDir dir;
    const QString folder = QString::fromStdString(dir.path());
    const std::string settings = dir / "xiuling.ini";
    const std::string valid = "[General]\nDefaultBaseKey=\"SomeKey\"\n";
    const struct {
        const char* what;
        std::function<void()> make;
        std::string error;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0); }, "设置文件 " + settings + " 不是普通文件"},
        {"a device", [&] { ASSERT_EQ(symlink("/dev/zero", settings.c_str()), 0); }, "设置文件 " + settings + " 不是普通文件"},
        {"a folder", [&] { ASSERT_EQ(mkdir(settings.c_str(), 0700), 0); }, "设置文件 " + settings + " 不是普通文件"},
        {"a socket", [&] { MakeSocket(settings); }, "设置文件 " + settings + " 不是普通文件"},
        {"one byte too large", [&] { WriteFile(settings, valid + std::string(4096 - valid.size() + 1, '\n')); },
         "设置文件 " + settings + " 过大（超过 4096 字节），不是本程序的设置文件"},
        {"a link to a huge file",
         [&] {
             WriteFile(dir / "huge", valid);
             ASSERT_EQ(truncate((dir / "huge").c_str(), off_t{3} << 29), 0);  // 1.5 GiB, sparse
             ASSERT_EQ(symlink((dir / "huge").c_str(), settings.c_str()), 0);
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

int gKillAtStep = 0;

// A first use killed after any step of its preparation: the next run finds
// either nothing (and starts over) or a whole pair (and finishes putting it in
// place), and ends with settings and a user file that open each other.
TEST(InstallationTest, APreparationKilledAtAnyStepIsFinishedOrStartedOverByTheNextRun) {
    for (int step = 1; step <= 4; ++step) {
        SCOPED_TRACE(step);
        TempDir dir;
        const std::string home = dir / "data";
        gKillAtStep = step;
        const int status = RunInChild([&] {
            setenv("XIULING_HOME", home.c_str(), 1);
            SetPreparationStepHookForTesting(+[](int at) {
                if (at == gKillAtStep) raise(SIGKILL);
            });
            QString error;
            Installation::FindOrPrepare(&error);
            return 1;
        });
        ASSERT_EQ(status, 128 + SIGKILL);
        // What the killed run left: the settings are in place only once the whole pair is made.
        const bool settings = Exists(home + "/xiuling.ini"), users = Exists(home + "/User.db");
        EXPECT_EQ(settings, step >= 3);
        EXPECT_EQ(users, step >= 4);
        // From the second step on, a whole pair exists (staged or in place) and is the one to keep.
        const std::string left = step == 1 ? "" : ReadFile(home + (settings ? "/xiuling.ini" : "/.xiuling.ini.new"));

        setenv("XIULING_HOME", home.c_str(), 1);
        QString error;
        bool prepared = false;
        const std::optional<QString> folder = Installation::FindOrPrepare(&error, &prepared);
        unsetenv("XIULING_HOME");
        ASSERT_TRUE(folder.has_value()) << error.toStdString();
        EXPECT_EQ(prepared, step <= 3);  // whoever puts the pair in place tells of it
        EXPECT_EQ(EntriesOf(home), (std::vector<std::string>{"User.db", "xiuling.ini"}));
        if (step > 1) {
            EXPECT_EQ(ReadFile(home + "/xiuling.ini"), left);  // finished, not made anew
        }
        const auto inst = Installation::Load(*folder, &error);
        ASSERT_TRUE(inst.has_value()) << error.toStdString();
        CopyText(BaseKey, sizeof BaseKey, inst->defaultBaseKey.constData());
        TUserStore store(home + "/User.db");
        store.ResetUsers();
        EXPECT_TRUE(store.LoadUserFile().Loaded());
        EXPECT_NE(store.FindUser("Admin", inst->adminPassword.toUtf8().constData(), true), nullptr);
    }
}

}  // namespace
