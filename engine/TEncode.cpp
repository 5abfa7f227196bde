#include "TEncode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "AtomicFile.h"
#include "FileFormat.h"
#include "PageBuffer.h"

namespace fmt = xiuling::format;

namespace {

// Below this many bytes a second thread costs more than it saves.
constexpr std::uint64_t kParallelThreshold = std::uint64_t{8} << 20;
constexpr unsigned kMaxThreads = 16;
// scrypt's own memory guard; the work cap in FileFormat.h is the real bound.
constexpr std::uint64_t kKdfMaxMem = std::uint64_t{256} << 20;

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
    unsigned kdfLogN = 0;
    std::int64_t level = 0;
    std::uint64_t length = 0;
    std::uint32_t kdfR = 0;
    std::uint32_t kdfP = 0;
    std::uint8_t salt[fmt::kSaltSize] = {};
};

bool KdfCostAccepted(unsigned logN, std::uint32_t r, std::uint32_t p) {
    if (logN < 1 || logN > fmt::kMaxKdfLogN || r < 1 || p < 1) return false;
    const std::uint64_t n = std::uint64_t{1} << logN;
    return r <= fmt::kMaxKdfWork / n && p <= fmt::kMaxKdfWork / (n * r);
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
    out[fmt::kOffKdfLogN] = static_cast<std::uint8_t>(h.kdfLogN);
    PutLE<std::int32_t>(out + fmt::kOffMode, fmt::kMode);
    PutLE<std::int64_t>(out + fmt::kOffLevel, h.level);
    PutLE<std::uint64_t>(out + fmt::kOffLength, h.length);
    PutLE<std::uint32_t>(out + fmt::kOffKdfR, h.kdfR);
    PutLE<std::uint32_t>(out + fmt::kOffKdfP, h.kdfP);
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
    h.kdfLogN = in[fmt::kOffKdfLogN];
    h.level = GetLE<std::int64_t>(in + fmt::kOffLevel);
    h.length = GetLE<std::uint64_t>(in + fmt::kOffLength);
    h.kdfR = GetLE<std::uint32_t>(in + fmt::kOffKdfR);
    h.kdfP = GetLE<std::uint32_t>(in + fmt::kOffKdfP);
    std::memcpy(h.salt, in + fmt::kOffSalt, fmt::kSaltSize);
    return ChunkShiftAccepted(h.chunkShift) && KdfCostAccepted(h.kdfLogN, h.kdfR, h.kdfP) &&
           h.length <= fmt::kMaxLength;
}

bool KeyUsable(const char* key) { return std::memchr(key, '\0', sizeof TEncode::Key) != nullptr; }

// The AES key of one file; wiped when it goes out of scope.
struct CipherKey {
    std::uint8_t bytes[fmt::kCipherKeySize];
    ~CipherKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

bool DeriveKey(const char* text, const Header& h, CipherKey& out) {
    return EVP_PBE_scrypt(text, std::strlen(text), h.salt, sizeof h.salt, std::uint64_t{1} << h.kdfLogN, h.kdfR,
                          h.kdfP, kKdfMaxMem, out.bytes, sizeof out.bytes) == 1;
}

// Runs scrypt on a helper thread, so that the key is derived while the caller
// reads or writes files. The result is used only if the key text and cost it
// was started with are still those asked for.
class KeyJob {
public:
    KeyJob() = default;
    KeyJob(const KeyJob&) = delete;
    KeyJob& operator=(const KeyJob&) = delete;
    ~KeyJob() { Drop(); }

    void Start(const char* text, const Header& h) {
        Drop();
        std::strcpy(text_, text);
        h_ = h;
        started_ = true;
        try {
            worker_ = std::thread([this] { ok_ = DeriveKey(text_, h_, key_); });
        } catch (...) {
            ok_ = DeriveKey(text_, h_, key_);  // no thread to be had: derive here
        }
    }

    // The key for `text` at h's cost, if the job made it. With adoptSalt the
    // job's salt goes into h; otherwise h's salt must be the job's.
    bool Take(const char* text, Header& h, bool adoptSalt, CipherKey& out) {
        if (!started_) return false;
        if (worker_.joinable()) worker_.join();
        const bool match = ok_ && std::strcmp(text_, text) == 0 && h_.kdfLogN == h.kdfLogN && h_.kdfR == h.kdfR &&
                           h_.kdfP == h.kdfP && (adoptSalt || std::memcmp(h_.salt, h.salt, sizeof h.salt) == 0);
        if (match) {
            std::memcpy(out.bytes, key_.bytes, sizeof out.bytes);
            std::memcpy(h.salt, h_.salt, sizeof h.salt);
        }
        Drop();
        return match;
    }

