#pragma once
// Fakes for the daemon's tests: an engine whose "registry" is a few topic
// values, whose journal tail wakes a small maintainer, and whose passes
// count their runs and can be held running.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "daemon/engine_port.h"
#include "daemon/feature_passes.h"
#include "passes/cycles.h"
#include "server/testing/fake_topics.h"

namespace kesh::daemon {
// The loop's tests declare the features' cycles as the families do.
using kesh::BytesText;
using passes::ObservePass;
using passes::ObserveResult;
using passes::ObserveServed;
using passes::OutputsOps;
using passes::OutputsPass;
using passes::OutputsScan;
}  // namespace kesh::daemon

namespace kesh::daemon::fakes {

// The sessions topic as the fakes hold it: one text.
struct Sessions {
  static constexpr std::string_view kTopic = "sessions";
  std::string text;
};
KESH_JSON_RECORD(Sessions, KESH_F(text, "text"));

class FakeEngine;

// Wakes on Kick and RequestFull and publishes on a thread of its own: a
// full build, or the topics marked since the last pass.
class FakeMaintainer : public MaintainerPort {
 public:
  FakeMaintainer(FakeEngine& e, MaintainSettings s, const Clock& clock);
  ~FakeMaintainer() override { Stop(); }
  void Kick() override;
  void RequestFull() override;
  void Stop() override;
  int kicks() const { return kicks_.load(); }
  int fulls() const { return fulls_.load(); }

 private:
  void Loop();
  FakeEngine& e_;
  MaintainSettings s_;
  const Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool kicked_ = false, full_ = false, stop_ = false;  // guarded by mu_
  std::atomic<int> kicks_{0}, fulls_{0};
  std::thread thread_;
};

// A pass that counts its runs and, while held, blocks until released.
struct HeldPass {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  int entered = 0;
  std::atomic<int> runs{0};
  void Hold() {
    std::lock_guard l(mu);
    held = true;
  }
  void Release() {
    {
      std::lock_guard l(mu);
      held = false;
    }
    cv.notify_all();
  }
  void Run() {
    runs.fetch_add(1);
    std::unique_lock l(mu);
    ++entered;
    cv.notify_all();
    cv.wait(l, [&] { return !held; });
  }
  // Waits until n runs have entered the body.
  bool AwaitEntered(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return entered >= n; });
  }
};

class FakeEngine : public EnginePort {
 public:
  explicit FakeEngine(const Clock& clock = SystemClock()) : clock_(clock) {}
  ~FakeEngine() override { StopAll(); }

  // ---- What the tests do ----
  // A registry write: the topic's value changes and the journal tail (when
  // started) wakes the maintainer.
  void Write(const std::string& topic, const std::string& text);
  // A hook event in the spool: ApplyHooks turns it into a sessions change.
  void Spool(const std::string& text);
  void StopAll();
  std::vector<std::string> Interactive() const;
  int applied_calls() const { return apply_calls_.load(); }
  int rescans() const { return rescans_.load(); }
  FakeMaintainer* maintainer() const { return m_.get(); }

  HeldPass goals, scan_repos, observe, team;
  std::atomic<bool> team_changed{false};
  bool give_maintainer = true;  // false: StartMaintainer gives none
  mutable std::atomic<int> observe_wanted{0};  // restarts still wanted
  std::atomic<int> scans{0}, exports{0}, prunes{0}, sweeps{0}, tells{0}, folds{0};
  std::vector<std::string> marked_whole;  // guarded by mu_

  // The current values as a snapshot (the dirty ones only when dirty_only);
  // clears the dirty set.
  wire::Snapshot Build(bool dirty_only, std::vector<std::string>* carried = nullptr);

