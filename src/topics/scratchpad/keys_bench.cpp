// The inputs key of one repository with 500 answers, 200 statements, 2,000
// tasks of three attempts each and 2,000 remembered items.

#include <benchmark/benchmark.h>

#include <string>

#include "base/time.h"
#include "base/zone.h"
#include "topics/scratchpad/keys.h"

namespace {

using namespace kesh::topics::scratchpad;  // NOLINT(google-build-using-namespace)

// A fixed instant keeps the day, the leases and every derived time the same from run to run.
const kesh::Time kNow = kesh::FromUnix(1'800'000'000);

// Builds the inputs on the first call and hands out the same object afterwards. It is never
// deleted, so no teardown runs at exit.
const scratchpadInputs& Inputs() {
  static const scratchpadInputs* in = [] {
    auto* out = new scratchpadInputs();
    out->RepoID = "remote:github.com/acme/kesh";
    out->ShortName = "kesh";
    out->Now = kNow;
    out->Loc = kesh::TimeZone::UTC();
    for (int i = 0; i < 500; ++i) {
      kesh::registry::OwnerAnswerRow a;
      a.SessionID = "native-" + std::to_string(i % 20);
      a.ToolUseID = "toolu_" + std::to_string(100000 + i);
      a.RepoKey = out->RepoID;
      a.RepoKnown = true;
      a.Cwd = "/home/owner/src/kesh";
      // Answers lie one minute apart, the last one 499 minutes before kNow.
      a.AnsweredAt = kNow - i * kesh::kMinute;
      a.Question = "Should I also update the migration notes before opening the pull request?";
      a.Labels = {"Later"};
      a.Descriptions = {"Leave it for a follow-up"};
      a.Offered = {{.Label = "Yes", .Text = "Update them now"}, {.Label = "Later", .Picked = true}};
      out->Answers.push_back(std::move(a));
    }
    for (int i = 0; i < 200; ++i) {
      out->Statements.push_back({.SessionID = "native-1", .UUID = "uuid-" + std::to_string(i), .RepoKey = out->RepoID,
                                 .RepoKnown = true, .Cwd = "/home/owner/src/kesh", .At = kNow - i * kesh::kMinute,
                                 .Words = "remember to rerun the flaky suite once the cache change lands"});
    }
    for (int i = 0; i < 2000; ++i) {
      kesh::work::ScratchpadTask t;
      t.ID = "T-" + std::to_string(i);
      t.Title = "Move the cache of the topic builds into its own component";
      t.Summary = "Done; the benchmarks show the change";
      t.Assignment = "fenlow";
      t.Repository = out->RepoID;
      // Multiples of three are completed: 667 of the 2,000 tasks, leaving 1,333 claimed. Both
      // branches of the update-time rule in scratchKeyTasks are thus exercised.
      t.State = i % 3 ? "claimed" : "completed";
      t.CreatedAt = kNow - kesh::kHour;
      t.UpdatedAt = kNow - kesh::kMinute;
      // Each task is blocked by the next, and the modulo closes the ring: task 1999 names T-0.
      t.Blockers = {{.ID = "T-" + std::to_string((i + 1) % 2000), .State = "open", .Kind = "task"}};
      for (int n = 1; n <= 3; ++n) {
        kesh::work::Attempt a;
        a.TaskID = t.ID;
        a.N = n;
        a.Session = "ses_" + std::to_string(i % 50);
        a.Agent = "fenlow";
        a.StartedAt = kNow - n * kesh::kHour;
        a.LeaseExpiresAt = kNow + kesh::kMinute;
        // Attempts 1 and 2 have ended and were handed off; attempt 3 has no end and an empty
        // outcome. All three carry a lease for the key to clear.
        if (n < 3) a.EndedAt = kNow - n * kesh::kMinute;
        a.Outcome = n < 3 ? "handed_off" : "";
        t.Attempts.push_back(std::move(a));
      }
      out->Tasks.push_back(std::move(t));
      out->Items.push_back({.Fingerprint = "answer:" + std::to_string(1'000'000 + i), .RepoKey = out->RepoID,
                            .Kind = "promise", .FirstSeen = kNow - kesh::kHour, .LastSeen = kNow,
                            .CheckVersion = "0123456789abcdef", .Headline = "Update the migration notes later"});
    }
    return out;
  }();
  return *in;
}

// The inputs are fetched before the loop, so building them is not timed. Each iteration covers the
// whole key: copying and normalising the tasks, encoding the record and hashing it.
void BM_InputsKey(benchmark::State& state) {
  const scratchpadInputs& in = Inputs();
  for (auto _ : state) benchmark::DoNotOptimize(scratchpadInputsKey(in));
}
BENCHMARK(BM_InputsKey)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