    void Drop() {
        if (worker_.joinable()) worker_.join();
        started_ = ok_ = false;
        OPENSSL_cleanse(text_, sizeof text_);
        OPENSSL_cleanse(key_.bytes, sizeof key_.bytes);
    }

private:
    std::thread worker_;
    bool started_ = false;
    bool ok_ = false;
    char text_[sizeof TEncode::Key] = {};
    Header h_;
    CipherKey key_;
};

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
    threads = std::min<std::uint64_t>({threads, kMaxThreads, count});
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

}  // namespace

struct TEncode::State {
    enum class Holds { Nothing, Staged, Sealed, Loaded, Opened };
    Tuning tuning;
    xiuling::PageBuffer image;  // a whole file image: header, body, tags
    Holds holds = Holds::Nothing;
    Header staged;  // the shape of the image handed out by PlainBuffer
    KeyJob keyJob;
    Fault fault = Fault::None;
    int sysErrno = 0;

    bool Fail(Fault f, int err = 0) {
        fault = f;
        sysErrno = err;
        return false;
    }
    bool Succeed() {
        fault = Fault::None;
        sysErrno = 0;
        return true;
    }

    void DropImage(TEncode& engine) {
        image.Release();
        holds = Holds::Nothing;
        engine.Data = nullptr;
        engine.Size = 0;
    }
    void Forget(TEncode& engine) {
        keyJob.Drop();
        DropImage(engine);
    }
};

TEncode::TEncode() : d_(std::make_unique<State>()) { d_->tuning = DefaultTuning(); }

TEncode::Tuning& TEncode::DefaultTuning() {
    static Tuning tuning;
    return tuning;
}
TEncode::~TEncode() = default;

void TEncode::SetTuning(const Tuning& tuning) { d_->tuning = tuning; }
TEncode::Fault TEncode::LastFault() const { return d_->fault; }
int TEncode::LastErrno() const { return d_->sysErrno; }

void TEncode::Clear() {
    if (d_->image.data() != nullptr) OPENSSL_cleanse(d_->image.data(), d_->image.size());
    d_->Forget(*this);
}
const TEncode::Tuning& TEncode::GetTuning() const { return d_->tuning; }

namespace {
bool TuningAccepted(const TEncode::Tuning& t) {
    return ChunkShiftAccepted(t.chunkShift) && KdfCostAccepted(t.kdfLogN, t.kdfR, t.kdfP);
}
Header NewHeader(const TEncode::Tuning& t, std::int64_t level) {
    Header h;
    h.chunkShift = t.chunkShift;
    h.kdfLogN = t.kdfLogN;
    h.kdfR = t.kdfR;
    h.kdfP = t.kdfP;
    h.level = level;
    return h;
}
}  // namespace

// Prepares the next encipherment: a fresh salt and, in the background, its key.
bool TEncode::SetCheckTop() {
    d_->keyJob.Drop();
    if (Mode != fmt::kMode || !KeyUsable(Key) || !TuningAccepted(d_->tuning)) return d_->Fail(Fault::Unusable);
    Header h = NewHeader(d_->tuning, Level);
    if (RAND_bytes(h.salt, sizeof h.salt) != 1) return d_->Fail(Fault::Unusable);
    d_->keyJob.Start(Key, h);
    return d_->Succeed();
}

char* TEncode::PlainBuffer(std::int64_t length) {
    d_->DropImage(*this);  // the key being prepared stays
    if (length < 0 || static_cast<std::uint64_t>(length) > fmt::kMaxLength || !TuningAccepted(d_->tuning)) {
        d_->Fail(Fault::Unusable);
        return nullptr;
    }
    d_->staged = NewHeader(d_->tuning, 0);
    d_->staged.length = static_cast<std::uint64_t>(length);
    if (!d_->image.Allocate(FileSizeFor(d_->staged.length, d_->staged.chunkShift))) {
        d_->Fail(Fault::NoMemory);
        return nullptr;
    }
    d_->holds = State::Holds::Staged;
    d_->Succeed();
    return reinterpret_cast<char*>(d_->image.data() + fmt::kHeaderSize);
}

