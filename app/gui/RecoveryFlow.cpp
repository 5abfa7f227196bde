// The window's way back through the recovery key: 忘记口令… on the login
// panel and in the 用户 menu, and the rebuild of a lost or damaged user file
// at start (Recovery.h does the work, the setup tool's --recover too).

#include <QAction>
#include <QMenu>
#include <QPushButton>

#include "Errors.h"
#include "Recovery.h"
#include "Secret.h"
#include "Startup.h"
#include "Strength.h"
#include "Unit1.h"

void TForm1::AddRecoveryControls() {
    // Beside 取消, the panel as wide as its whole text needs.
    const QRect cancel = Button2->geometry();
    ForgotButton = new QPushButton(QStringLiteral("忘记口令…"), Panel1);
    ForgotButton->setFont(Button2->font());
    const int left = cancel.right() + 8;
    const int width = ForgotButton->fontMetrics().horizontalAdvance(ForgotButton->text()) + 2 * cancel.height() / 3;
    ForgotButton->setGeometry(left, cancel.y(), width, cancel.height());
    if (left + width + 8 > Panel1->width()) Panel1->resize(left + width + 8, Panel1->height());
    ForgotButton->setAutoDefault(true);
    ForgotAction = new QAction(QStringLiteral("忘记口令…"), this);
    N1->insertAction(N11, ForgotAction);  // beside 用户登陆, before 注销
    Wire(ForgotButton, &QPushButton::clicked, &TForm1::ForgotPasswordClick);
    Wire(ForgotAction, &QAction::triggered, &TForm1::ForgotPasswordClick);
}

bool TForm1::ShowRecoveryKey(const char* key, const QString& why) {
    const bool kept = Platform::Current().KeptRecoveryKey(QString::fromLatin1(key), why);
    keyKept_ = keyKept_ || kept;
    return kept;
}

void TForm1::KeepCheck() {
    Startup::KeepK0Check(installation_, Store, true, keyKept_);
    keyKept_ = false;
}

void TForm1::ShowKeyOfOlderInstallation() {
    if (Store.CurrentUser->Level != xiuling::kTopLevel || BaseKey[0] == '\0' || installation_.keyShown == installation_.k0Check)
        return;
    if (ShowRecoveryKey(BaseKey, QStringLiteral("这个安装目录是在有恢复密钥以前建立的：它的基础数就是恢复密钥。")))
        KeepCheck();
}

void TForm1::ForgotPasswordClick() {
    HidePanels();  // the session ends with it: nothing of user management stays on the screen
    RecoverWithKey(static_cast<int>(Recovery::Kind::Reset));
}

bool TForm1::AskRebuild() {
    QString error;
    if (Recovery::What(installation_, startupRead_, &error) != Recovery::Kind::Rebuild) return false;
    const QString problem = ErrorBoxText(installation_.UserFileProblem(startupRead_));
    if (!Platform::Current().Ask(problem + QStringLiteral("\n\n现在用恢复密钥重建用户文件吗？"))) return false;
    if (!RecoverWithKey(static_cast<int>(Recovery::Kind::Rebuild))) return false;
    startupRead_ = UserFileRead{};
    return true;
}

bool TForm1::RecoverWithKey(int kindNumber) {
    const auto kind = static_cast<Recovery::Kind>(kindNumber);
    Platform& platform = Platform::Current();
    QString error;
    // A forgotten password needs accounts read; a rebuild, the settings' check value.
    if (kind == Recovery::Kind::Reset && !Recovery::What(installation_, startupRead_, &error)) {
        platform.Error(ErrorBoxText(error));
        return false;
    }
    const QString why = kind == Recovery::Kind::Reset
                            ? QStringLiteral("忘记了口令，可以用恢复密钥为系统用户设定新的口令。")
                            : QStringLiteral("用恢复密钥重建用户文件：基础数与原来的相同，以前加密的文件都能再打开。");
    Recovery::KeyText key;
    for (;;) {
        const std::optional<QString> typed = platform.TypedRecoveryKey(why);
        if (!typed) return false;
        QByteArray bytes = typed->toUtf8();
        const bool read = !bytes.contains('\0') && Recovery::ReadKey(bytes.constData(), key.text, &error);
        xiuling::Wipe(bytes);
        if (!read) {
            ShowMessage(error);
            continue;
        }
        if (Recovery::Fits(kind, installation_, Store, key.text)) break;
        ShowMessage(Recovery::WrongKeyText());
    }
    QString name = Recovery::DefaultAccount(Store, kind);
    const QStringList accounts = Recovery::SystemAccounts(Store);
    if (kind == Recovery::Kind::Reset && accounts.size() > 1) {
        const std::optional<QString> chosen = platform.ChosenAccount(accounts, name);
        if (!chosen) return false;
        name = *chosen;
    }
    std::optional<QByteArray> typed = AskFittingPassword([&] {
        return platform.NewPassword(name, QStringLiteral("恢复密钥正确。请为系统用户 %1 设定新的口令：").arg(name));
    });
    if (!typed) return false;
    QByteArray& bytes = *typed;
    // The window holds the installation's lock: nobody else changed the user file meanwhile.
    const std::optional<QString> done =
        Recovery::Apply(kind, installation_, Store, name.toUtf8().constData(), bytes.constData(), key.text, &error);
    xiuling::Wipe(bytes);
    if (!done) {
        platform.Error(ErrorBoxText(error));
        return false;
    }
    keyKept_ = true;  // typed: the person has it
    KeepCheck();
    ShowMessage(*done + QStringLiteral("请用新的口令登陆。"));
    return true;
}

bool TForm1::ConfirmBaseKeyChange(const QByteArray& text) {
    const Strength strength = StrengthOf(text);
    const QString weak =
        strength.Weak() ? QStringLiteral("这个基础数%1，容易被猜中：谁猜中它，就能打开所有文件。").arg(strength.Word())
                        : QString();
    return Platform::Current().Ask(
        weak + QStringLiteral("设定新的基础数以后，以前加密的文件仍只能用原来的基础数打开（xiuling-cli rekey "
                              "可以把它们换到新的基础数下）；新的基础数也就是新的恢复密钥。要设定吗？"));
}

void TForm1::AfterBaseKeyChange() {
    ShowRecoveryKey(BaseKey, QStringLiteral("新的基础数已经启用，它就是这个安装目录新的恢复密钥。"));
    KeepCheck();  // a lost user file is then rebuilt under the new key
}
