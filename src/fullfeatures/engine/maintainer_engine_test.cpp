// The maintainer over a real engine: a temp state folder with a real
// registry.db written beside the engine, a recording Publish, and a fake
// clock that the tests step.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <stdexcept>

#include "engine/engine.h"
#include "engine/maintain/maintainer.h"
#include "engine/stores.h"
#include "engine/tables.h"
#include "engine/family_needs.h"
#include "fullfeatures/testing/outputs_marks.h"
#include "daemon/testing/engine_features.h"
#include "registry/testing/book_fixture.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "config/testing/state_config.h"

namespace kesh::engine {
namespace {

using namespace registry::bookfix;

config::Config MaintainerEngineConfigIn(const std::string& dir) { return kesh::testing::StateConfig(dir); }

struct Pub {
  std::string lane;
  bool full = false;
  std::vector<std::string> snap;
  std::vector<std::string> all;
};

std::vector<std::string> PresentTopics(const wire::Snapshot& s) {
  std::vector<std::string> out;
  for (const wire::TopicField& f : wire::TopicTable()) {
    if ((s.*f.member).present()) out.emplace_back(f.key);
  }
  return out;
}

class EngineMaintainerTest : public ::testing::Test {
 protected:
  EngineMaintainerTest() : clock_(kNow), writer_(registry::Registry::New(dir_.path())) {
    EngineOptions o;
    o.clock = &clock_;
    e_ = Engine::New(MaintainerEngineConfigIn(dir_.path()), WithFeatures(std::move(o)));
  }
  ~EngineMaintainerTest() override {
    if (m_) m_->Stop();
  }

  MaintainConfig Config() {
    MaintainConfig cfg;
    cfg.Publish = [this](const MaintainPublish& p) {
      std::lock_guard lock(mu_);
      pubs_.push_back(Pub{p.Lane, p.Full, PresentTopics(p.Snap), PresentTopics(p.All)});
      cv_.notify_all();
    };
    cfg.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    };
    return cfg;
  }
  // A stepped maintainer past its first full build.
  void Started() {
    m_ = e_->Maintain().StartStepped(Config());
    m_->RequestFull();
    ASSERT_TRUE(m_->Step().woke);
    ASSERT_EQ(Lanes(), std::vector<std::string>{"full"});
    Clear();
  }

  std::string Put(registry::Session s) {
    Result<std::string> id = registry::bookfix::PutThrough(*writer_, std::move(s));
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or("");
  }

  // A write whose marks are lost: the tail reads them and they are dropped,
  // and a second hand-over empties the paid set.
  void PutUnmarked(registry::Session s) {
    Put(std::move(s));
    e_->Tail().Pass();
    (void)e_->Journal().Take();
    (void)e_->Journal().Take();
  }

  std::vector<Pub> Pubs() {
    std::lock_guard lock(mu_);
    return pubs_;
  }
  std::vector<std::string> Lanes() {
    std::vector<std::string> out;
    for (const Pub& p : Pubs()) out.push_back(p.lane);
    return out;
  }
  int LogsWith(std::string_view needle) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const std::string& l : logs_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::string Logs() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& l : logs_) out += l + "\n";
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    pubs_.clear();
  }
  bool AwaitPubs(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pubs_.size() >= n; });
  }

  kesh::testing::TempDir dir_;
  kesh::testing::FakeClock clock_;
  std::unique_ptr<registry::Registry> writer_;
  std::unique_ptr<Engine> e_;
  std::shared_ptr<Maintainer> m_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Pub> pubs_;
  std::vector<std::string> logs_;
};

TEST_F(EngineMaintainerTest, RequestFullGivesOneFullPublication) {
  std::string a = Put(Live("a"));
  m_ = e_->Maintain().StartStepped(Config());
  EXPECT_FALSE(e_->Maintain().Warm());
  m_->RequestFull();
  ASSERT_TRUE(m_->Step().woke);
  std::vector<Pub> p = Pubs();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].lane, "full");
  EXPECT_TRUE(p[0].full);
  EXPECT_TRUE(Has(p[0].snap, "sessions"));
  EXPECT_EQ(p[0].snap, p[0].all);
  EXPECT_TRUE(e_->Maintain().Warm());
  EXPECT_EQ(m_->Fulls(), 1);
  EXPECT_FALSE(m_->Step().woke);
  EXPECT_EQ(Pubs().size(), 1u);
}

