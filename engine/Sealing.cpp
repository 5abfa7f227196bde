#include "Sealing.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "FileIo.h"
#include "Temporaries.h"
#include "VaesGcm.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace xiuling::sealing {

namespace fmt = xiuling::format;

namespace {

template <typename T>
void PutLE(std::uint8_t* p, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
}

template <typename T>
T GetLE(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return static_cast<T>(v);
}

// Below this many bytes a second thread costs more than it saves.
constexpr std::uint64_t kParallelThreshold = std::uint64_t{8} << 20;
constexpr unsigned kMaxThreads = 16;

}  // namespace

namespace {
// What scrypt allocates for a cost: 128 r p bytes for B, 128 r (N + 2) for V.
std::uint64_t ScryptMemory(const format::KdfCost& c) {
    return 128 * std::uint64_t{c.r} * c.p + 128 * std::uint64_t{c.r} * ((std::uint64_t{1} << c.logN) + 2);
}
}  // namespace

bool KdfCostAccepted(const format::KdfCost& c) {
    if (c.logN < 1 || c.logN > fmt::kMaxKdfLogN || c.r < 1 || c.p < 1) return false;
    const std::uint64_t n = std::uint64_t{1} << c.logN;
    if (c.r > fmt::kMaxKdfWork / n || c.p > fmt::kMaxKdfWork / (n * c.r)) return false;
    // What scrypt itself refuses: N must stay below 2^(16 r), and its buffers within their bound.
    if (16 * std::uint64_t{c.r} <= 63 && n >= std::uint64_t{1} << (16 * c.r)) return false;
    return ScryptMemory(c) <= fmt::kMaxKdfMemory;
}

bool ChunkShiftAccepted(unsigned shift) { return shift >= fmt::kMinChunkShift && shift <= fmt::kMaxChunkShift; }

std::size_t HeaderSize(std::uint16_t version) {
    return version == fmt::kVersion1 ? fmt::kHeaderSizeV1 : fmt::kHeaderSizeV2;
}

std::uint64_t ChunkCount(std::uint64_t length, unsigned shift) { return length == 0 ? 1 : ((length - 1) >> shift) + 1; }

std::uint64_t FileSizeFor(const Header& h) {
    return HeaderSize(h) + h.length + fmt::kTagSize * ChunkCount(h.length, h.chunkShift);
}

bool LengthFromSize(const Header& h, std::uint64_t size, std::uint64_t& length) {
    const std::uint64_t chunk = std::uint64_t{1} << h.chunkShift, record = chunk + fmt::kTagSize;
    if (size < HeaderSize(h) + fmt::kTagSize) return false;
    const std::uint64_t body = size - HeaderSize(h), whole = body / record, rest = body % record;
    if (rest == 0) {
        length = whole * chunk;
    } else if (rest > fmt::kTagSize || (rest == fmt::kTagSize && whole == 0)) {
        length = whole * chunk + (rest - fmt::kTagSize);  // an empty last chunk only where it is the only one
    } else {
        return false;
    }
    return length <= fmt::kMaxLength;
}

std::uint64_t ChunkOffset(const Header& h, std::uint64_t i) {
    const std::uint64_t chunk = std::uint64_t{1} << h.chunkShift;
    return HeaderSize(h) + i * (h.version == fmt::kVersion1 ? chunk : chunk + fmt::kTagSize);
}

std::uint64_t TagOffset(const Header& h, std::uint64_t i) {
    const std::uint64_t chunk = std::uint64_t{1} << h.chunkShift;
    if (h.version == fmt::kVersion1) return HeaderSize(h) + h.length + fmt::kTagSize * i;
    return ChunkOffset(h, i) + std::min(chunk, h.length - i * chunk);
}

