// 500 keep scans over a board of 2,000 tasks and 300 pull requests, each
// run a fresh build (its index made once), beside a reference in the same
// run that scores every promise against every task's and pull request's
// token set. The set-up checks that both give the same outcomes.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "base/zone.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/promises.h"
#include "topics/scratchpad/tokens.h"

namespace {

using namespace kesh::topics::scratchpad;  // NOLINT(google-build-using-namespace)

// A fixed instant, so every run scores the same board.
const kesh::Time kNow = kesh::FromUnix(1'800'000'000);
constexpr size_t kTasks = 2000;
constexpr size_t kPRs = 300;
constexpr size_t kPromises = 500;
constexpr size_t kVocabulary = 3000;

// A word of letters only for each number: no stop word, no stem change.
std::string Word(size_t n) {
  // The digits of n in base 26, lowest first, between a fixed first and last letter: 0 gives
  // "kax", 26 gives "kabx" and 27 gives "kbbx". The loop tests at its end so that 0 still yields a
  // letter, and different numbers give different words.
  std::string w = "k";
  do {
    w += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n > 0);
  return w + "x";
}

uint64_t next(uint64_t& s) {
  // A xorshift step, which keeps its state in s. A zero state would stay zero for good, so the
  // seed must not be zero.
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// Words drawn with the low numbers far more often, as in real titles.
std::string Phrase(uint64_t& seed, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // The lower of two draws is used: word 0 comes up about once in 1,500 words, word 2,999 about
    // once in nine million. Common words give the index long candidate lists, and a phrase may
    // repeat a word.
    const uint64_t a = next(seed) % kVocabulary, b = next(seed) % kVocabulary;
    if (!out.empty()) out += ' ';
    out += Word(a < b ? a : b);
  }
  return out;
}

struct Promise {
  std::string text;
  std::string native;
  std::string agent;
  kesh::Time at;
};

struct Fixture {
  scratchpadInputs in;
  std::vector<Promise> promises;
};

const Fixture& Data() {
  // Made on the first call and left allocated to the end of the process, so the reference handed
  // out stays good for every benchmark.
  static const Fixture* f = [] {
    // Comes before any text is split into tokens, so the indexed scans and the reference work
    // under the same stop words.
    scratchFillOverlapStop();
    auto* out = new Fixture();
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    scratchpadInputs& in = out->in;
    in.RepoID = "remote:github.com/acme/kesh";
    in.ShortName = "kesh";
    in.Now = kNow;
    in.Loc = kesh::TimeZone::UTC();
    for (size_t i = 0; i < 20; ++i) {
      // Two sessions share each native id, ses_3 and ses_13 both having native-3, so looking up a
      // promise's conversation gives a list and not a single session.
      in.Sessions.push_back({.ID = "ses_" + std::to_string(i), .NativeID = "native-" + std::to_string(i % 10),
                             .Runtime = "claude_code", .LastEventAt = kNow});
    }
    for (size_t i = 0; i < kTasks; ++i) {
      kesh::work::ScratchpadTask t;
      t.ID = "T-" + std::to_string(i + 1);
      t.Title = Phrase(seed, 6);
      t.Summary = Phrase(seed, 10);
      t.State = i % 4 ? "ready" : "completed";
      t.CreatedBySession = "ses_" + std::to_string(i % 20);
      t.CreatedByAgent = i % 3 ? "builder" : "Reviewer";
      // Ages run from 0 to 199 hours, with ten tasks at each, so the number of tasks later than a
      // promise varies with the promise's own age.
      t.CreatedAt = kNow - static_cast<int64_t>(i % 200) * kesh::kHour;
      t.UpdatedAt = t.CreatedAt;
      in.Tasks.push_back(std::move(t));
    }
    for (size_t i = 0; i < kPRs; ++i) {
      const std::string n = std::to_string(100 + i);
      in.PRs.push_back({.URL = "https://github.com/acme/kesh/pull/" + n, .Number = n, .Title = Phrase(seed, 7),
                        .State = i % 3 ? "merged" : "open",
                        .ChangedAt = kNow - static_cast<int64_t>(i % 150) * kesh::kHour});
    }
    // A borrowed title helps only if its task is the later one. Promise 30 takes task 210's title
    // and is 30 hours old against the task's 10, so the task can keep it. Promise 5 takes task
    // 35's, which was filed 30 hours before the promise and cannot.
    for (size_t i = 0; i < kPromises; ++i) {
      Promise p;
      // Every fifth repeats part of a task's words, so some are kept.
      p.text = i % 5 == 0 ? in.Tasks[(i * 7) % kTasks].Title + " " + Phrase(seed, 2) : Phrase(seed, 8);
      p.native = "native-" + std::to_string(i % 10);
      // Half the promises name no agent, which leaves the session as their one way to a same-filer
      // match.
      p.agent = i % 2 ? "builder" : "";
      // Ages reach 219 hours, so the oldest promises come before every task and have the whole
      // board to be scored against.
      p.at = kNow - static_cast<int64_t>(i % 220) * kesh::kHour;
      out->promises.push_back(std::move(p));
    }
    return out;
  }();
  return *f;
}

std::vector<scratchKeepOutcome> Scans(scratchBuild& b, const Fixture& f) {
  std::vector<scratchKeepOutcome> out;
  out.reserve(f.promises.size());
  // A blank entry names no source task or pull request, so the scan's exclusion of an item's own
  // source does not come into play, and the reference can leave it out.
  const scratchpadEntry e;
  for (const Promise& p : f.promises) out.push_back(b.keepPromiseScan(e, p.text, p.native, p.agent, p.at));
  return out;
}

std::vector<scratchKeepOutcome> Indexed(const Fixture& f) {
  scratchBuild b(f.in);
  // Must come before the scans, which look the promise's sessions up in sesOfNative.
  b.index();
  return Scans(b, f);
}

// The reference: every token set made, then each promise scored against
// each of them in board order by the same rules.
struct Board {
  explicit Board(const Fixture& f) : b(f.in) {
    b.index();  // the pull requests in the build's order, the sessions by conversation
    for (const kesh::work::ScratchpadTask& t : b.in.Tasks) tasks.push_back(newScratchToks(t.Title, t.Title + " " + t.Summary));
    for (const scratchPR& pr : b.in.PRs) prs.push_back(newScratchToks(pr.Title, pr.Title));
  }
  scratchBuild b;
  // Parallel to b.in.Tasks and b.in.PRs: the set at i belongs to the record at i, so neither list
  // may be reordered after the constructor.
  std::vector<scratchToks> tasks, prs;
};

std::vector<scratchKeepOutcome> ReferenceScans(const Board& board, const Fixture& f) {
  const scratchBuild& b = board.b;
  const scratchpadInputs& in = b.in;
  const std::vector<scratchToks>& tasks = board.tasks;
  const std::vector<scratchToks>& prs = board.prs;
  std::vector<scratchKeepOutcome> out;
  for (const Promise& p : f.promises) {
    const std::vector<std::string> set = overlapTokens(p.text);
    const std::unordered_set<std::string> have(set.begin(), set.end());
    double wsum = 0;
    for (const std::string& s : set) wsum += scratchOverlapWeight(s);
    // Shared weight over the weight of the union. With stems of weight 1, a promise of 20 and a
    // title holding 5 of them score 5 / (20 + 5 - 5) = 0.25.
    const auto score = [&](const scratchToks& t) {
      double shared = 0;
      for (const std::string& s : t.set) {
        if (have.contains(s)) shared += scratchOverlapWeight(s);
      }
      // Leaving here when nothing is shared also avoids dividing zero by zero when both sides are
      // empty.
      if (shared == 0 || set.empty() || t.set.empty()) return 0.0;
      return shared / (wsum + t.wsum - shared);
    };
    const std::vector<std::string_view>* own = nullptr;
    if (auto it = b.sesOfNative.find(p.native); it != b.sesOfNative.end()) own = &it->second;
    scratchKeepOutcome o;
    bool done = false;
    // Stops at the first same-filer task that reaches 0.2, in board order, even if a later one
    // would score higher; the indexed scan returns at that point.
    for (size_t i = 0; i < in.Tasks.size() && !done; ++i) {
      const kesh::work::ScratchpadTask& t = in.Tasks[i];
      if (t.CreatedAt < p.at || t.CreatedAt - p.at > kScratchSameFilerWithin) continue;
      // Every task and promise in the fixture has a session or native id, so the scan's guards
      // against empty ones have no counterpart here.
      const bool same = (own && std::find(own->begin(), own->end(), t.CreatedBySession) != own->end()) ||
                        (!p.agent.empty() && kesh::EqualFold(t.CreatedByAgent, p.agent));
      if (same && score(tasks[i]) >= kScratchMayBeKeptOverlap) {
        o = {.kind = scratchKeepOutcome::Kind::kept, .by = t.ID, .at = t.CreatedAt};
        done = true;
      }
    }
    if (!done) {
      double best = 0;
      for (size_t i = 0; i < in.Tasks.size(); ++i) {
        if (in.Tasks[i].CreatedAt < p.at) continue;
        // The comparison must stay strict and tasks must come before pull requests, or ties would
        // name another keeper and the outcomes would differ.
        if (const double s = score(tasks[i]); s > best) {
          best = s;
          o.by = in.Tasks[i].ID;
          o.at = in.Tasks[i].CreatedAt;
        }
      }
      for (size_t i = 0; i < in.PRs.size(); ++i) {
        if (in.PRs[i].State != "merged" || in.PRs[i].ChangedAt < p.at) continue;
        if (const double s = score(prs[i]); s > best) {
          best = s;
          o.by = "#" + in.PRs[i].Number;
          o.at = in.PRs[i].ChangedAt;
        }
      }
      if (best >= kScratchKeptOverlap) {
        o.kind = scratchKeepOutcome::Kind::kept;
      } else if (best >= kScratchMayBeKeptOverlap) {
        // The right side is built in full, with its copy of o.by, before o is overwritten.
        o = {.kind = scratchKeepOutcome::Kind::mayBeKept, .by = o.by, .at = {}};
      } else {
        // Clears the name and time of a match below 0.2, since the comparison of outcomes covers
        // every field.
        o = {};
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

// The temporary board lives until the scans return, and the outcomes own their strings, so nothing
// refers to it afterwards.
std::vector<scratchKeepOutcome> Reference(const Fixture& f) { return ReferenceScans(Board(f), f); }

void CheckEqual() {
  // A static local, so the comparison runs once however many benchmarks and repetitions call it;
  // it also builds the fixture before any timing starts.
  static const bool ok = [] {
    const std::vector<scratchKeepOutcome> a = Indexed(Data()), b = Reference(Data());
    size_t kept = 0, may = 0;
    for (const scratchKeepOutcome& o : a) {
      kept += o.kind == scratchKeepOutcome::Kind::kept;
      may += o.kind == scratchKeepOutcome::Kind::mayBeKept;
    }
    std::printf("keep scans: %zu kept, %zu may be kept of %zu; outcomes %s\n", kept, may, a.size(),
                a == b ? "equal" : "DIFFER");
    if (a != b) std::abort();
    return true;
  }();
  (void)ok;
}

// The 500 scans of one build, its index made (untimed) before them.
void BM_KeepScansIndexed(benchmark::State& state) {
  CheckEqual();
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that reset() can destroy it while the clock is stopped.
    auto b = std::make_unique<scratchBuild>(Data().in);
    // The candidate index is asked for here as well; left to the first scan, its making would fall
    // inside the timed part.
    b->index();
    (void)b->candidates();
    state.ResumeTiming();
    benchmark::DoNotOptimize(Scans(*b, Data()));
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_KeepScansIndexed)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

// The same with the build and its index timed too.
void BM_KeepScansIndexedWithTheBuild(benchmark::State& state) {
  CheckEqual();
  // The build is destroyed inside Indexed, so its teardown is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(Indexed(Data()));
}
BENCHMARK(BM_KeepScansIndexedWithTheBuild)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

// The reference's 500 scans, its token sets made (untimed) before them.
void BM_KeepScansEveryTokenSetReference(benchmark::State& state) {
  CheckEqual();
  for (auto _ : state) {
    state.PauseTiming();
    auto board = std::make_unique<Board>(Data());
    state.ResumeTiming();
    benchmark::DoNotOptimize(ReferenceScans(*board, Data()));
    state.PauseTiming();
    board.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_KeepScansEveryTokenSetReference)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
