#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "FirstUseDialog.h"
#include "Platform.h"
#include "Typing.h"
#include "UserStore.h"

namespace {

class FirstUseTest : public ::testing::Test {
protected:
    void SetUp() override {
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    }
    // Types both fields as a person would, key by key, and presses OK.
    void TypeAndPressOk(const QString& first, const QString& again) {
        Retype(dialog.PasswordField, first);
        Retype(dialog.AgainField, again);
        dialog.OkButton->click();
    }
    bool Accepted() const { return dialog.isHidden() && dialog.result() == QDialog::Accepted; }

    FirstUseDialog dialog{QStringLiteral("Admin")};
};

TEST_F(FirstUseTest, TwoMaskedNamedFieldsTheFirstWithTheFocus) {
    EXPECT_EQ(dialog.windowTitle(), ApplicationTitle());
    EXPECT_EQ(QApplication::focusWidget(), dialog.PasswordField);
    const struct {
        QLineEdit* field;
        const char* name;
    } fields[] = {{dialog.PasswordField, "口令"}, {dialog.AgainField, "再输入一次"}};
    for (const auto& f : fields) {
        EXPECT_EQ(f.field->echoMode(), QLineEdit::Password);
        EXPECT_EQ(f.field->accessibleName(), QString::fromUtf8(f.name));
    }
    EXPECT_EQ(dialog.OkButton->text(), "确定");
    EXPECT_EQ(dialog.StrengthLabel->text(), QString());
    EXPECT_TRUE(dialog.ProblemLabel->isHidden());
}

// OK closes the dialog only on a password it can take; otherwise it says why and stays open.
TEST_F(FirstUseTest, OkIsRefusedWithTheReasonUntilThePasswordWillDo) {
    QLineEdit* const first = dialog.PasswordField;
    QLineEdit* const again = dialog.AgainField;
    const QString tooLong = QStringLiteral("口令太长：最多 %1 个字节（一个汉字占 3 个）。").arg(kPasswordBytes);
    const QString withNul = QStringLiteral("ab") + QChar(0) + QStringLiteral("cdefgh");
    const struct {
        QString first, again, problem;
        QLineEdit* typedAgain;  // the field that takes the focus, its text chosen (or gone, after a mismatch)
    } refused[] = {
        {"", "", "口令不能为空。", first},
        {"", "k8sJ2mQpX3vL", "口令不能为空。", first},
        {"k8sJ2mQpX3vL", "k8sJ2mQpX3vl", "两次输入的口令不同。", again},
        {"k8sJ2mQpX3vL", "", "两次输入的口令不同。", again},
        // Typed whole, and refused whole: never taken as its first 64 bytes.
        {QString(65, 'p'), QString(65, 'p'), tooLong, first},
        {QString(22, QChar(0x5CAB)), QString(22, QChar(0x5CAB)), tooLong, first},  // 22 characters, 66 bytes
        {withNul, withNul, "口令中不能有 NUL 字符。", first},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.first.toStdString());
        TypeAndPressOk(r.first, r.again);
        EXPECT_EQ(first->text(), r.first);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(dialog.ProblemLabel->text(), r.problem);
        EXPECT_TRUE(dialog.ProblemLabel->isVisible());
        EXPECT_EQ(QApplication::focusWidget(), r.typedAgain);
        if (r.typedAgain == again) {
            EXPECT_TRUE(again->text().isEmpty());
        } else {
            EXPECT_EQ(first->selectedText(), first->text());
        }
    }

    const QString longest = QStringLiteral("green-tea-lantern-moon-") + QString(41, 'x');  // exactly what fits
    TypeAndPressOk(longest, longest);
    EXPECT_TRUE(Accepted());
    EXPECT_EQ(dialog.Password(), longest);
}

