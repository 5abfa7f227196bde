#pragma once
// The accounts: records chained from a head that stands for nobody, the
// operations on them, and the user file that keeps them.
//
// Plaintext of the user file (enciphered at level 3 under UserFileKey), version 4:
//   "XLUSERS4" | K0 (32) | the base key, wrapped (68) | records of 208 bytes
// and each record:
//   Name (20, NUL-terminated) | Level (1, signed) | 3 zero bytes | salt (16) |
//   Argon2id memory in KiB (u32) | passes (u32) | lanes (u8) |
//   the password's form (u8) | 2 zero bytes | the level key, wrapped (60) |
//   the password, wrapped (93) | 3 zero bytes
// The password's form is 1 for a wrap of its 65-byte field; 0 for a record
// carried over from version 3, whose wrap of the 20-byte field is kept as it
// was (48 bytes, then zeros), since only a system user's session could wrap
// it anew. The level key of a record is wrapped under Argon2id of its password, so only
// that password reaches it; the password and the base key are wrapped under
// keys of the top level (K3), so only a system user's session reaches them
// (docs/FORMAT.md). Version 3 (records of 160 bytes, their password wrap at 112)
// is read as version 4 with every record of form 0, to be upgraded. Older user files (the base key and the passwords in the
// clear: base key (40) | records of Name (20) | Password (20) | Level (1) | 7
// unused) are read, to be upgraded. Texts are UTF-8, compared byte for byte.
//
// Records are shared: the list, the rows of the window and the login may all
// hold one, and a record lives as long as any of them does.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FileIo.h"
#include "SessionKeys.h"
#include "TEncode.h"

struct TUserRecord;
using TUserPtr = std::shared_ptr<TUserRecord>;

inline constexpr std::size_t kUserRecordBytes = 208;

struct TUserRecord {
    char Name[20] = {};
    // In the clear only where a system user's session unwrapped it (or an
    // older user file held it so); empty otherwise.
    char Password[65] = {};
    std::int8_t Level = 0;
    TUserPtr Next;
    // The record as the user file of version 4 keeps it (its first 52 bytes
    // are the associated data of both its wraps); all zero for one of an older file.
    std::array<std::uint8_t, kUserRecordBytes> Sealed{};

    TUserRecord() = default;
    TUserRecord(const TUserRecord&) = delete;
    TUserRecord& operator=(const TUserRecord&) = delete;
    ~TUserRecord();  // wipes the name and the password
};

// The program-wide base key: the text a system user's session holds, which
// keys the older files and from which every level's key comes; nothing while
// no session holds it. The store writes it (through SetBaseKey) and nothing
// else does; what is below the window takes its keys from SessionKeys.
extern char BaseKey[kKeyBytes];
// Puts `text` in BaseKey: false, with BaseKey as it was, where it does not fit.
bool SetBaseKey(const char* text);

// A base key text, wiped when it goes.
struct BaseKeyText {
    char text[kKeyBytes] = {};
    BaseKeyText() = default;
    BaseKeyText(const BaseKeyText&) = delete;
    BaseKeyText& operator=(const BaseKeyText&) = delete;
    ~BaseKeyText();
};

inline constexpr char kUserFileMagic[8] = {'X', 'L', 'U', 'S', 'E', 'R', 'S', '4'};
// Version 3: the same head, records of 160 bytes.
inline constexpr char kVersion3Magic[8] = {'X', 'L', 'U', 'S', 'E', 'R', 'S', '3'};
inline constexpr std::size_t kVersion3RecordBytes = 160;
inline constexpr std::size_t kWrappedBaseKeyBytes = 68;
inline constexpr std::size_t kUserFileHeader = 8 + 32 + kWrappedBaseKeyBytes;  // 108
// An older user file: the base key, then records of 48 bytes, each password in a field of 20.
inline constexpr std::size_t kOlderUserFileHeader = 40;
inline constexpr std::size_t kOlderUserRecordBytes = 48;
inline constexpr std::size_t kOlderPasswordField = 20;
// The most bytes of text a name, a password or a key can hold, its NUL aside.
inline constexpr std::size_t kNameBytes = sizeof TUserRecord::Name - 1;
inline constexpr std::size_t kPasswordBytes = sizeof TUserRecord::Password - 1;
inline constexpr std::size_t kBaseKeyBytes = kKeyBytes - 1;

