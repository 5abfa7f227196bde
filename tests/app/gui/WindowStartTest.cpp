#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "Events.h"
#include "FormFixture.h"
#include "Program.h"
#include "SettingsFixture.h"
#include "WindowLink.h"

using namespace testing_support;

namespace {

// The command line: --encrypt or --decrypt first, then the files, made absolute;
// "--" ends the options, and so does the first file.
TEST(StartArgumentsTest, AnActionComesFirstAndEveryOtherArgumentIsAFile) {
    const QString here = QDir::currentPath() + QLatin1Char('/');
    using A = HandedAction;
    const struct {
        QStringList arguments;
        std::optional<HandedAction> action;  // nothing: refused
        QStringList files;
    } cases[] = {
        {{}, A::ByContent, {}},
        {{"a", "/b"}, A::ByContent, {here + "a", "/b"}},
        {{"--encrypt", "a"}, A::Encrypt, {here + "a"}},
        {{"--decrypt", "--encrypt"}, std::nullopt, {}},
        {{"--decrypt", "--decrypt", "--", "--encrypt", "-x"}, A::Decrypt, {here + "--encrypt", here + "-x"}},
        {{"--", "--decrypt"}, A::ByContent, {here + "--decrypt"}},
        {{"a", "--decrypt", "--"}, A::ByContent, {here + "a", here + "--decrypt", here + "--"}},
        {{"-x", "-"}, A::ByContent, {here + "-x", here + "-"}},
        {{"--bogus", "a"}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        QString error;
        const std::optional<StartRequest> request = ParseStartArguments(c.arguments, &error);
        ASSERT_EQ(request.has_value(), c.action.has_value()) << error.toStdString();
        if (!request) {
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        EXPECT_EQ(request->action, *c.action);
        EXPECT_EQ(request->files, c.files);
    }
    QString error;
    ParseStartArguments({"--bogus"}, &error);
    EXPECT_EQ(error, "无法识别的选项 --bogus（用法：xiuling [--encrypt | --decrypt] [--] [文件…]）");
}

TEST(InstallationTest, StartingWithoutSettingsSaysSoAndWritesNothing) {
    TempDir dir;
    ScriptedPlatform platform;
    EXPECT_EQ(RunProgram(QString::fromStdString(dir.path())), 1);
    ASSERT_EQ(platform.errors.size(), 1u);
    EXPECT_TRUE(platform.errors[0].contains(QString::fromStdString(dir / "xiuling.ini")));
    EXPECT_TRUE(dir.Entries().empty());
}

// The window refuses to start on a user file its settings cannot open, since it
// would encrypt under the default key; nothing is written.
TEST(InstallationTest, StartingWithAUserFileThatCannotBeReadSaysWhyAndWritesNothing) {
    TempDir dir;
    const Installation inst = SettingsIn(dir);
    {  // missing: an installation without accounts asks for the first one, and ends where the person gives up
        const auto before = dir.Entries();
        ScriptedPlatform platform;
        EXPECT_EQ(RunProgram(inst.folder), 0);
        EXPECT_EQ(platform.firstPasswordAsked, std::vector<QString>{"Admin"});
        EXPECT_TRUE(platform.errors.empty());
        EXPECT_EQ(dir.Entries(), before);
    }
    const struct {
        const char* what;
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"empty", "", "文件不完整（为空、被截断或多出了内容）"},
        {"foreign", std::string(500, 'z'), "不是本程序加密的文件，或文件头已损坏"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(dir / "User.db", c.bytes);
        const auto before = dir.Entries();
        ScriptedPlatform platform;
        EXPECT_EQ(RunProgram(inst.folder), 1);
        EXPECT_EQ(platform.errors, std::vector<QString>{QString::fromStdString("无法读取用户文件 " + (dir / "User.db") +
                                                                               "：" + c.reason + "。")});
        EXPECT_EQ(dir.Entries(), before);
    }
}

// Settings others may write are refused by the window too, in the error box, before anything is written.
TEST(InstallationTest, TheWindowRefusesSettingsOthersMayWrite) {
    TempDir dir;
    const Installation inst = SettingsIn(dir);
    ASSERT_EQ(chmod((dir / "xiuling.ini").c_str(), 0620), 0);
    const auto before = dir.Entries();
    ScriptedPlatform platform;
    EXPECT_EQ(RunProgram(inst.folder), 1);
    EXPECT_EQ(platform.errors,
              std::vector<QString>{QString::fromStdString(
                  dir / "xiuling.ini" +
                  " 可被其他用户写入（权限 0620），不能使用：请去掉组和其他用户的写权限（chmod go-w）。")});
    EXPECT_EQ(dir.Entries(), before);
}

class OneWindowTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        WriteUsers({{"Admin", "123", 3}});
    }
};

// Two windows would each keep a copy of the accounts and undo each other's
// changes. A second start that cannot reach the first one names the files it
// did not open, and writes nothing.
TEST_F(OneWindowTest, ASecondStartThatCannotReachTheWindowNamesTheFilesNotOpened) {
    InstallationLock first;  // a window that does not listen
    ASSERT_EQ(first.Acquire(installation.folder), 0);
    const auto before = dir.Entries();
    EXPECT_EQ(RunProgram(installation.folder, {QString::fromStdString(dir / "a.txt"), "/b"}, HandedAction::Encrypt), 1);
    EXPECT_EQ(platform.errors, std::vector<QString>{QString::fromStdString(
                                   "以下文件未打开：\n" + (dir / "a.txt") + "\n/b\n安装目录 " + dir.path() +
                                   " 已有一个窗口在使用，未能把文件交给它：它没有在接收文件。")});
    EXPECT_EQ(dir.Entries(), before);
}

// A second start hands over what it was given, and what for, through the real
// program's command line; without files it brings the window to the front.
TEST_F(OneWindowTest, ASecondStartHandsItsFilesAndActionToTheWindow) {
    InstallationLock first;
    ASSERT_EQ(first.Acquire(installation.folder), 0);
    TWindowLink link;
    ASSERT_TRUE(link.Listen(installation.folder));
    std::vector<std::pair<QStringList, HandedAction>> heard;
    QObject::connect(&link, &TWindowLink::filesReceived,
                     [&](const QStringList& files, HandedAction action) { heard.emplace_back(files, action); });
    const auto start = [&](const std::vector<std::string>& arguments) {
        std::atomic<bool> ended{false};
        CommandResult second{};
        std::thread run([&] {
            std::vector<std::string> argv{XIULING_GUI_PATH};
            argv.insert(argv.end(), arguments.begin(), arguments.end());
            second = RunCommand(argv, "",
                                [&] {
                                    if (chdir(dir.path().c_str()) != 0) _exit(97);
                                },
                                {{"XIULING_HOME", dir.path()}, {"QT_QPA_PLATFORM", "offscreen"}});
            ended = true;
        });
        ProcessEventsUntil([&] { return ended.load(); });
        run.join();
        return second;
    };
    const CommandResult named = start({"--decrypt", "--", "-odd"});
    EXPECT_EQ(named.status, 0) << named.err;
    const CommandResult bare = start({});
    EXPECT_EQ(bare.status, 0) << bare.err;
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].first, QStringList{QString::fromStdString(dir / "-odd")});
    EXPECT_EQ(heard[0].second, HandedAction::Decrypt);
    EXPECT_EQ(heard[1].first, QStringList{});
}

