// The window's work on files: off the GUI thread under a progress window that
// can cancel it, and files handed to the window (named, dropped, or sent by a
// second start of the program).

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "AtomicFileTesting.h"
#include "Events.h"
#include "FormFixture.h"
#include "ProgressWindow.h"
#include "StreamTesting.h"
#include "WindowLink.h"

using namespace testing_support;

namespace {

// A worker stopped after its first batch of chunks until the test lets it go.
std::atomic<bool> gAtBatch{false}, gRelease{false};
std::atomic<int> gBatchPauseMs{0};
void HoldAfterFirstBatch(std::uint64_t) {
    gAtBatch = true;
    while (!gRelease) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
void SlowBatches(std::uint64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(gBatchPauseMs)); }
// The same, past a file's first batch only: a file of one batch goes through.
void HoldAfterSecondBatch(std::uint64_t offset) {
    if (offset > 0) HoldAfterFirstBatch(offset);
}

// The same at a moment of the writer's, once every chunk is written: how late a cancel can come.
std::atomic<int> gHeldStep{-1};
void HoldAtStep(xiuling::WriteStep step) {
    if (static_cast<int>(step) == gHeldStep) HoldAfterFirstBatch(0);
}

class WindowJobsTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        WriteUsers({{"Admin", "123", 3}});
        WriteFile(dir / "big", RandomBytes(16 << 20, 9));  // four batches of the stream
        Start();
        form->FileTuning.threads = 1;                    // one batch at a time, so a hook sees them in order
        QApplication::setQuitOnLastWindowClosed(false);  // a test closes the window and shows it again
        form->show();
    }
    void TearDown() override {
        xiuling::SetBatchHookForTesting(nullptr);
        xiuling::SetWriteStepHookForTesting(nullptr);
        gRelease = true;
        FormTest::TearDown();
    }
    TProgressWindow* Progress() const { return form->findChild<TProgressWindow*>(); }
    // `act` runs inside the job, on the GUI thread, once a worker has done its first batch (or its second).
    void DuringTheJob(const std::function<void()>& act, void (*hold)(std::uint64_t) = HoldAfterFirstBatch) {
        gAtBatch = false;
        gRelease = false;
        xiuling::SetBatchHookForTesting(hold);
        QTimer::singleShot(0, form.get(), [act] {
            ASSERT_TRUE(ProcessEventsUntil([] { return gAtBatch.load(); }));
            act();
            gRelease = true;
        });
    }
};

// Cancelled half-way by 取消, by Escape, or by closing the main window: the
// destination is exactly as it was, nothing is left beside it, no message is
// shown, and the window works on (or, closed, closes once the job has stopped).
TEST_F(WindowJobsTest, ACancelledJobLeavesTheDestinationAsItWas) {
    ASSERT_EQ(Encrypt(dir / "big", dir / "sealed"), "加密成功");
    WriteFile(dir / "old", "the old destination");
    const struct {
        const char* how;
        std::function<void(TForm1&, TProgressWindow&)> cancel;
    } ways[] = {
        {"取消", [](TForm1&, TProgressWindow& w) { w.CancelButton->click(); }},
        {"Escape",
         [](TForm1&, TProgressWindow& w) {
             QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QApplication::sendEvent(&w, &escape);
         }},
        {"closing the main window", [](TForm1& f, TProgressWindow&) { f.close(); }},
    };
    for (const auto& way : ways) {
        for (QAction* command : {form->N6, form->N7}) {
            SCOPED_TRACE(std::string(way.how) + (command == form->N6 ? ", encrypting" : ", decrypting"));
            const auto before = dir.Entries();
            platform.messages.clear();
            DuringTheJob([&] {
                TProgressWindow* window = Progress();
                ASSERT_NE(window, nullptr);
                EXPECT_FALSE(form->MainMenu1->isEnabled());  // the menus wait for the job
                way.cancel(*form, *window);
            });
            EXPECT_EQ(Command(command, dir / (command == form->N6 ? "big" : "sealed"), dir / "old"), "");
            EXPECT_TRUE(platform.errors.empty());
            EXPECT_EQ(ReadFile(dir / "old"), "the old destination");
            EXPECT_EQ(dir.Entries(), before);
            EXPECT_EQ(form->CurrentJob(), nullptr);
            EXPECT_TRUE(form->MainMenu1->isEnabled());
            if (std::string(way.how) == "closing the main window") {
                EXPECT_TRUE(ProcessEventsUntil([&] { return !form->isVisible(); }));
                form->show();
            }
        }
    }
    xiuling::SetBatchHookForTesting(nullptr);
    EXPECT_EQ(Decrypt(dir / "sealed", dir / "old"), "解密成功");  // and the window works on
    EXPECT_EQ(ReadFile(dir / "old"), ReadFile(dir / "big"));
}

