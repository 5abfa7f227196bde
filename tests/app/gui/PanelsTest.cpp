#include "FormFixture.h"

using namespace testing_support;

namespace {

QStringList Lines(const QListWidget* box) {
    QStringList lines;
    for (int i = 0; i < box->count(); ++i) lines << box->item(i)->text();
    return lines;
}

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
                                         "口令:123",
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
