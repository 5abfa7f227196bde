#include "Installation.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "AtomicFile.h"
#include "Errors.h"
#include "FileIo.h"
#include "FixedText.h"
#include "InstallationFolder.h"
#include "InstallationTesting.h"
#include "Random.h"
#include "Secret.h"
#include "SettingsFile.h"
#include "Startup.h"
#include "TEncode.h"
#include "UserStore.h"

namespace {

// An upgrade stages the new settings, the new user file and a copy of the
// old settings' key under these names, then renames the first two into place,
// settings first. Between the two renames the settings in place do not open
// the user file in place: whatever stopped the upgrade there, the next start
// puts the staged user file in place, or else the old settings back. Nothing
// staged is removed while the pair in place does not hold together.
constexpr char kStagedSettings[] = ".xiuling.ini.new";
constexpr char kStagedUsers[] = ".User.db.new";
constexpr char kOldSettings[] = ".xiuling.ini.old";

// How long a program waits for another one preparing or upgrading the same folder.
constexpr auto kLockPatience = std::chrono::seconds(10);

const char kXiulingHome[] = "XIULING_HOME";

int (*gHook)(int) = nullptr;
int gCalls = 0;
// 0, or the errno a test makes the next operation fail with.
int Injected() { return gHook != nullptr ? gHook(++gCalls) : 0; }

bool Present(int dirFd, const char* name) {
    struct stat st {};
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Uniform choices from an alphabet; empty without randomness.
QByteArray RandomText(const char* alphabet, int length) {
    std::vector<int> picks(static_cast<std::size_t>(length));
    if (!xiuling::RandomChoices(picks.data(), picks.size(), static_cast<int>(std::strlen(alphabet)))) return {};
    QByteArray out;
    for (const int pick : picks) out.append(alphabet[pick]);
    xiuling::Wipe(picks);
    return out;
}

QByteArray RandomDefaultBaseKey() {
    return RandomText("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 39);
}

// Gives the staged `staged` the name `name`, in place of what has it, durably.
int MoveIntoPlace(int dirFd, const char* staged, const char* name) {
    if (int err = Injected()) return err;
    if (renameat(dirFd, staged, dirFd, name) != 0) return errno;
    fsync(dirFd);
    return 0;
}

void Remove(int dirFd, const char* name) {
    if (Injected() == 0) unlinkat(dirFd, name, 0);
}

// The DefaultBaseKey of a settings file in the folder, read as the program
// reads one (a regular file of at most a few KiB); nothing when there is none.
std::optional<QByteArray> KeyOf(int dirFd, const char* name) {
    const xiuling::UniqueFd fd(openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    struct stat st {};
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    QByteArray text(Installation::kSettingsMaxBytes + 1, '\0');
    const std::int64_t got = xiuling::ReadUpTo(fd.Get(), text.data(), static_cast<std::uint64_t>(text.size()));
    if (got < 0 || got > Installation::kSettingsMaxBytes) return std::nullopt;
    text.truncate(static_cast<qsizetype>(got));
    const std::optional<QByteArray> key = ParseSettings(text).key;
    if (!key || !Installation::ValidBaseKey(*key)) return std::nullopt;
    return key;
}

// Whether `key` opens the user file `name` of the folder as the store opens it.
bool Opens(int dirFd, const char* name, const std::optional<QByteArray>& key) {
    if (!key) return false;
    const xiuling::UniqueFd fd(openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!fd.Valid()) return false;
    TEncode opener;
    opener.Mode = xiuling::format::kMode;
    opener.Level = xiuling::kTopLevel;
    if (!CopyText(opener.Key, sizeof opener.Key, key->constData())) return false;
    const bool opened =
        opener.LoadFromDescriptor(fd.Get()) && opener.LoadedLevel() == xiuling::kTopLevel && opener.DiEncode2();
    opener.Clear();
    return opened;
}

// Finishes or undoes what a stopped upgrade left: 0 or the errno; `finished`
// tells that it put the staged user file in place. Under the lock.
int Recover(int dirFd, bool* finished = nullptr) {
    if (!Present(dirFd, kStagedUsers) && !Present(dirFd, kStagedSettings) && !Present(dirFd, kOldSettings)) return 0;
    const std::optional<QByteArray> key = KeyOf(dirFd, Installation::kSettingsName);
    const bool holds = Present(dirFd, Installation::kUserFileName) ? Opens(dirFd, Installation::kUserFileName, key)
                                                                   : !Present(dirFd, kStagedUsers);
    if (!holds) {
        // Stopped between the renames: forward where the staged user file fits the settings, else back.
        int err = ENOENT;
        if (Opens(dirFd, kStagedUsers, key)) err = MoveIntoPlace(dirFd, kStagedUsers, Installation::kUserFileName);
        if (err == 0 && finished != nullptr) *finished = true;
        if (err != 0 && Opens(dirFd, Installation::kUserFileName, KeyOf(dirFd, kOldSettings)))
            err = MoveIntoPlace(dirFd, kOldSettings, Installation::kSettingsName);
        if (err != 0) return err;  // both pairs left on the disk for the next try
    }
    // The pair in place holds together: what is staged beside it is done with.
    for (const char* staged : {kStagedUsers, kStagedSettings, kOldSettings})
        if (unlinkat(dirFd, staged, 0) != 0 && errno != ENOENT) return errno;
    fsync(dirFd);
    return 0;
}

// Waits until the folder's settings are there with nothing staged beside them
// (made by another program, or long ago) or its lock is ours: true when
// locked, false when ready. With `always`, waits for the lock whatever.
std::optional<bool> AwaitReadyOrLock(int dirFd, const QString& folder, bool always, QString* error) {
    const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
    for (;;) {
        if (!always && Present(dirFd, Installation::kSettingsName) && !Present(dirFd, kStagedUsers)) return false;
        if (flock(dirFd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *error = QStringLiteral("无法锁定安装目录 %1：%2").arg(ShownPath(folder), SystemErrorText(errno));
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            *error = QStringLiteral("安装目录 %1 一直被另一个程序锁定（可能是一个打开的窗口），无法准备：请稍后重试")
                         .arg(ShownPath(folder));
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Makes the settings the folder lacks, under its lock, after finishing what a
// killed upgrade left. `prepared` tells whether new settings were made.
std::optional<Installation> PrepareLocked(int dirFd, const QString& folder, bool* prepared, QString* error) {
    Installation inst;
    inst.folder = folder;
    // A stopped upgrade beside settings is the start's to finish (UpgradeIfOlder), which tells the person.
    if (Present(dirFd, Installation::kSettingsName)) return Installation::Load(folder, error);
    if (int err = Recover(dirFd)) {
        *error = QStringLiteral("无法完成安装目录 %1 的升级：%2").arg(ShownPath(folder), SystemErrorText(err));
        return std::nullopt;
    }
    if (Present(dirFd, Installation::kSettingsName)) return Installation::Load(folder, error);
    if (Present(dirFd, Installation::kUserFileName)) {
        // A new key could never read this User.db; leave the decision to a person.
        *error = QStringLiteral("%1 已存在，但没有设置文件 %2：请恢复设置文件，或移走 User.db 后重试")
                     .arg(ShownPath(inst.UserFilePath()), ShownPath(inst.SettingsPath()));
        return std::nullopt;
    }
    inst.defaultBaseKey = RandomDefaultBaseKey();
    // No randomness to be had: better no installation than one with an empty key.
    if (!Installation::ValidBaseKey(inst.defaultBaseKey)) {
        *error = QStringLiteral("无法生成随机的密钥");
        return std::nullopt;
    }
    if (int err = WriteSettings(inst, inst.SettingsPath())) {
        *error = QStringLiteral("无法写入设置文件 %1：%2").arg(ShownPath(inst.SettingsPath()), SystemErrorText(err));
        return std::nullopt;
    }
    fsync(dirFd);
    if (prepared != nullptr) *prepared = true;
    return inst;
}

// A user file of version 3 becomes one of version 4 where it is, the settings
// untouched: one write through the one writer, so that a kill or a failure
// leaves the old file or the new one, and nothing beside it. Nothing to tell:
// every account and every file works as before. A version 3 file is read as
// well as a new one, so where it cannot be written (a read-only installation)
// the program works on with it, and the next change of the accounts writes it.
std::optional<QString> UpgradeVersion3(TUserStore& store, const Installation& inst) {
    std::optional<std::vector<std::uint8_t>> plain = store.UpgradedUserFile();
    if (plain && Injected() == 0)
        store.SealUserFile(*plain, inst.defaultBaseKey.constData(), QFile::encodeName(inst.UserFilePath()).constData());
    if (plain) xiuling::Wipe(*plain);
    return QString();
}

}  // namespace

void SetPreparationHookForTesting(int (*hook)(int call)) {
    gHook = hook;
    gCalls = 0;
}

std::optional<Installation> Installation::Prepare(const QString& folder, QString* error) {
    const xiuling::UniqueFd dir = OpenTrustedFolder(folder, error);
    if (dir.Get() < 0) return std::nullopt;
    const std::optional<bool> locked = AwaitReadyOrLock(dir.Get(), folder, false, error);
    if (!locked) return std::nullopt;
    return *locked ? PrepareLocked(dir.Get(), folder, nullptr, error) : Load(folder, error);
}

std::optional<QString> Installation::FindOrPrepare(QString* error, bool* prepared) {
    if (prepared != nullptr) *prepared = false;
    std::optional<QString> folder;
    if (const char* explicitHome = std::getenv(kXiulingHome); explicitHome != nullptr && *explicitHome != '\0') {
        folder = FolderName(QByteArray(explicitHome), error);
    } else {
        const std::optional<QString> program = ProgramFolder(error);
        if (!program) return std::nullopt;
        const char* dataHome = std::getenv("XDG_DATA_HOME");
        const char* home = std::getenv("HOME");
        if (QFile::exists(QDir(*program).filePath(QString::fromLatin1(kSettingsName))))
            folder = program;
        else if (dataHome != nullptr && dataHome[0] == '/')  // the base directory spec ignores a relative one
            folder = FolderName(QByteArray(dataHome) + "/xiuling", error);
        else if (home != nullptr && home[0] == '/')
            folder = FolderName(QByteArray(home) + "/.local/share/xiuling", error);
        else
            *error = QStringLiteral("找不到用户的数据目录：HOME 未设置");
    }
    if (!folder) return std::nullopt;
    *folder = QDir(*folder).absolutePath();  // a relative XIULING_HOME means the working folder's

    if (int err = MakeFolder(*folder)) {
        *error = QStringLiteral("无法创建数据目录 %1：%2").arg(ShownPath(*folder), SystemErrorText(err));
        return std::nullopt;
    }
    const xiuling::UniqueFd dir = OpenTrustedFolder(*folder, error);
    if (dir.Get() < 0) return std::nullopt;
    const std::optional<bool> locked = AwaitReadyOrLock(dir.Get(), *folder, false, error);
    if (!locked) return std::nullopt;
    if (*locked && !PrepareLocked(dir.Get(), *folder, prepared, error)) return std::nullopt;
    return folder;
}

std::optional<QString> Installation::UpgradeIfOlder(const QString& folder, QString* error) {
    const xiuling::UniqueFd dir = OpenTrustedFolder(folder, error);
    if (dir.Get() < 0) return std::nullopt;
    // Most starts find nothing to do, and need no lock to see it; a pair left staged is finished first.
    std::optional<Installation> inst;
    if (!Present(dir.Get(), kStagedUsers) && !Present(dir.Get(), kOldSettings) && !Present(dir.Get(), kStagedSettings)) {
        if (!(inst = Load(folder, error))) return std::nullopt;
        TUserStore store = Startup::StoreFor(*inst);
        const UserFileRead read = Startup::ReadUserFile(store);
        if (!inst->oldAdminPassword && read.version == UserFileVersion::Version4) return std::nullopt;
    }
    if (!AwaitReadyOrLock(dir.Get(), folder, true, error)) return std::nullopt;
    const auto refused = [&](const QString& what, int err) -> std::optional<QString> {
        *error = QStringLiteral("无法升级安装目录 %1：%2：%3").arg(ShownPath(folder), what, SystemErrorText(err));
        return std::nullopt;
    };
    // Whatever failed, the pair in place is made whole again (or both are left for the next start), never a mix.
    QStringList told;
    const auto failed = [&](const QString& what, int err) -> std::optional<QString> {
        bool finished = false;
        if (Recover(dir.Get(), &finished) != 0)
            return refused(
                what + QStringLiteral("（原来的和新的设置文件、用户文件都还在，下次启动时会完成或撤销这次升级）"), err);
        if (finished) return told.join(QString());  // a second try put it in place
        return refused(what + QStringLiteral("（安装目录保持升级前的样子）"), err);
    };
    const bool stopped = Present(dir.Get(), kOldSettings);  // a run stopped once it staged a user file
    if (int err = Recover(dir.Get()))
        return refused(QStringLiteral("无法完成或撤销上次的升级（原来的和新的文件都还在，未作改动）"), err);
    // Another program may have done it meanwhile.
    if (!(inst = Load(folder, error))) return std::nullopt;
    TUserStore store = Startup::StoreFor(*inst);
    const UserFileRead read = Startup::ReadUserFile(store);
    const bool olderUsers = read.outcome == UserFileRead::Outcome::Older;
    if (stopped && !olderUsers && read.Loaded())  // its new pair is in place: what it never got to say
        return QStringLiteral(
                   "用户文件 %1 已升级为新格式（上次的升级在完成前停止了）。原来的口令和基础数，任何能读取设置文件 %2 "
                   "的人都能从旧的用户文件中解出：请修改所有账户的口令。")
            .arg(ShownPath(inst->UserFilePath()), ShownPath(inst->SettingsPath()));
    const bool version3 = read.Loaded() && read.version == UserFileVersion::Version3;
    if (version3 && !inst->oldAdminPassword) return UpgradeVersion3(store, *inst);
    if (!inst->oldAdminPassword && !olderUsers && !version3) return std::nullopt;

    Installation next = *inst;
    next.oldAdminPassword = false;
    std::optional<std::vector<std::uint8_t>> plain;
    if (olderUsers) {
        const bool keyWasDefault = std::strcmp(read.olderBaseKey->text, inst->defaultBaseKey.constData()) == 0;
        if (keyWasDefault) next.defaultBaseKey = RandomDefaultBaseKey();
        plain = store.UpgradedUserFile();
        if (!plain || !ValidBaseKey(next.defaultBaseKey)) return failed(QStringLiteral("无法生成新的密钥"), ENOMEM);
        told << QStringLiteral(
                    "已把用户文件 %1 升级为新格式：各级别的密钥只能用相应账户的口令取得，口令和基础数不再以明文保存。")
                    .arg(ShownPath(inst->UserFilePath()));
        told << QStringLiteral(
                    "原来的口令和基础数，任何能读取设置文件 %1 的人都能从旧的用户文件中解出：请修改所有账户的口令。")
                    .arg(ShownPath(inst->SettingsPath()));
        if (keyWasDefault)
            told << QStringLiteral(
                "基础数原与设置文件中的 DefaultBaseKey 相同：基础数保持不变（以前加密的文件照常可以解密），"
                "设置文件已换用新的 DefaultBaseKey；系统用户可在“用户管理”中设定新的基础数。");
    } else if (version3) {
        plain = store.UpgradedUserFile();
        if (!plain) return failed(QStringLiteral("无法生成新的密钥"), ENOMEM);
    }
    if (inst->oldAdminPassword)
        told << QStringLiteral("设置文件 %1 中以明文保存的 AdminPassword "
                               "已删除：任何读得到设置文件的人都可能知道它，请修改 Admin 的口令。")
                    .arg(ShownPath(inst->SettingsPath()));

    const QDir at(folder);
    const QString settingsFailed = QStringLiteral("无法写入设置文件 %1").arg(ShownPath(inst->SettingsPath()));
    const QString usersFailed = QStringLiteral("无法写入用户文件 %1").arg(ShownPath(inst->UserFilePath()));
    int err = Injected();
    if (err == 0) err = WriteSettings(next, at.filePath(QString::fromLatin1(kStagedSettings)));
    if (err != 0) return failed(settingsFailed, err);
    if (plain) {
        err = Injected();
        if (err == 0)
            err = store.SealUserFile(*plain, next.defaultBaseKey.constData(),
                                     QFile::encodeName(at.filePath(QString::fromLatin1(kStagedUsers))).constData());
        xiuling::Wipe(*plain);
        if (err != 0) return failed(usersFailed, err);
        // The old key, for the next start to go back to should the user file not take its place.
        err = Injected();
        if (err == 0) err = WriteSettings(*inst, at.filePath(QString::fromLatin1(kOldSettings)));
        if (err != 0) return failed(settingsFailed, err);
    }
    if (int moved = MoveIntoPlace(dir.Get(), kStagedSettings, kSettingsName)) return failed(settingsFailed, moved);
    if (plain) {
        if (int moved = MoveIntoPlace(dir.Get(), kStagedUsers, kUserFileName)) return failed(usersFailed, moved);
        Remove(dir.Get(), kOldSettings);  // left behind, the next start removes it
    }
    return told.join(QString());
}
