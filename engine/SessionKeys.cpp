/*
 * Holds the key of one level and hands out keys for that level and lower ones. A key text is
 * turned into the top level's key, stepped down to the wanted level, then copied into an object
 * that wipes its copies when destroyed.
 */
#include "SessionKeys.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Keys.h"
#include "Secret.h"

namespace xiuling {

namespace fmt = format;

int SessionKeys::KeyLevelOf(std::int64_t level) {
    return static_cast<int>(std::clamp<std::int64_t>(level, 0, fmt::kTopLevel));
}

// `key` must already belong to KeyLevelOf(level): it is copied unchecked, and LevelKey derives
// from it.
std::shared_ptr<const SessionKeys> SessionKeys::FromLevelKey(std::int64_t level,
                                                             const std::uint8_t key[fmt::kLevelKeySize], const char* text) {
    if (text != nullptr && !sealing::KeyUsable(text)) return nullptr;
    std::shared_ptr<SessionKeys> keys(new (std::nothrow) SessionKeys);
    if (!keys) return nullptr;
    keys->level_ = level;
    keys->keyLevel_ = KeyLevelOf(level);
    std::memcpy(keys->key_, key, sizeof keys->key_);
    if (text != nullptr) {
        CopyText(keys->text_, sizeof keys->text_, text);
        keys->hasText_ = true;
    }
    return keys;
}

std::shared_ptr<const SessionKeys> SessionKeys::FromBaseKey(const char* text, std::int64_t level) {
    std::uint8_t key[fmt::kLevelKeySize];
    // The step down overwrites `key` in place, so the top level's key does not stay in this
    // buffer.
    const bool made = text != nullptr && sealing::TopLevelKey(text, key) &&
                      sealing::LevelKeyBelow(key, fmt::kTopLevel, KeyLevelOf(level), key);
    std::shared_ptr<const SessionKeys> keys = made ? FromLevelKey(level, key, text) : nullptr;
    xiuling::Wipe(key);
    return keys;
}

SessionKeys::~SessionKeys() {
    xiuling::Wipe(key_);
    xiuling::Wipe(text_);
}

bool SessionKeys::LevelKey(std::int64_t level, std::uint8_t out[fmt::kLevelKeySize]) const {
    // With keyLevel_ 3, levels 0 to 3 succeed; 4 and -1 are refused, not clamped.
    return level >= 0 && level <= keyLevel_ && sealing::LevelKeyBelow(key_, keyLevel_, static_cast<int>(level), out);
}

}  // namespace xiuling
