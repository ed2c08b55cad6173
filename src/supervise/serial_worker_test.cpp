/*
 * Checks the queue's bound, order, refusal, draining and exception handling, then the staged
 * shutdown of a connection's queues. Most tests park the worker on a job that waits for a signal,
 * so what is queued behind it is known exactly. They then release it and call Stop, which waits
 * for the worker to end and makes the counters final before they are checked.
 */
#include "supervise/serial_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/context.h"

namespace kesh::supervise {
namespace {

// Pushes a job that holds the worker until `release` closes, and waits until
// the worker has taken it, so the queue itself is empty.
void HoldWorker(SerialQueue& q, Signal& taken, Signal& release) {
  ASSERT_TRUE(q.Push([&] {
    taken.Close();
    release.Wait();
  }));
  taken.Wait();
}

TEST(SerialWorker, BoundedQueueRefusesTheNewcomer) {
  SerialQueue q(8);
  Signal taken, release;
  HoldWorker(q, taken, release);
  std::atomic<int> ran{0};
  // The held job has already left the queue, so it takes none of the 8 places: pushes 0 to 7 fit
  // and the ninth is refused.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(q.Push([&] { ++ran; })) << i;
  EXPECT_FALSE(q.Push([&] { ++ran; }));
  release.Close();
  q.Stop(true);
  EXPECT_EQ(ran.load(), 8);
}

TEST(SerialWorker, UnboundedQueueTakesEveryJobAndRunsThemInOrder) {
  SerialQueue q(0);
  Signal taken, release;
  HoldWorker(q, taken, release);
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(q.Push([&, i] {
      // fetch_add returns the count before the increment, so anything but 0 means another job was
      // still inside this section.
      if (running.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      running.fetch_sub(1);
    }));
  release.Close();
  q.Stop(true);
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  EXPECT_FALSE(overlapped.load());
}

TEST(SerialWorker, RefusedQueueTakesNothingWhetherOrNotItDrains) {
  for (bool drain : {true, false}) {
    SCOPED_TRACE(drain);
    SerialQueue q(8);
    q.Refuse(drain);
    EXPECT_FALSE(q.Push([] {}));
    // Push tests for a closed queue before it starts the thread, so a refused job leaves no worker
    // behind.
    EXPECT_FALSE(q.Running());
  }
}

TEST(SerialWorker, StopEndsAfterTheRunningJobAndDrainsOnlyWhenAsked) {
  for (bool drain : {false, true}) {
    SCOPED_TRACE(drain);
    SerialQueue q(8);
    Signal taken, release;
    HoldWorker(q, taken, release);
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Push([&] { ++ran; }));
    // Closed while the worker is still held; released first, it could take queued jobs before the
    // close, and the count without drain might not be 0.
    q.Refuse(drain);
    release.Close();
    q.Stop(drain);
    EXPECT_EQ(ran.load(), drain ? 3 : 0);
    // Running reports that a thread was started, so it stays true after the worker has ended.
    EXPECT_TRUE(q.Running());
  }
}

TEST(SerialWorker, StopOnUnusedQueueReturnsAtOnce) {
  SerialQueue q(0);
  q.Stop(true);
  EXPECT_FALSE(q.Running());
}

TEST(SerialWorker, AJobThatThrowsDoesNotEndTheWorker) {
  SerialQueue q(0);
  std::atomic<int> ran{0};
  ASSERT_TRUE(q.Push([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(q.Push([&] { ++ran; }));
  q.Stop(true);
  EXPECT_EQ(ran.load(), 1);
}

TEST(ConnectionQueues, EndingDropsQueuedTranscriptsAndDrainsTheRest) {
  ConnectionQueues qs;
  Signal t_taken, t_release, d_taken, d_release;
  HoldWorker(qs.transcripts, t_taken, t_release);
  HoldWorker(qs.details, d_taken, d_release);
  std::atomic<int> transcripts{0}, details{0}, team{0};
  ASSERT_TRUE(qs.transcripts.Push([&] { ++transcripts; }));
  ASSERT_TRUE(qs.details.Push([&] { ++details; }));
  ASSERT_TRUE(qs.team.Push([&] { ++team; }));
  qs.RefuseAll();
  EXPECT_FALSE(qs.maps.Push([] {}));
  // Both held jobs must be released before the stops: StopReads waits for the details worker and
  // StopRequests for the transcripts one.
  t_release.Close();
  d_release.Close();
  qs.StopReads();
  qs.StopRequests();
  EXPECT_EQ(transcripts.load(), 0);
  EXPECT_EQ(details.load(), 1);
  EXPECT_EQ(team.load(), 1);
}

TEST(ConnectionQueues, ALaneByNameIsMadeOnceDrainsAtTheEndAndOneMadeLateRefuses) {
  ConnectionQueues qs;
  SerialQueue* pad = qs.Lane("pad");
  EXPECT_EQ(qs.Lane("pad"), pad);
  EXPECT_NE(qs.Lane("other"), pad);
  EXPECT_EQ(qs.Lane("team"), &qs.team);
  EXPECT_EQ(qs.Lane("workspace"), &qs.workspaces);
  Signal taken, release;
  HoldWorker(*pad, taken, release);
  std::atomic<int> ran{0};
  ASSERT_TRUE(pad->Push([&] { ++ran; }));
  qs.RefuseAll();
  EXPECT_FALSE(pad->Push([] {}));
  // This lane is created after RefuseAll, so Lane closes it before returning it.
  EXPECT_FALSE(qs.Lane("late")->Push([] {}));
  release.Close();
  qs.StopReads();
  qs.StopRequests();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace kesh::supervise
