#pragma once
// Typing into a field as a person would, for the window's tests.

#include <QLineEdit>
#include <QString>
#include <QTest>

// Replaces the field's text key by key; what no key gives (a Chinese
// character, a NUL) comes as an input method or a paste gives it.
inline void Retype(QLineEdit* field, const QString& text) {
    field->clear();
    for (const QChar c : text) {
        if (c.unicode() != 0 && c.unicode() < 0x80) {
            QTest::keyClick(field, c.toLatin1());
        } else {
            field->insert(c);
        }
    }
}
