// The window's file commands as a user runs them, timed: the main window is
// built on an installation, 文件加密 or 文件解密 is chosen, the dialogs are
// answered with the two names, and the time from the save dialog closing to
// the message box is printed in seconds. The job runs off the GUI thread under
// its progress window, exactly as in the program.
//
//   window_bench INSTALLATION encrypt|decrypt FROM TO
//
// Run it as a whole process to see its peak memory (bench/window.sh does).

#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstring>
#include <optional>

#include "Platform.h"
#include "Process.h"
#include "Program.h"
#include "Startup.h"
#include "Unit1.h"

namespace {

// Answers the two dialogs with the names given, and keeps the message.
class AnsweringPlatform : public Platform {
public:
    AnsweringPlatform(QString from, QString to) : from_(std::move(from)), to_(std::move(to)) {}
    void Message(const QString& text) override {
        message = text;
        elapsed = clock.elapsed();
    }
    void Error(const QString& text) override { Message(text); }
    bool Ask(const QString&) override { return true; }  // the destination named is meant, as a later run's is
    std::optional<QString> OpenFileName(const QString&) override { return from_; }
    std::optional<QString> SaveFileName(const QString&) override {
        clock.start();  // the save dialog closes: the job begins
        return to_;
    }
    std::optional<QString> FolderName(const QString&) override { return std::nullopt; }
    std::optional<QString> FirstPassword(const QString&) override { return std::nullopt; }
    bool KeptRecoveryKey(const QString&, const QString&) override { return false; }
    std::optional<QString> TypedRecoveryKey(const QString&) override { return std::nullopt; }
    std::optional<QString> ChosenAccount(const QStringList&, const QString&) override { return std::nullopt; }
    std::optional<QString> NewPassword(const QString&, const QString&) override { return std::nullopt; }
    std::optional<int> Choose(const QString&, const QStringList&) override { return std::nullopt; }
    bool OpenInProgram(const QString&) override { return false; }

    QString message;
    QElapsedTimer clock;
    qint64 elapsed = -1;

private:
    QString from_, to_;
};

}  // namespace

int main(int argc, char* argv[]) {
    xiuling::HardenProcess();
    if (argc != 5 || (std::strcmp(argv[2], "encrypt") != 0 && std::strcmp(argv[2], "decrypt") != 0)) {
        std::fprintf(stderr, "usage: window_bench INSTALLATION encrypt|decrypt FROM TO\n");
        return 2;
    }
    int toolkitArgc = 1;
    QApplication app(toolkitArgc, argv);
    QString error;
    const std::optional<Installation> installation = Startup::Open(QString::fromLocal8Bit(argv[1]), &error);
    if (!installation) {
        std::fprintf(stderr, "window_bench: %s\n", error.toUtf8().constData());
        return 1;
    }
    AnsweringPlatform platform(QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));
    Platform::Install(&platform);
    TForm1 form(*installation);
    form.show();
    QApplication::processEvents();
    (std::strcmp(argv[2], "encrypt") == 0 ? form.N6 : form.N7)->trigger();
    Platform::Install(nullptr);
    const bool ok = platform.message == QStringLiteral("加密成功") || platform.message == QStringLiteral("解密成功");
    if (!ok) {
        std::fprintf(stderr, "window_bench: %s\n", platform.message.toUtf8().constData());
        return 1;
    }
    std::printf("%.3f\n", static_cast<double>(platform.elapsed) / 1000);
    return 0;
}
