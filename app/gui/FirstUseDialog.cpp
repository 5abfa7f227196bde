#include "FirstUseDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "Errors.h"
#include "Platform.h"
#include "Secret.h"
#include "Strength.h"

FirstUseDialog::FirstUseDialog(const QString& name, QWidget* parent, const QString& intro)
    : QDialog(parent), name_(name) {
    setWindowTitle(ApplicationTitle());
    setMinimumWidth(360);  // room for the texts that wrap, so that they take few lines
    auto* layout = new QFormLayout(this);
    auto* introLabel = new QLabel(
        intro.isEmpty() ? QStringLiteral("这个安装目录还没有账户。请为管理员 %1 设定口令：").arg(name) : intro, this);
    introLabel->setWordWrap(true);
    layout->addRow(introLabel);

    PasswordField = new QLineEdit(this);
    AgainField = new QLineEdit(this);
    // No length set on the fields: a field would cut what is typed past it, unseen. Too long is told instead.
    for (QLineEdit* field : {PasswordField, AgainField}) field->setEchoMode(QLineEdit::Password);
    PasswordField->setAccessibleName(QStringLiteral("口令"));
    AgainField->setAccessibleName(QStringLiteral("再输入一次"));
    layout->addRow(QStringLiteral("口令："), PasswordField);

    // A line of its own even while empty, so that the dialog does not grow at the first key.
    StrengthLabel = new QLabel(this);
    StrengthLabel->setMinimumHeight(StrengthLabel->fontMetrics().height());
    layout->addRow(QString(), StrengthLabel);
    layout->addRow(QStringLiteral("再输入一次："), AgainField);

    ProblemLabel = new QLabel(this);
    ProblemLabel->setWordWrap(true);
    ProblemLabel->hide();
    layout->addRow(ProblemLabel);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    OkButton = buttons->button(QDialogButtonBox::Ok);
    OkButton->setText(QStringLiteral("确定"));
    OkButton->setDefault(true);  // Enter in either field
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    connect(buttons, &QDialogButtonBox::accepted, this, &FirstUseDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &FirstUseDialog::reject);
    layout->addRow(buttons);

    // A change to either field asks for a new OK on a weak password.
    connect(PasswordField, &QLineEdit::textChanged, this, [this] {
        weakAccepted_ = false;
        ShowStrength();
    });
    connect(AgainField, &QLineEdit::textChanged, this, [this] { weakAccepted_ = false; });
    PasswordField->setFocus();
}

// What was typed is of no use once the dialog is gone.
FirstUseDialog::~FirstUseDialog() {
    PasswordField->clear();
    AgainField->clear();
}

// The result becomes Accepted through QDialog::accept(), so asking before OK, or after 取消, gives
// an empty string rather than half-typed text.
QString FirstUseDialog::Password() const { return result() == Accepted ? PasswordField->text() : QString(); }

void FirstUseDialog::ShowStrength() {
    const QString text = PasswordField->text();
    if (text.isEmpty()) {
        StrengthLabel->clear();
        PasswordField->setAccessibleDescription(QString());
        return;
    }
    // One that cannot be taken is told so as it is typed, in place of a strength it would never have.
    if (const std::optional<QString> problem = ProblemOf(text)) {
        StrengthLabel->setText(*problem);
        PasswordField->setAccessibleDescription(*problem);
        return;
    }
    const Strength strength = StrengthOf(text, {name_});
    StrengthLabel->setText(QStringLiteral("口令强度：") + strength.Word());
    PasswordField->setAccessibleDescription(QStringLiteral("强度：") + strength.Word());
}

std::optional<QString> FirstUseDialog::ProblemOf(const QString& text) {
    QByteArray bytes = text.toUtf8();
    std::optional<QString> problem = PasswordProblem(BytesOf(bytes));
    xiuling::Wipe(bytes);
    return problem;
}

// Selecting the field's text lets the next key replace it. With a null `focus` neither focus nor
// selection moves, so Enter can simply be pressed again.
void FirstUseDialog::Tell(const QString& problem, QLineEdit* focus) {
    ProblemLabel->setText(problem);
    ProblemLabel->show();
    adjustSize();  // as high as the text needs
    if (focus != nullptr) {
        focus->setFocus();
        focus->selectAll();
    }
}

void FirstUseDialog::accept() {
    const QString text = PasswordField->text();
    if (text.isEmpty()) return Tell(QStringLiteral("口令不能为空。"), PasswordField);
    if (const std::optional<QString> problem = ProblemOf(text))
        return Tell(*problem + QStringLiteral("。"), PasswordField);
    if (text != AgainField->text()) {
        AgainField->clear();
        return Tell(QStringLiteral("两次输入的口令不同。"), AgainField);
    }
    const Strength strength = StrengthOf(text, {name_});
    if (strength.Weak() && !weakAccepted_) {
        weakAccepted_ = true;
        return Tell(QStringLiteral("这个口令%1，容易被猜中。仍要使用，请再按确定；否则请换一个更长、更难猜的口令。")
                        .arg(strength.Word()),
                    nullptr);
    }
    QDialog::accept();
}
