#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AtomicFile.h"
#include "AtomicFileTesting.h"
#include "FileIo.h"
#include "Temporaries.h"
#include "TestSupport.h"

using namespace testing_support;
using xiuling::AtomicFile;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kOtherGroup = 2000;

int Write(const std::string& path, const std::string& bytes) {
    return xiuling::WriteFileAtomically(path.c_str(), bytes.data(), bytes.size());
}

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

mode_t ModeOf(const std::string& path) { return StatOf(path).st_mode & 07777; }

// Inside a child: uid and gid 65534 with exactly `groups` besides.
void BecomeNobody(const std::vector<gid_t>& groups = {}) {
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(98);
}

// ---- POSIX ACLs as the kernel stores them in system.posix_acl_* ----

enum AclTag : std::uint16_t { kUserObj = 1, kUser = 2, kGroupObj = 4, kGroup = 8, kMask = 0x10, kOther = 0x20 };
struct AclEntry {
    std::uint16_t tag, perm;
    std::uint32_t id = 0xFFFFFFFF;  // what the kernel reports for entries without an id
};

// Version 2, then {u16 tag, u16 perm, u32 id} little-endian, sorted by tag then id.
std::string AclBytes(std::initializer_list<AclEntry> entries) {
    std::string out{2, 0, 0, 0};
    auto put = [&out](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
    };
    for (const AclEntry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return out;
}

std::optional<std::string> Xattr(const std::string& path, const char* name) {
    char buffer[4096];
    const ssize_t n = getxattr(path.c_str(), name, buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

// 0, or the errno; ENOTSUP makes the calling test skip.
int SetXattr(const std::string& path, const char* name, const std::string& value) {
    return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0 ? 0 : errno;
}

#define SET_ACL_OR_SKIP(path, name, value)                                                   \
    do {                                                                                     \
        const int err_ = SetXattr(path, name, value);                                        \
        if (err_ == ENOTSUP) GTEST_SKIP() << "no POSIX ACLs on the file system of " << path; \
        ASSERT_EQ(err_, 0) << path;                                                          \
    } while (0)

const std::string kExtendedAcl = AclBytes({{kUserObj, 6}, {kUser, 4, kNobody}, {kGroupObj, 4}, {kMask, 6}, {kOther, 4}});
const std::string kDefaultAcl = AclBytes({{kUserObj, 7}, {kUser, 6, kNobody}, {kGroupObj, 5}, {kMask, 7}, {kOther, 4}});

// ---- Both kinds of temporary file: every behaviour must hold for each ----

enum class Temp { Unnamed, Named };

class AtomicFileTest : public ::testing::TestWithParam<Temp> {
protected:
    void SetUp() override { xiuling::UseNamedTemporariesForTesting(Named()); }
    void TearDown() override { xiuling::UseNamedTemporariesForTesting(false); }
    bool Named() const { return GetParam() == Temp::Named; }

    TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(, AtomicFileTest, ::testing::Values(Temp::Unnamed, Temp::Named),
                         [](const auto& info) { return info.param == Temp::Named ? "Named" : "Unnamed"; });

TEST_P(AtomicFileTest, ReplacesTheWholeContentAndKeepsTheMode) {
    WriteFile(dir / "f", RandomBytes(3 << 20, 2));  // longer than the new content: no stale tail
    ASSERT_EQ(chmod((dir / "f").c_str(), 0604), 0);
    const std::string first = RandomBytes(1 << 20, 3), second = RandomBytes(12345, 4);

    AtomicFile file;
    ASSERT_EQ(file.Open((dir / "f").c_str()), 0);
    ASSERT_EQ(file.Write(first.data(), first.size()), 0);
    ASSERT_TRUE(xiuling::WriteFully(file.Descriptor(), second.data(), second.size()));
    ASSERT_EQ(file.Commit(), 0);

    EXPECT_EQ(file.Descriptor(), -1);
    EXPECT_EQ(ReadFile(dir / "f"), first + second);
    EXPECT_EQ(ModeOf(dir / "f"), 0604u);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"f"});
}

TEST_P(AtomicFileTest, WritesEmptyFiles) {
    WriteFile(dir / "old", "something");
    ASSERT_EQ(Write(dir / "old", ""), 0);
    ASSERT_EQ(Write(dir / "new", ""), 0);
    EXPECT_EQ(ReadFile(dir / "old"), "");
    EXPECT_EQ(ReadFile(dir / "new"), "");
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"new", "old"}));
}

