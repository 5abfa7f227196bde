#include <QTest>

#include "FormFixture.h"
#include "Typing.h"

namespace {

class StrengthLabelsTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        WriteUsers({{"Admin", "123", 3}, {"bob", "pw", 1}});
        Start();
        form->show();
        Login("Admin", "123");
        form->N2->trigger();
        ASSERT_FALSE(form->Panel2->isHidden());
    }
};

// Each label stands in room of its own, clear of every other control of the
// panel, and holds its longest text.
TEST_F(StrengthLabelsTest, TheLabelsFitBesideTheirFieldsWithoutTouchingAnything) {
    const struct {
        QLabel* label;
        QRect at;
    } labels[] = {{form->Label8, {282, 8, 80, 13}}, {form->Label9, {215, 48, 75, 13}}};
    for (const auto& l : labels) {
        SCOPED_TRACE(l.label->objectName().toStdString());
        EXPECT_EQ(l.label->parentWidget(), form->Panel2);
        EXPECT_EQ(l.label->geometry(), l.at);
        for (QObject* child : form->Panel2->children()) {
            auto* other = qobject_cast<QWidget*>(child);
            if (other == nullptr || other == l.label) continue;
            EXPECT_FALSE(other->geometry().intersects(l.at)) << other->objectName().toStdString();
        }
        for (const char* word : {"很弱", "弱", "一般", "强", "很强"})
            EXPECT_LE(l.label->fontMetrics().horizontalAdvance(QStringLiteral("强度：") + QString::fromUtf8(word)),
                      l.at.width());
    }
}

TEST_F(StrengthLabelsTest, TheBaseKeysStrengthIsShownAndToldAsItIsTyped) {
    // The panel opens on the base key in force.
    EXPECT_TRUE(form->Label8->isVisible());
    EXPECT_EQ(form->Label8->text(), "强度：很强");
    const struct {
        const char *typed, *word;
    } steps[] = {{"abc", "很弱"}, {"abc123", "很弱"}, {"k8sJ2", "强"}, {"k8sJ2mQpX3vL", "很强"}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.typed);
        Retype(form->Edit3, step.typed);
        const QString word = QString::fromUtf8(step.word);
        EXPECT_EQ(form->Label8->text(), "强度：" + word);
        EXPECT_EQ(form->Label8->accessibleName(), "基础数强度：" + word);
        EXPECT_EQ(form->Edit3->accessibleDescription(), "一但决定请不要修改；强度：" + word);
    }
    form->Edit3->clear();
    EXPECT_TRUE(form->Label8->isHidden());
    EXPECT_EQ(form->Edit3->accessibleDescription(), "一但决定请不要修改");
}

// The password's strength counts the name typed beside it: a password made of the name is guessed at once.
TEST_F(StrengthLabelsTest, ThePasswordsStrengthFollowsThePasswordAndTheName) {
    EXPECT_TRUE(form->Label9->isHidden());
    EXPECT_EQ(form->Edit5->accessibleDescription(), QString());
    Retype(form->Edit5, "wangxiaoming");
    EXPECT_TRUE(form->Label9->isVisible());
    EXPECT_EQ(form->Label9->text(), "强度：强");
    EXPECT_EQ(form->Label9->accessibleName(), "口令强度：强");
    EXPECT_EQ(form->Edit5->accessibleDescription(), "强度：强");
    Retype(form->Edit4, "wangxiaoming");
    EXPECT_EQ(form->Label9->text(), "强度：很弱");
    EXPECT_EQ(form->Edit5->accessibleDescription(), "强度：很弱");
    // Choosing a row shows that account's password and its strength.
    QTreeWidgetItem* bob = form->ListView1->topLevelItem(1);
    form->ListView1->setCurrentItem(bob);
    emit form->ListView1->itemClicked(bob, 0);
    EXPECT_EQ(form->Label9->text(), "强度：很弱");
    form->Edit5->clear();
    EXPECT_TRUE(form->Label9->isHidden());
    EXPECT_EQ(form->Edit5->accessibleDescription(), QString());
}

// What is said of a text is a word: not the text, nor any part of it.
TEST_F(StrengthLabelsTest, NothingSaidOfTheStrengthHoldsTheText) {
    for (const char* secret : {"wx", "k8sJ2mQpX3vL", "岫翎"}) {
        Retype(form->Edit3, QString::fromUtf8(secret));
        Retype(form->Edit5, QString::fromUtf8(secret));
        for (const QString& said :
             {form->Label8->text(), form->Label8->accessibleName(), form->Label9->text(), form->Label9->accessibleName(),
              form->Edit3->accessibleDescription(), form->Edit5->accessibleDescription()})
            EXPECT_FALSE(said.contains(QString::fromUtf8(secret))) << said.toStdString();
    }
}

}  // namespace
