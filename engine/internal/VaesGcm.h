#pragma once
// AES-256-GCM with 96-bit nonces for processors with VAES, VPCLMULQDQ and
// AVX-512: sixteen blocks per step, four to a register. libcrypto's own GCM
// on such processors works 128 bits at a time and runs at about half the
// speed, which the command line feels directly. Its output is GCM's and
// nothing else: the tests hold it to libcrypto's byte for byte.
// Internal to engine/; ChunkCipher chooses between the two. Built for x86-64
// only; elsewhere Make gives nothing (VaesGcmAbsent.cpp).

#include <cstddef>
#include <cstdint>
#include <memory>

namespace xiuling::sealing {

class VaesGcm {
public:
    // A GCM keyed for one file, or nothing where this code must not run: the
    // processor or the system lacks a feature it uses, OPENSSL_ia32cap masks
    // one of them off (as it does for libcrypto's own code), or the known-answer
    // self-test at first use failed. Callers then use libcrypto's GCM. The
    // associated data is absorbed once and used for every Seal and Open, as
    // every chunk of a file shares its header.
    static std::unique_ptr<VaesGcm> Make(const std::uint8_t key[32], const std::uint8_t* aad, std::size_t aadLength);
    // Whether Make gives one in this process.
    static bool Usable();
    // Whether the processor and the system that runs it offer everything used here.
    static bool Available();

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
    VaesGcm(const std::uint8_t key[32], const std::uint8_t* aad, std::size_t aadLength);
    friend bool VaesGcmSelfTest(const std::uint8_t expectedTag[16]);  // runs before Usable() is known

    // Round keys, then H^16 .. H^1 (each times x^-1, in GHASH's bit order), then
    // the hash of the associated data: 16-byte blocks, wiped on destruction.
    alignas(64) std::uint8_t roundKeys_[15][16];
    alignas(64) std::uint8_t powers_[16][16];
    alignas(16) std::uint8_t aadHash_[16];
    std::uint64_t aadBits_ = 0;
};

// What OPENSSL_ia32cap (`setting`; null when unset) leaves of the CPUID words
// libcrypto reads, applied as libcrypto applies it ("~mask" clears bits, a
// plain number replaces them, ":" leads the second word), and whether
// everything this code uses is still there. `leaf1` is CPUID 1's EDX | ECX << 32,
// `leaf7` CPUID 7's EBX | ECX << 32. So OPENSSL_ia32cap=":~0x10000" (AVX-512F
// off) turns this code off together with libcrypto's AVX-512 paths.
bool Ia32capAllows(const char* setting, std::uint64_t leaf1, std::uint64_t leaf7);

// The known-answer self-test, held to `expectedTag` (for tests to see a mismatch refused).
bool VaesGcmSelfTest(const std::uint8_t expectedTag[16]);

}  // namespace xiuling::sealing
