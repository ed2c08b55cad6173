// The team service's capacity over loopback: 1,000 simulated machines in
// 100 teams of 10, each check-in a new connection carrying a 2.6 KB summary
// and answered with its team's board, sent open-loop (on a schedule, not
// after the previous answer) to real `kesh team serve` processes. For a
// durable PostgreSQL (fsync, synchronous_commit and full_page_writes on,
// read back from pg_settings and printed; the run stops when one is off)
// with one and with two processes, and for SQLite (synchronous FULL):
//   capacity_per_s   the highest offered rate whose p95 stays at or under
//                    100 ms with at least 99 % answered 200, as served
//   twice_per_s      check-ins served per second when twice that is offered
//   twice_p95_ms     the p95 of what was served then
//   past_per_s       check-ins served per second one step (1.25×) past
//                    capacity, and past_ratio that over capacity_per_s
//   p50/p95/p99_ms   latencies at the machines' own cadence (36.4/s)
//   fdatasync_per_s  pg_test_fsync's one-8kB-write fdatasync rate in the
//                    cluster's folder: the disk's bound on commits
//   pgbench_n_tps    `pgbench -N` (its simple-update transactions) on the
//                    same cluster with as many clients as the service
//                    processes hold connections (16 each), and
//   ratio_to_pgbench capacity_per_s over it
//   commits_per_checkin  the database's transactions per check-in served
//                    at the machines' cadence, by fresh processes (their
//                    start's own few included)
// Each configuration ends with these in one line on stderr, with the
// machine's load averages.
// KESH_CAPACITY_KESH names another kesh binary to measure (an older build,
// for a before-and-after in one sitting); KESH_CAPACITY_STEP_S the seconds
// of each step (3 by default); KESH_CAPACITY_SERVICE_CPUS and
// KESH_CAPACITY_LOAD_CPUS ("0-2", "3,4,5") the processors PostgreSQL and
// the service run on and those the load (the generator, pgbench) runs on,
// so that a load of thousands of threads does not take the service's
// processors (unset: wherever this process may run); KESH_CAPACITY_EXPLAIN=1 prints the plans of
// the key check and the board's machines query first.

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/strings.h"
#include "http/client.h"
#include "http/testing/open_loop.h"
#include "sqldb/db.h"
#include "sqldb/testing/postgres_cluster.h"
#include "teamsvc/keys.h"
#include "teamsvc/service.h"
#include "teamsvc/stamp.h"
#include "teamsvc/testing/serve_child.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::teamsvc {
namespace {

using Steady = std::chrono::steady_clock;

constexpr int kMachines = 1000;
constexpr int kTeamSize = 10;
constexpr double kCadence = 36.4;
constexpr int kPool = 16;

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string binary() { return envOr("KESH_CAPACITY_KESH", KESH_BINARY); }

// This process's environment, with settings ("NAME=value") in place of its own.
std::vector<std::string> environWith(const std::vector<std::string>& settings) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv(*e);
    const std::string_view name = kv.substr(0, kv.find('='));
    if (std::none_of(settings.begin(), settings.end(),
                     [&](const std::string& s) { return s.starts_with(std::string(name) + "="); }))
      out.emplace_back(kv);
  }
  out.insert(out.end(), settings.begin(), settings.end());
  return out;
}

// The program's exit code and both its outputs; -1 and nothing when it
// cannot be started.
kesh::testing::ProgramResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  try {
    return kesh::testing::RunProgram(argv, env);
  } catch (const std::runtime_error&) {
    return {};
  }
}