TEST_P(AtomicFileTest, NewFileGetsTheModeOpenWouldGive) {
    for (const mode_t createMode : {0666, 0600}) {
        for (const mode_t mask : {0000, 0027, 0277}) {
            SCOPED_TRACE(testing::Message() << std::oct << createMode << " " << mask);
            const std::string path = dir / ("n" + std::to_string(createMode) + "-" + std::to_string(mask));
            // umask is process-wide: set it where no other test can see it.
            EXPECT_EQ(RunInChild([&] {
                          umask(mask);
                          return xiuling::WriteFileAtomically(path.c_str(), "x", 1, createMode);
                      }),
                      0);
            EXPECT_EQ(ModeOf(path), createMode & ~mask);
        }
    }
}

TEST_P(AtomicFileTest, NewFileInheritsTheFolderDefaultAclAsOpenWould) {
    const std::string folder = dir / "acl";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    SET_ACL_OR_SKIP(folder, "system.posix_acl_default", kDefaultAcl);
    const int ref = open((folder + "/reference").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    ASSERT_GE(ref, 0);
    close(ref);

    ASSERT_EQ(Write(folder + "/new", "x"), 0);
    EXPECT_EQ(ModeOf(folder + "/new"), ModeOf(folder + "/reference"));  // the default ACL, not the umask
    EXPECT_EQ(Xattr(folder + "/new", "system.posix_acl_access"),
              Xattr(folder + "/reference", "system.posix_acl_access"));
}

TEST_P(AtomicFileTest, UncommittedContentIsNeverSeenAndLeavesNothing) {
    enum class End { Abort, Destroy, OpenAgain };
    for (const End end : {End::Abort, End::Destroy, End::OpenAgain}) {
        SCOPED_TRACE(static_cast<int>(end));
        WriteFile(dir / "f", "old");
        const auto before = dir.Entries();
        {
            AtomicFile file;
            ASSERT_EQ(file.Open((dir / "f").c_str()), 0);
            ASSERT_EQ(file.Write("new", 3), 0);
            EXPECT_EQ(ReadFile(dir / "f"), "old");
            const auto during = dir.Entries();
            if (Named()) {
                // Visible, but to its owner alone.
                ASSERT_EQ(during.size(), before.size() + 1);
                for (const auto& name : during) {
                    if (name.rfind(".f.", 0) == 0) {
                        EXPECT_EQ(ModeOf(dir / name), 0600u) << name;
                    }
                }
            } else {
                EXPECT_EQ(during, before);
            }
            if (end == End::Abort) file.Abort();
            if (end == End::OpenAgain) {
                ASSERT_EQ(file.Open((dir / "g").c_str()), 0);
            }
        }
        EXPECT_EQ(ReadFile(dir / "f"), "old");
        EXPECT_EQ(dir.Entries(), before);
    }
}

// A new name that another writer took meanwhile is theirs: nothing is replaced.
TEST_P(AtomicFileTest, ANewNameTakenMeanwhileIsNotReplaced) {
    for (const std::string name : {"new", "link"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(symlink("target", (dir / "link").c_str()) == 0 || errno == EEXIST, true);
        const std::string landing = dir / (name == "link" ? "target" : name);
        AtomicFile file;
        ASSERT_EQ(file.Open((dir / name).c_str()), 0);
        ASSERT_EQ(file.Write("mine", 4), 0);
        WriteFile(landing, "theirs");
        EXPECT_EQ(file.Commit(), EEXIST);
        EXPECT_EQ(ReadFile(landing), "theirs");
        std::remove(landing.c_str());
    }
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"link"});
}

TEST_P(AtomicFileTest, RefusesWhatCannotBeReplacedByAFile) {
    WriteFile(dir / "file", "old");
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("fifo", (dir / "link-to-fifo").c_str()), 0);
    // A socket stands for devices: a faulty writer replaces only this folder's node.
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir / "socket";
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(sock);
    const auto before = dir.Entries();
    const struct {
        std::string path;
        int error;
    } cases[] = {
        {"", ENOENT},
        {dir.path(), EISDIR},
        {dir.path() + "/", EISDIR},
        {dir / "folder", EISDIR},
        {dir / "missing/", EISDIR},
        {dir / "file/", ENOTDIR},
        {dir / "missing/name", ENOENT},
        {dir / "fifo", EINVAL},
        {dir / "link-to-fifo", EINVAL},
        {dir / "socket", EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // In a child with an alarm: a writer that waits for a reader of the fifo fails instead of hanging.
        EXPECT_EQ(RunInChild([&] {
                      alarm(30);
                      return Write(c.path, "new");
                  }),
                  c.error);
    }
    EXPECT_EQ(dir.Entries(), before);
    EXPECT_EQ(ReadFile(dir / "file"), "old");
}