// How a text stands to a field of `maxBytes` bytes of text: it fits, or it is
// empty, or longer, or holds a NUL, which would end it early. A text is never
// cut to fit: one that does not is refused.
enum class TextFit { Fits, Empty, TooLong, HasNul };
TextFit FitOf(std::string_view text, std::size_t maxBytes);

// The user file is keyed by the installation's long random key, which no
// amount of stretching makes stronger: a cheap derivation keeps start-up and
// every save quick.
inline constexpr xiuling::KdfCost kUserFileCost{10, 8, 1};

// The names of the levels, 0 to kTopLevel (the user file is sealed at the top
// one and no other): the one list the window's level choices are made from.
inline constexpr const char* kLevelNames[] = {"普通用户", "中级用户", "高级用户", "系统用户"};
static_assert(std::size(kLevelNames) == xiuling::kTopLevel + 1);

// The name of `level` in kLevelNames; "" for any other level.
const char* LevelName(int level);

// The check value of a K0 that an installation's settings keep, so that a
// lost user file is known for one: SHA-256 of K0 under a label of its own.
// K0 lies in the clear in the user file anyway; the value is no secret, and
// it gives nothing of K0 away.
inline constexpr std::size_t kK0CheckBytes = 32;
bool K0CheckOf(const std::uint8_t k0[xiuling::format::kLevelKeySize], std::uint8_t out[kK0CheckBytes]);
// The check value of the K0 that the base key `text` leads to (one derivation).
bool K0CheckOfBaseKey(const char* text, std::uint8_t out[kK0CheckBytes]);

// The layouts a user file has had (the table of them is in UserStore.cpp):
// the older one, the base key and the passwords in the clear; version 3,
// whose records are carried over as version 4's of form 0; version 4.
enum class UserFileVersion { Older, Version3, Version4 };
// The bytes of a layout's head, and of each of its records.
std::size_t HeadBytesOf(UserFileVersion version);
std::size_t RecordBytesOf(UserFileVersion version);

// The content of a user file, or nothing when the plaintext is malformed:
// no layout of the three, a part record at the end, a text without its NUL, a
// record whose zero bytes are not zero, whose password's form is unknown or
// whose cost is refused.
struct UserFileContent {
    UserFileVersion version = UserFileVersion::Version4;
    std::uint8_t k0[xiuling::format::kLevelKeySize] = {};
    std::uint8_t wrappedBaseKey[kWrappedBaseKeyBytes] = {};
    char baseKey[kKeyBytes] = {};  // older files only
    std::vector<TUserPtr> records;
    ~UserFileContent();  // wipes the base key
};
std::optional<UserFileContent> ParseUserFile(const std::uint8_t* data, std::size_t size);
// The plaintext of version 4 for these keys and records.
std::vector<std::uint8_t> BuildUserFile(const std::uint8_t k0[xiuling::format::kLevelKeySize],
                                        const std::uint8_t wrappedBaseKey[kWrappedBaseKeyBytes], const TUserRecord* first);

// How a reading of the user file went: read, or refused by the engine (its
// fault and errno say why; a missing file is no accounts yet), or not a user
// file: not sealed at level 3, or not laid out as one; or not private: another
// user owns it or may write it. An older user file is read (Older) and kept
// in the store for UpgradedUserFile; one of version 3 is Loaded, and
// `version` tells that UpgradedUserFile has it to write as version 4.
struct UserFileRead {
    enum class Outcome { Loaded, Older, Unread, Malformed, NotPrivate };
    UserFileRead() = default;
    UserFileRead(Outcome o, xiuling::Fault f = xiuling::Fault::None, int e = 0, const struct stat& s = {})
        : outcome(o), fault(f), error(e), status(s) {}
    Outcome outcome = Outcome::Loaded;
    xiuling::Fault fault = xiuling::Fault::None;
    int error = 0;
    struct stat status {};                                // of the file found not private
    UserFileVersion version = UserFileVersion::Version4;  // of the file read
    std::shared_ptr<const BaseKeyText> olderBaseKey;      // the base key of an older file read, in the clear
    bool Loaded() const { return outcome == Outcome::Loaded; }
    bool Missing() const { return outcome == Outcome::Unread && fault == xiuling::Fault::System && error == ENOENT; }
};

