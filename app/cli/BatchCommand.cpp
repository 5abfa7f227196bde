#include "BatchCommand.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Batch.h"
#include "Errors.h"
#include "FileCommands.h"
#include "Process.h"
#include "RecoveryKey.h"
#include "Secret.h"
#include "Terminal.h"
#include "UserStore.h"

namespace {

// The batch's lines on standard output and error, and its progress line between them.
class TerminalListener : public BatchListener {
public:
    explicit TerminalListener(bool progressShown) : line_(progressShown) {}

    void Succeeded(const QString& line) override {
        line_.Clear();
        if (!Say(line)) outputError_ = errno;
    }
    void Failed(const QString& line) override {
        line_.Clear();
        Complain(line);
    }
    void Skipped(const QString& line) override { Failed(line); }
    void Progress(std::uint64_t doneBytes, std::uint64_t totalBytes, std::size_t doneFiles, std::size_t files) override {
        line_.Show(doneBytes, totalBytes, doneFiles, files);
    }
    void Clear() { line_.Clear(); }
    // The errno of a result line that could not be written; 0 when all were.
    int OutputError() const { return outputError_; }

private:
    ProgressLine line_;
    int outputError_ = 0;
};

// The base key that was replaced, asked for once after the password (on the terminal without echo, else the
// next line of standard input), and its keys at the session's level; null, told, where it will not do.
std::shared_ptr<const xiuling::SessionKeys> AskOldBaseKey(const xiuling::SessionKeys& keys) {
    const auto refuse = [](const QString& why) {
        Complain(why);
        return nullptr;
    };
    TypedPassword typed;
    ReadPassword(typed, STDIN_FILENO, "旧的基础数：");
    if (typed.Empty()) return refuse(QStringLiteral("没有输入旧的基础数"));
    if (typed.length > kBaseKeyBytes)
        return refuse(QStringLiteral("旧的基础数太长：基础数最多 %1 个字节").arg(kBaseKeyBytes));
    if (std::strlen(typed.text) != typed.length) return refuse(QStringLiteral("旧的基础数中不能有空字符"));
    char text[kKeyBytes] = {};
    const xiuling::TypedKey read = xiuling::ReadTypedKey(typed.text, text);
    std::shared_ptr<const xiuling::SessionKeys> old;
    if (read == xiuling::TypedKey::Typo) {
        Complain(QStringLiteral("旧的基础数输错了：像是恢复密钥，但校验字符对不上"));
    } else if (std::strcmp(text, keys.BaseKeyText()) == 0) {
        Complain(QStringLiteral("旧的基础数就是现在的基础数：没有要更换的"));
    } else if (!(old = xiuling::SessionKeys::FromBaseKey(text, keys.Level()))) {
        Complain(EngineFaultText(xiuling::Fault::NoMemory, 0));
    }
    xiuling::Wipe(text);
    return old;
}

}  // namespace

int RunBatchCommand(const Arguments& args, TUserStore& store) {
    const CommandRow& command = RowOf(args.command);
    BatchOptions options;
    options.command = args.command;
    options.recursive = args.recursive;
    options.force = args.force;
    options.target = args.target.value_or(std::string());
    const std::shared_ptr<const xiuling::SessionKeys> keys = store.Keys();
    if (!keys) {
        Complain(EngineFaultText(xiuling::Fault::NoMemory, 0));
        return kFailed;
    }
    // The older files, and the keys being replaced, are keyed by the base key text, which only a system user's
    // session holds: said once, before any file is looked at, rather than for every file. The old base key is
    // asked for only of a session that holds the new one.
    if (command.systemUserOnly != nullptr && keys->BaseKeyText() == nullptr) {
        Complain(QString::fromUtf8(command.systemUserOnly));
        return kFailed;
    }
    if (command.asksOldBaseKey && !(options.oldKeys = AskOldBaseKey(*keys))) return kFailed;
    TerminalListener listener(!args.quiet && isatty(STDERR_FILENO) != 0);
    Batch batch(options, listener);
    if (!batch.Plan(args.files)) return kFailed;
    const BatchCounts counts = batch.Run(*keys, xiuling::Tuning{});
    listener.Clear();

    // A check tells each file, and no count.
    if (command.form != CommandForm::Checked)
        listener.Succeeded(
            QStringLiteral("完成 %1 个，失败 %2 个，跳过 %3 个").arg(counts.done).arg(counts.failed).arg(counts.skipped));
    // Results nobody could read are no success.
    if (xiuling::StandardStreamWasClosed(STDOUT_FILENO)) {
        Complain(QStringLiteral("无法写出结果：标准输出已关闭"));
        return kFailed;
    }
    if (listener.OutputError() != 0) {
        Complain(QStringLiteral("无法写出结果：%1").arg(SystemErrorText(listener.OutputError())));
        return kFailed;
    }
    return counts.failed > 0 ? kFailed : 0;
}