// A weak password is said to be weak at the first OK and taken at a second
// one; a change to either field in between asks for the second OK again.
TEST_F(FirstUseTest, AWeakPasswordIsTakenOnlyAfterTheWarning) {
    TypeAndPressOk("123456", "123456");
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(dialog.ProblemLabel->text().startsWith("这个口令很弱，容易被猜中。"))
        << dialog.ProblemLabel->text().toStdString();
    TypeAndPressOk("123456", "123456");
    EXPECT_TRUE(dialog.isVisible());
    dialog.OkButton->click();
    EXPECT_TRUE(Accepted());
    EXPECT_EQ(dialog.Password(), "123456");
}

TEST_F(FirstUseTest, EnterIsOkAndEscapeGivesUp) {
    QTest::keyClicks(dialog.PasswordField, "k8sJ2mQpX3vL");
    QTest::keyClick(dialog.PasswordField, Qt::Key_Tab);
    QTest::keyClicks(QApplication::focusWidget(), "k8sJ2mQpX3vL");
    EXPECT_EQ(dialog.AgainField->text(), "k8sJ2mQpX3vL");  // Tab goes from the first field to the second
    QTest::keyClick(dialog.AgainField, Qt::Key_Return);
    EXPECT_TRUE(Accepted());

    FirstUseDialog other(QStringLiteral("Admin"));
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    QTest::keyClicks(other.PasswordField, "k8sJ2mQpX3vL");
    QTest::keyClick(other.PasswordField, Qt::Key_Escape);
    EXPECT_TRUE(other.isHidden());
    EXPECT_EQ(other.result(), QDialog::Rejected);
    EXPECT_EQ(other.Password(), QString());
}

// The strength follows the first field key by key; it names a word, never the text or its length.
TEST_F(FirstUseTest, TheStrengthIsShownAsThePasswordIsTyped) {
    const struct {
        const char *typed, *word;
    } steps[] = {
        {"1", "很弱"}, {"q7W", "弱"}, {"q7Wm", "一般"}, {"q7Wm2", "强"}, {"q7Wm2!", "很强"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.typed);
        Retype(dialog.PasswordField, QString::fromUtf8(step.typed));
        EXPECT_EQ(dialog.StrengthLabel->text(), QStringLiteral("口令强度：") + QString::fromUtf8(step.word));
        EXPECT_EQ(dialog.PasswordField->accessibleDescription(), QStringLiteral("强度：") + QString::fromUtf8(step.word));
    }
    // The account's own name is a word a guesser tries first.
    Retype(dialog.PasswordField, "Admin");
    EXPECT_EQ(dialog.StrengthLabel->text(), "口令强度：很弱");
    // One that cannot be taken has no strength to tell: why it cannot, from the key that made it so.
    Retype(dialog.PasswordField, QString::fromStdString("green-tea-lantern-moon-" + std::string(41, 'x')));  // 64 bytes
    EXPECT_TRUE(dialog.StrengthLabel->text().startsWith(QStringLiteral("口令强度：")));
    QTest::keyClick(dialog.PasswordField, 'o');
    EXPECT_EQ(dialog.StrengthLabel->text(), "口令太长：最多 64 个字节（一个汉字占 3 个）");
    EXPECT_EQ(dialog.PasswordField->accessibleDescription(), dialog.StrengthLabel->text());
    Retype(dialog.PasswordField, "");
    EXPECT_EQ(dialog.StrengthLabel->text(), QString());
    EXPECT_EQ(dialog.PasswordField->accessibleDescription(), QString());
}

// The real platform asks through this dialog and hands back what was accepted, or nothing.
TEST(FirstUseDialogTest, ThePlatformAsksThroughTheDialog) {
    for (const bool give : {true, false}) {
        SCOPED_TRACE(give);
        QTimer::singleShot(0, [give] {
            auto* dialog = qobject_cast<FirstUseDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            if (!give) return dialog->reject();
            dialog->PasswordField->setText("k8sJ2mQpX3vL");
            dialog->AgainField->setText("k8sJ2mQpX3vL");
            dialog->OkButton->click();
        });
        const std::optional<QString> answer = Platform::Current().FirstPassword(QStringLiteral("Admin"));
        EXPECT_EQ(answer, give ? std::optional<QString>("k8sJ2mQpX3vL") : std::nullopt);
    }
}

}  // namespace
