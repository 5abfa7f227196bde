#include "TEncode.h"

#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "AtomicFile.h"
#include "FileFormat.h"
#include "FileIo.h"
#include "PageBuffer.h"

namespace fmt = xiuling::format;

namespace {

// ---- The header -------------------------------------------------------------

template <typename T>
void PutLE(std::uint8_t* p, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
}

template <typename T>
T GetLE(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return static_cast<T>(v);
}

struct Header {
    unsigned chunkShift = 0;
    TEncode::KdfCost kdf{};
    std::int64_t level = 0;
    std::uint64_t length = 0;
    std::uint8_t salt[fmt::kSaltSize] = {};
};

bool KdfCostAccepted(const TEncode::KdfCost& c) {
    if (c.logN < 1 || c.logN > fmt::kMaxKdfLogN || c.r < 1 || c.p < 1) return false;
    const std::uint64_t n = std::uint64_t{1} << c.logN;
    return c.r <= fmt::kMaxKdfWork / n && c.p <= fmt::kMaxKdfWork / (n * c.r);
}

bool ChunkShiftAccepted(unsigned shift) { return shift >= fmt::kMinChunkShift && shift <= fmt::kMaxChunkShift; }

std::uint64_t ChunkCount(std::uint64_t length, unsigned shift) { return length == 0 ? 1 : ((length - 1) >> shift) + 1; }

// Only meaningful for lengths up to kMaxLength, where nothing can overflow.
std::uint64_t FileSizeFor(std::uint64_t length, unsigned shift) {
    return fmt::kHeaderSize + length + fmt::kTagSize * ChunkCount(length, shift);
}

void EncodeHeader(const Header& h, std::uint8_t* out) {
    std::memset(out, 0, fmt::kHeaderSize);
    std::memcpy(out + fmt::kOffMagic, fmt::kMagic, sizeof fmt::kMagic);
    PutLE<std::uint16_t>(out + fmt::kOffVersion, fmt::kVersion);
    out[fmt::kOffChunkShift] = static_cast<std::uint8_t>(h.chunkShift);
    out[fmt::kOffKdfLogN] = static_cast<std::uint8_t>(h.kdf.logN);
    PutLE<std::int32_t>(out + fmt::kOffMode, fmt::kMode);
    PutLE<std::int64_t>(out + fmt::kOffLevel, h.level);
    PutLE<std::uint64_t>(out + fmt::kOffLength, h.length);
    PutLE<std::uint32_t>(out + fmt::kOffKdfR, h.kdf.r);
    PutLE<std::uint32_t>(out + fmt::kOffKdfP, h.kdf.p);
    std::memcpy(out + fmt::kOffSalt, h.salt, fmt::kSaltSize);
}

// Every field is checked against its bounds here, before anything is allocated or derived.
bool DecodeHeader(const std::uint8_t* in, Header& h) {
    if (std::memcmp(in + fmt::kOffMagic, fmt::kMagic, sizeof fmt::kMagic) != 0) return false;
    if (GetLE<std::uint16_t>(in + fmt::kOffVersion) != fmt::kVersion) return false;
    if (GetLE<std::int32_t>(in + fmt::kOffMode) != fmt::kMode) return false;
    for (std::size_t i = fmt::kOffReserved; i < fmt::kHeaderSize; ++i)
        if (in[i] != 0) return false;
    h.chunkShift = in[fmt::kOffChunkShift];
    h.kdf = {in[fmt::kOffKdfLogN], GetLE<std::uint32_t>(in + fmt::kOffKdfR), GetLE<std::uint32_t>(in + fmt::kOffKdfP)};
    h.level = GetLE<std::int64_t>(in + fmt::kOffLevel);
    h.length = GetLE<std::uint64_t>(in + fmt::kOffLength);
    std::memcpy(h.salt, in + fmt::kOffSalt, fmt::kSaltSize);
    return ChunkShiftAccepted(h.chunkShift) && KdfCostAccepted(h.kdf) && h.length <= fmt::kMaxLength;
}

// ---- Keys -------------------------------------------------------------------

bool KeyUsable(const char* key) { return std::memchr(key, '\0', kKeyBytes) != nullptr; }

// The AES key of one file; wiped when it goes out of scope.
struct CipherKey {
    std::uint8_t bytes[fmt::kCipherKeySize];
    ~CipherKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// scrypt's own memory guard; the work cap in FileFormat.h is the real bound.
constexpr std::uint64_t kKdfMaxMem = std::uint64_t{256} << 20;

bool DeriveKey(const char* text, const Header& h, CipherKey& out) {
    return EVP_PBE_scrypt(text, std::strlen(text), h.salt, sizeof h.salt, std::uint64_t{1} << h.kdf.logN, h.kdf.r,
                          h.kdf.p, kKdfMaxMem, out.bytes, sizeof out.bytes) == 1;
}

// ---- Chunks -----------------------------------------------------------------

// One AES-256-GCM context, set up once per thread and reused for every chunk.
class ChunkCipher {
public:
    ChunkCipher(const CipherKey& key, bool seal) : ctx_(EVP_CIPHER_CTX_new()) {
        ready_ = ctx_ != nullptr &&
                 EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key.bytes, nullptr, seal ? 1 : 0) == 1;
    }
    ~ChunkCipher() { EVP_CIPHER_CTX_free(ctx_); }
    ChunkCipher(const ChunkCipher&) = delete;
    ChunkCipher& operator=(const ChunkCipher&) = delete;

