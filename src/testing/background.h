#pragma once
// A program a test starts and keeps running while it talks to it (the real
// daemon, for end-to-end tests): both output streams are collected line by
// line with the moment each line arrived, the test waits for a line, sends
// signals and waits for the end. Never a shell: argv[0] is looked up on PATH.
//
//   testing::Background d({KESH_BINARY, "daemon"}, env);
//   ASSERT_TRUE(d.WaitOut("kesh daemon serving", 10 * kSecond)) << d.Err();
//   d.Kill(SIGTERM);
//   EXPECT_EQ(d.Wait(12 * kSecond), 0);
//
// Destruction kills the program (SIGKILL) when it still runs and reaps it.
// Safe for use from one test thread; the collector runs on its own thread.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/duration.h"

namespace kesh::testing {

class Background {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct Line {
    std::string text;  // without its line feed
    SteadyTime at;     // when the collector read it
  };

  // Starts argv with exactly the given "NAME=value" environment and
  // standard input from /dev/null; the descriptors of pass become the
  // program's 3, 4, ... in order. Throws std::runtime_error when it cannot
  // be started.
  Background(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::vector<int>& pass = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }

  // The first line on standard output (WaitOut) or standard error (WaitErr)
  // containing needle, waiting up to timeout for it; nullopt when none came
  // (or the program closed the stream first).
  std::optional<Line> WaitOut(std::string_view needle, Duration timeout);
  std::optional<Line> WaitErr(std::string_view needle, Duration timeout);

  // Everything collected so far.
  std::string Out() const;
  std::string Err() const;

  void Kill(int sig) const;
  // The exit code once it ended within timeout (-1 when a signal ended it,
  // then signal() names it); nullopt while it still runs. Once it ended,
  // Out() and Err() hold all it wrote (waiting up to 1 s more for that).
  std::optional<int> Wait(Duration timeout);
  int signal() const { return term_signal_; }
  // When Wait saw the end.
  SteadyTime ended_at() const { return ended_at_; }

 private:
  struct Stream {
    std::vector<Line> lines;
    std::string partial;
    bool closed = false;
  };
  void Collect(int out_fd, int err_fd);
  std::optional<Line> WaitLine(int which, std::string_view needle, Duration timeout);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
  int term_signal_ = 0;
  SteadyTime ended_at_{};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Stream streams_[2];  // guarded by mu_: 0 standard output, 1 standard error
  std::thread collector_;
};

}  // namespace kesh::testing
