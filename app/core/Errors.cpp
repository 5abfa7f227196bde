/*
 * Turns failures and untrusted names into text a person can read. Exception messages, errno
 * values, engine faults and field checks each become a short sentence without a closing full stop,
 * and ErrorBoxText adds one in the message's own language. File names pass through DisplayName,
 * which rewrites a name only when it holds bytes that are not valid UTF-8 or characters that would
 * steer the display. Nothing here keeps state between calls, so the functions can be called in any
 * order.
 */
#include "Errors.h"

#include <QFile>

#include <algorithm>
#include <cerrno>

#include "UserStore.h"

EFOpenError::EFOpenError(const QByteArray& fileName)
    : EStreamError(QStringLiteral("Cannot open file %1").arg(DisplayName(fileName))) {}

EReadError::EReadError() : EStreamError(QStringLiteral("Stream read error")) {}

// The empty test has to come first, since back() and front() need at least one character. The
// comparison with '.' lets through every ending up to that code, so a space, a closing ASCII quote
// or bracket, '!' and '.' all leave the message unchanged.
QString ErrorBoxText(const QString& message) {
    if (message.isEmpty() || message.back() <= QLatin1Char('.')) return message;
    static const QString kChineseEnds = QStringLiteral("。！？");
    if (kChineseEnds.contains(message.back())) return message;
    // The full stop of the message's language: the class library's own texts
    // are English and begin with a Latin letter; the program's are Chinese.
    const bool english = message.front().unicode() < 0x80 && message.front().isLetter();
    // "Stream read error" gains "." and "内存不足" gains "。". A message that begins with a digit or a
    // quote counts as Chinese.
    return message + (english ? QStringLiteral(".") : QStringLiteral("。"));
}

namespace {

// The length of the valid UTF-8 sequence at `at` (0 where none starts), and the character it holds.
int Utf8Sequence(const QByteArray& bytes, qsizetype at, char32_t& c) {
    // Plain char may be signed, so without the cast bytes from 0x80 up could compare as negative
    // numbers.
    const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        c = lead;
        return 1;
    }
    // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only begin overlong forms, so
    // both groups give length 0.
    const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    // The size check comes before any continuation byte is read, so a sequence cut off by the end
    // of the name is refused, not read past.
    if (length == 0 || lead > 0xF4 || at + length > bytes.size()) return 0;
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // E4 B8 AD starts as 4, becomes 0x138 and ends as 0x4E2D, which is 中.
    c = lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    // Indexed by length: the smallest character that needs that many bytes. E0 80 80 decodes to 0,
    // below 0x800, and is refused.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;  // overlong, too large, surrogate
    return length;
}

// Characters that steer a terminal instead of being shown (C0, DEL and C1), and
// those that reorder what is shown around them (the bidirectional marks,
// embeddings, overrides and isolates), which can make a name ending in "txt.exe" read as one ending in "exe.txt".
bool IsControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// Works in two passes: the first only looks for something that can't be shown, and a name without
// it comes back as it is, spaces and quotes included. One offending character makes the second
// pass quote the whole name, so a, newline, b becomes 'a'$'\n''b'.
QString DisplayName(const QByteArray& fileName) {
    // Besides the verdict this leaves `length` for the caller: positive for a valid character,
    // even a control one, and 0 for a byte that starts no valid sequence.
    const auto shownAsIs = [](const QByteArray& bytes, qsizetype at, int& length) {
        char32_t c = 0;
        length = Utf8Sequence(bytes, at, c);
        return length > 0 && !IsControl(c);
    };
    int length = 0;
    qsizetype at = 0;
    while (at < fileName.size() && shownAsIs(fileName, at, length)) at += length;
    if (at == fileName.size()) return QString::fromUtf8(fileName);

    // A byte that could move the cursor, recolour or rewrite the terminal, or
    // that is no UTF-8: quoted as coreutils quotes names for the shell,
    // printable runs in '…', the rest escaped in $'…', a quote on its own.
    QByteArray out;
    enum class Run { None, Plain, Escaped } run = Run::None;
    // Moves between quoting states, closing the open run before opening the next. Staying in the
    // same state writes nothing, so neighbouring characters share one pair of quotes.
    const auto enter = [&](Run next) {
        if (run == next) return;
        if (run != Run::None) out += '\'';
        if (next == Run::Escaped) out += '$';
        if (next != Run::None) out += '\'';
        run = next;
    };
    for (at = 0; at < fileName.size();) {
        if (shownAsIs(fileName, at, length)) {
            if (fileName[at] == '\'') {
                // A single quote can't stand inside '…', so the run is closed and the quote is
                // written with a backslash outside it: it's followed by a newline gives
                // 'it'\''s'$'\n'.
                enter(Run::None);
                out += "\\'";
            } else {
                enter(Run::Plain);
                out += fileName.mid(at, length);
            }
            at += length;
            continue;
        }
        enter(Run::Escaped);
        // A control character is escaped over all its bytes, so U+202E becomes \342\200\256. A bad
        // byte is taken alone, because the next one may begin a valid character.
        for (const qsizetype end = at + std::max(length, 1); at < end; ++at) {  // a control character, or one bad byte
            const auto byte = static_cast<unsigned char>(fileName[at]);
            out += '\\';
            // Codes 7 to 13 are consecutive and match the letters in order, so 10 picks 'n'.
            // Others get three octal digits, ESC being \033.
            if (byte >= '\a' && byte <= '\r') {
                out += "abtnvfr"[byte - '\a'];
            } else {
                out += static_cast<char>('0' + (byte >> 6));
                out += static_cast<char>('0' + ((byte >> 3) & 7));
                out += static_cast<char>('0' + (byte & 7));
            }
        }
    }
    // Closes the last run, which would otherwise lack its ending quote.
    enter(Run::None);
    return QString::fromUtf8(out);
}

