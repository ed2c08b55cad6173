// The engine's side of the maintainer: what a wake asks of the engine.
#include "base/log.h"
#include "engine/assembly/build_inputs.h"
#include "engine/catalog.h"
#include "engine/engine.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/maintain/engine_maintain.h"
#include "engine/maintain/maintainer.h"
#include "engine/tables.h"
#include "supervise/runner.h"
#include "wire/build_timing.h"

namespace kesh::engine {

namespace {

// The host over the engine's public face (its tails, marks, builds and
// passes) and the doors, memo book and scan mutex it is handed.
class MaintainerHost : public MaintainHost {
 public:
  MaintainerHost(Engine& e, kesh::Mutex& scan_mu, Doors& doors, MemoBook& memo,
                 std::shared_ptr<const Catalog> catalog)
      : e_(e), scan_mu_(scan_mu), doors_(doors), memo_(memo), catalog_(std::move(catalog)) {}

  void Attach(std::shared_ptr<MaintainerDoor> door) override {
    std::weak_ptr<MaintainerDoor> weak = door;
    doors_.SetMaintainer(std::move(door));
    // The tail holds no reference: a stopped maintainer is not kept alive
    // by it.
    e_.Journal().SetOnMarks([weak] {
      if (auto d = weak.lock()) d->Kick();
    });
  }
  void Detach(const MaintainerDoor* door) override {
    const bool ours = doors_.ClearMaintainer(door);
    if (ours) e_.Journal().SetOnMarks(nullptr);
    e_.Maintain().Stopped(door);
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
  TopicNameSet TakeInteractive() override { return doors_.TakeInteractive(); }
  bool InteractiveWaiting() override { return doors_.InteractiveWaiting(); }
  void MarkInteractive(const std::vector<std::string>& topics) override {
    doors_.MarkInteractive(topics);
  }
  int MarkClock(Time now) override { return e_.Journal().MarkClock(now); }
  std::optional<Time> NextClock() override { return e_.Journal().NextClock(); }

  std::shared_ptr<const Catalog> Declared() override { return catalog_; }
  bool Warm() override { return e_.Maintain().Warm(); }
  bool HeartbeatsWanted() override { return e_.HeartbeatsWanted(); }
  bool Draining() override { return supervise::Stopping(); }

  std::optional<Stamps> FileStamps() override { return e_.Marks().FileStamps(); }
  void AdoptStamps(const std::optional<Stamps>& st) override {
    if (st) memo_.Adopt(*st);
  }
  TopicNameSet MemoMarks(const std::optional<Stamps>& st) override {
    std::vector<std::string> v = memo_.Marks(st.value_or(Stamps{}));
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
    MutexLock lock(e_.Mu());
    std::shared_ptr<FastInputs> fast = e_.FastLocked();
    if (!fast) return;
    // Fast inputs are replaced, never changed in place.
    std::shared_ptr<FastInputs> f = fast->Clone();
    for (const Feature& feat : catalog_->Features())
      if (feat.pass_start) feat.pass_start(*f, index, week, nullptr);
    e_.SetFastLocked(std::move(f));
  }
  void Unsend(const std::vector<std::string>& topics) override { e_.Maintain().Unsend(topics); }

  bool TryLockScan() override KESH_TRY_ACQUIRE(true, scan_mu_) { return scan_mu_.try_lock(); }
  void UnlockScan() override KESH_RELEASE(scan_mu_) { scan_mu_.unlock(); }
  bool PendingMarks(const std::optional<Stamps>& st) override {
    return e_.Marks().PendingMarks(st.value_or(Stamps{}));
  }
  std::optional<std::map<std::string, std::shared_ptr<const std::string>>> HeldKeys() override {
    return e_.Maintain().SharedHeldKeys();
  }
  std::function<void()> TakePIDProbes() override {
    EngineMarks::HeldProbes held = e_.Marks().HeldPIDProbes();
    if (held.probes.empty()) return nullptr;
    return [this, held = std::move(held)] { e_.Journal().MarkGone(held.probes, held.alive); };
  }
  TopicNameSet MarksSinceBuild() override { return e_.Marks().MarksSinceBuild(); }
  TopicNameSet PaidReach() override { return e_.Marks().PaidReach(); }
  void HoldBack(const std::map<std::string, std::string>& keys) override {
    MutexLock lock(e_.Mu());
    const std::shared_ptr<FastInputs> fast = e_.FastLocked();
    if (!fast) return;
    // keys and held_back are the two fields a pass may change in place.
    if (!fast->held_back) fast->held_back = std::make_shared<std::map<std::string, bool>>();
    for (const auto& [topic, key] : keys) {
      fast->keys[topic] = std::make_shared<const std::string>(key);
      (*fast->held_back)[topic] = true;
    }
  }

 private:
  Engine& e_;
  kesh::Mutex& scan_mu_;
  Doors& doors_;
  MemoBook& memo_;
  const std::shared_ptr<const Catalog> catalog_;
};

}  // namespace

std::shared_ptr<MaintainHost> NewEngineMaintainerHost(Engine& e, kesh::Mutex& scan_mu, Doors& doors, MemoBook& memo,
                                                      std::shared_ptr<const Catalog> catalog) {
  return std::make_shared<MaintainerHost>(e, scan_mu, doors, memo, std::move(catalog));
}


}  // namespace kesh::engine
