#include "Sealing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "FileIo.h"
#include "Temporaries.h"
#include "VaesGcm.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace xiuling::sealing {

namespace fmt = xiuling::format;

namespace {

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

std::uint64_t ChunkCount(std::uint64_t length, unsigned shift) { return length == 0 ? 1 : ((length - 1) >> shift) + 1; }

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

format::Fault ReadHeader(int fd, std::uint64_t size, std::uint8_t raw[fmt::kHeaderSize], Header& h, int& error) {
    error = 0;
    if (size < fmt::kHeaderSize) return format::Fault::Incomplete;
    if (!xiuling::ReadFully(fd, raw, fmt::kHeaderSize, 0)) {
        error = errno;
        return error != 0 ? format::Fault::System : format::Fault::Incomplete;
    }
    if (!DecodeHeader(raw, h)) return format::Fault::NotSealed;
    if (FileSizeFor(h.length, h.chunkShift) != size) return format::Fault::Incomplete;
    return format::Fault::None;
}

bool KeyUsable(const char* key) { return std::memchr(key, '\0', kKeyBytes) != nullptr; }

CipherKey::~CipherKey() { OPENSSL_cleanse(bytes, sizeof bytes); }

namespace {

// Key derivations running at once share this much memory. Each may take up to
// kMaxKdfMemory, as a file's header allows, and many files at once (every core
// of a large machine) must not add up to more than the machine has.
constexpr std::uint64_t kKdfMemoryBudget = std::uint64_t{1} << 30;

class KdfMemoryBudget {
public:
    // Waits until `bytes` fit beside what others took; one derivation always goes ahead alone.
    void Take(std::uint64_t bytes) {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return inUse_ == 0 || inUse_ + bytes <= kKdfMemoryBudget; });
        inUse_ += bytes;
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
};

KdfMemoryBudget gKdfMemory;

}  // namespace

bool DeriveKey(const char* text, const Header& h, CipherKey& out) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // Fuzzing builds only: scrypt's cheapest cost whatever the header asks, so that
    // every input is quick; seeds sealed by such a build reach the chunks.
    const format::KdfCost kdf{1, 1, 1};
#else
    const format::KdfCost& kdf = h.kdf;
#endif
    const std::uint64_t memory = ScryptMemory(kdf);
    gKdfMemory.Take(memory);
    const bool derived = EVP_PBE_scrypt(text, std::strlen(text), h.salt, sizeof h.salt, std::uint64_t{1} << kdf.logN,
                                        kdf.r, kdf.p,
                                        fmt::kMaxKdfMemory, out.bytes, sizeof out.bytes) == 1;
    gKdfMemory.Give(memory);
    return derived;
}

namespace {
std::atomic<bool> vaesAllowed{true};
}  // namespace

void AllowVaesGcm(bool allowed) { vaesAllowed = allowed; }

ChunkCipher::ChunkCipher(const CipherKey& key, bool seal, const std::uint8_t* header) : seal_(seal) {
    std::memcpy(header_, header, sizeof header_);
    // Nothing where the vector GCM may not run (or there was no memory for it): libcrypto's then.
    if (vaesAllowed && (fast_ = VaesGcm::Make(key.bytes, header_, sizeof header_)) != nullptr) {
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
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, -1) != 1) return false;
    if (EVP_CipherUpdate(ctx_, nullptr, &len, header_, static_cast<int>(fmt::kHeaderSize)) != 1) return false;
    if (n > 0 && EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n)) != 1) return false;
    if (!seal_ && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, fmt::kTagSize, tag) != 1) return false;
    if (EVP_CipherFinal_ex(ctx_, out + n, &len) != 1) return false;
    return !seal_ || EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, fmt::kTagSize, tag) == 1;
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
        try {
            helpers.emplace_back([&run] {
                const xiuling::AlternateSignalStack stack;  // a fault here still removes the temporaries
                run();
            });
        } catch (...) {
            break;  // fewer threads than wished
        }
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
