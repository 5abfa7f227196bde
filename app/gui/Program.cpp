#include "Program.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTimer>
#include <QTranslator>

#include <cerrno>

#include "Installation.h"
#include "Platform.h"
#include "Startup.h"
#include "Unit1.h"
#include "WindowLink.h"

void LoadToolkitTranslations() {
    static QTranslator translator;
    if (translator.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&translator);
}

namespace {

constexpr int kFilesNamed = 20;  // in a box; the rest are counted

// The files named one to a line, as many as a box holds.
QString NamedFiles(const QStringList& files) {
    QStringList lines;
    for (qsizetype i = 0; i < files.size() && i < kFilesNamed; ++i) lines << DisplayName(QFile::encodeName(files[i]));
    if (files.size() > kFilesNamed) lines << QStringLiteral("……另有 %1 个未列出").arg(files.size() - kFilesNamed);
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

std::optional<StartRequest> ParseStartArguments(const QStringList& arguments, QString* error) {
    StartRequest request;
    bool chosen = false;
    qsizetype i = 0;
    for (; i < arguments.size() && arguments[i].startsWith(QLatin1String("--")); ++i) {
        const QString& option = arguments[i];
        if (option == QLatin1String("--")) {
            ++i;
            break;
        }
        HandedAction action;
        if (option == QLatin1String("--encrypt")) {
            action = HandedAction::Encrypt;
        } else if (option == QLatin1String("--decrypt")) {
            action = HandedAction::Decrypt;
        } else {
            *error = QStringLiteral("无法识别的选项 %1（用法：xiuling [--encrypt | --decrypt] [--] [文件…]）")
                         .arg(DisplayName(QFile::encodeName(option)));
            return std::nullopt;
        }
        if (chosen && action != request.action) {
            *error = QStringLiteral("--encrypt 和 --decrypt 只能给一个");
            return std::nullopt;
        }
        request.action = action;
        chosen = true;
    }
    for (; i < arguments.size(); ++i) request.files << QFileInfo(arguments[i]).absoluteFilePath();
    return request;
}

int RunProgram(const QString& folder, const QStringList& files, HandedAction action) {
    try {
        QString error, told;
        const std::optional<Installation> installation = Startup::Open(folder, &error, &told);
        if (!installation) {
            Platform::Current().Error(ErrorBoxText(error));
            return 1;
        }
        // A second window would keep its own copy of the accounts and undo the first one's changes.
        InstallationLock lock;
        if (const int locked = lock.Acquire(installation->folder); locked != 0) {
            const QString where = DisplayName(QFile::encodeName(installation->folder));
            if (locked != EWOULDBLOCK) {
                Platform::Current().Error(
                    ErrorBoxText(QStringLiteral("无法锁定安装目录 %1：%2").arg(where, SystemErrorText(locked))));
                return 1;
            }
            // The window already there takes the files, or only comes to the front.
            QString why;
            if (TWindowLink::Send(installation->folder, files, action, &why)) return 0;
            Platform::Current().Error(
                files.isEmpty()
                    ? ErrorBoxText(QStringLiteral("安装目录 %1 已有一个窗口在使用，未能把它带到前面：%2").arg(where, why))
                    : QStringLiteral("以下文件未打开：\n%1\n安装目录 %2 已有一个窗口在使用，未能把文件交给它：%3")
                          .arg(NamedFiles(files), where, ErrorBoxText(why)));
            return 1;
        }
        // Listening from the moment the installation is ours: a second start hands its files over even now.
        TWindowLink link;
        QString deaf;
        const bool listening = link.Listen(installation->folder, &deaf);
        TForm1 Form1(*installation);
        // No account yet: the first one, before anything else. Without it nothing could be sealed. An
        // installation that had accounts has lost its user file: a first use would make a new base key.
        if (Form1.StartupRead().Missing() && !installation->HadAccounts() && !Form1.AskFirstAccount()) {
            link.Close();
            return 0;
        }
        // Lost or damaged where there were accounts: rebuilt with the recovery key, if the person wants it.
        if (!Form1.StartupRead().Loaded()) Form1.AskRebuild();
        // Without its user file the window would encrypt under the wrong key: refuse instead.
        if (const std::optional<QString> problem = Startup::AccountsProblem(*installation, Form1.StartupRead())) {
            link.Close();  // a start waiting on it hears no, rather than a yes from a window that never opens
            Platform::Current().Error(ErrorBoxText(*problem));
            return 1;
        }
        Form1.KeepCheck();
        // Queued at once: once the sender is told, the files are the window's to open or to tell.
        QObject::connect(&link, &TWindowLink::filesReceived, &Form1,
                         [&Form1](const QStringList& sent, HandedAction forWhat) { Form1.HandOver(sent, forWhat); });
        Form1.BeforeExit = [&link] { link.Close(); };  // 退出 leaves no socket behind
        Form1.show();
        if (!told.isEmpty()) QTimer::singleShot(0, &Form1, [told] { ShowMessage(told); });
        if (!listening) {
            QTimer::singleShot(0, &Form1, [deaf] {
                Platform::Current().Error(
                    ErrorBoxText(QStringLiteral("之后在文件管理器或命令行中打开的文件不会交给此窗口：%1").arg(deaf)));
            });
        }
        // What a killed window left open for editing, before anything new is opened.
        QTimer::singleShot(0, &Form1, [&Form1] { RunHandler([&] { Form1.TakeLeftEdits(); }); });
        if (!files.isEmpty())
            QTimer::singleShot(0, &Form1, [&Form1, &files, action] { Form1.OpenFiles(files, action); });
        QApplication::exec();
        link.Close();               // no more files are taken...
        Form1.TellUnopenedFiles();  // ...and any taken after the window closed are told
    } catch (const ELibraryError& e) {
        Platform::Current().Error(ErrorBoxText(e.Message()));
    } catch (...) {
        Platform::Current().Error(QString());  // not the toolkit's kind of error: no text of its own
    }
    return 0;
}