TEST_F(EngineMaintainerTest, ARegistryWriteIsPublishedInIngestion250msAfterTheKick) {
  Put(Live("a"));
  Started();
  Put(Live("b"));
  // The journal tail's cadence pass finds the row and kicks.
  ASSERT_GT(e_->Tail().Pass(), 0);
  Time kicked = clock_.Now();
  EXPECT_FALSE(m_->Settled());
  Maintainer::StepResult r = m_->Step();
  EXPECT_FALSE(r.woke);
  EXPECT_EQ(r.next, kicked + 250 * kMillisecond);
  clock_.Advance(249 * kMillisecond);
  EXPECT_FALSE(m_->Step().woke);
  clock_.Advance(kMillisecond);
  ASSERT_TRUE(m_->Step().woke);
  std::vector<Pub> p = Pubs();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p[0].lane, "ingestion");
  EXPECT_TRUE(Has(p[0].snap, "sessions"));
  EXPECT_TRUE(m_->Settled());
}

TEST_F(EngineMaintainerTest, MarkInteractiveSessionsPublishesInTheInteractiveLaneFirst) {
  Put(Live("a"));
  Started();
  Put(Live("b"));
  ASSERT_GT(e_->Tail().Pass(), 0);
  e_->Needs().MarkInteractive({"sessions"});
  // Due at once, not after the coalescing window.
  ASSERT_TRUE(m_->Step().woke);
  std::vector<Pub> p = Pubs();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p[0].lane, "interactive");
  EXPECT_TRUE(Has(p[0].all, "sessions"));
  // Sessions is built once in the wake: later lanes leave it out.
  for (size_t i = 1; i < p.size(); ++i) {
    SCOPED_TRACE(p[i].lane);
    EXPECT_FALSE(Has(p[i].all, "sessions"));
  }
}

TEST_F(EngineMaintainerTest, ReconcileFindsATopicChangedBehindTheMarks) {
  Put(Live("a"));
  Started();
  PutUnmarked(Live("b"));
  clock_.Advance(5 * kMinute);
  ASSERT_TRUE(m_->Step().woke);
  std::vector<Pub> p = Pubs();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p[0].lane, "reconcile");
  EXPECT_TRUE(Has(p[0].snap, "sessions"));
  // All holds the whole build; Snap only what was missed.
  EXPECT_GE(p[0].all.size(), p[0].snap.size());
  EXPECT_GE(m_->Missed(), 1);
  EXPECT_EQ(m_->ReconcileCount(), 1);
  ReconcileStatus st = m_->Reconciles();
  ASSERT_EQ(st.Found.size(), 1u);
  EXPECT_TRUE(Has(st.Found[0].Topics, "sessions"));
  EXPECT_EQ(LogsWith("reconcile topics="), 1);
  EXPECT_EQ(LogsWith("reconcile topics=sessions(#rows "), 1) << Logs();
}

// A reconciliation replaces the engine's record with its own build and
// publishes only what it found missed; the outputs builder holds its new
// topic before comparing it, and the first change after must still be sent.
TEST_F(EngineMaintainerTest, AChangeAfterAReconciliationIsPublished) {
  Started();
  clock_.Advance(5 * kMinute);
  ASSERT_TRUE(m_->Step().woke);
  ASSERT_EQ(m_->ReconcileCount(), 1);
  Clear();

  PutDetected(*e_, "after");
  ASSERT_GT(e_->Tail().Pass(), 0);
  clock_.Advance(250 * kMillisecond);
  ASSERT_TRUE(m_->Step().woke);
  std::vector<Pub> p = Pubs();
  bool rebuilt = false, sent = false;
  for (const Pub& pub : p) {
    rebuilt = rebuilt || Has(pub.all, "outputs");
    sent = sent || Has(pub.snap, "outputs");
  }
  EXPECT_TRUE(rebuilt) << Logs();
  EXPECT_TRUE(sent) << "the outputs moved by the write were rebuilt but not published";
}

