/*
 * Runs the window on one installation: the settings are loaded, the key is published in BaseKey,
 * then the form is built and the event loop entered. Only a failed load returns 1; exceptions
 * caught here are shown and still return 0.
 */
#include "Program.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "Installation.h"
#include "Platform.h"
#include "Unit1.h"

void LoadToolkitTranslations() {
    // Static because installTranslator keeps a pointer to it after this function returns.
    static QTranslator translator;
    if (translator.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&translator);
}

int RunProgram(const QString& folder) {
    try {
        QString error;
        const std::optional<Installation> installation = Installation::Load(folder, &error);
        if (!installation) {
            Platform::Current().Error(ErrorBoxText(error));
            return 1;
        }
        // Must precede the form, whose constructor already reads the user file.
        CopyText(BaseKey, sizeof BaseKey, installation->defaultBaseKey.constData());
        TForm1 Form1(*installation);
        Form1.show();
        QApplication::exec();
    } catch (const ELibraryError& e) {
        Platform::Current().Error(ErrorBoxText(e.Message()));
    } catch (...) {
        Platform::Current().Error(QString());  // not the toolkit's kind of error: no text of its own
    }
    return 0;
}
