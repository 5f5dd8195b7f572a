/*
 * Checks which texts parse_parameter accepts as a hex number, the 32-bit value it stores, and that
 * a refusal stores nothing.
 */
#include "common/parameter.h"

#include <gtest/gtest.h>

namespace pmd5::test {
namespace {

// Parsing stops at the first character that doesn't fit, so "0x" and "0xg" still give 0 from their
// leading zero. A minus wraps modulo 2^32: "-0x10" is 2^32 - 16, 0xfffffff0.
TEST(Parameter, ReadsLikeScanfHex) {
  struct {
    const char* text;
    std::uint32_t value;
  } const cases[] = {
      {"1f", 0x1f},
      {"1F", 0x1f},
      {"0x1f", 0x1f},
      {"0X1F", 0x1f},
      {" 1f", 0x1f},
      {"\t\n\v\f\r1f", 0x1f},
      {"1fzz", 0x1f},
      {"+1f", 0x1f},
      {"-1", 0xffffffff},
      {"-0x10", 0xfffffff0},
      {"0", 0},
      {"00000001", 1},
      {"0x", 0},
      {"0xg", 0},
      {"-0x", 0},
      {"0x0x5", 0},
      {"ffffffff", 0xffffffff},
      {"DeadBeef", 0xdeadbeef},
      // Beyond 32 bits the value is kept modulo 2^32, every digit counting.
      {"123456789", 0x23456789},
      {"1ffffffff", 0xffffffff},
      {"10000000000000000001", 1},
  };
  for (const auto& c : cases) {
    // No case expects this starting value, so returning true without storing a result fails.
    std::uint32_t value = 0xA5A5A5A5;
    EXPECT_TRUE(parse_parameter(c.text, value)) << '"' << c.text << '"';
    EXPECT_EQ(value, c.value) << '"' << c.text << '"';
  }
}

// At most one sign, with a digit right after it.
TEST(Parameter, RefusesTextWithoutAHexNumber) {
  for (const char* text :
       {"", " ", "zz", "x1", "-", "+", "+-1", "- 1", " x1", "g"}) {
    std::uint32_t value = 0xA5A5A5A5;
    EXPECT_FALSE(parse_parameter(text, value)) << '"' << text << '"';
    EXPECT_EQ(value, 0xA5A5A5A5) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace pmd5::test
