#pragma once
// The error vocabulary of supervision: the outcome a finished call means to
// its breaker, the sentinels, and the typed details of the errors the runner,
// the pools and the breakers return. Every refusal before a child exists
// unwraps to kErrNotStarted. Plain values, safe to share between threads.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace kesh::supervise {

// What a finished call means to its breaker.
enum class Outcome { kSuccess = 0, kFailure = 1, kNeutral = 2 };

inline constexpr Sentinel kErrNotStarted{"nothing was started", Code::kUnavailable};
inline constexpr Sentinel kErrOpen{"calls are paused", Code::kUnavailable};
inline constexpr Sentinel kErrShutdown{"this process is shutting down", Code::kCancelled};
// A program named without a folder that no PATH entry holds.
inline constexpr Sentinel kErrExecNotFound{"executable file not found in $PATH", Code::kNotFound};
// A child exited but something it started held its output open past the
// wait delay.
inline constexpr Sentinel kErrWaitDelay{"exec: WaitDelay expired before I/O complete",
                                        Code::kDeadlineExceeded};
// A child that printed more than its call reads, and was ended for it.
inline constexpr Sentinel kErrOutputPastBound{"printed more than its call reads", Code::kUnavailable};

// Every duration supervision prints: at least one second rounds to the
// nearest 100 ms, shorter ones to the nearest millisecond.
Duration RoundForDisplay(Duration d);
std::string DisplayDuration(Duration d);

// A kind's name as messages show it ("subprocess" when empty).
std::string_view KindName(std::string_view kind);

// A call that never started a child: "no <kind> call was started: <why>".
// Unwraps to kErrNotStarted and to its cause.
struct NotStartedError : ErrorDetail {
  std::string kind;
  std::string why;
  std::optional<Error> err;
};
Error MakeNotStarted(std::string_view kind, std::string why, std::optional<Error> cause);
// The refusal of a process that is stopping (cause kErrShutdown).
Error ShuttingDownError(std::string_view kind);

// A child that could not be started because its program or its working
// folder was unusable: the call that failed ("fork/exec", "chdir", "exec"),
// the path it named and the error number. The text is the usual wording
// ("fork/exec /x: no such file or directory"); a name not found on PATH also
// matches kErrExecNotFound.
struct StartError : ErrorDetail {
  std::string call;
  std::string path;
  int err_no = 0;
};
Error MakeStartError(std::string call, std::string path, int err_no, std::string text);

// A started child killed with its process group. Unwraps to its cause
// (kErrShutdown or the context's error) and to err when set.
struct KilledError : ErrorDetail {
  std::string kind;
  Duration after{};   // from the child's start to the end of its wait
  Duration queued{};  // spent waiting for a pool slot
  Duration budget{};  // from the start to the context's deadline; max() without one
  bool ceiling = false;  // the runner's own deadline fired while the caller's context was live
  Error cause{""};
  std::optional<Error> err;
};
Error MakeKilled(KilledError k);

// A child that exited with a non-zero status or was ended by a signal. The
// text follows the usual wording ("exit status 3", "signal: killed").
// stderr_text is the head-and-tail capture of its standard error, its
// secrets withheld (WithoutSecrets).
struct ExitError : ErrorDetail {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  bool core_dumped = false;
  std::string stderr_text;
};
std::string ExitText(int exit_code, int signal, bool core_dumped);
Error MakeExitError(int exit_code, int signal, bool core_dumped, std::string stderr_text);

}  // namespace kesh::supervise
