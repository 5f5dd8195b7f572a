// The many-text lanes with AVX-512F and BW: sixteen lanes to a register, one
// vpternlogd for each of F, G, H and I and one vprold for the rotation.
// Message words are put into lane order while loading sixteen 64-byte blocks
// (x86 is little-endian, as RFC 1321's words are).
#include <immintrin.h>

// GCC 12's unpack and shuffle intrinsics start from a deliberately undefined
// register, which its own -Wuninitialized then reports (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "digest/md5_lanes_scheduler.h"

namespace pmd5 {
namespace {

using u32 = std::uint32_t;

struct avx512_ops {
  using word = __m512i;
  // How far ahead each lane's blocks are fetched (see lanes::compress). The
  // block after the current one is read during it (transpose_ahead), so
  // three ahead leaves the lines the time that two ahead left before.
  static constexpr std::size_t prefetch_blocks = 3;
  static constexpr std::size_t width = 16;
  // The next block's words are put in lane order while the current block
  // runs, and each step's sum is made the step before (see lanes::compress).
  static constexpr bool transpose_ahead = true;

  static word add(word a, word b) { return _mm512_add_epi32(a, b); }
  template <int s>
  static word rotl(word v) {
    return _mm512_rol_epi32(v, s);
  }
  // k in every lane, by a broadcast load: no instruction builds it from an
  // immediate through a general register, and the load needs no vector
  // unit. The asm keeps the compiler from doing so anyway.
  static word constant_from_memory(const u32& k) {
    word every;
    asm("vpbroadcastd %1, %0" : "=v"(every) : "m"(k));
    return every;
  }
  static word settle(word v) {
    asm("" : "+v"(v));
    return v;
  }
  // F, G, H or I by one vpternlogd, whose truth table takes d, b and c as
  // its first, second and third operand (d = 0xF0, b = 0xCC, c = 0xAA):
  // the first is the one it overwrites.
  template <lanes::mix m>
  static word mix_into_d(word d, word b, word c) {
    constexpr int table = m == lanes::mix::f   ? 0xB8   // (b & c) | (~b & d)
                          : m == lanes::mix::g ? 0xCA   // (b & d) | (c & ~d)
                          : m == lanes::mix::h ? 0x96   // b ^ c ^ d
                                               : 0x65;  // c ^ (b | ~d)
    return _mm512_ternarylogic_epi32(d, b, c, table);
  }

  static word load_state(const u32* state) { return _mm512_loadu_si512(state); }
  static void store_state(u32* state, word v) { _mm512_storeu_si512(state, v); }

  // Afterwards x[w] holds word w of every lane. For each quarter k of the
  // blocks (words 4k to 4k + 3), lane l's quarter is loaded into 128-bit
  // quarter l / 4 of quad[l % 4] by a masked broadcast, which needs no
  // shuffle unit; a 4x4 transpose within each 128-bit quarter finishes the
  // job. A full 16x16 transpose in registers took twice the shuffles and
  // ran a quarter slower.
  [[gnu::always_inline]] static void load_message(
      const unsigned char* const* blocks, std::size_t offset, word (&x)[16]) {
    // Unrolled, so that the masks are constants and the loads addresses.
#pragma GCC unroll 4
    for (std::size_t k = 0; k < 4; ++k) {
      word quad[4];
#pragma GCC unroll 4
      for (std::size_t j = 0; j < 4; ++j) {
        quad[j] = _mm512_castsi128_si512(_mm_loadu_si128(
            reinterpret_cast<const __m128i*>(blocks[j] + offset + 16 * k)));
#pragma GCC unroll 4
        for (std::size_t i = 1; i < 4; ++i) {
          quad[j] = _mm512_mask_broadcast_i32x4(
              quad[j], static_cast<__mmask16>(0xF << (4 * i)),
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                  blocks[4 * i + j] + offset + 16 * k)));
        }
      }
      const word lo01 = _mm512_unpacklo_epi32(quad[0], quad[1]);
      const word hi01 = _mm512_unpackhi_epi32(quad[0], quad[1]);
      const word lo23 = _mm512_unpacklo_epi32(quad[2], quad[3]);
      const word hi23 = _mm512_unpackhi_epi32(quad[2], quad[3]);
      x[4 * k] = _mm512_unpacklo_epi64(lo01, lo23);
      x[4 * k + 1] = _mm512_unpackhi_epi64(lo01, lo23);
      x[4 * k + 2] = _mm512_unpacklo_epi64(hi01, hi23);
      x[4 * k + 3] = _mm512_unpackhi_epi64(hi01, hi23);
    }
  }

  // The first count bytes of a block, count < 64, and zeros after them. A
  // masked load reads only the bytes it keeps, so it never touches memory
  // past the text, and it needs no branch on the count.
  static void copy_partial_block(unsigned char* block,
                                 const unsigned char* bytes,
                                 std::size_t count) {
    const __mmask64 keep = (__mmask64{1} << count) - 1;
    _mm512_storeu_si512(block, _mm512_maskz_loadu_epi8(keep, bytes));
  }
};

constexpr std::size_t avx512_groups = 4;
constexpr auto avx512_name =
    lanes::shape_name<avx512_ops, avx512_groups>("avx512");

}  // namespace

const md5_lanes_functions md5_lanes_avx512 = {
    lanes::digest_many<avx512_ops, avx512_groups>,
    lanes::update_many<avx512_ops, avx512_groups>, avx512_name.data()};

}  // namespace pmd5
