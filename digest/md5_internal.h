// Shared by the files of digest/, its tests and its benchmark; not installed.
//
// The helpers below are always inlined: the files of the instruction-set
// paths are compiled for their own instruction sets, and an out-of-line copy
// built for AVX-512 could otherwise be the one the linker keeps for all.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <pmd5/md5.h>
#include <pmd5/md5_many.h>

namespace pmd5 {

// RFC 1321, section 2: a word is four bytes, low-order byte first. Assembled
// byte by byte so that the result does not depend on the host's byte order;
// compilers turn this into one load where that is the same thing.
[[gnu::always_inline]] inline std::uint32_t load_le32(
    const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) |
         static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 |
         static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Byte by byte for the same reason, except where the host's order is
// already the RFC's: compilers do not always merge the four stores, and
// with the bytes' pointer free to alias anything, nor keep the word.
[[gnu::always_inline]] inline void store_le32(unsigned char* bytes,
                                              std::uint32_t word) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(bytes, &word, sizeof word);
  } else {
    bytes[0] = static_cast<unsigned char>(word);
    bytes[1] = static_cast<unsigned char>(word >> 8);
    bytes[2] = static_cast<unsigned char>(word >> 16);
    bytes[3] = static_cast<unsigned char>(word >> 24);
  }
}

[[gnu::always_inline]] inline void store_le64(unsigned char* bytes,
                                              std::uint64_t word) {
  store_le32(bytes, static_cast<std::uint32_t>(word));
  store_le32(bytes + 4, static_cast<std::uint32_t>(word >> 32));
}

// RFC 1321, section 3.3, offset by the parameter: each chaining word starts
// from its standard value plus the parameter times a fixed multiplier, modulo
// 2^32. The multipliers are part of the digest's definition; all are odd, so
// each word is a one-to-one function of the parameter.
inline constexpr std::uint32_t standard_state[4] = {0x67452301, 0xEFCDAB89,
                                                    0x98BADCFE, 0x10325476};
inline constexpr std::uint32_t init_multipliers[4] = {0x9E3779B9, 0x7F4A7C15,
                                                      0x85EBCA6B, 0xC2B2AE35};

[[gnu::always_inline]] inline void md5_initial_state(std::uint32_t parameter,
                                                     std::uint32_t state[4]) {
  for (int i = 0; i < 4; ++i) {
    state[i] = standard_state[i] + init_multipliers[i] * parameter;
  }
}

// The bytes of a context's message that wait in its buffer for a whole
// block.
[[gnu::always_inline]] inline std::size_t md5_waiting_bytes(
    const md5_context& context) {
  return (context.bit_count[0] >> 3) % 64;
}

// Adds size bytes to the message's length, kept in bits modulo 2^64
// (RFC 1321, section 3.2).
[[gnu::always_inline]] inline void md5_count_bytes(md5_context& context,
                                                   std::uint64_t size) {
  const std::uint64_t bits =
      (std::uint64_t{context.bit_count[1]} << 32 | context.bit_count[0]) +
      (size << 3);
  context.bit_count[0] = static_cast<std::uint32_t>(bits);
  context.bit_count[1] = static_cast<std::uint32_t>(bits >> 32);
}

[[gnu::always_inline]] inline void decode_words(const unsigned char* bytes,
                                                std::uint32_t* words,
                                                std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    words[i] = load_le32(bytes + 4 * i);
  }
}

// Each instruction-set path provides the MD5 compression function of
// RFC 1321, section 3.4, in two forms that give the same result:
//  - transform: one block, given as sixteen decoded words;
//  - blocks: count whole 64-byte blocks from bytes, each copied into
//    context.buffer, decoded and compressed in turn. The chaining words stay
//    in registers from block to block, which keeps a store and a load per
//    block off the dependency chain that bounds the speed.
using md5_transform_fn = void(std::uint32_t state[4],
                              const std::uint32_t block[16]);
using md5_blocks_fn = void(md5_context& context, const unsigned char* bytes,
                           std::size_t count);