// Takes an errno value. Some names share a number on Linux, such as EAGAIN with EWOULDBLOCK and
// ENOTSUP with EOPNOTSUPP, so adding the twin as a case would not compile.
QString SystemErrorText(int error) {
    switch (error) {
        case ENOENT: return QStringLiteral("没有这个文件或目录");
        case EACCES: return QStringLiteral("权限不够");
        case EPERM: return QStringLiteral("操作不允许");
        case ENOSPC: return QStringLiteral("磁盘空间不足");
        case EDQUOT: return QStringLiteral("超出磁盘配额");
        case EFBIG: return QStringLiteral("文件过大（超出文件大小限制）");
        case EISDIR: return QStringLiteral("这是一个目录");
        case ENOTDIR: return QStringLiteral("路径中有一部分不是目录");
        case EROFS: return QStringLiteral("文件系统是只读的");
        case ELOOP: return QStringLiteral("符号链接过多");
        case ENAMETOOLONG: return QStringLiteral("文件名过长");
        case EIO: return QStringLiteral("输入输出错误");
        case ENOMEM: return QStringLiteral("内存不足");
        case EINVAL:
            return QStringLiteral("不是普通文件");  // what the readers and the writer say of FIFOs, devices, sockets
        case EEXIST: return QStringLiteral("文件已存在（可能有另一个程序同时写入了同名文件）");
        case ENXIO: return QStringLiteral("没有这个设备或地址");
        case ENODEV: return QStringLiteral("没有这个设备");
        case EBUSY: return QStringLiteral("设备或资源忙");
        case ETXTBSY: return QStringLiteral("文件正被执行，不能写入");
        case EAGAIN: return QStringLiteral("资源暂时不可用，请重试");
        case EINTR: return QStringLiteral("操作被中断");
        case EBADF: return QStringLiteral("文件描述符无效（可能已被关闭）");
        case EMFILE: return QStringLiteral("打开的文件过多");
        case ENFILE: return QStringLiteral("系统中打开的文件过多");
        case EXDEV: return QStringLiteral("不能跨文件系统操作");
        case EMLINK: return QStringLiteral("链接过多");
        case ENOTEMPTY: return QStringLiteral("目录不为空");
        case EOVERFLOW: return QStringLiteral("数值超出范围（文件过大）");
        case ESPIPE: return QStringLiteral("不能定位（是管道或套接字）");
        case EPIPE: return QStringLiteral("管道已断开（读取的一方已关闭）");
        case ENOTSUP: return QStringLiteral("文件系统不支持这个操作");
        case ENOSYS: return QStringLiteral("系统不支持这个操作");
        case ENOLCK: return QStringLiteral("没有可用的锁");
        case ESTALE: return QStringLiteral("网络文件句柄已失效");
        case ENOTCONN: return QStringLiteral("文件系统已断开连接");
        case ETIMEDOUT: return QStringLiteral("操作超时");
        case ENODATA: return QStringLiteral("没有数据");
        case ENOMEDIUM: return QStringLiteral("没有介质");
        case EUCLEAN: return QStringLiteral("文件系统结构已损坏，需要检查");
        case EREMOTEIO: return QStringLiteral("远程输入输出错误");
        case ECANCELED: return QStringLiteral("操作已取消");
        case EFAULT: return QStringLiteral("地址无效");
        case ERANGE: return QStringLiteral("结果超出范围");
        case ENOTTY: return QStringLiteral("设备不支持这个操作");
        case EILSEQ: return QStringLiteral("字节序列无效");
        case EDEADLK: return QStringLiteral("可能发生死锁");
        case EHOSTDOWN: return QStringLiteral("主机已关闭");
        case EHOSTUNREACH: return QStringLiteral("无法访问主机");
        case ECONNREFUSED: return QStringLiteral("连接被拒绝");
        case ECONNRESET: return QStringLiteral("连接被重置");
        case ENETDOWN: return QStringLiteral("网络已关闭");
        case ENETUNREACH: return QStringLiteral("网络不可达");
        case ENOKEY: return QStringLiteral("缺少所需的密钥（加密的目录已锁定）");
        case EKEYEXPIRED: return QStringLiteral("密钥已过期");
        case EKEYREVOKED: return QStringLiteral("密钥已被吊销");
        case EBADMSG: return QStringLiteral("数据格式错误（文件系统校验失败）");
        case EOWNERDEAD: return QStringLiteral("锁的持有者已结束");
        default: return QStringLiteral("系统错误（错误号 %1）").arg(error);
    }
}

