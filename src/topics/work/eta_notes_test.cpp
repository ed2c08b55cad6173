// ETA lines and reminder notes over a real engine's outputs store holding
// step records with and without ETAs, given by the run and by its launcher.
#include "topics/work/eta_notes.h"

#include <gtest/gtest.h>

#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "outputs/store.h"
#include "testing/temp_dir.h"
#include "topics/work/internal/units.h"

namespace kesh::topics::work {
namespace {

// Steps and ETAs in these tests are dated from this fixed instant, so a row's age comes from the
// now handed to Attach and not from the wall clock.
const Time kEtaT0 = FromUnix(1790000000);

// A real engine over a temporary directory. tmp is declared before e because e's initializer reads
// its path, and because members are destroyed in reverse order, so the engine is gone before its
// directory.
struct EtaWorld {
  kesh::testing::TempDir tmp;
  std::unique_ptr<engine::Engine> e = engine::Engine::New(kesh::testing::StateConfig(tmp.path()));

  // Puts a fresh immutable copy of rec under key, replacing an earlier one, so a caller can go on
  // editing its own record. A failed ASSERT leaves just this helper; the test itself carries on.
  void Step(const std::string& key, kesh::outputs::StepRecord rec) {
    auto* o = engine::OutputsDb(e->Outputs());
    ASSERT_NE(o, nullptr);
    ASSERT_TRUE(o->Update([&](kesh::outputs::State& s) {
      // Steps is optional and must be given a map before it can be indexed.
      if (!s.Steps) s.Steps.emplace();
      (*s.Steps)[key] = std::make_shared<const kesh::outputs::StepRecord>(rec);
    }));
  }
  // An empty parent stands for a root run. The tests pass the id under which Step stored the
  // record, which is how the row finds its step.
  static wire::Run Row(std::string id, std::string parent, bool live) {
    wire::Run r;
    r.id = std::move(id);
    r.lineage.Edit().parent = std::move(parent);
    r.live = live;
    return r;
  }
  // One build's attach, as the runs build works it out for each sent row:
  // the rows with their lines, the notes filed, the soonest reminder.
  engine::noteDueSet Attach(std::vector<wire::Run>& rows, const RootFacts& facts, Time now) {
    // The snapshot is held in outs for the whole build, since etaOfRunLocked gets a bare pointer
    // into it.
    auto* o = engine::OutputsDb(e->Outputs());
    std::shared_ptr<const kesh::outputs::State> outs = o->Snapshot();
    engine::noteDueSet due;
    e->WithLock([&] {
      runPlanStates& plans = StateOf(*e).runPlans;
      // Reset for each build: etaOfRunLocked lowers next to the soonest instant it meets, so one
      // left from an earlier Attach could hide this build's.
      next = Time{};
      for (wire::Run& r : rows)
        r.eta = etaOfRunLocked(plans, outs.get(), r, r.observed, r.plan, facts, now, &due, TimeZone::UTC(), next);
    });
    return due;
  }
  Time Next() const { return next; }
  Time next{};
};

// A step the run stated itself, with no ETA. Since equals at, so the wait for an ETA counts from
// the same moment as the step; the launcher cases overwrite By afterwards.
kesh::outputs::StepRecord EtaStated(std::string text, Time at) {
  kesh::outputs::StepRecord r;
  r.Text = std::move(text);
  r.At = at;
  r.Since = at;
  r.By = "stated";
  return r;
}

// The key pairs the address of the ETA note kind with the stem. The result points into due, so it
// has to be looked up again once due is assigned from another Attach.
const engine::note* EtaNoteUnder(const engine::noteDueSet& due, const std::string& stem) {
  auto it = due.find(engine::noteKey{&engine::etaNotes(), stem});
  return it == due.end() ? nullptr : &it->second;
}

TEST(ETANotes, ARootRunWithoutAnETAShowsNoETAAndIsRemindedAfterTwoMinutes) {
  EtaWorld w;
  w.Step("ses_root", EtaStated("build the parser", kEtaT0));
  const RootFacts facts = {{"ses_root", rootFact{.native = "native-root"}}};
  std::vector<wire::Run> rows = {EtaWorld::Row("ses_root", "", true)};
  // At 90 seconds the line already reads "no ETA", but the two minutes are not up: no note is
  // filed, and the coming reminder shows only in Next.
  engine::noteDueSet due = w.Attach(rows, facts, kEtaT0 + std::chrono::seconds(90));
  ASSERT_TRUE(rows[0].eta);
  EXPECT_EQ(rows[0].eta->line, "no ETA");
  EXPECT_TRUE(due.empty());
  // The rebuild falls due just past the two minutes.
  EXPECT_GT(w.Next(), kEtaT0 + std::chrono::minutes(2));
  // With the check above, this pins the instant between 120 and 121 seconds after the step, both
  // ends excluded.
  EXPECT_LT(w.Next(), kEtaT0 + std::chrono::minutes(2) + kSecond);

  due = w.Attach(rows, facts, kEtaT0 + std::chrono::minutes(3));
  // The stem is the native id from the root's facts, not the run's own id.
  const engine::note* n = EtaNoteUnder(due, "native-root");
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->etas.size(), 1u);
  EXPECT_EQ(n->etas[0].Kind, "missing");
  EXPECT_EQ(n->etas[0].Run, "ses_root");
  EXPECT_EQ(n->etas[0].Step, "build the parser");
  // The step's own time, written as a clock word in the UTC zone that Attach passes.
  EXPECT_EQ(n->etas[0].StepWord, runplan::ClockWord(kEtaT0, TimeZone::UTC()));
  EXPECT_FALSE(n->etas[0].Launcher);
  EXPECT_EQ(n->sig, engine::etaNoteSig(n->etas));
}

TEST(ETANotes, WhoGetsALineAndWhereTheNoteGoes) {
  EtaWorld w;
  // An hour on, the ETAs set at one minute are 59 minutes past, and the steps without one are far
  // beyond the two-minute wait.
  const Time now = kEtaT0 + kHour;
  kesh::outputs::StepRecord launched = EtaStated("review", kEtaT0);
  launched.By = "launcher";
  launched.ETA = kesh::outputs::ETARecord{.At = kEtaT0 + kMinute, .StatedAt = kEtaT0, .By = "launcher"};
  w.Step("toolu_child", launched);
  kesh::outputs::StepRecord codex = EtaStated("tests", kEtaT0);
  codex.ETA = kesh::outputs::ETARecord{.At = kEtaT0 + kMinute, .StatedAt = kEtaT0, .By = "stated"};
  w.Step("codex-child:t1", codex);
  w.Step("toolu_done", EtaStated("handed", kEtaT0));
  w.Step("ses_wait", EtaStated("asking", kEtaT0));
  const RootFacts facts = {{"ses_root", rootFact{.native = "native-root"}},
                           {"ses_wait", rootFact{.waiting = true, .native = "native-wait"}}};
  wire::Run handed = EtaWorld::Row("toolu_done", "ses_root", true);
  // The row is still live, so it is the hand-back alone that must take its line away.
  handed.observed = wire::Observed{.handed_back = "yes"};
  std::vector<wire::Run> rows = {EtaWorld::Row("ses_wait", "", false),
                                 EtaWorld::Row("toolu_child", "ses_root", true),
                                 EtaWorld::Row("codex-child:t1", "ses_root", true), handed};
  engine::noteDueSet due = w.Attach(rows, facts, now);
  ASSERT_TRUE(rows[0].eta);
  // This row is not live either; its line comes from waiting in the root's facts.
  EXPECT_EQ(rows[0].eta->line, "waiting on you");
  ASSERT_TRUE(rows[1].eta);
  EXPECT_EQ(rows[1].eta->line, "past ETA, revising");
  EXPECT_FALSE(rows[3].eta) << "a child that handed back gets no line";
  // The launcher's ETA is filed under the parent's root session; the Codex
  // child's own ETA files nothing; the waiting root's missing ETA is its own.
  const engine::note* root = EtaNoteUnder(due, "native-root");
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->etas.size(), 1u);
  EXPECT_EQ(root->etas[0].Run, "toolu_child");
  EXPECT_EQ(root->etas[0].Kind, "past");
  EXPECT_TRUE(root->etas[0].Launcher);
  // The stem tried here is the run's id without its colon.
  EXPECT_EQ(EtaNoteUnder(due, "codex-childt1"), nullptr);
  EXPECT_EQ(EtaNoteUnder(due, "toolu_done"), nullptr);
  ASSERT_NE(EtaNoteUnder(due, "native-wait"), nullptr);
  // Two notes in all, native-root and native-wait, which also rules out one filed under a stem not
  // looked up above.
  EXPECT_EQ(due.size(), 2u);
}

