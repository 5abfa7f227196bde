#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QTest>

#include "FormFixture.h"

using namespace testing_support;

namespace {

QStringList Lines(const QListWidget* box) {
    QStringList lines;
    for (int i = 0; i < box->count(); ++i) lines << box->item(i)->text();
    return lines;
}

// Returns the one panel in view, or nullptr if there is none. It asks isHidden() rather than
// isVisible(), because a panel in a window that was never shown is not visible even when it is
// open.
QWidget* Shown(const TForm1& f) {
    QWidget* shown = nullptr;
    for (QWidget* panel : {f.Panel1, f.Panel2, f.Panel3, f.Panel4}) {
        if (panel->isHidden()) continue;
        EXPECT_EQ(shown, nullptr) << "two panels at once";
        shown = panel;
    }
    return shown;
}

TEST_F(FormTest, AboutAndHelpShowTheirTexts) {
    Start();
    const QString star = "＊", ideo = "　";
    // Each text is compared whole, with its spacing. The blank frame row shows the measure: a
    // star, 21 ideographic spaces and a star make 23 full-width cells, as many as the rows of
    // stars. The third row differs, with half-width characters inside and one more space after its
    // closing star.
    EXPECT_EQ(Lines(form->ListBox1),
              (QStringList{
                  star.repeated(23),
                  star + ideo.repeated(21) + star,
                  star + ideo.repeated(2) + "欢迎使用岫翎文件数据加密器（1.0）" + " " + ideo.repeated(2) + star + ideo,
                  star + ideo.repeated(4) + "本加密器，包含组权限的概念" + ideo.repeated(4) + star,
                  star + ideo.repeated(3) + "权限高的用户可以解权限低的用户" + ideo.repeated(3) + star,
                  star + ideo.repeated(3) + "本程序每次加密的结果是不同的" + ideo.repeated(4) + star,
                  star + ideo.repeated(7) + "本软件为测试版" + ideo.repeated(7) + star,
                  star + ideo.repeated(21) + star,
                  star.repeated(23),
              }));
    EXPECT_EQ(Lines(form->ListBox2), (QStringList{
                                         "在没登陆的情况下，加密的数据，只要使用本软件就可以解密。",
                                         "普通用户和没有登陆是一样的",
                                         "登陆请到用户->用户登陆界面登陆",
                                         "用户管理为系统管理员的身份才能进入管理用户",
                                         "默认用户名:Admin ",
                                         "口令:首次使用时由您自己设定",
                                         "基础数据用于对文件加密，所以确定后就不能更改，",
                                         "否则文件将解密错误",
                                     }));
}

TEST_F(FormTest, EachPanelCommandReplacesThePanelShownBefore) {
    WriteUsers({{"Admin", "123", 3}});
    Start();
    const struct {
        QAction* item;
        QWidget* panel;
    } steps[] = {
        {form->N9, form->Panel3}, {form->N10, form->Panel4}, {form->N9, form->Panel3},
        {form->N3, form->Panel1}, {form->N10, form->Panel4},
    };
    for (const auto& step : steps) {
        step.item->trigger();
        EXPECT_EQ(Shown(*form), step.panel) << step.item->text().toStdString();
    }
    // Login() opens Panel1 and a successful login hides it, so no panel is left from the steps
    // when N2 opens Panel2.
    Login("Admin", "123");
    form->N2->trigger();
    EXPECT_EQ(Shown(*form), form->Panel2);
    form->N9->trigger();
    EXPECT_EQ(Shown(*form), form->Panel3);
}

TEST_F(FormTest, FileCommandsLeaveAShownPanelShown) {
    Start();
    WriteFile(dir / "plain", "data");
    form->N10->trigger();
    // An ASSERT, because the decryption below needs the sealed file this makes.
    ASSERT_EQ(Encrypt(dir / "plain", dir / "sealed"), "加密成功");
    EXPECT_EQ(Shown(*form), form->Panel4);
    form->N9->trigger();
    ASSERT_EQ(Decrypt(dir / "sealed", dir / "out"), "解密成功");
    EXPECT_EQ(Shown(*form), form->Panel3);
    platform.openAnswers = {std::nullopt};  // cancelled
    form->N6->trigger();
    EXPECT_EQ(Shown(*form), form->Panel3);
}

}  // namespace

