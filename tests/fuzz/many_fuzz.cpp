// Cuts the input into texts, digests them all with md5_digest_many on a
// chosen lane path and compares each with md5_digest of the same text, and
// checks that nothing past the last digest is written.
//
// Input: byte 0 picks the lane path; byte 1 is the number of texts; then six
// bytes per text: offset and size (two bytes each, little-endian, taken
// modulo what the pool allows) and a parameter seed; the rest is the pool of
// bytes that the texts cut from, so they may overlap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <pmd5/md5_many.h>

#include "lanes_path.h"

namespace {

std::size_t read_le16(const std::uint8_t* bytes) {
  return bytes[0] | std::size_t{bytes[1]} << 8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) {
    return 0;
  }
  if (!pmd5::fuzz::select_lanes_path(data[0])) {
    return 0;
  }
  const std::size_t count = data[1];
  constexpr std::size_t descriptor_size = 6;
  if (size < 2 + descriptor_size * count) {
    return 0;
  }
  const std::uint8_t* descriptors = data + 2;
  const std::uint8_t* pool = descriptors + descriptor_size * count;
  const std::size_t pool_size = size - 2 - descriptor_size * count;

  std::vector<pmd5::md5_text> texts(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* descriptor = descriptors + descriptor_size * i;
    const std::size_t offset = read_le16(descriptor) % (pool_size + 1);
    const std::size_t text_size =
        read_le16(descriptor + 2) % (pool_size - offset + 1);
    const std::uint32_t seed = read_le16(descriptor + 4);
    // An empty text may come with a null pointer.
    const bool null_bytes = text_size == 0 && (seed & 1) != 0;
    texts[i] = {null_bytes ? nullptr : pool + offset, text_size,
                seed * 0x9E3779B1U};
  }

  constexpr unsigned char guard = 0xA5;
  std::vector<unsigned char> digests(16 * count + 16, guard);
  pmd5::md5_digest_many(texts.data(), count, digests.data());
  for (std::size_t i = 0; i < count; ++i) {
    unsigned char expected[16];
    pmd5::md5_digest(texts[i].bytes, texts[i].size, texts[i].parameter,
                     expected);
    if (std::memcmp(&digests[16 * i], expected, 16) != 0) {
      std::abort();
    }
  }
  for (std::size_t i = 16 * count; i < digests.size(); ++i) {
    if (digests[i] != guard) {
      std::abort();
    }
  }
  return 0;
}
