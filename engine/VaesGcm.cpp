#include "VaesGcm.h"

#include <cpuid.h>
// GCC 12's AVX-512 header seeds some intrinsics with a deliberately undefined
// register and warns of it where they are inlined: silenced for that header alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "Secret.h"

// Every function that touches a vector register carries the target, so the
// rest of the program builds for any x86-64 and this code runs only where
// Available() said yes.
#define XL_VAES __attribute__((target("aes,pclmul,avx2,avx512f,avx512bw,avx512vl,vaes,vpclmulqdq")))

namespace xiuling::sealing {
namespace {

// GHASH works in a bit-reflected field. Each block is byte-reversed on the
// way in, so that a carry-less product of two blocks is the field product
// times x; H is stored times x^-1 to cancel that, and a product is brought
// back below degree 128 by two folds with the reflected polynomial.

XL_VAES inline __m128i ByteReverse() { return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }
// Swaps the last four bytes of a counter block, so the big-endian counter can be added to as a number.
XL_VAES inline __m128i CounterSwap() { return _mm_set_epi8(12, 13, 14, 15, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0); }

XL_VAES inline __m128i Reduce(__m128i hi, __m128i lo) {
    const __m128i poly = _mm_set_epi64x(0, static_cast<long long>(0xC200000000000000ULL));
    __m128i t = _mm_clmulepi64_si128(lo, poly, 0x00);
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), t);
    t = _mm_clmulepi64_si128(lo, poly, 0x00);
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), t);
    return _mm_xor_si128(hi, lo);
}

XL_VAES inline __m128i Multiply(__m128i a, __m128i b) {
    __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
    __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
    const __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10));
    lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
    hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
    return Reduce(hi, lo);
}

XL_VAES inline __m128i Fold(__m512i v) {
    const __m256i t = _mm256_xor_si256(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
}

XL_VAES inline __m128i ExpandStep(__m128i a, __m128i t) {
    a = _mm_xor_si128(a, _mm_slli_si128(a, 4));
    a = _mm_xor_si128(a, _mm_slli_si128(a, 4));
    a = _mm_xor_si128(a, _mm_slli_si128(a, 4));
    return _mm_xor_si128(a, t);
}

XL_VAES void ExpandKey(const std::uint8_t key[32], __m128i rk[15]) {
    rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
#define XL_EVEN(i, rcon) \
    rk[i] = ExpandStep(rk[i - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], rcon), 0xFF))
#define XL_ODD(i) rk[i] = ExpandStep(rk[i - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], 0), 0xAA))
    // clang-format off: the key schedule's pairs of steps
    XL_EVEN(2, 0x01);
    XL_ODD(3);
    XL_EVEN(4, 0x02);
    XL_ODD(5);
    XL_EVEN(6, 0x04);
    XL_ODD(7);
    XL_EVEN(8, 0x08);
    XL_ODD(9);
    XL_EVEN(10, 0x10);
    XL_ODD(11);
    XL_EVEN(12, 0x20);
    XL_ODD(13);
    // clang-format on
    XL_EVEN(14, 0x40);
#undef XL_EVEN
#undef XL_ODD
}

XL_VAES inline __m128i EncryptBlock(const __m128i rk[15], __m128i b) {
    b = _mm_xor_si128(b, rk[0]);
    for (int r = 1; r < 14; ++r) b = _mm_aesenc_si128(b, rk[r]);
    return _mm_aesenclast_si128(b, rk[14]);
}

// Unaligned, whatever the alignment of the object holding the data.
XL_VAES inline __m128i Load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
XL_VAES inline void Store(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

XL_VAES inline __mmask16 BytesMask(std::size_t n) {
    return n >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << n) - 1);
}

