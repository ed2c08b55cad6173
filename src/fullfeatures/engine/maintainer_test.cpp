/*
 * Drives the maintainer's loop one step at a time against an in-memory host, to pin down when it
 * wakes, what each lane publishes, and what it does after a failure. A test builds the maintainer
 * with Make, usually runs the first full build through Started, then sets marks on FakeHost, moves
 * the fake clock and calls Step. Marks flow from the host into a pass plan. The pass decides what
 * moved by comparing change keys, and the recording Publish keeps the topic names for the test to
 * compare. A few tests at the end run the real thread instead, and those must call Stop before the
 * fixture goes away.
 */
#include "engine/maintain/maintainer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <stdexcept>

#include "base/json_record.h"
#include "engine/change_keys.h"
#include "engine/tables.h"
#include "daemon/testing/engine_features.h"
#include "testing/fake_clock.h"

namespace kesh::engine {
namespace {

using kesh::testing::FakeClock;

// One small record per topic: its change key is its JSON, {"v":"..."}.
#define KESH_MAINT_TOPIC(Name, key)                  \
  struct Name {                                      \
    static constexpr std::string_view kTopic = key;  \
    std::string v;                                   \
  };                                                 \
  KESH_JSON_RECORD(Name, KESH_F(v, "v"))
// A topic needs a type here and a row in ValueOf. The key has to be spelled as in
// wire::TopicTable, because the fake's full build looks up each table key by that name.
KESH_MAINT_TOPIC(TRuntimes, "runtimes");
KESH_MAINT_TOPIC(TSpend, "spend");
KESH_MAINT_TOPIC(THealth, "health");
KESH_MAINT_TOPIC(TAgents, "agents");
KESH_MAINT_TOPIC(TSessions, "sessions");
KESH_MAINT_TOPIC(TWatch, "watch");
KESH_MAINT_TOPIC(TOutputs, "outputs");
KESH_MAINT_TOPIC(TDefinitions, "definitions");
KESH_MAINT_TOPIC(TRuns, "runs");
KESH_MAINT_TOPIC(TMessages, "messages");
KESH_MAINT_TOPIC(TFlowcharts, "flowcharts");
KESH_MAINT_TOPIC(TWork, "work");
KESH_MAINT_TOPIC(TPlans, "plans");
KESH_MAINT_TOPIC(TMirel, "mirel");
KESH_MAINT_TOPIC(TExplorations, "explorations");
KESH_MAINT_TOPIC(TOnboard, "onboard");
KESH_MAINT_TOPIC(TTeam, "team");
KESH_MAINT_TOPIC(TMaps, "repository_maps");
KESH_MAINT_TOPIC(TScopes, "scopes");
KESH_MAINT_TOPIC(TWorkspaces, "workspaces");
KESH_MAINT_TOPIC(TArrival, "arrival");
KESH_MAINT_TOPIC(TScratchpad, "scratchpad");
#undef KESH_MAINT_TOPIC

// T{v} is aggregate initialisation, so it works only while the record's first member is the string
// v.
template <class T>
wire::TopicValue V(const std::string& v) {
  return wire::TopicValue::Of(T{v});
}
// Turns a topic name known only at run time into a value of that topic's own type, through a table
// of V instantiations.
wire::TopicValue ValueOf(std::string_view topic, const std::string& v) {
  using Make = wire::TopicValue (*)(const std::string&);
  static const std::map<std::string_view, Make> makers = {
      {"runtimes", &V<TRuntimes>},   {"spend", &V<TSpend>},
      {"health", &V<THealth>},       {"agents", &V<TAgents>},
      {"sessions", &V<TSessions>},   {"watch", &V<TWatch>},
      {"outputs", &V<TOutputs>},     {"definitions", &V<TDefinitions>},
      {"runs", &V<TRuns>},           {"messages", &V<TMessages>},
      {"flowcharts", &V<TFlowcharts>}, {"work", &V<TWork>},
      {"plans", &V<TPlans>},         {"mirel", &V<TMirel>},
      {"explorations", &V<TExplorations>}, {"onboard", &V<TOnboard>},
      {"team", &V<TTeam>},           {"repository_maps", &V<TMaps>},
      {"scopes", &V<TScopes>},       {"workspaces", &V<TWorkspaces>},
      {"arrival", &V<TArrival>},     {"scratchpad", &V<TScratchpad>},
  };
  // at() throws std::out_of_range for a name with no maker, so a topic added to wire::TopicTable
  // and not here breaks every fake full build with an exception instead of going out empty.
  return makers.at(topic)(v);
}

// Names come out in TopicTable order, whatever order the topics were built in, so tests can
// compare whole vectors.
std::vector<std::string> MaintainerPresent(const wire::Snapshot& s) {
  std::vector<std::string> out;
  for (const wire::TopicField& f : wire::TopicTable()) {
    if ((s.*f.member).present()) out.emplace_back(f.key);
  }
  return out;
}

// What one Publish call carried, reduced to topic names. snap is what is sent as changed and all
// is what was built, so a topic in all but not in snap was rebuilt without moving.
struct Published {
  std::string lane;
  bool full = false;
  std::vector<std::string> snap;
  std::vector<std::string> all;
  Time at{};
};

// An engine in memory: journal marks and interactive marks as plain sets,
// passes that rebuild what they are asked (every rebuilt topic moves unless
// a value is pinned), full builds of all 22 topics. Every hook can be
// replaced. Safe for concurrent use.
class FakeHost : public MaintainHost {
 public:
  // ---- The test's side ----
  void Mark(const std::string& topic, std::string group = "") {
    std::lock_guard lock(mu_);
    marked_.insert(topic);
    // Without a group only the topic is marked. With one, a dirty entry is also stored under
    // "store/group", so marking the same group twice leaves one entry.
    if (!group.empty()) dirty_[std::string(kStoreRegistry) + "/" + group] =
        DirtyMark{std::string(kStoreRegistry), group, 1, {}, true, false, 1};
  }
  // Sets the marks only. The loop is not woken, so a test running the thread has to call Wake as
  // well.
  void MarkInteractiveNow(std::vector<std::string> topics) {
    std::lock_guard lock(mu_);
    interactive_.insert(topics.begin(), topics.end());
  }
  TopicNameSet Marked() {
    std::lock_guard lock(mu_);
    return marked_;
  }
  TopicNameSet Interactive() {
    std::lock_guard lock(mu_);
    return interactive_;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<PassPlan> Plans() {
    std::lock_guard lock(mu_);
    return plans_;
  }
  void SetWarm(bool w) {
    std::lock_guard lock(mu_);
    warm_ = w;
  }
  void SetDraining(bool d) {
    std::lock_guard lock(mu_);
    draining_ = d;
  }
  void SetTeamRunner(bool t) {
    std::lock_guard lock(mu_);
    team_runner_ = t;
  }
  void SetScanHeld(bool h) {
    std::lock_guard lock(mu_);
    scan_held_ = h;
  }
  void SetLate(TopicNameSet late) {
    std::lock_guard lock(mu_);
    late_ = std::move(late);
  }
  void SetPending(bool p) {
    std::lock_guard lock(mu_);
    pending_ = p;
  }
  // The value full builds give the topic from now on (others: "v").
  void Pin(const std::string& topic, const std::string& v) {
    // Passes use the pinned value too, not just full builds. keys_ is left alone, so pinning a new
    // value after Started makes the next full build differ from the held key, which is how the
    // reconcile tests stage a missed change. Pinning "v" does the opposite: the topic is rebuilt
    // and does not move.
    std::lock_guard lock(mu_);
    pinned_[topic] = v;
  }
  std::map<std::string, std::string> HeldBack() {
    std::lock_guard lock(mu_);
    return held_back_;
  }
  // Replacements, set before the maintainer runs.
  std::function<void(Time, const PassPlan&)> on_pass;  // may throw
  // Asked once for each topic a pass is about to build, and a returned WakePanic ends the pass. It
  // runs with mu_ held, so it must not call the FakeHost methods that lock, or it deadlocks.
  // on_pass, on_snapshot and on_gather run before the lock and may call them.
  std::function<std::optional<WakePanic>(const PassPlan&)> fail_pass;
  std::function<void()> on_snapshot;                   // may throw
  std::function<void()> on_gather;                     // may throw or block
  // Topics a pass carries when it builds the key (a derived mark outside
  // its lane).
  std::map<std::string, TopicNameSet> carry_from;
  std::atomic<bool> waiting_fails{false};  // the next readiness test throws

  // ---- MaintainHost ----
  void Attach(std::shared_ptr<MaintainerDoor> door) override {
    std::lock_guard lock(mu_);
    calls_.push_back("attach");
    door_ = std::move(door);
  }
  void Detach(const MaintainerDoor* door) override {
    std::lock_guard lock(mu_);
    calls_.push_back("detach");
    // Only the door that is attached can detach itself. A late Detach from an older maintainer
    // leaves a newer one in place.
    if (door_.get() == door) door_.reset();
  }
  void TailJournal() override {}
  void ProbeHeldPIDs() override {}
  // Hands over all marks and leaves none, so a mark made after this call belongs to a later wake.
  // Topics are handed over as whole entries, never as single records.
  TakenMarks TakeMarks() override {
    std::lock_guard lock(mu_);
    TakenMarks t;
    for (const std::string& m : marked_) t.topics.Entry(m).MakeWhole();
    t.dirty = std::move(dirty_);
    t.n = static_cast<int>(marked_.size());
    marked_.clear();
    // A moved-from map is valid but its contents are unspecified, so it is cleared to be certainly
    // empty.
    dirty_.clear();
    return t;
  }
  // Gives back only those of the named topics that were really taken, but all of the dirty
  // entries, whichever topics are named.
  void RestoreMarks(const TakenMarks& taken, const std::vector<std::string>& topics) override {
    std::lock_guard lock(mu_);
    for (const std::string& t : topics) {
      if (taken.topics.Find(t)) marked_.insert(t);
    }
    for (const auto& [k, d] : taken.dirty) dirty_[k] = d;
    calls_.push_back("restore:" + Join(topics));
  }
  // Unlike RestoreMarks, this marks the topics whether or not they had been taken.
  void RemarkTopics(const std::vector<std::string>& topics) override {
    std::lock_guard lock(mu_);
    marked_.insert(topics.begin(), topics.end());
    calls_.push_back("remark:" + Join(topics));
  }
  TopicNameSet TakeInteractive() override {
    std::lock_guard lock(mu_);
    return std::exchange(interactive_, {});
  }
  bool InteractiveWaiting() override {
    // exchange makes the failure happen once: the first call throws and resets the flag, and the
    // next one answers normally.
    if (waiting_fails.exchange(false)) throw std::runtime_error("marks unreadable");
    std::lock_guard lock(mu_);
    return !interactive_.empty();
  }
  void MarkInteractive(const std::vector<std::string>& topics) override {
    // MarkInteractiveNow takes mu_ itself. Locking here as well would deadlock, as std::mutex is
    // not recursive.
    MarkInteractiveNow(topics);
  }
  // Nothing is marked by the passing of time in this fake, so the deadlines the tests check owe
  // nothing to a clock mark.
  int MarkClock(Time) override { return 0; }
  std::optional<Time> NextClock() override { return std::nullopt; }
  // Uses the program's own Contract() instead of a made-up catalogue, so a change to that contract
  // can change what these tests see.
  std::shared_ptr<const Catalog> Declared() override { return Contract(); }
  bool Warm() override {
    std::lock_guard lock(mu_);
    return warm_;
  }
  bool HeartbeatsWanted() override {
    std::lock_guard lock(mu_);
    return team_runner_;
  }
  bool Draining() override {
    std::lock_guard lock(mu_);
    return draining_;
  }
  std::optional<Stamps> FileStamps() override { return std::nullopt; }
  void AdoptStamps(const std::optional<Stamps>&) override {}
  TopicNameSet MemoMarks(const std::optional<Stamps>&) override {
    std::lock_guard lock(mu_);
    // One-shot: the moved memo topics are reported to the first caller and are then gone.
    return std::exchange(memo_, {});
  }
  void MemoMoved(TopicNameSet topics) {
    std::lock_guard lock(mu_);
    memo_ = std::move(topics);
  }
  std::shared_ptr<const BuildInputs> GatherInputs(Time) override {
    {
      // The lock covers only the call record. on_gather may block, and holding mu_ through it
      // would stop every other host call.
      std::lock_guard lock(mu_);
      calls_.push_back("gather");
    }
    if (on_gather) on_gather();
    // The fake Pass never reads its inputs, so null is enough.
    return nullptr;
  }
  // Builds the wanted topics one after another. Each is carried if the plan does not allow it,
  // deferred if it is blocked, and otherwise built and compared with its last key. The allow test
  // comes first, so a topic that is both blocked and not allowed is carried.
  PassOutcome Pass(Time now, const PassPlan& p) override {
    // Runs before the plan is recorded and before warm_ is read. A throwing hook therefore leaves
    // no plan behind, and a hook may turn the engine cold for this very pass.
    if (on_pass) on_pass(now, p);
    std::lock_guard lock(mu_);
    plans_.push_back(p);
    PassResult r;
    if (!warm_) {
      r.cold = true;
      // A cold engine builds nothing and carries everything it was asked for, so no topic is lost.
      r.carry = p.want;
      return r;
    }
    for (const std::string& t : p.want) {
      if (p.allow && !p.allow->contains(t)) {
        r.carry.insert(t);
        continue;
      }
      if (p.blocked.contains(t)) {
        r.deferred.insert(t);
        continue;
      }
      if (p.stopping && p.stopping()) {
        // A fresh result is returned so that topics already built in this pass are not handed out.
        PassResult stopped;
        stopped.stopped = true;
        return stopped;
      }
      // Names the unit before it can fail, in the same "build sessions" form that the failure
      // tests use for the site.
      if (p.onUnit) p.onUnit("build " + t);
      if (fail_pass) {
        if (auto wp = fail_pass(p)) return std::unexpected(*wp);
      }
      // Only sessions reports row counts. The 2 and 1 are what the verbose test looks for as
      // decided=2 and folded=1, and byRecord turns false when the plan wants sessions whole.
      if (t == "sessions") {
        r.rows.ran = true;
        r.rows.byRecord = !p.whole.contains("sessions");
        r.rows.changes.Decided = 2;
        r.rows.changes.Folded = 1;
      }
      if (auto c = carry_from.find(t); c != carry_from.end()) {
        r.carry.insert(c->second.begin(), c->second.end());
      }
      // gen_ goes up with each topic built, giving p1, p2, p3 and so on, so an unpinned value
      // never equals an earlier one and always moves.
      std::string v = fmt::format("p{}", ++gen_);
      auto it = pinned_.find(t);
      if (it != pinned_.end()) v = it->second;
      wire::TopicValue val = ValueOf(t, v);
      r.All.SetTopic(t, val);
      std::string nk = ChangeKeyOf(val);
      // A topic goes into Snap if its key changed or the plan forces it with send. For a topic
      // with no key yet, keys_[t] inserts an empty string, which differs from any JSON key, so its
      // first build counts as moved.
      if (keys_[t] != nk || p.send.contains(t)) r.Snap.SetTopic(t, val);
      keys_[t] = nk;
    }
    r.Rebuilt = MaintainerPresent(r.All);
    // Taken from Snap, so a topic sent only because of send is listed as moved too.
    r.Moved = MaintainerPresent(r.Snap);
    return r;
  }
  // The full build, which a reconciliation calls as well. The hook runs first, so if it throws,
  // the engine stays as cold or warm as it was and keeps its marks.
  wire::Snapshot Snapshot(Time) override {
    if (on_snapshot) on_snapshot();
    std::lock_guard lock(mu_);
    wire::Snapshot s;
    for (const wire::TopicField& f : wire::TopicTable()) {
      std::string topic(f.key);
      auto it = pinned_.find(topic);
      s.SetTopic(topic, ValueOf(topic, it == pinned_.end() ? "v" : it->second));
    }
    warm_ = true;
    // Interactive marks and keys_ are left as they are. The cold-engine tests rely on the first,
    // and the second is why Started calls KeysFromFullBuild.
    marked_.clear();
    return s;
  }
  void DropRefreshed(bool index, bool week) override {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("drop:{}:{}", index, week));
  }
  void Unsend(const std::vector<std::string>& topics) override {
    std::lock_guard lock(mu_);
    // With the unsent key in place of the real one, the next pass finds a difference and sends the
    // topic again even if its value is the same.
    for (const std::string& t : topics) keys_[t] = std::string(kUnsentKey);
    marked_.insert(topics.begin(), topics.end());
    calls_.push_back("unsend:" + Join(topics));
  }
  // Only reports whether a test has set the scan as held. Nothing is acquired, which is why
  // UnlockScan has nothing to do.
  bool TryLockScan() override {
    std::lock_guard lock(mu_);
    return !scan_held_;
  }
  void UnlockScan() override {}
  bool PendingMarks(const std::optional<Stamps>&) override {
    std::lock_guard lock(mu_);
    return pending_;
  }
  std::optional<std::map<std::string, std::shared_ptr<const std::string>>> HeldKeys() override {
    std::lock_guard lock(mu_);
    if (!warm_) return std::nullopt;
    std::map<std::string, std::shared_ptr<const std::string>> out;
    for (const wire::TopicField& f : wire::TopicTable()) {
      std::string t(f.key);
      auto it = keys_.find(t);
      // A topic that no pass has built yet is reported with the key of "v", the value an unpinned
      // full build gives it.
      out[t] = std::make_shared<const std::string>(it != keys_.end() ? it->second : ChangeKeyOf(ValueOf(t, "v")));
    }
    return out;
  }
  std::function<void()> TakePIDProbes() override { return nullptr; }
  TopicNameSet MarksSinceBuild() override {
    std::lock_guard lock(mu_);
    // Stays set until a test replaces it, so two reconciliations in a row can both see the same
    // topic as late.
    return late_;
  }
  TopicNameSet PaidReach() override { return {}; }
  // The given key is noted for HeldBack() and also becomes the held one, so the next HeldKeys and
  // the next Pass compare against it.
  void HoldBack(const std::map<std::string, std::string>& keys) override {
    std::lock_guard lock(mu_);
    for (const auto& [t, k] : keys) {
      held_back_[t] = k;
      keys_[t] = k;
    }
  }

