/*
 * Runs foldAnnouncedPRs on a real engine and checks which pull requests end up as refs on tasks.
 * Tests write announcements to the outputs store and tasks and attempts straight into work.db,
 * fold at a chosen time, then read task_refs back. A wrapper around the work store sits in the
 * fold's store hook and logs the ledger questions and record tries. That log is how a test tells
 * an announcement already decided from one that would be asked about again.
 */
#include "topics/outputs/announced_fold.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/testing/kept_work.h"
#include "engine/testing/tree_home.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "store/db.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/scan.h"
#include "work/core/stamp.h"
#include "work/store.h"

namespace kesh::topics::outputs {
namespace {

namespace out = kesh::outputs;

// The engine's work.db, counting the ledger's questions and able to fail
// the recording.
class CountingLedgerStore : public FoldStore, public kesh::work::RefLedger {
 public:
  // The SQLite store is borrowed from the engine, which must stay open while this wrapper is used.
  explicit CountingLedgerStore(kesh::work::SQLite& s) : s_(s) {}
  Result<std::map<std::string, std::vector<kesh::work::HeldAttempt>>> SessionAttempts(
      const Context& ctx, const std::vector<std::string>& sessions) override {
    return s_.core().SessionAttempts(ctx, sessions);
  }
  Status RecordTouched(const Context& ctx, std::string_view task, const std::vector<std::string>& paths,
                       const std::vector<kesh::work::Ref>& refs, std::string_view source, Time at) override {
    // Counted before the forced failure, so records holds tries and not successes.
    ++records;
    if (failRecord) return Fail(Error("disk full"));
    return s_.RecordTouched(ctx, task, paths, refs, source, at);
  }
  Result<std::vector<kesh::work::HandedOffBranch>> HandedOffBranches(const Context& ctx) override {
    return s_.HandedOffBranches(ctx);
  }
  // Returning this, and not the inner store's ledger, is what brings the fold's questions through
  // TaskAttemptedAt below, where asked logs them. With offers false the store has no ledger to
  // give.
  kesh::work::RefLedger* Ledger() override { return offers ? this : nullptr; }
  Result<bool> RecordRefState(const Context& ctx, std::string_view task, kesh::work::RefStateChange c) override {
    return s_.Capabilities().ref_ledger->RecordRefState(ctx, task, std::move(c));
  }
  Result<kesh::work::AttemptedTask> TaskAttemptedAt(const Context& ctx, std::string_view session, Time at,
                                              const kesh::work::Ref& ref) override {
    // Logged ahead of the query, so a question that fails counts too.
    asked.emplace_back(session);
    return s_.Capabilities().ref_ledger->TaskAttemptedAt(ctx, session, at, ref);
  }
  Result<std::vector<kesh::work::RefTask>> TasksByRef(const Context& ctx, const kesh::work::Ref& ref) override {
    return s_.Capabilities().ref_ledger->TasksByRef(ctx, ref);
  }
  bool offers = true;
  bool failRecord = false;
  int records = 0;
  std::vector<std::string> asked;

