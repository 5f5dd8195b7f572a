// md5_digest_many runs on the lane path chosen for this CPU; md5_digest is
// the single-stream digest in pieces that md5_update accepts.
#include "digest/md5_many.h"

#include <cstring>

#include "digest/md5.h"
#include "digest/md5_internal.h"

namespace pmd5 {

void md5_digest_many(const md5_text* texts, std::size_t count,
                     unsigned char* digests) {
  md5_lanes().digest_many(texts, count, digests);
}

void md5_digest(const unsigned char* bytes, std::size_t size,
                std::uint32_t parameter, unsigned char digest[16]) {
  // md5_update takes at most 2^32 - 1 bytes a call.
  constexpr std::size_t max_piece = std::size_t{1} << 31;
  md5_context context;
  md5_init(context, parameter);
  for (; size > max_piece; bytes += max_piece, size -= max_piece) {
    md5_update(context, bytes, max_piece);
  }
  md5_update(context, bytes, static_cast<std::uint32_t>(size));
  md5_final(context);
  std::memcpy(digest, context.digest, sizeof context.digest);
}

}  // namespace pmd5