  // Keys as full builds leave them: every topic at "v" unless pinned.
  void KeysFromFullBuild() {
    std::lock_guard lock(mu_);
    for (const wire::TopicField& f : wire::TopicTable()) {
      std::string t(f.key);
      auto it = pinned_.find(t);
      keys_[t] = ChangeKeyOf(ValueOf(t, it == pinned_.end() ? "v" : it->second));
    }
  }

 private:
  static std::string Join(const std::vector<std::string>& v) {
    return fmt::format("{}", fmt::join(v, ","));
  }

  // Guards the private fields below. The public hooks are outside it, so they may only be changed
  // while no other thread is in the host.
  std::mutex mu_;
  TopicNameSet marked_;
  DirtyMap dirty_;
  TopicNameSet interactive_;
  TopicNameSet memo_;
  std::vector<std::string> calls_;
  std::vector<PassPlan> plans_;
  std::map<std::string, std::string> keys_;
  std::map<std::string, std::string> pinned_;
  std::map<std::string, std::string> held_back_;
  TopicNameSet late_;
  // The fake starts warm, so a test about a cold start has to call SetWarm(false) before its first
  // step.
  bool warm_ = true;
  bool draining_ = false;
  bool team_runner_ = false;
  bool scan_held_ = false;
  bool pending_ = false;
  int gen_ = 0;
  std::shared_ptr<MaintainerDoor> door_;
};

// A maintainer over a fake host on a fake clock, with a recording Publish
// and captured log lines.
class MaintainerTest : public ::testing::Test {
 protected:
  // adjust runs after the defaults are filled in, so a test can replace any of them, and before
  // the maintainer takes the config, after which changes would come too late.
  void Make(std::function<void(MaintainConfig&)> adjust = nullptr) {
    MaintainConfig cfg;
    cfg.clock = &clock_;
    cfg.Publish = [this](const MaintainPublish& p) {
      // Thrown before anything is recorded, so pubs_ holds only publications that went through.
      if (publish_fails_) throw std::runtime_error("socket gone");
      std::lock_guard lock(mu_);
      pubs_.push_back(Published{p.Lane, p.Full, MaintainerPresent(p.Snap), MaintainerPresent(p.All), p.At});
      cv_.notify_all();
    };
    cfg.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    };
    if (adjust) adjust(cfg);
    m_ = std::make_shared<Maintainer>(host_, std::move(cfg));
  }
  std::vector<Published> Pubs() {
    std::lock_guard lock(mu_);
    return pubs_;
  }
  std::vector<std::string> Lanes() {
    std::vector<std::string> out;
    for (const Published& p : Pubs()) out.push_back(p.lane);
    return out;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  int LogsWith(std::string_view needle) {
    int n = 0;
    for (const std::string& l : Logs()) n += l.find(needle) != std::string::npos;
    return n;
  }
  void ClearPubs() {
    std::lock_guard lock(mu_);
    pubs_.clear();
  }
  bool AwaitPubs(size_t n) {
    std::unique_lock lock(mu_);
    // Waits in real time, not on the fake clock. It asks for at least n, so a further publication
    // arriving early does not make it fail, and it returns false after ten seconds.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return pubs_.size() >= n; });
  }
  // Steps the loop over span of simulated time, moving the clock to each
  // deadline the loop asks for; the wakes run. A loop that never asks to
  // sleep stops at 1000 wakes.
  int64_t WakesOver(Duration span) {
    Time end = clock_.Now() + span;
    int64_t before = m_->Wakes();
    for (int i = 0; i < 1000 && clock_.Now() < end; ++i) {
      Maintainer::StepResult r = m_->Step();
      // The clock moves only when the loop wants to sleep, and never past end. The loop stops once
      // end is reached, so a wake due exactly at end is not run.
      if (!r.woke) clock_.Set(std::min(r.next, end));
    }
    return m_->Wakes() - before;
  }
  // The first full build, then quiet.
  void Started() {
    m_->RequestFull();
    ASSERT_TRUE(m_->Step().woke);
    host_.KeysFromFullBuild();
    ClearPubs();
  }

  FakeClock clock_;
  FakeHost host_;
  // Declared after clock_ and host_ so that it is destroyed before them, since it refers to both.
  // The recording fields below it go first, so a test that starts the thread has to stop it
  // itself.
  std::shared_ptr<Maintainer> m_;
  bool publish_fails_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Published> pubs_;
  std::vector<std::string> logs_;
};

TEST_F(MaintainerTest, RequestFullGivesOneFullPublicationAtOnce) {
  Make();
  host_.SetWarm(false);
  // A cold engine alone does not bring a wake. It takes a request or a mark.
  EXPECT_FALSE(m_->Step().woke);
  m_->RequestFull();
  EXPECT_FALSE(m_->Settled());
  Maintainer::StepResult r = m_->Step();
  EXPECT_TRUE(r.woke);
  ASSERT_EQ(Pubs().size(), 1u);
  EXPECT_EQ(Pubs()[0].lane, "full");
  EXPECT_TRUE(Pubs()[0].full);
  EXPECT_EQ(Pubs()[0].snap.size(), wire::kTopicCount);
  EXPECT_EQ(m_->Fulls(), 1);
  EXPECT_TRUE(m_->Settled());
  EXPECT_FALSE(m_->Step().woke);
}

TEST_F(MaintainerTest, RequestFullDuringAFullBuildIsDropped) {
  Make();
  // Asks again from inside the build that serves the first request. The second request must be
  // swallowed, or every full build would be followed by another.
  host_.on_snapshot = [this] { m_->RequestFull(); };
  m_->RequestFull();
  EXPECT_TRUE(m_->Step().woke);
  EXPECT_TRUE(m_->Settled());
  // One second is well short of the 15 s quiet wake, so any wake here could only come from a
  // leftover request.
  EXPECT_EQ(WakesOver(kSecond), 0);
  EXPECT_EQ(m_->Fulls(), 1);
}

TEST_F(MaintainerTest, KicksCoalesceIntoOneWake250msAfterTheFirst) {
  Make();
  Started();
  Time first = clock_.Now();
  // Ten kicks 10 ms apart, the last at 90 ms. The deadline stays at 250 ms after the first, so a
  // steady stream of kicks cannot keep pushing the wake back.
  for (int i = 0; i < 10; ++i) {
    host_.Mark("sessions");
    m_->Kick();
    EXPECT_FALSE(m_->Settled());
    Maintainer::StepResult r = m_->Step();
    EXPECT_FALSE(r.woke);
    EXPECT_EQ(r.next, first + 250 * kMillisecond);
    clock_.Advance(10 * kMillisecond);
  }
  clock_.Set(first + 250 * kMillisecond);
  EXPECT_TRUE(m_->Step().woke);
  ASSERT_EQ(Lanes(), std::vector<std::string>{"ingestion"});
  EXPECT_EQ(Pubs()[0].snap, std::vector<std::string>{"sessions"});
  EXPECT_EQ(m_->Wakes(), 2);  // the full build and this one
  EXPECT_TRUE(m_->Settled());
}

TEST_F(MaintainerTest, AKickDuringAWakeStartsItsOwnWindow) {
  Make();
  Started();
  Time kicked{};
  host_.on_pass = [&](Time, const PassPlan&) {
    // The hook runs on every pass. The check makes it kick only in the first.
    if (!IsZero(kicked)) return;
    clock_.Advance(100 * kMillisecond);
    kicked = clock_.Now();
    m_->Kick();
  };
  host_.Mark("sessions");
  m_->Kick();
  clock_.Advance(250 * kMillisecond);
  ASSERT_TRUE(m_->Step().woke);
  Maintainer::StepResult r = m_->Step();
  EXPECT_FALSE(r.woke);
  // Counted from the first kick, the wake runs at 250 ms, the pass moves the clock to 350 ms and
  // kicks there, and the next wake is due at 600 ms.
  EXPECT_EQ(r.next, kicked + 250 * kMillisecond);
}

TEST_F(MaintainerTest, QuietLoopWakesEvery15s) {
  Make();
  Started();
  Maintainer::StepResult r = m_->Step();
  EXPECT_FALSE(r.woke);
  EXPECT_EQ(r.next, clock_.Now() + 15 * kSecond);
  // Wakes fall at 15, 30, 45 and 60 s. The extra millisecond is needed because WakesOver stops on
  // reaching its end, which would leave out the wake at 60 s.
  EXPECT_EQ(WakesOver(60 * kSecond + kMillisecond), 4);
  EXPECT_TRUE(Pubs().empty());  // nothing marked: no pass at all
  // The full build in Started is not counted as a pass.
  EXPECT_EQ(m_->Passes(), 0);
  EXPECT_TRUE(host_.Plans().empty());
}

TEST_F(MaintainerTest, InteractiveMarksPublishFirstAndSkipTheIngestionLane) {
  Make();
  Started();
  host_.Mark("sessions");
  host_.Mark("agents");
  host_.MarkInteractiveNow({"sessions", "spend"});
  m_->Wake();
  // Interactive marks make the wake due at once, without the window.
  ASSERT_TRUE(m_->Step().woke);
  std::vector<Published> p = Pubs();
  ASSERT_EQ(Lanes(), (std::vector<std::string>{"interactive", "ingestion", "enrichment"}));
  EXPECT_EQ(p[0].snap, std::vector<std::string>{"sessions"});
  // Sessions was built once, in the interactive lane.
  EXPECT_EQ(p[1].snap, std::vector<std::string>{"agents"});
  // Spend is no interactive topic: carried, then built whole in enrichment.
  EXPECT_EQ(p[2].snap, std::vector<std::string>{"spend"});
  std::vector<PassPlan> plans = host_.Plans();
  // One pass for each lane: what the interactive pass could not build is handed on to a later one
  // within the same wake.
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_TRUE(plans[0].allow.has_value());
  EXPECT_FALSE(plans[0].in);
  EXPECT_TRUE(plans[2].whole.contains("spend"));
  EXPECT_FALSE(plans[2].allow.has_value());
  EXPECT_TRUE(host_.Interactive().empty());
}

TEST_F(MaintainerTest, ADerivedMarkCarriedFromIngestionIsBuiltInEnrichment) {
  Make();
  Started();
  // Makes the fake report health as carried whenever it builds sessions. Nobody marked health, so
  // it can reach enrichment only through that report.
  host_.carry_from["sessions"] = {"health"};
  host_.Mark("sessions");
  m_->Kick();
  clock_.Advance(250 * kMillisecond);
  ASSERT_TRUE(m_->Step().woke);
  ASSERT_EQ(Lanes(), (std::vector<std::string>{"ingestion", "enrichment"}));
  EXPECT_EQ(Pubs()[1].snap, std::vector<std::string>{"health"});
  std::vector<PassPlan> plans = host_.Plans();
  EXPECT_TRUE(plans.back().whole.contains("health"));
}

TEST_F(MaintainerTest, MarksArrivingDuringTheOfferArmJoinTheWakeOrWaitForTheNext) {
  // Off during Started, so that the first build leaves no marks behind.
  bool offer_marks = false;
  Make([&](MaintainConfig& c) {
    c.Before = [&](Time) {
      if (!offer_marks) return;
      host_.Mark("sessions");  // rebuilt by this wake's interactive pass
      host_.Mark("agents");
    };
  });
  Started();
  offer_marks = true;
  host_.MarkInteractiveNow({"sessions"});
  ASSERT_TRUE(m_->Step().woke);
  ASSERT_EQ(Lanes(), (std::vector<std::string>{"interactive", "ingestion"}));
  // Both marks arrive after the interactive pass. agents has not been built yet and joins this
  // wake, while sessions has, so its new mark is given back for the next wake instead of being
  // built twice.
  EXPECT_EQ(Pubs()[1].snap, std::vector<std::string>{"agents"});
  std::vector<std::string> calls = host_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "restore:sessions"), calls.end());
  EXPECT_EQ(host_.Marked(), TopicNameSet{"sessions"});
  // Given back with a kick: the next wake after the window.
  Maintainer::StepResult r = m_->Step();
  EXPECT_FALSE(r.woke);
  EXPECT_EQ(r.next, clock_.Now() + 250 * kMillisecond);
}

