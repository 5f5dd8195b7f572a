// Runs the tool as a process and checks what it prints and how it exits.
// Options after the test framework's own:
//   --tool=PATH        the program to run (default: the one built alongside)
//   --wrapper=COMMAND  a command line to run it under, such as a memory
//                      checker or an emulator; split at spaces
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "golden.h"
#include "process.h"

namespace pmd5::test {
namespace {

const char* tool_path = PMD5_TOOL_PATH;
std::vector<std::string> wrapper;

outcome run_tool(const std::vector<std::string>& args,
                 const char* stdout_path = nullptr) {
  std::vector<std::string> command = wrapper;
  command.emplace_back(tool_path);
  command.insert(command.end(), args.begin(), args.end());
  return run_process(command, "/dev/null", stdout_path);
}

constexpr const char* hello_1f = "c7d95aae045c9c7a402bc30592320e71\n";

struct cli_case {
  std::vector<std::string> args;
  std::string out;
  int status;
};

TEST(Cli, ArgumentsToOutputAndStatus) {
  const std::vector<cli_case> cases = {
      {{}, "", 1},
      {{"hello"}, "", 1},
      {{"hello", "1f"}, hello_1f, 0},
      {{"hello", "1F"}, hello_1f, 0},
      {{"hello", "0x1f"}, hello_1f, 0},
      {{"hello", "0X1F"}, hello_1f, 0},
      {{"hello", " 1f"}, hello_1f, 0},
      {{"hello", "+1f"}, hello_1f, 0},
      {{"hello", "1fzz"}, hello_1f, 0},
      {{"hello", "1f", "ignored", "too"}, hello_1f, 0},
      {{"hello", "0"}, "5d41402abc4b2a76b9719d911017c592\n", 0},
      {{"", "1"}, "92675b775c70c1cca869322ace09ec68\n", 0},
      {{"abc", "-1"}, "018044b0a736c89984c402ffe15ed49f\n", 0},
      {{"abc", "1ffffffff"}, "018044b0a736c89984c402ffe15ed49f\n", 0},
      {{"abc", "0x"}, "900150983cd24fb0d6963f7d28e17f72\n", 0},
      // The tool expands no patterns: an asterisk is one byte of text.
      {{"*", "0"}, "3389dae361af79b04c9c8e7057f60cc6\n", 0},
      {{"caf\xc3\xa9 \xff\x80", "0"}, "9dd010b2f0673958edd7d406e444af55\n", 0},
      {{std::string(55, 'x'), "0"}, "04364420e25c512fd958a70738aa8f72\n", 0},
      {{std::string(56, 'x'), "0"}, "668a72d5ba17f08e62dabcafad6db14b\n", 0},
      {{std::string(64, 'x'), "0"}, "c1bb4f81d892b2d57947682aeb252456\n", 0},
      // The longest single argument that Linux passes to a program.
      {{std::string(131071, 'a'), "0"},
       "95ab09fd1f3a9f122b358a9592d71cb4\n",
       0},
      {{"hello", ""}, "", 2},
      {{"hello", " "}, "", 2},
      {{"hello", "zz"}, "", 2},
      {{"hello", "x1"}, "", 2},
      {{"hello", "-"}, "", 2},
      {{"", ""}, "", 2},
  };
  for (const cli_case& c : cases) {
    std::ostringstream label;
    for (const std::string& arg : c.args) {
      label << " '" << arg.substr(0, 40) << (arg.size() > 40 ? "...'" : "'");
    }
    SCOPED_TRACE("pmd5" + label.str());
    const outcome result = run_tool(c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
  }
}

TEST(Cli, GoldenTable) {
  for (const golden_case& golden : golden_cases) {
    char parameter[16];
    static_cast<void>(
        std::snprintf(parameter, sizeof parameter, "%x", golden.parameter));
    const outcome result = run_tool({golden.text, parameter});
    EXPECT_EQ(result.out, std::string(golden.digest) + "\n") << golden.text;
    EXPECT_EQ(result.status, 0);
  }
}

TEST(Cli, UnwritableOutputIsAFailure) {
  const outcome result = run_tool({"hello", "1f"}, "/dev/full");
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace pmd5::test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!pmd5::test::read_tool_options(argc, argv, pmd5::test::tool_path,
                                     pmd5::test::wrapper)) {
    return 2;
  }
  return RUN_ALL_TESTS();
}
