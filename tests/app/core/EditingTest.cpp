// An edit of a sealed file in another program: every save sealed back at the
// file's own level, the conflict rule, nothing of the content left behind
// when it is finished or after a kill, and other users' folders left alone.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "AtomicFileTesting.h"
#include "Editing.h"
#include "EditingTesting.h"
#include "Stream.h"
#include "TestSupport.h"

using namespace testing_support;
using Kind = editing::SealOutcome::Kind;

namespace {

constexpr char kText[] = "the base key of the editing tests";

std::shared_ptr<const xiuling::SessionKeys> Keys(std::int64_t level) {
    return xiuling::SessionKeys::FromBaseKey(kText, level);
}

// A file sealed at `level` holding `content`.
void SealTo(const std::string& path, const std::string& content, int level) {
    const TempDir dir;
    WriteFile(dir / "plain", content);
    xiuling::StreamJob job;
    const auto keys = Keys(level);
    job.keys = keys.get();
    ASSERT_TRUE(xiuling::SealStream((dir / "plain").c_str(), path.c_str(), job).Ok());
}

// What the sealed `path` opens to at `level`, or why not ("refused").
std::string OpenedAt(const std::string& path, int level) {
    const TempDir dir;
    xiuling::StreamJob job;
    const auto keys = Keys(level);
    job.keys = keys.get();
    if (!xiuling::OpenStream(path.c_str(), (dir / "plain").c_str(), job).Ok()) return "refused";
    return ReadFile(dir / "plain");
}

// Every file under `top` changed since `since` whose bytes hold `marker`.
std::vector<std::string> FilesHolding(const std::string& top, const std::string& marker,
                                      std::filesystem::file_time_type since) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(
             top, std::filesystem::directory_options::skip_permission_denied, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        if (!it->is_regular_file(error) || it->is_symlink(error) || it->last_write_time(error) < since) continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.find(marker) != std::string::npos) found.push_back(it->path());
    }
    return found;
}

