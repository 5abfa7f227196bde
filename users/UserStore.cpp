/*
 * Keeps the accounts in a linked list behind a head that is no account, and stores them in one
 * encrypted file that is rewritten whole. A record's password leads to the key of its level; the
 * top level's key leads to the base key and to the password of each intact record. A file is
 * parsed through a table of layouts, loaded into the list, and then LogIn can unlock a record of
 * it. Adding and modifying need a login that reaches the top level's key, since a record is sealed
 * under keys taken from the session.
 */
#include "UserStore.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "AccountKeys.h"
#include "LittleEndian.h"
#include "RecoveryKey.h"
#include "Secret.h"
#include "Stream.h"
#include "UniqueFd.h"

// The base key's text while a session may see it. RevealSecrets fills or wipes it with each login
// and logout, and loading an older file sets it directly.
char BaseKey[kKeyBytes] = {};

bool SetBaseKey(const char* text) { return CopyText(BaseKey, sizeof BaseKey, text); }

namespace {

namespace fmt = xiuling::format;
namespace acc = xiuling::accounts;
// A record as the user file of version 4 keeps it.
using SealedRecord = std::array<std::uint8_t, kUserRecordBytes>;

// An older file's record.
constexpr std::size_t kOlderOffPassword = 20;
constexpr std::size_t kOlderOffLevel = 40;

// A record of version 4; version 3's is the same up to its password's wrap,
// whose form byte is zero there.
constexpr std::size_t kOffLevel = 20;
constexpr std::size_t kOffSalt = 24;
constexpr std::size_t kOffMemory = 40;
constexpr std::size_t kOffPasses = 44;
constexpr std::size_t kOffLanes = 48;
constexpr std::size_t kOffPasswordForm = 49;
// Bytes 0 to 51 hold name, level, salt, cost and form. As associated data they are bound to both
// wraps, so a record whose level byte is changed from 0 to 3 no longer unwraps.
constexpr std::size_t kSealedHead = 52;  // both wraps' associated data
constexpr std::size_t kOffWrappedKey = 52;
constexpr std::size_t kOffWrappedPassword = 112;
// The password's form: the wrap of which field the record holds.
constexpr std::uint8_t kVersion3Password = 0;  // version 3's field of 20 bytes, carried over
constexpr std::uint8_t kLongPassword = 1;      // the field of kPasswordBytes and its NUL
constexpr std::size_t kVersion3PasswordField = 20;
constexpr std::size_t kWrappedPasswordEnd = kOffWrappedPassword + acc::WrappedSize(sizeof TUserRecord::Password);
static_assert(kOffWrappedKey + acc::WrappedSize(fmt::kLevelKeySize) == kOffWrappedPassword);
// A wrap adds 28 bytes to what it holds: 112 + (65 + 28) = 205, and three zero bytes fill the
// record to 208. Version 3 ends at 112 + (20 + 28) = 160.
static_assert(kWrappedPasswordEnd + 3 == kUserRecordBytes);
static_assert(kOffWrappedPassword + acc::WrappedSize(kVersion3PasswordField) == kVersion3RecordBytes);
static_assert(kOlderPasswordField == kVersion3PasswordField && kOlderPasswordField <= sizeof TUserRecord::Password);
static_assert(acc::WrappedSize(kKeyBytes) == kWrappedBaseKeyBytes);

// The file's head: the magic, K0, then the wrapped base key, whose associated data is all before it.
constexpr std::size_t kOffK0 = 8;
constexpr std::size_t kOffWrappedBaseKey = 40;

// Asked of each text field read from a file or a wrap before it is used as a C string, so that
// strcmp and the like stop inside the field.
bool HasNul(const std::uint8_t* p, std::size_t n) { return std::memchr(p, '\0', n) != nullptr; }
bool AllZero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// The cost is read from the record itself, so records sealed at an earlier cost still open after
// NewRecordCost comes to answer differently.
acc::PasswordCost CostOf(const SealedRecord& sealed) {
    return {xiuling::GetLE<std::uint32_t>(sealed.data() + kOffMemory),
            xiuling::GetLE<std::uint32_t>(sealed.data() + kOffPasses), sealed[kOffLanes]};
}

using xiuling::Secret;
using Key32 = Secret<32>;

// The sealed bytes of a record for `name`, `password` and `level`, its level key
// taken from `keys` (which must hold K3): a fresh salt and fresh nonces.
std::optional<SealedRecord> SealRecord(const char* name, const char* password, std::int8_t level,
                                       const xiuling::SessionKeys& keys) {
    // Starts as zeros, because the bytes that are not written below (21 to 23, 50 and 51, and the
    // last three) must be zero for ReadSealedRecord to take the record back.
    SealedRecord sealed{};
    Secret<sizeof TUserRecord::Password> passwordField;
    Key32 passwordKey, levelKey, top, wrappingKey;
    if (!CopyText(reinterpret_cast<char*>(sealed.data()), sizeof TUserRecord::Name, name) ||
        !CopyText(reinterpret_cast<char*>(passwordField.bytes), sizeof passwordField.bytes, password))
        return std::nullopt;
    // Everything in the first 52 bytes has to be in place before the first Wrap, which
    // authenticates them; a field set later would make the record impossible to open.
    sealed[kOffLevel] = static_cast<std::uint8_t>(level);
    sealed[kOffPasswordForm] = kLongPassword;
    const acc::PasswordCost cost = acc::NewRecordCost();
    xiuling::PutLE<std::uint32_t>(sealed.data() + kOffMemory, cost.memoryKiB);
    xiuling::PutLE<std::uint32_t>(sealed.data() + kOffPasses, cost.passes);
    sealed[kOffLanes] = cost.lanes;
    // The order of this chain matters. The salt comes first, since PasswordKey reads it and both
    // wraps cover it. The level key is then wrapped under the password's key, and the password
    // under a key made from the top level's key, so that a system user can show it. The first step
    // that fails ends the chain, and no half-sealed record is returned.
    if (!acc::Random(sealed.data() + kOffSalt, 16) ||
        !acc::PasswordKey(password, sealed.data() + kOffSalt, cost, passwordKey.bytes) ||
        !keys.LevelKey(xiuling::SessionKeys::KeyLevelOf(level), levelKey.bytes) || !keys.LevelKey(fmt::kTopLevel, top.bytes) ||
        !acc::TopLevelWrappingKey(top.bytes, acc::kPasswordInfo, wrappingKey.bytes) ||
        !acc::Wrap(passwordKey.bytes, levelKey.bytes, sizeof levelKey.bytes, sealed.data(), kSealedHead,
                   sealed.data() + kOffWrappedKey) ||
        !acc::Wrap(wrappingKey.bytes, passwordField.bytes, sizeof passwordField.bytes, sealed.data(), kSealedHead,
                   sealed.data() + kOffWrappedPassword))
        return std::nullopt;
    return sealed;
}

// The bytes of the password field a record's form wraps.
std::size_t PasswordFieldOf(const SealedRecord& sealed) {
    // Any form but 0 counts as the long one here, which keeps the computed wrap inside the record;
    // ReadSealedRecord refuses unknown forms itself.
    return sealed[kOffPasswordForm] == kVersion3Password ? kVersion3PasswordField : sizeof TUserRecord::Password;
}

// The password a record keeps wrapped under K3's password key, into `out`
// (a whole password field: what a shorter form leaves is zero).
bool RevealPassword(const SealedRecord& sealed, const std::uint8_t passwordKey[32], char* out) {
    const std::size_t field = PasswordFieldOf(sealed);
    // Form 0 fills 20 of the 65 bytes, and what an earlier, longer password left in the rest must
    // not follow it. After a false return the field is not to be used, and RevealSecrets wipes it.
    std::memset(out, 0, sizeof TUserRecord::Password);
    return acc::Unwrap(passwordKey, sealed.data() + kOffWrappedPassword, field, sealed.data(), kSealedHead,
                       reinterpret_cast<std::uint8_t*>(out)) &&
           HasNul(reinterpret_cast<const std::uint8_t*>(out), field);
}

// The head of the file up to its wrapped base key: `magic`, then K0. With
// version 3's magic it is the base key's associated data in either version, so
// that the wrap of a file of version 3 carries over as it is.
void PutHead(std::uint8_t* head, const std::uint8_t k0[fmt::kLevelKeySize], const char (&magic)[8] = kVersion3Magic) {
    // Writes exactly the 40 bytes before the wrapped base key: 8 of magic, 32 of K0.
    std::memcpy(head, magic, sizeof magic);
    std::memcpy(head + kOffK0, k0, fmt::kLevelKeySize);
}

bool WrapBaseKey(const char* text, const std::uint8_t k3[32], const std::uint8_t k0[32],
                 std::uint8_t out[kWrappedBaseKeyBytes]) {
    // K0 is part of the associated data, so a wrapped base key opens only beside the K0 it was
    // made with. Whoever replaces one of k0_ and wrappedBaseKey_ must replace the other with it.
    Secret<kKeyBytes> field;
    Key32 key;
    std::uint8_t head[kOffWrappedBaseKey];
    PutHead(head, k0);
    return CopyText(reinterpret_cast<char*>(field.bytes), sizeof field.bytes, text) &&
           acc::TopLevelWrappingKey(k3, acc::kBaseKeyInfo, key.bytes) &&
           acc::Wrap(key.bytes, field.bytes, sizeof field.bytes, head, sizeof head, out);
}

bool RevealBaseKey(const std::uint8_t wrapped[kWrappedBaseKeyBytes], const std::uint8_t k3[32],
                   const std::uint8_t k0[32], char out[kKeyBytes]) {
    Key32 key;
    // Rebuilt rather than taken from the file: the head must be byte for byte the one WrapBaseKey
    // used, version 3's magic included, even where the file itself carries version 4's.
    std::uint8_t head[kOffWrappedBaseKey];
    PutHead(head, k0);
    return acc::TopLevelWrappingKey(k3, acc::kBaseKeyInfo, key.bytes) &&
           acc::Unwrap(key.bytes, wrapped, kKeyBytes, head, sizeof head, reinterpret_cast<std::uint8_t*>(out)) &&
           HasNul(reinterpret_cast<const std::uint8_t*>(out), kKeyBytes);
}

// The plaintext of version 4: its head, then the records.
std::vector<std::uint8_t> PlaintextOf(const std::uint8_t k0[32], const std::uint8_t wrappedBaseKey[kWrappedBaseKeyBytes],
                                      const std::vector<const SealedRecord*>& records) {
    // Sized once for the head and all records, 108 + 208 · 2 = 524 bytes for two. The copies below
    // then advance `at` without the buffer moving under it, and the list's order becomes the
    // file's.
    std::vector<std::uint8_t> out(kUserFileHeader + kUserRecordBytes * records.size(), 0);
    PutHead(out.data(), k0, kUserFileMagic);
    std::memcpy(out.data() + kOffWrappedBaseKey, wrappedBaseKey, kWrappedBaseKeyBytes);
    std::uint8_t* at = out.data() + kUserFileHeader;
    for (const SealedRecord* record : records) at = std::copy(record->begin(), record->end(), at);
    return out;
}

// The plaintext of version 4 for records sealed anew under the base key
// `text` (whose top level's key and K0 are given), its wrap made anew into
// `wrapped`; nothing where it cannot be wrapped.
std::optional<std::vector<std::uint8_t>> PlaintextUnder(const char* text, const std::uint8_t top[32],
                                                        const std::uint8_t k0[32], const std::vector<SealedRecord>& records,
                                                        std::uint8_t wrapped[kWrappedBaseKeyBytes]) {
    // The top level's key serves to wrap the text and K0 to bind it, so both must have been
    // derived from this same `text`. The pointers gathered below lead into `records`, which stays
    // unchanged until PlaintextOf has copied them.
    if (!WrapBaseKey(text, top, k0, wrapped)) return std::nullopt;
    std::vector<const SealedRecord*> pointers;
    for (const SealedRecord& record : records) pointers.push_back(&record);
    return PlaintextOf(k0, wrapped, pointers);
}

// A base key text as an installation's: 39 letters and digits, uniformly drawn.

}  // namespace

