// Prepares an installation in FOLDER, or gives one without accounts its first:
//   - the settings file with a freshly generated DefaultBaseKey, where there is none;
//   - User.db holding the one system-level account "Admin", with a password
//     the person chooses: asked for twice on the terminal, without echo, or,
//     with --password-stdin, one line read from standard input (for scripts).
//     Its strength is told once it is typed; a weak one is taken all the
//     same (on a terminal, by typing it again), an empty one never. With
//     --no-account the folder is only prepared: the window asks for the
//     password when it first opens (as the build's ready-to-run folder has it).
// What exists already is never replaced: an installation keeps its key and its
// accounts across every rebuild. Both files are readable by their owner alone.
// The account is made under the installation's lock, once: where another
// program made one first, this one says so and, given a password to set, fails.
//
// The first account's base key is a new recovery key. On a terminal it is
// shown there (never on standard output or error, which may go to a log), and
// the account is made only once its last group is typed back; with
// --password-stdin it is written, as one line, to the new owner-only file
// named by --recovery-key-file, which that form requires.
//
// --recover: a forgotten password of a system user, or a lost or damaged
// User.db, set right with the recovery key: asked for on the terminal,
// without echo, then the new password twice; with --password-stdin, the
// first line of standard input is the key and the second the password.

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "AtomicFile.h"
#include "Errors.h"
#include "FileIo.h"
#include "Installation.h"
#include "Process.h"
#include "Recovery.h"
#include "RecoveryKey.h"
#include "Startup.h"
#include "Strength.h"
#include "Terminal.h"

