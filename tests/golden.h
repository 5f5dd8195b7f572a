// Known answers shared by the digest and the command-line tests.
#pragma once

#include <cstdint>

namespace pmd5::test {

struct golden_case {
  const char* text;
  std::uint32_t parameter;
  const char* digest;
};

// RFC 1321, appendix A.5, under parameter 0, then answers computed by an
// independent implementation for other parameters.
inline constexpr golden_case golden_cases[] = {
    {"", 0, "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", 0, "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", 0, "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", 0, "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", 0, "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 0,
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890"
     "1234567890",
     0, "57edf4a22be3c955ac49da2e2107b67a"},
    {"hello", 0x1f, "c7d95aae045c9c7a402bc30592320e71"},
    {"", 0x1, "92675b775c70c1cca869322ace09ec68"},
    {"abc", 0xffffffff, "018044b0a736c89984c402ffe15ed49f"},
    {"hello", 0x1, "54d34d3b5bf164b3759cd74eda3add1e"},
};

}  // namespace pmd5::test
