#include "Installation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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

// A preparation writes the settings, then the user file, under these names,
// and then renames them into place in the same order. A staged user file
// therefore means a complete pair, which a preparation that was killed leaves
// for the next one to finish; a staged settings file alone is thrown away.
constexpr char kStagedSettings[] = ".xiuling.ini.new";
constexpr char kStagedUsers[] = ".User.db.new";

// How long a program waits for another one preparing the same folder.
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

// Writes a user file holding Admin alone, keyed by the settings' key: 0 or the errno.
int WriteFirstUserFile(const Installation& inst, const QString& path) {
    struct Store : TUserStore {
        using TUserStore::TUserStore;
        void OnSaveFailed(const UserFileSave& save) override { failed = save; }
        std::optional<UserFileSave> failed;
    };
    CopyText(BaseKey, sizeof BaseKey, inst.defaultBaseKey.constData());
    Store store(QFile::encodeName(path).toStdString());
    store.ResetUsers();
    if (!store.AddUser("Admin", inst.adminPassword.toUtf8().constData(), kSystemLevel)) return EINVAL;
    if (!store.failed) return 0;
    return store.failed->fault == TEncode::Fault::System ? store.failed->error : EIO;
}

// Finishes or throws away what a killed preparation left: 0 or the errno, and
// `finished` set when it put a user file in place. Under the lock.
int Recover(int dirFd, bool& finished) {
    finished = false;
    if (Present(dirFd, kStagedUsers)) {
        // A complete pair; the settings go first, and the user file is keyed by them.
        if (Present(dirFd, kStagedSettings) && !Present(dirFd, Installation::kSettingsName) &&
            !Present(dirFd, Installation::kUserFileName))
            if (int err = xiuling::MoveIntoPlaceIfAbsent(dirFd, kStagedSettings, Installation::kSettingsName))
                return err;
        if (Present(dirFd, Installation::kSettingsName) && !Present(dirFd, Installation::kUserFileName)) {
            if (int err = xiuling::MoveIntoPlaceIfAbsent(dirFd, kStagedUsers, Installation::kUserFileName)) return err;
            finished = true;
        }
    }
    for (const char* staged : {kStagedSettings, kStagedUsers})
        if (unlinkat(dirFd, staged, 0) != 0 && errno != ENOENT) return errno;
    return 0;
}

