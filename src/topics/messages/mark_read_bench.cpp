// A mark_read on a state folder of 100 agent threads of 250 messages, beside
// the warm topic build it is measured against, in the same run: only the
// marked thread's file is parsed again.

#include <benchmark/benchmark.h>

#include "testing/temp_dir.h"
#include "topics/messages/build.h"
#include "topics/messages/mark_read.h"

namespace kesh::topics::messages {
namespace {

const Time kMarkBenchT0 = FromUnix(1767225600);

// Each thread holds 250 asks and 250 answers, 500 entries in one file, with its answers unread
// until a mark reaches it.
struct Agents100 {
  kesh::testing::TempDir dir;
  messaging::Threads threads = messaging::NewThreads(dir.path());
  Agents100() {
    for (int a = 0; a < 100; ++a) {
      const std::string name = "agent" + std::to_string(a);
      const std::string id = "agt_" + name + "@web";
      for (int i = 0; i < 250; ++i) {
        const Time at = kMarkBenchT0 + i * kSecond;
        messaging::Entry ask{.kind = "ask", .agent_id = id, .agent = name,
                             .id = "m-" + std::to_string(i), .at = at};
        ask.ask = messaging::AskEntry{.from = "owner", .mode = "ask",
                                      .text = "is step " + std::to_string(i) + " done yet?",
                                      .to = {.session = "ses_" + name, .agent_name = name},
                                      .channel = "socket"};
        (void)threads.Append(ask);
        // The ask's id and instant are reused, so each answer pairs with its ask and message i is
        // settled at second i.
        messaging::Entry answer{.kind = "answer", .agent_id = id, .id = ask.id, .at = at};
        answer.answer = wire::MessageAnswer{.at = at, .by = {.agent = id, .session = "ses_" + name},
                                            .text = "yes"};
        (void)threads.Append(answer);
      }
    }
  }
};

// Later than the last answer, at 249 seconds, so a mark at this instant covers whole threads.
const Time kMarkBenchNow = kMarkBenchT0 + 2 * kHour;

// The baseline: after the untimed build no file changes, so the timed ones find every thread in
// the cache.
void BM_MessagesWarm(benchmark::State& state) {
  Agents100 t;
  ThreadCache cache;
  (void)MessagesLocked(cache, t.dir.path(), kMarkBenchNow);
  for (auto _ : state) {
    MessagesBuilt b = MessagesLocked(cache, t.dir.path(), kMarkBenchNow);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_MessagesWarm)->Unit(benchmark::kMillisecond);

void BM_MarkRead(benchmark::State& state) {
  Agents100 t;
  ThreadCache cache;
  UnreadCounts unread;
  (void)MessagesLocked(cache, t.dir.path(), kMarkBenchNow);
  int n = 0;
  for (auto _ : state) {
    wire::MarkRead req;
    // The marks go round the 100 agents, so the first hundred each clear a full thread; from the
    // 101st on the thread is already read and just gains one more read entry.
    req.agent_id = "agt_agent" + std::to_string(n++ % 100) + "@web";
    wire::MarkReadResult r = MarkReadLocked(cache, unread, t.dir.path(), req, kMarkBenchNow);
    // A refusal returns early and would otherwise be timed as a very quick mark.
    if (!r.ok) state.SkipWithError(r.error.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MarkRead)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh::topics::messages
