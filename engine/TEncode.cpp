#include "TEncode.h"

#include <sys/uio.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "AtomicFile.h"
#include "FileFormat.h"
#include "FileIo.h"
#include "PageBuffer.h"
#include "Sealing.h"
#include "Secret.h"
#include "UniqueFd.h"

namespace fmt = xiuling::format;
using xiuling::Fault;
using xiuling::KdfCost;
using xiuling::Tuning;
using namespace xiuling::sealing;

namespace {

// Files up to this size are read whole at once, header and all: a larger one
// only once its header has said what it is.
constexpr std::uint64_t kReadWholeUpTo = std::uint64_t{1} << 20;

// Seals (from `plain` into `image`, or in place where `plain` is the image's
// own room for it) or opens (in place in `image`) every chunk of a file image,
// one after the other: the engine serves a file of a few KiB. An opened image
// whose chunks are each followed by their tag is then made one run of
// plaintext after its header. Fault::None only if every chunk succeeded.
fmt::Fault ProcessChunks(std::uint8_t* image, const std::uint8_t* plain, const Header& h, const CipherKey& key, bool seal) {
    const bool v2 = !h.Layout().tagsAtTheEnd;  // each chunk followed by its tag
    const std::uint64_t chunk = std::uint64_t{1} << h.chunkShift, count = ChunkCount(h.length, h.chunkShift);
    const std::size_t headerSize = HeaderSize(h);
    const auto bytes = [&](std::uint64_t i) { return static_cast<std::size_t>(std::min(chunk, h.length - i * chunk)); };
    std::uint8_t* body = image + headerSize;
    if (seal && v2 && plain == body)  // in place: each chunk moves out to make room for the tags before it
        for (std::uint64_t i = count; i-- > 1;) std::memmove(image + ChunkOffset(h, i), body + i * chunk, bytes(i));
    // The last chunk of a file being opened is opened from a copy, so that a file cut at a chunk's edge is told.
    std::unique_ptr<std::uint8_t[]> lastCopy;
    if (!seal && v2) {
        lastCopy.reset(new (std::nothrow) std::uint8_t[std::max<std::size_t>(bytes(count - 1), 1)]);
        if (!lastCopy) return fmt::Fault::NoMemory;
        std::memcpy(lastCopy.get(), image + ChunkOffset(h, count - 1), bytes(count - 1));
    }
    ChunkCipher cipher(key, seal, image, headerSize);
    fmt::Fault outcome = fmt::Fault::None;
    for (std::uint64_t i = 0; i < count && outcome == fmt::Fault::None; ++i) {
        const bool last = i + 1 == count;
        std::uint8_t* at = image + ChunkOffset(h, i);
        std::uint8_t* tag = image + TagOffset(h, i);
        if (seal) {
            const std::uint8_t* from = v2 && plain != body ? plain + i * chunk : at;
            if (!cipher.Run(i, last, from, at, bytes(i), tag)) outcome = fmt::Fault::Unusable;
        } else if (last && v2) {
            outcome = cipher.Open(i, last, lastCopy.get(), at, bytes(i), tag);
        } else if (!cipher.Run(i, last, at, at, bytes(i), tag)) {
            outcome = fmt::Fault::KeyOrContent;
        }
    }
    if (lastCopy) xiuling::Wipe(lastCopy.get(), bytes(count - 1));
    if (outcome != fmt::Fault::None) return outcome;
    if (!seal && v2)  // the plaintext of chunk i to its place after the header
        for (std::uint64_t i = 1; i < count; ++i) std::memmove(body + i * chunk, image + ChunkOffset(h, i), bytes(i));
    return fmt::Fault::None;
}

}  // namespace

// ---- The engine ---------------------------------------------------------------

struct TEncode::State {
    // What the image holds. Staged and Opened images hold plaintext, so they are
    // wiped before their memory goes.
    enum class Holds { Nothing, Staged, Sealed, Loaded, Opened };
    Tuning tuning;
    xiuling::PageBuffer image;  // a whole file image: header, body, tags
    Holds holds = Holds::Nothing;
    Header shape;  // of the image: staged by PlainBuffer, or read by LoadToFile
    Fault fault = Fault::None;
    int sysErrno = 0;

    // Lets the image go, wiped first where it may hold plaintext, or always when asked.
    void Drop(TEncode& engine, bool wipe = false) {
        if (wipe || holds == Holds::Staged || holds == Holds::Opened) image.Wipe();
        image.Release();
        holds = Holds::Nothing;
        shape = Header{};
        engine.Data = nullptr;
        engine.Size = 0;
    }
    bool Fail(TEncode& engine, Fault f, int err = 0) {
        Drop(engine);
        fault = f;
        sysErrno = err;
        return false;
    }
    // Reads the file open at `fd`, whose status is `st`, as the image.
    bool Load(TEncode& engine, int fd, const struct stat& st);
    bool Succeed() {
        fault = Fault::None;
        sysErrno = 0;
        return true;
    }
    bool InImage(const char* p) const {
        const auto at = reinterpret_cast<std::uintptr_t>(p), from = reinterpret_cast<std::uintptr_t>(image.data());
        return image.data() != nullptr && at >= from && at < from + image.size();
    }
};