// A name made in an append-only or immutable folder can never be removed, and no rename goes over an append-only
// or immutable file: such a write is refused before any name is made, and leaves the folder as it was. A new
// file in an append-only folder is linked straight to its name where it can be.
TEST_P(AtomicFileTest, WhatNoRenameCanReplaceIsRefusedBeforeAnyNameIsMade) {
    if (geteuid() != 0) GTEST_SKIP() << "inode flags (chattr) need root";
    const std::string folder = dir / "folder", file = folder + "/file";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    WriteFile(file, "old");
    const struct {
        const char* what;
        std::string flagged, written;
        int flags, error;
    } cases[] = {
        {"over a file in an append-only folder", folder, file, FS_APPEND_FL, EPERM},
        {"over a file in an immutable folder", folder, file, FS_IMMUTABLE_FL, EPERM},
        {"over an append-only file", file, file, FS_APPEND_FL, EPERM},
        {"over an immutable file", file, file, FS_IMMUTABLE_FL, EPERM},
        {"a new file in an append-only folder", folder, folder + "/new", FS_APPEND_FL, Named() ? EPERM : 0},
        {"a new file in an immutable folder", folder, folder + "/new", FS_IMMUTABLE_FL, EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!SetInodeFlags(c.flagged, c.flags, true)) {
            ADD_FAILURE() << "cannot set inode flags on " << c.flagged << " (chattr needs ext4 or the like)";
            continue;
        }
        const int written = Write(c.written, "new");
        const auto entries = EntriesOf(folder);
        ASSERT_TRUE(SetInodeFlags(c.flagged, c.flags, false));
        EXPECT_EQ(written, c.error);
        EXPECT_EQ(ReadFile(file), "old");
        EXPECT_EQ(entries, c.error == 0 ? (std::vector<std::string>{"file", "new"}) : std::vector<std::string>{"file"});
        std::remove((folder + "/new").c_str());
    }
}

TEST_P(AtomicFileTest, FileSizeLimitIsEfbigAndLeavesTheFolderAsItWas) {
    WriteFile(dir / "existing", "old");
    ASSERT_EQ(symlink("target", (dir / "dangling").c_str()), 0);
    const auto before = dir.Entries();
    for (const char* name : {"new", "existing", "dangling"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(RunInChild([&] {
                      signal(SIGXFSZ, SIG_IGN);  // as the programs do
                      const rlimit limit{64 << 10, 64 << 10};
                      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 97;
                      const std::string content = RandomBytes(1 << 20);
                      AtomicFile file;
                      if (int err = file.Open((dir / name).c_str())) return err;
                      // Commit must not put the bytes that did fit in place.
                      return file.Write(content.data(), content.size()) == EFBIG ? file.Commit() : 96;
                  }),
                  EFBIG);
        EXPECT_EQ(dir.Entries(), before);  // the dangling link's target included
        EXPECT_EQ(ReadFile(dir / "existing"), "old");
    }
}

TEST_P(AtomicFileTest, NamesAreBytes) {
    WriteFile(dir / "a\xEF\xBF\xBD", "keep");  // what decoding "a\xFE" leniently would give
    const std::string longest(NAME_MAX, '\xFE');
    ASSERT_EQ(Write(dir / "a\xFE", "new"), 0);
    ASSERT_EQ(Write(dir / longest, "long"), 0);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a\xEF\xBF\xBD", "a\xFE", longest}));
    EXPECT_EQ(ReadFile(dir / "a\xEF\xBF\xBD"), "keep");
    EXPECT_EQ(ReadFile(dir / "a\xFE"), "new");
    EXPECT_EQ(ReadFile(dir / longest), "long");
}

TEST_P(AtomicFileTest, WritesThroughALinkToItsTarget) {
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    WriteFile(dir / "real/t", "old");
    ASSERT_EQ(chmod((dir / "real/t").c_str(), 0640), 0);
    ASSERT_EQ(symlink("real/t", (dir / "link").c_str()), 0);

    ASSERT_EQ(Write(dir / "link", "new"), 0);
    EXPECT_TRUE(S_ISLNK(StatOf(dir / "link").st_mode));
    EXPECT_EQ(ReadFile(dir / "real/t"), "new");
    EXPECT_EQ(ModeOf(dir / "real/t"), 0640u);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"link", "real"}));
    EXPECT_EQ(EntriesOf(dir / "real"), std::vector<std::string>{"t"});
}

