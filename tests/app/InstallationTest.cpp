/*
 * Checks how an installation's settings and user file are made, read, refused and locked, each
 * test working in a temporary folder of its own. The setup program is run as a separate process,
 * while RunProgram starts the window in this one and its error messages are collected in
 * platform.errors. Work that drops privileges, changes process limits or ends in SIGKILL goes
 * through RunInChild, which hands back a status to compare. The refusal tests list the folder
 * before and after, or read files back, to show that nothing was written.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QApplication>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QSettings>

#include "FormFixture.h"
#include "InstallationTesting.h"
#include "Process.h"
#include "Program.h"

using namespace testing_support;

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// QProcess::execute gives a negative value when the program cannot be started or crashes, so 0
// stands for a normal, successful exit alone.
int RunSetup(const std::string& folder) {
    return QProcess::execute(QStringLiteral(XIULING_SETUP_PATH), {QString::fromStdString(folder)});
}

TEST(InstallationTest, SettingsKeepAnyPrintableKeyExactly) {
    TempDir dir;
    Installation inst;
    inst.folder = QString::fromStdString(dir.path());
    // The leading zero shows that the password is kept as text; read as a number it would come
    // back as 42.
    inst.adminPassword = "042";
    // Characters the INI format or QSettings gives a meaning of its own: separators, comment
    // signs, quotes, backslashes, a leading @, and blanks at the ends that an unquoted value would
    // lose. Each round saves over the settings of the round before.
    for (const char* key : {R"(a,b;c"d\e=f#g@h [i]%j 'k'~)", "@Variant(x)", "@@", " blanks at both ends ", R"(\"\)"}) {
        SCOPED_TRACE(key);
        inst.defaultBaseKey = key;
        ASSERT_TRUE(inst.SaveSettings());
        EXPECT_EQ(ModeOf(dir / "xiuling.ini"), 0600u);
        QString error;
        const auto loaded = Installation::Load(inst.folder, &error);
        ASSERT_TRUE(loaded.has_value()) << error.toStdString();
        EXPECT_EQ(loaded->defaultBaseKey, inst.defaultBaseKey);
        EXPECT_EQ(loaded->adminPassword, "042");
    }
}

TEST(InstallationTest, MissingOrInvalidSettingsAreRefusedNamingTheFile) {
    TempDir dir;
    const QString folder = QString::fromStdString(dir.path());
    QString error;
    EXPECT_FALSE(Installation::Load(folder, &error).has_value());
    EXPECT_TRUE(error.contains(QString::fromStdString(dir / "xiuling.ini")));

    const char* invalid[] = {
        "[General]\nAdminPassword=1\n",                              // no key
        "[General]\nDefaultBaseKey=\n",                             // empty
        "[General]\nDefaultBaseKey=0123456789012345678901234567890123456789\n",  // 40 characters
        "[General]\nDefaultBaseKey=密钥\n",                          // not ASCII
        "[General]\nDefaultBaseKey=a, b\n",                          // a list, not a text
    };
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        WriteFile(dir / "xiuling.ini", text);
        // Emptied so that the message of an earlier round cannot satisfy the check below.
        error.clear();
        EXPECT_FALSE(Installation::Load(folder, &error).has_value());
        EXPECT_TRUE(error.contains(QString::fromStdString(dir / "xiuling.ini")));
    }
}

TEST(InstallationTest, StartingWithoutSettingsSaysSoAndWritesNothing) {
    TempDir dir;
    ScriptedPlatform platform;
    EXPECT_EQ(RunProgram(QString::fromStdString(dir.path())), 1);
    ASSERT_EQ(platform.errors.size(), 1u);
    EXPECT_TRUE(platform.errors[0].contains(QString::fromStdString(dir / "xiuling.ini")));
    // Not even a lock or an empty user file may be left behind by the refused start.
    EXPECT_TRUE(dir.Entries().empty());
}

TEST(InstallationTest, SetupPreparesAdminOnceAndNeverReplacesAnything) {
    TempDir dir;
    // The folder does not exist yet, so setup has to create it as well.
    ASSERT_EQ(RunSetup(dir / "inst"), 0);
    const std::string folder = dir / "inst";
    EXPECT_EQ(ModeOf(folder + "/xiuling.ini"), 0600u);
    EXPECT_EQ(ModeOf(folder + "/User.db"), 0600u);

    QString error;
    const auto inst = Installation::Load(QString::fromStdString(folder), &error);
    ASSERT_TRUE(inst.has_value()) << error.toStdString();
    // 39 is the longest key the settings take: the test above has one of 40 characters refused.
    EXPECT_EQ(inst->defaultBaseKey.size(), 39);
    EXPECT_TRUE(QRegularExpression("^[0-9]{3}$").match(inst->adminPassword).hasMatch());

    // The user file opens with the key from the settings and holds Admin at level 3.
    CopyText(BaseKey, sizeof BaseKey, inst->defaultBaseKey.constData());
    // The store decrypts with the process-wide BaseKey, so the key must be copied there before
    // LoadUserFile.
    TUserStore store(folder + "/User.db");
    store.ResetUsers();
    store.LoadUserFile();
    ASSERT_EQ(store.UserCount, 1);
    TUserRecord* before = store.FindUser("Admin", inst->adminPassword.toUtf8().constData(), true);
    ASSERT_NE(before, nullptr);
    // FindUser returns the record in front of the match, so the account itself is before->Next.
    EXPECT_EQ(before->Next->Level, 3);
    // Shows that all 39 characters fitted into BaseKey: a shortened copy would differ here.
    EXPECT_EQ(QByteArray(BaseKey), inst->defaultBaseKey);

    const std::string settings = ReadFile(folder + "/xiuling.ini"), users = ReadFile(folder + "/User.db");
    // A second run over a complete installation succeeds and changes neither file by a byte.
    ASSERT_EQ(RunSetup(folder), 0);
    EXPECT_EQ(ReadFile(folder + "/xiuling.ini"), settings);
    EXPECT_EQ(ReadFile(folder + "/User.db"), users);

    // A user file without its settings is left for a person to sort out.
    std::remove((folder + "/xiuling.ini").c_str());
    // New settings would bring a new key that could not open the existing user file, so setup must
    // fail and create none.
    EXPECT_NE(RunSetup(folder), 0);
    EXPECT_EQ(ReadFile(folder + "/User.db"), users);
    EXPECT_FALSE(Exists(folder + "/xiuling.ini"));

    // Settings that exist are kept to the byte, even when the user file is made anew.
    WriteFile(folder + "/xiuling.ini", "; kept as it is\n" + settings);
    std::remove((folder + "/User.db").c_str());
    ASSERT_EQ(RunSetup(folder), 0);
    EXPECT_EQ(ReadFile(folder + "/xiuling.ini"), "; kept as it is\n" + settings);
    ASSERT_TRUE(Exists(folder + "/User.db"));
}

// An installation folder holding settings alone.
Installation SettingsIn(const TempDir& dir) {
    Installation inst;
    inst.folder = QString::fromStdString(dir.path());
    inst.defaultBaseKey = "SomeInstallationKeySomeInstallationKey1";
    // An ASSERT_ macro returns without a value and cannot be used in a function that returns one,
    // so a failed save is only recorded here.
    EXPECT_TRUE(inst.SaveSettings());
    return inst;
}

// The window refuses to start on a user file its settings cannot open, since it
// would encrypt under the default key; nothing is written.
TEST(InstallationTest, StartingWithAUserFileThatCannotBeReadSaysWhyAndWritesNothing) {
    TempDir dir;
    const Installation inst = SettingsIn(dir);
    const struct {
        const char* what;
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"missing", "", "没有这个文件或目录（设置文件在，用户文件却不在：请从备份恢复 User.db；若这是一次被中断的首次运行，"
                        "可移走设置文件 " + (dir / "xiuling.ini") + " 后重试，程序会重新准备）"},
        {"empty", "", "文件不完整（为空、被截断或多出了内容）"},
        {"foreign", std::string(500, 'z'), "不是本程序加密的文件，或文件头已损坏"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove((dir / "User.db").c_str());
        // The first two cases both have no bytes; the name decides between no file at all and a
        // file of length 0, which are reported differently.
        if (c.what != std::string("missing")) WriteFile(dir / "User.db", c.bytes);
        // Taken after the case's file is in place, so the comparison at the end shows only what
        // the program did.
        const auto before = dir.Entries();
        ScriptedPlatform platform;
        EXPECT_EQ(RunProgram(inst.folder), 1);
        EXPECT_EQ(platform.errors,
                  std::vector<QString>{QString::fromStdString("无法读取用户文件 " + (dir / "User.db") + "：" + c.reason + ".")});
        EXPECT_EQ(dir.Entries(), before);
    }
}

TEST(InstallationTest, UnreadableSettingsSayWhy) {
    TempDir dir;
    const Installation inst = SettingsIn(dir);
    chmod((dir / "xiuling.ini").c_str(), 0);
    // Dropped privileges may not be regained, so that happens in a child and this process keeps
    // the rights it needs to clean up the folder.
    const int status = RunInChild([&] {
        DropPrivileges();  // root reads anything
        QString error;
        return !Installation::Load(inst.folder, &error) &&
                       error == QString::fromStdString("无法读取设置文件 " + (dir / "xiuling.ini") + "：权限不够")
                   ? 0
                   : 1;
    });
    EXPECT_EQ(status, 0);
}

TEST(InstallationTest, SetupDoesNotReportSuccessOverAUserFileItCannotRead) {
    TempDir dir;
    const std::string folder = dir / "inst";
    ASSERT_EQ(RunSetup(folder), 0);
    WriteFile(folder + "/User.db", "damaged");
    // RunCommand is used instead of RunSetup because both output streams matter here: the reason
    // belongs on standard error, and standard output must stay empty so that nothing reads as
    // success.
    const CommandResult o = RunCommand({XIULING_SETUP_PATH, folder});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("无法读取用户文件 " + folder + "/User.db"), std::string::npos) << o.err;
    EXPECT_EQ(ReadFile(folder + "/User.db"), "damaged");
}

// The settings are read as the INI format has them, from the bytes that were checked.
TEST(InstallationTest, SettingsAreReadAsTheIniFormatWritesThem) {
    TempDir dir;
    const QString folder = QString::fromStdString(dir.path());
    // Unquoted values lose blanks at the end and quoted ones keep them: "quoted \"x\" " followed
    // by a note gives quoted "x" with its last blank. Lines before any section count as General,
    // whose name may be in lower case, the last of two equal keys wins, and other sections are
    // ignored. A bare @Variant(x) is refused, though the same text saved as a key by SaveSettings
    // loads again.
    const struct {
        const char* text;
        const char* key;  // null: refused
    } cases[] = {
        {"; a comment\r\n[General]\r\nDefaultBaseKey=plain key \r\n", "plain key"},
        {"DefaultBaseKey = \"quoted \\\"x\\\" \" ; a note\n", "quoted \"x\" "},
        {"[general]\nDefaultBaseKey=k1\n[Other]\nDefaultBaseKey=k2\n", "k1"},
        {"DefaultBaseKey=first\nDefaultBaseKey=last\n", "last"},
        {"[Other]\nDefaultBaseKey=k1\n", nullptr},
        {"DefaultBaseKey=@Variant(x)\n", nullptr},
        {"DefaultBaseKey=\"unterminated\n", nullptr},
        {"DefaultBaseKey=bad\\escape\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(dir / "xiuling.ini", c.text);
        QString error;
        const auto loaded = Installation::Load(folder, &error);
        // Stops the test on a mismatch, so the comparison below is not reached with a null key.
        ASSERT_EQ(loaded.has_value(), c.key != nullptr) << error.toStdString();
        if (loaded) {
            EXPECT_EQ(loaded->defaultBaseKey, c.key);
        }
    }
}

// A settings file is a few lines in a regular file: anything else is refused at
// once (a FIFO would block a second open forever, a huge file would be read whole).
TEST(InstallationTest, SettingsThatAreNoSmallRegularFileAreRefusedAtOnce) {
    TempDir dir;
    const QString folder = QString::fromStdString(dir.path());
    const std::string settings = dir / "xiuling.ini";
    // Valid by itself, so the file made from it one byte too large is refused for its size and not
    // for its text.
    const std::string valid = "[General]\nDefaultBaseKey=\"SomeKey\"\n";
    // The sizes are computed from the valid text: padding it with 4096 - size + 1 newlines gives
    // 4097 bytes, one over the limit, and one newline less gives the 4096 accepted at the end.
    const struct {
        const char* what;
        std::function<void()> make;
        std::string error;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0); }, "设置文件 " + settings + " 不是普通文件"},
        {"a device", [&] { ASSERT_EQ(symlink("/dev/zero", settings.c_str()), 0); },
         "设置文件 " + settings + " 不是普通文件"},
        {"a folder", [&] { ASSERT_EQ(mkdir(settings.c_str(), 0700), 0); }, "设置文件 " + settings + " 不是普通文件"},
        {"one byte too large", [&] { WriteFile(settings, valid + std::string(4096 - valid.size() + 1, '\n')); },
         "设置文件 " + settings + " 过大（超过 4096 字节），不是本程序的设置文件"},
        {"a link to a huge file", [&] {
             WriteFile(dir / "huge", valid);
             ASSERT_EQ(truncate((dir / "huge").c_str(), off_t{3} << 29), 0);  // 1.5 GiB, sparse
             ASSERT_EQ(symlink((dir / "huge").c_str(), settings.c_str()), 0);
         },
         "设置文件 " + settings + " 过大（超过 4096 字节），不是本程序的设置文件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes whichever kind the last round made, a folder included; a symbolic link is
        // removed itself, so /dev/zero and the huge file are left alone.
        std::filesystem::remove_all(settings);
        c.make();
        QString error;
        EXPECT_FALSE(Installation::Load(folder, &error).has_value());
        EXPECT_EQ(error.toStdString(), c.error);
    }
    std::filesystem::remove_all(settings);
    WriteFile(settings, valid + std::string(4096 - valid.size(), '\n'));  // at the limit: still a settings file
    QString error;
    EXPECT_TRUE(Installation::Load(folder, &error).has_value()) << error.toStdString();
}

// Settings others may write are refused by the window too, in the error box, before anything is written.
TEST(InstallationTest, TheWindowRefusesSettingsOthersMayWrite) {
    TempDir dir;
    const Installation inst = SettingsIn(dir);
    // 0620 is the owner's 0600 plus write for the group, a single extra bit, and the message has
    // to quote it.
    ASSERT_EQ(chmod((dir / "xiuling.ini").c_str(), 0620), 0);
    const auto before = dir.Entries();
    ScriptedPlatform platform;
    EXPECT_EQ(RunProgram(inst.folder), 1);
    EXPECT_EQ(platform.errors, std::vector<QString>{QString::fromStdString(
                                   dir / "xiuling.ini" +
                                   " 可被其他用户写入（权限 0620），不能使用：请去掉组和其他用户的写权限（chmod go-w）.")});
    EXPECT_EQ(dir.Entries(), before);
}

// Global because the hook is a plain function pointer: the lambda given to it can capture nothing
// and reads the step from here.
int gKillAtStep = 0;

// A first use killed after any step of its preparation: the next run finds
// either nothing (and starts over) or a whole pair (and finishes putting it in
// place), and ends with settings and a user file that open each other.
TEST(InstallationTest, APreparationKilledAtAnyStepIsFinishedOrStartedOverByTheNextRun) {
    for (int step = 1; step <= 4; ++step) {
        SCOPED_TRACE(step);
        TempDir dir;
        const std::string home = dir / "data";
        gKillAtStep = step;
        // The child inherits gKillAtStep as set above. Its XIULING_HOME and its hook stay its own,
        // so the run that follows in this process is not killed.
        const int status = RunInChild([&] {
            setenv("XIULING_HOME", home.c_str(), 1);
            SetPreparationStepHookForTesting(+[](int at) {
                if (at == gKillAtStep) raise(SIGKILL);
            });
            QString error;
            Installation::Locate(&error);
            // Reached only if the hook did not fire; the status would then be 1 and not the 137
            // (128 + 9) expected below.
            return 1;
        });
        ASSERT_EQ(status, 128 + SIGKILL);
        // What the killed run left: the settings are in place only once the whole pair is made.
        const bool settings = Exists(home + "/xiuling.ini"), users = Exists(home + "/User.db");
        EXPECT_EQ(settings, step >= 3);
        EXPECT_EQ(users, step >= 4);
        // From the second step on, a whole pair exists (staged or in place) and is the one to keep.
        const std::string left = step == 1 ? "" : ReadFile(home + (settings ? "/xiuling.ini" : "/.xiuling.ini.new"));

        setenv("XIULING_HOME", home.c_str(), 1);
        QString error;
        bool prepared = false;
        const std::optional<QString> folder = Installation::Locate(&error, &prepared);
        // Cleared before the assertions that can leave the test early, so that later tests in this
        // process do not inherit the folder.
        unsetenv("XIULING_HOME");
        ASSERT_TRUE(folder.has_value()) << error.toStdString();
        // After step 4 both files are already in place, so the next run finds nothing to do and
        // reports no preparation.
        EXPECT_EQ(prepared, step <= 3);  // whoever puts the pair in place tells of it
        // The staged names must be gone too, not just the final files present.
        EXPECT_EQ(EntriesOf(home), (std::vector<std::string>{"User.db", "xiuling.ini"}));
        if (step > 1) {
            EXPECT_EQ(ReadFile(home + "/xiuling.ini"), left);  // finished, not made anew
        }
        const auto inst = Installation::Load(*folder, &error);
        ASSERT_TRUE(inst.has_value()) << error.toStdString();
        CopyText(BaseKey, sizeof BaseKey, inst->defaultBaseKey.constData());
        TUserStore store(home + "/User.db");
        store.ResetUsers();
        EXPECT_TRUE(store.LoadUserFile().Loaded());
        EXPECT_NE(store.FindUser("Admin", inst->adminPassword.toUtf8().constData(), true), nullptr);
    }
}

class OneWindowTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        // A readable user file is needed: without one the program would refuse to start for that
        // reason, and the lock would not be what is tested.
        WriteUsers({{"Admin", "123", 3}});
    }
};

// Two windows would each keep a copy of the accounts and undo each other's changes.
TEST_F(OneWindowTest, ASecondWindowOnTheSameInstallationIsRefused) {
    // Both holders live in this one process, so the lock must conflict between holders and not
    // merely between processes; a classic fcntl record lock would be granted twice here.
    InstallationLock first;
    ASSERT_EQ(first.Acquire(installation.folder), 0);
    const auto before = dir.Entries();
    EXPECT_EQ(RunProgram(installation.folder), 1);
    ASSERT_EQ(platform.errors.size(), 1u);
    EXPECT_TRUE(platform.errors[0].contains(installation.folder)) << platform.errors[0].toStdString();
    EXPECT_EQ(dir.Entries(), before);
}

TEST_F(OneWindowTest, AWindowHoldsTheLockWhileItRunsAndLetsGoWhenItEnds) {
    // -1 is neither success nor EWOULDBLOCK, so a callback that did not run shows up as a failure.
    int whileRunning = -1;
    // Queued now and run once the event loop inside RunProgram turns, which is while the window
    // holds the lock. The quit then ends that loop and lets RunProgram return.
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
        // SIGKILL runs no destructors, so the lock can only be released by the kernel as the
        // process goes. A status of 1 would mean the lock was not had, and 2 that the child
        // survived.
        raise(SIGKILL);
        return 2;
    });
    EXPECT_EQ(status, 128 + SIGKILL);
    InstallationLock next;
    EXPECT_EQ(next.Acquire(installation.folder), 0);
}

TEST(ProcessTest, BothProgramsTurnCoreDumpsOffAndTakeAFileSizeLimitAsAnError) {
    // Done in a child because a hard limit lowered to 0 cannot be raised again without privilege,
    // and the test program would keep it.
    const int status = RunInChild([] {
        HardenProcess();
        rlimit core{};
        getrlimit(RLIMIT_CORE, &core);
        struct sigaction xfsz {};
        // With a null new action this only reads the current one. While SIGXFSZ is ignored, a
        // write beyond the file size limit fails with EFBIG instead of ending the process.
        sigaction(SIGXFSZ, nullptr, &xfsz);
        return core.rlim_cur == 0 && core.rlim_max == 0 && prctl(PR_GET_DUMPABLE) == 0 && xfsz.sa_handler == SIG_IGN
                   ? 0
                   : 1;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
