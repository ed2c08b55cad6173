// The full snapshot build: a pre-lock half that pays the journal marks and
// gathers the inputs, then the declared units' full builders, stage by
// stage, under mu_. Topics without a full builder stay absent; every stage
// is still lapped, so the timing record keeps its shape.
#include <algorithm>
#include <memory>
#include <utility>

#include "base/stages.h"
#include "engine/catalog.h"
#include "engine/engine.h"
#include "engine/reminder_notes.h"
#include "engine/assembly/full_run.h"
#include "engine/assembly/inputs_take.h"
#include "repos/checkout_resolver.h"
#include "wire/build_timing.h"

namespace kesh::engine {

namespace {

class FullBuildRun : public FullRun {
 public:
  FullBuildRun(Engine& e, Time now, const BuildInputs& in, FastInputs& f, ClockPlan& plan,
               wire::Snapshot& out)
      : e_(e), now_(now), in_(in), f_(f), plan_(plan), out_(out) {}
  Engine& engine() override { return e_; }
  Time Now() const override { return now_; }
  const BuildInputs& Inputs() const override { return in_; }
  FastInputs& Fast() override { return f_; }
  ClockPlan& Clocks() override { return plan_; }
  wire::Snapshot& Out() override { return out_; }

 private:
  Engine& e_;
  Time now_;
  const BuildInputs& in_;
  FastInputs& f_;
  ClockPlan& plan_;
  wire::Snapshot& out_;
};

}  // namespace

wire::Snapshot Engine::Snapshot(Time now) {
  using S = wire::BuildStage;
  builds_.fetch_add(1);
  // The gather and the topics ask for the same folders' checkouts many times over.
  outputs::CheckoutRootMemo roots;
  auto timing = std::make_shared<wire::BuildTiming>();
  Lap lap(clock_);
  timing->marks = Tail().PayMarksForBuild();
  timing->Add(S::kJournal, lap.Next());

  auto in = std::make_shared<const BuildInputs>(Inputs().Gather(now, *timing, lap));
  inputs_.AfterInputs();

  MutexLock lock(mu_);
  reported_.AssertHeld();
  memo_.AssertHeld();
  timing->Add(S::kLockWait, lap.Next());
  // A build that threw left its due set behind; this build starts without one.
  states_.Of<ReminderNotesState>().due.reset();

  credit_scopes_ = in->credit_scopes;
  bool work_ok = in->work && !in->work->err;
  if (work_ok) work_addressed_ = in->work->addressed;
  if (in->work && in->work->strip_set) reported_.SetStripSetLocked(*in->work->strip_set);
  // Only a daemon's wakes compare against the base; a one-shot build leaves it.
  if (doors_.MaintainerRunning()) memo_.SetBaseLocked(memo_.KeysLocked());

  auto f = std::make_shared<FastInputs>();
  f->unread = std::make_shared<const UnreadCounts>();
  f->review_horizon = std::make_shared<const std::vector<wire::Output>>();
  {
    InputsTake take(in, *f, nullptr);
    for (const Feature& feat : catalog_->Features())
      if (feat.take_inputs) feat.take_inputs(take);
  }

  ClockPlan plan;
  for (size_t i = 0; i < catalog_->Units().size(); ++i) {
    if (!catalog_->DeclOf(i).clocked) continue;
    for (std::string_view t : catalog_->Units()[i]) plan[std::string(t)] = ClockTopic{};
  }
  wire::Snapshot snap;
  FullBuildRun run(*this, now, *in, *f, plan, snap);
  const size_t units = catalog_->Units().size();
  for (S stage : wire::kTopicBuildStages) {
    for (size_t i = 0; i < units; ++i) {
      const UnitDecl& u = catalog_->DeclOf(i);
      if (u.full && u.stage == stage) u.full(run);
      if (u.full_then && u.then_stage == stage) u.full_then(run);
    }
    timing->Add(stage, lap.Next());
  }
  std::shared_ptr<FastInputs> was = std::exchange(fast_, f);
  tail_.Journal().PlanClock(now, plan);
  Notes().unlockAfterBuild();
  lock.Unlock();
  // The last build's records are most often held by nobody else now:
  // freeing them is the build's own cost, not every waiter's on mu_.
  was.reset();

  snap.read_at = clock_.Now();
  timing->Add(S::kTail, lap.Next());
  timing->Finish();
  if (StagesOn()) {
    for (const wire::BuildStageTrace& t : wire::kBuildStageTraces)
      AddStage(t.name, timing->Get(t.stage).count());
  }
  snap.timing = std::move(timing);
  return snap;
}

wire::Snapshot EngineTopics::SnapshotOnly(Time now, const std::vector<std::string_view>& topics) {
  auto wanted = [&](size_t unit) {
    for (std::string_view t : e_.Features().Units()[unit])
      if (std::find(topics.begin(), topics.end(), t) != topics.end()) return true;
    return false;
  };
  const BuildInputs in;
  FastInputs f;
  ClockPlan plan;
  wire::Snapshot snap;
  e_.WithLock([&] {
    FullBuildRun run(e_, now, in, f, plan, snap);
    const size_t units = e_.Features().Units().size();
    for (wire::BuildStage stage : wire::kTopicBuildStages) {
      for (size_t i = 0; i < units; ++i) {
        const UnitDecl& u = e_.Features().DeclOf(i);
        if (!wanted(i)) continue;
        if (u.full && u.stage == stage) u.full(run);
        if (u.full_then && u.then_stage == stage) u.full_then(run);
      }
    }
  });
  snap.read_at = e_.clock().Now();
  return snap;
}

std::shared_ptr<FastInputs> FastInputs::Clone() const {
  auto c = std::make_shared<FastInputs>(*this);
  if (held_back) c->held_back = std::make_shared<std::map<std::string, bool>>(*held_back);
  return c;
}

void EngineSeams::SetBuildPauses(std::function<void()> before_lock_wait,
                                 std::function<void()> during_store_read,
                                 std::function<void()> after_inputs) {
  e_.Inputs().SetPauses(std::move(before_lock_wait), std::move(during_store_read), std::move(after_inputs));
}

}  // namespace kesh::engine
