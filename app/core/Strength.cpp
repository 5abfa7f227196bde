#include "Strength.h"

#include <QStringList>

#include <zxcvbn.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Secret.h"

namespace {

// 10^3, 10^6, 10^8 and 10^10 guesses, in bits.
const double kBands[] = {3 * std::log2(10.0), 6 * std::log2(10.0), 8 * std::log2(10.0), 10 * std::log2(10.0)};

// The most a character can add: ASCII as one of its 95 printable characters,
// any other as one of the 3,500 Chinese characters in common use.
const double kAsciiBits = std::log2(95.0);
const double kOtherBits = std::log2(3500.0);

// Counted on the bytes, up to a NUL as zxcvbn reads them, so that no other
// copy of the text is made: a byte that begins a character outside ASCII is
// one character, its continuation bytes (10xxxxxx) none.
double MostBits(const QByteArray& text) {
    double bits = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) break;
        if (byte < 0x80) {
            bits += kAsciiBits;
        } else if ((byte & 0xC0) != 0x80) {
            bits += kOtherBits;
        }
    }
    return bits;
}

}  // namespace

QString Strength::Word() const {
    switch (score) {
        case 0: return QStringLiteral("很弱");
        case 1: return QStringLiteral("弱");
        case 2: return QStringLiteral("一般");
        case 3: return QStringLiteral("强");
        default: return QStringLiteral("很强");
    }
}

int ScoreOfBits(double bits) {
    int score = 0;
    for (const double band : kBands)
        if (bits >= band) ++score;
    return score;
}

Strength StrengthOf(const QByteArray& text, const QList<QByteArray>& related) {
    std::vector<const char*> words{"xiuling", "岫翎"};
    for (const QByteArray& word : related)
        if (!word.isEmpty()) words.push_back(word.constData());
    words.push_back(nullptr);
    const double bits = ZxcvbnMatch(text.constData(), words.data(), nullptr);
    return Strength{ScoreOfBits(std::min(bits, MostBits(text)))};
}

Strength StrengthOf(const QString& text, const QStringList& related) {
    QByteArray bytes = text.toUtf8();
    QList<QByteArray> words;
    for (const QString& word : related) words.push_back(word.toUtf8());
    const Strength strength = StrengthOf(bytes, words);
    xiuling::Wipe(bytes);
    return strength;
}