void EncodeHeader(const Header& h, std::uint8_t* out) {
    std::memset(out, 0, HeaderSize(h));
    std::memcpy(out + fmt::kOffMagic, fmt::kMagic, sizeof fmt::kMagic);
    PutLE<std::uint16_t>(out + fmt::kOffVersion, h.version);
    out[fmt::kOffChunkShift] = static_cast<std::uint8_t>(h.chunkShift);
    out[fmt::kOffKdfLogN] = static_cast<std::uint8_t>(h.kdf.logN);
    PutLE<std::int32_t>(out + fmt::kOffMode, fmt::kMode);
    PutLE<std::int64_t>(out + fmt::kOffLevel, h.level);
    if (h.version == fmt::kVersion1) {
        PutLE<std::uint64_t>(out + fmt::kOffLength, h.length);
        PutLE<std::uint32_t>(out + fmt::kOffKdfR, h.kdf.r);
        PutLE<std::uint32_t>(out + fmt::kOffKdfP, h.kdf.p);
        std::memcpy(out + fmt::kOffSalt, h.kdfSalt, fmt::kSaltSize);
        return;
    }
    PutLE<std::uint32_t>(out + fmt::kV2OffKdfR, h.kdf.r);
    PutLE<std::uint32_t>(out + fmt::kV2OffKdfP, h.kdf.p);
    std::memcpy(out + fmt::kV2OffKdfSalt, h.kdfSalt, fmt::kSaltSize);
    std::memcpy(out + fmt::kV2OffFileSalt, h.fileSalt, fmt::kSaltSize);
}

std::size_t HeaderSizeFromHead(const std::uint8_t* head) {
    if (std::memcmp(head + fmt::kOffMagic, fmt::kMagic, sizeof fmt::kMagic) != 0) return 0;
    const auto version = GetLE<std::uint16_t>(head + fmt::kOffVersion);
    return version == fmt::kVersion1 || version == fmt::kVersion2 ? HeaderSize(version) : 0;
}

format::Fault HeadFault(const std::uint8_t* head) {
    return std::memcmp(head + fmt::kOffMagic, fmt::kMagic, sizeof fmt::kMagic) == 0 ? format::Fault::UnsupportedVersion
                                                                                    : format::Fault::NotSealed;
}

bool DecodeHeader(const std::uint8_t* in, Header& h) {
    const std::size_t size = HeaderSizeFromHead(in);
    if (size == 0 || GetLE<std::int32_t>(in + fmt::kOffMode) != fmt::kMode) return false;
    h.version = GetLE<std::uint16_t>(in + fmt::kOffVersion);
    const bool v1 = h.version == fmt::kVersion1;
    for (std::size_t i = v1 ? fmt::kOffReserved : fmt::kV2OffReserved; i < size; ++i)
        if (in[i] != 0) return false;
    h.chunkShift = in[fmt::kOffChunkShift];
    h.level = GetLE<std::int64_t>(in + fmt::kOffLevel);
    h.kdf = {in[fmt::kOffKdfLogN], GetLE<std::uint32_t>(in + (v1 ? fmt::kOffKdfR : fmt::kV2OffKdfR)),
             GetLE<std::uint32_t>(in + (v1 ? fmt::kOffKdfP : fmt::kV2OffKdfP))};
    std::memcpy(h.kdfSalt, in + (v1 ? fmt::kOffSalt : fmt::kV2OffKdfSalt), fmt::kSaltSize);
    if (v1) {
        h.length = GetLE<std::uint64_t>(in + fmt::kOffLength);
        std::memset(h.fileSalt, 0, fmt::kSaltSize);
    } else {
        h.length = 0;
        std::memcpy(h.fileSalt, in + fmt::kV2OffFileSalt, fmt::kSaltSize);
    }
    return ChunkShiftAccepted(h.chunkShift) && KdfCostAccepted(h.kdf) && h.length <= fmt::kMaxLength;
}

format::Fault ReadHeader(int fd, std::uint64_t size, std::uint8_t raw[fmt::kMaxHeaderSize], Header& h, int& error) {
    error = 0;
    const auto read = [&](std::uint64_t from, std::uint64_t to) {
        if (size < to) return format::Fault::Incomplete;
        switch (xiuling::ReadFully(fd, raw + from, to - from, static_cast<std::int64_t>(from))) {
            case xiuling::ReadResult::Whole: return format::Fault::None;
            case xiuling::ReadResult::EndedEarly: return format::Fault::Incomplete;
            case xiuling::ReadResult::Failed: break;
        }
        error = errno;
        return format::Fault::System;
    };
    if (const format::Fault fault = read(0, fmt::kHeadSize); fault != format::Fault::None) return fault;
    const std::size_t headerSize = HeaderSizeFromHead(raw);
    if (headerSize == 0) return HeadFault(raw);
    if (const format::Fault fault = read(fmt::kHeadSize, headerSize); fault != format::Fault::None) return fault;
    if (!DecodeHeader(raw, h)) return format::Fault::NotSealed;
    if (h.version == fmt::kVersion1) return FileSizeFor(h) == size ? format::Fault::None : format::Fault::Incomplete;
    return LengthFromSize(h, size, h.length) ? format::Fault::None : format::Fault::Incomplete;
}

