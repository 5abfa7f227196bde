/*
 * Runs the built command-line program as a child process in a test folder and judges it from
 * outside, by its exit status, its two output streams and the files it leaves. SetUp puts the
 * accounts, a copy of the program and a plain file in the folder. As turns a user and a command
 * into arguments and hands them to Run, which feeds standard input, waits for the end and returns
 * an Outcome. One test opens the sealed file through the window instead, to show that both front
 * ends agree.
 */
#include <QFile>
#include <QProcess>

#include "FormFixture.h"

using namespace testing_support;

namespace {

struct Outcome {
    int status;
    QString out, err;
};

// Runs the command-line program installed beside this installation's files.
class CliTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        WriteUsers({{"Admin", "123", 3}, {"one", "p1", 1}, {"two", "p2", 2}});
        ASSERT_TRUE(QFile::copy(XIULING_CLI_PATH, QString::fromStdString(dir / "xiuling-cli")));
        // UTF-8 text followed by 5000 random bytes, so a round trip has to keep multi-byte
        // characters and arbitrary binary content alike.
        WriteFile(dir / "plain", "命令行的内容\n" + RandomBytes(5000));
    }

    Outcome Run(const QStringList& args, const QByteArray& input = {}) {
        QProcess process;
        process.start(QString::fromStdString(dir / "xiuling-cli"), args);
        process.write(input);
        // Ends standard input once the buffered bytes are written; a program still reading for a
        // password would otherwise wait until the 60-second limit.
        process.closeWriteChannel();
        process.waitForFinished(60000);
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }
    // A command as a user: nobody for an empty name, else logged in with the password on standard input.
    Outcome As(const char* user, const char* password, const QString& command, const std::string& from,
               const std::string& to) {
        QStringList args;
        // An empty name leaves out --user altogether, though the password line, then a bare
        // newline, is still sent.
        if (*user) args << "--user" << user;
        args << command << QString::fromStdString(from) << QString::fromStdString(to);
        return Run(args, QByteArray(password) + "\n");
    }
};

TEST_F(CliTest, LevelsRuleAsInTheWindow) {
    // The levels are one 1, two 2 and Admin 3. What two seals is refused to one (1 < 2) and opened
    // by Admin (3 > 2), and what nobody sealed opens for nobody and for Admin.
    const struct {
        const char *sealer, *sealerPassword, *opener, *openerPassword;
        bool opens;
    } cases[] = {
        {"", "", "", "", true},          {"one", "p1", "one", "p1", true},   {"two", "p2", "one", "p1", false},
        {"two", "p2", "Admin", "123", true}, {"Admin", "123", "two", "p2", false}, {"", "", "Admin", "123", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sealer) + " -> " + c.opener);
        // Clears the result of the round before, so that the existence check below speaks of this
        // round alone.
        std::remove((dir / "out").c_str());
        const Outcome sealed = As(c.sealer, c.sealerPassword, "encrypt", dir / "plain", dir / "sealed");
        EXPECT_EQ(sealed.status, 0);
        EXPECT_TRUE(sealed.out.endsWith("加密成功\n")) << sealed.out.toStdString();
        const Outcome opened = As(c.opener, c.openerPassword, "decrypt", dir / "sealed", dir / "out");
        EXPECT_EQ(opened.status, c.opens ? 0 : 1);
        EXPECT_TRUE(opened.out.endsWith(c.opens ? "解密成功\n" : "解密失败\n")) << opened.out.toStdString();
        EXPECT_EQ(Exists(dir / "out"), c.opens);
        if (c.opens) {
            EXPECT_EQ(ReadFile(dir / "out"), ReadFile(dir / "plain"));
        }
    }
}

TEST_F(CliTest, TheWindowOpensWhatTheCommandLineSealed) {
    ASSERT_EQ(As("two", "p2", "encrypt", dir / "plain", dir / "sealed").status, 0);
    Start();
    Login("two", "p2");
    EXPECT_EQ(Decrypt(dir / "sealed", dir / "out"), "解密成功");
    EXPECT_EQ(ReadFile(dir / "out"), ReadFile(dir / "plain"));
}

TEST_F(CliTest, AWrongLoginStopsBeforeAnythingIsWritten) {
    const Outcome o = As("Admin", "wrong", "encrypt", dir / "plain", dir / "sealed");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "密码错误\n");
    EXPECT_FALSE(Exists(dir / "sealed"));
    // Run's default input is empty, so the program meets end of file where the password should be
    // and must answer as it does to a wrong one.
    const Outcome empty = Run({"--user", "Admin", "encrypt", QString::fromStdString(dir / "plain"),
                               QString::fromStdString(dir / "sealed")});  // no password at all
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.out, "密码错误\n");
    // The rejected password must not be echoed on either stream.
    EXPECT_FALSE(o.out.contains("wrong") || o.err.contains("wrong"));
}

TEST_F(CliTest, RefusalsAreTheWindowsOwn) {
    const std::string original = ReadFile(dir / "plain");
    // Source and destination are the same file: the command has to fail without having touched the
    // content.
    Outcome o = As("", "", "encrypt", dir / "plain", dir / "plain");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "加密失败\n");
    EXPECT_EQ(ReadFile(dir / "plain"), original);

    o = As("", "", "encrypt", dir / "missing", dir / "sealed");
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.contains(QString::fromStdString("Cannot open file " + (dir / "missing") + ".")));

    o = As("", "", "decrypt", dir / "plain", dir / "out");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "解密失败\n");
    // Exactly what SetUp made is left after three refusals: no sealed file, no output and no
    // temporary.
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"User.db", "plain", "xiuling-cli", "xiuling.ini"}));
}

TEST_F(CliTest, UsageErrorsAndHelp) {
    // Covers missing and surplus paths, an unknown command, a password given as an option, and
    // --user without its name.
    const QStringList wrong[] = {
        {}, {"encrypt"}, {"encrypt", "a"}, {"encrypt", "a", "b", "c"}, {"seal", "a", "b"},
        {"--password", "x", "encrypt", "a", "b"}, {"--user"},
    };
    for (const QStringList& args : wrong) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const Outcome o = Run(args);
        // Status 2 marks a malformed command line, apart from the 1 of a well-formed command that
        // failed; the usage text goes to standard error here and to standard output for --help.
        EXPECT_EQ(o.status, 2);
        EXPECT_TRUE(o.err.contains("用法：xiuling-cli"));
    }
    const Outcome help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.startsWith("用法：xiuling-cli"));
}

TEST_F(CliTest, AnInstallationWithoutSettingsIsRefused) {
    std::remove((dir / "xiuling.ini").c_str());
    const Outcome o = As("", "", "encrypt", dir / "plain", dir / "sealed");
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.contains(QString::fromStdString(dir / "xiuling.ini")));
    EXPECT_FALSE(Exists(dir / "sealed"));
}

}  // namespace
