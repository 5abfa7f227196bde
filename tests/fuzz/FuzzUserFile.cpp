// Feeds arbitrary bytes to the parser of the user file's plaintext. Whatever
// it accepts as version 3 must build back into the very same bytes; an older
// layout it accepts must hold whole records.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "UserStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<UserFileContent> content = ParseUserFile(data, size);
    if (!content) return 0;
    if (content->older) {
        if (size != kOlderUserFileHeader + kOlderUserRecordBytes * content->records.size()) std::abort();
        return 0;
    }
    if (size != kUserFileHeader + kUserRecordBytes * content->records.size()) std::abort();
    for (std::size_t i = 0; i + 1 < content->records.size(); ++i) content->records[i]->Next = content->records[i + 1];
    const TUserRecord* first = content->records.empty() ? nullptr : content->records.front().get();
    const std::vector<std::uint8_t> rebuilt = BuildUserFile(content->k0, content->wrappedBaseKey, first);
    if (rebuilt.size() != size || std::memcmp(rebuilt.data(), data, size) != 0) std::abort();
    for (auto& record : content->records) record->Next.reset();
    return 0;
}
