#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QProcess>
#include <QRegularExpression>

#include <cstdio>

#include "Installation.h"
#include "TestSupport.h"
#include "UserStore.h"

using namespace testing_support;

namespace {

int RunSetup(const std::string& folder) {
    return QProcess::execute(QStringLiteral(XIULING_SETUP_PATH), {QString::fromStdString(folder)});
}

// --help is answered, and no option is taken for a folder to prepare.
TEST(InstallationTest, SetupTakesNoOptionForAFolder) {
    TempDir dir;
    QProcess help;
    help.setWorkingDirectory(QString::fromStdString(dir.path()));
    help.start(QStringLiteral(XIULING_SETUP_PATH), {QStringLiteral("--help")});
    ASSERT_TRUE(help.waitForFinished());
    EXPECT_EQ(help.exitCode(), 0);
    EXPECT_EQ(help.readAllStandardOutput().toStdString(), "用法：xiuling-setup 安装目录\n");
    QProcess other;
    other.setWorkingDirectory(QString::fromStdString(dir.path()));
    other.start(QStringLiteral(XIULING_SETUP_PATH), {QStringLiteral("-x")});
    ASSERT_TRUE(other.waitForFinished());
    EXPECT_EQ(other.exitCode(), 1);
    EXPECT_TRUE(dir.Entries().empty());
}

TEST(InstallationTest, SetupPreparesAdminOnceAndNeverReplacesAnything) {
    TempDir dir;
    ASSERT_EQ(RunSetup(dir / "inst"), 0);
    const std::string folder = dir / "inst";
    EXPECT_EQ(PermissionsOf(folder + "/xiuling.ini"), 0600u);
    EXPECT_EQ(PermissionsOf(folder + "/User.db"), 0600u);

    QString error;
    const auto inst = Installation::Load(QString::fromStdString(folder), &error);
    ASSERT_TRUE(inst.has_value()) << error.toStdString();
    EXPECT_EQ(inst->defaultBaseKey.size(), 39);


    // The user file opens with the key from the settings and holds Admin at level 3.
    CopyText(BaseKey, sizeof BaseKey, inst->defaultBaseKey.constData());
    TUserStore store(folder + "/User.db");
    store.ResetUsers();
    store.LoadUserFile();
    ASSERT_EQ(store.UserCount, 1);
    TUserRecord* before = store.FindUser("Admin", "", false);
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before->Next->Level, 3);
    EXPECT_EQ(QByteArray(BaseKey), inst->defaultBaseKey);

    const std::string settings = ReadFile(folder + "/xiuling.ini"), users = ReadFile(folder + "/User.db");
    ASSERT_EQ(RunSetup(folder), 0);
    EXPECT_EQ(ReadFile(folder + "/xiuling.ini"), settings);
    EXPECT_EQ(ReadFile(folder + "/User.db"), users);

    // A user file without its settings is left for a person to sort out.
    std::remove((folder + "/xiuling.ini").c_str());
    EXPECT_NE(RunSetup(folder), 0);
    EXPECT_EQ(ReadFile(folder + "/User.db"), users);
    EXPECT_FALSE(Exists(folder + "/xiuling.ini"));

    // Settings that exist are kept to the byte, even when the user file is made anew.
    WriteFile(folder + "/xiuling.ini", "; kept as it is\n" + settings);
    std::remove((folder + "/User.db").c_str());
    ASSERT_EQ(RunSetup(folder), 0);
    EXPECT_EQ(ReadFile(folder + "/xiuling.ini"), "; kept as it is\n" + settings);
    ASSERT_TRUE(Exists(folder + "/User.db"));
}

TEST(InstallationTest, SetupDoesNotReportSuccessOverAUserFileItCannotRead) {
    TempDir dir;
    const std::string folder = dir / "inst";
    ASSERT_EQ(RunSetup(folder), 0);
    WriteFile(folder + "/User.db", "damaged");
    const CommandResult o = RunCommand({XIULING_SETUP_PATH, folder});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("无法读取用户文件 " + folder + "/User.db"), std::string::npos) << o.err;
    EXPECT_EQ(ReadFile(folder + "/User.db"), "damaged");
}

}  // namespace
