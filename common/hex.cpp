#include "common/hex.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>

namespace pmd5 {

void format_hex(const unsigned char digest[16], char* text) {
#if defined(__SSE2__)
  // Each byte's high and low nibbles interleaved into bytes of their own,
  // then '0' added, and 'a' - '0' - 10 more where the nibble is above 9.
  const __m128i bytes =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(digest));
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble);
  const __m128i low = _mm_and_si128(bytes, low_nibble);
  const __m128i nibbles[2] = {_mm_unpacklo_epi8(high, low),
                              _mm_unpackhi_epi8(high, low)};
  for (std::size_t half = 0; half < 2; ++half) {
    const __m128i letters =
        _mm_and_si128(_mm_cmpgt_epi8(nibbles[half], _mm_set1_epi8(9)),
                      _mm_set1_epi8('a' - '0' - 10));
    const __m128i digits =
        _mm_add_epi8(_mm_add_epi8(nibbles[half], _mm_set1_epi8('0')), letters);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(text + 16 * half), digits);
  }
#else
  constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 0x0F];
  }
#endif
}

}  // namespace pmd5
