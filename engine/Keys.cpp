#include "Keys.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "SealingTesting.h"
#include "Secret.h"
#include "SessionKeys.h"

namespace xiuling::sealing {

namespace fmt = xiuling::format;

bool KeyUsable(const char* key) { return std::memchr(key, '\0', kKeyBytes) != nullptr; }

namespace {

// HMAC-SHA256 of the parts `a` and `b` under `key`. Each thread keeps one context for the run: making one
// for each HMAC (as EVP_KDF's HKDF does, several times a derivation) cost more than the hashing of a
// 32-byte key, which every file's opening pays. The context is left keyed by zeros, not by the key used.
bool HmacSha256(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* a, std::size_t aSize,
                const std::uint8_t* b, std::size_t bSize, std::uint8_t out[32]) {
    struct Context {
        EVP_MAC_CTX* ctx = nullptr;
        Context() {
            static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
            char digest[] = "SHA256";
            const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                         OSSL_PARAM_construct_end()};
            ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
            if (ctx != nullptr && EVP_MAC_CTX_set_params(ctx, params) != 1) {
                EVP_MAC_CTX_free(ctx);
                ctx = nullptr;
            }
        }
        ~Context() { EVP_MAC_CTX_free(ctx); }
    };
    thread_local Context h;
    static const std::uint8_t kZeros[32] = {};
    std::size_t made = 0;
    const bool ok = h.ctx != nullptr && EVP_MAC_init(h.ctx, key, keySize, nullptr) == 1 &&
                    (aSize == 0 || EVP_MAC_update(h.ctx, a, aSize) == 1) &&
                    (bSize == 0 || EVP_MAC_update(h.ctx, b, bSize) == 1) && EVP_MAC_final(h.ctx, out, &made, 32) == 1 &&
                    made == 32;
    if (h.ctx != nullptr) EVP_MAC_init(h.ctx, kZeros, sizeof kZeros, nullptr);
    return ok;
}

}  // namespace

bool Hkdf(const std::uint8_t* ikm, const std::uint8_t* salt, std::size_t saltSize, const char* info,
          std::size_t infoSize, std::uint8_t* out, std::size_t outSize) {
    if (outSize == 0 || outSize > 255 * 32) return false;
    static const std::uint8_t kNoSalt[32] = {};  // what RFC 5869 takes for "no salt"
    // Extract: PRK = HMAC(salt, IKM). Expand: T(i) = HMAC(PRK, T(i-1) | info | i), the output their run.
    Secret<32> prk;
    if (!HmacSha256(salt != nullptr ? salt : kNoSalt, salt != nullptr ? saltSize : sizeof kNoSalt, ikm, 32, nullptr, 0,
                    prk.bytes))
        return false;
    std::vector<std::uint8_t> message;  // T(i-1) | info | i
    Secret<32> block;
    bool ok = true;
    for (std::size_t done = 0, i = 1; ok && done < outSize; done += 32, ++i) {
        if (i == 1) {
            // No T(0): info and the counter alone, without a copy of info.
            const std::uint8_t counter = 1;
            ok = HmacSha256(prk.bytes, sizeof prk.bytes, reinterpret_cast<const std::uint8_t*>(info), infoSize,
                            &counter, 1, block.bytes);
        } else {
            message.assign(block.bytes, block.bytes + sizeof block.bytes);
            message.insert(message.end(), info, info + infoSize);
            message.push_back(static_cast<std::uint8_t>(i));
            ok = HmacSha256(prk.bytes, sizeof prk.bytes, message.data(), message.size(), nullptr, 0, block.bytes);
        }
        if (ok) std::memcpy(out + done, block.bytes, std::min<std::size_t>(32, outSize - done));
    }
    Wipe(message);
    if (!ok) Wipe(out, outSize);
    return ok;
}

namespace {

void (*gDerivationHook)() = nullptr;

// ---- scrypt, for versions 1 and 2 ----

// Key derivations running at once share this much memory: as much as one may
// take (kMaxKdfMemory, as a file's header allows), so that many files at once,
// forged ones among them, cost no more than one. Files of version 2 ask for
// 32 MiB, so eight of them still derive side by side.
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

// The key of one text (by its hash) under one salt and cost, kept for the run: version 2's
// master keys and version 3's top level keys. A thread that needs a key another is deriving
// waits for it. Wiped when the run ends.
class KeptKeys {
public:
    ~KeptKeys() { Forget(); }

