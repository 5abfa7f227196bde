#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QProcess>

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Events.h"
#include "FileCommands.h"
#include "FormFixture.h"
#include "SessionKeysFor.h"

using namespace testing_support;

namespace {

const std::vector<TestAccount> kAccounts = {{"Admin", "123", 3}, {"one", "p1", 1}, {"two", "p2", 2}, {"three", "p3", 3}};

// The events of a few pauses, for a seal that should not come.
void ProcessEventsFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Every regular file under `folder`, as deep as `depth` folders.
void FilesUnder(const std::string& folder, std::vector<std::string>& files, int depth = 64) {
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        const std::string path = folder + "/" + name;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode) && depth > 0) FilesUnder(path, files, depth - 1);
        if (S_ISREG(st.st_mode)) files.push_back(path);
    }
    closedir(d);
}

// The files under `folder` that hold `secret`.
std::vector<std::string> Holding(const std::string& folder, const std::string& secret, int depth = 64) {
    std::vector<std::string> files, holding;
    FilesUnder(folder, files, depth);
    for (const std::string& file : files) {
        struct stat st {};
        if (stat(file.c_str(), &st) != 0 || st.st_size > (64 << 20)) continue;
        if (ReadFile(file).find(secret) != std::string::npos) holding.push_back(file);
    }
    return holding;
}

// Counts the times a file of a folder is put in place by a rename over it: each a seal through the one writer.
class Replacements {
public:
    Replacements(const std::string& folder, std::string name)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
        if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CREATE);
    }
    ~Replacements() {
        if (fd_ >= 0) close(fd_);
    }
    int Count() {
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                if (event->len > 0 && name_ == event->name) ++count_;
                p += sizeof(inotify_event) + event->len;
            }
        }
        return count_;
    }

private:
    int fd_;
    std::string name_;
    int count_ = 0;
};

class EditTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        if (HasFatalFailure()) return;
        UseRuntimeDir(memory.path());
        WriteUsers(kAccounts);
        sealed = dir / "notes.txt.xiuling";
    }
    void TearDown() override {
        form.reset();
        FormTest::TearDown();
    }
    void UseRuntimeDir(const std::string& folder) {
        runtimeSet.Set(folder.c_str());
        root = folder + "/xiuling";
    }
    // A fresh window logged in at a level (0: nobody), its edits sealed after a short pause.
    void StartAtLevel(int level) {
        form.reset();
        Start();
        form->Edits.PauseMs = 30;
        if (level > 0)
            Login(kAccounts[static_cast<std::size_t>(level)].name, kAccounts[static_cast<std::size_t>(level)].password);
        platform.messages.clear();
    }
    // `content` sealed at `level` as `sealed`, through the window's own 文件加密.
    void SealAtLevel(const std::string& content, int level) {
        StartAtLevel(level);
        WriteFile(dir / "notes.txt", content);
        ASSERT_EQ(Encrypt(dir / "notes.txt", sealed), "加密成功");
        ASSERT_EQ(unlink((dir / "notes.txt").c_str()), 0);
    }
    // A double-click on the sealed file in a file manager; the program it was handed to.
    PlayedProgram DoubleClick() {
        const std::size_t before = platform.openedUrls.size();
        form->OpenFiles({QString::fromStdString(sealed)});
        EXPECT_EQ(platform.openedUrls.size(), before + 1)
            << (platform.messages.empty() ? "" : platform.messages.back().toStdString());
        return PlayedProgram(platform.openedUrls.empty() ? QUrl() : platform.openedUrls.back());
    }
    // The content a file opens to at `level`, or what the opening said.
    static std::string OpenedAt(const std::string& file, int level) {
        FileCommandFailure why;
        const std::string out = file + ".out";
        if (!StreamOpenSealedFile(KeysFor(kTestBaseKey, level), QByteArray::fromStdString(file),
                                  QByteArray::fromStdString(out), {}, &why))
            return "failed: " + why.reason.toStdString();
        std::string content = ReadFile(out);
        unlink(out.c_str());
        return content;
    }
    // Waits until a seal has replaced the sealed file `times` in all, and nothing more is under way.
    bool SealedTimes(Replacements& seals, int times) {
        return ProcessEventsUntil([&] { return seals.Count() >= times && !form->Edits.Sealing(); }) && seals.Count() == times;
    }

    const testing_support::KeptEnvironment runtimeSet{"XDG_RUNTIME_DIR"};  // put back once the window has gone
    TempDir memory{"/dev/shm"};  // $XDG_RUNTIME_DIR, as a systemd desktop has it
    std::string root, sealed;
};

