#pragma once

#include <cstdint>
#include <iterator>

#include "digest/md5_internal.h"

namespace pmd5::fuzz {

// Selects the lane path that an input's choice byte names, so that one
// corpus drives every path; false where this CPU lacks it.
inline bool select_lanes_path(std::uint8_t choice) {
  constexpr md5_lanes_path paths[] = {
      md5_lanes_path::portable, md5_lanes_path::avx2, md5_lanes_path::avx512,
      md5_lanes_path::neon};
  const md5_lanes_path path = paths[choice % std::size(paths)];
  if (!md5_lanes_path_supported(path)) {
    return false;
  }
  md5_select_lanes_path(path);
  return true;
}

}  // namespace pmd5::fuzz