 private:
  kesh::work::SQLite& s_;
};

class AnnouncedFoldTest : public engine::TreeHomeTest {
 protected:
  void SetUp() override {
    TreeHomeTest::SetUp();
    engine::EngineOptions o;
    o.open_work = engine::KeepingWork(&work_);
    e_ = engine::Engine::New(Cfg(), std::move(o));
    // work_ is filled when the engine opens its work store, so both pointers are checked before
    // work_ is dereferenced below.
    ASSERT_NE(e_->Work(), nullptr);
    ASSERT_NE(work_, nullptr);
    store_ = std::make_shared<CountingLedgerStore>(*work_);
    ScanState& st = StateOf(*e_);
    std::lock_guard lock(st.mu);
    // The hook holds its own share of the wrapper. store_ goes away with this class, before the
    // engine in the base class does, and the hook must not be left with a dead pointer.
    auto s = store_;
    st.foldStore = [s] { return s; };
    st.say = [](std::string_view) {};
  }
  out::Store& Out() { return *engine::OutputsDb(e_->Outputs()); }
  void Exec(const std::string& sql) {
    auto c = work_->core().conn();
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE((*c)->Exec(sql)) << sql;
  }
  // Gives the first column of each row as text. It uses EXPECT with an early return because ASSERT
  // works only in functions returning void; a failed connection or statement marks the test failed
  // and yields an empty list.
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> out;
    auto c = work_->core().conn();
    EXPECT_TRUE(c);
    if (!c) return out;
    auto st = (*c)->PrepareUncached(sql);
    EXPECT_TRUE(st);
    if (!st) return out;
    for (;;) {
      auto r = st->Step();
      if (!r || !*r) break;
      out.push_back(st->Text(0));
    }
    return out;
  }
  // Inserts an active task and its first attempt, both dated from, with no end given for the
  // attempt. An announcement by that session after from therefore finds the task held.
  void Task(const std::string& id, const std::string& session, Time from) {
    const std::string at = kesh::work::stamp(from);
    Exec("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at) "
         "VALUES ('" + id + "', 't', 'builder', 'me', 'active', 'x', '" + at + "', '" + at + "')");
    Exec("INSERT INTO attempts (task_id, n, session, agent, started_at) VALUES ('" + id + "', 1, '" + session +
         "', 'builder', '" + at + "')");
  }
  // Either session or native may be empty, to imitate an announcement known by just one of them.
  // Rows are keyed by id, so a test needs a different id for each announcement it wants to keep.
  void Announce(const std::string& id, const std::string& url, const std::string& session, const std::string& native,
                Time at) {
    ASSERT_TRUE(Out().Update([&](out::State& s) {
      auto a = std::make_shared<out::Announced>();
      a->ID = id;
      a->Kind = "pull_request";
      a->Ref = url;
      a->Session = session;
      a->NativeSession = native;
      a->At = at;
      if (!s.Announced) s.Announced.emplace();
      (*s.Announced)[id] = a;
      s.Mark("announced", id);
    }));
  }
  // Flattens each ref to "kind repo id source". The ordering by id lets a test compare the whole
  // list exactly.
  std::vector<std::string> RefsOf(const std::string& task) {
    return Rows("SELECT kind || ' ' || repo || ' ' || id || ' ' || source FROM task_refs WHERE task_id = '" + task +
                "' ORDER BY id");
  }

