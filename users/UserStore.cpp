#include "UserStore.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "Stream.h"
#include "UniqueFd.h"

char BaseKey[kKeyBytes] = {};

bool SetBaseKey(const char* text) { return CopyText(BaseKey, sizeof BaseKey, text); }

namespace {

constexpr std::size_t kOffPassword = 20;
constexpr std::size_t kOffLevel = 40;

bool HasNul(const std::uint8_t* p, std::size_t n) { return std::memchr(p, '\0', n) != nullptr; }

}  // namespace

TUserRecord::~TUserRecord() {
    OPENSSL_cleanse(Name, sizeof Name);
    OPENSSL_cleanse(Password, sizeof Password);
}

const char* LevelName(int level) {
    switch (level) {
        case 0: return "普通用户";
        case 1: return "中级用户";
        case 2: return "高级用户";
        case 3: return "系统用户";
        default: return "";
    }
}

std::optional<UserFileContent> ParseUserFile(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < kUserFileHeader || (size - kUserFileHeader) % kUserRecordBytes != 0) return {};
    if (!HasNul(data, kUserFileHeader)) return {};
    UserFileContent content;
    std::memcpy(content.baseKey, data, kUserFileHeader);
    for (std::size_t at = kUserFileHeader; at < size; at += kUserRecordBytes) {
        const std::uint8_t* r = data + at;
        if (!HasNul(r, sizeof TUserRecord::Name) || !HasNul(r + kOffPassword, sizeof TUserRecord::Password)) return {};
        auto record = std::make_shared<TUserRecord>();
        std::memcpy(record->Name, r, sizeof record->Name);
        std::memcpy(record->Password, r + kOffPassword, sizeof record->Password);
        record->Level = static_cast<std::int8_t>(r[kOffLevel]);
        content.records.push_back(std::move(record));
    }
    return content;
}

std::vector<std::uint8_t> BuildUserFile(const char* baseKey, const TUserRecord* first) {
    std::size_t count = 0;
    for (const TUserRecord* r = first; r != nullptr; r = r->Next.get()) ++count;
    std::vector<std::uint8_t> out(kUserFileHeader + kUserRecordBytes * count, 0);
    // Every text here is NUL-terminated within its field, so each copy fits.
    CopyText(reinterpret_cast<char*>(out.data()), kKeyBytes, baseKey);
    std::uint8_t* at = out.data() + kUserFileHeader;
    for (const TUserRecord* r = first; r != nullptr; r = r->Next.get(), at += kUserRecordBytes) {
        CopyText(reinterpret_cast<char*>(at), sizeof r->Name, r->Name);
        CopyText(reinterpret_cast<char*>(at + kOffPassword), sizeof r->Password, r->Password);
        at[kOffLevel] = static_cast<std::uint8_t>(r->Level);
    }
    return out;
}

TUserStore::TUserStore(std::string userFilePath)
    : Encode(std::make_unique<TEncode>()), userFilePath_(std::move(userFilePath)) {}

TUserStore::~TUserStore() { ClearList(); }

TUserPtr TUserStore::HeadPtr() { return TUserPtr(TUserPtr(), &UserHead); }  // refers, never owns

void TUserStore::ResetUsers() {
    ClearList();  // also the count and the tail
    CurrentUser = HeadPtr();
    UserHead.Level = 0;
    std::memset(UserHead.Name, 0, sizeof UserHead.Name);
    std::memset(UserHead.Password, 0, sizeof UserHead.Password);
    CopyText(UserFileKey, sizeof UserFileKey, BaseKey);
}

void TUserStore::WipeSecrets() {
    for (TUserRecord* r = UserHead.Next.get(); r != nullptr; r = r->Next.get()) {
        OPENSSL_cleanse(r->Name, sizeof r->Name);
        OPENSSL_cleanse(r->Password, sizeof r->Password);
    }
    OnRowsCleared();
    ClearList();
    CurrentUser = HeadPtr();
    OPENSSL_cleanse(BaseKey, sizeof BaseKey);
    OPENSSL_cleanse(UserFileKey, sizeof UserFileKey);
    keys_.reset();
    Encode->Clear();
    OPENSSL_cleanse(Encode->Key, sizeof Encode->Key);
    xiuling::ForgetKeysOfThisRun();
}

// Unchained one by one: a long list released at once would recurse through its links.
void TUserStore::ClearList() {
    TUserPtr next = std::move(UserHead.Next);
    while (next) next = std::move(next->Next);
    UserTail = HeadPtr();
    UserCount = 0;
}

TUserRecord* TUserStore::FindUser(const char* name, const char* password, bool checkPassword) {
    for (TUserRecord* r = &UserHead; r->Next; r = r->Next.get()) {
        const TUserRecord& candidate = *r->Next;
        if (std::strcmp(candidate.Name, name) == 0 && (!checkPassword || std::strcmp(candidate.Password, password) == 0))
            return r;
    }
    return nullptr;
}

TUserPtr TUserStore::OwnerOf(TUserRecord* record) {
    for (TUserRecord* r = &UserHead; r->Next; r = r->Next.get())
        if (r->Next.get() == record) return r->Next;
    return HeadPtr();
}

