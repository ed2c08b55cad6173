// One agent page's instances: 50 sessions made into instances, sorted and
// summed up in the state sentence, beside a copy of the same instances; and
// the instance inputs of a build over a 2,000-session registry whose memos
// are already kept.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/testing/fake_work.h"
#include "registry/store.h"
#include "testing/temp_dir.h"
#include "topics/work/instances.h"

namespace {

using namespace kesh;
namespace q = kesh::topics::work;

// A fixed instant, so the ages and hour buckets derived from it do not change from one run to the
// next.
const Time kNow = FromUnix(1'780'000'000);

// The data that the lookups in `in` read. They hold a pointer to this Page, so it must stay at one
// address while they are used; copying or moving the struct would leave them reading the old
// object.
struct Page {
  std::vector<wire::Session> sessions;
  std::map<std::string, std::string> declared;
  std::map<std::string, std::vector<int64_t>> burn;
  q::InstanceInputs in;
};

std::unique_ptr<Page> page() {
  auto p = std::make_unique<Page>();
  // "working" stands twice, so 17 of the 50 sessions work: indexes 0, 6 … 48 and 5, 11 … 47.
  static constexpr const char* kStates[] = {"working", "idle", "waiting", "stalled", "capped", "working"};
  for (int i = 0; i < 50; i++) {
    wire::Session s;
    s.id = "ses_" + std::to_string(1000 + i);
    s.key.runtime = "claude_code";
    s.key.native_session_id = "native-" + std::to_string(i);
    s.status.state = kStates[i % 6];
    s.status.evidence.pid_alive = i % 7 != 0;
    // Last events run from 0 to 49 minutes old, on both sides of the ten-minute OfflineAfter set
    // below.
    s.status.evidence.last_event_at = kNow - i * kMinute;
    s.started_at = kNow - (i + 1) * kMinute;
    // Starts lie at least one minute back so that no end precedes its start; session 0 starts and
    // ends at the same instant.
    if (i % 9 == 0) s.ended_at = kNow - kMinute;
    if (i % 2 == 0) {
      s.rare.Edit().goal = "Cache the prices of page " + std::to_string(i);
      s.rare.Edit().goal_at = kNow - 2 * kMinute;
    }
    s.activity = wire::Activity{.tool = "Edit", .target = "src/pages/page_" + std::to_string(i) + ".cpp"};
    s.tokens = {.input = 1000 * i, .output = 100 * i};
    if (i % 4 == 0) p->declared[s.id.str()] = "draining";
    // Eight buckets that are never all zero, so instanceOf also fills the burn hour, which it
    // leaves out for an all-zero series.
    p->burn[s.id.str()] = {0, 0, 0, 0, 10, 20, 30, i};
    p->sessions.push_back(std::move(s));
  }
  p->in.Now = kNow;
  p->in.OfflineAfter = 10 * kMinute;
  p->in.BurnHourAt = Truncate(kNow, kHour);
  // Returning the unique_ptr moves the owner and not the Page, so this address stays valid for the
  // caller.
  Page* raw = p.get();
  p->in.Declared = [raw](const std::string& id) {
    auto it = raw->declared.find(id);
    return it == raw->declared.end() ? std::string() : it->second;
  };
  p->in.Burn = [raw](const std::string& id) -> const std::vector<int64_t>* {
    auto it = raw->burn.find(id);
    // Points into the map's own value, so the map must not lose this entry while an instance is
    // being made.
    return it == raw->burn.end() ? nullptr : &it->second;
  };
  p->in.Unread = [](const std::string&) -> int64_t { return 0; };
  return p;
}

void BM_AgentPageInstances(benchmark::State& state) {
  auto p = page();
  identity::Identity who{.Display = "Ann", .Provenance = "machine account"};
  wire::AgentSpend spend;
  spend.tokens.input = 1'234'567;
  q::sentenceExtras extras{.clock = {kNow, 10 * kMinute}};
  for (auto _ : state) {
    std::vector<wire::AgentInstance> list;
    list.reserve(p->sessions.size());
    std::vector<q::sentenceRow> rows;
    rows.reserve(p->sessions.size());
    for (const wire::Session& s : p->sessions) list.push_back(q::instanceOf(s, "builder", who, p->in));
    // Rows borrow elements of list, so they are taken once list has stopped growing.
    for (size_t i = 0; i < list.size(); i++) rows.push_back({&list[i], &p->sessions[i]});
    // The sentence must come before the sort: sorting moves instances within list, and a row's
    // pointer would then pair one session with another session's instance.
    benchmark::DoNotOptimize(q::stateSentence("builder", rows, extras, &spend));
    q::sortInstances(list);
    benchmark::DoNotOptimize(list.data());
  }
}
BENCHMARK(BM_AgentPageInstances)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The reference, for a loaded machine: copying the 50 instances the page
// made, the allocations and copies any way of making them pays.
void BM_AgentPageCopyReference(benchmark::State& state) {
  auto p = page();
  identity::Identity who{.Display = "Ann", .Provenance = "machine account"};
  std::vector<wire::AgentInstance> made;
  // Made before the timed loop, so an iteration pays for the copy and its destruction alone.
  for (const wire::Session& s : p->sessions) made.push_back(q::instanceOf(s, "builder", who, p->in));
  for (auto _ : state) {
    std::vector<wire::AgentInstance> list = made;
    benchmark::DoNotOptimize(list.data());
  }
}
BENCHMARK(BM_AgentPageCopyReference)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

struct Registry2000 {
  // Declared before the engine so that it is destroyed after it: the directory has to outlast the
  // stores opened in it.
  testing::TempDir dir;
  std::unique_ptr<engine::Engine> e;
  wire::Sessions ses;
  std::shared_ptr<engine::FastInputs> f = std::make_shared<engine::FastInputs>();

  Registry2000() {
    // The inputs need only the stores, not the features.
    e = engine::Engine::New(engine::ConfigIn(dir.path()));
    (void)e->Reg()->Model().Update([this](registry::State& st) {
      // Record and wire row share an id, so the build finds a registry session for each row.
      // Starts are a minute apart and last conversations a second apart, so no conversation
      // precedes its session's start.
      for (int i = 0; i < 2000; ++i) {
        registry::Session s;
        s.ID = "ses_" + std::to_string(100000 + i);
        s.Runtime = "claude_code";
        s.NativeID = "native-" + std::to_string(i);
        s.StartedAt = kNow - i * kMinute;
        s.LastConvAt = kNow - i * kSecond;
        st.Sessions[s.ID] = std::make_shared<const registry::Session>(s);
        st.Touch(s.ID);
        wire::Session row;
        row.id = s.ID;
        ses.sessions.push_back(std::move(row));
      }
    });
    // The first build fills the memos.
    e->WithLock([this] { (void)q::instanceInputsLocked(*e, kNow, &ses, *f, nullptr); });
  }
  ~Registry2000() { (void)e->Close(); }
};

void BM_InstanceInputsMemoHit(benchmark::State& state) {
  // The library calls this function several times, for its trial runs and repetitions. The static
  // keeps one registry with filled memos across those calls, so the setup is not repeated.
  static Registry2000* r = new Registry2000();
  // instanceInputsLocked needs the main mutex held; taking it once outside the loop keeps locking
  // out of the figures.
  r->e->WithLock([&] {
    for (auto _ : state) {
      // Same instant, sessions and FastInputs as the build in the constructor, which is what lets
      // the kept memos answer.
      benchmark::DoNotOptimize(q::instanceInputsLocked(*r->e, kNow, &r->ses, *r->f, nullptr));
    }
  });
}
BENCHMARK(BM_InstanceInputsMemoHit)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
