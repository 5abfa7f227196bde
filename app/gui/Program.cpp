#include "Program.h"

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

#include <cerrno>

#include "Installation.h"
#include "Platform.h"
#include "Startup.h"
#include "Unit1.h"

void LoadToolkitTranslations() {
    static QTranslator translator;
    if (translator.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&translator);
}

int RunProgram(const QString& folder) {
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
            const QString where = QDir::toNativeSeparators(installation->folder);
            Platform::Current().Error(ErrorBoxText(
                locked == EWOULDBLOCK ? QStringLiteral("安装目录 %1 已有一个窗口在使用，请先关闭它").arg(where)
                                      : QStringLiteral("无法锁定安装目录 %1：%2").arg(where, SystemErrorText(locked))));
            return 1;
        }
        TForm1 Form1(*installation);
        // Without its user file the window would encrypt under the wrong key: refuse instead.
        if (const std::optional<QString> problem = Startup::AccountsProblem(*installation, Form1.StartupRead())) {
            Platform::Current().Error(ErrorBoxText(*problem));
            return 1;
        }
        Form1.show();
        QApplication::exec();
    } catch (const ELibraryError& e) {
        Platform::Current().Error(ErrorBoxText(e.Message()));
    } catch (...) {
        Platform::Current().Error(QString());  // not the toolkit's kind of error: no text of its own
    }
    return 0;
}
