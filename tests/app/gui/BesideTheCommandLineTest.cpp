// The window and the command line, two programs on one installation: each opens what the other sealed.

#include <QFile>

#include <string>
#include <vector>

#include "FormFixture.h"

using namespace testing_support;

namespace {

class BesideTheCommandLineTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        if (HasFatalFailure()) return;
        WriteUsers({{"Admin", "123", 3}, {"two", "p2", 2}});
        ASSERT_TRUE(QFile::copy(XIULING_CLI_PATH, QString::fromStdString(dir / "xiuling-cli")));
    }

    // The command line with `args`, `input` on standard input.
    CommandResult Run(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), dir / "xiuling-cli");
        return RunCommand(args, input);
    }
};

TEST_F(BesideTheCommandLineTest, TheWindowOpensWhatTheCommandLineSealed) {
    WriteFile(dir / "plain", "命令行的内容\n" + RandomBytes(5000));
    ASSERT_EQ(Run({"--user", "two", "encrypt", dir / "plain", dir / "sealed"}, "p2\n").status, 0);
    Start();
    Login("two", "p2");
    EXPECT_EQ(Decrypt(dir / "sealed", dir / "out"), "解密成功");
    EXPECT_EQ(ReadFile(dir / "out"), ReadFile(dir / "plain"));
}

// At every size around the edges of the 1 MiB chunks.
TEST_F(BesideTheCommandLineTest, TheWindowAndTheCommandLineOpenEachOthersFilesAroundChunkEdges) {
    Start();
    const std::size_t mib = 1 << 20;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, mib - 1, mib, mib + 1, 4 * mib + 1}) {
        SCOPED_TRACE(size);
        const std::string plain = RandomBytes(size, static_cast<unsigned>(size));
        WriteFile(dir / "plain", plain);
        ASSERT_EQ(Run({"encrypt", dir / "plain", dir / "by-cli"}).status, 0);
        EXPECT_EQ(Decrypt(dir / "by-cli", dir / "out"), "解密成功");
        EXPECT_EQ(ReadFile(dir / "out"), plain);
        ASSERT_EQ(Encrypt(dir / "plain", dir / "by-window"), "加密成功");
        const CommandResult opened = Run({"decrypt", dir / "by-window", dir / "out"});
        EXPECT_EQ(opened.status, 0) << opened.err;
        EXPECT_EQ(opened.err, "");  // no progress where standard error is no terminal
        EXPECT_EQ(ReadFile(dir / "out"), plain);
    }
}

}  // namespace
