#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "digest/md5.h"
#include "digest/md5_internal.h"

namespace pmd5 {

inline const char* path_name(md5_path path) {
  return path == md5_path::avx512 ? "avx512" : "portable";
}

// Names the path in test output.
inline void PrintTo(md5_path path, std::ostream* out) {
  *out << path_name(path);
}

}  // namespace pmd5

namespace pmd5::test {

inline std::string to_hex(const unsigned char* bytes, std::size_t size) {
  constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 0x0F];
  }
  return hex;
}

// Feeds the message in pieces of piece bytes (the last may be shorter).
inline std::string digest_in_pieces(const unsigned char* bytes,
                                    std::size_t size, std::uint32_t parameter,
                                    std::size_t piece) {
  md5_context context;
  md5_init(context, parameter);
  for (std::size_t done = 0; done < size; done += piece) {
    const std::size_t run = size - done < piece ? size - done : piece;
    md5_update(context, bytes + done, static_cast<std::uint32_t>(run));
  }
  md5_final(context);
  return to_hex(context.digest, sizeof context.digest);
}

inline std::string digest_whole(const unsigned char* bytes, std::size_t size,
                                std::uint32_t parameter) {
  return digest_in_pieces(bytes, size, parameter, size == 0 ? 1 : size);
}

// Runs each test once on every instruction-set path of the digest; a path that
// this build or CPU lacks is reported as skipped, never as passed.
class on_every_path : public testing::TestWithParam<md5_path> {
 protected:
  void SetUp() override {
    if (!md5_path_supported(GetParam())) {
      GTEST_SKIP() << "this build or CPU cannot run the path";
    }
    md5_select_path(GetParam());
  }
};

inline std::string param_name(const testing::TestParamInfo<md5_path>& info) {
  return path_name(info.param);
}

#define PMD5_ON_EVERY_PATH(suite)                                          \
  INSTANTIATE_TEST_SUITE_P(                                                \
      Paths, suite, testing::Values(md5_path::portable, md5_path::avx512), \
      param_name)

}  // namespace pmd5::test
