#pragma once
// The session keys of a base key text at a level in force, as the program's
// sessions are made from them; made once in a test process and kept to its
// end, so that a job may point at them for as long as it likes.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "SessionKeys.h"

namespace testing_support {

inline const xiuling::SessionKeys& KeysFor(const std::string& text, std::int64_t level) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::int64_t>, std::shared_ptr<const xiuling::SessionKeys>> kept;
    std::lock_guard lock(mutex);
    std::shared_ptr<const xiuling::SessionKeys>& keys = kept[{text, level}];
    if (!keys) keys = xiuling::SessionKeys::FromBaseKey(text.c_str(), level);
    if (!keys) std::abort();  // no memory, or a text that is no key: the test itself is wrong
    return *keys;
}

}  // namespace testing_support
