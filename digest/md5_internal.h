// Shared by the files of digest/, its tests and its benchmark; not installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "digest/md5.h"

namespace pmd5 {

// RFC 1321, section 2: a word is four bytes, low-order byte first. Assembled
// byte by byte so that the result does not depend on the host's byte order;
// compilers turn this into one load where that is the same thing.
inline std::uint32_t load_le32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) |
         static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 |
         static_cast<std::uint32_t>(bytes[3]) << 24;
}

inline void decode_words(const unsigned char* bytes, std::uint32_t* words,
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

}  // namespace pmd5