// The stand-in for the editing program: the ways programs save.
void SaveByRename(const std::string& file, const std::string& content) {
    WriteFile(file + ".new", content);
    ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
}
void SaveInPlace(const std::string& file, const std::string& content) {
    const int fd = open(file.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
}

class EditingTest : public ::testing::Test {
protected:
    // Edits on a memory file system, sealed files on the disk.
    TempDir root_{"/dev/shm"};
    TempDir files_;
    editing::EditPlace place_{root_.path().c_str(), true, false, {}};
    std::string sealed_ = files_ / "报告.txt.xiuling";
};

// Each kind of save is sealed back at the file's own level (2, under a
// session of level 3): the sealed file opens to it at level 2 and not below.
// A save that leaves the bytes as they were writes nothing.
TEST_F(EditingTest, EverySaveIsSealedAtTheFilesOwnLevel) {
    SealTo(sealed_, "first version\n", 2);
    FileCommandFailure why;
    auto edit = editing::Edit::Begin(place_, Keys(3), QByteArray::fromStdString(sealed_), &why);
    ASSERT_TRUE(edit) << why.reason.toStdString();
    EXPECT_EQ(edit->Level(), 2);
    const std::string plain = edit->PlainFile().toStdString();
    EXPECT_EQ(std::filesystem::path(plain).filename(), "报告.txt");
    EXPECT_EQ(ReadFile(plain), "first version\n");
    EXPECT_EQ(PermissionsOf(plain), 0600u);
    EXPECT_EQ(PermissionsOf(edit->Folder().toStdString()), 0700u);

    const struct {
        const char* what;
        std::function<void()> save;
        std::string content;
    } saves[] = {
        {"by rename over the file", [&] { SaveByRename(plain, "second version\n"); }, "second version\n"},
        {"by truncate and write", [&] { SaveInPlace(plain, "third\n"); }, "third\n"},
        {"several times quickly",
         [&] {
             for (int i = 0; i < 5; ++i) SaveInPlace(plain, "quick " + std::to_string(i) + "\n");
         },
         "quick 4\n"},
    };
    for (const auto& s : saves) {
        SCOPED_TRACE(s.what);
        s.save();
        const editing::SealOutcome out = edit->Seal();
        ASSERT_EQ(out.kind, Kind::Sealed) << out.why.reason.toStdString();
        EXPECT_EQ(out.written.toStdString(), sealed_);
        EXPECT_EQ(OpenedAt(sealed_, 2), s.content);
        EXPECT_EQ(OpenedAt(sealed_, 1), "refused");
        EXPECT_GT(edit->LastSealedMs(), 0);
    }

    const std::string before = ReadFile(sealed_);
    SaveByRename(plain, "quick 4\n");  // saved again, as it was
    EXPECT_EQ(edit->Seal().kind, Kind::Unchanged);
    EXPECT_EQ(ReadFile(sealed_), before);
    EXPECT_EQ(edit->Finish().kind, Kind::Unchanged);
}

// A sealed file replaced by someone else is kept as they left it: the content
// goes to 名（冲突）.xiuling (the next free name), and so do later seals.
TEST_F(EditingTest, AChangeBySomeoneElseIsKeptAndTheContentSealedBesideIt) {
    SealTo(sealed_, "mine\n", 1);
    SealTo(files_ / "报告.txt（冲突）.xiuling", "an older conflict\n", 1);
    auto edit = editing::Edit::Begin(place_, Keys(1), QByteArray::fromStdString(sealed_), nullptr);
    ASSERT_TRUE(edit);
    SealTo(sealed_, "theirs\n", 1);
    const std::string theirs = ReadFile(sealed_);

    SaveByRename(edit->PlainFile().toStdString(), "my change\n");
    const editing::SealOutcome out = edit->Seal();
    ASSERT_EQ(out.kind, Kind::Conflict) << out.why.reason.toStdString();
    const std::string beside = files_ / "报告.txt（冲突）（2）.xiuling";
    EXPECT_EQ(out.written.toStdString(), beside);
    EXPECT_EQ(ReadFile(sealed_), theirs);
    EXPECT_EQ(OpenedAt(beside, 1), "my change\n");
    EXPECT_EQ(OpenedAt(files_ / "报告.txt（冲突）.xiuling", 1), "an older conflict\n");

    SaveInPlace(edit->PlainFile().toStdString(), "my second change\n");
    const editing::SealOutcome again = edit->Finish();
    EXPECT_EQ(again.kind, Kind::Sealed);
    EXPECT_EQ(again.written.toStdString(), beside);
    EXPECT_EQ(OpenedAt(beside, 1), "my second change\n");
    EXPECT_EQ(ReadFile(sealed_), theirs);
}

// Finished, the edit leaves nothing: not its folder, not the program's own
// backups and lock files, and the content nowhere in the root or /tmp.
TEST_F(EditingTest, FinishLeavesNothingOfTheContent) {
    const auto start = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(2);
    const std::string marker = "content-marker-" + std::to_string(getpid()) + "-" + std::to_string(rand());
    SealTo(sealed_, marker + " as opened\n", 0);
    auto edit = editing::Edit::Begin(place_, Keys(0), QByteArray::fromStdString(sealed_), nullptr);
    ASSERT_TRUE(edit);
    const std::string folder = edit->Folder().toStdString();
    const std::string plain = edit->PlainFile().toStdString();
    WriteFile(plain + "~", marker + " backup\n");
    ASSERT_EQ(mkdir((folder + "/.locks").c_str(), 0700), 0);
    WriteFile(folder + "/.locks/lock", marker + " lock\n");
    ASSERT_EQ(link(plain.c_str(), (folder + "/.locks/hard").c_str()), 0);
    SaveInPlace(plain, marker + " saved\n");

    const editing::SealOutcome out = edit->Finish();
    ASSERT_EQ(out.kind, Kind::Sealed) << out.why.reason.toStdString();
    EXPECT_FALSE(Exists(folder));
    EXPECT_TRUE(root_.Entries().empty());
    EXPECT_EQ(FilesHolding(root_.path(), marker, start), std::vector<std::string>{});
    EXPECT_EQ(FilesHolding("/tmp", marker, start), std::vector<std::string>{});
    EXPECT_EQ(FilesHolding(files_.path(), marker, start), std::vector<std::string>{});
    EXPECT_EQ(OpenedAt(sealed_, 0), marker + " saved\n");
}

// A file with a second name outside the folder is someone else's too: removed
// from the folder, its bytes left alone.
TEST_F(EditingTest, AFileLinkedFromOutsideIsNotOverwritten) {
    SealTo(sealed_, "text\n", 0);
    auto edit = editing::Edit::Begin(place_, Keys(0), QByteArray::fromStdString(sealed_), nullptr);
    ASSERT_TRUE(edit);
    const TempDir outside{"/dev/shm"};
    WriteFile(outside / "kept", "not the edit's\n");
    ASSERT_EQ(link((outside / "kept").c_str(), (edit->Folder() + "/kept").constData()), 0);
    EXPECT_EQ(edit->Finish(true).kind, Kind::Unchanged);
    EXPECT_FALSE(Exists(edit->Folder().toStdString()));
    EXPECT_EQ(ReadFile(outside / "kept"), "not the edit's\n");
}

// A holder killed at each step leaves an edit the next start finds; sealed
// back, the sealed file holds what was saved (and nothing is sealed twice);
// discarded, the sealed file is as it was. Either way nothing stays.
TEST_F(EditingTest, AnEditLeftByAKillIsFoundAndEndedEitherWay) {
    const struct {
        const char* step;
        bool hasRecord;          // the record was written by then
        const char* sealedBack;  // what the sealed file holds once sealed back
        const char* discarded;   // and once discarded
    } steps[] = {
        {"folder", false, "opened\n", "opened\n"},
        {"plain", true, "opened\n", "opened\n"},
        {"sealing", true, "saved\n", "opened\n"},
        {"sealed", true, "saved\n", "saved\n"},  // the child's seal was done
    };
    for (const auto& s : steps) {
        for (const bool discard : {false, true}) {
            SCOPED_TRACE(std::string(s.step) + (discard ? ", discarded" : ", sealed back"));
            SealTo(sealed_, "opened\n", 2);
            const std::string opened = ReadFile(sealed_);
            const auto keys = Keys(3);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                static const char* killAt;
                killAt = s.step;
                editing::testing::stepHook = [](const char* step) {
                    if (std::strcmp(step, killAt) == 0) raise(SIGKILL);
                };
                auto edit = editing::Edit::Begin(place_, keys, QByteArray::fromStdString(sealed_), nullptr);
                if (!edit) _exit(1);
                WriteFile(edit->PlainFile().toStdString(), "saved\n");
                edit->Seal();
                _exit(2);  // never reached: killed at the step
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

            auto left = editing::FindLeftEdits(place_, keys);
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left[0]->HasRecord(), s.hasRecord);
            EXPECT_TRUE(editing::FindLeftEdits(place_, keys).empty()) << "taken over: held by this process";
            const editing::SealOutcome out = left[0]->Finish(discard || !s.hasRecord);
            EXPECT_NE(out.kind, Kind::Failed) << out.why.reason.toStdString();
            EXPECT_NE(out.kind, Kind::Conflict);
            EXPECT_TRUE(root_.Entries().empty());
            EXPECT_EQ(OpenedAt(sealed_, 2), discard ? s.discarded : s.sealedBack);
            if (discard && std::strcmp(s.step, "sealed") != 0) {
                EXPECT_EQ(ReadFile(sealed_), opened);
            }
            EXPECT_EQ(files_.Entries(), std::vector<std::string>{"报告.txt.xiuling"});
        }
    }
}

