/*
 * Turns a recovery key into a working user file again, by one of two routes. What picks the route
 * from how the user file read, and the Kind it returns steers Fits, DefaultAccount and Apply.
 * Reset works on the accounts already loaded in the TUserStore; Rebuild has no readable accounts
 * and leans on the check value in the settings instead. Apply tests the key again itself, so an
 * earlier Fits only serves to tell the person sooner.
 */
#include "Recovery.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Errors.h"
#include "InstallationFolder.h"
#include "RecoveryKey.h"
#include "Secret.h"

namespace Recovery {
namespace {

// Faults of the file's own bytes: a rebuild is the way back. Others (the
// system refusing to read it, no memory) say nothing of the file.
bool Damaged(const UserFileRead& read) {
    // Malformed counts as damage whatever the fault says; the fault is consulted only for a file
    // that came back Unread.
    if (read.outcome == UserFileRead::Outcome::Malformed) return true;
    if (read.outcome != UserFileRead::Outcome::Unread) return false;
    switch (read.fault) {
        case xiuling::Fault::NotSealed:
        case xiuling::Fault::UnsupportedVersion:
        case xiuling::Fault::Incomplete:
        case xiuling::Fault::LevelTooHigh:
        case xiuling::Fault::KeyOrContent: return true;
        default: return false;
    }
}

// The damaged user file, given a free name of its own beside it: 0 or the errno.
int KeepAside(int dirFd, QByteArray* keptAs) {
    // The names tried are User.db.damaged, then User.db.damaged-2 up to User.db.damaged-99; with
    // all of them taken the answer is EEXIST and User.db stays where it is.
    for (int n = 1; n < 100; ++n) {
        QByteArray name = QByteArray(Installation::kUserFileName) + ".damaged";
        if (n > 1) name += "-" + QByteArray::number(n);
        // RENAME_NOREPLACE makes the test for a free name and the rename one step, so a file kept
        // by an earlier rebuild is never overwritten.
        if (renameat2(dirFd, Installation::kUserFileName, dirFd, name.constData(), RENAME_NOREPLACE) == 0) {
            fsync(dirFd);
            *keptAs = name;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

}  // namespace

std::optional<Kind> What(const Installation& inst, const UserFileRead& read, QString* error) {
    if (read.Loaded()) return Kind::Reset;
    const QString where = ShownPath(inst.folder);
    if (read.Missing()) {
        // HadAccounts means the settings hold a check value, the very thing CheckedBy compares
        // against, so Rebuild is offered only where a key can be verified.
        if (inst.HadAccounts()) return Kind::Rebuild;
        *error =
            QStringLiteral("安装目录 %1 还没有账户，没有可恢复的：请先设定管理员 Admin 的口令（xiuling-setup %1）").arg(where);
        return std::nullopt;
    }
    if (Damaged(read) && inst.HadAccounts()) return Kind::Rebuild;
    *error = inst.UserFileProblem(read);
    // Damage gets this far only without a check value, since the test above has taken the other
    // case.
    if (Damaged(read))
        *error += QStringLiteral("。设置文件 %1 没有记下用户文件的校验值，无法核对恢复密钥，不能重建")
                      .arg(ShownPath(inst.SettingsPath()));
    return std::nullopt;
}

bool ReadKey(const char* typed, char key[kKeyBytes], QString* error) {
    switch (xiuling::ReadTypedKey(typed, key)) {
        case xiuling::TypedKey::RecoveryKey:
        case xiuling::TypedKey::AsTyped:
            // An empty text is refused here even when ReadTypedKey accepts it, and ends in the
            // same message as a typo.
            if (key[0] != '\0') return true;
            break;
        case xiuling::TypedKey::Typo: break;
    }
    *error = QStringLiteral("恢复密钥有误：有字符输错了、少了或多了，请核对后重新输入");
    return false;
}

bool Fits(Kind kind, const Installation& inst, const TUserStore& store, const char* key) {
    return kind == Kind::Reset ? store.LeadsToK0(key) : inst.CheckedBy(key);
}

QString WrongKeyText() { return QStringLiteral("恢复密钥不对：它不是这个安装目录的恢复密钥，未作改动"); }

QStringList SystemAccounts(const TUserStore& store) {
    QStringList names;
    // The walk starts at UserHead.Next because UserHead is the list's anchor and not an account.
    for (const TUserRecord* r = store.UserHead.Next.get(); r != nullptr; r = r->Next.get())
        if (r->Level == xiuling::kTopLevel) names << QString::fromUtf8(r->Name);
    return names;
}

QString DefaultAccount(const TUserStore& store, Kind kind) {
    const QString admin = QStringLiteral("Admin");
    if (kind == Kind::Rebuild) return admin;
    const QStringList names = SystemAccounts(store);
    // With system users "li" and "wang" the choice is "li"; with "li" and "Admin" it is Admin,
    // whatever the order.
    return names.contains(admin) || names.isEmpty() ? admin : names.first();
}

std::optional<QString> Apply(Kind kind, const Installation& inst, TUserStore& store, const char* name,
                             const char* password, const char* key, QString* error) {
    const QString users = ShownPath(inst.UserFilePath());
    const QString who = QString::fromUtf8(name);
    if (kind == Kind::Reset) {
        const UserFileSave saved = store.ResetPassword(key, name, password);
        if (saved.Written())
            return QStringLiteral("已为系统用户 %1 设定新的口令；其他账户和以前加密的文件都保持原样。").arg(who);
        // Refused has two causes: an empty refused means the key was wrong, otherwise the named
        // account is not a system user's.
        if (saved.outcome == UserFileSave::Outcome::Refused)
            *error = saved.refused.empty() ? WrongKeyText() : QStringLiteral("%1 不是系统用户的账户，未作改动").arg(who);
        else
            *error = QStringLiteral("无法写入用户文件 %1：%2").arg(users, EngineFaultText(saved.fault, saved.error));
        return std::nullopt;
    }
    // This comes before the damaged file is touched, so a wrong key leaves the folder as it was.
    if (!inst.CheckedBy(key)) {
        *error = WrongKeyText();
        return std::nullopt;
    }
    const xiuling::UniqueFd dir = OpenTrustedFolder(inst.folder, error);
    if (!dir.Valid()) return std::nullopt;
    QByteArray keptAs;
    struct stat st {};
    // A missing file leaves keptAs empty, which later means there is nothing to put back or to
    // mention.
    if (fstatat(dir.Get(), Installation::kUserFileName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (const int err = KeepAside(dir.Get(), &keptAs)) {
            *error = QStringLiteral("无法把损坏的用户文件 %1 改名留存：%2，未作改动").arg(users, SystemErrorText(err));
            return std::nullopt;
        }
    }
    const UserFileSave saved = store.MakeFirstAccount(name, password, key);
    // Putting the file back also uses RENAME_NOREPLACE: if another program has written a User.db
    // meanwhile, that one stays and the damaged file keeps its new name.
    if (!saved.Written()) {
        // The damaged file back where it was: nothing changed for a failure.
        if (!keptAs.isEmpty())
            renameat2(dir.Get(), keptAs.constData(), dir.Get(), Installation::kUserFileName, RENAME_NOREPLACE);
        *error = saved.outcome == UserFileSave::Outcome::Exists
                     ? QStringLiteral("用户文件 %1 已由另一个程序写入，未作改动").arg(users)
                     : QStringLiteral("无法写入用户文件 %1：%2").arg(users, EngineFaultText(saved.fault, saved.error));
        return std::nullopt;
    }
    QString done =
        QStringLiteral(
            "已用恢复密钥重建用户文件 %1：基础数与原来的相同，以前加密的各级别文件都能再打开。其中只有系统用户 %2 "
            "一个账户，其他账户须由系统用户在“用户管理”中重新添加。")
            .arg(users, who);
    if (!keptAs.isEmpty())
        done += QStringLiteral("损坏的用户文件已改名为 %1 留存。")
                    .arg(ShownPath(QDir(inst.folder).filePath(QString::fromLatin1(keptAs))));
    return done;
}

}  // namespace Recovery
