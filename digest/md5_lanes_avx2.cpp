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
  static word multiply(word a, word b) { return _mm256_mullo_epi32(a, b); }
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
  [[gnu::always_inline]] static void transpose_half(const word (&row)[8],
                                                    std::size_t first,
                                                    word (&x)[16]) {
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

  [[gnu::always_inline]] static void transpose_half(
      const unsigned char* const* blocks, std::size_t offset, std::size_t first,
      word (&x)[16]) {
    word row[8];
    for (std::size_t l = 0; l < 8; ++l) {
      row[l] = _mm256_loadu_si256(
          reinterpret_cast<const word*>(blocks[l] + offset + 4 * first));
    }
    transpose_half(row, first, x);
  }

  [[gnu::always_inline]] static void load_message(
      const unsigned char* const* blocks, std::size_t offset, word (&x)[16]) {
    transpose_half(blocks, offset, 0, x);
    transpose_half(blocks, offset, 8, x);
  }

  // if_set where mask's lane is all ones, otherwise where it is zero.
  static word select(word mask, word if_set, word otherwise) {
    return _mm256_blendv_epi8(otherwise, if_set, mask);
  }

  // Short texts (see lanes::digest_short_run), one to a lane: the first
  // filled of order's positions in run, the rest repeating run[repeat]. AVX2
  // has no masked load of bytes, so each text's whole 4-byte words come
  // from masked loads of words, and the bytes after them, with the 0x80 of
  // the padding, are put together in a general register; neither reads
  // past the text. Then the blocks are put in lane order in registers, with
  // the lengths and starting words made for all lanes at once. one_block is
  // all ones in the lanes whose text ends with the first block.
  template <std::size_t blocks>
  static void lay_out_short_texts(const md5_text* run, const std::size_t* order,
                                  std::size_t filled, std::size_t repeat,
                                  word (&first)[16], word (&second)[16],
                                  word (&start)[4], word& one_block) {
    alignas(32) u32 sizes[width];
    alignas(32) u32 parameters[width];
    // rows[h][l]: words 8h to 8h + 7 of lane l's blocks.
    word rows[2 * blocks][width];
    const word word_index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
#pragma GCC unroll 8
    for (std::size_t l = 0; l < width; ++l) {
      const md5_text& text = run[l < filled ? order[l] : repeat];
      const std::size_t size = text.size;
      sizes[l] = static_cast<u32>(size);
      parameters[l] = text.parameter;
      const word whole = _mm256_set1_epi32(static_cast<int>(size / 4));
      const word last = _mm256_set1_epi32(static_cast<int>(last_word(text)));
#pragma GCC unroll 4
      for (std::size_t h = 0; h < 2 * blocks; ++h) {
        const word at = _mm256_add_epi32(
            word_index, _mm256_set1_epi32(static_cast<int>(8 * h)));
        // Past the text the mask is empty, and the address any in it.
        const unsigned char* const from =
            text.bytes + (32 * h < size ? 32 * h : 0);
        const word loaded = _mm256_maskload_epi32(
            reinterpret_cast<const int*>(from), _mm256_cmpgt_epi32(whole, at));
        rows[h][l] = _mm256_or_si256(
            loaded, _mm256_and_si256(last, _mm256_cmpeq_epi32(at, whole)));
      }
    }
    transpose_half(rows[0], 0, first);
    transpose_half(rows[1], 8, first);
    const word size_words =
        _mm256_load_si256(reinterpret_cast<const word*>(sizes));
    one_block = _mm256_cmpgt_epi32(
        _mm256_set1_epi32(lanes::one_block_text_size + 1), size_words);
    const word bits = _mm256_slli_epi32(size_words, 3);
    first[14] = select(one_block, bits, first[14]);
    if constexpr (blocks == 2) {
      transpose_half(rows[2], 0, second);
      transpose_half(rows[3], 8, second);
      second[14] = select(one_block, second[14], bits);
    }
    lanes::starting_words<avx2_ops>(parameters, start);
  }

  // Writes the first filled lanes' digests, lane l's to
  // digests + 16 * order[l]: the four chaining words of each lane put side
  // by side, a 128-bit half for each lane.
  static void write_digests(const word (&v)[4], const std::size_t* order,
                            std::size_t filled, unsigned char* digests) {
    const word ab_low = _mm256_unpacklo_epi32(v[0], v[1]);
    const word ab_high = _mm256_unpackhi_epi32(v[0], v[1]);
    const word cd_low = _mm256_unpacklo_epi32(v[2], v[3]);
    const word cd_high = _mm256_unpackhi_epi32(v[2], v[3]);
    // lanes[r] holds lane 4h + r in half h.
    const word lanes[4] = {_mm256_unpacklo_epi64(ab_low, cd_low),
                           _mm256_unpackhi_epi64(ab_low, cd_low),
                           _mm256_unpacklo_epi64(ab_high, cd_high),
                           _mm256_unpackhi_epi64(ab_high, cd_high)};
    if (filled == width && order[width - 1] - order[0] == width - 1) {
      // Eight texts one after another, as a column's are: their digests
      // are 128 bytes in a row, two lanes to a store.
      auto* const out = reinterpret_cast<word*>(digests + 16 * order[0]);
      _mm256_storeu_si256(out,
                          _mm256_permute2x128_si256(lanes[0], lanes[1], 0x20));
      _mm256_storeu_si256(out + 1,
                          _mm256_permute2x128_si256(lanes[2], lanes[3], 0x20));
      _mm256_storeu_si256(out + 2,
                          _mm256_permute2x128_si256(lanes[0], lanes[1], 0x31));
      _mm256_storeu_si256(out + 3,
                          _mm256_permute2x128_si256(lanes[2], lanes[3], 0x31));
      return;
    }
#pragma GCC unroll 8
    for (std::size_t l = 0; l < width; ++l) {
      if (l < filled) {
        const word both = lanes[l % 4];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(digests + 16 * order[l]),
                         l < 4 ? _mm256_castsi256_si128(both)
                               : _mm256_extracti128_si256(both, 1));
      }
    }
  }

 private:
  // The bytes of a text after its last whole 4-byte word, up to three, and
  // the 0x80 of the padding after them, as one little-endian word; without
  // a branch, and without reading past the text.
  static u32 last_word(const md5_text& text) {
    static constexpr unsigned char none = 0;
    const std::size_t whole = text.size & ~std::size_t{3};
    const std::size_t rest = text.size & 3;
    u32 word = u32{0x80} << (8 * rest);
    for (std::size_t k = 0; k < 3; ++k) {
      const unsigned char* const at = k < rest ? text.bytes + whole + k : &none;
      word |= u32{*at} << (8 * k);
    }
    return word;
  }
};

constexpr std::size_t avx2_groups = 4;
constexpr auto avx2_name = lanes::shape_name<avx2_ops, avx2_groups>("avx2");

}  // namespace

const md5_lanes_functions md5_lanes_avx2 = {
    lanes::digest_many<avx2_ops, avx2_groups>,
    lanes::update_many<avx2_ops, avx2_groups>, avx2_name.data()};

}  // namespace pmd5