// Each save, whichever way the program writes it, is sealed over the sealed
// file once the content has settled, at the file's own level: a file of
// level 2 edited by a level-3 session stays at level 2.
TEST_F(EditTest, EverySaveIsSealedAgainAtTheFilesOwnLevel) {
    SealAtLevel("v1\n", 2);
    StartAtLevel(3);
    const PlayedProgram program = DoubleClick();
    ASSERT_FALSE(program.File().empty());
    EXPECT_EQ(program.File().rfind(root + "/", 0), 0u) << program.File();
    EXPECT_EQ(program.File().substr(program.File().rfind('/') + 1), "notes.txt");
    EXPECT_EQ(program.Read(), "v1\n");
    EXPECT_EQ(PermissionsOf(program.File()), 0600u);
    EXPECT_EQ(PermissionsOf(program.Folder()), 0700u);
    ASSERT_EQ(form->Edits.Rows().size(), 1u);
    EXPECT_EQ(form->Edits.Rows()[0].name->text(), "notes.txt.xiuling");
    EXPECT_EQ(form->Edits.Rows()[0].state->text(), "尚未改动");

    Replacements seals(dir.path(), "notes.txt.xiuling");
    const struct {
        const char* how;
        std::function<bool(const std::string&)> save;
    } saves[] = {
        {"by rename", [&](const std::string& c) { return program.SaveByRename(c); }},
        {"in place", [&](const std::string& c) { return program.SaveInPlace(c); }},
    };
    int expected = 0;
    for (const auto& s : saves) {
        SCOPED_TRACE(s.how);
        const std::string content = std::string("saved ") + s.how + "\n";
        ASSERT_TRUE(s.save(content));
        ASSERT_TRUE(SealedTimes(seals, ++expected));
        EXPECT_EQ(OpenedAt(sealed, 2), content);
        EXPECT_EQ(OpenedAt(sealed, 1).rfind("failed: ", 0), 0u);  // not a level lower
        EXPECT_TRUE(form->Edits.Rows()[0].state->text().startsWith("上次加密："))
            << form->Edits.Rows()[0].state->text().toStdString();
    }
    // Several saves in quick succession: one seal, of the last.
    ASSERT_TRUE(program.SaveByRename("a\n") && program.SaveInPlace("b\n") && program.SaveByRename("c\n"));
    ASSERT_TRUE(SealedTimes(seals, ++expected));
    ProcessEventsFor(std::chrono::milliseconds(150));
    EXPECT_EQ(seals.Count(), expected);
    EXPECT_EQ(OpenedAt(sealed, 2), "c\n");
    // A save that leaves the bytes as they were seals nothing.
    ASSERT_TRUE(program.SaveInPlace("c\n"));
    ProcessEventsFor(std::chrono::milliseconds(150));
    EXPECT_EQ(seals.Count(), expected);
    EXPECT_TRUE(platform.messages.empty());
}

