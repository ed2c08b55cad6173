// Encoding cost of a list topic of 500 session-like rows (about 1 MB), the
// shape the publisher renders on every change; and splicing those kept bytes
// into a snapshot line.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "wire/envelope.h"
#include "wire/records.h"
#include "wire/snapshot.h"
#include "wire/sound_rows.h"

namespace kesh::wire {
namespace {

// One row with nested records, lists and optionals, so that encoding it passes through many field
// kinds. Its status goes through the checked codec, so a row that breaks a status rule would fail
// the whole topic.
struct BenchRow {
  std::string id;
  std::string agent;
  std::string cwd;
  std::string goal;
  Time started_at;
  Time ended_at;
  Tokens tokens;
  std::optional<Cost> cost;
  Status status;
  Visibility vis;
  std::string source;
  std::vector<BlindRef> blind;
  std::vector<RowRepository> repositories;
  std::optional<RowWhere> where;
  RunETA eta;
};
// The keys of vis are written directly among the row's own keys, not in an object of their own.
KESH_JSON_RECORD(BenchRow,
    KESH_F(id, "id"),
    KESH_F(agent, "agent"),
    KESH_F(cwd, "cwd"),
    KESH_F(goal, "goal", json::kOmitEmpty),
    KESH_F(started_at, "started_at", kTime),
    KESH_F(ended_at, "ended_at", kTime),
    KESH_F(tokens, "tokens"),
    KESH_F(cost, "cost", json::kOmitEmpty),
    KESH_F(status, "status"),
    KESH_INLINE(vis),
    KESH_F(source, "source"),
    KESH_F(blind, "blind", json::kOmitEmpty),
    KESH_F(repositories, "repositories", json::kOmitEmpty),
    KESH_F(where, "where", json::kOmitEmpty),
    KESH_F(eta, "eta"));

struct BenchSessions {
  static constexpr std::string_view kTopic = "sessions";
  std::vector<BenchRow> sessions;
  int64_t total = 0;
};
KESH_JSON_RECORD(BenchSessions, KESH_F(sessions, "sessions"), KESH_F(total, "total"));

// Builds the same topic for the same row count, with no clock or random input, so repeated runs
// encode equal data.
BenchSessions MakeTopic(int rows) {
  BenchSessions t;
  const Time base = FromCivil(2026, 5, 1, 9, 0, 0);
  for (int i = 0; i < rows; ++i) {
    BenchRow r;
    // The large base keeps the number at 12 digits, so ids have one length: row 5 is
    // ses_100000000005.
    r.id = "ses_" + std::to_string(100000000000 + i);
    r.agent = "agt_builder@remote-github.com-example-repo-" + std::to_string(i % 7);
    r.cwd = "/Users/owner/src/example-repo-" + std::to_string(i % 7) + "/worktrees/feature-" +
            std::to_string(i);
    r.goal.clear();
    // Six sentences with <, >, & and a non-ASCII letter give the string writer more than plain
    // ASCII to handle.
    for (int k = 0; k < 6; ++k) {
      r.goal += "Refactor the <parser> & tidy the tests for café module " + std::to_string(k) +
                "; ";
    }
    // ended_at stays zero, and its table entry has no omit option, so it is written as null.
    r.started_at = base + i * kSecond;
    r.tokens = Tokens{120000 + i, 34000, 5'600'000, 240000};
    r.cost = Cost{12.34, "USD", "computed", "builtin price table 2026-04", true, "plan",
                  "the tokens are billed under the runtime's plan"};
    // Neither word has a rule in BrokenRule, so every row can be encoded. Of 500 rows, 167 are
    // working and 333 quiet.
    r.status.state = i % 3 == 0 ? "working" : "quiet";
    r.status.since = base;
    Evidence& ev = r.status.evidence;
    ev.last_event_at = base + 30 * kSecond;
    ev.expected_gap_s = 90;
    ev.at_turn_boundary = i % 2 == 0;
    ev.pid_alive = true;
    // Fills the boxed part on every row, though it is meant for few, so its cost is part of the
    // measurement.
    ev.rare.Edit().threshold_s = 600;
    ev.quiet_for_s = 42;
    ev.ends_after_s = 3600;
    ev.detail = "quiet for 42s; last tool call was Bash (npm test) in the main thread";
    ev.observer = "daemon";
    ev.source = "transcripts:claude_code";
    // Only the working rows carry a running call.
    if (i % 3 == 0) ev.in_flight = InFlight{"Bash", "toolu_01ABCDEF", base, 12, ""};
    ev.pending_work = PendingWork{2, "two tasks wait", {"T-12", "T-14"}, "work"};
    // Needs the state and pending work set above. With 2 items, working rows read "running and
    // producing" and quiet ones give the pending reason.
    r.vis = Visible(r.status.state, &*ev.pending_work, "");
    r.source = "transcripts:claude_code";
    // One period is closed; the other has a zero end, written as null.
    r.blind = {BlindRef{"blind-1", base, base + kMinute, "the Mac was asleep", false},
               BlindRef{"blind-2", base + kHour, Time{}, "transcripts unreadable", true}};
    r.repositories = {
        RowRepository{"remote:https://github.com/example/repo-" + std::to_string(i % 7),
                      "repo-" + std::to_string(i % 7), "started_in", base},
        RowRepository{"git:/Users/owner/src/other", "other", "worked_in", std::nullopt}};
    r.where = RowWhere{"in repo-" + std::to_string(i % 7) + " and other",
                       {"remote:https://github.com/example/repo", "git:/Users/owner/src/other"},
                       {}};
    r.eta = RunETA{"standing", base + kHour, base, base, "agent", "the refactor",
                   "done around 10:00", "in an hour", "in an hour"};
    t.sessions.push_back(std::move(r));
  }
  t.total = rows;
  return t;
}

// What the publisher pays per rendering of the topic (sizes remembered).
void BM_EncodeList500(benchmark::State& state) {
  // The topic is built outside the timed loop, so only rendering is measured.
  TopicValue v = TopicValue::Of(MakeTopic(500));
  // Dereferenced without a check, which relies on MakeTopic giving only rows that keep the status
  // rules.
  size_t bytes = v.JSON()->size();
  for (auto _ : state) {
    Result<std::string> json = v.JSON();
    benchmark::DoNotOptimize(json);
  }
  // Bytes of one rendering times the iterations, from which the library reports throughput.
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeList500)->Unit(benchmark::kMillisecond);

// The same list encoded into a fresh string that grows as it goes.
void BM_EncodeList500Growing(benchmark::State& state) {
  BenchSessions t = MakeTopic(500);
  // This first encoding runs before the loop and only supplies the size for the throughput figure.
  size_t bytes = json::Encode(t)->size();
  for (auto _ : state) {
    Result<std::string> json = json::Encode(t);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_EncodeList500Growing)->Unit(benchmark::kMillisecond);

// Every row from MakeTopic keeps the rules, so this measures the usual case in which no status is
// broken.
void BM_KeepSoundRows500(benchmark::State& state) {
  BenchSessions t = MakeTopic(500);
  BadRowLog log;
  for (auto _ : state) {
    state.PauseTiming();
    // KeepSoundRows gets the list as a modifiable argument, so each pass starts from a new copy,
    // made while the timer is paused.
    std::vector<BenchRow> rows = t.sessions;
    state.ResumeTiming();
    KeepSoundRows("sessions", rows, &BenchRow::status, &BenchRow::id, log);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_KeepSoundRows500)->Unit(benchmark::kMicrosecond);

void BM_SnapshotLineSplice(benchmark::State& state) {
  // Rendered once before the loop, so the timed part is building the line and not encoding the
  // rows.
  std::string bytes = *TopicValue::Of(MakeTopic(500)).JSON();
  std::vector<TopicBytes> topics = {{"sessions", bytes}, {"health", R"({"cards":[]})"}};
  // Revisions are keyed by the same topic names as the bytes above.
  Revs revs = {{"sessions", 41}, {"health", 3}};
  const Time at = FromCivil(2026, 5, 1, 9, 30, 0);
  for (auto _ : state) {
    std::string line = SnapshotLine(at, revs, topics, 2);
    benchmark::DoNotOptimize(line);
  }
  // Counts the sessions bytes alone; the small health topic and the text around both are left out.
  state.SetBytesProcessed(static_cast<int64_t>(bytes.size()) * state.iterations());
}
BENCHMARK(BM_SnapshotLineSplice)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh::wire