XL_VAES void Setup(const std::uint8_t key[32], const std::uint8_t* aad, std::size_t aadLength,
                   std::uint8_t roundKeys[15][16], std::uint8_t powers[16][16], std::uint8_t aadHash[16]) {
    __m128i rk[15];
    ExpandKey(key, rk);
    for (int r = 0; r < 15; ++r) Store(roundKeys[r], rk[r]);

    // H times x^-1: a shift toward x^0, and x^-1 itself for the bit that falls off.
    const __m128i h = _mm_shuffle_epi8(EncryptBlock(rk, _mm_setzero_si128()), ByteReverse());
    __m128i h1 = _mm_or_si128(_mm_slli_epi64(h, 1), _mm_slli_si128(_mm_srli_epi64(h, 63), 8));
    const __m128i top = _mm_srai_epi32(_mm_shuffle_epi32(h, 0xFF), 31);
    h1 = _mm_xor_si128(h1, _mm_and_si128(top, _mm_set_epi64x(static_cast<long long>(0xC200000000000000ULL), 1)));

    __m128i p = h1;
    Store(powers[15], p);
    for (int k = 14; k >= 0; --k) {
        p = Multiply(p, h1);
        Store(powers[k], p);
    }

    __m128i y = _mm_setzero_si128();
    for (std::size_t i = 0; i < aadLength; i += 16) {
        const __m128i block = _mm_maskz_loadu_epi8(BytesMask(aadLength - i), aad + i);
        y = Multiply(_mm_xor_si128(y, _mm_shuffle_epi8(block, ByteReverse())), h1);
    }
    Store(aadHash, y);
}

