// md5_digest_many runs on the lane path chosen for this CPU.
#include "digest/md5_many.h"

#include "digest/md5_internal.h"

namespace pmd5 {

void md5_digest_many(const md5_text* texts, std::size_t count,
                     unsigned char* digests) {
  md5_lanes().digest_many(texts, count, digests);
}

}  // namespace pmd5
