// The answers step of one page build: 2,000 stored answers of 200
// sessions, over a board of 2,000 tasks of three attempts each. The
// answers mix every hint, and most name the task their session works on.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "base/zone.h"
#include "topics/scratchpad/build.h"

namespace {

using namespace kesh::topics::scratchpad;  // NOLINT(google-build-using-namespace)

const kesh::Time kNow = kesh::FromUnix(1'800'000'000);
constexpr size_t kAnswers = 2000;
constexpr size_t kTasks = 2000;
constexpr size_t kSessions = 200;

// Wraps at 200, so answer 205 belongs to native-5 and each session gets ten of the 2,000 answers.
std::string Native(size_t i) { return "native-" + std::to_string(i % kSessions); }

// Built on first use and never freed, so all iterations share one set of inputs and nothing is
// torn down at exit.
const scratchpadInputs& Inputs() {
  static const scratchpadInputs* in = [] {
    auto* out = new scratchpadInputs();
    out->RepoID = "remote:github.com/acme/kesh";
    out->ShortName = "kesh";
    out->Now = kNow;
    out->Loc = kesh::TimeZone::UTC();
    // Each session carries both names because the task attempts refer to "ses_" ids while the
    // answers refer to native ones.
    for (size_t s = 0; s < kSessions; ++s) {
      out->Sessions.push_back({.ID = "ses_" + std::to_string(s), .NativeID = Native(s), .Runtime = "claude",
                               .LastEventAt = kNow - kesh::kHour});
    }
    static const char* kStates[] = {"in_progress", "claimed", "completed", "failed", "open"};
    for (size_t i = 0; i < kTasks; ++i) {
      kesh::work::ScratchpadTask t;
      t.ID = "T-" + std::to_string(i);
      t.Title = "Task number " + std::to_string(i);
      t.State = kStates[i % 5];
      t.UpdatedAt = kNow - static_cast<int64_t>(i % 48) * kesh::kHour;
      for (size_t k = 0; k < 3; ++k) {
        kesh::work::Attempt a;
        // Steps of 67 put a task's three attempts in three different sessions: task 150 gets
        // sessions 150, 17 and 84.
        a.Session = "ses_" + std::to_string((i + k * 67) % kSessions);
        a.StartedAt = kNow - static_cast<int64_t>((i + k * 7) % 70) * kesh::kHour;
        // The first two attempts end after two hours, one failed and one completed; the third has
        // no end and stays running.
        if (k < 2) {
          a.EndedAt = a.StartedAt + 2 * kesh::kHour;
          a.Outcome = k ? "completed" : "failed";
        }
        t.Attempts.push_back(std::move(a));
      }
      out->Tasks.push_back(std::move(t));
    }
    static const char* kTyped[] = {"Later is fine, let's not now", "Skip it for now, remind me next time",
                                   "Cancel T-%d, we do not need it", "Fine for now, good enough",
                                   "I postponed the release myself", "Use Redis for the cache",
                                   "I restarted the server", "Drop T-%d and park the rest"};
    for (size_t i = 0; i < kAnswers; ++i) {
      kesh::registry::OwnerAnswerRow a;
      a.SessionID = Native(i);
      // Two answers in a row share a tool use and differ by Index: answers 6 and 7 are both
      // toolu_3, with Index 0 and 1.
      a.ToolUseID = "toolu_" + std::to_string(i / 2);
      a.Index = static_cast<int64_t>(i % 2);
      a.Agent = "builder";
      a.AnsweredAt = kNow - static_cast<int64_t>(i % 60) * kesh::kHour;
      a.Question = "Should the cache for part " + std::to_string(i) + " land now?";
      a.Header = "Cache";
      std::string typed = kTyped[i % 8];
      if (const size_t at = typed.find("%d"); at != std::string::npos) {
        // Fills in a task number spread over the board: answer 2 becomes "Cancel T-26, we do not
        // need it".
        typed.replace(at, 2, std::to_string((i * 13) % kTasks));
      }
      a.FreeText = std::move(typed);
      // Every third answer also has a picked label, so the walk meets answers with typed words
      // alone and with both.
      if (i % 3 == 0) {
        a.Labels = {"B) Park it (Recommended)"};
        a.Descriptions = {"until the parser lands"};
      }
      a.Offered = {{.Label = "A) Now", .Text = "land it today"},
                   {.Label = "B) Park it (Recommended)", .Text = "until the parser lands", .Picked = true}};
      out->Answers.push_back(std::move(a));
    }
    return out;
  }();
  return *in;
}

void BM_Answers(benchmark::State& state) {
  const scratchpadInputs& in = Inputs();
  size_t lines = 0;
  // The build's copy of the inputs is made and dropped outside the timing.
  std::optional<scratchBuild> b;
  for (auto _ : state) {
    state.PauseTiming();
    // A new build is needed for each iteration because answers appends to entries; a reused one
    // would keep lines from the round before. Dropping the old build here keeps its cost out of
    // the timing.
    b.reset();
    b.emplace(in);
    // The index is made while the clock is paused, so only the walk over the answers is measured.
    b->index();
    state.ResumeTiming();
    b->answers();
    lines = b->entries.size();
    benchmark::DoNotOptimize(b->entries.data());
  }
  // Reports how many lines the last iteration produced, which shows whether two runs did
  // comparable work.
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_Answers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
