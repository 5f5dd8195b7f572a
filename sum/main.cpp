// pmd5sum [OPTION]... [FILE]...: md5sum's interface with a parameter. With
// parameter 0 it prints and checks what md5sum does, byte for byte.
#include <getopt.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include <pmd5/pmd5.h>

#include "common/io.h"
#include "common/parameter.h"
#include "common/threads.h"
#include "sum/names.h"
#include "sum/sum.h"

namespace {

constexpr const char* usage_text =
    "Usage: %s [OPTION]... [FILE]...\n"
    "Print or check parameterised MD5 (128-bit) digests: MD5 (RFC 1321) with\n"
    "its chaining words offset by a 32-bit parameter; with parameter 0, plain\n"
    "MD5, as md5sum prints and checks it.\n"
    "\n"
    "With no FILE, or when FILE is -, read standard input.\n"
    "  -b, --binary          read in binary mode\n"
    "  -c, --check           read digests from the FILEs and check them\n"
    "      --tag             create a BSD-style checksum: MD5 (FILE) = "
    "DIGEST,\n"
    "                          or PMD5-xxxxxxxx (FILE) = DIGEST for parameter\n"
    "                          xxxxxxxx other than 0\n"
    "  -t, --text            read in text mode (default)\n"
    "  -z, --zero            end each output line with NUL, not newline,\n"
    "                          and disable file name escaping\n"
    "  -p, --parameter=HEX   the parameter, in hexadecimal as pmd5 reads it\n"
    "                          (default 0)\n"
    "  -j, --jobs=N          digest on N threads, 1 to 64 (default: the CPUs\n"
    "                          available)\n"
    "\n"
    "The following five options are useful only when verifying checksums:\n"
    "      --ignore-missing  don't fail or report status for missing files\n"
    "      --quiet           don't print OK for each successfully verified "
    "file\n"
    "      --status          don't output anything, status code shows success\n"
    "      --strict          exit non-zero for improperly formatted checksum "
    "lines\n"
    "  -w, --warn            warn about improperly formatted checksum lines\n"
    "\n"
    "      --help        display this help and exit\n"
    "      --version     output version information and exit\n"
    "\n"
    "When checking, a tagged line names its own parameter (MD5 is 0,\n"
    "PMD5-xxxxxxxx is xxxxxxxx); other lines are checked under -p.\n"
    "There is no difference between binary mode and text mode.\n"
    "\n"
    "Exit status: 0 when all went well, 1 otherwise.\n";

int usage_error(const char* program) {
  static_cast<void>(
      std::fprintf(stderr, "Try '%s --help' for more information.\n", program));
  return 1;
}

int usage_error(const char* program, const std::string& message) {
  static_cast<void>(std::fprintf(stderr, "%s: %s\n", program, message.c_str()));
  return usage_error(program);
}

// Writes --help or --version text to standard output; a failed write is
// reported, with status 1.
int print(const char* program, const std::string& text) {
  if (!pmd5::write_all(STDOUT_FILENO, text.data(), text.size())) {
    static_cast<void>(std::fprintf(stderr, "%s: write error\n", program));
    return 1;
  }
  return 0;
}

// The options that only --check uses, in the order their misuse is named.
const char* misused_check_option(const pmd5::sum_options& o) {
  if (o.ignore_missing) {
    return "--ignore-missing";
  }
  switch (o.output) {
    case pmd5::check_output::status:
      return "--status";
    case pmd5::check_output::quiet:
      return "--quiet";
    case pmd5::check_output::warn:
      return "--warn";
    case pmd5::check_output::normal:
      break;
  }
  return o.strict ? "--strict" : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Names are quoted in messages as this locale prints them.
  static_cast<void>(std::setlocale(LC_CTYPE, ""));
  const char* program = argv[0] != nullptr ? argv[0] : "pmd5sum";

  enum : int {
    ignore_missing_option = 256,
    quiet_option,
    status_option,
    strict_option,
    tag_option,
    help_option,
    version_option,
  };
  const option long_options[] = {
      {"binary", no_argument, nullptr, 'b'},
      {"check", no_argument, nullptr, 'c'},
      {"ignore-missing", no_argument, nullptr, ignore_missing_option},
      {"quiet", no_argument, nullptr, quiet_option},
      {"status", no_argument, nullptr, status_option},
      {"strict", no_argument, nullptr, strict_option},
      {"tag", no_argument, nullptr, tag_option},
      {"text", no_argument, nullptr, 't'},
      {"warn", no_argument, nullptr, 'w'},
      {"zero", no_argument, nullptr, 'z'},
      {"parameter", required_argument, nullptr, 'p'},
      {"jobs", required_argument, nullptr, 'j'},
      {"help", no_argument, nullptr, help_option},
      {"version", no_argument, nullptr, version_option},
      {nullptr, 0, nullptr, 0},
  };
  pmd5::sum_options options{};
  options.program = program;
  // -b and -t, the last of them; --tag clears them, and then only a later
  // -t clashes with it.
  enum class mode_option { none, binary, text } mode = mode_option::none;
  for (;;) {
    const int choice =
        getopt_long(argc, argv, "bctwzp:j:", long_options, nullptr);
    if (choice == -1) {
      break;
    }
    switch (choice) {
      case 'b':
        mode = mode_option::binary;
        break;
      case 't':
        mode = mode_option::text;
        break;
      case 'c':
        options.check = true;
        break;
      case ignore_missing_option:
        options.ignore_missing = true;
        break;
      case quiet_option:
        options.output = pmd5::check_output::quiet;
        break;
      case status_option:
        options.output = pmd5::check_output::status;
        break;
      case 'w':
        options.output = pmd5::check_output::warn;
        break;
      case strict_option:
        options.strict = true;
        break;
      case tag_option:
        options.tag = true;
        mode = mode_option::none;
        break;
      case 'z':
        options.zero = true;
        break;
      case 'p':
        if (!pmd5::parse_parameter(optarg, options.parameter)) {
          return usage_error(program,
                             "invalid parameter (no hexadecimal "
                             "number): " +
                                 pmd5::quote_name(optarg));
        }
        break;
      case 'j':
        if (!pmd5::parse_jobs(optarg, options.jobs)) {
          return usage_error(program, "invalid number of jobs (1 to 64): " +
                                          pmd5::quote_name(optarg));
        }
        break;
      case help_option: {
        std::string text(std::strlen(usage_text) + std::strlen(program), '\0');
        text.resize(static_cast<std::size_t>(
            std::snprintf(text.data(), text.size() + 1, usage_text, program)));
        return print(program, text);
      }
      case version_option:
        // The paths this CPU runs, so that a bug report can name them.
        return print(program,
                     std::string("pmd5sum " PMD5_VERSION "\nengine: ") +
                         pmd5_engine() + "\n");
      default:
        return usage_error(program);
    }
  }
  options.binary = mode == mode_option::binary;

  if (options.tag && mode == mode_option::text) {
    return usage_error(program, "--tag does not support --text mode");
  }
  if (options.check && options.zero) {
    return usage_error(
        program, "the --zero option is not supported when verifying checksums");
  }
  if (options.check && options.tag) {
    return usage_error(
        program, "the --tag option is meaningless when verifying checksums");
  }
  if (options.check && mode != mode_option::none) {
    return usage_error(program,
                       "the --binary and --text options are meaningless when "
                       "verifying checksums");
  }
  const char* misused = options.check ? nullptr : misused_check_option(options);
  if (misused != nullptr) {
    return usage_error(program, std::string("the ") + misused +
                                    " option is meaningful only when "
                                    "verifying checksums");
  }

  static const char* const standard_input[] = {"-"};
  const bool no_files = optind >= argc;
  return pmd5::run_sum(options, no_files ? standard_input : argv + optind,
                       no_files ? 1 : static_cast<std::size_t>(argc - optind));
}