// Returns the tag. Sixteen blocks a step: four registers of counters through
// the rounds, and the sixteen ciphertext blocks into one hash update with
// H^16 .. H^1, reduced once.
template <bool kSeal>
XL_VAES __m128i Crypt(const std::uint8_t roundKeys[15][16], const std::uint8_t powers[16][16],
                      const std::uint8_t aadHash[16], std::uint64_t aadBits, const std::uint8_t nonce[12],
                      const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    __m128i rk[15];
    __m512i rkz[15];
    for (int r = 0; r < 15; ++r) {
        rk[r] = Load(roundKeys[r]);
        rkz[r] = _mm512_broadcast_i32x4(rk[r]);
    }
    const __m512i reverse = _mm512_broadcast_i32x4(ByteReverse());
    const __m512i swap = _mm512_broadcast_i32x4(CounterSwap());
    const __m512i step = _mm512_set_epi32(4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0);

    // J0 = nonce || 1; the data starts at counter 2.
    const __m128i j0 = _mm_or_si128(_mm_maskz_loadu_epi8(0x0FFF, nonce), _mm_set_epi32(0x01000000, 0, 0, 0));
    __m512i counters = _mm512_add_epi32(_mm512_broadcast_i32x4(_mm_shuffle_epi8(j0, CounterSwap())),
                                        _mm512_set_epi32(4, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0));
    __m128i y = Load(aadHash);
    const std::size_t total = n;

    if (n >= 256) {
        const __m512i p0 = _mm512_loadu_si512(powers[0]);
        const __m512i p1 = _mm512_loadu_si512(powers[4]);
        const __m512i p2 = _mm512_loadu_si512(powers[8]);
        const __m512i p3 = _mm512_loadu_si512(powers[12]);
        for (; n >= 256; n -= 256, in += 256, out += 256) {
            __m512i c0 = counters;
            __m512i c1 = _mm512_add_epi32(c0, step);
            __m512i c2 = _mm512_add_epi32(c1, step);
            __m512i c3 = _mm512_add_epi32(c2, step);
            counters = _mm512_add_epi32(c3, step);
            c0 = _mm512_xor_si512(_mm512_shuffle_epi8(c0, swap), rkz[0]);
            c1 = _mm512_xor_si512(_mm512_shuffle_epi8(c1, swap), rkz[0]);
            c2 = _mm512_xor_si512(_mm512_shuffle_epi8(c2, swap), rkz[0]);
            c3 = _mm512_xor_si512(_mm512_shuffle_epi8(c3, swap), rkz[0]);
            for (int r = 1; r < 14; ++r) {
                c0 = _mm512_aesenc_epi128(c0, rkz[r]);
                c1 = _mm512_aesenc_epi128(c1, rkz[r]);
                c2 = _mm512_aesenc_epi128(c2, rkz[r]);
                c3 = _mm512_aesenc_epi128(c3, rkz[r]);
            }
            c0 = _mm512_aesenclast_epi128(c0, rkz[14]);
            c1 = _mm512_aesenclast_epi128(c1, rkz[14]);
            c2 = _mm512_aesenclast_epi128(c2, rkz[14]);
            c3 = _mm512_aesenclast_epi128(c3, rkz[14]);

            // All four loads come before any store, so in == out is safe.
            const __m512i d0 = _mm512_loadu_si512(in);
            const __m512i d1 = _mm512_loadu_si512(in + 64);
            const __m512i d2 = _mm512_loadu_si512(in + 128);
            const __m512i d3 = _mm512_loadu_si512(in + 192);
            const __m512i x0 = _mm512_xor_si512(d0, c0);
            const __m512i x1 = _mm512_xor_si512(d1, c1);
            const __m512i x2 = _mm512_xor_si512(d2, c2);
            const __m512i x3 = _mm512_xor_si512(d3, c3);
            _mm512_storeu_si512(out, x0);
            _mm512_storeu_si512(out + 64, x1);
            _mm512_storeu_si512(out + 128, x2);
            _mm512_storeu_si512(out + 192, x3);

            const __m512i a0 = _mm512_xor_si512(_mm512_shuffle_epi8(kSeal ? x0 : d0, reverse), _mm512_zextsi128_si512(y));
            const __m512i a1 = _mm512_shuffle_epi8(kSeal ? x1 : d1, reverse);
            const __m512i a2 = _mm512_shuffle_epi8(kSeal ? x2 : d2, reverse);
            const __m512i a3 = _mm512_shuffle_epi8(kSeal ? x3 : d3, reverse);
            const __m512i lo = _mm512_ternarylogic_epi64(
                _mm512_xor_si512(_mm512_clmulepi64_epi128(a0, p0, 0x00), _mm512_clmulepi64_epi128(a1, p1, 0x00)),
                _mm512_clmulepi64_epi128(a2, p2, 0x00), _mm512_clmulepi64_epi128(a3, p3, 0x00), 0x96);
            const __m512i hi = _mm512_ternarylogic_epi64(
                _mm512_xor_si512(_mm512_clmulepi64_epi128(a0, p0, 0x11), _mm512_clmulepi64_epi128(a1, p1, 0x11)),
                _mm512_clmulepi64_epi128(a2, p2, 0x11), _mm512_clmulepi64_epi128(a3, p3, 0x11), 0x96);
            const __m512i midA =
                _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a0, p0, 0x01), _mm512_clmulepi64_epi128(a0, p0, 0x10),
                                          _mm512_clmulepi64_epi128(a1, p1, 0x01), 0x96);
            const __m512i midB =
                _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a1, p1, 0x10), _mm512_clmulepi64_epi128(a2, p2, 0x01),
                                          _mm512_clmulepi64_epi128(a2, p2, 0x10), 0x96);
            const __m512i mid = _mm512_ternarylogic_epi64(
                midA, midB,
                _mm512_xor_si512(_mm512_clmulepi64_epi128(a3, p3, 0x01), _mm512_clmulepi64_epi128(a3, p3, 0x10)), 0x96);
            const __m128i m = Fold(mid);
            y = Reduce(_mm_xor_si128(Fold(hi), _mm_srli_si128(m, 8)), _mm_xor_si128(Fold(lo), _mm_slli_si128(m, 8)));
        }
    }

    // What is left, a block at a time; the last block may be short.
    const __m128i h1 = Load(powers[15]);
    __m128i counter = _mm512_castsi512_si128(counters);
    for (; n > 0;) {
        const std::size_t take = n < 16 ? n : 16;
        const __mmask16 mask = BytesMask(take);
        const __m128i stream = EncryptBlock(rk, _mm_shuffle_epi8(counter, CounterSwap()));
        counter = _mm_add_epi32(counter, _mm_set_epi32(1, 0, 0, 0));
        const __m128i d = _mm_maskz_loadu_epi8(mask, in);
        const __m128i x = _mm_xor_si128(d, stream);
        _mm_mask_storeu_epi8(out, mask, x);
        const __m128i hashed = kSeal ? _mm_maskz_mov_epi8(mask, x) : d;
        y = Multiply(_mm_xor_si128(y, _mm_shuffle_epi8(hashed, ByteReverse())), h1);
        in += take;
        out += take;
        n -= take;
    }

    const __m128i lengths = _mm_set_epi64x(static_cast<long long>(aadBits), static_cast<long long>(total * 8));
    y = Multiply(_mm_xor_si128(y, lengths), h1);
    return _mm_xor_si128(_mm_shuffle_epi8(y, ByteReverse()), EncryptBlock(rk, j0));
}

