// A second implementation to compare with: libcrypto's MD5 with its chaining
// words set to the offset values after MD5_Init.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace pmd5::test {

class oracle {
 public:
  explicit oracle(std::uint32_t parameter);
  void update(const unsigned char* bytes, std::size_t size);
  std::string final_hex();

 private:
  MD5_CTX context_{};
};

inline std::string oracle_digest(const unsigned char* bytes, std::size_t size,
                                 std::uint32_t parameter) {
  oracle digest(parameter);
  digest.update(bytes, size);
  return digest.final_hex();
}

}  // namespace pmd5::test
