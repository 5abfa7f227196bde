#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QPushButton>

#include <QMenuBar>
#include <algorithm>
#include <cerrno>
#include <map>

#include <sys/stat.h>

#include "DialogMemory.h"
#include "FormFixture.h"
#include "RecoveryKey.h"

using namespace testing_support;

namespace {

// Joins the two columns of each account row with "|", in list order, so one comparison covers
// names, level names and order. A level without a name leaves nothing after the bar, as in "odd|".
std::vector<QString> RowTexts(const TForm1& f) {
    std::vector<QString> rows;
    for (int i = 0; i < f.ListView1->topLevelItemCount(); ++i)
        rows.push_back(f.ListView1->topLevelItem(i)->text(0) + "|" + f.ListView1->topLevelItem(i)->text(1));
    return rows;
}

TEST_F(FormTest, StartsWithoutUserFileHiddenPanelsNobodyAndTheDefaultKey) {
    noAccounts = true;
    TForm1& f = Start();
    EXPECT_TRUE(f.StartupRead().Missing());
    EXPECT_EQ(f.Store.Keys(), nullptr);  // nothing is sealed before the first account gives the installation its keys
    for (QWidget* panel : {f.Panel1, f.Panel2, f.Panel3, f.Panel4}) EXPECT_TRUE(panel->isHidden());
    EXPECT_FALSE(f.Store.LoggedIn());
    EXPECT_EQ(f.Store.CurrentUser->Level, 0);
    EXPECT_EQ(f.Store.UserCount, 0);
    EXPECT_STREQ(f.Store.UserFileKey(), kTestDefaultKey);
    EXPECT_EQ(f.ListView1->topLevelItemCount(), 0);
    EXPECT_TRUE(dir.Entries() == std::vector<std::string>{"xiuling.ini"});  // nothing written
    EXPECT_TRUE(platform.messages.empty() && platform.errors.empty());
}

// An installation without accounts gets its first from the person: Admin at
// level 3 with the password typed, under a random base key of its own; the
// user file holds neither in the clear.
TEST_F(FormTest, TheFirstAccountIsMadeWithThePasswordThePersonChooses) {
    noAccounts = true;
    TForm1& f = Start();
    platform.firstPassword = QStringLiteral("口令 of my own");
    ASSERT_TRUE(f.AskFirstAccount());
    EXPECT_EQ(platform.firstPasswordAsked, std::vector<QString>{"Admin"});
    EXPECT_TRUE(f.StartupRead().Loaded());
    ASSERT_TRUE(f.Store.Keys());  // level 0: the installation's K0, no stretching
    Login("Admin", "口令 of my own");
    EXPECT_EQ(platform.messages.back(), "你现在的身份是系统用户");
    const std::string baseKey = BaseKey;
    char typedBack[kKeyBytes];  // a recovery key, as a person can write it down
    EXPECT_EQ(xiuling::ReadTypedKey(baseKey.c_str(), typedBack), xiuling::TypedKey::RecoveryKey);
    EXPECT_EQ(typedBack, baseKey);
    EXPECT_NE(baseKey, kTestDefaultKey);
    const std::string file = ReadFile(dir / "User.db");
    EXPECT_EQ(file.find(baseKey), std::string::npos);
    EXPECT_EQ(file.find("口令 of my own"), std::string::npos);
    EXPECT_EQ(PermissionsOf(dir / "User.db"), 0600u);

    platform.firstPassword.reset();  // a person who gives up: nothing is made
    TempDir other;
    installation.folder = QString::fromStdString(other.path());
    ASSERT_TRUE(installation.SaveSettings());
    form.reset();
    TForm1 second(installation);
    EXPECT_FALSE(second.AskFirstAccount());
    EXPECT_EQ(other.Entries(), std::vector<std::string>{"xiuling.ini"});
}

// Another program made the first account while the dialog was open: it
// stands, the window says so and reads it, and the password typed here was
// never taken.
TEST_F(FormTest, AFirstAccountMadeMeanwhileIsKeptAndTold) {
    noAccounts = true;
    TForm1& f = Start();
    platform.firstPassword = QStringLiteral("typed-here-4Kq8");
    platform.whileFirstPasswordAsked = [&] {
        TUserStore other(dir / "User.db", kTestDefaultKey);
        ASSERT_TRUE(other.MakeFirstAccount("Admin", "made-there-7Wz2").Written());
    };
    const std::string made = [&] {
        EXPECT_TRUE(f.AskFirstAccount());
        return ReadFile(dir / "User.db");
    }();
    ASSERT_FALSE(platform.messages.empty());
    EXPECT_TRUE(platform.messages.back().contains(QStringLiteral("已由另一个程序设定")))
        << platform.messages.back().toStdString();
    EXPECT_TRUE(f.StartupRead().Loaded());
    EXPECT_EQ(f.Store.UserCount, 1);
    Login("Admin", "typed-here-4Kq8");
    EXPECT_EQ(platform.messages.back(), "密码错误");
    Login("Admin", "made-there-7Wz2");
    EXPECT_EQ(platform.messages.back(), "你现在的身份是系统用户");
    EXPECT_EQ(ReadFile(dir / "User.db"), made);
}

TEST_F(FormTest, StartsWithTheUserFileItsAccountsAndBaseKey) {
    WriteUsers({{"Admin", "123", 3}, {"张三", "pw", 1}, {"odd", "pw", 7}}, "the file's base key");
    TForm1& f = Start();
    EXPECT_EQ(f.Store.UserCount, 3);
    EXPECT_STREQ(BaseKey, "");  // only a system user's session holds it
    EXPECT_STREQ(f.Store.UserFileKey(), kTestDefaultKey);
    EXPECT_FALSE(f.Store.LoggedIn());
    // The accounts have no rows before a system user opens the panel: nothing on the window names them.
    EXPECT_EQ(f.ListView1->topLevelItemCount(), 0);
    Login("张三", "pw");
    f.N2->trigger();
    EXPECT_EQ(f.ListView1->topLevelItemCount(), 0);
    Login("Admin", "123");
    EXPECT_STREQ(BaseKey, "the file's base key");
    EXPECT_EQ(f.ListView1->topLevelItemCount(), 0);
    f.N2->trigger();
    EXPECT_EQ(RowTexts(f), (std::vector<QString>{"Admin|系统用户", "张三|中级用户", "odd|"}));
    auto* row = dynamic_cast<TUserRow*>(f.ListView1->topLevelItem(1));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Record, f.Store.UserHead.Next->Next);
}