// Every chunk written, a cancel still holds until the destination takes the
// new content: on disk but unnamed, or under its hidden name. From then on the
// window says it is finishing and offers no 取消, and the job ends as it would have.
TEST_F(WindowJobsTest, ACancelHoldsUntilTheFileIsPutInPlace) {
    using xiuling::WriteStep;
    ASSERT_EQ(Encrypt(dir / "big", dir / "sealed"), "加密成功");
    const struct {
        WriteStep step;
        bool existing;  // the destination exists: replaced through a hidden name
        bool inTime;
    } moments[] = {
        {WriteStep::Flushed, false, true},
        {WriteStep::Flushed, true, true},
        {WriteStep::Named, true, true},
        {WriteStep::InPlace, true, false},
    };
    xiuling::SetWriteStepHookForTesting(HoldAtStep);
    for (const auto& moment : moments) {
        for (QAction* command : {form->N6, form->N7}) {
            SCOPED_TRACE(testing::Message()
                         << "step " << static_cast<int>(moment.step) << (moment.existing ? ", over a file" : "")
                         << (command == form->N6 ? ", encrypting" : ", decrypting"));
            std::remove((dir / "out").c_str());
            if (moment.existing) WriteFile(dir / "out", "the old destination");
            const auto before = dir.Entries();
            platform.messages.clear();
            gHeldStep = static_cast<int>(moment.step);
            bool hidden = false;
            QTimer::singleShot(0, form.get(), [&] {
                gAtBatch = false;
                gRelease = false;
                ASSERT_TRUE(ProcessEventsUntil([] { return gAtBatch.load(); }));
                TProgressWindow* window = Progress();
                ASSERT_NE(window, nullptr);
                window->CancelButton->click();
                hidden = window->CancelButton->isHidden();  // too late: no 取消 any more
                gRelease = true;
            });
            const std::string from = dir / (command == form->N6 ? "big" : "sealed");
            const QString said = Command(command, from, dir / "out");
            gHeldStep = -1;
            EXPECT_EQ(hidden, !moment.inTime);
            EXPECT_TRUE(platform.errors.empty());
            if (moment.inTime) {
                EXPECT_EQ(said, "");
                EXPECT_EQ(dir.Entries(), before);
                if (moment.existing) {
                    EXPECT_EQ(ReadFile(dir / "out"), "the old destination");
                }
            } else {
                EXPECT_EQ(said, command == form->N6 ? "加密成功" : "解密成功");
                if (command == form->N7) {
                    EXPECT_TRUE(ReadFile(dir / "out") == ReadFile(dir / "big"));
                }
            }
        }
    }
}

// The bar only ever grows, and ends at the whole length; the window is titled
// after its job and the file's name, its text names the file with its folder.
TEST_F(WindowJobsTest, ProgressReachesTheTotalAndNeverGoesBack) {
    gBatchPauseMs = 80;  // a job long enough for the window to show
    xiuling::SetBatchHookForTesting(SlowBatches);
    std::vector<std::pair<quint64, quint64>> shown;
    QString title, what;
    QTimer::singleShot(0, form.get(), [&] {
        ASSERT_NE(Progress(), nullptr);
        title = Progress()->windowTitle();
        what = Progress()->What->text();
        QObject::connect(Progress(), &TProgressWindow::progressShown,
                         [&](quint64 done, quint64 total) { shown.emplace_back(done, total); });
    });
    EXPECT_EQ(Encrypt(dir / "big", dir / "sealed"), "加密成功");
    ASSERT_GE(shown.size(), 2u);
    for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_LE(shown[i - 1].first, shown[i].first);
    EXPECT_EQ(shown.back(), std::make_pair(quint64{16} << 20, quint64{16} << 20));
    EXPECT_EQ(title, "正在加密 big");
    EXPECT_EQ(what, QString::fromStdString("正在加密 " + (dir / "big")));
}

