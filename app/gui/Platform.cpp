#include "Platform.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QUrl>

#include <sys/stat.h>

#include <vector>

#include "DialogMemory.h"
#include "FirstUseDialog.h"
#include "RecoveryKeyDialog.h"

namespace {

// A box that places itself in the middle of the screen once it knows its size.
class CentredBox : public QMessageBox {
public:
    CentredBox(Icon icon, const QString& text, StandardButtons buttons = QMessageBox::Ok)
        : QMessageBox(icon, ApplicationTitle(), text, buttons) {
        setWindowModality(Qt::ApplicationModal);
        for (QAbstractButton* b : QMessageBox::buttons())
            b->setIcon(QIcon());  // plain buttons, whatever the style's habit
    }

protected:
    // The base handler runs first because it settles the box's size. On an available area of
    // 1920x1040 at the origin, the centre is (959,519); a 400x200 box has its own centre at
    // (199,99), so it moves to (760,420).
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - rect().center());
    }
};

// A dialog asking one thing, in the program's words.
void Words(QInputDialog& dialog, const QString& label) {
    dialog.setWindowTitle(ApplicationTitle());
    dialog.setLabelText(label);
    dialog.setOkButtonText(QStringLiteral("确定"));
    dialog.setCancelButtonText(QStringLiteral("取消"));
}

std::optional<QString> AskFileName(QFileDialog::AcceptMode mode, const QString& start) {
    QFileDialog dialog(QApplication::activeWindow());
    dialog.setAcceptMode(mode);
    dialog.setFileMode(QFileDialog::AnyFile);             // an open dialog too accepts a name that does not exist
    dialog.setOption(QFileDialog::DontConfirmOverwrite);  // TFileDialog asks, in the program's words
    dialog.setWindowTitle(mode == QFileDialog::AcceptOpen ? QStringLiteral("打开") : QStringLiteral("另存为"));
    if (!start.isEmpty()) {
        dialog.selectFile(start);
    } else if (const std::optional<QString> last = DialogMemory::LastFolder()) {
        dialog.setDirectory(*last);  // the first dialog of a run starts where the last run left off
    }
    // Whole on the screen at any scale: the toolkit's own size for it is taller than a small screen at 2x.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        dialog.resize(dialog.sizeHint().expandedTo(QSize(600, 400)).boundedTo(available.size() * 0.9));
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    DialogMemory::RememberFolderOf(dialog.selectedFiles().constFirst());
    return dialog.selectedFiles().constFirst();
}

