#pragma once
// What a session may open and seal, as one small value: the level in force,
// the key of its level (from which every lower level's key is derived, and no
// higher one's), and, where the session holds it, the base key text that keys
// the older versions 1 and 2. The user store makes it; the file commands, the
// batch, the window's jobs and the command line take it. The keys are wiped
// when the value goes.

#include <cstdint>
#include <memory>

#include "FileFormat.h"
#include "FixedText.h"

namespace xiuling {

class SessionKeys {
public:
    // From the base key `text` at the level in force `level`: K3 by Argon2id
    // (once a run for a text), then down to the level. The text is kept, for
    // the older versions. Null where the text is unusable or no memory was had.
    static std::shared_ptr<const SessionKeys> FromBaseKey(const char* text, std::int64_t level);
    // From the key of the level in force (kept within 0 to 3), as a login
    // hands it over; `text` (may be null) where the session holds the base key.
    static std::shared_ptr<const SessionKeys> FromLevelKey(std::int64_t level, const std::uint8_t key[format::kLevelKeySize],
                                                           const char* text = nullptr);

    ~SessionKeys();
    SessionKeys(const SessionKeys&) = delete;
    SessionKeys& operator=(const SessionKeys&) = delete;

    // The level in force, as the login gave it (signed).
    std::int64_t Level() const { return level_; }
    // The level whose key the session holds, and at which it seals: the level in force kept within 0 to 3.
    int KeyLevel() const { return keyLevel_; }
    // The key of `level`: false where the session holds none (above KeyLevel, or outside 0 to 3).
    bool LevelKey(std::int64_t level, std::uint8_t out[format::kLevelKeySize]) const;
    // The base key text, or null where the session does not hold it.
    const char* BaseKeyText() const { return hasText_ ? text_ : nullptr; }

    // The level in force kept within the levels that have keys.
    static int KeyLevelOf(std::int64_t level);

private:
    SessionKeys() = default;
    std::int64_t level_ = 0;
    int keyLevel_ = 0;
    std::uint8_t key_[format::kLevelKeySize] = {};
    bool hasText_ = false;
    char text_[kKeyBytes] = {};
};

}  // namespace xiuling
