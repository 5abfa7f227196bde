#include <gtest/gtest.h>
#include <sys/resource.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "FileFormat.h"
#include "TestSupport.h"
#include "UserStore.h"

using namespace testing_support;

namespace {

constexpr char kDefaultKey[] = "0123456789abcdefghijABCDEFGHIJ!#$%&()*+";

// A store that records what it tells the window.
class RecordingStore : public TUserStore {
public:
    using TUserStore::TUserStore;
    std::vector<TUserPtr> rows;
    int nameTaken = 0;

protected:
    void OnRowsCleared() override { rows.clear(); }
    void OnRowAdded(const TUserPtr& record) override { rows.push_back(record); }
    void OnNameTaken() override { ++nameTaken; }
};

struct Account {
    std::string name, password;
    int level;
};

std::string Plaintext(const std::string& baseKey, const std::vector<Account>& accounts) {
    std::string out(40 + 48 * accounts.size(), '\0');
    out.replace(0, baseKey.size(), baseKey);
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        out.replace(40 + 48 * i, accounts[i].name.size(), accounts[i].name);
        out.replace(60 + 48 * i, accounts[i].password.size(), accounts[i].password);
        out[80 + 48 * i] = static_cast<char>(accounts[i].level);
    }
    return out;
}

// Enciphers a plaintext as the program enciphers its user file.
void WriteUserFile(const std::string& path, const std::string& plain, const char* key = kDefaultKey, std::int64_t level = 3) {
    TEncode e;
    e.Level = level;
    e.Mode = 31;
    std::strcpy(e.Key, key);
    ASSERT_TRUE(e.RunEnCodeTo(plain.data(), static_cast<std::int64_t>(plain.size()), kUserFileCost));
    ASSERT_TRUE(e.SaveToFile(path.c_str()));
}

std::string ReadUserFile(const std::string& path, const char* key = kDefaultKey) {
    TEncode e;
    e.Level = 3;
    e.Mode = 31;
    std::strcpy(e.Key, key);
    if (!e.LoadToFile(path.c_str()) || !e.DiEncode2()) return "<unreadable>";
    return std::string(e.Data, static_cast<std::size_t>(e.Size));
}

std::vector<std::string> Names(const TUserStore& store) {
    std::vector<std::string> names;
    for (const TUserRecord* r = store.UserHead.Next.get(); r; r = r->Next.get()) names.emplace_back(r->Name);
    return names;
}

class UserStoreTest : public ::testing::Test {
protected:
    void SetUp() override { std::strcpy(BaseKey, kDefaultKey); }

    // A store as the window sets it up at start-up.
    std::unique_ptr<RecordingStore> Start() {
        auto store = std::make_unique<RecordingStore>(dir / "User.db");
        store->ResetUsers();
        store->LoadUserFile();
        return store;
    }

    void ExpectInvariants(const TUserStore& s) {
        int count = 0;
        const TUserRecord* last = &s.UserHead;
        for (const TUserRecord* r = s.UserHead.Next.get(); r; r = r->Next.get()) last = r, ++count;
        EXPECT_EQ(count, s.UserCount);
        EXPECT_EQ(last, s.UserTail.get());
    }

    TempDir dir;
};

TEST_F(UserStoreTest, WithoutUserFileNobodyAndTheDefaultKey) {
    auto store = Start();
    EXPECT_EQ(store->UserCount, 0);
    EXPECT_FALSE(store->LoggedIn());
    EXPECT_EQ(store->CurrentUser->Level, 0);
    EXPECT_STREQ(BaseKey, kDefaultKey);
    EXPECT_STREQ(store->UserFileKey, kDefaultKey);
    EXPECT_EQ(store->FindUser("", "", true), nullptr);  // the head never matches
    EXPECT_TRUE(store->rows.empty());
    ExpectInvariants(*store);
}