TEST_F(MaintainerTest, ColdEngineTurnsTheWakeIntoAFullBuildAndKeepsInteractiveMarks) {
  Make();
  host_.SetWarm(false);
  host_.MarkInteractiveNow({"sessions"});
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_EQ(Lanes(), std::vector<std::string>{"full"});
  // The full build contained sessions, but the interactive mark is still kept, and the next step
  // serves it in its own lane.
  EXPECT_EQ(host_.Interactive(), TopicNameSet{"sessions"});
  // Now warm: the next wake serves them in the interactive lane.
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_EQ(Lanes(), (std::vector<std::string>{"full", "interactive"}));
}

TEST_F(MaintainerTest, InteractivePassFindingTheEngineColdGivesTheMarksBack) {
  Make();
  Started();
  // on_pass runs before the fake reads warm_, so the wake begins on a warm engine and only the
  // pass finds it cold. The full build then follows in the same step.
  host_.on_pass = [&](Time, const PassPlan&) { host_.SetWarm(false); };
  host_.MarkInteractiveNow({"agents"});
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_EQ(Lanes(), std::vector<std::string>{"full"});
  EXPECT_EQ(host_.Interactive(), TopicNameSet{"agents"});
}

TEST_F(MaintainerTest, TeamHeartbeatRunsOnlyTheEnrichmentLane) {
  Make();
  host_.SetTeamRunner(true);
  Started();
  Maintainer::StepResult r = m_->Step();
  EXPECT_EQ(r.next, clock_.Now() + 15 * kSecond);
  clock_.Advance(30 * kSecond);
  ASSERT_TRUE(m_->Step().woke);
  ASSERT_EQ(Lanes(), std::vector<std::string>{"enrichment"});
  std::vector<PassPlan> plans = host_.Plans();
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].want, TopicNameSet{"team"});
  EXPECT_EQ(plans[0].whole, TopicNameSet{"team"});
  // With team in send, it goes out even when its value has not changed. The test after the verbose
  // one checks that.
  EXPECT_EQ(plans[0].send, TopicNameSet{"team"});
}

