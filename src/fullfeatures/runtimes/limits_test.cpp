/*
 * Exercises, through real engines built over a temporary directory, how usage limits are
 * refreshed, held back after failures, cached and published, and how the claude and codex runtimes
 * are chosen and checked. A fixture swaps the refresh child for a counting fake, so a test decides
 * whether a refresh succeeds and can tell how many children ran. Tests then drive the engine's
 * calls in sequence and read the shared limits state under its mutex, or compare memo keys taken
 * before and after a step. The hold arithmetic is checked on a bare state with fixed times, with
 * no engine at all.
 */
#include "topics/runtimes/limits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <thread>

#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "engine/family_needs.h"
#include "daemon/testing/engine_features.h"
#include "registry/store.h"
#include "runtimes/testing/fake_runtime.h"
#include "testing/temp_dir.h"
#include "wire/topics_runtimes.h"

namespace kesh::engine {
namespace {

using topics::runtimes::CheckCodex;
using topics::runtimes::CodexMemoKey;
using topics::runtimes::CodexPrinted;
using topics::runtimes::LimitsMemoKey;
using topics::runtimes::LimitsOf;
using topics::runtimes::LimitsState;
using topics::runtimes::NextRefreshAtLocked;
using topics::runtimes::RefreshHeld;
using topics::runtimes::RefreshHoldUntil;
using topics::runtimes::RefreshLimits;
using topics::runtimes::RefreshLimitsIfDue;
using topics::runtimes::SetCodexRunner;
using topics::runtimes::SetOnRefreshFailed;
using topics::runtimes::SetRefreshChild;
using topics::runtimes::SetRefreshEvery;
using topics::runtimes::SetRuntimeResolver;


using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// For literal timestamps only: the parse result is unwrapped with no check, so the string must be
// well formed.
Time limitsAt(std::string_view s) { return ParseRFC3339(s).value(); }

// Members are destroyed in reverse order, so dir, declared first, outlives the engine whose config
// points into it. The counters are atomic because a refresh may run on a thread other than the
// test's.
struct LimitsFixture {
  TempDir dir;
  std::unique_ptr<Engine> e;
  std::atomic<int> runs{0};
  std::atomic<bool> ok{false};

