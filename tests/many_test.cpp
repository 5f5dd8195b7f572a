// md5_digest_many on every lane path against the single-stream digest of each
// text: counts around the lane and group sizes, sizes around the block and
// padding edges, refilled lanes, shared and unaligned bytes; and
// md5_update_many against md5_update with the same pieces.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <pmd5/md5_many.h>

#include "golden.h"
#include "paths.h"
#include "test_support.h"

namespace pmd5::test {
namespace {

// Sizes where the padding changes shape: an empty tail, one byte short of
// needing a second block, exactly needing it, whole blocks.
constexpr std::size_t edge_sizes[] = {0,   1,   55,  56,  57,  63,  64, 65,
                                      119, 120, 127, 128, 129, 191, 192};

// Digests the texts in one call into a buffer with guard bytes after the last
// digest, checks each against the single-stream digest and that the guard is
// untouched.
void expect_many_agrees(const std::vector<md5_text>& texts) {
  constexpr unsigned char guard = 0xA5;
  std::vector<unsigned char> digests(16 * texts.size() + 64, guard);
  md5_digest_many(texts.data(), texts.size(), digests.data());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const md5_text& text = texts[i];
    EXPECT_EQ(to_hex(&digests[16 * i], 16),
              digest_whole(text.bytes, text.size, text.parameter))
        << "text " << i << " of " << texts.size() << ", " << text.size
        << " bytes under " << std::hex << text.parameter;
  }
  for (std::size_t i = 16 * texts.size(); i < digests.size(); ++i) {
    ASSERT_EQ(digests[i], guard) << "written past the last digest";
  }
}

// count texts cut from pool: every edge size in turn, then random sizes.
std::vector<md5_text> mixed_texts(const std::vector<unsigned char>& pool,
                                  std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<md5_text> texts;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size =
        i < std::size(edge_sizes) ? edge_sizes[i] : random() % 300;
    const std::size_t offset = random() % (pool.size() - size);
    texts.push_back(
        {pool.data() + offset, size, static_cast<std::uint32_t>(random())});
  }
  return texts;
}

using Many = on_every_lanes_path;
PMD5_ON_EVERY_LANES_PATH(Many);

TEST_P(Many, GoldenTableInOneCall) {
  std::vector<md5_text> texts;
  for (const golden_case& golden : golden_cases) {
    texts.push_back({reinterpret_cast<const unsigned char*>(golden.text),
                     std::strlen(golden.text), golden.parameter});
  }
  std::vector<unsigned char> digests(16 * texts.size());
  md5_digest_many(texts.data(), texts.size(), digests.data());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(to_hex(&digests[16 * i], 16), golden_cases[i].digest)
        << '"' << golden_cases[i].text << '"';
  }
}

// Around one group of each path (8 or 16 lanes), a full set of groups (up to
// 64 lanes), and enough to refill every lane several times.
TEST_P(Many, CountsAroundLaneAndGroupSizes) {
  const auto pool = random_bytes(4096, 1);
  for (const std::size_t count : {0,  1,  2,  3,  7,  8,  9,  15, 16,  17, 23,
                                  24, 25, 47, 48, 49, 63, 64, 65, 129, 300}) {
    SCOPED_TRACE(testing::Message() << count << " texts");
    expect_many_agrees(mixed_texts(pool, count, static_cast<unsigned>(count)));
  }
}

TEST_P(Many, LongTextsAmongShortOnesKeepTheirLanes) {
  const auto pool = random_bytes((1 << 20) + 64, 2);
  auto texts = mixed_texts(pool, 200, 3);
  texts[3] = {pool.data() + 1, 1 << 20, 0x1f};
  texts[100] = {pool.data() + 5, (1 << 16) + 7, 0};
  texts[199] = {pool.data(), 5000, 2};
  expect_many_agrees(texts);
}

