// md5_digest_many and md5_update_many run on the lane path chosen for this
// CPU.
#include <pmd5/md5_many.h>

#include "digest/md5_internal.h"

namespace pmd5 {

void md5_digest_many(const md5_text* texts, std::size_t count,
                     unsigned char* digests) {
  md5_lanes().digest_many(texts, count, digests);
}

void md5_update_many(const md5_piece* pieces, std::size_t count) {
  md5_lanes().update_many(pieces, count);
}

}  // namespace pmd5