// Runs this thread, and what it starts later, on the processors of the
// setting named (nothing when it is unset or does not read).
void runOn(const char* setting) {
  const std::string list = envOr(setting, "");
  if (list.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const std::string& part : Split(list, ",")) {
    const size_t dash = part.find('-');
    const int from = std::atoi(part.substr(0, dash).c_str());
    const int to = dash == std::string::npos ? from : std::atoi(part.substr(dash + 1).c_str());
    for (int c = from; c <= to && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
  }
  if (CPU_COUNT(&set) > 0) (void)sched_setaffinity(0, sizeof set, &set);
}

// The machine's load averages, as uptime prints them.
std::string loadNow() {
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "unknown";
  char buf[128] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string_view v(buf, n);
  int fields = 0;
  size_t at = 0;
  while (at < v.size() && fields < 3) {
    at = v.find(' ', at);
    if (at == std::string_view::npos) break;
    ++fields;
    ++at;
  }
  return std::string(TrimSpace(v.substr(0, fields == 3 ? at : v.size())));
}

double stepSeconds() { return std::stod(envOr("KESH_CAPACITY_STEP_S", "3")); }

std::string keyOf(int i) { return fmt::format("ksh_{:064x}", i + 1); }
std::string teamOf(int i) { return fmt::format("t_{}", i / kTeamSize); }
std::string repoOf(int i) { return fmt::format("github.com/bench/r{}", i / kTeamSize); }

std::string summaryOf(int i) {
  std::string s = fmt::format(R"({{"person":{{"machine":"m_{}"}},"agents":[)", i);
  for (int a = 0; a < 12; ++a) {
    if (a) s += ',';
    s += fmt::format(R"({{"name":"agent-{}","repo":"{}","state":"working","task":"a task of {} words"}})", a, repoOf(i),
                     a * 7);
  }
  s += R"(],"root_tasks":[)";
  for (int t = 0; t < 12; ++t) {
    if (t) s += ',';
    s += fmt::format(R"({{"id":"task-{}-{}","repo":"{}","title":"root task {} of machine {}"}})", i, t, repoOf(i), t, i);
  }
  s += "]}";
  return s;
}

// The fleet's rows, put straight into a migrated database: people, their
// one machine and key each, teams of ten with one repository, write access
// checked a minute ago (so no check-in asks the forge), and a summary each.
Status plant(const std::string& address, const kesh::testing::TempDir& dir) {
  // The measured binary makes its own schema (an older one may know fewer
  // migrations).
  const kesh::testing::ProgramResult migrated =
      run({binary(), "team", "serve", "--migrate", "--db", address},
          environWith({"HOME=" + dir.path(), "KESH_STATE_DIR=" + dir.path() + "/state"}));
  if (migrated.exit_code != 0)
    return Fail(Code::kUnknown, "the schema could not be made: " + migrated.out + migrated.err);
  Result<std::unique_ptr<sqldb::Db>> db =
      IsPostgres(address) ? sqldb::OpenPostgres(address) : sqldb::OpenSqlite(address);
  if (!db) return Fail(db.error());
  const Context ctx;
  const std::string at = Stamp(Now() - kMinute);
  KESH_ASSIGN_OR_RETURN(std::unique_ptr<sqldb::Tx> tx, (*db)->Begin(ctx));
  for (int i = 0; i < kMachines; ++i) {
    const std::string person = fmt::format("p_{}", i), machine = fmt::format("m_{}", i);
    if (i % kTeamSize == 0) {
      KESH_TRY(tx->Exec(ctx, "INSERT INTO teams (id, name, created_by, created_at) VALUES (?, ?, ?, ?)",
                        {teamOf(i), "Team " + teamOf(i), person, at}));
      KESH_TRY(tx->Exec(ctx, "INSERT INTO team_repos (team_id, remote, added_at) VALUES (?, ?, ?)",
                        {teamOf(i), repoOf(i), at}));
    }
    KESH_TRY(tx->Exec(ctx, "INSERT INTO people (id, github_login, signed_in_at) VALUES (?, ?, ?)",
                      {person, fmt::format("login{}", i), at}));
    KESH_TRY(tx->Exec(ctx,
                      "INSERT INTO memberships (person_id, team_id, role, access, access_checked_at, joined_at) "
                      "VALUES (?, ?, ?, 'write', ?, ?)",
                      {person, teamOf(i), i % kTeamSize == 0 ? "owner" : "member", at, at}));
    KESH_TRY(tx->Exec(ctx, "INSERT INTO machines (id, person_id, name, joined_at, last_seen_at) VALUES (?, ?, ?, ?, ?)",
                      {machine, person, "machine " + machine, at, at}));
    KESH_TRY(tx->Exec(ctx, "INSERT INTO keys (hash, machine_id, created_at) VALUES (?, ?, ?)",
                      {HashOf(keyOf(i)), machine, at}));
    KESH_TRY(tx->Exec(ctx, "INSERT INTO summaries (machine_id, team_id, received_at, body_json) VALUES (?, ?, ?, ?)",
                      {machine, teamOf(i), at, summaryOf(i)}));
  }
  KESH_TRY(tx->Commit());
  if ((*db)->dialect() == sqldb::Dialect::kPostgres) {
    KESH_TRY((*db)->Exec(ctx, "ANALYZE"));
    if (envOr("KESH_CAPACITY_EXPLAIN", "") == "1") {
      const sqldb::Sql plans[] = {
          "EXPLAIN (ANALYZE, BUFFERS) SELECT m.id, m.name, p.id, p.github_login, p.name FROM keys k "
          "JOIN machines m ON m.id = k.machine_id JOIN people p ON p.id = m.person_id "
          "WHERE k.hash = ? AND k.revoked_at IS NULL AND m.left_at IS NULL",
          "EXPLAIN (ANALYZE, BUFFERS) SELECT ma.id, ma.person_id, ma.name, ma.build, ma.last_seen_at, s.received_at, "
          "s.body_json FROM machines ma JOIN memberships m ON m.person_id = ma.person_id AND m.team_id = ? AND "
          "m.left_at IS NULL LEFT JOIN summaries s ON s.machine_id = ma.id AND s.team_id = ? "
          "WHERE ma.left_at IS NULL ORDER BY ma.id COLLATE \"C\"",
      };
      const std::string hash = HashOf(keyOf(517)), team = teamOf(517);
      const std::vector<std::vector<sqldb::Arg>> args = {{hash}, {team, team}};
      for (size_t q = 0; q < 2; ++q) {
        Result<sqldb::Rows> rows = (*db)->Query(ctx, plans[q], sqldb::Args(args[q].data(), args[q].size()));
        if (!rows) return Fail(rows.error());
        for (const sqldb::Row& r : rows->rows) std::fprintf(stderr, "  %s\n", r.Text(0).c_str());
        std::fprintf(stderr, "\n");
      }
    }
  }
  return (*db)->Close();
}

// The processes whose CPU each step reports (the service's), and the
// processors whose busy time it reports (the service's and PostgreSQL's).
std::vector<pid_t> g_measured;
std::vector<int> g_cores;

// CPU time (user and system) of process pid so far, in ms; 0 when unread.
double processCpuMs(pid_t pid) {
  FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (!f) return 0;
  char buf[1024] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string_view v(buf, n);
  const size_t close = v.rfind(')');
  if (close == std::string_view::npos) return 0;
  // Fields 14 and 15 (utime, stime), counted after the name's ")".
  const std::vector<std::string> fields = Split(std::string(v.substr(close + 2)), " ");
  if (fields.size() < 13) return 0;
  const double ticks = std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr);
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Busy time (all but idle and iowait) of the given processors so far, ms.
double coresBusyMs(const std::vector<int>& cores) {
  FILE* f = std::fopen("/proc/stat", "r");
  if (!f) return 0;
  double busy = 0;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    int cpu = -1;
    unsigned long long v[8] = {};
    if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5], &v[6], &v[7]) != 9)
      continue;
    if (std::find(cores.begin(), cores.end(), cpu) == cores.end()) continue;
    busy += static_cast<double>(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]);
  }
  std::fclose(f);
  return busy * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double measuredCpuMs() {
  double ms = 0;
  for (pid_t p : g_measured) ms += processCpuMs(p);
  return ms;
}

