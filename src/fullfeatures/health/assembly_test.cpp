/*
 * Checks how the health topic is put together, first with rules on plain values and then with a
 * real engine over a temporary home folder. The engine is scanned before health is assembled, so
 * the cards and inputs reflect what that scan found. Two tests put their own function in the build
 * slot of the engine's health state, which records the inputs in place of the real tracker. They
 * then call HealthLocked directly to see how the environment, the spool file, held notices and
 * failed checkouts reach those inputs.
 */
#include "topics/health/assembly.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "engine/engine.h"
#include "engine/family_needs.h"
#include "topics/runtimes/limits.h"
#include "daemon/testing/engine_features.h"
#include "repos/checkout_resolver.h"
#include "repos/git_runner.h"
#include "forge/notices.h"
#include "health/certificate.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "wire/card_order.h"

namespace kesh::engine {
namespace {

using topics::health::ForgeDisabled;
using topics::health::GoalsWithDefaults;
using topics::health::HealthLocked;
using topics::health::HealthOf;
using topics::health::LastClosedBlind;
using topics::health::UnplacedMemoKey;
using topics::runtimes::CheckCodex;
using topics::runtimes::RefreshLimits;

using kesh::testing::ScopedEnv;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

TEST(EngineHealth, ForgeDisabledOnlyByTheExactWordOrNoBudget) {
  // The word has to match exactly, so "OFF" and "off " with a trailing space leave the forge
  // enabled. A budget of zero disables it whatever the word says, even "on".
  struct Case {
    std::string env;
    int64_t per_pass;
    bool off;
  } cases[] = {{"off", 10, true}, {"OFF", 10, false}, {"off ", 10, false},
               {"", 10, false},   {"", 0, true},       {"on", 0, true}};
  for (const Case& c : cases) {
    // The quotes keep the trailing space and the empty word visible when a case fails.
    SCOPED_TRACE("\"" + c.env + "\" " + std::to_string(c.per_pass));
    EXPECT_EQ(ForgeDisabled(c.env, c.per_pass), c.off);
  }
}

TEST(EngineHealth, GoalsAndBlindPeriods) {
  // Only the codex entry is given. The claude one is filled in with the default, which is on here.
  std::map<std::string, health::GoalsStatus> goals =
      GoalsWithDefaults({{"codex", {.On = false, .Sessions = 3}}}, true);
  ASSERT_EQ(goals.size(), 2u);
  EXPECT_TRUE(goals["claude"].On);
  EXPECT_EQ(goals["codex"].Sessions, 3);  // an entry is never replaced
  EXPECT_FALSE(goals["codex"].On);

  const Time t = FromUnix(1'790'000'000);
  wire::Watch w;
  // Neither period has two known ends: the first is still going on and the second is marked
  // unbounded. Both are passed over, and the result is a pair of zero times.
  w.blind_periods = {wire::BlindPeriod{.from = t, .ongoing = true},
                     wire::BlindPeriod{.from = t - kHour, .to = t, .unbounded = true}};
  EXPECT_EQ(LastClosedBlind(&w), (std::pair<Time, Time>{}));
  // This period comes first in the list and is also the later of the two closed ones, so it is the
  // one reported.
  w.blind_periods.push_back(wire::BlindPeriod{.from = t - 3 * kHour, .to = t - 2 * kHour});
  w.blind_periods.push_back(wire::BlindPeriod{.from = t - 5 * kHour, .to = t - 4 * kHour});
  EXPECT_EQ(LastClosedBlind(&w), (std::pair<Time, Time>{t - 3 * kHour, t - 2 * kHour}));
  EXPECT_EQ(LastClosedBlind(nullptr), (std::pair<Time, Time>{}));
}

// A temp HOME like a Claude Code user's who never ran Codex: one transcript,
// no hooks, no settings file with a usage cache, no ~/.codex, no codex on
// PATH.
class EngineHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variables have to be in place before config::Load runs at the end of the set-up, or the
    // engine would look at the real home folder.
    env_.Set("HOME", home_.path());
    env_.Set("KESH_STATE_DIR", home_.Sub("state"));
    // Hides whatever is installed on the machine running the test; a codex program found there
    // would change the Codex card.
    env_.Set("PATH", home_.Sub("bin"));
    std::filesystem::create_directories(home_.Sub("state"));
    const std::string proj = home_.Sub(".claude/projects/-w-app");
    std::filesystem::create_directories(proj);
    WriteFile(proj + "/sess-1.jsonl",
              R"({"type":"user","sessionId":"sess-1","cwd":"/w/app","timestamp":"2026-03-01T09:00:00Z","uuid":"u1","message":{"role":"user","content":"hi"}})"
              "\n");
    e_ = Engine::New(config::Load(), WithFeatures());
  }
  void TearDown() override { ASSERT_TRUE(e_->Close()); }

