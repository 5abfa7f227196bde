#pragma once
// The errors that end a command and are shown in the error box, how the box
// words them, and the texts that say why a file could not be read or written.

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "TEncode.h"

// An error of the kind the application object shows in its error box.
class ELibraryError : public std::exception {
public:
    explicit ELibraryError(QString message) : message_(std::move(message)), bytes_(message_.toUtf8()) {}
    const QString& Message() const { return message_; }
    const char* what() const noexcept override { return bytes_.constData(); }

private:
    QString message_;
    QByteArray bytes_;
};

// The class library's errors of a file stream, in its English words, for the
// window's error box (the command line says why in Chinese instead).
class EStreamError : public ELibraryError {
public:
    using ELibraryError::ELibraryError;
};

// A file stream that cannot open its file: "Cannot open file <name>".
class EFOpenError : public EStreamError {
public:
    explicit EFOpenError(const QByteArray& fileName);
};

// A file stream that cannot read what it was asked for, or finds the file
// changed meanwhile: "Stream read error".
class EReadError : public EStreamError {
public:
    EReadError();
};

// The text the error box shows: a full stop is added when the last character
// sorts after "." and is no full stop, question or exclamation mark already:
// "." after the class library's English texts, "。" after the program's Chinese ones.
QString ErrorBoxText(const QString& message);

// A file name as bytes, decoded only to be shown.
QString DisplayName(const QByteArray& fileName);

// Why a system call failed, in the program's language.
QString SystemErrorText(int error);

// Why the engine refused, in the program's language.
QString EngineFaultText(xiuling::Fault fault, int error);

// Why a password or an account's name cannot be taken as it is: longer than
// an account holds (in bytes, which a Chinese character takes three of) or
// holding a NUL character. Nothing where it fits, or is empty (each caller
// says that in its own words).
std::optional<QString> PasswordProblem(std::string_view password);
std::optional<QString> NameProblem(std::string_view name);
std::optional<QString> BaseKeyProblem(std::string_view key);
// The name's problem, else the password's.
std::optional<QString> AccountProblem(std::string_view name, std::string_view password);
// A text's bytes, NULs included, for the checks above.
inline std::string_view BytesOf(const QByteArray& text) {
    return {text.constData(), static_cast<std::size_t>(text.size())};
}
