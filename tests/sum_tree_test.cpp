// Runs pmd5sum on folders as a process: -r beside `find | sort | xargs
// md5sum`, symbolic links, an unreadable folder, --exclude, --files-from,
// --audit against lists md5sum wrote, the tree digest beside its shell
// pipeline, --progress and bad input. Options after the test framework's
// own are those of process.h; --md5sum=PATH names the md5sum to compare
// with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <pmd5/md5_many.h>
#include <pmd5/sum_lists.h>

#include "process.h"
#include "test_support.h"

namespace pmd5::test {
namespace {

const char* tool_path = PMD5SUM_PATH;
const char* md5sum_path = "/usr/bin/md5sum";
std::vector<std::string> wrapper;

// Runs argv after `cd folder`, standard input from stdin_path, in the C
// locale.
outcome run_in(const std::string& folder, const std::vector<std::string>& argv,
               const std::string& stdin_path = "/dev/null") {
  std::vector<std::string> command = {
      "/bin/sh", "-c",
      R"(cd "$0" && exec <")" + stdin_path + R"(" && LC_ALL=C exec "$@")",
      folder};
  command.insert(command.end(), argv.begin(), argv.end());
  return run_process(command);
}

outcome run_sum(const std::string& folder, const std::vector<std::string>& args,
                const std::string& stdin_path = "/dev/null") {
  std::vector<std::string> program = wrapper;
  program.emplace_back(tool_path);
  program.insert(program.end(), args.begin(), args.end());
  return run_in(folder, program, stdin_path);
}

// What `find ARG -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum`
// prints, run in folder; with follow, find -L.
outcome find_and_md5sum(const std::string& folder, const std::string& arg,
                        bool follow = false) {
  return run_in(folder,
                {"/bin/sh", "-c",
                 std::string("find ") + (follow ? "-L " : "") +
                     "\"$1\" -type f -print0 2>/dev/null | LC_ALL=C sort -z | "
                     "xargs -0 -r \"$0\"",
                 md5sum_path, arg});
}

std::string errors_of(const outcome& result) {
  return replaced(result.err, tool_path, "PROG");
}

std::string md5_hex_line(const std::string& bytes, const std::string& name) {
  return md5_hex(bytes) + "  " + name + "\n";
}

// Expects the output, the messages (with the program as PROG) and the
// status.
void expect_outcome(const outcome& result, const std::string& out,
                    const std::string& err, int status) {
  EXPECT_EQ(result.out, out);
  EXPECT_EQ(errors_of(result), err);
  EXPECT_EQ(result.status, status);
}

bool have_md5sum() { return access(md5sum_path, X_OK) == 0; }

#define REQUIRE_MD5SUM()                                           \
  if (!have_md5sum()) {                                            \
    GTEST_SKIP() << md5sum_path << " is not here to compare with"; \
  }

// Awkward names: ones that sort around '/', spaces, non-UTF-8 bytes, a
// leading dash; with escapes, a newline and a backslash too.
std::vector<std::string> awkward_names(bool escapes) {
  std::vector<std::string> names = {"a-c",
                                    "a/b",
                                    "a/b c/d",
                                    "a.b",
                                    "a b",
                                    "-dash",
                                    "sp ace/x y",
                                    "bad\xc3utf8",
                                    "caf\xc3\xa9/\xff\xfe",
                                    "deep/er/and/deeper/file",
                                    "deep/er-x",
                                    "z",
                                    "Z",
                                    "empty",
                                    "#hash",
                                    "q'uote",
                                    "large",
                                    "large2"};
  if (escapes) {
    names.emplace_back("new\nline");
    names.emplace_back("back\\slash/f");
    names.emplace_back("cr\rname");
  }
  return names;
}

// Writes the files in a shuffled order, so that the folders list them in
// no sorted order; two are large enough to be read as streams.
void write_shuffled(const fixture_folder& f, const std::string& under,
                    std::vector<std::string> names, unsigned seed) {
  std::mt19937 random(seed);
  std::shuffle(names.begin(), names.end(), random);
  for (const std::string& name : names) {
    std::string bytes = name;
    if (name == "empty") {
      bytes.clear();
    } else if (name.starts_with("large")) {
      bytes.assign(300000 + name.size(), static_cast<char>(name.back()));
    }
    f.write(under + name, bytes);
  }
}

TEST(Sum, RecursionIsInPathOrderWhateverTheJobs) {
  REQUIRE_MD5SUM();
  const fixture_folder f;
  write_shuffled(f, "d/", awkward_names(true), 35);
  write_shuffled(f, "e/", {"y", "x/1", "x-1", "x.1"}, 7);
  for (const std::string arg : {"d", "d/", ".", "e"}) {
    const outcome expected = find_and_md5sum(f.path, arg);
    for (const std::string jobs : {"1", "3", "16"}) {
      SCOPED_TRACE(arg + " -j " += jobs);
      expect_outcome(run_sum(f.path, {"-r", "-j", jobs, arg}), expected.out, "",
                     0);
    }
  }
  // Several arguments keep their order; a file argument is digested.
  const std::string all = find_and_md5sum(f.path, "e").out +
                          run_in(f.path, {md5sum_path, "d/z"}).out +
                          find_and_md5sum(f.path, "d").out;
  expect_outcome(run_sum(f.path, {"-r", "e", "d/z", "d"}), all, "", 0);
  // Without -r a folder is what md5sum says it is.
  expect_outcome(run_sum(f.path, {"d"}), "", "PROG: d: Is a directory\n", 1);
}

TEST(Sum, SymbolicLinksAreFollowedOnlyWithL) {
  REQUIRE_MD5SUM();
  const fixture_folder f;
  f.write("d/file", "a file\n");
  f.write("d/sub/inner", "inner\n");
  f.write("outside/o", "outside\n");
  ASSERT_EQ(symlink("file", (f.path + "/d/to-file").c_str()), 0);
  ASSERT_EQ(symlink("../outside", (f.path + "/d/to-folder").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (f.path + "/d/dangling").c_str()), 0);
  const outcome plain = find_and_md5sum(f.path, "d");
  EXPECT_EQ(plain.out.find("to-"), std::string::npos);
  expect_outcome(run_sum(f.path, {"-r", "d"}), plain.out, "", 0);

  const outcome followed = find_and_md5sum(f.path, "d", true);
  EXPECT_TRUE(followed.out.find("d/to-file\n") != std::string::npos &&
              followed.out.find("d/to-folder/o\n") != std::string::npos);
  expect_outcome(run_sum(f.path, {"-r", "-L", "d"}), followed.out, "", 0);

  // A loop is reported once, skipped, and the walk goes on.
  ASSERT_EQ(symlink("..", (f.path + "/d/sub/up").c_str()), 0);
  expect_outcome(
      run_sum(f.path, {"-r", "-L", "--dereference", "d"}), followed.out,
      "PROG: d/sub/up: file system loop detected; not followed\n", 1);
}

// Runs the tool as nobody where the test runs as root, whom permissions
// would not stop.
std::vector<std::string> as_unprivileged() {
  if (geteuid() != 0) {
    return {};
  }
  for (const char* setpriv : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (access(setpriv, X_OK) == 0) {
      return {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
              "--"};
    }
  }
  return {"unavailable"};
}

TEST(Sum, UnreadableFolderIsReportedAndTheWalkGoesOn) {
  const fixture_folder f;
  f.write("d/a", "a\n");
  f.write("d/b/hidden", "hidden\n");
  f.write("d/c/seen", "seen\n");
  f.write("d/unreadable-file", "secret\n");
  ASSERT_EQ(chmod((f.path + "/d/b").c_str(), 0), 0);
  ASSERT_EQ(chmod((f.path + "/d/unreadable-file").c_str(), 0), 0);
  std::vector<std::string> program = as_unprivileged();
  if (program == std::vector<std::string>{"unavailable"}) {
    GTEST_SKIP() << "running as root, with no setpriv to drop privileges";
  }
  // The tool, and the files its wrapper names (--suppressions=FILE), run
  // from copies in the fixture, which the user nobody can read: the
  // project's folder may be closed to nobody, and a wrapper such as valgrind
  // opens the program it runs.
  const std::string copies = f.path + "/tool/";
  std::filesystem::create_directories(copies);
  const auto copy_for_nobody = [&](const std::string& path) {
    std::string copy = copies + std::filesystem::path(path).filename().string();
    std::filesystem::copy_file(path, copy);
    EXPECT_EQ(chmod(copy.c_str(), 0755), 0);
    return copy;
  };
  for (const std::string& word : wrapper) {
    const auto equals = word.find('=');
    const bool names_file =
        word.rfind("--", 0) == 0 && equals != std::string::npos &&
        std::filesystem::is_regular_file(word.substr(equals + 1));
    program.push_back(names_file ? word.substr(0, equals + 1) +
                                       copy_for_nobody(word.substr(equals + 1))
                                 : word);
  }
  const std::string tool_copy = copy_for_nobody(tool_path);
  program.emplace_back(tool_copy);
  for (const char* jobs : {"1", "8"}) {
    std::vector<std::string> command = program;
    command.insert(command.end(), {"-r", "-j", jobs, "d"});
    outcome result = run_in(f.path, command);
    result.err = replaced(result.err, tool_copy, tool_path);
    expect_outcome(
        result, md5_hex_line("a\n", "d/a") + md5_hex_line("seen\n", "d/c/seen"),
        "PROG: d/b: Permission denied\n"
        "PROG: d/unreadable-file: Permission denied\n",
        1);
  }
}

TEST(Sum, ExcludeSkipsPathsRelativeToTheFolder) {
  const fixture_folder f;
  for (const char* name : {"keep.c", "drop.o", "sub/keep.c", "sub/drop.o",
                           "build/x", "sub/build/y", "build.txt", "o/z"}) {
    f.write(std::string("d/") + name, name);
  }
  const outcome result = run_sum(
      f.path,
      {"-r", "--exclude", "*.o", "--exclude=build/", "--exclude", "o/*", "d"});
  // '*' does not match '/': *.o skips only the top folder's; build/ skips
  // only the folder at the top; o/* the files in o.
  EXPECT_EQ(result.out, md5_hex_line("build.txt", "d/build.txt") +
                            md5_hex_line("keep.c", "d/keep.c") +
                            md5_hex_line("sub/build/y", "d/sub/build/y") +
                            md5_hex_line("sub/drop.o", "d/sub/drop.o") +
                            md5_hex_line("sub/keep.c", "d/sub/keep.c"));
  const outcome deep =
      run_sum(f.path, {"-r", "--exclude", "*/*.o", "--exclude=*/build/", "d"});
  EXPECT_EQ(deep.out, md5_hex_line("build.txt", "d/build.txt") +
                          md5_hex_line("build/x", "d/build/x") +
                          md5_hex_line("drop.o", "d/drop.o") +
                          md5_hex_line("keep.c", "d/keep.c") +
                          md5_hex_line("o/z", "d/o/z") +
                          md5_hex_line("sub/keep.c", "d/sub/keep.c"));
}

// Lists of the names, one a line and NUL-separated, and what md5sum
// prints for them.
struct name_lists {
  std::string lines;
  std::string nul;
  std::string expected;
};

name_lists write_named_files(const fixture_folder& f) {
  const std::vector<std::string> names = {"a", "sp ace", "new\nline", "b\\s",
                                          "-dash"};
  name_lists lists;
  std::vector<std::string> md5sum_args = {md5sum_path, "--"};
  for (const std::string& name : names) {
    f.write(name, name + name);
    lists.nul.append(name).push_back('\0');
    md5sum_args.push_back(name);
  }
  f.write("names0", lists.nul);
  f.write("names", "a\nsp ace\nb\\s\n-dash\n");
  lists.expected = run_in(f.path, md5sum_args).out;
  return lists;
}

TEST(Sum, FilesFromReadsNamesAsMd5sumWouldTakeThem) {
  REQUIRE_MD5SUM();
  const fixture_folder f;
  const name_lists lists = write_named_files(f);
  expect_outcome(run_sum(f.path, {"--files-from", "names0", "--null"}),
                 lists.expected, "", 0);
  expect_outcome(run_sum(f.path, {"--null", "--files-from=-"}, "names0"),
                 lists.expected, "", 0);
  const std::string without_newline =
      replaced(lists.expected,
               "\\" + md5_hex("new\nlinenew\nline") + "  new\\nline\n", "");
  expect_outcome(run_sum(f.path, {"--files-from", "names", "-j2"}),
                 without_newline, "", 0);
}

TEST(Sum, FilesFromTakesFoldersOnlyWithR) {
  const fixture_folder f;
  f.write("a", "aa");
  f.write("sub/x", "x");
  f.write("withfolder", "a\nsub\n");
  expect_outcome(run_sum(f.path, {"--files-from", "withfolder"}),
                 md5_hex_line("aa", "a"), "PROG: sub: Is a directory\n", 1);
  expect_outcome(run_sum(f.path, {"-r", "--files-from", "withfolder"}),
                 md5_hex_line("aa", "a") + md5_hex_line("x", "sub/x"), "", 0);
  // Operands beside it, an empty name and a missing list are errors.
  EXPECT_EQ(run_sum(f.path, {"--files-from", "withfolder", "a"}).status, 1);
  f.write("hole", "a\n\na\n");
  expect_outcome(run_sum(f.path, {"--files-from", "hole"}),
                 md5_hex_line("aa", "a") + md5_hex_line("aa", "a"),
                 "PROG: hole:2: invalid zero-length file name\n", 1);
  expect_outcome(run_sum(f.path, {"--files-from", "nosuch"}), "",
                 "PROG: nosuch: No such file or directory\n", 1);
}

// A million names in far less memory than their list: they are read as
// they are claimed.
TEST(Sum, FilesFromKeepsMemoryBounded) {
  if (!wrapper.empty()) {
    GTEST_SKIP() << "memory is measured without a wrapper";
  }
  const fixture_folder f;
  f.write("a", "a");
  std::string names;
  constexpr std::size_t count = 300000;
  const std::string name = std::string(200, 'x');
  f.write(name, "x");
  for (std::size_t i = 0; i < count; ++i) {
    names += i % 2 == 0 ? "a\n" : name + "\n";
  }
  f.write("names", names);
  const outcome result = run_sum(f.path, {"--files-from", "names"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.size(),
            count / 2 * (34 + 2) + count / 2 * (34 + name.size() + 1));
  EXPECT_LT(result.peak_kib, 64 * 1024)
      << "names: " << names.size() / 1024 << " KiB";
}

struct audit_case {
  const char* label;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

void expect_cases(const fixture_folder& f,
                  const std::vector<audit_case>& cases) {
  for (const audit_case& c : cases) {
    SCOPED_TRACE(c.label);
    expect_outcome(run_sum(f.path, c.args), c.out, c.err, c.status);
  }
}

// Everything but the OK lines.
std::string without_ok(const std::string& lines) {
  std::string kept;
  std::istringstream split(lines);
  for (std::string line; std::getline(split, line);) {
    if (!line.ends_with(": OK")) {
      kept += line + "\n";
    }
  }
  return kept;
}

// Every outcome, a moved file among them, from each case of what changes.
void change_audited_tree(const fixture_folder& f) {
  f.write("d/changed", "after");
  std::filesystem::remove(f.path + "/d/gone");
  std::filesystem::rename(f.path + "/d/old/moved", f.path + "/d/new-home");
  std::filesystem::remove(f.path + "/d/moved-changed");
  f.write("d/mc-renamed", "mc and more");
  std::filesystem::rename(f.path + "/d/dup1", f.path + "/d/dup3");
  std::filesystem::rename(f.path + "/d/empty-old", f.path + "/d/empty-new");
  f.write("d/fresh", "fresh");
}

TEST(Sum, AuditReportsEveryOutcomeInPathOrder) {
  REQUIRE_MD5SUM();
  const fixture_folder f;
  for (const auto& [name, bytes] :
       std::vector<std::pair<std::string, std::string>>{{"same", "same"},
                                                        {"changed", "before"},
                                                        {"gone", "gone"},
                                                        {"old/moved", "moved"},
                                                        {"moved-changed", "mc"},
                                                        {"dup1", "dup"},
                                                        {"dup2", "dup"},
                                                        {"empty-old", ""},
                                                        {"sp ace", "space"},
                                                        {"new\nline", "nl"}}) {
    f.write("d/" + name, bytes);
  }
  // The list as GNU md5sum writes it, and as pmd5sum --tag does.
  const outcome listed = find_and_md5sum(f.path, "d");
  ASSERT_EQ(listed.status, 0);
  f.write("d.md5", listed.out);
  const outcome tagged = run_sum(f.path, {"-r", "--tag", "d"});
  f.write("d.tag", tagged.out);
  change_audited_tree(f);
  const std::string lines =
      "d/changed: FAILED\n"
      "d/dup1: MISSING\n"
      "d/dup2: OK\n"
      "d/dup3: NEW\n"
      "d/empty-new: NEW\n"
      "d/empty-old: MISSING\n"
      "d/fresh: NEW\n"
      "d/gone: MISSING\n"
      "d/mc-renamed: NEW\n"
      "d/moved-changed: MISSING\n"
      "\\d/new\\nline: OK\n"  // '\n' sorts before '-'
      "d/new-home: MOVED from d/old/moved\n"
      "d/same: OK\n"
      "d/sp ace: OK\n";
  const std::string summary =
      "PROG: WARNING: 1 computed checksum did NOT match\n"
      "PROG: WARNING: 4 listed files are missing\n"
      "PROG: WARNING: 4 files are new\n"
      "PROG: WARNING: 1 file was moved\n";
  const std::string quiet_lines = without_ok(lines);
  const std::vector<audit_case> cases = {
      {"md5sum's list", {"-r", "--audit", "d.md5", "d"}, lines, summary, 1},
      {"tagged list", {"--audit=d.tag", "-r", "-j1", "d"}, lines, summary, 1},
      {"quiet",
       {"-r", "--audit", "d.md5", "--quiet", "d"},
       quiet_lines,
       summary,
       1},
      {"status", {"-r", "--audit", "d.md5", "--status", "d"}, "", "", 1},
      {"unchanged part",
       {"-r", "--audit", "d.md5", "d/old"},
       "d/old/moved: MISSING\n",
       "PROG: WARNING: 9 listed files are outside the folders audited\n"
       "PROG: WARNING: 1 listed file is missing\n",
       1},
  };
  expect_cases(f, cases);
  // A tree that matches its list is all OK, with status 0.
  f.write("now.md5", run_sum(f.path, {"-r", "d"}).out);
  expect_outcome(run_sum(f.path, {"--audit", "now.md5", "-r", "--quiet", "d"}),
                 "", "", 0);
}

TEST(Sum, AuditOfBadListsIsReportedAsCheckWould) {
  const fixture_folder f;
  f.write("d/a", "a");
  const std::string a = md5_hex("a");
  f.write("bad.md5", "garbage\n" + a + "  d/a\nmore garbage\n");
  f.write("worse.md5", "garbage\n");
  const std::vector<audit_case> cases = {
      {"missing list",
       {"-r", "--audit", "nosuch.md5", "d"},
       "",
       "PROG: nosuch.md5: No such file or directory\n",
       1},
      {"improper lines",
       {"-r", "--audit", "bad.md5", "d"},
       "d/a: OK\n",
       "PROG: WARNING: 2 lines are improperly formatted\n",
       0},
      {"strict",
       {"-r", "--audit", "bad.md5", "--strict", "d"},
       "d/a: OK\n",
       "PROG: WARNING: 2 lines are improperly formatted\n",
       1},
      {"warn",
       {"-r", "--audit", "bad.md5", "-w", "d"},
       "d/a: OK\n",
       "PROG: bad.md5: 1: improperly formatted MD5 checksum line\n"
       "PROG: bad.md5: 3: improperly formatted MD5 checksum line\n"
       "PROG: WARNING: 2 lines are improperly formatted\n",
       0},
      {"no proper line",
       {"-r", "--audit", "worse.md5", "d"},
       "",
       "PROG: worse.md5: no properly formatted checksum lines found\n",
       1},
      {"no folder",
       {"--audit", "bad.md5"},
       "",
       "PROG: --audit needs the folders to audit\n"
       "Try 'PROG --help' for more information.\n",
       1},
  };
  expect_cases(f, cases);
}

// The documented pipeline: at parameter 0, on names without a newline or
// a backslash, the tree digest is md5sum's of md5sum's sorted list.
std::string pipeline_digest(const std::string& folder) {
  const outcome piped = run_in(
      folder,
      {"/bin/sh", "-c",
       R"(find . -type f -print0 | LC_ALL=C sort -z | xargs -0 "$0" | "$0")",
       md5sum_path});
  EXPECT_EQ(piped.status, 0) << piped.err;
  return piped.out.substr(0, 32);
}

std::string tree_line(const std::string& folder, const std::string& name,
                      const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"--tree"};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(name);
  const outcome result = run_sum(folder, args);
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

TEST(Sum, TreeDigestIsThatOfTheSortedList) {
  REQUIRE_MD5SUM();
  const fixture_folder f;
  write_shuffled(f, "d/", awkward_names(false), 3);
  const std::string d = f.path + "/d";
  EXPECT_EQ(tree_line(f.path, "d"),
            "PMD5-TREE-00000000 (d) = " + pipeline_digest(d) + "\n");
  EXPECT_EQ(tree_line(f.path, "d", {"-j1"}), tree_line(f.path, "d"));
  // Under a parameter, it is the digest of what `pmd5sum -r -p` prints.
  const outcome listed = run_sum(d, {"-r", "-p", "2a", "."});
  EXPECT_EQ(tree_line(f.path, "d", {"-p", "2a"}),
            "PMD5-TREE-0000002a (d) = " + md5_hex(listed.out, 0x2a) + "\n");
  // Names that need escapes are in it as that list escapes them.
  const fixture_folder g;
  write_shuffled(g, "d/", awkward_names(true), 4);
  const outcome escaped = run_sum(g.path + "/d", {"-r", "."});
  EXPECT_EQ(tree_line(g.path, "d"),
            "PMD5-TREE-00000000 (d) = " + md5_hex(escaped.out) + "\n");
  // --exclude leaves the files out of it, as out of the list.
  const outcome list_excluded = run_sum(d, {"-r", "--exclude", "a*", "."});
  EXPECT_EQ(tree_line(f.path, "d", {"--exclude", "a*"}),
            "PMD5-TREE-00000000 (d) = " + md5_hex(list_excluded.out) + "\n");
}

// The digest part of a tree line.
std::string tree_digest(const std::string& folder) {
  return tree_line(folder, "d").substr(25, 32);
}

TEST(Sum, TreeDigestChangesWithTheFilesOnly) {
  REQUIRE_MD5SUM();
  const fixture_folder f;
  write_shuffled(f, "d/", awkward_names(false), 5);
  const std::string d = f.path + "/d";
  // Each step's digest, after what it did.
  std::vector<std::string> steps = {tree_digest(f.path)};
  mkdir((d + "/empty-folder").c_str(), 0755);
  steps.push_back(tree_digest(f.path));
  run_in(d, {"touch", "-d", "2001-01-01", "z", "a-c"});
  chmod((d + "/z").c_str(), 0600);
  steps.push_back(tree_digest(f.path));
  f.write("d/z", "Z");
  steps.push_back(tree_digest(f.path));
  std::filesystem::rename(d + "/z", d + "/zz");
  steps.push_back(tree_digest(f.path));
  f.write("d/empty-folder/now-a-file", "");
  steps.push_back(tree_digest(f.path));
  // An empty folder, times and modes leave it; a byte, a rename and an
  // empty file change it.
  EXPECT_EQ(steps[1], steps[0]);
  EXPECT_EQ(steps[2], steps[0]);
  EXPECT_EQ(std::set<std::string>(steps.begin() + 2, steps.end()).size(), 4U);
  EXPECT_EQ(steps.back(), pipeline_digest(d));
}

TEST(Sum, CheckReadsTreeLines) {
  const fixture_folder f;
  write_shuffled(f, "d/", {"a", "b/c", "large"}, 1);
  write_shuffled(f, "e/", {"x"}, 1);
  const outcome lines = run_sum(f.path, {"--tree", "d", "-p", "7", "e"});
  ASSERT_EQ(lines.status, 0);
  f.write("trees", lines.out + md5_hex("x") + "  e/x\n");
  expect_outcome(run_sum(f.path, {"-c", "trees"}), "d: OK\ne: OK\ne/x: OK\n",
                 "", 0);
  f.write("d/b/c", "changed");
  std::filesystem::remove_all(f.path + "/e");
  expect_outcome(
      run_sum(f.path, {"-c", "trees"}),
      "d: FAILED\ne: FAILED open or read\ne/x: FAILED open or read\n",
      "PROG: e: No such file or directory\n"
      "PROG: e/x: No such file or directory\n"
      "PROG: WARNING: 2 listed files could not be read\n"
      "PROG: WARNING: 1 computed checksum did NOT match\n",
      1);
}

// Files of every size around the lanes' and streams' edges; their sizes'
// sum.
std::size_t write_progress_files(const fixture_folder& f) {
  std::size_t total = 0;
  for (const std::size_t size :
       std::vector<std::size_t>{0, 1, 4096, 300000, 2 << 20}) {
    f.write("d/f" + std::to_string(size), std::string(size, 'p'));
    total += size;
  }
  return total;
}

TEST(Sum, ProgressCountsBytes) {
  const fixture_folder f;
  const std::size_t total = write_progress_files(f);
  const outcome result = run_sum(f.path, {"-r", "--progress=json", "d"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, run_sum(f.path, {"-r", "d"}).out);
  // The last record, at the end, has every byte, and the total.
  const std::regex last(
      R"(\{"bytes":(\d+),"total":(\d+),[^\n]*"final":true\}\n$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(result.err, match, last)) << result.err;
  EXPECT_EQ(std::stoull(match[1]), total);
  EXPECT_EQ(std::stoull(match[2]), total);
}

TEST(Sum, ProgressOffATerminalIsWholeLines) {
  const fixture_folder f;
  write_progress_files(f);
  // One line every 5 s (so on a fast machine none), never redrawn.
  const outcome text = run_sum(f.path, {"-r", "--progress", "d"});
  const std::regex lines(
      R"(([^\r\n]+: [0-9.]+ [KMGT]?i?B[^\r\n]* MB/s[^\r\n]*\n)*)");
  EXPECT_TRUE(std::regex_match(text.err, lines)) << text.err;
  expect_outcome(text, run_sum(f.path, {"-r", "d"}).out, errors_of(text), 0);
}

TEST(Sum, ProgressOnATerminalIsOneLineClearedAtTheEnd) {
  if (access("/usr/bin/script", X_OK) != 0) {
    GTEST_SKIP() << "util-linux's script is not here to give a terminal";
  }
  const fixture_folder f;
  f.write("d/a", std::string(100000, 'a'));
  std::string command;
  for (const std::string& word : wrapper) {
    command += "'" + word + "' ";
  }
  command += std::string("'") + tool_path + "' --progress -r d 2>&1 >/dev/null";
  const outcome result =
      run_in(f.path, {"/usr/bin/script", "-qefc", command, "/dev/null"});
  EXPECT_EQ(result.status, 0) << result.err;
  // Drawn at the start, redrawn in place, cleared at the end; no newline.
  const std::regex shown(
      R"((\r[^\r\n]+: [0-9.]+ [KMGT]?i?B( of [0-9.]+ [KMGT]?i?B)?[^\r\n]*)"
      R"( MB/s[^\r\n]*\x1b\[K)+\r\x1b\[K)");
  EXPECT_TRUE(std::regex_match(result.out, shown)) << result.out;
}

TEST(Sum, BadFolderOptionsAreUsageErrors) {
  const fixture_folder f;
  f.write("d/a", "a");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"-r", "--exclude", "[a", "d"},
           {"-r", "--exclude", "a\\", "d"},
           {"-r", "--exclude=", "d"},
           {"-r", "--exclude", "/abs", "d"},
           {"--null", "d"},
           {"--tree", "-c", "d"},
           {"--audit", "x", "-c", "d"},
           {"--progress=fast", "d"},
           {"--audit", "x", "--files-from", "d"}}) {
    const outcome result = run_sum(f.path, args);
    EXPECT_EQ(result.status, 1) << args[1];
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Try '"), std::string::npos) << result.err;
  }
}

TEST(Sum, BenchmarkNamesTheEngine) {
  if (!wrapper.empty()) {
    GTEST_SKIP() << "a benchmark under a wrapper measures the wrapper";
  }
  const outcome result = run_sum("/", {"--benchmark"});
  EXPECT_EQ(result.status, 0);
  const std::regex shape(
      R"(engine: [^\n]+\none stream[^\n]+ MB/s\n64 streams[^\n]+ MB/s\n)"
      R"(short texts[^\n]+ MB/s[^\n]*\n[^\n]+\n)");
  EXPECT_TRUE(std::regex_match(result.out, shape)) << result.out;
}

}  // namespace
}  // namespace pmd5::test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!pmd5::test::read_tool_options(argc, argv, pmd5::test::tool_path,
                                     pmd5::test::wrapper,
                                     {"--md5sum=", &pmd5::test::md5sum_path})) {
    return 2;
  }
  return RUN_ALL_TESTS();
}