  // ---- EnginePort ----
  std::shared_ptr<MaintainerPort> StartMaintainer(MaintainSettings s) override;
  void StartJournalTail(Duration) override;
  void StopJournalTail() override;
  wire::Snapshot Snapshot(Time) override { return Build(false); }
  int ApplyHooks(Time) override;
  void MarkInteractive(const std::vector<std::string>& topics) override;
  void MarkTopics(const std::vector<std::string>& topics) override;
  void SetOnApplied(std::function<void(int, bool)> fn) override;
  void SetOnInteractive(std::function<void()> fn) override;
  void SetAwaitFirstBuild(std::function<bool()> fn) override;
  int64_t Scan() override {
    scans.fetch_add(1);
    return 0;
  }
  void RescanRepos(Time) override { rescans_.fetch_add(1); }
  // ---- Operations the passes in the tests call ----
  void GoalsTick(const Context&, Time) { goals.Run(); }
  void ScanRepos(Time) override { scan_repos.Run(); }
  ObserveResult ObservePass(const Context&, Time) {
    observe.Run();
    return {};
  }
  bool ObserveWanted() const {
    return observe_wanted.fetch_sub(1) > 0;
  }
  bool TeamTick(const Context&, Time) {
    team.Run();
    return team_changed.load();
  }
  void PruneReceipts(Time) override { prunes.fetch_add(1); }
  void SweepChildTranscripts(Time) override { sweeps.fetch_add(1); }
  void FoldAnnouncedPRs() { folds.fetch_add(1); }
  void TellPRTransitions(Time) { tells.fetch_add(1); }

  std::function<bool()> await_first_build;  // as the wiring set it
  std::function<wire::AskResult(const wire::Ask&)> asker;  // unset: none
  std::function<wire::AskResult(const wire::Ask&)> Asker() override { return asker; }

 private:
  const Clock& clock_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, std::string> values_ = {{"health", "one"}, {"sessions", "none"},
                                                {"outputs", "no outputs"}};
  std::vector<std::string> dirty_;
  std::vector<std::string> spool_;
  std::vector<std::string> interactive_;
  bool tailing_ = false;
  std::function<void(int, bool)> on_applied_;
  std::function<void()> on_interactive_;
  std::shared_ptr<FakeMaintainer> m_;
  std::atomic<int> apply_calls_{0}, rescans_{0};
};

// ---- Inline definitions ----

inline FakeMaintainer::FakeMaintainer(FakeEngine& e, MaintainSettings s, const Clock& clock)
    : e_(e), s_(std::move(s)), clock_(clock) {
  thread_ = std::thread([this] { Loop(); });
}

inline void FakeMaintainer::Kick() {
  kicks_.fetch_add(1);
  {
    std::lock_guard l(mu_);
    kicked_ = true;
  }
  cv_.notify_all();
}

inline void FakeMaintainer::RequestFull() {
  fulls_.fetch_add(1);
  {
    std::lock_guard l(mu_);
    full_ = true;
  }
  cv_.notify_all();
}

inline void FakeMaintainer::Stop() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

inline void FakeMaintainer::Loop() {
  for (;;) {
    bool full = false, kicked = false;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stop_ || kicked_ || full_; });
      if (stop_) return;
      full = full_;
      kicked = kicked_;
      full_ = kicked_ = false;
    }
    const Time now = clock_.Now();
    if (s_.Before) s_.Before(now);
    if (full) {
      e_.Build(true);  // a full build pays every mark
      const Time at = clock_.Now();
      wire::Snapshot snap = s_.FullBuild ? s_.FullBuild(at) : e_.Build(false);
      s_.Publish(MaintainPublish{snap, snap, at, true, "full"});
    } else if (kicked) {
      // Marks first, then the time, as the engine does: a click added before
      // its mark was taken is never later than the build that answers it.
      wire::Snapshot snap = e_.Build(true);
      const Time at = clock_.Now();
      if (snap.size() > 0) s_.Publish(MaintainPublish{snap, e_.Build(false), at, false, "ingestion"});
    }
  }
}

