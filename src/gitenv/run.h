#pragma once
// A small runner for short local child processes: argv arrays (never a
// shell), an explicit environment, captured output and a deadline after
// which the child's whole process group is killed. Children that involve a
// model or the network belong to the supervised runner instead. Runner is
// the seam tests replace.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kesh {
class Context;
}

namespace kesh::gitenv {

inline constexpr size_t kOutBound = 16 << 20;
// Standard error kept: its first bytes; the rest is read and dropped.
inline constexpr size_t kErrBound = 64 << 10;

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  std::vector<std::string> env;   // "NAME=value" entries, passed as given
  std::chrono::milliseconds deadline{2000};
  std::string dir;                // the child's working folder; empty: ours
  // Most bytes of standard output kept; the rest is read and thrown away so
  // the child never blocks on a full pipe. 0 keeps everything up to out_bound.
  size_t out_cap = 0;
  // Without out_cap: once standard output passes this many bytes the child's
  // group is killed and the run fails with kErrOutputPastBound. A git answer
  // the system reads (refs, short logs, worktree lists) is far below it.
  size_t out_bound = kOutBound;
  // Cancelling it ends the child as the deadline does. Borrowed; may be null.
  const Context* ctx = nullptr;
  // Once the child has exited, its output streams are read at most this
  // much longer (something it started may hold them open); 0 reads until
  // they close.
  std::chrono::milliseconds wait_delay{0};
};

struct Output {
  std::string out;
  std::string err;
  bool out_capped = false;  // standard output reached out_cap
};

// Carried by the error of a child that exited with a non-zero status or was
// ended by a signal; the error's text is "exit status N" or "signal: <name>".
struct ExitError : ErrorDetail {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string stderr_text;
};

// The start error of a program that is not on the search path. A missing
// working folder fails the start with the same errno but is not this.
inline constexpr Sentinel kErrNoExecutable{"executable file not found in $PATH",
                                           Code::kNotFound};

// A child that exited while something it started held its output open
// past the wait delay.
inline constexpr Sentinel kErrWaitDelay{"exec: WaitDelay expired before I/O complete",
                                        Code::kDeadlineExceeded};

// A child whose standard output passed its command's out_bound.
inline constexpr Sentinel kErrOutputPastBound{"printed more than its call reads", Code::kUnavailable};

using Runner = std::function<Result<Output>(const Command&)>;

// Runs the command with standard input from /dev/null in its own process
// group. Fails with kNotFound when the program cannot be started (and then
// with kErrNoExecutable when the program itself is missing), with
// kDeadlineExceeded when the deadline passed and kCancelled when ctx was
// cancelled (the group is killed either way), and
// with kErrOutputPastBound when its output passed out_bound (the group is
// killed), and with an ExitError-carrying error when the child did not exit
// with 0; that error's standard error has its secrets withheld.
Result<Output> RunLocal(const Command& cmd);

}  // namespace kesh::gitenv
