#pragma once

#include <cstdint>

namespace pmd5 {

// Reads a hexadecimal number the way the C library's "%x" conversion does:
// leading white space, an optional sign, an optional 0x or 0X before a hex
// digit, then hex digits up to the first other character. A minus sign
// negates modulo 2^32, and a number too long for 32 bits keeps its value
// modulo 2^32 (where "%x" leaves it undefined). Returns false, leaving
// parameter alone, when the text holds no hex digit to read.
bool parse_parameter(const char* text, std::uint32_t& parameter);

}  // namespace pmd5
