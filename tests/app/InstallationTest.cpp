#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QSettings>

#include "FormFixture.h"
#include "Program.h"

using namespace testing_support;

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

int RunSetup(const std::string& folder) {
    return QProcess::execute(QStringLiteral(XIULING_SETUP_PATH), {QString::fromStdString(folder)});
}

TEST(InstallationTest, SettingsKeepAnyPrintableKeyExactly) {
    TempDir dir;
    Installation inst;
    inst.folder = QString::fromStdString(dir.path());
    inst.defaultBaseKey = R"(a,b;c"d\e=f#g@h [i]%j 'k'~)";
    inst.adminPassword = "042";
    ASSERT_TRUE(inst.SaveSettings());
    EXPECT_EQ(ModeOf(dir / "xiuling.ini"), 0600u);
    QString error;
    const auto loaded = Installation::Load(inst.folder, &error);
    ASSERT_TRUE(loaded.has_value()) << error.toStdString();
    EXPECT_EQ(loaded->defaultBaseKey, inst.defaultBaseKey);
    EXPECT_EQ(loaded->adminPassword, "042");
}

TEST(InstallationTest, MissingOrInvalidSettingsAreRefusedNamingTheFile) {
    TempDir dir;
    const QString folder = QString::fromStdString(dir.path());
    QString error;
    EXPECT_FALSE(Installation::Load(folder, &error).has_value());
    EXPECT_TRUE(error.contains(QString::fromStdString(dir / "xiuling.ini")));

    const char* invalid[] = {
        "[General]\nAdminPassword=1\n",                              // no key
        "[General]\nDefaultBaseKey=\n",                             // empty
        "[General]\nDefaultBaseKey=0123456789012345678901234567890123456789\n",  // 40 characters
        "[General]\nDefaultBaseKey=密钥\n",                          // not ASCII
        "[General]\nDefaultBaseKey=a, b\n",                          // a list, not a text
    };
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        WriteFile(dir / "xiuling.ini", text);
        error.clear();
        EXPECT_FALSE(Installation::Load(folder, &error).has_value());
        EXPECT_TRUE(error.contains(QString::fromStdString(dir / "xiuling.ini")));
    }
}

TEST(InstallationTest, StartingWithoutSettingsSaysSoAndWritesNothing) {
    TempDir dir;
    ScriptedPlatform platform;
    EXPECT_EQ(RunProgram(QString::fromStdString(dir.path())), 1);
    ASSERT_EQ(platform.errors.size(), 1u);
    EXPECT_TRUE(platform.errors[0].contains(QString::fromStdString(dir / "xiuling.ini")));
    EXPECT_TRUE(dir.Entries().empty());
}

TEST(InstallationTest, SetupPreparesAdminOnceAndNeverReplacesAnything) {
    TempDir dir;
    ASSERT_EQ(RunSetup(dir / "inst"), 0);
    const std::string folder = dir / "inst";
    EXPECT_EQ(ModeOf(folder + "/xiuling.ini"), 0600u);
    EXPECT_EQ(ModeOf(folder + "/User.db"), 0600u);

    QString error;
    const auto inst = Installation::Load(QString::fromStdString(folder), &error);
    ASSERT_TRUE(inst.has_value()) << error.toStdString();
    EXPECT_EQ(inst->defaultBaseKey.size(), 39);
    EXPECT_TRUE(QRegularExpression("^[0-9]{3}$").match(inst->adminPassword).hasMatch());

    // The user file opens with the key from the settings and holds Admin at level 3.
    CopyText(BaseKey, sizeof BaseKey, inst->defaultBaseKey.constData());
    TUserStore store(folder + "/User.db");
    store.Encode = std::make_unique<TEncode>();
    store.ResetUsers();
    store.LoadUserFile();
    ASSERT_EQ(store.UserCount, 1);
    TUserRecord* before = store.FindUser("Admin", inst->adminPassword.toUtf8().constData(), true);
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
}

}  // namespace
