#include <gtest/gtest.h>

#include "Strength.h"

namespace {

TEST(StrengthTest, BitsFallIntoZxcvbnsBands) {
    const struct {
        double bits;
        int score;
    } cases[] = {
        {0, 0},    {9.9, 0},  {10, 1},   {19.9, 1}, {20, 2},   // 10^3 and 10^6 guesses
        {26.5, 2}, {26.6, 3}, {33.2, 3}, {33.3, 4}, {300, 4},  // 10^8 and 10^10
    };
    for (const auto& c : cases) EXPECT_EQ(ScoreOfBits(c.bits), c.score) << c.bits;
}

TEST(StrengthTest, EachScoreHasItsWordAndOnlyTheLowTwoAreWeak) {
    const char* words[] = {"很弱", "弱", "一般", "强", "很强"};
    for (int score = 0; score <= 4; ++score) {
        const Strength s{score};
        EXPECT_EQ(s.Word(), QString::fromUtf8(words[score]));
        EXPECT_EQ(s.Weak(), score < 2) << score;
    }
}

TEST(StrengthTest, TextsAreScoredAsAGuesserWouldTryThem) {
    const struct {
        const char* text;
        QList<QByteArray> related;
        int score;
    } cases[] = {
        {"", {}, 0},
        {"password", {}, 0},  // in zxcvbn's dictionaries
        {"123456", {}, 0},
        {"qwertyuiop", {}, 1},  // along the keyboard
        {"Xiuling", {}, 0},     // the program's own name
        {"岫翎", {}, 0},
        {"wangxiaoming", {}, 3},                // unknown to zxcvbn: seen as lowercase letters
        {"wangxiaoming", {"wangxiaoming"}, 0},  // the account's own name
        {"k8sJ2mQpX3vL", {}, 4},
        {"aZ3kQ9xP2mW7vB4nR8tY1cE6uI0oL5sD3fG7hJ", {}, 4},  // a base key as preparation makes them
        // zxcvbn counts the bytes of a Chinese character as three characters; one counts as one of 3,500.
        {"口", {}, 1},
        {"口令", {}, 2},
        {"口令a", {}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StrengthOf(QByteArray(c.text), c.related).score, c.score);
        QStringList related;
        for (const QByteArray& word : c.related) related << QString::fromUtf8(word);
        EXPECT_EQ(StrengthOf(QString::fromUtf8(c.text), related).score, c.score);
    }
}

// zxcvbn reads up to a NUL; the count of characters stops there too.
TEST(StrengthTest, ATextIsOnlyAsStrongAsWhatComesBeforeANul) {
    EXPECT_EQ(StrengthOf(QByteArray("口\0k8sJ2mQpX3vL", 15)).score, StrengthOf(QByteArray("口")).score);
}

}  // namespace
