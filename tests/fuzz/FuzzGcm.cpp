// The vector GCM against libcrypto's on fuzzer-chosen key, nonce, associated
// data and plaintext: the same ciphertext and tag, each opens what the other
// sealed, and both refuse the sealed bytes with one bit changed.
//   input: key (32) | nonce (12) | associated-data length (1) | associated data | plaintext

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "VaesGcm.h"

using xiuling::sealing::VaesGcm;

namespace {

// libcrypto's AES-256-GCM: seals `in` into `out` and `tag`, or opens it (true when the tag checks out).
bool Libcrypto(bool seal, const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* aad,
               std::size_t aadLength, const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint8_t* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx != nullptr && EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce, seal ? 1 : 0) == 1 &&
              (aadLength == 0 || EVP_CipherUpdate(ctx, nullptr, &len, aad, static_cast<int>(aadLength)) == 1) &&
              (n == 0 || EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)) == 1) &&
              (seal || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1) &&
              EVP_CipherFinal_ex(ctx, out + n, &len) == 1 &&
              (!seal || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1);
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 45 || !VaesGcm::Usable()) return 0;
    const std::uint8_t* key = data;
    const std::uint8_t* nonce = data + 32;
    const std::size_t aadLength = std::min<std::size_t>(data[44], size - 45);
    const std::uint8_t* aad = data + 45;
    const std::uint8_t* plain = aad + aadLength;
    const std::size_t n = size - 45 - aadLength;

    const auto gcm = VaesGcm::Make(key, aad, aadLength);
    if (!gcm) std::abort();
    std::vector<std::uint8_t> fast(n + 16), reference(n + 16), opened(n + 16);
    std::uint8_t fastTag[16], referenceTag[16];
    if (!gcm->Seal(nonce, plain, fast.data(), n, fastTag)) std::abort();
    if (!Libcrypto(true, key, nonce, aad, aadLength, plain, reference.data(), n, referenceTag)) std::abort();
    if (std::memcmp(fast.data(), reference.data(), n) != 0 || std::memcmp(fastTag, referenceTag, 16) != 0) std::abort();

    if (!gcm->Open(nonce, reference.data(), opened.data(), n, referenceTag) || std::memcmp(opened.data(), plain, n) != 0)
        std::abort();
    if (!Libcrypto(false, key, nonce, aad, aadLength, fast.data(), opened.data(), n, fastTag) ||
        std::memcmp(opened.data(), plain, n) != 0)
        std::abort();

    // One changed bit, in the ciphertext or the tag: both refuse.
    const std::size_t at = (key[0] | std::size_t{key[1]} << 8) % (n + 16);
    std::uint8_t* flipped = at < n ? &fast[at] : &fastTag[at - n];
    *flipped ^= 0x01;
    if (gcm->Open(nonce, fast.data(), opened.data(), n, fastTag)) std::abort();
    if (Libcrypto(false, key, nonce, aad, aadLength, fast.data(), opened.data(), n, fastTag)) std::abort();
    return 0;
}
