// What moves the inputs key when the inputs are gathered from real stores:
// tasks filed, claimed, kept alive and completed through the work store's
// own writes on a work.db whose clock the test drives, sessions in
// registry.db, pull requests in outputs.db, the zone from TZ.
#include <gtest/gtest.h>

#include <time.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/path.h"
#include "base/time.h"
#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "outputs/state/records.h"
#include "outputs/store.h"
#include "registry/model.h"
#include "registry/store.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "topics/scratchpad/inputs.h"
#include "topics/scratchpad/keys.h"
#include "topics/scratchpad/testing/work_fixture.h"
#include "work/core/core.h"
#include "work/core/requests.h"
#include "work/store.h"
#include "topics/scratchpad/tables/tables.h"

namespace kesh::topics::scratchpad::store_keys_cases {
namespace {

const std::string kRepo = "remote:github.com/acme/kesh";
const std::string kPR = "https://github.com/acme/kesh/pull/7";
constexpr std::string_view kSession = "ses_builder";
// 12:00 in Berlin, a Thursday.
const Time kNow = FromCivil(2024, 3, 7, 11, 0, 0);

class StoreKeys : public ::testing::Test {
 protected:
  StoreKeys() : home_("HOME", home_dir_.path()), tz_("TZ", "Europe/Berlin") { tzset(); }

  void SetUp() override {
    clock_ = kNow - kDay;
    engine::EngineOptions o = scratchtest::WorkDBOptions(state_.path(), &clock_, &store_);
    e_ = engine::Engine::New(kesh::testing::StateConfig(state_.path()), std::move(o));
    ASSERT_TRUE(e_);
    ScratchpadState& st = scratchpadStateOf(*e_);
    const std::string dir = checkout_.path();
    dir_ = dir;
    st.resolveScratchpadSessionRepo = [dir](const std::string& folder) { return folder == dir ? kRepo : ""; };
    // A release and worktree list that read fine every time they are asked.
    st.scratchpadRelease = [](const Context&, const std::string&) -> Result<kesh::outputs::Release> {
      kesh::outputs::Release r;
      r.Tag = "v1.0";
      return r;
    };
    st.scratchpadWorktrees = [](const Context&,
                                const std::string&) -> Result<std::vector<kesh::outputs::WorktreeAge>> {
      return std::vector<kesh::outputs::WorktreeAge>{};
    };
    Session("ses_old", kNow - 71 * kHour);
    ASSERT_TRUE(ScratchpadTables(*e_->Reg()).PutScratchpadSetting(kRepo, "pr_headings", R"(["Follow-ups"])", kNow));
    // The store opens with the engine's first use of the board.
    (void)Key(kNow);
    ASSERT_NE(store_, nullptr);
  }

  void Session(std::string id, Time last) {
    registry::Session s;
    s.ID = std::move(id);
    s.NativeID = "native-" + s.ID;
    s.Runtime = "claude_code";
    s.BoundBy = "adhoc";
    s.Cwd = dir_;
    s.StartedAt = last - kHour;
    s.LastEventAt = last;
    Status st = e_->Reg()->Model().Update([&](registry::State& state) {
      state.Touch(s.ID);
      state.PutSession(s);
    });
    ASSERT_TRUE(st) << st.error().text();
  }

  std::string File(const std::string& title) {
    return scratchtest::FileTask(*store_, kRepo, std::string(kSession), title);
  }

  void PR(Time checked, bool listed) {
    auto* out = engine::OutputsDb(e_->Outputs());
    ASSERT_NE(out, nullptr);
    Status s = out->Update([&](kesh::outputs::State& st) {
      if (!st.PRs) st.PRs.emplace();
      auto pr = std::make_shared<kesh::outputs::PRState>();
      pr->URL = kPR;
      pr->State = "open";
      pr->Title = "Faster pages";
      pr->At = checked;
      if (listed) pr->Sections = {{.Heading = "Follow-ups", .Items = {"write the notes"}}};
      (*st.PRs)[kPR] = pr;
      st.Mark("prs", kPR);
    });
    ASSERT_TRUE(s) << s.error().text();
  }

  scratchpadInputs Gather(Time now) {
    const scratchpadShared shared = readScratchpadShared(*e_, now);
    return gatherScratchpadWith(*e_, Context::Background(), {.ID = kRepo, .ShortName = "kesh", .Dir = dir_}, "",
                                now, shared);
  }
  std::array<uint8_t, 32> Key(Time now) {
    const scratchpadInputs in = Gather(now);
    EXPECT_FALSE(in.BoardErr) << in.BoardErr->text();
    const scratchKey k = scratchpadInputsKey(in);
    EXPECT_TRUE(k.ok);
    return k.key;
  }