class QtPlatform : public Platform {
public:
    void Message(const QString& text) override { CentredBox(QMessageBox::NoIcon, text).exec(); }
    void Error(const QString& text) override { CentredBox(QMessageBox::Critical, text).exec(); }
    bool Ask(const QString& question) override {
        CentredBox box(QMessageBox::Warning, question, QMessageBox::Yes | QMessageBox::No);
        // The words are the program's own: the toolkit's are English where its translations are not installed.
        box.button(QMessageBox::Yes)->setText(QStringLiteral("是(&Y)"));
        box.button(QMessageBox::No)->setText(QStringLiteral("否(&N)"));
        box.setDefaultButton(QMessageBox::No);  // an Enter too many keeps the file
        box.setEscapeButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    }
    std::optional<QString> OpenFileName(const QString& start) override {
        return AskFileName(QFileDialog::AcceptOpen, start);
    }
    std::optional<QString> SaveFileName(const QString& start) override {
        return AskFileName(QFileDialog::AcceptSave, start);
    }
    std::optional<QString> FirstPassword(const QString& name) override {
        FirstUseDialog dialog(name, QApplication::activeWindow());
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.Password();
    }
    std::optional<int> IdleMinutes(int current) override {
        QInputDialog dialog(QApplication::activeWindow());
        dialog.setWindowTitle(ApplicationTitle());
        dialog.setInputMode(QInputDialog::IntInput);
        dialog.setIntRange(0, DialogMemory::kMaxIdleMinutes);
        dialog.setIntValue(current);
        dialog.setLabelText(QStringLiteral("闲置多少分钟后自动注销（0 为不自动注销）："));
        dialog.setOkButtonText(QStringLiteral("确定"));  // the toolkit's words are English without its translations
        dialog.setCancelButtonText(QStringLiteral("取消"));
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.intValue();
    }
    bool KeptRecoveryKey(const QString& key, const QString& why) override {
        RecoveryKeyDialog dialog(key, why, QApplication::activeWindow());
        return dialog.exec() == QDialog::Accepted;
    }
    std::optional<QString> TypedRecoveryKey(const QString& why) override {
        QInputDialog dialog(QApplication::activeWindow());
        Words(dialog, why + QStringLiteral("\n请输入恢复密钥（大小写、“-”和空格都不要紧）："));
        dialog.setTextEchoMode(QLineEdit::Password);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.textValue();
    }
    std::optional<QString> ChosenAccount(const QStringList& names, const QString& proposed) override {
        QInputDialog dialog(QApplication::activeWindow());
        Words(dialog, QStringLiteral("为哪个系统用户设定新的口令？"));
        dialog.setComboBoxItems(names);
        dialog.setTextValue(proposed);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.textValue();
    }
    std::optional<QString> NewPassword(const QString& name, const QString& intro) override {
        FirstUseDialog dialog(name, QApplication::activeWindow(), intro);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.Password();
    }
    std::optional<int> Choose(const QString& text, const QStringList& choices) override {
        CentredBox box(QMessageBox::Question, text, QMessageBox::NoButton);
        std::vector<QAbstractButton*> buttons;
        for (const QString& choice : choices) buttons.push_back(box.addButton(choice, QMessageBox::AcceptRole));
        if (buttons.empty()) return std::nullopt;
        box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
        box.exec();
        for (std::size_t i = 0; i < buttons.size(); ++i)
            if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
        return std::nullopt;  // Escape, or the box closed
    }
    bool OpenInProgram(const QString& file) override { return QDesktopServices::openUrl(QUrl::fromLocalFile(file)); }
    std::optional<QString> FolderName(const QString& start) override {
        QFileDialog dialog(QApplication::activeWindow());
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        dialog.setWindowTitle(QStringLiteral("选择保存到的文件夹"));
        dialog.setDirectory(start);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        return dialog.selectedFiles().constFirst();
    }
};

Platform* installed = nullptr;

}  // namespace

Platform& Platform::Current() {
    static QtPlatform real;
    return installed != nullptr ? *installed : real;
}

// Just the pointer is kept, so a replacement must stay alive until another one, or null, is
// installed.
void Platform::Install(Platform* platform) { installed = platform; }

// "XIULING.EXE" gives "Xiuling", while "xiuling" stays as it is because the first character is
// never raised. A name that begins with "." gives an empty title.
QString TitleFromFileName(const QString& fileName) {
    const QString name = fileName.left(fileName.indexOf(QLatin1Char('.')));  // all of it when there is no "."
    return name.left(1) + name.mid(1).toLower();
}

QString ApplicationTitle() { return TitleFromFileName(QFileInfo(QCoreApplication::applicationFilePath()).fileName()); }

void ShowMessage(const QString& text) { Platform::Current().Message(text); }

QString ReplaceQuestion(const QString& file) {
    return QStringLiteral("%1 已存在。\n要替换它吗？").arg(DisplayName(QFile::encodeName(QFileInfo(file).fileName())));
}

namespace {

// Whether saving to `path` would put new content in place of a file's: a
// dangling link or a free name loses nothing, and a folder is never replaced.
bool WouldReplace(const QString& path) {
    struct stat st {};
    return stat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

bool TFileDialog::Execute() {
    Platform& platform = Platform::Current();
    QString start = FileName;
    for (;;) {
        const std::optional<QString> chosen =
            kind_ == Kind::Open ? platform.OpenFileName(start) : platform.SaveFileName(start);
        if (!chosen) return false;
        // As a desktop's save dialog: a file that is there goes only when the person says so.
        if (kind_ == Kind::Save && WouldReplace(*chosen) && !platform.Ask(ReplaceQuestion(*chosen))) {
            start = *chosen;
            continue;
        }
        FileName = *chosen;
        return true;
    }
}