// A sealed file changed by someone else while it is edited is not
// overwritten: the content goes beside it as 名（冲突）.xiuling, the person is
// told, the row says so, and later saves go there.
TEST_F(EditTest, AFileChangedMeanwhileIsKeptAndTheEditGoesBesideIt) {
    SealAtLevel("theirs\n", 0);
    const std::string theirs = ReadFile(sealed);
    StartAtLevel(0);
    const PlayedProgram program = DoubleClick();
    ASSERT_FALSE(program.File().empty());
    WriteFile(dir / "other", theirs);  // someone else's save: a new file renamed over it
    ASSERT_EQ(rename((dir / "other").c_str(), sealed.c_str()), 0);
    const std::string changed = ReadFile(sealed);

    Replacements seals(dir.path(), "notes.txt（冲突）.xiuling");
    ASSERT_TRUE(program.SaveByRename("mine\n"));
    ASSERT_TRUE(ProcessEventsUntil([&] { return !platform.messages.empty() && !form->Edits.Sealing(); }));
    const std::string conflict = dir / "notes.txt（冲突）.xiuling";
    ASSERT_EQ(platform.messages.size(), 1u);
    EXPECT_EQ(platform.messages[0].toStdString(),
              sealed + " 在编辑期间已被别人改动，没有覆盖它：改动已加密保存为 notes.txt（冲突）.xiuling");
    EXPECT_EQ(ReadFile(sealed), changed);
    EXPECT_EQ(OpenedAt(conflict, 0), "mine\n");
    EXPECT_EQ(form->Edits.Rows()[0].problem->text(), platform.messages.back());

    ASSERT_TRUE(program.SaveInPlace("mine again\n"));
    ASSERT_TRUE(ProcessEventsUntil([&] { return OpenedAt(conflict, 0) == "mine again\n" && !form->Edits.Sealing(); }));
    EXPECT_EQ(ReadFile(sealed), changed);
    EXPECT_FALSE(Exists(dir / "notes.txt（冲突）（2）.xiuling"));
}

// 完成: the last save sealed, then nothing of the content is left: not in the
// edit's folder (the program's backup and lock files included), nor in /tmp,
// nor in the installation. A program that still has the file is asked about first.
TEST_F(EditTest, FinishedLeavesNothingOfTheContentBehind) {
    const std::string secret = "内容-" + RandomBytes(16, 7) + "-secret";
    SealAtLevel("v1\n", 1);
    StartAtLevel(1);
    const PlayedProgram program = DoubleClick();
    ASSERT_FALSE(program.File().empty());
    ASSERT_TRUE(program.SaveByRename(secret));
    ASSERT_TRUE(program.LeaveBackupAndLock());
    ASSERT_TRUE(program.SaveInPlace(secret + "2"));  // saved, and 完成 before the pause is over

    // A program that still has the folder open: asked, and 否 keeps the edit as it is.
    QProcess holder;
    holder.setWorkingDirectory(QString::fromStdString(program.Folder()));
    holder.start("sleep", {"30"});
    ASSERT_TRUE(holder.waitForStarted());
    platform.answers = {false};
    form->Edits.Rows()[0].finish->click();
    ASSERT_EQ(platform.questions.size(), 1u);
    EXPECT_EQ(platform.questions[0],
              "notes.txt.xiuling 仍被 sleep 打开。\n要结束编辑吗？之后在那里保存的改动不会再加密回去。");
    ASSERT_EQ(form->Edits.Rows().size(), 1u);
    EXPECT_TRUE(Exists(program.File()));
    holder.kill();
    holder.waitForFinished();

    platform.questions.clear();
    form->Edits.Rows()[0].finish->click();
    EXPECT_TRUE(platform.questions.empty());
    EXPECT_TRUE(form->Edits.Rows().empty());
    EXPECT_EQ(OpenedAt(sealed, 1), secret + "2");
    EXPECT_FALSE(Exists(program.Folder()));
    EXPECT_EQ(EntriesOf(root), std::vector<std::string>{});
    EXPECT_EQ(Holding(memory.path(), secret), std::vector<std::string>{});
    EXPECT_EQ(Holding(dir.path(), secret), std::vector<std::string>{});
    EXPECT_EQ(Holding("/tmp", secret, 0), std::vector<std::string>{});  // where a temporary file would go
    EXPECT_TRUE(platform.messages.empty());
}

