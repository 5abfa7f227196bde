#include "Installation.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "AtomicFile.h"
#include "Errors.h"
#include "InstallationFolder.h"
#include "InstallationTesting.h"
#include "SettingsFile.h"
#include "UserStore.h"

namespace {

// An upgrade writes the settings, then the user file, under these names, and
// then renames them into place in the same order. A staged user file
// therefore means a complete pair, which an upgrade that was killed leaves for
// the next start to finish; a staged settings file alone is thrown away.
constexpr char kStagedSettings[] = ".xiuling.ini.new";
constexpr char kStagedUsers[] = ".User.db.new";

// How long a program waits for another one preparing or upgrading the same folder.
constexpr auto kLockPatience = std::chrono::seconds(10);

const char kXiulingHome[] = "XIULING_HOME";

void (*gStepHook)(int) = nullptr;
void Step(int step) {
    if (gStepHook != nullptr) gStepHook(step);
}

bool Present(int dirFd, const char* name) {
    struct stat st {};
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Uniform choices from an alphabet, rejecting the bytes that would bias them; empty without randomness.
QByteArray RandomText(const char* alphabet, int length) {
    const int n = static_cast<int>(std::strlen(alphabet));
    const int limit = 256 - 256 % n;
    QByteArray out;
    while (out.size() < length) {
        unsigned char byte = 0;
        if (RAND_bytes(&byte, 1) != 1) return {};
        if (byte < limit) out.append(alphabet[byte % n]);
    }
    return out;
}

QByteArray RandomDefaultBaseKey() {
    return RandomText("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 39);
}

// Gives the staged `staged` the name `name`, in place of what has it, durably.
int MoveIntoPlace(int dirFd, const char* staged, const char* name) {
    if (renameat(dirFd, staged, dirFd, name) != 0) return errno;
    fsync(dirFd);
    return 0;
}

// Finishes or throws away what a killed upgrade left: 0 or the errno. Under the lock.
int Recover(int dirFd) {
    if (Present(dirFd, kStagedUsers)) {  // a complete pair: the settings first, the user file keyed by them
        if (Present(dirFd, kStagedSettings))
            if (int err = MoveIntoPlace(dirFd, kStagedSettings, Installation::kSettingsName)) return err;
        return MoveIntoPlace(dirFd, kStagedUsers, Installation::kUserFileName);
    }
    if (unlinkat(dirFd, kStagedSettings, 0) != 0 && errno != ENOENT) return errno;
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

// A user file read as the program reads it at start: under the settings' key.
struct ReadStore : TUserStore {
    explicit ReadStore(const Installation& inst) : TUserStore(QFile::encodeName(inst.UserFilePath()).toStdString()) {
        SetBaseKey(inst.defaultBaseKey.constData());
        ResetUsers();
        read = LoadUserFile();
    }
    UserFileRead read;
};

}  // namespace

void SetPreparationStepHookForTesting(void (*hook)(int step)) { gStepHook = hook; }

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
    if (!Present(dir.Get(), kStagedUsers)) {
        if (!(inst = Load(folder, error))) return std::nullopt;
        if (!inst->oldAdminPassword && ReadStore(*inst).read.outcome != UserFileRead::Outcome::Older)
            return std::nullopt;
    }
    if (!AwaitReadyOrLock(dir.Get(), folder, true, error)) return std::nullopt;
    const auto failed = [&](const QString& what, int err) -> std::optional<QString> {
        unlinkat(dir.Get(), kStagedUsers, 0);
        unlinkat(dir.Get(), kStagedSettings, 0);
        *error = QStringLiteral("无法升级安装目录 %1：%2：%3").arg(ShownPath(folder), what, SystemErrorText(err));
        return std::nullopt;
    };
    if (int err = Recover(dir.Get())) return failed(QStringLiteral("无法完成上次的升级"), err);
    // Another program may have done it meanwhile.
    if (!(inst = Load(folder, error))) return std::nullopt;
    ReadStore store(*inst);
    const bool olderUsers = store.read.outcome == UserFileRead::Outcome::Older;
    if (!inst->oldAdminPassword && !olderUsers) return std::nullopt;

    Installation next = *inst;
    next.oldAdminPassword = false;
    QStringList told;
    std::optional<std::vector<std::uint8_t>> plain;
    if (olderUsers) {
        const bool keyWasDefault = std::strcmp(BaseKey, inst->defaultBaseKey.constData()) == 0;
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
    }
    if (inst->oldAdminPassword)
        told << QStringLiteral("设置文件 %1 中以明文保存的 AdminPassword "
                               "已删除：任何读得到设置文件的人都可能知道它，请修改 Admin 的口令。")
                    .arg(ShownPath(inst->SettingsPath()));

    const QDir at(folder);
    if (int err = WriteSettings(next, at.filePath(QString::fromLatin1(kStagedSettings))))
        return failed(QStringLiteral("无法写入设置文件 %1").arg(ShownPath(inst->SettingsPath())), err);
    Step(1);
    if (plain) {
        const int err = store.SealUserFile(*plain, next.defaultBaseKey.constData(),
                                           QFile::encodeName(at.filePath(QString::fromLatin1(kStagedUsers))).constData());
        OPENSSL_cleanse(plain->data(), plain->size());
        if (err != 0) return failed(QStringLiteral("无法写入用户文件 %1").arg(ShownPath(inst->UserFilePath())), err);
        Step(2);
    }
    if (int err = MoveIntoPlace(dir.Get(), kStagedSettings, kSettingsName))
        return failed(QStringLiteral("无法写入设置文件 %1").arg(ShownPath(inst->SettingsPath())), err);
    Step(3);
    if (plain) {
        if (int err = MoveIntoPlace(dir.Get(), kStagedUsers, kUserFileName))
            return failed(QStringLiteral("无法写入用户文件 %1").arg(ShownPath(inst->UserFilePath())), err);
        Step(4);
    }
    return told.join(QString());
}
