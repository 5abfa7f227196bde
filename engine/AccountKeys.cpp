/*
 * Derives 32-byte keys from passwords (Argon2id) and from a level key (HKDF), and seals data under
 * a 32-byte key with AES-256-GCM. Wrap and Unwrap share one layout, nonce then ciphertext then
 * tag. The aad is authenticated but not stored, so opening needs the same bytes again. The only
 * shared state is the test cost, which NewRecordCost reads; PasswordKey uses just the cost it is
 * handed.
 */
#include "AccountKeys.h"

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "Keys.h"
#include "Secret.h"

namespace xiuling::accounts {

namespace {

constexpr std::uint32_t kMostMemoryKiB = 256 * 1024;
constexpr std::uint32_t kMostPasses = 10;
constexpr std::uint8_t kMostLanes = 8;

bool gTestCostSet = false;
PasswordCost gTestCost;

// AES-256-GCM of n bytes, one way or the other.
bool Gcm(bool seal, const std::uint8_t key[32], const std::uint8_t nonce[kNonceSize], const std::uint8_t* in,
         std::size_t n, const std::uint8_t* aad, std::size_t aadSize, std::uint8_t* out, std::uint8_t tag[kTagSize]) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    int len = 0;
    // The order matters: when opening, the tag must be set before the final call, which compares
    // it; when sealing, it exists only after that call.
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce, seal ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &len, aad, static_cast<int>(aadSize)) == 1 &&
              EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)) == 1 &&
              (seal || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1) &&
              EVP_CipherFinal_ex(ctx, out + n, &len) == 1 &&
              (!seal || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1);
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

}  // namespace

PasswordCost NewRecordCost() { return gTestCostSet ? gTestCost : PasswordCost{}; }

// The cost is copied, so the caller's object need not outlive the call; null brings the default
// back.
void SetNewRecordCostForTesting(const PasswordCost* cost) {
    gTestCostSet = cost != nullptr;
    if (cost != nullptr) gTestCost = *cost;
}

bool CostAccepted(const PasswordCost& c) {
    // Argon2 needs at least 8 KiB per lane: 4 lanes take 32 KiB or more. The upper bounds keep a
    // cost from demanding unlimited memory or time.
    return c.lanes >= 1 && c.lanes <= kMostLanes && c.passes >= 1 && c.passes <= kMostPasses &&
           c.memoryKiB >= 8u * c.lanes && c.memoryKiB <= kMostMemoryKiB;
}

bool PasswordKey(const char* password, const std::uint8_t salt[16], const PasswordCost& cost, std::uint8_t out[32]) {
    if (!CostAccepted(cost)) return false;
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    const PasswordCost c{8, 1, 1};  // fuzzing builds only: every input quick, whatever it asks
#else
    const PasswordCost& c = cost;
#endif
    return argon2id_hash_raw(c.passes, c.memoryKiB, c.lanes, password, std::strlen(password), salt, 16, out, 32) == ARGON2_OK;
}

bool TopLevelWrappingKey(const std::uint8_t k3[format::kLevelKeySize], const char* info, std::uint8_t out[32]) {
    return sealing::Hkdf(k3, nullptr, 0, info, std::strlen(info), out, 32);
}

bool Random(std::uint8_t* out, std::size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

bool Wrap(const std::uint8_t key[32], const std::uint8_t* plain, std::size_t n, const std::uint8_t* aad,
          std::size_t aadSize, std::uint8_t* out) {
    // A fresh nonce each time, since GCM must not repeat one under the same key. out must hold
    // kNonceSize + n + kTagSize bytes.
    return Random(out, kNonceSize) && Gcm(true, key, out, plain, n, aad, aadSize, out + kNonceSize, out + kNonceSize + n);
}

bool Unwrap(const std::uint8_t key[32], const std::uint8_t* wrapped, std::size_t n, const std::uint8_t* aad,
            std::size_t aadSize, std::uint8_t* plain) {
    std::uint8_t tag[kTagSize];
    std::memcpy(tag, wrapped + kNonceSize + n, kTagSize);
    if (Gcm(false, key, wrapped, wrapped + kNonceSize, n, aad, aadSize, plain, tag)) return true;
    // Decryption writes plain before the tag is checked, so a failure must erase those
    // unauthenticated bytes.
    xiuling::Wipe(plain, n);
    return false;
}

bool LevelKeyBelow(const std::uint8_t key[format::kLevelKeySize], int from, int to, std::uint8_t out[format::kLevelKeySize]) {
    return sealing::LevelKeyBelow(key, from, to, out);
}

bool TopLevelKeyOf(const char* text, std::uint8_t out[format::kLevelKeySize]) {
    return sealing::TopLevelKey(text, out);
}

}  // namespace xiuling::accounts
