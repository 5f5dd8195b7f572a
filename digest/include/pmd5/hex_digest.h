#pragma once

#include <cstdint>

#include <pmd5/export.h>

namespace pmd5 {

// Returns the digest of the bytes of text (up to its NUL) under parameter as
// 32 lowercase hexadecimal digits. The result lives in a static buffer that
// the next call overwrites, so the function is not reentrant.
PMD5_API const char* hex_digest(const char* text, std::uint32_t parameter);

}  // namespace pmd5