// `error` matters for Fault::System alone and is ignored otherwise. Fault::None gives an empty
// string, which ErrorBoxText leaves empty.
QString EngineFaultText(xiuling::Fault fault, int error) {
    using Fault = xiuling::Fault;
    // Without a default label, a compiler warning about unhandled enumerators can point out a
    // fault added later that has no text.
    switch (fault) {
        case Fault::None: return QString();
        case Fault::Unusable: return QStringLiteral("密钥或参数无效");
        case Fault::NoMemory: return QStringLiteral("内存不足");
        case Fault::System: return SystemErrorText(error);
        case Fault::NotAFile: return QStringLiteral("不是普通文件");
        case Fault::NotSealed:
        case Fault::UnsupportedVersion:  // told as before: a later version's file is not this program's to open
            return QStringLiteral("不是本程序加密的文件，或文件头已损坏");
        case Fault::Incomplete: return QStringLiteral("文件不完整（为空、被截断或多出了内容）");
        case Fault::LevelTooHigh: return QStringLiteral("文件的加密权限高于当前用户的权限");
        case Fault::KeyOrContent: return QStringLiteral("密钥不对，或文件已被改动");
        case Fault::Cancelled: return QStringLiteral("已取消");
        case Fault::TagsAtTheEnd:
            return QStringLiteral(
                "这是第 1 版格式的文件，它的校验码在文件末尾，不能从管道或标准输入解密（请先存成文件）");
        case Fault::SourceChanged: return QStringLiteral("文件在读取时被改动");
        case Fault::NeedsBaseKey:
            return QStringLiteral(
                "这是旧版本格式的文件，须由系统用户解密，或由系统用户用 xiuling-cli upgrade 升级后再解密");
        case Fault::AlreadyCurrent: return QStringLiteral("已是新格式");
    }
    return QString();
}

namespace {

// No value means there is no objection. Empty text passes too, so a caller that requires content
// must check for that itself. The limit counts bytes, not characters: 20 bytes would hold six
// Chinese characters.
std::optional<QString> FieldProblem(const QString& what, std::string_view text, std::size_t maxBytes) {
    switch (FitOf(text, maxBytes)) {
        case TextFit::Fits:
        case TextFit::Empty: return std::nullopt;
        case TextFit::TooLong:
            return QStringLiteral("%1太长：最多 %2 个字节（一个汉字占 3 个）").arg(what).arg(maxBytes);
        case TextFit::HasNul: return QStringLiteral("%1中不能有 NUL 字符").arg(what);
    }
    return std::nullopt;
}

}  // namespace

std::optional<QString> PasswordProblem(std::string_view password) {
    return FieldProblem(QStringLiteral("口令"), password, kPasswordBytes);
}

std::optional<QString> NameProblem(std::string_view name) {
    return FieldProblem(QStringLiteral("用户名"), name, kNameBytes);
}

std::optional<QString> BaseKeyProblem(std::string_view key) {
    return FieldProblem(QStringLiteral("基础数"), key, kBaseKeyBytes);
}

std::optional<QString> AccountProblem(std::string_view name, std::string_view password) {
    // The name is judged first and its problem returned alone, so a bad password is reported only
    // once the name passes.
    if (std::optional<QString> problem = NameProblem(name)) return problem;
    return PasswordProblem(password);
}
