// Digests of many texts at once. Independent texts share the vector units,
// one text per lane, which is far faster per text than one digest after
// another; every result equals md5_init/md5_update/md5_final on the same
// text.
#pragma once

#include <cstddef>
#include <cstdint>

#include <pmd5/export.h>
#include <pmd5/md5.h>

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

// One piece of a stream: the next bytes of the digest that context holds.
struct md5_piece {
  md5_context* context;
  const unsigned char* bytes;  // may be null when size is 0
  std::size_t size;
};

// Feeds pieces[i].bytes to pieces[i].context for every i < count, exactly
// as md5_update would; the contexts of one call are distinct. Pieces may be
// of any size, including more than 2^32 bytes, and may share or overlap
// their bytes. Reentrant, as md5_digest_many.
PMD5_API void md5_update_many(const md5_piece* pieces, std::size_t count);

}  // namespace pmd5
