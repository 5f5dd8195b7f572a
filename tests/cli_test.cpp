// Runs the tool as a process and checks what it prints and how it exits.
// Options after the test framework's own:
//   --tool=PATH        the program to run (default: the one built alongside)
//   --wrapper=COMMAND  a command line to run it under, such as a memory
//                      checker or an emulator; split at spaces
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "golden.h"

namespace pmd5::test {
namespace {

const char* tool_path = PMD5_TOOL_PATH;
std::vector<std::string> wrapper;

struct outcome {
  std::string out;
  std::string err;
  int status = -1;
};

std::string read_all(int fd) {
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

// Runs the tool with args; its standard output goes to stdout_path when one
// is given, else to a pipe that is read back.
outcome run_tool(const std::vector<std::string>& args,
                 const char* stdout_path = nullptr) {
  std::vector<std::string> command = wrapper;
  command.emplace_back(tool_path);
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (std::string& word : command) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_path != nullptr) {
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path, O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }

  pid_t pid = 0;
  const int spawned =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  outcome result;
  result.out = read_all(out_pipe[0]);
  result.err = read_all(err_pipe[0]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return result;
  }
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                         : 128 + WTERMSIG(wait_status);
  return result;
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
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option.rfind("--tool=", 0) == 0) {
      pmd5::test::tool_path = argv[i] + 7;
    } else if (option.rfind("--wrapper=", 0) == 0) {
      std::istringstream words(option.substr(10));
      for (std::string word; words >> word;) {
        pmd5::test::wrapper.push_back(word);
      }
    } else {
      static_cast<void>(std::fprintf(stderr, "unknown option %s\n", argv[i]));
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
