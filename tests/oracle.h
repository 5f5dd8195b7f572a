// A second implementation to compare with: libcrypto's MD5 with its chaining
// words set to the offset values after MD5_Init.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pmd5::test {

struct oracle_context;

class oracle {
 public:
  explicit oracle(std::uint32_t parameter);
  ~oracle();
  oracle(const oracle&) = delete;
  oracle& operator=(const oracle&) = delete;

  void update(const unsigned char* bytes, std::size_t size);
  std::string final_hex();

 private:
  oracle_context* context_;
};

inline std::string oracle_digest(const unsigned char* bytes, std::size_t size,
                                 std::uint32_t parameter) {
  oracle digest(parameter);
  digest.update(bytes, size);
  return digest.final_hex();
}

}  // namespace pmd5::test
