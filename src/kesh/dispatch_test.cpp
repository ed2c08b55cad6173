#include "kesh/dispatch.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using kesh::testing::ProgramResult;
using kesh::testing::RunProgram;

// The binary lists the verbs of its own table.
const std::string kUsage = Usage(Verbs());

ProgramResult RunKesh(const std::vector<std::string>& args) {
  kesh::testing::TempDir home;
  std::vector<std::string> argv = {KESH_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, {"HOME=" + home.path(), "KESH_STATE_DIR=" + home.Sub("state"),
                           "PATH=/usr/bin:/bin"});
}

TEST(Dispatch, BinaryAnswersUsageUnknownAndHelp) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {"no verb", {}, 2, "", kUsage},
      {"unknown verb", {"frobnicate", "--x"}, 2, "",
       "kesh: unknown command \"frobnicate\"\n\n" + kUsage},
      {"unknown verb is quoted", {"a\tb\"\xff"}, 2, "",
       "kesh: unknown command \"a\\tb\\\"\\xff\"\n\n" + kUsage},
      {"empty verb", {""}, 2, "", "kesh: unknown command \"\"\n\n" + kUsage},
      {"help", {"help"}, 0, kUsage, ""},
      {"-h", {"-h"}, 0, kUsage, ""},
      {"--help", {"--help"}, 0, kUsage, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramResult r = RunKesh(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

int Echo(const std::vector<std::string>& args) { return args.size() == 2 ? 0 : 2; }
int Fails(const std::vector<std::string>&) { return 1; }
int Throws(const std::vector<std::string>&) { throw std::runtime_error("boom"); }

std::string Slurp(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST(Dispatch, VerbsRunWithTheirArgumentsAndCodes) {
  const Verb table[] = {
      {"echo", Echo, "takes two arguments"},
      {"fails", Fails, "always fails"},
      {"throws", Throws, "breaks"},
  };
  const std::string usage =
      "usage: kesh <command> [arguments]\n\ncommands:\n"
      "  echo     takes two arguments\n"
      "  fails    always fails\n"
      "  throws   breaks\n";
  EXPECT_EQ(Usage(table), usage);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {{"echo", "a", "b"}, 0, "", ""},
      {{"echo", "a"}, 2, "", ""},
      {{"fails"}, 1, "", ""},
      {{"throws"}, 1, "", "kesh: throws: internal error: boom\n"},
      {{"help"}, 0, usage, ""},
      {{"nope"}, 2, "", "kesh: unknown command \"nope\"\n\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(Dispatch(table, c.args, out, err), c.code);
    EXPECT_EQ(Slurp(out), c.out);
    EXPECT_EQ(Slurp(err), c.err);
    std::fclose(out);
    std::fclose(err);
  }
}

}  // namespace
}  // namespace kesh::cli
