/*
 * Shows a key once and lets the dialog be accepted only after part or all of it has been typed
 * back. The constructor builds the controls and ties the buttons to the handlers, which all work
 * from the one copy in `key_`. Copying and saving are optional side paths: neither closes the
 * dialog nor counts as proof that the key was kept. Grouped() picks both the prompt and the test
 * in accept(), so the two always ask for the same thing.
 */
#include "RecoveryKeyDialog.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <fcntl.h>

#include "AtomicFile.h"
#include "Errors.h"
#include "Platform.h"

namespace {
// In milliseconds: 60,000, the one minute that the copy button's text promises, so the two change
// together.
constexpr int kClipboardMs = 60 * 1000;
}  // namespace

QByteArray RecoveryKeyFileText(const QString& key) { return key.toUtf8() + '\n'; }

RecoveryKeyDialog::RecoveryKeyDialog(const QString& key, const QString& why, QWidget* parent)
    : QDialog(parent), key_(key) {
    setWindowTitle(ApplicationTitle());
    setMinimumWidth(420);
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(why + QStringLiteral("谁拿到它，就能打开这个安装目录里各个级别的所有文件；忘记了口令，"
                                                  "或用户文件丢失、损坏时，要用它找回。请把它抄在纸上，或存到移动"
                                                  "磁盘上的文件里，不要放在这台电脑上。"),
                             this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    KeyLabel = new QLabel(key, this);
    KeyLabel->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    KeyLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    KeyLabel->setAlignment(Qt::AlignCenter);
    KeyLabel->setAccessibleName(QStringLiteral("恢复密钥"));
    layout->addWidget(KeyLabel);

    auto* actions = new QHBoxLayout;
    CopyButton = new QPushButton(QStringLiteral("复制"), this);
    SaveButton = new QPushButton(QStringLiteral("保存到文件…"), this);
    // With autoDefault off, these two never take over as the default button when focused, so Enter
    // stays with 确定.
    for (QPushButton* button : {CopyButton, SaveButton}) {
        button->setAutoDefault(false);
        actions->addWidget(button);
    }
    actions->addStretch();
    layout->addLayout(actions);
    connect(CopyButton, &QPushButton::clicked, this, [this] {
        // Any program of the desktop reads the clipboard: the key is left there a minute, for a paste, no longer.
        QApplication::clipboard()->setText(key_);
        CopyButton->setText(QStringLiteral("已复制（一分钟后从剪贴板清除）"));
        // The application, not the dialog, is the timer's context, and the key is captured by
        // value: the clearing still happens if the dialog is closed within the minute. The
        // comparison leaves alone whatever was copied since.
        QTimer::singleShot(kClipboardMs, QApplication::instance(), [key = key_] {
            if (QApplication::clipboard()->text() == key) QApplication::clipboard()->clear();
        });
    });
    connect(SaveButton, &QPushButton::clicked, this, [this] { RunHandler([this] { SaveToFile(); }); });

    // A base key typed as it stands has no groups: it is typed back whole.
    auto* confirm = new QLabel(Grouped() ? QStringLiteral("记下以后，请输入它的最后一组（4 个字符）：")
                                         : QStringLiteral("记下以后，请把它完整地输入一次："),
                               this);
    LastGroupField = new QLineEdit(this);
    LastGroupField->setAccessibleName(QStringLiteral("最后一组"));
    confirm->setBuddy(LastGroupField);
    layout->addWidget(confirm);
    layout->addWidget(LastGroupField);

    ProblemLabel = new QLabel(this);
    ProblemLabel->setWordWrap(true);
    ProblemLabel->hide();
    layout->addWidget(ProblemLabel);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    OkButton = buttons->button(QDialogButtonBox::Ok);
    OkButton->setText(QStringLiteral("确定"));
    // Enter in the field therefore runs accept() and its check.
    OkButton->setDefault(true);
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    connect(buttons, &QDialogButtonBox::accepted, this, &RecoveryKeyDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &RecoveryKeyDialog::reject);
    layout->addWidget(buttons);
    LastGroupField->setFocus();
}

// The key is of no use on the screen once the dialog is gone.
RecoveryKeyDialog::~RecoveryKeyDialog() {
    KeyLabel->clear();
    key_.fill(QLatin1Char('\0'));
}

bool RecoveryKeyDialog::Grouped() const { return key_.contains(QLatin1Char('-')); }

void RecoveryKeyDialog::accept() {
    const QString typed = LastGroupField->text().trimmed();
    // For a key ending in "-7KQM", mid() starts one past the last hyphen and yields "7KQM", so
    // "7kqm" passes. A key without a hyphen must match whole, case included.
    const bool kept = Grouped() ? typed.compare(key_.mid(key_.lastIndexOf(QLatin1Char('-')) + 1), Qt::CaseInsensitive) == 0
                                : typed == key_;
    if (kept) return QDialog::accept();
    ProblemLabel->setText(QStringLiteral("不对：请核对您记下的恢复密钥。"));
    ProblemLabel->show();
    // The dialog stays open with the wrong text selected, so the next attempt overwrites it;
    // attempts are not limited.
    LastGroupField->selectAll();
    LastGroupField->setFocus();
}

void RecoveryKeyDialog::SaveToFile() {
    const std::optional<QString> chosen = Platform::Current().SaveFileName(QStringLiteral("恢复密钥.txt"));
    // The save dialog was cancelled: nothing is written and no message appears.
    if (!chosen) return;
    const QByteArray text = RecoveryKeyFileText(key_);
    // A new file only, never through a link: a file replaced would keep its mode, and the key be read by others.
    xiuling::AtomicFile::Options options;
    // Read and write for the owner alone.
    options.createMode = 0600;
    options.links = xiuling::AtomicFile::Links::Refuse;
    options.existing = xiuling::AtomicFile::Existing::Keep;
    const int err = xiuling::WriteFileAtomically(AT_FDCWD, QFile::encodeName(*chosen).constData(), text.constData(),
                                                 static_cast<std::uint64_t>(text.size()), options);
    // EEXIST and ELOOP get their own message because another name solves them; any other error is
    // shown with the system's reason. That message passes both values to one arg() call, so a "%2"
    // inside a file name is not taken for a placeholder.
    if (err == EEXIST || err == ELOOP)
        Platform::Current().Error(ErrorBoxText(
            QStringLiteral("%1 已存在：恢复密钥只保存为新的文件，请另选一个名字").arg(DisplayName(QFile::encodeName(*chosen)))));
    else if (err != 0)
        Platform::Current().Error(ErrorBoxText(
            QStringLiteral("无法写入 %1：%2").arg(DisplayName(QFile::encodeName(*chosen)), SystemErrorText(err))));
    else
        ShowMessage(QStringLiteral("恢复密钥已保存到 %1。").arg(DisplayName(QFile::encodeName(*chosen))));
}
