/*
 * Drives breakers through failures, pauses and probes on a fake clock, so pauses can be compared
 * to the nanosecond without sleeping. The fixture's jitter of 0.5 gives a factor of 0.8 + 0.4 *
 * 0.5 = 1, so a pause equals the plain wait unless a test sets another value. Tests that need a
 * probe first fail the breaker to its threshold, then advance the clock by at least the pause. The
 * registry tests make their own breakers and check identity, sorting and lookup.
 */
#include "supervise/breaker.h"

#include <gtest/gtest.h>
#include <time.h>

#include <thread>
#include <vector>

#include "base/log.h"
#include "testing/fake_clock.h"

namespace kesh::supervise {
namespace {

using testing::FakeClock;
using namespace std::chrono_literals;

// A model breaker named "claude" on a fake clock, with a settable jitter.
struct Fixture {
  explicit Fixture(BreakerConfig cfg = ModelBreakerConfig()) : b(std::move(cfg), "claude", "/opt/claude") {
    b.SetClock(clock);
    // Reads the field at each opening, so a test may change jitter after the fixture is made.
    b.SetJitter([this] { return jitter; });
  }
  // Needs a breaker that admits calls. A refusal is recorded as a failure but leaves only this
  // helper, not the test that called it.
  void Fail(std::string_view why = "boom") {
    auto f = b.Allow();
    ASSERT_TRUE(f) << f.error().text();
    (*f)(Outcome::kFailure, why);
  }
  void Succeed() {
    auto f = b.Allow();
    ASSERT_TRUE(f) << f.error().text();
    (*f)(Outcome::kSuccess, "");
  }
  // How long the breaker stays closed to calls from now.
  Duration PauseLeft() const {
    auto o = b.OpenNow();
    return o ? o->until - clock.Now() : Duration::zero();
  }

