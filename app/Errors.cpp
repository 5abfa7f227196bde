#include "Errors.h"

EFOpenError::EFOpenError(const QString& fileName)
    : ELibraryError(QStringLiteral("Cannot open file %1").arg(fileName)) {}

EReadError::EReadError() : ELibraryError(QStringLiteral("Stream read error")) {}

QString ErrorBoxText(const QString& message) {
    if (!message.isEmpty() && message.back() > QLatin1Char('.')) return message + QLatin1Char('.');
    return message;
}
