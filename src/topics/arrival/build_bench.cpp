// The arrival build over 5,000 outputs (a third merged pull requests, some
// sharing a link, a third announced deliverables, a third relayed
// verdicts), 200 ended tasks and 200 answered questions.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "topics/arrival/build.h"

namespace {

using namespace kesh;
using topics::arrival::arrivalInputs;

// The planted times are offsets from this instant, so the run does not depend on the machine's
// clock.
const Time kMark = FromUnix(1'800'000'000);

// in.Forge holds a pointer to this struct and looks links up in prs, so the fixture must stay at
// one address for as long as in is used.
struct Fixture {
  arrivalInputs in;
  std::map<std::string, outputs::Ref<outputs::PRState>, std::less<>> prs;
};

Fixture& Planted() {
  static Fixture* f = [] {
    auto* f = new Fixture;
    auto& in = f->in;
    in.Mark = kMark;
    in.Now = kMark + 3 * kHour;
    in.Threshold = 30 * kMinute;
    for (int i = 0; i < 5000; ++i) {
      wire::Output o;
      o.id = "out_" + std::to_string(i);
      o.title = "Output " + std::to_string(i);
      o.agent = "agent" + std::to_string(i % 7);
      // Creation times straddle the mark: outputs 0 to 999 come before it, output 1000 falls
      // exactly on it and 4999 comes 3999 seconds after.
      o.created_at = kMark + (i - 1000) * kSecond;
      o.repositories = {{.id = "remote:https://example.test/o/r" + std::to_string(i % 5), .relation = "worked_in"}};
      if (i % 3 == 0) {
        o.kind = "pull_request";
        // Dividing by 6 while i steps by 3 pairs the links: outputs 0 and 3 share pull/0, 6 and 9
        // share pull/1. The second of a pair replaces the first one's state in prs.
        o.pr_url = "https://example.test/o/r/pull/" + std::to_string(i / 6);
        auto s = std::make_shared<outputs::PRState>();
        s->State = "merged";
        s->ChangedAt = kMark + i * kSecond;
        f->prs[o.pr_url] = s;
      } else {
        o.kind = "document";
        o.class_ = "review";
        o.announced = true;
        o.in_review = i % 2 == 0;
        if (i % 3 == 1) {
          o.verdict = wire::OutputVerdict{.verdict = "approved", .reported_by = "reviewer", .at = kMark + i * kSecond};
        }
      }
      in.Outputs.push_back(std::move(o));
    }
    for (int i = 0; i < 200; ++i) {
      in.Tasks.push_back({.ID = "t-" + std::to_string(i), .Title = "Task", .Agent = "agent" + std::to_string(i % 7),
                          .Repository = "remote:https://example.test/o/r0", .How = "completed",
                          .At = kMark + i * kMinute});
      in.Answers.push_back({.Task = "t-" + std::to_string(i), .Agent = "agent1", .Via = i % 2 ? "rule" : "event",
                            .RuleID = "r-1", .Number = "4", .At = kMark + i * kMinute});
    }
    in.TasksTotal = 200;
    in.AnswersTotal = 200;
    in.Forge = [f](std::string_view ref) -> outputs::Ref<outputs::PRState> {
      auto it = f->prs.find(ref);
      return it == f->prs.end() ? nullptr : it->second;
    };
    return f;
  }();
  return *f;
}

void BM_BuildArrival(benchmark::State& state) {
  // Planting happens here, before the loop, so its cost stays out of the measured time.
  const auto& in = Planted().in;
  for (auto _ : state) {
    auto a = topics::arrival::buildArrival(in);
    // Marks the result as used, so the optimizer cannot drop the build being timed.
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_BuildArrival)->Unit(benchmark::kMillisecond);

}  // namespace
