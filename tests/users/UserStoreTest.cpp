#include <gtest/gtest.h>
#include <sys/resource.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "AccountKeys.h"
#include "Accounts.h"
#include "FileFormat.h"
#include "SessionKeysFor.h"
#include "Stream.h"
#include "TestSupport.h"
#include "UserStore.h"

using namespace testing_support;
namespace acc = xiuling::accounts;

namespace {

constexpr char kDefaultKey[] = "0123456789abcdefghijABCDEFGHIJ!#$%&()*+";  // the settings' key
constexpr char kBase[] = "the base key of these accounts";

// What a store tells the window, recorded.
struct Recorder : UserStoreListener {
    std::vector<TUserPtr> rows;
    std::vector<TUserPtr> changed;
    int nameTaken = 0;
    int lastSystemUser = 0;
    std::vector<UserFileSave> saveFailures;

    void RowsCleared() override { rows.clear(); }
    void RowAdded(const TUserPtr& record) override { rows.push_back(record); }
    void RowChanged(const TUserPtr& record) override { changed.push_back(record); }
    void RowRemoved(const TUserPtr& record) override { std::erase(rows, record); }
    void NameTaken() override { ++nameTaken; }
    void LastSystemUser() override { ++lastSystemUser; }
    void SaveFailed(const UserFileSave& save) override { saveFailures.push_back(save); }
};

// A store that tells its recorder.
class RecordingStore : public Recorder, public TUserStore {
public:
    RecordingStore(std::string path, const char* key) : TUserStore(std::move(path), key, this) {}
    UserFileRead read;
};

// Seals a plaintext as the program seals its user file.
void Seal(const std::string& path, const std::string& plain, const char* key = kDefaultKey, std::int64_t level = 3) {
    TEncode e;
    e.Level = level;
    e.Mode = 31;
    std::strcpy(e.Key, key);
    ASSERT_TRUE(e.RunEnCodeTo(plain.data(), static_cast<std::int64_t>(plain.size()), kUserFileCost));
    ASSERT_TRUE(e.SaveToFile(path.c_str()));
}

std::string Plaintext(const std::string& path, const char* key = kDefaultKey) {
    TEncode e;
    e.Level = 3;
    e.Mode = 31;
    std::strcpy(e.Key, key);
    if (!e.LoadToFile(path.c_str()) || !e.DiEncode2()) return "<unreadable>";
    return std::string(e.Data, static_cast<std::size_t>(e.Size));
}

// The plaintext of an older user file: the base key, then Name | Password | Level | 7 unused.
std::string OlderPlaintext(const std::string& baseKey, const std::vector<TestAccount>& accounts) {
    std::string out(40 + 48 * accounts.size(), '\0');
    out.replace(0, baseKey.size(), baseKey);
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        out.replace(40 + 48 * i, std::strlen(accounts[i].name), accounts[i].name);
        out.replace(60 + 48 * i, std::strlen(accounts[i].password), accounts[i].password);
        out[80 + 48 * i] = static_cast<char>(accounts[i].level);
    }
    return out;
}

std::vector<std::string> Names(const TUserStore& store) {
    std::vector<std::string> names;
    for (const TUserRecord* r = store.UserHead.Next.get(); r; r = r->Next.get()) names.emplace_back(r->Name);
    return names;
}

