// The views' operations over the parts the engine's own header defines. A
// Locked one needs the engine's mutex held, as its declaration says, so its
// callers are checked; its body is left out of the analysis, which cannot
// see that the part borrows that same mutex.
#include "engine/engine_views.h"

#include "engine/engine.h"
#include "hooks/spool.h"
#include "integrate/hook_entries.h"

namespace kesh::engine {

// Defined here and not inline because the header only declares hooks::Spool; the call needs the
// full type.
Status SpoolView::Append(const hooks::Event& event) { return s_.Append(event); }
int64_t SpoolView::Pending() const { return s_.Pending(); }
std::string SpoolView::Planted() const { return s_.Planted(); }

// The defaults, no stores and moved false, stand in the header's declaration, so callers of Pass()
// get them from there.
int TailView::Pass(const std::vector<std::string>& stores, bool moved) { return t_.Pass(stores, moved); }
void TailView::Start(Duration every) { t_.Start(every); }
void TailView::Stop() { t_.Stop(); }
int TailView::PayMarksForBuild() { return t_.PayMarksForBuild(); }
void TailView::SkipFirstLook() { t_.SkipFirstLook(); }
StoreSeqs TailView::SeqsAfterALook() { return t_.SeqsAfterALook(); }
void TailView::WalkBegan(Time now) { t_.WalkBegan(now); }
void TailView::WalkEnded(Time at) { t_.WalkEnded(at); }
WalkClock::Ends TailView::WalkAt() const { return t_.WalkAt(); }
void TailView::PlanClocks(Time at, const ClockPlan& plan) { t_.PlanClocks(at, plan); }

void BlindView::StartWatching(Time now) { b_.StartWatching(now); }
void BlindView::HeartbeatOnTheWayOut(Time at) { b_.HeartbeatOnTheWayOut(at); }
registry::BlindFunc BlindView::BlindRefs(Time now) { return b_.BlindRefs(now); }
BlindLog* BlindView::Blind() const { return b_.Blind(); }
// Returning this vector needs the complete HookStatus, which integrate/hook_entries.h brings in.
std::vector<integrate::HookStatus> BlindView::HooksStatus() const { return b_.HooksStatus(); }

issuesync::Host& MirrorView::Host() { return m_.Host(); }
// The view does not lock its mu_; the member only names the mutex in KESH_REQUIRES. It must
// therefore be the very mutex that guards the part.
uint64_t MirrorView::WorkspaceGenerationLocked() const KESH_NO_THREAD_SAFETY_ANALYSIS {
  return m_.WorkspaceGenerationLocked();
}
void MirrorView::RaiseWorkspaceGenerationLocked() KESH_NO_THREAD_SAFETY_ANALYSIS {
  m_.RaiseWorkspaceGenerationLocked();
}

std::optional<RulebookFix> RulebookView::RulebookFixLocked() KESH_NO_THREAD_SAFETY_ANALYSIS {
  return r_.RulebookFixLocked();
}
// Hands out a reference into guarded state: read it or copy it before the mutex is released.
const RulebookFacts& RulebookView::RulebookLocked() const KESH_NO_THREAD_SAFETY_ANALYSIS {
  return r_.RulebookLocked();
}

// Returns its own copy and asks for no held mutex, unlike the Locked form below, whose reference
// is only good under the lock.
std::string ReportedView::RegWriteErr() const { return r_.RegWriteErr(); }
const std::string& ReportedView::RegWriteErrLocked() const KESH_NO_THREAD_SAFETY_ANALYSIS {
  return r_.RegWriteErrLocked();
}
// The optional may be empty, so test it before use, and keep the mutex for as long as the
// reference is used.
const std::optional<StripSet>& ReportedView::StripSetLocked() const KESH_NO_THREAD_SAFETY_ANALYSIS {
  return r_.StripSetLocked();
}
const std::string& ReportedView::StripsLastLocked() const KESH_NO_THREAD_SAFETY_ANALYSIS {
  return r_.StripsLastLocked();
}
// The line is taken by value and moved on, so a caller that passes a temporary pays for no extra
// copy.
void ReportedView::SetStripsLastLocked(std::string line) KESH_NO_THREAD_SAFETY_ANALYSIS {
  r_.SetStripsLastLocked(std::move(line));
}

}  // namespace kesh::engine
