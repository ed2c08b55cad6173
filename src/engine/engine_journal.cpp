// The engine's side of the journal tail and of the enrichment waits.
#include "engine/engine.h"
#include "wire/scalars.h"

namespace kesh::engine {

int EngineTail::Pass(const std::vector<std::string>& stores) {
  if (e_.cfg_.StateDir.empty()) return 0;
  return e_.jtail_->Pass(stores);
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

StoreSeqs EngineTail::SeqsAfterALook() {
  Pass();
  return e_.jtail_->Seqs();
}

void EngineTail::WalkBegan(Time now) {
  e_.walk_at_.Begin(now);
  // A walk still running two minutes on marks spend, whose rebuild then
  // finds the walk overdue; keep leaves a spend deadline already due.
  Time at = wire::Sooner(SpendNextFlip(now, LocalZoneFn()), now + kEnrichWait + kNanosecond, now);
  e_.jtail_->PlanClock(now, {{"spend", ClockTopic{.at = at, .keep = true}}});
}

void EngineTail::WalkEnded(Time at) {
  e_.walk_at_.End(at);
  e_.jtail_->PlanClock(at, {{"spend", ClockTopic{.at = SpendNextFlip(at, LocalZoneFn()), .keep = true}}});
}

void EngineTail::PlanScratchpadWait(const EnrichStamp& st) {
  Time base = IsZero(st.finishedAt) ? st.computedAt : st.finishedAt;
  if (IsZero(base)) return;
  e_.jtail_->PlanClock(base, {{"scratchpad", ClockTopic{.at = base + kEnrichWait}}});
}

}  // namespace kesh::engine
