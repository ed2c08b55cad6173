/*
 * Drives Resolve with a made-up environment, session list and file probes, so its order of choice
 * is checked without depending on what the machine has installed, then checks the texts and
 * account names built from the resulting Choice. The Resolve cases start from Seen and replace
 * just the probe they are about. Session ages count back from the same fixed instant that
 * Options.Now returns, so the clock plays no part. SafeToRun and Executable are tested on real
 * files in a temporary folder, because modes, links and folders are what they judge.
 */
#include "runtimes/choice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace kesh::runtimes {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

const Time kNow = FromUnix(1'800'000'000);

// Options that see only what the test names: every file "exists", nothing
// is on PATH, and test programs may search.
Options Seen(std::map<std::string, std::string> env = {}) {
  // Without this variable Resolve would mark the Choice Guarded and skip PATH and the usual
  // places. emplace leaves a value the caller passed untouched.
  env.emplace("KESH_LIVE_RUNTIMES", "1");
  Options o;
  o.Env = platform::MapEnv(std::move(env));
  o.Home = "/home/u";
  o.LookPath = [](std::string_view) -> Result<std::string> {
    return Fail(Code::kNotFound, "not on PATH");
  };
  o.Exists = [](const std::string&) { return true; };
  o.DirExists = [](const std::string&) { return true; };
  o.Safe = [](const std::string&) { return true; };
  o.Now = [] { return kNow; };
  return o;
}

// ago is subtracted from kNow, so a larger value means an older session. Ours keeps its default of
// false; a test that needs it sets it afterwards.
SeenSession Claude(std::string id, std::string exe, Duration ago,
                   std::map<std::string, std::string> env = {}) {
  SeenSession s;
  s.Runtime = "claude_code";
  s.ID = id;
  s.NativeID = "native-" + id;
  s.Exe = std::move(exe);
  s.Env = std::move(env);
  s.StartedAt = kNow - ago;
  return s;
}

// An explicit path wins over the runtime's variable, and How names which of the two supplied it.
// It also ends the search, so Searched holds just that path, after expansion: "  ~/bin/claude-dev
// \t" becomes "/home/u/bin/claude-dev" with Home set to "/home/u".
TEST(Resolve, ExplicitPathsAreTakenAsGiven) {
  struct Case {
    const char* name;
    std::string explicit_path;
    std::map<std::string, std::string> env;
    std::string runtime;
    std::string exe, how;
  } cases[] = {
      {"flag", "/opt/x/claude", {{"KESH_CLAUDE", "/other"}}, "claude", "/opt/x/claude",
       "--runtime-path"},
      {"variable trimmed and expanded", "", {{"KESH_CLAUDE", "  ~/bin/claude-dev \t"}}, "claude",
       "/home/u/bin/claude-dev", "KESH_CLAUDE"},
      {"codex reads its own variable", "", {{"KESH_CLAUDE", "/c"}, {"KESH_CODEX", "/x/codex"}},
       "codex", "/x/codex", "KESH_CODEX"},
      {"a lone tilde", "~", {}, "claude", "/home/u", "--runtime-path"},
      {"tilde of another user is left alone", "~bob/claude", {}, "claude", "~bob/claude",
       "--runtime-path"},
      {"blank variable is no choice", "", {{"KESH_CLAUDE", "   "}}, "claude", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Seen(c.env);
    o.ExplicitPath = c.explicit_path;
    o.Exists = [](const std::string&) { return false; };  // never tested
    Choice got = Resolve(c.runtime, nullptr, o);
    EXPECT_EQ(got.Exe, c.exe);
    EXPECT_EQ(got.How, c.how);
    // The blank-variable row falls through to the ordinary search, so its Searched lists places
    // rather than one path.
    if (!c.exe.empty()) {
      EXPECT_EQ(got.Searched, std::vector<std::string>{c.exe});
    }
  }
}

// ses_new is the newest at 1 hour but has no account. ses_acct, at 3 hours, is inside
// kAccountRecency and its folder exists, so it wins. ses_old_acct has an account too, but 30 hours
// is past the 24 hour limit.
TEST(Resolve, PicksTheLatestSessionPreferringOneWithAnAccount) {
  const SeenSessions sessions = {
      Claude("ses_new", "/usr/bin/claude", kHour),
      Claude("ses_acct", "/opt/claude/bin/claude", 3 * kHour,
             {{"CLAUDE_CONFIG_DIR", "/home/u/.claude-work"}}),
      Claude("ses_old_acct", "/opt/old/claude", 30 * kHour,
             {{"CLAUDE_CONFIG_DIR", "/home/u/.claude-old"}}),
  };
  Choice got = Resolve("claude", &sessions, Seen());
  EXPECT_EQ(got.Exe, "/opt/claude/bin/claude");
  EXPECT_EQ(got.How, "the claude your last session with an account ran");
  EXPECT_EQ(got.Env, std::vector<std::string>{"CLAUDE_CONFIG_DIR=/home/u/.claude-work"});
  EXPECT_EQ(got.Searched, std::vector<std::string>{"the sessions Kesh has seen"});
  EXPECT_EQ(Where(got),
            "/opt/claude/bin/claude (the claude your last session with an account ran) as "
            ".claude-work");

  // An account folder that does not exist weighs nothing: the newest wins.
  Options o = Seen();
  o.DirExists = [](const std::string&) { return false; };
  got = Resolve("claude", &sessions, o);
  EXPECT_EQ(got.Exe, "/usr/bin/claude");
  EXPECT_EQ(got.How, "the claude your last session ran");
}

// The unusable sessions all start at kNow, 5 hours after the two usable ones, so one that slipped
// through a filter would win by recency and fail the test. "claude-ours" has a fitting name and
// passes every probe; its Ours flag alone rules it out.
TEST(Resolve, CandidatesMustBeUsableAndNotOurOwn) {
  SeenSession ours = Claude("ses_ours", "/usr/bin/claude-ours", 0 * kHour);
  ours.Ours = true;
  SeenSession codex = Claude("ses_codex", "/usr/bin/codex", 0 * kHour);
  codex.Runtime = "codex";
  const SeenSessions sessions = {
      ours,
      codex,
      Claude("ses_node", "/usr/bin/node", 0 * kHour),     // name not in its last element
      Claude("ses_gone", "/gone/claude", 0 * kHour),      // fails Exists
      Claude("ses_unsafe", "/open/claude", 0 * kHour),    // fails Safe
      Claude("ses_none", "", 0 * kHour),                  // nothing recorded
      Claude("ses_b", "/usr/local/bin/claude", 5 * kHour),
      Claude("ses_a", "/usr/bin/claude", 5 * kHour),  // same start: smaller id first
  };
  Options o = Seen();
  o.Exists = [](const std::string& p) { return p != "/gone/claude"; };
  o.Safe = [](const std::string& p) { return p != "/open/claude"; };
  // ses_b and ses_a tie at 5 hours. ses_a wins by its smaller id although it comes later in the
  // list, so the result doesn't depend on list order.
  Choice got = Resolve("claude", &sessions, o);
  EXPECT_EQ(got.Exe, "/usr/bin/claude");
  EXPECT_EQ(got.How, "the claude your last session ran");

  got = Resolve("codex", &sessions, o);
  EXPECT_EQ(got.Exe, "/usr/bin/codex");
}

// Six PATH folders are shortened to the first four and a count, 6 - 4 = 2 more. Searched stops at
// the place that gave the executable, so "/usr/bin", which would come next, is absent. An empty
// session list still counts as a place looked at, while a null one adds no entry.
TEST(Resolve, SearchesPathThenTheUsualPlaces) {
  Options o = Seen({{"PATH", "/a:/b:/c:/d:/e:/f"}});
  o.Exists = [](const std::string& p) { return p == "/usr/local/bin/claude"; };
  const SeenSessions none;
  Choice got = Resolve("claude", &none, o);
  EXPECT_EQ(got.Exe, "/usr/local/bin/claude");
  EXPECT_EQ(got.How, "at the usual place");
  EXPECT_EQ(got.Searched, (std::vector<std::string>{
                              "the sessions Kesh has seen", "PATH (/a, /b, /c, /d, … 2 more)",
                              "/home/u/.local/bin", "/home/u/.claude/local", "/usr/local/bin"}));

  // Exists still accepts nothing but "/usr/local/bin/claude", yet "/b/codex" is taken: what
  // LookPath returns isn't probed again.
  o.LookPath = [](std::string_view name) -> Result<std::string> {
    return "/b/" + std::string(name);
  };
  got = Resolve("codex", nullptr, o);
  EXPECT_EQ(got.Exe, "/b/codex");
  EXPECT_EQ(got.How, "found on PATH");
  EXPECT_EQ(Where(got), "/b/codex (found on PATH) as the default account");

  for (auto [path, summary] : {std::pair{"", "empty"}, {"/x:/y", "/x, /y"},
                               {"/1:/2:/3:/4", "/1, /2, /3, /4"},
                               // A folder named twice is said once.
                               {"/c/bin:/x:/c/bin", "/c/bin, /x"}}) {
    // With null sessions the PATH entry comes first, at index 0. Four folders are still written
    // out in full; the count appears from the fifth on.
    got = Resolve("claude", nullptr, Seen({{"PATH", path}}));
    EXPECT_EQ(got.Searched.at(0), std::string("PATH (") + summary + ")");
  }
}

TEST(Resolve, NothingFoundSaysWhereItLooked) {
  Options o = Seen({{"PATH", "/bin"}});
  o.Exists = [](const std::string&) { return false; };
  Choice got = Resolve("codex", nullptr, o);
  EXPECT_FALSE(Found(got));
  EXPECT_EQ(Where(got), "no runtime");
  EXPECT_EQ(Absent(got),
            "no codex found: searched PATH (/bin), /home/u/.local/bin, /home/u/.claude/local, "
            "/usr/local/bin, /usr/bin, and no session has run one on this machine; set "
            "KESH_CODEX to its path (kesh integrate install takes --runtime-path too)");

  Choice claude = Resolve("claude", nullptr, o);
  // Both choices searched the same places, and the joined sentence lists each place once. It
  // advises one variable, KESH_CLAUDE, although codex is missing too.
  EXPECT_EQ(AbsentAny({claude, got}),
            "no claude or codex found: searched PATH (/bin), /home/u/.local/bin, "
            "/home/u/.claude/local, /usr/local/bin, /usr/bin, and no session has run "
            "one on this machine; set KESH_CLAUDE to its path (kesh integrate install takes --runtime-path too)");
  EXPECT_EQ(AbsentAny({claude}), Absent(claude));
  // A Choice that never went through Resolve has an empty Searched, which gets its own wording
  // instead of an empty list.
  EXPECT_EQ(Absent(Choice{.Name = "claude"}),
            "no claude found: searched nowhere — no PATH and no home directory, and no session "
            "has run one on this machine; set KESH_CLAUDE to its path (kesh integrate install takes --runtime-path too)");
}

// LookPath and Exists would both succeed here, so an empty Exe can come only from the guard. The
// guard leaves recorded sessions and explicit paths in force, as the last two checks show.
TEST(Resolve, ATestProgramNeverSearchesPathOrTheUsualPlaces) {
  Options o = Seen();
  o.Env = platform::MapEnv({{"PATH", "/usr/bin"}});  // no KESH_LIVE_RUNTIMES
  bool looked = false;
  o.LookPath = [&](std::string_view) -> Result<std::string> {
    looked = true;
    return "/usr/bin/claude";
  };
  const SeenSessions none;
  Choice got = Resolve("claude", &none, o);
  EXPECT_FALSE(looked);
  EXPECT_FALSE(Found(got));
  EXPECT_TRUE(got.Guarded);
  EXPECT_EQ(Absent(got),
            "no claude found: searched the sessions Kesh has seen, and no session has run one on "
            "this machine; set KESH_CLAUDE to its path (kesh integrate install takes --runtime-path too) — a test program never finds a real "
            "runtime; set KESH_LIVE_RUNTIMES=1 to allow it");

  // What a test names or recorded itself is still found.
  const SeenSessions mine = {Claude("ses_1", "/t/claude", kMinute)};
  EXPECT_EQ(Resolve("claude", &mine, o).Exe, "/t/claude");
  o.ExplicitPath = "/t/fake";
  EXPECT_EQ(Resolve("claude", &none, o).Exe, "/t/fake");
}

// CLAUDE_SECURESTORAGE_CONFIG_DIR outranks CLAUDE_CONFIG_DIR even when listed after it. A trailing
// slash is ignored, so "/h/work/" gives "work". The other runtime's variable never names the
// account, but a key belonging to neither, such as OTHER, serves when the runtime's own is blank.
TEST(AccountName, TheRuntimesOwnVariableFirst) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string account;
  } cases[] = {
      {"claude", {}, "the default account"},
      {"claude", {"CLAUDE_CONFIG_DIR=/h/.claude-a", "CLAUDE_SECURESTORAGE_CONFIG_DIR=/h/.sec"},
       ".sec"},
      {"claude", {"CODEX_HOME=/h/.codex-x", "CLAUDE_CONFIG_DIR=/h/work/"}, "work"},
      {"claude", {"CODEX_HOME=/h/.codex-x"}, "the default account"},
      {"codex", {"CLAUDE_CONFIG_DIR=/h/.claude-a", "CODEX_HOME= /h/.codex-b "}, ".codex-b"},
      {"claude", {"CLAUDE_CONFIG_DIR=  ", "OTHER=/h/x"}, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + ::testing::PrintToString(c.env));
    EXPECT_EQ(AccountName(Choice{.Name = c.name, .Env = c.env}), c.account);
  }
}