// The form resource holds every control where the window expects it.
TEST_F(FormTest, ControlsStandWhereTheFormPlacesThem) {
    TForm1& f = Start();
    const struct {
        QWidget* control;
        QWidget* parent;
        QRect at;
        QString text;
    } controls[] = {
        {f.Image1, f.centralWidget(), {0, 0, 467, 310}, {}},
        // As wide as the form has it, or as 忘记口令… beside 取消 needs.
        {f.Panel1, f.centralWidget(), {104, 95, std::max(265, f.ForgotButton->geometry().right() + 9), 97}, {}},
        {f.Label1, f.Panel1, {24, 24, 48, 13}, "用户名："},
        {f.Label2, f.Panel1, {38, 40, 36, 13}, "口令："},
        {f.Edit1, f.Panel1, {80, 11, 121, 21}, {}},
        {f.Edit2, f.Panel1, {80, 38, 121, 21}, {}},
        {f.Button1, f.Panel1, {80, 64, 51, 25}, "确定"},
        {f.Button2, f.Panel1, {148, 65, 53, 23}, "取消"},
        {f.Panel4, f.centralWidget(), {8, 16, 449, 281}, {}},
        {f.ListBox2, f.Panel4, {64, 64, 329, 105}, {}},
        {f.Panel2, f.centralWidget(), {8, 16, 449, 281}, {}},
        {f.Label3, f.Panel2, {33, 8, 241, 13}, "用户基础数：(一但决定请不要修改)"},
        {f.Label4, f.Panel2, {25, 48, 48, 13}, "用户名："},
        {f.Label5, f.Panel2, {169, 48, 36, 13}, "口令："},
        {f.Label6, f.Panel2, {25, 104, 65, 13}, "用户列表"},
        {f.Label7, f.Panel2, {297, 48, 57, 13}, "用户权限"},
        {f.Edit3, f.Panel2, {25, 24, 337, 21}, {}},
        {f.Edit4, f.Panel2, {25, 64, 137, 21}, {}},
        {f.Edit5, f.Panel2, {169, 64, 121, 21}, {}},
        {f.ListView1, f.Panel2, {25, 120, 401, 153}, {}},
        {f.ComboBox1, f.Panel2, {297, 64, 129, 21}, {}},
        {f.Button3, f.Panel2, {190, 91, 52, 23}, "添加"},
        {f.Button4, f.Panel2, {305, 90, 57, 23}, "删除"},
        {f.Button5, f.Panel2, {247, 91, 52, 24}, "修改"},
        {f.Button6, f.Panel2, {369, 24, 57, 25}, "确定"},
        {f.Button7, f.Panel2, {369, 88, 57, 25}, "关闭"},
        {f.Panel3, f.centralWidget(), {8, 16, 449, 281}, {}},
        {f.ListBox1, f.Panel3, {72, 56, 281, 161}, {}},
    };
    std::map<QWidget*, qsizetype> lastIndex;  // per parent: where the previous sibling stands
    for (const auto& c : controls) {
        SCOPED_TRACE(c.control->objectName().toStdString());
        EXPECT_EQ(c.control->parentWidget(), c.parent);
        EXPECT_EQ(c.control->geometry(), c.at);
        if (auto* label = qobject_cast<QLabel*>(c.control); label && !c.text.isEmpty()) {
            EXPECT_EQ(label->text(), c.text);
        }
        if (auto* button = qobject_cast<QPushButton*>(c.control)) {
            EXPECT_EQ(button->text(), c.text);
        }
        // Stacking follows the table: each control lies above the siblings listed before it.
        const qsizetype index = c.parent->children().indexOf(c.control);
        if (lastIndex.count(c.parent)) {
            EXPECT_GT(index, lastIndex[c.parent]);
        }
        lastIndex[c.parent] = index;
    }
    EXPECT_EQ(f.centralWidget()->size(), QSize(467, 310));
    // The status line lies under the picture, across the window, and adds only its own height.
    f.layout()->activate();
    const QRect client = f.centralWidget()->geometry();
    EXPECT_EQ(f.StatusBar1->parentWidget(), &f);
    EXPECT_EQ(f.StatusBar1->geometry(), QRect(0, client.bottom() + 1, 467, f.StatusBar1->sizeHint().height()));
    EXPECT_EQ(f.size(), QSize(467, client.bottom() + 1 + f.StatusBar1->height()));
    EXPECT_EQ(f.Label10->parentWidget(), f.StatusBar1);
    EXPECT_FALSE(f.StatusBar1->isSizeGripEnabled());  // the window keeps its size
    EXPECT_EQ(f.pos(), QPoint(219, 115));
    EXPECT_EQ(f.windowTitle(), "岫翎文件数据加密");
    EXPECT_FALSE(f.windowIcon().isNull());  // the program's own, on its title bar and in the task bar
    EXPECT_TRUE(f.acceptDrops());           // files from a file manager
    EXPECT_EQ(f.Edit2->echoMode(), QLineEdit::Password);
    EXPECT_EQ(f.Edit5->echoMode(), QLineEdit::Password);
    EXPECT_EQ(f.ComboBox1->currentIndex(), -1);
    EXPECT_EQ(f.ComboBox1->count(), 4);
    for (int level = 0; level < 4; ++level)
        EXPECT_EQ(f.ComboBox1->itemText(level), QString::fromUtf8(LevelName(level)));
    EXPECT_EQ(f.ListView1->headerItem()->text(0), "用户名");
    EXPECT_EQ(f.ListView1->headerItem()->text(1), "权限");
    EXPECT_EQ(f.ListView1->header()->sectionSize(0), 250);
    EXPECT_EQ(f.ListView1->header()->sectionSize(1), 100);
}

