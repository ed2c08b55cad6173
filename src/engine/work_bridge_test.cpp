/*
 * Exercises the work bridge by itself against fake stores, with no registry or outputs store
 * behind it. Each test opens a bridge through the fixture, whose opener hands over a store or an
 * error and captures the callbacks the bridge offers the store. The tests then drive the bridge's
 * calls in order and check what it keeps: the store handle, the work error with its generation,
 * and the log lines. Much of this state carries from one call to the next, so the order of steps
 * within a test matters.
 */
#include "engine/work_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "engine/testing/fake_work.h"
#include "registry/model.h"
#include "work/core/detail.h"
#include "work/core/requests.h"
#include "workbridge/store_bridge.h"

namespace kesh::engine {
namespace {

// A work store whose hold judge answers as told and counts its passes.
class JudgedWork : public FakeWork, public HoldJudge {
 public:
  // Empty makes a pass succeed. The test changes it between passes through a raw pointer, after
  // the bridge has taken over the store.
  std::optional<Error> judge_fail;
  std::atomic<int> passes{0};

  // The bridge takes the capabilities once, at OpenWork, and keeps the pointers. Pointing the
  // judge at the store itself keeps it valid for as long as the store lives.
  WorkCapabilities Capabilities() override {
    WorkCapabilities c = FakeWork::Capabilities();
    c.hold_judge = this;
    return c;
  }
  work::JudgeResult JudgeHolds(const Context&, Time, Duration) override {
    // Counted before the answer is built, so a failing pass counts like a good one.
    ++passes;
    return work::JudgeResult{.Ended = {}, .Err = judge_fail};
  }
};

// The bridge alone: its own main mutex and life, an opener that hands it a
// fake store (or a failure), and the engine's lookups as recorders.
class WorkBridgePartTest : public ::testing::Test {
 protected:
  // May be called again within a test: the new bridge is built first, then the assignment destroys
  // the old one with its store. A null store with an error plays a failed open.
  void Open(std::unique_ptr<WorkHandle> store, std::optional<Error> open_err = std::nullopt) {
    bridge_ = std::make_unique<EngineWorkBridge>(EngineWorkBridge::Needs{
        .mu = &mu_,
        .life = &life_,
        .clock = &SystemClock(),
        .cfg = &cfg_,
        .open_work =
            [&, store = std::make_shared<std::unique_ptr<WorkHandle>>(std::move(store)),
             open_err](const config::Config&, const WorkHooks& hooks) {
              // These callbacks are bound to the bridge being opened, so they may be called only
              // while that bridge lives; the next Open replaces them.
              hooks_ = hooks;
              // The opener sits in a std::function, which must be copyable, so the move-only store
              // is captured through a shared pointer. Moving it out leaves null behind, so one
              // opener can hand its store over only once.
              return WorkOpened{std::move(*store), open_err};
            },
        .who =
            [] {
              return identity::Identity{
                  .Display = "Ada", .Login = "", .Email = "", .Provenance = "git config"};
            },
        .note_write_locked =
            [this](std::string err) {
              // Runs inside the bridge's call, while the bridge should hold the mutex; locking it
              // here would deadlock, so the state is probed instead.
              noted_.push_back(err);
              noted_under_mu_ = HeldElsewhere();
            },
    });
    bridge_->OpenWork();
  }
  // Whether another thread finds the main mutex held.
  bool HeldElsewhere() {
    // A thread that owns a plain mutex may not try it again, so the probe needs its own thread.
    // The join makes its result readable here, and a lock it did get is given back at once.
    bool got = false;
    std::thread([&] {
      got = mu_.Native().try_lock();
      if (got) mu_.Native().unlock();
    }).join();
    return !got;
  }
  uint64_t Gen() {
    // ErrGenLocked asserts that the mutex is held, so call Gen only without holding it.
    MutexLock lock(mu_);
    return bridge_->ErrGenLocked();
  }

