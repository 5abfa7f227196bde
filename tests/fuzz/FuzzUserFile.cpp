// Feeds arbitrary bytes to the parser of the user file's plaintext. Whatever
// it accepts must build back into a plaintext that parses to the same accounts.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "UserStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<UserFileContent> content = ParseUserFile(data, size);
    if (!content) return 0;
    if (size != kUserFileHeader + kUserRecordBytes * content->records.size()) std::abort();

    for (std::size_t i = 0; i + 1 < content->records.size(); ++i) content->records[i]->Next = content->records[i + 1];
    const TUserRecord* first = content->records.empty() ? nullptr : content->records.front().get();
    const std::vector<std::uint8_t> rebuilt = BuildUserFile(content->baseKey, first);
    const std::optional<UserFileContent> again = ParseUserFile(rebuilt.data(), rebuilt.size());
    if (!again || again->records.size() != content->records.size() || std::strcmp(again->baseKey, content->baseKey) != 0)
        std::abort();
    for (std::size_t i = 0; i < content->records.size(); ++i) {
        const TUserRecord &a = *content->records[i], &b = *again->records[i];
        if (std::strcmp(a.Name, b.Name) != 0 || std::strcmp(a.Password, b.Password) != 0 || a.Level != b.Level)
            std::abort();
    }
    for (auto& record : content->records) record->Next.reset();
    return 0;
}