  // Members go in reverse order: the engine first, then the environment guard, and the folder
  // last, so nothing outlives the files it works on.
  TempDir home_;
  ScopedEnv env_;
  std::unique_ptr<Engine> e_;
};

TEST_F(EngineHealthTest, ARealEngineGivesTheSixCards) {
  const Time now = Now();
  // The scan, the limits refresh and the Codex check come before the snapshot because the cards
  // show what these steps left in the engine.
  e_->ScanAt(now);
  RefreshLimits(*e_, Context::Background(), false);
  CheckCodex(*e_, Context::Background());
  wire::Snapshot snap = e_->Snapshot(now);
  const wire::Health* h = snap.health.As<wire::Health>();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->cards.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(h->cards[i].id, wire::kCardOrder[i]);
  const wire::Card& daemon = h->cards[0];
  // No hooks are installed in this home, so sessions are noticed only through their transcripts.
  // The card is degraded, not blocked, and names the command that installs the hooks.
  EXPECT_EQ(daemon.state, "degraded");
  EXPECT_EQ(daemon.headline, "sessions appear when their transcript is written, not when they start");
  ASSERT_TRUE(daemon.remediation.has_value());
  EXPECT_EQ(daemon.remediation->text, "kesh integrate install");
  EXPECT_EQ(h->cards[1].state, "blocked");
  // Only the start of the detail is fixed; the reason after the colon is left open.
  EXPECT_TRUE(h->cards[1].detail.starts_with("no usage cache: ")) << h->cards[1].detail;
  // A machine without Codex is not a fault, so the card stays ok and says so in its headline.
  EXPECT_EQ(h->cards[2].state, "ok");
  EXPECT_EQ(h->cards[2].headline, "not found on this machine");
  EXPECT_EQ(h->cards[3].state, "not_implemented");
  // Nothing was ever checked for this card, so its time is zero and it offers no remedy.
  EXPECT_TRUE(IsZero(h->cards[3].checked_at));
  EXPECT_FALSE(h->cards[3].remediation.has_value());
  EXPECT_EQ(h->cards[4].state, "ok") << h->cards[4].detail;
  EXPECT_EQ(h->cards[5].state, "ok");
  EXPECT_EQ(h->cards[5].headline, health::kNothingToSign);
  ASSERT_TRUE(h->setup.has_value());
  // Codex is not listed, because hooks are asked for only where the runtime is present.
  EXPECT_EQ(h->setup->hooks_missing, std::vector<std::string>{"Claude Code"});
  // Blocked first, then degraded.
  ASSERT_EQ(h->findings.size(), 2u);
  EXPECT_EQ(h->findings[0].card_id, "claude_code");
  EXPECT_EQ(h->findings[1].card_id, "daemon");
}

TEST_F(EngineHealthTest, InputsFromTheEngineAndTheSpoolStamp) {
  std::vector<health::Inputs> seen;
  // Keeps a copy of the inputs and returns an empty result, so the test sees what is handed to the
  // tracker and not what the tracker makes of it.
  HealthOf(*e_).build = [&](health::Inputs& in) {
    seen.push_back(in);
    return std::pair<wire::Health, Time>{};
  };
  e_->Needs().StateOf<health::TraceSource>().status = [] { return health::TraceStatus{.Host = "c:4318"}; };
  // Set after the engine was built and still in force below: the variable is read when health is
  // assembled, as the later change to "OFF" shows too.
  env_.Set("KESH_FORGE", "off");
  const Time now = Now();
  e_->ScanAt(now);
  (void)e_->Snapshot(now);
  ASSERT_FALSE(seen.empty());
  const health::Inputs& in = seen.back();
  EXPECT_EQ(in.Now, now);
  EXPECT_EQ(in.TreesWatched, 1);
  // The absent Codex folder arrives as a not-found error, which lets the tracker tell it from a
  // folder that could not be read.
  EXPECT_EQ(in.CodexRootErr->code(), Code::kNotFound);
  EXPECT_EQ(in.Stats.Files, 1);
  EXPECT_EQ(in.Traces->Host, "c:4318");
  EXPECT_TRUE(in.PRDiscovery.Disabled);
  EXPECT_EQ(in.Goals.size(), 2u);
  EXPECT_EQ(in.ClaudeRoot, home_.Sub(".claude/projects"));

  // A one-shot engine keeps no memo base: the stamp is left alone, the
  // size shown is kept.
  EXPECT_FALSE(e_->Needs().MemoBaseLocked().has_value());
  // Five digits and a newline make six bytes, the size expected below as pending, as printed and
  // in the stamp.
  WriteFile(home_.Sub("state/hooks.spool"), "01234\n");
  env_.Set("KESH_FORGE", "OFF");
  (void)HealthLocked(*e_, now, nullptr, MirrorInputs{}, std::nullopt, {});
  EXPECT_FALSE(seen.back().PRDiscovery.Disabled);
  EXPECT_EQ(seen.back().SpoolPending, 6);
  EXPECT_EQ(HealthOf(*e_).spool_printed.load(), 6);
  EXPECT_FALSE(e_->Needs().MemoBaseLocked().has_value());
  // With a base, the stamp reads as if nothing moved.
  e_->Needs().SetMemoBaseLocked({});
  (void)HealthLocked(*e_, now, nullptr, MirrorInputs{}, std::nullopt, {});
  // Both numbers in the stamp are 6, and their being equal is what makes it read as unmoved.
  EXPECT_EQ(e_->Needs().MemoBaseLocked()->at("file:spool"), HashOf(int64_t{6}, int64_t{6}));
}

// The held notices and the checkouts git could not place reach the
// tracker's inputs, and the unplaced list moves its memo stamp.
TEST_F(EngineHealthTest, HeldNoticesAndUnplacedCheckouts) {
  std::vector<health::Inputs> seen;
  HealthOf(*e_).build = [&](health::Inputs& in) {
    seen.push_back(in);
    return std::pair<wire::Health, Time>{};
  };
  const Time now = Now();
  outputs::HeldNotice n;
  n.AgentID = "agt_fenlow";
  n.URL = "https://github.com/acme/shop/pull/7";
  n.To = "merged";
  n.At = n.Seen = now - kHour;
  // Written through a separate store object on the same folder, so the engine has to find the
  // notice in the stored file.
  ASSERT_TRUE(outputs::NewNotices(home_.Sub("state")).Update(now, [&](outputs::Notices& set) {
    outputs::HoldNotice(set, n, now);
  }));

  // Two checkouts whose git answers nonsense.
  const std::string a = home_.Sub("co-a");
  const std::string b = home_.Sub("co-b");
  for (const std::string& co : {a, b}) std::filesystem::create_directories(co + "/.git");
  // Taken before either checkout has failed, so the later comparison shows the effect of the two
  // new entries.
  const uint64_t before = UnplacedMemoKey();
  // Git() gives a reference to the runner in use. Only the two made-up checkouts get the nonsense
  // answer; calls for other folders go on to the runner kept here.
  outputs::GitFn real = outputs::Git();
  outputs::Git() = [&](const std::string& folder, const outputs::GitArgs& args) -> Result<std::string> {
    if (folder == a || folder == b) return std::string("nope\n");
    return real(folder, args);
  };
  // b fails before a on purpose, so the sorted order checked below cannot come from the order of
  // the failures.
  EXPECT_FALSE(outputs::PlaceWorkingRepository(b).placed);
  EXPECT_FALSE(outputs::PlaceWorkingRepository(a).placed);
  // Put back before anything else runs, because the replacement refers to locals of this test.
  outputs::Git() = real;
  EXPECT_NE(UnplacedMemoKey(), before);

  (void)HealthLocked(*e_, now, nullptr, MirrorInputs{}, std::nullopt, {});
  ASSERT_FALSE(seen.empty());
  const health::Inputs& in = seen.back();
  EXPECT_EQ(in.NoticesHeld, 1);
  EXPECT_GT(in.NoticesExpireAt, now);
  std::vector<std::string> paths;
  for (const health::UnplacedCheckout& u : in.Unplaced) {
    if (u.Path != a && u.Path != b) continue;  // other tests' roots in this process
    paths.push_back(u.Path);
    EXPECT_TRUE(u.Cmd.starts_with("git rev-parse")) << u.Cmd;
    EXPECT_EQ(u.Cause, "unexpected output \"nope\"");
    // A failed checkout is not tried again at once: its next attempt lies after the time it began
    // to fail.
    EXPECT_GT(u.NextAttempt, u.Since);
    EXPECT_FALSE(u.HasLastGood);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{a, b})) << "sorted by path";

  // The real tracker shows both roots as one finding.
  HealthOf(*e_).build = nullptr;
  auto [topic, next] = HealthLocked(*e_, now, nullptr, MirrorInputs{}, std::nullopt, {});
  // Points into topic.findings, so it is good only while topic is neither changed nor gone.
  const wire::Finding* unplaced = nullptr;
  for (const wire::Finding& f : topic.findings)
    if (f.kind == "unplaced_checkout") unplaced = &f;
  ASSERT_NE(unplaced, nullptr);
  ASSERT_TRUE(unplaced->evidence.has_value());
  const std::vector<std::string>& items = unplaced->evidence->items;
  EXPECT_NE(std::find(items.begin(), items.end(), a), items.end());
  EXPECT_NE(std::find(items.begin(), items.end(), b), items.end());
}

}  // namespace
}  // namespace kesh::engine
