/*
 * Runs xiuling::WriteFileAtomically on real files, with a fresh temporary folder for each test.
 * What counts is the folder afterwards: contents, permission bits, links and the names left in it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "AtomicFile.h"
#include "TestSupport.h"

using namespace testing_support;

namespace {

bool Write(const std::string& path, const std::string& bytes) {
    return xiuling::WriteFileAtomically(path.c_str(), bytes.data(), bytes.size());
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(AtomicFileTest, ReplacesWholeFileAndKeepsItsMode) {
    TempDir dir;
    WriteFile(dir / "f", "a much longer previous content");
    // 0600 differs from the 0644 a new file gets under umask 022, so losing the old mode would
    // show.
    chmod((dir / "f").c_str(), 0600);
    ASSERT_TRUE(Write(dir / "f", "short"));
    EXPECT_EQ(ReadFile(dir / "f"), "short");
    EXPECT_EQ(ModeOf(dir / "f"), 0600u);
    ASSERT_TRUE(Write(dir / "empty", ""));
    EXPECT_EQ(ReadFile(dir / "empty"), "");
    // A temporary file left behind would show here as a third name.
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"empty", "f"}));
}

TEST(AtomicFileTest, NewFileGetsTheModeOpenWouldGive) {
    TempDir dir;
    // The umask belongs to the whole process, so it is put back before an ASSERT can leave the
    // test. 0666 without the bits of 027 gives 0640.
    const mode_t old = umask(027);
    const bool ok = Write(dir / "n", "x");
    umask(old);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ModeOf(dir / "n"), 0640u);
}

TEST(AtomicFileTest, WritesThroughASymbolicLink) {
    TempDir dir;
    WriteFile(dir / "target", "old");
    ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
    ASSERT_TRUE(Write(dir / "link", "new"));
    struct stat st {};
    ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(dir / "target"), "new");
}

TEST(AtomicFileTest, RefusesEmptyOrFolderNames) {
    TempDir dir;
    EXPECT_FALSE(Write("", "x"));
    EXPECT_FALSE(Write(dir.path() + "/", "x"));
    EXPECT_FALSE(Write(dir.path(), "x"));
    EXPECT_TRUE(dir.Entries().empty());
}

}  // namespace
