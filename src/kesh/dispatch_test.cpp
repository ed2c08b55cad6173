/*
 * Checks the command dispatcher at two levels. The first tests compare the built kesh program's
 * exit code, standard output and standard error, and this process's own usage text, with exact
 * expectations. The later ones call Dispatch directly on small tables of stub verbs, with
 * temporary files standing in for the two streams. The stubs report through their return codes, so
 * a single comparison covers both the choice of verb and what that verb saw.
 */
#include "kesh/dispatch.h"
#include "cli/agent/missions_verb.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "journal/journal.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using kesh::testing::ProgramResult;
using kesh::testing::RunProgram;

// Built in the test process and compared byte for byte with what the spawned program prints, so
// both processes must see the same settings wherever the usage text depends on the environment.
const std::string kUsage = UsageText();
const std::string kGoalRetired =
    "kesh goal is retired — goals are absorbed by work items, which carry the\n"
    "same objective and acceptance criteria and are ended by the agent that does\n"
    "the work. Read them with `kesh work list` and `kesh work show <id>`.\n"
    "Work is CREATED by agents, through their `work` tool — never from here.\n";

// Runs the built program with args after its own path, so {"goal", "reach"} makes "goal" the verb.
// Each call gets its own temporary home, which stays in scope until RunProgram has returned.
ProgramResult RunKesh(const std::vector<std::string>& args) {
  kesh::testing::TempDir home;
  std::vector<std::string> argv = {KESH_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // HOME and the state folder both come from the temporary directory, which keeps a run off the
  // state of whoever runs the tests.
  std::vector<std::string> env = {"HOME=" + home.path(), "KESH_STATE_DIR=" + home.Sub("state"),
                                   "PATH=/usr/bin:/bin"};
  // The usage names the state folder's default as this process finds it.
  if (const char* xdg = std::getenv("XDG_STATE_HOME")) {
    env.push_back(std::string("XDG_STATE_HOME=") + xdg);
  }
  return RunProgram(argv, env);
}

TEST(Dispatch, BinaryAnswersUsageUnknownAndHelp) {
  // Both streams are compared whole, so an empty out or err also asserts that nothing was written
  // there.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      // Bare, kesh says what it does, as "kesh help" does.
      {"no verb", {}, 0, kUsage, ""},
      // One line, and the nearest verb only when it is a slip away.
      {"unknown verb", {"frobnicate", "--x"}, 2, "",
       "kesh: unknown command \"frobnicate\" (kesh help lists every verb)\n"},
      {"a flag for a verb", {"--bogus"}, 2, "",
       "kesh: unknown command \"--bogus\" (kesh help lists every verb)\n"},
      {"help misspelt", {"helpp"}, 2, "",
       "kesh: unknown command \"helpp\"; the nearest is \"kesh help\" (kesh help lists every verb)\n"},
      {"a typo", {"sesions"}, 2, "",
       "kesh: unknown command \"sesions\"; the nearest is \"kesh sessions\" (kesh help lists "
       "every verb)\n"},
      {"unknown verb is quoted", {"a\tb\"\xff"}, 2, "",
       "kesh: unknown command \"a\\tb\\\"\\xff\" (kesh help lists every verb)\n"},
      {"empty verb", {""}, 2, "", "kesh: unknown command \"\" (kesh help lists every verb)\n"},
      {"help", {"help"}, 0, kUsage, ""},
      {"-h", {"-h"}, 0, kUsage, ""},
      {"--help", {"--help"}, 0, kUsage, ""},
      {"case matters", {"Daemon"}, 2, "",
       "kesh: unknown command \"Daemon\"; the nearest is \"kesh daemon\" (kesh help lists every "
       "verb)\n"},
      {"no prefixes", {"hoo"}, 2, "",
       "kesh: unknown command \"hoo\"; the nearest is \"kesh hook\" (kesh help lists every verb)\n"},
      {"session list", {"session", "list"}, 2, "",
       "kesh session: unknown command \"list\"; session bind is the one\n"
       "Run \"kesh session --help\" for the usage.\n"},
      {"session bind without a name", {"session", "bind"}, 2, "",
       "kesh session bind: missing the agent's name (or --clear)\n"
       "Run \"kesh session bind --help\" for the usage.\n"},
      // The retired verbs answer alike: the notice on standard output, 0.
      {"mission", {"mission", "x"}, 0, std::string(MissionRetiredText()) + "\n", ""},
      // The retired goal verb names only its first word, and exits 0.
      {"goal", {"goal", "reach", "G-1"}, 0, "kesh goal reach: retired.\n\n" + kGoalRetired, ""},
      {"goal alone", {"goal"}, 0, kGoalRetired, ""},
  };
  // A new process and a new home for each row: no row can depend on what an earlier one left
  // behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramResult r = RunKesh(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Dispatch, UsageFillsTheRuleOfferCountOnce) {
  // A "{{" left in the text would mean a placeholder was never filled in.
  EXPECT_EQ(kUsage.find("{{"), std::string::npos);
  EXPECT_NE(kUsage.find("after 3 same answers"), std::string::npos);
  EXPECT_TRUE(kUsage.starts_with("kesh — the Kesh daemon and its command line\n\n"));
  EXPECT_TRUE(kUsage.ends_with("\n"));
  // The variable a tool server without a session is given is listed.
  EXPECT_NE(kUsage.find("\n  KESH_SESSION "), std::string::npos);
  // Every verb word the usage names is in the table.
  for (std::string_view w : {"daemon", "usage", "health", "snapshot", "version", "agents", "mirror",
                             "scratchpad", "session", "agent", "run", "registry", "sessions",
                             "catch-up", "ask", "tell", "reply", "step", "missions", "goal",
                             "work", "plan", "explore", "rules", "login", "team", "outputs",
                             "announce", "mcp", "messages", "transcript", "watch", "integrate",
                             "onboard", "goals", "strips", "repos", "hook", "bench",
                             "contract-sample"}) {
    // The leading newline and two spaces tie the match to the start of a usage line, so a mention
    // of the command inside a sentence does not count.
    EXPECT_NE(kUsage.find("\n  kesh " + std::string(w)), std::string::npos) << w;
    SCOPED_TRACE(w);
    EXPECT_TRUE(std::ranges::any_of(Verbs(), [&](const Verb& v) { return v.name == w; }));
  }
}