TEST_F(FormTest, MenuHoldsItsItemsWithTheirCaptions) {
    TForm1& f = Start();
    const struct {
        QMenu* menu;
        QString title;
        std::vector<std::pair<QAction*, QString>> items;
    } menus[] = {
        {f.N1,
         "用户",
         {{f.N2, "用户管理"}, {f.N3, "用户登陆"}, {f.ForgotAction, "忘记口令…"}, {f.N11, "注销"}, {f.N12, "自动注销…"}, {f.N4, "退出"}}},
        {f.N5, "加密", {{f.N6, "文件加密"}, {f.N7, "文件解密"}, {f.N13, "打开并编辑…"}, {f.N14, "正在编辑的文件"}}},
        {f.N8, "帮助 ", {{f.N9, "个人说明"}, {f.N10, "软件帮助"}}},
    };
    QList<QAction*> bar = f.MainMenu1->actions();
    ASSERT_EQ(bar.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(bar[i], menus[i].menu->menuAction());
        EXPECT_EQ(menus[i].menu->title(), menus[i].title);
        QList<QAction*> actions = menus[i].menu->actions();
        ASSERT_EQ(actions.size(), static_cast<qsizetype>(menus[i].items.size()));
        for (std::size_t k = 0; k < menus[i].items.size(); ++k) {
            EXPECT_EQ(actions[static_cast<qsizetype>(k)], menus[i].items[k].first);
            EXPECT_EQ(menus[i].items[k].first->text(), menus[i].items[k].second);
        }
    }
}

