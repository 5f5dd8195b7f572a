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

// RFC 1321's 64 step constants, each in all four lanes.
struct splatted_table {
  alignas(16) u32 words[64][4];
};
constexpr splatted_table splat_constants() {
  splatted_table t{};
  for (std::size_t i = 0; i < 64; ++i) {
    for (std::size_t l = 0; l < 4; ++l) {
      t.words[i][l] = lanes::step_constants[i];
    }
  }
  return t;
}
constexpr splatted_table splatted_table_value = splat_constants();
alignas(16) const auto& splatted_constants = splatted_table_value.words;

// Where wasm_ops::settle stores each step's sum; never read.
volatile v128_t interleave_point;

struct wasm_ops {
  using word = v128_t;
  // WebAssembly has no prefetch; the value only shapes lanes::compress.
  static constexpr std::size_t prefetch_blocks = 2;
  static constexpr std::size_t width = 4;

  static word add(word a, word b) { return wasm_i32x4_add(a, b); }
  static word constant(u32 k) { return wasm_u32x4_splat(k); }
  template <std::size_t i>
  static word constant_of_step() {
    const u32* table = &splatted_constants[0][0];
    // Hidden from the optimiser, which would fold the loads back into
    // constants: V8 then builds all 64 at every call and keeps them on the
    // stack, where a load from the table costs the same at the step.
    __asm__("" : "+r"(table));
    return wasm_v128_load(table + 4 * i);
  }
  template <int s>
  static word rotl(word v) {
    return wasm_v128_or(wasm_i32x4_shl(v, s), wasm_u32x4_shr(v, 32 - s));
  }
  // V8 schedules a value's operations late, next to its first use, which
  // puts all 64 steps of one group before any step of the next: the groups'
  // chains then run one after the other instead of overlapping. A store
  // keeps its place among the steps, and each step's sum needs the word
  // written four steps before, so storing every sum keeps the groups
  // interleaved as compress writes them. The sum is off b's chain, so the
  // store delays no step; the lanes ran 1.7 times as fast with it in Node 20.
  static word settle(word v) {
    interleave_point = v;
    return v;
  }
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
  // memcpy of a variable count is memory.copy, which V8 runs as a call out
  // of the module's code, as costly as the rest of a short text's
  // bookkeeping: the bytes are copied in pieces that may overlap, with
  // ordinary loads and stores, none outside [0, count).
  static void copy_partial_block(unsigned char* block,
                                 const unsigned char* bytes,
                                 std::size_t count) {
    const word zero = wasm_i32x4_splat(0);
    for (std::size_t at = 0; at < 64; at += 16) {
      wasm_v128_store(block + at, zero);
    }
    if (count >= 16) {
      for (std::size_t at = 0; at + 16 < count; at += 16) {
        wasm_v128_store(block + at, wasm_v128_load(bytes + at));
      }
      wasm_v128_store(block + count - 16, wasm_v128_load(bytes + count - 16));
    } else if (count >= 8) {
      copy_fixed<8>(block, bytes);
      copy_fixed<8>(block + count - 8, bytes + count - 8);
    } else if (count >= 4) {
      copy_fixed<4>(block, bytes);
      copy_fixed<4>(block + count - 4, bytes + count - 4);
    } else if (count != 0) {
      block[0] = bytes[0];
      block[count / 2] = bytes[count / 2];
      block[count - 1] = bytes[count - 1];
    }
  }
  template <std::size_t size>
  static void copy_fixed(unsigned char* to, const unsigned char* from) {
    std::memcpy(to, from, size);
  }
};

// Two groups in flight ran 1.9 times as fast as one in Node 20; three and
// four, which x64's 16 vector registers cannot hold, no faster than two
// (docs/javascript.md).
constexpr std::size_t wasm_groups = 2;
constexpr auto wasm_name = lanes::shape_name<wasm_ops, wasm_groups>("wasm");

}  // namespace

const md5_lanes_functions md5_lanes_wasm = {
    lanes::digest_many<wasm_ops, wasm_groups>,
    lanes::update_many<wasm_ops, wasm_groups>, wasm_name.data()};

}  // namespace pmd5