TEncode::TEncode() : d_(std::make_unique<State>()) {}
TEncode::~TEncode() { Clear(); }

void TEncode::SetTuning(const Tuning& tuning) { d_->tuning = tuning; }
xiuling::Fault TEncode::LastFault() const { return d_->fault; }
int TEncode::LastErrno() const { return d_->sysErrno; }

void TEncode::Clear() { d_->Drop(*this, true); }

bool TEncode::SetCheckTop() {
    if (Mode != fmt::kMode || !KeyUsable(Key) || !TuningAccepted(d_->tuning)) return d_->Fail(*this, Fault::Unusable);
    return d_->Succeed();
}

char* TEncode::PlainBuffer(std::int64_t length) {
    d_->Drop(*this);
    if (length < 0 || static_cast<std::uint64_t>(length) > fmt::kMaxLength || !TuningAccepted(d_->tuning)) {
        d_->Fail(*this, Fault::Unusable);
        return nullptr;
    }
    Header shape;
    shape.chunkShift = d_->tuning.chunkShift;
    shape.length = static_cast<std::uint64_t>(length);
    if (!d_->image.Allocate(FileSizeFor(shape))) {
        d_->Fail(*this, Fault::NoMemory);
        return nullptr;
    }
    d_->holds = State::Holds::Staged;
    d_->shape = shape;
    d_->Succeed();
    return reinterpret_cast<char*>(d_->image.data() + HeaderSize(shape));
}

bool TEncode::RunEnCodeTo(const char* data, std::int64_t length) { return RunEnCodeTo(data, length, d_->tuning.kdf); }

bool TEncode::RunEnCodeTo(const char* data, std::int64_t length, const KdfCost& cost) {
    // Validate. In place means the room PlainBuffer handed out, whole and unchanged in shape.
    const bool inPlace = d_->holds == State::Holds::Staged &&
                         data == reinterpret_cast<const char*>(d_->image.data() + HeaderSize(d_->shape)) &&
                         length >= 0 && static_cast<std::uint64_t>(length) == d_->shape.length &&
                         d_->tuning.chunkShift == d_->shape.chunkShift;
    if (Mode != fmt::kMode || !KeyUsable(Key) || !TuningAccepted(d_->tuning) || !KdfCostAccepted(cost) || length < 0 ||
        static_cast<std::uint64_t>(length) > fmt::kMaxLength || (length > 0 && data == nullptr) ||
        (!inPlace && d_->InImage(data)))
        return d_->Fail(*this, Fault::Unusable);

    // Key: a salt of its own for every file, whatever was called before (the run's master key under it).
    Header h;
    h.chunkShift = d_->tuning.chunkShift;
    h.level = Level;
    h.length = static_cast<std::uint64_t>(length);
    if (!PrepareSalts(Key, cost, h)) return d_->Fail(*this, Fault::Unusable);
    CipherKey key;
    if (!DeriveTextKey(Key, h, key)) return d_->Fail(*this, Fault::NoMemory);

    // Buffer: the staged room, or a new image.
    if (!inPlace) {
        d_->Drop(*this);
        if (!d_->image.Allocate(FileSizeFor(h))) return d_->Fail(*this, Fault::NoMemory);
    }

    // Seal.
    std::uint8_t* image = d_->image.data();
    EncodeHeader(h, image);
    const auto* plain = inPlace ? image + HeaderSize(h) : reinterpret_cast<const std::uint8_t*>(data);
    if (ProcessChunks(image, plain, h, key, true) != Fault::None) {
        d_->Drop(*this, true);  // may still hold plaintext
        return d_->Fail(*this, Fault::Unusable);
    }
    d_->holds = State::Holds::Sealed;
    d_->shape = h;
    return d_->Succeed();
}

bool TEncode::SaveToFile(const char* path) { return SaveToFile(path, 0666); }

bool TEncode::SaveToFile(const char* path, unsigned createMode) {
    xiuling::AtomicFile::Options options;
    options.createMode = createMode;
    return SaveToFile(path, options);
}

bool TEncode::SaveToFile(const char* path, const xiuling::AtomicFile::Options& options) {
    if (d_->holds != State::Holds::Sealed || Mode != fmt::kMode || path == nullptr)
        return d_->Fail(*this, Fault::Unusable);
    const int error = xiuling::WriteFileAtomically(AT_FDCWD, path, d_->image.data(), d_->image.size(), options);
    d_->Drop(*this);  // the ciphertext is not kept around once written
    return error == 0 ? d_->Succeed() : d_->Fail(*this, Fault::System, error);
}