    // Seals or opens n bytes (in may equal out). Sealing writes the tag; opening checks it.
    bool Run(std::uint64_t index, bool last, const std::uint8_t* header, const std::uint8_t* in, std::uint8_t* out,
             std::size_t n, std::uint8_t* tag, bool seal) {
        if (!ready_) return false;
        std::uint8_t nonce[fmt::kNonceSize] = {};
        for (std::size_t i = 0; i < 8; ++i) nonce[3 + i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
        nonce[fmt::kNonceSize - 1] = last ? 1 : 0;
        int len = 0;
        if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, -1) != 1) return false;
        if (EVP_CipherUpdate(ctx_, nullptr, &len, header, static_cast<int>(fmt::kHeaderSize)) != 1) return false;
        if (n > 0 && EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n)) != 1) return false;
        if (!seal && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, fmt::kTagSize, tag) != 1) return false;
        if (EVP_CipherFinal_ex(ctx_, out + n, &len) != 1) return false;
        return !seal || EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, fmt::kTagSize, tag) == 1;
    }

private:
    EVP_CIPHER_CTX* ctx_;
    bool ready_ = false;
};

// Below this many bytes a second thread costs more than it saves.
constexpr std::uint64_t kParallelThreshold = std::uint64_t{8} << 20;
constexpr unsigned kMaxThreads = 16;

// Seals (from `plain` into `image`) or opens (in place in `image`) every chunk of
// a file image, spreading contiguous runs of chunks over threads. True only if
// every chunk succeeded.
bool ProcessChunks(std::uint8_t* image, const std::uint8_t* plain, const Header& h, const CipherKey& key, bool seal,
                   unsigned threadsWanted) {
    const std::uint64_t count = ChunkCount(h.length, h.chunkShift);
    const std::uint64_t chunk = std::uint64_t{1} << h.chunkShift;
    std::uint8_t* body = image + fmt::kHeaderSize;
    std::uint8_t* tags = body + h.length;
    const std::uint8_t* source = seal ? plain : body;

    auto work = [&](std::uint64_t first, std::uint64_t end) {
        ChunkCipher cipher(key, seal);
        for (std::uint64_t i = first; i < end; ++i) {
            const std::uint64_t offset = i * chunk;
            const std::size_t n = static_cast<std::size_t>(std::min(chunk, h.length - offset));
            if (!cipher.Run(i, i + 1 == count, image, source + offset, body + offset, n, tags + i * fmt::kTagSize, seal))
                return false;
        }
        return true;
    };

    unsigned threads = threadsWanted != 0 ? threadsWanted : std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<std::uint64_t>({threads, kMaxThreads, count}));
    if (h.length < kParallelThreshold) threads = 1;

    std::atomic<bool> ok{true};
    std::vector<std::thread> helpers;
    const std::uint64_t per = count / threads, extra = count % threads;
    std::uint64_t first = 0;
    for (unsigned t = 0; t < threads; ++t) {
        const std::uint64_t end = first + per + (t < extra ? 1 : 0);
        auto run = [&ok, &work, first, end] {
            if (!work(first, end)) ok = false;
        };
        if (t + 1 == threads) {
            run();  // the calling thread takes the last run
        } else {
            try {
                helpers.emplace_back(run);
            } catch (...) {
                run();  // no thread to be had: do it here
            }
        }
        first = end;
    }
    for (auto& helper : helpers) helper.join();
    return ok;
}

