/*
 * Checks the settings loader by comparing whole records: a case adds variables to a small base
 * environment, edits a hand-written copy of the defaults into what it expects, and Load must match
 * it in every field, so a change that leaks into another setting fails as well. Environments are
 * maps and the price search is a stub in these cases, so the shell that runs the tests has no say.
 * Further tests cover the state paths, the word and loopback checks, the goals file in a temporary
 * folder and the ranking of price tables.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kesh::config {
namespace {

namespace fs = std::filesystem;
using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// One line per field, so a failing case shows exactly which fields differ.
std::string Describe(const Config& c) {
  // A new Config field needs a line here too. Without one a mismatch still fails the record
  // comparison in LoadRules, but both texts print alike and do not show where.
  std::string s;
  auto add = [&](const char* name, const std::string& v) { s += std::string(name) + "=" + v + "\n"; };
  auto dur = [](Duration d) { return FormatDuration(d); };
  auto num = [](int64_t n) { return std::to_string(n); };
  auto on = [](bool b) { return std::string(b ? "on" : "off"); };
  add("ClaudeProjects", c.ClaudeProjects);
  add("CodexSessions", c.CodexSessions);
  add("CodexIndex", c.CodexIndex);
  add("ClaudeJSON", c.ClaudeJSON);
  add("StateDir", c.StateDir);
  add("Socket", c.Socket);
  add("Index", c.Index);
  add("Prices", c.Prices);
  add("RetiredWorkServiceURL", c.RetiredWorkServiceURL);
  add("FreshnessBudget", dur(c.FreshnessBudget));
  add("RefreshInterval", dur(c.RefreshInterval));
  add("ScanInterval", dur(c.ScanInterval));
  add("ScanIdleAfter", dur(c.ScanIdleAfter));
  add("ScanIdleEvery", dur(c.ScanIdleEvery));
  add("ReposIdleEvery", dur(c.ReposIdleEvery));
  add("TeamIdleEvery", dur(c.TeamIdleEvery));
  add("HoldJudgeInterval", dur(c.HoldJudgeInterval));
  add("HoldJudgeIdleInterval", dur(c.HoldJudgeIdleInterval));
  add("CodexRolloutScan", num(c.CodexRolloutScan));
  add("WorkingGap", dur(c.WorkingGap));
  add("StallAfter", dur(c.StallAfter));
  add("EndAfter", dur(c.EndAfter));
  add("SessionWindow", num(c.SessionWindow));
  add("ThreadWindow", num(c.ThreadWindow));
  add("RunWindow", num(c.RunWindow));
  add("PIDRecoveryInterval", dur(c.PIDRecoveryInterval));
  add("TailHotAge", dur(c.TailHotAge));
  add("TailColdEvery", dur(c.TailColdEvery));
  add("TxMax", num(c.TxMax));
  add("TailInterval", dur(c.TailInterval));
  add("ReposInterval", dur(c.ReposInterval));
  add("OutputsHorizon", dur(c.OutputsHorizon));
  add("OutputsInterval", dur(c.OutputsInterval));
  add("ArrivalThreshold", dur(c.ArrivalThreshold));
  add("OutputsSessions", num(c.OutputsSessions));
  add("OutputsWindow", num(c.OutputsWindow));
  add("OutputsWorkingWindow", num(c.OutputsWorkingWindow));
  add("ForgePerPass", num(c.ForgePerPass));
  add("IssuePerPass", num(c.IssuePerPass));
  add("IssuePollInterval", dur(c.IssuePollInterval));
  add("IssuePollIntervalBack", dur(c.IssuePollIntervalBack));
  add("IssueStaleAfter", dur(c.IssueStaleAfter));
  add("OutputsGit", on(c.OutputsGit));
  add("Goals", on(c.Goals));
  add("GoalInterval", dur(c.GoalInterval));
  add("GoalModel", c.GoalModel);
  add("AgentMapModel", c.AgentMapModel);
  add("AgentMapEffort", c.AgentMapEffort);
  add("Retention", dur(c.Retention));
  add("SweepChildTranscripts", on(c.SweepChildTranscripts));
  add("Pprof", c.Pprof);
  add("PprofRefused", c.PprofRefused);
  add("BuildTiming", on(c.BuildTiming));
  add("ReconcileInterval", dur(c.ReconcileInterval));
  add("HeartbeatInterval", dur(c.HeartbeatInterval));
  add("MaxConnections", num(c.MaxConnections));
  return s;
}

// The price search finds nothing, so Prices is the relative default.
PriceSearch NoPrices() { return {"/opt/kesh/bin/kesh", "/work", [](const std::string&) { return false; }}; }

// The table of defaults, written out field by field.
Config Defaults(const std::string& home, const std::string& state) {
  // Typed out instead of taken from Load, so a changed default has to be changed here too. Fields
  // not named below, such as GoalModel, Pprof and BuildTiming, are expected to stay empty or
  // false.
  Config c;
  c.ClaudeProjects = home + "/.claude/projects";
  c.CodexSessions = home + "/.codex/sessions";
  c.CodexIndex = home + "/.codex/session_index.jsonl";
  c.ClaudeJSON = home + "/.claude.json";
  c.StateDir = state;
  c.Socket = state + "/kesh.sock";
  c.Index = state + "/index.gob";
  c.Prices = "prices.toml";
  c.FreshnessBudget = 15 * kMinute;
  c.RefreshInterval = 2 * kMinute;
  c.ScanInterval = 5 * kSecond;
  c.ScanIdleAfter = 3 * kMinute;
  c.ScanIdleEvery = 30 * kSecond;
  c.ReposIdleEvery = 2 * kMinute;
  c.TeamIdleEvery = 30 * kSecond;
  c.HoldJudgeInterval = 30 * kSecond;
  c.HoldJudgeIdleInterval = kMinute;
  c.CodexRolloutScan = 60;
  c.WorkingGap = 2 * kMinute;
  c.StallAfter = 10 * kMinute;
  c.EndAfter = 4 * kHour;
  c.SessionWindow = 50;
  c.ThreadWindow = 8;
  c.RunWindow = 200;
  c.PIDRecoveryInterval = 30 * kSecond;
  c.TailHotAge = 15 * kMinute;
  c.TailColdEvery = kMinute;
  c.TxMax = 16384;
  c.TailInterval = 500 * kMillisecond;
  c.ReposInterval = 20 * kSecond;
  c.OutputsHorizon = 24 * kHour;
  c.OutputsInterval = 20 * kSecond;
  c.ArrivalThreshold = 30 * kMinute;
  c.OutputsSessions = 25;
  c.OutputsWindow = 100;
  c.OutputsWorkingWindow = 50;
  c.ForgePerPass = 10;
  c.IssuePerPass = 3;
  c.IssuePollInterval = 5 * kMinute;
  c.IssuePollIntervalBack = kMinute;
  c.IssueStaleAfter = 15 * kMinute;
  c.OutputsGit = true;
  c.Goals = true;
  c.GoalInterval = 5 * kMinute;
  c.AgentMapModel = "sonnet";
  c.Retention = 14 * 24 * kHour;
  c.SweepChildTranscripts = true;
  c.ReconcileInterval = 5 * kMinute;
  c.HeartbeatInterval = 30 * kSecond;
  c.MaxConnections = 256;
  return c;
}

TEST(Config, LoadRules) {
  TempDir tmp;
  const std::string home = tmp.Sub("home");
  const std::string state = tmp.Sub("state");
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;                        // added to HOME and KESH_STATE_DIR
    // An edit of the defaults rather than a full record, so a case names just the fields it
    // changes; an empty function means that the variables must have no effect.
    std::function<void(Config&)> want;  // applied to the defaults
    // Content of the goals file in the state folder; without a value there is no such file.
    std::optional<std::string> goals_file = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, [](Config&) {}},
      {"state folder moves socket and index", {{"KESH_STATE_DIR", "/tmp/s"}},
       [](Config& c) {
         c.StateDir = "/tmp/s";
         c.Socket = "/tmp/s/kesh.sock";
         c.Index = "/tmp/s/index.gob";
       }},
      {"socket and index set themselves",
       {{"KESH_STATE_DIR", "/tmp/s"}, {"KESH_SOCKET", "/run/k.sock"}, {"KESH_INDEX", "i.gob"}},
       [](Config& c) {
         c.StateDir = "/tmp/s";
         // The variables of their own beat the folder, and the relative index path stays relative.
         c.Socket = "/run/k.sock";
         c.Index = "i.gob";
       }},
      {"paths and texts taken as given",
       {{"KESH_CLAUDE_PROJECTS", " /p "}, {"KESH_CODEX_SESSIONS", "s"}, {"KESH_CODEX_INDEX", "x"},
        {"KESH_CLAUDE_JSON", "j"}, {"KESH_PRICES", "/etc/p.toml"},
        {"KESH_WORK_SERVICE_URL", "http://w"}, {"KESH_GOAL_MODEL", "haiku"},
        {"KESH_AGENTMAP_EFFORT", "high"}},
       [](Config& c) {
         // EnvPath does not trim, so the blanks are part of the path.
         c.ClaudeProjects = " /p ";
         c.CodexSessions = "s";
         c.CodexIndex = "x";
         c.ClaudeJSON = "j";
         c.Prices = "/etc/p.toml";
         c.RetiredWorkServiceURL = "http://w";
         c.GoalModel = "haiku";
         c.AgentMapEffort = "high";
       }},
      {"duration without unit or with a blank falls back",
       {{"KESH_SCAN_INTERVAL", "5"}, {"KESH_REFRESH_INTERVAL", " 5s"}, {"KESH_END_AFTER", "x"}},
       [](Config&) {}},
      {"durations parse with fractions and units",
       {{"KESH_SCAN_INTERVAL", "250ms"}, {"KESH_END_AFTER", "1.5h"},
        {"KESH_RETENTION", "2h45m"}, {"KESH_TAIL_INTERVAL", "750us"}},
       [](Config& c) {
         c.ScanInterval = 250 * kMillisecond;
         c.EndAfter = 90 * kMinute;
         c.Retention = 165 * kMinute;
         c.TailInterval = 750 * kMicrosecond;
       }},
      {"a pass never gets a zero or negative period",
       {{"KESH_SCAN_INTERVAL", "0"}, {"KESH_HEARTBEAT_INTERVAL", "-5s"},
        {"KESH_RECONCILE_INTERVAL", "0s"}, {"KESH_TAIL_INTERVAL", "-1ms"},
        {"KESH_GOAL_INTERVAL", "0"}, {"KESH_OUTPUTS_INTERVAL", "-1s"}},
       [](Config&) {}},
      {"thresholds may be zero", {{"KESH_WORKING_GAP", "0"}, {"KESH_SCAN_IDLE_AFTER", "0s"}},
       [](Config& c) {
         // The same "0" that a period refuses is kept here, as these two are read with EnvDur,
         // which has no test of the sign.
         c.WorkingGap = Duration::zero();
         c.ScanIdleAfter = Duration::zero();
       }},
      {"non-positive arrival threshold and transcript cap",
       {{"KESH_ARRIVAL_THRESHOLD", "-1m"}, {"KESH_TX_MAX", "0"}, {"KESH_MAX_CONNECTIONS", "0"}},
       [](Config&) {}},
      {"counts",
       {{"KESH_SESSION_WINDOW", "-1"}, {"KESH_RUN_WINDOW", "+7"}, {"KESH_THREAD_WINDOW", "8x"},
        {"KESH_FORGE_PER_PASS", " 3"}, {"KESH_TX_MAX", "4096"},
        {"KESH_CODEX_ROLLOUT_SCAN", "99999999999999999999"}, {"KESH_MAX_CONNECTIONS", "64"}},
       [](Config& c) {
         // Three of the seven values do not parse and so have no line here: "8x" for its tail, "
         // 3" for its blank, and the long row of nines because it does not fit in 64 bits. "-1"
         // and "+7" do parse.
         c.MaxConnections = 64;
         c.SessionWindow = -1;
         c.RunWindow = 7;
         c.TxMax = 4096;
       }},
      {"issue polls never below a minute",
       {{"KESH_ISSUE_POLL_INTERVAL", "10s"}, {"KESH_ISSUE_POLL_INTERVAL_BACK", "3m"}},
       [](Config& c) {
         // 10s is raised to the floor of a minute, not reset to the default of 5; 3m lies above
         // the floor and stays.
         c.IssuePollInterval = kMinute;
         c.IssuePollIntervalBack = 3 * kMinute;
       }},
      {"only the exact word off turns git evidence off",
       {{"KESH_OUTPUTS_GIT", "OFF"}, {"KESH_SWEEP_CHILD_TRANSCRIPTS", "0"}}, [](Config&) {}},
      {"off turns them off",
       {{"KESH_OUTPUTS_GIT", "off"}, {"KESH_SWEEP_CHILD_TRANSCRIPTS", "off"}},
       [](Config& c) {
         // EnvNotOff compares the raw text, so this pair works while "OFF" and "0" in the case
         // above change nothing.
         c.OutputsGit = false;
         c.SweepChildTranscripts = false;
       }},
      {"goals off-word with blanks", {{"KESH_GOALS", "  No "}},
       [](Config& c) { c.Goals = false; }},
      {"goals any other word is on", {{"KESH_GOALS", "maybe"}}, [](Config&) {},
       std::string("off\n")},
      {"goals file decides when the variable is blank", {{"KESH_GOALS", "  "}},
       [](Config& c) { c.Goals = false; }, std::string("OFF\n")},
      {"goals file with an odd word", {}, [](Config&) {}, std::string("perhaps\n")},
      {"build timing on for any non-off word", {{"KESH_BUILD_TIMING", "verbose"}},
       [](Config& c) { c.BuildTiming = true; }},
      {"build timing False is off", {{"KESH_BUILD_TIMING", "False"}}, [](Config&) {}},
      {"pprof on", {{"KESH_PPROF", " on "}}, [](Config& c) { c.Pprof = "127.0.0.1:6060"; }},
      {"pprof off", {{"KESH_PPROF", "off"}}, [](Config&) {}},
      {"pprof localhost", {{"KESH_PPROF", "localhost:7000"}},
       [](Config& c) { c.Pprof = "localhost:7000"; }},
      {"pprof ipv6 loopback", {{"KESH_PPROF", "[::1]:6060"}},
       [](Config& c) { c.Pprof = "[::1]:6060"; }},
      {"pprof upper-case localhost refused", {{"KESH_PPROF", "LOCALHOST:7000"}},
       [](Config& c) { c.PprofRefused = "LOCALHOST:7000"; }},
      {"pprof all interfaces refused", {{"KESH_PPROF", " 0.0.0.0:6060 "}},
       [](Config& c) { c.PprofRefused = "0.0.0.0:6060"; }},
      {"pprof bare port refused", {{"KESH_PPROF", "6060"}},
       [](Config& c) { c.PprofRefused = "6060"; }},
      {"stall after falls back to the older name",
       {{"KESH_STALL_AFTER", "soon"}, {"KESH_STALLED_AFTER", "20m"}},
       [](Config& c) { c.StallAfter = 20 * kMinute; }},
      {"stall after wins when valid",
       {{"KESH_STALL_AFTER", "1m"}, {"KESH_STALLED_AFTER", "20m"}},
       [](Config& c) { c.StallAfter = kMinute; }},
      {"repositories interval falls back to the missions name",
       {{"KESH_REPOS_INTERVAL", "bad"}, {"KESH_MISSIONS_INTERVAL", "45s"}},
       [](Config& c) { c.ReposInterval = 45 * kSecond; }},
      {"repositories interval wins",
       {{"KESH_REPOS_INTERVAL", "10s"}, {"KESH_MISSIONS_INTERVAL", "45s"}},
       [](Config& c) { c.ReposInterval = 10 * kSecond; }},
      {"agent map model set empty", {{"KESH_AGENTMAP_MODEL", ""}},
       [](Config& c) { c.AgentMapModel = ""; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share this folder; without the removal, the goals file of one case would decide
    // the goals switch in the next.
    fs::remove_all(state);
    if (c.goals_file) WriteFile(state + "/goals", *c.goals_file);
    Env env = {{"HOME", home}, {"KESH_STATE_DIR", state}};
    // Assignment, not insert, so a case can replace the base KESH_STATE_DIR.
    for (const auto& [k, v] : c.env) env[k] = v;
    Config want = Defaults(home, state);
    c.want(want);
    Config got = Load(platform::MapEnv(env), NoPrices());
    // The text comparison comes first for a readable difference; the record comparison below also
    // catches a field that Describe lacks.
    EXPECT_EQ(Describe(got), Describe(want));
    EXPECT_TRUE(got == want);
  }
}

// KESH_STATE_DIR is unset here, so the state folder comes from XDG_STATE_HOME, or from
// .local/state under the home folder when that is missing as well.
TEST(Config, DefaultFoldersComeFromThePlatform) {
  Config c = Load(platform::MapEnv({{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/xdg"}}), NoPrices());
  EXPECT_EQ(c.StateDir, "/xdg/kesh");
  EXPECT_EQ(c.Socket, "/xdg/kesh/kesh.sock");
  EXPECT_EQ(c.ClaudeProjects, "/home/u/.claude/projects");
  EXPECT_EQ(Load(platform::MapEnv({{"HOME", "/h"}}), NoPrices()).StateDir, "/h/.local/state/kesh");
}

// The hook verb uses LoadPaths alone, so a difference between the two would have it look for the
// socket in another place than Load gives.
TEST(Config, LoadPathsAgreesWithLoad) {
  using Env = std::map<std::string, std::string>;
  // The last one has an empty KESH_STATE_DIR, which counts as unset, and a socket that lies
  // outside the state folder.
  const Env envs[] = {
      {{"HOME", "/h"}},
      {{"HOME", "/h"}, {"XDG_STATE_HOME", "/xdg"}},
      {{"HOME", "/h"}, {"KESH_STATE_DIR", "/s"}},
      {{"HOME", "/h"}, {"KESH_STATE_DIR", ""}, {"KESH_SOCKET", "/run/k.sock"}},
  };
  // Matched to envs by index; the loop runs over the length of envs, so the two arrays must grow
  // together.
  const std::pair<std::string, std::string> want[] = {
      {"/h/.local/state/kesh", "/h/.local/state/kesh/kesh.sock"},
      {"/xdg/kesh", "/xdg/kesh/kesh.sock"},
      {"/s", "/s/kesh.sock"},
      {"/h/.local/state/kesh", "/run/k.sock"},
  };
  for (size_t i = 0; i < std::size(envs); ++i) {
    SCOPED_TRACE(i);
    Paths p = LoadPaths(platform::MapEnv(envs[i]));
    // Tested against written-out text before the comparison with Load, as an error common to both
    // would otherwise go unseen.
    EXPECT_EQ(p.StateDir, want[i].first);
    EXPECT_EQ(p.Socket, want[i].second);
    Config c = Load(platform::MapEnv(envs[i]), NoPrices());
    EXPECT_EQ(c.StateDir, p.StateDir);
    EXPECT_EQ(c.Socket, p.Socket);
  }
}

TEST(Config, OnOffWordsAndLoopback) {
  // Each word is put to both tests, since no word may count as on and off at once. The blanks, tab
  // and newline cover the trimming.
  for (const char* w : {"0", "no", "off", "false", " OFF\n", "False", "\tNo "}) {
    EXPECT_TRUE(IsOff(w)) << w;
    EXPECT_FALSE(IsOn(w)) << w;
  }
  for (const char* w : {"1", "on", "yes", "true", " YES ", "True\n"}) {
    EXPECT_TRUE(IsOn(w)) << w;
    EXPECT_FALSE(IsOff(w)) << w;
  }
  // Neither on nor off: "o n" shows that inner blanks stay, and "nope" that a leading "no" is not
  // enough.
  for (const char* w : {"", "maybe", "o n", "2", "nope"}) {
    EXPECT_FALSE(IsOn(w)) << w;
    EXPECT_FALSE(IsOff(w)) << w;
  }
  struct Case {
    const char* hostport;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost:7000", true},       {"127.0.0.1:6060", true},    {"127.9.8.7:1", true},
      {"[::1]:6060", true},           {"[::ffff:127.0.0.1]:1", true}, {"LOCALHOST:7000", false},
      {"0.0.0.0:6060", false},        {"6060", false},             {":6060", false},
      {"::1:6060", false},            {"[::1]6060", false},        {"128.0.0.1:80", false},
      {"[::2]:80", false},            {"localhost", false},        {"127.0.0.01:80", false},
      {"example.com:80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopback(c.hostport), c.loopback) << c.hostport;
}

TEST(Config, GoalsSwitchFile) {
  TempDir tmp;
  // Three levels deep, so that SetGoalsSetting has parents to create as well as the folder itself.
  const std::string state = tmp.Sub("a/b/state");
  EXPECT_FALSE(GoalsSetting(state).set);
  EXPECT_FALSE(GoalsSetting("").set);
  EXPECT_TRUE(GoalsOn(state, platform::MapEnv({})));

  ASSERT_TRUE(SetGoalsSetting(state, false));
  EXPECT_EQ(ReadFile(state + "/goals"), "off\n");
  struct stat st{};
  ASSERT_EQ(stat((state + "/goals").c_str(), &st), 0);
  // The mask drops the file type bits. 0600 and 0700 grant nothing to group or others, so a common
  // umask such as 022 does not alter them.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const std::string& dir : {tmp.Sub("a"), tmp.Sub("a/b"), state}) {
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  GoalsSwitch off = GoalsSetting(state);
  // set is tested apart from on, because an unset switch has on false too.
  EXPECT_TRUE(off.set);
  EXPECT_FALSE(off.on);
  EXPECT_FALSE(GoalsOn(state, platform::MapEnv({})));
  EXPECT_TRUE(GoalsOn(state, platform::MapEnv({{"KESH_GOALS", "yes"}})));

  // Writes over the longer "off\n". Without the truncation the file would hold "on\n\n", which the
  // exact comparison would catch.
  ASSERT_TRUE(SetGoalsSetting(state, true));
  EXPECT_EQ(ReadFile(state + "/goals"), "on\n");
  EXPECT_TRUE(GoalsSetting(state).on);
  EXPECT_FALSE(GoalsOn(state, platform::MapEnv({{"KESH_GOALS", "0"}})));

  // A state path that is a file cannot hold the switch.
  WriteFile(tmp.Sub("file"), "x");
  // mkdir meets the plain file on the way, and stat then finds no folder, so MkdirAll gives up
  // there. The text must carry both the wrapper and the failed call.
  Status bad = SetGoalsSetting(tmp.Sub("file/state"), true);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("config: mkdir"), std::string::npos) << bad.error().text();
  // An empty folder name is refused before anything is created.
  EXPECT_FALSE(SetGoalsSetting("", true));
}

TEST(Config, PriceTableSearch) {
  // Captured by reference below, so a change to this set alters what the next search finds.
  std::set<std::string> present;
  PriceSearch s{"./bin/kesh", "/work/app", [&](const std::string& p) { return present.count(p) > 0; }};
  EXPECT_EQ(PricesPath(s), "prices.toml");
  // The tables appear from a lower rank to a higher one, and the earlier ones stay, so each answer
  // shows that the new one wins over those below it.
  present = {"/work/prices.toml"};
  EXPECT_EQ(PricesPath(s), "/work/prices.toml");
  present.insert("/work/app/daemon/prices.toml");
  EXPECT_EQ(PricesPath(s), "/work/app/daemon/prices.toml");
  present.insert("/work/app/prices.toml");
  EXPECT_EQ(PricesPath(s), "/work/app/prices.toml");
  present.insert("/work/app/bin/prices.toml");
  EXPECT_EQ(PricesPath(s), "/work/app/bin/prices.toml");
  // No table lies beside this executable, so the search goes on under the working folder; the one
  // in bin no longer counts.
  s.executable = "/opt/kesh/kesh";
  EXPECT_EQ(PricesPath(s), "/work/app/prices.toml");
  s.cwd = "/a/b";
  // From "/a/b" the table in the root is reached only through "../../prices.toml".
  present = {"/prices.toml"};
  EXPECT_EQ(PricesPath(s), "/prices.toml");

  // Asks the real process, so the test binary has to keep the name kesh_config_test.
  PriceSearch real = ProcessPriceSearch();
  EXPECT_TRUE(real.executable.ends_with("kesh_config_test")) << real.executable;
  EXPECT_FALSE(real.cwd.empty());
}

}  // namespace
}  // namespace kesh::config