bool TEncode::LoadToFile(const char* path) {
    d_->Drop(*this);
    if (Mode != fmt::kMode || path == nullptr) return d_->Fail(*this, Fault::Unusable);
    struct stat st {};
    const xiuling::UniqueFd fd(xiuling::OpenRegularFile(path, st));
    if (!fd.Valid()) return errno == EINVAL ? d_->Fail(*this, Fault::NotAFile) : d_->Fail(*this, Fault::System, errno);
    return d_->Load(*this, fd.Get(), st);
}

bool TEncode::LoadFromDescriptor(int fd) {
    d_->Drop(*this);
    if (Mode != fmt::kMode) return d_->Fail(*this, Fault::Unusable);
    struct stat st {};
    if (fstat(fd, &st) != 0) return d_->Fail(*this, Fault::System, errno);
    return d_->Load(*this, fd, st);
}

bool TEncode::State::Load(TEncode& engine, int fd, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return Fail(engine, Fault::System, EISDIR);
    if (!S_ISREG(st.st_mode)) return Fail(engine, Fault::NotAFile);

    const auto size = static_cast<std::uint64_t>(st.st_size);
    Header h;
    if (size <= kReadWholeUpTo) {
        // A small file in one read, with a byte to spare that tells one longer than it was.
        if (!image.Allocate(static_cast<std::size_t>(size))) return Fail(engine, Fault::NoMemory);
        std::uint8_t extra = 0;
        iovec parts[] = {{image.data(), static_cast<std::size_t>(size)}, {&extra, 1}};
        const ssize_t got = size > 0 ? preadv(fd, parts, 2, 0) : 0;
        if (got < 0) return Fail(engine, Fault::System, errno);
        if (static_cast<std::uint64_t>(got) > size) return Fail(engine, Fault::Incomplete);
        if (static_cast<std::uint64_t>(got) < size) {  // the rest, if any
            const auto from = static_cast<std::uint64_t>(got);
            switch (xiuling::ReadFully(fd, image.data() + from, size - from, static_cast<std::int64_t>(from))) {
                case xiuling::ReadResult::Whole: break;
                case xiuling::ReadResult::EndedEarly: return Fail(engine, Fault::Incomplete);
                case xiuling::ReadResult::Failed: return Fail(engine, Fault::System, errno);
            }
        }
        const std::uint8_t* raw = size > 0 ? image.data() : &extra;  // an empty file has no image
        if (const Fault fault = HeaderOf(raw, size, size, h, fmt::kWholeFileVersion); fault != Fault::None)
            return Fail(engine, fault);
    } else {
        // The header first: its fields bound everything that follows.
        std::uint8_t head[fmt::kMaxHeaderSize];
        int error = 0;
        if (const Fault fault = ReadHeader(fd, size, head, h, error, fmt::kWholeFileVersion); fault != Fault::None)
            return Fail(engine, fault, error);
        if (!image.Allocate(static_cast<std::size_t>(size))) return Fail(engine, Fault::NoMemory);
        std::uint8_t* into = image.data();
        const std::size_t headerSize = HeaderSize(h);
        std::memcpy(into, head, headerSize);
        switch (xiuling::ReadFully(fd, into + headerSize, size - headerSize, static_cast<std::int64_t>(headerSize))) {
            case xiuling::ReadResult::Whole: break;
            case xiuling::ReadResult::EndedEarly: return Fail(engine, Fault::Incomplete);
            case xiuling::ReadResult::Failed: return Fail(engine, Fault::System, errno);
        }
        std::uint8_t extra = 0;  // it must end where its header says
        if (xiuling::ReadUpTo(fd, &extra, 1, static_cast<std::int64_t>(size)) != 0)
            return Fail(engine, Fault::Incomplete);
    }
    holds = State::Holds::Loaded;
    shape = h;
    return Succeed();
}

std::int64_t TEncode::LoadedLevel() const {
    const bool loaded = d_->holds == State::Holds::Loaded || d_->holds == State::Holds::Opened;
    return loaded ? d_->shape.level : 0;
}

bool TEncode::DiEncode2() {
    if (d_->holds != State::Holds::Loaded || Mode != fmt::kMode || !KeyUsable(Key))
        return d_->Fail(*this, Fault::Unusable);
    const Header& h = d_->shape;
    // Checked before any costly work.
    if (!LevelOpens(h.level, Level)) return d_->Fail(*this, Fault::LevelTooHigh);

    // Only versions 1 and 2 are loaded: keyed by the text itself.
    CipherKey key;
    if (!DeriveTextKey(Key, h, key)) return d_->Fail(*this, Fault::NoMemory);
    std::uint8_t* image = d_->image.data();
    if (const Fault fault = ProcessChunks(image, nullptr, h, key, false); fault != Fault::None) {
        d_->Drop(*this, true);  // opened in place: what is left is part plaintext
        return d_->Fail(*this, fault);
    }
    d_->holds = State::Holds::Opened;
    Data = reinterpret_cast<char*>(image + HeaderSize(h));
    Size = static_cast<std::int64_t>(h.length);
    return d_->Succeed();
}
