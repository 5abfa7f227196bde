// `xiuling-cli upgrade`, run as the program, on an installation beside it:
// older files sealed again where they are, at their level, so that a session
// below the system level opens them; the rest skipped or failed, and told.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Accounts.h"
#include "FileFormat.h"
#include "Installation.h"
#include "SessionKeysFor.h"
#include "Stream.h"
#include "TestSupport.h"
#include "VersionOne.h"
#include "VersionTwo.h"

using namespace testing_support;

namespace {

constexpr char kDefaultKey[] = "DefaultKeyOfTheUpgradeTests0123456789ab";
constexpr char kBaseKey[] = "BaseKeyOfTheUpgradeTests";

class UpgradeTest : public ::testing::Test {
protected:
    void SetUp() override {
        Installation installation;
        installation.folder = QString::fromStdString(dir.path());
        installation.defaultBaseKey = kDefaultKey;
        ASSERT_TRUE(installation.SaveSettings());
        ASSERT_TRUE(WriteAccounts(dir / "User.db", kDefaultKey, {{"Admin", "123", 3}, {"one", "p1", 1}}, kBaseKey));
        std::filesystem::copy_file(XIULING_CLI_PATH, dir / "xiuling-cli");
    }

    // The program with `args`, logged in as `user` (none: nobody) with `password` on standard input.
    CommandResult Run(const char* user, const char* password, std::vector<std::string> args) {
        if (*user) args.insert(args.begin(), {"--user", user});
        args.insert(args.begin(), dir / "xiuling-cli");
        return RunCommand(args, std::string(password) + "\n");
    }