TEST_P(AtomicFileTest, DanglingLinkCreatesItsTarget) {
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real/t", (dir / "link").c_str()), 0);
    const int ref = open((dir / "real/reference").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    ASSERT_GE(ref, 0);
    close(ref);

    ASSERT_EQ(Write(dir / "link", "new"), 0);
    EXPECT_TRUE(S_ISLNK(StatOf(dir / "link").st_mode));
    EXPECT_EQ(ReadFile(dir / "real/t"), "new");
    EXPECT_EQ(ModeOf(dir / "real/t"), ModeOf(dir / "real/reference"));
    EXPECT_EQ(EntriesOf(dir / "real"), (std::vector<std::string>{"reference", "t"}));
}

// For files found by walking a tree a link is never what the user named: refused, dangling or not.
TEST_P(AtomicFileTest, LinksCanBeRefused) {
    WriteFile(dir / "real", "old");
    ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("absent", (dir / "dangling").c_str()), 0);
    const auto before = dir.Entries();
    for (const char* name : {"link", "dangling"}) {
        SCOPED_TRACE(name);
        AtomicFile file;
        EXPECT_EQ(file.Open((dir / name).c_str(), 0666, AtomicFile::Links::Refuse), ELOOP);
    }
    EXPECT_EQ(ReadFile(dir / "real"), "old");
    EXPECT_EQ(dir.Entries(), before);
    EXPECT_EQ(xiuling::WriteFileAtomically((dir / "new").c_str(), "x", 1, 0666, AtomicFile::Links::Refuse), 0);
}

TEST_P(AtomicFileTest, KeepsThePosixAcl) {
    const struct {
        const char* name;
        bool oldHasAcl, folderHasDefault;
    } cases[] = {{"kept", true, false}, {"kept over the folder's", true, true}, {"none inherited", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        if (c.folderHasDefault) SET_ACL_OR_SKIP(folder.path(), "system.posix_acl_default", kDefaultAcl);
        WriteFile(folder / "f", "old");
        ASSERT_EQ(chmod((folder / "f").c_str(), 0640), 0);
        if (c.oldHasAcl) {
            SET_ACL_OR_SKIP(folder / "f", "system.posix_acl_access", kExtendedAcl);
        } else {
            removexattr((folder / "f").c_str(), "system.posix_acl_access");  // inherited from the folder
        }
        const auto acl = Xattr(folder / "f", "system.posix_acl_access");
        const mode_t mode = ModeOf(folder / "f");

        ASSERT_EQ(Write(folder / "f", "new"), 0);
        EXPECT_EQ(Xattr(folder / "f", "system.posix_acl_access"), acl);
        EXPECT_EQ(acl.has_value(), c.oldHasAcl);
        EXPECT_EQ(ModeOf(folder / "f"), mode);
    }
}

// ---- Signals sent to a real writer, mid-write ----

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers keep the fault signals to report them
#else
constexpr bool kSanitized = false;
#endif

// Every signal that ends the process, sent mid-write: with a named temporary
// nothing is left but after SIGKILL, which cannot be caught; the destination,
// through a dangling link too, is never touched.
TEST(AtomicFileSignalTest, InterruptedWriteLeavesTheFolderAsItWas) {
    struct Case {
        int sig;
        Temp temp;
        bool throughDanglingLink;
    };
    std::vector<Case> cases;
    for (int sig : xiuling::EndingSignals()) {
        if (kSanitized && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE)) continue;
        cases.push_back({sig, Temp::Named, false});
    }
    for (int sig : {SIGKILL, SIGTERM, SIGINT, SIGHUP}) cases.push_back({sig, Temp::Unnamed, false});
    for (Temp temp : {Temp::Named, Temp::Unnamed})
        for (int sig : {SIGKILL, SIGTERM}) cases.push_back({sig, temp, true});
    cases.push_back({SIGKILL, Temp::Named, false});

    for (const auto& c : cases) {
        const bool named = c.temp == Temp::Named;
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (named ? ", named" : ", unnamed") +
                     (c.throughDanglingLink ? ", through a dangling link" : ""));
        TempDir dir;
        WriteFile(dir / "f", "old");
        ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
        const std::string destination = dir / (c.throughDanglingLink ? "link" : "f");
        const auto before = dir.Entries();
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);

        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            const rlimit noCore{0, 0};  // several of them would dump one
            setrlimit(RLIMIT_CORE, &noCore);
            xiuling::UseNamedTemporariesForTesting(named);
            xiuling::RemoveTemporariesOnSignals();
            AtomicFile file;
            const std::string piece = RandomBytes(1 << 20);
            if (file.Open(destination.c_str()) != 0 || file.Write(piece.data(), piece.size()) != 0) _exit(1);
            if (write(ready[1], "w", 1) != 1) _exit(2);
            for (;;) pause();
        }
        close(ready[1]);
        char byte = 0;
        const bool writing = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        const auto during = dir.Entries();
        if (writing) kill(pid, c.sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(writing) << "the child could not start writing: " << status;

        EXPECT_EQ(during.size(), before.size() + (named ? 1 : 0));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;  // ended as the signal would
        EXPECT_EQ(ReadFile(dir / "f"), "old");
        EXPECT_FALSE(Exists(dir / "target"));
        if (named && c.sig == SIGKILL) {
            ASSERT_EQ(dir.Entries(), during);
            for (const auto& name : during) {
                if (name[0] == '.') {
                    EXPECT_EQ(ModeOf(dir / name), 0600u) << name;
                }
            }
        } else {
            EXPECT_EQ(dir.Entries(), before);
        }
    }
}