bool KeyUsable(const char* key) { return std::memchr(key, '\0', kKeyBytes) != nullptr; }

CipherKey::~CipherKey() { OPENSSL_cleanse(bytes, sizeof bytes); }

namespace {

// Key derivations running at once share this much memory: as much as one may
// take (kMaxKdfMemory, as a file's header allows), so that many files at once,
// forged ones included, cost no more than one. Files this program seals ask
// for 32 MiB, so eight of them still derive side by side.
constexpr std::uint64_t kKdfMemoryBudget = fmt::kMaxKdfMemory;

class KdfMemoryBudget {
public:
    // Waits until `bytes` fit beside what others took; one derivation always goes ahead alone.
    void Take(std::uint64_t bytes) {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return inUse_ == 0 || inUse_ + bytes <= kKdfMemoryBudget; });
        inUse_ += bytes;
        peak_ = std::max(peak_, inUse_);
    }
    std::uint64_t TakePeak() {
        std::lock_guard lock(mutex_);
        return std::exchange(peak_, 0);
    }
    void Give(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        inUse_ -= bytes;
        freed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t inUse_ = 0;
    std::uint64_t peak_ = 0;  // for tests
};

KdfMemoryBudget gKdfMemory;

}  // namespace

namespace {

void (*gDerivationHook)() = nullptr;

// scrypt of `text` and `salt` at `cost` (in fuzzing builds, at its cheapest), within the shared memory budget.
bool Scrypt(const char* text, const std::uint8_t* salt, const format::KdfCost& cost, std::uint8_t out[32]) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // Fuzzing builds only: scrypt's cheapest cost whatever the header asks, so that
    // every input is quick; seeds sealed by such a build reach the chunks.
    const format::KdfCost kdf{1, 1, 1};
    (void)cost;
#else
    const format::KdfCost& kdf = cost;
#endif
    if (gDerivationHook != nullptr) gDerivationHook();
    const std::uint64_t memory = ScryptMemory(kdf);
    gKdfMemory.Take(memory);
    const bool derived = EVP_PBE_scrypt(text, std::strlen(text), salt, fmt::kSaltSize, std::uint64_t{1} << kdf.logN,
                                        kdf.r, kdf.p, fmt::kMaxKdfMemory, out, 32) == 1;
    gKdfMemory.Give(memory);
    return derived;
}

