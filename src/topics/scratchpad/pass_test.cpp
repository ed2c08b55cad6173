// The pass over a real engine: real registry.db, outputs.db and work.db in a
// temp state folder, repository maps held as the repository scan leaves
// them, the running journal tail, and the pass driven by the times it is
// given.

#include "topics/scratchpad/pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "config/testing/state_config.h"
#include "engine/catalog.h"
#include "engine/engine.h"
#include "places/state.h"
#include "registry/store.h"
#include "testing/temp_dir.h"
#include "topics/scratchpad/scratchpad.h"
#include "topics/scratchpad/testing/engine_fixture.h"
#include "topics/scratchpad/topic.h"
#include "wire/topics_maps.h"
#include "topics/scratchpad/tables/tables.h"

namespace kesh::topics::scratchpad {
namespace {

using scratchtest::kRepo;
const std::string kOther = "remote:github.com/acme/zeta";
const Time kT0 = FromUnix(1'798'000'020);  // a whole minute

class ScratchpadPassTest : public scratchtest::EngineFixture {
 protected:
  // The family's own declarations, so the journal tail knows which rows
  // mark the topic.
  engine::EngineOptions Options() override {
    Result<std::shared_ptr<const engine::Catalog>> c = engine::Catalog::Make({Declare()});
    EXPECT_TRUE(c) << c.error().text();
    engine::EngineOptions o;
    if (c) o.catalog = *c;
    return o;
  }
  void TearDown() override { e_->Tail().Stop(); }

  kesh::testing::TempDir other_;

  // The repository scan's record: the fixture's checkout, and one with
  // none on this machine.
  void Maps(std::vector<std::string> ids) {
    auto maps = std::make_shared<wire::RepositoryMaps>();
    for (const std::string& id : ids) {
      wire::RepositoryMap m;
      m.repository_id = id;
      m.name = id == kRepo ? "kesh" : "zeta";
      m.path = id == kRepo ? dir_ : other_.path();
      maps->maps.push_back(std::move(m));
    }
    e_->WithLock([&] { places::StateOf(*e_).mapsRecord = maps; });
  }

  ScratchpadState& St() { return scratchpadStateOf(*e_); }

  template <class F>
  decltype(auto) Mem(F&& fn) {
    std::lock_guard lock(St().mu);
    return fn(St().scratchpadLast);
  }

  Time GateAt() {
    return Mem([](scratchpadMemory& m) { return m.gate.at; });
  }

  std::shared_ptr<const wire::Scratchpad> Held() {
    return Mem([](scratchpadMemory& m) { return m.pub.topic; });
  }

  void Pin(const std::string& fp, const std::string& words) {
    ScratchpadMark m{.Fingerprint = fp, .RepoKey = kRepo, .Kind = "pinned", .At = kT0 - kHour,
                               .Words = words};
    Status st = ScratchpadTables(Reg()).PutScratchpadMark(m);
    ASSERT_TRUE(st) << st.error().text();
  }
};

// The pass's own log lines.
std::vector<std::string> PassLines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& m : log.Messages()) {
    if (m.starts_with("scratchpad pass")) out.push_back(m);
  }
  return out;
}

const wire::ScratchpadRepository* RepoOf(const wire::Scratchpad& t, const std::string& id) {
  for (const wire::ScratchpadRepository& r : t.repositories) {
    if (r.repository_id == id) return &r;
  }
  return nullptr;
}

// The final step publishes the same topic and key whether the pass keyed
// its pages before the lock or the step projects them itself.
TEST(ScratchpadMerge, PagesKeyedBeforeTheLockPublishAsPagesProjectedUnderIt) {
  scratchpadPassResult res;
  res.person = "owner";
  for (const char* id : {"remote:github.com/acme/b", "remote:github.com/acme/a"}) {
    scratchpadInputs in;
    in.RepoID = id;
    in.Now = kT0;
    scratchpadPage page;
    page.RepositoryID = id;
    page.CheckedAt = kT0 + 7 * kSecond;
    page.Sections.push_back({.Kind = "promise", .Title = "Don't forget"});
    scratchpadEntry e;
    e.ID = std::string("answer:") + id;
    e.Headline = "ship it";
    e.Group = "g";
    page.Sections.back().Items.push_back(e);
    res.inputs.push_back(std::move(in));
    res.pages.push_back(std::move(page));
  }
  scratchpadPassResult keyed = res;
  scratchpadProjectPages(keyed);
  ASSERT_EQ(keyed.projected.size(), 2u);
  scratchpadMemory plain_m, keyed_m;
  const scratchpadFinal plain = scratchpadMergeLocked(plain_m, res);
  const scratchpadFinal before = scratchpadMergeLocked(keyed_m, keyed);
  ASSERT_TRUE(plain.published);
  ASSERT_TRUE(before.published);
  EXPECT_EQ(*plain.topic, *before.topic);
  EXPECT_EQ(plain_m.pub.minuteKey, keyed_m.pub.minuteKey);
  EXPECT_EQ(scratchpadMinuteKey(*before.topic).value_or("none"), keyed_m.pub.minuteKey);
  ASSERT_EQ(before.topic->repositories.size(), 2u);
  EXPECT_EQ(before.topic->repositories[0].repository_id, "remote:github.com/acme/a");
  EXPECT_EQ(before.topic->repositories[0].sections[0].items[0].group, 1);
}

TEST(ScratchpadConfirmWindow, SixtySecondsLessHalfTheTickNeverBelowZero) {
  const struct {
    Duration tick;
    Duration window;
  } cases[] = {
      {20 * kSecond, 50 * kSecond}, {Duration::zero(), 50 * kSecond}, {-5 * kSecond, 50 * kSecond},
      {60 * kSecond, 30 * kSecond}, {2 * kMinute, Duration::zero()}, {5 * kMinute, Duration::zero()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatDuration(c.tick));
    EXPECT_EQ(scratchpadConfirmWindow(c.tick), c.window);
  }
}

TEST_F(ScratchpadPassTest, NoRepositoryPublishesTheEmptyListAndWritesNoGate) {
  std::optional<wire::Snapshot> snap = ScratchpadPass(*e_, kT0);
  ASSERT_TRUE(snap);
  const wire::Scratchpad* t = snap->Get<wire::Scratchpad>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->schema, 1);
  EXPECT_TRUE(t->repositories.empty());
  EXPECT_EQ(snap->read_at, kT0);
  EXPECT_TRUE(St().held.load());
  EXPECT_TRUE(IsZero(GateAt()));
  // Every tick runs a pass again; the unchanged list is not published again.
  EXPECT_FALSE(ScratchpadPass(*e_, kT0 + 20 * kSecond));
  EXPECT_EQ(Held()->Gen, t->Gen);
}

