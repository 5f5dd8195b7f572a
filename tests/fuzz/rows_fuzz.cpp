// Reads fuzzed input as a row of typed values. The streamed row digest must
// equal the digest of the encoding built value by value, and the encoding
// must read back as the values it came from, which shows no two rows share
// one. The row's digests fingerprint alike in any order.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <pmd5/md5_many.h>
#include <pmd5/rows.h>

namespace {

struct input {
  const std::uint8_t* data;
  std::size_t size;

  std::uint64_t word() {
    std::uint64_t value = 0;
    const std::size_t taken = size < 8 ? size : 8;
    std::memcpy(&value, data, taken);
    data += taken;
    size -= taken;
    return value;
  }
  std::size_t length() { return size == 0 ? 0 : (--size, *data++ % 200); }
};

std::uint64_t read_be64(const unsigned char* bytes) {
  std::uint64_t word = 0;
  for (int i = 0; i < 8; ++i) {
    word = word << 8 | bytes[i];
  }
  return word;
}

// What a value should read back as: its tag and its 64-bit body, or for
// text and bytes its length.
struct expected_value {
  unsigned char tag;
  std::uint64_t body;
};

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// The value a double reads back as.
expected_value expected_double(double value) {
  const bool integral =
      value >= -0x1p63 && value < 0x1p63 &&
      value == static_cast<double>(static_cast<std::int64_t>(value));
  if (integral) {
    return {1, static_cast<std::uint64_t>(static_cast<std::int64_t>(value))};
  }
  return {2, value != value ? std::uint64_t{0x7FF8} << 48
                            : std::bit_cast<std::uint64_t>(value)};
}

// A row built both ways from the input: streamed, and as one encoding.
struct built_row {
  std::vector<unsigned char> encoding;
  std::vector<expected_value> values;
  unsigned char streamed[16];
};

built_row build_row(input& in, std::uint32_t parameter) {
  built_row built{};
  pmd5::row_context row{};
  pmd5::row_init(row, parameter);
  unsigned char header[pmd5::row_header_max];
  while (in.size > 0) {
    const std::uint8_t kind = *in.data % 5;
    ++in.data;
    --in.size;
    std::size_t written = 0;
    std::size_t taken = 0;
    if (kind == 0) {
      written = pmd5::encode_null(header);
      pmd5::row_null(row);
      built.values.push_back({0, 0});
    } else if (kind == 1) {
      const auto value = static_cast<std::int64_t>(in.word());
      written = pmd5::encode_int64(header, value);
      pmd5::row_int64(row, value);
      built.values.push_back({1, static_cast<std::uint64_t>(value)});
    } else if (kind == 2) {
      const auto value = std::bit_cast<double>(in.word());
      written = pmd5::encode_double(header, value);
      pmd5::row_double(row, value);
      built.values.push_back(expected_double(value));
    } else {
      const std::size_t length = in.length();
      taken = length < in.size ? length : in.size;
      written = kind == 3 ? pmd5::encode_text_header(header, taken)
                          : pmd5::encode_bytes_header(header, taken);
      (kind == 3 ? pmd5::row_text : pmd5::row_bytes)(row, in.data, taken);
      built.values.push_back({kind, taken});
    }
    built.encoding.insert(built.encoding.end(), header, header + written);
    built.encoding.insert(built.encoding.end(), in.data, in.data + taken);
    in.data += taken;
    in.size -= taken;
  }
  pmd5::row_final(row, built.streamed);
  return built;
}

std::uint64_t read_leb128(const std::vector<unsigned char>& bytes,
                          std::size_t& at) {
  std::uint64_t value = 0;
  int shift = 0;
  unsigned char byte = 0;
  do {
    check(at < bytes.size() && shift < 64);
    byte = bytes[at++];
    value |= std::uint64_t{byte & 0x7FU} << shift;
    shift += 7;
  } while ((byte & 0x80) != 0);
  check(byte != 0 || shift == 7);  // the shortest form
  return value;
}

void check_reads_back(const built_row& built) {
  const std::vector<unsigned char>& encoding = built.encoding;
  std::size_t at = 0;
  for (const expected_value& value : built.values) {
    check(at < encoding.size() && encoding[at] == value.tag);
    ++at;
    if (value.tag == 1 || value.tag == 2) {
      check(at + 8 <= encoding.size() &&
            read_be64(&encoding[at]) == value.body);
      at += 8;
    } else if (value.tag != 0) {
      check(read_leb128(encoding, at) == value.body);
      at += value.body;
    }
  }
  check(at == encoding.size());
}

// The encoding's prefixes as rows of their own: a fingerprint of their
// digests is the same summed at once and one by one backwards.
void check_fingerprints(const std::vector<unsigned char>& encoding,
                        std::uint32_t parameter) {
  std::vector<unsigned char> digests;
  for (std::size_t end = 0; end <= encoding.size(); end += 7) {
    unsigned char digest[16];
    pmd5::md5_digest(encoding.data(), end, parameter, digest);
    digests.insert(digests.end(), digest, digest + 16);
  }
  const std::size_t count = digests.size() / 16;
  unsigned char forwards[16] = {};
  pmd5::fingerprint_sum(forwards, digests.data(), count);
  unsigned char backwards[16] = {};
  for (std::size_t i = count; i-- > 0;) {
    pmd5::fingerprint_add(backwards, &digests[16 * i]);
  }
  check(std::memcmp(forwards, backwards, 16) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  input in{data, size};
  const auto parameter = static_cast<std::uint32_t>(in.word());
  const built_row built = build_row(in, parameter);
  unsigned char whole[16];
  pmd5::md5_digest(built.encoding.data(), built.encoding.size(), parameter,
                   whole);
  check(std::memcmp(built.streamed, whole, 16) == 0);
  check_reads_back(built);
  check_fingerprints(built.encoding, parameter);
  return 0;
}
