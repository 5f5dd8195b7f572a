// pmd5-batch [OPTION]... [--] PARAMETER [FILE]...: prints the digest of every
// record of the inputs under the hexadecimal PARAMETER, one line each, in
// input order.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <pmd5/pmd5.h>

#include "batch/jobs.h"
#include "common/parameter.h"
#include "common/threads.h"

namespace {

constexpr const char* usage_text =
    "Usage: pmd5-batch [OPTION]... [--] PARAMETER [FILE]...\n"
    "Print the digest of every record of the FILEs under the hexadecimal\n"
    "PARAMETER, one line of 32 hex digits each, in input order: for a record\n"
    "without NUL bytes, the line that 'pmd5 RECORD PARAMETER' prints.\n"
    "With no FILE, or when FILE is -, read standard input.\n"
    "\n"
    "Records are the lines of each file, without their newline; a file's\n"
    "last line counts without one too.\n"
    "\n"
    "  -z, --zero      records end with NUL instead of newline\n"
    "  -j, --jobs=N    digest on N threads (default: the CPUs available)\n"
    "      --help      print this help and exit\n"
    "      --version   print the version and exit\n"
    "\n"
    "PARAMETER is read as pmd5 reads it; put -- before one that starts with\n"
    "a minus sign.\n"
    "\n"
    "Exit status: 0 all lines written, 1 usage error, 2 PARAMETER holds no\n"
    "hexadecimal number, 3 output could not be written, 4 an input could not\n"
    "be opened or read (the others are still digested).\n";

int usage_error(const char* message, const char* detail) {
  static_cast<void>(std::fprintf(
      stderr, "pmd5-batch: %s%s (try 'pmd5-batch --help')\n", message, detail));
  return pmd5::batch_usage;
}

int print(const char* text) {
  if (std::fputs(text, stdout) == EOF || std::fflush(stdout) == EOF) {
    static_cast<void>(std::fprintf(stderr, "pmd5-batch: standard output: %s\n",
                                   std::strerror(errno)));
    return pmd5::batch_write_failed;
  }
  return pmd5::batch_success;
}

}  // namespace

int main(int argc, char** argv) {
  enum : int { help_option = 256, version_option };
  const option long_options[] = {
      {"zero", no_argument, nullptr, 'z'},
      {"jobs", required_argument, nullptr, 'j'},
      {"help", no_argument, nullptr, help_option},
      {"version", no_argument, nullptr, version_option},
      {nullptr, 0, nullptr, 0},
  };
  pmd5::batch_options options{'\n', 0, 0};
  // Options come before PARAMETER ("+"), and errors are reported here.
  opterr = 0;
  for (;;) {
    const int previous = optind;
    const int choice = getopt_long(argc, argv, "+zj:", long_options, nullptr);
    if (choice == -1) {
      break;
    }
    switch (choice) {
      case 'z':
        options.delimiter = '\0';
        break;
      case 'j':
        if (!pmd5::parse_jobs(optarg, options.jobs)) {
          return usage_error("-j needs a number of threads from 1 to 64: ",
                             optarg);
        }
        break;
      case help_option:
        return print(usage_text);
      case version_option: {
        // The paths this CPU runs, so that a bug report can name them.
        char text[128];
        static_cast<void>(std::snprintf(
            text, sizeof text, "pmd5-batch " PMD5_VERSION "\nengine: %s\n",
            pmd5_engine()));
        return print(text);
      }
      default: {
        if (optopt == 'j') {
          return usage_error("-j needs a number of threads", "");
        }
        // A short option is named alone, even among others in one word.
        char short_option[] = {'-', static_cast<char>(optopt), '\0'};
        return usage_error("unknown option ",
                           optopt != 0 ? short_option : argv[previous]);
      }
    }
  }
  if (optind >= argc) {
    return usage_error("missing PARAMETER", "");
  }
  const char* parameter_text = argv[optind];
  if (!pmd5::parse_parameter(parameter_text, options.parameter)) {
    static_cast<void>(std::fprintf(
        stderr, "pmd5-batch: PARAMETER holds no hexadecimal number: '%s'\n",
        parameter_text));
    return pmd5::batch_bad_parameter;
  }

  static const char* const standard_input[] = {"-"};
  const int first_file = optind + 1;
  const bool no_files = first_file >= argc;
  return pmd5::run_batch(
      options, no_files ? standard_input : argv + first_file,
      no_files ? 1 : static_cast<std::size_t>(argc - first_file));
}