TEST_F(UserStoreTest, ReadsTheFileIntoRecordsRowsAndBaseKey) {
    WriteUserFile(dir / "User.db", Plaintext("file base key", {{"Admin", "123", 3}, {"bob", "pw", 1}}));
    auto store = Start();
    EXPECT_EQ(Names(*store), (std::vector<std::string>{"Admin", "bob"}));
    EXPECT_STREQ(BaseKey, "file base key");
    EXPECT_STREQ(store->UserFileKey, kDefaultKey);  // the file's own key is the default, always
    ASSERT_EQ(store->rows.size(), 2u);
    EXPECT_EQ(store->rows[0], store->UserHead.Next);
    EXPECT_EQ(store->rows[1]->Level, 1);
    ExpectInvariants(*store);
    // The plaintext held every password: the engine keeps none of it once parsed.
    EXPECT_EQ(store->Encode->Data, nullptr);
    EXPECT_EQ(store->Encode->Size, 0);
    EXPECT_TRUE(store->LoadUserFile().Loaded());
}

TEST_F(UserStoreTest, AddingASecondUserWritesAHundredAndThirtySixBytes) {
    WriteUserFile(dir / "User.db", Plaintext("k", {{"Admin", "123", 3}}));
    auto store = Start();
    ASSERT_TRUE(store->AddUser("李雷", "secret", 2));
    EXPECT_EQ(ReadUserFile(dir / "User.db"), Plaintext("k", {{"Admin", "123", 3}, {"李雷", "secret", 2}}));
    EXPECT_EQ(ReadUserFile(dir / "User.db").size(), 136u);
    EXPECT_EQ(store->rows.size(), 2u);

    EXPECT_FALSE(store->AddUser("Admin", "other", 0));
    EXPECT_EQ(store->nameTaken, 1);
    EXPECT_EQ(store->UserCount, 2);
    ExpectInvariants(*store);
}

TEST_F(UserStoreTest, TextsThatDoNotFitAreRefusedNeverCut) {
    WriteUserFile(dir / "User.db", Plaintext("k", {{"Admin", "123", 3}}));
    auto store = Start();
    const std::string fits(19, 'n'), tooLong(20, 'n');
    EXPECT_FALSE(store->AddUser(tooLong.c_str(), "pw", 0));
    EXPECT_FALSE(store->AddUser("x", tooLong.c_str(), 0));
    EXPECT_FALSE(store->AddUser("七个汉字的名字", "pw", 0));  // 21 bytes of UTF-8
    EXPECT_TRUE(store->AddUser(fits.c_str(), fits.c_str(), 0));
    store->ModifyUser("Admin", tooLong.c_str(), 1);
    EXPECT_STREQ(store->UserHead.Next->Password, "123");
    EXPECT_EQ(store->UserHead.Next->Level, 3);
    EXPECT_EQ(Names(*store), (std::vector<std::string>{"Admin", fits}));
    EXPECT_EQ(store->nameTaken, 0);
}

TEST_F(UserStoreTest, NamesAndPasswordsMatchByteForByte) {
    WriteUserFile(dir / "User.db", Plaintext("k", {{"Admin", "123", 3}}));
    auto store = Start();
    const struct {
        const char *name, *password;
        bool found;
    } cases[] = {
        {"Admin", "123", true},   {"admin", "123", false}, {"ADMIN", "123", false}, {"Admin ", "123", false},
        {"Admin", "1234", false}, {"Admin", "", false},    {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.password);
        EXPECT_EQ(store->FindUser(c.name, c.password, true) != nullptr, c.found);
    }
    EXPECT_NE(store->FindUser("Admin", "wrong", false), nullptr);  // by name alone
}

TEST_F(UserStoreTest, TheFirstOfTwoEqualNamesIsTheOneFound) {
    WriteUserFile(dir / "User.db", Plaintext("k", {{"Admin", "1", 3}, {"bob", "first", 1}, {"bob", "second", 2}}));
    auto store = Start();
    TUserRecord* before = store->FindUser("bob", "", false);
    ASSERT_NE(before, nullptr);
    EXPECT_STREQ(before->Next->Password, "first");
    EXPECT_NE(store->FindUser("bob", "second", true), nullptr);  // with the password, the second

    store->ModifyUser("bob", "changed", 0);
    EXPECT_EQ(ReadUserFile(dir / "User.db"),
              Plaintext("k", {{"Admin", "1", 3}, {"bob", "changed", 0}, {"bob", "second", 2}}));
    store->DeleteUser("bob");
    EXPECT_EQ(ReadUserFile(dir / "User.db"), Plaintext("k", {{"Admin", "1", 3}, {"bob", "second", 2}}));
    ExpectInvariants(*store);
}

