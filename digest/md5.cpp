#include <algorithm>
#include <cstring>

#include <pmd5/md5.h>
#include <pmd5/md5_many.h>

#include "digest/md5_internal.h"

namespace pmd5 {
namespace {

// RFC 1321, section 3.1: a single 1 bit, then zeros.
constexpr unsigned char md5_padding[64] = {0x80};

constexpr std::uint32_t block_size = 64;

}  // namespace

void md5_init(md5_context& context, std::uint32_t parameter) {
  context.bit_count[0] = 0;
  context.bit_count[1] = 0;
  md5_initial_state(parameter, context.state);
}

void md5_update(md5_context& context, const unsigned char* bytes,
                std::uint32_t count) {
  if (count == 0) {
    return;
  }
  auto index = static_cast<std::uint32_t>(md5_waiting_bytes(context));
  md5_count_bytes(context, count);

  // Every byte passes through the buffer: first top up a partial block, then
  // whole blocks, then keep the tail for later.
  if (index != 0) {
    const std::uint32_t run = std::min(count, block_size - index);
    std::memcpy(&context.buffer[index], bytes, run);
    index += run;
    if (index < block_size) {
      return;
    }
    std::uint32_t block[16];
    decode_words(context.buffer, block, 16);
    md5_transform(context.state, block);
    bytes += run;
    count -= run;
  }
  const std::uint32_t whole_bytes = count - count % block_size;
  if (whole_bytes != 0) {
    md5_transform_blocks(context, bytes, whole_bytes / block_size);
    bytes += whole_bytes;
    count -= whole_bytes;
  }
  std::memcpy(context.buffer, bytes, count);
}

void md5_final(md5_context& context) {
  // The length appended is that of the message alone, before padding
  // (RFC 1321, section 3.2).
  const std::uint32_t bits_low = context.bit_count[0];
  const std::uint32_t bits_high = context.bit_count[1];

  const auto index = static_cast<std::uint32_t>(md5_waiting_bytes(context));
  const std::uint32_t padding = index < 56 ? 56 - index : 120 - index;
  md5_update(context, md5_padding, padding);

  std::uint32_t block[16];
  decode_words(context.buffer, block, 14);
  block[14] = bits_low;
  block[15] = bits_high;
  md5_transform(context.state, block);

  for (std::size_t i = 0; i < 4; ++i) {
    store_le32(&context.digest[4 * i], context.state[i]);
  }
}

void md5_digest(const unsigned char* bytes, std::size_t size,
                std::uint32_t parameter, unsigned char digest[16]) {
  // md5_update takes at most 2^32 - 1 bytes a call; longer texts go in
  // pieces of whole blocks.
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
