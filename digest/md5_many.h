// Digests of many texts at once. Independent texts share the vector units,
// one text per lane, which is far faster per text than one digest after
// another; every result equals md5_init/md5_update/md5_final on the same
// text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "digest/export.h"

namespace pmd5 {

struct md5_text {
  const unsigned char* bytes;  // may be null when size is 0
  std::size_t size;
  std::uint32_t parameter;
};

// digests + 16 * i receives the digest of texts[i] under texts[i].parameter,
// for every i < count, and nothing outside digests[0 .. 16 * count) is
// written. Texts may be of any size and may share or overlap their bytes.
// Reentrant: nothing is allocated and no state is shared between calls.
PMD5_API void md5_digest_many(const md5_text* texts, std::size_t count,
                              unsigned char* digests);

// One text of any size, including more than 2^32 bytes; reentrant.
PMD5_API void md5_digest(const unsigned char* bytes, std::size_t size,
                         std::uint32_t parameter, unsigned char digest[16]);

}  // namespace pmd5