TEST(ETANotes, TwoRunsUnderOneStemShareANoteAndANewETAChangesItsSignature) {
  EtaWorld w;
  const Time now = kEtaT0 + kHour;
  kesh::outputs::StepRecord a = EtaStated("one", kEtaT0);
  a.By = "launcher";
  a.ETA = kesh::outputs::ETARecord{.At = kEtaT0 + kMinute, .StatedAt = kEtaT0, .By = "launcher"};
  w.Step("toolu_b", a);
  w.Step("toolu_a", a);
  const RootFacts facts = {{"ses_root", rootFact{.native = "native-root"}}};
  std::vector<wire::Run> rows = {EtaWorld::Row("toolu_b", "ses_root", true),
                                 EtaWorld::Row("toolu_a", "ses_root", true)};
  engine::noteDueSet due = w.Attach(rows, facts, now);
  const engine::note* n = EtaNoteUnder(due, "native-root");
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->etas.size(), 2u);
  // Copied out because the next Attach replaces due and with it the note n points to.
  const std::string sig = n->sig;
  EXPECT_EQ(sig, engine::etaNoteSig(n->etas));
  // Moving the ETA from one minute to two leaves it past, by 58 minutes, so the entry's kind stays
  // the same and the new instant alone must change the signature. The record of toolu_b keeps the
  // old ETA, as Step stored a copy.
  a.ETA->At = kEtaT0 + 2 * kMinute;
  w.Step("toolu_a", a);
  due = w.Attach(rows, facts, now);
  n = EtaNoteUnder(due, "native-root");
  ASSERT_NE(n, nullptr);
  EXPECT_NE(n->sig, sig);
}

}  // namespace
}  // namespace kesh::topics::work