  LimitsFixture() {
    config::Config cfg = kesh::testing::StateConfig(dir.path());
    // Both Codex and Claude paths lie under the temporary directory, and nothing creates them
    // here. A test therefore starts with no usage cache and no sessions folder, whatever the
    // machine's own home holds.
    cfg.ClaudeJSON = dir.Sub("home/.claude.json");
    cfg.CodexSessions = dir.Sub("home/.codex/sessions");
    cfg.CodexRolloutScan = 60;
    e = Engine::New(cfg, WithFeatures());
    // The fake captures this, so the fixture has to stay in place while the engine can still
    // refresh. It reads ok on every run, which lets a test turn failures into successes midway
    // without installing another child.
    SetRefreshChild(*e, [this](const Context&, Duration, const runtimes::SeenSessions*,
                               const limits::Cache&, runtimes::Children*) {
      ++runs;
      limits::RefreshResult r;
      r.Attempted = true;
      r.BinaryFound = true;
      r.OK = ok.load();
      if (!r.OK) r.Err = Error(std::string(limits::kPrintedNoUsage));
      return r;
    });
  }
};

// The sessions a choice reads follow the registry: a session recorded after
// a choice was made is seen by the next one, and one that ended up marked as
// our own child is no longer picked.
TEST(EngineLimits, ARuntimeChoiceFollowsTheSessionsTheRegistryRecords) {
  LimitsFixture f;
  runtimes::testing::FakeRuntime claude(f.dir.Sub("bin"), "claude");
  const Time now = Now();
  // Baseline: the fake executable is not picked before any session names it, so the match further
  // down must come from the recorded session.
  EXPECT_NE(topics::runtimes::ResolveRuntime(*f.e, "claude", now).Exe, claude.path());

  registry::Session s;
  s.ID = "ses_00000000000a";
  s.NativeID = "native-a";
  s.Runtime = "claude_code";
  s.StartedAt = now - kMinute;
  s.RuntimeExe = claude.path();
  ASSERT_TRUE(f.e->Reg()->Model().Update([&](registry::State& st) {
    st.Touch(s.ID);
    st.PutSession(s);
  }));
  const runtimes::Choice seen = topics::runtimes::ResolveRuntime(*f.e, "claude", now);
  EXPECT_EQ(seen.Exe, claude.path());
  EXPECT_EQ(seen.How, "the claude your last session ran");
  // Asked again over the same state: the same answer.
  EXPECT_EQ(topics::runtimes::ResolveRuntime(*f.e, "claude", now).Exe, claude.path());

  // The mark is keyed by the native id, not by the session's own ID. With its only session marked,
  // the registry no longer leads to the fake executable.
  ASSERT_TRUE(f.e->Reg()->Model().Update([&](registry::State& st) { st.MarkOurs(s.NativeID); }));
  EXPECT_NE(topics::runtimes::ResolveRuntime(*f.e, "claude", now).Exe, claude.path());
}

TEST(EngineLimits, FailuresCountAndReadOnlyPassesLeaveTheCount) {
  LimitsFixture f;
  std::vector<int> counts;
  std::vector<std::string> sentences;
  // The callback gets the running failure count along with the result, so three failed refreshes
  // must report 1, 2, 3 in that order.
  SetOnRefreshFailed(*f.e, [&](const limits::RefreshResult& r, int n) {
    counts.push_back(n);
    sentences.push_back(r.Failure());
  });
  LimitsState& s = LimitsOf(*f.e);
  for (int i = 0; i < 3; ++i) RefreshLimits(*f.e, Context::Background(), true);
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(sentences.back(), "printed no usage — not signed in");
  // With the last argument false the pass starts no child: runs stays at 3, the failure count
  // stays at 3, and the stored result says nothing was attempted.
  RefreshLimits(*f.e, Context::Background(), false);
  {
    // The braces end this lock before the later refresh and memo key calls on the same state.
    std::lock_guard lock(s.mu);
    EXPECT_EQ(s.refresh_fails, 3);
    EXPECT_FALSE(s.refresh.Attempted);
    // A failed pass still reads: no cache on disk, no Codex folder.
    EXPECT_FALSE(s.claude.has_value());
    ASSERT_TRUE(s.claude_err.has_value());
    EXPECT_EQ(s.claude_err->code(), Code::kNotFound);
    ASSERT_TRUE(s.codex.has_value());
    EXPECT_EQ(s.codex->Rollouts, 0);
    EXPECT_FALSE(s.codex->Obs.has_value());
  }
  EXPECT_EQ(f.runs.load(), 3);
  WriteFile(f.dir.Sub("home/.claude.json"),
            R"({"cachedUsageUtilization": {"fetchedAtMs": 1781000000000, "utilization": {}}})");
  f.ok = true;
  // Taken after the cache file is written but before the refresh, so the key is shown to change
  // through the refresh.
  const uint64_t key = LimitsMemoKey(*f.e);
  RefreshLimits(*f.e, Context::Background(), true);
  EXPECT_NE(LimitsMemoKey(*f.e), key);
  std::lock_guard lock(s.mu);
  // One success clears the whole count instead of lowering it by one, and the failure callback is
  // not called: counts still has three entries.
  EXPECT_EQ(s.refresh_fails, 0);
  ASSERT_TRUE(s.claude.has_value());
  EXPECT_EQ(UnixMilli(s.claude->ObservedAt), 1781000000000);
  EXPECT_EQ(counts.size(), 3u);
}

// The claude row of a runtimes reading; nullptr when there is none.
const wire::Runtime* ClaudeOf(const wire::Snapshot& snap) {
  // The row returned points into the reading obtained from snap, so callers keep the snapshot in a
  // named variable for as long as they use it.
  const wire::Runtimes* rt = snap.Get<wire::Runtimes>();
  if (rt == nullptr) return nullptr;
  for (const wire::Runtime& r : rt->runtimes)
    if (r.id == "claude") return &r;
  return nullptr;
}

// The runtimes builder holds its new rows before it compares them: the
// first pass after a full build must still compare with what that build
// published, or a refresh that changed them is never sent.
TEST(EngineLimits, TheFirstPassAfterAFullBuildMovesTheRuntimesARefreshChanged) {
  LimitsFixture f;
  // This refresh fails and finds no cache file, which gives the full build below an "unavailable"
  // claude row to publish.
  RefreshLimits(*f.e, Context::Background(), true);
  const Time now = Now();
  const wire::Snapshot built = f.e->Snapshot(now);
  const wire::Runtime* before = ClaudeOf(built);
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->state, "unavailable");

