// pmd5 TEXT PARAMETER: prints the digest of TEXT under the hexadecimal
// PARAMETER as one line. Failures are reported by exit status alone.
#include <cstdint>
#include <cstdio>

#include <pmd5/hex_digest.h>

#include "common/parameter.h"

namespace {

enum exit_status : int {
  exit_success = 0,
  exit_missing_argument = 1,
  exit_bad_parameter = 2,
  exit_write_failed = 3,
};

// A buffer of our own keeps stdio from allocating one on the heap.
char output_buffer[64];

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    return exit_missing_argument;
  }
  std::uint32_t parameter = 0;
  if (!pmd5::parse_parameter(argv[2], parameter)) {
    return exit_bad_parameter;
  }
  const char* digest = pmd5::hex_digest(argv[1], parameter);

  // Should this fail, stdio falls back on a buffer of its own.
  static_cast<void>(
      std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer));
  // A line that never reached its destination must not look like success,
  // so the flush is checked here rather than left to exit.
  if (std::fputs(digest, stdout) == EOF || std::fputc('\n', stdout) == EOF ||
      std::fflush(stdout) == EOF) {
    return exit_write_failed;
  }
  return exit_success;
}