TUserRecord::~TUserRecord() {
    // Runs when the last holder lets go, which can be after the record has left the list:
    // CurrentUser or a listener may still have a share in it.
    xiuling::Wipe(Name);
    xiuling::Wipe(Password);
}

UserFileContent::~UserFileContent() { xiuling::Wipe(baseKey); }

TextFit FitOf(std::string_view text, std::size_t maxBytes) {
    // The tests run in this order, so a text that is both too long and holds a NUL is reported as
    // TooLong.
    if (text.empty()) return TextFit::Empty;
    if (text.size() > maxBytes) return TextFit::TooLong;
    return text.find('\0') != std::string_view::npos ? TextFit::HasNul : TextFit::Fits;
}

const char* LevelName(int level) {
    return level >= 0 && level < static_cast<int>(std::size(kLevelNames)) ? kLevelNames[level] : "";
}

bool K0CheckOf(const std::uint8_t k0[fmt::kLevelKeySize], std::uint8_t out[kK0CheckBytes]) {
    static constexpr char kLabel[] = "xiuling K0 check v1";
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned int n = 0;
    // sizeof takes in the label's own NUL, so 20 bytes of label and 32 of K0 are hashed. Changing
    // either the text or that NUL would change every check value. The chain stops at the first
    // failing step, a null context included, and the context is released on either path.
    const bool made = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                      EVP_DigestUpdate(context, kLabel, sizeof kLabel) == 1 &&
                      EVP_DigestUpdate(context, k0, fmt::kLevelKeySize) == 1 &&
                      EVP_DigestFinal_ex(context, out, &n) == 1 && n == kK0CheckBytes;
    EVP_MD_CTX_free(context);
    return made;
}

