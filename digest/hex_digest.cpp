#include "digest/hex_digest.h"

#include <cstddef>
#include <cstring>

#include "digest/md5.h"

namespace pmd5 {
namespace {

char hex_digest_buffer[33];

// md5_update takes at most 2^32 - 1 bytes a call; longer texts go in pieces
// of whole blocks.
constexpr std::size_t max_piece = std::size_t{1} << 31;

}  // namespace

const char* hex_digest(const char* text, std::uint32_t parameter) {
  md5_context context;
  md5_init(context, parameter);

  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::size_t remaining = std::strlen(text);
  for (; remaining > max_piece; bytes += max_piece, remaining -= max_piece) {
    md5_update(context, bytes, max_piece);
  }
  md5_update(context, bytes, static_cast<std::uint32_t>(remaining));
  md5_final(context);

  // The same text as printing each byte with "%02x", without the cost of
  // formatted output.
  constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    hex_digest_buffer[2 * i] = digits[context.digest[i] >> 4];
    hex_digest_buffer[2 * i + 1] = digits[context.digest[i] & 0x0F];
  }
  hex_digest_buffer[32] = '\0';
  return hex_digest_buffer;
}

}  // namespace pmd5
