// xiuling-cli: "文件加密" and "文件解密" from the command line, with the
// installation beside it (its settings and User.db), the same accounts, levels,
// file format and messages as the window. Without --user it works as the
// window does before anyone logs in.
//
// Exit status: 0 success, 1 a failed command or login, 2 a usage error.

#include <QCoreApplication>
#include <QFile>

#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "Errors.h"
#include "FileCommands.h"
#include "Installation.h"
#include "UserStore.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

const char kUsageText[] =
    "用法：xiuling-cli [--user 用户名] encrypt|decrypt 源文件 目标文件\n"
    "  encrypt          加密源文件，写入目标文件\n"
    "  decrypt          解密源文件，写入目标文件\n"
    "  --user 用户名    先以该用户登陆：口令从终端读入（不回显），\n"
    "                   标准输入不是终端时从标准输入读入一行\n"
    "  --help           显示本说明\n"
    "不登陆时与未登陆的程序一样，按普通用户的权限加密和解密。\n"
    "退出码：0 成功，1 命令或登陆失败，2 用法错误。\n";

void Say(const QString& text) { std::printf("%s\n", text.toUtf8().constData()); }

void Complain(const QString& text) { std::fprintf(stderr, "xiuling-cli: %s\n", text.toUtf8().constData()); }

int UsageError(const char* what) {
    std::fprintf(stderr, "xiuling-cli: %s\n%s", what, kUsageText);
    return kUsage;
}

// One line from the terminal with echo off, or from standard input when that is no terminal.
std::string ReadPassword() {
    std::string line;
    const bool terminal = isatty(STDIN_FILENO) != 0;
    termios saved {};
    if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
        std::fprintf(stderr, "口令：");
        std::fflush(stderr);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::getline(std::cin, line);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputc('\n', stderr);
    } else {
        std::getline(std::cin, line);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

struct Arguments {
    QString user;
    bool login = false;
    QString command, from, to;
};

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);

    Arguments args;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (option == "--help" || option == "-h") {
            std::fputs(kUsageText, stdout);
            return 0;
        }
        if (option == "--user" && i + 1 < argc) {
            args.login = true;
            args.user = QString::fromUtf8(argv[++i]);
        } else if (option.rfind("--user=", 0) == 0) {
            args.login = true;
            args.user = QString::fromUtf8(argv[i] + 7);
        } else {
            return UsageError("无法识别的选项");
        }
    }
    if (argc - i != 3) return UsageError("参数个数不对");
    args.command = QString::fromUtf8(argv[i]);
    args.from = QFile::decodeName(argv[i + 1]);
    args.to = QFile::decodeName(argv[i + 2]);
    if (args.command != "encrypt" && args.command != "decrypt") return UsageError("命令应为 encrypt 或 decrypt");

    // The installation beside the program, read as the window reads it at start-up.
    QString error;
    const std::optional<Installation> installation = Installation::Load(QCoreApplication::applicationDirPath(), &error);
    if (!installation) {
        Complain(ErrorBoxText(error));
        return kFailed;
    }
    CopyText(BaseKey, sizeof BaseKey, installation->defaultBaseKey.constData());
    TUserStore store(QFile::encodeName(installation->UserFilePath()).toStdString());
    store.Encode = std::make_unique<TEncode>();
    store.ResetUsers();
    store.LoadUserFile();

    if (args.login) {
        std::string password = ReadPassword();
        TUserRecord* before = store.FindUser(args.user.toUtf8().constData(), password.c_str(), true);
        OPENSSL_cleanse(password.data(), password.size());
        if (before == nullptr) {
            Say(QStringLiteral("密码错误"));
            return kFailed;
        }
        store.CurrentUser = before->Next;
        Say(QStringLiteral("你现在的身份是") + QString::fromUtf8(LevelName(store.CurrentUser->Level)));
    }

    TEncode& engine = *store.Encode;
    PrepareFileEngine(engine, store.CurrentUser->Level, BaseKey);
    try {
        if (args.command == "encrypt") {
            engine.SetCheckTop();  // the key is derived while the source is read
            const bool ok = SealFile(engine, args.from, args.to);
            Say(ok ? QStringLiteral("加密成功") : QStringLiteral("加密失败"));
            return ok ? 0 : kFailed;
        }
        const bool ok = OpenSealedFile(engine, args.from, args.to);
        Say(ok ? QStringLiteral("解密成功") : QStringLiteral("解密失败"));
        return ok ? 0 : kFailed;
    } catch (const ELibraryError& e) {
        Complain(ErrorBoxText(e.Message()));
        return kFailed;
    }
}
