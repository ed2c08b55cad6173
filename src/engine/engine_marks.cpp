// The doors by which topics reach the maintainer besides the journal tail:
// interactive marks, re-marks and process marks.
#include "engine/maintain/doors.h"
#include "engine/engine.h"

namespace kesh::engine {

void Doors::MarkInteractive(const std::vector<std::string>& topics) {
  {
    kesh::MutexLock lock(marks_mu_);
    marks_.insert(topics.begin(), topics.end());
  }
  std::shared_ptr<std::function<void()>> cb;
  std::shared_ptr<MaintainerDoor> m;
  {
    kesh::MutexLock lock(doors_mu_);
    cb = on_interactive_;
    m = maint_;
  }
  // Outside every lock: a slow callback never holds up another marker.
  if (cb && *cb) (*cb)();
  if (m) m->Wake();
}

void Doors::SetOnInteractive(std::function<void()> fn) {
  auto cb = fn ? std::make_shared<std::function<void()>>(std::move(fn)) : nullptr;
  kesh::MutexLock lock(doors_mu_);
  on_interactive_ = std::move(cb);
}

TopicNameSet Doors::TakeInteractive() {
  kesh::MutexLock lock(marks_mu_);
  return std::exchange(marks_, {});
}

bool Doors::InteractiveWaiting() const {
  kesh::MutexLock lock(marks_mu_);
  return !marks_.empty();
}

TopicNameSet Doors::InteractiveNow() const {
  kesh::MutexLock lock(marks_mu_);
  return marks_;
}

void Doors::SetMaintainer(std::shared_ptr<MaintainerDoor> m) {
  kesh::MutexLock lock(doors_mu_);
  maint_ = std::move(m);
}

bool Doors::MaintainerRunning() const {
  kesh::MutexLock lock(doors_mu_);
  return maint_ != nullptr;
}

bool Doors::ClearMaintainer(const MaintainerDoor* door) {
  kesh::MutexLock lock(doors_mu_);
  if (maint_.get() != door) return false;
  maint_.reset();
  return true;
}

void Doors::Kick() {
  std::shared_ptr<MaintainerDoor> m;
  {
    kesh::MutexLock lock(doors_mu_);
    m = maint_;
  }
  if (m) m->Kick();
}

void EngineMarks::MarkTopics(const std::vector<std::string>& topics) {
  if (topics.empty()) return;
  e_.Journal().RemarkTopics(topics);
  doors_.Kick();
}

void MarkPIDsMoved(JournalTails& tails, const std::vector<std::string>& sessions) {
  if (sessions.empty()) return;
  tails.Record({Mark{std::string(kStoreProbe), std::string(kGroupPIDs), sessions, 0, false, false}});
}

int EngineMarks::ProbeHeldPIDs() {
  HeldProbes h = HeldPIDProbes();
  return e_.Journal().MarkGone(h.probes, h.alive);
}

EngineMarks::HeldProbes EngineMarks::HeldPIDProbes() {
  MutexLock lock(e_.Mu());
  std::shared_ptr<FastInputs> fast = e_.FastLocked();
  if (!fast || !fast->book) return {};
  auto [probes, alive] = fast->book->PIDProbes();
  return {std::move(probes), std::move(alive)};
}

int MarkGone(JournalTails& tails, const std::vector<registry::PIDProbe>& probes,
             const registry::Probe& alive) {
  if (!alive) return 0;
  std::vector<std::string> gone;
  for (const registry::PIDProbe& p : probes)
    if (!alive(p.PID, p.Anchor)) gone.push_back(p.Session);
  if (gone.empty()) return 0;
  int n = static_cast<int>(gone.size());
  tails.Record({Mark{std::string(kStoreProbe), std::string(kGroupPIDs), std::move(gone), 0, false, false}});
  return n;
}

}  // namespace kesh::engine