XL_VAES void StoreTag(std::uint8_t out[16], __m128i tag) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), tag); }

// The key schedule passes through the vector registers and the stack (Crypt's
// copies and spills, about 1 KiB); neither keeps it once a call is over.
XL_VAES void ClearVectorRegisters() {
    _mm256_zeroall();  // zmm0-15 whole
    // clang-format off: the register list as written
    __asm__ volatile("vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
                     "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
                     "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
                     "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
                     "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
                     "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
                     "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
                     "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
                         : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25",
                           "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
    // clang-format on
}

__attribute__((noinline)) void ClearStack() {
    unsigned char below[4096];
    xiuling::Wipe(below);
}

struct Scrub {
    ~Scrub() {
        ClearVectorRegisters();
        ClearStack();
    }
};

// A known answer of libcrypto's AES-256-GCM: key 0..31, nonce A0..AB, the
// 64 bytes FF..C0 as associated data, and 1000 bytes (7 i + 3) mod 256, so
// that both the sixteen-block step and the short tail run.
constexpr std::uint8_t kKnownTag[16] = {0xa4, 0x35, 0x08, 0x4e, 0x92, 0x6f, 0xa2, 0xde,
                                        0x3a, 0xa7, 0x92, 0x2a, 0x12, 0x1c, 0xa2, 0x4c};
constexpr std::uint8_t kKnownCipherDigest[32] = {0x68, 0x3c, 0xfd, 0x6d, 0x64, 0x76, 0xf5, 0x5f, 0x0b, 0x52, 0x4f,
                                                 0x4b, 0xc1, 0xa8, 0xf3, 0xe5, 0x8b, 0xa1, 0x90, 0x51, 0x30, 0xd0,
                                                 0x15, 0xba, 0x11, 0xda, 0x54, 0xef, 0x95, 0xbb, 0x5a, 0x59};

}  // namespace

bool VaesGcm::Available() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool aes = c & (1u << 25), pclmul = c & (1u << 1), osxsave = c & (1u << 27);
    if (!aes || !pclmul || !osxsave) return false;
    // The system must save the vector and mask registers it would let us use.
    unsigned xcr0 = 0, xcr0High = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
    if ((xcr0 & 0xE6) != 0xE6) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool avx2 = b & (1u << 5), avx512f = b & (1u << 16), avx512bw = b & (1u << 30), avx512vl = b & (1u << 31);
    const bool vaes = c & (1u << 9), vpclmulqdq = c & (1u << 10);
    return avx2 && avx512f && avx512bw && avx512vl && vaes && vpclmulqdq;
}

