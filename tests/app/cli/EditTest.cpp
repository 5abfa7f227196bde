// xiuling-cli edit with a scripted $EDITOR: the content sealed back at the
// file's own level, nothing left in the edit folder, the conflict rule, the
// signals that end an edit, and what it refuses.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CliFixture.h"

using namespace testing_support;

namespace {

class EditTest : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        if (HasFatalFailure()) return;
        // Sealed by "two": at level 2.
        ASSERT_EQ(As("two", "p2", "encrypt", dir / "plain", sealed).status, 0);
        original = ReadFile(dir / "plain");
    }
    // An editor: a shell script, run with the plaintext's name as its last argument.
    std::string Editor(const std::string& name, const std::string& body) {
        const std::string path = dir / name;
        WriteFile(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    CommandResult Edit(const std::vector<std::string>& env, std::vector<std::string> words = {}) {
        Command::Environment environment{{"XDG_RUNTIME_DIR", runtime.path()}, {"VISUAL", ""}, {"SEALED", sealed}};
        for (std::size_t i = 0; i + 1 < env.size(); i += 2) {
            std::erase_if(environment, [&](const auto& set) { return set.first == env[i]; });
            environment.emplace_back(env[i], env[i + 1]);
        }
        std::vector<std::string> args{"--user", "Admin", "edit"};
        if (words.empty()) words = {"--plaintext-on-disk", sealed};
        args.insert(args.end(), words.begin(), words.end());
        return RunCommand(Argv(args), "123\n", {}, environment);
    }
    std::string Decrypted(const char* user, const char* password, const std::string& file) {
        std::remove((dir / "out").c_str());
        return As(user, password, "decrypt", file, dir / "out").status == 0 ? ReadFile(dir / "out") : "refused";
    }
    void ExpectNothingLeft() {
        if (Exists(runtime / "xiuling")) {
            EXPECT_EQ(EntriesOf(runtime / "xiuling"), std::vector<std::string>{});
        }
    }

    TempDir runtime{"/dev/shm"};
    std::string sealed = dir / "记录 '$(x)'.txt.xiuling";
    std::string original;
};

// A change is sealed back at the file's level (2, under Admin's 3); no change seals nothing; either way the
// folder is gone. The variable's arguments reach the editor, and the file's name is never read as shell.
TEST_F(EditTest, TheEditorsChangeIsSealedBackAtTheFilesLevel) {
    const std::string appends = Editor("appends", "[ \"$1\" = --flag ] || exit 3\necho added >> \"$2\"\n");
    const CommandResult changed = Edit({"EDITOR", appends + " --flag"});
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_NE(changed.out.find("编辑成功："), std::string::npos) << changed.out;
    EXPECT_TRUE(Decrypted("two", "p2", sealed) == original + "added\n");
    EXPECT_EQ(Decrypted("one", "p1", sealed), "refused");
    ExpectNothingLeft();

    const std::string bytes = ReadFile(sealed);
    const CommandResult unchanged = Edit({"VISUAL", "true", "EDITOR", appends + " --flag"});
    ASSERT_EQ(unchanged.status, 0) << unchanged.err;
    EXPECT_NE(unchanged.out.find("（内容没有改动）"), std::string::npos) << unchanged.out;
    EXPECT_TRUE(ReadFile(sealed) == bytes) << "sealed again";
    ExpectNothingLeft();
}

// A sealed file replaced while the editor runs is kept; the edit goes beside it.
TEST_F(EditTest, ASealedFileChangedMeanwhileIsKept) {
    ASSERT_EQ(As("two", "p2", "encrypt", dir / "xiuling-cli", dir / "other.xiuling").status, 0);
    const std::string replaces = Editor("replaces", "cp \"$OTHER\" \"$SEALED\"\necho mine >> \"$1\"\n");
    const CommandResult o = Edit({"EDITOR", replaces, "OTHER", dir / "other.xiuling"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("在打开后被别人改动过"), std::string::npos) << o.err;
    EXPECT_TRUE(ReadFile(sealed) == ReadFile(dir / "other.xiuling")) << "overwritten";
    EXPECT_TRUE(Decrypted("two", "p2", dir / "记录 '$(x)'.txt（冲突）.xiuling") == original + "mine\n");
    ExpectNothingLeft();
}

// A signal sent to the command ends the editor as well; what it saved is sealed back, and the command fails.
TEST_F(EditTest, ASignalEndsTheEditAndSealsWhatWasSaved) {
    for (const char* sig : {"INT", "TERM", "HUP"}) {
        SCOPED_TRACE(sig);
        const std::string editor =
            Editor(std::string("waits-") + sig, std::string("trap 'echo ended >> \"$1\"; exit 0' ") + sig +
                                                    "\necho saved >> \"$1\"\nkill -" + sig +
                                                    " $PPID\nwhile :; do sleep 0.05; done\n");
        const std::string before = Decrypted("two", "p2", sealed);
        const CommandResult o = Edit({"EDITOR", editor});
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find("已加密回去"), std::string::npos) << o.err;
        EXPECT_TRUE(Decrypted("two", "p2", sealed) == before + "saved\nended\n");
        ExpectNothingLeft();
    }
}

// A signal while the file is still being opened ends the edit before any editor runs, and leaves nothing: the
// command either ends before it wrote anything, or discards what it opened.
TEST_F(EditTest, ASignalWhileOpeningLeavesNothing) {
    WriteFile(dir / "big", RandomBytes(64 << 20));
    const std::string big = dir / "big.xiuling";
    ASSERT_EQ(As("two", "p2", "encrypt", dir / "big", big).status, 0);
    const std::string marks = Editor("marks", "touch '" + dir / "ran" + "'\n");
    const Command::Environment environment{{"XDG_RUNTIME_DIR", runtime.path()}, {"VISUAL", marks}};
    for (const int afterMs : {0, 10, 30, 60, 100, 200}) {
        SCOPED_TRACE(afterMs);
        Command command(Argv({"--user", "Admin", "edit", "--plaintext-on-disk", big}), {}, environment);
        command.Write("123\n");
        command.CloseInput();
        usleep(afterMs * 1000);
        kill(command.pid(), SIGTERM);
        const int status = command.Wait();
        EXPECT_TRUE(status == 1 || status == 128 + SIGTERM) << status << command.Err();
        EXPECT_FALSE(Exists(dir / "ran"));
        ExpectNothingLeft();
    }
}

// Where the plaintext would reach a disk, nothing is written without a terminal to ask, or the option.
TEST_F(EditTest, AFolderOnADiskIsToldAndRefusedWithoutATerminal) {
    const TempDir disk;
    const std::string marks = Editor("marks", "touch '" + dir / "ran" + "'\necho x >> \"$1\"\n");
    const Command::Environment environment{{"XDG_RUNTIME_DIR", disk.path()}, {"VISUAL", marks}};
    const auto run = [&](std::vector<std::string> words) {
        return RunCommand(
            Argv(words), "123\n", [] { setsid(); }, environment);  // no terminal of its own
    };
    const CommandResult refused = run({"--user", "Admin", "edit", sealed});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("不在内存中"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--plaintext-on-disk"), std::string::npos) << refused.err;
    EXPECT_FALSE(Exists(dir / "ran"));
    EXPECT_TRUE(!Exists(disk / "xiuling") || EntriesOf(disk / "xiuling").empty());

    const CommandResult told = run({"--user", "Admin", "edit", "--plaintext-on-disk", sealed});
    ASSERT_EQ(told.status, 0) << told.err;
    EXPECT_NE(told.err.find("不在内存中"), std::string::npos) << told.err;
    EXPECT_TRUE(Decrypted("two", "p2", sealed) == original + "x\n");
    EXPECT_EQ(EntriesOf(disk / "xiuling"), std::vector<std::string>{});
}

// What is no single sealed file is refused before any editor runs.
TEST_F(EditTest, WhatIsNoSealedFileIsRefused) {
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    const std::string marks = Editor("marks", "touch '" + dir / "ran" + "'\n");
    const struct {
        std::vector<std::string> words;
        int status;
        const char* told;
    } cases[] = {
        {{"--plaintext-on-disk", dir / "pipe"}, 1, "不是普通文件"},
        {{"--plaintext-on-disk", dir / "plain"}, 1, "编辑失败："},
        {{"--plaintext-on-disk", dir / "missing.xiuling"}, 1, "编辑失败："},
        {{"-"}, 2, "edit 不接受 -"},
        {{"-t", dir.path(), sealed}, 2, "edit 不接受 -t"},
        {{sealed, sealed}, 2, "参数个数不对"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.told);
        const CommandResult o = Edit({"EDITOR", marks}, c.words);
        EXPECT_EQ(o.status, c.status);
        EXPECT_NE(o.err.find(c.told), std::string::npos) << o.err;
        EXPECT_FALSE(Exists(dir / "ran"));
        ExpectNothingLeft();
    }
}

}  // namespace
