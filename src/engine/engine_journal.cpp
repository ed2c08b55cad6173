// The engine's side of the journal tail and of the enrichment waits.
#include "engine/engine.h"
#include "engine/catalog.h"

namespace kesh::engine {

int EngineTail::Pass(const std::vector<std::string>& stores, bool moved) {
  if (!watched_) return 0;
  return tails_->Pass(stores, moved);
}

void EngineTail::Start(Duration every) {
  if (!watched_) return;
  tails_->Start(every);
}

void EngineTail::Stop() {
  if (tails_) tails_->Stop();
}

int EngineTail::PayMarksForBuild() {
  Pass();
  return tails_->Pay();
}

void EngineTail::SkipFirstLook() { tails_->SkipFirstLook(); }

StoreSeqs EngineTail::SeqsAfterALook() {
  Pass();
  return tails_->Seqs();
}

void EngineTail::WalkBegan(Time now) {
  walk_at_.Begin(now);
  PlanWalkClocks(now, true);
}

void EngineTail::WalkEnded(Time at) {
  walk_at_.End(at);
  PlanWalkClocks(at, false);
}

void EngineTail::PlanWalkClocks(Time at, bool began) {
  ClockPlan plan;
  for (const Feature& f : catalog_.Features())
    if (f.walk) f.walk(at, began, plan);
  if (!plan.empty()) tails_->PlanClock(at, plan);
}

void EngineTail::PlanClocks(Time at, const ClockPlan& plan) { tails_->PlanClock(at, plan); }

}  // namespace kesh::engine