// Two repositories in id order: the pinned line of the first, and the
// second, whose sessions are on no machine here.
TEST_F(ScratchpadPassTest, PagesOfTwoRepositoriesInIdOrder) {
  Maps({kOther, kRepo});
  Session("ses_1", "claude", kT0 - kHour);
  Built();
  Pin("pin:free", "call the bank");
  std::optional<wire::Snapshot> snap = ScratchpadPass(*e_, kT0);
  ASSERT_TRUE(snap);
  const wire::Scratchpad& t = *snap->Get<wire::Scratchpad>();
  ASSERT_EQ(t.repositories.size(), 2u);
  EXPECT_EQ(t.repositories[0].repository_id, kRepo);
  EXPECT_EQ(t.repositories[1].repository_id, kOther);

  const wire::ScratchpadRepository& first = t.repositories[0];
  ASSERT_EQ(first.sections.size(), 1u);
  EXPECT_EQ(first.sections[0].kind, "pinned");
  ASSERT_EQ(first.sections[0].items.size(), 1u);
  const wire::ScratchpadItem& pin = first.sections[0].items[0];
  ASSERT_TRUE(pin.pin);
  EXPECT_EQ(pin.pin->line, "you, in the app");
  EXPECT_EQ(pin.pin->words, "call the bank");
  EXPECT_FALSE(first.not_on_this_mac);

  const wire::ScratchpadRepository& second = t.repositories[1];
  EXPECT_TRUE(second.not_on_this_mac);
  EXPECT_EQ(second.empty, "The scratchpad needs this repository's sessions on this machine.");
  EXPECT_TRUE(second.sections.empty());

  // What the verbs read is kept per repository.
  Mem([&](scratchpadMemory& m) {
    EXPECT_EQ(m.inputs.size(), 2u);
    EXPECT_TRUE(m.markable.contains(kRepo));
    EXPECT_EQ(m.gate.repos.size(), 2u);
    EXPECT_TRUE(m.gate.clean);
  });
}