TEST_F(EngineMaintainerTest, ABuilderFailingThreeWakesInARowLogsOnceAndBacksOff) {
  Started();
  size_t unit = Contract()->UnitOf("runtimes");
  std::string site = Contract()->SiteName(unit);
  Engine::PassSeams seams;
  bool fail = true;
  seams.units[unit] = [&](Time, const FastInputs&) -> std::vector<std::pair<std::string, wire::TopicValue>> {
    if (fail) throw std::runtime_error("builder broke");
    return {};
  };
  e_->Seams().SetPassSeamsForTesting(std::move(seams));
  e_->Marks().MarkTopics({"runtimes"});
  Time at{};
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    // Each failure kicks a new wake; while the unit backs off its topics
    // are deferred by the wakes in between.
    for (int guard = 0; guard < 50 && m_->SiteState(site).repeat < i; ++guard) {
      Maintainer::StepResult r = m_->Step();
      if (!r.woke) clock_.Set(r.next);
    }
    ASSERT_EQ(m_->SiteState(site).repeat, i);
    at = clock_.Now();
  }
  EXPECT_EQ(m_->SiteState(site).until, at + 2 * kSecond);
  EXPECT_EQ(LogsWith("maintain: " + site + " failed (builder broke)"), 1);
  EXPECT_TRUE(Pubs().empty());
  fail = false;
  for (int guard = 0; guard < 50 && m_->SiteState(site).repeat > 0; ++guard) {
    Maintainer::StepResult r = m_->Step();
    if (!r.woke) clock_.Set(r.next);
  }
  EXPECT_EQ(LogsWith("panicked 3 times in a row with \"" + site + ": builder broke\", and has stopped"),
            1);
}

TEST_F(EngineMaintainerTest, StartTwiceGivesOneMaintainerAndStopDetaches) {
  std::shared_ptr<Maintainer> m = e_->Maintain().Start(Config());
  MaintainConfig other = Config();
  other.Coalesce = kSecond;
  EXPECT_EQ(e_->Maintain().Start(std::move(other)), m);
  EXPECT_EQ(m->config().Coalesce, 250 * kMillisecond);
  m->RequestFull();
  ASSERT_TRUE(AwaitPubs(1));
  EXPECT_EQ(Lanes(), std::vector<std::string>{"full"});
  std::thread t([&] { m->Stop(); });
  m->Stop();
  t.join();
  EXPECT_EQ(e_->Maintain().Running(), nullptr);
  // The journal tail no longer kicks it.
  Put(Live("late"));
  ASSERT_GT(e_->Tail().Pass(), 0);
  EXPECT_TRUE(m->Settled());
  // A new one may start after.
  m_ = e_->Maintain().Start(Config());
  EXPECT_NE(m_, m);
}

// The daemon's road in real time: the journal tail's 100 ms cadence finds
// the write, kicks, and the wake follows the 250 ms window.
TEST_F(EngineMaintainerTest, LiveLoopPublishesARegistryWriteAfterTheWindow) {
  auto e = Engine::New(MaintainerEngineConfigIn(dir_.path()), WithFeatures());
  std::shared_ptr<Maintainer> m = e->Maintain().Start(Config());
  e->Tail().Start();
  m->RequestFull();
  ASSERT_TRUE(AwaitPubs(1));
  auto written = std::chrono::steady_clock::now();
  Put(Live("fresh"));
  ASSERT_TRUE(AwaitPubs(2));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  written)
                .count();
  std::vector<Pub> p = Pubs();
  EXPECT_EQ(p[1].lane, "ingestion");
  EXPECT_TRUE(Has(p[1].snap, "sessions"));
  // Not before the window; the upper bound only catches a lost kick.
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 5000);
  m->Stop();
  e->Tail().Stop();
}


