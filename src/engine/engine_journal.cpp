// The engine's side of the journal tail and of the enrichment waits.
#include "engine/engine.h"
#include "wire/scalars.h"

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
  // A walk still running two minutes on marks spend, whose rebuild then
  // finds the walk overdue; keep leaves a spend deadline already due.
  Time at = wire::Sooner(SpendNextFlip(now, LocalZoneFn()), now + kEnrichWait + kNanosecond, now);
  jtail_->PlanClock(now, {{"spend", ClockTopic{.at = at, .keep = true}}});
}

void Engine::WalkEnded(Time at) {
  walk_at_.End(at);
  jtail_->PlanClock(at, {{"spend", ClockTopic{.at = SpendNextFlip(at, LocalZoneFn()), .keep = true}}});
}

void Engine::PlanScratchpadWait(const EnrichStamp& st) {
  Time base = IsZero(st.finishedAt) ? st.computedAt : st.finishedAt;
  if (IsZero(base)) return;
  jtail_->PlanClock(base, {{"scratchpad", ClockTopic{.at = base + kEnrichWait}}});
}

}  // namespace kesh::engine