// Nothing moved: the ticks 20 s and 40 s after a pass are skipped and log
// nothing, the tick at 60 s runs; a pass that builds nothing logs its line
// once.
TEST_F(ScratchpadPassTest, UnmovedTicksAreSkippedWithinTheWindow) {
  Maps({kRepo, kOther});
  Session("ses_1", "claude", kT0 - kHour);
  Built();
  e_->Tail().Start();
  LogCapture log;
  ASSERT_TRUE(ScratchpadPass(*e_, kT0));
  EXPECT_TRUE(log.Contains("scratchpad pass: built 2 of 2 repos · entries=0 changed=0 skipped=0 · "))
      << ::testing::PrintToString(log.Messages());
  EXPECT_TRUE(log.Contains("algorithm=scratchpad/1·tok1·instructions "));
  log.Clear();

  const uint64_t gen = Held()->Gen;
  for (Duration at : {20 * kSecond, 40 * kSecond}) {
    SCOPED_TRACE(FormatDuration(at));
    EXPECT_FALSE(ScratchpadPass(*e_, kT0 + at));
    EXPECT_EQ(GateAt(), kT0);
    // The skip moves the stamp's finish on, so the list is not marked stale.
    EXPECT_EQ(Mem([](scratchpadMemory& m) { return m.stamp.finishedAt; }), kT0 + at);
  }
  EXPECT_TRUE(PassLines(log).empty()) << ::testing::PrintToString(log.Messages());

  // 60 s: a pass runs. It builds the pages again, since the first pass
  // remembered their lines; the minute turned, so it publishes with the
  // next generation.
  (void)ScratchpadPass(*e_, kT0 + 60 * kSecond);
  EXPECT_EQ(GateAt(), kT0 + 60 * kSecond);
  EXPECT_EQ(Held()->Gen, gen + 1);
  // The pages are reused from then on: the skipped line once, then nothing.
  log.Clear();
  (void)ScratchpadPass(*e_, kT0 + 120 * kSecond);
  EXPECT_EQ(GateAt(), kT0 + 120 * kSecond);
  EXPECT_EQ(PassLines(log).size(), 1u) << ::testing::PrintToString(log.Messages());
  EXPECT_TRUE(log.Contains("scratchpad pass: skipped, inputs unchanged · repos=2 entries=0 · computed_at="));
  EXPECT_TRUE(log.Contains("(further skips are not logged)"));
  log.Clear();
  (void)ScratchpadPass(*e_, kT0 + 180 * kSecond);
  EXPECT_EQ(GateAt(), kT0 + 180 * kSecond);
  EXPECT_TRUE(PassLines(log).empty()) << ::testing::PrintToString(log.Messages());

  // A write that marks the topic ends the skipping at once.
  Session("ses_2", "claude", kT0);
  (void)ScratchpadPass(*e_, kT0 + 200 * kSecond);
  EXPECT_EQ(GateAt(), kT0 + 200 * kSecond);
}

