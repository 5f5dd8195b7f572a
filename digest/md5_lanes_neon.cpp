// The many-text lanes with AArch64's Advanced SIMD (NEON): four lanes to a
// register and 32 registers. A rotation is a shift and a shift-and-insert
// (shl + sri), the rotation by 16 one rev32 of halfwords; F and G are one bit
// select each, I an orn and an eor. Message words are put into lane order by
// a 4x4 transpose in registers, a quarter block at a time.
#include <arm_neon.h>

#include "digest/md5_lanes_scheduler.h"

// The transpose reads each lane's bytes as little-endian words, which is
// the order of the registers' lanes only on a little-endian AArch64.
#if !defined(__aarch64__) || !defined(__ARM_NEON) || \
    !defined(__ORDER_LITTLE_ENDIAN__) ||             \
    __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the NEON lanes need a little-endian AArch64 target"
#endif

namespace pmd5 {
namespace {

using u32 = std::uint32_t;

struct neon_ops {
  using word = uint32x4_t;
  // How far ahead each lane's blocks are fetched (see lanes::compress).
  static constexpr std::size_t prefetch_blocks = 2;
  static constexpr std::size_t width = 4;

  static word add(word a, word b) { return vaddq_u32(a, b); }
  static word constant(u32 k) { return vdupq_n_u32(k); }
  template <int s>
  static word rotl(word v) {
    if constexpr (s == 16) {
      return vreinterpretq_u32_u16(vrev32q_u16(vreinterpretq_u16_u32(v)));
    } else {
      return vsriq_n_u32(vshlq_n_u32(v, s), v, 32 - s);
    }
  }
  static word settle(word v) {
    asm("" : "+w"(v));
    return v;
  }
  // vbslq_u32(m, x, y) takes x's bits where m has ones and y's elsewhere.
  template <lanes::mix m>
  static word mix_of(word b, word c, word d) {
    if constexpr (m == lanes::mix::f) {
      return vbslq_u32(b, c, d);  // (b & c) | (~b & d)
    } else if constexpr (m == lanes::mix::g) {
      return vbslq_u32(d, b, c);  // (b & d) | (c & ~d)
    } else if constexpr (m == lanes::mix::h) {
      return veorq_u32(b, veorq_u32(c, d));
    } else {
      return veorq_u32(c, vornq_u32(b, d));  // c ^ (b | ~d)
    }
  }

  static word load_state(const u32* state) { return vld1q_u32(state); }
  static void store_state(u32* state, word v) { vst1q_u32(state, v); }

  // Afterwards x[w] holds word w of every lane. Each quarter k of the four
  // blocks (words 4k to 4k + 3) is one register per lane; trn1/trn2 on
  // words, then on doublewords, transpose the 4x4.
  [[gnu::always_inline]] static void load_message(
      const unsigned char* const* blocks, std::size_t offset, word (&x)[16]) {
#pragma GCC unroll 4
    for (std::size_t k = 0; k < 4; ++k) {
      word row[4];
#pragma GCC unroll 4
      for (std::size_t l = 0; l < 4; ++l) {
        row[l] = vreinterpretq_u32_u8(vld1q_u8(blocks[l] + offset + 16 * k));
      }
      const word even01 = vtrn1q_u32(row[0], row[1]);
      const word odd01 = vtrn2q_u32(row[0], row[1]);
      const word even23 = vtrn1q_u32(row[2], row[3]);
      const word odd23 = vtrn2q_u32(row[2], row[3]);
      const auto low_halves = [](word a, word b) {
        return vreinterpretq_u32_u64(
            vtrn1q_u64(vreinterpretq_u64_u32(a), vreinterpretq_u64_u32(b)));
      };
      const auto high_halves = [](word a, word b) {
        return vreinterpretq_u32_u64(
            vtrn2q_u64(vreinterpretq_u64_u32(a), vreinterpretq_u64_u32(b)));
      };
      x[4 * k] = low_halves(even01, even23);
      x[4 * k + 1] = low_halves(odd01, odd23);
      x[4 * k + 2] = high_halves(even01, even23);
      x[4 * k + 3] = high_halves(odd01, odd23);
    }
  }
};

// Groups in flight. llvm-mca on the compiled block loop finds one and two
// groups slower, three to six within 2% of one another on Neoverse N1, V1
// and Apple M1, four the best or as good (bench/aarch64_estimate.sh).
constexpr std::size_t neon_groups = 4;
constexpr auto neon_name = lanes::shape_name<neon_ops, neon_groups>("neon");

}  // namespace

const md5_lanes_functions md5_lanes_neon = {
    lanes::digest_many<neon_ops, neon_groups>,
    lanes::update_many<neon_ops, neon_groups>, neon_name.data()};

}  // namespace pmd5
