#include <QApplication>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "FormFixture.h"

using namespace testing_support;

namespace {

const std::vector<TestAccount> kAccounts = {{"Admin", "123", 3}, {"one", "p1", 1}, {"two", "p2", 2}, {"three", "p3", 3}};

class FileCommandsTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        WriteUsers(kAccounts);
        WriteFile(dir / "plain.txt", "这是要加密的内容\n" + RandomBytes(3000));
    }
    // A fresh window logged in at a level (0: nobody).
    void StartAtLevel(int level) {
        Start();
        if (level > 0)
            Login(kAccounts[static_cast<std::size_t>(level)].name, kAccounts[static_cast<std::size_t>(level)].password);
        platform.messages.clear();
    }
    bool RefusedWhileChanging(const std::string& source, const std::function<void(int fd)>& change);
};

// A file of an older version is keyed by the base key text, which only a
// system user's session holds: below it the person is told why, and what
// would open it, rather than of a wrong key.
TEST_F(FileCommandsTest, AnOlderFileOpensForASystemUserAndTellsOthersWhy) {
    TEncode older;  // version 2, as every file was sealed before
    older.Mode = 31;
    older.Level = 0;
    std::strcpy(older.Key, kTestBaseKey);
    const std::string plain = ReadFile(dir / "plain.txt");
    ASSERT_TRUE(older.RunEnCodeTo(plain.data(), static_cast<std::int64_t>(plain.size())));
    ASSERT_TRUE(older.SaveToFile((dir / "older").c_str()));
    for (int level : {0, 2}) {
        SCOPED_TRACE(level);
        StartAtLevel(level);
        const std::size_t dialogs = platform.saveStarts.size();
        EXPECT_EQ(Decrypt(dir / "older", dir / "out"),
                  "解密失败\n这是旧版本格式的文件，须由系统用户解密，或由系统用户用 xiuling-cli upgrade 升级后再解密");
        EXPECT_EQ(platform.saveStarts.size(), dialogs);      // known by its header: not asked where it would go
        EXPECT_TRUE(form->Panel1->isVisibleTo(form.get()));  // a system user may log in now
        EXPECT_FALSE(Exists(dir / "out"));
    }
    StartAtLevel(3);
    EXPECT_EQ(Decrypt(dir / "older", dir / "out"), "解密成功");
    EXPECT_EQ(ReadFile(dir / "out"), plain);
}

TEST_F(FileCommandsTest, AFileOpensAtItsOwnLevelAndAboveOnly) {
    for (int sealed = 0; sealed <= 3; ++sealed) {
        StartAtLevel(sealed);
        ASSERT_EQ(Encrypt(dir / "plain.txt", dir / ("sealed" + std::to_string(sealed))), "加密成功");
    }
    for (int opening = 0; opening <= 3; ++opening) {
        StartAtLevel(opening);
        for (int sealed = 0; sealed <= 3; ++sealed) {
            SCOPED_TRACE(testing::Message() << "sealed at " << sealed << ", opened at " << opening);
            const std::string out = dir / ("out" + std::to_string(sealed) + std::to_string(opening));
            if (sealed <= opening) {
                EXPECT_EQ(Decrypt(dir / ("sealed" + std::to_string(sealed)), out), "解密成功");
                EXPECT_EQ(ReadFile(out), ReadFile(dir / "plain.txt"));
            } else {
                const std::size_t dialogs = platform.saveStarts.size();
                EXPECT_EQ(Decrypt(dir / ("sealed" + std::to_string(sealed)), out),
                          "解密失败\n文件的加密权限高于当前用户的权限");
                EXPECT_EQ(platform.saveStarts.size(), dialogs);
                EXPECT_TRUE(form->Panel1->isVisibleTo(form.get()));
                form->Button2->click();
                EXPECT_FALSE(Exists(out));
            }
        }
    }
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);  // the busy cursor went with each command
}