// A wake takes its marks before it reads the stores: an outputs write that
// lands after its read is left marked and brings the next wake.
TEST_F(EngineMaintainerTest, AnOutputsWriteAfterAWakesReadBringsTheNextWake) {
  Started();
  PutDetected(*e_, "first");
  ASSERT_GT(e_->Tail().Pass(), 0);
  std::atomic<bool> wrote{false};
  e_->Seams().SetBuildPauses(
      [&] {
        if (wrote.exchange(true)) return;
        PutDetected(*e_, "late");
        EXPECT_GT(e_->Tail().Pass({"outputs"}), 0);
      },
      nullptr, nullptr);
  clock_.Advance(250 * kMillisecond);
  ASSERT_TRUE(m_->Step().woke);
  ASSERT_TRUE(wrote.load());
  EXPECT_FALSE(DetectedMarkOutstanding(*e_, "first"));
  EXPECT_TRUE(DetectedMarkOutstanding(*e_, "late"));
  EXPECT_FALSE(m_->Settled());

  e_->Seams().SetBuildPauses(nullptr, nullptr, nullptr);
  Clear();
  clock_.Advance(250 * kMillisecond);
  ASSERT_TRUE(m_->Step().woke);
  EXPECT_FALSE(DetectedMarkOutstanding(*e_, "late"));
  EXPECT_TRUE(m_->Settled());
}

TEST_F(EngineMaintainerTest, ClosingTheEngineStopsItsMaintainerFirst) {
  std::shared_ptr<Maintainer> m = e_->Maintain().Start(Config());
  m->RequestFull();
  ASSERT_TRUE(AwaitPubs(1));
  ASSERT_TRUE(e_->Close());
  EXPECT_EQ(e_->Maintain().Running(), nullptr);
  int64_t wakes = m->Wakes();
  m->Kick();
  m->RequestFull();
  e_.reset();
  EXPECT_EQ(m->Wakes(), wakes);
  m->Stop();
}

}  // namespace
}  // namespace kesh::engine

namespace kesh::engine {
namespace {

// The card as the last build left the health topic.
std::optional<wire::Card> ReconciliationCard(Engine& e) {
  std::shared_ptr<FastInputs> f = e.FastLocked();
  std::shared_ptr<const wire::Health> h = f ? f->Held<wire::Health>() : nullptr;
  if (!h) return std::nullopt;
  for (const wire::Card& x : h->cards)
    if (x.id == "reconciliation") return x;
  return std::nullopt;
}

TEST_F(EngineMaintainerTest, ReconciliationCardReadsTheFinds) {
  Put(Live("a"));
  Started();
  std::optional<wire::Card> c = ReconciliationCard(*e_);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->state, "ok");
  EXPECT_EQ(c->headline, "the 5-minute check found no unmarked change since the daemon started");

  // A change whose marks are lost: the reconciliation finds it, and the next
  // build's card says so.
  PutUnmarked(Live("b"));
  clock_.Advance(5 * kMinute);
  ASSERT_TRUE(m_->Step().woke);
  ASSERT_EQ(m_->Reconciles().Found.size(), 1u);
  m_->RequestFull();
  ASSERT_TRUE(m_->Step().woke);
  c = ReconciliationCard(*e_);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->state, "degraded");
  EXPECT_TRUE(c->headline.ends_with(" rebuilt by the 5-minute check in the last hour because a change went unmarked"))
      << c->headline;
  EXPECT_EQ(c->last_event_at, kNow + 5 * kMinute);

  // An hour after the find, and past the first hour of the daemon.
  clock_.Advance(kHour);
  m_->RequestFull();
  ASSERT_TRUE(m_->Step().woke);
  c = ReconciliationCard(*e_);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->state, "ok");
  EXPECT_EQ(c->headline, "the 5-minute check found no unmarked change in the last hour");
  ASSERT_TRUE(c->last_failure.has_value());
  EXPECT_EQ(c->last_failure->at, kNow + 5 * kMinute);
}

}  // namespace
}  // namespace kesh::engine