// The verb itself is not passed on: "echo a b" arrives as two arguments and gives 0, while "echo
// a" arrives as one and gives 2.
int Echo(const std::vector<std::string>& args) { return args.size() == 2 ? 0 : 2; }
int Fails(const std::vector<std::string>&) { return 1; }
int Throws(const std::vector<std::string>&) { throw std::runtime_error("boom"); }

// Reads a stream back from its start without closing it. The rewind is needed because the position
// stands after the last write, and a stream must be repositioned between writing and reading.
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
      {"later", nullptr, "not built"},
  };
  // The help texts share one column: "echo" is followed by five spaces and "throws" by three.
  const std::string usage =
      "usage: kesh <command> [arguments]\n\ncommands:\n"
      "  echo     takes two arguments\n"
      "  fails    always fails\n"
      "  throws   breaks\n"
      "  later    not built\n";
  EXPECT_EQ(Usage(table), usage);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // "ehco" has two neighbouring letters swapped and still counts as one slip from "echo"; "nope"
  // is close to no verb, so its line suggests none.
  const Case cases[] = {
      {{"echo", "a", "b"}, 0, "", ""},
      {{"echo", "a"}, 2, "", ""},
      {{"fails"}, 1, "", ""},
      {{"throws"}, 1, "", "kesh: throws: internal error: boom\n"},
      // Every verb of the program's table is built; a null run still says so.
      {{"later", "x"}, 1, "", "kesh: later is not built yet\n"},
      {{"help"}, 0, usage, ""},
      {{"nope"}, 2, "", "kesh: unknown command \"nope\" (kesh help lists every verb)\n"},
      {{"ehco"}, 2, "", "kesh: unknown command \"ehco\"; the nearest is \"kesh echo\" (kesh help lists every verb)\n"},
  };
  for (const Case& c : cases) {
    // Every row needs at least a verb, since args[0] is read here before Dispatch is called.
    SCOPED_TRACE(c.args[0]);
    // New files for each row keep one row's output out of the next row's comparison.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(Dispatch(table, c.args, out, err), c.code);
    EXPECT_EQ(Slurp(out), c.out);
    EXPECT_EQ(Slurp(err), c.err);
    std::fclose(out);
    std::fclose(err);
  }
}

// The writer name matters only while the verb runs, so the stub checks it there and turns a match
// into 0.
int WriterIsDaemon(const std::vector<std::string>&) { return journal::Writer() == "daemon" ? 0 : 1; }
int WriterIsCli(const std::vector<std::string>&) { return journal::Writer() == "cli" ? 0 : 1; }

TEST(Dispatch, SetsTheJournalWriterForTheVerb) {
  // The "hook" row leaves its writer out and so takes the default, "cli".
  const Verb table[] = {{"serve", WriterIsDaemon, "", "daemon"}, {"hook", WriterIsCli, ""}};
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(Dispatch(table, {"serve"}, out, err), 0);
  // Running this after "serve" matters: it passes only if the "daemon" name set for the previous
  // verb has been replaced.
  EXPECT_EQ(Dispatch(table, {"hook"}, out, err), 0);
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace kesh::cli
