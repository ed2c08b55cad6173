#include "engine/assembly/inputs_part.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "engine/assembly/build_inputs.h"
#include "engine/feature_state.h"
#include "engine/testing/fake_work.h"
#include "upkeep/upkeep.h"
#include "wire/build_timing.h"
#include "work/board/snapshot.h"

namespace kesh::engine {
namespace {

// The inputs part alone: its own main mutex, a fake work store, and the
// engine's operations as recorders.
class InputsPartTest : public ::testing::Test {
 protected:
  void Open(std::unique_ptr<FakeWork> work) {
    if (work) {
      fake_ = work.get();
      caps_ = work->Capabilities();
    }
    work_ = std::move(work);
    part_.Open(EngineInputs::Needs{
        .mu = &mu_,
        .cfg = &cfg_,
        .states = &states_,
        .upkeep = &upkeep_,
        .work_locked = [this] { return work_.get(); },
        .caps_locked = [this] { return caps_; },
        .err_gen_locked = [this] { return err_gen_; },
        .addressed = &addressed_,
        .work_read_wait = [this] { return wait_; },
        .credit_scopes =
            [](const registry::State*) { return std::map<std::string, std::string>{{"/w", "acme"}}; },
        .gather_features = [this](BuildInputs& in) { scopes_seen_ = in.credit_scopes; },
        .status_inputs_locked = [](Time, const registry::State&) { return registry::Inputs{}; },
        .rules = [](Time) { return std::shared_ptr<const RulesView>(); },
        .remember_ends = [this](std::shared_ptr<const registry::State>,
                                const registry::Inputs&) { ++remembered_; },
        .mirror_inputs = [this](work::IssueMirror*, int64_t seq) {
          mirror_seq_ = seq;
          return issuesync::NoMirrorInputs();
        },
    });
  }
  // Whether another thread finds the main mutex held.
  bool HeldElsewhere() {
    bool got = false;
    std::thread([&] {
      got = mu_.try_lock();
      if (got) mu_.unlock();
    }).join();
    return !got;
  }
  BuildInputs Gather() {
    wire::BuildTiming timing;
    Lap lap(SystemClock());
    return part_.Gather(SystemClock().Now(), timing, lap);
  }

  Mutex mu_;
  config::Config cfg_;
  FeatureStates states_;
  upkeep::UpkeepTally upkeep_{nullptr, false, kHour};
  std::unique_ptr<WorkHandle> work_;
  FakeWork* fake_ = nullptr;
  WorkCapabilities caps_;
  std::vector<std::string> addressed_;
  uint64_t err_gen_ = 0;
  Duration wait_{0};
  std::map<std::string, std::string> scopes_seen_;
  int remembered_ = 0;
  int64_t mirror_seq_ = -2;
  EngineInputs part_;
};

// The gathering waits for the main mutex only for the short store read:
// the pause before the wait runs without it, the store read under it.
TEST_F(InputsPartTest, OnlyTheStoreReadHoldsTheMainMutex) {
  Open(std::make_unique<FakeWork>());
  std::vector<std::pair<std::string, bool>> seen;
  part_.SetPauses([&] { seen.emplace_back("before the lock wait", HeldElsewhere()); },
                  [&] { seen.emplace_back("during the store read", HeldElsewhere()); }, {});
  (void)Gather();
  const std::vector<std::pair<std::string, bool>> want = {{"before the lock wait", false},
                                                          {"during the store read", true}};
  EXPECT_EQ(seen, want);
  EXPECT_FALSE(HeldElsewhere());
}

// Without a work store there is no work read, and nothing it decides on is
// kept; the features still gather over the credit scopes.
TEST_F(InputsPartTest, WithoutAWorkStoreNothingOfTheWorkIsRead) {
  Open(nullptr);
  BuildInputs in = Gather();
  EXPECT_FALSE(in.work);
  EXPECT_EQ(remembered_, 0);
  EXPECT_EQ(mirror_seq_, -2);
  EXPECT_EQ(in.credit_scopes, (std::map<std::string, std::string>{{"/w", "acme"}}));
  EXPECT_EQ(scopes_seen_, in.credit_scopes);
}

// A board read that answers gives the board's repositories; one that fails
// keeps the engine's last list with its error and generation, read under
// the lock.
TEST_F(InputsPartTest, AFailedBoardReadKeepsTheEnginesLastRepositories) {
  struct Case {
    std::string name;
    bool fail;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"the board answers", false, {"github.com/acme/new"}},
      {"the board read fails", true, {"github.com/acme/old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto work = std::make_unique<FakeWork>();
    auto topic = std::make_shared<work::WorkTopic>();
    work::AgentWork ag;
    ag.Repository = "github.com/acme/new";
    topic->Agents = {ag};
    work->topic.store = topic;
    if (c.fail) work->fail = Error(Code::kFailedPrecondition, "the board is away");
    remembered_ = 0;
    addressed_ = {"github.com/acme/old"};
    err_gen_ = 7;
    Open(std::move(work));
    BuildInputs in = Gather();
    ASSERT_TRUE(in.work);
    EXPECT_EQ(in.work->addressed, c.want);
    EXPECT_EQ(in.work->err.has_value(), c.fail);
    EXPECT_EQ(in.work->err_gen, 7u);
    EXPECT_EQ(in.seqs.Work, 42);
    EXPECT_EQ(mirror_seq_, 42);
    EXPECT_EQ(remembered_, 1);
  }
}

}  // namespace
}  // namespace kesh::engine
