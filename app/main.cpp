/*
 * Finds the installation folder once the toolkit is up, so that a failure can be shown in a box,
 * then runs the program.
 */
#include <QApplication>

#include "Installation.h"
#include "Platform.h"
#include "Process.h"
#include "Program.h"

int main(int argc, char* argv[]) {
    HardenProcess();
    QApplication app(argc, argv);
    LoadToolkitTranslations();
    QString error;
    const std::optional<QString> folder = Installation::Locate(&error);
    if (!folder) {
        Platform::Current().Error(ErrorBoxText(error));
        return 1;
    }
    return RunProgram(*folder);
}