namespace {

int Fail(const QString& text) {
    std::fprintf(stderr, "xiuling-setup: %s\n", text.toUtf8().constData());
    return 1;
}

// "口令强度：一般" on standard error, a weak one said to be easy to guess; never anything of the text itself.
void TellStrength(const char* password, const QByteArray& name = "Admin") {
    const Strength strength =
        StrengthOf(QByteArray::fromRawData(password, static_cast<qsizetype>(std::strlen(password))), {name});
    const QString line =
        QStringLiteral("口令强度：") + strength.Word() + (strength.Weak() ? QStringLiteral("（容易被猜中）") : QString());
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
}

using Recovery::KeyText;

// The options, in any order before the folder.
struct Options {
    bool fromStdin = false, noAccount = false, recover = false;
    const char* keyFile = nullptr;  // --recovery-key-file
    const char* folder = nullptr;
};

std::optional<Options> ParseOptions(int argc, char* argv[]) {
    Options o;
    if (argc < 2) return std::nullopt;
    for (int i = 1; i < argc - 1; ++i) {
        const std::string word = argv[i];
        bool* flag = word == "--password-stdin" ? &o.fromStdin
                     : word == "--no-account"   ? &o.noAccount
                     : word == "--recover"      ? &o.recover
                                                : nullptr;
        if (flag != nullptr && !*flag) {
            *flag = true;
        } else if (word == "--recovery-key-file" && o.keyFile == nullptr && i + 1 < argc - 1) {
            o.keyFile = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    o.folder = argv[argc - 1];
    // An option is no folder; a folder whose name starts with "-" is named as ./-name.
    if (o.folder[0] == '-' || (o.noAccount && (o.fromStdin || o.recover || o.keyFile != nullptr)) ||
        (o.recover && o.keyFile != nullptr) || (o.keyFile != nullptr && o.keyFile[0] == '\0'))
        return std::nullopt;
    return o;
}

// The terminal itself, for what must reach the person and nothing else.
struct TerminalOut {
    xiuling::UniqueFd fd{open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC)};
    void Say(const QString& text) const {
        const QByteArray bytes = text.toUtf8();
        xiuling::WriteFully(fd.Get(), bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
};

// The recovery key shown on the terminal, and its last group typed back; false
// where it was not, after three tries.
bool ShownAndConfirmed(const char* key) {
    const TerminalOut out;
    if (!out.fd.Valid()) return false;
    out.Say(QStringLiteral("\n这个安装目录的恢复密钥：\n\n    %1\n\n"
                           "谁拿到它，就能打开这里各个级别的所有文件；忘记了口令，或用户文件丢失、损坏时，"
                           "要用它找回（xiuling-setup --recover）。请把它抄在纸上，或存到移动磁盘上的文件里，"
                           "不要放在这台电脑上。\n\n")
                .arg(QString::fromLatin1(key)));
    const QByteArray last = QByteArray(key).mid(QByteArray(key).lastIndexOf('-') + 1);
    for (int tries = 0; tries < 3; ++tries) {
        TypedPassword typed;
        ReadPassword(typed, STDIN_FILENO, "请输入恢复密钥的最后一组（4 个字符），确认您已记下它：");
        if (QByteArray(typed.text).trimmed().toUpper() == last) return true;
        if (typed.ended && typed.Empty()) return false;  // Ctrl-D: the person gives up
        out.Say(QStringLiteral("不对：请核对您记下的恢复密钥（它显示在上面）。\n"));
    }
    return false;
}

// The recovery key as one line in `path`, a new file readable by its owner alone (never at the end of a
// link): 0 or the errno.
int WriteKeyFile(const char* path, const char* key) {
    xiuling::AtomicFile::Options options;
    options.createMode = 0600;
    options.existing = xiuling::AtomicFile::Existing::Keep;
    options.links = xiuling::AtomicFile::Links::Refuse;  // a new file: not one a link leads to
    const std::string line = std::string(key) + "\n";
    return xiuling::WriteFileAtomically(AT_FDCWD, path, line.data(), line.size(), options);
}

// The installation's lock, waited for a little; the failure's text where it cannot be had.
std::optional<QString> Locked(InstallationLock& lock, const Installation& inst, const QString& where) {
    const int locked = lock.Acquire(inst.folder, std::chrono::seconds(3));
    if (locked == 0) return std::nullopt;
    return locked == EWOULDBLOCK ? QStringLiteral("安装目录 %1 正被另一个程序使用（可能是一个打开的窗口），未作改动："
                                                  "请在那里操作，或关闭它后重试")
                                       .arg(where)
                                 : QStringLiteral("无法锁定安装目录 %1：%2").arg(where, SystemErrorText(locked));
}

// xiuling-setup --recover: the recovery key, checked first, then the new password.
int Recover(Installation inst, TUserStore& store, bool fromStdin) {
    const QString where = DisplayName(QFile::encodeName(inst.folder));
    QString error;
    const std::optional<Recovery::Kind> kind = Recovery::What(inst, Startup::ReadUserFile(store), &error);
    if (!kind) return Fail(error);
    if (!fromStdin && isatty(STDIN_FILENO) == 0)
        return Fail(QStringLiteral("须在终端上输入恢复密钥（或用 --password-stdin 从标准输入读入）"));
    TypedPassword typed;
    ReadPassword(typed, STDIN_FILENO, "恢复密钥：");
    KeyText key;
    const bool read = typed.length < sizeof typed.text && Recovery::ReadKey(typed.text, key.text, &error);
    if (!read) {
        return Fail(error.isEmpty() ? QStringLiteral("恢复密钥有误：有字符输错了、少了或多了，请核对后重新输入") : error);
    }
    if (!Recovery::Fits(*kind, inst, store, key.text)) return Fail(Recovery::WrongKeyText());
    const QString name = Recovery::DefaultAccount(store, *kind);
    const QByteArray nameBytes = name.toUtf8();

    TypedPassword first, again;
    const QByteArray prompt = QStringLiteral("设定 %1 的新口令：").arg(name).toUtf8();
    ReadPassword(first, STDIN_FILENO, prompt.constData());
    if (first.Empty()) return Fail(QStringLiteral("口令不能为空"));
    if (const std::optional<QString> problem = first.Problem()) return Fail(*problem);
    TellStrength(first.text, nameBytes);
    if (!fromStdin) {
        ReadPassword(again, STDIN_FILENO, "再输入一次：");
        if (!(first == again)) return Fail(QStringLiteral("两次输入的口令不同，未作改动"));
    }
    InstallationLock lock;
    if (const std::optional<QString> problem = Locked(lock, inst, where)) return Fail(*problem);
    // Under the lock, read again: another program may have changed it while this one asked.
    if (Recovery::What(inst, Startup::ReadUserFile(store), &error) != kind)
        return Fail(QStringLiteral("用户文件 %1 已被另一个程序改动，未作改动：请重试")
                        .arg(DisplayName(QFile::encodeName(inst.UserFilePath()))));
    const std::optional<QString> done =
        Recovery::Apply(*kind, inst, store, nameBytes.constData(), first.text, key.text, &error);
    if (!done) return Fail(error);
    Startup::KeepK0Check(inst, store, true, true);  // typed: the person has the key
    std::printf("安装目录：%s\n%s\n", where.toUtf8().constData(), done->toUtf8().constData());
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    xiuling::HardenProcess();
    QCoreApplication app(argc, argv);
    const QString usage =
        QStringLiteral("用法：xiuling-setup [--password-stdin --recovery-key-file 文件 | --no-account] 安装目录\n"
                       "　　　xiuling-setup --recover [--password-stdin] 安装目录");
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%s\n", usage.toUtf8().constData());
        return 0;
    }
    const std::optional<Options> options = ParseOptions(argc, argv);
    if (!options) return Fail(usage);
    const bool fromStdin = options->fromStdin, noAccount = options->noAccount;
    const char* named = options->folder;
    // The key of a first account made without a terminal must go somewhere: refused before anything is written.
    if (fromStdin && !options->recover && options->keyFile == nullptr)
        return Fail(
            QStringLiteral("用 --password-stdin 设定口令时，须用 --recovery-key-file 文件 指定保存恢复密钥的新文件"));

    QString error;
    const std::optional<QString> folderName = Installation::FolderName(QByteArray(named), &error);
    if (!folderName) return Fail(error);
    const QString folder = QDir(*folderName).absolutePath();
    // The installation as every start opens it, what an upgrade did told.
    const auto open = [&]() -> std::optional<Installation> {
        QString told;
        std::optional<Installation> opened = Startup::Open(folder, &error, &told);
        if (opened && !told.isEmpty()) std::fprintf(stderr, "xiuling-setup: %s\n", told.toUtf8().constData());
        return opened;
    };
    if (options->recover) {
        // Only an installation there already: a new one has nothing to recover.
        const std::optional<Installation> inst = open();
        if (!inst) return Fail(error);
        TUserStore store = Startup::StoreFor(*inst);
        return Recover(*inst, store, fromStdin);
    }
    if (int err = Installation::MakeFolder(folder))
        return Fail(QStringLiteral("无法创建目录 %1：%2").arg(DisplayName(QFile::encodeName(folder)), SystemErrorText(err)));
    if (!Installation::Prepare(folder, &error)) return Fail(error);
    const std::optional<Installation> inst = open();
    if (!inst) return Fail(error);
    TUserStore store = Startup::StoreFor(*inst);
    const UserFileRead read = Startup::ReadUserFile(store);
    const QString where = DisplayName(QFile::encodeName(inst->folder));
    const QString taken =
        QStringLiteral("安装目录 %1 已有账户，未作改动：Admin 的口令已经设定，这次给的口令未被采用").arg(where);
    if (!read.Missing() || inst->HadAccounts()) {
        // Success over a user file that the settings cannot open would promise an installation that does not work.
        if (const std::optional<QString> problem = Startup::AccountsProblem(*inst, read)) return Fail(*problem);
        Installation kept = *inst;
        Startup::KeepK0Check(kept, store, false);
        if (fromStdin) return Fail(taken);  // the password given will never log in: no success for it
        std::printf("安装目录：%s（已有账户，未作改动）\n", where.toUtf8().constData());
        return 0;
    }

    if (noAccount) {
        std::printf("安装目录：%s（还没有账户：第一次打开窗口时设定管理员 Admin 的口令）\n", where.toUtf8().constData());
        return 0;
    }

    TypedPassword first, again;
    const bool terminal = !fromStdin;
    if (terminal && isatty(STDIN_FILENO) == 0)
        return Fail(QStringLiteral("须在终端上输入 Admin 的口令（或用 --password-stdin 从标准输入读入）"));
    // The account is made under the installation's lock. A script's password is read under it too; a person's
    // typing holds it for no one, so a terminal is only told first where the lock cannot be had at all.
    InstallationLock lock;
    const auto locked = [&] { return lock.Acquire(inst->folder, std::chrono::seconds(3)); };
    const auto notLocked = [&](int error) {
        return Fail(error == EWOULDBLOCK
                        ? QStringLiteral("安装目录 %1 正被另一个程序使用（可能是一个打开的窗口：它会自己询问 Admin "
                                         "的口令），未作改动：请在那里设定，或关闭它后重试")
                              .arg(where)
                        : QStringLiteral("无法锁定安装目录 %1：%2").arg(where, SystemErrorText(error)));
    };
    if (const int error = locked()) return notLocked(error);
    if (terminal) lock.Release();
    ReadPassword(first, STDIN_FILENO, "设定 Admin 的口令：");
    if (first.Empty()) return Fail(QStringLiteral("口令不能为空"));
    if (const std::optional<QString> problem = first.Problem()) return Fail(*problem);
    // Said before the second entry, so that typing a weak one again is choosing it all the same.
    TellStrength(first.text);
    if (terminal) {
        ReadPassword(again, STDIN_FILENO, "再输入一次：");
        if (!(first == again)) return Fail(QStringLiteral("两次输入的口令不同，未作改动"));
    }
    // Under the lock, looked at again: another program may have made the account while this one asked.
    KeyText key;
    if (!xiuling::MakeRecoveryKey(key.text)) return Fail(QStringLiteral("无法生成随机的密钥"));
    if (terminal)
        if (const int error = locked()) return notLocked(error);
    if (const UserFileRead now = Startup::ReadUserFile(store); !now.Missing()) {
        if (const std::optional<QString> problem = Startup::AccountsProblem(*inst, now)) return Fail(*problem);
        return Fail(taken);
    }
    if (inst->HadAccounts()) return Fail(inst->LostUserFileText());  // lost while this one asked
    // Kept first, the key written or confirmed: an account is never made under a key nobody has.
    if (terminal && !ShownAndConfirmed(key.text))
        return Fail(QStringLiteral("没有确认恢复密钥，未作改动：没有设定 Admin 的口令"));
    const char* keyFile = options->keyFile;
    if (keyFile != nullptr) {
        if (const int err = WriteKeyFile(keyFile, key.text))
            return Fail(QStringLiteral("无法写入恢复密钥文件 %1：%2，未作改动")
                            .arg(DisplayName(QByteArray(keyFile)),
                                 err == ELOOP ? QStringLiteral("是符号链接") : SystemErrorText(err)));
    }
    const UserFileSave saved = store.MakeFirstAccount("Admin", first.text, key.text);
    if (!saved.Written() && keyFile != nullptr) unlink(keyFile);  // the key of no installation
    if (saved.outcome == UserFileSave::Outcome::Exists) return Fail(taken);
    if (!saved.Written())
        return Fail(
            QStringLiteral("无法写入用户文件 %1：%2")
                .arg(DisplayName(QFile::encodeName(inst->UserFilePath())), EngineFaultText(saved.fault, saved.error)));
    Installation kept = *inst;
    Startup::KeepK0Check(kept, store, true, true);
    std::printf("安装目录：%s\n已设定管理员 Admin 的口令。\n", where.toUtf8().constData());
    if (keyFile != nullptr) std::printf("恢复密钥已写入 %s。\n", DisplayName(QByteArray(keyFile)).toUtf8().constData());
    return 0;
}