    // The key of `text` for `salt` and `cost`, made by `derive(out)` the first time.
    template <typename Derive>
    bool Get(const char* text, const std::uint8_t* salt, const format::KdfCost& cost, std::uint8_t out[32], Derive derive) {
        std::uint8_t hash[32];
        if (!Hash(text, hash)) return false;
        std::unique_lock lock(mutex_);
        std::shared_ptr<Entry> entry = Find(hash, salt, cost);
        if (entry == nullptr) entry = Add(hash, salt, cost);
        xiuling::Wipe(hash);
        if (!entry->ready && !entry->deriving) {  // new, or an earlier try failed
            entry->deriving = true;
            lock.unlock();
            std::uint8_t key[32];
            const bool derived = derive(key);
            lock.lock();
            if (derived) std::memcpy(entry->key, key, sizeof key);
            xiuling::Wipe(key);
            entry->ready = derived;
            entry->deriving = false;
            changed_.notify_all();
        } else {
            changed_.wait(lock, [&] { return !entry->deriving; });
        }
        if (!entry->ready) return false;
        std::memcpy(out, entry->key, 32);
        return true;
    }

    // The kdf salt of this run for sealing under `text` at `cost`.
    bool SealingSalt(const char* text, const format::KdfCost& cost, std::uint8_t salt[fmt::kSaltSize]) {
        std::uint8_t hash[32];
        if (!Hash(text, hash)) return false;
        std::lock_guard lock(mutex_);
        bool found = false;
        for (const auto& e : entries_)
            if (e->sealing && Same(*e, hash, e->salt, cost)) {
                std::memcpy(salt, e->salt, fmt::kSaltSize);
                found = true;
                break;
            }
        if (!found && RAND_bytes(salt, fmt::kSaltSize) == 1) {
            Add(hash, salt, cost)->sealing = true;
            found = true;
        }
        xiuling::Wipe(hash);
        return found;
    }

    void Forget() {
        std::lock_guard lock(mutex_);
        entries_.clear();  // each is wiped as its last holder lets it go
    }

private:
    struct Entry {
        std::uint8_t textHash[32];
        std::uint8_t salt[fmt::kSaltSize];
        format::KdfCost cost;
        std::uint8_t key[32];
        bool ready = false, deriving = false, sealing = false;
        ~Entry() {
            xiuling::Wipe(key);
            xiuling::Wipe(textHash);
        }
    };
    // A run keeps this many at most; beyond, the oldest goes.
    static constexpr std::size_t kMostEntries = 256;

