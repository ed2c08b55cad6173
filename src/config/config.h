#pragma once
// Every setting of the daemon and the verbs, read once from KESH_ environment
// variables into one plain record, plus the shared on/off word tests, the
// goal-summary switch file, the loopback test and the price-table search.
// Loading never fails: a missing or unreadable value gives its default.
// Config is a value type; the free functions are safe for concurrent use.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "platform/env.h"

namespace kesh::config {

struct Config {
  std::string ClaudeProjects;
  std::string CodexSessions;
  std::string CodexIndex;
  std::string ClaudeJSON;
  std::string StateDir;
  std::string Socket;
  std::string Index;
  std::string Prices;
  std::string RetiredWorkServiceURL;
  Duration FreshnessBudget{};
  Duration RefreshInterval{};
  Duration ScanInterval{};
  Duration ScanIdleAfter{};
  Duration ScanIdleEvery{};
  Duration ReposIdleEvery{};
  Duration TeamIdleEvery{};
  Duration HoldJudgeInterval{};
  Duration HoldJudgeIdleInterval{};
  int64_t CodexRolloutScan = 0;
  Duration WorkingGap{};
  Duration StallAfter{};
  Duration EndAfter{};
  int64_t SessionWindow = 0;
  int64_t ThreadWindow = 0;
  int64_t RunWindow = 0;
  Duration PIDRecoveryInterval{};
  Duration TailHotAge{};
  Duration TailColdEvery{};
  int64_t TxMax = 0;
  Duration TailInterval{};
  Duration ReposInterval{};
  Duration OutputsHorizon{};
  Duration OutputsInterval{};
  Duration ArrivalThreshold{};
  int64_t OutputsSessions = 0;
  int64_t OutputsWindow = 0;
  int64_t OutputsWorkingWindow = 0;
  int64_t ForgePerPass = 0;
  int64_t IssuePerPass = 0;
  Duration IssuePollInterval{};
  Duration IssuePollIntervalBack{};
  Duration IssueStaleAfter{};
  bool OutputsGit = false;
  bool Goals = false;
  Duration GoalInterval{};
  std::string GoalModel;
  std::string AgentMapModel;
  std::string AgentMapEffort;
  Duration Retention{};
  bool SweepChildTranscripts = false;
  std::string Pprof;
  std::string PprofRefused;
  bool BuildTiming = false;
  Duration ReconcileInterval{};
  Duration HeartbeatInterval{};
  // Socket connections the daemon holds at once (KESH_MAX_CONNECTIONS).
  int64_t MaxConnections = 0;

  bool operator==(const Config&) const = default;
};

// Where the price-table search looks: the running executable's path, the
// working folder, and a test for a path's existence.
struct PriceSearch {
  std::string executable;  // absolute, or relative to cwd
  std::string cwd;
  std::function<bool(const std::string&)> exists;
};

// The state folder and the daemon's socket, the only settings the hook verb
// (run on every tool call) needs: KESH_STATE_DIR when non-empty, else
// platform::DefaultStateDir; KESH_SOCKET when non-empty, else kesh.sock in
// the state folder. Load gives the same two values.
struct Paths {
  std::string StateDir;
  std::string Socket;
};
Paths LoadPaths(const platform::EnvLookup& env);

// Reads every setting from env; the defaults under the home folder and the
// state folder follow platform::HomeDir and platform::DefaultStateDir.
// Periodic passes never get a zero or negative period: such a value gives the
// default.
Config Load(const platform::EnvLookup& env, const PriceSearch& prices);
Config Load(const platform::EnvLookup& env);
Config Load();

// The trimmed, lower-cased text is exactly "0", "no", "off" or "false".
bool IsOff(std::string_view s);
// The trimmed, lower-cased text is exactly "1", "on", "yes" or "true".
bool IsOn(std::string_view s);
// A host-and-port text whose host is "localhost" or a loopback IP address
// (127.0.0.0/8, ::1; IPv6 in square brackets). False when it does not split.
bool IsLoopback(std::string_view hostport);

struct GoalsSwitch {
  bool on = false;
  bool set = false;
};

// The goals file in the state folder: off/on word when it holds one, else
// not set (also for an empty state folder or an unreadable file).
GoalsSwitch GoalsSetting(const std::string& state_dir);
// KESH_GOALS when non-blank (on unless an off-word), else the goals file,
// else on.
bool GoalsOn(const std::string& state_dir, const platform::EnvLookup& env);
bool GoalsOn(const std::string& state_dir);
// Writes "on\n" or "off\n" to the goals file (mode 0600), creating the state
// folder (mode 0700, with parents) first.
[[nodiscard]] Status SetGoalsSetting(const std::string& state_dir, bool on);

// The price table's path: prices.toml beside the executable; else the first
// existing of prices.toml, daemon/prices.toml, ../prices.toml and
// ../../prices.toml under the working folder, made absolute; else the
// relative "prices.toml".
std::string PricesPath(const PriceSearch& search);
// The search for this process (/proc/self/exe, the current working folder).
PriceSearch ProcessPriceSearch();

}  // namespace kesh::config