struct Step {
  double offered = 0, served = 0;  // per second
  double p50 = 0, p95 = 0, p99 = 0;  // ms, of the answered 200s
  int64_t sent = 0, ok = 0, refused = 0, failed = 0;
  bool Holds() const { return p95 <= 100 && ok >= sent * 99 / 100; }
};

double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

// Check-ins offered at rate for seconds, each on its schedule whatever
// became of the ones before, on a connection of its own, so no pool of
// clients caps what is offered (past kMaxOpen in flight at once, a
// check-in counts as failed unsent). A check-in's latency runs from its
// scheduled time, so a client that starts late counts against the
// service's figure: the sender runs them all from a few event loops, which
// keep the schedule at twice capacity (a thread started per check-in fell
// seconds behind it), and says how late it was itself.
constexpr int64_t kMaxOpen = 16384;
Step runAt(const std::vector<std::string>& urls, double rate, double seconds) {
  const int64_t total = std::max<int64_t>(1, static_cast<int64_t>(rate * seconds));
  // Each machine's check-in to each process, made before the schedule
  // starts.
  std::vector<http::ClientRequest> made(urls.size() * kMachines);
  for (size_t u = 0; u < urls.size(); ++u) {
    for (int m = 0; m < kMachines; ++m) {
      http::ClientRequest& req = made[u * kMachines + static_cast<size_t>(m)];
      req.method = "POST";
      req.url = urls[u] + "/v1/teams/" + teamOf(m) + ":checkin";
      http::SetHeader(req.headers, "Authorization", "Bearer " + keyOf(m));
      http::SetHeader(req.headers, "Content-Type", "application/json");
      req.body = R"({"summary":)" + summaryOf(m) + R"(,"cursor":"c"})";
      req.timeout = 10 * kSecond;
      req.max_reply = 8 << 20;
    }
  }
  http::testing::OpenLoopPlan plan;
  plan.rate = rate;
  plan.total = total;
  plan.max_open = kMaxOpen;
  // One sending loop per processor the load may use.
  cpu_set_t set;
  plan.threads = sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 3;
  const double cpu_from = measuredCpuMs(), busy_from = coresBusyMs(g_cores);
  Result<std::vector<http::testing::OpenLoopOutcome>> sent =
      http::testing::RunOpenLoop(plan, [&](int64_t i) -> const http::ClientRequest& {
        // Machines in a scattered order, so teams take turns.
        const int m = static_cast<int>((i * 7919) % kMachines);
        return made[(static_cast<size_t>(i) % urls.size()) * kMachines + static_cast<size_t>(m)];
      });
  const double cpu_ms = measuredCpuMs() - cpu_from, busy_ms = coresBusyMs(g_cores) - busy_from;
  Step s;
  s.offered = rate;
  s.sent = total;
  if (!sent) {
    std::fprintf(stderr, "    offered %7.1f/s: %s\n", rate, sent.error().text().c_str());
    s.failed = total;
    return s;
  }
  std::vector<double> latencies, late, refused_ms;
  latencies.reserve(static_cast<size_t>(total));
  late.reserve(static_cast<size_t>(total));
  Duration last_done{};
  const Duration schedule = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / rate));
  for (size_t i = 0; i < sent->size(); ++i) {
    const http::testing::OpenLoopOutcome& o = (*sent)[i];
    late.push_back(std::chrono::duration<double, std::milli>(o.late).count());
    if (!o.sent || o.status == 0 || (o.status != 200 && o.status != 503)) {
      ++s.failed;
    } else if (o.status == 503) {
      ++s.refused;
      refused_ms.push_back(std::chrono::duration<double, std::milli>(o.latency).count());
    } else {
      ++s.ok;
      latencies.push_back(std::chrono::duration<double, std::milli>(o.latency).count());
    }
    // When it ended, from the first one's time.
    last_done = std::max(last_done, schedule * static_cast<int64_t>(i) + o.latency);
  }
  const double took = std::max(seconds, std::chrono::duration<double>(last_done).count());
  s.served = static_cast<double>(s.ok) / took;
  s.p50 = percentile(latencies, 0.50);
  s.p95 = percentile(latencies, 0.95);
  s.p99 = percentile(latencies, 0.99);
  const double late95 = percentile(late, 0.95), late_most = percentile(late, 1.0);
  std::fprintf(stderr,
               "    offered %7.1f/s  served %7.1f/s  p50 %6.1f  p95 %7.1f  p99 %7.1f ms  (%lld ok, %lld 503, %lld "
               "failed; sender late p95 %.1f, most %.1f ms)\n",
               s.offered, s.served, s.p50, s.p95, s.p99, static_cast<long long>(s.ok),
               static_cast<long long>(s.refused), static_cast<long long>(s.failed), late95, late_most);
  // Where the time went: the service's CPU and its processors' busy time
  // (the database's included) over what was answered, and how the refusals
  // and the served calls fell against the queue wait (500 ms).
  const int64_t answered = s.ok + s.refused;
  int64_t ok_late = 0, refused_late = 0;
  for (double l : latencies) ok_late += l > 500 ? 1 : 0;
  for (double l : refused_ms) refused_late += l > 100 ? 1 : 0;
  const double r50 = percentile(refused_ms, 0.50), r95 = percentile(refused_ms, 0.95);
  std::fprintf(stderr,
               "      service cpu %.0f ms (%.0f us an answer), its cores busy %.0f ms (%.0f us an answer); 503 p50 "
               "%.1f p95 %.1f ms, %lld of them past 100 ms; %lld served past 500 ms\n",
               cpu_ms, answered > 0 ? cpu_ms * 1000 / static_cast<double>(answered) : 0, busy_ms,
               answered > 0 ? busy_ms * 1000 / static_cast<double>(answered) : 0, r50, r95,
               static_cast<long long>(refused_late), static_cast<long long>(ok_late));
  return s;
}