  // The mutex, life and config are declared before the bridge and so destroyed after it, because
  // the bridge borrows pointers to all three.
  Mutex mu_;
  ContextAndCancel life_ = WithCancel(Context::Background());
  config::Config cfg_;
  std::unique_ptr<EngineWorkBridge> bridge_;
  WorkHooks hooks_;
  std::vector<std::string> noted_;
  bool noted_under_mu_ = false;
};

TEST_F(WorkBridgePartTest, OpenWorkKeepsTheStoreItsCapabilitiesAndTheOpenersError) {
  Open(std::make_unique<FakeWork>());
  EXPECT_TRUE(bridge_->HasWork());
  EXPECT_NE(bridge_->Work(), nullptr);
  EXPECT_NE(bridge_->Capabilities().board, nullptr);
  EXPECT_EQ(bridge_->WorkChangeMark(), 42);
  EXPECT_FALSE(bridge_->WorkErr().has_value());
  // The callbacks the opener is handed answer through the part itself.
  ASSERT_TRUE(hooks_.SessionVerdicts);
  // Nothing has called RememberEnds yet, so there is no look to judge by. The id still gets an
  // entry, with the reason as its proof.
  auto verdicts = hooks_.SessionVerdicts({"ses_1"});
  EXPECT_EQ(verdicts["ses_1"].State, "no_verdict");
  EXPECT_EQ(verdicts["ses_1"].Proof, "before the first look at the sessions");
  ASSERT_TRUE(hooks_.Sponsor);
  EXPECT_EQ(hooks_.Sponsor(), (std::pair<std::string, std::string>{"Ada", "git config"}));

  // The failed open leaves no store and no capabilities, yet its error is kept for readers.
  Open(nullptr, Error(Code::kUnavailable, "work.db: locked"));
  EXPECT_FALSE(bridge_->HasWork());
  EXPECT_EQ(bridge_->Work(), nullptr);
  EXPECT_EQ(bridge_->Capabilities().board, nullptr);
  EXPECT_EQ(bridge_->WorkChangeMark(), -1);
  ASSERT_TRUE(bridge_->WorkErr().has_value());
  EXPECT_EQ(bridge_->WorkErr()->text(), "work.db: locked");
}

// The hold judge's verdicts on the kept error, step by step: a failure is
// kept and bumps the generation, a deadline leaves both, success clears;
// a clear for an unreachable store holds only for the generation it read.
TEST_F(WorkBridgePartTest, TheKeptWorkErrorFollowsTheJudgesLooks) {
  Open(std::make_unique<FakeWork>());
  struct Step {
    const char* name;
    std::optional<Status> look;        // the judge's look, if one
    std::optional<uint64_t> clear_at;  // then ClearUnreachableLocked, if asked
    std::optional<std::string> kept;
    uint64_t gen;
  };
  const Error unreachable = Error(work::kErrUnreachable);
  const std::string u = unreachable.text();
  // The steps share one bridge, so each starts from the error and generation the last one left.
  // The first failure moves the generation from 0 to 1. A clear carrying 0 comes from a read begun
  // before that failure, which proves nothing about it; a clear carrying 1 matches and drops the
  // error but leaves the generation at 1, and "x" then moves it to 2.
  const std::vector<Step> steps = {
      {"unreachable is kept", Fail(unreachable), std::nullopt, u, 1},
      {"a deadline leaves it", Fail(Error(kErrDeadlineExceeded)), std::nullopt, u, 1},
      {"a deadline code leaves it", Fail(Error(Code::kDeadlineExceeded, "slow")), std::nullopt, u, 1},
      {"a clear from a read before it leaves it", std::nullopt, 0, u, 1},
      {"a clear from a read at its generation", std::nullopt, 1, std::nullopt, 1},
      {"another failure is kept", Fail(Error(Code::kInternal, "x")), std::nullopt, "x", 2},
      {"only unreachable is cleared", std::nullopt, 2, "x", 2},
      {"a good look clears it", Status{}, std::nullopt, std::nullopt, 2},
  };
  for (const Step& s : steps) {
    if (s.look) bridge_->JudgeHolds(*s.look);
    if (s.clear_at) {
      // Held only for the clear: WorkErr and Gen below take the same mutex themselves.
      MutexLock lock(mu_);
      bridge_->ClearUnreachableLocked(*s.clear_at);
    }
    std::optional<Error> got = bridge_->WorkErr();
    EXPECT_EQ(got ? std::optional<std::string>(got->text()) : std::nullopt, s.kept) << s.name;
    EXPECT_EQ(Gen(), s.gen) << s.name;
  }
}

TEST_F(WorkBridgePartTest, AJudgePassLogsAndKeepsItsFailureAndStopJudgeEndsThePasses) {
  auto store = std::make_unique<JudgedWork>();
  JudgedWork* judged = store.get();
  judged->judge_fail = Error(Code::kInternal, "tasks table is locked");
  Open(std::move(store));
  std::vector<std::string> lines;
  bridge_->SetLog([&](std::string_view line) { lines.emplace_back(line); });

  bridge_->JudgeHolds(SystemClock().Now());
  EXPECT_EQ(judged->passes.load(), 0) << "no pass before the first look at the sessions";

  // An empty state and empty inputs are enough, since what lets the judge run is that a look was
  // remembered, not what it contains.
  bridge_->RememberEnds(std::make_shared<registry::State>(), registry::Inputs{});
  bridge_->JudgeHolds(SystemClock().Now());
  EXPECT_EQ(judged->passes.load(), 1);
  // The log line wraps the failure in a sentence and ends in a newline, while the kept error below
  // holds the bare text.
  EXPECT_EQ(lines, std::vector<std::string>{
                       "kesh: the hold judge's pass did not finish: tasks table is locked\n"});
  ASSERT_TRUE(bridge_->WorkErr().has_value());
  EXPECT_EQ(bridge_->WorkErr()->text(), "tasks table is locked");
  EXPECT_EQ(Gen(), 1u);

  judged->judge_fail.reset();
  bridge_->JudgeHolds(SystemClock().Now());
  EXPECT_FALSE(bridge_->WorkErr().has_value()) << "a good pass clears the kept error";

  bridge_->stopJudge();
  EXPECT_TRUE(life_.ctx.IsDone()) << "stopping the judge cancels the life it was handed";
  bridge_->JudgeHolds(SystemClock().Now());
  // The two passes are the failed one and the good one; the calls before the first look and after
  // the stop never reached the store.
  EXPECT_EQ(judged->passes.load(), 2) << "no pass once stopped";
}

TEST_F(WorkBridgePartTest, ARegistryWriteFailureIsNotedUnderTheMainMutexAndTheLogFallsBack) {
  Open(nullptr);
  bridge_->NoteRegistryWrite(Ok());
  EXPECT_TRUE(noted_.empty());
  bridge_->NoteRegistryWrite(Fail(Error(Code::kInternal, "disk full")));
  EXPECT_EQ(noted_, std::vector<std::string>{"disk full"});
  EXPECT_TRUE(noted_under_mu_);
  // Without a registry there is nothing to mark.
  EXPECT_TRUE(bridge_->MarkOurs({"ses_1"}));

  std::vector<std::string> lines;
  bridge_->SetLog([&](std::string_view line) { lines.emplace_back(line); });
  // The second argument is a prefix for standard error only, so with a log set it must not appear
  // in the line.
  bridge_->WorkLog("rules: offered\n", "kesh: ");
  EXPECT_EQ(lines, std::vector<std::string>{"rules: offered\n"}) << "the log takes the line as given";
}

}  // namespace
}  // namespace kesh::engine
