#include <cstddef>
#include <cstring>

#include <pmd5/hex_digest.h>
#include <pmd5/md5_many.h>

namespace pmd5 {
namespace {

char hex_digest_buffer[33];

}  // namespace

const char* hex_digest(const char* text, std::uint32_t parameter) {
  unsigned char digest[16];
  md5_digest(reinterpret_cast<const unsigned char*>(text), std::strlen(text),
             parameter, digest);

  // The same text as printing each byte with "%02x", without the cost of
  // formatted output.
  constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    hex_digest_buffer[2 * i] = digits[digest[i] >> 4];
    hex_digest_buffer[2 * i + 1] = digits[digest[i] & 0x0F];
  }
  hex_digest_buffer[32] = '\0';
  return hex_digest_buffer;
}

}  // namespace pmd5