// How a saving of the user file went: written; nothing to write (an empty list
// is never written); a first account not made, another one's user file being
// there already (Exists); refused (a change the session may not make, or a record
// whose password the top level's key does not reach: `refused` names it);
// or failed, the engine's fault and errno saying why.
struct UserFileSave {
    enum class Outcome { Written, Empty, Exists, Refused, Failed };
    UserFileSave() = default;
    UserFileSave(Outcome o, xiuling::Fault f = xiuling::Fault::None, int e = 0) : outcome(o), fault(f), error(e) {}
    Outcome outcome = Outcome::Written;
    xiuling::Fault fault = xiuling::Fault::None;
    int error = 0;
    std::string refused;  // the name of the record that could not be carried over
    bool Written() const { return outcome == Outcome::Written; }
    bool Failed() const { return outcome == Outcome::Failed; }
};

// What the store tells whoever shows its accounts (the window keeps its rows
// in step), each as it happens; a store without a listener tells nobody.
class UserStoreListener {
public:
    virtual ~UserStoreListener() = default;
    virtual void RowsCleared() {}
    virtual void RowAdded(const TUserPtr& record) { (void)record; }
    virtual void RowChanged(const TUserPtr& record) { (void)record; }  // its password or level
    virtual void RowRemoved(const TUserPtr& record) { (void)record; }
    virtual void NameTaken() {}       // an account of that name exists: nothing added
    virtual void LastSystemUser() {}  // the last system user would go: nothing changed
    virtual void SaveFailed(const UserFileSave& save) { (void)save; }
};

class TUserStore {
public:
    // An empty store with its own engine and nobody logged in, for the user
    // file at `userFilePath`, which the installation's `userFileKey` (its
    // DefaultBaseKey) seals.
    TUserStore(std::string userFilePath, const char* userFileKey, UserStoreListener* listener = nullptr);
    ~TUserStore();
    TUserStore(const TUserStore&) = delete;
    TUserStore& operator=(const TUserStore&) = delete;

    // State, in this order.
    std::unique_ptr<TEncode> Encode;
    TUserRecord UserHead;
    TUserPtr CurrentUser;  // points at UserHead while nobody is logged in
    TUserPtr UserTail;     // UserHead while the list is empty
    std::int32_t UserCount = 0;
    // The key the user file is sealed under: the installation's, as the store was made.
    const char* UserFileKey() const { return userFileKey_; }

    // Sets up the empty list with nobody logged in.
    void ResetUsers();

    // The record before the first whose name matches byte for byte and, if
    // asked, whose level key the password unwraps to the user file's own
    // keys; the match is its Next. Null when none matches.
    TUserRecord* FindUser(const char* name, const char* password, bool checkPassword);
    // Makes the first record whose name and password match the login in
    // force, with the keys of its level (and, at level 3, the base key and the
    // passwords unwrapped); false, with the login unchanged, when none does.
    bool LogIn(const char* name, const char* password);
    // False when the name exists (NameTaken told), a text does not fit its
    // field, or the session may not make accounts (SaveFailed told).
    bool AddUser(const char* name, const char* password, std::int8_t level);
    // Modify and delete leave the list with a system user where it had one:
    // the last record of level 3 or above is neither deleted nor put below
    // it (LastSystemUser told, nothing written). False where nothing changed.
    bool ModifyUser(const char* name, const char* password, std::int8_t level);
    bool DeleteUser(const char* name);
    // Removes exactly this record from the list, if it is in it.
    bool DeleteRecord(const TUserRecord* record);
    // Ends the login in force, as if nobody had logged in since the start:
    // its keys, BaseKey, every password unwrapped and the keys kept for this
    // run are wiped; the list, the user file's keys and level 0 stay.
    void LogOut();
    // Replaces the list (and, for a system user's session, BaseKey and the
    // passwords) by the file's content. When the file cannot be read, or is
    // not private to its owner, everything stays as it was and the result
    // says why.
    UserFileRead LoadUserFile();
    // Writes the list. Add, modify and delete call it and tell SaveFailed
    // when it fails; the list in memory keeps the change.
    UserFileSave SaveUserFile();
    // Sets a new base key (a system user's session only): every level's key is
    // made anew from it and every record carried over, its password taken from
    // its wrap. Written at once; only once written is it in force. Refused,
    // with nothing written, where a record's password does not unwrap.
    UserFileSave ChangeBaseKey(const char* text);
    // Makes the first account of an installation without one: `name` at level
    // 3 with `password`, under a new recovery key as its base key (or `baseKey`, where
    // given: an installation restored from a known key). Written at once, and
    // only as a new file: where a user file is there, or appears while this
    // writes, nothing is written and the outcome is Exists.
    UserFileSave MakeFirstAccount(const char* name, const char* password, const char* baseKey = nullptr);
    // The plaintext of version 4 for the older user file this store read (its
    // base key kept, every record's password wrapped anew), or for the one of
    // version 3 it read (every record as it was, in version 4's layout):
    // nothing when neither was read or the keys could not be made.
    std::optional<std::vector<std::uint8_t>> UpgradedUserFile();
    // Seals a plaintext as the user file is sealed (level 3, under `key`) into
    // `path`: 0 or the errno (EEXIST where `onlyNew` and a file is there).
    int SealUserFile(const std::vector<std::uint8_t>& plain, const char* key, const char* path, bool onlyNew = false);
    const std::string& UserFilePath() const { return userFilePath_; }

