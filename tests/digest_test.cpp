/*
 * Compares digests with fixed expected values and checks the context's state before and after the
 * steps that produce them. The golden cases go through one-shot, piecewise and hex-string digests,
 * which must agree. The other tests drive init, update and final in that order and read the
 * chaining words, bit count or digest straight from the context. The last ones cover the form of
 * the hex string and the lifetime of its buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <pmd5/hex_digest.h>
#include <pmd5/md5.h>

#include "golden.h"
#include "paths.h"
#include "test_support.h"

namespace pmd5::test {
namespace {

const unsigned char* bytes_of(const char* text) {
  return reinterpret_cast<const unsigned char*>(text);
}

using Golden = on_every_path;
PMD5_ON_EVERY_PATH(Golden);

TEST_P(Golden, WholeInTwoPiecesAndByteByByte) {
  for (const golden_case& golden : golden_cases) {
    SCOPED_TRACE(testing::Message() << '"' << golden.text << "\" under "
                                    << std::hex << golden.parameter);
    const std::size_t size = std::strlen(golden.text);
    const unsigned char* bytes = bytes_of(golden.text);
    EXPECT_EQ(digest_whole(bytes, size, golden.parameter), golden.digest);
    // For 5 bytes the piece size is 3, leaving 2 for the second piece; adding 1 keeps it above
    // zero when the text is empty.
    EXPECT_EQ(digest_in_pieces(bytes, size, golden.parameter, size / 2 + 1),
              golden.digest);
    EXPECT_EQ(digest_in_pieces(bytes, size, golden.parameter, 1),
              golden.digest);
    EXPECT_STREQ(hex_digest(golden.text, golden.parameter), golden.digest);
  }
}

// Arithmetic wraps modulo 2^32: under parameter 1, word 0 is 0x67452301 + 0x9E3779B9 = 0x057C9CBA.
// Parameter 0 leaves the standard MD5 words.
TEST(Init, ChainingWordsAreOffsetByParameterTimesMultipliers) {
  struct {
    std::uint32_t parameter;
    std::uint32_t state[4];
  } const cases[] = {
      {0, {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476}},
      {1, {0x057C9CBA, 0x6F18279E, 0x1EA6A769, 0xD2E502AB}},
      // Parameter 2^32 - 1 subtracts each multiplier once.
      {0xFFFFFFFF, {0xC90DA948, 0x70832F74, 0x12CF1293, 0x4D7FA641}},
  };
  for (const auto& c : cases) {
    md5_context context;
    md5_init(context, c.parameter);
    EXPECT_EQ(context.bit_count[0], 0U);
    EXPECT_EQ(context.bit_count[1], 0U);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(context.state[i], c.state[i])
          << "word " << i << " under " << c.parameter;
    }
  }
}

// The bit count after md5_final includes the padding, so it shows how much
// padding went in: enough to leave 56 bytes in the last block.
TEST(Final, PadsToFiftySixBytesOfTheLastBlock) {
  // At least one padding byte is always added, so 55 bytes just fit at 56, while 56 bytes spill
  // into another block and end at 64 + 56 = 120.
  struct {
    std::uint32_t size;
    std::uint32_t padded_size;
  } const cases[] = {{0, 56},   {1, 56},   {55, 56},   {56, 120},
                     {63, 120}, {64, 120}, {119, 120}, {120, 184}};
  const std::string message(200, 'x');
  for (const auto& c : cases) {
    md5_context context;
    md5_init(context, 0);
    md5_update(context, bytes_of(message.c_str()), c.size);
    md5_final(context);
    EXPECT_EQ(context.bit_count[0], c.padded_size * 8) << c.size;
  }
}

TEST(Update, EmptyUpdateWithNullPointerChangesNothing) {
  md5_context context;
  md5_init(context, 0x1f);
  md5_update(context, bytes_of("hel"), 3);
  // Comes while three bytes are pending, so losing or moving them would change the digest of
  // "hello" checked below.
  md5_update(context, nullptr, 0);
  md5_update(context, bytes_of("lo"), 2);
  md5_final(context);
  EXPECT_EQ(to_hex(context.digest, 16), "c7d95aae045c9c7a402bc30592320e71");
}

TEST(HexDigest, IsThirtyTwoLowercaseHexDigits) {
  for (std::uint32_t parameter : {0U, 1U, 0xABCDEFU, 0xFFFFFFFFU}) {
    const std::string digest = hex_digest("The quick brown fox", parameter);
    EXPECT_EQ(digest.size(), 32U);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos)
        << digest;
  }
}

TEST(HexDigest, ReusesOneBufferForEveryCall) {
  const char* first = hex_digest("hello", 0x1f);
  const char* second = hex_digest("hello", 1);
  // Compares the pointers, not the text: the second call overwrites the first result, so a caller
  // must copy a digest to keep it.
  EXPECT_EQ(first, second);
  EXPECT_STREQ(second, "54d34d3b5bf164b3759cd74eda3add1e");
}

}  // namespace
}  // namespace pmd5::test
