// The engine's side of the maintainer: what a wake asks of the engine.
#include "base/log.h"
#include "engine/assembly/build_inputs.h"
#include "engine/catalog.h"
#include "engine/engine.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/maintain/maintainer.h"
#include "engine/tables.h"
#include "supervise/runner.h"
#include "wire/build_timing.h"

namespace kesh::engine {

class Engine::MaintainerHost : public MaintainHost {
 public:
  explicit MaintainerHost(Engine& e) : e_(e) {}

  void Attach(std::shared_ptr<MaintainerDoor> door) override {
    std::weak_ptr<MaintainerDoor> weak = door;
    e_.doors_.SetMaintainer(std::move(door));
    // The tail holds no reference: a stopped maintainer is not kept alive
    // by it.
    e_.Journal().SetOnMarks([weak] {
      if (auto d = weak.lock()) d->Kick();
    });
  }
  void Detach(const MaintainerDoor* door) override {
    const bool ours = e_.doors_.ClearMaintainer(door);
    if (ours) e_.Journal().SetOnMarks(nullptr);
    std::shared_ptr<Maintainer> gone;  // released outside the lock
    MutexLock lock(e_.maint_start_mu_);
    if (e_.maintainer_.get() == door) gone = std::move(e_.maintainer_);
  }

  void TailJournal() override { e_.Tail().Pass(); }
  void ProbeHeldPIDs() override { e_.Marks().ProbeHeldPIDs(); }
  TakenMarks TakeMarks() override { return e_.Journal().Take(); }
  void RestoreMarks(const TakenMarks& taken, const std::vector<std::string>& topics) override {
    e_.Journal().Restore(taken, topics);
  }
  void RemarkTopics(const std::vector<std::string>& topics) override {
    e_.Journal().RemarkTopics(topics);
  }
  TopicNameSet TakeInteractive() override { return e_.doors_.TakeInteractive(); }
  bool InteractiveWaiting() override { return e_.doors_.InteractiveWaiting(); }
  void MarkInteractive(const std::vector<std::string>& topics) override {
    e_.doors_.MarkInteractive(topics);
  }
  int MarkClock(Time now) override { return e_.Journal().MarkClock(now); }
  std::optional<Time> NextClock() override { return e_.Journal().NextClock(); }

  std::shared_ptr<const Catalog> Declared() override { return e_.catalog_; }
  bool Warm() override { return e_.Maintain().Warm(); }
  bool HeartbeatsWanted() override { return e_.HeartbeatsWanted(); }
  bool Draining() override { return supervise::Stopping(); }

  std::optional<Stamps> FileStamps() override { return e_.Marks().FileStamps(); }
  void AdoptStamps(const std::optional<Stamps>& st) override {
    if (st) e_.Memo().Adopt(*st);
  }
  TopicNameSet MemoMarks(const std::optional<Stamps>& st) override {
    std::vector<std::string> v = e_.Memo().Marks(st.value_or(Stamps{}));
    return TopicNameSet(v.begin(), v.end());
  }

  std::shared_ptr<const BuildInputs> GatherInputs(Time now) override {
    wire::BuildTiming timing;
    Lap lap(e_.clock());
    return std::make_shared<const BuildInputs>(e_.Inputs().Gather(now, timing, lap));
  }
  PassOutcome Pass(Time now, const PassPlan& plan) override { return e_.Maintain().Pass(now, plan); }
  wire::Snapshot Snapshot(Time now) override { return e_.Snapshot(now); }
  void DropRefreshed(bool index, bool week) override {
    if (!index && !week) return;
    std::lock_guard lock(e_.mu_);
    if (!e_.fast_) return;
    // Fast inputs are replaced, never changed in place.
    std::shared_ptr<FastInputs> f = e_.fast_->Clone();
    for (const Feature& feat : e_.catalog_->Features())
      if (feat.pass_start) feat.pass_start(*f, index, week, nullptr);
    e_.fast_ = std::move(f);
  }
  void Unsend(const std::vector<std::string>& topics) override { e_.Maintain().Unsend(topics); }

  bool TryLockScan() override { return e_.scan_mu_.try_lock(); }
  void UnlockScan() override { e_.scan_mu_.unlock(); }
  bool PendingMarks(const std::optional<Stamps>& st) override {
    return e_.Marks().PendingMarks(st.value_or(Stamps{}));
  }
  std::optional<std::map<std::string, std::string>> HeldKeys() override { return e_.Maintain().HeldKeys(); }
  std::function<void()> TakePIDProbes() override {
    EngineMarks::HeldProbes held = e_.Marks().HeldPIDProbes();
    if (held.probes.empty()) return nullptr;
    return [this, held = std::move(held)] { MarkGone(e_.Journal(), held.probes, held.alive); };
  }
  TopicNameSet MarksSinceBuild() override { return e_.Marks().MarksSinceBuild(); }
  TopicNameSet PaidReach() override { return e_.Marks().PaidReach(); }
  void HoldBack(const std::map<std::string, std::string>& keys) override {
    std::lock_guard lock(e_.mu_);
    if (!e_.fast_) return;
    // keys and held_back are the two fields a pass may change in place.
    if (!e_.fast_->held_back) e_.fast_->held_back = std::make_shared<std::map<std::string, bool>>();
    for (const auto& [topic, key] : keys) {
      e_.fast_->keys[topic] = std::make_shared<const std::string>(key);
      (*e_.fast_->held_back)[topic] = true;
    }
  }

 private:
  Engine& e_;
};

std::shared_ptr<Maintainer> EngineMaintain::Start(MaintainConfig cfg) {
  return Install(std::move(cfg), true);
}

std::shared_ptr<Maintainer> EngineMaintain::StartStepped(MaintainConfig cfg) {
  return Install(std::move(cfg), false);
}

std::shared_ptr<Maintainer> EngineMaintain::Install(MaintainConfig cfg, bool thread) {
  std::shared_ptr<Maintainer> m;
  {
    MutexLock lock(e_.maint_start_mu_);
    if (e_.maintainer_) return e_.maintainer_;
    if (!e_.maint_host_) e_.maint_host_ = std::make_shared<Engine::MaintainerHost>(e_);
    if (!cfg.clock) cfg.clock = &e_.clock_;
    m = std::make_shared<Maintainer>(*e_.maint_host_, std::move(cfg));
    e_.maintainer_ = m;
  }
  if (thread) {
    m->Start();
  } else {
    m->Attach();
  }
  return m;
}

std::shared_ptr<Maintainer> EngineMaintain::Running() const {
  MutexLock lock(e_.maint_start_mu_);
  return e_.maintainer_;
}

bool EngineMaintain::Warm() const {
  std::lock_guard lock(e_.mu_);
  return e_.fast_ != nullptr;
}

void EngineMaintain::Unsend(const std::vector<std::string>& topics) {
  if (topics.empty()) return;
  {
    std::lock_guard lock(e_.mu_);
    if (e_.fast_) {
      auto unsent = std::make_shared<const std::string>(kUnsentKey);
      for (const std::string& t : topics) e_.fast_->keys[t] = unsent;
    }
  }
  e_.Journal().RemarkTopics(topics);
}

}  // namespace kesh::engine