TEST(ProgressWindowTest, TimeLeftIsInHoursAndMinutesBeyondAMinute) {
    const struct {
        double seconds;
        const char* said;
    } cases[] = {{0, "0 秒"},           {0.2, "1 秒"},         {59, "59 秒"},
                 {59.5, "1 分 0 秒"},   {200, "3 分 20 秒"},   {3599, "59 分 59 秒"},
                 {3600, "1 小时 0 分"}, {3901, "1 小时 6 分"}, {90000, "25 小时 0 分"}};
    for (const auto& c : cases) EXPECT_EQ(TimeLeftText(c.seconds), QString::fromUtf8(c.said)) << c.seconds;
}

// A screen whose scale makes the form large keeps it whole on the screen, moved in as little as it takes.
TEST(PlacementTest, TheWindowIsMovedOnToTheScreenAsLittleAsItTakes) {
    const QRect screen(0, 0, 1280, 800);
    const struct {
        QSize frame;
        QPoint wanted, placed;
    } cases[] = {
        {{475, 356}, {219, 115}, {219, 115}},  // at 1x it fits where the form puts it
        {{934, 700}, {438, 230}, {346, 100}},  // at 2x: moved left and up just enough
        {{1500, 900}, {438, 230}, {0, 0}},     // larger than the screen: its corner on it
        {{475, 356}, {-50, -20}, {0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(PlacedWithin(screen, c.frame, c.wanted), c.placed) << c.frame.width();
    EXPECT_EQ(PlacedWithin(QRect(1280, 24, 1280, 776), {934, 700}, {219, 115}), QPoint(1280, 100));  // a second screen
}

// Handed one file, the window seals it, asking only where to put it; a sealed
// one, known by its first bytes, is opened there when handed over for
// 文件解密 (a file manager's menu), and the same for a drop.
TEST_F(WindowJobsTest, AHandedFileIsSealedAndASealedOneOpenedForDecryption) {
    WriteFile(dir / "report.pdf", "a report");
    platform.saveAnswers = {QString::fromStdString(dir / "report.pdf.xiuling")};
    form->OpenFiles({QString::fromStdString(dir / "report.pdf")});
    EXPECT_EQ(platform.saveStarts.back().toStdString(), dir / "report.pdf.xiuling");
    ASSERT_EQ(platform.messages, std::vector<QString>{"加密成功"});
    EXPECT_TRUE(platform.openStarts.empty());  // no open dialog: the file was named

    // Under a name that says nothing: still opened.
    ASSERT_EQ(rename((dir / "report.pdf.xiuling").c_str(), (dir / "renamed").c_str()), 0);
    platform.saveAnswers = {QString::fromStdString(dir / "back.pdf")};
    form->OpenFiles({QString::fromStdString(dir / "renamed")}, HandedAction::Decrypt);
    ASSERT_EQ(platform.messages.size(), 2u);
    EXPECT_EQ(platform.messages.back(), "解密成功");
    EXPECT_EQ(platform.saveStarts.back().toStdString(), dir / "renamed（解密）");
    EXPECT_EQ(ReadFile(dir / "back.pdf"), "a report");

    // A sealed file under its usual name is proposed without the suffix.
    ASSERT_EQ(rename((dir / "renamed").c_str(), (dir / "x.pdf.xiuling").c_str()), 0);
    form->OpenFiles({QString::fromStdString(dir / "x.pdf.xiuling")}, HandedAction::Decrypt);  // the dialog cancelled
    EXPECT_EQ(platform.saveStarts.back().toStdString(), dir / "x.pdf");
    EXPECT_EQ(platform.messages.size(), 2u);
}

// A name the program proposes is free: where the natural one is taken (by a
// newer plaintext, an older sealed file, a dangling link), the next free
// NAME（N）.EXT in the file's folder, so one Enter never replaces a file.
TEST_F(WindowJobsTest, TheProposedNameIsNeverAFileThatExists) {
    WriteFile(dir / "note.txt", "a note");
    platform.saveAnswers = {std::nullopt};
    form->OpenFiles({QString::fromStdString(dir / "note.txt")});
    EXPECT_EQ(platform.saveStarts.back().toStdString(), dir / "note.txt.xiuling");
    ASSERT_EQ(Encrypt(dir / "note.txt", dir / "note.txt.xiuling"), "加密成功");
    ASSERT_EQ(symlink("nowhere", (dir / "note.txt（2）.xiuling").c_str()), 0);
    const struct {
        std::string file, proposed;
    } cases[] = {
        {"note.txt", "note.txt（3）.xiuling"},  // the natural name and the second are taken
        {"note.txt.xiuling", "note（2）.txt"},  // the plaintext is there, edited since, perhaps
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        platform.saveAnswers = {std::nullopt};
        const bool sealed = c.file.ends_with(".xiuling");
        form->OpenFiles({QString::fromStdString(dir / c.file)}, sealed ? HandedAction::Decrypt : HandedAction::ByContent);
        EXPECT_EQ(platform.saveStarts.back().toStdString(), dir / c.proposed);
    }
    WriteFile(dir / "note（2）.txt", "taken too");
    platform.saveAnswers = {std::nullopt};
    form->OpenFiles({QString::fromStdString(dir / "note.txt.xiuling")}, HandedAction::Decrypt);
    EXPECT_EQ(platform.saveStarts.back().toStdString(), dir / "note（3）.txt");
    EXPECT_EQ(ReadFile(dir / "note.txt"), "a note");
}

// The menu's save dialog proposes what the source becomes, in its folder, as
// for a file handed over: the suffix added or taken away (or, without one,
// the name marked), and where that is taken the next free name.
TEST_F(WindowJobsTest, TheMenuProposesTheNaturalNameWhereItIsFree) {
    WriteFile(dir / "a.txt", "file a");
    ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
    const auto proposed = [&](QAction* command, const std::string& from) {
        platform.ChooseFiles(QString::fromStdString(from), std::nullopt);
        command->trigger();
        return platform.saveStarts.back().toStdString();
    };
    EXPECT_EQ(proposed(form->N6, dir / "a.txt"), dir / "a.txt.xiuling");
    ASSERT_EQ(Encrypt(dir / "a.txt", dir / "elsewhere/a.txt.xiuling"), "加密成功");  // not the folder proposed
    EXPECT_EQ(proposed(form->N7, dir / "elsewhere/a.txt.xiuling"), dir / "elsewhere/a.txt");
    EXPECT_EQ(proposed(form->N7, dir / "elsewhere/a.txt.xiuling"), dir / "elsewhere/a.txt");  // not the name last chosen
    ASSERT_EQ(rename((dir / "elsewhere/a.txt.xiuling").c_str(), (dir / "a.txt.xiuling").c_str()), 0);
    EXPECT_EQ(proposed(form->N6, dir / "a.txt"), dir / "a.txt（2）.xiuling");
    EXPECT_EQ(proposed(form->N7, dir / "a.txt.xiuling"), dir / "a（2）.txt");
    ASSERT_EQ(rename((dir / "a.txt.xiuling").c_str(), (dir / "renamed").c_str()), 0);
    EXPECT_EQ(proposed(form->N7, dir / "renamed"), dir / "renamed（解密）");
    EXPECT_TRUE(platform.messages.size() == 1 && platform.questions.empty());
    EXPECT_EQ(Decrypt(dir / "renamed", dir / "back.txt"), "解密成功");  // a name the person gives is theirs
    EXPECT_EQ(ReadFile(dir / "back.txt"), "file a");
}

// Escape stops a job whichever window is in front: the main one too.
TEST_F(WindowJobsTest, EscapeInTheMainWindowStopsTheJob) {
    WriteFile(dir / "old", "the old destination");
    DuringTheJob([&] {
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &escape);
    });
    EXPECT_EQ(Encrypt(dir / "big", dir / "old"), "");
    EXPECT_EQ(ReadFile(dir / "old"), "the old destination");
}

// Chosen in a file manager's menu, the command is the person's, not the first
// bytes': a sealed file is sealed again when asked to, and one that is not
// sealed is not opened, without a dialog.
TEST_F(WindowJobsTest, ACommandChosenInAFileManagerIsFollowed) {
    WriteFile(dir / "a.txt", "file a");
    ASSERT_EQ(Encrypt(dir / "a.txt", dir / "a.txt.xiuling"), "加密成功");
    platform.messages.clear();
    platform.saveAnswers = {std::nullopt};
    form->OpenFiles({QString::fromStdString(dir / "a.txt.xiuling")}, HandedAction::Encrypt);
    EXPECT_EQ(platform.saveStarts.back().toStdString(), dir / "a.txt.xiuling.xiuling");
    const std::size_t dialogs = platform.saveStarts.size();
    form->OpenFiles({QString::fromStdString(dir / "a.txt")}, HandedAction::Decrypt);
    EXPECT_EQ(platform.saveStarts.size(), dialogs);
    EXPECT_EQ(platform.messages, std::vector<QString>{"解密失败\n不是本程序加密的文件，或文件头已损坏"});

    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    platform.messages.clear();
    platform.folderAnswers = {QString::fromStdString(dir / "out")};
    form->OpenFiles({QString::fromStdString(dir / "a.txt"), QString::fromStdString(dir / "a.txt.xiuling")},
                    HandedAction::Encrypt);
    EXPECT_EQ(platform.messages, std::vector<QString>{"完成 2 个，失败 0 个，跳过 0 个"});
    EXPECT_EQ(EntriesOf(dir / "out"), (std::vector<std::string>{"a.txt.xiuling", "a.txt.xiuling.xiuling"}));
}

// Several files go into one folder as xiuling-cli -t puts them, each sealed or
// opened by its first bytes, each its own job; one box tells how it went and
// names what failed.
TEST_F(WindowJobsTest, SeveralFilesEndInOneBoxNamingTheFailures) {
    WriteFile(dir / "a.txt", "file a");
    ASSERT_EQ(Encrypt(dir / "a.txt", dir / "b.txt.xiuling"), "加密成功");
    std::string damaged = ReadFile(dir / "b.txt.xiuling");
    damaged[damaged.size() - 1] ^= 1;
    WriteFile(dir / "bad.xiuling", damaged);
    WriteFile(dir / "renamed", ReadFile(dir / "b.txt.xiuling"));  // sealed, the name says nothing
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    platform.messages.clear();
    platform.folderAnswers = {QString::fromStdString(dir / "out")};
    form->OpenFiles({QString::fromStdString(dir / "a.txt"), QString::fromStdString(dir / "b.txt.xiuling"),
                     QString::fromStdString(dir / "bad.xiuling"), QString::fromStdString(dir / "renamed")});
    EXPECT_EQ(platform.folderStarts, std::vector<QString>{QString::fromStdString(dir.path())});
    ASSERT_EQ(platform.messages.size(), 1u);
    EXPECT_EQ(platform.messages[0].toStdString(),
              "完成 3 个，失败 1 个，跳过 0 个\n解密失败：" + (dir / "bad.xiuling") + "：密钥不对，或文件已被改动");
    EXPECT_EQ(EntriesOf(dir / "out"), (std::vector<std::string>{"a.txt.xiuling", "b.txt", "renamed（解密）"}));
    EXPECT_EQ(ReadFile(dir / "out/renamed（解密）"), "file a");
    EXPECT_EQ(ReadFile(dir / "out/b.txt"), "file a");
}

// Files handed over while a command is under way, in a dialog of its own, wait
// for it; each handing-over is done on its own, with its own dialogs.
TEST_F(WindowJobsTest, FilesHandedOverDuringACommandWaitAndEachIsItsOwn) {
    WriteFile(dir / "a.txt", "file a");
    WriteFile(dir / "b.txt", "file b");
    WriteFile(dir / "c.txt", "file c");
    platform.ChooseFiles(QString::fromStdString(dir / "a.txt"), QString::fromStdString(dir / "a.txt.xiuling"));
    platform.saveAnswers.push_back(QString::fromStdString(dir / "b.txt.xiuling"));
    platform.saveAnswers.push_back(QString::fromStdString(dir / "c.txt.xiuling"));
    bool handed = false;
    platform.beforeSaveAnswer = [&] {  // while the first save dialog is open
        if (handed) return;
        handed = true;
        form->OpenFiles({QString::fromStdString(dir / "b.txt")});
        form->OpenFiles({QString::fromStdString(dir / "c.txt")});
    };
    form->N6->trigger();
    EXPECT_EQ(platform.messages, std::vector<QString>{"加密成功"});
    ASSERT_TRUE(ProcessEventsUntil([&] { return platform.messages.size() == 3; }));
    EXPECT_TRUE(platform.folderStarts.empty());  // two files, yet no batch: each came on its own
    EXPECT_EQ(platform.saveStarts.size(), 3u);
    for (const char* name : {"a", "b", "c"}) {
        SCOPED_TRACE(name);
        const std::string sealed = dir / (std::string(name) + ".txt.xiuling");
        EXPECT_EQ(Decrypt(sealed, dir / "back"), "解密成功");
        EXPECT_EQ(ReadFile(dir / "back"), "file " + std::string(name));
    }
}

// Many files cancelled half-way: what was done stays and is told; the folders
// made for what was not are gone again. Cancelled before anything was done,
// it says nothing, as a cancelled dialog.
TEST_F(WindowJobsTest, ACancelledBatchKeepsWhatWasDoneAndNoEmptyFolders) {
    for (const char* folder : {"src", "src/big", "src/small", "out"}) ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
    WriteFile(dir / "src/big/a", RandomBytes(16 << 20, 3));  // held after its second batch
    WriteFile(dir / "src/small/b", "small");                 // one batch: done
    // The small one first, so that it is done before the big one is held, on one core or many.
    const QStringList both{QString::fromStdString(dir / "src/small"), QString::fromStdString(dir / "src/big")};
    platform.folderAnswers = {QString::fromStdString(dir / "out")};
    DuringTheJob(
        [&] {
            ASSERT_TRUE(ProcessEventsUntil([&] { return Exists(dir / "out/small/b.xiuling"); }));
            Progress()->CancelButton->click();
        },
        HoldAfterSecondBatch);
    form->OpenFiles(both);
    EXPECT_EQ(platform.messages, std::vector<QString>{"已取消；完成 1 个，失败 0 个，跳过 0 个"});
    EXPECT_EQ(EntriesOf(dir / "out"), std::vector<std::string>{"small"});  // no folder left for the big one

    std::remove((dir / "out/small/b.xiuling").c_str());
    rmdir((dir / "out/small").c_str());
    platform.messages.clear();
    platform.folderAnswers = {QString::fromStdString(dir / "out")};
    WriteFile(dir / "src/small/b", RandomBytes(16 << 20, 4));  // now both are held
    DuringTheJob([&] { Progress()->CancelButton->click(); }, HoldAfterSecondBatch);
    form->OpenFiles(both);
    EXPECT_TRUE(platform.messages.empty());
    EXPECT_TRUE(EntriesOf(dir / "out").empty());
}

// Files handed over while a job runs, still waiting when the window is closed
// during it, are named in one box as not opened; none is started. Shown again,
// the window opens what it is handed.
TEST_F(WindowJobsTest, FilesWaitingWhenTheWindowClosesAreTold) {
    WriteFile(dir / "b.txt", "file b");
    const QString b = QString::fromStdString(dir / "b.txt"), c = QString::fromStdString(dir / "c.txt"),
                  d = QString::fromStdString(dir / "d.txt");
    DuringTheJob([&] {
        form->HandOver({b}, HandedAction::Encrypt);
        form->HandOver({c, d}, HandedAction::ByContent);
        form->close();
    });
    EXPECT_EQ(Encrypt(dir / "big", dir / "sealed"), "");  // cancelled by the closing
    ASSERT_TRUE(ProcessEventsUntil([&] { return !form->isVisible(); }));
    for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(platform.errors, std::vector<QString>{"窗口已关闭，以下文件未打开：\n" + b + "\n" + c + "\n" + d});
    EXPECT_EQ(platform.saveStarts.size(), 1u);  // the command's own dialog alone
    EXPECT_FALSE(Exists(dir / "b.txt.xiuling"));

    xiuling::SetBatchHookForTesting(nullptr);
    form->show();
    platform.saveAnswers = {b + ".xiuling"};
    form->OpenFiles({b});
    EXPECT_EQ(platform.messages.back(), "加密成功");
}

// A file named to a second start of the program goes to the window already
// running on the installation, which is raised and works on it.
TEST_F(WindowJobsTest, AFileNamedToASecondStartGoesToTheRunningWindow) {
    InstallationLock lock;
    ASSERT_EQ(lock.Acquire(installation.folder), 0);
    TWindowLink link;
    ASSERT_TRUE(link.Listen(installation.folder));
    QObject::connect(&link, &TWindowLink::filesReceived, form.get(), [this](const QStringList& files) {
        QTimer::singleShot(0, form.get(), [this, files] { form->OpenFiles(files); });
    });
    WriteFile(dir / "note.txt", "a note");
    platform.saveAnswers = {QString::fromStdString(dir / "note.txt.xiuling")};
    std::atomic<bool> ended{false};
    CommandResult second{};
    ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
    std::thread start([&] {
        // Started in the file's own folder, as a file manager may, with the name alone.
        second = RunCommand({XIULING_GUI_PATH, "note.txt"}, "",
                            [&] {
                                if (chdir(dir.path().c_str()) != 0) _exit(97);
                            },
                            {{"XIULING_HOME", dir.path()}, {"QT_QPA_PLATFORM", "offscreen"}});
        ended = true;
    });
    EXPECT_TRUE(ProcessEventsUntil([&] { return ended && !platform.messages.empty(); }));
    start.join();
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(platform.messages, std::vector<QString>{"加密成功"});
    EXPECT_TRUE(Exists(dir / "note.txt.xiuling"));
}

}  // namespace