    TempDir dir;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

unsigned VersionOf(const std::string& path) {
    const std::string file = ReadFile(path);
    return file.size() < xiuling::format::kHeadSize ? 0 : static_cast<unsigned char>(file[xiuling::format::kOffVersion]);
}

// A folder of every kind of entry: the older files are upgraded where they are,
// however deep, and then open for a session of their level without the base
// key; a file in the newest version, and what is no file, are skipped and
// named; a file that is not sealed fails, named with the reason.
TEST_F(UpgradeTest, AFolderOfEveryKindIsUpgradedInPlaceAndTold) {
    const std::string files = dir / "files";
    ASSERT_EQ(mkdir(files.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((files + "/sub").c_str(), 0755), 0);
    const std::string a = "level 2, version 1", b = RandomBytes(70000, 2), c = "level 1, version 2";
    WriteFile(files + "/a.xiuling", SealVersionOne(a, kBaseKey, 2, 10));
    WriteFile(files + "/b.xiuling", SealVersionTwo(b, kBaseKey, 0, 12));
    WriteFile(files + "/sub/c.xiuling", SealVersionTwo(c, kBaseKey, 1, 10));
    WriteFile(dir / "plain", "already new");
    xiuling::StreamJob job;
    job.keys = &KeysFor(kBaseKey, 1);
    ASSERT_TRUE(xiuling::SealStream((dir / "plain").c_str(), (files + "/new.xiuling").c_str(), job).Ok());
    WriteFile(files + "/plain.txt", "not sealed");
    ASSERT_EQ(symlink("a.xiuling", (files + "/link").c_str()), 0);
    ASSERT_EQ(link((files + "/b.xiuling").c_str(), (files + "/z-b.xiuling").c_str()), 0);  // met after b.xiuling
    ASSERT_EQ(mkfifo((files + "/fifo").c_str(), 0644), 0);
    const std::string newBytes = ReadFile(files + "/new.xiuling");

    const CommandResult r = Run("Admin", "123", {"upgrade", "-r", files});
    EXPECT_EQ(r.status, 1);  // the file that is not sealed
    for (const char* upgraded : {"/a.xiuling", "/b.xiuling", "/sub/c.xiuling"}) {
        EXPECT_TRUE(Contains(r.out, "升级成功：" + files + upgraded + "\n")) << r.out;
        EXPECT_EQ(VersionOf(files + upgraded), 3u) << upgraded;
    }
    EXPECT_TRUE(Contains(r.out, "完成 3 个，失败 1 个，跳过 4 个\n")) << r.out;
    for (const std::string& told : {"跳过：" + files + "/new.xiuling：已是新格式",
                                    "升级失败：" + files + "/plain.txt：不是本程序加密的文件，或文件头已损坏",
                                    "跳过：" + files + "/link：符号链接，不跟随", "跳过：" + files + "/fifo：管道，不读取",
                                    "跳过：" + files + "/z-b.xiuling：与 " + files + "/b.xiuling 是同一个文件，只处理一次"})
        EXPECT_TRUE(Contains(r.err, "xiuling-cli: " + told + "\n")) << r.err;
    EXPECT_EQ(ReadFile(files + "/new.xiuling"), newBytes);
    EXPECT_EQ(ReadFile(files + "/plain.txt"), "not sealed");
    EXPECT_EQ(VersionOf(files + "/z-b.xiuling"), 2u);  // a hard link keeps the old file
    EXPECT_EQ(EntriesOf(files), (std::vector<std::string>{"a.xiuling", "b.xiuling", "fifo", "link", "new.xiuling",
                                                          "plain.txt", "sub", "z-b.xiuling"}));

    // Now in version 3 at their levels: a level-1 account, which holds no base key, opens what is at or below it.
    const struct {
        const char *user, *password, *file;
        std::string plain;  // empty: refused for its level
    } opens[] = {
        {"one", "p1", "/sub/c.xiuling", c},
        {"", "", "/b.xiuling", b},
        {"one", "p1", "/a.xiuling", ""},
        {"Admin", "123", "/a.xiuling", a},
    };
    for (const auto& o : opens) {
        SCOPED_TRACE(std::string(o.user) + " " + o.file);
        std::remove((dir / "out").c_str());
        const CommandResult opened = Run(o.user, o.password, {"decrypt", files + o.file, dir / "out"});
        EXPECT_EQ(opened.status, o.plain.empty() ? 1 : 0) << opened.err;
        if (o.plain.empty())
            EXPECT_TRUE(Contains(opened.err, "文件的加密权限高于当前用户的权限")) << opened.err;
        else
            EXPECT_TRUE(ReadFile(dir / "out") == o.plain);
    }
}

// Below the system level no session holds the base key text that keys the
// older files: refused before any file is looked at, and nothing is touched.
TEST_F(UpgradeTest, OnlyASystemUserMayUpgrade) {
    const std::string older = SealVersionTwo("level 0", kBaseKey, 0, 10);
    WriteFile(dir / "older.xiuling", older);
    const struct { const char *user, *password; } sessions[] = {{"one", "p1"}, {"", ""}};
    for (const auto& s : sessions) {
        SCOPED_TRACE(*s.user ? s.user : "nobody");
        const CommandResult r = Run(s.user, s.password, {"upgrade", dir / "older.xiuling", dir / "missing"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "xiuling-cli: 升级须由系统用户进行：请用 --user 以系统用户登陆\n");
        EXPECT_FALSE(Contains(r.out, "完成")) << r.out;
        EXPECT_EQ(ReadFile(dir / "older.xiuling"), older);
    }
}

// A file that cannot be replaced where it is (in an append-only folder, which keeps every name made in it, or
// immutable, or in a folder its owner may not write) fails, told, and is left as it was, with nothing beside it.
TEST_F(UpgradeTest, AFileThatCannotBeReplacedIsKeptWithNothingBeside) {
    if (geteuid() != 0) GTEST_SKIP() << "inode flags and a second user need root";
    const std::string files = dir / "files", file = files + "/f.xiuling";
    ASSERT_EQ(mkdir(files.c_str(), 0755), 0);
    const std::string older = SealVersionTwo(RandomBytes(3000, 5), kBaseKey, 1, 10);
    WriteFile(file, older);
    const auto kept = [&](const CommandResult& r) {
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Contains(r.err, "xiuling-cli: 升级失败：" + file + "：")) << r.err;
        EXPECT_TRUE(Contains(r.out, "完成 0 个，失败 1 个，跳过 0 个\n")) << r.out;
        EXPECT_EQ(ReadFile(file), older);
        EXPECT_EQ(EntriesOf(files), std::vector<std::string>{"f.xiuling"});
    };

    const struct {
        const char* what;
        std::string path;
        int flags;
    } fixed[] = {{"an append-only folder", files, FS_APPEND_FL},
                 {"an immutable folder", files, FS_IMMUTABLE_FL},
                 {"an append-only file", file, FS_APPEND_FL},
                 {"an immutable file", file, FS_IMMUTABLE_FL}};
    for (const auto& c : fixed) {
        SCOPED_TRACE(c.what);
        if (!SetInodeFlags(c.path, c.flags, true)) {
            ADD_FAILURE() << "cannot set inode flags on " << c.path << " (chattr needs ext4 or the like)";
            continue;
        }
        const CommandResult r = Run("Admin", "123", {"upgrade", "-r", files});
        ASSERT_TRUE(SetInodeFlags(c.path, c.flags, false));
        kept(r);
    }

    // The installation and the file are the second user's; the folder holding the file is root's.
    for (const std::string& path : {dir.path(), dir / "xiuling.ini", dir / "User.db", dir / "xiuling-cli", file})
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    kept(RunCommand({dir / "xiuling-cli", "--user", "Admin", "upgrade", file}, "123\n", DropPrivileges));
}

TEST_F(UpgradeTest, UsageErrorsAreRefusedBeforeLoggingIn) {
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"upgrade"}, "参数个数不对"},
        {{"upgrade", "-t", dir.path(), "f"}, "upgrade 不接受 -t 或 -f（文件就地升级）"},
        {{"upgrade", "-f", "f"}, "upgrade 不接受 -t 或 -f（文件就地升级）"},
        {{"upgrade", "-"}, "upgrade 不接受 -（只升级文件）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const CommandResult r = Run("Admin", "123", c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind(std::string("xiuling-cli: ") + c.says + "\n用法：xiuling-cli", 0), 0u) << r.err;
    }
}

}  // namespace