inline void FakeEngine::Write(const std::string& topic, const std::string& text) {
  bool tailing;
  {
    std::lock_guard l(mu_);
    values_[topic] = text;
    dirty_.push_back(topic);
    tailing = tailing_;
  }
  if (tailing && m_) m_->Kick();
}

inline void FakeEngine::Spool(const std::string& text) {
  std::lock_guard l(mu_);
  spool_.push_back(text);
}

inline void FakeEngine::StopAll() {
  std::shared_ptr<FakeMaintainer> m;
  {
    std::lock_guard l(mu_);
    m = m_;
  }
  if (m) m->Stop();
}

inline std::vector<std::string> FakeEngine::Interactive() const {
  std::lock_guard l(mu_);
  return interactive_;
}

inline wire::Snapshot FakeEngine::Build(bool dirty_only, std::vector<std::string>* carried) {
  using server::fakes::Health;
  using server::fakes::Outputs;
  std::lock_guard l(mu_);
  wire::Snapshot snap;
  auto want = [&](const std::string& t) {
    if (!dirty_only) return true;
    for (const std::string& d : dirty_)
      if (d == t) return true;
    return false;
  };
  if (want("health")) snap.Set(std::make_shared<const Health>(Health{values_["health"], 1}));
  if (want("outputs")) snap.Set(std::make_shared<const Outputs>(Outputs{values_["outputs"], 2}));
  if (want("sessions")) snap.Set(std::make_shared<const Sessions>(Sessions{values_["sessions"]}));
  if (carried) *carried = dirty_;
  if (dirty_only) dirty_.clear();
  return snap;
}

inline std::shared_ptr<MaintainerPort> FakeEngine::StartMaintainer(MaintainSettings s) {
  std::lock_guard l(mu_);
  if (!give_maintainer) return nullptr;
  if (!m_) m_ = std::make_shared<FakeMaintainer>(*this, std::move(s), clock_);
  return m_;
}

inline void FakeEngine::StartJournalTail(Duration) {
  std::lock_guard l(mu_);
  tailing_ = true;
}

inline void FakeEngine::StopJournalTail() {
  std::lock_guard l(mu_);
  tailing_ = false;
}

inline int FakeEngine::ApplyHooks(Time) {
  apply_calls_.fetch_add(1);
  std::function<void(int, bool)> cb;
  int n = 0;
  {
    std::lock_guard l(mu_);
    n = static_cast<int>(spool_.size());
    if (n == 0) return 0;
    values_["sessions"] = spool_.back();
    spool_.clear();
    dirty_.push_back("sessions");
    cb = on_applied_;
  }
  if (cb) cb(n, true);
  return n;
}

inline void FakeEngine::MarkInteractive(const std::vector<std::string>& topics) {
  std::function<void()> cb;
  std::shared_ptr<FakeMaintainer> m;
  {
    std::lock_guard l(mu_);
    for (const std::string& t : topics) {
      interactive_.push_back(t);
      dirty_.push_back(t);
    }
    cb = on_interactive_;
    m = m_;
  }
  if (cb) cb();
  if (m) m->Kick();
}

inline void FakeEngine::MarkTopics(const std::vector<std::string>& topics) {
  std::shared_ptr<FakeMaintainer> m;
  {
    std::lock_guard l(mu_);
    for (const std::string& t : topics) marked_whole.push_back(t);
    m = m_;
  }
  if (m) m->Kick();
}

inline void FakeEngine::SetOnApplied(std::function<void(int, bool)> fn) {
  std::lock_guard l(mu_);
  on_applied_ = std::move(fn);
}

inline void FakeEngine::SetOnInteractive(std::function<void()> fn) {
  std::lock_guard l(mu_);
  on_interactive_ = std::move(fn);
}

inline void FakeEngine::SetAwaitFirstBuild(std::function<bool()> fn) {
  await_first_build = std::move(fn);
}

}  // namespace kesh::daemon::fakes
