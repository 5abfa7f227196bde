#pragma once
// The errors that end a command and are shown in the error box, how the box
// words them, and the texts that say why a file could not be read or written.

#include <QByteArray>
#include <QString>

#include <exception>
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

// An error of a file stream: the file (its name as bytes) and the errno, for
// the command line to say why; 0 when the file changed while it was read.
class EStreamError : public ELibraryError {
public:
    EStreamError(QString message, QByteArray fileName, int error)
        : ELibraryError(std::move(message)), fileName_(std::move(fileName)), error_(error) {}
    const QByteArray& FileName() const { return fileName_; }
    int Errno() const { return error_; }

private:
    QByteArray fileName_;
    int error_;
};

// A file stream that cannot open its file: "Cannot open file <name>".
class EFOpenError : public EStreamError {
public:
    EFOpenError(const QByteArray& fileName, int error);
};

// A file stream that cannot read what it was asked for: "Stream read error".
class EReadError : public EStreamError {
public:
    EReadError(const QByteArray& fileName, int error);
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
QString EngineFaultText(TEncode::Fault fault, int error);