// The deciphered bytes are wiped as soon as the destination is written, or failed to be.
TEST_F(FileCommandsTest, NoPlaintextIsKeptAfterADecryption) {
    Start();
    ASSERT_EQ(Encrypt(dir / "plain.txt", dir / "sealed"), "加密成功");
    for (const std::string& to : {dir / "out", dir / "no/such/folder/out"}) {
        SCOPED_TRACE(to);
        Decrypt(dir / "sealed", to);
        EXPECT_EQ(form->Store.Encode->Data, nullptr);
        EXPECT_EQ(form->Store.Encode->Size, 0);
    }
    EXPECT_EQ(ReadFile(dir / "out"), ReadFile(dir / "plain.txt"));
}

TEST_F(FileCommandsTest, CancellingEitherDialogShowsAndWritesNothing) {
    Start();
    ASSERT_EQ(Encrypt(dir / "plain.txt", dir / "sealed"), "加密成功");
    platform.messages.clear();
    const auto before = dir.Entries();
    for (QAction* item : {form->N6, form->N7}) {
        const QString source = QString::fromStdString(dir / (item == form->N6 ? "plain.txt" : "sealed"));
        for (const auto& [open, save] :
             {std::pair<std::optional<QString>, std::optional<QString>>{std::nullopt, {}}, {source, std::nullopt}}) {
            platform.openAnswers = {open};
            platform.saveAnswers = {save};
            item->trigger();
        }
    }
    EXPECT_TRUE(platform.messages.empty());
    EXPECT_TRUE(platform.errors.empty());
    EXPECT_EQ(dir.Entries(), before);
}

TEST_F(FileCommandsTest, ExistingDestinationsAreOverwrittenAndEmptyFilesWork) {
    StartAtLevel(2);
    WriteFile(dir / "sealed", std::string(5000, 'x'));
    WriteFile(dir / "out", std::string(9000, 'y'));
    ASSERT_EQ(Encrypt(dir / "plain.txt", dir / "sealed"), "加密成功");
    ASSERT_EQ(Decrypt(dir / "sealed", dir / "out"), "解密成功");
    EXPECT_EQ(ReadFile(dir / "out"), ReadFile(dir / "plain.txt"));

    WriteFile(dir / "empty", "");
    ASSERT_EQ(Encrypt(dir / "empty", dir / "sealed"), "加密成功");
    ASSERT_EQ(Decrypt(dir / "sealed", dir / "out"), "解密成功");
    EXPECT_EQ(ReadFile(dir / "out"), "");
}

// A file that is there is replaced only once the person says so, from the
// menu and for a file handed over alike: 否 leaves it byte for byte, with
// nothing beside it, and shows the dialog again at that name (cancelled
// there, the command ends; another name is written instead); 是 replaces it.
TEST_F(FileCommandsTest, ReplacingAFileIsAskedFirst) {
    Start();
    WriteFile(dir / "notes.txt", "v1\n");
    ASSERT_EQ(Encrypt(dir / "notes.txt", dir / "notes.txt.xiuling"), "加密成功");
    const std::string sealedV1 = ReadFile(dir / "notes.txt.xiuling");
    const auto edited = [&] {  // the plaintext edited since it was sealed
        WriteFile(dir / "notes.txt", "v2\n");
        WriteFile(dir / "notes.txt.xiuling", sealedV1);
    };
    const QString notes = QString::fromStdString(dir / "notes.txt");
    const QString sealed = QString::fromStdString(dir / "notes.txt.xiuling");
    const struct {
        const char* how;
        QString from, to;
        std::function<void(const QString& from)> run;
        const char* success;
    } ways[] = {
        {"文件解密", sealed, notes,
         [&](const QString& from) {
             platform.openAnswers = {from};
             form->N7->trigger();
         },
         "解密成功"},
        {"文件加密", notes, sealed,
         [&](const QString& from) {
             platform.openAnswers = {from};
             form->N6->trigger();
         },
         "加密成功"},
        {"a sealed file handed over for 文件解密", sealed, notes,
         [&](const QString& from) { form->OpenFiles({from}, HandedAction::Decrypt); }, "解密成功"},
        {"a file handed over", notes, sealed, [&](const QString& from) { form->OpenFiles({from}); }, "加密成功"},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        edited();
        const std::string kept = ReadFile(way.to.toStdString());
        const auto before = dir.Entries();
        const QString question = QFileInfo(way.to).fileName() + " 已存在。\n要替换它吗？";
        platform.messages.clear();
        platform.questions.clear();
        platform.answers = {false};
        platform.saveAnswers = {way.to, std::nullopt};
        way.run(way.from);
        EXPECT_EQ(platform.questions, std::vector<QString>{question});
        EXPECT_EQ(platform.saveStarts.back(), way.to);  // the dialog again, at the name chosen
        EXPECT_TRUE(platform.messages.empty());
        EXPECT_EQ(ReadFile(way.to.toStdString()), kept);
        EXPECT_EQ(dir.Entries(), before);

        platform.answers = {true};
        platform.saveAnswers = {way.to};
        way.run(way.from);
        EXPECT_EQ(platform.questions, (std::vector<QString>{question, question}));
        EXPECT_EQ(platform.messages, std::vector<QString>{way.success});
        EXPECT_EQ(dir.Entries(), before);
        EXPECT_NE(ReadFile(way.to.toStdString()), kept);
        if (way.to == notes) {
            EXPECT_EQ(ReadFile(dir / "notes.txt"), "v1\n");
        }
    }
    edited();

    // 否, then another name: that one is written, the file asked about kept.
    platform.questions.clear();
    platform.answers = {false};
    platform.saveAnswers = {notes, QString::fromStdString(dir / "notes-v1.txt")};
    platform.openAnswers = {sealed};
    form->N7->trigger();
    EXPECT_EQ(platform.questions.size(), 1u);
    EXPECT_EQ(ReadFile(dir / "notes-v1.txt"), "v1\n");
    // A free name, or a link to nothing, replaces nothing: no question.
    platform.questions.clear();
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    EXPECT_EQ(Encrypt(dir / "notes.txt", dir / "dangling"), "加密成功");
    EXPECT_EQ(Encrypt(dir / "notes.txt", dir / "fresh"), "加密成功");
    EXPECT_TRUE(platform.questions.empty());
}

