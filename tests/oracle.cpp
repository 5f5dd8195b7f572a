#include "oracle.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include "test_support.h"

namespace pmd5::test {

struct oracle_context {
  MD5_CTX md5;
};

oracle::oracle(std::uint32_t parameter) : context_(new oracle_context) {
  // The multipliers as the README documents them, written out again here so
  // that a change in the library shows up as a failure.
  MD5_Init(&context_->md5);
  context_->md5.A += 0x9E3779B9U * parameter;
  context_->md5.B += 0x7F4A7C15U * parameter;
  context_->md5.C += 0x85EBCA6BU * parameter;
  context_->md5.D += 0xC2B2AE35U * parameter;
}

oracle::~oracle() { delete context_; }

void oracle::update(const unsigned char* bytes, std::size_t size) {
  MD5_Update(&context_->md5, bytes, size);
}

std::string oracle::final_hex() {
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5_Final(digest, &context_->md5);
  return to_hex(digest, sizeof digest);
}

}  // namespace pmd5::test