// The main use: one key under many parameters, all sharing its bytes.
TEST_P(Many, OneTextUnderManyParameters) {
  const auto key = random_bytes(70, 4);
  std::vector<md5_text> texts;
  for (std::uint32_t parameter = 0; parameter < 100; ++parameter) {
    texts.push_back({key.data(), key.size(), parameter * 0x01000193U});
  }
  expect_many_agrees(texts);
}

// Overlapping texts at every alignment; empty texts with null pointers.
TEST_P(Many, UnalignedOverlappingAndNullTexts) {
  const auto pool = random_bytes(1024, 5);
  std::vector<md5_text> texts;
  for (std::size_t offset = 0; offset < 70; ++offset) {
    texts.push_back({pool.data() + offset, 64 + offset * 7,
                     static_cast<std::uint32_t>(offset)});
    if (offset % 10 == 0) {
      texts.push_back({nullptr, 0, static_cast<std::uint32_t>(offset)});
    }
  }
  expect_many_agrees(texts);
}

// Runs of texts of at most 119 bytes (one or two blocks with the padding)
// around the size of a full set of lanes, between longer texts, with every
// such size, the null empty text and parameters of every bit pattern.
TEST_P(Many, RunsOfShortTextsAroundTheLaneCount) {
  const auto pool = random_bytes(8192, 10);
  std::mt19937 random(11);
  for (const std::size_t run : {63, 64, 65, 127, 128, 129, 200, 1000}) {
    SCOPED_TRACE(testing::Message() << "runs of " << run);
    std::vector<md5_text> texts;
    for (const std::size_t between : {120, 5000, 0}) {
      for (std::size_t i = 0; i < run; ++i) {
        const std::size_t size = (i * 37 + run) % 120;
        const std::size_t offset = random() % (pool.size() - size);
        texts.push_back(
            {size == 0 && i % 2 == 0 ? nullptr : pool.data() + offset, size,
             static_cast<std::uint32_t>(random())});
      }
      if (between != 0) {
        texts.push_back({pool.data(), between, 3});
      }
    }
    expect_many_agrees(texts);
  }
}

// Short texts that end where a page ends, with no readable page after it,
// and start where one starts, with none before: nothing past a text is read.
TEST_P(Many, ShortTextsAtTheEdgesOfUnreadablePages) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto* const mapped = static_cast<unsigned char*>(
      mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mapped, MAP_FAILED);
  unsigned char* const readable = mapped + page;
  const auto bytes = random_bytes(page, 12);
  std::memcpy(readable, bytes.data(), page);
  ASSERT_EQ(mprotect(mapped, page, PROT_NONE), 0);
  ASSERT_EQ(mprotect(readable + page, page, PROT_NONE), 0);
  std::vector<md5_text> texts;
  for (std::size_t size = 0; size < 120; ++size) {
    texts.push_back(
        {readable + page - size, size, static_cast<std::uint32_t>(size)});
    texts.push_back({readable, size, static_cast<std::uint32_t>(~size)});
  }
  expect_many_agrees(texts);
  munmap(mapped, 3 * page);
}

// What md5_update leaves that a caller can see: the count, the chaining
// words and the bytes waiting in the buffer.
void expect_same_context(const md5_context& actual,
                         const md5_context& expected) {
  ASSERT_EQ(actual.bit_count[0], expected.bit_count[0]);
  ASSERT_EQ(actual.bit_count[1], expected.bit_count[1]);
  for (std::size_t w = 0; w < 4; ++w) {
    ASSERT_EQ(actual.state[w], expected.state[w]) << "word " << w;
  }
  const std::size_t waiting = (expected.bit_count[0] >> 3) % 64;
  EXPECT_EQ(to_hex(actual.buffer, waiting), to_hex(expected.buffer, waiting));
}

