// Feeds streams in fuzzed calls of md5_update_many on a chosen lane path and
// checks, after every call, that each context is what md5_update with the
// same bytes leaves; then that both finish to the same digest.
//
// Input: byte 0 picks the lane path, byte 1 the number of streams (1 to 70,
// more than the widest path's lanes) and byte 2 the number of calls. Each
// call is a byte, its number of pieces, then five bytes a piece: the stream
// (a stream named twice in one call is fed once) and an offset and size
// (two bytes each, little-endian, taken modulo what the pool allows). The
// rest is the pool that the pieces cut from, so they may overlap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <pmd5/md5.h>
#include <pmd5/md5_many.h>

#include "lanes_path.h"

namespace {

std::size_t read_le16(const std::uint8_t* bytes) {
  return bytes[0] | std::size_t{bytes[1]} << 8;
}

struct piece_descriptor {
  std::size_t stream;
  std::size_t offset;
  std::size_t size;
};

bool same_context(const pmd5::md5_context& actual,
                  const pmd5::md5_context& expected) {
  const std::size_t waiting = (expected.bit_count[0] >> 3) % 64;
  return std::memcmp(actual.bit_count, expected.bit_count,
                     sizeof expected.bit_count) == 0 &&
         std::memcmp(actual.state, expected.state, sizeof expected.state) ==
             0 &&
         std::memcmp(actual.buffer, expected.buffer, waiting) == 0;
}

using call = std::vector<piece_descriptor>;

// The calls the input describes, from data + 3 on; false if it ends inside
// them. at is left where the pool begins.
bool read_calls(const std::uint8_t* data, std::size_t size,
                std::size_t stream_count, std::vector<call>& calls,
                std::size_t& at) {
  constexpr std::size_t descriptor_size = 5;
  at = 3;
  for (call& pieces : calls) {
    if (at == size) {
      return false;
    }
    const std::size_t piece_count = data[at++];
    if (size - at < descriptor_size * piece_count) {
      return false;
    }
    for (std::size_t i = 0; i < piece_count; ++i, at += descriptor_size) {
      pieces.push_back({data[at] % stream_count, read_le16(data + at + 1),
                        read_le16(data + at + 3)});
    }
  }
  return true;
}

// Makes one call of md5_update_many and the same md5_update calls on the
// twins.
void feed(const call& descriptors, const std::uint8_t* pool,
          std::size_t pool_size, std::vector<pmd5::md5_context>& many,
          std::vector<pmd5::md5_context>& single) {
  std::vector<pmd5::md5_piece> pieces;
  std::vector<bool> fed(many.size());
  for (const piece_descriptor& d : descriptors) {
    if (fed[d.stream]) {
      continue;
    }
    fed[d.stream] = true;
    const std::size_t offset = d.offset % (pool_size + 1);
    const std::size_t piece_size = d.size % (pool_size - offset + 1);
    // An empty piece may come with a null pointer.
    const std::uint8_t* bytes =
        piece_size == 0 && d.offset % 2 != 0 ? nullptr : pool + offset;
    pieces.push_back({&many[d.stream], bytes, piece_size});
    pmd5::md5_update(single[d.stream], bytes,
                     static_cast<std::uint32_t>(piece_size));
  }
  pmd5::md5_update_many(pieces.data(), pieces.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 3) {
    return 0;
  }
  if (!pmd5::fuzz::select_lanes_path(data[0])) {
    return 0;
  }
  const std::size_t stream_count = 1 + data[1] % 70;
  std::vector<call> calls(data[2]);
  std::size_t at = 0;
  if (!read_calls(data, size, stream_count, calls, at)) {
    return 0;
  }

  std::vector<pmd5::md5_context> many(stream_count);
  std::vector<pmd5::md5_context> single(stream_count);
  for (std::size_t i = 0; i < stream_count; ++i) {
    const auto parameter = static_cast<std::uint32_t>(i * 0x9E3779B1U);
    pmd5::md5_init(many[i], parameter);
    pmd5::md5_init(single[i], parameter);
  }
  for (const call& descriptors : calls) {
    feed(descriptors, data + at, size - at, many, single);
    for (std::size_t i = 0; i < stream_count; ++i) {
      if (!same_context(many[i], single[i])) {
        std::abort();
      }
    }
  }
  for (std::size_t i = 0; i < stream_count; ++i) {
    pmd5::md5_final(many[i]);
    pmd5::md5_final(single[i]);
    if (std::memcmp(many[i].digest, single[i].digest, 16) != 0) {
      std::abort();
    }
  }
  return 0;
}
