// A run's plan over records written to a real outputs.db.
#include "planview/run_plan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "outputs/store.h"
#include "testing/temp_dir.h"

namespace kesh::planview {
namespace {

Time RpT0() { return FromCivil(2026, 9, 5, 9, 0, 0); }
// Declares two steps, first and second, which is where the later check that total equals 2 comes
// from.
const std::string kRpBlock = "<kesh-plan>\nfirst Do the first\nsecond Then the second\n</kesh-plan>";
// Has the opening tag and one step but no closing tag, so the reason given for rejecting it is
// expected to name the missing tag.
const std::string kRpBroken = "<kesh-plan>\nfirst Do the first\n";

// Each test gets its own store in a fresh temporary directory. The helpers write records through
// it, and the tests read them back from snapshots.
class RunPlanReal : public ::testing::Test {
 public:
  void SetUp() override {
    auto o = outputs::Store::Open(tmp_.Sub("state"));
    ASSERT_TRUE(o) << o.error().text();
    outs_ = std::move(*o);
  }
  // An ASSERT in a helper returns from the helper alone. A failed write marks the test as failed,
  // but the test body still runs on.
  void Put(const std::function<void(outputs::State&)>& fn) {
    Status s = outs_->Update(fn);
    ASSERT_TRUE(s) << s.error().text();
  }
  // The record and both plan times share one value. The key is a parameter because a run's records
  // can sit under its thread or path key instead of its id.
  void StepWithPlan(const std::string& key, const std::string& text, Time at) {
    Put([&](outputs::State& s) {
      auto r = std::make_shared<outputs::StepRecord>();
      r->Text = "working";
      r->At = at;
      r->By = "stated";
      r->Plan = outputs::PlanRecord{text, at, at, "stated"};
      // The map is optional and may be unset before the first write, so it has to be created
      // before it is dereferenced.
      if (!s.Steps) s.Steps.emplace();
      (*s.Steps)[key] = r;
    });
  }
  // Every spawn hangs under ses_root and starts at RpT0, so a plan taken from its brief is
  // expected to be declared at RpT0.
  void Spawn(const std::string& receipt, const std::string& brief, bool background, const std::string& thread = "") {
    Put([&](outputs::State& s) {
      auto r = std::make_shared<outputs::SpawnRecord>();
      r->Receipt = receipt;
      r->Parent = "ses_root";
      r->Brief = brief;
      r->At = RpT0();
      r->Background = background;
      r->Thread = thread;
      if (!s.Spawns) s.Spawns.emplace();
      (*s.Spawns)[receipt] = r;
    });
  }
  // PlanBlockAt and PlanFirstAt are the same time, which stands for a plan block that has not
  // changed since it was first announced.
  void Page(const std::string& id, const std::string& session, Time at, const std::string& kind = "document",
            bool helper = false) {
    Put([&](outputs::State& s) {
      auto a = std::make_shared<outputs::Announced>();
      a->ID = id;
      a->Kind = kind;
      a->Ref = "docs/" + id + ".md";
      a->Session = session;
      a->At = at;
      a->PlanBlock = kRpBlock;
      a->PlanBlockAt = at;
      a->PlanFirstAt = at;
      a->ByHelper = helper;
      if (!s.Announced) s.Announced.emplace();
      (*s.Announced)[id] = a;
    });
  }
  // Starts from an empty runPlanState on each call, so no case sees what an earlier one left. The
  // snapshot is held in a local because planFor gets a bare pointer into it.
  std::optional<wire::RunPlan> For(const planRun& run, Duration age, bool final = false) {
    runPlanState st;
    auto snap = outs_->Snapshot();
    return planFor(snap.get(), run, st, nullptr, run.StartedAt + age, final, TimeZone::UTC());
  }