// HKDF-SHA256 (RFC 5869) of the master key with the file's salt: the file's key.
bool FileKey(const std::uint8_t master[32], const std::uint8_t* fileSalt, std::uint8_t out[32]) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    if (ctx == nullptr) return false;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(master), 32),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(fileSalt), fmt::kSaltSize),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(fmt::kFileKeyInfo),
                                          sizeof fmt::kFileKeyInfo - 1),
        OSSL_PARAM_construct_end(),
    };
    const bool ok = EVP_KDF_derive(ctx, out, 32, params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

// The master keys of version 2 derived in this run, each for one key text (by
// its hash), kdf salt and cost; and, for sealing, the kdf salt this run uses
// for a text and cost. One derivation serves every file of a run: a thread
// that needs a master another is deriving waits for it. Wiped when the run ends.
class MasterKeys {
public:
    ~MasterKeys() { Forget(); }

    bool Master(const char* text, const std::uint8_t* kdfSalt, const format::KdfCost& cost, std::uint8_t out[32]) {
        std::uint8_t hash[32];
        if (!Hash(text, hash)) return false;
        std::unique_lock lock(mutex_);
        std::shared_ptr<Entry> entry = Find(hash, kdfSalt, cost);
        if (entry == nullptr) entry = Add(hash, kdfSalt, cost);
        OPENSSL_cleanse(hash, sizeof hash);
        if (!entry->ready && !entry->deriving) {  // new, or an earlier try failed
            entry->deriving = true;
            lock.unlock();
            std::uint8_t master[32];
            const bool derived = Scrypt(text, kdfSalt, cost, master);
            lock.lock();
            if (derived) std::memcpy(entry->master, master, sizeof master);
            OPENSSL_cleanse(master, sizeof master);
            entry->ready = derived;
            entry->deriving = false;
            changed_.notify_all();
        } else {
            changed_.wait(lock, [&] { return !entry->deriving; });
        }
        if (!entry->ready) return false;
        std::memcpy(out, entry->master, 32);
        return true;
    }

    // The kdf salt of this run for sealing under `text` at `cost`.
    bool SealingSalt(const char* text, const format::KdfCost& cost, std::uint8_t salt[fmt::kSaltSize]) {
        std::uint8_t hash[32];
        if (!Hash(text, hash)) return false;
        std::lock_guard lock(mutex_);
        bool found = false;
        for (const auto& e : entries_)
            if (e->sealing && Same(*e, hash, e->kdfSalt, cost)) {
                std::memcpy(salt, e->kdfSalt, fmt::kSaltSize);
                found = true;
                break;
            }
        if (!found && RAND_bytes(salt, fmt::kSaltSize) == 1) {
            Add(hash, salt, cost)->sealing = true;
            found = true;
        }
        OPENSSL_cleanse(hash, sizeof hash);
        return found;
    }

    void Forget() {
        std::lock_guard lock(mutex_);
        entries_.clear();  // each is wiped as its last holder lets it go
    }

private:
    struct Entry {
        std::uint8_t textHash[32];
        std::uint8_t kdfSalt[fmt::kSaltSize];
        format::KdfCost cost;
        std::uint8_t master[32];
        bool ready = false, deriving = false, sealing = false;
        ~Entry() {
            OPENSSL_cleanse(master, sizeof master);
            OPENSSL_cleanse(textHash, sizeof textHash);
        }
    };
    // A run keeps this many at most; beyond, the oldest goes.
    static constexpr std::size_t kMostEntries = 256;

    static bool Hash(const char* text, std::uint8_t out[32]) {
        unsigned int size = 0;
        return EVP_Digest(text, std::strlen(text), out, &size, EVP_sha256(), nullptr) == 1 && size == 32;
    }
    static bool Same(const Entry& e, const std::uint8_t* hash, const std::uint8_t* kdfSalt, const format::KdfCost& c) {
        return CRYPTO_memcmp(e.textHash, hash, 32) == 0 && std::memcmp(e.kdfSalt, kdfSalt, fmt::kSaltSize) == 0 &&
               e.cost.logN == c.logN && e.cost.r == c.r && e.cost.p == c.p;
    }
    std::shared_ptr<Entry> Find(const std::uint8_t* hash, const std::uint8_t* kdfSalt, const format::KdfCost& cost) {
        for (const auto& e : entries_)
            if (Same(*e, hash, kdfSalt, cost)) return e;
        return nullptr;
    }
    std::shared_ptr<Entry> Add(const std::uint8_t* hash, const std::uint8_t* kdfSalt, const format::KdfCost& cost) {
        if (entries_.size() >= kMostEntries) entries_.pop_front();  // one being derived lives on with its holders
        auto e = std::make_shared<Entry>();
        std::memcpy(e->textHash, hash, 32);
        std::memcpy(e->kdfSalt, kdfSalt, fmt::kSaltSize);
        e->cost = cost;
        entries_.push_back(e);
        return e;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<std::shared_ptr<Entry>> entries_;
};

MasterKeys gMasters;

}  // namespace

void SetDerivationHookForTesting(void (*hook)()) { gDerivationHook = hook; }
std::uint64_t TakePeakKdfMemoryForTesting() { return gKdfMemory.TakePeak(); }
void ForgetMasterKeys() { gMasters.Forget(); }

bool PrepareSalts(const char* text, const format::KdfCost& cost, Header& h) {
    h.version = fmt::kVersion2;
    h.kdf = cost;
    return gMasters.SealingSalt(text, cost, h.kdfSalt) && RAND_bytes(h.fileSalt, sizeof h.fileSalt) == 1;
}

bool DeriveKey(const char* text, const Header& h, CipherKey& out) {
    if (h.version == fmt::kVersion1) return Scrypt(text, h.kdfSalt, h.kdf, out.bytes);
    std::uint8_t master[32];
    bool derived = gMasters.Master(text, h.kdfSalt, h.kdf, master) && FileKey(master, h.fileSalt, out.bytes);
    OPENSSL_cleanse(master, sizeof master);
    return derived;
}

namespace {
std::atomic<bool> vaesAllowed{true};
}  // namespace

void AllowVaesGcm(bool allowed) { vaesAllowed = allowed; }

ChunkCipher::ChunkCipher(const CipherKey& key, bool seal, const std::uint8_t* header, std::size_t headerSize)
    : headerSize_(std::min(headerSize, sizeof header_)), seal_(seal) {
    std::memcpy(header_, header, headerSize_);
    // Nothing where the vector GCM may not run (or there was no memory for it): libcrypto's then.
    if (vaesAllowed && (fast_ = VaesGcm::Make(key.bytes, header_, headerSize_)) != nullptr) {
        ready_ = true;
        return;
    }
    ctx_ = EVP_CIPHER_CTX_new();
    ready_ = ctx_ != nullptr && EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key.bytes, nullptr, seal ? 1 : 0) == 1;
}

