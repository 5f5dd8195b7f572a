// The WebAssembly build's lane path checked from inside a module, where
// GoogleTest does not run: md5_digest_many and md5_update_many against the
// single-stream digest, with counts around the lane and group sizes, sizes
// around the block and padding edges, refilled lanes and pieces of every
// size. js/test/pmd5.test.mjs loads the module and calls check_lanes, which
// returns how many results disagreed (0 when all agree).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include <pmd5/md5.h>
#include <pmd5/md5_many.h>

#include "digest/md5_internal.h"

namespace {

using pmd5::md5_context;
using pmd5::md5_piece;
using pmd5::md5_text;

constexpr std::size_t pool_size = 1 << 16;
constexpr std::size_t max_texts = 300;
// The block and padding edges, and the edges of the pieces in which the
// lanes copy a text's last bytes (4, 8 and 16 bytes at a time).
constexpr std::size_t edge_sizes[] = {
    0,  1,  2,  3,  4,  7,  8,  9,  15, 16,  17,  31,  32,  33,  47,  48,
    55, 56, 57, 63, 64, 65, 67, 72, 80, 119, 120, 127, 128, 129, 191, 192};

unsigned char pool[pool_size];
md5_text texts[max_texts];
unsigned char digests[16 * max_texts + 16];
md5_context contexts[max_texts];
md5_context references[max_texts];
md5_piece pieces[max_texts];

std::uint32_t state = 2463534242U;

std::uint32_t next_random() {
  state ^= state << 13U;
  state ^= state >> 17U;
  state ^= state << 5U;
  return state;
}

int check_texts(std::size_t count) {
  int wrong = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size =
        i < std::size(edge_sizes) ? edge_sizes[i] : next_random() % 300;
    const std::size_t offset = next_random() % (pool_size - size);
    texts[i] = {pool + offset, size, next_random()};
  }
  constexpr unsigned char guard = 0xA5;
  std::memset(digests, guard, sizeof digests);
  pmd5::md5_digest_many(texts, count, digests);
  for (std::size_t i = 0; i < count; ++i) {
    unsigned char want[16];
    pmd5::md5_digest(texts[i].bytes, texts[i].size, texts[i].parameter, want);
    wrong += std::memcmp(want, digests + 16 * i, 16) != 0 ? 1 : 0;
  }
  for (std::size_t i = 16 * count; i < sizeof digests; ++i) {
    wrong += digests[i] != guard ? 1 : 0;
  }
  return wrong;
}

int check_streams(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t parameter = next_random();
    pmd5::md5_init(contexts[i], parameter);
    pmd5::md5_init(references[i], parameter);
  }
  for (int round = 0; round < 6; ++round) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t size =
          round % 2 == 0 ? next_random() % 70 : next_random() % 700;
      pieces[i] = {&contexts[i], pool + next_random() % (pool_size - size),
                   size};
      pmd5::md5_update(references[i], pieces[i].bytes,
                       static_cast<std::uint32_t>(size));
    }
    pmd5::md5_update_many(pieces, count);
  }
  int wrong = 0;
  for (std::size_t i = 0; i < count; ++i) {
    pmd5::md5_final(contexts[i]);
    pmd5::md5_final(references[i]);
    wrong +=
        std::memcmp(contexts[i].digest, references[i].digest, 16) != 0 ? 1 : 0;
  }
  return wrong;
}

}  // namespace

extern "C" __attribute__((export_name("check_lanes"))) int check_lanes() {
  if (!pmd5::md5_lanes_path_supported(pmd5::md5_lanes_path::wasm)) {
    return -1;
  }
  pmd5::md5_select_lanes_path(pmd5::md5_lanes_path::wasm);
  for (unsigned char& byte : pool) {
    byte = static_cast<unsigned char>(next_random());
  }
  int wrong = 0;
  for (std::size_t count = 1; count <= 70; ++count) {
    wrong += check_texts(count);
    wrong += check_streams(count);
  }
  wrong += check_texts(max_texts);
  wrong += check_streams(max_texts);
  return wrong;
}
