#include <QApplication>

#include "Process.h"
#include "Program.h"

int main(int argc, char* argv[]) {
    HardenProcess();
    QApplication app(argc, argv);
    LoadToolkitTranslations();
    return RunProgram(QCoreApplication::applicationDirPath());
}
