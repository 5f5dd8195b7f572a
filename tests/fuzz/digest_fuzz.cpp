// Feeds a message to the digest in pieces and whole, on a chosen path, and
// compares both with libcrypto's MD5 from the same offset chaining words; then
// does the same for hex_digest on the message up to its first NUL, as the
// tool would see it.
//
// Input: byte 0 picks the path (low bit) and the number of split points
// (next three bits); bytes 1-4 are the parameter, little-endian; then two
// bytes per split point; the rest is the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pmd5/hex_digest.h>
#include <pmd5/md5.h>

#include "digest/md5_internal.h"
#include "oracle.h"
#include "test_support.h"

namespace {

std::uint32_t read_le32(const std::uint8_t* bytes) {
  return pmd5::load_le32(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 5) {
    return 0;
  }
  const pmd5::md5_path path =
      (data[0] & 1) != 0 ? pmd5::md5_path::avx512 : pmd5::md5_path::portable;
  if (!pmd5::md5_path_supported(path)) {
    return 0;
  }
  pmd5::md5_select_path(path);
  const std::size_t split_count = (data[0] >> 1) & 7;
  const std::uint32_t parameter = read_le32(data + 1);
  std::size_t offset = 5;
  if (size < offset + 2 * split_count) {
    return 0;
  }
  const std::uint8_t* splits = data + offset;
  offset += 2 * split_count;
  const std::uint8_t* message = data + offset;
  const std::size_t message_size = size - offset;

  pmd5::md5_context context;
  pmd5::md5_init(context, parameter);
  std::size_t done = 0;
  for (std::size_t i = 0; i < split_count; ++i) {
    const std::size_t piece =
        (splits[2 * i] | std::size_t{splits[2 * i + 1]} << 8) %
        (message_size - done + 1);
    // A piece of zero bytes passes a null pointer, which must be harmless.
    pmd5::md5_update(context, piece == 0 ? nullptr : message + done,
                     static_cast<std::uint32_t>(piece));
    done += piece;
  }
  pmd5::md5_update(context, message + done,
                   static_cast<std::uint32_t>(message_size - done));
  pmd5::md5_final(context);
  const std::string in_pieces = pmd5::test::to_hex(context.digest, 16);

  const std::string whole =
      pmd5::test::digest_whole(message, message_size, parameter);
  const std::string expected =
      pmd5::test::oracle_digest(message, message_size, parameter);
  if (in_pieces != whole || whole != expected) {
    std::abort();
  }

  const std::string text(reinterpret_cast<const char*>(message), message_size);
  const std::size_t text_size = std::strlen(text.c_str());
  if (pmd5::hex_digest(text.c_str(), parameter) !=
      pmd5::test::oracle_digest(message, text_size, parameter)) {
    std::abort();
  }
  return 0;
}
