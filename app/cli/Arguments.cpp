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

// The usage text's parts that are no command's: the names and options every command shares, and what ends it.
const char kOptionsText[] = "  -                作源文件时是标准输入，作目标文件时是标准输出（管道）；\n"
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
                            "不登陆时与未登陆的程序一样，按普通用户的权限加密和解密。\n";
const char kStreamExamples[] = "      tar c 文档 | xiuling-cli encrypt - - > 文档.tar.xiuling\n"
                               "      xiuling-cli decrypt 文档.tar.xiuling - | tar x\n";
const char kExitText[] = "退出码：0 成功，1 有命令或登陆失败，2 用法错误。\n";

// Where each line of a part begins: the first after its title, the others under it.
constexpr char kIndent[] = "      ";  // as wide as "用法：" or "示例："
constexpr std::size_t kHelpColumn = 19;

// The usage lines of the rows that share those of row `first` ("encrypt|decrypt"), the first of them titled
// 用法 where `titled`.
std::string UsageLinesOf(std::size_t first, bool titled) {
    std::string words = kCommands[first].word;
    for (std::size_t next = first + 1; next < std::size(kCommands) && kCommands[next].usage[0] == nullptr; ++next)
        words += std::string("|") + kCommands[next].word;
    const char* user = kCommands[first].systemUserOnly != nullptr ? "--user 用户名" : "[--user 用户名]";
    std::string lines;
    for (const char* form : kCommands[first].usage)
        if (form != nullptr)
            lines += std::string(titled && lines.empty() ? "用法：" : kIndent) + "xiuling-cli " + user + " [--quiet] " +
                     words + " " + form + "\n";
    return lines;
}

// The row whose usage lines row `row` shares (its own where it has them).
std::size_t UsageRowOf(std::size_t row) {
    while (row > 0 && kCommands[row].usage[0] == nullptr) --row;
    return row;
}

// The whole usage text, from the table: each command's usage lines, what it does and an example.
const std::string& UsageText() {
    static const std::string text = [] {
        std::string usage, help, examples;
        for (std::size_t i = 0; i < std::size(kCommands); ++i) {
            const CommandRow& row = kCommands[i];
            if (row.usage[0] != nullptr) usage += UsageLinesOf(i, i == 0);
            std::string_view what = row.help;
            std::string lead = std::string("  ") + row.word;
            for (std::size_t end; !what.empty(); what.remove_prefix(std::min(what.size(), end + 1))) {
                end = std::min(what.find('\n'), what.size());
                help += lead + std::string(kHelpColumn - lead.size(), ' ') + std::string(what.substr(0, end)) + "\n";
                lead.clear();
            }
            examples += std::string(i == 0 ? "示例：" : kIndent) + "xiuling-cli " + row.example + "\n";
        }
        return usage + help + kOptionsText + examples + kStreamExamples + kExitText;
    }();
    return text;
}

int UsageError(const char* what) {
    std::fprintf(stderr, "xiuling-cli: %s\n%s", what, UsageText().c_str());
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
    std::size_t nearest = std::size(kCommands);
    std::size_t fewest = 3;  // more edits than two make another word, not a slip
    for (std::size_t i = 0; i < std::size(kCommands); ++i)
        if (const std::size_t edits = Edits(lowered, kCommands[i].word); edits < fewest) {
            fewest = edits;
            nearest = i;
        }
    if (nearest == std::size(kCommands)) return UsageError(EveryCommand().c_str());
    const QByteArray shown = DisplayName(QByteArray::fromStdString(word)).toUtf8();
    const std::string lines = UsageLinesOf(UsageRowOf(nearest), true);
    std::fprintf(stderr, "xiuling-cli: 未知的命令：%s。是不是要用 %s？\n%s", shown.constData(), kCommands[nearest].word,
                 lines.c_str());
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
            std::fputs(UsageText().c_str(), stdout);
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
    const CommandRow* known = FindCommand(word);
    if (known == nullptr) return UnknownCommand(word);
    args.command = known->id;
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
        } else if (option == "--plaintext-on-disk" && known->form == CommandForm::Edited) {
            args.plaintextOnDisk = true;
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
    if (known->form == CommandForm::Checked) {
        if (args.target || args.recursive || args.force) return UsageError(known->optionsRefused);
        if (args.files.empty()) return UsageError("参数个数不对");
        if (streams > 0 && args.files.size() > 1) return UsageError(known->streamRefused);
        return std::nullopt;
    }
    if (known->form == CommandForm::Edited) {
        if (args.target || args.recursive || args.force) return UsageError(known->optionsRefused);
        if (streams > 0) return UsageError(known->streamRefused);
        if (args.files.size() != 1) return UsageError("参数个数不对");
        return std::nullopt;
    }
    // Files sealed again where they are: no target, and no stream.
    if (known->form == CommandForm::InPlace) {
        if (args.target || args.force) return UsageError(known->optionsRefused);
        if (args.files.empty()) return UsageError("参数个数不对");
        if (streams > 0) return UsageError(known->streamRefused);
        return std::nullopt;
    }
    if (args.target && streams > 0) return UsageError("-t 不接受 -（标准输入或输出只用于两个参数的形式）");
    if (args.recursive && !args.target) return UsageError("-r 只能与 -t 一起使用");
    if (args.force && !args.target) return UsageError("-f 只能与 -t 一起使用（两个参数的形式总是覆盖目标文件）");
    if (args.target ? args.files.empty() : args.files.size() != 2) return UsageError("参数个数不对");
    return std::nullopt;
}
