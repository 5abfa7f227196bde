#pragma once
// The accounts: records chained from a head that stands for nobody, the
// operations on them, and the user file that keeps them with the base key.
//
// Plaintext of the user file (enciphered at level 3 under UserFileKey):
//   base key (40 bytes, NUL-terminated text) | 48-byte records
// and each record: Name (20) | Password (20) | Level (1, signed) | 7 unused.
// Unused bytes are written as zeros. Texts are UTF-8, compared byte for byte.
//
// Records are shared: the list, the rows of the window and the login may all
// hold one, and a record lives as long as any of them does.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileIo.h"
#include "SessionKeys.h"
#include "TEncode.h"

struct TUserRecord;
using TUserPtr = std::shared_ptr<TUserRecord>;

struct TUserRecord {
    char Name[20] = {};
    char Password[20] = {};
    std::int8_t Level = 0;
    TUserPtr Next;

    TUserRecord() = default;
    TUserRecord(const TUserRecord&) = delete;
    TUserRecord& operator=(const TUserRecord&) = delete;
    ~TUserRecord();  // wipes the name and the password
};

// The program-wide base key: it keys file encryption and heads the user file.
// It holds the installation's default until a user file is read. Written
// through SetBaseKey alone.
extern char BaseKey[kKeyBytes];
// Puts `text` in BaseKey: false, with BaseKey as it was, where it does not fit.
bool SetBaseKey(const char* text);

inline constexpr std::size_t kUserFileHeader = 40;
inline constexpr std::size_t kUserRecordBytes = 48;
// The most bytes of text a name, a password or a key can hold, its NUL aside.
inline constexpr std::size_t kNameBytes = sizeof TUserRecord::Name - 1;
inline constexpr std::size_t kBaseKeyBytes = kKeyBytes - 1;

// The user file is keyed by the installation's long random key, which no
// amount of stretching makes stronger: a cheap derivation keeps start-up and
// every save quick.
inline constexpr TEncode::KdfCost kUserFileCost{10, 8, 1};

// The permission level of the system user, who manages the accounts; the user
// file is sealed at this level and no other.
inline constexpr std::int8_t kSystemLevel = 3;

// "普通用户", "中级用户", "高级用户", "系统用户" for 0 to 3; "" for any other level.
const char* LevelName(int level);

// The content of a user file, or nothing when the plaintext is malformed:
// shorter than the header, a part record at the end, or a text without its NUL.
struct UserFileContent {
    char baseKey[kKeyBytes] = {};
    std::vector<TUserPtr> records;
};
std::optional<UserFileContent> ParseUserFile(const std::uint8_t* data, std::size_t size);
std::vector<std::uint8_t> BuildUserFile(const char* baseKey, const TUserRecord* first);

// How a reading of the user file went: read, or refused by the engine (its
// fault and errno say why), or not a user file: not sealed at level 3, or not
// laid out as one; or not private: another user owns it or may write it.
struct UserFileRead {
    enum class Outcome { Loaded, Unread, Malformed, NotPrivate };
    Outcome outcome = Outcome::Loaded;
    TEncode::Fault fault = TEncode::Fault::None;
    int error = 0;
    struct stat status {};  // of the file found not private
    bool Loaded() const { return outcome == Outcome::Loaded; }
};

// How a saving of the user file went: written; nothing to write (an empty list
// is never written); or failed, the engine's fault and errno saying why.
struct UserFileSave {
    enum class Outcome { Written, Empty, Failed };
    Outcome outcome = Outcome::Written;
    TEncode::Fault fault = TEncode::Fault::None;
    int error = 0;
    bool Written() const { return outcome == Outcome::Written; }
    bool Failed() const { return outcome == Outcome::Failed; }
};

class TUserStore {
public:
    // An empty store with its own engine, for the user file at `userFilePath`.
    explicit TUserStore(std::string userFilePath);
    virtual ~TUserStore();
    TUserStore(const TUserStore&) = delete;
    TUserStore& operator=(const TUserStore&) = delete;

    // State, in this order.
    std::unique_ptr<TEncode> Encode;
    TUserRecord UserHead;
    TUserPtr CurrentUser;  // points at UserHead while nobody is logged in
    TUserPtr UserTail;     // UserHead while the list is empty
    std::int32_t UserCount = 0;
    char UserFileKey[kKeyBytes] = {};

    // Sets up the empty list with nobody logged in and takes the key of the
    // user file from BaseKey (which then holds the installation's default).
    void ResetUsers();

    // The record before the first whose name (and, if asked, password) match
    // byte for byte; the match is its Next. Null when none matches.
    TUserRecord* FindUser(const char* name, const char* password, bool checkPassword);
    // False when the name exists (after OnNameTaken) or a text does not fit its field.
    bool AddUser(const char* name, const char* password, std::int8_t level);
    void ModifyUser(const char* name, const char* password, std::int8_t level);
    void DeleteUser(const char* name);
    // Removes exactly this record from the list, if it is in it.
    void DeleteRecord(const TUserRecord* record);
    // Replaces the list and BaseKey by the file's content. When the file cannot
    // be read, or is not private to its owner, everything stays as it was and
    // the result says why.
    UserFileRead LoadUserFile();
    // Writes the list and BaseKey. Add, modify and delete call it and tell
    // OnSaveFailed when it fails; the list in memory keeps the change.
    UserFileSave SaveUserFile();
    const std::string& UserFilePath() const { return userFilePath_; }

    bool LoggedIn() const { return CurrentUser.get() != &UserHead; }

    // What the session may open and seal: the level in force (CurrentUser's)
    // and its keys, made from BaseKey (its top level key is stretched once a
    // run). Made anew when either has changed since; the value handed out
    // before stays as it was for whoever holds it, and is wiped when the last
    // holder lets it go. Null where the keys could not be made.
    std::shared_ptr<const xiuling::SessionKeys> Keys();

    // Wipes every secret the store and its engine hold (each record's name and
    // password, wherever else it is held, BaseKey, the user file's key, the
    // master keys of the run) and leaves the list empty with nobody logged in:
    // for a program about to end without running its destructors.
    void WipeSecrets();

protected:
    // The window keeps its list of rows in step through these.
    virtual void OnRowsCleared() {}
    virtual void OnRowAdded(const TUserPtr& record) { (void)record; }
    virtual void OnNameTaken() {}
    virtual void OnSaveFailed(const UserFileSave& save) { (void)save; }

private:
    TUserPtr HeadPtr();
    TUserPtr OwnerOf(TUserRecord* record);  // the list's pointer to a record; HeadPtr() for the head
    void Append(TUserPtr record);
    void Unlink(TUserRecord* before);
    void SaveAndTell();
    void ClearList();

    std::string userFilePath_;
    std::shared_ptr<const xiuling::SessionKeys> keys_;
};
