// Full builds of an engine that keeps its book and its agents, sessions and
// runs topics between builds, with a maintainer and without, against the
// first build of an engine opened anew on the same state folder, with no
// maintainer, as a one-shot's: hook
// events, registry writes and clock moves under and over a row's whole
// second must never show in the bytes.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "config/testing/state_config.h"
#include "daemon/features.h"
#include "engine/engine.h"
#include "engine/maintain/maintain.h"
#include "engine/family_needs.h"
#include "hooks/event.h"
#include "hooks/spool.h"
#include "registry/store.h"
#include "registry/testing/book_fixture.h"
#include "testing/temp_dir.h"
#include "topics/work/observed_runs.h"
#include "wire/topics_runs.h"

namespace kesh::daemon {
namespace {

std::string Bytes(const wire::TopicValue& t) {
  Result<std::string> j = t.JSON();
  return j ? *j : "<" + j.error().text() + ">";
}

// A maintainer that is never woken: the rows are kept between the builds
// of an engine with one attached, as in the daemon.
class IdleDoor : public engine::MaintainerDoor {
 public:
  void Wake() override {}
  void Kick() override {}
};

// With a maintainer the rows are priced from the memo's prices of every
// session; without one, as in a one-shot, only the rows sent are priced.
// A small window sends a part of the runs and keeps the whole tree beside
// them, whose rows a build may share with the one before.
struct keptRowsCase {
  bool maintainer = false;
  int64_t window = 200;
};
class KeptRows : public ::testing::TestWithParam<keptRowsCase> {};

TEST_P(KeptRows, FullBuildsEqualAFreshEngineOverRandomMoves) {
  kesh::testing::TempDir dir;
  config::Config cfg = kesh::testing::StateConfig(dir.path());
  cfg.RunWindow = GetParam().window;
  auto e = engine::Engine::New(cfg, WithFeatures());
  if (GetParam().maintainer) e->Needs().SetMaintainer(std::make_shared<IdleDoor>());
  hooks::Spool spool(dir.path() + "/hooks.spool");
  std::mt19937_64 rng(7);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  // Off the whole second, so that small moves fall on both sides of one.
  Time t = FromUnix(1790000000) + 300 * kMillisecond;
  auto event = [&](const std::string& kind, int n) {
    hooks::Event ev;
    ev.event = kind;
    ev.runtime = "claude_code";
    ev.at = t;
    ev.session_id = "s-" + std::to_string(n);
    ev.cwd = "/work/repo";
    if (kind == "PreToolUse" || kind == "PostToolUse") {
      ev.tool_name = "Bash";
      ev.tool_use_id = "tu-" + std::to_string(n);
    }
    ASSERT_TRUE(spool.Append(ev));
    e->FastPath().ApplyHooks(t);
  };
  for (int i = 0; i < 6; ++i) event("SessionStart", i);

  int shared = 0, built = 0;
  std::shared_ptr<const wire::Sessions> last;
  int runs_shared = 0, runs_built = 0, observed = 0, treed = 0;
  std::map<std::string, wire::Observed> readings;
  std::shared_ptr<const wire::Runs> last_runs;
  for (int step = 0; step < 40; ++step) {
    std::string what = "nothing";
    switch (pick(8)) {
      case 0:
        what = "start";
        event("SessionStart", 6 + step);
        break;
      case 1: {
        static const char* kKinds[] = {"PreToolUse", "PostToolUse", "Stop", "UserPromptSubmit"};
        what = kKinds[pick(4)];
        event(what, pick(6));
        break;
      }
      case 2: {
        // A write through a second writer, as another process makes it.
        what = "registry write";
        auto writer = registry::Registry::New(dir.path());
        // Some of them ended, so that a small window leaves rows unsent.
        const std::string id = "w-" + std::to_string(step);
        registry::Session s = pick(2) ? registry::bookfix::Live(id, 3 * kSecond) : registry::bookfix::Ended(id, kHour);
        s.LastEventAt = t - pick(2000) * kMillisecond;
        s.StartedAt = s.LastEventAt - kHour;
        if (!IsZero(s.EndedAt)) s.EndedAt = s.LastEventAt;
        ASSERT_TRUE(registry::bookfix::PutThrough(*writer, s));
        break;
      }
      case 3: {
        // A reading of a listed run's checkout, as the observer keeps one.
        if (!last_runs || last_runs->All().empty()) break;
        what = "reading";
        const std::vector<wire::Run>& listed = last_runs->All();
        const std::string run = listed[size_t(pick(int(listed.size())))].id.str();
        wire::Observed o;
        o.branch = "work-" + std::to_string(step);
        o.read_at = t;
        readings[run] = o;
        e->WithLock([&] { topics::work::setObservedLocked(topics::work::ObservedOf(*e), run, o); });
        break;
      }
      case 4: {
        // A reading let go: the row it was attached to goes bare.
        if (readings.empty()) break;
        what = "reading let go";
        auto it = readings.begin();
        std::advance(it, pick(int(readings.size())));
        e->WithLock([&] {
          topics::work::ObservedRunsState& st = topics::work::ObservedOf(*e);
          st.observedRuns.erase(it->first);
          st.observedGen++;
        });
        readings.erase(it);
        break;
      }
      default:
        break;
    }
    static const Duration kJumps[] = {0 * kSecond,        2 * kMillisecond,  40 * kMillisecond,
                                      300 * kMillisecond, 800 * kMillisecond, 1 * kSecond,
                                      20 * kSecond,       3 * kMillisecond};
    t += kJumps[pick(8)];
    wire::Snapshot kept = e->Snapshot(t);
    auto fresh_engine = engine::Engine::New(cfg, WithFeatures());
    fresh_engine->WithLock([&] {
      for (const auto& [run, o] : readings) {
        topics::work::setObservedLocked(topics::work::ObservedOf(*fresh_engine), run, o);
      }
    });
    wire::Snapshot fresh = fresh_engine->Snapshot(t);
    const std::string at = "step " + std::to_string(step) + ": " + what;
    ASSERT_TRUE(kept.sessions) << at;
    ASSERT_EQ(Bytes(kept.sessions), Bytes(fresh.sessions)) << at;
    ASSERT_EQ(Bytes(kept.agents), Bytes(fresh.agents)) << at;
    // The runs topic carries each live run's plan: what was attached last
    // is shared while it holds and made again when a row moved.
    ASSERT_TRUE(kept.runs) << at;
    ASSERT_EQ(Bytes(kept.runs), Bytes(fresh.runs)) << at;
    std::shared_ptr<const wire::Sessions> now = kept.sessions.Share<wire::Sessions>();
    (now == last ? shared : built) += 1;
    last = now;
    std::shared_ptr<const wire::Runs> runs = kept.runs.Share<wire::Runs>();
    (runs == last_runs ? runs_shared : runs_built) += 1;
    if (runs->tree) treed++;
    last_runs = runs;
    // A reading is held once: the rows it is attached to, sent or only in
    // the tree, share the observer's own. The tree carries no ETA lines.
    e->WithLock([&] {
      const auto& held = topics::work::ObservedOf(*e).observedRuns;
      for (const wire::Run& r : runs->All()) {
        if (runs->tree) {
          EXPECT_FALSE(r.eta) << at << ": " << r.id;
        }
        EXPECT_EQ(r.observed.has_value(), readings.contains(r.id.str())) << at << ": " << r.id;
        if (!r.observed) continue;
        observed++;
        auto it = held.find(r.id);
        ASSERT_NE(it, held.end()) << at << ": " << r.id;
        EXPECT_EQ(r.observed.get(), it->second.get()) << at << ": " << r.id;
      }
    });
  }
  // Both ways were walked.
  EXPECT_GT(shared, 3);
  EXPECT_GT(built, 3);
  EXPECT_GT(runs_shared, 3);
  EXPECT_GT(runs_built, 3);
  EXPECT_GT(observed, 0);
  // A window smaller than the runs keeps the tree beside the rows sent.
  EXPECT_EQ(treed > 3, GetParam().window < 200);
}

INSTANTIATE_TEST_SUITE_P(MaintainerOrNot, KeptRows,
                         ::testing::Values(keptRowsCase{.maintainer = true}, keptRowsCase{.maintainer = false},
                                           keptRowsCase{.maintainer = true, .window = 3},
                                           keptRowsCase{.maintainer = false, .window = 3}),
                         [](const ::testing::TestParamInfo<keptRowsCase>& p) {
                           std::string name = p.param.maintainer ? "WithAMaintainer" : "AsAOneShot";
                           if (p.param.window < 200) name += "InAWindowOf" + std::to_string(p.param.window);
                           return name;
                         });

}  // namespace
}  // namespace kesh::daemon
