#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "RecoveryKey.h"

using namespace xiuling;

namespace {

std::string Make() {
    char key[kKeyBytes];
    EXPECT_TRUE(MakeRecoveryKey(key));
    return key;
}

TypedKey Read(const std::string& typed, std::string* text = nullptr) {
    char out[kKeyBytes];
    const TypedKey kind = ReadTypedKey(typed.c_str(), out);
    if (text != nullptr) *text = out;
    return kind;
}

// Seven groups of four from the alphabet without look-alikes, fresh every time.
TEST(RecoveryKeyTest, IsSevenGroupsOfFourWithoutLookAlikes) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string key = Make();
        ASSERT_EQ(key.size(), kRecoveryKeyBytes);
        EXPECT_EQ(key.size(), 34u);
        for (std::size_t at = 0; at < key.size(); ++at) {
            if (at % 5 == 4) {
                EXPECT_EQ(key[at], '-') << key;
            } else {
                EXPECT_NE(std::strchr("23456789ABCDEFGHJKMNPQRSTUVWXYZ", key[at]), nullptr) << key;
                EXPECT_EQ(std::strchr("01OIL", key[at]), nullptr) << key;
            }
        }
        seen.insert(key);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// However it is typed back, it reads as itself.
TEST(RecoveryKeyTest, TypedBackInAnyCaseWithOrWithoutSeparatorsItIsTheSameKey) {
    for (int i = 0; i < 50; ++i) {
        const std::string key = Make();
        std::string lower = key, bare, spaced, mixed = key;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char c : key) {
            if (c != '-') bare += c;
            spaced += c == '-' ? ' ' : c;
        }
        for (std::size_t j = 0; j < mixed.size(); j += 2)
            mixed[j] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[j])));
        for (const std::string& typed : {key, lower, bare, spaced, mixed, " " + bare + " ", "\t" + lower}) {
            std::string text;
            EXPECT_EQ(Read(typed, &text), TypedKey::RecoveryKey) << typed;
            EXPECT_EQ(text, key) << typed;
        }
    }
}

// Every change of one character to any other, and every swap of two
// neighbours that differ, is told as a typo before anything is derived.
TEST(RecoveryKeyTest, EveryOneCharacterTypoAndEverySwapOfNeighboursIsCaught) {
    for (int i = 0; i < 20; ++i) {
        const std::string key = Make();
        std::string bare;
        for (char c : key)
            if (c != '-') bare += c;
        for (std::size_t at = 0; at < bare.size(); ++at) {
            for (char c : std::string("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ")) {
                if (c == bare[at]) continue;
                std::string typo = bare;
                typo[at] = c;
                ASSERT_EQ(Read(typo), TypedKey::Typo) << key << " at " << at << " as " << c;
            }
            if (at + 1 < bare.size() && bare[at] != bare[at + 1]) {
                std::string swapped = bare;
                std::swap(swapped[at], swapped[at + 1]);
                ASSERT_EQ(Read(swapped), TypedKey::Typo) << key << " swapped at " << at;
            }
        }
    }
}

// Two wrong characters anywhere, whatever they are, are caught too.
TEST(RecoveryKeyTest, AnyTwoWrongCharactersAreCaught) {
    const std::string key = Make();
    std::string bare;
    for (char c : key)
        if (c != '-') bare += c;
    const std::string alphabet = kRecoveryAlphabet;
    for (std::size_t i = 0; i < bare.size(); ++i)
        for (std::size_t j = i + 1; j < bare.size(); ++j)
            for (char a : alphabet)
                for (char b : alphabet) {
                    if (a == bare[i] || b == bare[j]) continue;
                    std::string typo = bare;
                    typo[i] = a;
                    typo[j] = b;
                    ASSERT_EQ(Read(typo), TypedKey::Typo) << key << " at " << i << ", " << j;
                }
}

// What is not shaped as a recovery key is a base key as a system user typed
// it, taken byte for byte; nothing longer than a base key is taken.
TEST(RecoveryKeyTest, OtherTextIsTakenExactlyAsTyped) {
    const struct {
        std::string typed;
        TypedKey kind;
    } cases[] = {
        {"the base key", TypedKey::AsTyped},
        {"My Key-2024", TypedKey::AsTyped},
        {"基础数", TypedKey::AsTyped},
        {"", TypedKey::AsTyped},
        {std::string(27, 'A'), TypedKey::AsTyped},  // one short: a different text, judged by the key it gives
        {std::string(29, 'A'), TypedKey::AsTyped},
        {std::string(28, 'A'), TypedKey::Typo},
        {std::string(40, 'x'), TypedKey::Typo},
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_EQ(Read(c.typed, &text), c.kind) << c.typed;
        if (c.kind == TypedKey::AsTyped) {
            EXPECT_EQ(text, c.typed);
        }
    }
}

}  // namespace
