// Feeds arbitrary bytes to the parser of the user file's plaintext. Whatever
// it accepts as version 4 must build back into the very same bytes, and what
// it accepts as version 3 into version 4 with every record carried over whole;
// an older layout it accepts must hold whole records.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "UserStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<UserFileContent> content = ParseUserFile(data, size);
    if (!content) return 0;
    const std::size_t n = content->records.size();
    const std::size_t recordBytes = RecordBytesOf(content->version);
    if (size != HeadBytesOf(content->version) + recordBytes * n) std::abort();
    if (content->version == UserFileVersion::Older) return 0;
    for (std::size_t i = 0; i + 1 < n; ++i) content->records[i]->Next = content->records[i + 1];
    const TUserRecord* first = content->records.empty() ? nullptr : content->records.front().get();
    const std::vector<std::uint8_t> rebuilt = BuildUserFile(content->k0, content->wrappedBaseKey, first);
    if (rebuilt.size() != kUserFileHeader + kUserRecordBytes * n) std::abort();
    // The head past the magic, and each record's bytes, as they were; what version 3 lacks is zero.
    if (std::memcmp(rebuilt.data() + 8, data + 8, kUserFileHeader - 8) != 0) std::abort();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* built = rebuilt.data() + kUserFileHeader + kUserRecordBytes * i;
        if (std::memcmp(built, data + kUserFileHeader + recordBytes * i, recordBytes) != 0) std::abort();
        for (std::size_t at = recordBytes; at < kUserRecordBytes; ++at)
            if (built[at] != 0) std::abort();
    }
    for (auto& record : content->records) record->Next.reset();
    return 0;
}
