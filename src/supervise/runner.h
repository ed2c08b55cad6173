#pragma once
// The supervised runner: every outside program that involves a model or a
// network (headless claude and codex, gh, codex queue, codex login status)
// runs through Run. Each run gets a kind name, an optional pool slot, an
// optional breaker, a deadline, its own process group that is killed whole,
// capped output capture and one error vocabulary (errors.h). Do runs an
// in-process action under a pool slot with the same shutdown refusal.
//
// A Supervisor keeps the registry of live process groups; the free functions
// use the process-wide one, which Shutdown switches to stopping for good.
// Everything here is safe for concurrent use. Lock order: the registry's
// mutex is innermost; no callback runs under it.
//
// Children are argv arrays (never a shell), started with posix_spawn as the
// leaders of new process groups, with the default signal mask and
// dispositions, no inherited descriptors beyond 0-2, and standard input from
// the given bytes or /dev/null. The runner reaps only its own children (by
// id); nothing else in the process may wait for any child.

#include <cstdint>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "supervise/breaker.h"
#include "supervise/errors.h"
#include "supervise/pool.h"

namespace kesh::supervise {

// A fresh, unstarted command.
struct Command {
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up in PATH
  std::string dir;                // working folder; empty: this process's
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; none: this process's
  std::optional<std::string> stdin_data;        // none: /dev/null
};

// Builds the command for the context the runner will use. It must not start
// anything; the runner sets the process group, cancellation and capture.
using BuildFunc = std::function<Command(const Context&)>;

// Judges the exit error (an ExitError) of a child that exited non-zero.
struct Judgement {
  Outcome outcome = Outcome::kNeutral;
  std::string reason;
};
using ExitJudge = std::function<Judgement(const Error& exit_error)>;

// One run's settings.
struct Limits {
  std::string kind;         // used in every message; empty prints as "subprocess"
  Pool* pool = nullptr;     // the slot pool to wait on; null: no waiting
  Duration deadline{};      // > 0: the runner's own ceiling from the moment the child is built
  int64_t max_stdout = 0;   // cap of captured standard output; <= 0: none
  // Past max_stdout the child's group is ended at once and the run fails
  // with kErrOutputPastBound, instead of the rest being read and dropped.
  bool end_past_max = false;
  bool stderr_to_stdout = false;  // standard error into the same capped capture
  Breaker* breaker = nullptr;     // asked before, told the outcome after
  bool success_is_neutral = false;
  ExitJudge exit_judge;  // for a non-zero exit; none: Neutral
};

// What a run gives back: the captured output (also on failure, with what the
// child printed before it failed or was killed) and the run's error.
struct RunResult {
  std::string output;
  Status status;
};

// The kind "codex queue" is given no deadline by its caller; it takes this
// one, so a delivery can never block its caller until shutdown.
inline constexpr Duration kCodexQueueDeadline = kMinute;

class Supervisor {
 public:
  struct Options {
    // How long output pipes are still read after the child exited or its
    // group was killed; past it they are closed (held open by something it
    // started).
    Duration wait_delay = 2 * kSecond;
    // A run whose caller gives no deadline and whose limits set none is
    // bounded by this (as the runner's own ceiling), so no call can hang
    // until shutdown. <= 0 disables it.
    Duration fallback_ceiling = 15 * kMinute;
    // Measures how long a run waited for its slot; tests pass a fake one.
    // Borrowed: it must outlive the supervisor.
    const Clock* clock = &SystemClock();
  };

  Supervisor();
  explicit Supervisor(Options options);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  [[nodiscard]] RunResult Run(const Context& ctx, const Limits& limits, const BuildFunc& build);
  // Runs action on this thread while holding one slot of pool (null: none).
  // Errors only when refused (stopping, or no slot before ctx ended).
  [[nodiscard]] Status Do(const Context& ctx, Pool* pool, std::string_view kind,
                          const std::function<void()>& action);
  // Begins stopping for good and kills every live supervised process group;
  // returns how many groups the kill reached.
  int Shutdown();
  bool Stopping() const;
  // Fires once stopping begins.
  const Signal& Stopped() const { return stop_; }
  // Process groups started and not yet reaped.
  size_t LiveGroups() const;

  // The process-wide supervisor behind the free functions.
  static Supervisor& Process();

 private:
  struct Slot;
  [[nodiscard]] Result<Slot> Acquire(Pool* pool, const Context& ctx, std::string_view kind);
  RunResult RunChild(const Context& caller, const Limits& limits, const BuildFunc& build,
                     Duration queued);
  // A start about to spawn is counted until its group is registered (or it
  // failed to start), so that Shutdown waits for it: a group spawned but
  // not yet registered would otherwise outlive a shutdown that ends the
  // process.
  void BeginStart();
  void EndStart();
  // Registers a started group, or kills it at once when stopping; ends the
  // start BeginStart counted.
  void Register(int pgid);
  void Unregister(int pgid);

  const Options options_;
  Signal stop_;
  mutable std::mutex mu_;  // guards the three fields below
  std::set<int> live_;
  bool stopping_ = false;
  int starting_ = 0;
  std::condition_variable started_;  // starting_ fell
};

[[nodiscard]] RunResult Run(const Context& ctx, const Limits& limits, const BuildFunc& build);
[[nodiscard]] Status Do(const Context& ctx, Pool* pool, std::string_view kind,
                        const std::function<void()>& action);
int Shutdown();
bool Stopping();
const Signal& Stopped();

}  // namespace kesh::supervise