bool TuningAccepted(const TEncode::Tuning& t) { return ChunkShiftAccepted(t.chunkShift) && KdfCostAccepted(t.kdf); }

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

    void Drop(TEncode& engine) {
        if (holds == Holds::Staged || holds == Holds::Opened) image.Wipe();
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
const TEncode::Tuning& TEncode::GetTuning() const { return d_->tuning; }
TEncode::Fault TEncode::LastFault() const { return d_->fault; }
int TEncode::LastErrno() const { return d_->sysErrno; }

void TEncode::Clear() {
    d_->image.Wipe();
    d_->Drop(*this);
}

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
    if (!d_->image.Allocate(FileSizeFor(shape.length, shape.chunkShift))) {
        d_->Fail(*this, Fault::NoMemory);
        return nullptr;
    }
    d_->holds = State::Holds::Staged;
    d_->shape = shape;
    d_->Succeed();
    return reinterpret_cast<char*>(d_->image.data() + fmt::kHeaderSize);
}

bool TEncode::RunEnCodeTo(const char* data, std::int64_t length) { return RunEnCodeTo(data, length, d_->tuning.kdf); }

bool TEncode::RunEnCodeTo(const char* data, std::int64_t length, const KdfCost& cost) {
    // Validate. In place means the room PlainBuffer handed out, whole and unchanged in shape.
    const bool inPlace = d_->holds == State::Holds::Staged &&
                         data == reinterpret_cast<const char*>(d_->image.data() + fmt::kHeaderSize) &&
                         length >= 0 && static_cast<std::uint64_t>(length) == d_->shape.length &&
                         d_->tuning.chunkShift == d_->shape.chunkShift;
    if (Mode != fmt::kMode || !KeyUsable(Key) || !TuningAccepted(d_->tuning) || !KdfCostAccepted(cost) ||
        length < 0 || static_cast<std::uint64_t>(length) > fmt::kMaxLength || (length > 0 && data == nullptr) ||
        (!inPlace && d_->InImage(data)))
        return d_->Fail(*this, Fault::Unusable);

    // Key: a salt of its own for every file, whatever was called before.
    Header h;
    h.chunkShift = d_->tuning.chunkShift;
    h.kdf = cost;
    h.level = Level;
    h.length = static_cast<std::uint64_t>(length);
    if (RAND_bytes(h.salt, sizeof h.salt) != 1) return d_->Fail(*this, Fault::Unusable);
    CipherKey key;
    if (!DeriveKey(Key, h, key)) return d_->Fail(*this, Fault::NoMemory);

    // Buffer: the staged room, or a new image.
    if (!inPlace) {
        d_->Drop(*this);
        if (!d_->image.Allocate(FileSizeFor(h.length, h.chunkShift))) return d_->Fail(*this, Fault::NoMemory);
    }

    // Seal.
    std::uint8_t* image = d_->image.data();
    EncodeHeader(h, image);
    const auto* plain = inPlace ? image + fmt::kHeaderSize : reinterpret_cast<const std::uint8_t*>(data);
    if (!ProcessChunks(image, plain, h, key, true, d_->tuning.threads)) {
        d_->image.Wipe();  // may still hold plaintext
        return d_->Fail(*this, Fault::Unusable);
    }
    d_->holds = State::Holds::Sealed;
    d_->shape = h;
    return d_->Succeed();
}

