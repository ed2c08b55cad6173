/*
 * Checks how the engine keeps, finds, lists, expires and prunes command receipts across
 * registry.db, outputs.db and work.db. The fixture builds a real engine on a temporary state
 * folder with a fake clock, and can replace the outputs and work stores with fakes whose receipts
 * and errors the test sets. Lookups go through the engine's Receipts(), which asks the stores and
 * then judges each receipt's age against the clock. Failures of a store show up either as the
 * call's error or as a log line, so the tests compare both.
 */
#include "engine/receipts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "base/log.h"
#include "engine/engine.h"
#include "daemon/testing/engine_features.h"
#include "registry/store.h"
#include "tail/tail.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::engine {
namespace {

using kesh::testing::FakeClock;
using kesh::testing::TempDir;

config::Config ReceiptsConfig(const std::string& dir) {
  config::Config c;
  c.StateDir = dir;
  c.Index = dir + "/index.gob";
  c.Prices = dir + "/prices.toml";
  return c;
}

// The verb, client and request hash are fixed, so receipts differ by id, time and result. The
// result text tells which copy or which store answered.
journal::Receipt Kept(std::string id, std::string result, Time at) {
  journal::Receipt r;
  r.command_id = std::move(id);
  r.client_id = "app";
  r.verb = "pin";
  r.request_hash = "h1";
  r.outcome = std::string(journal::kOutcomeApplied);
  r.at = at;
  r.result = std::move(result);
  return r;
}

// A store whose receipts answer as the test sets them.
class FakeReceipts : public ReceiptStore, public OutputsReceipts {
 public:
  // While set, lookups, listings and prunes on this fake all answer with this error; reset it to
  // let the fake answer again.
  std::optional<Error> fail;
  std::vector<journal::Receipt> held;
  std::atomic<int> prunes{0};

  // One fake stands in for both the outputs and the work store, so it implements both overload
  // sets. The forms with a Context drop it and forward, which keeps the behaviour in one place.
  Result<journal::PruneCounts> PruneReceipts(const Context&, Time now) override { return PruneReceipts(now); }
  Result<std::optional<journal::Receipt>> Receipt(const Context&, std::string_view id) override {
    return Receipt(id);
  }
  Result<std::vector<journal::Receipt>> Receipts(const Context&, const std::vector<std::string>& ids) override {
    return Receipts(ids);
  }
  Result<journal::PruneCounts> PruneReceipts(Time) override {
    // Counted before the error check, so a prune that fails still counts as an attempt.
    prunes.fetch_add(1);
    if (fail) return Fail(*fail);
    // Fixed counts, whatever is held; they surface in the log as "2 expired, 0 deleted".
    return journal::PruneCounts{2, 0};
  }
  Result<std::optional<journal::Receipt>> Receipt(std::string_view id) override {
    if (fail) return Fail(*fail);
    for (const journal::Receipt& r : held)
      if (r.command_id == id) return std::optional<journal::Receipt>(r);
    return std::optional<journal::Receipt>{};
  }
  // Ignores the requested ids and answers with everything held, so a listing test must hold just
  // the receipts it asks for.
  Result<std::vector<journal::Receipt>> Receipts(const std::vector<std::string>&) override {
    if (fail) return Fail(*fail);
    return held;
  }
};

class FakeOutputsStore : public OutputsHandle {
 public:
  explicit FakeOutputsStore(FakeReceipts* r) : r_(r) {}
  Result<std::unique_ptr<tail::Tail>> OpenJournalTail() override { return Fail(Error(tail::kErrNoFile)); }
  Status Close() override { return Ok(); }
  OutputsReceipts* Receipts() override { return r_; }

 private:
  // Not owned: it points into the fixture, which outlives the engine that each test creates
  // locally.
  FakeReceipts* r_;
};

class FakeWorkStore : public WorkHandle {
 public:
  explicit FakeWorkStore(FakeReceipts* r) : r_(r) {}
  WorkCapabilities Capabilities() override { return {.receipts = r_}; }

 private:
  FakeReceipts* r_;
};

// A registry of another kind: the engine then has no registry to keep
// receipts in.
class OtherRegistry : public RegistryHandle {
 public:
  // Answers that there is no journal file, so this registry has no tail to offer.
  Result<std::unique_ptr<tail::Tail>> OpenJournalTail() override { return Fail(Error(tail::kErrNoFile)); }
  Status Close() override { return Ok(); }
  void SetScopeOf(std::function<std::string(const std::string&)>) override {}
};

class Receipts : public ::testing::Test {
 protected:
  Receipts() : state_(dir_.Sub("state")) {}

