/*
 * Chains strlen, md5_digest and pmd5_hex to turn a C string into printable hex.
 */
#include <cstring>

#include <pmd5/hex_digest.h>
#include <pmd5/md5_many.h>
#include <pmd5/pmd5.h>

namespace pmd5 {
namespace {

// Room for 32 digits and the NUL that pmd5_hex writes.
char hex_digest_buffer[33];

}  // namespace

const char* hex_digest(const char* text, std::uint32_t parameter) {
  unsigned char digest[16];
  md5_digest(reinterpret_cast<const unsigned char*>(text), std::strlen(text),
             parameter, digest);

  pmd5_hex(digest, hex_digest_buffer);
  return hex_digest_buffer;
}

}  // namespace pmd5
