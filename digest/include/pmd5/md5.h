// pmd5: MD5 (RFC 1321) whose chaining words start from the standard values
// offset by a 32-bit parameter. With parameter 0 the digest is plain MD5.
#pragma once

#include <cstdint>

#include <pmd5/export.h>

namespace pmd5 {

struct md5_context {
  // Message bits taken in so far, low word first, modulo 2^64.
  std::uint32_t bit_count[2];
  // Chaining words A, B, C, D.
  std::uint32_t state[4];
  // The block being filled; it holds bit_count / 8 % 64 bytes.
  unsigned char buffer[64];
  // The result, written by md5_final.
  unsigned char digest[16];
};

// Starts a new digest whose chaining words are the RFC 1321 initial values
// plus parameter times fixed per-word multipliers, modulo 2^32.
PMD5_API void md5_init(md5_context& context, std::uint32_t parameter);

// Takes in count bytes; any split of a message gives the same digest.
// With count 0 nothing happens and bytes may be null.
PMD5_API void md5_update(md5_context& context, const unsigned char* bytes,
                         std::uint32_t count);

// Pads, takes in the length and writes context.digest. The context is not
// cleared afterwards.
PMD5_API void md5_final(md5_context& context);

}  // namespace pmd5