bool TEncode::RunEnCodeTo(const char* data, std::int64_t length) {
    // Take the prepared key (each salt serves one file) before the old state goes.
    Header h = NewHeader(d_->tuning, Level);
    CipherKey key;
    const bool prepared = KeyUsable(Key) && d_->keyJob.Take(Key, h, true, key);
    h.length = static_cast<std::uint64_t>(length);

    const bool staged = d_->holds == State::Holds::Staged;
    const auto* plain = reinterpret_cast<const std::uint8_t*>(data);
    const std::uint8_t* stagedAt = staged ? d_->image.data() + fmt::kHeaderSize : nullptr;
    const bool inPlace = staged && plain == stagedAt && length >= 0 && h.length == d_->staged.length &&
                         h.chunkShift == d_->staged.chunkShift;
    const auto at = reinterpret_cast<std::uintptr_t>(plain), from = reinterpret_cast<std::uintptr_t>(d_->image.data());
    const bool intoStaged = staged && at >= from && at < from + d_->image.size();
    if (!inPlace) d_->DropImage(*this);
    if (Mode != fmt::kMode || !KeyUsable(Key) || !TuningAccepted(d_->tuning) || length < 0 ||
        h.length > fmt::kMaxLength || (length > 0 && data == nullptr) || (intoStaged && !inPlace) ||
        (!prepared && RAND_bytes(h.salt, sizeof h.salt) != 1)) {
        d_->DropImage(*this);
        return d_->Fail(Fault::Unusable);
    }
    if ((!prepared && !DeriveKey(Key, h, key)) ||
        (!inPlace && !d_->image.Allocate(FileSizeFor(h.length, h.chunkShift)))) {
        d_->DropImage(*this);
        return d_->Fail(Fault::NoMemory);
    }
    std::uint8_t* image = d_->image.data();
    EncodeHeader(h, image);
    if (!ProcessChunks(image, inPlace ? image + fmt::kHeaderSize : plain, h, key, true, d_->tuning.threads)) {
        d_->DropImage(*this);
        return d_->Fail(Fault::Unusable);
    }
    d_->holds = State::Holds::Sealed;
    return d_->Succeed();
}

bool TEncode::SaveToFile(const char* path) {
    if (d_->holds != State::Holds::Sealed || Mode != fmt::kMode || path == nullptr) return d_->Fail(Fault::Unusable);
    const int error = xiuling::WriteFileAtomically(path, d_->image.data(), d_->image.size());
    d_->Forget(*this);  // the ciphertext is not kept around once written
    return error == 0 ? d_->Succeed() : d_->Fail(Fault::System, error);
}

bool TEncode::LoadToFile(const char* path) {
    d_->Forget(*this);
    if (Mode != fmt::kMode || path == nullptr) return d_->Fail(Fault::Unusable);

    // Non-blocking, so that a pipe or device given as the file is refused instead of waited on.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return d_->Fail(Fault::System, errno);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};

    struct stat st {};
    std::uint8_t head[fmt::kHeaderSize];
    Header h;
    if (fstat(fd, &st) != 0) return d_->Fail(Fault::System, errno);
    if (S_ISDIR(st.st_mode)) return d_->Fail(Fault::System, EISDIR);
    if (!S_ISREG(st.st_mode)) return d_->Fail(Fault::NotAFile);
    if (st.st_size < static_cast<off_t>(fmt::kHeaderSize)) return d_->Fail(Fault::Incomplete);
    if (!xiuling::ReadFully(fd, head, sizeof head))
        return errno != 0 ? d_->Fail(Fault::System, errno) : d_->Fail(Fault::Incomplete);
    if (!DecodeHeader(head, h)) return d_->Fail(Fault::NotSealed);
    if (FileSizeFor(h.length, h.chunkShift) != static_cast<std::uint64_t>(st.st_size))
        return d_->Fail(Fault::Incomplete);

    if (!d_->image.Allocate(static_cast<std::size_t>(st.st_size))) return d_->Fail(Fault::NoMemory);
    // Derive the key while the body is read, unless DiEncode2 is bound to refuse the file.
    if (KeyUsable(Key) && h.level <= Level) d_->keyJob.Start(Key, h);
    std::uint8_t* image = d_->image.data();
    std::memcpy(image, head, sizeof head);
    std::uint8_t extra = 0;
    if (!xiuling::ReadFully(fd, image + sizeof head, d_->image.size() - sizeof head)) {
        const int error = errno;
        d_->Forget(*this);
        return error != 0 ? d_->Fail(Fault::System, error) : d_->Fail(Fault::Incomplete);
    }
    if (read(fd, &extra, 1) != 0) {  // the file must end where its header says
        d_->Forget(*this);
        return d_->Fail(Fault::Incomplete);
    }
    d_->holds = State::Holds::Loaded;
    return d_->Succeed();
}

bool TEncode::DiEncode2() {
    if (d_->holds != State::Holds::Loaded || Mode != fmt::kMode || !KeyUsable(Key)) return d_->Fail(Fault::Unusable);
    std::uint8_t* image = d_->image.data();
    Header h;
    if (!DecodeHeader(image, h)) return d_->Fail(Fault::NotSealed);
    // A file of a higher level is refused before any costly work.
    if (h.level > Level) return d_->Fail(Fault::LevelTooHigh);

    CipherKey key;
    if (!d_->keyJob.Take(Key, h, false, key) && !DeriveKey(Key, h, key)) {
        d_->Forget(*this);
        return d_->Fail(Fault::NoMemory);
    }
    if (!ProcessChunks(image, nullptr, h, key, false, d_->tuning.threads)) {
        Clear();  // opened in place: what is left is neither ciphertext nor plaintext
        return d_->Fail(Fault::KeyOrContent);
    }
    d_->holds = State::Holds::Opened;
    Data = reinterpret_cast<char*>(image + fmt::kHeaderSize);
    Size = static_cast<std::int64_t>(h.length);
    return d_->Succeed();
}
