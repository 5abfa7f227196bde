#include <QApplication>

#include <QFile>
#include <QStringList>

#include <cstdio>

#include "Installation.h"
#include "Platform.h"
#include "Process.h"
#include "Program.h"

// xiuling [--encrypt | --decrypt] [--] [FILE…]: the files go to the window
// (Unit1.h, OpenFiles) for what the option says, or else by their first
// bytes. Past the options every argument is a file, as a file manager passes
// them; an option unknown here is refused, status 2. The toolkit
// sees none of them, so that no file is taken for one of its options.
int main(int argc, char* argv[]) {
    xiuling::HardenProcess();
    int toolkitArgc = 1;
    QApplication app(toolkitArgc, argv);
    LoadToolkitTranslations();
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QFile::decodeName(argv[i]);
    QString error;
    const std::optional<StartRequest> request = ParseStartArguments(arguments, &error);
    if (!request) {
        std::fprintf(stderr, "xiuling: %s\n", error.toUtf8().constData());
        Platform::Current().Error(ErrorBoxText(error));
        return 2;
    }
    bool prepared = false;
    const std::optional<QString> folder = Installation::FindOrPrepare(&error, &prepared);
    if (!folder) {
        Platform::Current().Error(ErrorBoxText(error));
        return 1;
    }
    if (prepared) {
        Installation made;
        made.folder = *folder;
        std::fprintf(stderr, "xiuling: %s\n", made.PreparedNotice().toUtf8().constData());
    }
    return RunProgram(*folder, request->files, request->action);
}
