// md5_digest_many runs on the lane path chosen for this CPU.
#include <pmd5/md5_many.h>

#include "digest/md5_internal.h"

namespace pmd5 {

void md5_digest_many(const md5_text* texts, std::size_t count,
                     unsigned char* digests) {
  md5_lanes().digest_many(texts, count, digests);
}

void md5_update_many(const md5_piece* pieces, std::size_t count) {
  constexpr std::size_t max_piece = std::size_t{1} << 31;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* bytes = pieces[i].bytes;
    std::size_t size = pieces[i].size;
    for (; size > max_piece; bytes += max_piece, size -= max_piece) {
      md5_update(*pieces[i].context, bytes, max_piece);
    }
    md5_update(*pieces[i].context, bytes, static_cast<std::uint32_t>(size));
  }
}

}  // namespace pmd5