// A figure from a program's output: the number after `start` on the first
// line that begins with it, blanks aside (0 when absent).
double figureAfter(const std::string& out, std::string_view start) {
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string_view l = TrimSpace(std::string_view(out.data() + at, end - at));
    if (l.starts_with(start)) return std::strtod(std::string(l.substr(start.size())).c_str(), nullptr);
    at = end + 1;
  }
  return 0;
}

// pgbench -N transactions per second on database dbname with clients.
double pgbench(const std::string& host, const std::string& dbname, int clients) {
  const std::vector<std::string> env = environWith({});
  const kesh::testing::ProgramResult ran =
      run({"pgbench", "-n", "-N", "-M", "prepared", "-c", std::to_string(clients), "-j",
           std::to_string(std::min(clients, 4)), "-T", std::to_string(std::max(3, static_cast<int>(stepSeconds() * 2))),
           "-h", host, "-U", "kesh", dbname},
          env);
  return figureAfter(ran.out + ran.err, "tps = ");
}

// pg_test_fsync's fdatasync rate (one 8 kB write per flush) in folder.
double fdatasyncRate(const std::string& folder) {
  const std::string bin = run({"pg_config", "--bindir"}, environWith({})).out;
  const std::string tool = std::string(TrimSpace(bin)) + "/pg_test_fsync";
  const kesh::testing::ProgramResult ran = run({tool, "-s", "2", "-f", folder + "/fsync_test"}, environWith({}));
  return figureAfter(ran.out + ran.err, "fdatasync ");
}

