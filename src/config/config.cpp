/*
 * Turns raw environment text into one settings record through small typed readers, each with its
 * own fallback, so loading has no error path. The lookup and the price search are passed in, which
 * lets a caller run it without the real environment. Load resolves the state folder first, because
 * the default socket, the default index and the goals file lie under it. SetGoalsSetting writes
 * the word that GoalsSetting reads back, and GoalsOn lets the environment outrank it.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "platform/dirs.h"

namespace kesh::config {

namespace {

using platform::EnvLookup;

// Unset and empty look the same from here on; a setting that must tell them apart has to call env
// itself, as KESH_AGENTMAP_MODEL does.
std::string Raw(const EnvLookup& env, const char* name) { return env(name).value_or(""); }

std::string EnvPath(const EnvLookup& env, const char* name, std::string def) {
  std::string v = Raw(env, name);
  return v.empty() ? std::move(def) : v;
}

// Empty and unparsable both give nullopt, so a caller can try a second name before it settles on a
// default.
std::optional<Duration> ParseDur(const std::string& v) {
  if (v.empty()) return std::nullopt;
  Result<Duration> d = ParseDuration(v);
  if (!d) return std::nullopt;
  return *d;
}

// No trimming: a value with a leading blank does not parse and gives def.
Duration EnvDur(const EnvLookup& env, const char* name, Duration def) {
  return ParseDur(Raw(env, name)).value_or(def);
}

// The period of a pass: a zero or negative value would spin or never fire.
Duration EnvPeriod(const EnvLookup& env, const char* name, Duration def) {
  Duration d = EnvDur(env, name, def);
  // def is not tested, so callers must pass a positive one.
  return d > Duration::zero() ? d : def;
}

// Sign and range are left to the caller: -1 passes. Text that does not parse, such as "8x" or a
// number too large for 64 bits, gives def.
int64_t EnvInt(const EnvLookup& env, const char* name, int64_t def) {
  std::string v = Raw(env, name);
  if (v.empty()) return def;
  Result<int64_t> n = Atoi(v);
  return n ? *n : def;
}

bool EnvOn(const EnvLookup& env, const char* name) {
  std::string v = Raw(env, name);
  return !v.empty() && !IsOff(v);
}

// Only the exact word "off" switches these off.
bool EnvNotOff(const EnvLookup& env, const char* name) { return Raw(env, name) != "off"; }

// The second name counts only when the first is unset or does not parse: "soon" with "20m" gives
// 20 minutes. A zero in the first one parses, so it wins.
Duration StallAfter(const EnvLookup& env) {
  if (auto d = ParseDur(Raw(env, "KESH_STALL_AFTER"))) return *d;
  return EnvDur(env, "KESH_STALLED_AFTER", 10 * kMinute);
}

struct PprofChoice {
  std::string addr;
  std::string refused;
};

// The on and off words must be tested before IsLoopback: they have no port, so it would reject
// "on" and "1" and they would end up in refused.
PprofChoice PprofAddr(std::string_view raw) {
  std::string v(TrimSpace(raw));
  if (v.empty() || IsOff(v)) return {};
  if (IsOn(v)) return {"127.0.0.1:6060", ""};
  if (IsLoopback(v)) return {v, ""};
  return {"", v};
}

std::string WordOf(std::string_view s) { return ToLower(TrimSpace(s)); }

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[v6host]:port" the way the network library does.
std::optional<HostPort> SplitHostPort(std::string_view hp) {
  // The port follows the last colon. In "[::1]:6060" that colon must stand right after the
  // bracket; in "[::1]6060" the last one lies inside the address, so the text is refused.
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hp.substr(1, end - 1);
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  std::string_view port = hp.substr(colon + 1);
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos)
    return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

// Creates dir and its missing parents, each with mode (less the umask).
Status MkdirAll(const std::string& dir, mode_t mode) {
  std::string clean = path::Clean(dir);
  // Takes each prefix that ends before a slash or at the end: "/a/b" makes "/a" at i = 2, then
  // "/a/b" at i = 4. Starting at 1 skips the empty prefix before a leading slash.
  for (size_t i = 1; i <= clean.size(); ++i) {
    if (i != clean.size() && clean[i] != '/') continue;
    std::string part = clean.substr(0, i);
    if (mkdir(part.c_str(), mode) == 0) continue;
    // Saved here because stat may overwrite errno.
    int err = errno;
    struct stat st{};
    // An existing folder, or a link to one, is fine, also when another process made it a moment
    // ago. Anything else in its place is reported as ENOTDIR.
    if (err == EEXIST && stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(PathError("mkdir", part, err == EEXIST ? ENOTDIR : err));
  }
  return Ok();
}

std::string JoinUnder(const std::string& base, std::string_view rel) {
  return path::Join(base, rel);
}

}  // namespace

// Not the opposite of IsOn: "maybe" and an empty text fit neither, so each caller settles what an
// unknown word means.
bool IsOff(std::string_view s) {
  std::string w = WordOf(s);
  return w == "0" || w == "no" || w == "off" || w == "false";
}

bool IsOn(std::string_view s) {
  std::string w = WordOf(s);
  return w == "1" || w == "on" || w == "yes" || w == "true";
}

bool IsLoopback(std::string_view hostport) {
  std::optional<HostPort> hp = SplitHostPort(hostport);
  if (!hp) return false;
  if (hp->host == "localhost") return true;
  unsigned char v4[4];
  if (inet_pton(AF_INET, hp->host.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, hp->host.c_str(), v6) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, kMapped, 12) == 0) return v6[12] == 127;
    static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(v6, kOne, 16) == 0;
  }
  return false;
}

GoalsSwitch GoalsSetting(const std::string& state_dir) {
  if (state_dir.empty()) return {};
  Result<std::string> content = ReadFileBoundedNoFollow(JoinUnder(state_dir, "goals"), 4096);
  if (!content) return {};
  // The pairs are {on, set}. The empty result also has on false, so callers must look at set
  // first.
  if (IsOff(*content)) return {false, true};
  if (IsOn(*content)) return {true, true};
  return {};
}

bool GoalsOn(const std::string& state_dir, const EnvLookup& env) {
  std::string v(TrimSpace(Raw(env, "KESH_GOALS")));
  // A non-blank variable decides alone, and the file is not read; "maybe" counts as on.
  if (!v.empty()) return !IsOff(v);
  GoalsSwitch s = GoalsSetting(state_dir);
  return s.set ? s.on : true;
}

bool GoalsOn(const std::string& state_dir) { return GoalsOn(state_dir, platform::ProcessEnv()); }

Status SetGoalsSetting(const std::string& state_dir, bool on) {
  if (state_dir.empty()) return Fail(Code::kInvalidArgument, "config: no state folder to write goals in");
  KESH_TRY_WRAP(MkdirAll(state_dir, 0700), "config");
  const std::string path = JoinUnder(state_dir, "goals");
  // O_NOFOLLOW makes the open fail if goals is a symbolic link, in step with the no-follow read.
  // The mode applies only when the file is created; an existing one keeps its own.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Wrap(PathError("open", path, errno), "config"));
  std::string_view word = on ? "on\n" : "off\n";
  ssize_t n = write(fd, word.data(), word.size());
  int err = n < 0 ? errno : EIO;
  // close runs in any case, and can report a write error that came late. It counts only after a
  // full write, so it does not hide an earlier error; n = -1 sends it to the failure below.
  if (close(fd) != 0 && n == static_cast<ssize_t>(word.size())) {
    n = -1;
    err = errno;
  }
  if (n != static_cast<ssize_t>(word.size()))
    return Fail(Wrap(PathError("write", path, err), "config"));
  return Ok();
}

std::string PricesPath(const PriceSearch& search) {
  // An empty exists would throw when called; here it means that nothing is found.
  auto exists = [&](const std::string& p) { return search.exists && search.exists(p); };
  if (!search.executable.empty()) {
    std::string exe(TrimPrefix(search.executable, "./"));
    if (!path::IsAbs(exe)) exe = path::Join(search.cwd, exe);
    std::string beside = path::Join(path::Dir(exe), "prices.toml");
    if (exists(beside)) return beside;
  }
  for (std::string_view rel : {"prices.toml", "daemon/prices.toml", "../prices.toml",
                               "../../prices.toml"}) {
    std::string p = path::Join(search.cwd, rel);
    if (!search.cwd.empty() && exists(p)) return p;
  }
  return "prices.toml";
}

PriceSearch ProcessPriceSearch() {
  PriceSearch s;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) s.executable = exe.string();
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) s.cwd = cwd.string();
  s.exists = [](const std::string& p) {
    struct stat st{};
    return stat(p.c_str(), &st) == 0;
  };
  return s;
}

Paths LoadPaths(const EnvLookup& env) {
  Paths p;
  p.StateDir = EnvPath(env, "KESH_STATE_DIR", platform::DefaultStateDir(env));
  p.Socket = EnvPath(env, "KESH_SOCKET", JoinUnder(p.StateDir, "kesh.sock"));
  return p;
}

Config Load(const EnvLookup& env, const PriceSearch& prices) {
  const std::string home = platform::HomeDir(env);
  Config c;
  c.ClaudeProjects = EnvPath(env, "KESH_CLAUDE_PROJECTS", JoinUnder(home, ".claude/projects"));
  c.CodexSessions = EnvPath(env, "KESH_CODEX_SESSIONS", JoinUnder(home, ".codex/sessions"));
  c.CodexIndex =
      EnvPath(env, "KESH_CODEX_INDEX", JoinUnder(home, ".codex/session_index.jsonl"));
  c.ClaudeJSON = EnvPath(env, "KESH_CLAUDE_JSON", JoinUnder(home, ".claude.json"));
  Paths paths = LoadPaths(env);
  c.StateDir = std::move(paths.StateDir);
  c.Socket = std::move(paths.Socket);
  c.Index = EnvPath(env, "KESH_INDEX", JoinUnder(c.StateDir, "index.gob"));
  std::string prices_env = Raw(env, "KESH_PRICES");
  c.Prices = prices_env.empty() ? PricesPath(prices) : prices_env;
  c.RetiredWorkServiceURL = Raw(env, "KESH_WORK_SERVICE_URL");

  // EnvPeriod guards the settings that pace a pass, while EnvDur leaves zero and negative values
  // in the thresholds: "0" gives the default of 5 seconds for KESH_SCAN_INTERVAL but stays 0 for
  // KESH_WORKING_GAP.
  c.FreshnessBudget = EnvDur(env, "KESH_FRESHNESS_BUDGET", 15 * kMinute);
  c.RefreshInterval = EnvPeriod(env, "KESH_REFRESH_INTERVAL", 2 * kMinute);
  c.ScanInterval = EnvPeriod(env, "KESH_SCAN_INTERVAL", 5 * kSecond);
  c.ScanIdleAfter = EnvDur(env, "KESH_SCAN_IDLE_AFTER", 3 * kMinute);
  c.ScanIdleEvery = EnvPeriod(env, "KESH_SCAN_IDLE_EVERY", 30 * kSecond);
  c.ReposIdleEvery = EnvPeriod(env, "KESH_REPOS_IDLE_EVERY", 2 * kMinute);
  c.TeamIdleEvery = EnvPeriod(env, "KESH_TEAM_IDLE_EVERY", 30 * kSecond);
  c.HoldJudgeInterval = EnvPeriod(env, "KESH_HOLD_JUDGE_INTERVAL", 30 * kSecond);
  c.HoldJudgeIdleInterval = EnvPeriod(env, "KESH_HOLD_JUDGE_IDLE_INTERVAL", kMinute);
  c.CodexRolloutScan = EnvInt(env, "KESH_CODEX_ROLLOUT_SCAN", 60);
  c.WorkingGap = EnvDur(env, "KESH_WORKING_GAP", 2 * kMinute);
  c.StallAfter = StallAfter(env);
  c.EndAfter = EnvDur(env, "KESH_END_AFTER", 4 * kHour);
  c.SessionWindow = EnvInt(env, "KESH_SESSION_WINDOW", 50);
  c.ThreadWindow = EnvInt(env, "KESH_THREAD_WINDOW", 8);
  c.RunWindow = EnvInt(env, "KESH_RUN_WINDOW", 200);
  c.PIDRecoveryInterval = EnvPeriod(env, "KESH_PID_RECOVERY_INTERVAL", 30 * kSecond);
  c.TailHotAge = EnvDur(env, "KESH_TAIL_HOT_AGE", 15 * kMinute);
  c.TailColdEvery = EnvPeriod(env, "KESH_TAIL_COLD_EVERY", kMinute);
  c.TxMax = EnvInt(env, "KESH_TX_MAX", 16384);
  if (c.TxMax <= 0) c.TxMax = 16384;
  c.TailInterval = EnvPeriod(env, "KESH_TAIL_INTERVAL", 500 * kMillisecond);
  // The second name supplies the default, so it counts when the first is unset, unparsable or not
  // positive.
  c.ReposInterval = EnvPeriod(env, "KESH_REPOS_INTERVAL",
                              EnvPeriod(env, "KESH_MISSIONS_INTERVAL", 20 * kSecond));
  c.OutputsHorizon = EnvDur(env, "KESH_OUTPUTS_HORIZON", 24 * kHour);
  c.OutputsInterval = EnvPeriod(env, "KESH_OUTPUTS_INTERVAL", 20 * kSecond);
  c.ArrivalThreshold = EnvDur(env, "KESH_ARRIVAL_THRESHOLD", 30 * kMinute);
  if (c.ArrivalThreshold <= Duration::zero()) c.ArrivalThreshold = 30 * kMinute;
  c.OutputsSessions = EnvInt(env, "KESH_OUTPUTS_SESSIONS", 25);
  c.OutputsWindow = EnvInt(env, "KESH_OUTPUTS_WINDOW", 100);
  c.OutputsWorkingWindow = EnvInt(env, "KESH_OUTPUTS_WORKING_WINDOW", 50);
  c.ForgePerPass = EnvInt(env, "KESH_FORGE_PER_PASS", 10);
  c.IssuePerPass = EnvInt(env, "KESH_ISSUE_PER_PASS", 3);
  // One minute is a floor, not a default: "10s" becomes 1 minute, while unparsable text gives 5.
  c.IssuePollInterval = std::max(EnvDur(env, "KESH_ISSUE_POLL_INTERVAL", 5 * kMinute), kMinute);
  c.IssuePollIntervalBack = std::max(EnvDur(env, "KESH_ISSUE_POLL_INTERVAL_BACK", kMinute), kMinute);
  c.IssueStaleAfter = EnvDur(env, "KESH_ISSUE_STALE_AFTER", 15 * kMinute);
  c.OutputsGit = EnvNotOff(env, "KESH_OUTPUTS_GIT");
  c.Goals = GoalsOn(c.StateDir, env);
  c.GoalInterval = EnvPeriod(env, "KESH_GOAL_INTERVAL", 5 * kMinute);
  c.GoalModel = Raw(env, "KESH_GOAL_MODEL");
  // Read without Raw so that a variable set to empty stays empty, and only an unset one gives the
  // default.
  c.AgentMapModel = env("KESH_AGENTMAP_MODEL").value_or("sonnet");
  c.AgentMapEffort = Raw(env, "KESH_AGENTMAP_EFFORT");
  c.Retention = EnvDur(env, "KESH_RETENTION", 14 * 24 * kHour);
  c.SweepChildTranscripts = EnvNotOff(env, "KESH_SWEEP_CHILD_TRANSCRIPTS");
  PprofChoice pprof = PprofAddr(Raw(env, "KESH_PPROF"));
  c.Pprof = std::move(pprof.addr);
  c.PprofRefused = std::move(pprof.refused);
  c.BuildTiming = EnvOn(env, "KESH_BUILD_TIMING");
  c.ReconcileInterval = EnvPeriod(env, "KESH_RECONCILE_INTERVAL", 5 * kMinute);
  c.HeartbeatInterval = EnvPeriod(env, "KESH_HEARTBEAT_INTERVAL", 30 * kSecond);
  c.MaxConnections = EnvInt(env, "KESH_MAX_CONNECTIONS", 256);
  if (c.MaxConnections < 1) c.MaxConnections = 256;
  return c;
}

Config Load(const EnvLookup& env) { return Load(env, ProcessPriceSearch()); }

Config Load() { return Load(platform::ProcessEnv()); }

}  // namespace kesh::config