// A mark logged and a seen time moved while the pass read: the final step
// applies both and builds that page again; the next tick is not skipped.
TEST_F(ScratchpadPassTest, MarksAndSeenTimesThatCameDuringThePassAreApplied) {
  Maps({kRepo});
  Session("ses_1", "claude", kT0 - kHour);
  Built();
  // A first pass for the person; the next one sees the verbs at work.
  ASSERT_TRUE(ScratchpadPass(*e_, kT0 - kMinute));
  const Time seen = kT0 - 10 * kMinute;
  Mem([&](scratchpadMemory& m) {
    m.afterReads = [&] {
      std::lock_guard lock(St().mu);
      scratchpadMemory& mm = St().scratchpadLast;
      ScratchpadMark pin{.Fingerprint = "pin:late", .RepoKey = kRepo, .Kind = "pinned",
                                   .At = kT0 - kMinute, .Words = "pinned meanwhile"};
      mm.marks.Append(kRepo, {.mark = pin});
      mm.seen[kRepo] = seen;
    };
  });
  ASSERT_TRUE(ScratchpadPass(*e_, kT0));
  const std::shared_ptr<const wire::Scratchpad> t = Held();
  const wire::ScratchpadRepository* r = RepoOf(*t, kRepo);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->sections.size(), 1u);
  ASSERT_EQ(r->sections[0].items.size(), 1u);
  EXPECT_EQ(r->sections[0].items[0].pin->words, "pinned meanwhile");
  Mem([&](scratchpadMemory& m) {
    EXPECT_EQ(m.inputs.at(kRepo).SeenThrough, seen);
    EXPECT_EQ(m.seen.at(kRepo), seen);
    EXPECT_EQ(m.marks.Ops().size(), 1u);  // came after the pass read the log
    m.afterReads = nullptr;
  });
  e_->Tail().Start();
  (void)ScratchpadPass(*e_, kT0 + 20 * kSecond);
  EXPECT_EQ(GateAt(), kT0 + 20 * kSecond);
  // That pass read the log whole and settled it.
  EXPECT_TRUE(Mem([](scratchpadMemory& m) { return m.marks.Ops().empty(); }));
}

// Another person's pass forgets the seen times kept for the last one.
TEST_F(ScratchpadPassTest, AnotherPersonForgetsTheSeenTimes) {
  Maps({kRepo});
  scratchpadPassResult res = scratchpadPass(*e_, kT0);
  Mem([&](scratchpadMemory& m) {
    m.person = "someone else";
    m.seen[kRepo] = kT0 + kHour;
  });
  (void)e_->WithLock([&] { return scratchpadFinalLocked(*e_, res); });
  Mem([&](scratchpadMemory& m) {
    EXPECT_TRUE(m.seen.empty());
    EXPECT_EQ(m.inputs.at(kRepo).SeenThrough, res.inputs[0].SeenThrough);
    EXPECT_EQ(m.person, res.person);
  });
}

// The first pass runs once, ahead of the first full build only.
TEST_F(ScratchpadPassTest, TheFirstPassRunsOnlyWhileNothingIsHeld) {
  Maps({kRepo});
  ScratchpadFirstPass(*e_, kT0);
  EXPECT_EQ(GateAt(), kT0);
  ScratchpadFirstPass(*e_, kT0 + kMinute);
  EXPECT_EQ(GateAt(), kT0);
}

// With the budget cut short, a repository whose reads block past it is
// built from what was read, the other is built in full, and the pass
// returns soon after the budget.
TEST_F(ScratchpadPassTest, ARepositoryPastItsBudgetDoesNotHoldTheOthers) {
  Maps({kRepo, kOther});
  Session("ses_1", "claude", kT0 - kHour);
  Built();
  St().repoBudget = 200 * kMillisecond;
  const std::string blocked = dir_;
  St().scratchpadRelease = [blocked](const Context& ctx, const std::string& dir) -> Result<kesh::outputs::Release> {
    if (dir != blocked) return kesh::outputs::Release{};
    ctx.Done().Wait();
    KESH_TRY(ctx.Err());
    return kesh::outputs::Release{};
  };
  const auto start = std::chrono::steady_clock::now();
  scratchpadPassResult res = scratchpadPass(*e_, kT0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_EQ(res.inputs.size(), 2u);
  EXPECT_TRUE(res.inputs[0].ReleaseErr);
  EXPECT_TRUE(res.pages[0].Stale) << res.pages[0].StaleBecause;
  EXPECT_NE(res.pages[0].StaleBecause.find("git's newest release"), std::string::npos) << res.pages[0].StaleBecause;
  EXPECT_EQ(res.pages[1].RepositoryID, kOther);
  EXPECT_FALSE(res.pages[1].Stale);
}

// No pass finished within two minutes while a registry write marked the
// topic: the held list goes out again marked stale, once; the next final
// step publishes it without the mark.
TEST_F(ScratchpadPassTest, AnOverduePassMarksTheListStale) {
  Maps({kRepo});
  Session("ses_1", "claude", kT0 - kHour);
  Built();
  Result<TimeZone> berlin = TimeZone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin);
  // 09:05 in Berlin.
  const Time at = FromCivil(2024, 3, 7, 8, 5, 0);
  scratchpadPassResult res = scratchpadPass(*e_, at);
  res.inputs[0].Loc = *berlin;
  (void)e_->WithLock([&] { return scratchpadFinalLocked(*e_, res); });
  const uint64_t gen = Held()->Gen;

  LogCapture log;
  // Nothing moved yet, and then not two minutes.
  EXPECT_FALSE(e_->WithLock([&] { return scratchpadOverdueLocked(*e_, at + 3 * kMinute); }));
  Session("ses_2", "claude", at);
  e_->Tail().Pass();
  EXPECT_FALSE(e_->WithLock([&] { return scratchpadOverdueLocked(*e_, at + 119 * kSecond); }));
  ASSERT_TRUE(e_->WithLock([&] { return scratchpadOverdueLocked(*e_, at + 121 * kSecond); }));
  const std::shared_ptr<const wire::Scratchpad> stale = Held();
  EXPECT_EQ(stale->Gen, gen + 1);
  ASSERT_EQ(stale->repositories.size(), 1u);
  EXPECT_TRUE(stale->repositories[0].stale);
  EXPECT_EQ(stale->repositories[0].stale_because,
            "Kesh has not finished checking this list since 09:05 and what it reads has changed since; the list is "
            "as it was at 09:05.");
  EXPECT_TRUE(log.Contains("scratchpad: stale, no pass has finished within 2m0s while its inputs moved map[registry:"))
      << ::testing::PrintToString(log.Messages());
  // Once per repository.
  EXPECT_FALSE(e_->WithLock([&] { return scratchpadOverdueLocked(*e_, at + 3 * kMinute); }));

  ASSERT_TRUE(ScratchpadPass(*e_, at + 4 * kMinute));
  EXPECT_FALSE(Held()->repositories[0].stale);
  EXPECT_TRUE(Mem([](scratchpadMemory& m) { return m.overdue.empty(); }));
}