TEST_F(UserStoreTest, UnknownNamesChangeNothing) {
    WriteUserFile(dir / "User.db", Plaintext("k", {{"Admin", "1", 3}}));
    const std::string before = ReadFile(dir / "User.db");
    auto store = Start();
    store->ModifyUser("nobody", "x", 1);
    store->DeleteUser("nobody");
    EXPECT_EQ(ReadFile(dir / "User.db"), before);  // not even rewritten
    EXPECT_EQ(store->UserCount, 1);
}

TEST_F(UserStoreTest, DeletingTheLastUserIsNotWrittenSoItComesBack) {
    WriteUserFile(dir / "User.db", Plaintext("k", {{"Admin", "1", 3}}));
    auto store = Start();
    store->DeleteUser("Admin");
    EXPECT_EQ(store->UserCount, 0);
    EXPECT_EQ(store->UserTail.get(), &store->UserHead);
    std::strcpy(BaseKey, "changed while empty");
    store->SaveUserFile();  // an empty list is never written
    EXPECT_EQ(ReadUserFile(dir / "User.db"), Plaintext("k", {{"Admin", "1", 3}}));
    store->LoadUserFile();
    EXPECT_EQ(Names(*store), std::vector<std::string>{"Admin"});
    EXPECT_STREQ(BaseKey, "k");
}

TEST_F(UserStoreTest, DeletingTheLoggedInRecordLogsOut) {
    WriteUserFile(dir / "User.db", Plaintext("k", {{"Admin", "1", 3}, {"bob", "2", 2}}));
    auto store = Start();
    store->CurrentUser = store->FindUser("bob", "2", true)->Next;
    store->DeleteUser("bob");
    EXPECT_FALSE(store->LoggedIn());
    EXPECT_EQ(store->CurrentUser->Level, 0);
    EXPECT_EQ(store->UserTail, store->UserHead.Next);
    ExpectInvariants(*store);
}

// After the list is read again the login keeps its own record: deleting or
// changing the account acts on the new record and leaves the login as it was.
TEST_F(UserStoreTest, ALoginSurvivesRereadingTheFile) {
    WriteUserFile(dir / "User.db", Plaintext("k", {{"Admin", "1", 3}, {"bob", "2", 2}}));
    auto store = Start();
    store->CurrentUser = store->FindUser("Admin", "1", true)->Next;
    const TUserRecord* loggedIn = store->CurrentUser.get();
    store->LoadUserFile();
    EXPECT_EQ(store->CurrentUser.get(), loggedIn);
    EXPECT_NE(store->UserHead.Next.get(), loggedIn);

    store->ModifyUser("Admin", "new", 0);
    EXPECT_EQ(store->CurrentUser->Level, 3);
    store->DeleteUser("Admin");
    EXPECT_TRUE(store->LoggedIn());
    EXPECT_EQ(store->CurrentUser->Level, 3);
    EXPECT_STREQ(store->CurrentUser->Name, "Admin");
    EXPECT_EQ(ReadUserFile(dir / "User.db"), Plaintext("k", {{"bob", "2", 2}}));
}