    static bool Hash(const char* text, std::uint8_t out[32]) {
        unsigned int size = 0;
        static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return sha256 != nullptr && EVP_Digest(text, std::strlen(text), out, &size, sha256, nullptr) == 1 && size == 32;
    }
    static bool Same(const Entry& e, const std::uint8_t* hash, const std::uint8_t* salt, const format::KdfCost& c) {
        // The public salt and cost first: a run of many files rarely compares a hash at all. The salt's first
        // word alone tells most entries apart, without a call.
        std::uint64_t mine, theirs;
        std::memcpy(&mine, e.salt, sizeof mine);
        std::memcpy(&theirs, salt, sizeof theirs);
        return mine == theirs && std::memcmp(e.salt, salt, fmt::kSaltSize) == 0 && e.cost.logN == c.logN &&
               e.cost.r == c.r && e.cost.p == c.p && CRYPTO_memcmp(e.textHash, hash, 32) == 0;
    }
    std::shared_ptr<Entry> Find(const std::uint8_t* hash, const std::uint8_t* salt, const format::KdfCost& cost) {
        for (const auto& e : entries_)
            if (Same(*e, hash, salt, cost)) return e;
        return nullptr;
    }
    std::shared_ptr<Entry> Add(const std::uint8_t* hash, const std::uint8_t* salt, const format::KdfCost& cost) {
        if (entries_.size() >= kMostEntries) entries_.pop_front();  // one being derived lives on with its holders
        auto e = std::make_shared<Entry>();
        std::memcpy(e->textHash, hash, 32);
        std::memcpy(e->salt, salt, fmt::kSaltSize);
        e->cost = cost;
        entries_.push_back(e);
        return e;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<std::shared_ptr<Entry>> entries_;  // oldest first
};

KeptKeys gKept;

// ---- Argon2id, for version 3's top level key ----

struct ArgonCost {
    std::uint32_t passes, memoryKiB, lanes;
};
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
ArgonCost gLevelKeyCost{1, 8, 1};  // fuzzing builds only: quick, as scrypt above
#else
ArgonCost gLevelKeyCost{fmt::kLevelKeyPasses, fmt::kLevelKeyMemoryKiB, fmt::kLevelKeyLanes};
#endif

// The top level keys are kept beside the master keys, told apart by a salt no version 2 file can
// name with a cost no scrypt takes (logN 0).
constexpr std::uint8_t kTopKeyTag[fmt::kSaltSize] = {'x', 'i', 'u', 'l', 'i', 'n', 'g', ' ',
                                                     'l', 'e', 'v', 'e', 'l', ' ', 'v', '3'};

}  // namespace

void SetDerivationHookForTesting(void (*hook)()) { gDerivationHook = hook; }
std::uint64_t TakePeakKdfMemoryForTesting() { return gKdfMemory.TakePeak(); }
void SetLevelKeyCostForTesting(std::uint32_t passes, std::uint32_t memoryKiB) {
    gLevelKeyCost = {passes, memoryKiB, fmt::kLevelKeyLanes};
    gKept.Forget();
}
void ForgetKeptKeys() { gKept.Forget(); }

namespace {

// HKDF-SHA256 of version 2's master key with the file's salt: the file's key.
bool FileKeyV2(const std::uint8_t master[32], const std::uint8_t* fileSalt, std::uint8_t out[32]) {
    return Hkdf(master, fileSalt, fmt::kSaltSize, fmt::kFileKeyInfo, sizeof fmt::kFileKeyInfo - 1, out, 32);
}

bool Master(const char* text, const Header& h, std::uint8_t out[32]) {
    return gKept.Get(text, h.kdfSalt, h.kdf, out, [&](std::uint8_t* key) { return Scrypt(text, h.kdfSalt, h.kdf, key); });
}

// Version 3's file key and commitment from the key of the file's level.
bool V3Keys(const std::uint8_t levelKey[32], const std::uint8_t* fileSalt, CipherKey& fileKey,
            std::uint8_t commitment[fmt::kCommitmentSize]) {
    return Hkdf(levelKey, fileSalt, fmt::kSaltSize, fmt::kFileKeyInfoV3, sizeof fmt::kFileKeyInfoV3 - 1, fileKey.bytes,
                sizeof fileKey.bytes) &&
           Hkdf(levelKey, fileSalt, fmt::kSaltSize, fmt::kCommitmentInfoV3, sizeof fmt::kCommitmentInfoV3 - 1,
                commitment, fmt::kCommitmentSize);
}

}  // namespace

bool PrepareSalts(const char* text, const format::KdfCost& cost, Header& h) {
    h.version = fmt::kVersion2;
    h.kdf = cost;
    return gKept.SealingSalt(text, cost, h.kdfSalt) && RAND_bytes(h.fileSalt, sizeof h.fileSalt) == 1;
}

bool DeriveTextKey(const char* text, const Header& h, CipherKey& out) {
    switch (h.Layout().key) {
        case KeySource::ScryptPerFile: return Scrypt(text, h.kdfSalt, h.kdf, out.bytes);
        case KeySource::ScryptMaster: {
            std::uint8_t master[32];
            const bool derived = Master(text, h, master) && FileKeyV2(master, h.fileSalt, out.bytes);
            xiuling::Wipe(master);
            return derived;
        }
        case KeySource::LevelKey: break;
    }
    return false;
}

bool TopLevelKey(const char* text, std::uint8_t out[fmt::kLevelKeySize]) {
    if (!KeyUsable(text)) return false;
    const ArgonCost cost = gLevelKeyCost;
    return gKept.Get(text, kTopKeyTag, format::KdfCost{0, cost.passes, cost.memoryKiB}, out, [&](std::uint8_t* key) {
        if (gDerivationHook != nullptr) gDerivationHook();
        return argon2id_hash_raw(cost.passes, cost.memoryKiB, cost.lanes, text, std::strlen(text), fmt::kLevelKeySalt,
                                 sizeof fmt::kLevelKeySalt - 1, key, fmt::kLevelKeySize) == ARGON2_OK;
    });
}

bool LevelKeyBelow(const std::uint8_t key[fmt::kLevelKeySize], int from, int to, std::uint8_t out[fmt::kLevelKeySize]) {
    if (to < 0 || from > fmt::kTopLevelV1V3 || to > from) return false;
    std::uint8_t k[fmt::kLevelKeySize];
    std::memcpy(k, key, sizeof k);
    bool made = true;
    for (int l = from; made && l > to; --l) {  // K(l - 1) = HKDF(K(l), info ending in the digit of l - 1)
        char info[sizeof fmt::kLevelKeyInfo + 1];
        std::memcpy(info, fmt::kLevelKeyInfo, sizeof fmt::kLevelKeyInfo - 1);
        info[sizeof fmt::kLevelKeyInfo - 1] = static_cast<char>('0' + l - 1);
        std::uint8_t lower[fmt::kLevelKeySize];
        made = Hkdf(k, nullptr, 0, info, sizeof fmt::kLevelKeyInfo, lower, fmt::kLevelKeySize);
        std::memcpy(k, lower, sizeof k);
        xiuling::Wipe(lower);
    }
    if (made)
        std::memcpy(out, k, sizeof k);
    else
        xiuling::Wipe(out, fmt::kLevelKeySize);
    xiuling::Wipe(k);
    return made;
}

bool PrepareLevelKeyedFile(const SessionKeys& keys, std::int64_t level, Header& h, CipherKey& out) {
    std::uint8_t levelKey[fmt::kLevelKeySize];
    h.version = fmt::kVersion3;
    h.level = level;
    h.kdf = {};
    const bool made = keys.LevelKey(level, levelKey) && RAND_bytes(h.fileSalt, sizeof h.fileSalt) == 1 &&
                      V3Keys(levelKey, h.fileSalt, out, h.commitment);
    xiuling::Wipe(levelKey);
    return made;
}

format::Fault HeaderRefusal(const SessionKeys& keys, const Header& h) {
    if (!LevelOpens(h.level, keys.Level())) return format::Fault::LevelTooHigh;
    if (h.Layout().key != KeySource::LevelKey)
        return keys.BaseKeyText() != nullptr ? format::Fault::None : format::Fault::NeedsBaseKey;
    // A session holds its own level's key and those below it (SessionKeys::LevelKey), no other.
    return h.level >= 0 && h.level <= keys.KeyLevel() ? format::Fault::None : format::Fault::LevelTooHigh;
}

format::Fault DeriveFileKey(const SessionKeys& keys, const Header& h, CipherKey& out) {
    if (const format::Fault refused = HeaderRefusal(keys, h); refused != format::Fault::None) return refused;
    if (h.Layout().key != KeySource::LevelKey)
        return DeriveTextKey(keys.BaseKeyText(), h, out) ? format::Fault::None : format::Fault::NoMemory;
    std::uint8_t levelKey[fmt::kLevelKeySize];
    std::uint8_t commitment[fmt::kCommitmentSize];
    format::Fault fault = format::Fault::None;
    if (!keys.LevelKey(h.level, levelKey))
        fault = format::Fault::NoMemory;  // the key of a level the session holds, not derived
    else if (!V3Keys(levelKey, h.fileSalt, out, commitment))
        fault = format::Fault::NoMemory;
    else if (CRYPTO_memcmp(commitment, h.commitment, sizeof commitment) != 0)
        fault = format::Fault::KeyOrContent;  // not this file's key: no chunk is tried under it
    xiuling::Wipe(levelKey);
    xiuling::Wipe(commitment);
    return fault;
}

}  // namespace xiuling::sealing