TEST_F(MaintainerTest, RebuiltTopicsThatDidNotMovePublishAnEmptySnap) {
  Make();
  Started();
  // The full build gave agents "v" as well, so the rebuild yields the same key, {"v":"v"}. The
  // lane still publishes, with an empty Snap and agents in All.
  host_.Pin("agents", "v");
  host_.Mark("agents");
  m_->Kick();
  clock_.Advance(kSecond);
  ASSERT_TRUE(m_->Step().woke);
  ASSERT_EQ(Pubs().size(), 1u);
  EXPECT_TRUE(Pubs()[0].snap.empty());
  EXPECT_EQ(Pubs()[0].all, std::vector<std::string>{"agents"});
  EXPECT_EQ(m_->Passes(), 1);
}

TEST_F(MaintainerTest, VerboseLogsOneLinePerPublishedLanePass) {
  Make([](MaintainConfig& c) { c.Verbose = true; });
  Started();
  host_.Pin("agents", "v");
  // Journal marks name records (the fake's entries are whole, but the wake
  // passes its own whole set): rows are rebuilt by record.
  host_.Mark("agents");
  host_.Mark("sessions");
  m_->Kick();
  clock_.Advance(kSecond);
  ASSERT_TRUE(m_->Step().woke);
  // agents is pinned and therefore rebuilt but not moved. The row numbers are the ones the fake's
  // Pass fills in for sessions.
  EXPECT_EQ(LogsWith("maintain lane=ingestion rebuilt=agents,sessions moved=sessions rows=record "
                     "decided=2 superseded=0 recovered=0 folded=1 unmoved=0"),
            1);
  // A whole rebuild says so; a lane that rebuilt nothing logs nothing.
  host_.MarkInteractiveNow({"sessions", "definitions"});
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_EQ(LogsWith("maintain lane=enrichment rebuilt=definitions moved=definitions"), 1);
  EXPECT_EQ(LogsWith("maintain lane=interactive rebuilt=sessions moved=sessions rows=record"), 1);
  // A memo input that moved rebuilds its topics whole.
  host_.MemoMoved({"sessions"});
  m_->Kick();
  clock_.Advance(kSecond);
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_EQ(LogsWith("maintain lane=ingestion rebuilt=sessions moved=sessions rows=whole"), 1);
  // Four lines in all: one from the first wake, two from the second and one from the third. The
  // full build in Started adds none.
  EXPECT_EQ(LogsWith("maintain lane="), 4);
}