bool K0CheckOfBaseKey(const char* text, std::uint8_t out[kK0CheckBytes]) {
    // The length is tested before the derivation is begun. From the text comes the top level's
    // key, from that K0, and from K0 the check, the same value K0Check gives for a store whose
    // file belongs to this base key.
    Key32 top, k0;
    return std::strlen(text) <= kBaseKeyBytes && acc::TopLevelKeyOf(text, top.bytes) &&
           acc::LevelKeyBelow(top.bytes, fmt::kTopLevel, 0, k0.bytes) && K0CheckOf(k0.bytes, out);
}

namespace {

// A record of version 3 or 4 into `content`: false where it is no record of `version`.
bool ReadSealedRecord(const std::uint8_t* data, UserFileVersion version, UserFileContent& content) {
    // The file's bytes are kept whole in Sealed, since Unlock and RevealPassword need them as
    // associated data. A version 3 record fills 160 of the 208 bytes and is from then on handled
    // as version 4.
    auto record = std::make_shared<TUserRecord>();
    // A record of version 3 is one of version 4 with its password of form 0: the rest stays zero.
    std::copy(data, data + RecordBytesOf(version), record->Sealed.begin());
    const SealedRecord& r = record->Sealed;
    const std::uint8_t form = r[kOffPasswordForm];
    const bool formKnown =
        version == UserFileVersion::Version4 ? form == kVersion3Password || form == kLongPassword : form == 0;
    // What lies behind the password's wrap must be zero: from byte 160 on for form 0, from 205 on
    // for form 1. An unknown form is measured as the long one and then refused by `formKnown`.
    const std::size_t wrapEnd = kOffWrappedPassword + acc::WrappedSize(PasswordFieldOf(r));
    // These are checks of shape alone, as no key is at hand while parsing; a damaged wrap is
    // noticed when it is opened. The cost is judged here, before Unlock hands it to PasswordKey.
    if (!HasNul(r.data(), sizeof record->Name) || !AllZero(r.data() + kOffLevel + 1, 3) || !formKnown ||
        !AllZero(r.data() + kOffPasswordForm + 1, 2) || !AllZero(r.data() + wrapEnd, r.size() - wrapEnd) ||
        !acc::CostAccepted(CostOf(r)))
        return false;
    std::memcpy(record->Name, r.data(), sizeof record->Name);
    record->Level = static_cast<std::int8_t>(r[kOffLevel]);
    content.records.push_back(std::move(record));
    return true;
}

// The head of version 3 or 4: K0 and the wrapped base key.
bool ReadSealedHead(const std::uint8_t* data, UserFileContent& content) {
    // Both are copied as they stand. Whether the wrapped base key belongs to this K0 shows when a
    // system user logs in and RevealBaseKey opens it.
    std::memcpy(content.k0, data + kOffK0, sizeof content.k0);
    std::memcpy(content.wrappedBaseKey, data + kOffWrappedBaseKey, sizeof content.wrappedBaseKey);
    return true;
}

// The older layout: the base key and the passwords in the clear.
bool ReadOlderHead(const std::uint8_t* data, UserFileContent& content) {
    // LoadUserFile copies this field on as a C string, so one without a NUL makes the whole file
    // malformed.
    if (!HasNul(data, kOlderUserFileHeader)) return false;
    std::memcpy(content.baseKey, data, kOlderUserFileHeader);
    return true;
}

bool ReadOlderRecord(const std::uint8_t* r, UserFileVersion, UserFileContent& content) {
    // Name in bytes 0 to 19, password from 20 to 39, level at 40. Sealed is not filled here, which
    // is why the store leaves haveKeys_ false after an older file and Unlock then turns every
    // record away.
    if (!HasNul(r, sizeof TUserRecord::Name) || !HasNul(r + kOlderOffPassword, kOlderPasswordField)) return false;
    auto record = std::make_shared<TUserRecord>();
    std::memcpy(record->Name, r, sizeof record->Name);
    std::memcpy(record->Password, r + kOlderOffPassword, kOlderPasswordField);
    record->Level = static_cast<std::int8_t>(r[kOlderOffLevel]);
    content.records.push_back(std::move(record));
    return true;
}

// Every layout a user file has had. A file is of the first row whose magic it
// starts with (the older layout has none) and whose size is its head and whole
// records; no size of the older layout is one of the others': 108 + 160 m and
// 108 + 208 m are never 40 + 48 n.
struct UserFileLayout {
    UserFileVersion version;
    const char* magic;  // 8 bytes; null for the older layout
    // The size of a file decides together with its magic: the head once, then records without a
    // remainder.
    std::size_t headBytes, recordBytes;
    bool (*readHead)(const std::uint8_t* data, UserFileContent& content);
    bool (*readRecord)(const std::uint8_t* record, UserFileVersion version, UserFileContent& content);
};
// The older row has to stay last. It has no magic and matches on size alone, so the rows that can
// be told by their magic are asked first.
constexpr UserFileLayout kLayouts[] = {
    {UserFileVersion::Version4, kUserFileMagic, kUserFileHeader, kUserRecordBytes, ReadSealedHead, ReadSealedRecord},
    {UserFileVersion::Version3, kVersion3Magic, kUserFileHeader, kVersion3RecordBytes, ReadSealedHead, ReadSealedRecord},
    {UserFileVersion::Older, nullptr, kOlderUserFileHeader, kOlderUserRecordBytes, ReadOlderHead, ReadOlderRecord},
};

const UserFileLayout& LayoutOf(UserFileVersion version) {
    for (const UserFileLayout& layout : kLayouts)
        if (layout.version == version) return layout;
    // A version without a row of its own is answered with version 4's layout.
    return kLayouts[0];
}

bool Recognizes(const UserFileLayout& layout, const std::uint8_t* data, std::size_t size) {
    // The size is compared first, which keeps the unsigned subtraction from wrapping and memcmp
    // from reading past a short file. 500 bytes are no version 4 file, as (500 − 108) % 208 leaves
    // 184; 108 bytes are one without records.
    return size >= layout.headBytes && (size - layout.headBytes) % layout.recordBytes == 0 &&
           (layout.magic == nullptr || std::memcmp(data, layout.magic, sizeof kUserFileMagic) == 0);
}

}  // namespace

