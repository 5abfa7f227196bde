/*
 * Words failures for the error box: stream errors build their message here, and numeric codes
 * become Chinese text. EngineFaultText handles the engine's own faults and hands system faults to
 * SystemErrorText, so errno wording stays in one place.
 */
#include "Errors.h"

#include <QFile>

#include <cerrno>
#include <cstring>

EFOpenError::EFOpenError(const QByteArray& fileName, int error)
    : EStreamError(QStringLiteral("Cannot open file %1").arg(DisplayName(fileName)), fileName, error) {}

EReadError::EReadError(const QByteArray& fileName, int error)
    : EStreamError(QStringLiteral("Stream read error"), fileName, error) {}

// Compares only the last character's code: "Stream read error" gains a full stop, while a text
// ending in "." or ")" stays unchanged. The empty test comes first because back() needs a
// character.
QString ErrorBoxText(const QString& message) {
    if (!message.isEmpty() && message.back() > QLatin1Char('.')) return message + QLatin1Char('.');
    return message;
}

QString DisplayName(const QByteArray& fileName) { return QFile::decodeName(fileName); }

QString SystemErrorText(int error) {
    switch (error) {
        // Zero is no errno value, so it stands here for a read that failed without a system error.
        case 0: return QStringLiteral("文件在读取时被改动");
        case ENOENT: return QStringLiteral("没有这个文件或目录");
        case EACCES: return QStringLiteral("权限不够");
        case EPERM: return QStringLiteral("操作不允许（可能无法保留原文件的所有者、组或权限）");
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
        case EINVAL: return QStringLiteral("不是普通文件");
        // strerror answers in the locale's encoding, hence fromLocal8Bit.
        default: return QString::fromLocal8Bit(std::strerror(error));
    }
}

// `error` matters only for Fault::System; the other faults ignore it.
QString EngineFaultText(TEncode::Fault fault, int error) {
    using Fault = TEncode::Fault;
    switch (fault) {
        case Fault::None: return QString();
        case Fault::Unusable: return QStringLiteral("密钥或参数无效");
        case Fault::NoMemory: return QStringLiteral("内存不足");
        case Fault::System: return SystemErrorText(error);
        case Fault::NotAFile: return QStringLiteral("不是普通文件");
        case Fault::NotSealed: return QStringLiteral("不是本程序加密的文件，或文件头已损坏");
        case Fault::Incomplete: return QStringLiteral("文件不完整（为空、被截断或多出了内容）");
        case Fault::LevelTooHigh: return QStringLiteral("文件的加密权限高于当前用户的权限");
        case Fault::KeyOrContent: return QStringLiteral("密钥不对，或文件已被改动");
    }
    // Reached only by a value outside the cases above.
    return QString();
}