TEST_F(FileCommandsTest, SameFileTwiceEncryptsTheSameBytesDifferently) {
    Start();
    ASSERT_EQ(Encrypt(dir / "plain.txt", dir / "a"), "加密成功");
    ASSERT_EQ(Encrypt(dir / "plain.txt", dir / "b"), "加密成功");
    EXPECT_NE(ReadFile(dir / "a"), ReadFile(dir / "b"));
    EXPECT_EQ(Decrypt(dir / "b", dir / "out"), "解密成功");
    EXPECT_EQ(ReadFile(dir / "out"), ReadFile(dir / "plain.txt"));
    EXPECT_EQ(platform.openStarts.back().toStdString(), dir / "plain.txt");  // the open dialog starts at the last name
}

TEST_F(FileCommandsTest, TheSourceAsItsOwnDestinationIsRefusedAndKeptIntact) {
    Start();
    const std::string original = ReadFile(dir / "plain.txt");
    ASSERT_EQ(symlink("plain.txt", (dir / "link").c_str()), 0);
    ASSERT_EQ(link((dir / "plain.txt").c_str(), (dir / "hard").c_str()), 0);
    for (const char* destination : {"plain.txt", "link", "hard"}) {
        SCOPED_TRACE(destination);
        EXPECT_EQ(Encrypt(dir / "plain.txt", dir / destination),
                  QString::fromStdString("加密失败\n" + dir / destination + "：目标文件就是源文件"));
        EXPECT_EQ(ReadFile(dir / "plain.txt"), original);
    }
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"User.db", "hard", "link", "plain.txt", "xiuling.ini"}));
}

TEST_F(FileCommandsTest, ASourceThatCannotBeOpenedGoesToTheErrorBox) {
    Start();
    const auto before = dir.Entries();
    EXPECT_EQ(Encrypt(dir / "missing", dir / "out"), "");
    EXPECT_EQ(Encrypt(dir.path(), dir / "out"), "");  // a folder is no file to read
    // The source vanishes while the save dialog is open.
    platform.beforeSaveAnswer = [&] { std::remove((dir / "plain.txt").c_str()); };
    EXPECT_EQ(Encrypt(dir / "plain.txt", dir / "out"), "");
    platform.beforeSaveAnswer = nullptr;
    ASSERT_EQ(platform.errors.size(), 3u);
    EXPECT_EQ(platform.errors[0].toStdString(), "Cannot open file " + (dir / "missing") + ".");
    EXPECT_EQ(platform.errors[1].toStdString(), "Cannot open file " + dir.path() + ".");
    EXPECT_EQ(platform.errors[2].toStdString(), "Cannot open file " + (dir / "plain.txt") + ".");
    EXPECT_FALSE(Exists(dir / "out"));
}

