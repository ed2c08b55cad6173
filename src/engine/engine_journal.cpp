// The engine's side of the journal tail and of the enrichment waits.
#include "engine/engine.h"
#include "engine/catalog.h"

namespace kesh::engine {

int Engine::TailJournal(const std::vector<std::string>& stores) {
  if (cfg_.StateDir.empty()) return 0;
  return jtail_->Pass(stores);
}

void Engine::StartJournalTail(Duration every) {
  if (cfg_.StateDir.empty()) return;
  jtail_->Start(every);
}

void Engine::StopJournalTail() { jtail_->Stop(); }

int Engine::PayMarksForBuild() {
  TailJournal();
  return jtail_->Pay();
}

StoreSeqs Engine::SeqsAfterALook() {
  TailJournal();
  return jtail_->Seqs();
}

void Engine::WalkBegan(Time now) {
  walk_at_.Begin(now);
  PlanWalkClocks(now, true);
}

void Engine::WalkEnded(Time at) {
  walk_at_.End(at);
  PlanWalkClocks(at, false);
}

void Engine::PlanWalkClocks(Time at, bool began) {
  ClockPlan plan;
  for (const Feature& f : catalog_->Features())
    if (f.walk) f.walk(at, began, plan);
  if (!plan.empty()) jtail_->PlanClock(at, plan);
}

void Engine::PlanScratchpadWait(const EnrichStamp& st) {
  Time base = IsZero(st.finishedAt) ? st.computedAt : st.finishedAt;
  if (IsZero(base)) return;
  jtail_->PlanClock(base, {{"scratchpad", ClockTopic{.at = base + kEnrichWait}}});
}

}  // namespace kesh::engine