// Streams fed by random calls, each to a random subset in random order;
// more streams than lanes, some started mid-block, and pieces of very
// different sizes. After every call each context must be what md5_update
// with the same bytes leaves.
TEST_P(Many, UpdateManyLeavesContextsAsUpdateWould) {
  std::mt19937 random(8);
  const auto pool = random_bytes(std::size_t{1} << 18, 9);
  constexpr std::size_t stream_count = 150;
  std::vector<md5_context> many(stream_count);
  std::vector<md5_context> single(stream_count);
  for (std::size_t i = 0; i < stream_count; ++i) {
    const auto parameter = static_cast<std::uint32_t>(random());
    md5_init(many[i], parameter);
    md5_init(single[i], parameter);
    if (i % 3 == 0) {
      const auto started = static_cast<std::uint32_t>(random() % 64);
      md5_update(many[i], pool.data(), started);
      md5_update(single[i], pool.data(), started);
    }
  }
  std::vector<std::size_t> order(stream_count);
  for (std::size_t i = 0; i < stream_count; ++i) {
    order[i] = i;
  }
  for (int call = 0; call < 40; ++call) {
    SCOPED_TRACE(testing::Message() << "call " << call);
    std::shuffle(order.begin(), order.end(), random);
    const std::size_t fed = random() % (stream_count + 1);
    std::vector<md5_piece> pieces;
    for (std::size_t k = 0; k < fed; ++k) {
      const std::size_t i = order[k];
      const test_piece piece = random_piece(random, pool);
      pieces.push_back({&many[i], piece.bytes, piece.size});
      md5_update(single[i], piece.bytes,
                 static_cast<std::uint32_t>(piece.size));
    }
    md5_update_many(pieces.data(), pieces.size());
    for (std::size_t i = 0; i < stream_count; ++i) {
      SCOPED_TRACE(testing::Message() << "stream " << i);
      expect_same_context(many[i], single[i]);
    }
  }
  for (std::size_t i = 0; i < stream_count; ++i) {
    md5_final(many[i]);
    md5_final(single[i]);
    EXPECT_EQ(to_hex(many[i].digest, 16), to_hex(single[i].digest, 16));
  }
}

// One to a few streams end on the scalar streams that finish every call.
TEST_P(Many, UpdateManyOnFewStreams) {
  const auto pool = random_bytes(5000, 10);
  for (std::size_t count = 1; count <= 5; ++count) {
    std::vector<md5_context> many(count);
    std::vector<md5_context> single(count);
    std::vector<md5_piece> pieces;
    for (std::size_t i = 0; i < count; ++i) {
      md5_init(many[i], static_cast<std::uint32_t>(i));
      md5_init(single[i], static_cast<std::uint32_t>(i));
      md5_update(many[i], pool.data(), static_cast<std::uint32_t>(7 * i));
      md5_update(single[i], pool.data(), static_cast<std::uint32_t>(7 * i));
      const std::size_t size = 4000 - 900 * i;
      pieces.push_back({&many[i], pool.data() + i, size});
      md5_update(single[i], pool.data() + i, static_cast<std::uint32_t>(size));
    }
    md5_update_many(pieces.data(), pieces.size());
    for (std::size_t i = 0; i < count; ++i) {
      expect_same_context(many[i], single[i]);
    }
  }
}

TEST(Many, CountZeroWritesNothing) {
  unsigned char digest[16];
  std::memset(digest, 0x5A, sizeof digest);
  md5_digest_many(nullptr, 0, digest);
  for (const unsigned char byte : digest) {
    EXPECT_EQ(byte, 0x5A);
  }
  md5_update_many(nullptr, 0);
}

TEST(Many, DigestOfOneTextMatchesGoldenTable) {
  for (const golden_case& golden : golden_cases) {
    unsigned char digest[16];
    md5_digest(reinterpret_cast<const unsigned char*>(golden.text),
               std::strlen(golden.text), golden.parameter, digest);
    EXPECT_EQ(to_hex(digest, 16), golden.digest) << '"' << golden.text << '"';
  }
  unsigned char digest[16];
  md5_digest(nullptr, 0, 1, digest);
  EXPECT_EQ(to_hex(digest, 16), "92675b775c70c1cca869322ace09ec68");
}

}  // namespace
}  // namespace pmd5::test