namespace {

// Sends a lone key press, without text or release, straight to the widget. Qt passes a press the
// widget ignores on to its parents, so Enter or Escape in a field can reach the panel or the
// window. sendEvent() is synchronous and takes no ownership, so the event can live on the stack.
void Press(QWidget* widget, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
}

// The keyboard as a person uses it: a panel opens with its first empty field
// ready, Enter is the panel's 确定, Escape its 取消 or 关闭, and the commands
// have their usual shortcuts, shown in the menus.
TEST_F(FormTest, ThePanelsWorkFromTheKeyboard) {
    WriteUsers({{"Admin", "123", 3}});
    Start();
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));

    form->N3->trigger();
    EXPECT_EQ(QApplication::focusWidget(), form->Edit1);
    Press(form->Edit1, Qt::Key_Return);  // no name yet: Enter goes on to the password, and tells nothing
    EXPECT_EQ(QApplication::focusWidget(), form->Edit2);
    EXPECT_TRUE(platform.messages.empty());
    form->Edit1->setFocus();
    QTest::keyClicks(form->Edit1, "Admin");
    Press(form->Edit1, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), form->Edit2);
    QTest::keyClicks(form->Edit2, "wrong");
    Press(form->Edit2, Qt::Key_Return);
    EXPECT_EQ(platform.messages, std::vector<QString>{"密码错误"});
    Press(form->Edit2, Qt::Key_Escape);
    EXPECT_TRUE(form->Panel1->isHidden());

    form->N3->trigger();  // the name is kept: the password is next
    EXPECT_EQ(QApplication::focusWidget(), form->Edit2);
    form->Edit2->setText("123");
    Press(form->Edit2, Qt::Key_Enter);
    EXPECT_EQ(platform.messages.back(), "你现在的身份是系统用户");
    EXPECT_TRUE(form->Panel1->isHidden());

    form->N2->trigger();
    ASSERT_FALSE(form->Panel2->isHidden());
    EXPECT_EQ(QApplication::focusWidget(), form->Edit4);
    // Tab follows the layout: the key and its 确定, the account's fields, its buttons, the list.
    std::vector<QWidget*> order{form->Edit4};
    for (int i = 0; i < 9; ++i) {
        Press(QApplication::focusWidget(), Qt::Key_Tab);
        order.push_back(QApplication::focusWidget());
    }
    EXPECT_EQ(order, (std::vector<QWidget*>{form->Edit4, form->Edit5, form->ComboBox1, form->Button3, form->Button5,
                                            form->Button4, form->Button7, form->ListView1, form->Edit3, form->Button6}));
    const std::size_t shown = platform.messages.size();
    Press(form->Edit4, Qt::Key_Return);  // nothing to confirm in the account's fields
    EXPECT_EQ(platform.messages.size(), shown);
    Press(form->Edit4, Qt::Key_Escape);
    EXPECT_TRUE(form->Panel2->isHidden());

    for (QAction* item : {form->N9, form->N10}) {
        item->trigger();
        Press(form.get(), Qt::Key_Escape);
        EXPECT_EQ(Shown(*form), nullptr);
    }

    const struct {
        QAction* item;
        const char* keys;
    } shortcuts[] = {{form->N2, "Ctrl+M"}, {form->N3, "Ctrl+L"},  {form->N4, "Ctrl+Q"}, {form->N6, "Ctrl+E"},
                     {form->N7, "Ctrl+D"}, {form->N13, "Ctrl+O"}, {form->N9, "Ctrl+I"}, {form->N10, "F1"}};
    for (const auto& s : shortcuts) EXPECT_EQ(s.item->shortcut(), QKeySequence(s.keys)) << s.keys;
    EXPECT_EQ(form->N6->text(), "文件加密");  // the texts stay as they are
    EXPECT_EQ(form->N2->text(), "用户管理");
    EXPECT_EQ(form->N9->text(), "个人说明");
    QTest::keySequence(form.get(), QKeySequence("F1"));
    EXPECT_EQ(Shown(*form), form->Panel4);
    QTest::keySequence(form.get(), QKeySequence("Ctrl+I"));
    EXPECT_EQ(Shown(*form), form->Panel3);
    // From a field too: neither is a key a field keeps for itself.
    form->N3->trigger();
    form->Edit2->setFocus();
    QTest::keySequence(QApplication::focusWidget(), QKeySequence("Ctrl+I"));
    EXPECT_EQ(Shown(*form), form->Panel3);
    form->N3->trigger();
    form->Edit1->setFocus();
    QTest::keySequence(QApplication::focusWidget(), QKeySequence("Ctrl+M"));
    EXPECT_EQ(Shown(*form), form->Panel2);
    EXPECT_EQ(QApplication::focusWidget(), form->Edit4);
}

