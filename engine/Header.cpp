/*
 * Translates between the raw header bytes of a sealed file and a Header, and works out where
 * chunks and tags lie. The table of versions drives it all: encoding, decoding and the offset
 * arithmetic ask the version's row which fields exist and where, instead of branching on version
 * numbers. On reading, ReadHeader fetches the bytes and HeaderOf judges them: first the head, then
 * the fields through DecodeHeader, then the file's size against the length. No key is used here,
 * so a header that passes is well formed but not yet authenticated.
 */
#include "Header.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "FileIo.h"
#include "LittleEndian.h"

namespace xiuling::sealing {

namespace fmt = xiuling::format;

namespace {

// One row per version, searched by FindVersion. An empty `{}` marks a field the version does not
// store, and the code below then skips it. logN, kdfR and kdfP must be given together or not at
// all, because DecodeHeader tests only logN before reading all three.
constexpr Version kVersions[] = {
    {.number = fmt::kVersion1,
     .headerSize = fmt::kHeaderSizeV1,
     .key = KeySource::ScryptPerFile,
     .tagsAtTheEnd = true,
     .lengthInHeader = true,
     .lowestLevel = INT64_MIN,
     .highestLevel = fmt::kTopLevelV1V3,
     .logN = {fmt::kOffKdfLogN, 1},
     .kdfR = {fmt::kOffKdfR, 4},
     .kdfP = {fmt::kOffKdfP, 4},
     .length = {fmt::kOffLength, 8},
     .kdfSalt = {fmt::kOffSalt, fmt::kSaltSize},
     .fileSalt = {},
     .commitment = {},
     .reserved = {{fmt::kOffReserved, 8}, {}}},
    {.number = fmt::kVersion2,
     .headerSize = fmt::kHeaderSizeV2,
     .key = KeySource::ScryptMaster,
     .tagsAtTheEnd = false,
     .lengthInHeader = false,
     .lowestLevel = INT64_MIN,
     .highestLevel = INT64_MAX,
     .logN = {fmt::kOffKdfLogN, 1},
     .kdfR = {fmt::kV2OffKdfR, 4},
     .kdfP = {fmt::kV2OffKdfP, 4},
     .length = {},
     .kdfSalt = {fmt::kV2OffKdfSalt, fmt::kSaltSize},
     .fileSalt = {fmt::kV2OffFileSalt, fmt::kSaltSize},
     .commitment = {},
     .reserved = {{fmt::kV2OffReserved, 16}, {}}},
    {.number = fmt::kVersion3,
     .headerSize = fmt::kHeaderSizeV3,
     .key = KeySource::LevelKey,
     .tagsAtTheEnd = false,
     .lengthInHeader = false,
     .lowestLevel = 0,
     .highestLevel = fmt::kTopLevelV1V3,
     .logN = {},
     .kdfR = {},
     .kdfP = {},
     .length = {},
     .kdfSalt = {},
     .fileSalt = {fmt::kV3OffFileSalt, fmt::kSaltSize},
     .commitment = {fmt::kV3OffCommitment, fmt::kCommitmentSize},
     .reserved = {{fmt::kV3OffReservedByte, 1}, {fmt::kV3OffReserved, 8}}},
};

static_assert(fmt::kMaxHeaderSize >= fmt::kHeaderSizeV1 && fmt::kMaxHeaderSize >= fmt::kHeaderSizeV2 &&
              fmt::kMaxHeaderSize >= fmt::kHeaderSizeV3);

}  // namespace

// Bytes for scrypt's B and V buffers. For logN 15, r 8, p 1 that is 1024 + 1024 * 32770 =
// 33,557,504, just over 32 MiB. The shift and products rely on a cost that is already within
// bounds, so KdfCostAccepted calls this last.
std::uint64_t ScryptMemory(const format::KdfCost& c) {
    return 128 * std::uint64_t{c.r} * c.p + 128 * std::uint64_t{c.r} * ((std::uint64_t{1} << c.logN) + 2);
}

const Version* FindVersion(std::uint16_t number) {
    for (const Version& v : kVersions)
        if (v.number == number) return &v;
    return nullptr;
}

bool KdfCostAccepted(const format::KdfCost& c) {
    if (c.logN < 1 || c.logN > fmt::kMaxKdfLogN || c.r < 1 || c.p < 1) return false;
    const std::uint64_t n = std::uint64_t{1} << c.logN;
    // Dividing the cap instead of multiplying r and p keeps huge header values from overflowing.
    // With logN 15, r may be at most 32; with r 8, p may then be at most 4.
    if (c.r > fmt::kMaxKdfWork / n || c.p > fmt::kMaxKdfWork / (n * c.r)) return false;
    // What scrypt itself refuses: N must stay below 2^(16 r), and its buffers within their bound.
    if (16 * std::uint64_t{c.r} <= 63 && n >= std::uint64_t{1} << (16 * c.r)) return false;
    // The work cap alone does not bound memory when N is tiny: logN 1, r 2^19, p 1 passes it, yet
    // needs 64 + 256 = 320 MiB and is refused here.
    return ScryptMemory(c) <= fmt::kMaxKdfMemory;
}

bool ChunkShiftAccepted(unsigned shift) { return shift >= fmt::kMinChunkShift && shift <= fmt::kMaxChunkShift; }

// Rounds up, with an empty plaintext still counted as one chunk. At shift 20, a length of 1048576
// gives 1 and 1048577 gives 2.
std::uint64_t ChunkCount(std::uint64_t length, unsigned shift) { return length == 0 ? 1 : ((length - 1) >> shift) + 1; }

std::uint64_t FileSizeFor(const Header& h) {
    return HeaderSize(h) + h.length + fmt::kTagSize * ChunkCount(h.length, h.chunkShift);
}

// Inverts FileSizeFor for versions that store no length; h.chunkShift must already be decoded. At
// shift 10 with an 80-byte header, size 2200 leaves a body of 2120: two records of 1040 and a rest
// of 40, so the length is 2048 + 24 = 2072.
bool LengthFromSize(const Header& h, std::uint64_t size, std::uint64_t& length) {
    const std::uint64_t chunk = std::uint64_t{1} << h.chunkShift, record = chunk + fmt::kTagSize;
    // Even an empty plaintext has one tag; this also keeps the subtraction below from wrapping.
    if (size < HeaderSize(h) + fmt::kTagSize) return false;
    const std::uint64_t body = size - HeaderSize(h), whole = body / record, rest = body % record;
    if (rest == 0) {
        length = whole * chunk;
    } else if (rest > fmt::kTagSize || (rest == fmt::kTagSize && whole == 0)) {
        length = whole * chunk + (rest - fmt::kTagSize);  // an empty last chunk only where it is the only one
    } else {
        // The rest is too short to hold a tag and data, or is a lone tag after full chunks, which
        // sealing never produces.
        return false;
    }
    return length <= fmt::kMaxLength;
}

std::uint64_t ChunkOffset(const Header& h, std::uint64_t i) {
    const std::uint64_t chunk = std::uint64_t{1} << h.chunkShift;
    return HeaderSize(h) + i * (h.Layout().tagsAtTheEnd ? chunk : chunk + fmt::kTagSize);
}

std::uint64_t TagOffset(const Header& h, std::uint64_t i) {
    const std::uint64_t chunk = std::uint64_t{1} << h.chunkShift;
    if (h.Layout().tagsAtTheEnd) return HeaderSize(h) + h.length + fmt::kTagSize * i;
    // The last chunk may be short, so its tag follows its actual bytes; for an empty plaintext
    // that is right after the header. `i` must be below ChunkCount, or the subtraction wraps.
    return ChunkOffset(h, i) + std::min(chunk, h.length - i * chunk);
}

void EncodeHeader(const Header& h, std::uint8_t* out) {
    const Version& v = h.Layout();
    // Zeroing first is what gives the reserved bytes the value DecodeHeader demands.
    std::memset(out, 0, v.headerSize);
    std::memcpy(out + fmt::kOffMagic, fmt::kMagic, sizeof fmt::kMagic);
    PutLE<std::uint16_t>(out + fmt::kOffVersion, h.version);
    out[fmt::kOffChunkShift] = static_cast<std::uint8_t>(h.chunkShift);
    PutLE<std::int32_t>(out + fmt::kOffMode, fmt::kMode);
    PutLE<std::int64_t>(out + fmt::kOffLevel, h.level);
    if (v.logN.Present()) out[v.logN.offset] = static_cast<std::uint8_t>(h.kdf.logN);
    if (v.kdfR.Present()) PutLE<std::uint32_t>(out + v.kdfR.offset, h.kdf.r);
    if (v.kdfP.Present()) PutLE<std::uint32_t>(out + v.kdfP.offset, h.kdf.p);
    if (v.length.Present()) PutLE<std::uint64_t>(out + v.length.offset, h.length);
    if (v.kdfSalt.Present()) std::memcpy(out + v.kdfSalt.offset, h.kdfSalt, v.kdfSalt.size);
    if (v.fileSalt.Present()) std::memcpy(out + v.fileSalt.offset, h.fileSalt, v.fileSalt.size);
    if (v.commitment.Present()) std::memcpy(out + v.commitment.offset, h.commitment, v.commitment.size);
}

// Compares only the bytes there are, so zero bytes count as a match and HeaderOf reports an empty
// file as Incomplete.
bool BeginsAsSealed(const std::uint8_t* bytes, std::size_t n) {
    return std::memcmp(bytes, fmt::kMagic, std::min(n, sizeof fmt::kMagic)) == 0;
}

std::size_t HeaderSizeFromHead(const std::uint8_t* head) {
    if (std::memcmp(head + fmt::kOffMagic, fmt::kMagic, sizeof fmt::kMagic) != 0) return 0;
    const Version* v = FindVersion(GetLE<std::uint16_t>(head + fmt::kOffVersion));
    return v != nullptr ? v->headerSize : 0;
}

// Meant for a head already refused: it only tells a foreign magic from a version that is not
// opened.
format::Fault HeadFault(const std::uint8_t* head) {
    return std::memcmp(head + fmt::kOffMagic, fmt::kMagic, sizeof fmt::kMagic) == 0 ? format::Fault::UnsupportedVersion
                                                                                    : format::Fault::NotSealed;
}

// `in` must hold the whole header, which HeaderOf checks beforehand. On false, `h` may already be
// partly overwritten.
bool DecodeHeader(const std::uint8_t* in, Header& h) {
    if (HeaderSizeFromHead(in) == 0 || GetLE<std::int32_t>(in + fmt::kOffMode) != fmt::kMode) return false;
    const Version& v = *FindVersion(GetLE<std::uint16_t>(in + fmt::kOffVersion));
    for (const Field& zero : v.reserved)
        for (std::size_t i = zero.offset; i < zero.offset + zero.size; ++i)
            if (in[i] != 0) return false;
    h = Header{};
    h.version = v.number;
    h.chunkShift = in[fmt::kOffChunkShift];
    h.level = GetLE<std::int64_t>(in + fmt::kOffLevel);
    if (v.logN.Present())
        h.kdf = {in[v.logN.offset], GetLE<std::uint32_t>(in + v.kdfR.offset), GetLE<std::uint32_t>(in + v.kdfP.offset)};
    if (v.length.Present()) h.length = GetLE<std::uint64_t>(in + v.length.offset);
    if (v.kdfSalt.Present()) std::memcpy(h.kdfSalt, in + v.kdfSalt.offset, v.kdfSalt.size);
    if (v.fileSalt.Present()) std::memcpy(h.fileSalt, in + v.fileSalt.offset, v.fileSalt.size);
    if (v.commitment.Present()) std::memcpy(h.commitment, in + v.commitment.offset, v.commitment.size);
    if (h.level < v.lowestLevel || h.level > v.highestLevel) return false;
    if (v.logN.Present() && !KdfCostAccepted(h.kdf)) return false;
    return ChunkShiftAccepted(h.chunkShift) && h.length <= fmt::kMaxLength;
}

format::Fault HeaderOf(const std::uint8_t* raw, std::uint64_t got, std::uint64_t size, Header& h, std::uint16_t newest) {
    if (got < fmt::kHeadSize)  // too short for a head: cut short, or never one of ours
        return BeginsAsSealed(raw, static_cast<std::size_t>(got)) ? format::Fault::Incomplete : format::Fault::NotSealed;
    const std::size_t headerSize = HeaderSizeFromHead(raw);
    if (headerSize == 0 || GetLE<std::uint16_t>(raw + fmt::kOffVersion) > newest) return HeadFault(raw);
    // ReadHeader asks for up to 80 bytes, so fewer than the header's size means the file itself
    // ends inside it.
    if (got < headerSize) return format::Fault::Incomplete;
    if (!DecodeHeader(raw, h)) return format::Fault::NotSealed;
    // A stored length must account for the file's size exactly; otherwise the length is computed
    // from that size.
    if (h.Layout().lengthInHeader) return FileSizeFor(h) == size ? format::Fault::None : format::Fault::Incomplete;
    return LengthFromSize(h, size, h.length) ? format::Fault::None : format::Fault::Incomplete;
}

format::Fault ReadHeader(int fd, std::uint64_t size, std::uint8_t raw[fmt::kMaxHeaderSize], Header& h, int& error,
                         std::uint16_t newest) {
    error = 0;
    // As much as the largest header, in one read: the head tells how much of it is the header.
    const std::uint64_t got = std::min<std::uint64_t>(size, fmt::kMaxHeaderSize);
    switch (xiuling::ReadFully(fd, raw, got, 0)) {
        case xiuling::ReadResult::Whole: return HeaderOf(raw, got, size, h, newest);
        case xiuling::ReadResult::EndedEarly: return format::Fault::Incomplete;
        case xiuling::ReadResult::Failed: break;
    }
    // Saved at once, before another call can change errno; `error` stays 0 for every other
    // outcome.
    error = errno;
    return format::Fault::System;
}

}  // namespace xiuling::sealing