// A record an attacker makes with every byte of the installation but no password of its own
// accounts: `key` wrapped under the attacker's password for `level`, its password wrap random.
std::string ForgedRecord(const char* name, const char* password, std::int8_t level,
                         const std::uint8_t key[xiuling::format::kLevelKeySize]) {
    std::string r(kUserRecordBytes, '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*>(r.data());
    std::memcpy(bytes, name, std::strlen(name));
    bytes[20] = static_cast<std::uint8_t>(level);
    acc::Random(bytes + 24, 16);
    const acc::PasswordCost cost{8, 1, 1};
    bytes[40] = 8;
    bytes[44] = 1;
    bytes[48] = 1;
    std::uint8_t kek[32];
    EXPECT_TRUE(acc::PasswordKey(password, bytes + 24, cost, kek));
    EXPECT_TRUE(acc::Wrap(kek, key, 32, bytes, 52, bytes + 52));
    acc::Random(bytes + 112, 48);
    return r;
}

// A file of version 3 at `level` holding "file at level L", sealed under `keys`.
void SealFileAt(const std::string& path, const xiuling::SessionKeys& keys, const std::string& plainPath) {
    WriteFile(plainPath, "file at level " + std::to_string(keys.KeyLevel()));
    xiuling::StreamJob job;
    job.keys = &keys;
    ASSERT_TRUE(xiuling::SealStream(plainPath.c_str(), path.c_str(), job).Ok());
}
xiuling::Fault OpenWith(const xiuling::SessionKeys& keys, const std::string& from, const std::string& to) {
    xiuling::StreamJob job;
    job.keys = &keys;
    return xiuling::OpenStream(from.c_str(), to.c_str(), job).fault;
}

class UserStoreTest : public ::testing::Test {
protected:
    void MakeUsers(const std::vector<TestAccount>& accounts, const char* baseKey = kBase) {
        ASSERT_TRUE(WriteAccounts(dir / "User.db", kDefaultKey, accounts, baseKey));
    }

    // A store as the window sets it up at start-up.
    std::unique_ptr<RecordingStore> Start() {
        auto store = std::make_unique<RecordingStore>(dir / "User.db", kDefaultKey);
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

TEST_F(UserStoreTest, WithoutUserFileNobodyNoAccountsAndNoKeys) {
    auto store = Start();
    const UserFileRead read = store->LoadUserFile();
    EXPECT_TRUE(read.Missing());
    EXPECT_EQ(store->UserCount, 0);
    EXPECT_FALSE(store->LoggedIn());
    EXPECT_EQ(store->CurrentUser->Level, 0);
    EXPECT_STREQ(store->UserFileKey(), kDefaultKey);
    EXPECT_EQ(store->FindUser("", "", true), nullptr);  // the head never matches
    EXPECT_EQ(store->Keys(), nullptr);                  // nothing is sealed under no installation's keys
    EXPECT_TRUE(store->rows.empty());
    ExpectInvariants(*store);
}

// Nobody logged in holds K0 alone, read from the file, with no stretching; a
// system user's login unwraps the base key and the passwords; a lower login
// holds its own level's key and neither of them.
TEST_F(UserStoreTest, ReadsTheFileIntoRecordsRowsAndTheKeysOfEachLogin) {
    MakeUsers({{"Admin", "123", 3}, {"bob", "pw", 1}});
    auto store = Start();
    EXPECT_EQ(Names(*store), (std::vector<std::string>{"Admin", "bob"}));
    EXPECT_STREQ(store->UserFileKey(), kDefaultKey);  // the file's own key is the settings', always
    ASSERT_EQ(store->rows.size(), 2u);
    EXPECT_EQ(store->rows[0], store->UserHead.Next);
    EXPECT_EQ(store->rows[1]->Level, 1);
    EXPECT_STREQ(BaseKey, "");
    EXPECT_STREQ(store->UserHead.Next->Password, "");
    EXPECT_EQ(store->Encode->Data, nullptr);  // the plaintext is not kept once parsed
    ExpectInvariants(*store);

    std::uint8_t k0[32], key[32];
    ASSERT_TRUE(KeysFor(kBase, 0).LevelKey(0, k0));
    ASSERT_TRUE(store->Keys());
    EXPECT_EQ(store->Keys()->KeyLevel(), 0);
    ASSERT_TRUE(store->Keys()->LevelKey(0, key));
    EXPECT_EQ(std::memcmp(key, k0, 32), 0);
    EXPECT_EQ(store->Keys()->BaseKeyText(), nullptr);

    ASSERT_TRUE(store->LogIn("Admin", "123"));
    EXPECT_STREQ(BaseKey, kBase);
    EXPECT_STREQ(store->Keys()->BaseKeyText(), kBase);
    EXPECT_STREQ(store->UserHead.Next->Password, "123");
    EXPECT_STREQ(store->UserHead.Next->Next->Password, "pw");

    ASSERT_TRUE(store->LogIn("bob", "pw"));
    EXPECT_EQ(store->Keys()->KeyLevel(), 1);
    EXPECT_FALSE(store->Keys()->LevelKey(2, key));
    EXPECT_STREQ(BaseKey, "");
    EXPECT_STREQ(store->UserHead.Next->Password, "");
}

TEST_F(UserStoreTest, AddingASecondUserWritesTwoRecordsOfTwoHundredAndEightBytes) {
    MakeUsers({{"Admin", "123", 3}});
    auto store = Start();
    EXPECT_FALSE(store->AddUser("李雷", "secret", 2));  // nobody logged in holds the keys to make an account
    ASSERT_TRUE(store->LogIn("Admin", "123"));
    ASSERT_TRUE(store->AddUser("李雷", "secret", 2));
    EXPECT_EQ(Plaintext(dir / "User.db").substr(0, 8), "XLUSERS4");
    EXPECT_EQ(Plaintext(dir / "User.db").size(), 108u + 2 * 208u);
    EXPECT_EQ(store->rows.size(), 2u);
    auto other = Start();
    ASSERT_TRUE(other->LogIn("李雷", "secret"));
    EXPECT_EQ(other->Keys()->KeyLevel(), 2);

    EXPECT_FALSE(store->AddUser("Admin", "other", 0));
    EXPECT_EQ(store->nameTaken, 1);
    EXPECT_EQ(store->UserCount, 2);
    ExpectInvariants(*store);
}

TEST_F(UserStoreTest, TextsThatDoNotFitAreRefusedNeverCut) {
    MakeUsers({{"Admin", "123", 3}});
    auto store = Start();
    ASSERT_TRUE(store->LogIn("Admin", "123"));
    const std::string fits(19, 'n'), tooLong(20, 'n');
    const std::string longest(kPasswordBytes, 'p'), overlong(kPasswordBytes + 1, 'p');
    std::string chinese;  // 21 characters of 3 bytes: 63
    for (int i = 0; i < 21; ++i) chinese += "岫";
    EXPECT_FALSE(store->AddUser(tooLong.c_str(), "pw", 0));
    EXPECT_FALSE(store->AddUser("x", overlong.c_str(), 0));
    EXPECT_FALSE(store->AddUser("y", (chinese + "翎").c_str(), 0));  // 66 bytes
    EXPECT_FALSE(store->AddUser("七个汉字的名字", "pw", 0));         // 21 bytes of UTF-8
    EXPECT_TRUE(store->AddUser(fits.c_str(), longest.c_str(), 0));
    EXPECT_TRUE(store->AddUser("六个汉字名字", chinese.c_str(), 2));
    store->ModifyUser("Admin", overlong.c_str(), 1);
    EXPECT_STREQ(store->UserHead.Next->Password, "123");
    EXPECT_EQ(store->UserHead.Next->Level, 3);
    EXPECT_EQ(Names(*store), (std::vector<std::string>{"Admin", fits, "六个汉字名字"}));
    EXPECT_EQ(store->nameTaken, 0);
    // Kept whole: each logs in with every byte, and not with one byte fewer; a system user sees them whole.
    auto other = Start();
    for (const auto& [name, password] : {std::pair{fits, longest}, std::pair{std::string("六个汉字名字"), chinese}}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(other->LogIn(name.c_str(), password.substr(0, password.size() - 1).c_str()));
        EXPECT_TRUE(other->LogIn(name.c_str(), password.c_str()));
    }
    ASSERT_TRUE(other->LogIn("Admin", "123"));
    EXPECT_EQ(other->UserHead.Next->Next->Password, longest);
    EXPECT_EQ(other->UserHead.Next->Next->Next->Password, chinese);
}

TEST_F(UserStoreTest, NamesAndPasswordsMatchByteForByte) {
    MakeUsers({{"Admin", "123", 3}});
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
        EXPECT_EQ(store->LogIn(c.name, c.password), c.found);
    }
    EXPECT_NE(store->FindUser("Admin", "wrong", false), nullptr);  // by name alone
}

// A change and a removal are told for the record concerned; what is refused is not.
TEST_F(UserStoreTest, EachRowChangedOrRemovedIsTold) {
    MakeUsers({{"Admin", "1", 3}, {"bob", "pw", 1}});
    auto store = Start();
    ASSERT_TRUE(store->LogIn("Admin", "1"));
    ASSERT_EQ(store->rows.size(), 2u);
    const TUserPtr admin = store->rows[0], bob = store->rows[1];
    EXPECT_FALSE(store->ModifyUser("Admin", "1", 0));  // the last system user
    ASSERT_TRUE(store->ModifyUser("bob", "new", 2));
    EXPECT_EQ(store->changed, std::vector<TUserPtr>{bob});
    EXPECT_FALSE(store->DeleteUser("Admin"));
    ASSERT_TRUE(store->DeleteUser("bob"));
    EXPECT_EQ(store->rows, std::vector<TUserPtr>{admin});
    EXPECT_EQ(store->lastSystemUser, 2);
    EXPECT_TRUE(store->saveFailures.empty());
}

// An older file's base key comes back with its reading, and its upgrade keeps
// it whatever BaseKey holds meanwhile (another store's session, say).
TEST_F(UserStoreTest, AnOlderFilesBaseKeyIsItsReadingsOwn) {
    Seal(dir / "User.db", OlderPlaintext(kBase, {{"Admin", "1", 3}}));
    {
        RecordingStore older(dir / "User.db", kDefaultKey);
        const UserFileRead read = older.LoadUserFile();
        ASSERT_EQ(read.outcome, UserFileRead::Outcome::Older);
        ASSERT_TRUE(read.olderBaseKey);
        EXPECT_STREQ(read.olderBaseKey->text, kBase);
        SetBaseKey("another session's key");
        const std::optional<std::vector<std::uint8_t>> upgraded = older.UpgradedUserFile();
        ASSERT_TRUE(upgraded.has_value());
        ASSERT_EQ(older.SealUserFile(*upgraded, kDefaultKey, (dir / "User.db").c_str()), 0);
    }
    auto store = Start();
    EXPECT_FALSE(store->LoadUserFile().olderBaseKey);
    ASSERT_TRUE(store->LogIn("Admin", "1"));
    EXPECT_STREQ(store->Keys()->BaseKeyText(), kBase);
}

// An older file may hold a name twice; carried over, the first record whose
// password unwraps its key is the login, and the first by name is the one changed.
TEST_F(UserStoreTest, TheFirstOfTwoEqualNamesIsTheOneFound) {
    Seal(dir / "User.db", OlderPlaintext(kBase, {{"Admin", "1", 3}, {"bob", "first", 1}, {"bob", "second", 2}}));
    {
        auto older = Start();
        const std::optional<std::vector<std::uint8_t>> upgraded = older->UpgradedUserFile();
        ASSERT_TRUE(upgraded.has_value());
        ASSERT_EQ(older->SealUserFile(*upgraded, kDefaultKey, (dir / "User.db").c_str()), 0);
    }
    auto store = Start();
    ASSERT_TRUE(store->LogIn("bob", "second"));
    EXPECT_EQ(store->Keys()->KeyLevel(), 2);
    EXPECT_EQ(store->CurrentUser, store->UserTail);
    ASSERT_TRUE(store->LogIn("bob", "first"));
    EXPECT_EQ(store->Keys()->KeyLevel(), 1);

    ASSERT_TRUE(store->LogIn("Admin", "1"));
    store->ModifyUser("bob", "changed", 0);
    store->DeleteUser("bob");  // the first: the one just changed
    auto after = Start();
    EXPECT_EQ(Names(*after), (std::vector<std::string>{"Admin", "bob"}));
    EXPECT_TRUE(after->LogIn("bob", "second"));
    EXPECT_FALSE(after->LogIn("bob", "changed"));
}

// A user file of version 3, frozen as that version wrote it, is read as it
// was: every account logs in with its password of before, and a system user
// sees each one whole. Upgraded, it is version 4 with every record carried
// over byte for byte (its password's form 0); a record written anew, or every
// one under a new base key, takes the long form, and all still log in.
TEST_F(UserStoreTest, AFileOfVersion3IsReadAsItWasAndWrittenAsVersion4) {
    constexpr char key[] = "Rb4TnW8qZ2xLk6VfJ9sHd3MgP7cYa5EuQ1oNwKi";  // its settings'
    WriteFile(dir / "User.db", ReadFile(std::string(XIULING_TEST_DATA_DIR) + "/installations/v3-user-file/User.db"));
    const std::string v3 = Plaintext(dir / "User.db", key);
    ASSERT_EQ(v3.size(), 108u + 4 * 160u);
    const auto start = [&] {
        auto store = std::make_unique<RecordingStore>(dir / "User.db", key);
        store->read = store->LoadUserFile();
        return store;
    };
    const std::pair<const char*, const char*> accounts[] = {
        {"Admin", "042"}, {"bob", "pw"}, {"李四", "岫翎文件数据1"}, {"carol", "nineteen-bytes-pass"}};
    const auto expectLogins = [&](RecordingStore& store) {
        for (const auto& [name, password] : accounts) EXPECT_TRUE(store.LogIn(name, password)) << name;
        ASSERT_TRUE(store.LogIn("Admin", "042"));
        EXPECT_STREQ(BaseKey, "XCTU-F8P6-NQQ4-AJEV-XSMH-YPWX-GZXQ");
        std::vector<std::string> shown;
        for (const TUserRecord* r = store.UserHead.Next.get(); r; r = r->Next.get()) shown.emplace_back(r->Password);
        EXPECT_EQ(shown, (std::vector<std::string>{"042", "pw", "岫翎文件数据1", "nineteen-bytes-pass"}));
    };
    const auto forms = [](const std::string& plain) {
        std::vector<int> out;
        for (std::size_t at = 108; at + kUserRecordBytes <= plain.size(); at += kUserRecordBytes)
            out.push_back(plain[at + 49]);
        return out;
    };
    {
        auto store = start();
        ASSERT_TRUE(store->read.Loaded());
        EXPECT_EQ(store->read.version, UserFileVersion::Version3);
        EXPECT_EQ(Names(*store), (std::vector<std::string>{"Admin", "bob", "李四", "carol"}));
        expectLogins(*store);
        const std::optional<std::vector<std::uint8_t>> upgraded = store->UpgradedUserFile();
        ASSERT_TRUE(upgraded.has_value());
        const std::string v4(upgraded->begin(), upgraded->end());
        ASSERT_EQ(v4.size(), 108u + 4 * 208u);
        EXPECT_EQ(v4.substr(0, 8), "XLUSERS4");
        EXPECT_EQ(v4.substr(8, 100), v3.substr(8, 100));
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(v4.substr(108 + 208 * i, 160), v3.substr(108 + 160 * i, 160)) << i;
            EXPECT_EQ(v4.substr(108 + 208 * i + 160, 48), std::string(48, '\0')) << i;
        }
        ASSERT_EQ(store->SealUserFile(*upgraded, key, (dir / "User.db").c_str()), 0);
    }
    {
        auto store = start();
        ASSERT_TRUE(store->read.Loaded());
        EXPECT_EQ(store->read.version, UserFileVersion::Version4);
        expectLogins(*store);
        const std::string longest(kPasswordBytes, 'c');
        store->ModifyUser("carol", longest.c_str(), 0);
        EXPECT_EQ(forms(Plaintext(dir / "User.db", key)), (std::vector<int>{0, 0, 0, 1}));
        auto again = start();
        EXPECT_FALSE(again->LogIn("carol", "nineteen-bytes-pass"));
        EXPECT_TRUE(again->LogIn("carol", longest.c_str()));
        store->ModifyUser("carol", "nineteen-bytes-pass", 0);
        ASSERT_TRUE(store->ChangeBaseKey("XCTU-F8P6-NQQ4-AJEV-XSMH-YPWX-GZXQ").Written());
        EXPECT_EQ(forms(Plaintext(dir / "User.db", key)), (std::vector<int>{1, 1, 1, 1}));
    }
    auto store = start();
    expectLogins(*store);
    // Version 3 knows no form: a record of it that claims one is no record.
    std::string claimed = v3;
    claimed[108 + 160 + 49] = 1;
    Seal(dir / "User.db", claimed, key);
    EXPECT_EQ(start()->read.outcome, UserFileRead::Outcome::Malformed);
}

// The frozen user file of version 4 that the format's description shows:
// records of both forms, each logging in with its password as listed there
// and not with one byte fewer, a system user seeing every one whole.
TEST_F(UserStoreTest, TheFrozenFileOfVersion4OpensAsItsDescriptionSays) {
    constexpr char key[] = "Rb4TnW8qZ2xLk6VfJ9sHd3MgP7cYa5EuQ1oNwKi";
    WriteFile(dir / "User.db", ReadFile(std::string(XIULING_TEST_DATA_DIR) + "/installations/v4-user-file/User.db"));
    const std::string plain = Plaintext(dir / "User.db", key);
    ASSERT_EQ(plain.size(), 108u + 6 * 208u);
    EXPECT_EQ(plain.substr(0, 8), "XLUSERS4");
    const struct {
        const char *name, *password;
        int level, form;
    } accounts[] = {
        {"Admin", "042", 3, 0},
        {"bob", "pw", 1, 0},
        {"李四", "岫翎文件数据1", 2, 0},
        {"carol", "nineteen-bytes-pass", 0, 0},
        {"王五", "岫翎文件数据加密的口令可以很长一共二十一个", 1, 1},
        {"dave", "green-tea-lantern-moon-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 2, 1},
    };
    RecordingStore store(dir / "User.db", key);
    ASSERT_TRUE(store.LoadUserFile().Loaded());
    std::size_t i = 0;
    for (const auto& a : accounts) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(plain[108 + 208 * i++ + 49], a.form);
        EXPECT_FALSE(store.LogIn(a.name, std::string(a.password).substr(0, std::strlen(a.password) - 1).c_str()));
        ASSERT_TRUE(store.LogIn(a.name, a.password));
        EXPECT_EQ(store.CurrentUser->Level, a.level);
    }
    ASSERT_TRUE(store.LogIn("Admin", "042"));
    EXPECT_STREQ(BaseKey, "XCTU-F8P6-NQQ4-AJEV-XSMH-YPWX-GZXQ");
    i = 0;
    for (const TUserRecord* r = store.UserHead.Next.get(); r; r = r->Next.get())
        EXPECT_STREQ(r->Password, accounts[i++].password);
    EXPECT_EQ(i, 6u);
}

// Each layout is told by its magic and its size alone: a file of whole
// records of one layout reads as that version; a magic with a part record, or
// one no layout knows, is of none (the older layout has no magic).
TEST(UserFileLayoutTest, EachLayoutIsToldByItsMagicAndItsSize) {
    const std::uint8_t k0[32] = {1}, wrapped[kWrappedBaseKeyBytes] = {2};
    const std::vector<std::uint8_t> empty4 = BuildUserFile(k0, wrapped, nullptr);
    const auto with = [&](const char* magic, std::size_t records, std::size_t recordBytes) {
        std::string plain(empty4.begin(), empty4.end());
        plain.replace(0, 8, magic);
        plain.append(records * recordBytes, '\0');
        return plain;
    };
    const std::string older = OlderPlaintext("the older base key", {{"Admin", "123", 3}});
    const struct {
        const char* what;
        std::string plain;
        std::optional<UserFileVersion> version;
        std::size_t records;
    } cases[] = {
        {"version 4, no record", with("XLUSERS4", 0, 0), UserFileVersion::Version4, 0},
        {"version 3, no record", with("XLUSERS3", 0, 0), UserFileVersion::Version3, 0},
        {"version 3's magic, records of version 4", with("XLUSERS3", 1, 208), std::nullopt, 0},
        {"version 4's magic, a part record", with("XLUSERS4", 1, 100), std::nullopt, 0},
        {"an unknown magic", with("XLUSERS5", 0, 0), std::nullopt, 0},
        {"the older layout", older, UserFileVersion::Older, 1},
        {"the older layout, a part record", older + "x", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<UserFileContent> content =
            ParseUserFile(reinterpret_cast<const std::uint8_t*>(c.plain.data()), c.plain.size());
        ASSERT_EQ(content.has_value(), c.version.has_value());
        if (!content) continue;
        EXPECT_EQ(content->version, *c.version);
        EXPECT_EQ(content->records.size(), c.records);
        EXPECT_EQ(c.plain.size(), HeadBytesOf(*c.version) + c.records * RecordBytesOf(*c.version));
        if (*c.version != UserFileVersion::Older) {
            EXPECT_EQ(content->k0[0], 1);
        }
    }
}

TEST_F(UserStoreTest, UnknownNamesChangeNothing) {
    MakeUsers({{"Admin", "1", 3}});
    const std::string before = ReadFile(dir / "User.db");
    auto store = Start();
    ASSERT_TRUE(store->LogIn("Admin", "1"));
    store->ModifyUser("nobody", "x", 1);
    store->DeleteUser("nobody");
    EXPECT_EQ(ReadFile(dir / "User.db"), before);  // not even rewritten
    EXPECT_EQ(store->UserCount, 1);
}

// Somebody must still manage the accounts and reach the base key: the last
// system user is neither deleted nor put below level 3, by name or by its
// record, and nothing is written. With a second one, either may go.
TEST_F(UserStoreTest, TheLastSystemUserIsNeitherDeletedNorDemoted) {
    MakeUsers({{"Admin", "1", 3}, {"bob", "2", 2}});
    const std::string before = ReadFile(dir / "User.db");
    auto store = Start();
    ASSERT_TRUE(store->LogIn("Admin", "1"));
    const TUserRecord* admin = store->UserHead.Next.get();
    const struct {
        const char* what;
        std::function<bool()> change;
    } refused[] = {
        {"deleted by name", [&] { return store->DeleteUser("Admin"); }},
        {"deleted by its record", [&] { return store->DeleteRecord(admin); }},
        {"made 高级用户", [&] { return store->ModifyUser("Admin", "1", 2); }},
        {"made 普通用户 with a new password", [&] { return store->ModifyUser("Admin", "new", 0); }},
        {"given a level below every level", [&] { return store->ModifyUser("Admin", "new", -1); }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const int told = store->lastSystemUser;
        EXPECT_FALSE(c.change());
        EXPECT_EQ(store->lastSystemUser, told + 1);
        EXPECT_EQ(ReadFile(dir / "User.db"), before);
        EXPECT_EQ(Names(*store), (std::vector<std::string>{"Admin", "bob"}));
        EXPECT_EQ(admin->Level, 3);
        EXPECT_STREQ(admin->Password, "1");
    }
    EXPECT_TRUE(store->saveFailures.empty());
    EXPECT_TRUE(store->ModifyUser("Admin", "new", 3));  // still a system user: the password may change

    ASSERT_TRUE(store->AddUser("carol", "3", 3));
    EXPECT_TRUE(store->ModifyUser("Admin", "new", 1));
    EXPECT_FALSE(store->DeleteUser("carol"));  // the last one now
    EXPECT_TRUE(store->DeleteUser("Admin"));
    EXPECT_EQ(store->lastSystemUser, 6);
    auto after = Start();
    EXPECT_EQ(Names(*after), (std::vector<std::string>{"bob", "carol"}));
    ASSERT_TRUE(after->LogIn("carol", "3"));
    EXPECT_EQ(after->Keys()->KeyLevel(), 3);
}

// A list without a system user (a file made so) may lose its last account; an empty list is never written.
TEST_F(UserStoreTest, DeletingTheLastUserIsNotWrittenSoItComesBack) {
    MakeUsers({{"bob", "1", 1}});
    auto store = Start();
    EXPECT_TRUE(store->DeleteUser("bob"));
    EXPECT_EQ(store->UserCount, 0);
    EXPECT_EQ(store->UserTail.get(), &store->UserHead);
    EXPECT_EQ(store->ChangeBaseKey("changed while empty").outcome, UserFileSave::Outcome::Empty);
    EXPECT_EQ(store->SaveUserFile().outcome, UserFileSave::Outcome::Empty);  // an empty list is never written
    store->LoadUserFile();
    EXPECT_EQ(Names(*store), std::vector<std::string>{"bob"});
    EXPECT_EQ(store->lastSystemUser, 0);
}

TEST_F(UserStoreTest, DeletingTheLoggedInRecordLogsOut) {
    MakeUsers({{"Admin", "1", 3}, {"bob", "2", 2}});
    auto store = Start();
    ASSERT_TRUE(store->LogIn("bob", "2"));
    store->DeleteUser("bob");
    EXPECT_FALSE(store->LoggedIn());
    EXPECT_EQ(store->CurrentUser->Level, 0);
    EXPECT_EQ(store->Keys()->KeyLevel(), 0);
    EXPECT_EQ(store->UserTail, store->UserHead.Next);
    ExpectInvariants(*store);
}

// After the list is read again the login keeps its own record and its keys:
// deleting or changing the account acts on the new record and leaves the login as it was.
TEST_F(UserStoreTest, ALoginSurvivesRereadingTheFile) {
    MakeUsers({{"Admin", "1", 3}, {"bob", "2", 2}, {"carol", "3", 3}});
    auto store = Start();
    ASSERT_TRUE(store->LogIn("Admin", "1"));
    const TUserRecord* loggedIn = store->CurrentUser.get();
    store->LoadUserFile();
    EXPECT_EQ(store->CurrentUser.get(), loggedIn);
    EXPECT_NE(store->UserHead.Next.get(), loggedIn);
    EXPECT_STREQ(BaseKey, kBase);  // unwrapped again for the rows read anew
    EXPECT_STREQ(store->UserHead.Next->Password, "1");

    store->ModifyUser("Admin", "new", 0);
    EXPECT_EQ(store->CurrentUser->Level, 3);
    store->DeleteUser("Admin");
    EXPECT_TRUE(store->LoggedIn());
    EXPECT_EQ(store->CurrentUser->Level, 3);
    EXPECT_EQ(store->Keys()->KeyLevel(), 3);
    EXPECT_EQ(Names(*Start()), (std::vector<std::string>{"bob", "carol"}));
}

// A logout leaves the store as it was at the start: level 0's keys, no base
// key and no password in the clear, the accounts as they were, the file
// untouched; keys a job still holds stay its own. The next login is as any.
TEST_F(UserStoreTest, LoggingOutLeavesLevelZeroAsAtTheStart) {
    MakeUsers({{"Admin", "1", 3}, {"bob", "2", 2}});
    const std::string before = ReadFile(dir / "User.db");
    auto store = Start();
    const auto zero = [](const char* bytes, std::size_t n) {
        return std::all_of(bytes, bytes + n, [](char c) { return c == 0; });
    };
    for (const TestAccount& login : std::vector<TestAccount>{{"Admin", "1", 3}, {"bob", "2", 2}}) {
        SCOPED_TRACE(login.name);
        ASSERT_TRUE(store->LogIn(login.name, login.password));
        const std::shared_ptr<const xiuling::SessionKeys> held = store->Keys();  // as a job under way holds them
        SealFileAt(dir / "sealed", *held, dir / "plain");
        store->LogOut();
        EXPECT_FALSE(store->LoggedIn());
        EXPECT_EQ(store->CurrentUser.get(), &store->UserHead);
        ASSERT_TRUE(store->Keys());
        EXPECT_EQ(store->Keys()->KeyLevel(), 0);
        EXPECT_EQ(store->Keys()->BaseKeyText(), nullptr);
        EXPECT_EQ(OpenWith(*store->Keys(), dir / "sealed", dir / "opened"), xiuling::Fault::LevelTooHigh);
        EXPECT_EQ(OpenWith(*held, dir / "sealed", dir / "opened"), xiuling::Fault::None);
        EXPECT_TRUE(zero(BaseKey, sizeof BaseKey));
        for (const TUserRecord* r = store->UserHead.Next.get(); r; r = r->Next.get())
            EXPECT_TRUE(zero(r->Password, sizeof r->Password)) << r->Name;
        EXPECT_FALSE(store->AddUser("eve", "pw", 3));  // the session that could is over
        EXPECT_EQ(Names(*store), (std::vector<std::string>{"Admin", "bob"}));
        ExpectInvariants(*store);
    }
    EXPECT_EQ(ReadFile(dir / "User.db"), before);
    ASSERT_TRUE(store->LogIn("Admin", "1"));
    EXPECT_STREQ(BaseKey, kBase);
    EXPECT_STREQ(store->UserHead.Next->Next->Password, "2");
}

// At every ending: no password, name or key left in memory, also in a record
// something else still holds, and nothing written.
TEST_F(UserStoreTest, WipingSecretsLeavesNoneInMemoryAndTheFileAlone) {
    MakeUsers({{"Admin", "secret1", 3}, {"bob", "secret2", 1}});
    const std::string before = ReadFile(dir / "User.db");
    auto store = Start();
    ASSERT_TRUE(store->LogIn("Admin", "secret1"));
    const TUserPtr heldElsewhere = store->UserHead.Next->Next;  // bob, as a row of the window holds him
    const std::shared_ptr<const xiuling::SessionKeys> keys = store->Keys();
    store->rows.clear();
    const auto zero = [](const void* bytes, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(bytes);
        return std::all_of(b, b + n, [](std::uint8_t c) { return c == 0; });
    };
    ASSERT_FALSE(zero(heldElsewhere->Password, sizeof heldElsewhere->Password));

    store->WipeSecrets();
    EXPECT_TRUE(zero(heldElsewhere->Password, sizeof heldElsewhere->Password));
    EXPECT_TRUE(zero(heldElsewhere->Name, sizeof heldElsewhere->Name));
    EXPECT_TRUE(zero(BaseKey, sizeof BaseKey));
    EXPECT_TRUE(zero(store->UserFileKey(), kKeyBytes));
    EXPECT_TRUE(zero(store->Encode->Key, sizeof store->Encode->Key));
    EXPECT_EQ(store->Keys(), nullptr);
    EXPECT_FALSE(store->LoggedIn());
    EXPECT_EQ(store->UserCount, 0);
    EXPECT_EQ(store->UserHead.Next, nullptr);
    ExpectInvariants(*store);
    EXPECT_EQ(ReadFile(dir / "User.db"), before);
}

TEST_F(UserStoreTest, UnreadableOrMalformedFilesKeepThePreviousState) {
    MakeUsers({{"Admin", "1", 3}});
    const std::string good = Plaintext(dir / "User.db");
    auto store = Start();
    const auto with = [&](std::size_t at, char byte) {
        std::string s = good;
        s[at] = byte;
        return s;
    };
    std::string hugeCost = good;
    hugeCost[108 + 43] = 1;  // 65536 KiB + 16 GiB
    using Outcome = UserFileRead::Outcome;
    using Fault = xiuling::Fault;
    const struct {
        const char* what;
        std::string plain;
        const char* key;
        Outcome outcome;
        Fault fault;
    } cases[] = {
        {"cut inside a record", good.substr(0, good.size() - 1), kDefaultKey, Outcome::Malformed, Fault::None},
        {"a record and a bit", good + "x", kDefaultKey, Outcome::Malformed, Fault::None},
        {"another magic", with(7, '5'), kDefaultKey, Outcome::Malformed, Fault::None},
        {"version 3's magic on records of version 4", with(7, '3'), kDefaultKey, Outcome::Malformed, Fault::None},
        {"a password of no known form", with(108 + 49, 2), kDefaultKey, Outcome::Malformed, Fault::None},
        {"a zero byte after the form that is not", with(108 + 50, 1), kDefaultKey, Outcome::Malformed, Fault::None},
        {"a zero byte after the wrap that is not", with(108 + 207, 1), kDefaultKey, Outcome::Malformed, Fault::None},
        {"a name without NUL", std::string(good).replace(108, 20, 20, 'n'), kDefaultKey, Outcome::Malformed, Fault::None},
        {"a zero byte that is not", with(108 + 22, 1), kDefaultKey, Outcome::Malformed, Fault::None},
        {"a cost no login should pay", hugeCost, kDefaultKey, Outcome::Malformed, Fault::None},
        {"no lanes", with(108 + 48, 0), kDefaultKey, Outcome::Malformed, Fault::None},
        {"older and shorter than its header", std::string(39, 'k'), kDefaultKey, Outcome::Malformed, Fault::None},
        {"sealed under another key", good, "another key", Outcome::Unread, Fault::KeyOrContent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Seal(dir / "User.db", c.plain, c.key);
        const UserFileRead read = store->LoadUserFile();
        EXPECT_EQ(read.outcome, c.outcome);
        EXPECT_EQ(read.fault, c.fault);
        EXPECT_EQ(store->Encode->Data, nullptr);  // a malformed plaintext is wiped too
        EXPECT_EQ(Names(*store), std::vector<std::string>{"Admin"});
        EXPECT_EQ(store->rows.size(), 1u);
    }
    // Sealed under the right key, but not at level 3, it is no user file: anyone may seal at level 0.
    for (const std::int64_t level : {0, 2, 4, -1}) {
        SCOPED_TRACE(level);
        Seal(dir / "User.db", good, kDefaultKey, level);
        EXPECT_EQ(store->LoadUserFile().outcome, Outcome::Malformed);
        EXPECT_EQ(Names(*store), std::vector<std::string>{"Admin"});
    }
    // Sealed in version 3 at level 3, under the level keys of the settings' key: the user file never was, so it
    // is refused as no user file, though those keys open it and it holds a good one.
    WriteFile(dir / "plain", good);
    xiuling::StreamJob job;
    job.keys = &KeysFor(kDefaultKey, 3);
    ASSERT_TRUE(xiuling::SealStream((dir / "plain").c_str(), (dir / "User.db").c_str(), job).Ok());
    ASSERT_EQ(OpenWith(KeysFor(kDefaultKey, 3), dir / "User.db", dir / "opened"), xiuling::Fault::None);
    ASSERT_EQ(ReadFile(dir / "opened"), good);
    const UserFileRead read = store->LoadUserFile();
    EXPECT_EQ(read.outcome, Outcome::Unread);
    EXPECT_EQ(read.fault, Fault::UnsupportedVersion);
    EXPECT_EQ(store->Encode->Data, nullptr);
    EXPECT_EQ(Names(*store), std::vector<std::string>{"Admin"});
    EXPECT_EQ(store->rows.size(), 1u);

    std::remove((dir / "User.db").c_str());
    EXPECT_TRUE(store->LoadUserFile().Missing());
    EXPECT_EQ(Names(*store), std::vector<std::string>{"Admin"});
}

TEST_F(UserStoreTest, AFailedSaveKeepsTheOldFileAndTheListInMemory) {
    MakeUsers({{"Admin", "1", 3}});
    const std::string before = ReadFile(dir / "User.db");
    const int status = RunInChild([&] {
        auto store = Start();
        if (!store->LogIn("Admin", "1")) return 1;
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64, 64};  // the disk is "full" after 64 bytes
        setrlimit(RLIMIT_FSIZE, &limit);
        if (!store->AddUser("bob", "2", 1)) return 2;
        if (store->saveFailures.size() != 1 || !store->saveFailures[0].Failed()) return 4;
        return store->UserCount == 2 ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(dir / "User.db"), before);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"User.db"});
}

TEST_F(UserStoreTest, ALongListIsReadAndReleasedWithoutTrouble) {
    MakeUsers({{"Admin", "1", 3}});
    std::string plain = Plaintext(dir / "User.db");
    const std::string record = plain.substr(108, kUserRecordBytes);
    plain.reserve(108 + kUserRecordBytes * 400000);
    for (int i = 1; i < 400000; ++i) plain += record;
    Seal(dir / "User.db", plain);
    auto store = Start();
    EXPECT_EQ(store->UserCount, 400000);
    store.reset();  // must not recurse through 400000 links
}

// The user file's key is long and random: a cheap derivation is enough for its outer seal.
TEST_F(UserStoreTest, TheUserFileIsKeyedCheaply) {
    MakeUsers({{"Admin", "1", 3}});
    EXPECT_EQ(static_cast<unsigned>(ReadFile(dir / "User.db")[xiuling::format::kOffKdfLogN]), 10u);
}

TEST(LevelNameTest, NamesTheFourLevelsAndNothingElse) {
    EXPECT_STREQ(LevelName(0), "普通用户");
    EXPECT_STREQ(LevelName(1), "中级用户");
    EXPECT_STREQ(LevelName(2), "高级用户");
    EXPECT_STREQ(LevelName(3), "系统用户");
    for (int other : {4, -1, 127, -128}) EXPECT_STREQ(LevelName(other), "");
}

// ---- Attacks, each with every byte of the installation and no password ----

// A record's level raised (in the clear, where the attacker can reach it) no
// longer unwraps its key: no login at that level, nor at its own.
TEST_F(UserStoreTest, ARecordsLevelRaisedLogsInNoMore) {
    MakeUsers({{"Admin", "1", 3}, {"bob", "pw", 1}});
    std::string plain = Plaintext(dir / "User.db");
    plain[108 + kUserRecordBytes + 20] = 3;
    Seal(dir / "User.db", plain);
    auto store = Start();
    EXPECT_FALSE(store->LogIn("bob", "pw"));
    EXPECT_FALSE(store->LoggedIn());
    EXPECT_TRUE(store->LogIn("Admin", "1"));
}

// A record forged under one's own password: its key must lead to the file's
// K0, which no key but the installation's own does; K0 itself, which anyone
// holds, taken for a higher level's key leads elsewhere.
TEST_F(UserStoreTest, ARecordForgedUnderOnesOwnPasswordIsRefused) {
    MakeUsers({{"Admin", "1", 3}});
    std::string plain = Plaintext(dir / "User.db");
    std::uint8_t random[32], k0[32];
    acc::Random(random, sizeof random);
    std::memcpy(k0, plain.data() + 8, 32);
    plain += ForgedRecord("eve", "mine", 3, random);
    plain += ForgedRecord("mallory", "mine", 3, k0);
    plain += ForgedRecord("trent", "mine", 0, k0);  // level 0 is anyone's: that one does log in, at level 0
    Seal(dir / "User.db", plain);
    auto store = Start();
    EXPECT_FALSE(store->LogIn("eve", "mine"));
    EXPECT_FALSE(store->LogIn("mallory", "mine"));
    ASSERT_TRUE(store->LogIn("trent", "mine"));
    EXPECT_EQ(store->Keys()->KeyLevel(), 0);
    EXPECT_STREQ(BaseKey, "");
}

// K0 replaced by one of the attacker's and a record forged under it: the
// login goes through, but with keys that open no file of the installation's
// (level 0's included, whose key was replaced) and unwrap no base key.
TEST_F(UserStoreTest, AReplacedK0AndAForgedRecordOpenNothingOfTheInstallations) {
    MakeUsers({{"Admin", "1", 3}});
    for (int level = 0; level <= 3; ++level)
        SealFileAt(dir / ("at" + std::to_string(level)), KeysFor(kBase, level), dir / "plain");
    std::string plain = Plaintext(dir / "User.db");
    std::uint8_t k3[32], k0[32];
    ASSERT_TRUE(KeysFor("the attacker's own base key", 3).LevelKey(3, k3));
    ASSERT_TRUE(KeysFor("the attacker's own base key", 3).LevelKey(0, k0));
    plain.replace(8, 32, reinterpret_cast<const char*>(k0), 32);
    plain += ForgedRecord("eve", "mine", 3, k3);
    Seal(dir / "User.db", plain);
    auto store = Start();
    ASSERT_TRUE(store->LogIn("eve", "mine"));
    EXPECT_STREQ(BaseKey, "");  // the base key's wrap does not open under the attacker's K3
    EXPECT_EQ(store->Keys()->BaseKeyText(), nullptr);
    for (int level = 0; level <= 3; ++level) {
        SCOPED_TRACE(level);
        EXPECT_EQ(OpenWith(*store->Keys(), dir / ("at" + std::to_string(level)), dir / "out"), xiuling::Fault::KeyOrContent);
    }
    EXPECT_FALSE(store->LogIn("Admin", "1"));  // the real account no longer leads to the K0 in the file
}

// Setting the base key rewraps every record, its password taken from its
// wrap: a record whose password does not unwrap (forged, or damaged) is named,
// and nothing is written or put in force.
TEST_F(UserStoreTest, ARewrapWithAForgedRecordIsRefusedWithNothingWritten) {
    MakeUsers({{"Admin", "1", 3}, {"bob", "pw", 1}});
    std::string plain = Plaintext(dir / "User.db");
    std::uint8_t k0[32];
    std::memcpy(k0, plain.data() + 8, 32);
    plain += ForgedRecord("trent", "mine", 0, k0);
    Seal(dir / "User.db", plain);
    const std::string before = ReadFile(dir / "User.db");
    auto store = Start();
    ASSERT_TRUE(store->LogIn("Admin", "1"));
    const UserFileSave refused = store->ChangeBaseKey("a new base key");
    EXPECT_EQ(refused.outcome, UserFileSave::Outcome::Refused);
    EXPECT_EQ(refused.refused, "trent");
    EXPECT_EQ(ReadFile(dir / "User.db"), before);
    EXPECT_STREQ(BaseKey, kBase);
    EXPECT_STREQ(store->Keys()->BaseKeyText(), kBase);

    store->DeleteUser("trent");
    ASSERT_TRUE(store->ChangeBaseKey("a new base key").Written());
    EXPECT_STREQ(BaseKey, "a new base key");
    auto after = Start();
    ASSERT_TRUE(after->LogIn("bob", "pw"));  // carried over with its own password
    std::uint8_t key[32], expected[32];
    ASSERT_TRUE(after->Keys()->LevelKey(1, key));
    ASSERT_TRUE(KeysFor("a new base key", 1).LevelKey(1, expected));
    EXPECT_EQ(std::memcmp(key, expected, 32), 0);
}

}  // namespace

namespace {

// A process killed at any moment while it saves the user file again and again
// leaves a file that still reads, as one of the versions it wrote, never a torn one.
TEST_F(UserStoreTest, KilledWhileSavingLeavesAWholeUserFile) {
    MakeUsers({{"Admin", "p0", 3}});
    std::mt19937 random(20261215);
    for (int round = 0; round < 20; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto store = Start();
            if (!store->LogIn("Admin", "p0")) _exit(1);
            for (int i = 1;; ++i) store->ModifyUser("Admin", ("p" + std::to_string(i)).c_str(), 3);
        }
        usleep(2000 + random() % 30000);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);

        SCOPED_TRACE(round);
        const std::string plain = Plaintext(dir / "User.db");
        ASSERT_NE(plain, "<unreadable>");
        auto store = Start();
        ASSERT_EQ(store->UserCount, 1);
        bool opened = false;  // one of the passwords it wrote opens it
        for (int i = 0; i < 100000 && !opened; ++i) opened = store->LogIn("Admin", ("p" + std::to_string(i)).c_str());
        EXPECT_TRUE(opened);
        ASSERT_TRUE(WriteAccounts(dir / "User.db", kDefaultKey, {{"Admin", "p0", 3}}, kBase));  // the next round's start
    }
}

}  // namespace

