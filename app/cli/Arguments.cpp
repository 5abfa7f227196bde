#include "Arguments.h"

#include <QByteArray>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "Errors.h"

namespace {

// The command words, which the usage lines below name.
constexpr struct {
    const char* word;
    Command command;
} kCommands[] = {
    {"encrypt", Command::Encrypt}, {"decrypt", Command::Decrypt}, {"verify", Command::Verify},
    {"upgrade", Command::Upgrade}, {"rekey", Command::Rekey},
};

const char kUsageText[] = "用法：xiuling-cli [--user 用户名] [--quiet] encrypt|decrypt 源文件 目标文件\n"
                          "      xiuling-cli [--user 用户名] [--quiet] encrypt|decrypt [-r] [-f] -t 目标文件夹 源…\n"
                          "      xiuling-cli [--user 用户名] [--quiet] verify 文件…\n"
                          "      xiuling-cli --user 用户名 [--quiet] upgrade [-r] 文件…\n"
                          "      xiuling-cli --user 用户名 [--quiet] rekey [-r] 文件…\n"
                          "  encrypt          加密源文件，写入目标文件\n"
                          "  decrypt          解密源文件，写入目标文件\n"
                          "  verify           校验文件：检查文件头、权限、每一块和长度，不写任何文件\n"
                          "  upgrade          把旧版本格式（第 1、2 版）的文件就地升级为新格式，权限不变：\n"
                          "                   文件全部校验通过才被替换，已是新格式的跳过；须由系统用户进行；\n"
                          "                   带 -r 时升级文件夹中的文件（不用 -t）\n"
                          "  rekey            设定新的基础数之后，把在旧的基础数下加密的文件就地改为\n"
                          "                   在新的基础数下加密，权限不变：先问旧的基础数（不回显；\n"
                          "                   标准输入不是终端时是口令之后的第二行）；文件全部校验通过\n"
                          "                   才被替换，已在新密钥下的跳过；须由系统用户进行；\n"
                          "                   带 -r 时处理文件夹中的文件（不用 -t）\n"
                          "  -                作源文件时是标准输入，作目标文件时是标准输出（管道）；\n"
                          "                   verify - 校验标准输入。解密到标准输出时，源是文件则全部\n"
                          "                   校验通过后才输出；源是管道则每一块校验通过后即输出，\n"
                          "                   流若被截断或损坏，以退出码 1 结束，并说明已输出的内容不完整\n"
                          "  -t 目标文件夹    把每个源文件写入这个文件夹：加密时 F 写成 F.xiuling，\n"
                          "                   解密时 X.xiuling 写成 X；目标文件夹中已有的文件不覆盖，\n"
                          "                   跳过并说明（重新运行可补完中断的命令）\n"
                          "  -r               源中的文件夹连同其中的一切，按原样的结构写入目标文件夹\n"
                          "                   （符号链接、设备、管道和套接字跳过不读）\n"
                          "  -f, --force      与 -t 一起：覆盖目标文件夹中已有的文件；\n"
                          "                   本次命令的源文件无论如何都不会被覆盖\n"
                          "  --user 用户名    先以该用户登陆：口令从终端读入（不回显），\n"
                          "                   标准输入不是终端时从标准输入读入一行\n"
                          "  --quiet          不显示进度\n"
                          "  --help           显示本说明\n"
                          "不登陆时与未登陆的程序一样，按普通用户的权限加密和解密。\n"
                          "示例：xiuling-cli encrypt -r -t 备份 文档 照片.jpg\n"
                          "      xiuling-cli --user Admin decrypt -t 恢复 备份/照片.jpg.xiuling\n"
                          "      xiuling-cli verify 备份/照片.jpg.xiuling\n"
                          "      xiuling-cli --user Admin upgrade -r 备份\n"
                          "      xiuling-cli --user Admin rekey -r 备份\n"
                          "      tar c 文档 | xiuling-cli encrypt - - > 文档.tar.xiuling\n"
                          "      xiuling-cli decrypt 文档.tar.xiuling - | tar x\n"
                          "退出码：0 成功，1 有命令或登陆失败，2 用法错误。\n";

int UsageError(const char* what) {
    std::fprintf(stderr, "xiuling-cli: %s\n%s", what, kUsageText);
    return kUsage;
}

// Edits (a letter added, dropped, changed, or two side by side swapped) from `a` to `b`.
std::size_t Edits(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// "命令应为 encrypt、decrypt…或 rekey", from the table.
std::string EveryCommand() {
    std::string text = "命令应为 ";
    for (std::size_t i = 0; i < std::size(kCommands); ++i)
        text += std::string(i == 0 ? "" : i + 1 < std::size(kCommands) ? "、" : " 或 ") + kCommands[i].word;
    return text;
}

// A word that is no command: the command it was most likely meant to be, with the usage lines of that command
// alone, where one is near enough to be a slip of the fingers; else every command and the whole usage.
int UnknownCommand(const std::string& word) {
    std::string lowered = word;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    const char* nearest = nullptr;
    std::size_t fewest = 3;  // more edits than two make another word, not a slip
    for (const auto& c : kCommands)
        if (const std::size_t edits = Edits(lowered, c.word); edits < fewest) {
            fewest = edits;
            nearest = c.word;
        }
    if (nearest == nullptr) return UsageError(EveryCommand().c_str());
    const QByteArray shown = DisplayName(QByteArray::fromStdString(word)).toUtf8();
    std::string lines;
    const std::string_view usage = kUsageText;
    // The usage lines are the first of the text, each beginning with the program's name after its indent.
    for (std::size_t at = 0, end; (end = usage.find('\n', at)) != std::string_view::npos; at = end + 1) {
        const std::string_view line = usage.substr(at, end - at);
        if (line.find("xiuling-cli ") == std::string_view::npos) break;
        const std::size_t named = line.find(nearest);
        const std::size_t after = named + std::strlen(nearest);
        if (named != std::string_view::npos && named > 0 && (line[named - 1] == ' ' || line[named - 1] == '|') &&
            (after == line.size() || line[after] == ' ' || line[after] == '|'))
            lines += std::string(lines.empty() ? "用法：" : "      ") +
                     std::string(line.substr(line.find("xiuling-cli"))) + "\n";
    }
    std::fprintf(stderr, "xiuling-cli: 未知的命令：%s。是不是要用 %s？\n%s", shown.constData(), nearest, lines.c_str());
    return kUsage;
}

}  // namespace

std::optional<int> ParseArguments(int argc, char* argv[], Arguments& args) {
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
        if (option == "--quiet" || option == "-q") {
            args.quiet = true;
        } else if (option == "--user" || option.rfind("--user=", 0) == 0) {
            const bool joined = option.size() > 6;
            if (!joined && i + 1 >= argc) return UsageError("--user 后缺少用户名");
            args.user = joined ? option.substr(7) : std::string(argv[++i]);
            if (args.user->empty()) return UsageError("--user 后缺少用户名");
        } else {
            return UsageError("无法识别的选项");
        }
    }
    if (i == argc) return UsageError("参数个数不对");
    const std::string word = argv[i++];
    const auto known =
        std::find_if(std::begin(kCommands), std::end(kCommands), [&](const auto& c) { return word == c.word; });
    if (known == std::end(kCommands)) return UnknownCommand(word);
    args.command = known->command;
    // The command's own options come first: -r and -t 目标文件夹, ended by "--" or by
    // anything else, which is a name even where it starts with "-".
    for (; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (option == "-r") {
            args.recursive = true;
        } else if (option == "-f" || option == "--force") {
            args.force = true;
        } else if (option == "-t") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return UsageError("-t 后缺少目标文件夹");
            if (args.target) return UsageError("-t 只能给一次");
            args.target = argv[++i];
        } else {
            break;
        }
    }
    args.files.assign(argv + i, argv + argc);
    const auto streams = std::count(args.files.begin(), args.files.end(), "-");
    if (args.command == Command::Verify) {
        if (args.target || args.recursive || args.force) return UsageError("verify 不接受 -t、-r 或 -f");
        if (args.files.empty()) return UsageError("参数个数不对");
        if (streams > 0 && args.files.size() > 1) return UsageError("verify - 只能单独使用（校验标准输入）");
        return std::nullopt;
    }
    // Files sealed again where they are: no target, and no stream.
    if (args.command == Command::Upgrade || args.command == Command::Rekey) {
        const bool upgrade = args.command == Command::Upgrade;
        if (args.target || args.force)
            return UsageError(upgrade ? "upgrade 不接受 -t 或 -f（文件就地升级）"
                                      : "rekey 不接受 -t 或 -f（文件就地更换密钥）");
        if (args.files.empty()) return UsageError("参数个数不对");
        if (streams > 0) return UsageError(upgrade ? "upgrade 不接受 -（只升级文件）" : "rekey 不接受 -（只处理文件）");
        return std::nullopt;
    }
    if (args.target && streams > 0) return UsageError("-t 不接受 -（标准输入或输出只用于两个参数的形式）");
    if (args.recursive && !args.target) return UsageError("-r 只能与 -t 一起使用");
    if (args.force && !args.target) return UsageError("-f 只能与 -t 一起使用（两个参数的形式总是覆盖目标文件）");
    if (args.target ? args.files.empty() : args.files.size() != 2) return UsageError("参数个数不对");
    return std::nullopt;
}
