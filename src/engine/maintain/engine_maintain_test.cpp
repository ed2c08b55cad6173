/*
 * Runs EngineMaintain's passes and its unsend over slots owned by a small fixture, with no engine
 * behind them. The pass tests choose the fast inputs and a plan, call Pass with the fake clock's
 * time, then compare the returned outcome with what changed in the fixture: the fast inputs
 * pointer, the due reminder set and two callback counters. Between them they cover a pass that is
 * stopped, one with no fast inputs to start from and one that ends well. A last test marks a topic
 * unsent without running a pass.
 */
#include "engine/maintain/engine_maintain.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/assembly/build_inputs.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/catalog.h"
#include "engine/feature_state.h"
#include "engine/marks/journal_tails.h"
#include "engine/reminder_notes.h"
#include "engine/tables.h"
#include "testing/fake_clock.h"

namespace kesh::engine {
namespace {

// The part over the slots an engine would hand it, with no features: what
// a pass reads, sets and calls shows in the fields.
struct MaintainWorld {
  Mutex mu;
  std::shared_ptr<const Catalog> catalog;
  testing::FakeClock clock;
  std::shared_ptr<FastInputs> fast;
  FeatureStates states;
  // Members are built in declaration order, so clock and catalog must stay above tails, which
  // takes both.
  JournalTails tails{{}, &clock, catalog};
  int took = 0;
  int after = 0;
  EngineMaintain part;

  explicit MaintainWorld(std::shared_ptr<const Catalog> c = Catalog::Empty()) : catalog(std::move(c)) {
    // The part gets pointers to this object's fields and lambdas that capture this, so a
    // MaintainWorld must stay where it was built.
    part.Open(EngineMaintain::Needs{
        .engine = nullptr,
        .mu = &mu,
        .catalog = catalog.get(),
        .clock = &clock,
        .fast = &fast,
        .states = &states,
        .journal = [this]() -> JournalTails& { return tails; },
        .took_inputs = [this](const BuildInputs&) { ++took; },
        .after_pass = [this] { ++after; },
        .host = nullptr,
    });
  }
};

// A pass asked to stop ends at the next unit's edge and keeps nothing: the
// engine's fast inputs stay the ones it began from, nothing is handed over
// after it, and the units after the stop are not built.
TEST(MaintainPart, APassThatStopsAtAUnitsEdgeKeepsNothing) {
  std::vector<std::string> built;
  auto unit = [&built](std::string topic) {
    // The builder runs after this call has returned, so it holds its own copy of topic.
    return UnitDecl{.topics = {topic}, .build = [&built, topic](UnitRun&) { built.push_back(topic); }};
  };
  Feature f;
  f.name = "letters";
  f.units = {unit("alpha"), unit("beta")};
  Result<std::shared_ptr<const Catalog>> made = Catalog::Make({f});
  ASSERT_TRUE(made) << made.error().text();
  struct Case {
    size_t stop_after;  // units built before stopping says yes
    std::vector<std::string> built;
  };
  // With 0 the stop is already due before alpha (0 >= 0). With 1 alpha is built first (0 >= 1 is
  // false), and the question before beta ends the pass (1 >= 1).
  for (const Case& c : std::vector<Case>{{0, {}}, {1, {"alpha"}}}) {
    SCOPED_TRACE(c.stop_after);
    built.clear();
    MaintainWorld w(*made);
    w.fast = std::make_shared<FastInputs>();
    const std::shared_ptr<FastInputs> before = w.fast;
    w.states.Of<ReminderNotesState>().due.emplace();
    PassPlan p;
    p.want = {"alpha", "beta"};
    p.whole = p.want;
    p.stopping = [&] { return built.size() >= c.stop_after; };
    PassOutcome got = w.part.Pass(w.clock.Now(), p);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->stopped);
    EXPECT_EQ(built, c.built);
    EXPECT_EQ(w.fast, before) << "the stopped pass's clone is dropped";
    EXPECT_EQ(w.after, 0) << "nothing of a stopped pass is handed over to be written";
    EXPECT_FALSE(w.states.Of<ReminderNotesState>().due) << "its due set is not kept for a later write";
    EXPECT_TRUE(got->Rebuilt.empty());
  }
}

TEST(MaintainPart, APassBeforeAnyFullBuildTurnsIntoOneAndCountsNothing) {
  MaintainWorld w;
  PassPlan p;
  p.want = {"agents", "work"};
  // Inputs are supplied so that took would rise if the cold pass read them.
  p.in = std::make_shared<const BuildInputs>();
  PassOutcome got = w.part.Pass(w.clock.Now(), p);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->cold);
  EXPECT_EQ(got->carry, p.want);
  // Pass raises this count only once it has found fast inputs to work from.
  EXPECT_EQ(w.part.Maintained(), 0);
  EXPECT_EQ(w.took + w.after, 0) << "a cold pass reads no inputs and hands nothing over";
  EXPECT_FALSE(w.part.Warm());
  EXPECT_FALSE(w.part.HeldKeys());
}

TEST(MaintainPart, APassWorksOnACloneAndReplacesTheFastInputsWhenItEndsWell) {
  MaintainWorld w;
  w.fast = std::make_shared<FastInputs>();
  const std::shared_ptr<FastInputs> before = w.fast;
  w.states.Of<ReminderNotesState>().due.emplace();
  // want stays empty, so no unit is built; the pass still takes the inputs, swaps its clone in and
  // calls after_pass.
  PassPlan p;
  p.in = std::make_shared<const BuildInputs>();
  PassOutcome got = w.part.Pass(w.clock.Now(), p);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->cold);
  EXPECT_NE(w.fast, before) << "the pass's clone becomes the fast inputs";
  EXPECT_EQ(w.part.Maintained(), 1);
  EXPECT_EQ(w.took, 1);
  EXPECT_EQ(w.after, 1);
  EXPECT_FALSE(w.states.Of<ReminderNotesState>().due) << "an earlier pass's due set is not handed over again";
  // Pass reads the clock again after its run; the times agree because nothing here advances the
  // fake clock.
  EXPECT_EQ(got->Snap.read_at, w.clock.Now());
  EXPECT_TRUE(w.part.Warm());
}

TEST(MaintainPart, UnsendMarksTheTopicsUnsentInTheFastInputs) {
  MaintainWorld w;
  w.fast = std::make_shared<FastInputs>();
  w.part.Unsend({"agents"});
  ASSERT_TRUE(w.fast->keys.contains("agents"));
  EXPECT_EQ(*w.fast->keys.at("agents").text, kUnsentKey);
  EXPECT_FALSE(w.fast->keys.contains("work"));
  EXPECT_EQ(w.part.Running(), nullptr) << "nothing started";
}

}  // namespace
}  // namespace kesh::engine
