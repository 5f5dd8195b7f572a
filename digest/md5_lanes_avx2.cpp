// The many-text lanes with AVX2: eight lanes to a register. AVX2 has neither
// a three-input logic instruction nor a rotation, so F, G, H and I take two or
// three operations and a rotation three. Message words are put into lane
// order by transposing eight 64-byte blocks in registers, half a block at a
// time (x86 is little-endian, as RFC 1321's words are).
#include <immintrin.h>

#include "digest/md5_lanes_scheduler.h"

namespace pmd5 {
namespace {

using u32 = std::uint32_t;

struct avx2_ops {
  using word = __m256i;
  // How far ahead each lane's blocks are fetched: three, as on AVX-512.
  static constexpr std::size_t prefetch_blocks = 3;
  static constexpr std::size_t width = 8;
  // The next block's words are put in lane order while the current block
  // runs, and each step's sum is made the step before (see lanes::compress).
  static constexpr bool transpose_ahead = true;

  static word add(word a, word b) { return _mm256_add_epi32(a, b); }
  template <int s>
  static word rotl(word v) {
    return _mm256_or_si256(_mm256_slli_epi32(v, s),
                           _mm256_srli_epi32(v, 32 - s));
  }
  static word settle(word v) {
    asm("" : "+x"(v));
    return v;
  }
  template <lanes::mix m>
  static word mix_of(word b, word c, word d) {
    if constexpr (m == lanes::mix::f) {
      return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
    } else if constexpr (m == lanes::mix::g) {
      return _mm256_or_si256(_mm256_and_si256(b, d), _mm256_andnot_si256(d, c));
    } else if constexpr (m == lanes::mix::h) {
      return _mm256_xor_si256(b, _mm256_xor_si256(c, d));
    } else {
      const word not_d = _mm256_xor_si256(d, _mm256_set1_epi32(-1));
      return _mm256_xor_si256(c, _mm256_or_si256(b, not_d));
    }
  }

  // AVX2's logic does not overwrite an operand, so the order is free.
  template <lanes::mix m>
  static word mix_into_d(word d, word b, word c) {
    return mix_of<m>(b, c, d);
  }
  // k in every lane, by a broadcast load: the compiler would build it from
  // an immediate through a general register.
  static word constant_from_memory(const u32& k) {
    word every;
    asm("vpbroadcastd %1, %0" : "=x"(every) : "m"(k));
    return every;
  }

  static word load_state(const u32* state) {
    return _mm256_loadu_si256(reinterpret_cast<const word*>(state));
  }
  static void store_state(u32* state, word v) {
    _mm256_storeu_si256(reinterpret_cast<word*>(state), v);
  }

  // Rows are lanes, each holding eight words of its block starting at word
  // first; afterwards x[first + w] holds word first + w of every lane.
  [[gnu::always_inline]] static void transpose_half(
      const unsigned char* const* blocks, std::size_t offset, std::size_t first,
      word (&x)[16]) {
    word row[8];
    for (std::size_t l = 0; l < 8; ++l) {
      row[l] = _mm256_loadu_si256(
          reinterpret_cast<const word*>(blocks[l] + offset + 4 * first));
    }
    // Within each 128-bit half h: quad[4 * r + m] holds word 4h + m of rows
    // 4r to 4r + 3.
    word quad[8];
    for (std::size_t r = 0; r < 2; ++r) {
      const word* p = row + 4 * r;
      const word lo01 = _mm256_unpacklo_epi32(p[0], p[1]);
      const word hi01 = _mm256_unpackhi_epi32(p[0], p[1]);
      const word lo23 = _mm256_unpacklo_epi32(p[2], p[3]);
      const word hi23 = _mm256_unpackhi_epi32(p[2], p[3]);
      quad[4 * r] = _mm256_unpacklo_epi64(lo01, lo23);
      quad[4 * r + 1] = _mm256_unpackhi_epi64(lo01, lo23);
      quad[4 * r + 2] = _mm256_unpacklo_epi64(hi01, hi23);
      quad[4 * r + 3] = _mm256_unpackhi_epi64(hi01, hi23);
    }
    for (std::size_t m = 0; m < 4; ++m) {
      x[first + m] = _mm256_permute2x128_si256(quad[m], quad[4 + m], 0x20);
      x[first + 4 + m] = _mm256_permute2x128_si256(quad[m], quad[4 + m], 0x31);
    }
  }

  [[gnu::always_inline]] static void load_message(
      const unsigned char* const* blocks, std::size_t offset, word (&x)[16]) {
    transpose_half(blocks, offset, 0, x);
    transpose_half(blocks, offset, 8, x);
  }
};

constexpr std::size_t avx2_groups = 4;
constexpr auto avx2_name = lanes::shape_name<avx2_ops, avx2_groups>("avx2");

}  // namespace

const md5_lanes_functions md5_lanes_avx2 = {
    lanes::digest_many<avx2_ops, avx2_groups>,
    lanes::update_many<avx2_ops, avx2_groups>, avx2_name.data()};

}  // namespace pmd5