// Each failure says why, on the line after the message, in the command
// line's words. What the header tells is told before any save dialog.
TEST_F(FileCommandsTest, AFailureSaysWhy) {
    Start();
    ASSERT_EQ(Encrypt(dir / "plain.txt", dir / "sealed"), "加密成功");
    const std::string sealed = ReadFile(dir / "sealed");
    WriteFile(dir / "damaged",
              std::string(sealed).replace(sealed.size() / 2, 1, 1, static_cast<char>(sealed[sealed.size() / 2] ^ 1)));
    WriteFile(dir / "cut", sealed.substr(0, 90));
    WriteFile(dir / "short", "abc");
    const struct {
        const char* what;
        QAction* command;
        std::string from;
        std::string message;
        bool saveDialog;
    } cases[] = {
        {"not sealed", form->N7, "plain.txt", "解密失败\n不是本程序加密的文件，或文件头已损坏", false},
        {"too short to be sealed", form->N7, "short", "解密失败\n不是本程序加密的文件，或文件头已损坏", false},
        {"missing", form->N7, "missing", "解密失败\n没有这个文件或目录", false},
        {"cut short", form->N7, "cut", "解密失败\n文件不完整（为空、被截断或多出了内容）", false},
        {"damaged", form->N7, "damaged", "解密失败\n密钥不对，或文件已被改动", true},
        {"onto itself", form->N6, "plain.txt", "加密失败\n" + dir / "plain.txt" + "：目标文件就是源文件", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = dir.Entries();
        const std::size_t dialogs = platform.saveStarts.size();
        const std::string to = c.command == form->N6 ? dir / c.from : dir / "out";
        EXPECT_EQ(Command(c.command, dir / c.from, to).toStdString(), c.message);
        EXPECT_EQ(platform.saveStarts.size(), dialogs + (c.saveDialog ? 1 : 0));
        EXPECT_FALSE(form->Panel1->isVisibleTo(form.get()));  // no login would help
        EXPECT_EQ(dir.Entries(), before);
    }
    EXPECT_EQ(ReadFile(dir / "sealed"), sealed);
}

// A file sealed above the level in force is told at once, and the login
// panel comes up, as 用户登陆 shows it: logged in higher, the same file opens.
TEST_F(FileCommandsTest, AFileAboveTheLevelInForceOffersTheLogin) {
    StartAtLevel(2);
    ASSERT_EQ(Encrypt(dir / "plain.txt", dir / "sealed"), "加密成功");
    StartAtLevel(1);
    const std::size_t dialogs = platform.saveStarts.size();
    form->OpenFiles({QString::fromStdString(dir / "sealed")});  // handed over, as a file manager does
    EXPECT_EQ(platform.messages, std::vector<QString>{"解密失败\n文件的加密权限高于当前用户的权限"});
    EXPECT_TRUE(form->Panel1->isVisibleTo(form.get()));
    form->Button2->click();
    EXPECT_EQ(Decrypt(dir / "sealed", dir / "out"), "解密失败\n文件的加密权限高于当前用户的权限");
    EXPECT_EQ(platform.saveStarts.size(), dialogs);
    ASSERT_TRUE(form->Panel1->isVisibleTo(form.get()));
    form->Edit1->setText("two");
    form->Edit2->setText("p2");
    form->Button1->click();
    EXPECT_EQ(platform.messages.back(), "你现在的身份是高级用户");
    EXPECT_EQ(Decrypt(dir / "sealed", dir / "out"), "解密成功");
    EXPECT_EQ(ReadFile(dir / "out"), ReadFile(dir / "plain.txt"));
}

TEST_F(FileCommandsTest, AnUnwritableDestinationFailsAndLeavesNothingBehind) {
    Start();
    ASSERT_EQ(Encrypt(dir / "plain.txt", dir / "sealed"), "加密成功");
    mkdir((dir / "locked").c_str(), 0755);
    WriteFile(dir / "locked/old", "old content");
    chmod((dir / "locked").c_str(), 0555);
    const int status = RunInChild([&] {
        DropPrivileges();
        platform.messages.clear();
        const auto refused = [&](const char* message, const char* file) {
            return QString::fromStdString(message + ("\n" + dir / file) + "：权限不够");
        };
        const bool decryptFailed = Decrypt(dir / "sealed", dir / "locked/old") == refused("解密失败", "locked/old");
        const bool newFailed = Decrypt(dir / "sealed", dir / "locked/new") == refused("解密失败", "locked/new");
        const bool encryptFailed = Encrypt(dir / "plain.txt", dir / "locked/old") == refused("加密失败", "locked/old");
        return decryptFailed && newFailed && encryptFailed ? 0 : 1;
    });
    chmod((dir / "locked").c_str(), 0755);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(dir / "locked/old"), "old content");
    EXPECT_EQ(EntriesOf(dir / "locked"), std::vector<std::string>{"old"});
}

}  // namespace