void TUserStore::Append(TUserPtr record) {
    record->Next.reset();
    UserTail->Next = record;
    UserTail = std::move(record);
    ++UserCount;
}

bool TUserStore::AddUser(const char* name, const char* password, std::int8_t level) {
    if (FindUser(name, "", false) != nullptr) {
        OnNameTaken();
        return false;
    }
    auto record = std::make_shared<TUserRecord>();
    if (!CopyText(record->Name, sizeof record->Name, name) || !CopyText(record->Password, sizeof record->Password, password))
        return false;
    record->Level = level;
    Append(record);
    const UserFileSave saved = SaveUserFile();
    OnRowAdded(record);
    if (saved.Failed()) OnSaveFailed(saved);
    return true;
}

void TUserStore::ModifyUser(const char* name, const char* password, std::int8_t level) {
    TUserRecord* before = FindUser(name, "", false);
    if (before == nullptr) return;
    TUserRecord& match = *before->Next;
    if (!CopyText(match.Password, sizeof match.Password, password)) return;
    match.Level = level;
    SaveAndTell();
}

void TUserStore::Unlink(TUserRecord* before) {
    TUserPtr match = before->Next;
    if (CurrentUser == match) CurrentUser = HeadPtr();
    before->Next = std::move(match->Next);
    if (!before->Next) UserTail = OwnerOf(before);
    --UserCount;
    SaveAndTell();
}

void TUserStore::SaveAndTell() {
    if (const UserFileSave saved = SaveUserFile(); saved.Failed()) OnSaveFailed(saved);
}

void TUserStore::DeleteUser(const char* name) {
    if (TUserRecord* before = FindUser(name, "", false)) Unlink(before);
}

void TUserStore::DeleteRecord(const TUserRecord* record) {
    for (TUserRecord* r = &UserHead; r->Next; r = r->Next.get())
        if (r->Next.get() == record) return Unlink(r);
}

std::shared_ptr<const xiuling::SessionKeys> TUserStore::Keys() {
    const std::int64_t level = CurrentUser->Level;
    if (!keys_ || keys_->Level() != level || std::strcmp(keys_->BaseKeyText(), BaseKey) != 0)
        keys_ = xiuling::SessionKeys::FromBaseKey(BaseKey, level);
    return keys_;
}

UserFileSave TUserStore::SaveUserFile() {
    if (UserCount == 0) return {UserFileSave::Outcome::Empty};
    std::vector<std::uint8_t> plain = BuildUserFile(BaseKey, UserHead.Next.get());
    Encode->Level = kSystemLevel;
    Encode->Mode = xiuling::format::kMode;
    std::memcpy(Encode->Key, UserFileKey, sizeof Encode->Key);
    Encode->SetCheckTop();
    const bool saved = Encode->RunEnCodeTo(reinterpret_cast<const char*>(plain.data()),
                                           static_cast<std::int64_t>(plain.size()), kUserFileCost) &&
                       Encode->SaveToFile(userFilePath_.c_str(), 0600);  // every password: its owner's alone from the start
    OPENSSL_cleanse(plain.data(), plain.size());                         // it holds every password
    if (saved) return {};
    return {UserFileSave::Outcome::Failed, Encode->LastFault(), Encode->LastErrno()};
}

UserFileRead TUserStore::LoadUserFile() {
    Encode->Level = kSystemLevel;
    std::memcpy(Encode->Key, UserFileKey, sizeof Encode->Key);
    Encode->Mode = xiuling::format::kMode;
    struct stat st {};
    const xiuling::UniqueFd fd(xiuling::OpenRegularFile(userFilePath_.c_str(), st));
    if (!fd.Valid())
        return {UserFileRead::Outcome::Unread, errno == EINVAL ? TEncode::Fault::NotAFile : TEncode::Fault::System, errno};
    // Whoever else may write it could put in a base key they know.
    if (xiuling::OwnershipOf(st) != xiuling::Ownership::Private)
        return {UserFileRead::Outcome::NotPrivate, TEncode::Fault::None, 0, st};
    if (!Encode->LoadFromDescriptor(fd.Get()))
        return {UserFileRead::Outcome::Unread, Encode->LastFault(), Encode->LastErrno()};
    // Only the store writes at level 3 exactly: a file sealed at any other
    // level (anyone can seal at level 0) is no user file, whatever it holds.
    if (Encode->LoadedLevel() != kSystemLevel) {
        Encode->Clear();
        return {UserFileRead::Outcome::Malformed};
    }
    if (!Encode->DiEncode2()) return {UserFileRead::Outcome::Unread, Encode->LastFault(), Encode->LastErrno()};
    std::optional<UserFileContent> content =
        ParseUserFile(reinterpret_cast<const std::uint8_t*>(Encode->Data), static_cast<std::size_t>(Encode->Size));
    Encode->Clear();  // the plaintext holds every password: gone as soon as it is parsed
    if (!content) return {UserFileRead::Outcome::Malformed};

    SetBaseKey(content->baseKey);  // it holds its NUL: the parser saw to it
    OnRowsCleared();
    ClearList();  // a record still held by CurrentUser outlives this
    for (TUserPtr& record : content->records) {
        Append(record);
        OnRowAdded(record);
    }
    OPENSSL_cleanse(content->baseKey, sizeof content->baseKey);
    return {};
}
