/*
 * Drives DrainDaemon with small fakes, real admissions and WaitDone, once with everything
 * finishing and once with the bound running out, then checks the report's wording on its own. The
 * timings are real, so the limits on elapsed time are kept loose.
 */
#include "daemon/drain.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "supervise/admission.h"

namespace kesh::daemon {
namespace {

TEST(Drain, AllDoneInTime) {
  std::vector<std::string> order;
  std::vector<Time> beats;
  supervise::Admission passes;
  // The held pass keeps Drain waiting until the detached thread releases it about 20 ms later, so
  // the drain has something to wait for.
  auto release = passes.Enter();
  ASSERT_TRUE(release);
  std::thread([r = *release] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r();
  }).detach();
  DrainSteps s;
  s.stop_admission = [&] { order.push_back("stop"); };
  s.kill_children = [&] {
    order.push_back("kill");
    return 2;
  };
  s.heartbeat = [&](Time t) { beats.push_back(t); };
  s.waits = {{"build", WaitDone([] {})},
             {"timer passes", [&](const Context& ctx) { return passes.Drain(ctx); }}};
  s.flush = {"unwritten replies", [](const Context&) { return int64_t{0}; }};
  DrainReport r = DrainDaemon(2 * kSecond, s);
  EXPECT_EQ(order, (std::vector<std::string>{"stop", "kill"}));
  EXPECT_EQ(r.killed, 2);
  ASSERT_EQ(beats.size(), 2u);
  // Both beats carry the drain's start time, not the moment each was sent.
  EXPECT_EQ(beats[0], beats[1]);
  EXPECT_TRUE(r.cut.empty());
  EXPECT_TRUE(r.Sentence().starts_with("kesh: drained in ")) << r.Sentence();
  EXPECT_LT(r.took, kSecond);
}

// The build never ends by itself and the verb pass stays held, so only the 150 ms bound can end
// those waits. The timer passes report 0 and must be missing from the cut list.
TEST(Drain, BoundCutsAndNamesWhatStillRuns) {
  // Shared: the cut build's thread outlives this test.
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  supervise::Admission verbs;
  auto held = verbs.Enter();
  ASSERT_TRUE(held);
  DrainSteps s;
  s.waits = {{"build", WaitDone([let_go] {
                while (!*let_go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
              })},
             {"timer passes", [](const Context&) { return int64_t{0}; }},
             {"accepted verbs", [&](const Context& ctx) { return verbs.Drain(ctx); }}};
  // Answers 3 only if its context has already ended, which shows that the flush gets no fresh time
  // after the waits used up the bound.
  s.flush = {"unwritten replies", [](const Context& ctx) { return ctx.IsDone() ? int64_t{3} : 0; }};
  const auto t0 = std::chrono::steady_clock::now();
  DrainReport r = DrainDaemon(150 * kMillisecond, s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(r.cut, (std::vector<std::string>{"build (1)", "accepted verbs (1)",
                                             "unwritten replies (3)"}));
  const std::string sentence = r.Sentence();
  EXPECT_TRUE(sentence.starts_with("kesh: drain cut at ")) << sentence;
  EXPECT_TRUE(sentence.ends_with(
      " — still running: build (1); accepted verbs (1); unwritten replies (3)"))
      << sentence;
  *let_go = true;
  (*held)();
}

// Covers both directions: 153.4 ms drops to 153ms and 10001.6 ms rises to 10.002s, while 2300 ms
// is already whole and prints as 2.3s.
TEST(Drain, SentenceRoundsToTheMillisecond) {
  const struct {
    Duration took;
    const char* want;
  } cases[] = {{153 * kMillisecond + 400 * kMicrosecond, "kesh: drained in 153ms"},
               {2300 * kMillisecond, "kesh: drained in 2.3s"},
               {10001 * kMillisecond + 600 * kMicrosecond, "kesh: drained in 10.002s"}};
  for (const auto& c : cases) {
    DrainReport r;
    r.took = c.took;
    EXPECT_EQ(r.Sentence(), c.want);
  }
}

}  // namespace
}  // namespace kesh::daemon
