#pragma once
// The commands on files, each described once: its word on the command line,
// how its names are read, who may run it, its verb in messages, its lines on
// the usage text and the work it does on one file. The command line's parser,
// usage text and nearest-word suggestion, the many-file batch and the
// window's hand-over all read this table; a new command is a row here and
// the function that does its work on one file.

#include <QByteArray>

#include <cstddef>
#include <optional>
#include <string_view>

namespace xiuling {
class SessionKeys;
}
struct FileCommandFailure;
struct StreamFileOptions;

// The rows of kCommands, in its order.
enum class CommandId : unsigned char { Encrypt, Decrypt, Verify, Upgrade, Rekey, Edit };

// How a command's names are read.
enum class CommandForm : unsigned char {
    SourceAndDestination,  // 源文件 目标文件, or -t 目标文件夹 源… (-r and -f with -t); "-" in the first form alone
    Checked,               // 文件…, checked and nothing written; "-" alone is standard input
    InPlace,               // 文件… (-r: folders too), each sealed again where it is; no -t, -f nor "-"
    Edited,  // 文件, one sealed file opened in an editor and sealed back (Editing.h); no -t, -r, -f nor "-"
};

// The keys one file is worked on with: the session's, and for a new base key the ones it replaced.
struct CommandKeys {
    const xiuling::SessionKeys& session;
    const xiuling::SessionKeys* replaced = nullptr;
};

// The work of a command on one file, `from` to `to` (none where nothing is written or the file is replaced where it is).
using FileWork = bool (*)(const CommandKeys& keys, const QByteArray& from, const QByteArray& to,
                          const StreamFileOptions& options, FileCommandFailure* why);

namespace file_work {
bool Seal(const CommandKeys&, const QByteArray&, const QByteArray&, const StreamFileOptions&, FileCommandFailure*);
bool Open(const CommandKeys&, const QByteArray&, const QByteArray&, const StreamFileOptions&, FileCommandFailure*);
bool Verify(const CommandKeys&, const QByteArray&, const QByteArray&, const StreamFileOptions&, FileCommandFailure*);
bool Upgrade(const CommandKeys&, const QByteArray&, const QByteArray&, const StreamFileOptions&, FileCommandFailure*);
bool Rekey(const CommandKeys&, const QByteArray&, const QByteArray&, const StreamFileOptions&, FileCommandFailure*);
}  // namespace file_work

struct CommandRow {
    CommandId id;
    const char* word;  // on the command line
    const char* verb;  // in messages: "加密成功：F", "加密失败：F：原因"
    CommandForm form;
    bool writesSealed = false;  // what it writes is sealed: F becomes F.xiuling, and never goes to a terminal
    // Why a session without the base key text (any but a 系统用户's) is refused it; null: any session may.
    const char* systemUserOnly = nullptr;
    bool asksOldBaseKey = false;  // the base key that was replaced is asked for after the password
    // The byte the window's hand-over sends for it (HandOver.h); 0: not handed over. Two processes of
    // different builds read it, so a byte once given is never changed.
    unsigned char handOver = 0;
    // Usage errors of its form: -t, -r or -f given where its form takes none, and "-" where it takes none.
    const char* optionsRefused = nullptr;
    const char* streamRefused = nullptr;
    // Replaced in place under a second name of the same file: why the second name fails (null: it is skipped).
    const char* secondNameFails = nullptr;
    // The usage text: its lines after the word (none: those of the row before, whose word joins this one's,
    // "encrypt|decrypt"), what it does (lines split at '\n') and an example after "xiuling-cli ".
    const char* usage[2] = {};
    const char* help = nullptr;
    const char* example = nullptr;
    FileWork work = nullptr;  // none for a command that is no work on one file after another (edit)
};

