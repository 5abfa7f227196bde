#include "Arguments.h"

#include <cstdio>

namespace {

const char kUsageText[] =
    "用法：xiuling-cli [--user 用户名] [--quiet] encrypt|decrypt 源文件 目标文件\n"
    "  encrypt          加密源文件，写入目标文件\n"
    "  decrypt          解密源文件，写入目标文件\n"
    "  --user 用户名    先以该用户登陆：口令从终端读入（不回显），\n"
    "                   标准输入不是终端时从标准输入读入一行\n"
    "  --quiet          不显示进度\n"
    "  --help           显示本说明\n"
    "不登陆时与未登陆的程序一样，按普通用户的权限加密和解密。\n"
    "退出码：0 成功，1 命令或登陆失败，2 用法错误。\n";

int UsageError(const char* what) {
    std::fprintf(stderr, "xiuling-cli: %s\n%s", what, kUsageText);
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
    if (argc - i != 3) return UsageError("参数个数不对");
    args.command = argv[i];
    args.from = argv[i + 1];
    args.to = argv[i + 2];
    if (args.command != "encrypt" && args.command != "decrypt") return UsageError("命令应为 encrypt 或 decrypt");
    return std::nullopt;
}