// ---- Owners, groups and rights: root sets up files a second user then writes ----

TEST(AtomicFileOwnershipTest, ReplacesOnlyWhatItCanKeepTheAttributesOf) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users (CI runs as root)";
    const struct {
        const char* name;
        bool asRoot;
        std::vector<gid_t> groups;  // of the non-root writer
        uid_t uid;
        gid_t gid;
        mode_t mode;
        int error;
    } cases[] = {
        {"own read-only file", false, {}, kNobody, kNobody, 0444, EACCES},
        {"root's writable file", false, {}, 0, 0, 0666, EPERM},
        {"own file, member of its group", false, {kOtherGroup}, kNobody, kOtherGroup, 0640, 0},
        {"set-id bits, member of its group", false, {kOtherGroup}, kNobody, kOtherGroup, 06750, 0},
        {"own file, not a member of its group", false, {}, kNobody, kOtherGroup, 0660, EPERM},
        {"root: another user's file", true, {}, kNobody, kOtherGroup, 0640, 0},
        {"root: another user's set-id file", true, {}, kNobody, kOtherGroup, 06750, 0},
        {"root: read-only file", true, {}, 0, 0, 0444, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string folder = dir / "d", path = folder + "/f";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
        WriteFile(path, "old");
        ASSERT_EQ(chown(path.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);

        EXPECT_EQ(RunInChild([&] {
                      if (!c.asRoot) BecomeNobody(c.groups);
                      return Write(path, "new");
                  }),
                  c.error);
        const struct stat st = StatOf(path);
        EXPECT_EQ(ReadFile(path), c.error == 0 ? "new" : "old");
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(EntriesOf(folder), std::vector<std::string>{"f"});
    }
}

// The programs make themselves non-dumpable, which hands /proc/self to root;
// the temporary is still linked in through /proc/self/fd.
TEST(AtomicFileOwnershipTest, NonDumpableUserProcessWrites) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user (CI runs as root)";
    TempDir dir;
    const std::string folder = dir / "d";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
    WriteFile(folder + "/old", "old");
    ASSERT_EQ(chown((folder + "/old").c_str(), kNobody, kNobody), 0);

    EXPECT_EQ(RunInChild([&] {
                  BecomeNobody();
                  if (prctl(PR_SET_DUMPABLE, 0) != 0 || prctl(PR_GET_DUMPABLE) != 0) return 97;
                  const int created = Write(folder + "/new", "fresh");
                  return created != 0 ? created : Write(folder + "/old", "replaced");
              }),
              0);
    EXPECT_EQ(ReadFile(folder + "/new"), "fresh");
    EXPECT_EQ(ReadFile(folder + "/old"), "replaced");
    EXPECT_EQ(StatOf(folder + "/new").st_uid, kNobody);
    EXPECT_EQ(EntriesOf(folder), (std::vector<std::string>{"new", "old"}));
}

// ---- The kernel's guard against links planted in sticky world-writable folders ----

// A system-wide setting under /proc/sys, put back as it was at the end.
class Sysctl {
public:
    explicit Sysctl(const char* path) : path_(path) {
        std::ifstream in(path_);
        std::getline(in, previous_);
    }
    ~Sysctl() {
        if (!previous_.empty()) Set(previous_);
    }
    bool Set(const std::string& value) {
        std::ofstream out(path_);
        out << value << '\n';
        out.flush();
        return static_cast<bool>(out);
    }

private:
    const char* path_;
    std::string previous_;
};

class ProtectedSymlinks : public Sysctl {
public:
    ProtectedSymlinks() : Sysctl("/proc/sys/fs/protected_symlinks") {}
};

// fs.protected_regular: where an O_CREAT open of an existing file in a sticky
// folder would be refused, replacing it is refused too, root included.
TEST(AtomicFileSystemWideTest, StickyFolderFileOfAnotherUserIsNotReplacedWhereTheKernelWouldRefuse) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file (CI runs as root)";
    Sysctl guard("/proc/sys/fs/protected_regular");
    if (!guard.Set("0")) GTEST_SKIP() << "cannot set /proc/sys/fs/protected_regular";
    constexpr uid_t kFolderOwner = 2001;
    const struct {
        const char* sysctl;
        mode_t folderMode;
        uid_t fileOwner;
        bool refused;
    } cases[] = {
        {"0", 01777, kNobody, false},      {"1", 01777, kNobody, true}, {"2", 01777, kNobody, true},
        {"1", 01770, kNobody, false},      {"2", 01770, kNobody, true}, {"2", 01755, kNobody, false},
        {"2", 00777, kNobody, false},      {"2", 01777, 0, false},  // the caller's own
        {"2", 01777, kFolderOwner, false},                          // the folder owner's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "protected_regular=" << c.sysctl << " folder " << std::oct << c.folderMode
                                        << " file of " << std::dec << c.fileOwner);
        TempDir dir;
        const std::string folder = dir / "shared", path = folder + "/pre";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(chown(folder.c_str(), kFolderOwner, kFolderOwner), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        WriteFile(path, "theirs");
        ASSERT_EQ(chown(path.c_str(), c.fileOwner, c.fileOwner), 0);
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        ASSERT_TRUE(guard.Set(c.sysctl));
        // The kernel's own answer to the shell's ">", for comparison.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        const int kernel = fd < 0 ? errno : 0;
        if (fd >= 0) close(fd);
        EXPECT_EQ(kernel, c.refused ? EACCES : 0);

        EXPECT_EQ(Write(path, "plaintext"), c.refused ? EACCES : 0);
        EXPECT_EQ(ReadFile(path), c.refused ? "theirs" : "plaintext");
        EXPECT_EQ(EntriesOf(folder), std::vector<std::string>{"pre"});
    }
}