ChunkCipher::~ChunkCipher() { EVP_CIPHER_CTX_free(ctx_); }

bool ChunkCipher::Run(std::uint64_t index, bool last, const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                      std::uint8_t* tag) {
    if (!ready_) return false;
    // [0 0 0][index, 8 bytes big-endian][last]: no two chunks of a file share a nonce, and the last one says so.
    std::uint8_t nonce[fmt::kNonceSize] = {};
    for (std::size_t i = 0; i < 8; ++i) nonce[3 + i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
    nonce[fmt::kNonceSize - 1] = last ? 1 : 0;
    if (fast_) return seal_ ? fast_->Seal(nonce, in, out, n, tag) : fast_->Open(nonce, in, out, n, tag);
    int len = 0;
    const bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, -1) == 1 &&
                    EVP_CipherUpdate(ctx_, nullptr, &len, header_, static_cast<int>(headerSize_)) == 1 &&
                    (n == 0 || EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n)) == 1) &&
                    (seal_ || EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, fmt::kTagSize, tag) == 1) &&
                    EVP_CipherFinal_ex(ctx_, out + n, &len) == 1 &&
                    (!seal_ || EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, fmt::kTagSize, tag) == 1);
    if (!ok && !seal_ && n > 0) OPENSSL_cleanse(out, n);  // no plaintext that did not check out, as the vector GCM
    return ok;
}

format::Fault ChunkCipher::Open(std::uint64_t index, bool last, const std::uint8_t* in, std::uint8_t* out,
                                std::size_t n, std::uint8_t* tag) {
    if (Run(index, last, in, out, n, tag)) return format::Fault::None;
    // Sealed with the other flag: the file ends where this chunk was not the last, or goes on after it.
    if (in != out && Run(index, !last, in, out, n, tag)) {
        OPENSSL_cleanse(out, n);
        return format::Fault::Incomplete;
    }
    return format::Fault::KeyOrContent;
}

void SpreadOverThreads(unsigned threads, const std::function<void()>& work, const std::function<void()>& report,
                       std::chrono::milliseconds every) {
    std::mutex mutex;
    std::condition_variable done;
    unsigned finished = 0;
    const auto run = [&] {
        work();
        std::lock_guard lock(mutex);
        ++finished;
        done.notify_all();
    };
    std::vector<std::thread> helpers;
    const unsigned wanted = std::max(threads, 1u) - (report ? 0 : 1);  // without a report, this thread works too
    for (unsigned t = 0; t < wanted; ++t) {
        std::thread helper = xiuling::StartThread(run);
        if (!helper.joinable()) break;  // fewer threads than wished
        helpers.push_back(std::move(helper));
    }
    const bool here = !report || helpers.empty();
    if (here) run();
    if (report) {
        std::unique_lock lock(mutex);
        const auto all = static_cast<unsigned>(helpers.size()) + (here ? 1 : 0);
        while (!done.wait_for(lock, every, [&] { return finished == all; })) report();
    }
    for (auto& helper : helpers) helper.join();
}

unsigned ThreadsFor(unsigned wanted, std::uint64_t count, std::uint64_t length) {
    if (length < kParallelThreshold) return 1;
    const unsigned threads = wanted != 0 ? wanted : std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::min<std::uint64_t>({threads, kMaxThreads, count}));
}

}  // namespace xiuling::sealing
