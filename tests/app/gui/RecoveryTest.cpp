#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include <sys/stat.h>
#include <unistd.h>
#include <QApplication>
#include <QClipboard>

#include "FormFixture.h"
#include "Program.h"
#include "RecoveryKey.h"
#include "RecoveryKeyDialog.h"
#include "Startup.h"

using namespace testing_support;

namespace {

// An installation whose base key is a recovery key, with a file sealed at
// each level: what the way back must not cost.
class RecoveryTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        ASSERT_TRUE(xiuling::MakeRecoveryKey(key));
        WriteUsers({{"bob", "bob-pw", 1}, {"Admin", "forgotten", 3}, {"root", "root-pw", 3}, {"carol", "carol-pw", 2}}, key);
        WriteFile(dir / "plain.txt", "what every level keeps");
        TForm1& f = Start();
        ASSERT_EQ(Encrypt(dir / "plain.txt", dir / "sealed0"), "加密成功");
        for (const auto& [name, password, level] : sealers) {
            Login(name, password);
            ASSERT_EQ(Encrypt(dir / "plain.txt", dir / ("sealed" + std::to_string(level))), "加密成功");
        }
        // The start writes the check value of the accounts, as the program's does.
        Installation kept = installation;
        ASSERT_TRUE(Startup::KeepK0Check(kept, f.Store, true));
        installation = kept;
        form.reset();
    }
    void EveryFileOpensFor(const QString& name, const QString& password) {
        Login(name, password);
        ASSERT_EQ(form->Store.CurrentUser->Level, 3);
        for (int level = 0; level <= 3; ++level) {
            SCOPED_TRACE(level);
            EXPECT_EQ(Decrypt(dir / ("sealed" + std::to_string(level)), dir / "out"), "解密成功");
            EXPECT_EQ(ReadFile(dir / "out"), "what every level keeps");
        }
    }
    QString Retyped() const {
        std::string typed;
        for (const char c : std::string(key))
            if (c != '-') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return QString::fromStdString(typed);
    }
    QString OtherKey() const {
        char other[kKeyBytes];
        EXPECT_TRUE(xiuling::MakeRecoveryKey(other));
        return QString::fromLatin1(other);
    }
    QString Mistyped() const {
        std::string typo = key;
        typo[5] = typo[5] == 'A' ? 'B' : 'A';
        return QString::fromStdString(typo);
    }

    struct Sealer {
        QString name, password;
        int level;
    };
    const Sealer sealers[3] = {{"bob", "bob-pw", 1}, {"carol", "carol-pw", 2}, {"Admin", "forgotten", 3}};
    char key[kKeyBytes] = {};
};

// 忘记口令… on the login panel: a mistyped key and another installation's are
// told and asked again; the right one, typed any way a key reads, lets the
// person pick a system user and give it a new password. Every other account
// and every file stay as they were.
TEST_F(RecoveryTest, AForgottenPasswordIsSetAnewInTheWindow) {
    TForm1& f = Start();
    f.N3->trigger();
    ASSERT_TRUE(f.ForgotButton->isVisible() || !f.Panel1->isHidden());
    platform.typedKeys = {Mistyped(), OtherKey(), Retyped()};
    platform.chosenAccount = QStringLiteral("Admin");
    platform.newPassword = QStringLiteral("new-Pass-9x7Q");
    f.ForgotButton->click();
    EXPECT_EQ(platform.keyAsked.size(), 3u);
    ASSERT_GE(platform.messages.size(), 3u);
    const auto n = platform.messages.size();
    EXPECT_EQ(platform.messages[n - 3], "恢复密钥有误：有字符输错了、少了或多了，请核对后重新输入");
    EXPECT_EQ(platform.messages[n - 2], "恢复密钥不对：它不是这个安装目录的恢复密钥，未作改动");
    EXPECT_TRUE(platform.messages[n - 1].startsWith(QStringLiteral("已为系统用户 Admin 设定新的口令")))
        << platform.messages[n - 1].toStdString();
    ASSERT_EQ(platform.accountChoices.size(), 1u);
    EXPECT_EQ(platform.accountChoices[0], (QStringList{"Admin", "root"}));  // the system users alone
    EXPECT_TRUE(platform.errors.empty());

    Login("Admin", "forgotten");
    EXPECT_EQ(platform.messages.back(), "密码错误");
    EveryFileOpensFor("Admin", "new-Pass-9x7Q");
    EXPECT_STREQ(BaseKey, key);
    Login("carol", "carol-pw");
    EXPECT_EQ(f.Store.CurrentUser->Level, 2);
    Login("root", "root-pw");
    EXPECT_EQ(f.Store.CurrentUser->Level, 3);
}

