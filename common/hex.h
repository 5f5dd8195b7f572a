// Digests as the tools print them, and hex digits as they read them.
#pragma once

namespace pmd5 {

// The value of a hex digit of either case, or -1 for any other character.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Writes the 16 digest bytes as 32 lowercase hex digits, byte 0 first, to
// text[0..32); nothing else is written.
void format_hex(const unsigned char digest[16], char* text);

}  // namespace pmd5