std::size_t RecordBytesOf(UserFileVersion version) { return LayoutOf(version).recordBytes; }
std::size_t HeadBytesOf(UserFileVersion version) { return LayoutOf(version).headBytes; }

std::optional<UserFileContent> ParseUserFile(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr) return std::nullopt;
    for (const UserFileLayout& layout : kLayouts) {
        // The first layout that matches is final: if its head or one of its records is refused,
        // the file is refused as a whole, and no later row is tried.
        if (!Recognizes(layout, data, size)) continue;
        UserFileContent content;
        content.version = layout.version;
        if (!layout.readHead(data, content)) return std::nullopt;
        for (std::size_t at = layout.headBytes; at < size; at += layout.recordBytes)
            if (!layout.readRecord(data + at, layout.version, content)) return std::nullopt;
        return content;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> BuildUserFile(const std::uint8_t k0[fmt::kLevelKeySize],
                                        const std::uint8_t wrappedBaseKey[kWrappedBaseKeyBytes], const TUserRecord* first) {
    std::vector<const SealedRecord*> records;
    // Sealed is all that is taken from a record. A change to Name, Password or Level reaches the
    // file only when the record has been sealed again, as ModifyUser does.
    for (const TUserRecord* r = first; r != nullptr; r = r->Next.get()) records.push_back(&r->Sealed);
    return PlaintextOf(k0, wrappedBaseKey, records);
}

BaseKeyText::~BaseKeyText() { xiuling::Wipe(text); }

TUserStore::TUserStore(std::string userFilePath, const char* userFileKey, UserStoreListener* listener)
    : Encode(std::make_unique<TEncode>()), userFilePath_(std::move(userFilePath)), listener_(listener) {
    CopyText(userFileKey_, sizeof userFileKey_, userFileKey);
    // Also points the tail at the head, without which the first Append would have nothing to link
    // to.
    ResetUsers();
}

TUserStore::~TUserStore() {
    ClearList();
    xiuling::Wipe(k0_);
}

UserStoreListener& TUserStore::Tell() {
    // Stands in for a null listener, so the callers can report without testing for one.
    static UserStoreListener nobody;
    return listener_ != nullptr ? *listener_ : nobody;
}

// The pointer is non-null but shares no count, so it stays usable only as long as the store
// itself.
TUserPtr TUserStore::HeadPtr() { return TUserPtr(TUserPtr(), &UserHead); }  // refers, never owns

void TUserStore::ResetUsers() {
    // This empties the list and ends the session, but k0_, the wrapped base key and haveKeys_
    // stay; WipeSecrets is what clears those.
    ClearList();  // also the count and the tail
    CurrentUser = HeadPtr();
    UserHead.Level = 0;
    std::memset(UserHead.Name, 0, sizeof UserHead.Name);
    std::memset(UserHead.Password, 0, sizeof UserHead.Password);
    loginKeys_.reset();
    nobodyKeys_.reset();
}

void TUserStore::WipeSecrets() {
    // Wiped in place before the list is dropped, because a record that CurrentUser or a listener
    // still holds would otherwise outlive the list with its secrets in it.
    for (TUserRecord* r = UserHead.Next.get(); r != nullptr; r = r->Next.get()) {
        xiuling::Wipe(r->Name);
        xiuling::Wipe(r->Password);
        xiuling::Wipe(r->Sealed);
    }
    Tell().RowsCleared();
    ClearList();
    CurrentUser = HeadPtr();
    xiuling::Wipe(BaseKey);
    xiuling::Wipe(userFileKey_);
    xiuling::Wipe(olderBaseKey_.text);
    xiuling::Wipe(k0_);
    xiuling::Wipe(wrappedBaseKey_);
    // From here on Unlock and Keys return null, until a file is loaded or a first account is made.
    haveKeys_ = false;
    readVersion_.reset();
    loginKeys_.reset();  // wiped as their last holder lets them go
    nobodyKeys_.reset();
    Encode->Clear();
    xiuling::Wipe(Encode->Key);
    xiuling::ForgetKeysOfThisRun();
}

// Unchained one by one: a long list released at once would recurse through its links.
void TUserStore::ClearList() {
    TUserPtr next = std::move(UserHead.Next);
    while (next) next = std::move(next->Next);
    // The tail has to return to the head, or the next Append would hang its record on one that is
    // no longer in the list.
    UserTail = HeadPtr();
    UserCount = 0;
}

std::shared_ptr<const xiuling::SessionKeys> TUserStore::Unlock(const TUserRecord& record, const char* password) const {
    // After an older file k0_ is not this file's, so there is nothing to compare with.
    if (!haveKeys_) return nullptr;
    Key32 passwordKey, levelKey, k0;
    const int level = xiuling::SessionKeys::KeyLevelOf(record.Level);
    // From the password, the record's salt and its cost comes a key that opens the level key; from
    // the level key K0 is derived and compared with the file's. The last step refuses a record
    // that was properly sealed for another installation. A wrong password and a damaged record
    // look the same to the caller: null. CRYPTO_memcmp takes the same time wherever the bytes
    // differ.
    if (!acc::PasswordKey(password, record.Sealed.data() + kOffSalt, CostOf(record.Sealed), passwordKey.bytes) ||
        !acc::Unwrap(passwordKey.bytes, record.Sealed.data() + kOffWrappedKey, sizeof levelKey.bytes,
                     record.Sealed.data(), kSealedHead, levelKey.bytes) ||
        !acc::LevelKeyBelow(levelKey.bytes, level, 0, k0.bytes) || CRYPTO_memcmp(k0.bytes, k0_, sizeof k0_) != 0)
        return nullptr;
    return xiuling::SessionKeys::FromLevelKey(record.Level, levelKey.bytes);
}

TUserRecord* TUserStore::FindUser(const char* name, const char* password, bool checkPassword) {
    // Returns the record before the match, since a singly linked list needs it for unlinking; for
    // the first account that is the head. Callers go on with `before->Next`. The name is compared
    // first, so the slow password derivation runs only for records of that name.
    for (TUserRecord* r = &UserHead; r->Next; r = r->Next.get()) {
        const TUserRecord& candidate = *r->Next;
        if (std::strcmp(candidate.Name, name) == 0 && (!checkPassword || Unlock(candidate, password) != nullptr))
            return r;
    }
    return nullptr;
}

bool TUserStore::LogIn(const char* name, const char* password) {
    if (std::strlen(password) > kPasswordBytes) return false;  // no account holds one this long
    for (TUserRecord* r = UserHead.Next.get(); r != nullptr; r = r->Next.get()) {
        if (std::strcmp(r->Name, name) != 0) continue;
        std::shared_ptr<const xiuling::SessionKeys> keys = Unlock(*r, password);
        // The parser does not compare names, so a file can hold one name twice; a record that does
        // not open passes the turn to the next.
        if (!keys) continue;
        if (keys->KeyLevel() == fmt::kTopLevel) {  // the base key too, for the older files and the management panel
            Key32 top;
            Secret<kKeyBytes> text;
            char* chars = reinterpret_cast<char*>(text.bytes);
            // If the base key cannot be revealed, the keys Unlock gave stay and the login still
            // stands, though without the base key's text. RevealSecrets then shows no passwords
            // either.
            if (keys->LevelKey(fmt::kTopLevel, top.bytes) && RevealBaseKey(wrappedBaseKey_, top.bytes, k0_, chars))
                keys = xiuling::SessionKeys::FromLevelKey(r->Level, top.bytes, chars);
        }
        if (!keys) return false;
        // The session changes from here on and not before, so a failed attempt leaves an earlier
        // login as it was. loginKeys_ must be set before RevealSecrets, which reads it.
        CurrentUser = OwnerOf(r);
        loginKeys_ = std::move(keys);
        RevealSecrets();
        return true;
    }
    return false;
}

void TUserStore::RevealSecrets() {
    Key32 top, passwordKey;
    // Brings BaseKey and each record's Password in line with loginKeys_, in both directions:
    // filled for a session with the base key, wiped for another or for none. It has to run after
    // each change of session or list.
    const char* text = loginKeys_ ? loginKeys_->BaseKeyText() : nullptr;
    if (text == nullptr || !loginKeys_->LevelKey(fmt::kTopLevel, top.bytes) ||
        !acc::TopLevelWrappingKey(top.bytes, acc::kPasswordInfo, passwordKey.bytes)) {
        // Only a system user's session holds them: none is kept for any other.
        xiuling::Wipe(BaseKey);
        for (TUserRecord* r = UserHead.Next.get(); r != nullptr; r = r->Next.get()) xiuling::Wipe(r->Password);
        return;
    }
    SetBaseKey(text);
    for (TUserRecord* r = UserHead.Next.get(); r != nullptr; r = r->Next.get())
        if (!RevealPassword(r->Sealed, passwordKey.bytes, r->Password))
            xiuling::Wipe(r->Password);  // forged or damaged: nothing to show
}

std::shared_ptr<const xiuling::SessionKeys> TUserStore::Keys() {
    // Without a login the keys of level 0 serve, made from K0 on first use and then kept. Whatever
    // replaces k0_ must therefore reset nobodyKeys_, as loading, changing the base key and making
    // the first account do.
    if (LoggedIn()) return loginKeys_;
    if (!haveKeys_) return nullptr;
    if (!nobodyKeys_) nobodyKeys_ = xiuling::SessionKeys::FromLevelKey(0, k0_);
    return nobodyKeys_;
}

TUserPtr TUserStore::OwnerOf(TUserRecord* record) {
    // Finds the counted pointer that belongs to a plain one by walking the list. The head itself,
    // like a record that is not listed, gives HeadPtr; Unlink relies on that when the list becomes
    // empty.
    for (TUserRecord* r = &UserHead; r->Next; r = r->Next.get())
        if (r->Next.get() == record) return r->Next;
    return HeadPtr();
}

void TUserStore::Append(TUserPtr record) {
    // A link left over from elsewhere would bring its followers into the list uncounted. In an
    // empty list the tail is the head, so the same two assignments make the record the first.
    record->Next.reset();
    UserTail->Next = record;
    UserTail = std::move(record);
    ++UserCount;
}

bool TUserStore::AddUser(const char* name, const char* password, std::int8_t level) {
    if (FindUser(name, "", false) != nullptr) {
        Tell().NameTaken();
        return false;
    }
    auto record = std::make_shared<TUserRecord>();
    if (!CopyText(record->Name, sizeof record->Name, name) || !CopyText(record->Password, sizeof record->Password, password))
        return false;
    // Sealed before it is appended, so a refusal leaves the list untouched. Without a login, or
    // with one that cannot give the top level's key, there is no seal and the listener hears
    // Refused.
    const std::optional<SealedRecord> sealed =
        loginKeys_ && haveKeys_ ? SealRecord(name, password, level, *loginKeys_) : std::nullopt;
    if (!sealed) {
        Tell().SaveFailed({UserFileSave::Outcome::Refused});
        return false;
    }
    record->Level = level;
    record->Sealed = *sealed;
    Append(record);
    // The account stays in the list even if writing fails: the result is true, the listener is
    // told of the failure after the new row, and the next successful save includes it.
    const UserFileSave saved = SaveUserFile();
    Tell().RowAdded(record);
    if (saved.Failed()) Tell().SaveFailed(saved);
    return true;
}

bool TUserStore::ModifyUser(const char* name, const char* password, std::int8_t level) {
    TUserRecord* before = FindUser(name, "", false);
    if (before == nullptr) return false;
    TUserRecord& match = *before->Next;
    if (std::strlen(password) > kPasswordBytes) return false;
    // Lowering the last system user counts as losing it; a new password at the same level passes.
    if (level < fmt::kTopLevel && KeepsTheLastSystemUser(match)) return false;
    // Sealed under the record's own name and before the record is touched, so that a failure
    // leaves the old password and level valid.
    const std::optional<SealedRecord> sealed =
        loginKeys_ && haveKeys_ ? SealRecord(match.Name, password, level, *loginKeys_) : std::nullopt;
    if (!sealed) {
        Tell().SaveFailed({UserFileSave::Outcome::Refused});
        return false;
    }
    // Fits, as the length was tested above. The three fields change together: Password and Level
    // are what memory shows, Sealed is what the file gets.
    CopyText(match.Password, sizeof match.Password, password);
    match.Level = level;
    match.Sealed = *sealed;
    Tell().RowChanged(before->Next);
    SaveAndTell();
    return true;
}

// Nobody could manage the accounts any more, nor reach the base key through a password.
bool TUserStore::KeepsTheLastSystemUser(const TUserRecord& record) {
    // True means the caller must stop, and the listener has been told already. The others are
    // compared by address, so a second system user of the same name counts as another.
    if (record.Level < fmt::kTopLevel) return false;
    for (const TUserRecord* r = UserHead.Next.get(); r != nullptr; r = r->Next.get())
        if (r != &record && r->Level >= fmt::kTopLevel) return false;
    Tell().LastSystemUser();
    return true;
}

void TUserStore::Unlink(TUserRecord* before) {
    // Holds a share while the links change, so the record is still there for RowRemoved.
    TUserPtr match = before->Next;
    if (CurrentUser == match) CurrentUser = HeadPtr();
    before->Next = std::move(match->Next);
    // Removing the last record makes its predecessor the tail: of A and B without B, that is A. If
    // the predecessor is the head, OwnerOf answers with HeadPtr.
    if (!before->Next) UserTail = OwnerOf(before);
    --UserCount;
    Tell().RowRemoved(match);
    SaveAndTell();
}

void TUserStore::SaveAndTell() {
    if (const UserFileSave saved = SaveUserFile(); saved.Failed()) Tell().SaveFailed(saved);
}

bool TUserStore::DeleteUser(const char* name) {
    TUserRecord* before = FindUser(name, "", false);
    if (before == nullptr || KeepsTheLastSystemUser(*before->Next)) return false;
    Unlink(before);
    return true;
}

bool TUserStore::DeleteRecord(const TUserRecord* record) {
    for (TUserRecord* r = &UserHead; r->Next; r = r->Next.get()) {
        // Matched by address, so that of two records with one name the chosen one goes; DeleteUser
        // takes the first.
        if (r->Next.get() != record) continue;
        if (KeepsTheLastSystemUser(*record)) return false;
        Unlink(r);
        return true;
    }
    return false;
}

void TUserStore::LogOut() {
    CurrentUser = HeadPtr();
    loginKeys_.reset();              // wiped as their last holder lets them go
    // After an older file this is skipped: its passwords exist in memory only as the list's clear
    // text, and UpgradedUserFile still has to seal them.
    if (haveKeys_) RevealSecrets();  // with no login: BaseKey and every password wiped
    xiuling::ForgetKeysOfThisRun();
}

int TUserStore::SealUserFile(const std::vector<std::uint8_t>& plain, const char* key, const char* path, bool onlyNew) {
    // LoadUserFile refuses a file sealed at another level than this one.
    Encode->Level = fmt::kTopLevel;
    Encode->Mode = xiuling::format::kMode;
    if (!CopyText(Encode->Key, sizeof Encode->Key, key)) return EINVAL;
    Encode->SetCheckTop();
    xiuling::AtomicFile::Options options;
    options.createMode = 0600;  // the installation's keys: its owner's alone from the start
    if (onlyNew) options.existing = xiuling::AtomicFile::Existing::Keep;
    const bool saved = Encode->RunEnCodeTo(reinterpret_cast<const char*>(plain.data()),
                                           static_cast<std::int64_t>(plain.size()), kUserFileCost) &&
                       Encode->SaveToFile(path, options);
    // The result is 0 or an errno value. Save looks for EEXIST in it; a fault that is not the
    // system's becomes EIO, and its kind stays readable in LastFault.
    if (saved) return 0;
    return Encode->LastFault() == xiuling::Fault::System ? Encode->LastErrno() : EIO;
}

UserFileSave TUserStore::Save(const std::uint8_t* k0, const std::uint8_t* wrappedBaseKey, const TUserRecord* first,
                              bool onlyNew) {
    // Keys and records come as arguments, so MakeFirstAccount can write a file before the store
    // takes over its keys. The plaintext holds K0 in the clear and is wiped whether or not the
    // writing succeeded.
    std::vector<std::uint8_t> plain = BuildUserFile(k0, wrappedBaseKey, first);
    const int error = SealUserFile(plain, userFileKey_, userFilePath_.c_str(), onlyNew);
    xiuling::Wipe(plain);
    if (error == 0) return {};
    if (onlyNew && error == EEXIST) return {UserFileSave::Outcome::Exists};
    return {UserFileSave::Outcome::Failed, Encode->LastFault(), Encode->LastErrno()};
}

UserFileSave TUserStore::SaveUserFile() {
    // Asked before the keys are: a store without accounts writes nothing, and the file on disk
    // stays as it is.
    if (UserCount == 0) return {UserFileSave::Outcome::Empty};
    if (!haveKeys_) return {UserFileSave::Outcome::Refused};  // an older file is upgraded, never written as it was
    return Save(k0_, wrappedBaseKey_, UserHead.Next.get());
}

UserFileSave TUserStore::ChangeBaseKey(const char* text) {
    if (UserCount == 0) return {UserFileSave::Outcome::Empty};
    Key32 oldTop, oldPasswordKey, top, k0;
    // The old top level's key is needed because the passwords lie under a key made from it; a
    // login without it is refused before anything is derived from the new text.
    if (!haveKeys_ || !loginKeys_ || !loginKeys_->LevelKey(fmt::kTopLevel, oldTop.bytes) ||
        !acc::TopLevelWrappingKey(oldTop.bytes, acc::kPasswordInfo, oldPasswordKey.bytes) || std::strlen(text) > kBaseKeyBytes)
        return {UserFileSave::Outcome::Refused};
    if (!acc::TopLevelKeyOf(text, top.bytes) || !acc::LevelKeyBelow(top.bytes, fmt::kTopLevel, 0, k0.bytes))
        return {UserFileSave::Outcome::Failed, xiuling::Fault::NoMemory};
    const std::shared_ptr<const xiuling::SessionKeys> next =
        xiuling::SessionKeys::FromLevelKey(fmt::kTopLevel, top.bytes, text);
    if (!next) return {UserFileSave::Outcome::Failed, xiuling::Fault::NoMemory};
    // Every record carried over before anything is written: its password from its wrap, under the new keys.
    std::vector<SealedRecord> resealed;
    for (const TUserRecord* r = UserHead.Next.get(); r != nullptr; r = r->Next.get()) {
        // Taken from the wrap, not from the Password field, which RevealSecrets wipes where a
        // record is damaged. One record that does not open stops the whole change, with its name
        // in the answer, rather than being written with an empty password.
        Secret<sizeof TUserRecord::Password> password;
        char* chars = reinterpret_cast<char*>(password.bytes);
        if (!RevealPassword(r->Sealed, oldPasswordKey.bytes, chars)) {
            UserFileSave refused{UserFileSave::Outcome::Refused};
            refused.refused = r->Name;
            return refused;
        }
        // SealRecord writes the long form, so a record carried over from version 3 leaves form 0
        // behind here.
        const std::optional<SealedRecord> sealed = SealRecord(r->Name, chars, r->Level, *next);
        if (!sealed) return {UserFileSave::Outcome::Failed, xiuling::Fault::NoMemory};
        resealed.push_back(*sealed);
    }
    std::uint8_t wrapped[kWrappedBaseKeyBytes];
    std::optional<std::vector<std::uint8_t>> plain = PlaintextUnder(text, top.bytes, k0.bytes, resealed, wrapped);
    if (!plain) return {UserFileSave::Outcome::Failed, xiuling::Fault::NoMemory};
    // Up to this call neither the list nor the keys have changed, so each return above, and a
    // failed write, leaves the old base key in force in memory.
    const int error = SealUserFile(*plain, userFileKey_, userFilePath_.c_str());
    xiuling::Wipe(*plain);
    if (error != 0) return {UserFileSave::Outcome::Failed, Encode->LastFault(), Encode->LastErrno()};
    // Written: now in force.
    std::size_t i = 0;
    // `resealed` was filled along this same list, which nothing has changed since, so the two run
    // in step.
    for (TUserRecord* r = UserHead.Next.get(); r != nullptr; r = r->Next.get()) r->Sealed = resealed[i++];
    std::memcpy(k0_, k0.bytes, sizeof k0_);
    std::memcpy(wrappedBaseKey_, wrapped, sizeof wrappedBaseKey_);
    // Made from the old K0; Keys will make them anew from the new one.
    nobodyKeys_.reset();
    Key32 own;
    const std::int64_t level = loginKeys_->Level();
    // The session goes on at its own level under the new base key, so the user need not log in
    // again. The text goes with it, for RevealSecrets reads it from there.
    if (acc::LevelKeyBelow(top.bytes, fmt::kTopLevel, xiuling::SessionKeys::KeyLevelOf(level), own.bytes))
        loginKeys_ = xiuling::SessionKeys::FromLevelKey(level, own.bytes, text);
    SetBaseKey(text);
    return {};
}

bool TUserStore::K0Check(std::uint8_t out[kK0CheckBytes]) const { return haveKeys_ && K0CheckOf(k0_, out); }

bool TUserStore::LeadsToK0(const char* text) const {
    std::uint8_t theirs[kK0CheckBytes], ours[kK0CheckBytes];
    // The text is followed down to K0 and both sides are compared as check values; without keys
    // from a file the answer is false.
    return haveKeys_ && K0CheckOfBaseKey(text, theirs) && K0CheckOf(k0_, ours) &&
           CRYPTO_memcmp(theirs, ours, sizeof ours) == 0;
}

UserFileSave TUserStore::ResetPassword(const char* baseKey, const char* name, const char* password) {
    // The base key takes the place of a login here. A wrong one is refused without a name in the
    // answer, while the refusals after it carry the account's name.
    if (!LeadsToK0(baseKey)) return {UserFileSave::Outcome::Refused};
    UserFileSave refused{UserFileSave::Outcome::Refused};
    refused.refused = name;
    TUserRecord* before = FindUser(name, "", false);
    // The record is sealed below at the top level, so an account of any other level is refused
    // instead of being raised to it.
    if (before == nullptr || before->Next->Level != fmt::kTopLevel) return refused;
    Key32 top;
    if (!acc::TopLevelKeyOf(baseKey, top.bytes)) return {UserFileSave::Outcome::Failed, xiuling::Fault::NoMemory};
    const std::shared_ptr<const xiuling::SessionKeys> keys =
        xiuling::SessionKeys::FromLevelKey(fmt::kTopLevel, top.bytes, baseKey);
    const std::optional<SealedRecord> sealed = keys ? SealRecord(name, password, fmt::kTopLevel, *keys) : std::nullopt;
    if (!sealed) return refused;
    // Written with the one record replaced; only once written is it in force.
    TUserRecord& match = *before->Next;
    // Save writes the list as it stands, so the new seal has to be in the record during the write;
    // the old one is kept to put back if that fails. The base key does not change, so k0_ and its
    // wrap are written as they are.
    const SealedRecord old = match.Sealed;
    match.Sealed = *sealed;
    const UserFileSave saved = Save(k0_, wrappedBaseKey_, UserHead.Next.get());
    if (!saved.Written()) {
        match.Sealed = old;
        return saved;
    }
    // Ends whatever session there was; the next one needs a login.
    CurrentUser = HeadPtr();
    loginKeys_.reset();
    RevealSecrets();  // nobody's session: every password wiped from memory
    return saved;
}

UserFileSave TUserStore::MakeFirstAccount(const char* name, const char* password, const char* baseKey) {
    Secret<kKeyBytes> text;
    Key32 top, k0;
    char* chars = reinterpret_cast<char*>(text.bytes);
    // A null `baseKey` has a recovery key drawn; a given one is used as it is, provided it fits.
    // From here both are treated alike.
    const bool chosen = baseKey != nullptr ? CopyText(chars, kKeyBytes, baseKey) : xiuling::MakeRecoveryKey(chars);
    if (!chosen || !acc::TopLevelKeyOf(chars, top.bytes) || !acc::LevelKeyBelow(top.bytes, fmt::kTopLevel, 0, k0.bytes))
        return {UserFileSave::Outcome::Failed, xiuling::Fault::NoMemory};
    const std::shared_ptr<const xiuling::SessionKeys> keys =
        xiuling::SessionKeys::FromLevelKey(fmt::kTopLevel, top.bytes, chars);
    auto record = std::make_shared<TUserRecord>();
    std::uint8_t wrapped[kWrappedBaseKeyBytes];
    const std::optional<SealedRecord> sealed = keys ? SealRecord(name, password, fmt::kTopLevel, *keys) : std::nullopt;
    if (!sealed || !WrapBaseKey(chars, top.bytes, k0.bytes, wrapped) || !CopyText(record->Name, sizeof record->Name, name))
        return {UserFileSave::Outcome::Refused};
    record->Level = fmt::kTopLevel;
    record->Sealed = *sealed;
    // With `onlyNew` a file that is already there is kept and the answer is Exists. The store
    // takes over keys and record only after the write, so until then it is unchanged.
    const UserFileSave saved = Save(k0.bytes, wrapped, record.get(), true);
    if (!saved.Written()) return saved;
    std::memcpy(k0_, k0.bytes, sizeof k0_);
    std::memcpy(wrappedBaseKey_, wrapped, sizeof wrappedBaseKey_);
    haveKeys_ = true;
    readVersion_ = UserFileVersion::Version4;
    nobodyKeys_.reset();
    Tell().RowsCleared();
    ClearList();
    // The record enters the list without a password in clear, and nobody is logged in by this;
    // LogIn as this user reveals it together with the base key.
    Append(record);
    Tell().RowAdded(record);
    return saved;
}

std::optional<std::vector<std::uint8_t>> TUserStore::UpgradedUserFile() {
    // Version 3 needs no resealing: its records already lie in Sealed in version 4's shape, and
    // the wrapped base key is bound to version 3's magic in both. Nothing is written here; the
    // caller gets a plaintext with K0 in the clear.
    if (readVersion_ == UserFileVersion::Version3) return BuildUserFile(k0_, wrappedBaseKey_, UserHead.Next.get());
    if (readVersion_ != UserFileVersion::Older) return std::nullopt;
    Key32 top, k0;
    const char* baseKey = olderBaseKey_.text;
    if (!acc::TopLevelKeyOf(baseKey, top.bytes) || !acc::LevelKeyBelow(top.bytes, fmt::kTopLevel, 0, k0.bytes))
        return std::nullopt;
    const std::shared_ptr<const xiuling::SessionKeys> keys =
        xiuling::SessionKeys::FromLevelKey(fmt::kTopLevel, top.bytes, baseKey);
    if (!keys) return std::nullopt;
    std::vector<SealedRecord> resealed;
    for (const TUserRecord* r = UserHead.Next.get(); r != nullptr; r = r->Next.get()) {
        // The older file's passwords are in the clear in the list, and this is where they are
        // first sealed. The list itself stays as it was, so the new form takes effect once it has
        // been written and loaded.
        const std::optional<SealedRecord> sealed = SealRecord(r->Name, r->Password, r->Level, *keys);
        if (!sealed) return std::nullopt;
        resealed.push_back(*sealed);
    }
    std::uint8_t wrapped[kWrappedBaseKeyBytes];
    return PlaintextUnder(baseKey, top.bytes, k0.bytes, resealed, wrapped);
}

UserFileRead TUserStore::LoadUserFile() {
    Encode->Level = fmt::kTopLevel;
    std::memcpy(Encode->Key, userFileKey_, sizeof Encode->Key);
    Encode->Mode = xiuling::format::kMode;
    struct stat st {};
    const xiuling::UniqueFd fd(xiuling::OpenRegularFile(userFilePath_.c_str(), st));
    // errno is still that of the opening and must be read before another call can change it. From
    // here on the file is read through this descriptor, so a path that comes to name another file
    // makes no difference.
    if (!fd.Valid())
        return {UserFileRead::Outcome::Unread, errno == EINVAL ? xiuling::Fault::NotAFile : xiuling::Fault::System, errno};
    // Whoever else may write it could put in keys and accounts of their own.
    if (xiuling::OwnershipOf(st) != xiuling::Ownership::Private)
        return {UserFileRead::Outcome::NotPrivate, xiuling::Fault::None, 0, st};
    if (!Encode->LoadFromDescriptor(fd.Get()))
        return {UserFileRead::Outcome::Unread, Encode->LastFault(), Encode->LastErrno()};
    // Only the store writes at level 3 exactly: a file sealed at any other
    // level (anyone can seal at level 0) is no user file, whatever it holds.
    if (Encode->LoadedLevel() != fmt::kTopLevel) {
        Encode->Clear();
        return {UserFileRead::Outcome::Malformed};
    }
    if (!Encode->DiEncode2()) return {UserFileRead::Outcome::Unread, Encode->LastFault(), Encode->LastErrno()};
    // Copies what it keeps, so Encode can be cleared right after. Until the parse has succeeded
    // the list and the keys are untouched, and a failed load leaves the accounts that were there.
    std::optional<UserFileContent> content =
        ParseUserFile(reinterpret_cast<const std::uint8_t*>(Encode->Data), static_cast<std::size_t>(Encode->Size));
    Encode->Clear();  // the plaintext: gone as soon as it is parsed
    if (!content) return {UserFileRead::Outcome::Malformed};

    const bool older = content->version == UserFileVersion::Older;
    readVersion_ = content->version;
    haveKeys_ = !older;
    // Belonged to the K0 of the file loaded before.
    nobodyKeys_.reset();
    if (older) {
        // Kept apart from BaseKey, which a login or logout may change; UpgradedUserFile derives
        // its keys from this copy.
        std::memcpy(olderBaseKey_.text, content->baseKey, sizeof olderBaseKey_.text);  // its NUL in it: the parser saw to it
        SetBaseKey(content->baseKey);
    } else {
        std::memcpy(k0_, content->k0, sizeof k0_);
        std::memcpy(wrappedBaseKey_, content->wrappedBaseKey, sizeof wrappedBaseKey_);
    }
    Tell().RowsCleared();
    ClearList();  // a record still held by CurrentUser outlives this
    // Append takes its own share, so `content` still holds the records for the rows reported
    // below.
    for (TUserPtr& record : content->records) Append(record);
    // Comes after the list is filled and before the rows are told, so a listener that reads a
    // password from its row finds it there in a system user's session and empty in another.
    if (!older) RevealSecrets();
    for (const TUserPtr& record : content->records) Tell().RowAdded(record);
    UserFileRead read{older ? UserFileRead::Outcome::Older : UserFileRead::Outcome::Loaded};
    read.version = content->version;
    if (older) {
        // Shared with the caller and wiped by its destructor when the last holder lets go.
        auto key = std::make_shared<BaseKeyText>();
        std::memcpy(key->text, content->baseKey, sizeof key->text);
        read.olderBaseKey = std::move(key);
    }
    return read;
}
