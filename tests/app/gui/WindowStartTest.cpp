#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QTimer>

#include <cerrno>
#include <csignal>

#include "FormFixture.h"
#include "Program.h"
#include "SettingsFixture.h"

using namespace testing_support;

namespace {

TEST(InstallationTest, StartingWithoutSettingsSaysSoAndWritesNothing) {
    TempDir dir;
    ScriptedPlatform platform;
    EXPECT_EQ(RunProgram(QString::fromStdString(dir.path())), 1);
    ASSERT_EQ(platform.errors.size(), 1u);
    EXPECT_TRUE(platform.errors[0].contains(QString::fromStdString(dir / "xiuling.ini")));
    EXPECT_TRUE(dir.Entries().empty());
}

// The window refuses to start on a user file its settings cannot open, since it
// would encrypt under the default key; nothing is written.
TEST(InstallationTest, StartingWithAUserFileThatCannotBeReadSaysWhyAndWritesNothing) {
    TempDir dir;
    const Installation inst = SettingsIn(dir);
    const struct {
        const char* what;
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"missing", "",
         "没有这个文件或目录（设置文件在，用户文件却不在：请从备份恢复 User.db；若这是一次被中断的首次运行，"
         "可移走设置文件 " +
             (dir / "xiuling.ini") + " 后重试，程序会重新准备）"},
        {"empty", "", "文件不完整（为空、被截断或多出了内容）"},
        {"foreign", std::string(500, 'z'), "不是本程序加密的文件，或文件头已损坏"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove((dir / "User.db").c_str());
        if (c.what != std::string("missing")) WriteFile(dir / "User.db", c.bytes);
        const auto before = dir.Entries();
        ScriptedPlatform platform;
        EXPECT_EQ(RunProgram(inst.folder), 1);
        EXPECT_EQ(platform.errors, std::vector<QString>{QString::fromStdString("无法读取用户文件 " + (dir / "User.db") +
                                                                               "：" + c.reason + "。")});
        EXPECT_EQ(dir.Entries(), before);
    }
}

// Settings others may write are refused by the window too, in the error box, before anything is written.
TEST(InstallationTest, TheWindowRefusesSettingsOthersMayWrite) {
    TempDir dir;
    const Installation inst = SettingsIn(dir);
    ASSERT_EQ(chmod((dir / "xiuling.ini").c_str(), 0620), 0);
    const auto before = dir.Entries();
    ScriptedPlatform platform;
    EXPECT_EQ(RunProgram(inst.folder), 1);
    EXPECT_EQ(platform.errors,
              std::vector<QString>{QString::fromStdString(
                  dir / "xiuling.ini" +
                  " 可被其他用户写入（权限 0620），不能使用：请去掉组和其他用户的写权限（chmod go-w）。")});
    EXPECT_EQ(dir.Entries(), before);
}

class OneWindowTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        WriteUsers({{"Admin", "123", 3}});
    }
};

// Two windows would each keep a copy of the accounts and undo each other's changes.
TEST_F(OneWindowTest, ASecondWindowOnTheSameInstallationIsRefused) {
    InstallationLock first;
    ASSERT_EQ(first.Acquire(installation.folder), 0);
    const auto before = dir.Entries();
    EXPECT_EQ(RunProgram(installation.folder), 1);
    ASSERT_EQ(platform.errors.size(), 1u);
    EXPECT_TRUE(platform.errors[0].contains(installation.folder)) << platform.errors[0].toStdString();
    EXPECT_EQ(dir.Entries(), before);
}

TEST_F(OneWindowTest, AWindowHoldsTheLockWhileItRunsAndLetsGoWhenItEnds) {
    int whileRunning = -1;
    QTimer::singleShot(0, [&] {
        InstallationLock other;
        whileRunning = other.Acquire(installation.folder);
        QApplication::quit();
    });
    EXPECT_EQ(RunProgram(installation.folder), 0);
    EXPECT_EQ(whileRunning, EWOULDBLOCK);
    InstallationLock after;
    EXPECT_EQ(after.Acquire(installation.folder), 0);
    EXPECT_TRUE(platform.errors.empty());
}

TEST_F(OneWindowTest, TheLockOfAProcessThatDiedIsTakenOver) {
    const int status = RunInChild([&] {
        InstallationLock held;
        if (held.Acquire(installation.folder) != 0) return 1;
        raise(SIGKILL);
        return 2;
    });
    EXPECT_EQ(status, 128 + SIGKILL);
    InstallationLock next;
    EXPECT_EQ(next.Acquire(installation.folder), 0);
}

}  // namespace