bool TEncode::SaveToFile(const char* path) {
    if (d_->holds != State::Holds::Sealed || Mode != fmt::kMode || path == nullptr)
        return d_->Fail(*this, Fault::Unusable);
    const int error = xiuling::WriteFileAtomically(path, d_->image.data(), d_->image.size());
    d_->Drop(*this);  // the ciphertext is not kept around once written
    return error == 0 ? d_->Succeed() : d_->Fail(*this, Fault::System, error);
}

bool TEncode::LoadToFile(const char* path) {
    d_->Drop(*this);
    if (Mode != fmt::kMode || path == nullptr) return d_->Fail(*this, Fault::Unusable);

    struct stat st {};
    const int fd = xiuling::OpenRegularFile(path, st);
    if (fd < 0) return errno == EINVAL ? d_->Fail(*this, Fault::NotAFile) : d_->Fail(*this, Fault::System, errno);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};

    // The header first: its fields bound everything that follows.
    std::uint8_t head[fmt::kHeaderSize];
    Header h;
    if (st.st_size < static_cast<off_t>(fmt::kHeaderSize)) return d_->Fail(*this, Fault::Incomplete);
    if (!xiuling::ReadFully(fd, head, sizeof head))
        return errno != 0 ? d_->Fail(*this, Fault::System, errno) : d_->Fail(*this, Fault::Incomplete);
    if (!DecodeHeader(head, h)) return d_->Fail(*this, Fault::NotSealed);
    if (FileSizeFor(h.length, h.chunkShift) != static_cast<std::uint64_t>(st.st_size))
        return d_->Fail(*this, Fault::Incomplete);

    if (!d_->image.Allocate(static_cast<std::size_t>(st.st_size))) return d_->Fail(*this, Fault::NoMemory);
    std::uint8_t* image = d_->image.data();
    std::memcpy(image, head, sizeof head);
    if (!xiuling::ReadFully(fd, image + sizeof head, d_->image.size() - sizeof head))
        return errno != 0 ? d_->Fail(*this, Fault::System, errno) : d_->Fail(*this, Fault::Incomplete);
    std::uint8_t extra = 0;
    if (read(fd, &extra, 1) != 0) return d_->Fail(*this, Fault::Incomplete);  // it must end where its header says
    d_->holds = State::Holds::Loaded;
    d_->shape = h;
    return d_->Succeed();
}

std::int64_t TEncode::LoadedLevel() const {
    const bool loaded = d_->holds == State::Holds::Loaded || d_->holds == State::Holds::Opened;
    return loaded ? d_->shape.level : 0;
}

bool TEncode::DiEncode2() {
    if (d_->holds != State::Holds::Loaded || Mode != fmt::kMode || !KeyUsable(Key))
        return d_->Fail(*this, Fault::Unusable);
    const Header& h = d_->shape;
    // Level 0 is for everyone; anything else opens at its own level and above. Checked before any costly work.
    if (h.level != 0 && h.level > Level) return d_->Fail(*this, Fault::LevelTooHigh);

    CipherKey key;
    if (!DeriveKey(Key, h, key)) return d_->Fail(*this, Fault::NoMemory);
    std::uint8_t* image = d_->image.data();
    if (!ProcessChunks(image, nullptr, h, key, false, d_->tuning.threads)) {
        d_->image.Wipe();  // opened in place: what is left is part plaintext
        return d_->Fail(*this, Fault::KeyOrContent);
    }
    d_->holds = State::Holds::Opened;
    Data = reinterpret_cast<char*>(image + fmt::kHeaderSize);
    Size = static_cast<std::int64_t>(h.length);
    return d_->Succeed();
}