  FakeClock clock;
  double jitter = 0.5;
  // Declared last so that it is destroyed first: it points to the clock, and its jitter callback
  // reads the field above.
  Breaker b;
};

// Works out the expected time through the C library, apart from the code under test, so the check
// holds in whatever time zone the tests run.
std::string LocalHms(Time t) {
  const time_t secs = static_cast<time_t>(UnixSeconds(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

TEST(Breaker, SuccessResetsTheFailuresInARow) {
  Fixture f;
  f.Fail();
  f.Fail();
  EXPECT_EQ(f.b.failures(), 2);
  f.Succeed();
  EXPECT_EQ(f.b.failures(), 0);
  f.Fail();
  f.Fail();
  EXPECT_FALSE(f.b.OpenNow());
}

TEST(Breaker, ThresholdOpensForAJitteredPause) {
  struct Case {
    double jitter;
    Duration lo, hi;  // the pause, within [lo, hi]
  };
  // The base is 30s: a jitter of 0 gives 0.8 * 30 = 24s, 0.5 gives 30s, and 0.999999 gives about
  // 35.99999s. The last is held to a range because of floating-point rounding, and must stay below
  // 36s.
  const Case cases[] = {
      {0.0, 24 * kSecond, 24 * kSecond},
      {0.5, 30 * kSecond, 30 * kSecond},
      {0.999999, 35'999'900'000ns, 36 * kSecond - kNanosecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jitter);
    Fixture f;
    f.jitter = c.jitter;
    f.Fail();
    f.Fail();
    LogCapture log;
    f.Fail("exit status 1");
    const Duration pause = f.PauseLeft();
    EXPECT_GE(pause, c.lo);
    EXPECT_LE(pause, c.hi);
    auto refused = f.b.Allow();
    ASSERT_FALSE(refused);
    const Error& e = refused.error();
    EXPECT_EQ(e.text(), "claude calls are paused after 3 failures in a row; the next try is after " +
                            LocalHms(f.clock.Now() + pause) + " (last failure: exit status 1)");
    EXPECT_TRUE(Is(e, kErrOpen));
    EXPECT_TRUE(Is(e, kErrNotStarted));
    const OpenError* o = As<OpenError>(e);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->name, "claude");
    EXPECT_EQ(o->key, "/opt/claude");
    EXPECT_EQ(o->failures, 3);
    // Only this jitter gives a round pause that prints as 30s.
    if (c.jitter == 0.5) {
      EXPECT_TRUE(log.Contains(
          "supervise: claude failed 3 times in a row (last: exit status 1); calls are paused for 30s"));
    }
    // The end of the pause is exclusive: one nanosecond before it the breaker is open, and at that
    // very instant it no longer is.
    f.clock.Advance(pause - kNanosecond);
    EXPECT_TRUE(f.b.OpenNow());
    f.clock.Advance(kNanosecond);
    EXPECT_FALSE(f.b.OpenNow());
  }
}

TEST(Breaker, OpenErrorWithoutAReasonEndsAtTheTime) {
  OpenError o;
  o.name = "GitHub CLI";
  o.failures = 4;
  o.until = FakeClock::DefaultStart();
  EXPECT_EQ(MakeOpenError(o).text(), "GitHub CLI calls are paused after 4 failures in a row; the next try is after " +
                                         LocalHms(o.until));
}

TEST(Breaker, OneProbeAtATimeAfterThePause) {
  Fixture f;
  f.jitter = 0.0;
  for (int i = 0; i < 3; ++i) f.Fail();
  // 30s at a jitter of 0 is 24s, so this lands exactly on the end of the pause.
  f.clock.Advance(24 * kSecond);

  auto probe = f.b.Allow();
  ASSERT_TRUE(probe);
  // While the probe runs the pause reads as over, yet nobody else gets in.
  EXPECT_FALSE(f.b.OpenNow());
  EXPECT_FALSE(f.b.Allow());

  // A failed probe reopens with the doubled wait: 1 min, 48 s after jitter.
  (*probe)(Outcome::kFailure, "still broken");
  EXPECT_EQ(f.PauseLeft(), 48 * kSecond);
  EXPECT_EQ(f.b.failures(), 4);

  f.clock.Advance(48 * kSecond);
  auto second = f.b.Allow();
  ASSERT_TRUE(second);
  LogCapture log;
  (*second)(Outcome::kSuccess, "");
  EXPECT_TRUE(log.Contains("supervise: claude answered its probe; calls resume"));
  EXPECT_EQ(f.b.failures(), 0);
  // Two calls admitted with neither finished show that a closed breaker sets no limit on calls at
  // once.
  EXPECT_TRUE(f.b.Allow());
  EXPECT_TRUE(f.b.Allow());
}

TEST(Breaker, NeutralProbeLeavesThePauseOverForTheNextCall) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.Fail();
  // Past the first pause of 30s, so the next call is the probe.
  f.clock.Advance(40 * kSecond);
  auto probe = f.b.Allow();
  ASSERT_TRUE(probe);
  (*probe)(Outcome::kNeutral, "");
  auto next = f.b.Allow();
  ASSERT_TRUE(next);
  EXPECT_FALSE(f.b.Allow());  // the next call is the probe now
  (*next)(Outcome::kFailure, "x");
  EXPECT_EQ(f.PauseLeft(), kMinute);  // second opening, jitter 0.5
}

TEST(Breaker, PausesGrowToTheirCap) {
  struct Case {
    const char* name;
    BreakerConfig cfg;
    std::vector<Duration> waits;
  };
  const Case cases[] = {
      {"model", ModelBreakerConfig(),
       {30 * kSecond, kMinute, 2 * kMinute, 4 * kMinute, 8 * kMinute, 10 * kMinute, 10 * kMinute}},
      {"gh", GhBreakerConfig(), {30 * kSecond, kMinute, 2 * kMinute, 4 * kMinute, 5 * kMinute, 5 * kMinute}},
      {"no cap never grows", {"x", 1, 10 * kSecond, Duration::zero()}, {10 * kSecond, 10 * kSecond, 10 * kSecond}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.cfg);
    // Stops one short of the threshold, so the first failure in the loop below is the one that
    // opens: two failures here for a threshold of 3, none for 1.
    for (int64_t i = 1; i < std::max<int64_t>(c.cfg.threshold, 1); ++i) f.Fail();
    for (Duration want : c.waits) {
      f.Fail();  // the threshold's failure first, then each failed probe
      EXPECT_EQ(f.PauseLeft(), want);
      // Advancing by the whole pause lets the next Fail in as a probe; any less and it would be
      // refused.
      f.clock.Advance(want);
    }
  }
}

TEST(Breaker, ThresholdZeroOpensOnTheFirstFailure) {
  Fixture f({"x", 0, 30 * kSecond, kMinute});
  f.Fail();
  EXPECT_TRUE(f.b.OpenNow());
}

TEST(Breaker, LateFinishOfACallAdmittedBeforeOpeningIsIgnored) {
  for (Outcome late : {Outcome::kFailure, Outcome::kSuccess}) {
    SCOPED_TRACE(static_cast<int>(late));
    Fixture f;
    // Admitted while the breaker is closed and finished after three other calls have opened it. If
    // it counted, a late success would end the pause and a late failure would raise the count to
    // 4.
    auto early = f.b.Allow();
    ASSERT_TRUE(early);
    for (int i = 0; i < 3; ++i) f.Fail();
    const Duration pause = f.PauseLeft();
    (*early)(late, "late");
    EXPECT_EQ(f.b.failures(), 3);
    EXPECT_EQ(f.PauseLeft(), pause);
  }
}

TEST(Breaker, FinishRunsOnce) {
  // With a threshold of 2, a second count would also open the breaker.
  Fixture f({"x", 2, kSecond, kMinute});
  auto fin = f.b.Allow();
  ASSERT_TRUE(fin);
  (*fin)(Outcome::kFailure, "a");
  (*fin)(Outcome::kFailure, "a");
  EXPECT_EQ(f.b.failures(), 1);
}

TEST(BreakerRegistry, MakesOneBreakerPerKindAndKey) {
  BreakerRegistry reg;
  Breaker& a = reg.For(ModelBreakerConfig(), "claude", "/bin/claude");
  Breaker& again = reg.For({"model", 9, kSecond, kSecond}, "other", "/bin/claude");
  EXPECT_EQ(&a, &again);
  EXPECT_EQ(again.config().threshold, 3);
  // The key is the same but the kind differs, so this must be another breaker.
  EXPECT_NE(&a, &reg.For(GhBreakerConfig(), kGhBreakerName, "/bin/claude"));

  std::vector<Breaker*> got(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element and all are joined before the comparison, so the
  // vector needs no lock.
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = &reg.For(ModelBreakerConfig(), "codex", "/bin/codex"); });
  for (auto& t : threads) t.join();
  for (Breaker* b : got) EXPECT_EQ(b, got[0]);
}

TEST(BreakerRegistry, ReportsOpenBreakersOfAKindSorted) {
  BreakerRegistry reg;
  FakeClock clock;
  auto open = [&](const BreakerConfig& cfg, const char* name, const char* key) {
    Breaker& b = reg.For(cfg, name, key);
    // Set before the failures, because the end of the pause is reckoned from the breaker's clock
    // at the moment it opens.
    b.SetClock(clock);
    // Three failures open either kind, as both have a threshold of 3. Each call is finished at
    // once, so the next one is admitted.
    for (int i = 0; i < 3; ++i) (*b.Allow())(Outcome::kFailure, "x");
  };
  open(ModelBreakerConfig(), "codex", "/b/codex");
  open(ModelBreakerConfig(), "claude", "/b/claude2");
  open(ModelBreakerConfig(), "claude", "/b/claude1");
  open(GhBreakerConfig(), "GitHub CLI", "/b/gh");
  // Made but never failed, so it must not be reported as open.
  reg.For(ModelBreakerConfig(), "claude", "/b/closed").SetClock(clock);

  const auto model = reg.Open("model");
  ASSERT_EQ(model.size(), 3u);
  EXPECT_EQ(model[0].key, "/b/claude1");
  EXPECT_EQ(model[1].key, "/b/claude2");
  EXPECT_EQ(model[2].name, "codex");
  EXPECT_TRUE(reg.IsOpen("gh", "/b/gh"));
  EXPECT_FALSE(reg.IsOpen("gh", "/b/none"));
  EXPECT_FALSE(reg.IsOpen("model", "/b/closed"));
  // No jitter is set here, so the pauses are random between 24s and 36s; an hour outlasts them
  // all.
  clock.Advance(kHour);
  EXPECT_TRUE(reg.Open("model").empty());
}

TEST(Breaker, ModelNumbersAreShared) {
  const BreakerNumbers n = ModelBreakerNumbers();
  EXPECT_EQ(n.threshold, 3);
  EXPECT_EQ(n.base, 30 * kSecond);
  EXPECT_EQ(n.max, 10 * kMinute);
}

}  // namespace
}  // namespace kesh::supervise