    // The check value of the K0 of the user file read; false where none was read.
    bool K0Check(std::uint8_t out[kK0CheckBytes]) const;
    // Whether the base key `text` leads to this user file's K0 (one
    // derivation): a recovery key that is this installation's.
    bool LeadsToK0(const char* text) const;
    // A forgotten password: the system user `name` gets `password`, once
    // `baseKey` is found to lead to this user file's K0; every other record,
    // and the base key's wrap, stay as they were. Refused, with nothing
    // written, where the key leads elsewhere (`refused` empty), or `name` is
    // no system user's account or the password does not fit (`refused` names it).
    // Nobody is logged in afterwards.
    UserFileSave ResetPassword(const char* baseKey, const char* name, const char* password);

    bool LoggedIn() const { return CurrentUser.get() != &UserHead; }

    // What the session may open and seal: the level in force and its keys.
    // Nobody logged in: the user file's K0, no stretching at all. Null where no
    // keys are to be had (no user file read).
    std::shared_ptr<const xiuling::SessionKeys> Keys();

    // Wipes every secret the store and its engine hold (each record's name and
    // password, wherever else it is held, BaseKey, the user file's key, the
    // keys of the session and of the run) and leaves the list empty with
    // nobody logged in: for a program about to end.
    void WipeSecrets();

private:
    UserStoreListener& Tell();
    TUserPtr HeadPtr();
    TUserPtr OwnerOf(TUserRecord* record);  // the list's pointer to a record; HeadPtr() for the head
    void Append(TUserPtr record);
    void Unlink(TUserRecord* before);
    // Whether `record` is the list's only one of level 3 or above (told where it is).
    bool KeepsTheLastSystemUser(const TUserRecord& record);
    void SaveAndTell();
    void ClearList();
    // Unwraps BaseKey and every record's password, for a session that holds K3.
    void RevealSecrets();
    // The keys `password` unwraps from `record`, where they lead to the file's K0.
    std::shared_ptr<const xiuling::SessionKeys> Unlock(const TUserRecord& record, const char* password) const;
    UserFileSave Save(const std::uint8_t* k0, const std::uint8_t* wrappedBaseKey, const TUserRecord* first,
                      bool onlyNew = false);

    std::string userFilePath_;
    UserStoreListener* listener_;
    char userFileKey_[kKeyBytes] = {};
    BaseKeyText olderBaseKey_;                    // of the older user file read
    bool haveKeys_ = false;                       // a user file of version 3 was read: its K0 and wrapped base key
    std::optional<UserFileVersion> readVersion_;  // of the user file read or made, if any
    std::uint8_t k0_[xiuling::format::kLevelKeySize] = {};
    std::uint8_t wrappedBaseKey_[kWrappedBaseKeyBytes] = {};
    std::shared_ptr<const xiuling::SessionKeys> loginKeys_;  // of the login in force
    std::shared_ptr<const xiuling::SessionKeys> nobodyKeys_;
};
