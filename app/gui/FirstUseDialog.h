#pragma once
// The dialog an installation without accounts opens with: the password of its
// first account, typed twice in masked fields, with its strength shown as it
// is typed. OK (Enter) closes it only on a password that is not empty, fits
// an account whole (nothing typed is ever cut) and was typed the same twice; a weak one only on a second OK,
// after the dialog said it is weak. 取消 (Escape) gives up.

#include <QDialog>
#include <QString>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

class FirstUseDialog : public QDialog {
    Q_OBJECT

public:
    // `intro` above the fields, where it is no first use (a password set anew).
    explicit FirstUseDialog(const QString& name, QWidget* parent = nullptr, const QString& intro = {});
    ~FirstUseDialog() override;

    // The password, once the dialog was accepted.
    QString Password() const;

    void accept() override;

    // The controls, for the tests and for screen readers' sake named here.
    QLineEdit* PasswordField;  // 口令
    QLineEdit* AgainField;     // 再输入一次
    QLabel* StrengthLabel;     // "口令强度：一般"; empty while the field is
    QLabel* ProblemLabel;      // why OK did not close the dialog
    QPushButton* OkButton;

private:
    void ShowStrength();
    // Why this text cannot be the password (too long, a NUL in it), if it cannot.
    static std::optional<QString> ProblemOf(const QString& text);
    void Tell(const QString& problem, QLineEdit* focus);

    QString name_;
    bool weakAccepted_ = false;  // OK was pressed once on this weak password: a second takes it
};