TEST_P(AtomicFileTest, KeepsTheUserExtendedAttributes) {
    WriteFile(dir / "f", "old");
    const int err = SetXattr(dir / "f", "user.origin", "from the scanner");
    if (err == ENOTSUP || err == EPERM) GTEST_SKIP() << "no user.* attributes on the file system of " << dir.path();
    ASSERT_EQ(err, 0);
    ASSERT_EQ(SetXattr(dir / "f", "user.empty", ""), 0);
    ASSERT_EQ(Write(dir / "f", "new"), 0);
    EXPECT_EQ(ReadFile(dir / "f"), "new");
    EXPECT_EQ(Xattr(dir / "f", "user.origin"), "from the scanner");
    EXPECT_EQ(Xattr(dir / "f", "user.empty"), "");
    ASSERT_EQ(Write(dir / "g", "new"), 0);  // a new file has none
    EXPECT_EQ(Xattr(dir / "g", "user.origin"), std::nullopt);
}

TEST_P(AtomicFileTest, StickyFolderLinkOfAnotherUserIsNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link (CI runs as root)";
    ProtectedSymlinks guard;
    if (!guard.Set("1")) GTEST_SKIP() << "cannot set /proc/sys/fs/protected_symlinks";
    const std::string sticky = dir / "sticky";
    ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    WriteFile(dir / "victim", "victim");
    for (const char* target : {"victim", "absent"}) {
        SCOPED_TRACE(target);
        const std::string link = sticky + "/" + target;
        ASSERT_EQ(symlink((dir / target).c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);
        const auto before = dir.Entries();

        EXPECT_EQ(Write(link, "planted"), EACCES);
        EXPECT_EQ(ReadFile(dir / "victim"), "victim");
        EXPECT_EQ(dir.Entries(), before);

        // Without the guard the same write goes through: the refusal above was the kernel's.
        ASSERT_TRUE(guard.Set("0"));
        EXPECT_EQ(Write(link, "followed"), 0);
        EXPECT_EQ(ReadFile(dir / target), "followed");
        ASSERT_TRUE(guard.Set("1"));
        WriteFile(dir / "victim", "victim");
        unlink((dir / "absent").c_str());
    }
}

// ---- Existing files kept, and the writer's own names ----

// Many files into a folder (xiuling-cli -t) keep what exists there, and a
// command never replaces one of its own sources.
TEST_P(AtomicFileTest, AnExistingFileIsKeptWhereAskedTo) {
    WriteFile(dir / "f", "old");
    const ino_t old = StatOf(dir / "f").st_ino;
    AtomicFile::Options keep, veto, allow;
    keep.existing = AtomicFile::Existing::Keep;
    veto.mayReplace = [old](const struct stat& st) { return st.st_ino != old; };
    allow.mayReplace = [](const struct stat&) { return true; };
    const auto write = [&](int at, const std::string& path, const AtomicFile::Options& options) {
        return xiuling::WriteFileAtomically(at, path.c_str(), "new", 3, options);
    };
    EXPECT_EQ(write(AT_FDCWD, dir / "f", keep), EEXIST);
    EXPECT_EQ(write(AT_FDCWD, dir / "f", veto), EEXIST);
    EXPECT_EQ(ReadFile(dir / "f"), "old");
    EXPECT_EQ(write(AT_FDCWD, dir / "f", allow), 0);
    EXPECT_EQ(ReadFile(dir / "f"), "new");
    // A name relative to an open folder lands in that folder.
    const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(write(folder, "g", keep), 0);
    EXPECT_EQ(write(folder, "g", keep), EEXIST);
    close(folder);
    EXPECT_EQ(ReadFile(dir / "g"), "new");
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"f", "g"}));
}

