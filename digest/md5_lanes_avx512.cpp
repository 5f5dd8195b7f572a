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
  static word multiply(word a, word b) { return _mm512_mullo_epi32(a, b); }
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

  // if_set where mask's lane is all ones, otherwise where it is zero.
  static word select(word mask, word if_set, word otherwise) {
    return _mm512_ternarylogic_epi32(mask, if_set, otherwise, 0xCA);
  }

  // Short texts (see lanes::digest_short_run), one to a lane: the first
  // filled of order's positions in run, the rest repeating run[repeat]. Each
  // text's one or two padded blocks are built in a register, with masked
  // loads that read only the text's bytes and the 0x80 of the padding from
  // a table, then put in lane order in registers; with the lengths and
  // starting words made for all lanes at once. one_block is all ones in the
  // lanes whose text ends with the first block.
  template <std::size_t blocks>
  static void lay_out_short_texts(const md5_text* run, const std::size_t* order,
                                  std::size_t filled, std::size_t repeat,
                                  word (&first)[16], word (&second)[16],
                                  word (&start)[4], word& one_block) {
    alignas(64) u32 sizes[width];
    alignas(64) u32 parameters[width];
    word rows[width];
    word second_rows[width];
#pragma GCC unroll 16
    for (std::size_t l = 0; l < width; ++l) {
      const md5_text& text = run[l < filled ? order[l] : repeat];
      const std::size_t size = text.size;
      const std::size_t in_first = size < block_size ? size : block_size;
      const __mmask64 keep_first = in_first == block_size
                                       ? ~__mmask64{0}
                                       : (__mmask64{1} << in_first) - 1;
      sizes[l] = static_cast<u32>(size);
      parameters[l] = text.parameter;
      rows[l] = _mm512_or_si512(
          _mm512_maskz_loadu_epi8(keep_first, text.bytes),
          _mm512_loadu_si512(padding.data() + 2 * block_size - size));
      if constexpr (blocks == 2) {
        const __mmask64 keep_second = (__mmask64{1} << (size - in_first)) - 1;
        second_rows[l] = _mm512_or_si512(
            _mm512_maskz_loadu_epi8(keep_second, text.bytes + in_first),
            _mm512_loadu_si512(padding.data() + 3 * block_size - size));
      }
    }
    transpose(rows, first);
    const word size_words = _mm512_load_si512(sizes);
    const __mmask16 ends_first = _mm512_cmple_epu32_mask(
        size_words, _mm512_set1_epi32(lanes::one_block_text_size));
    const word bits = _mm512_slli_epi32(size_words, 3);
    first[14] = _mm512_mask_mov_epi32(first[14], ends_first, bits);
    if constexpr (blocks == 2) {
      transpose(second_rows, second);
      second[14] = _mm512_mask_mov_epi32(second[14], ~ends_first, bits);
    }
    one_block = _mm512_maskz_set1_epi32(ends_first, -1);
    lanes::starting_words<avx512_ops>(parameters, start);
  }

  // Writes the first filled lanes' digests, lane l's to
  // digests + 16 * order[l]: the four chaining words of each lane put side
  // by side, a 128-bit quarter for each lane.
  static void write_digests(const word (&v)[4], const std::size_t* order,
                            std::size_t filled, unsigned char* digests) {
    const word ab_low = _mm512_unpacklo_epi32(v[0], v[1]);
    const word ab_high = _mm512_unpackhi_epi32(v[0], v[1]);
    const word cd_low = _mm512_unpacklo_epi32(v[2], v[3]);
    const word cd_high = _mm512_unpackhi_epi32(v[2], v[3]);
    // lanes[r] holds lane 4q + r in quarter q.
    const word lanes[4] = {_mm512_unpacklo_epi64(ab_low, cd_low),
                           _mm512_unpackhi_epi64(ab_low, cd_low),
                           _mm512_unpacklo_epi64(ab_high, cd_high),
                           _mm512_unpackhi_epi64(ab_high, cd_high)};
    if (filled == width && order[width - 1] - order[0] == width - 1) {
      // Sixteen texts one after another, as a column's are: their digests
      // are 256 bytes in a row, four lanes to a store.
      const word low01 = _mm512_shuffle_i32x4(lanes[0], lanes[1], 0x44);
      const word high01 = _mm512_shuffle_i32x4(lanes[0], lanes[1], 0xEE);
      const word low23 = _mm512_shuffle_i32x4(lanes[2], lanes[3], 0x44);
      const word high23 = _mm512_shuffle_i32x4(lanes[2], lanes[3], 0xEE);
      unsigned char* const out = digests + 16 * order[0];
      _mm512_storeu_si512(out, _mm512_shuffle_i32x4(low01, low23, 0x88));
      _mm512_storeu_si512(out + 64, _mm512_shuffle_i32x4(low01, low23, 0xDD));
      _mm512_storeu_si512(out + 128,
                          _mm512_shuffle_i32x4(high01, high23, 0x88));
      _mm512_storeu_si512(out + 192,
                          _mm512_shuffle_i32x4(high01, high23, 0xDD));
      return;
    }
#pragma GCC unroll 16
    for (std::size_t l = 0; l < width; ++l) {
      if (l < filled) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(digests + 16 * order[l]),
                         quarter(lanes[l % 4], l / 4));
      }
    }
  }

 private:
  static constexpr std::size_t block_size = lanes::block_size;

  // 0x80 at 2 * block_size and zeros around it: a text of size bytes finds
  // its padding's first byte at byte size of the block loaded from
  // 2 * block_size - size, and of the second from 3 * block_size - size.
  alignas(
      64) static constexpr std::array<unsigned char, 4 * block_size> padding =
      [] {
        std::array<unsigned char, 4 * block_size> bytes{};
        bytes[2 * block_size] = 0x80;
        return bytes;
      }();

  static __m128i quarter(word v, std::size_t q) {
    switch (q) {
      case 0:
        return _mm512_castsi512_si128(v);
      case 1:
        return _mm512_extracti32x4_epi32(v, 1);
      case 2:
        return _mm512_extracti32x4_epi32(v, 2);
      default:
        return _mm512_extracti32x4_epi32(v, 3);
    }
  }

  // rows[l] holds lane l's sixteen words; afterwards x[w] holds word w of
  // every lane. Words are interleaved in pairs of lanes, then pairs of
  // words, which leaves in quarter q of u[4j + m] word 4q + m of lanes 4j
  // to 4j + 3; then the quarters are transposed.
  static void transpose(const word (&rows)[16], word (&x)[16]) {
    word t[16];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < 8; ++i) {
      t[2 * i] = _mm512_unpacklo_epi32(rows[2 * i], rows[2 * i + 1]);
      t[2 * i + 1] = _mm512_unpackhi_epi32(rows[2 * i], rows[2 * i + 1]);
    }
    word u[16];
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j) {
      u[4 * j] = _mm512_unpacklo_epi64(t[4 * j], t[4 * j + 2]);
      u[4 * j + 1] = _mm512_unpackhi_epi64(t[4 * j], t[4 * j + 2]);
      u[4 * j + 2] = _mm512_unpacklo_epi64(t[4 * j + 1], t[4 * j + 3]);
      u[4 * j + 3] = _mm512_unpackhi_epi64(t[4 * j + 1], t[4 * j + 3]);
    }
#pragma GCC unroll 4
    for (std::size_t m = 0; m < 4; ++m) {
      const word low01 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x44);
      const word high01 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xEE);
      const word low23 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0x44);
      const word high23 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0xEE);
      x[m] = _mm512_shuffle_i32x4(low01, low23, 0x88);
      x[4 + m] = _mm512_shuffle_i32x4(low01, low23, 0xDD);
      x[8 + m] = _mm512_shuffle_i32x4(high01, high23, 0x88);
      x[12 + m] = _mm512_shuffle_i32x4(high01, high23, 0xDD);
    }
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