// The K0 check value: the same for the K0 a base key leads to as for the
// file's own, another for another base key, and none of K0's bytes in it.
TEST_F(UserStoreTest, TheCheckValueOfK0IsALabelledHashOfIt) {
    MakeUsers({{"Admin", "123", 3}});
    auto store = Start();
    std::uint8_t ofFile[kK0CheckBytes], ofKey[kK0CheckBytes], ofOther[kK0CheckBytes], k0[32];
    ASSERT_TRUE(store->K0Check(ofFile));
    ASSERT_TRUE(K0CheckOfBaseKey(kBase, ofKey));
    ASSERT_TRUE(K0CheckOfBaseKey("another base key", ofOther));
    EXPECT_EQ(std::memcmp(ofFile, ofKey, kK0CheckBytes), 0);
    EXPECT_NE(std::memcmp(ofFile, ofOther, kK0CheckBytes), 0);
    ASSERT_TRUE(KeysFor(kBase, 0).LevelKey(0, k0));
    EXPECT_NE(std::memcmp(ofFile, k0, 32), 0);
    EXPECT_TRUE(store->LeadsToK0(kBase));
    EXPECT_FALSE(store->LeadsToK0("another base key"));

    RecordingStore none(dir / "none.db", kDefaultKey);
    EXPECT_FALSE(none.K0Check(ofFile));  // no file read: nothing to check
    EXPECT_FALSE(none.LeadsToK0(kBase));
}