  std::unique_ptr<Engine> New(EngineOptions o = {}) {
    o.clock = &clock_;
    o.notice = [](std::string_view) {};
    return Engine::New(ReceiptsConfig(state_), WithFeatures(std::move(o)));
  }
  // A false flag leaves that opener unset, so the engine falls back to what its features supply
  // for that store, not to having none.
  EngineOptions WithStores(bool outputs, bool work) {
    EngineOptions o;
    if (outputs) o.open_outputs = [this](const config::Config&) { return std::make_unique<FakeOutputsStore>(&outputs_); };
    if (work) o.open_work = [this](const config::Config&, const WorkHooks&) { return WorkOpened{std::make_unique<FakeWorkStore>(&work_), {}}; };
    return o;
  }

  // Must stay before state_, whose initializer calls dir_.Sub.
  TempDir dir_;
  std::string state_;
  FakeClock clock_;
  FakeReceipts outputs_, work_;
};

TEST_F(Receipts, AKeptReceiptIsFoundThenExpiresThenIsPruned) {
  LogCapture log;
  auto e = New();
  const Time kept_at = clock_.Now();
  ASSERT_TRUE(e->Receipts().KeepReceipt(Kept("c1", "first", kept_at)));
  // A second receipt under the same command id is accepted without error but does not replace the
  // first: the lookup below still answers "first".
  ASSERT_TRUE(e->Receipts().KeepReceipt(Kept("c1", "second", kept_at)));
  auto found = e->Receipts().ReceiptFor("pin", "c1");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->result, "first");
  EXPECT_FALSE((*found)->expired);
  auto none = e->Receipts().ReceiptFor("pin", "c2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Eight days is past the age at which a result is kept. The lookup reports the receipt as
  // expired with an empty result although no prune has run yet.
  clock_.Advance(8 * 24 * kHour);
  found = e->Receipts().ReceiptFor("pin", "c1");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_TRUE((*found)->expired);
  EXPECT_EQ((*found)->result, "");
  auto listed = e->Receipts().CommandReceipts({"c1", "c2"});
  ASSERT_TRUE(listed);
  // An id without a receipt is left out of the listing; c2 leaves no empty entry.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].expired);

  // At 91 days the prune deletes the row outright, so it counts as 1 deleted and not also as
  // expired. The prune goes by the time passed in, since the fake clock still stands at day 8.
  e->Receipts().PruneReceipts(kept_at + 91 * 24 * kHour);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"receipts: registry.db: 0 expired, 1 deleted"});
  clock_.Set(kept_at + 91 * 24 * kHour);
  none = e->Receipts().ReceiptFor("pin", "c1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  log.Clear();
  e->Receipts().PruneReceipts(kept_at + 92 * 24 * kHour);
  // A prune that changes nothing logs nothing.
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_TRUE(e->Close());
}

TEST_F(Receipts, AnUnreadableRegistryFailsTheLookup) {
  ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  // A folder where the database file belongs makes the store impossible to open, without relying
  // on file permissions.
  ASSERT_EQ(::mkdir((state_ + "/registry.db").c_str(), 0700), 0);
  // outputs.db and work.db keep receipts too: the listing fails only when
  // no store at all can be read.
  ASSERT_EQ(::mkdir((state_ + "/outputs.db").c_str(), 0700), 0);
  EngineOptions o;
  o.open_work = [](const config::Config&, const WorkHooks&) { return WorkOpened{}; };
  auto e = New(std::move(o));
  auto got = e->Receipts().ReceiptFor("pin", "c1");
  ASSERT_FALSE(got);
  // A lookup puts "reading its receipt: " before the store's name; the listing below starts
  // directly with the name.
  EXPECT_TRUE(got.error().text().starts_with("reading its receipt: registry.db: ")) << got.error().text();
  auto listed = e->Receipts().CommandReceipts({"c1"});
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().text().starts_with("registry.db: ")) << listed.error().text();
}

