#include "common/parameter.h"

#include "common/hex.h"

namespace pmd5 {
namespace {

// The white space of the C locale; the tool never sets another.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

}  // namespace

bool parse_parameter(const char* text, std::uint32_t& parameter) {
  while (is_space(*text)) {
    ++text;
  }
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') {
    ++text;
  }
  // "0x" without a digit after it is the number 0 followed by an 'x'.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
      hex_value(text[2]) >= 0) {
    text += 2;
  }
  if (hex_value(*text) < 0) {
    return false;
  }
  std::uint32_t value = 0;
  for (int digit = 0; (digit = hex_value(*text)) >= 0; ++text) {
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  parameter = negative ? 0U - value : value;
  return true;
}

}  // namespace pmd5
