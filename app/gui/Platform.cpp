#include "Platform.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>

#include "DialogMemory.h"

namespace {

// A box that places itself in the middle of the screen once it knows its size.
class CentredBox : public QMessageBox {
public:
    CentredBox(Icon icon, const QString& text) : QMessageBox(icon, ApplicationTitle(), text, QMessageBox::Ok) {
        setWindowModality(Qt::ApplicationModal);
        button(QMessageBox::Ok)->setIcon(QIcon());  // one plain OK button, whatever the style's habit
    }

protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - rect().center());
    }
};

std::optional<QString> AskFileName(QFileDialog::AcceptMode mode, const QString& start) {
    QFileDialog dialog(QApplication::activeWindow());
    dialog.setAcceptMode(mode);
    dialog.setFileMode(QFileDialog::AnyFile);  // an open dialog too accepts a name that does not exist
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setWindowTitle(mode == QFileDialog::AcceptOpen ? QStringLiteral("打开") : QStringLiteral("另存为"));
    if (!start.isEmpty()) {
        dialog.selectFile(start);
    } else if (const std::optional<QString> last = DialogMemory::LastFolder()) {
        dialog.setDirectory(*last);  // the first dialog of a run starts where the last run left off
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    DialogMemory::RememberFolderOf(dialog.selectedFiles().constFirst());
    return dialog.selectedFiles().constFirst();
}

// Two masked fields and their OK; asked again until they agree and hold a password, or the person gives up.
std::optional<QString> AskFirstPassword(const QString& name) {
    for (QString problem;;) {
        QDialog dialog(QApplication::activeWindow());
        dialog.setWindowTitle(ApplicationTitle());
        auto* layout = new QFormLayout(&dialog);
        auto* intro = new QLabel(QStringLiteral("这个安装目录还没有账户。请为管理员 %1 设定口令：").arg(name), &dialog);
        intro->setWordWrap(true);
        layout->addRow(intro);
        if (!problem.isEmpty()) layout->addRow(new QLabel(problem, &dialog));
        auto* first = new QLineEdit(&dialog);
        auto* again = new QLineEdit(&dialog);
        for (QLineEdit* field : {first, again}) {
            field->setEchoMode(QLineEdit::Password);
            field->setMaxLength(19);
        }
        first->setAccessibleName(QStringLiteral("口令"));
        again->setAccessibleName(QStringLiteral("再输入一次"));
        layout->addRow(QStringLiteral("口令："), first);
        layout->addRow(QStringLiteral("再输入一次："), again);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        layout->addRow(buttons);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        if (first->text().isEmpty()) {
            problem = QStringLiteral("口令不能为空。");
        } else if (first->text() != again->text()) {
            problem = QStringLiteral("两次输入的口令不同。");
        } else {
            return first->text();
        }
    }
}

class QtPlatform : public Platform {
public:
    void Message(const QString& text) override { CentredBox(QMessageBox::NoIcon, text).exec(); }
    void Error(const QString& text) override { CentredBox(QMessageBox::Critical, text).exec(); }
    std::optional<QString> OpenFileName(const QString& start) override {
        return AskFileName(QFileDialog::AcceptOpen, start);
    }
    std::optional<QString> SaveFileName(const QString& start) override {
        return AskFileName(QFileDialog::AcceptSave, start);
    }
    std::optional<QString> FirstPassword(const QString& name) override { return AskFirstPassword(name); }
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

void Platform::Install(Platform* platform) { installed = platform; }

QString TitleFromFileName(const QString& fileName) {
    const QString name = fileName.left(fileName.indexOf(QLatin1Char('.')));  // all of it when there is no "."
    return name.left(1) + name.mid(1).toLower();
}

QString ApplicationTitle() { return TitleFromFileName(QFileInfo(QCoreApplication::applicationFilePath()).fileName()); }

void ShowMessage(const QString& text) { Platform::Current().Message(text); }

bool TFileDialog::Execute() {
    Platform& platform = Platform::Current();
    const std::optional<QString> chosen =
        kind_ == Kind::Open ? platform.OpenFileName(FileName) : platform.SaveFileName(FileName);
    if (!chosen) return false;
    FileName = *chosen;
    return true;
}