// F10 opens the first menu at its first command, as on GNOME and KDE, from
// wherever the keyboard is; the arrows go through the menus and their commands,
// and Enter chooses one.
TEST_F(FormTest, F10OpensTheMenusAndTheArrowsGoThroughThem) {
    Start();
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    form->N3->trigger();
    ASSERT_EQ(QApplication::focusWidget(), form->Edit1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F10);
    const auto open = [] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); };
    ASSERT_EQ(open(), form->N1);
    EXPECT_EQ(form->N1->activeAction(), form->N2);
    QTest::keyClick(open(), Qt::Key_Down);
    EXPECT_EQ(form->N1->activeAction(), form->N3);
    QTest::keyClick(open(), Qt::Key_Right);
    ASSERT_EQ(open(), form->N5);
    EXPECT_EQ(form->N5->activeAction(), form->N6);
    QTest::keyClick(open(), Qt::Key_Right);
    ASSERT_EQ(open(), form->N8);
    EXPECT_EQ(form->N8->activeAction(), form->N9);
    QTest::keyClick(open(), Qt::Key_Down);
    EXPECT_EQ(form->N8->activeAction(), form->N10);
    QTest::keyClick(open(), Qt::Key_Return);
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(Shown(*form), form->Panel4);

    QTest::keyClick(form.get(), Qt::Key_F10);
    ASSERT_EQ(open(), form->N1);
    QTest::keyClick(open(), Qt::Key_Escape);
    EXPECT_EQ(open(), nullptr);
}

// A panel closed from the keyboard takes the keyboard with it: nothing typed
// afterwards reaches its hidden fields (an unseen base key, set by Enter), and
// the window's shortcuts work again.
TEST_F(FormTest, AClosedPanelKeepsNoKeyboard) {
    Start();
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    Login("Admin", "123");
    form->N2->trigger();
    form->Edit3->setFocus();
    // The key as the field shows it. The letters, Backspace and Enter sent below would change it,
    // and then BaseKey, if they still reached Edit3.
    const QString key = form->Edit3->text();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(form->Panel2->isHidden());
    for (QWidget* panel : {form->Panel1, form->Panel2}) EXPECT_FALSE(panel->isAncestorOf(QApplication::focusWidget()));
    QTest::keyClicks(QApplication::focusWidget(), "xyz");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(form->Edit3->text(), key);
    EXPECT_STREQ(BaseKey, key.toUtf8().constData());

    form->N3->trigger();  // the login panel, left by Escape: Ctrl+E is the command's, not the field's
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    const std::size_t dialogs = platform.openStarts.size();
    // Both dialogs are cancelled, so no file is touched; the count of openings alone tells that
    // the shortcut worked.
    platform.ChooseFiles(std::nullopt, std::nullopt);
    QTest::keySequence(form.get(), QKeySequence("Ctrl+E"));
    EXPECT_EQ(platform.openStarts.size(), dialogs + 1);
}

}  // namespace
