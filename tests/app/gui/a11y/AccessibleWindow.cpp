// The window the screen-reader test reads (AccessibilityTest.cpp): the real
// TForm1 on the X server it is given, with its accessibility bridge on, over an
// installation of its own (Admin 123, 张三). Each line on standard input names
// a state to bring it into; once there it answers "ready STATE" on standard
// output:
//   start      nothing shown but the picture and the menu
//   login      the login panel
//   users      logged in as Admin, the user management panel
//   about      the about panel
//   help       the help panel
//   progress   a file being encrypted, its progress window on the screen past 0%
//   quit       ends (a job under way is cancelled first)

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <string>

#include <unistd.h>

#include "Installation.h"
#include "ProgressWindow.h"
#include "ScriptedPlatform.h"
#include "StreamTesting.h"
#include "Unit1.h"

namespace {

void Answer(const std::string& state) {
    std::printf("ready %s\n", state.c_str());
    std::fflush(stdout);
}

// Slow enough for the progress window to be read long before its end (1 GiB in half a minute at least).
void SlowBatch(std::uint64_t) {
    const timespec pause{0, 120000000};
    nanosleep(&pause, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QTemporaryDir folder;
    Installation inst;
    inst.folder = folder.path();
    inst.defaultBaseKey = "AccessibleWindowInstallationKey01234567";
    if (!inst.SaveSettings()) return 1;
    {
        TUserStore store(QFile::encodeName(inst.UserFilePath()).toStdString(), inst.defaultBaseKey.constData());
        if (!store.MakeFirstAccount("Admin", "123", "AccessibleWindowInstallationBaseKey0123").Written() ||
            !store.LogIn("Admin", "123") || !store.AddUser("张三", "zhangsan", 1))
            return 1;
    }

    ScriptedPlatform platform;
    TForm1 form(inst);
    form.FileTuning.threads = 1;
    form.show();

    const QString plain = folder.filePath(QStringLiteral("报告.pdf"));
    bool quitting = false;
    QTimer progressShown;
    QObject::connect(&progressShown, &QTimer::timeout, [&] {
        const TProgressWindow* window = form.findChild<TProgressWindow*>();
        if (window == nullptr || !window->isVisible() || window->Bar->text() == QLatin1String("0%")) return;
        progressShown.stop();
        Answer("progress");
    });

    std::string pending;  // what has come on standard input, up to a line's end
    const auto bringTo = [&](const std::string& state) {
        if (state == "quit") {
            quitting = true;
            if (TProgressWindow* window = form.findChild<TProgressWindow*>()) window->CancelButton->click();
            if (form.CurrentJob() == nullptr) QApplication::quit();
            return;
        }
        form.HidePanels();
        if (state == "login") {
            form.N3->trigger();
        } else if (state == "users") {
            form.N3->trigger();
            form.Edit1->setText(QStringLiteral("Admin"));
            form.Edit2->setText(QStringLiteral("123"));
            form.Button1->click();
            form.N2->trigger();
        } else if (state == "about") {
            form.N9->trigger();
        } else if (state == "help") {
            form.N10->trigger();
        } else if (state == "progress") {
            QFile file(plain);
            if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64{1} << 30)) return;
            file.close();
            platform.ChooseFiles(plain, plain + QStringLiteral(".xiuling"));
            xiuling::SetBatchHookForTesting(SlowBatch);
            progressShown.start(50);
            // Runs until cancelled, in a loop of its own: this handler must return first.
            QTimer::singleShot(0, &form, [&] {
                form.N6->trigger();
                if (quitting) QApplication::quit();
            });
            return;
        } else if (state != "start") {
            return;
        }
        // Drawn and known to the bridge before the reader looks.
        QTimer::singleShot(200, [state] { Answer(state); });
    };
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char bytes[256];
        const ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
        if (got <= 0) {  // the reader is gone
            input.setEnabled(false);
            return bringTo("quit");
        }
        pending.append(bytes, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string state = pending.substr(0, end);
            pending.erase(0, end + 1);
            bringTo(state);
        }
    });
    return QApplication::exec();
}