TEST_F(FormTest, QuitEndsTheProcessAtOnceWithStatusZero) {
    WriteUsers({{"Admin", "123", 3}, {"bob", "pw", 1}});
    TForm1& f = Start();
    Login("Admin", "123");  // rows and a login: what quitting wipes first
    ASSERT_TRUE(f.Store.LoggedIn());
    f.Panel2->show();
    const int status = RunInChild([&] {
        f.N4->trigger();
        return 7;  // still running: quitting failed
    });
    EXPECT_EQ(status, 0);
}

TEST(PlatformTest, AnErrorEscapingAHandlerIsShownAndTheProgramGoesOn) {
    ScriptedPlatform platform;
    RunHandler([] { throw EFOpenError("/tmp/gone.txt"); });
    RunHandler([] { throw EReadError(); });
    RunHandler([] { throw std::runtime_error("内存不足"); });
    RunHandler([] { throw 42; });  // not even an exception class: shown with no text, as at the entry
    // A handler that throws nothing adds no entry: five handlers run, four errors are listed.
    bool ran = false;
    RunHandler([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(platform.errors,
              (std::vector<QString>{"Cannot open file /tmp/gone.txt.", "Stream read error.", "内存不足。", ""}));
}

// A full stop in the message's own language: never an ASCII one after a Chinese sentence.
TEST(PlatformTest, ErrorTextGetsAFullStopWhenItsLastCharacterSortsAfterIt) {
    // '/' is 0x2F, just after '.' at 0x2E, so "abc/" gains a full stop, while '!' at 0x21 and '-'
    // at 0x2D gain none. Which one is added depends on the sentence, not on its last character: an
    // English message ending in 文件 gets ".", a Chinese one ending in ".ini" gets "。". A closing
    // "。" is not doubled.
    const std::pair<QString, QString> cases[] = {
        {"abc", "abc."},
        {"abc.", "abc."},
        {"abc!", "abc!"},
        {"abc-", "abc-"},
        {"abc/", "abc/."},
        {"Cannot open file /tmp/文件", "Cannot open file /tmp/文件."},
        {"出错", "出错。"},
        {"出错。", "出错。"},
        {"找不到设置文件 /x/xiuling.ini", "找不到设置文件 /x/xiuling.ini。"},
        {"/x/User.db 属于另一个用户", "/x/User.db 属于另一个用户。"},
        {"无法保存（chmod go-w）", "无法保存（chmod go-w）。"},
        {"", ""},
    };
    for (const auto& [message, shown] : cases) EXPECT_EQ(ErrorBoxText(message), shown) << message.toStdString();
}

TEST(PlatformTest, TitleIsTheExecutableNameUpToItsFirstDot) {
    // The name in capitals throughout changes case, "XIULING.EXE" to "Xiuling", while
    // "Xiu.Ling.exe" is cut at its first dot and keeps "Xiu" as written. Without a dot the whole
    // name is the title.
    const std::pair<QString, QString> cases[] = {
        {"xiuling", "xiuling"},
        {"XIULING.EXE", "Xiuling"},
        {"Xiu.Ling.exe", "Xiu"},
        {"xiuling-cli", "xiuling-cli"},
    };
    for (const auto& [file, title] : cases) EXPECT_EQ(TitleFromFileName(file), title) << file.toStdString();
}

TEST(PlatformTest, FileDialogsRememberTheLastChosenName) {
    ScriptedPlatform platform;
    TFileDialog open(TFileDialog::Kind::Open);
    platform.openAnswers = {QString("/a/first"), std::nullopt, QString("/a/second")};
    EXPECT_TRUE(open.Execute());
    EXPECT_FALSE(open.Execute());  // cancelled: the name stays
    EXPECT_EQ(open.FileName, "/a/first");
    EXPECT_TRUE(open.Execute());
    // The name each dialog opened with. The third still starts at /a/first because the cancelled
    // second changed nothing.
    EXPECT_EQ(platform.openStarts, (std::vector<QString>{"", "/a/first", "/a/first"}));
    EXPECT_EQ(open.FileName, "/a/second");
}

// Between runs the dialogs start in the folder last chosen, kept in the
// user's state folder (owner-only), not in the installation.
TEST(PlatformTest, TheLastFolderIsKeptInTheUsersStateFolder) {
    testing_support::TempDir dir;
    const std::string state = dir / "state", home = dir / "home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "docs").c_str(), 0755), 0);
    const KeptEnvironment stateHome("XDG_STATE_HOME"), homeSet("HOME");
    homeSet.Set(home.c_str());
    for (const bool explicitState : {true, false}) {
        SCOPED_TRACE(explicitState ? "XDG_STATE_HOME" : "HOME");
        const std::string kept = explicitState ? state + "/xiuling" : home + "/.local/state/xiuling";
        stateHome.Set(explicitState ? state.c_str() : nullptr);
        EXPECT_EQ(DialogMemory::LastFolder(), std::nullopt);
        DialogMemory::RememberFolderOf(QString::fromStdString(dir / "docs/report.pdf"));
        EXPECT_EQ(DialogMemory::LastFolder(), QString::fromStdString(dir / "docs"));
        struct stat st {};
        ASSERT_EQ(stat(kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(stat((kept + "/last-folder").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // A folder that has gone, or a kept file that is a link, counts as nothing kept.
        ASSERT_EQ(rmdir((dir / "docs").c_str()), 0);
        EXPECT_EQ(DialogMemory::LastFolder(), std::nullopt);
        ASSERT_EQ(mkdir((dir / "docs").c_str(), 0755), 0);
        ASSERT_EQ(rename((kept + "/last-folder").c_str(), (kept + "/elsewhere").c_str()), 0);
        ASSERT_EQ(symlink("elsewhere", (kept + "/last-folder").c_str()), 0);
        EXPECT_EQ(DialogMemory::LastFolder(), std::nullopt);
        ASSERT_EQ(unlink((kept + "/last-folder").c_str()), 0);
    }
}

}  // namespace