// Each verb has one store that holds its receipts. An error there fails the lookup, since "not
// found" could be wrong; an error in another store is just logged and the answer is an empty
// optional.
TEST_F(Receipts, OnlyTheVerbsOwnStoreFailsALookup) {
  struct Case {
    const char* verb;
    bool outputs_fail;
    bool work_fail;
    std::string error;  // "" for none
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"work_fold_dismiss", false, true, "reading its receipt: work.db: work: locked", ""},
      {"pin", false, true, "",
       "receipts: work.db could not be read (it holds no pin receipt): work: locked"},
      {"review_output", true, false, "reading its receipt: outputs.db: outputs: gone", ""},
      {"work_fold_dismiss", true, false, "",
       "receipts: outputs.db could not be read (it holds no work_fold_dismiss receipt): outputs: "
       "gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    LogCapture log;
    // The fakes belong to the fixture and are shared by all cases, so an error from the previous
    // case must be cleared first.
    outputs_.fail.reset();
    work_.fail.reset();
    if (c.outputs_fail) outputs_.fail = Error(Code::kIoError, "outputs: gone");
    if (c.work_fail) work_.fail = Error(Code::kUnavailable, "work: locked");
    auto e = New(WithStores(true, true));
    auto got = e->Receipts().ReceiptFor(c.verb, "c9");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
    EXPECT_EQ(log.Messages(), c.logged.empty() ? std::vector<std::string>{}
                                               : std::vector<std::string>{c.logged});
    EXPECT_TRUE(e->Close());
  }
}

TEST_F(Receipts, LookupsSearchEveryStoreInOrder) {
  const Time now = clock_.Now();
  // The fake hands back the full text, yet the lookup expects an empty result: at eight days old
  // the engine blanks it, whichever store it came from.
  outputs_.held = {Kept("o1", "from outputs", now - 8 * 24 * kHour)};
  // r1 is held here and in the registry; the registry is searched first, so its copy wins.
  work_.held = {Kept("w1", "from work", now), Kept("r1", "work's copy", now)};
  auto e = New(WithStores(true, true));
  ASSERT_TRUE(e->Receipts().KeepReceipt(Kept("r1", "from the registry", now)));
  for (auto [id, want] : std::vector<std::pair<std::string, std::string>>{
           {"r1", "from the registry"}, {"o1", ""}, {"w1", "from work"}}) {
    SCOPED_TRACE(id);
    auto got = e->Receipts().ReceiptFor("pin", id);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->result, want);
  }

  LogCapture log;
  work_.fail = Error(Code::kUnavailable, "work: locked");
  auto listed = e->Receipts().CommandReceipts({"r1", "o1", "w1"});
  ASSERT_TRUE(listed) << listed.error().text();
  // w1 is missing because work.db failed. A listing succeeds with what the readable stores hold
  // and logs the one it could not read.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].command_id, "r1");
  EXPECT_EQ((*listed)[1].command_id, "o1");
  EXPECT_TRUE((*listed)[1].expired);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"receipts: reading work.db: work: locked"});

  log.Clear();
  e->Receipts().PruneReceipts(now);
  // The registry has nothing old enough to prune and stays silent, and the failure in work.db does
  // not hide the counts of outputs.db.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"receipts: outputs.db: 2 expired, 0 deleted",
                                                      "receipts: pruning work.db: work: locked"}));
  EXPECT_TRUE(e->Close());
}

TEST_F(Receipts, WithoutARegistryNoReceiptsAreKept) {
  EngineOptions o = WithStores(false, true);
  o.open_registry = [](const config::Config&) { return std::make_unique<OtherRegistry>(); };
  auto e = New(std::move(o));
  auto got = e->Receipts().ReceiptFor("pin", "c1");
  // The work store could answer, but without a registry the lookup, the listing and the keeping
  // are all refused.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "this daemon keeps no command receipts");
  auto listed = e->Receipts().CommandReceipts({"c1"});
  ASSERT_FALSE(listed);
  EXPECT_TRUE(Is(listed.error(), kErrKeepsNoReceipts));
  Status kept = e->Receipts().KeepReceipt(Kept("c1", "x", clock_.Now()));
  ASSERT_FALSE(kept);
  EXPECT_TRUE(Is(kept.error(), kErrKeepsNoReceipts));
  e->Receipts().PruneReceipts(clock_.Now());
  // Pruning does not depend on the registry: the work store is still pruned, once.
  EXPECT_EQ(work_.prunes.load(), 1);
  EXPECT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh::engine