// A left edit whose level the session lacks is kept until keys that hold it are handed over.
TEST_F(EditingTest, ALeftEditAboveTheLevelInForceWaitsForALogin) {
    SealTo(sealed_, "opened\n", 2);
    {
        auto edit = editing::Edit::Begin(place_, Keys(2), QByteArray::fromStdString(sealed_), nullptr);
        ASSERT_TRUE(edit);
        SaveByRename(edit->PlainFile().toStdString(), "saved\n");
    }  // gone without Finish: as a crash leaves it
    auto left = editing::FindLeftEdits(place_, Keys(0));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_FALSE(left[0]->CanSeal());
    const editing::SealOutcome refused = left[0]->Finish();
    EXPECT_EQ(refused.kind, Kind::Failed);
    EXPECT_EQ(refused.why.reason.toStdString(), "请先以能打开它的用户登陆");
    EXPECT_TRUE(Exists(left[0]->PlainFile().toStdString()));

    EXPECT_FALSE(left[0]->UseKeys(Keys(1)));
    ASSERT_TRUE(left[0]->UseKeys(Keys(3)));
    EXPECT_EQ(left[0]->Finish().kind, Kind::Sealed);
    EXPECT_EQ(OpenedAt(sealed_, 2), "saved\n");
    EXPECT_TRUE(root_.Entries().empty());
}

