#include "SettingsFile.h"

#include <QFile>

#include <cstring>

#include "AtomicFile.h"
#include "Installation.h"

namespace {

// A value as QSettings' INI format reads it: unquoted blanks at either end
// dropped, quoted parts and backslash escapes taken as they stand, ";" outside
// quotes starting a comment. Nothing for what is no plain text: a list (an
// unquoted ","), a typed value (a leading "@" not doubled), a bad escape.
std::optional<QByteArray> IniText(const QByteArray& raw) {
    QByteArray out;
    qsizetype kept = 0;  // bytes of `out` that trailing blanks never cut
    bool quoted = false;
    qsizetype i = 0;
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) ++i;
    for (; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '"') {
            quoted = !quoted;
            kept = out.size();
            continue;
        }
        if (c == '\\') {
            if (++i == raw.size()) return std::nullopt;
            static constexpr char kFrom[] = "\\\"'?abfnrtv", kTo[] = "\\\"'?\a\b\f\n\r\t\v";
            const char* at = std::strchr(kFrom, raw[i]);
            if (raw[i] == '\0' || at == nullptr) return std::nullopt;
            out += kTo[at - kFrom];
            kept = out.size();
            continue;
        }
        if (!quoted && c == ',') return std::nullopt;
        if (!quoted && c == ';') break;
        out += c;
        if (quoted || (c != ' ' && c != '\t')) kept = out.size();
    }
    if (quoted) return std::nullopt;
    out.truncate(kept);
    if (out.startsWith("@@")) return out.mid(1);
    if (out.startsWith('@')) return std::nullopt;
    return out;
}

// A text as a quoted value of QSettings' INI format, so that it reads back exactly.
QByteArray IniValue(const QByteArray& text) {
    QByteArray out = "\"";
    if (text.startsWith('@')) out += '@';  // a leading "@" marks a typed value; doubled, it is plain text
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

}  // namespace

SettingsText ParseSettings(QByteArray text) {
    SettingsText out;
    if (text.startsWith("\xEF\xBB\xBF")) text.remove(0, 3);  // a byte-order mark, as some editors save it
    bool general = true;
    for (QByteArray line : text.split('\n')) {
        if (line.endsWith('\r')) line.chop(1);
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(';') || trimmed.startsWith('#')) continue;
        if (trimmed.startsWith('[')) {
            const qsizetype end = trimmed.indexOf(']');
            const QByteArray section = trimmed.mid(1, end < 0 ? -1 : end - 1).trimmed();
            general = section.isEmpty() || section.compare("general", Qt::CaseInsensitive) == 0;
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (!general || equals < 0) continue;
        const QByteArray name = line.left(equals).trimmed();
        const std::optional<QByteArray> value = IniText(line.mid(equals + 1));
        if (name == kKeyEntry) out.key = value;
        if (name == kPasswordEntry) out.password = value;
        if (name == kCheckEntry) out.check = value;
        if (name == kShownEntry) out.shown = value;
    }
    return out;
}

QByteArray SettingsFileText(const Installation& inst) {
    QByteArray text = QByteArray("[General]\n") + kKeyEntry + "=" + IniValue(inst.defaultBaseKey) + "\n";
    if (!inst.k0Check.isEmpty()) text += QByteArray(kCheckEntry) + "=" + IniValue(inst.k0Check) + "\n";
    if (!inst.keyShown.isEmpty()) text += QByteArray(kShownEntry) + "=" + IniValue(inst.keyShown) + "\n";
    return text;
}

int WriteSettings(const Installation& inst, const QString& path) {
    const QByteArray text = SettingsFileText(inst);
    return xiuling::WriteFileAtomically(QFile::encodeName(path).constData(), text.constData(),
                                        static_cast<std::uint64_t>(text.size()), 0600);
}
