#include "oracle.h"

#include "test_support.h"

namespace pmd5::test {

oracle::oracle(std::uint32_t parameter) {
  // The multipliers as the README documents them, written out again here so
  // that a change in the library shows up as a failure.
  MD5_Init(&context_);
  context_.A += 0x9E3779B9U * parameter;
  context_.B += 0x7F4A7C15U * parameter;
  context_.C += 0x85EBCA6BU * parameter;
  context_.D += 0xC2B2AE35U * parameter;
}

void oracle::update(const unsigned char* bytes, std::size_t size) {
  MD5_Update(&context_, bytes, size);
}

std::string oracle::final_hex() {
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5_Final(digest, &context_);
  return to_hex(digest, sizeof digest);
}

}  // namespace pmd5::test