// The flush settings as the running server has them, printed; an error
// when any is off (the figures would not be a durable database's).
Status checkDurable(sqldb::Db& admin) {
  Result<sqldb::Rows> rows = admin.Query(
      Context(),
      "SELECT name, setting, source FROM pg_settings WHERE name IN ('fsync', 'synchronous_commit', "
      "'full_page_writes', 'wal_sync_method') ORDER BY name");
  if (!rows) return Fail(rows.error());
  std::string off;
  std::fprintf(stderr, "  pg_settings:");
  for (const sqldb::Row& r : rows->rows) {
    std::fprintf(stderr, " %s=%s (%s)", r.Text(0).c_str(), r.Text(1).c_str(), r.Text(2).c_str());
    if (r.Text(0) != "wal_sync_method" && r.Text(1) != "on") off += " " + r.Text(0);
  }
  std::fprintf(stderr, "\n");
  if (!off.empty()) return Fail(Code::kFailedPrecondition, "the cluster is not durable:" + off + " off");
  return Ok();
}

struct Measured {
  Step capacity, past, twice, cadence;
};

Result<Measured> measure(const std::vector<std::string>& urls) {
  const double seconds = stepSeconds();
  Measured m;
  // Warm each process's pool and the caches.
  (void)runAt(urls, 200, 1);
  std::fprintf(stderr, "  the climb:\n");
  for (double rate = 100; rate < 40000; rate *= 1.25) {
    Step s = runAt(urls, rate, seconds);
    // A step that misses is run once more before the climb ends, so that
    // one stall of a shared machine does not end it.
    if (!s.Holds()) s = runAt(urls, rate, seconds);
    if (!s.Holds()) {
      m.past = s;
      break;
    }
    m.capacity = s;
  }
  if (m.capacity.sent == 0) return Fail(Code::kUnavailable, "not even 100 check-ins a second held");
  std::fprintf(stderr, "  twice the capacity:\n");
  m.twice = runAt(urls, m.capacity.offered * 2, seconds * 2);
  std::fprintf(stderr, "  the machines' own cadence:\n");
  m.cadence = runAt(urls, kCadence, std::max(10.0, seconds * 3));
  return m;
}

