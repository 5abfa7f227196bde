#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Sealing.h"
#include "SessionKeysFor.h"
#include "Stream.h"
#include "TEncode.h"
#include "TestSupport.h"

using namespace testing_support;

namespace {

struct Row {
    std::string file, key;
    std::int64_t level;
    bool opens;
    std::string plain;
};

// Splits each line at its tabs into five columns. A malformed line fails the test but is skipped,
// so the other rows are still tried.
std::vector<Row> Manifest(const std::string& folder) {
    std::ifstream in(folder + "/MANIFEST.tsv");
    std::vector<Row> rows;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        // getline yields nothing after a final tab: a line ending in "fail" and a tab splits into
        // four fields, so the empty fifth is added here.
        if (line.back() == '\t') f.emplace_back();  // an empty last column
        // An "ok" row needs a plaintext name and a "fail" row must have none: the last comparison
        // rejects "ok" with an empty column (true == true) and "fail" with a name (false ==
        // false).
        if (f.size() != 5 || (f[3] != "ok" && f[3] != "fail") || (f[3] == "ok") == f[4].empty()) {
            ADD_FAILURE() << "not a manifest row: " << line;
            continue;
        }
        rows.push_back({f[0], f[1], std::stoll(f[2]), f[3] == "ok", f[4]});
    }
    return rows;
}

// What the whole-file engine opens the row's file to, or the fault it refuses it with.
struct Whole {
    std::optional<std::string> plain;
    xiuling::Fault fault;
};
Whole OpenWhole(const std::string& kFolder, const Row& row) {
    TEncode engine;
    engine.Mode = 31;
    engine.Level = row.level;
    std::strcpy(engine.Key, row.key.c_str());
    if (!engine.LoadToFile((kFolder + "/" + row.file).c_str()) || !engine.DiEncode2())
        return {std::nullopt, engine.LastFault()};
    return {std::string(engine.Data, static_cast<std::size_t>(engine.Size)), xiuling::Fault::None};
}

// Whether the stream checks the row's file out without opening it.
bool Verified(const std::string& kFolder, const Row& row) {
    xiuling::StreamJob job;
    job.keys = &KeysFor(row.key, row.level);
    return xiuling::VerifyStream((kFolder + "/" + row.file).c_str(), job).Ok();
}

std::optional<std::string> OpenStreamed(const std::string& kFolder, const Row& row, const std::string& to) {
    xiuling::StreamJob job;
    job.keys = &KeysFor(row.key, row.level);
    return TakeOpened(xiuling::OpenStream((kFolder + "/" + row.file).c_str(), to.c_str(), job).Ok(), to);
}

// The row's file given on a pipe to the streaming engine, what came out written to a file.
std::optional<std::string> OpenFromPipe(const std::string& kFolder, const Row& row, const std::string& to) {
    xiuling::StreamJob job;
    job.keys = &KeysFor(row.key, row.level);
    bool opened = false;
    {
        const FedPipe in(ReadFile(kFolder + "/" + row.file));
        opened = xiuling::OpenStream(xiuling::FilePlace::Stream(in.ReadEnd()), to.c_str(), job).Ok();
    }
    return TakeOpened(opened, to);
}

class FrozenFormatTest : public testing::TestWithParam<const char*> {};

// Files sealed by each version open, and fail, as they always did: with
// either GCM, in the stream, and versions 1 and 2 in the whole-file engine,
// which refuses every file of version 3 as a version it does not open (the
// stream checks those out, without opening them, as it opens them). From a
// pipe versions 2 and 3 open as from their file; version 1, whose tags come
// last, never does.
TEST_P(FrozenFormatTest, EveryRowOfTheManifestHoldsWithBothGcmsAndEveryReader) {
    const std::string folder = std::string(XIULING_TEST_DATA_DIR) + "/" + GetParam();
    const bool versionOne = std::string(GetParam()) == "format-v1";
    const bool versionThree = std::string(GetParam()) == "format-v3";
    const std::vector<Row> rows = Manifest(folder);
    ASSERT_GE(rows.size(), 20u);
    std::set<std::string> listed{"MANIFEST.tsv", "README.md"};
    for (const Row& row : rows) listed.insert({row.file, row.plain});
    listed.erase("");
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(listed.count(entry.path().filename()), 1u) << entry.path() << " is in no row";

    TempDir dir;
    for (const bool vector : {true, false}) {
        xiuling::sealing::AllowVaesGcm(vector);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.file + " at level " + std::to_string(row.level) +
                         (vector ? ", vector GCM" : ", libcrypto's GCM"));
            const std::optional<std::string> expected =
                row.opens ? std::optional<std::string>(ReadFile(folder + "/" + row.plain)) : std::nullopt;
            const Whole whole = OpenWhole(folder, row);
            if (versionThree) {
                EXPECT_EQ(whole.fault, xiuling::Fault::UnsupportedVersion);
                EXPECT_EQ(whole.plain, std::nullopt);
                EXPECT_EQ(Verified(folder, row), row.opens);
            } else {
                EXPECT_EQ(whole.plain, expected);
            }
            EXPECT_EQ(OpenStreamed(folder, row, dir / "out"), expected);
            EXPECT_EQ(OpenFromPipe(folder, row, dir / "out"), versionOne ? std::nullopt : expected);
        }
    }
    xiuling::sealing::AllowVaesGcm(true);
}

INSTANTIATE_TEST_SUITE_P(Versions, FrozenFormatTest, testing::Values("format-v1", "format-v2", "format-v3"),
                         [](const auto& info) {
                             const std::string folder = info.param;
                             return folder == "format-v1" ? "One" : folder == "format-v2" ? "Two" : "Three";
                         });

}  // namespace
