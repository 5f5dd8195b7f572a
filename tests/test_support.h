#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <pmd5/md5.h>

namespace pmd5::test {

// Bytes from a generator with a fixed seed, so that a failure repeats.
inline std::vector<unsigned char> random_bytes(std::size_t size,
                                               unsigned seed) {
  std::mt19937 random(seed);
  std::vector<unsigned char> bytes(size);
  for (unsigned char& byte : bytes) {
    byte = static_cast<unsigned char>(random());
  }
  return bytes;
}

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

}  // namespace pmd5::test
