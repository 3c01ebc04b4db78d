#include "gamefiles/crc32.h"

#include <immintrin.h>
#include <zlib.h>

namespace {

// Folding by carry-less multiplication of the bit-reflected polynomial 0x1DB710641 (Intel,
// "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ"): the constants are
// x^(4*128+32), x^(4*128-32), x^(128+32), x^(128-32) and x^64 modulo the polynomial, and
// the Barrett constant floor(x^64 / P), all bit-reflected.
constexpr uint64_t FOLD_BY_4_LOW = 0x154442bd4, FOLD_BY_4_HIGH = 0x1c6e41596;
constexpr uint64_t FOLD_BY_1_LOW = 0x1751997d0, FOLD_BY_1_HIGH = 0x0ccaa009e;
constexpr uint64_t FOLD_64 = 0x163cd6124;
constexpr uint64_t POLYNOMIAL = 0x1db710641, BARRETT = 0x1f7011641;

#define CARRYLESS __attribute__((target("pclmul,sse4.1")))

CARRYLESS __m128i Load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// x carried forward over the distance of k: its halves times k's, added.
CARRYLESS __m128i Carry(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// The CRC register (not inverted) after length bytes, length a multiple of 16 and at least 64.
CARRYLESS uint32_t Fold(uint32_t state, const unsigned char* data, size_t length) {
    __m128i x1 = _mm_xor_si128(Load(data), _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i x2 = Load(data + 16), x3 = Load(data + 32), x4 = Load(data + 48);
    data += 64;
    length -= 64;
    __m128i k = _mm_set_epi64x(FOLD_BY_4_HIGH, FOLD_BY_4_LOW);
    for (; length >= 64; data += 64, length -= 64) {
        x1 = _mm_xor_si128(Carry(x1, k), Load(data));
        x2 = _mm_xor_si128(Carry(x2, k), Load(data + 16));
        x3 = _mm_xor_si128(Carry(x3, k), Load(data + 32));
        x4 = _mm_xor_si128(Carry(x4, k), Load(data + 48));
    }
    k = _mm_set_epi64x(FOLD_BY_1_HIGH, FOLD_BY_1_LOW);
    x1 = _mm_xor_si128(Carry(x1, k), x2);
    x1 = _mm_xor_si128(Carry(x1, k), x3);
    x1 = _mm_xor_si128(Carry(x1, k), x4);
    for (; length >= 16; data += 16, length -= 16) x1 = _mm_xor_si128(Carry(x1, k), Load(data));

    // 128 bits to 64, then to 32 with x^64, then the Barrett reduction.
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(k, x1, 0x01), _mm_srli_si128(x1, 8));
    const __m128i high = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), _mm_set_epi64x(0, FOLD_64), 0x00), high);
    const __m128i poly = _mm_set_epi64x(BARRETT, POLYNOMIAL);
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(t, x1), 1));
}

bool HaveCarrylessMultiply() {
    static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return have;
}

}  // namespace

uint32_t UpdateCrc32(uint32_t crc, const unsigned char* data, size_t length) {
    if (length >= 64 && HaveCarrylessMultiply()) {
        const size_t bulk = length & ~static_cast<size_t>(15);
        crc = ~Fold(~crc, data, bulk);
        data += bulk;
        length -= bulk;
    }
    return static_cast<uint32_t>(crc32_z(crc, data, length));
}
