// Reads fuzzed bytes as one line of a list that pmd5sum --check reads: no
// crash and no read outside the line, whatever the bytes; and every line
// read as an entry, printed again as pmd5sum prints digest lines, reads
// back as the same entry.
//
// Input: byte 0 picks the parameter of untagged lines (its value) and
// whether the lines before marked their mode (modulo 3: unknown, marked,
// unmarked); the rest is the line, without its newline.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "sum/lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::uint32_t parameter = data[0] * 0x01010101U;
  auto marks = static_cast<pmd5::mode_marks>(data[0] % 3);
  const std::string_view line(reinterpret_cast<const char*>(data + 1),
                              size - 1);
  pmd5::check_entry entry;
  if (pmd5::read_check_line(line, parameter, marks, entry) !=
      pmd5::check_line_kind::entry) {
    return 0;
  }
  if (entry.name.find('\0') != std::string::npos ||
      (!entry.tagged && entry.name.empty())) {
    std::abort();
  }
  std::string printed;
  pmd5::append_digest_line(printed, entry.digest, entry.parameter, entry.name,
                           {entry.tagged, false, false});
  if (printed.back() != '\n' || printed.find('\n') != printed.size() - 1) {
    std::abort();
  }
  printed.pop_back();
  // Printed untagged lines mark their mode, so a reader that has seen
  // unmarked lines reads them otherwise; a fresh one decides anew.
  pmd5::mode_marks fresh = pmd5::mode_marks::unknown;
  pmd5::check_entry again;
  if (pmd5::read_check_line(printed, parameter, fresh, again) !=
          pmd5::check_line_kind::entry ||
      again.tagged != entry.tagged || again.parameter != entry.parameter ||
      again.name != entry.name ||
      std::memcmp(again.digest, entry.digest, sizeof entry.digest) != 0) {
    std::abort();
  }
  return 0;
}
