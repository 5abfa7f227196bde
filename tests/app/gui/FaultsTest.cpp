/*
 * Drives the encrypt and decrypt commands into failing file operations and checks the message and
 * what is left on disk. SetUp makes a plaintext, its sealed form and an old destination, then
 * records the folder's entries; each test ends by comparing against that record. Faults that
 * change process-wide state, such as a size limit or dropped privileges, run through RunInChild,
 * whose status of 0 means that the checks inside held.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <unistd.h>

#include <csignal>

#include "FormFixture.h"

using namespace testing_support;

namespace {

const std::string kTooLarge = "：文件过大（超出文件大小限制）";  // the destination, past the size allowed

// Each fault: the right message, the destination whole (old content), no temporary file, the program going on.
class FaultsTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        Start();
        // 3 MiB, so that output of this size runs past the 1 MiB limit set in the tests below.
        WriteFile(dir / "plain", RandomBytes(3 << 20));
        ASSERT_EQ(Encrypt(dir / "plain", dir / "sealed"), "加密成功");
        WriteFile(dir / "old", "previous content");
        // Taken once all three files exist; a test that adds its own entries must take it again
        // before its commands run.
        entries = dir.Entries();
    }
    void ExpectNothingChanged() {
        EXPECT_EQ(ReadFile(dir / "old"), "previous content");
        EXPECT_EQ(dir.Entries(), entries);
    }
    std::vector<std::string> entries;
};

TEST_F(FaultsTest, TheDiskFillingUpWhileThePlaintextIsWritten) {
    const int status = RunInChild([&] {
        // By default SIGXFSZ kills the process; ignored, it lets the write past the limit fail
        // with EFBIG, which the program can report.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1 << 20, 1 << 20};  // the "disk" is full after 1 MiB
        setrlimit(RLIMIT_FSIZE, &limit);
        const bool failed =
            Decrypt(dir / "sealed", dir / "old") == QString::fromStdString("解密失败\n" + dir / "old" + kTooLarge);
        // The 16 bytes of old content, once sealed, fit well under the limit still in force.
        const bool stillWorks = Encrypt(dir / "old", dir / "small") == "加密成功";  // the program goes on
        // The folder is shared with the parent, whose entry comparison would otherwise find this
        // extra file.
        std::remove((dir / "small").c_str());
        return failed && stillWorks ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    ExpectNothingChanged();
}

TEST_F(FaultsTest, TheDiskFillingUpWhileTheCiphertextIsWritten) {
    const int status = RunInChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &limit);
        return Encrypt(dir / "plain", dir / "old") == QString::fromStdString("加密失败\n" + dir / "old" + kTooLarge) ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    ExpectNothingChanged();
}

TEST_F(FaultsTest, ASourceMadeUnreadableBetweenTheDialogsAndTheRead) {
    if (geteuid() == 0) {
        ASSERT_EQ(chown((dir / "plain").c_str(), 65534, 65534), 0);  // the child's own file
    }
    const int status = RunInChild([&] {
        // Root reads a file whatever its mode, so chmod to 0 would cause no failure without this.
        DropPrivileges();
        platform.beforeSaveAnswer = [&] { chmod((dir / "plain").c_str(), 0); };
        Encrypt(dir / "plain", dir / "old");
        const std::vector<QString> expected{QString::fromStdString("Cannot open file " + (dir / "plain") + ".")};
        return platform.errors == expected ? 0 : 1;
    });
    // The mode belongs to the file, not to the child, so it outlasts the child and is put back
    // here.
    chmod((dir / "plain").c_str(), 0644);
    EXPECT_EQ(status, 0);
    ExpectNothingChanged();
}

TEST_F(FaultsTest, ADestinationThatIsAFolder) {
    mkdir((dir / "folder").c_str(), 0755);
    WriteFile(dir / "folder/inside", "kept");
    entries = dir.Entries();
    EXPECT_EQ(Encrypt(dir / "plain", dir / "folder"),
              QString::fromStdString("加密失败\n" + dir / "folder" + "：这是一个目录"));
    EXPECT_EQ(Decrypt(dir / "sealed", dir / "folder"),
              QString::fromStdString("解密失败\n" + dir / "folder" + "：这是一个目录"));
    EXPECT_TRUE(platform.questions.empty());  // a folder is never offered to be replaced
    EXPECT_EQ(ReadFile(dir / "folder/inside"), "kept");
    EXPECT_EQ(EntriesOf(dir / "folder"), std::vector<std::string>{"inside"});
    ExpectNothingChanged();
}

TEST_F(FaultsTest, APipeChosenAsTheSourceIsRefusedNotWaitedOn) {
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    entries = dir.Entries();
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // plain open would hang the test.
    EXPECT_EQ(Encrypt(dir / "pipe", dir / "old"), "");
    EXPECT_EQ(platform.errors, std::vector<QString>{QString::fromStdString("Cannot open file " + (dir / "pipe") + ".")});
    const std::size_t dialogs = platform.saveStarts.size();
    EXPECT_EQ(Decrypt(dir / "pipe", dir / "old"), "解密失败\n不是普通文件");
    EXPECT_EQ(platform.saveStarts.size(), dialogs);  // told before any save dialog
    ExpectNothingChanged();
}

}  // namespace