// Given up at any step, nothing is written.
TEST_F(RecoveryTest, AForgottenPasswordGivenUpWritesNothing) {
    const std::string users = ReadFile(dir / "User.db");
    TForm1& f = Start();
    platform.typedKeys = {std::nullopt};
    f.ForgotAction->trigger();
    platform.typedKeys = {Retyped()};
    platform.newPassword.reset();
    f.ForgotAction->trigger();
    EXPECT_EQ(ReadFile(dir / "User.db"), users);
    EXPECT_TRUE(platform.errors.empty());
}

// A user file removed, cut short or replaced with random bytes: the start
// offers the rebuild instead of a first use; declined, the window does not
// open and nothing is written; taken, the key (checked against the settings'
// value, a wrong one asked again) rebuilds it with Admin alone, and every
// file of every level opens for Admin.
TEST_F(RecoveryTest, ALostOrDamagedUserFileIsRebuiltAtStart) {
    const std::string users = ReadFile(dir / "User.db");
    const struct {
        const char* what;
        std::string content;
        bool removed;
    } damages[] = {
        {"removed", "", true},
        {"cut short", users.substr(0, users.size() / 2), false},
        {"random bytes", RandomBytes(users.size(), 3), false},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        form.reset();
        std::remove((dir / "User.db").c_str());
        std::remove((dir / "User.db.damaged").c_str());
        if (!d.removed) WriteFile(dir / "User.db", d.content);
        const auto before = dir.Entries();
        {
            ScriptedPlatform declined;
            declined.answers = {false};
            EXPECT_EQ(RunProgram(installation.folder), 1);
            EXPECT_TRUE(declined.firstPasswordAsked.empty());  // never taken for a new installation
            ASSERT_EQ(declined.questions.size(), 1u);
            EXPECT_TRUE(declined.questions[0].contains(QStringLiteral("现在用恢复密钥重建用户文件吗？")));
            ASSERT_EQ(declined.errors.size(), 1u);
            EXPECT_TRUE(declined.errors[0].contains(d.removed ? QStringLiteral("User.db 不见了") : QStringLiteral("无法读取用户文件")))
                << declined.errors[0].toStdString();
            EXPECT_EQ(dir.Entries(), before);
        }
        Platform::Install(&platform);  // the fixture's again, the other one gone
        noAccounts = true;             // none written in its place
        TForm1& f = Start();
        EXPECT_FALSE(f.StartupRead().Loaded());
        platform.typedKeys = {OtherKey(), Retyped()};
        platform.newPassword = QStringLiteral("rebuilt-Pw-4Xq");
        ASSERT_TRUE(f.AskRebuild());
        EXPECT_TRUE(f.StartupRead().Loaded());
        EXPECT_TRUE(platform.messages.back().contains(QStringLiteral("其他账户须由系统用户在“用户管理”中重新添加")))
            << platform.messages.back().toStdString();
        if (!d.removed) {
            EXPECT_EQ(ReadFile(dir / "User.db.damaged"), d.content);
        }
        EXPECT_EQ(f.Store.UserCount, 1);
        EveryFileOpensFor("Admin", "rebuilt-Pw-4Xq");
        Login("bob", "bob-pw");
        EXPECT_EQ(platform.messages.back(), "密码错误");
    }
}

// The first use shows the recovery key, which is the installation's base
// key, and makes nothing until the person has kept it.
TEST_F(FormTest, TheFirstUseShowsTheRecoveryKeyAndWaitsForItToBeKept) {
    noAccounts = true;
    TForm1& f = Start();
    platform.firstPassword = QStringLiteral("口令 of my own");
    platform.keptRecoveryKey = false;
    EXPECT_FALSE(f.AskFirstAccount());
    ASSERT_EQ(platform.shownKeys.size(), 1u);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"xiuling.ini"});

    platform.keptRecoveryKey = true;
    ASSERT_TRUE(f.AskFirstAccount());
    ASSERT_EQ(platform.shownKeys.size(), 2u);
    EXPECT_NE(platform.shownKeys[0], platform.shownKeys[1]);  // a key given up is no key of this installation
    Login("Admin", "口令 of my own");
    EXPECT_EQ(QString::fromLatin1(BaseKey), platform.shownKeys[1]);
}

