#include "ChunkCipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Secret.h"
#include "VaesGcm.h"

namespace xiuling::sealing {

namespace fmt = xiuling::format;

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
    if (!ok && !seal_ && n > 0) xiuling::Wipe(out, n);  // no plaintext that did not check out, as the vector GCM
    return ok;
}

format::Fault ChunkCipher::Open(std::uint64_t index, bool last, const std::uint8_t* in, std::uint8_t* out,
                                std::size_t n, std::uint8_t* tag) {
    if (Run(index, last, in, out, n, tag)) return format::Fault::None;
    // Sealed with the other flag: the file ends where this chunk was not the last, or goes on after it.
    if (in != out && Run(index, !last, in, out, n, tag)) {
        xiuling::Wipe(out, n);
        return format::Fault::Incomplete;
    }
    return format::Fault::KeyOrContent;
}

}  // namespace xiuling::sealing
