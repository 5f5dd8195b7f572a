// Shared by the files of digest/ only; not installed.
#pragma once

#include <cstdint>

namespace pmd5 {

// The MD5 compression function of RFC 1321, section 3.4: runs one block,
// given as sixteen little-endian-decoded words, through the chaining words.
void md5_transform(std::uint32_t state[4], const std::uint32_t block[16]);

}  // namespace pmd5
