/*
 * Keeps the key of one level and derives lower levels' keys from it, one step at a time.
 * FromBaseKey starts from the top level's key, steps down to the session's level and passes the
 * result to FromLevelKey, which builds the object; LevelKey continues the same descent on request.
 */
#include "SessionKeys.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "Keys.h"

namespace xiuling {

namespace fmt = format;

// A level of -5 gives 0 and 7 gives 3, so the cast to int cannot overflow.
int SessionKeys::KeyLevelOf(std::int64_t level) {
    return static_cast<int>(std::clamp<std::int64_t>(level, 0, fmt::kTopLevel));
}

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
    bool made = text != nullptr && sealing::TopLevelKey(text, key);
    // For level 1 this runs with l at 3, then 2, each step replacing key with the one below it.
    for (int l = fmt::kTopLevel; made && l > KeyLevelOf(level); --l) {
        std::uint8_t lower[fmt::kLevelKeySize];
        made = sealing::LowerLevelKey(key, l, lower);
        std::memcpy(key, lower, sizeof key);
        OPENSSL_cleanse(lower, sizeof lower);
    }
    std::shared_ptr<const SessionKeys> keys = made ? FromLevelKey(level, key, text) : nullptr;
    OPENSSL_cleanse(key, sizeof key);
    return keys;
}

SessionKeys::~SessionKeys() {
    OPENSSL_cleanse(key_, sizeof key_);
    OPENSSL_cleanse(text_, sizeof text_);
}

bool SessionKeys::LevelKey(std::int64_t level, std::uint8_t out[fmt::kLevelKeySize]) const {
    // Refusing here leaves out untouched, while a derivation that fails further down wipes it.
    if (level < 0 || level > keyLevel_) return false;
    std::uint8_t key[fmt::kLevelKeySize];
    std::memcpy(key, key_, sizeof key);
    bool made = true;
    for (int l = keyLevel_; made && l > level; --l) {
        made = sealing::LowerLevelKey(key, l, out);
        std::memcpy(key, out, sizeof key);
    }
    // At level == keyLevel_ the loop never ran, so only this copy fills out.
    if (made)
        std::memcpy(out, key, sizeof key);
    else
        OPENSSL_cleanse(out, fmt::kLevelKeySize);
    OPENSSL_cleanse(key, sizeof key);
    return made;
}

}  // namespace xiuling
