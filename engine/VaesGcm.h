#pragma once
// AES-256-GCM with 96-bit nonces for processors with VAES, VPCLMULQDQ and
// AVX-512: sixteen blocks per step, four to a register. libcrypto's own GCM
// on such processors works 128 bits at a time and runs at about half the
// speed, which the command line feels directly. Its output is GCM's and
// nothing else: the tests hold it to libcrypto's byte for byte.
// Internal to engine/; ChunkCipher chooses between the two.

#include <cstddef>
#include <cstdint>

namespace xiuling::sealing {

class VaesGcm {
public:
    // Whether this processor and the system that runs it offer everything used here.
    static bool Available();

    // Call only when Available(). The associated data is absorbed once and
    // used for every Seal and Open, as every chunk of a file shares its header.
    VaesGcm(const std::uint8_t key[32], const std::uint8_t* aad, std::size_t aadLength);
    ~VaesGcm();
    VaesGcm(const VaesGcm&) = delete;
    VaesGcm& operator=(const VaesGcm&) = delete;

    // GCM's limit for one nonce; anything longer is refused before it is touched.
    static constexpr std::size_t kMaxBytes = ((std::size_t{1} << 32) - 2) * 16;

    // in may equal out. False only for more than kMaxBytes.
    [[nodiscard]] bool Seal(const std::uint8_t nonce[12], const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                            std::uint8_t tag[16]) const;
    // On a wrong tag, out is zeroed and false returned.
    [[nodiscard]] bool Open(const std::uint8_t nonce[12], const std::uint8_t* in, std::uint8_t* out, std::size_t n,
              const std::uint8_t tag[16]) const;

private:
    // Round keys, then H^16 .. H^1 (each times x^-1, in GHASH's bit order), then
    // the hash of the associated data: 16-byte blocks, wiped on destruction.
    alignas(64) std::uint8_t roundKeys_[15][16];
    alignas(64) std::uint8_t powers_[16][16];
    alignas(16) std::uint8_t aadHash_[16];
    std::uint64_t aadBits_ = 0;
};

}  // namespace xiuling::sealing
