// Reads fuzzed text as a parameter: the reader must stay inside the string,
// accept exactly what sscanf's "%x" accepts, and agree with its value wherever
// that value is defined (at most 16 significant digits; beyond that sscanf
// saturates while the reader keeps the value modulo 2^32 by choice).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/parameter.h"

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// Hex digits of the number after its leading zeros.
std::size_t significant_digits(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
    ++text;
  }
  if (*text == '+' || *text == '-') {
    ++text;
  }
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
      is_hex_digit(text[2])) {
    text += 2;
  }
  while (*text == '0') {
    ++text;
  }
  std::size_t digits = 0;
  while (is_hex_digit(text[digits])) {
    ++digits;
  }
  return digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // An allocation of exactly the text and its NUL, so that reading past the
  // end is caught.
  std::vector<char> text(size + 1);
  std::memcpy(text.data(), data, size);
  text[size] = '\0';

  std::uint32_t ours = 0xA5A5A5A5;
  const bool read = pmd5::parse_parameter(text.data(), ours);
  unsigned theirs = 0xA5A5A5A5;
  // sscanf is the reference here, so its lack of error reporting is the point.
  const bool scanned =
      std::sscanf(text.data(), "%x", &theirs) == 1;  // NOLINT(cert-err34-c)

  if (read != scanned) {
    std::abort();
  }
  if (!read && ours != 0xA5A5A5A5) {
    std::abort();
  }
  if (read && significant_digits(text.data()) <= 16 && ours != theirs) {
    std::abort();
  }
  return 0;
}
