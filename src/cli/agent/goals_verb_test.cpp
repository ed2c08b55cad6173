// `kesh goals` and `kesh goal` through the real binary under a temp HOME:
// the switch file it writes, the status and where it says the setting came
// from, the retired words, and the refusals.
#include "cli/agent/goals_verb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli::goals_verb_test {
namespace {

using kesh::testing::ProgramResult;
using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// Full reply of a bare `kesh goal`. When a retired word follows the verb, the same text comes
// after a line naming that word and a blank line.
const std::string kRetired =
    "kesh goal is retired — goals are absorbed by work items, which carry the\n"
    "same objective and acceptance criteria and are ended by the agent that does\n"
    "the work. Read them with `kesh work list` and `kesh work show <id>`.\n"
    "Work is CREATED by agents, through their `work` tool — never from here.\n";

// Runs the binary once and waits for its result. Home and state folder are separate parameters so
// that a test can move the state folder to a place that cannot be made while HOME stays valid.
ProgramResult Kesh(const std::string& home, const std::string& state, std::vector<std::string> args,
                   std::vector<std::string> env = {}) {
  args.insert(args.begin(), KESH_BINARY);
  env.insert(env.end(), {"HOME=" + home, "KESH_STATE_DIR=" + state, "PATH=/usr/bin:/bin"});
  return kesh::testing::RunProgram(args, env);
}

TEST(GoalsVerb, OffWritesTheSwitchFileAndTheStatusNamesIt) {
  TempDir home;
  const std::string state = home.Sub("state");
  // The blanks and capitals are deliberate: the word has to be trimmed and lowercased before it is
  // matched, since the file must then hold exactly "off" and a newline.
  ProgramResult r = Kesh(home.path(), state, {"goals", " OFF "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "goal summaries are off — written to " + state +
                       "/goals\n"
                       "  sessions keep the goals they have; a step an agent states still names one, at no cost.\n"
                       "  the running daemon reads this when it next starts.\n");
  EXPECT_EQ(ReadFile(state + "/goals"), "off\n");
  struct stat st {};
  ASSERT_EQ(::stat((state + "/goals").c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode, leaving the permissions: read and write for the
  // owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  r = Kesh(home.path(), state, {"goals"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "goal summaries: off (kesh goals, in " + state +
                       "/goals)\n"
                       "  `kesh goals on` turns them back on.\n");
  // The same setting as one JSON document.
  r = Kesh(home.path(), state, {"goals", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The raw string stops before the path and an ordinary literal closes the document, because the
  // path differs on every run. While summaries are off, no interval or model is listed.
  EXPECT_EQ(r.out, R"({"on":false,"source":"kesh goals","file":")" + state + "/goals\"}\n");
  // The file still says off here, so an "on" can come only from the variable. It is reported as
  // "on" without its blanks, and "env" takes the place of "file".
  r = Kesh(home.path(), state, {"goals", "status", "--json"}, {"KESH_GOALS= on "});
  EXPECT_EQ(r.out,
            R"({"on":true,"source":"environment","env":"on","interval":"5m0s","claude_model":"haiku",)"
            R"("codex_model":"gpt-5.6-luna"})" "\n");

  // The environment wins for one process, and says so; the file still changes.
  r = Kesh(home.path(), state, {"goals", "status"}, {"KESH_GOALS= on "});
  EXPECT_EQ(r.out,
            "goal summaries: on (KESH_GOALS=on in this environment)\n"
            "  one call per live session every 5m0s, only when its transcript has grown\n"
            "  model: haiku for Claude Code, gpt-5.6-luna for Codex\n"
            "  the count and any failures are on the Claude Code and Codex health cards.\n");
  // The command writes "on" although the variable says off, and succeeds. The 90s interval is
  // printed in normal form: 90 seconds are 1m30s.
  r = Kesh(home.path(), state, {"goals", "on"}, {"KESH_GOALS=off", "KESH_GOAL_INTERVAL=90s"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("every 1m30s, only when"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(state + "/goals"), "on\n");
  // The reverse of the earlier conflict: the file now says on, the variable says off, and the
  // variable decides.
  r = Kesh(home.path(), state, {"goals"}, {"KESH_GOALS=off"});
  EXPECT_EQ(r.out, "goal summaries: off (KESH_GOALS=off in this environment)\n"
                   "  `kesh goals on` turns them back on.\n");
  // With KESH_GOALS unset, the "on" left in the file by the step above applies. One
  // KESH_GOAL_MODEL replaces both model names, and the line says where the name came from.
  r = Kesh(home.path(), state, {"goals"}, {"KESH_GOAL_MODEL=tiny"});
  EXPECT_NE(r.out.find("  model: tiny for Claude Code, tiny for Codex (KESH_GOAL_MODEL)\n"), std::string::npos)
      << r.out;
}

TEST(GoalsVerb, AWordThatIsNoSettingCountsAsTheDefault) {
  TempDir home;
  const std::string state = home.Sub("state");
  // A readable file with an unknown word is not an error. The status names the default as its
  // source, not the file.
  WriteFile(state + "/goals", "maybe\n");
  ProgramResult r = Kesh(home.path(), state, {"goals"});
  EXPECT_TRUE(r.out.starts_with("goal summaries: on (the default)\n")) << r.out;
}

TEST(GoalsVerb, RetiredWordsRefusalsAndAnUnwritableStateFolder) {
  TempDir home;
  const std::string state = home.Sub("state");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // The retired words are answered in lowercase and under "kesh goal" even when typed after
  // "goals", and exit 0. A word that was never a setting exits 2 and writes to stderr alone.
  const Case cases[] = {
      {{"goals", "DONE"}, 0, "kesh goal done: retired.\n\n" + kRetired, ""},
      {{"goals", "drop", "G-1"}, 0, "kesh goal drop: retired.\n\n" + kRetired, ""},
      {{"goal"}, 0, kRetired, ""},
      {{"goal", "reach"}, 0, "kesh goal reach: retired.\n\n" + kRetired, ""},
      {{"goals", "maybe"}, 2, "", "kesh goals: unknown argument \"maybe\" — on, off, or status\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ProgramResult r = Kesh(home.path(), state, c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  ProgramResult help = Kesh(home.path(), state, {"goals", "help"});
  // The third spelling of help, one dash, is help too: kesh's help of the verb, its
  // own text in it.
  ProgramResult dash_help = Kesh(home.path(), state, {"goals", "-help"});
  EXPECT_EQ(dash_help.exit_code, 0);
  // Comparing with a second run keeps the two spellings equal without the whole help text being
  // repeated here.
  EXPECT_EQ(dash_help.out, Kesh(home.path(), state, {"goals", "--help"}).out);
  EXPECT_TRUE(dash_help.out.starts_with("  kesh goals [on|off]\n")) << dash_help.out;
  EXPECT_NE(dash_help.out.find("\n        kesh goals — the derived summaries that name your sessions\n"), std::string::npos)
      << dash_help.out;
  // "help" as the word after the verb is its help, as --help is.
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, dash_help.out);
  EXPECT_NE(help.out.find("at most once every 5m0s, and only"), std::string::npos);

  // A state folder under a plain file cannot be made.
  WriteFile(home.Sub("plain"), "x");
  // A plain file in the middle of the path stops the folder from being made even when the tests
  // run as root, which a permission bit would not.
  ProgramResult r = Kesh(home.path(), home.Sub("plain/state"), {"goals", "on"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("kesh: the setting could not be written: ")) << r.err;
}

}  // namespace
}  // namespace kesh::cli::goals_verb_test