// The first of two equal keys wins, so B gives "two" and not "3". A line without "=" has no value,
// which reads the same as a missing key.
TEST(EnvValue, FirstMatchingKeyTrimmed) {
  const std::vector<std::string> env = {"A=1", "B= two ", "B=3", "C", "AB=4"};
  EXPECT_EQ(EnvValue(env, "B"), "two");
  EXPECT_EQ(EnvValue(env, "A"), "1");
  EXPECT_EQ(EnvValue(env, "C"), "");
  EXPECT_EQ(EnvValue(env, "D"), "");
  EXPECT_EQ(CodexHome(Choice{.Name = "codex", .Env = {"CODEX_HOME=/h/.cx"}}), "/h/.cx");
}

TEST(SafeToRun, OnlyFilesNobodyElseCanReplace) {
  TempDir t;
  const std::string good = t.Sub("closed/claude");
  WriteFile(good, "x");
  ::chmod(good.c_str(), 0755);
  ::chmod(t.Sub("closed").c_str(), 0755);
  const std::string open = t.Sub("open/claude");
  // This file gets the same 0755 mode as the good one, so its refusal rests on the 0777 folder:
  // whoever may write the folder can swap the file.
  WriteFile(open, "x");
  ::chmod(open.c_str(), 0755);
  ::chmod(t.Sub("open").c_str(), 0777);
  const std::string group = t.Sub("group/claude");
  WriteFile(group, "x");
  ::chmod(t.Sub("group").c_str(), 0775);
  // The link sits in the closed folder, but its target lies in the open one, so judging the link's
  // own folder alone would accept it.
  std::filesystem::create_symlink(open, t.Sub("closed/link-claude"));
  std::filesystem::create_directories(t.Sub("closed/dir-claude"));

  EXPECT_TRUE(SafeToRun(good));
  EXPECT_TRUE(Executable(good));
  EXPECT_FALSE(SafeToRun(open));
  EXPECT_FALSE(SafeToRun(group));
  EXPECT_FALSE(SafeToRun(t.Sub("closed/link-claude")));
  EXPECT_FALSE(SafeToRun(t.Sub("closed/dir-claude")));
  // Folders normally carry execute bits, so a test of the mode alone would take this one for a
  // program.
  EXPECT_FALSE(Executable(t.Sub("closed/dir-claude")));
  EXPECT_FALSE(SafeToRun(t.Sub("closed/missing")));
  ::chmod(good.c_str(), 0644);
  EXPECT_FALSE(Executable(good));
}

}  // namespace
}  // namespace kesh::runtimes