// A forgotten password set anew with the base key: the one record changes,
// every other byte of the file stays; a wrong key, an account below the top
// level, an unknown one or a password that does not fit write nothing.
TEST_F(UserStoreTest, APasswordSetAnewWithTheBaseKeyChangesThatRecordAlone) {
    MakeUsers({{"bob", "pw", 1}, {"Admin", "old", 3}, {"root", "r", 3}});
    const std::string before = Plaintext(dir / "User.db");
    const std::string file = ReadFile(dir / "User.db");
    auto store = Start();
    const std::string tooLong(kPasswordBytes + 1, 'p');
    const struct {
        const char *key, *name, *password, *refused;
    } refused[] = {
        {"not the base key", "Admin", "new", ""},
        {kBase, "bob", "new", "bob"},
        {kBase, "nobody", "new", "nobody"},
        {kBase, "Admin", tooLong.c_str(), "Admin"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.key) + " " + c.name);
        const UserFileSave saved = store->ResetPassword(c.key, c.name, c.password);
        EXPECT_EQ(saved.outcome, UserFileSave::Outcome::Refused);
        EXPECT_EQ(saved.refused, c.refused);
        EXPECT_EQ(ReadFile(dir / "User.db"), file);
    }
    ASSERT_TRUE(store->LogIn("bob", "pw"));
    ASSERT_TRUE(store->ResetPassword(kBase, "Admin", "new").Written());
    EXPECT_FALSE(store->LoggedIn());
    const std::string after = Plaintext(dir / "User.db");
    ASSERT_EQ(after.size(), before.size());
    const std::size_t admin = kUserFileHeader + kUserRecordBytes;  // the second record
    EXPECT_EQ(after.substr(0, admin), before.substr(0, admin));
    EXPECT_NE(after.substr(admin, kUserRecordBytes), before.substr(admin, kUserRecordBytes));
    EXPECT_EQ(after.substr(admin + kUserRecordBytes), before.substr(admin + kUserRecordBytes));

    auto again = Start();
    EXPECT_FALSE(again->LogIn("Admin", "old"));
    ASSERT_TRUE(again->LogIn("Admin", "new"));
    EXPECT_STREQ(BaseKey, kBase);
    EXPECT_STREQ(again->UserHead.Next->Password, "pw");  // the others' wraps as they were
    EXPECT_TRUE(again->LogIn("bob", "pw"));
    EXPECT_TRUE(again->LogIn("root", "r"));
}
