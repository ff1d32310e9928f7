#include "steps/unpack/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// zlib sums a member's bytes at about 3 GB/s, a tenth of the CPU time the unpacking readers
// spend; folding 64 bytes at a time with carry-less multiplication (Gopal et al., "Fast CRC
// Computation for Generic Polynomials Using PCLMULQDQ Instruction", Intel, 2009) is several times
// faster. Shorter runs, and what is left past the last whole 16 bytes, go to zlib.
constexpr size_t FOLD_BYTES = 64;
constexpr size_t LANE_BYTES = 16;

#if defined(__x86_64__)

// The folding constants of the paper for the bit-reflected IEEE polynomial: x^(4*128+32) and
// x^(4*128-32) mod P, then x^(128+32) and x^(128-32), x^64, and the Barrett pair (P' and P).
alignas(16) constexpr uint64_t FOLD_BY_FOUR[2] = {0x0154442bd4, 0x01c6e41596};
alignas(16) constexpr uint64_t FOLD_BY_ONE[2] = {0x01751997d0, 0x00ccaa009e};
alignas(16) constexpr uint64_t FOLD_TO_64[2] = {0x0163cd6124, 0};
alignas(16) constexpr uint64_t BARRETT[2] = {0x01db710641, 0x01f7011641};

// Folds `lane` into `into` by `constants`: the high and low halves multiplied apart.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i into, __m128i constants,
                                                             __m128i lane) {
  const __m128i low = _mm_clmulepi64_si128(into, constants, 0x00);
  const __m128i high = _mm_clmulepi64_si128(into, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(high, low), lane);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// The running register (the CRC-32 inverted) after `size` bytes at `at`; `size` is at least
// FOLD_BYTES and a multiple of LANE_BYTES.
__attribute__((target("pclmul,sse4.1"))) uint32_t fold_crc32(uint32_t state,
                                                             const unsigned char* at, size_t size) {
  __m128i lanes[4] = {load(at), load(at + LANE_BYTES), load(at + 2 * LANE_BYTES),
                      load(at + 3 * LANE_BYTES)};
  lanes[0] = _mm_xor_si128(lanes[0], _mm_cvtsi32_si128(static_cast<int>(state)));
  at += FOLD_BYTES;
  size -= FOLD_BYTES;

  const __m128i by_four = _mm_load_si128(reinterpret_cast<const __m128i*>(FOLD_BY_FOUR));
  for (; size >= FOLD_BYTES; at += FOLD_BYTES, size -= FOLD_BYTES) {
    for (size_t lane = 0; lane < 4; ++lane) {
      lanes[lane] = fold(lanes[lane], by_four, load(at + lane * LANE_BYTES));
    }
  }

  const __m128i by_one = _mm_load_si128(reinterpret_cast<const __m128i*>(FOLD_BY_ONE));
  __m128i folded = fold(lanes[0], by_one, lanes[1]);
  folded = fold(folded, by_one, lanes[2]);
  folded = fold(folded, by_one, lanes[3]);
  for (; size >= LANE_BYTES; at += LANE_BYTES, size -= LANE_BYTES) {
    folded = fold(folded, by_one, load(at));
  }

  // 128 bits to 64, then Barrett's reduction to 32.
  const __m128i low_words = _mm_setr_epi32(~0, 0, ~0, 0);
  folded = _mm_xor_si128(_mm_srli_si128(folded, 8), _mm_clmulepi64_si128(folded, by_one, 0x10));
  const __m128i to_64 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(FOLD_TO_64));
  folded = _mm_xor_si128(_mm_srli_si128(folded, 4),
                         _mm_clmulepi64_si128(_mm_and_si128(folded, low_words), to_64, 0x00));
  const __m128i barrett = _mm_load_si128(reinterpret_cast<const __m128i*>(BARRETT));
  __m128i quotient = _mm_clmulepi64_si128(_mm_and_si128(folded, low_words), barrett, 0x10);
  quotient = _mm_clmulepi64_si128(_mm_and_si128(quotient, low_words), barrett, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(folded, quotient), 1));
}

bool can_fold() {
  static const bool supported =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}

#endif

}  // namespace

uint32_t add_crc32(uint32_t crc, std::span<const char> bytes) {
  const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t size = bytes.size();
#if defined(__x86_64__)
  if (size >= FOLD_BYTES && can_fold()) {
    const size_t folded = size / LANE_BYTES * LANE_BYTES;
    crc = ~fold_crc32(~crc, at, folded);
    at += folded;
    size -= folded;
  }
#endif
  return static_cast<uint32_t>(crc32_z(crc, at, size));
}