struct md5_path_functions {
  md5_transform_fn* transform;
  md5_blocks_fn* blocks;
  const char* name;  // as pmd5_engine gives it
};

extern const md5_path_functions md5_portable;
#if defined(PMD5_HAVE_AVX512)
extern const md5_path_functions md5_avx512;  // needs AVX-512F and AVX-512VL
#endif

enum class md5_path { portable, avx512 };

// Whether this build has the path and this CPU and OS can run it.
bool md5_path_supported(md5_path path);

// The compression function on the path chosen for this CPU on first use:
// md5_transform for one block of decoded words, md5_transform_blocks for a
// run of whole blocks.
void md5_transform(std::uint32_t state[4], const std::uint32_t block[16]);
void md5_transform_blocks(md5_context& context, const unsigned char* bytes,
                          std::size_t count);

// Makes later digests use path, which must be supported; for tests and
// benchmarks that compare the paths.
void md5_select_path(md5_path path);

// The many-text engine runs independent texts, or the pieces of
// independent streams, side by side, one per lane; each lane path has its
// own md5_digest_many and md5_update_many (see md5_lanes.h and
// md5_lanes_scheduler.h).
//
// A lane runs blocks_left blocks from cursor, then then_blocks more from
// then. A text's whole blocks come first, where the caller keeps them, then
// its padded tail from the lane's scratch space; a piece that completes its
// context's waiting block runs that block from scratch first, then its own
// whole blocks. The result goes to digest, or with a context, to its
// chaining words.
struct md5_lane {
  const unsigned char* cursor;
  std::size_t blocks_left;
  const unsigned char* then;
  std::size_t then_blocks;
  unsigned char* scratch;  // two blocks of the lane's own
  unsigned char* digest;
  md5_context* context;
};

struct md5_lane_state {
  md5_lane lane;
  std::uint32_t state[4];
};

// Leaves a finished lane's chaining words, words[0], words[stride] and so
// on, where they belong.
template <std::size_t stride>
[[gnu::always_inline]] inline void md5_lane_result(const md5_lane& lane,
                                                   const std::uint32_t* words) {
  if (lane.context != nullptr) {
    for (std::size_t w = 0; w < 4; ++w) {
      lane.context->state[w] = words[w * stride];
    }
  } else {
    for (std::size_t w = 0; w < 4; ++w) {
      store_le32(lane.digest + 4 * w, words[w * stride]);
    }
  }
}

// Finishes lanes part-way through, with nothing left to start, on the
// portable path's interleaved scalar streams.
void md5_lanes_finish(const md5_lane_state* lanes, std::size_t count);

struct md5_lanes_functions {
  void (*digest_many)(const md5_text* texts, std::size_t count,
                      unsigned char* digests);
  void (*update_many)(const md5_piece* pieces, std::size_t count);
  const char* name;  // "name (GxW)": groups in flight, lanes to a register
};

extern const md5_lanes_functions md5_lanes_portable;
#if defined(PMD5_HAVE_AVX2)
extern const md5_lanes_functions md5_lanes_avx2;  // needs AVX2
#endif
#if defined(PMD5_HAVE_AVX512)
extern const md5_lanes_functions md5_lanes_avx512;  // needs AVX-512F, BW
#endif
#if defined(PMD5_HAVE_NEON)
extern const md5_lanes_functions md5_lanes_neon;  // every AArch64 CPU
#endif
#if defined(PMD5_HAVE_WASM_SIMD)
extern const md5_lanes_functions md5_lanes_wasm;  // WebAssembly SIMD128
#endif

enum class md5_lanes_path { portable, avx2, avx512, neon, wasm };

bool md5_lanes_path_supported(md5_lanes_path path);

// The lane path chosen for this CPU on first use.
const md5_lanes_functions& md5_lanes();

// Makes later calls of md5_lanes return path, which must be supported; for
// tests and benchmarks that compare the paths.
void md5_select_lanes_path(md5_lanes_path path);

// Which paths this CPU runs, whatever a test selected: "lanes neon (3x4),
// one stream portable". Static text; the C interface gives it as
// pmd5_engine().
const char* md5_engine();

}  // namespace pmd5