namespace {

// The size a file reports is only a first guess: /proc says 0 and holds more.
TEST_F(FileCommandsTest, ASourceIsReadToItsEndWhateverItsSizeSays) {
    Start();
    ASSERT_EQ(Encrypt("/proc/self/status", dir / "sealed"), "加密成功");
    ASSERT_EQ(Decrypt(dir / "sealed", dir / "out"), "解密成功");
    const std::string status = ReadFile(dir / "out");
    EXPECT_EQ(status.rfind("Name:\t", 0), 0u) << status;
    EXPECT_NE(status.find("\nPid:\t"), std::string::npos);
}

// Encrypts `source` while `change` runs again and again on another thread:
// whether one of a few tries was refused with the read error (and wrote
// nothing). The writer may be starved of the processor for a whole read now
// and then (a busy machine): that read saw a still file, which is no fault.
bool FileCommandsTest::RefusedWhileChanging(const std::string& source, const std::function<void(int fd)>& change) {
    std::atomic<bool> stop{false}, started{false};
    std::thread writer([&] {
        const int fd = open(source.c_str(), O_WRONLY | O_CLOEXEC);
        while (!stop) {
            change(fd);
            started = true;
        }
        close(fd);
    });
    while (!started) std::this_thread::yield();
    bool refused = false;
    for (int attempt = 0; attempt < 10 && !refused; ++attempt) {
        const QString message = Encrypt(source, dir / "sealed");
        refused = message.isEmpty();
        if (refused) {
            EXPECT_EQ(platform.errors, std::vector<QString>{"Stream read error."});
            EXPECT_FALSE(Exists(dir / "sealed"));
        } else {
            EXPECT_EQ(message, "加密成功");
            std::remove((dir / "sealed").c_str());
        }
    }
    stop = true;
    writer.join();
    return refused;
}

// A source written to while it is read is never sealed as if it were whole.
TEST_F(FileCommandsTest, ASourceThatChangesWhileItIsReadIsAReadError) {
    Start();
    WriteFile(dir / "growing", RandomBytes(32 << 20, 3));
    EXPECT_TRUE(
        RefusedWhileChanging(dir / "growing", [](int fd) { (void)!pwrite(fd, "more", 4, lseek(fd, 0, SEEK_END)); }));
}

// Rewritten in place with its size kept and its modification time put back
// after each write, the source is still caught by its change time.
TEST_F(FileCommandsTest, ASourceRewrittenWithItsTimesPutBackIsAReadError) {
    Start();
    const std::string content = RandomBytes(32 << 20, 3);
    WriteFile(dir / "rewritten", content);
    struct stat original {};
    ASSERT_EQ(stat((dir / "rewritten").c_str(), &original), 0);
    const timespec times[2] = {original.st_atim, original.st_mtim};
    std::size_t at = 0;
    EXPECT_TRUE(RefusedWhileChanging(dir / "rewritten", [&](int fd) {
        (void)!pwrite(fd, content.data() + at, 1, static_cast<off_t>(at));
        futimens(fd, times);  // size and mtime as they were; only the ctime tells
        at = (at + 4096) % content.size();
    }));
}

}  // namespace