inline constexpr CommandRow kCommands[] = {
    {.id = CommandId::Encrypt,
     .word = "encrypt",
     .verb = "加密",
     .form = CommandForm::SourceAndDestination,
     .writesSealed = true,
     .handOver = 1,
     .usage = {"源文件 目标文件", "[-r] [-f] -t 目标文件夹 源…"},
     .help = "加密源文件，写入目标文件",
     .example = "encrypt -r -t 备份 文档 照片.jpg",
     .work = file_work::Seal},
    {.id = CommandId::Decrypt,
     .word = "decrypt",
     .verb = "解密",
     .form = CommandForm::SourceAndDestination,
     .handOver = 2,
     .help = "解密源文件，写入目标文件",
     .example = "--user Admin decrypt -t 恢复 备份/照片.jpg.xiuling",
     .work = file_work::Open},
    {.id = CommandId::Verify,
     .word = "verify",
     .verb = "校验",
     .form = CommandForm::Checked,
     .optionsRefused = "verify 不接受 -t、-r 或 -f",
     .streamRefused = "verify - 只能单独使用（校验标准输入）",
     .usage = {"文件…"},
     .help = "校验文件：检查文件头、权限、每一块和长度，不写任何文件",
     .example = "verify 备份/照片.jpg.xiuling",
     .work = file_work::Verify},
    {.id = CommandId::Upgrade,
     .word = "upgrade",
     .verb = "升级",
     .form = CommandForm::InPlace,
     .systemUserOnly = "升级须由系统用户进行：请用 --user 以系统用户登陆",
     .optionsRefused = "upgrade 不接受 -t 或 -f（文件就地升级）",
     .streamRefused = "upgrade 不接受 -（只升级文件）",
     .usage = {"[-r] 文件…"},
     .help = "把旧版本格式（第 1、2 版）的文件就地升级为新格式，权限不变：\n"
             "文件全部校验通过才被替换，已是新格式的跳过；须由系统用户进行；\n"
             "带 -r 时升级文件夹中的文件（不用 -t）",
     .example = "--user Admin upgrade -r 备份",
     .work = file_work::Upgrade},
    {.id = CommandId::Rekey,
     .word = "rekey",
     .verb = "更换密钥",
     .form = CommandForm::InPlace,
     .systemUserOnly = "更换密钥须由系统用户进行：请用 --user 以系统用户登陆",
     .asksOldBaseKey = true,
     .optionsRefused = "rekey 不接受 -t 或 -f（文件就地更换密钥）",
     .streamRefused = "rekey 不接受 -（只处理文件）",
     .secondNameFails = "与 %1 是同一个文件的另一个名字，这个名字仍在旧的基础数之下：请再运行一次",
     .usage = {"[-r] 文件…"},
     .help = "设定新的基础数之后，把在旧的基础数下加密的文件就地改为\n"
             "在新的基础数下加密，权限不变：先问旧的基础数（不回显；\n"
             "标准输入不是终端时是口令之后的第二行）；文件全部校验通过\n"
             "才被替换，已在新密钥下的跳过；须由系统用户进行；\n"
             "带 -r 时处理文件夹中的文件（不用 -t）",
     .example = "--user Admin rekey -r 备份",
     .work = file_work::Rekey},
    {.id = CommandId::Edit,
     .word = "edit",
     .verb = "编辑",
     .form = CommandForm::Edited,
     .optionsRefused = "edit 不接受 -t、-r 或 -f（只编辑一个文件）",
     .streamRefused = "edit 不接受 -（只编辑文件）",
     .usage = {"[--plaintext-on-disk] 文件"},
     .help = "把加密文件解密到只属于自己的内存文件夹中，用 $VISUAL 或 $EDITOR\n"
             "（都没有时用 editor，再没有时用 vi）编辑；编辑器结束后，内容有改动\n"
             "就按文件原来的级别加密回去，然后抹掉解密的内容；文件在编辑期间被\n"
             "别人改动过时不覆盖，另存为“名（冲突）.xiuling”；Ctrl-C 或信号\n"
             "也结束编辑，把已保存的内容加密回去。编辑用的文件夹不在内存中或\n"
             "交换空间没有加密时先在终端上询问；没有终端时须加 --plaintext-on-disk\n"
             "才继续。编辑器自己可能另存副本（最近的文件、自动保存），这些不在保护之内",
     .example = "--user Admin edit 备忘.txt.xiuling",
     .work = nullptr},
};

constexpr const CommandRow& RowOf(CommandId id) { return kCommands[static_cast<std::size_t>(id)]; }

// The row of a command word as typed (case and all); null for none.
constexpr const CommandRow* FindCommand(std::string_view word) {
    for (const CommandRow& row : kCommands)
        if (word == row.word) return &row;
    return nullptr;
}

// The command the window's hand-over byte `handOver` stands for; none for 0 or a byte no row has.
constexpr std::optional<CommandId> HandedCommand(unsigned char handOver) {
    for (const CommandRow& row : kCommands)
        if (handOver != 0 && row.handOver == handOver) return row.id;
    return std::nullopt;
}

namespace command_table_checks {
constexpr bool RowsInOrder() {
    for (std::size_t i = 0; i < std::size(kCommands); ++i)
        if (static_cast<std::size_t>(kCommands[i].id) != i) return false;
    return true;
}
constexpr bool WordsAndHandOversUnique() {
    for (std::size_t i = 0; i < std::size(kCommands); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (std::string_view(kCommands[i].word) == kCommands[j].word ||
                (kCommands[i].handOver != 0 && kCommands[i].handOver == kCommands[j].handOver))
                return false;
    return true;
}
static_assert(RowsInOrder(), "kCommands must list its rows in the order of CommandId");
static_assert(WordsAndHandOversUnique(), "two commands with one word, or one hand-over byte");
static_assert(kCommands[0].usage[0] != nullptr, "the first command has usage lines of its own");
}  // namespace command_table_checks