std::vector<std::string> TemporariesIn(const TempDir& dir) {
    std::vector<std::string> names;
    for (const std::string& name : dir.Entries())
        if (name.rfind(".xiuling-tmp-", 0) == 0) names.push_back(name);
    return names;
}

int gLiveWriterReady = -1;

// A kill between the two steps of a replacement (SIGKILL, or the machine going
// down) leaves the whole new content under a hidden name: readable by its
// owner alone, whatever the destination's mode, and removed by the next write
// into that folder. A live writer's is left alone, and so is anything else.
TEST_P(AtomicFileTest, AKilledWritersTemporaryIsOwnerOnlyAndTheNextWriteRemovesIt) {
    for (const char* name : {"f", "g"}) {
        WriteFile(dir / name, "old");
        ASSERT_EQ(chmod((dir / name).c_str(), 0644), 0);
    }
    // A live writer, stopped between its two steps in a process of its own.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t live = fork();
    ASSERT_GE(live, 0);
    if (live == 0) {
        close(ready[0]);
        gLiveWriterReady = ready[1];
        xiuling::SetWriteStepHookForTesting([](xiuling::WriteStep step) {
            if (step != xiuling::WriteStep::Named) return;
            if (write(gLiveWriterReady, "r", 1) != 1) _exit(2);
            for (;;) pause();
        });
        _exit(Write(dir / "g", "being written"));
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{live};
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    const std::vector<std::string> alive = TemporariesIn(dir);
    ASSERT_EQ(alive.size(), 1u);

    // Another writer killed at the same moment; its own start left the live one alone.
    const int killed = RunInChild([&] {
        xiuling::SetWriteStepHookForTesting([](xiuling::WriteStep step) {
            if (step == xiuling::WriteStep::Named) raise(SIGKILL);
        });
        return Write(dir / "f", "the new secret");
    });
    EXPECT_EQ(killed, 128 + SIGKILL);
    std::vector<std::string> stale = TemporariesIn(dir);
    ASSERT_EQ(stale.size(), 2u);
    stale.erase(std::find(stale.begin(), stale.end(), alive[0]));
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(ModeOf(dir / stale[0]), 0600u);
    EXPECT_EQ(ReadFile(dir / stale[0]), "the new secret");
    EXPECT_EQ(ReadFile(dir / "f"), "old");

    // Names like the writer's on what cannot be its temporaries: a link, a
    // folder, a name of another shape, a file others may read, one with a second
    // name, and (root alone can make one) another user's.
    std::vector<std::string> left{".xiuling-tmp-AAAAAAAAAAAA", ".xiuling-tmp-BBBBBBBBBBBB", ".xiuling-tmp-short",
                                  ".xiuling-tmp-CCCCCCCCCCCC", ".xiuling-tmp-DDDDDDDDDDDD", "linked"};
    ASSERT_EQ(symlink("f", (dir / left[0]).c_str()), 0);
    ASSERT_EQ(mkdir((dir / left[1]).c_str(), 0700), 0);
    WriteFile(dir / left[2], "someone's");
    WriteFile(dir / left[3], "readable by others");
    ASSERT_EQ(chmod((dir / left[3]).c_str(), 0644), 0);
    WriteFile(dir / "linked", "a file of two names");
    ASSERT_EQ(chmod((dir / "linked").c_str(), 0600), 0);
    ASSERT_EQ(link((dir / "linked").c_str(), (dir / left[4]).c_str()), 0);
    if (geteuid() == 0) {
        left.push_back(".xiuling-tmp-EEEEEEEEEEEE");
        WriteFile(dir / left.back(), "another user's");
        ASSERT_EQ(chmod((dir / left.back()).c_str(), 0600), 0);
        ASSERT_EQ(chown((dir / left.back()).c_str(), kNobody, kNobody), 0);
    }

    xiuling::ForgetCleanedFoldersForTesting();
    EXPECT_EQ(Write(dir / "h", "next"), 0);
    left.insert(left.end(), {alive[0], "f", "g", "h"});
    std::sort(left.begin(), left.end());
    EXPECT_EQ(dir.Entries(), left);
}

// A signal once the replacement has taken the destination's name, before its
// mode was put back: the handler gives it the old file's mode as it ends.
TEST(AtomicFileSignalTest, ASignalAfterTheRenameStillLeavesTheOldMode) {
    for (const Temp temp : {Temp::Unnamed, Temp::Named}) {
        SCOPED_TRACE(temp == Temp::Named ? "named" : "unnamed");
        TempDir dir;
        WriteFile(dir / "f", "old");
        ASSERT_EQ(chmod((dir / "f").c_str(), 0640), 0);
        const int status = RunInChild([&] {
            xiuling::UseNamedTemporariesForTesting(temp == Temp::Named);
            xiuling::RemoveTemporariesOnSignals();
            xiuling::SetWriteStepHookForTesting([](xiuling::WriteStep step) {
                if (step == xiuling::WriteStep::InPlace) raise(SIGTERM);
            });
            return Write(dir / "f", "new");
        });
        EXPECT_EQ(status, 128 + SIGTERM);
        EXPECT_EQ(ReadFile(dir / "f"), "new");
        EXPECT_EQ(ModeOf(dir / "f"), 0640u);
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"f"});
    }
}

