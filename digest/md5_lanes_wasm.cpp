// The many-text lanes on WebAssembly SIMD128: four lanes to a register.
// SIMD128 has v128.bitselect, which gives F and G in one operation each, but
// no rotation: a rotation is a shift left, a shift right and an or. Message
// words are put into lane order by transposing four 64-byte blocks a
// quarter at a time with shuffles (WebAssembly is little-endian, as RFC
// 1321's words are).
#include <wasm_simd128.h>

#include <cstring>

#include "digest/md5_lanes_scheduler.h"

namespace pmd5 {
namespace {

using u32 = std::uint32_t;

struct wasm_ops {
  using word = v128_t;
  // WebAssembly has no prefetch; the value only shapes lanes::compress.
  static constexpr std::size_t prefetch_blocks = 2;
  static constexpr std::size_t width = 4;

  static word add(word a, word b) { return wasm_i32x4_add(a, b); }
  static word constant(u32 k) { return wasm_u32x4_splat(k); }
  template <int s>
  static word rotl(word v) {
    return wasm_v128_or(wasm_i32x4_shl(v, s), wasm_u32x4_shr(v, 32 - s));
  }
  static word settle(word v) { return v; }
  // bitselect(x, y, mask) takes x's bits where mask is 1 and y's elsewhere:
  // F = b ? c : d and G = d ? b : c.
  template <lanes::mix m>
  static word mix_of(word b, word c, word d) {
    if constexpr (m == lanes::mix::f) {
      return wasm_v128_bitselect(c, d, b);
    } else if constexpr (m == lanes::mix::g) {
      return wasm_v128_bitselect(b, c, d);
    } else if constexpr (m == lanes::mix::h) {
      return wasm_v128_xor(b, wasm_v128_xor(c, d));
    } else {
      return wasm_v128_xor(c, wasm_v128_or(b, wasm_v128_not(d)));
    }
  }

  static word load_state(const u32* state) { return wasm_v128_load(state); }
  static void store_state(u32* state, word v) { wasm_v128_store(state, v); }

  // Rows are lanes, each holding words 4q to 4q + 3 of its block; afterwards
  // x[4q + w] holds word 4q + w of every lane.
  [[gnu::always_inline]] static void transpose_quarter(
      const unsigned char* const* blocks, std::size_t offset, std::size_t q,
      word (&x)[16]) {
    word row[4];
    for (std::size_t l = 0; l < 4; ++l) {
      row[l] = wasm_v128_load(blocks[l] + offset + 16 * q);
    }
    const word low01 = wasm_i32x4_shuffle(row[0], row[1], 0, 4, 1, 5);
    const word high01 = wasm_i32x4_shuffle(row[0], row[1], 2, 6, 3, 7);
    const word low23 = wasm_i32x4_shuffle(row[2], row[3], 0, 4, 1, 5);
    const word high23 = wasm_i32x4_shuffle(row[2], row[3], 2, 6, 3, 7);
    x[4 * q] = wasm_i32x4_shuffle(low01, low23, 0, 1, 4, 5);
    x[4 * q + 1] = wasm_i32x4_shuffle(low01, low23, 2, 3, 6, 7);
    x[4 * q + 2] = wasm_i32x4_shuffle(high01, high23, 0, 1, 4, 5);
    x[4 * q + 3] = wasm_i32x4_shuffle(high01, high23, 2, 3, 6, 7);
  }

  [[gnu::always_inline]] static void load_message(
      const unsigned char* const* blocks, std::size_t offset, word (&x)[16]) {
    for (std::size_t q = 0; q < 4; ++q) {
      transpose_quarter(blocks, offset, q, x);
    }
  }
  // The first count bytes of a block, count < 64, and zeros after them.
  static void copy_partial_block(unsigned char* block,
                                 const unsigned char* bytes,
                                 std::size_t count) {
    std::memset(block, 0, 64);
    if (count != 0) {
      std::memcpy(block, bytes, count);
    }
  }
};

}  // namespace

// One to four groups in flight ran within a few percent of each other in
// Node 20 (docs/javascript.md): V8's code for the steps is bound by the
// vector units' throughput, not by a group's chain. Two keep the module small.
const md5_lanes_functions md5_lanes_wasm = {lanes::digest_many<wasm_ops, 2>,
                                            lanes::update_many<wasm_ops, 2>};

}  // namespace pmd5