// Another user's folder under the root, named as an edit's, is never taken nor removed.
TEST_F(EditingTest, AnotherUsersFolderIsNeverTouched) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a folder to another user";
    const std::string theirs = root_ / "edit-theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    WriteFile(theirs + "/file", "their plaintext\n");
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((theirs + "/file").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(editing::FindLeftEdits(place_, Keys(3)).empty());
    EXPECT_EQ(ReadFile(theirs + "/file"), "their plaintext\n");
}

// The root: made owner-only where missing, refused where it could be another's, told where it is on a disk.
TEST(EditPlaceTest, TheRootIsOwnerOnlyAndADiskIsTold) {
    const TempDir disk;  // the tests' temporary folder is on the disk here
    const TempDir memory{"/dev/shm"};
    const KeptEnvironment runtime("XDG_RUNTIME_DIR");
    const struct {
        const char* what;
        std::string runtime;
        std::function<void(const std::string& root)> prepare;
        bool found;
        bool onMemory;
    } cases[] = {
        {"on memory", memory.path(), [](const std::string&) {}, true, true},
        {"on a disk", disk.path(), [](const std::string&) {}, true, false},
        {"open to others", memory / "open", [](const std::string& r) { mkdir(r.c_str(), 0755); }, false, false},
        {"a link", memory / "link",
         [&](const std::string& r) { ASSERT_EQ(symlink(memory.path().c_str(), r.c_str()), 0); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mkdir(c.runtime.c_str(), 0700);
        c.prepare(c.runtime + "/xiuling");
        runtime.Set(c.runtime.c_str());
        QString why;
        const std::optional<editing::EditPlace> place = editing::FindEditPlace(&why);
        ASSERT_EQ(place.has_value(), c.found) << why.toStdString();
        if (!place) {
            EXPECT_FALSE(why.isEmpty());
            continue;
        }
        EXPECT_EQ(place->root.toStdString(), c.runtime + "/xiuling");
        EXPECT_EQ(PermissionsOf(c.runtime + "/xiuling"), 0700u);
        EXPECT_EQ(place->onMemory, c.onMemory);
        EXPECT_EQ(place->warning.contains(editing::EditPlaceNotInMemoryText(place->root)), !c.onMemory);
        EXPECT_EQ(place->warning.contains(editing::SwapUnencryptedText()), place->swapUnencrypted);
    }
}

// A program with its working folder in the edit, or started on its file (holding nothing open between saves, as
// a text editor xdg-open started does), is told; this process is not.
TEST_F(EditingTest, AProgramStillUsingTheEditIsTold) {
    SealTo(sealed_, "text\n", 0);
    auto edit = editing::Edit::Begin(place_, Keys(0), QByteArray::fromStdString(sealed_), nullptr);
    ASSERT_TRUE(edit);
    const int mine = open(edit->PlainFile().constData(), O_RDONLY);
    EXPECT_TRUE(edit->ProgramsUsingIt().empty());
    close(mine);
    const std::string folder = edit->Folder().toStdString(), plain = edit->PlainFile().toStdString();
    const struct {
        const char* how;
        const char* name;  // the program told
        std::function<void()> run;
    } cases[] = {
        {"working folder", "sleep",
         [&] {
             if (chdir(folder.c_str()) == 0) execlp("sleep", "sleep", "60", nullptr);
         }},
        {"started on the file", "sh",
         [&] {
             if (chdir("/") == 0) execlp("sh", "sh", "-c", "sleep 60; :", "sh", plain.c_str(), nullptr);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setpgid(0, 0);  // its own group, killed whole: no `sleep` left holding the test's output open
            c.run();
            _exit(1);
        }
        std::vector<QString> using_;
        for (int i = 0; i < 500 && using_.empty(); ++i) {  // until the child runs its program
            using_ = edit->ProgramsUsingIt();
            if (using_.empty() || using_[0] != c.name) using_.clear(), usleep(10000);
        }
        kill(-child, SIGKILL);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        ASSERT_EQ(using_.size(), 1u);
        EXPECT_EQ(using_[0].toStdString(), c.name);
        EXPECT_TRUE(edit->ProgramsUsingIt().empty());
    }
    EXPECT_EQ(edit->Finish().kind, Kind::Unchanged);
}

// Replaced by someone else while the seal was being written, the sealed file is still theirs: the edit goes
// beside it.
TEST_F(EditingTest, AReplacementDuringTheSealIsAConflict) {
    SealTo(sealed_, "mine\n", 1);
    auto edit = editing::Edit::Begin(place_, Keys(1), QByteArray::fromStdString(sealed_), nullptr);
    ASSERT_TRUE(edit);
    SaveByRename(edit->PlainFile().toStdString(), "my change\n");
    static std::string replaced, sealedPath;
    replaced = files_ / "theirs";
    sealedPath = sealed_;
    SealTo(replaced, "theirs\n", 1);
    const std::string theirs = ReadFile(replaced);
    xiuling::SetWriteStepHookForTesting([](xiuling::WriteStep step) {
        if (step != xiuling::WriteStep::Named || replaced.empty()) return;
        rename(replaced.c_str(), sealedPath.c_str());
        replaced.clear();
    });
    const editing::SealOutcome out = edit->Seal();
    xiuling::SetWriteStepHookForTesting(nullptr);
    ASSERT_EQ(out.kind, Kind::Conflict) << out.why.reason.toStdString();
    EXPECT_EQ(ReadFile(sealed_), theirs);
    EXPECT_EQ(OpenedAt(out.written.toStdString(), 1), "my change\n");
    EXPECT_EQ(files_.Entries(), (std::vector<std::string>{"报告.txt.xiuling", "报告.txt（冲突）.xiuling"}));
    EXPECT_EQ(edit->Finish().kind, Kind::Unchanged);
}

// A left edit's record is held to what an edit of ours makes: one whose level is not the sealed file's, or whose
// file is no sealed file, never has anything written over that file.
TEST_F(EditingTest, ARecordNamingAnotherLevelOrFileSealsNothingOverIt) {
    const std::string notSealed = files_ / "notes.txt";
    WriteFile(notSealed, "someone's plain notes\n");
    const struct {
        const char* what;
        std::string file;  // what the record is made to name
        int level;         // at which level
    } cases[] = {
        {"a level-3 file recorded at level 0", sealed_, 0},
        {"a file that is not sealed", notSealed, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SealTo(sealed_, "level three\n", 3);
        {
            auto edit = editing::Edit::Begin(place_, Keys(3), QByteArray::fromStdString(sealed_), nullptr);
            ASSERT_TRUE(edit);
            SaveByRename(edit->PlainFile().toStdString(), "saved\n");
            // The record rewritten as if for `c.file`, with its identity as it is now.
            const std::string record = edit->Folder().toStdString() + "/.xiuling-edit";
            struct stat st {};
            ASSERT_EQ(stat(c.file.c_str(), &st), 0);
            std::string text = ReadFile(record);
            std::string lines;
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("sealed ", 0) == 0)
                    line = "sealed " + QByteArray::fromStdString(c.file).toPercentEncoding().toStdString();
                if (line.rfind("level ", 0) == 0) line = "level " + std::to_string(c.level);
                if (line.rfind("identity ", 0) == 0)
                    line = "identity " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
                           std::to_string(st.st_size) + " " +
                           std::to_string(std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) + " " +
                           std::to_string(std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec);
                lines += line + "\n";
            }
            WriteFile(record, lines);
        }
        const std::string before = ReadFile(c.file);
        auto left = editing::FindLeftEdits(place_, Keys(c.level));
        ASSERT_EQ(left.size(), 1u);
        const editing::SealOutcome out = left[0]->Finish();
        EXPECT_TRUE(ReadFile(c.file) == before) << "written over";
        EXPECT_EQ(OpenedAt(sealed_, 3), "level three\n");
        EXPECT_EQ(out.kind, Kind::Failed);
        EXPECT_EQ(out.why.reason.toStdString(), "编辑记录与加密文件不符，只能丢弃");
        EXPECT_TRUE(Exists(left[0]->PlainFile().toStdString())) << "nothing lost";
        left[0]->Finish(true);
        EXPECT_TRUE(root_.Entries().empty());
        for (const auto& name : files_.Entries())
            if (name != "报告.txt.xiuling" && name != "notes.txt") std::remove((files_ / name).c_str());
    }
}

// Run as another user (no power over files it cannot write), a read-only file in the folder, as a program's
// backup keeps its original's mode, is overwritten before it is removed all the same.
TEST_F(EditingTest, AReadOnlyFileInTheFolderIsOverwrittenToo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the edit as another user";
    const TempDir root{"/dev/shm"};
    ASSERT_EQ(chown(root.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(files_.path().c_str(), 65534, 65534), 0);
    SealTo(sealed_, "secret text\n", 0);
    ASSERT_EQ(chown(sealed_.c_str(), 65534, 65534), 0);
    const editing::EditPlace place{root.path().c_str(), true, false, {}};
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        auto edit = editing::Edit::Begin(place, Keys(0), QByteArray::fromStdString(sealed_), nullptr);
        if (!edit) _exit(11);
        const std::string backup = edit->PlainFile().toStdString() + "~";
        WriteFile(backup, "secret backup\n");
        chmod(backup.c_str(), 0400);
        chmod(edit->PlainFile().constData(), 0400);
        const int held[] = {open(backup.c_str(), O_RDONLY), open(edit->PlainFile().constData(), O_RDONLY)};
        if (edit->Finish(true).kind == Kind::Failed) _exit(12);
        for (const int fd : held) {
            char bytes[64] = {};
            const ssize_t n = pread(fd, bytes, sizeof bytes, 0);
            if (n <= 0 || std::string(bytes, n).find("secret") != std::string::npos) _exit(13);
        }
        _exit(Exists(edit->Folder().toStdString()) ? 14 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "13: the bytes are still there";
}

}  // namespace

namespace {

// Swap is told unencrypted unless every device under it is a crypt mapping or zram: a logical volume on LUKS
// (Debian's encrypted install) is encrypted through its slave, one on a plain partition is not.
TEST(EditPlaceTest, SwapCountsAsEncryptedOnlyWhereEveryDeviceUnderItIs) {
    const TempDir dir;
    WriteFile(dir / "swapfile", "");
    struct stat st {};
    ASSERT_EQ(stat((dir / "swapfile").c_str(), &st), 0);
    const std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    const auto mapping = [](const std::filesystem::path& at, const std::string& uuid) {
        std::filesystem::create_directories(at / "dm");
        WriteFile(at / "dm" / "uuid", uuid + "\n");
    };
    const struct {
        const char* what;
        std::function<void(const std::filesystem::path& sys)> make;
        bool swapLine;
        bool unencrypted;
    } cases[] = {
        {"no swap", [](const std::filesystem::path&) {}, false, false},
        {"a plain partition",
         [&](const std::filesystem::path& sys) { std::filesystem::create_directories(sys / device); }, true, true},
        {"a crypt mapping", [&](const std::filesystem::path& sys) { mapping(sys / device, "CRYPT-LUKS2-abc-swap"); },
         true, false},
        {"a volume on LUKS",
         [&](const std::filesystem::path& sys) {
             mapping(sys / device, "LVM-xyz");
             mapping(sys / device / "slaves" / "dm-0", "CRYPT-LUKS2-abc-root");
         },
         true, false},
        {"a volume on a plain partition and on LUKS",
         [&](const std::filesystem::path& sys) {
             mapping(sys / device, "LVM-xyz");
             mapping(sys / device / "slaves" / "dm-0", "CRYPT-LUKS2-abc-root");
             std::filesystem::create_directories(sys / device / "slaves" / "sda2");
         },
         true, true},
        {"zram",
         [&](const std::filesystem::path& sys) {
             std::filesystem::create_directories(sys / device);
             WriteFile(sys / device / "uevent", "MAJOR=252\nMINOR=0\nDEVNAME=zram0\n");
         },
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir sys;
        c.make(sys.path());
        std::string swaps = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
        if (c.swapLine)
            swaps += std::string(dir / "swapfile") + "                               file\t\t1048572\t\t0\t\t-2\n";
        WriteFile(dir / "swaps", swaps);
        EXPECT_EQ(editing::testing::SomeSwapUnencrypted((dir / "swaps").c_str(), sys.path().c_str()), c.unencrypted);
    }
    // A swap that cannot be looked at is told, not trusted.
    WriteFile(dir / "swaps", "Filename Type Size Used Priority\n/nonexistent/swap file 1 0 -2\n");
    EXPECT_TRUE(editing::testing::SomeSwapUnencrypted((dir / "swaps").c_str(), dir.path().c_str()));
}

}  // namespace
