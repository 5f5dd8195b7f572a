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

// The exit statuses listed here are the values of batch_status, and the range of N is the one
// parse_buckets accepts, so each must change together with its code.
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
    "      --buckets=N print each digest's bucket among N, a decimal number\n"
    "                  from 0 to N-1, instead of the digest; N is 1 to\n"
    "                  9223372036854775807\n"
    "      --help      print this help and exit\n"
    "      --version   print the version and exit\n"
    "\n"
    "PARAMETER is read as pmd5 reads it; put -- before one that starts with\n"
    "a minus sign.\n"
    "\n"
    "Exit status: 0 all lines written, 1 usage error, 2 PARAMETER holds no\n"
    "hexadecimal number, 3 output could not be written, 4 an input could not\n"
    "be opened or read (the others are still digested).\n";

// Prints message and detail with nothing between them, so a message that takes a detail ends with
// its own space.
int usage_error(const char* message, const char* detail) {
  static_cast<void>(std::fprintf(
      stderr, "pmd5-batch: %s%s (try 'pmd5-batch --help')\n", message, detail));
  return pmd5::batch_usage;
}

// Reads a count of buckets: decimal digits only, 1 to 2^63 - 1, the range
// every world that buckets can hold.
bool parse_buckets(const char* text, std::uint64_t& buckets) {
  constexpr std::uint64_t most = INT64_MAX;
  std::uint64_t value = 0;
  const char* digit = text;
  for (; *digit >= '0' && *digit <= '9'; ++digit) {
    const auto next = static_cast<std::uint64_t>(*digit - '0');
    // Tests value * 10 + next <= most without computing a product that could overflow. With value
    // 922337203685477580, a 7 passes, as (most - 7) / 10 is that same number, while for an 8 it is
    // one less and the text is refused.
    if (value > (most - next) / 10) {
      return false;
    }
    value = value * 10 + next;
  }
  // Refuses an empty text, trailing characters as in 12k, and zero, which in batch_options means
  // printing digests instead of buckets. Leading zeros pass, so 007 is 7.
  if (digit == text || *digit != '\0' || value == 0) {
    return false;
  }
  buckets = value;
  return true;
}

// Flushes at once, since fputs may only fill a buffer: a failed write would otherwise show up at
// exit, after the status had been chosen.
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
  // Starting at 256 keeps these apart from the short options' characters, as getopt_long returns
  // both kinds through one int.
  enum : int { help_option = 256, version_option, buckets_option };
  const option long_options[] = {
      {"zero", no_argument, nullptr, 'z'},
      {"jobs", required_argument, nullptr, 'j'},
      {"buckets", required_argument, nullptr, buckets_option},
      {"help", no_argument, nullptr, help_option},
      {"version", no_argument, nullptr, version_option},
      {nullptr, 0, nullptr, 0},
  };
  // Unless options change them: newline-ended records, one thread per CPU, and digests rather than
  // buckets. The parameter's 0 is replaced by parse_parameter before run_batch is called.
  pmd5::batch_options options{'\n', 0, 0, 0};
  // Options come before PARAMETER ("+"), and errors are reported here.
  opterr = 0;
  for (;;) {
    // Kept because getopt_long moves optind past a word it has finished, and the message for an
    // unknown long option needs that word.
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
      case buckets_option:
        if (!parse_buckets(optarg, options.buckets)) {
          return usage_error(
              "--buckets needs a number of buckets from 1 to "
              "9223372036854775807: ",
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
      // Options j and buckets_option are known, so finding either in optopt here means its
      // argument is missing. For a long name that getopt_long does not know, optopt is 0, hence
      // the whole word is shown; for -zq it is q, and the message names -q.
      default: {
        if (optopt == 'j') {
          return usage_error("-j needs a number of threads", "");
        }
        if (optopt == buckets_option) {
          return usage_error("--buckets needs a number of buckets", "");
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
  // With the arguments -z ff, argc is 3 and optind 2, so first_file is 3 and standard input is
  // read. With ff a b, argc is 4 and first_file 2, so two names are passed.
  const bool no_files = first_file >= argc;
  return pmd5::run_batch(
      options, no_files ? standard_input : argv + first_file,
      no_files ? 1 : static_cast<std::size_t>(argc - first_file));
}