bool VaesGcmSelfTest(const std::uint8_t expectedTag[16]) {
    if (!VaesGcm::Available()) return false;
    std::uint8_t key[32], nonce[12], aad[64], plain[1000], sealed[1000], opened[1000], tag[16], digest[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 12; ++i) nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
    for (int i = 0; i < 64; ++i) aad[i] = static_cast<std::uint8_t>(255 - i);
    for (int i = 0; i < 1000; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::unique_ptr<VaesGcm> gcm(new (std::nothrow) VaesGcm(key, aad, sizeof aad));
    if (!gcm || !gcm->Seal(nonce, plain, sealed, sizeof plain, tag)) return false;
    SHA256(sealed, sizeof sealed, digest);
    return std::memcmp(tag, expectedTag, sizeof tag) == 0 && std::memcmp(digest, kKnownCipherDigest, sizeof digest) == 0 &&
           gcm->Open(nonce, sealed, opened, sizeof sealed, tag) && std::memcmp(opened, plain, sizeof plain) == 0;
}

bool Ia32capAllows(const char* setting, std::uint64_t leaf1, std::uint64_t leaf7) {
    std::uint64_t words[2] = {leaf1, leaf7};
    if (setting != nullptr) {
        const char* at = setting;
        if (*at == '~') {
            const std::uint64_t mask = std::strtoull(at + 1, nullptr, 0);
            words[0] = leaf1 & ~mask;
            // Without FXSR (EDX bit 24) libcrypto drops what works in XMM registers: PCLMULQDQ, AES, AVX.
            if ((mask & (1u << 24)) != 0)
                words[0] &= ~(std::uint64_t{(1u << 1) | (1u << 11) | (1u << 25) | (1u << 28)} << 32);
        } else if (*at != ':') {
            words[0] = std::strtoull(at, nullptr, 0);
        }
        const char* second = std::strchr(setting, ':');
        if (second == nullptr) {
            words[1] = 0;  // libcrypto then assumes none of CPUID 7's features
        } else if (second[1] == '~') {
            words[1] = leaf7 & ~std::strtoull(second + 2, nullptr, 0);
        } else {
            words[1] = std::strtoull(second + 1, nullptr, 0);
        }
    }
    const auto has = [](std::uint64_t word, std::initializer_list<int> bits) {
        for (int bit : bits)
            if ((word >> bit & 1) == 0) return false;
        return true;
    };
    // CPUID 1 ECX: PCLMULQDQ, AES, AVX. CPUID 7 EBX: AVX2, AVX-512F, BW, VL; ECX: VAES, VPCLMULQDQ.
    return has(words[0], {32 + 1, 32 + 25, 32 + 28}) && has(words[1], {5, 16, 30, 31, 32 + 9, 32 + 10});
}

namespace {

// The CPUID words libcrypto reads: CPUID 1 as EDX | ECX << 32, CPUID 7 as EBX | ECX << 32.
void CpuidWords(std::uint64_t& leaf1, std::uint64_t& leaf7) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    leaf1 = __get_cpuid(1, &a, &b, &c, &d) ? (d | std::uint64_t{c} << 32) : 0;
    leaf7 = __get_cpuid_count(7, 0, &a, &b, &c, &d) ? (b | std::uint64_t{c} << 32) : 0;
}

}  // namespace

bool VaesGcm::Usable() {
    static const bool usable = [] {
        std::uint64_t leaf1 = 0, leaf7 = 0;
        CpuidWords(leaf1, leaf7);
        return Available() && Ia32capAllows(std::getenv("OPENSSL_ia32cap"), leaf1, leaf7) && VaesGcmSelfTest(kKnownTag);
    }();
    return usable;
}

std::unique_ptr<VaesGcm> VaesGcm::Make(const std::uint8_t key[32], const std::uint8_t* aad, std::size_t aadLength) {
    if (!Usable()) return nullptr;
    return std::unique_ptr<VaesGcm>(new (std::nothrow) VaesGcm(key, aad, aadLength));
}

VaesGcm::VaesGcm(const std::uint8_t key[32], const std::uint8_t* aad, std::size_t aadLength)
    : aadBits_(static_cast<std::uint64_t>(aadLength) * 8) {
    const Scrub scrub;
    Setup(key, aad, aadLength, roundKeys_, powers_, aadHash_);
}

VaesGcm::~VaesGcm() {
    xiuling::Wipe(roundKeys_);
    xiuling::Wipe(powers_);
    xiuling::Wipe(aadHash_);
}

bool VaesGcm::Seal(const std::uint8_t nonce[12], const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                   std::uint8_t tag[16]) const {
    if (n > kMaxBytes) return false;
    const Scrub scrub;
    StoreTag(tag, Crypt<true>(roundKeys_, powers_, aadHash_, aadBits_, nonce, in, out, n));
    return true;
}

bool VaesGcm::Open(const std::uint8_t nonce[12], const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                   const std::uint8_t tag[16]) const {
    if (n > kMaxBytes) return false;
    const Scrub scrub;
    std::uint8_t computed[16];
    StoreTag(computed, Crypt<false>(roundKeys_, powers_, aadHash_, aadBits_, nonce, in, out, n));
    const bool ok = CRYPTO_memcmp(computed, tag, sizeof computed) == 0;
    xiuling::Wipe(computed);
    if (!ok && n > 0) xiuling::Wipe(out, n);
    return ok;
}

}  // namespace xiuling::sealing