// The window started by the program comes to the front when the program is started again without files.
TEST_F(OneWindowTest, ASecondStartWithoutFilesBringsTheWindowToTheFront) {
    std::atomic<bool> ended{false};
    CommandResult second{-1, {}, {}};
    bool minimized = false, raised = false;
    std::thread start;
    QTimer::singleShot(0, [&] {
        TForm1* window = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* form = qobject_cast<TForm1*>(widget)) window = form;
        if (window != nullptr) {
            window->showMinimized();
            minimized = window->isMinimized();
            start = std::thread([&] {
                second = RunCommand({XIULING_GUI_PATH}, "", {},
                                    {{"XIULING_HOME", dir.path()}, {"QT_QPA_PLATFORM", "offscreen"}});
                ended = true;
            });
            ProcessEventsUntil([&] { return ended && !window->isMinimized(); });
            raised = !window->isMinimized();
        }
        QApplication::quit();
    });
    EXPECT_EQ(RunProgram(installation.folder), 0);
    if (start.joinable()) start.join();
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(minimized);
    EXPECT_TRUE(raised);
    EXPECT_TRUE(platform.errors.empty());
}

// A window that cannot listen for second starts says so once, and works on.
TEST_F(OneWindowTest, AWindowThatCannotListenSaysSoAndWorksOn) {
    const KeptEnvironment runtime("XDG_RUNTIME_DIR");
    runtime.Set(nullptr);
    ASSERT_EQ(mkdir((dir / ".xiuling-window").c_str(), 0700), 0);  // a folder where the socket would go
    WriteFile(dir / ".xiuling-window/kept", "");
    QTimer::singleShot(0, [] { QTimer::singleShot(0, &QApplication::quit); });  // once the window's first turn is done
    EXPECT_EQ(RunProgram(installation.folder), 0);
    EXPECT_EQ(
        platform.errors,
        std::vector<QString>{QString::fromStdString("之后在文件管理器或命令行中打开的文件不会交给此窗口：无法在 " +
                                                    dir.path() + " 建立本地套接字：这是一个目录。")});
}

TEST_F(OneWindowTest, AWindowHoldsTheLockWhileItRunsAndLetsGoWhenItEnds) {
    int whileRunning = -1;
    QTimer::singleShot(0, [&] {
        InstallationLock other;
        whileRunning = other.Acquire(installation.folder);
        QApplication::quit();
    });
    EXPECT_EQ(RunProgram(installation.folder), 0);
    EXPECT_EQ(whileRunning, EWOULDBLOCK);
    InstallationLock after;
    EXPECT_EQ(after.Acquire(installation.folder), 0);
    EXPECT_TRUE(platform.errors.empty());
}

TEST_F(OneWindowTest, TheLockOfAProcessThatDiedIsTakenOver) {
    const int status = RunInChild([&] {
        InstallationLock held;
        if (held.Acquire(installation.folder) != 0) return 1;
        raise(SIGKILL);
        return 2;
    });
    EXPECT_EQ(status, 128 + SIGKILL);
    InstallationLock next;
    EXPECT_EQ(next.Acquire(installation.folder), 0);
}

}  // namespace
