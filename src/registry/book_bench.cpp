// What one hook event costs the agents and sessions topics: Book::Update for
// one changed session against NewBook over the same state, at 1,000 and
// 10,000 sessions (one agent per ten sessions, one session in twenty live).

#include <benchmark/benchmark.h>

#include "registry/book.h"
#include "registry/testing/book_fixture.h"

namespace kesh::registry {
namespace {

using namespace bookfix;

struct Scene {
  std::shared_ptr<const State> a, b;  // b differs from a in one session
  BuildInputs in;
  std::string changed;
};

Scene Make(int n) {
  std::vector<Session> sessions;
  std::vector<Agent> agents;
  std::map<std::string, wire::Tokens> tokens;
  for (int i = 0; i < n / 10; ++i) agents.push_back(MakeAgent("agent" + std::to_string(i)));
  for (int i = 0; i < n; ++i) {
    const std::string native = "native-" + std::to_string(i);
    Session s = i % 20 == 0 ? Live(native, (i % 7) * kSecond, 1000 + i / 20)
                            : Ended(native, (i % 500) * kMinute);
    s.AgentID = agents[static_cast<size_t>(i) % agents.size()].ID;
    s.Cwd = "/work/repo" + std::to_string(i % 30);
    s.Brief = "a brief of realistic length for the session row";
    for (int t = 0; t < i % 4; ++t) {
      Thread th;
      th.ID = "thread-" + std::to_string(t);
      th.Brief = "sub-agent";
      th.StartedAt = s.StartedAt + t * kMinute;
      th.EndedAt = th.StartedAt + kMinute;
      s.Threads[th.ID] = th;
    }
    tokens[s.ID] = {1000 + i, 200, 30000, 400};
    sessions.push_back(std::move(s));
  }
  Scene sc;
  sc.a = Publish(sessions, agents);
  sc.in = In();
  sc.in.Tokens = Shared(std::move(tokens));
  sc.in.SessionWindow = 50;
  sc.in.ThreadWindow = 5;
  // A hook event on the live session of an agent: its last event moves, so
  // its row and its agent's row are made again.
  auto agents_topic = NewBook(sc.a, sc.in).Topics().first;
  const std::string live_id = agents_topic.agents.at(0).current_session.value();
  Session live = *sc.a->Sessions.at(live_id);
  live.LastEventAt += 3 * kSecond;
  auto b = std::make_shared<State>(*sc.a);
  b->Sessions[live.ID] = std::make_shared<const Session>(live);
  sc.b = b;
  sc.changed = live.ID;
  return sc;
}

void BM_NewBook(benchmark::State& state) {
  Scene sc = Make(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Book book = NewBook(sc.a, sc.in);
    benchmark::DoNotOptimize(book);
  }
}
BENCHMARK(BM_NewBook)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_UpdateOneSession(benchmark::State& state) {
  Scene sc = Make(static_cast<int>(state.range(0)));
  Book book = NewBook(sc.a, sc.in);
  const BookUpdate up{.Sessions = {sc.changed}};
  bool flip = false;
  BookChanges last;
  for (auto _ : state) {
    flip = !flip;
    auto [changes, current] = book.Update(flip ? sc.b : sc.a, sc.in, up);
    if (!current) state.SkipWithError("the update did not keep the book current");
    last = std::move(changes);
    benchmark::DoNotOptimize(last);
  }
  state.counters["decided"] = static_cast<double>(last.Decided);
  state.counters["folded"] = static_cast<double>(last.Folded);
}
BENCHMARK(BM_UpdateOneSession)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// What reading the topics after an update adds (window 50 per half).
void BM_Topics(benchmark::State& state) {
  Scene sc = Make(static_cast<int>(state.range(0)));
  Book book = NewBook(sc.a, sc.in);
  for (auto _ : state) {
    auto topics = book.Topics();
    benchmark::DoNotOptimize(topics);
  }
}
BENCHMARK(BM_Topics)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh::registry
