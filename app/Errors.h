#pragma once
// The errors that end a command and are shown in the error box, and how the box words them.

#include <QByteArray>
#include <QString>

#include <exception>
#include <utility>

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

// A file stream that cannot open its file: "Cannot open file <name>".
class EFOpenError : public ELibraryError {
public:
    explicit EFOpenError(const QString& fileName);
};

// A file stream that cannot read what it was asked for: "Stream read error".
class EReadError : public ELibraryError {
public:
    EReadError();
};

// The text the error box shows: a full stop is added when the last character sorts after ".".
QString ErrorBoxText(const QString& message);