// A new base key in 用户管理: asked first, saying what becomes of the files
// sealed before (a weak key said to be weak); declined, nothing changes;
// taken, it is shown as the new recovery key and the settings check it.
TEST_F(RecoveryTest, ANewBaseKeyIsAskedForAndShownAsTheRecoveryKey) {
    const std::string users = ReadFile(dir / "User.db");
    TForm1& f = Start();
    Login("Admin", "forgotten");
    platform.shownKeys.clear();  // the older installation's key, at this first login (below)
    f.N2->trigger();
    f.Edit3->setText(QStringLiteral("abc"));
    platform.answers = {false};
    f.Button6->click();
    ASSERT_EQ(platform.questions.size(), 1u);
    EXPECT_TRUE(platform.questions[0].contains(QStringLiteral("容易被猜中")));
    EXPECT_TRUE(platform.questions[0].contains(QStringLiteral("以前加密的文件仍只能用原来的基础数打开")));
    EXPECT_EQ(ReadFile(dir / "User.db"), users);
    EXPECT_STREQ(BaseKey, key);
    EXPECT_TRUE(platform.shownKeys.empty());

    const QString next = QStringLiteral("Another Base Key of Ours 2027!");
    f.Edit3->setText(next);
    platform.answers = {true};
    f.Button6->click();
    ASSERT_EQ(platform.questions.size(), 2u);
    EXPECT_FALSE(platform.questions[1].contains(QStringLiteral("容易被猜中")));
    EXPECT_EQ(platform.shownKeys, std::vector<QString>{next});
    EXPECT_EQ(QString::fromLatin1(BaseKey), next);
    QString error;
    EXPECT_TRUE(Installation::Load(installation.folder, &error)->CheckedBy(next.toLatin1().constData()));
    EXPECT_TRUE(platform.errors.empty());
}

// An installation made before recovery keys has its base key shown as its
// recovery key at the first login of a system user, and again at the next
// one until it is kept; never to a lower level.
TEST_F(RecoveryTest, AnOlderInstallationsKeyIsShownOnceToASystemUser) {
    Start();
    Login("carol", "carol-pw");
    EXPECT_TRUE(platform.shownKeys.empty());
    platform.keptRecoveryKey = false;
    Login("Admin", "forgotten");
    EXPECT_EQ(platform.shownKeys, std::vector<QString>{QString::fromLatin1(key)});
    platform.keptRecoveryKey = true;
    Login("root", "root-pw");
    EXPECT_EQ(platform.shownKeys.size(), 2u);
    form.reset();
    QString error;
    installation = *Installation::Load(installation.folder, &error);  // as the next start reads it
    EXPECT_EQ(installation.keyShown, installation.k0Check);
    Start();
    Login("Admin", "forgotten");
    EXPECT_EQ(platform.shownKeys.size(), 2u);
}

}  // namespace

namespace {

// The key is saved only as a new file of its owner's alone, never over a file
// (which would keep its mode, readable by others) nor through a link.
TEST(RecoveryKeyDialogTest, TheKeyIsSavedOnlyAsANewOwnerOnlyFile) {
    ScriptedPlatform platform;
    TempDir dir;
    const QString key = QStringLiteral("ABCD-EFGH-JKMN-PQRS-TUVW-XYZ2-3456");
    WriteFile(dir / "exist", "old");
    ASSERT_EQ(chmod((dir / "exist").c_str(), 0644), 0);
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "link").c_str()), 0);
    RecoveryKeyDialog dialog(key, QString());
    for (const char* taken : {"exist", "link"}) {
        SCOPED_TRACE(taken);
        platform.errors.clear();
        platform.saveAnswers = {QString::fromStdString(dir / taken)};
        dialog.SaveButton->click();
        ASSERT_EQ(platform.errors.size(), 1u);
        EXPECT_TRUE(platform.errors.back().contains(QStringLiteral("只保存为新的文件")))
            << platform.errors.back().toStdString();
    }
    EXPECT_EQ(ReadFile(dir / "exist"), "old");
    EXPECT_EQ(PermissionsOf(dir / "exist"), 0644u);
    EXPECT_FALSE(Exists(dir / "elsewhere"));

    platform.saveAnswers = {QString::fromStdString(dir / "new.txt")};
    dialog.SaveButton->click();
    EXPECT_EQ(ReadFile(dir / "new.txt"), key.toStdString() + "\n");
    EXPECT_EQ(PermissionsOf(dir / "new.txt"), 0600u);

    dialog.CopyButton->click();
    EXPECT_EQ(QApplication::clipboard()->text(), key);
    EXPECT_TRUE(dialog.CopyButton->text().contains(QStringLiteral("一分钟后从剪贴板清除")));
}

}  // namespace