TEST_F(MaintainerTest, ATeamHeartbeatSendsAnUnmovedTeam) {
  Make([](MaintainConfig& c) { c.Verbose = true; });
  host_.SetTeamRunner(true);
  host_.Pin("team", "v");
  Started();
  host_.Mark("sessions");
  clock_.Advance(30 * kSecond);
  ASSERT_TRUE(m_->Step().woke);
  std::vector<Published> p = Pubs();
  ASSERT_EQ(Lanes(), (std::vector<std::string>{"ingestion", "enrichment"}));
  // Team's value did not move, and it is sent anyway.
  EXPECT_EQ(p[1].snap, std::vector<std::string>{"team"});
  EXPECT_EQ(LogsWith("maintain lane=enrichment rebuilt=team moved= "), 0);
  EXPECT_EQ(LogsWith("maintain lane=enrichment rebuilt=team moved="), 1);
}

// ---- Failure sites ----

TEST_F(MaintainerTest, AFailingUnitLogsOnceBacksOffDefersAndRecovers) {
  Make();
  Started();
  bool fail = true;
  host_.fail_pass = [&](const PassPlan& p) -> std::optional<WakePanic> {
    // A deferred topic is skipped in the fake before this hook is asked, so the wakes that only
    // wait out a back-off do not add to the failure count.
    if (!fail || !p.want.contains("sessions")) return std::nullopt;
    return WakePanic{"build sessions", {"sessions"}, "index out of range", "frame 1"};
  };
  auto wake = [&] {
    host_.Mark("sessions");
    m_->Kick();
    clock_.Advance(250 * kMillisecond);
    return m_->Step();
  };
  // Three wakes in a row with the same failure.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Maintainer::StepResult r = wake();
    EXPECT_TRUE(r.woke);
    // The marks are kept for the next wake.
    EXPECT_TRUE(host_.Marked().contains("sessions"));
    // The first failure has no back-off, so only the second and third rounds have a deferral to
    // check.
    if (i >= 1) {
      // 1 s after the second failure, 2 s after the third: its topics wait.
      Duration backoff = i == 1 ? kSecond : 2 * kSecond;
      clock_.Advance(250 * kMillisecond);
      r = m_->Step();
      EXPECT_TRUE(r.woke);  // the wake runs, and defers sessions
      EXPECT_TRUE(host_.Calls().back() == "remark:sessions") << host_.Calls().back();
      // Comes on top of the 250 ms already passed, so the next round's wake falls after the
      // back-off has ended.
      clock_.Advance(backoff);
    }
  }
  EXPECT_EQ(LogsWith("maintain: build sessions failed (index out of range); its marks are kept "
                     "for the next wake\nframe 1"),
            1);
  EXPECT_TRUE(Pubs().empty());
  fail = false;
  ASSERT_TRUE(wake().woke);
  EXPECT_EQ(Lanes(), std::vector<std::string>{"ingestion"});
  EXPECT_EQ(LogsWith("maintain: build sessions panicked 3 times in a row with \"build sessions: "
                     "index out of range\", and has stopped"),
            1);
  // Three failures with the same text give one line, not three.
  EXPECT_EQ(LogsWith("failed ("), 1);
}

