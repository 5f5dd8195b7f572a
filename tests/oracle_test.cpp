// Compares the digest with libcrypto's MD5 started from the same offset
// chaining words, over many lengths, parameters and ways of splitting, and
// streams fed in pieces through md5_update_many.
#include "oracle.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <pmd5/hex_digest.h>
#include <pmd5/md5.h>
#include <pmd5/md5_many.h>

#include "paths.h"
#include "test_support.h"

namespace pmd5::test {
namespace {

std::vector<std::uint32_t> parameters() {
  std::mt19937 random(20261213);
  return {0, 1, 0xFFFFFFFF, static_cast<std::uint32_t>(random()),
          static_cast<std::uint32_t>(random())};
}

std::string digest_in_random_pieces(const unsigned char* bytes,
                                    std::size_t size, std::uint32_t parameter,
                                    unsigned seed) {
  std::mt19937 random(seed);
  md5_context context;
  md5_init(context, parameter);
  for (std::size_t done = 0; done < size;) {
    const std::size_t run = std::min<std::size_t>(size - done, random() % 150);
    md5_update(context, bytes + done, static_cast<std::uint32_t>(run));
    done += run;
  }
  md5_final(context);
  return to_hex(context.digest, sizeof context.digest);
}

void expect_every_split_agrees(const std::vector<unsigned char>& message,
                               std::size_t size, std::uint32_t parameter) {
  SCOPED_TRACE(testing::Message()
               << size << " bytes under " << std::hex << parameter);
  const unsigned char* bytes = message.data();
  const std::string expected = oracle_digest(bytes, size, parameter);
  EXPECT_EQ(digest_whole(bytes, size, parameter), expected);
  EXPECT_EQ(digest_in_random_pieces(bytes, size, parameter,
                                    static_cast<unsigned>(size)),
            expected);
  if (size <= 4096) {
    EXPECT_EQ(digest_in_pieces(bytes, size, parameter, 1), expected);
  }
}

using OracleOnEveryPath = on_every_path;
PMD5_ON_EVERY_PATH(OracleOnEveryPath);

// Covers every position of the message's end in a block, so every padding
// length from 1 to 64 bytes, and one, two and several blocks.
TEST_P(OracleOnEveryPath, EveryLengthUpTo300) {
  const auto message = random_bytes(300, 1);
  for (std::uint32_t parameter : parameters()) {
    for (std::size_t size = 0; size <= 300; ++size) {
      expect_every_split_agrees(message, size, parameter);
    }
  }
}

TEST_P(OracleOnEveryPath, LengthsAroundPowersOfTwoUpToOneMebibyte) {
  const auto message = random_bytes((1 << 20) + 1, 2);
  for (std::uint32_t parameter : parameters()) {
    for (std::size_t power = 1 << 9; power <= 1 << 20; power <<= 1) {
      for (std::size_t size : {power - 1, power, power + 1}) {
        expect_every_split_agrees(message, size, parameter);
      }
    }
  }
}

// 2^29 bytes are 2^32 bits: the low word of the bit count wraps and the carry
// must reach the high word, which goes into the last block.
TEST(Oracle, BitCountCarriesIntoHighWord) {
  const auto chunk = random_bytes(1 << 20, 3);
  const std::uint32_t parameter = 0x1f;
  md5_context context;
  md5_init(context, parameter);
  oracle expected(parameter);
  const std::size_t total = (std::size_t{1} << 29) + 100;
  for (std::size_t done = 0; done < total;) {
    // Odd-sized pieces so the wrap falls inside a piece, not at its edge.
    const std::size_t run =
        std::min<std::size_t>(total - done, chunk.size() - 7);
    md5_update(context, chunk.data(), static_cast<std::uint32_t>(run));
    expected.update(chunk.data(), run);
    done += run;
  }
  EXPECT_EQ(context.bit_count[1], 1U);
  EXPECT_EQ(context.bit_count[0], 800U);
  md5_final(context);
  EXPECT_EQ(to_hex(context.digest, 16), expected.final_hex());
}

TEST(Oracle, HexDigestTakesBytesAboveSevenBitsUnchanged) {
  const char text[] = "caf\xc3\xa9 \xff\x80\x7f\x01";
  const std::string expected = oracle_digest(
      reinterpret_cast<const unsigned char*>(text), std::strlen(text), 0x1234);
  EXPECT_EQ(hex_digest(text, 0x1234), expected);
}

// md5_update takes at most 2^32 - 1 bytes a call, so a longer text must be
// fed in pieces; a 32-bit count would silently drop most of it. The many-text
// engine counts its blocks and bits in full width: two lanes share the text.
TEST(Oracle, DigestsOfTextLongerThanFourGibibytes) {
  const std::size_t size = (std::size_t{1} << 32) + 3;
  std::string text(size, 'p');
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::string expected = oracle_digest(bytes, size, 7);
  EXPECT_EQ(hex_digest(text.c_str(), 7), expected);

  unsigned char digest[16];
  md5_digest(bytes, size, 7, digest);
  EXPECT_EQ(to_hex(digest, 16), expected);

  const md5_text texts[] = {{bytes, size, 7}, {bytes, size, 7}};
  unsigned char digests[32];
  md5_digest_many(texts, 2, digests);
  EXPECT_EQ(to_hex(digests, 16), expected);
  EXPECT_EQ(to_hex(digests + 16, 16), expected);
}

using ManyOracle = on_every_lanes_path;
PMD5_ON_EVERY_LANES_PATH(ManyOracle);

TEST_P(ManyOracle, RandomTextsAgreeWithLibcrypto) {
  std::mt19937 random(6);
  const auto pool = random_bytes(1 << 16, 7);
  std::vector<md5_text> texts(1000);
  for (md5_text& text : texts) {
    text.size = random() % 2000;
    text.bytes = pool.data() + random() % (pool.size() - text.size);
    text.parameter = static_cast<std::uint32_t>(random());
  }
  std::vector<unsigned char> digests(16 * texts.size());
  md5_digest_many(texts.data(), texts.size(), digests.data());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(to_hex(&digests[16 * i], 16),
              oracle_digest(texts[i].bytes, texts[i].size, texts[i].parameter))
        << "text " << i;
  }
}

// Streams fed by random calls of md5_update_many, to random subsets; some
// start mid-block. Each digest must be libcrypto's for the stream's bytes.
TEST_P(ManyOracle, StreamsFedInPiecesAgreeWithLibcrypto) {
  std::mt19937 random(11);
  const auto pool = random_bytes(std::size_t{1} << 16, 12);
  constexpr std::size_t stream_count = 100;
  std::vector<md5_context> contexts(stream_count);
  std::vector<oracle> oracles;
  for (md5_context& context : contexts) {
    const auto parameter = static_cast<std::uint32_t>(random());
    md5_init(context, parameter);
    oracles.emplace_back(parameter);
  }
  for (int call = 0; call < 20; ++call) {
    std::vector<md5_piece> pieces;
    for (std::size_t i = 0; i < stream_count; ++i) {
      if (random() % 2 == 0) {
        const test_piece piece = random_piece(random, pool);
        pieces.push_back({&contexts[i], piece.bytes, piece.size});
        oracles[i].update(piece.bytes, piece.size);
      }
    }
    md5_update_many(pieces.data(), pieces.size());
  }
  for (std::size_t i = 0; i < stream_count; ++i) {
    md5_final(contexts[i]);
    EXPECT_EQ(to_hex(contexts[i].digest, 16), oracles[i].final_hex())
        << "stream " << i;
  }
}

// A piece longer than 2^32 bytes, read from zero pages that cost no memory,
// after a few bytes that leave the context mid-block: its count, its blocks
// and the bit count it adds must all be taken in full width. Four such
// streams fill part of a vector group; a short fifth ends first.
TEST(Oracle, PiecesLongerThanFourGibibytes) {
  const std::size_t size = (std::size_t{1} << 32) + 77;
  void* mapping =
      mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  const auto* zeros = static_cast<const unsigned char*>(mapping);
  const auto start = random_bytes(10, 13);
  constexpr std::uint32_t parameter = 0x5eed;

  std::vector<md5_context> contexts(5);
  std::vector<md5_piece> pieces;
  for (md5_context& context : contexts) {
    md5_init(context, parameter);
    md5_update(context, start.data(), static_cast<std::uint32_t>(start.size()));
    pieces.push_back({&context, zeros, size});
  }
  pieces.back().size = 1000;
  md5_update_many(pieces.data(), pieces.size());

  oracle expected(parameter);
  expected.update(start.data(), start.size());
  expected.update(zeros, size);
  const std::string long_digest = expected.final_hex();
  for (std::size_t i = 0; i + 1 < contexts.size(); ++i) {
    md5_final(contexts[i]);
    EXPECT_EQ(to_hex(contexts[i].digest, 16), long_digest) << "stream " << i;
  }
  md5_final(contexts.back());
  oracle short_expected(parameter);
  short_expected.update(start.data(), start.size());
  short_expected.update(zeros, 1000);
  EXPECT_EQ(to_hex(contexts.back().digest, 16), short_expected.final_hex());
  munmap(mapping, size);
}

}  // namespace
}  // namespace pmd5::test
