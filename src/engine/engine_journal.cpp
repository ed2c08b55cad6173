// The engine's side of the journal tail and of the enrichment waits.
#include "engine/engine.h"
#include "engine/catalog.h"

namespace kesh::engine {

int EngineTail::Pass(const std::vector<std::string>& stores, bool moved) {
  if (e_.cfg_.StateDir.empty()) return 0;
  return e_.jtail_->Pass(stores, moved);
}

void EngineTail::Start(Duration every) {
  if (e_.cfg_.StateDir.empty()) return;
  e_.jtail_->Start(every);
}

void EngineTail::Stop() { e_.jtail_->Stop(); }

int EngineTail::PayMarksForBuild() {
  Pass();
  return e_.jtail_->Pay();
}

void EngineTail::SkipFirstLook() { e_.jtail_->SkipFirstLook(); }

StoreSeqs EngineTail::SeqsAfterALook() {
  Pass();
  return e_.jtail_->Seqs();
}

void EngineTail::WalkBegan(Time now) {
  e_.walk_at_.Begin(now);
  PlanWalkClocks(now, true);
}

void EngineTail::WalkEnded(Time at) {
  e_.walk_at_.End(at);
  PlanWalkClocks(at, false);
}

void EngineTail::PlanWalkClocks(Time at, bool began) {
  ClockPlan plan;
  for (const Feature& f : e_.catalog_->Features())
    if (f.walk) f.walk(at, began, plan);
  if (!plan.empty()) e_.jtail_->PlanClock(at, plan);
}

void EngineTail::PlanClocks(Time at, const ClockPlan& plan) { e_.jtail_->PlanClock(at, plan); }

}  // namespace kesh::engine
