// The doors by which topics reach the maintainer besides the journal tail:
// interactive marks, re-marks and process marks.
#include "engine/engine.h"

namespace kesh::engine {

void Engine::MarkInteractive(const std::vector<std::string>& topics) {
  {
    std::lock_guard lock(imarks_mu_);
    imarks_.insert(topics.begin(), topics.end());
  }
  std::shared_ptr<std::function<void()>> cb;
  std::shared_ptr<MaintainerDoor> m;
  {
    std::lock_guard lock(doors_mu_);
    cb = on_interactive_;
    m = maint_;
  }
  // Outside every lock: a slow callback never holds up another marker.
  if (cb && *cb) (*cb)();
  if (m) m->Wake();
}

void Engine::SetOnInteractive(std::function<void()> fn) {
  auto cb = fn ? std::make_shared<std::function<void()>>(std::move(fn)) : nullptr;
  std::lock_guard lock(doors_mu_);
  on_interactive_ = std::move(cb);
}

TopicNameSet Engine::TakeInteractive() {
  std::lock_guard lock(imarks_mu_);
  return std::exchange(imarks_, {});
}

bool Engine::InteractiveWaiting() const {
  std::lock_guard lock(imarks_mu_);
  return !imarks_.empty();
}

void Engine::MarkTopics(const std::vector<std::string>& topics) {
  if (topics.empty()) return;
  jtail_->RemarkTopics(topics);
  std::shared_ptr<MaintainerDoor> m;
  {
    std::lock_guard lock(doors_mu_);
    m = maint_;
  }
  if (m) m->Kick();
}

void Engine::MarkPIDsMoved(const std::vector<std::string>& sessions) {
  if (sessions.empty()) return;
  jtail_->Record({Mark{std::string(kStoreProbe), "probe.pids", sessions, 0, false, false}});
}

int Engine::ProbeHeldPIDs() {
  HeldProbes h = HeldPIDProbes();
  return MarkGone(h.probes, h.alive);
}

Engine::HeldProbes Engine::HeldPIDProbes() {
  std::lock_guard lock(mu_);
  if (!fast_ || !fast_->book) return {};
  auto [probes, alive] = fast_->book->PIDProbes();
  return {std::move(probes), std::move(alive)};
}

int Engine::MarkGone(const std::vector<registry::PIDProbe>& probes, const registry::Probe& alive) {
  if (!alive) return 0;
  std::vector<std::string> gone;
  for (const registry::PIDProbe& p : probes)
    if (!alive(p.PID, p.Anchor)) gone.push_back(p.Session);
  if (gone.empty()) return 0;
  int n = static_cast<int>(gone.size());
  jtail_->Record({Mark{std::string(kStoreProbe), "probe.pids", std::move(gone), 0, false, false}});
  return n;
}

void Engine::SetMaintainer(std::shared_ptr<MaintainerDoor> m) {
  std::lock_guard lock(doors_mu_);
  maint_ = std::move(m);
}

bool Engine::MaintainerRunning() const {
  std::lock_guard lock(doors_mu_);
  return maint_ != nullptr;
}

}  // namespace kesh::engine