// Before the program ends at once: no password, name or key left in memory,
// also in a record something else still holds, and nothing written.
TEST_F(UserStoreTest, WipingSecretsLeavesNoneInMemoryAndTheFileAlone) {
    const std::string plain = Plaintext("file base key", {{"Admin", "secret1", 3}, {"bob", "secret2", 1}});
    WriteUserFile(dir / "User.db", plain);
    auto store = Start();
    store->CurrentUser = store->FindUser("Admin", "secret1", true)->Next;
    const TUserPtr heldElsewhere = store->UserHead.Next->Next;  // bob, as a row of the window holds him
    store->rows.clear();
    const auto zero = [](const char* bytes, std::size_t n) {
        return std::all_of(bytes, bytes + n, [](char c) { return c == 0; });
    };

    store->WipeSecrets();
    EXPECT_TRUE(zero(heldElsewhere->Password, sizeof heldElsewhere->Password));
    EXPECT_TRUE(zero(heldElsewhere->Name, sizeof heldElsewhere->Name));
    EXPECT_TRUE(zero(BaseKey, sizeof BaseKey));
    EXPECT_TRUE(zero(store->UserFileKey, sizeof store->UserFileKey));
    EXPECT_TRUE(zero(store->Encode->Key, sizeof store->Encode->Key));
    EXPECT_FALSE(store->LoggedIn());
    EXPECT_EQ(store->UserCount, 0);
    EXPECT_EQ(store->UserHead.Next, nullptr);
    ExpectInvariants(*store);
    EXPECT_EQ(ReadUserFile(dir / "User.db"), plain);
}

TEST_F(UserStoreTest, UnreadableOrMalformedFilesKeepThePreviousState) {
    WriteUserFile(dir / "User.db", Plaintext("good key", {{"Admin", "1", 3}}));
    auto store = Start();
    const std::string full = Plaintext("other key", {{"eve", "x", 3}});
    std::string noKeyNul = full, noNameNul = full, noPasswordNul = full;
    std::memset(noKeyNul.data(), 'k', 40);
    std::memset(noNameNul.data() + 40, 'n', 20);
    std::memset(noPasswordNul.data() + 60, 'p', 20);
    using Outcome = UserFileRead::Outcome;
    using Fault = TEncode::Fault;
    const struct {
        const char* what;
        std::string plain;
        const char* key;
        Outcome outcome;
        Fault fault;
    } cases[] = {
        {"shorter than the header", full.substr(0, 39), kDefaultKey, Outcome::Malformed, Fault::None},
        {"part of a record at the end", full.substr(0, 40 + 47), kDefaultKey, Outcome::Malformed, Fault::None},
        {"a record and a bit", full + "x", kDefaultKey, Outcome::Malformed, Fault::None},
        {"base key without NUL", noKeyNul, kDefaultKey, Outcome::Malformed, Fault::None},
        {"name without NUL", noNameNul, kDefaultKey, Outcome::Malformed, Fault::None},
        {"password without NUL", noPasswordNul, kDefaultKey, Outcome::Malformed, Fault::None},
        {"enciphered under another key", full, "another key", Outcome::Unread, Fault::KeyOrContent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteUserFile(dir / "User.db", c.plain, c.key);
        const UserFileRead read = store->LoadUserFile();
        EXPECT_EQ(read.outcome, c.outcome);
        EXPECT_EQ(read.fault, c.fault);
        EXPECT_EQ(store->Encode->Data, nullptr);  // a malformed plaintext is wiped too
        EXPECT_EQ(Names(*store), std::vector<std::string>{"Admin"});
        EXPECT_EQ(store->rows.size(), 1u);
        EXPECT_STREQ(BaseKey, "good key");
    }
    const struct {
        const char* what;
        std::string bytes;
        Fault fault;
    } damaged[] = {
        {"not an enciphered file", std::string(200, 'x'), Fault::NotSealed},
        {"empty", "", Fault::Incomplete},
        {"cut inside its header", ReadFile(dir / "User.db").substr(0, 50), Fault::Incomplete},
        {"cut short", ReadFile(dir / "User.db").substr(0, 150), Fault::KeyOrContent},
    };
    for (const auto& c : damaged) {
        SCOPED_TRACE(c.what);
        WriteFile(dir / "User.db", c.bytes);
        EXPECT_EQ(store->LoadUserFile().fault, c.fault);
        EXPECT_EQ(Names(*store), std::vector<std::string>{"Admin"});
    }
    // A well-formed plaintext sealed under the right key, but not at level 3, is
    // no user file: anyone could seal one at level 0 before the base key changes.
    for (const std::int64_t level : {0, 2, 4, -1}) {
        SCOPED_TRACE(level);
        WriteUserFile(dir / "User.db", full, kDefaultKey, level);
        EXPECT_EQ(store->LoadUserFile().outcome, Outcome::Malformed);
        EXPECT_EQ(Names(*store), std::vector<std::string>{"Admin"});
        EXPECT_STREQ(BaseKey, "good key");
    }
    std::remove((dir / "User.db").c_str());
    const UserFileRead missing = store->LoadUserFile();
    EXPECT_EQ(missing.fault, Fault::System);
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_EQ(Names(*store), std::vector<std::string>{"Admin"});
}

TEST_F(UserStoreTest, AFailedSaveKeepsTheOldFileAndTheListInMemory) {
    WriteUserFile(dir / "User.db", Plaintext("k", {{"Admin", "1", 3}}));
    const std::string before = ReadFile(dir / "User.db");
    const int status = RunInChild([&] {
        auto store = Start();
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64, 64};  // the disk is "full" after 64 bytes
        setrlimit(RLIMIT_FSIZE, &limit);
        if (!store->AddUser("bob", "2", 1)) return 2;
        return store->UserCount == 2 ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(dir / "User.db"), before);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"User.db"});
}

