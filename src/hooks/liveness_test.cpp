#include "hooks/liveness.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kesh::hooks {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// A child that waits to be killed; reaped on destruction.
class Child {
 public:
  Child() {
    pid_ = fork();
    if (pid_ == 0) {
      pause();
      _exit(0);
    }
  }
  ~Child() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -pid_;
  }
  int64_t pid() const { return pid_ < 0 ? -pid_ : pid_; }

 private:
  pid_t pid_;
};

TEST(Liveness, RealChildIsAliveUntilItExits) {
  ScopedLiveness restore;
  Child child;
  ASSERT_GT(child.pid(), 0);
  EXPECT_TRUE(Alive(child.pid()));
  EXPECT_TRUE(Alive(getpid()));
  child.Stop();
  EXPECT_FALSE(Alive(child.pid()));
  EXPECT_FALSE(AliveAt(child.pid(), Time{}));
}

TEST(Liveness, NonPositiveAndOutOfRangeIdsAreNotAlive) {
  for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{-4242}, int64_t{1} << 40})
    EXPECT_FALSE(Alive(pid)) << pid;
}

TEST(Liveness, RealChildAgainstAnchors) {
  ScopedLiveness restore;
  Child child;
  auto now = Now();
  // Started now: 4 minutes after an anchor is within the margin, 6 is not.
  EXPECT_TRUE(AliveAt(child.pid(), now - minutes(4)));
  EXPECT_FALSE(AliveAt(child.pid(), now - minutes(6)));
  EXPECT_TRUE(AliveAt(child.pid(), now));
  EXPECT_TRUE(AliveAt(child.pid(), Time{}));
}

TEST(Liveness, PermissionRefusalMeansAlive) {
  ScopedLiveness restore;
  Liveness().signal0 = [](int64_t pid) { return pid == 7 ? EPERM : ESRCH; };
  EXPECT_TRUE(Alive(7));
  EXPECT_FALSE(Alive(8));
}

TEST(Liveness, AnchorMarginAndUnknownStart) {
  ScopedLiveness restore;
  const Time anchor = Time{} + std::chrono::hours(500000);
  std::map<int64_t, std::optional<Time>> starts = {
      {10, anchor + minutes(4)},
      {11, anchor + minutes(6)},
      {12, std::nullopt},
      {13, anchor + seconds(300)},
      {14, anchor - std::chrono::hours(24)},
  };
  Liveness().signal0 = [](int64_t pid) { return pid >= 10 && pid <= 14 ? 0 : ESRCH; };
  Liveness().proc_started_at = [&](int64_t pid) { return starts[pid]; };
  struct Case {
    int64_t pid;
    bool alive;
  } cases[] = {{10, true}, {11, false}, {12, true}, {13, true}, {14, true}, {15, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(AliveAt(c.pid, anchor), c.alive);
    EXPECT_TRUE(AliveAt(c.pid, Time{}) == Alive(c.pid));
  }
}

TEST(Liveness, AliveAtOnceAsksOncePerId) {
  ScopedLiveness restore;
  const Time anchor = Time{} + std::chrono::hours(500000);
  int signals = 0, starts = 0;
  Liveness().signal0 = [&](int64_t pid) {
    ++signals;
    return pid == 20 || pid == 21 ? 0 : ESRCH;
  };
  Liveness().proc_started_at = [&](int64_t pid) -> std::optional<Time> {
    ++starts;
    return pid == 20 ? anchor : anchor + minutes(10);
  };
  auto once = AliveAtOnce();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(once(20, anchor));
    EXPECT_FALSE(once(21, anchor));
    EXPECT_TRUE(once(21, anchor + minutes(6)));  // same start, later anchor
    EXPECT_TRUE(once(21, Time{}));
    EXPECT_FALSE(once(22, anchor));
  }
  EXPECT_EQ(signals, 3);
  EXPECT_EQ(starts, 2);  // never for the dead id
}

TEST(StartMemo, ReadsOncePerMinuteAndAfterForget) {
  Time now = Time{} + std::chrono::hours(500000);
  const Time started = now - minutes(3);
  int reads = 0;
  StartMemo memo([&] { return now; },
                 [&](int64_t) -> std::optional<Time> {
                   ++reads;
                   return started;
                 });
  EXPECT_EQ(memo.Get(5), started);
  now += seconds(30);
  EXPECT_EQ(memo.Get(5), started);
  EXPECT_EQ(reads, 1);
  now += seconds(31);  // 61 s after the first read
  EXPECT_EQ(memo.Get(5), started);
  EXPECT_EQ(reads, 2);
  memo.Forget(5);
  EXPECT_EQ(memo.Get(5), started);
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(memo.Get(6), started);
  EXPECT_EQ(reads, 4);
}

TEST(StartMemo, FailedReadIsNotKept) {
  bool readable = false;
  int reads = 0;
  StartMemo memo([] { return Time{} + seconds(1000); },
                 [&](int64_t) -> std::optional<Time> {
                   ++reads;
                   if (!readable) return std::nullopt;
                   return Time{} + seconds(10);
                 });
  EXPECT_EQ(memo.Get(5), std::nullopt);
  readable = true;
  EXPECT_EQ(memo.Get(5), Time{} + seconds(10));
  EXPECT_EQ(reads, 2);
}

TEST(StartMemo, ForgetDuringReadKeepsTheAnswerOut) {
  int reads = 0;
  StartMemo* self = nullptr;
  StartMemo memo([] { return Time{} + seconds(1000); },
                 [&](int64_t pid) -> std::optional<Time> {
                   if (++reads == 1) self->Forget(pid);  // the process died meanwhile
                   return Time{} + seconds(10);
                 });
  self = &memo;
  EXPECT_EQ(memo.Get(5), Time{} + seconds(10));  // answered, not stored
  EXPECT_EQ(memo.Get(5), Time{} + seconds(10));
  EXPECT_EQ(reads, 2);
}

TEST(StartMemo, AliveForgetsAGoneId) {
  ScopedLiveness restore;
  int reads = 0;
  Liveness().read_started_at = [&](int64_t) -> std::optional<Time> {
    ++reads;
    return Time{} + seconds(10);
  };
  bool up = true;
  Liveness().signal0 = [&](int64_t) { return up ? 0 : ESRCH; };
  const int64_t pid = 987654;
  StartTimes().Forget(pid);
  EXPECT_TRUE(AliveAt(pid, Time{} + seconds(5)));
  EXPECT_TRUE(AliveAt(pid, Time{} + seconds(5)));
  EXPECT_EQ(reads, 1);
  up = false;
  EXPECT_FALSE(Alive(pid));
  up = true;  // a new process with the same id
  EXPECT_TRUE(AliveAt(pid, Time{} + seconds(5)));
  EXPECT_EQ(reads, 2);
}

TEST(StartMemo, ConcurrentLookupsAndForgets) {
  std::atomic<int> reads{0};
  StartMemo memo([] { return Time{} + seconds(1000); },
                 [&](int64_t pid) -> std::optional<Time> {
                   ++reads;
                   return Time{} + seconds(pid);
                 });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        int64_t pid = 1 + (i % 7);
        if (t == 0 && i % 5 == 0) {
          memo.Forget(pid);
        } else {
          EXPECT_EQ(memo.Get(pid), Time{} + seconds(pid));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GE(reads.load(), 7);
}

}  // namespace
}  // namespace kesh::hooks