// ---- A signal on one thread while others write ----

namespace signalled {
std::atomic<bool> raised{false}, cleaned{false};
xiuling::WriteStep signalAt, otherWaitsAt;
thread_local bool isSignaller = false;

void Sleep(long ms) {
    const timespec pause{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&pause, nullptr);
}
void Hook(xiuling::WriteStep step) {
    if (isSignaller) {
        if (step != signalAt) return;
        raised = true;
        pthread_kill(pthread_self(), SIGTERM);
        return;
    }
    if (step == xiuling::WriteStep::Named) Sleep(2000);  // the process ends meanwhile
    if (step != otherWaitsAt) return;
    // Not yet naming: wait until the handler has done its cleaning. Naming: only until the signal is on its way.
    const std::atomic<bool>& until = step == xiuling::WriteStep::AboutToName ? cleaned : raised;
    for (int i = 0; i < 5000 && !until; ++i) Sleep(1);
    if (step != xiuling::WriteStep::AboutToName) Sleep(50);
}
// Inside the handler, once it has cleaned: the other thread goes on meanwhile.
void EndingHook() {
    cleaned = true;
    Sleep(300);
}
}  // namespace signalled

// A signal on one writer's thread while another names its temporary, at each
// moment: no name is created once the handler has begun, a creation already
// under way is waited for and removed, and every destination is old or whole.
TEST(AtomicFileSignalTest, NoTemporarySurvivesASignalOnAnotherThread) {
    using xiuling::WriteStep;
    const struct {
        WriteStep signalAt, otherWaitsAt;
        const char* what;
    } moments[] = {
        {WriteStep::Named, WriteStep::AboutToName, "the other names only after the handler has cleaned"},
        {WriteStep::Named, WriteStep::Naming, "the other is creating its name as the signal comes"},
        {WriteStep::InPlace, WriteStep::Named, "the other renames while the handler removes its name"},
    };
    for (const Temp temp : {Temp::Unnamed, Temp::Named}) {
        for (const auto& m : moments) {
            SCOPED_TRACE(std::string(m.what) + (temp == Temp::Named ? ", named" : ", unnamed"));
            TempDir dir;
            const std::string content = RandomBytes(100000, 5);
            for (const char* name : {"a", "b"}) WriteFile(dir / name, "old");
            const int status = RunInChild([&] {
                xiuling::UseNamedTemporariesForTesting(temp == Temp::Named);
                xiuling::RemoveTemporariesOnSignals();
                signalled::signalAt = m.signalAt;
                signalled::otherWaitsAt = m.otherWaitsAt;
                xiuling::SetWriteStepHookForTesting(signalled::Hook);
                xiuling::SetEndingHookForTesting(signalled::EndingHook);
                std::thread signaller([&] {
                    signalled::isSignaller = true;
                    (void)Write(dir / "a", content);
                });
                std::thread other([&] { (void)Write(dir / "b", content); });
                other.join();
                signaller.join();
                return 0;
            });
            EXPECT_EQ(status, 128 + SIGTERM);
            EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a", "b"}));
            for (const char* name : {"a", "b"}) {
                const std::string now = ReadFile(dir / name);
                EXPECT_TRUE(now == "old" || now == content) << name << ": " << now.size() << " bytes";
            }
        }
    }
}

}  // namespace

namespace {

// The race between a cancel and a writer's last moment has one winner, and
// each side learns which: a cancel the writer saw stops it; a cancel after the
// writer began placing is told it came too late.
TEST(StopOrPlaceTest, OneOfTheTwoWinsAndBothKnowIt) {
    xiuling::AtomicFile::StopOrPlace stopped;
    EXPECT_TRUE(stopped.Stop());
    EXPECT_FALSE(stopped.Place());
    EXPECT_TRUE(stopped.Stop());
    EXPECT_FALSE(stopped.Placing());
    xiuling::AtomicFile::StopOrPlace placed;
    EXPECT_TRUE(placed.Place());
    EXPECT_FALSE(placed.Stop());
    EXPECT_TRUE(placed.Placing());
    for (int round = 0; round < 2000; ++round) {
        xiuling::AtomicFile::StopOrPlace race;
        bool stop = false, place = false;
        std::thread other([&] { stop = race.Stop(); });
        place = race.Place();
        other.join();
        ASSERT_NE(stop, place);
    }
}

}  // namespace