TEST_F(MaintainerTest, BackOffDelaysDoubleUpToTheReconcileInterval) {
  Make([](MaintainConfig& c) { c.Reconcile = 10 * kSecond; });
  Started();
  std::string text = "first";
  host_.fail_pass = [&](const PassPlan&) -> std::optional<WakePanic> {
    return WakePanic{"build agents", {"agents"}, text, "stack"};
  };
  // The site's retry after each failure in a row.
  struct Case {
    int failure;
    Duration backoff;  // zero: none
    bool line;
  };
  // From the second failure the delay is 1 s and doubles each time. The sixth would be 16 s and is
  // cut to the 10 s reconcile interval set above. The "backing off" line appears only from there
  // on, when the delay has stopped growing.
  const Case cases[] = {{1, {}, false},         {2, kSecond, false},      {3, 2 * kSecond, false},
                        {4, 4 * kSecond, false}, {5, 8 * kSecond, false}, {6, 10 * kSecond, true},
                        {7, 10 * kSecond, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    host_.Mark("agents");
    m_->Kick();
    clock_.Advance(250 * kMillisecond);
    Time at = clock_.Now();
    ASSERT_TRUE(m_->Step().woke);
    Maintainer::PanicSite site = m_->SiteState("build agents");
    EXPECT_EQ(site.repeat, c.failure);
    EXPECT_EQ(site.until, c.backoff == Duration::zero() ? Time{} : at + c.backoff);
    EXPECT_EQ(LogsWith(fmt::format("maintain: build agents backing off, 10s left, {} panics in a row",
                                   c.failure)),
              c.line ? 1 : 0);
    // The next round adds 250 ms before it steps, so the site is free again and the failure is a
    // new one, not a deferral.
    clock_.Set(at + c.backoff);
  }
  // A new text ends the episode of 7 and starts one without back-off.
  text = "second";
  host_.Mark("agents");
  m_->Kick();
  clock_.Advance(250 * kMillisecond);
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_EQ(LogsWith("maintain: build agents panicked 7 times in a row with \"build agents: first\""),
            1);
  EXPECT_EQ(LogsWith("maintain: build agents failed (second)"), 1);
  clock_.Advance(250 * kMillisecond);
  ASSERT_TRUE(m_->Step().woke);
  // A first failure with a new text blocks nothing, so the next plan may try agents again at once.
  EXPECT_EQ(host_.Plans().back().blocked, TopicNameSet{});
}

TEST_F(MaintainerTest, AFailureOutsideEverySiteIsTheWakes) {
  Make();
  Started();
  // Thrown before the pass has named any unit through onUnit, so there is no narrower site to
  // blame than the wake itself.
  host_.on_pass = [](Time, const PassPlan&) { throw std::logic_error("bad state"); };
  host_.Mark("sessions", "registry.transcript");
  m_->Kick();
  clock_.Advance(kSecond);
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_EQ(LogsWith("maintain: wake failed (bad state)"), 1);
  std::vector<std::string> calls = host_.Calls();
  // Put back: the taken marks, the refresh, then a kick for a new wake.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "restore:sessions"), calls.end());
  // Reads as index dropped and week kept, in the form DropRefreshed records.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "drop:true:false"), calls.end());
  EXPECT_TRUE(host_.Marked().contains("sessions"));
  EXPECT_FALSE(m_->Settled());
}

TEST_F(MaintainerTest, FullBuildFailureIsItsSiteAndOwesAFullBuild) {
  Make();
  host_.SetWarm(false);
  host_.on_snapshot = [] { throw std::runtime_error("disk on fire"); };
  m_->RequestFull();
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_EQ(LogsWith("maintain: the full build failed (disk on fire)"), 1);
  EXPECT_FALSE(m_->Settled());
  host_.on_snapshot = nullptr;
  // Runs without moving the clock: the full build is still owed, and one failure brings no
  // back-off.
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_EQ(Lanes(), std::vector<std::string>{"full"});
}

TEST_F(MaintainerTest, PublishFailureKicksOnceThenBacksOffAndResends) {
  Make();
  Started();
  publish_fails_ = true;
  host_.Mark("sessions");
  m_->Kick();
  clock_.Advance(250 * kMillisecond);
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_EQ(LogsWith("maintain: the publish failed (socket gone)"), 1);
  EXPECT_EQ(host_.Calls().back(), "unsend:sessions");
  EXPECT_FALSE(m_->Settled());  // kicked
  // Second failure in a row: backs off 1 s, without a kick.
  clock_.Advance(250 * kMillisecond);
  ASSERT_TRUE(m_->Step().woke);
  // Counted from the first kick, the publish fails at 250 ms and again at 500 ms, so the retry is
  // due at 1500 ms. The refused wake below runs at 750 ms.
  Time retry = clock_.Now() + kSecond;
  EXPECT_EQ(m_->SiteState("the publish").until, retry);
  EXPECT_TRUE(m_->Settled());
  // While it backs off, a lane publication is refused and re-marked.
  publish_fails_ = false;
  host_.Mark("agents");
  m_->Kick();
  clock_.Advance(250 * kMillisecond);
  ASSERT_TRUE(m_->Step().woke);
  // Publish would succeed by now, so nothing being recorded shows that the back-off refused the
  // publication.
  EXPECT_TRUE(Pubs().empty());
  // The failed publication's topics are held back; the rest is refused.
  std::vector<std::string> calls = host_.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "remark:sessions");
  EXPECT_EQ(calls.back(), "unsend:agents");
  EXPECT_EQ(host_.Marked(), (TopicNameSet{"agents", "sessions"}));
  // The retry bounds the next wake, which sends them although their values
  // did not change.
  Maintainer::StepResult r = m_->Step();
  EXPECT_FALSE(r.woke);
  EXPECT_EQ(r.next, retry);
  clock_.Set(retry);
  ASSERT_TRUE(m_->Step().woke);
  ASSERT_EQ(Lanes(), std::vector<std::string>{"ingestion"});
  EXPECT_EQ(Pubs()[0].snap, (std::vector<std::string>{"agents", "sessions"}));
  EXPECT_EQ(m_->SiteState("the publish").repeat, 0);
}

// ---- The two states that would spin ----