TEST_F(UserStoreTest, ALongListIsReadAndReleasedWithoutTrouble) {
    std::vector<Account> many(400000, Account{"u", "p", 0});
    WriteUserFile(dir / "User.db", Plaintext("k", many));
    auto store = Start();
    EXPECT_EQ(store->UserCount, 400000);
    store.reset();  // must not recurse through 400000 links
}

// The user file's key is long and random: a cheap derivation is enough for it,
// and the engine keeps the full cost for the files it enciphers.
TEST_F(UserStoreTest, TheUserFileIsKeyedCheaplyAndFilesKeepTheFullCost) {
    auto store = Start();
    ASSERT_TRUE(store->AddUser("Admin", "1", 3));
    EXPECT_EQ(static_cast<unsigned>(ReadFile(dir / "User.db")[xiuling::format::kOffKdfLogN]), 10u);
    EXPECT_EQ(store->Encode->GetTuning().kdf.logN, 15u);
}

TEST(LevelNameTest, NamesTheFourLevelsAndNothingElse) {
    EXPECT_STREQ(LevelName(0), "普通用户");
    EXPECT_STREQ(LevelName(1), "中级用户");
    EXPECT_STREQ(LevelName(2), "高级用户");
    EXPECT_STREQ(LevelName(3), "系统用户");
    for (int other : {4, -1, 127, -128}) EXPECT_STREQ(LevelName(other), "");
}

}  // namespace

namespace {

// A process killed at any moment while it saves the user file again and again
// leaves a file that still reads, as one of the versions it wrote, never a torn one.
TEST_F(UserStoreTest, KilledWhileSavingLeavesAWholeUserFile) {
    WriteUserFile(dir / "User.db", Plaintext("k0", {{"Admin", "p0", 3}}));
    std::mt19937 random(20261215);
    for (int round = 0; round < 20; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto store = Start();
            for (int i = 1;; ++i) {  // each version pairs its base key with its password
                std::snprintf(BaseKey, sizeof BaseKey, "k%d", i);
                store->ModifyUser("Admin", ("p" + std::to_string(i)).c_str(), 3);
            }
        }
        usleep(2000 + random() % 30000);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);

        SCOPED_TRACE(round);
        const std::string plain = ReadUserFile(dir / "User.db");
        ASSERT_NE(plain, "<unreadable>");
        const auto content = ParseUserFile(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
        ASSERT_TRUE(content.has_value());
        ASSERT_EQ(content->records.size(), 1u);
        EXPECT_EQ(std::string("p") + (content->baseKey + 1), content->records[0]->Password);
    }
}

}  // namespace