  kesh::work::SQLite* work_ = nullptr;  // the engine's, once it opens it
  std::shared_ptr<CountingLedgerStore> store_;
};

// The horizon falls between the ages used here: "old" at 8 days is passed over, "new" at 6 and
// "again" at 5 are folded. The last two differ only in the letter case of the owner and repo, so
// they name one pull request and leave one ref.
TEST_F(AnnouncedFoldTest, FoldsInsideTheHorizonOntoTheOneTaskHeld) {
  const Time now = SystemClock().Now();
  Task("T-1", "ses_a", now - 10 * 24 * kHour);
  Announce("old", "https://github.com/acme/app/pull/1", "ses_a", "", now - 8 * 24 * kHour);
  Announce("new", "https://github.com/acme/app/pull/2", "ses_a", "", now - 6 * 24 * kHour);
  Announce("again", "https://github.com/Acme/App/pull/2", "ses_a", "", now - 5 * 24 * kHour);
  EXPECT_EQ(foldAnnouncedPRs(*e_, now), 1);
  EXPECT_EQ(RefsOf("T-1"), (std::vector<std::string>{"pull_request github.com/acme/app 2 session"}));
  // One question each for "new" and "again"; "old" never reached the ledger.
  EXPECT_EQ(store_->asked.size(), 2u);
  // Decided: nothing asked again.
  EXPECT_EQ(foldAnnouncedPRs(*e_, now + kMinute), 0);
  EXPECT_EQ(store_->asked.size(), 2u);
}

// With two tasks held by one session there is no single owner for the pull request, so nothing is
// recorded. That still counts as a decision: the second fold leaves the number of questions at
// one.
TEST_F(AnnouncedFoldTest, TwoTasksHeldRecordNothingAndAreNotAskedAgain) {
  const Time now = SystemClock().Now();
  Task("T-1", "ses_a", now - 2 * kHour);
  Task("T-2", "ses_a", now - 2 * kHour);
  Announce("a1", "https://github.com/acme/app/pull/3", "ses_a", "", now - kHour);
  EXPECT_EQ(foldAnnouncedPRs(*e_, now), 0);
  EXPECT_EQ(foldAnnouncedPRs(*e_, now), 0);
  EXPECT_EQ(store_->asked.size(), 1u);
  EXPECT_TRUE(RefsOf("T-1").empty());
  EXPECT_TRUE(RefsOf("T-2").empty());
}

TEST_F(AnnouncedFoldTest, ANativeOnlyAnnouncementIsFoldedThroughTheRegistrySession) {
  const Time now = SystemClock().Now();
  // The announcement below carries only "thread-9". This registry row is the one link from that
  // native id to ses_n, the session named on the attempt.
  ASSERT_TRUE(e_->Reg()->Model().Update([&](registry::State& s) {
    registry::Session ses;
    ses.ID = "ses_n";
    ses.Runtime = "codex";
    ses.NativeID = "thread-9";
    s.Touch(ses.ID);
    s.PutSession(ses);
  }));
  Task("T-1", "ses_n", now - 2 * kHour);
  Announce("a1", "https://github.com/acme/app/pull/4", "", "thread-9", now - kHour);
  EXPECT_EQ(foldAnnouncedPRs(*e_, now), 1);
  EXPECT_EQ(RefsOf("T-1"), (std::vector<std::string>{"pull_request github.com/acme/app 4 session"}));
}

// Covers the two ways an announcement stays undecided: a link that is no pull request is skipped
// without a question, and a pull request whose recording failed must come up again in the next
// fold.
TEST_F(AnnouncedFoldTest, AnIssueLinkIsPassedOverUndecidedAndAFailedRecordIsRetried) {
  const Time now = SystemClock().Now();
  Task("T-1", "ses_a", now - 2 * kHour);
  Announce("issue", "https://github.com/acme/app/issues/5", "ses_a", "", now - kHour);
  EXPECT_EQ(foldAnnouncedPRs(*e_, now), 0);
  EXPECT_TRUE(store_->asked.empty());
  {
    announcedFold& af = annFoldOf(*e_);
    // The inner scope releases this lock before the folds further down run.
    std::lock_guard lock(af.mu);
    EXPECT_FALSE(af.decided.contains("issue"));
  }
  Announce("pr", "https://github.com/acme/app/pull/6", "ses_a", "", now - kHour);
  store_->failRecord = true;
  EXPECT_EQ(foldAnnouncedPRs(*e_, now), 0);
  store_->failRecord = false;
  EXPECT_EQ(foldAnnouncedPRs(*e_, now), 1);
  // One failed try and one that succeeded.
  EXPECT_EQ(store_->records, 2);
  EXPECT_EQ(RefsOf("T-1"), (std::vector<std::string>{"pull_request github.com/acme/app 6 session"}));
}

// When the store offers no ledger the fold returns 0 without asking anything, even though T-1
// would otherwise match.
TEST_F(AnnouncedFoldTest, NoLedgerNoFold) {
  const Time now = SystemClock().Now();
  Task("T-1", "ses_a", now - 2 * kHour);
  Announce("a1", "https://github.com/acme/app/pull/3", "ses_a", "", now - kHour);
  store_->offers = false;
  EXPECT_EQ(foldAnnouncedPRs(*e_, now), 0);
  EXPECT_TRUE(store_->asked.empty());
}

}  // namespace
}  // namespace kesh::topics::outputs
