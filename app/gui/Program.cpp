#include "Program.h"

#include <QApplication>
#include <QDir>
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

int RunProgram(const QString& folder, const QStringList& files) {
    try {
        QString error;
        const std::optional<Installation> installation = Startup::Open(folder, &error);
        if (!installation) {
            Platform::Current().Error(ErrorBoxText(error));
            return 1;
        }
        // A second window would keep its own copy of the accounts and undo the first one's changes.
        InstallationLock lock;
        if (const int locked = lock.Acquire(installation->folder); locked != 0) {
            // Files named to a second start go to the window already there.
            if (locked == EWOULDBLOCK && !files.isEmpty() && TWindowLink::Send(installation->folder, files)) return 0;
            const QString where = QDir::toNativeSeparators(installation->folder);
            Platform::Current().Error(ErrorBoxText(
                locked == EWOULDBLOCK ? QStringLiteral("安装目录 %1 已有一个窗口在使用，请先关闭它").arg(where)
                                      : QStringLiteral("无法锁定安装目录 %1：%2").arg(where, SystemErrorText(locked))));
            return 1;
        }
        // Listening from the moment the installation is ours: a second start hands its files over even now.
        TWindowLink link;
        link.Listen(installation->folder);  // without it a second start just says the installation is in use
        TForm1 Form1(*installation);
        // Without its user file the window would encrypt under the wrong key: refuse instead.
        if (const std::optional<QString> problem = Startup::AccountsProblem(*installation, Form1.StartupRead())) {
            Platform::Current().Error(ErrorBoxText(*problem));
            return 1;
        }
        QObject::connect(&link, &TWindowLink::filesReceived, &Form1, [&Form1](const QStringList& sent) {
            QTimer::singleShot(0, &Form1, [&Form1, sent] { Form1.OpenFiles(sent); });
        });
        Form1.show();
        if (!files.isEmpty()) QTimer::singleShot(0, &Form1, [&Form1, &files] { Form1.OpenFiles(files); });
        QApplication::exec();
    } catch (const ELibraryError& e) {
        Platform::Current().Error(ErrorBoxText(e.Message()));
    } catch (...) {
        Platform::Current().Error(QString());  // not the toolkit's kind of error: no text of its own
    }
    return 0;
}