// Sixteen repositories read at once while a verb-like writer appends to the
// mark log and reads the held topic: every page is built and published, and
// the marks that came after the pass read the log stay for the next one.
TEST_F(ScratchpadPassTest, SixteenRepositoriesWhileAWriterLogsMarks) {
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back("remote:github.com/acme/r" + std::to_string(10 + i));
  Maps(ids);
  std::atomic<bool> stop{false};
  std::atomic<int> logged{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      {
        std::lock_guard lock(St().mu);
        scratchpadMemory& m = St().scratchpadLast;
        const std::string& repo = ids[static_cast<size_t>(i) % ids.size()];
        m.marks.Append(repo, {.mark = {.Fingerprint = "pin:" + std::to_string(i), .RepoKey = repo, .Kind = "pinned",
                                       .At = kT0, .Words = "w"}});
        (void)scratchpadCachedLocked(m.pub);
      }
      logged.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(ScratchpadPass(*e_, kT0));
  stop.store(true);
  writer.join();
  const std::shared_ptr<const wire::Scratchpad> t = Held();
  ASSERT_EQ(t->repositories.size(), 16u);
  EXPECT_TRUE(std::ranges::is_sorted(t->repositories, {}, &wire::ScratchpadRepository::repository_id));
  EXPECT_GT(logged.load(), 0);
}

// The pass keeps the repositories' period and stretches no further than
// its cap while idle, whatever the repositories' idle period.
TEST(ScratchpadTickPass, ItsGateCapsTheRepositoriesIdlePeriod) {
  struct Case {
    Duration repos_idle;
    Duration want;
  };
  for (const Case& c : {Case{5 * kMinute, 80 * kSecond}, Case{30 * kSecond, 30 * kSecond}}) {
    kesh::testing::TempDir state;
    config::Config cfg = kesh::testing::StateConfig(state.path());
    cfg.ReposInterval = 20 * kSecond;
    cfg.ReposIdleEvery = c.repos_idle;
    std::unique_ptr<engine::Engine> e = engine::Engine::New(cfg);
    const passes::Pass p = scratchpadTickPass(*e);
    EXPECT_EQ(p.period, 20 * kSecond);
    ASSERT_TRUE(p.gate);
    EXPECT_EQ(p.gate->name, "scratchpad");
    EXPECT_EQ(p.gate->idle_every, c.want) << FormatDuration(c.repos_idle);
  }
}

}  // namespace
}  // namespace kesh::topics::scratchpad