void report(benchmark::State& state, const Measured& m) {
  state.counters["capacity_per_s"] = m.capacity.served;
  state.counters["twice_per_s"] = m.twice.served;
  state.counters["twice_ratio"] = m.capacity.served > 0 ? m.twice.served / m.capacity.served : 0;
  state.counters["twice_p95_ms"] = m.twice.p95;
  state.counters["twice_503"] = static_cast<double>(m.twice.refused);
  state.counters["past_per_s"] = m.past.served;
  state.counters["past_ratio"] = m.capacity.served > 0 ? m.past.served / m.capacity.served : 0;
  state.counters["p50_ms"] = m.cadence.p50;
  state.counters["p95_ms"] = m.cadence.p95;
  state.counters["p99_ms"] = m.cadence.p99;
}

// Starts n service processes on the database at address.
Result<std::vector<std::unique_ptr<testing::ServeChild>>> serve(const std::string& address, int n,
                                                                 const kesh::testing::TempDir& dir) {
  kesh::testing::WriteFile(dir.Sub("perms.json"), "{}");
  std::vector<std::unique_ptr<testing::ServeChild>> out;
  for (int i = 0; i < n; ++i) {
    auto c = testing::ServeChild::Start(
        binary(),
        {"--db", address, "--forge-file", dir.Sub("perms.json"), "--mail-dir", dir.Sub("mail"), "--addr", "127.0.0.1:0"},
        testing::ChildEnv(dir.Sub(fmt::format("home{}", i))));
    if (!c) return Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

void capacity(benchmark::State& state, bool postgres, int processes) {
  for (auto _ : state) {
    // The cluster and the service processes inherit this.
    runOn("KESH_CAPACITY_SERVICE_CPUS");
    kesh::testing::TempDir dir;
    std::unique_ptr<sqldb::testing::PostgresCluster> cluster;
    std::string address = dir.Sub("team.db");
    if (postgres) {
      auto c = sqldb::testing::PostgresCluster::StartPrivate(sqldb::testing::PostgresCluster::Flush::kDurable);
      if (!c) return state.SkipWithError(c.error().text().c_str());
      cluster = std::move(*c);
      auto admin = sqldb::OpenPostgres(cluster->Dsn("postgres"));
      if (!admin) return state.SkipWithError(admin.error().text().c_str());
      if (Status st = checkDurable(**admin); !st) return state.SkipWithError(st.error().text().c_str());
      for (const sqldb::Sql& s : {sqldb::Sql("CREATE DATABASE team"), sqldb::Sql("CREATE DATABASE bench")}) {
        if (Result<int64_t> r = (*admin)->Exec(Context(), s); !r) return state.SkipWithError(r.error().text().c_str());
      }
      (void)(*admin)->Close();
      address = cluster->Dsn("team");
    }
    std::fprintf(stderr, "%s, %d process%s, %s; load %s\n", postgres ? "PostgreSQL" : "SQLite", processes,
                 processes == 1 ? "" : "es", binary().c_str(), loadNow().c_str());
    if (Status st = plant(address, dir); !st) return state.SkipWithError(st.error().text().c_str());
    auto children = serve(address, processes, dir);
    if (!children) return state.SkipWithError(children.error().text().c_str());
    std::vector<std::string> urls;
    g_measured.clear();
    for (const auto& c : *children) {
      urls.push_back(c->url());
      g_measured.push_back(c->pid());
    }
    g_cores.clear();
    if (cpu_set_t set; sched_getaffinity(0, sizeof set, &set) == 0)
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) g_cores.push_back(c);
    runOn("KESH_CAPACITY_LOAD_CPUS");
    Result<Measured> m = measure(urls);
    for (auto& c : *children) c->Stop(SIGTERM);
    if (!m) return state.SkipWithError(m.error().text().c_str());
    // The database's transactions per check-in at the machines' cadence
    // (every one served), with fresh service processes: a server process
    // reports its counts for certain only as it ends, so the count is
    // read after the processes that made them have stopped.
    double commits_per_checkin = 0;
    if (postgres) {
      const auto commits = [&]() -> double {
        auto admin = sqldb::OpenPostgres(cluster->Dsn("postgres"));
        if (!admin) return -1;
        Result<sqldb::Row> r = (*admin)->QueryRow(
            Context(), "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = 'team'");
        (void)(*admin)->Close();
        return r ? static_cast<double>(r->Int64(0)) : -1;
      };
      runOn("KESH_CAPACITY_SERVICE_CPUS");
      const double from = commits();
      auto counting = serve(address, processes, dir);
      runOn("KESH_CAPACITY_LOAD_CPUS");
      if (counting) {
        std::vector<std::string> at;
        for (const auto& c : *counting) at.push_back(c->url());
        const Step counted = runAt(at, kCadence, 5);
        for (auto& c : *counting) c->Stop(SIGTERM);
        // Their server processes leave a moment after them.
        if (auto admin = sqldb::OpenPostgres(cluster->Dsn("postgres"))) {
          for (int i = 0; i < 500; ++i) {
            Result<sqldb::Row> left =
                (*admin)->QueryRow(Context(), "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = 'team'");
            if (!left || left->Int64(0) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          (void)(*admin)->Close();
        }
        const double to = commits();
        if (from >= 0 && to >= 0 && counted.ok > 0)
          commits_per_checkin = (to - from) / static_cast<double>(counted.ok);
      }
      state.counters["commits_per_checkin"] = commits_per_checkin;
    }
    report(state, *m);
    double tps = 0;
    if (postgres) {
      const int clients = kPool * processes;
      (void)run({"pgbench", "-i", "-q", "-s", "10", "-h", cluster->host(), "-U", "kesh", "bench"}, environWith({}));
      tps = pgbench(cluster->host(), "bench", clients);
      const double fsyncs = fdatasyncRate(cluster->host());
      state.counters["pgbench_n_tps"] = tps;
      state.counters["fdatasync_per_s"] = fsyncs;
      state.counters["ratio_to_pgbench"] = tps > 0 ? m->capacity.served / tps : 0;
      std::fprintf(stderr, "  pgbench -N, %d clients: %.0f tps; pg_test_fsync fdatasync: %.0f/s; ratio %.3f\n",
                   clients, tps, fsyncs, tps > 0 ? m->capacity.served / tps : 0);
    }
    // The figures in one line, with the machine's load beside them.
    const double cap = m->capacity.served;
    std::fprintf(stderr,
                 "  = capacity %.0f/s (p95 %.1f ms); at 2x %.2f of it served, p95 %.0f ms; one step past %.2f; "
                 "pgbench -N %s; %.2f transactions a check-in; load %s\n",
                 cap, m->capacity.p95, cap > 0 ? m->twice.served / cap : 0, m->twice.p95,
                 cap > 0 ? m->past.served / cap : 0,
                 postgres ? fmt::format("{:.0f} tps, ratio {:.3f}", tps, tps > 0 ? cap / tps : 0).c_str() : "-",
                 commits_per_checkin, loadNow().c_str());
  }
}

void BM_CapacityPostgresOneProcess(benchmark::State& state) { capacity(state, true, 1); }
void BM_CapacityPostgresTwoProcesses(benchmark::State& state) { capacity(state, true, 2); }
void BM_CapacitySqlite(benchmark::State& state) { capacity(state, false, 1); }
BENCHMARK(BM_CapacityPostgresOneProcess)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CapacityPostgresTwoProcesses)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CapacitySqlite)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kesh::teamsvc