TEST_F(MaintainerTest, InteractiveMarksWaitingOnABackingOffFullBuildDoNotSpin) {
  Make();
  host_.SetWarm(false);
  host_.on_snapshot = [] { throw std::runtime_error("no disk"); };
  m_->RequestFull();
  ASSERT_TRUE(m_->Step().woke);   // first failure
  clock_.Advance(250 * kMillisecond);
  ASSERT_TRUE(m_->Step().woke);   // second: backs off 1 s
  // Interactive marks are normally due at once, but a cold engine cannot serve them until the full
  // build is allowed again. The loop has to sleep through the back-off instead of waking for marks
  // it cannot clear.
  host_.MarkInteractiveNow({"sessions"});
  m_->Wake();
  EXPECT_LE(WakesOver(kSecond), 2);
  // The full build is retried once the back-off ends.
  host_.on_snapshot = nullptr;
  EXPECT_LE(WakesOver(kSecond), 3);
  // Failed builds are not counted, so only the one that succeeded shows up.
  EXPECT_EQ(m_->Fulls(), 1);
  EXPECT_TRUE(host_.Interactive().empty());
}

TEST_F(MaintainerTest, WantedFullBuildWaitingOnABackingOffPublishDoesNotSpin) {
  Make();
  host_.SetWarm(false);
  publish_fails_ = true;
  m_->RequestFull();
  ASSERT_TRUE(m_->Step().woke);   // the publish fails once
  clock_.Advance(250 * kMillisecond);
  ASSERT_TRUE(m_->Step().woke);   // twice: backs off 1 s
  EXPECT_FALSE(m_->Settled());    // a full build is owed
  EXPECT_LE(WakesOver(kSecond), 2);
  host_.MarkInteractiveNow({"sessions"});
  // The engine is warm by now, yet the full publication has never gone out. The new marks must not
  // make the loop spin while that is still waiting.
  EXPECT_LE(WakesOver(kSecond), 3);
  publish_fails_ = false;
  EXPECT_LE(WakesOver(10 * kSecond), 5);
  // The owed full publication goes out before any lane's, even though interactive marks were
  // waiting.
  EXPECT_EQ(Lanes().front(), "full");
}

// ---- Reconciliation ----

TEST_F(MaintainerTest, ReconcileCountsATopicChangedBehindTheMarks) {
  Make();
  Started();
  Time full = clock_.Now();
  // Changes what a full build returns without setting a mark. The held key is {"v":"v"} and the
  // build gives {"v":"changed"}.
  host_.Pin("sessions", "changed");
  Maintainer::StepResult r = m_->Step();
  EXPECT_EQ(r.next, full + 15 * kSecond);
  clock_.Set(full + 5 * kMinute);
  ASSERT_TRUE(m_->Step().woke);
  ASSERT_EQ(Lanes(), (std::vector<std::string>{"reconcile", "reconcile"}));
  std::vector<Published> p = Pubs();
  EXPECT_EQ(p[0].snap, std::vector<std::string>{"sessions"});
  EXPECT_EQ(p[0].all.size(), wire::kTopicCount);
  EXPECT_FALSE(p[0].full);
  // health follows in a second publication because its reconciliation card reports the find.
  EXPECT_EQ(p[1].snap, std::vector<std::string>{"health"});
  EXPECT_EQ(m_->Missed(), 1);
  EXPECT_EQ(m_->ReconcileCount(), 1);
  // The brackets name the field that differs, and each fake record has just the one, v.
  EXPECT_EQ(LogsWith("reconcile topics=sessions(v) marks_since=0 pending=false counted=1 late=0 "
                     "late_topics= (the rest healed"),
            1);
  ReconcileStatus st = m_->Reconciles();
  EXPECT_EQ(st.Every, 5 * kMinute);
  ASSERT_EQ(st.Found.size(), 1u);
  EXPECT_EQ(st.Found[0], (ReconcileFind{full + 5 * kMinute, {"sessions"}}));
}

TEST_F(MaintainerTest, ReconcileWithNothingDifferentSendsNothing) {
  Make();
  Started();
  clock_.Advance(5 * kMinute);
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_TRUE(Pubs().empty());
  EXPECT_EQ(m_->ReconcileCount(), 1);
  EXPECT_TRUE(m_->Reconciles().Found.empty());
  EXPECT_EQ(LogsWith("reconcile "), 0);
  // lastRecon moved: the next is due five minutes on.
  EXPECT_EQ(m_->Step().next, clock_.Now() + 15 * kSecond);
  // 299 s hold 19 full periods of 15 s. All of these are quiet wakes, and none of them reconciles.
  EXPECT_EQ(WakesOver(5 * kMinute - kSecond), 19);
  EXPECT_EQ(m_->ReconcileCount(), 1);
}

TEST_F(MaintainerTest, ALateTopicWaitsForItsMarkThenCountsWhenLateTwice) {
  Make();
  Started();
  host_.Pin("sessions", "changed");
  // Left set for the whole test, so the second reconciliation finds the topic late again. The
  // first time it is held back and not counted, since its mark may still bring it. The second time
  // it is published and counted as missed.
  host_.SetLate({"sessions"});
  clock_.Advance(5 * kMinute);
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_TRUE(Pubs().empty());
  EXPECT_EQ(LogsWith("reconcile topics=sessions(v)[late] marks_since=0 pending=false counted=0 "
                     "late=1 late_topics=sessions"),
            1);
  EXPECT_EQ(host_.HeldBack().count("sessions"), 1u);
  EXPECT_EQ(m_->Missed(), 0);
  clock_.Advance(5 * kMinute);
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_EQ(LogsWith("reconcile topics=sessions(v)[late twice]"), 1);
  EXPECT_EQ(m_->Missed(), 1);
  EXPECT_EQ(Pubs().front().snap, std::vector<std::string>{"sessions"});
}

TEST_F(MaintainerTest, ReconcileWaitsForAScanAndForPendingMarks) {
  Make();
  Started();
  Time full = clock_.Now();
  host_.SetScanHeld(true);
  clock_.Set(full + 5 * kMinute);
  ASSERT_TRUE(m_->Step().woke);
  // The wake ran, but the reconciliation was put off and is tried again one second later, not
  // after another full interval.
  EXPECT_EQ(m_->ReconcileCount(), 0);
  Maintainer::StepResult r = m_->Step();
  EXPECT_FALSE(r.woke);
  EXPECT_EQ(r.next, full + 5 * kMinute + kSecond);
  host_.SetScanHeld(false);
  // From here only the pending marks stand in the way, as the scan has been released.
  host_.SetPending(true);
  clock_.Set(r.next);
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_EQ(m_->ReconcileCount(), 0);
  // Past twice the interval it runs anyway.
  clock_.Set(full + 10 * kMinute);
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_EQ(m_->ReconcileCount(), 1);
}

TEST_F(MaintainerTest, AFailingReconciliationIsItsSiteAndIsDueAgain) {
  Make();
  Started();
  host_.on_snapshot = [] { throw std::runtime_error("build broke"); };
  clock_.Advance(5 * kMinute);
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_EQ(LogsWith("maintain: the reconciliation failed (build broke)"), 1);
  EXPECT_EQ(m_->ReconcileCount(), 0);
  // lastRecon did not move: due again at once (no back-off after one
  // failure); the second failure backs off 1 s and puts it off.
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_EQ(m_->SiteState("the reconciliation").repeat, 2);
  host_.on_snapshot = nullptr;
  // The hook no longer throws, so a count still at 0 shows that the back-off held the
  // reconciliation off, not another failure.
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_EQ(m_->ReconcileCount(), 0);  // backing off
  clock_.Advance(kSecond);
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_EQ(m_->ReconcileCount(), 1);
  EXPECT_EQ(LogsWith("maintain: the reconciliation panicked 2 times in a row with \"the "
                     "reconciliation: build broke\", and has stopped"),
            1);
}

