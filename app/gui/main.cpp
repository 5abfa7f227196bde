#include <QApplication>

#include <cstdio>

#include "Installation.h"
#include "Platform.h"
#include "Process.h"
#include "Program.h"

int main(int argc, char* argv[]) {
    xiuling::HardenProcess();
    QApplication app(argc, argv);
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
    return RunProgram(*folder);
}
