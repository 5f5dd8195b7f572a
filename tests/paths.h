// Runs GoogleTest cases on every instruction-set path of the digest.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "digest/md5_internal.h"

namespace pmd5 {

inline const char* path_name(md5_path path) {
  return path == md5_path::avx512 ? "avx512" : "portable";
}

// Names the path in test output.
inline void PrintTo(md5_path path, std::ostream* out) {
  *out << path_name(path);
}

inline const char* path_name(md5_lanes_path path) {
  switch (path) {
    case md5_lanes_path::avx2:
      return "avx2";
    case md5_lanes_path::avx512:
      return "avx512";
    case md5_lanes_path::wasm:
      return "wasm";
    case md5_lanes_path::portable:
      break;
  }
  return "portable";
}

inline void PrintTo(md5_lanes_path path, std::ostream* out) {
  *out << path_name(path);
}

}  // namespace pmd5

namespace pmd5::test {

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

// The same for the many-text engine's lane paths.
class on_every_lanes_path : public testing::TestWithParam<md5_lanes_path> {
 protected:
  void SetUp() override {
    if (!md5_lanes_path_supported(GetParam())) {
      GTEST_SKIP() << "this build or CPU cannot run the path";
    }
    md5_select_lanes_path(GetParam());
  }
};

template <class path>
std::string param_name(const testing::TestParamInfo<path>& info) {
  return path_name(info.param);
}

#define PMD5_ON_EVERY_PATH(suite)                                          \
  INSTANTIATE_TEST_SUITE_P(                                                \
      Paths, suite, testing::Values(md5_path::portable, md5_path::avx512), \
      param_name<md5_path>)

#define PMD5_ON_EVERY_LANES_PATH(suite)                               \
  INSTANTIATE_TEST_SUITE_P(                                           \
      Paths, suite,                                                   \
      testing::Values(md5_lanes_path::portable, md5_lanes_path::avx2, \
                      md5_lanes_path::avx512),                        \
      param_name<md5_lanes_path>)

}  // namespace pmd5::test
