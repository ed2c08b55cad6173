// Encoding a topic-sized record list (about 1 MB of JSON), the daemon's hot
// output path, and decoding it back.

#include <benchmark/benchmark.h>

#include "base/json_record.h"
#include "base/json_stream.h"
#include "base/json_time.h"

namespace kesh::json::bench {

// The optionals keep an absent value apart from a zero one, and every member is marked to be left
// out when empty. MakeTopic fills all four, so these members add their full text to the measured
// size.
struct Evidence {
  std::optional<Time> last_event_at;
  std::optional<int64_t> quiet_for_s;
  std::string source;
  std::string detail;
};
KESH_JSON_RECORD(Evidence,
                 KESH_F(last_event_at, "last_event_at", kTimeSeconds, kOmitEmpty),
                 KESH_F(quiet_for_s, "quiet_for_s", kOmitEmpty),
                 KESH_F(source, "source", kOmitEmpty),
                 KESH_F(detail, "detail", kOmitEmpty));

// Within this namespace the name hides the Status that the writer's functions return, so an
// unqualified Status below means this record.
struct Status {
  std::string state;
  Time since{};
  Evidence evidence;
};
KESH_JSON_RECORD(Status,
                 KESH_F(state, "state"),
                 KESH_F(since, "since", kTimeSeconds),
                 KESH_F(evidence, "evidence"));

// MakeTopic fills this by position, so reordering the members would silently move its numbers to
// other keys.
struct Tokens {
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
};
KESH_JSON_RECORD(Tokens,
                 KESH_F(input, "input"),
                 KESH_F(output, "output"),
                 KESH_F(cache_read, "cache_read"),
                 KESH_F(cache_write, "cache_write"));

struct Session {
  std::string id;
  std::string agent;
  std::string title;
  std::string cwd;
  Status status;
  Tokens tokens;
  double cost = 0;
  std::vector<std::string> repositories;
  std::map<std::string, int64_t> tools;
  bool shown = false;
  Time started_at{};
};
KESH_JSON_RECORD(Session,
                 KESH_F(id, "id"),
                 KESH_F(agent, "agent", kOmitEmpty),
                 KESH_F(title, "title"),
                 KESH_F(cwd, "cwd"),
                 KESH_F(status, "status"),
                 KESH_F(tokens, "tokens"),
                 KESH_F(cost, "cost"),
                 KESH_F(repositories, "repositories", kOmitEmpty),
                 KESH_F(tools, "tools"),
                 KESH_F(shown, "shown"),
                 KESH_F(started_at, "started_at", kTimeNano));

// BM_DecodeTopicStreamed names this list as the member to stream.
struct Sessions {
  std::vector<Session> sessions;
};
KESH_JSON_RECORD(Sessions, KESH_F(sessions, "sessions", kAlwaysArray));

// The content depends on n alone, so each run measures the same text. Values vary with i by
// remainders and products instead of random draws.
Sessions MakeTopic(size_t n) {
  Sessions t;
  Time base = FromUnix(1777000000);
  for (size_t i = 0; i < n; ++i) {
    Session s;
    // Starting at 100000 keeps the number six digits wide, so ids are equally long: i = 7 gives
    // 019a100007 before the first dash.
    s.id = "019a" + std::to_string(100000 + i) + "-5f3c-7d2e-9b1a-4c8e2f6a0d13";
    // Every third session, from i = 0, has an empty agent, so both the written and the omitted
    // member are exercised.
    s.agent = i % 3 ? "wrenfold" : "";
    // The angle brackets and ampersand each grow to six bytes under default escaping, and the
    // non-ASCII characters are decoded and then copied verbatim. Titles therefore leave
    // AppendString's single-write path.
    s.title = "Refactor the <parser> & fix the tests for session " + std::to_string(i) +
              " \xE2\x80\x94 caf\xC3\xA9";
    s.cwd = "/home/owner/src/project-" + std::to_string(i % 17);
    s.status.state = i % 2 ? "working" : "quiet";
    s.status.since = base + std::chrono::seconds(i);
    s.status.evidence.last_event_at = base + std::chrono::seconds(i * 3);
    s.status.evidence.quiet_for_s = static_cast<int64_t>(i % 600);
    s.status.evidence.source = "transcripts:claude_code";
    s.status.evidence.detail = "The last tool call finished and nothing has been written since.";
    s.tokens = {static_cast<int64_t>(i * 1000), static_cast<int64_t>(i * 37), 123456789,
                static_cast<int64_t>(i)};
    s.cost = static_cast<double>(i) * 0.37;
    s.repositories = {"remote:github.com/owner/project-" + std::to_string(i % 17)};
    s.tools = {{"Bash", 12}, {"Edit", 7}, {"Read", 31}};
    s.shown = i % 2 == 0;
    // The odd step gives started_at a fraction down to the nanosecond: i = 1 adds 0.001000003 s.
    s.started_at = base + std::chrono::nanoseconds(i * 1000003);
    t.sessions.push_back(std::move(s));
  }
  return t;
}

// Built on the first call and shared read-only afterwards. The benchmarks call it before their
// loops, so building it is not timed.
const Sessions& Topic() {
  // About 1 MB of compact JSON.
  static const Sessions t = MakeTopic(1800);
  return t;
}

void BM_EncodeTopic(benchmark::State& state) {
  const Sessions& t = Topic();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so later rounds mostly measure encoding rather than
    // buffer growth.
    out.clear();
    auto s = EncodeTo(out, t);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(out.data());
  }
  // Every round writes the same text, so the last size times the iteration count is the total.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeTopic)->Unit(benchmark::kMillisecond);

void BM_EncodeTopicIndented(benchmark::State& state) {
  const Sessions& t = Topic();
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto s = EncodeTo(out, t, Options::Indented("", "  "));
    benchmark::DoNotOptimize(s);
  }
  // This counts the indented text, line breaks included, so compare times rather than byte rates
  // with BM_EncodeTopic.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_EncodeTopicIndented)->Unit(benchmark::kMillisecond);

void BM_DecodeTopic(benchmark::State& state) {
  std::string text = Encode(Topic()).value();
  for (auto _ : state) {
    // The result dies at the end of each round, so freeing the records is timed along with
    // decoding.
    auto r = Decode<Sessions>(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeTopic)->Unit(benchmark::kMillisecond);

// The same text decoded as it would arrive, in 64 KiB pieces, each session
// decoded as soon as its text is complete: the cost of never holding the
// whole text, beside BM_DecodeTopic's.
void BM_DecodeTopicStreamed(benchmark::State& state) {
  std::string text = Encode(Topic()).value();
  constexpr size_t kPiece = 64 * 1024;
  for (auto _ : state) {
    // State and decoder are made anew each round, so their setup is part of the measured cost.
    DecodeState st;
    StreamDecoder<&Sessions::sessions> d(st);
    for (size_t at = 0; at < text.size(); at += kPiece) {
      // Pieces are cut by size alone and may split a token. substr shortens the last one: 150000
      // bytes arrive as 65536, 65536 and 18928.
      auto fed = d.Feed(std::string_view(text).substr(at, kPiece));
      benchmark::DoNotOptimize(fed);
    }
    // Finish comes after the last piece, since only then is the text known to be complete.
    auto r = d.Finish();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeTopicStreamed)->Unit(benchmark::kMillisecond);

// The parse alone, without the records: what every reader of a large
// document pays before it looks at a member.
void BM_ParseTopic(benchmark::State& state) {
  std::string text = Encode(Topic()).value();
  for (auto _ : state) {
    auto doc = Document::Parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseTopic)->Unit(benchmark::kMillisecond);

}  // namespace kesh::json::bench
