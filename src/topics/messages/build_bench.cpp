// The messages topic is rebuilt on every publication of it: 100 threads of
// 200 messages each, parsed from nothing (cold) and again with one thread
// grown by an answer (warm), in the same run.

#include <benchmark/benchmark.h>

#include "testing/temp_dir.h"
#include "topics/messages/build.h"

namespace kesh::topics::messages {
namespace {

const Time kBenchT0 = FromUnix(1767225600);

// Message i is asked i seconds after the base, so a thread of 200 spans 199 seconds and lies
// wholly before the build instant two hours on.
messaging::Entry BenchAsk(const std::string& agent, int i) {
  messaging::Entry e{.kind = "ask", .agent_id = "agt_" + agent, .agent = agent,
                     .id = "m-" + std::to_string(i), .at = kBenchT0 + i * kSecond};
  e.ask = messaging::AskEntry{.from = "owner",
                              .mode = "ask",
                              .text = "is step " + std::to_string(i) + " of the plan done yet?",
                              .to = {.session = "ses_" + agent, .agent_name = agent},
                              .channel = "socket"};
  return e;
}

struct Threads100 {
  kesh::testing::TempDir dir;
  // Declared after dir because members are initialised in declaration order and this one needs
  // dir's path.
  messaging::Threads threads = messaging::NewThreads(dir.path());
  int answers = 0;
  Threads100() {
    for (int a = 0; a < 100; ++a) {
      for (int i = 0; i < 200; ++i) (void)threads.Append(BenchAsk("agent" + std::to_string(a), i));
    }
  }
  // One answer appended to the first thread.
  void Grow() {
    // The id wraps at 200, so the 201st answer names m-0 again: it matches an ask already in the
    // thread, while the file still grows by one entry.
    messaging::Entry e{.kind = "answer", .agent_id = "agt_agent0",
                       .id = "m-" + std::to_string(answers++ % 200), .at = kBenchT0 + kHour};
    e.answer = wire::MessageAnswer{.at = e.at, .by = {.session = "ses_agent0"}, .text = "yes"};
    (void)threads.Append(e);
  }
};

void BM_MessagesCold(benchmark::State& state) {
  Threads100 t;
  for (auto _ : state) {
    // Made inside the loop so no parse carries over to the next iteration.
    ThreadCache cache;
    MessagesBuilt b = MessagesLocked(cache, t.dir.path(), kBenchT0 + 2 * kHour);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_MessagesCold)->Unit(benchmark::kMillisecond);

void BM_MessagesWarmOneChanged(benchmark::State& state) {
  Threads100 t;
  // Kept across iterations and filled by one untimed build, so the timed builds start with all 100
  // threads known.
  ThreadCache cache;
  (void)MessagesLocked(cache, t.dir.path(), kBenchT0 + 2 * kHour);
  for (auto _ : state) {
    // The append is not part of a build, so it stays off the clock; without it the build would
    // find no changed thread.
    state.PauseTiming();
    t.Grow();
    state.ResumeTiming();
    MessagesBuilt b = MessagesLocked(cache, t.dir.path(), kBenchT0 + 2 * kHour);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_MessagesWarmOneChanged)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh::topics::messages