  static constexpr Duration kDay = 24 * kHour;
  kesh::testing::TempDir state_;
  kesh::testing::TempDir checkout_;
  kesh::testing::TempDir home_dir_;
  kesh::testing::ScopedEnv home_;
  // Declared before the zone so that it runs after TZ is put back.
  struct ZoneReread {
    ~ZoneReread() { tzset(); }
  } zone_reread_;
  kesh::testing::ScopedEnv tz_;
  std::string dir_;
  Time clock_;
  kesh::work::SQLite* store_ = nullptr;
  std::unique_ptr<engine::Engine> e_;
};

TEST_F(StoreKeys, UnchangedStoresAMinuteApartAndASessionCrossingItsSeventyTwoHours) {
  const auto k0 = Key(kNow);
  // A minute later the release is read again (its check time moves), and
  // nothing the page shows did.
  EXPECT_EQ(Key(kNow + kMinute), k0);
  EXPECT_EQ(Key(kNow + 2 * kMinute), k0);
  // ses_old's last event is 71 hours old at kNow.
  const auto outside = Key(kNow + 61 * kMinute);
  EXPECT_NE(outside, k0);
  EXPECT_EQ(Key(kNow + 5 * kHour), outside);
}

TEST_F(StoreKeys, LocalMidnightInBerlinMovesTheKeyThroughTheDay) {
  // 23:59:59 and 00:00:00 local time, one second apart.
  const Time before = FromCivil(2024, 3, 7, 22, 59, 59);
  const auto k0 = Key(before);
  EXPECT_EQ(Key(before - kHour), k0);
  EXPECT_NE(Key(before + kSecond), k0);
}

TEST_F(StoreKeys, ATaskFiledClaimedKeptAliveAndCompleted) {
  const Time t0 = kNow - kHour;
  clock_ = t0;
  const std::string id = File("Cache the prices");
  ASSERT_FALSE(id.empty());
  auto c = store_->Claim(Context::Background(), {.Task = id, .Repository = kRepo, .Session = std::string(kSession),
                                                 .Agent = "builder", .Capacity = "available"});
  ASSERT_TRUE(c) << c.error().text();
  const auto claimed = Key(t0 + kMinute);

  // A heartbeat moves the task's update time and extends its lease: the
  // page shows neither, so the key stays, also past the first lease's end.
  clock_ = t0 + 5 * kMinute;
  auto h = store_->Heartbeat(Context::Background(), {.Task = id, .Session = std::string(kSession)});
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_EQ(h->LeaseExpiresAt, clock_ + kesh::work::kDefaultLease);
  EXPECT_EQ(Key(t0 + 6 * kMinute), claimed);
  EXPECT_EQ(Key(t0 + 12 * kMinute), claimed);
  // Once the extended lease ran out, the task is no longer being worked on.
  const auto lapsed = Key(t0 + 16 * kMinute);
  EXPECT_NE(lapsed, claimed);
  EXPECT_EQ(Key(t0 + 20 * kMinute), lapsed);

  clock_ = t0 + 14 * kMinute;
  auto done = store_->Complete(Context::Background(), {.Task = id, .Session = std::string(kSession)});
  ASSERT_TRUE(done) << done.error().text();
  const auto completed = Key(kNow);
  EXPECT_NE(completed, claimed);
  EXPECT_NE(completed, lapsed);
  EXPECT_EQ(Key(kNow + kMinute), completed);
}

TEST_F(StoreKeys, AnOpenTasksNewUpdateTimeKeepsTheKey) {
  clock_ = kNow - 2 * kHour;
  const std::string first = File("Cache the prices");
  clock_ = kNow - kHour;
  const std::string second = File("Trim the logs");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  const auto k0 = Key(kNow);
  // Words added to the first task move its update time; the page shows the
  // same tasks in the same order.
  clock_ = kNow - 30 * kMinute;
  kesh::work::Draft more;
  more.Title = "Also the currencies";
  more.Summary = "Prices in every currency.";
  more.Assignment = "builder";
  more.Repository = kRepo;
  more.BySession = std::string(kSession);
  more.ByAgent = "builder";
  more.Instruction = "add it";
  more.IdempotencyKey = "more";
  more.AddTo = first;
  auto added = store_->Create(Context::Background(), more);
  ASSERT_TRUE(added) << added.error().text();
  const scratchpadInputs in = Gather(kNow);
  ASSERT_EQ(in.Tasks.size(), 2u);
  EXPECT_EQ(in.Tasks[0].ID, first);
  EXPECT_EQ(in.Tasks[0].UpdatedAt, kNow - 30 * kMinute);
  EXPECT_EQ(Key(kNow), k0);
}

TEST_F(StoreKeys, APullRequestsCheckTimeMovesTheKeyOnlyWhileAWatchedSectionHasItems) {
  PR(kNow - kHour, false);
  const auto k0 = Key(kNow);
  PR(kNow - 30 * kMinute, false);
  EXPECT_EQ(Key(kNow), k0);
  PR(kNow - 20 * kMinute, true);
  const auto listed = Key(kNow);
  EXPECT_NE(listed, k0);
  PR(kNow - 10 * kMinute, true);
  EXPECT_NE(Key(kNow), listed);
}

}  // namespace
}  // namespace kesh::topics::scratchpad::store_keys_cases
