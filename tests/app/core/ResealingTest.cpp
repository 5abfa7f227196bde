// Files sealed again in place, as upgrade and rekey do, and which of them are
// left alone as current already: a choice of the commands, not of the stream.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FileCommands.h"
#include "SessionKeysFor.h"
#include "Stream.h"
#include "TEncode.h"
#include "TestSupport.h"

using namespace testing_support;
using Fault = xiuling::Fault;

namespace {

constexpr char kOldText[] = "the base key files were sealed under";
constexpr char kNewText[] = "the base key that replaced it";

// A file of version 3 at `level` under the base key `text`.
std::string SealedNow(const TempDir& dir, int level, const char* text) {
    WriteFile(dir / "plain", "plain " + std::to_string(level));
    xiuling::StreamJob job;
    job.keys = &KeysFor(text, level);
    const bool sealed = xiuling::SealStream((dir / "plain").c_str(), (dir / "sealed").c_str(), job).Ok();
    return sealed ? ReadFile(dir / "sealed") : "";
}

// A file of version 2, as every file was sealed before, at level 1 under `text`.
std::string SealedBefore(const char* text) {
    TEncode older;
    older.Mode = 31;
    older.Level = 1;
    std::strcpy(older.Key, text);
    older.SetTuning({{4, 8, 1}, 10, 0});
    const TempDir dir;
    return older.RunEnCodeTo("older", 5) && older.SaveToFile((dir / "older").c_str()) ? ReadFile(dir / "older") : "";
}

std::uint16_t VersionOf(const std::string& file) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(file[8]) | static_cast<unsigned char>(file[9]) << 8);
}

// An upgrade leaves every file of version 3 alone, under whatever keys and at
// whatever level; a change of keys leaves alone only what the new keys open.
// What is left alone is told, keeps its bytes, and is what a second run finds
// of a file the first sealed again.
TEST(ResealingTest, WhatIsCurrentAlreadyIsLeftAloneAndTold) {
    const TempDir made;
    const struct {
        const char* what;
        bool rekey;
        std::int64_t session;  // the level of the new keys' session (an upgrade's only one)
        std::string file;
        const char* reason;  // null: sealed again, and current the second time
    } cases[] = {
        {"upgrade: version 3 under the session's keys", false, 3, SealedNow(made, 2, kNewText), "已是新格式"},
        {"upgrade: version 3 under another base key", false, 3, SealedNow(made, 2, kOldText), "已是新格式"},
        {"upgrade: version 3 above the session's level", false, 1, SealedNow(made, 2, kNewText), "已是新格式"},
        {"upgrade: version 2", false, 3, SealedBefore(kNewText), nullptr},
        {"rekey: under the new keys already", true, 3, SealedNow(made, 2, kNewText), "已在新的基础数之下"},
        {"rekey: version 3 under the old keys", true, 3, SealedNow(made, 1, kOldText), nullptr},
        {"rekey: version 2 under the old keys", true, 3, SealedBefore(kOldText), nullptr},
        {"rekey: under a third key", true, 3, SealedNow(made, 1, "a third base key"),
         "旧的基础数也打不开：文件不是在它之下加密的，或已被改动"},
    };
    const TempDir dir;
    const QByteArray path = QByteArray::fromStdString(dir / "file");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.file.empty());
        WriteFile(path.toStdString(), c.file);
        const auto run = [&](FileCommandFailure* why) {
            const xiuling::SessionKeys& keys = KeysFor(kNewText, c.session);
            return c.rekey ? StreamRekeyFile(KeysFor(kOldText, 3), keys, path, {}, why)
                           : StreamUpgradeFile(keys, path, {}, why);
        };
        FileCommandFailure why;
        if (c.reason != nullptr) {
            EXPECT_FALSE(run(&why));
            EXPECT_EQ(why.reason.toStdString(), c.reason);
            EXPECT_TRUE(ReadFile(path.toStdString()) == c.file);
            continue;
        }
        ASSERT_TRUE(run(&why)) << why.reason.toStdString();
        const std::string sealed = ReadFile(path.toStdString());
        EXPECT_EQ(VersionOf(sealed), 3u);
        EXPECT_FALSE(run(&why));
        EXPECT_EQ(why.fault, Fault::AlreadyCurrent);
        EXPECT_TRUE(ReadFile(path.toStdString()) == sealed);
    }
}

}  // namespace