TEST(PruneMisses, DropsFindsAnHourOld) {
  Time t = FakeClock::DefaultStart();
  std::vector<ReconcileFind> finds = {{t, {"a"}}, {t + 30 * kMinute, {"b"}}};
  struct Case {
    Duration at;
    size_t kept;
  };
  // A find is dropped once it is exactly an hour old. At 59 minutes both remain, at 60 the first
  // goes, and at 90 the second has reached an hour too.
  for (Case c : {Case{59 * kMinute, 2}, Case{60 * kMinute, 1}, Case{90 * kMinute, 0}}) {
    SCOPED_TRACE(FormatDuration(c.at));
    EXPECT_EQ(PruneMisses(finds, t + c.at).size(), c.kept);
  }
}

// ---- Serving a slow read; draining; the thread ----

TEST_F(MaintainerTest, InteractivePassIsServedWhileTheOfferArmRuns) {
  Signal release;
  Signal entered;
  std::atomic<bool> hold{false};
  Make([&](MaintainConfig& c) {
    c.Before = [&](Time) {
      if (!hold.load()) return;
      entered.Close();
      release.Wait();
    };
  });
  Started();
  hold = true;
  host_.Mark("agents");
  m_->Kick();
  clock_.Advance(kSecond);
  // Step blocks inside the offer arm, so it needs a thread of its own while the test adds
  // interactive marks.
  std::thread stepper([&] { m_->Step(); });
  entered.Wait();
  host_.MarkInteractiveNow({"sessions"});
  m_->Wake();
  // The offer arm is still held here, so this publication can only have been made while it ran.
  ASSERT_TRUE(AwaitPubs(1));
  EXPECT_EQ(Lanes(), std::vector<std::string>{"interactive"});
  release.Close();
  stepper.join();
  EXPECT_EQ(Lanes(), (std::vector<std::string>{"interactive", "ingestion"}));
}

TEST_F(MaintainerTest, FailuresInTheOfferArmAndTheInputsReadAreTheirSites) {
  bool offer_fails = false;
  Make([&](MaintainConfig& c) {
    c.Before = [&](Time) {
      if (offer_fails) throw std::runtime_error("offer broke");
    };
  });
  Started();
  offer_fails = true;
  host_.Mark("agents");
  m_->Kick();
  clock_.Advance(kSecond);
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_EQ(LogsWith("maintain: the offer arm failed (offer broke)"), 1);
  EXPECT_TRUE(host_.Marked().contains("agents"));
  offer_fails = false;
  host_.on_gather = [] { throw std::runtime_error("store locked"); };
  host_.Mark("sessions");  // sessions derive into work, which reads the stores
  // No Kick is needed, because the failed wake left one when it gave its marks back.
  clock_.Advance(kSecond);
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_EQ(LogsWith("maintain: the inputs stage failed (store locked)"), 1);
  EXPECT_TRUE(Pubs().empty());
  // The offer arm ran cleanly in that wake: its episode ended silently.
  EXPECT_EQ(LogsWith("has stopped"), 0);
}

TEST_F(MaintainerTest, DrainingPublishesNothing) {
  Make();
  Started();
  host_.SetDraining(true);
  m_->RequestFull();
  // The wake itself still runs. It just publishes nothing and drops the request.
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_TRUE(Pubs().empty());
  EXPECT_TRUE(m_->Settled());  // nothing is owed while draining
}

TEST_F(MaintainerTest, ThreadPublishesAKickAndStopsTwice) {
  // Built by hand instead of through Make, which would put the loop on the fake clock. This test
  // runs in real time, so the window is cut to 5 ms.
  MaintainConfig cfg;
  cfg.Coalesce = 5 * kMillisecond;
  cfg.Publish = [this](const MaintainPublish& p) {
    std::lock_guard lock(mu_);
    pubs_.push_back(Published{p.Lane, p.Full, MaintainerPresent(p.Snap), MaintainerPresent(p.All), p.At});
    cv_.notify_all();
  };
  cfg.log = [](std::string_view) {};
  m_ = std::make_shared<Maintainer>(host_, std::move(cfg));
  host_.SetWarm(false);
  m_->Start();
  m_->Start();  // once
  m_->RequestFull();
  ASSERT_TRUE(AwaitPubs(1));
  host_.Mark("sessions");
  m_->Kick();
  ASSERT_TRUE(AwaitPubs(2));
  EXPECT_EQ(Lanes(), (std::vector<std::string>{"full", "ingestion"}));
  // Two threads stop the maintainer together. Both calls have to return, and the detach must be
  // the last thing the host sees.
  std::thread other([&] { m_->Stop(); });
  m_->Stop();
  other.join();
  std::vector<std::string> calls = host_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "attach"), 1);
  EXPECT_EQ(calls.back(), "detach");
}

TEST_F(MaintainerTest, TheLoopSurvivesAFailingDeadline) {
  Make();
  host_.SetWarm(false);
  // The loop asks for waiting interactive marks when it works out its deadline, so the throw
  // happens outside any wake and has to be caught by the loop itself.
  host_.waiting_fails = true;
  m_->Start();
  // Waits until the loop sleeps on the fake clock. Advancing before that could move time while
  // nobody was waiting for it.
  clock_.AwaitWaiters(1);
  m_->RequestFull();
  clock_.Advance(kSecond);
  ASSERT_TRUE(AwaitPubs(1));
  EXPECT_EQ(Lanes(), std::vector<std::string>{"full"});
  EXPECT_EQ(LogsWith("maintain: the loop failed (marks unreadable)"), 1);
  m_->Stop();
}

// Shutdown begins while a pass builds: the pass ends at its next unit, the
// loop ends without waiting for the rest, nothing is published, the marks
// are given back, and a read-your-writes wait is not told it caught up.
TEST_F(MaintainerTest, StopDuringAPassEndsItAtTheNextUnitAndPublishesNothing) {
  Make();
  Started();
  std::promise<void> in_pass;
  std::atomic<bool> saw_stop{false};
  host_.on_pass = [&](Time, const PassPlan& p) {
    // A promise can be set only once, and a second set_value would throw, so passes after the
    // first return here.
    if (saw_stop) return;
    in_pass.set_value();
    // Holds the pass until Stop has begun, as a long build would.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(p.stopping && p.stopping()) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    saw_stop = p.stopping && p.stopping();
  };
  host_.MarkInteractiveNow({"sessions"});
  m_->Start();
  m_->Wake();
  // Stop must not begin before the pass is running, or the test would only show a loop that never
  // started its work.
  in_pass.get_future().wait();
  m_->Stop();
  EXPECT_TRUE(saw_stop) << "the pass was asked whether to stop";
  EXPECT_TRUE(Pubs().empty());
  EXPECT_EQ(LogsWith("maintain: a build stopped at shutdown; nothing of it was kept"), 1);
  std::vector<std::string> calls = host_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "remark:sessions"), calls.end()) << Join(calls, ", ");
  // The marked change was never published, so a caller waiting for it must get false and not take
  // the stop for success.
  EXPECT_FALSE(m_->CatchUp(kSecond));
}

TEST_F(MaintainerTest, ADrainingLoopStartsNoWakeAndStops) {
  Make();
  host_.SetDraining(true);
  m_->RequestFull();
  m_->Start();
  m_->Stop();
  // The full build was requested before Start, yet a loop that begins while draining does not run
  // even that.
  EXPECT_EQ(m_->Wakes(), 0);
  EXPECT_TRUE(Pubs().empty());
}

}  // namespace
}  // namespace kesh::engine