  ::kesh::testing::TempDir tmp_;
  std::unique_ptr<outputs::Store> outs_;
};

// The limit is strict: 9 and exactly 10 minutes give nothing, 11 minutes gives the notice. A final
// or ended run gets none, and a foreground child gets none even after an hour.
TEST_F(RunPlanReal, NoPlanDeclaredOnlyForLongLiveTopLevelOrBackgroundRuns) {
  Spawn("toolu_fg", "no block here", false);
  Spawn("toolu_bg", "no block here", true);
  struct Case {
    std::string name, id, parent;
    bool live;
    Duration age;
    bool final;
    bool want;
  } cases[] = {
      {"top at 9 min", "ses_root", "", true, 9 * kMinute, false, false},
      {"top at exactly 10 min", "ses_root", "", true, 10 * kMinute, false, false},
      {"top at 11 min", "ses_root", "", true, 11 * kMinute, false, true},
      {"top at 11 min, final", "ses_root", "", true, 11 * kMinute, true, false},
      {"top ended", "ses_root", "", false, 11 * kMinute, false, false},
      {"foreground child", "toolu_fg", "ses_root", true, kHour, false, false},
      {"background child", "toolu_bg", "ses_root", true, 11 * kMinute, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<wire::RunPlan> p = For(planRun{c.id, c.parent, c.live, RpT0(), nullptr}, c.age, c.final);
    EXPECT_EQ(p.has_value(), c.want);
    // Guards the dereference, since most cases expect no plan at all.
    if (p) {
      EXPECT_EQ(p->why, "no plan declared");
    }
  }
}

TEST_F(RunPlanReal, ACodexChildReadsRecordsUnderItsPathKey) {
  StepWithPlan("codex-path:ses_root:/0/1", kRpBlock, RpT0() + kMinute);
  runPlanState st;
  // The record was stored under this path key and not under the run's id, so the state is what
  // leads planFor to it.
  st.pathKey = "codex-path:ses_root:/0/1";
  auto snap = outs_->Snapshot();
  const planRun run{"codex-child:th1", "ses_root", true, RpT0(), nullptr};
  std::optional<wire::RunPlan> p = planFor(snap.get(), run, st, nullptr, RpT0() + kHour, false, TimeZone::UTC());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->by, "stated");
  EXPECT_EQ(p->total, 2);
  EXPECT_EQ(p->why, "");
  // Without a path key in the state, the run's own id is the one key looked up, and the record
  // above would not be reached.
  runPlanState bare;
  EXPECT_EQ(recordKeys(snap.get(), run.ID, run.Parent, bare).keys, (std::vector<std::string>{"codex-child:th1"}));
}

TEST_F(RunPlanReal, AMalformedBriefWinsOverRecordsWithAPlan) {
  // The spawn ties toolu_x to thread-x, where a well-formed plan waits. The broken brief must
  // still win.
  Spawn("toolu_x", "Do it.\n" + kRpBroken, false, "thread-x");
  StepWithPlan("thread-x", kRpBlock, RpT0() + kMinute);
  runPlanState st;
  auto snap = outs_->Snapshot();
  std::optional<wire::RunPlan> p = planFor(snap.get(), planRun{"toolu_x", "ses_root", true, RpT0(), nullptr}, st,
                                           nullptr, RpT0() + kHour, false, TimeZone::UTC());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->by, "brief");
  // The spawn's time, not the step record's, which is a minute later.
  EXPECT_EQ(p->declared_at, RpT0());
  EXPECT_NE(p->why.find("</kesh-plan>"), std::string::npos) << p->why;
  EXPECT_EQ(st.thread, "thread-x");
  // A good brief gives its own plan.
  Spawn("toolu_y", "Do it.\n" + kRpBlock, false);
  // A fresh state, so the thread found for toolu_x does not carry over. The snapshot is taken
  // again because the first one predates this spawn.
  runPlanState good;
  snap = outs_->Snapshot();
  p = planFor(snap.get(), planRun{"toolu_y", "ses_root", true, RpT0(), nullptr}, good, nullptr, RpT0() + kHour,
              false, TimeZone::UTC());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->by, "brief");
  EXPECT_EQ(p->why, "");
}

// p3 and p4 are later than p2 but do not count, one being a helper's page and the other of kind
// file. That leaves p2, at two minutes, ahead of p1.
TEST_F(RunPlanReal, TheLaterAnnouncedPageIsTheRootPage) {
  Page("p1", "ses_root", RpT0() + kMinute);
  Page("p2", "ses_root", RpT0() + 2 * kMinute);
  Page("p3", "ses_root", RpT0() + 3 * kMinute, "document", true);  // a helper's
  Page("p4", "ses_root", RpT0() + 4 * kMinute, "file");
  auto snap = outs_->Snapshot();
  pageCache cache;
  std::shared_ptr<const rootPagesMap> pages = cache.rootPagesOf(snap);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->count("ses_root"), 1u);
  EXPECT_EQ(pages->at("ses_root")->ID, "p2");
  // The same state value gives the same map; a new one rebuilds it.
  EXPECT_EQ(cache.rootPagesOf(snap).get(), pages.get());
  // A report counts as a root page just as a document does.
  Page("p5", "ses_root", RpT0() + 5 * kMinute, "report");
  // The new map does not disturb the old one. pages still holds p2 and is used again below.
  auto next = cache.rootPagesOf(outs_->Snapshot());
  EXPECT_EQ(next->at("ses_root")->ID, "p5");
  EXPECT_FALSE(cache.rootPagesOf(nullptr));

  runPlanState st;
  std::optional<wire::RunPlan> p =
      planFor(snap.get(), planRun{"ses_root", "", true, RpT0(), pages->at("ses_root")}, st, nullptr,
              RpT0() + kHour, false, TimeZone::UTC());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->by, "page");
  EXPECT_EQ(p->declared_at, RpT0() + 2 * kMinute);
  // The page's two plan times are equal, so no change is reported.
  EXPECT_TRUE(IsZero(p->changed_at));
  EXPECT_TRUE(rootDeclared(snap.get(), "ses_root", pages->at("ses_root").get(), st));
  // No step record was written for ses_root, so without the page nothing declares a plan.
  EXPECT_FALSE(rootDeclared(snap.get(), "ses_root", nullptr, st));
}

}  // namespace
}  // namespace kesh::planview