  WriteFile(f.dir.Sub("home/.claude.json"),
            R"({"cachedUsageUtilization": {"fetchedAtMs": 1781000000000, "utilization": {}}})");
  f.ok = true;
  RefreshLimits(*f.e, Context::Background(), true);
  // The same now is used for the build and both passes, so a moved row comes from the refresh and
  // not from time going by.
  PassOutcome moved = f.e->Maintain().Pass(now, PassPlan{.want = {"runtimes"}});
  ASSERT_TRUE(moved.has_value()) << moved.error().r;
  EXPECT_TRUE(Has(moved->Moved, "runtimes"));
  const wire::Runtime* after = ClaudeOf(moved->Snap);
  ASSERT_NE(after, nullptr) << "the moved runtimes are not in the publication";
  EXPECT_NE(after->state, "unavailable");

  // The pass recorded the rows it sent: the same rows again move nothing.
  PassOutcome again = f.e->Maintain().Pass(now, PassPlan{.want = {"runtimes"}});
  ASSERT_TRUE(again.has_value()) << again.error().r;
  // Rebuilt and Moved are separate: the rows are computed again, but equal rows do not count as
  // moved.
  EXPECT_TRUE(Has(again->Rebuilt, "runtimes"));
  EXPECT_FALSE(Has(again->Moved, "runtimes"));
}

TEST(EngineLimits, TwoRefreshesAtOnceRunOneChild) {
  LimitsFixture f;
  LimitsState& s = LimitsOf(*f.e);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, waiting = false;
  // The child blocks until the second caller reports that it is waiting, which keeps the first
  // refresh in flight for the whole overlap. Without that, the first could finish early and the
  // second would rightly start a child of its own.
  SetRefreshChild(*f.e, [&](const Context&, Duration, const runtimes::SeenSessions*,
                            const limits::Cache&, runtimes::Children*) {
    ++f.runs;
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return waiting; });
    limits::RefreshResult r;
    r.Attempted = true;
    r.Err = Error("boom");
    return r;
  });
  // Set before either thread starts, so neither can reach the hook while it is being assigned.
  s.waiting_for_test = [&] {
    std::lock_guard lock(mu);
    waiting = true;
    cv.notify_all();
  };
  std::thread first([&] { RefreshLimits(*f.e, Context::Background(), true); });
  {
    std::unique_lock lock(mu);
    // The second thread starts only once the child is running, so it is certain to be the one that
    // joins.
    cv.wait(lock, [&] { return entered; });
  }
  std::thread second([&] { RefreshLimits(*f.e, Context::Background(), true); });
  first.join();
  second.join();
  EXPECT_EQ(f.runs.load(), 1);
  std::lock_guard lock(s.mu);
  // Two callers shared one failed run, so it counts as one failure, not two.
  EXPECT_EQ(s.refresh_fails, 1);
}

