// Shows the real window on the X server it is given (Xvfb in make-screenshots.sh),
// brings it into each state a user meets and saves what the screen shows:
//   screens OUTPUT_FOLDER [--dark]
// --dark: under the Fusion style's dark palette, as a desktop's dark mode gives
// it, into NAME-dark.png.

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "DarkPalette.h"
#include "Installation.h"
#include "Platform.h"
#include "Program.h"
#include "ProgressWindow.h"
#include "StreamTesting.h"
#include "Unit1.h"

namespace {

// Lets the window be drawn and the X server catch up.
void Settle(int ms = 300) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool Save(const QRect& area, const QString& path) {
    const bool ok =
        QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

// Shows nothing: the setting-up steps' messages are not pictured. The file
// dialogs answer what they are set to, else nothing.
class Quiet : public Platform {
public:
    void Message(const QString&) override {}
    void Error(const QString&) override {}
    std::optional<QString> OpenFileName(const QString&) override { return open; }
    std::optional<QString> SaveFileName(const QString&) override { return save; }
    bool Ask(const QString&) override { return true; }
    std::optional<QString> FolderName(const QString&) override { return std::nullopt; }
    std::optional<QString> FirstPassword(const QString&) override { return std::nullopt; }
    bool KeptRecoveryKey(const QString&, const QString&) override { return false; }
    std::optional<QString> TypedRecoveryKey(const QString&) override { return std::nullopt; }
    std::optional<QString> ChosenAccount(const QStringList&, const QString&) override { return std::nullopt; }
    std::optional<QString> NewPassword(const QString&, const QString&) override { return std::nullopt; }
    std::optional<int> Choose(const QString&, const QStringList&) override { return std::nullopt; }
    bool OpenInProgram(const QString&) override { return false; }
    std::optional<QString> open, save;
};

// A job slow enough to be pictured half-way.
void SlowBatch(std::uint64_t) {
    const timespec pause{0, 8000000};
    nanosleep(&pause, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    LoadToolkitTranslations();
    const bool dark = argc == 3 && std::strcmp(argv[2], "--dark") == 0;
    if (argc != 2 && !dark) {
        std::fprintf(stderr, "usage: screens OUTPUT_FOLDER [--dark]\n");
        return 2;
    }
    if (dark) {
        QApplication::setStyle(QStringLiteral("Fusion"));
        QApplication::setPalette(DarkPalette());
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    const auto picture = [&](const char* name) {
        return out.filePath(QString::fromLatin1(name) + (dark ? QStringLiteral("-dark.png") : QStringLiteral(".png")));
    };

    // A small installation of its own: Admin and one more account.
    QTemporaryDir folder;
    Installation inst;
    inst.folder = folder.path();
    inst.defaultBaseKey = "ScreenshotInstallationKey0123456789abcd";
    if (!inst.SaveSettings()) return 1;
    {
        TUserStore store(QFile::encodeName(inst.UserFilePath()).toStdString(), inst.defaultBaseKey.constData());
        if (!store.MakeFirstAccount("Admin", "123", "ScreenshotInstallationBaseKey0123456789").Written() ||
            !store.LogIn("Admin", "123") || !store.AddUser("张三", "zhangsan", 1))
            return 1;
    }

    Quiet quiet;
    Platform::Install(&quiet);
    TForm1 form(inst);
    form.show();
    Settle(600);
    bool ok = Save(form.frameGeometry(), picture("window"));

    form.N3->trigger();
    form.Edit1->setText(QStringLiteral("Admin"));
    form.Edit2->setText(QStringLiteral("123"));
    Settle();
    ok &= Save(form.frameGeometry(), picture("login"));

    form.Button1->click();
    form.N2->trigger();
    form.ListView1->setCurrentItem(form.ListView1->topLevelItem(1));
    emit form.ListView1->itemClicked(form.ListView1->topLevelItem(1), 0);
    Settle();
    ok &= Save(form.frameGeometry(), picture("users"));

    form.N9->trigger();
    Settle();
    ok &= Save(form.frameGeometry(), picture("about"));

    form.N10->trigger();
    Settle();
    ok &= Save(form.frameGeometry(), picture("help"));

    // The progress window of a job, pictured half-way.
    form.HidePanels();
    const QString plain = folder.filePath(QStringLiteral("报告.pdf"));
    QFile file(plain);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64{1} << 30)) return 1;
    file.close();
    quiet.open = plain;
    quiet.save = plain + QStringLiteral(".xiuling");
    xiuling::SetBatchHookForTesting(SlowBatch);
    form.FileTuning.threads = 1;
    QTimer::singleShot(900, [&] {
        const QWidget* progress = form.findChild<TProgressWindow*>();
        ok &= progress != nullptr && progress->isVisible() &&
              Save(form.frameGeometry().united(progress->frameGeometry()), picture("progress"));
    });
    form.N6->trigger();
    xiuling::SetBatchHookForTesting(nullptr);

    // A real message box, pictured while it waits for its OK.
    Platform::Install(nullptr);
    QTimer::singleShot(600, [&] {
        QWidget* box = QApplication::activeModalWidget();
        const QRect area = box ? form.frameGeometry().united(box->frameGeometry()) : form.frameGeometry();
        ok &= box != nullptr && Save(area, picture("message"));
        if (box) box->close();
    });
    ShowMessage(QStringLiteral("加密成功"));
    return ok ? 0 : 1;
}