// Waits until the folder holds both files (made by another program, or long
// ago) or its lock is ours: true when locked, false when both are there.
std::optional<bool> AwaitPairOrLock(int dirFd, const QString& folder, QString* error) {
    const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
    for (;;) {
        if (Present(dirFd, Installation::kSettingsName) && Present(dirFd, Installation::kUserFileName)) return false;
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

enum class Purpose { FirstUse, Setup };

// Makes what the folder lacks, under its lock. A first use prepares only a
// folder holding neither file; the setup tool also makes a user file for
// settings that lack one. `prepared` tells whether a new pair was made.
std::optional<Installation> PrepareLocked(int dirFd, const QString& folder, Purpose purpose, bool* prepared, QString* error) {
    Installation inst;
    inst.folder = folder;
    const auto failed = [&](const QString& what, int err) {
        *error = QStringLiteral("%1：%2").arg(what, SystemErrorText(err));
        return std::nullopt;
    };
    bool finished = false;
    if (int err = Recover(dirFd, finished))
        return failed(QStringLiteral("无法完成安装目录 %1 的准备").arg(ShownPath(folder)), err);
    // A preparation killed before it could tell of the pair it made: this run tells instead.
    if (finished && prepared != nullptr) *prepared = true;
    const bool haveSettings = Present(dirFd, Installation::kSettingsName);
    const bool haveUsers = Present(dirFd, Installation::kUserFileName);
    if (!haveSettings && haveUsers) {
        // A new key could never read this User.db; leave the decision to a person.
        *error = QStringLiteral("%1 已存在，但没有设置文件 %2：请恢复设置文件，或移走 User.db 后重试")
                     .arg(ShownPath(inst.UserFilePath()), ShownPath(inst.SettingsPath()));
        return std::nullopt;
    }
    if (haveSettings) {
        const std::optional<Installation> loaded = Installation::Load(folder, error);
        if (!loaded) return std::nullopt;
        inst = *loaded;
        // The caller reads the user file, or says why it cannot.
        if (haveUsers || purpose == Purpose::FirstUse) return inst;
    } else {
        inst.defaultBaseKey = RandomText("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 39);
    }
    const bool newPassword = inst.adminPassword.isEmpty();
    if (newPassword) inst.adminPassword = QString::fromLatin1(RandomText("0123456789", 3));
    // No randomness to be had: better no installation than one with an empty key or password.
    if (!Installation::ValidBaseKey(inst.defaultBaseKey) || inst.adminPassword.isEmpty()) {
        *error = QStringLiteral("无法生成随机的密钥和口令");
        return std::nullopt;
    }

    const QDir dir(folder);
    const QString stagedSettings = dir.filePath(QString::fromLatin1(kStagedSettings));
    const QString stagedUsers = dir.filePath(QString::fromLatin1(kStagedUsers));
    // Settings that exist are rewritten only to record a first password they lack. A failure names the
    // files the user knows, never the staged names.
    if (!haveSettings || newPassword)
        if (int err = WriteSettings(inst, haveSettings ? inst.SettingsPath() : stagedSettings))
            return failed(QStringLiteral("无法写入设置文件 %1").arg(ShownPath(inst.SettingsPath())), err);
    Step(1);
    if (int err = WriteFirstUserFile(inst, stagedUsers)) {
        unlinkat(dirFd, kStagedSettings, 0);
        return failed(QStringLiteral("无法写入用户文件 %1").arg(ShownPath(inst.UserFilePath())), err);
    }
    Step(2);
    if (!haveSettings)
        if (int err = xiuling::MoveIntoPlaceIfAbsent(dirFd, kStagedSettings, Installation::kSettingsName))
            return failed(QStringLiteral("无法写入设置文件 %1").arg(ShownPath(inst.SettingsPath())), err);
    Step(3);
    if (int err = xiuling::MoveIntoPlaceIfAbsent(dirFd, kStagedUsers, Installation::kUserFileName))
        return failed(QStringLiteral("无法写入用户文件 %1").arg(ShownPath(inst.UserFilePath())), err);
    Step(4);
    fsync(dirFd);  // the two names are durable before anything is sealed under them
    if (prepared != nullptr) *prepared = !haveSettings;
    return inst;
}

}  // namespace

void SetPreparationStepHookForTesting(void (*hook)(int step)) { gStepHook = hook; }

std::optional<Installation> Installation::Prepare(const QString& folder, QString* error) {
    const xiuling::UniqueFd dir = OpenTrustedFolder(folder, error);
    if (dir.Get() < 0) return std::nullopt;
    const std::optional<bool> locked = AwaitPairOrLock(dir.Get(), folder, error);
    if (!locked) return std::nullopt;
    return *locked ? PrepareLocked(dir.Get(), folder, Purpose::Setup, nullptr, error) : Load(folder, error);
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

    // Made owner-only when this creates it; an existing folder is the user's to arrange.
    const QByteArray bytes = QFile::encodeName(*folder);
    if (!QDir().mkpath(QFileInfo(*folder).absolutePath()) || (mkdir(bytes.constData(), 0700) != 0 && errno != EEXIST)) {
        *error = QStringLiteral("无法创建数据目录 %1：%2").arg(ShownPath(*folder), SystemErrorText(errno));
        return std::nullopt;
    }
    const xiuling::UniqueFd dir = OpenTrustedFolder(*folder, error);
    if (dir.Get() < 0) return std::nullopt;
    const std::optional<bool> locked = AwaitPairOrLock(dir.Get(), *folder, error);
    if (!locked) return std::nullopt;
    if (*locked && !PrepareLocked(dir.Get(), *folder, Purpose::FirstUse, prepared, error)) return std::nullopt;
    return folder;
}