TEST(EngineLimits, HoldGrid) {
  LimitsState s;
  s.refresh_every = 2 * kMinute;
  s.last_refresh_at = limitsAt("2026-06-08T10:00:00Z");
  struct Case {
    int fails;
    const char* at;
    bool held;
    const char* until;  // "" for none
  };
  // With a two-minute interval from 10:00, the hold starts at the third failure and lasts 2, 4,
  // then 8 intervals: until 10:04, 10:08 and 10:16. Nine failures still give 10:16, so the length
  // is capped. A refresh is let through somewhat before the printed end: three failures hold 10:02
  // but not 10:03, though the end is 10:04.
  const Case cases[] = {
      {2, "2026-06-08T10:00:30Z", false, ""},
      {3, "2026-06-08T10:02:00Z", true, "2026-06-08T10:04:00Z"},
      {3, "2026-06-08T10:03:00Z", false, "2026-06-08T10:04:00Z"},
      {4, "2026-06-08T10:06:00Z", true, "2026-06-08T10:08:00Z"},
      {5, "2026-06-08T10:14:00Z", true, "2026-06-08T10:16:00Z"},
      {9, "2026-06-08T10:15:00Z", false, "2026-06-08T10:16:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fails << " " << c.at);
    s.refresh_fails = c.fails;
    EXPECT_EQ(RefreshHeld(s, limitsAt(c.at)), c.held);
    const Time until = RefreshHoldUntil(s);
    // A zero time means no hold and is compared as the empty string, as in the row with two
    // failures.
    EXPECT_EQ(IsZero(until) ? "" : FormatRFC3339(until), c.until);
  }
  s.refresh_fails = 0;
  // Ticks are counted from the last refresh, not from the time asked: 10:00 plus whole two-minute
  // steps gives 10:06 as the first after 10:05.
  EXPECT_EQ(FormatRFC3339(NextRefreshAtLocked(s, limitsAt("2026-06-08T10:05:00Z"))), "2026-06-08T10:06:00Z");
  // Held ticks are stepped over: 10:02 is held, 10:04 is not.
  s.refresh_fails = 3;
  EXPECT_EQ(FormatRFC3339(NextRefreshAtLocked(s, limitsAt("2026-06-08T10:00:30Z"))), "2026-06-08T10:04:00Z");
  // No interval, or no earlier refresh to count from, means there is no next time, and the result
  // is zero.
  s.refresh_every = Duration{0};
  EXPECT_TRUE(IsZero(NextRefreshAtLocked(s, limitsAt("2026-06-08T10:05:00Z"))));
  s.refresh_every = 2 * kMinute;
  s.last_refresh_at = Time{};
  EXPECT_TRUE(IsZero(NextRefreshAtLocked(s, limitsAt("2026-06-08T10:05:00Z"))));
}

TEST(EngineLimits, IfDueRunsNothingWhileHeld) {
  LimitsFixture f;
  SetRefreshEvery(*f.e, 2 * kMinute);
  for (int i = 0; i < 3; ++i) RefreshLimits(*f.e, Context::Background(), true);
  const Time now = f.e->clock().Now();
  // Three failures are enough to start a hold, so no child runs and the end of the hold comes back
  // for the caller to wait on.
  auto [until, ran] = RefreshLimitsIfDue(*f.e, Context::Background(), now);
  EXPECT_FALSE(ran);
  EXPECT_GT(until, now);
  EXPECT_EQ(f.runs.load(), 3);
  // Passing the returned end as the current time tests the release without sleeping. The refresh
  // runs, and the zero time says nothing is left to wait for.
  auto [none, later] = RefreshLimitsIfDue(*f.e, Context::Background(), until);
  EXPECT_TRUE(later);
  EXPECT_TRUE(IsZero(none));
  EXPECT_EQ(f.runs.load(), 4);
}

TEST(EngineLimits, CodexCheckMarksHealthOnlyWhenWhatItPrintsChanges) {
  LimitsFixture f;
  const std::string exe = f.dir.Sub("bin/codex");
  WriteFile(exe, "#!/bin/sh\n");
  ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
  SetRuntimeResolver(*f.e, [&](std::string_view name, const runtimes::SeenSessions*, Time) {
    runtimes::Choice c;
    c.Name = std::string(name);
    c.Exe = exe;
    c.How = "PATH";
    return c;
  });
  std::atomic<bool> signed_in{true};
  SetCodexRunner(*f.e, [&](const Context&, const std::string&, const std::vector<std::string>&,
                           const std::vector<std::string>&) {
    supervise::RunResult r;
    r.output = "Logged in using ChatGPT\n";
    // The output stays the same and only the status fails, so the change seen later comes from the
    // failed run and not from different text.
    if (!signed_in) r.status = Fail(Code::kUnavailable, "broken pipe");
    return r;
  });
  (void)f.e->Needs().TakeInteractive();
  // Waiting needs were drained just above, so a "health" found after this call was marked by this
  // check.
  CheckCodex(*f.e, Context::Background());
  EXPECT_TRUE(f.e->Needs().TakeInteractive().contains("health"));
  const uint64_t key = CodexMemoKey(*f.e);
  CheckCodex(*f.e, Context::Background());
  // The same answer again marks nothing and leaves the memo key alone, so an unchanged check
  // causes no new health work.
  EXPECT_FALSE(f.e->Needs().InteractiveWaiting());
  EXPECT_EQ(CodexMemoKey(*f.e), key);
  signed_in = false;
  CheckCodex(*f.e, Context::Background());
  EXPECT_TRUE(f.e->Needs().TakeInteractive().contains("health"));
  EXPECT_NE(CodexMemoKey(*f.e), key);
  // A codex that was found but failed to run is not recorded as missing.
  EXPECT_FALSE(LimitsOf(*f.e).codex_not_found.load());

  codexrec::Record a{codexrec::StateSignedIn, "", "", "chatgpt", "", limitsAt("2026-06-08T10:00:00Z")};
  codexrec::Record b = a;
  b.CheckedAt = limitsAt("2026-06-08T11:00:00Z");
  // The records differ only in CheckedAt, which must stay out of the printed form, or every check
  // would look like a change.
  EXPECT_EQ(CodexPrinted(&a), CodexPrinted(&b));
  EXPECT_EQ(CodexPrinted(nullptr), "");
  // The length is given because the text holds two NUL bytes, where a plain C string would end
  // after "1". It is 1 + 2 + 23 = 26 bytes.
  EXPECT_EQ(CodexPrinted(&a), std::string("1\0\0Codex: found, signed in", 26));
}

}  // namespace
}  // namespace kesh::engine