// Closing the window with an edit open asks first: 否 keeps the window and the
// edit, 是 finishes it (its last save sealed) and closes. 退出 asks the same.
TEST_F(EditTest, ClosingTheWindowAsksAndFinishesTheEdits) {
    SealAtLevel("v1\n", 0);
    StartAtLevel(0);
    const PlayedProgram program = DoubleClick();
    ASSERT_TRUE(program.SaveByRename("last\n"));
    const QString question = "还有 1 个文件正在编辑。\n要完成这些编辑并关闭窗口吗？";
    platform.answers = {false, false};
    EXPECT_FALSE(form->close());
    EXPECT_EQ(platform.questions, std::vector<QString>{question});
    EXPECT_EQ(form->Edits.Count(), 1u);
    form->N4->trigger();  // 退出, answered 否 too: the process goes on
    EXPECT_EQ(platform.questions, (std::vector<QString>{question, question}));
    EXPECT_TRUE(Exists(program.File()));

    platform.answers = {true};
    EXPECT_TRUE(form->close());
    EXPECT_EQ(form->Edits.Count(), 0u);
    EXPECT_EQ(OpenedAt(sealed, 0), "last\n");
    EXPECT_FALSE(Exists(program.Folder()));
}

// A window gone without finishing its edits (killed) at each phase of one:
// the next start offers each left edit, sealed back or discarded as chosen,
// and either way nothing stays behind.
TEST_F(EditTest, TheNextStartSealsBackOrDiscardsWhatAKilledWindowLeft) {
    const struct {
        const char* phase;
        std::vector<std::string> saves;  // made before the kill
        bool sealedBefore;               // the last save sealed before it
        int choice;                      // 加密回去 0, 丢弃 1
        std::string after;               // what the sealed file then holds
    } cases[] = {
        {"opened, nothing saved", {}, false, 0, "v1\n"},
        {"saved, not yet sealed", {"unsealed\n"}, false, 0, "unsealed\n"},
        {"saved, not yet sealed, discarded", {"unsealed\n"}, false, 1, "v1\n"},
        {"sealed, then saved again, discarded", {"sealed\n", "then\n"}, true, 1, "sealed\n"},
        {"sealed, then saved again", {"sealed\n", "then\n"}, true, 0, "then\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        SealAtLevel("v1\n", 0);
        StartAtLevel(0);
        const PlayedProgram program = DoubleClick();
        Replacements seals(dir.path(), "notes.txt.xiuling");
        for (std::size_t i = 0; i < c.saves.size(); ++i) {
            ASSERT_TRUE(program.SaveByRename(c.saves[i]));
            if (c.sealedBefore && i == 0) {
                ASSERT_TRUE(SealedTimes(seals, 1));
            }
        }
        form.reset();  // gone without 完成, as a killed window is
        ASSERT_TRUE(Exists(program.File()));

        platform.choices = {c.choice};
        platform.chosen.clear();
        StartAtLevel(0);
        form->TakeLeftEdits();
        EXPECT_EQ(platform.chosen, std::vector<QString>{"上次未完成的编辑：notes.txt.xiuling"});
        EXPECT_EQ(platform.choiceButtons.back(), (QStringList{"加密回去", "丢弃"}));
        EXPECT_EQ(OpenedAt(sealed, 0), c.after);
        EXPECT_EQ(EntriesOf(root), std::vector<std::string>{});
        platform.chosen.clear();
        form->TakeLeftEdits();  // nothing is asked twice
        EXPECT_TRUE(platform.chosen.empty());
    }
}

// A left edit of a file above the level in force waits for a login that can seal it back.
TEST_F(EditTest, ALeftEditAboveTheLevelInForceWaitsForALogin) {
    SealAtLevel("v1\n", 2);
    StartAtLevel(2);
    const PlayedProgram program = DoubleClick();
    ASSERT_TRUE(program.SaveByRename("saved\n"));
    form.reset();

    StartAtLevel(0);
    form->TakeLeftEdits();
    EXPECT_EQ(platform.messages, std::vector<QString>{"上次未完成的编辑：notes.txt.xiuling\n"
                                                      "它的加密权限高于当前用户的权限，请先以能打开它的用户登陆"});
    EXPECT_TRUE(platform.chosen.empty());
    EXPECT_TRUE(Exists(program.File()));
    Login("one", "p1");  // not high enough either
    EXPECT_TRUE(platform.chosen.empty());
    platform.choices = {0};
    Login("two", "p2");
    EXPECT_EQ(platform.chosen, std::vector<QString>{"上次未完成的编辑：notes.txt.xiuling"});
    EXPECT_EQ(OpenedAt(sealed, 2), "saved\n");
    EXPECT_FALSE(Exists(program.Folder()));
}

// Where the edit's folder would be on a disk, the person is told before any
// plaintext is written: 否 writes nothing and hands nothing to a program.
TEST_F(EditTest, AFolderOnADiskIsToldBeforeAnythingIsWritten) {
    TempDir disk("/var/tmp");
    UseRuntimeDir(disk.path());
    SealAtLevel("v1\n", 0);
    StartAtLevel(0);
    platform.answers = {false};
    form->OpenFiles({QString::fromStdString(sealed)});
    ASSERT_EQ(platform.questions.size(), 1u);
    EXPECT_TRUE(platform.questions[0].contains("不在内存中")) << platform.questions[0].toStdString();
    EXPECT_TRUE(platform.openedUrls.empty());
    std::vector<std::string> files;
    FilesUnder(disk.path(), files);
    EXPECT_EQ(files, std::vector<std::string>{});
    EXPECT_EQ(form->Edits.Count(), 0u);
}

// Dropped on the window, a sealed file is opened for editing as a double-click opens it; 打开并编辑… the same.
TEST_F(EditTest, ADropAndTheMenuOpenASealedFileForEditing) {
    SealAtLevel("v1\n", 0);
    StartAtLevel(0);
    EXPECT_FALSE(form->N14->isEnabled());  // no edit to list
    const std::size_t dialogs = platform.saveStarts.size();
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QString::fromStdString(sealed))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form.get(), &drop);
    ASSERT_TRUE(ProcessEventsUntil([&] { return platform.openedUrls.size() == 1; }));
    platform.openAnswers = {QString::fromStdString(sealed)};
    form->N13->trigger();
    ASSERT_EQ(platform.openedUrls.size(), 2u);
    EXPECT_NE(platform.openedUrls[0], platform.openedUrls[1]);  // a folder each
    EXPECT_EQ(form->Edits.Count(), 2u);
    EXPECT_EQ(platform.saveStarts.size(), dialogs);  // not asked where the plaintext goes
    // The list closed by the person comes back from the menu, while any edit is open.
    EXPECT_TRUE(form->N14->isEnabled());
    form->Edits.ListWindow()->close();
    form->N14->trigger();
    EXPECT_TRUE(form->Edits.ListWindow()->isVisible());
    EXPECT_TRUE(form->Edits.FinishAll());
    EXPECT_FALSE(form->N14->isEnabled());
}

// The level rule of 文件解密: a file sealed above the level in force is told, and the login comes up.
TEST_F(EditTest, AFileAboveTheLevelInForceIsRefusedAndOffersTheLogin) {
    SealAtLevel("v1\n", 2);
    StartAtLevel(1);
    form->OpenFiles({QString::fromStdString(sealed)});
    EXPECT_EQ(platform.messages, std::vector<QString>{"解密失败\n文件的加密权限高于当前用户的权限"});
    EXPECT_TRUE(form->Panel1->isVisibleTo(form.get()));
    EXPECT_TRUE(platform.openedUrls.empty());
    EXPECT_FALSE(Exists(root) && !EntriesOf(root).empty());
}

}  // namespace
