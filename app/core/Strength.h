#pragma once
// How hard a password or a base key would be to guess, told to the person
// choosing it: zxcvbn's estimate of the text's entropy, turned into a score
// of 0 to 4 and a word. The score says nothing of the text itself (not its
// length, not which part of it is weak), so it may be shown and read aloud.
//
// The entropy E (bits) stands for 2^E guesses; the score follows the bands
// zxcvbn itself scores by, at 10^3, 10^6, 10^8 and 10^10 guesses:
//   0 很弱  E < 10      1 弱  E < 20      2 一般  E < 26.6
//   3 强    E < 33.2    4 很强  otherwise
// A score below 2, under a million guesses, is weak. zxcvbn knows no
// Chinese and takes each byte of a UTF-8 character for a character of its
// own; so a character outside ASCII counts at most as one of the 3,500
// characters in common use (11.8 bits), and the estimate is the smaller of
// zxcvbn's and that count.

#include <QByteArray>
#include <QList>
#include <QString>

struct Strength {
    int score = 0;  // 0 to 4
    bool Weak() const { return score < 2; }
    // "很弱", "弱", "一般", "强" or "很强".
    QString Word() const;
};

// The strength of a text (UTF-8), given the words it should not lean on (the
// account's name, say): a text made of them counts as guessed at once. The
// program's own name is always one of them.
Strength StrengthOf(const QByteArray& text, const QList<QByteArray>& related = {});
Strength StrengthOf(const QString& text, const QStringList& related = {});

// The score of an entropy in bits, by the bands above.
int ScoreOfBits(double bits);
