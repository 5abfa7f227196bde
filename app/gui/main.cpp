#include <QApplication>

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>
#include <cstring>

#include "Installation.h"
#include "Platform.h"
#include "Process.h"
#include "Program.h"

// xiuling [FILE…]: the files go to the window (Unit1.h, OpenFiles); every
// argument is a file, as a file manager passes them ("--" may come first).
// The toolkit sees none of them, so that no file is taken for one of its options.
int main(int argc, char* argv[]) {
    xiuling::HardenProcess();
    int toolkitArgc = 1;
    QApplication app(toolkitArgc, argv);
    QStringList files;
    for (int i = 1; i < argc; ++i) {
        if (i == 1 && std::strcmp(argv[i], "--") == 0) continue;
        files << QFileInfo(QFile::decodeName(argv[i])).absoluteFilePath();  // a running window has its own folder
    }
    LoadToolkitTranslations();
    QString error;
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
    return RunProgram(*folder, files);
}
