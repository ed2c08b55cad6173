/*
 * Runs a child process or an in-process action for a caller under a pool slot, and a child also
 * under a breaker and a deadline. Run takes the slot, asks the breaker, hands over to RunChild and
 * reports the judged outcome back to the breaker. RunChild spawns the child, captures its output
 * and turns the way it ended into one error. Runs and Shutdown meet in the fields under mu_: a run
 * is counted as starting before its spawn and registered after it, so a shutdown finds it in one
 * state or the other.
 */
#include "supervise/runner.h"

#include <signal.h>

#include <chrono>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "supervise/capture.h"
#include "supervise/child.h"

namespace kesh::supervise {

namespace {

// Unless the runner's own ceiling ended it, a child killed with less than this left at its spawn
// is not held against the tool.
constexpr Duration kMinFairBudget = kSecond;

Duration Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - t);
}

// Maps a run's status to what the breaker is told. An error that matches no branch, such as a
// start failure or output past its bound, counts as a failure.
Judgement Judge(const Status& status, const Limits& l) {
  if (status) return {l.success_is_neutral ? Outcome::kNeutral : Outcome::kSuccess, {}};
  const Error& err = status.error();
  if (As<NotStartedError>(err)) return {Outcome::kNeutral, {}};
  if (const KilledError* k = As<KilledError>(err)) {
    if (Is(k->cause, kErrCanceled) || Is(k->cause, kErrShutdown)) return {Outcome::kNeutral, {}};
    // A caller's deadline counts only after a fair try: at least 1s of budget, and no less time
    // running than the run had queued. A child with a 1.2s budget, killed after 1.2s without
    // queueing, is a failure; one killed after 2s that had queued for 5s is neutral.
    if (k->ceiling || (k->budget >= kMinFairBudget && k->after >= k->queued))
      return {Outcome::kFailure, "killed at its deadline after " + DisplayDuration(k->after)};
    return {Outcome::kNeutral, {}};
  }
  if (As<ExitError>(err)) return l.exit_judge ? l.exit_judge(err) : Judgement{Outcome::kNeutral, {}};
  return {Outcome::kFailure, err.text()};
}

}  // namespace

// One pool slot held by a run; gives it back once.
struct Supervisor::Slot {
  Pool* pool = nullptr;
  Slot() = default;
  explicit Slot(Pool* p) : pool(p) {}
  // Empties the source, so its destructor gives nothing back and the pool gets one Give for one
  // Take.
  Slot(Slot&& o) noexcept : pool(std::exchange(o.pool, nullptr)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (pool) pool->Give();
  }
};

Supervisor::Supervisor() : Supervisor(Options{}) {}
Supervisor::Supervisor(Options options) : options_(options) {}

Supervisor& Supervisor::Process() {
  static Supervisor* s = new Supervisor();  // never destroyed: runs may end after main returns
  return *s;
}

bool Supervisor::Stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

size_t Supervisor::LiveGroups() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

int Supervisor::Shutdown() {
  int reached = 0;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    // The negative id signals the whole group. For a group that is already gone kill fails, and it
    // is not counted.
    for (int pgid : live_)
      if (::kill(-pgid, SIGKILL) == 0) ++reached;
    // A group spawned but not registered yet is killed by its Register once
    // stopping_ is set; wait for those (a spawn takes milliseconds; bounded
    // so a stuck start cannot hold the shutdown).
    (void)started_.wait_for(lock, std::chrono::seconds(2), [&] { return starting_ == 0; });
  }
  // Closed outside the lock: its subscribers (slot waits) take their own.
  stop_.Close();
  return reached;
}

void Supervisor::BeginStart() {
  std::lock_guard lock(mu_);
  ++starting_;
}

void Supervisor::EndStart() {
  {
    std::lock_guard lock(mu_);
    --starting_;
  }
  started_.notify_all();
}

void Supervisor::Register(int pgid) {
  {
    std::lock_guard lock(mu_);
    --starting_;
    // The group is not inserted, so LiveGroups leaves it out, Shutdown's count does not include
    // it, and the later Unregister finds nothing to erase.
    if (stopping_) ::kill(-pgid, SIGKILL);
    else live_.insert(pgid);
  }
  started_.notify_all();
}

void Supervisor::Unregister(int pgid) {
  std::lock_guard lock(mu_);
  live_.erase(pgid);
}

Result<Supervisor::Slot> Supervisor::Acquire(Pool* pool, const Context& ctx, std::string_view kind) {
  // Comes before the pool, because Take prefers a free slot to a closed signal and would give one
  // to a caller whose time is up.
  if (auto err = ctx.Err(); !err) return Fail(MakeNotStarted(kind, "its caller's time was already up", err.error()));
  if (!pool) return Slot();
  const Time began = options_.clock->Now();
  if (pool->Take({&ctx.Done(), &stop_})) {
    Slot slot(pool);
    // Take can win a slot after stopping has begun. Returning here destroys slot, which gives it
    // back.
    if (Stopping()) return Fail(ShuttingDownError(kind));
    return slot;
  }
  // Tested before the context, so a wait ended by both is reported as the shutdown. Past this line
  // ctx must have ended, which is why its error can be read.
  if (stop_.IsClosed()) return Fail(ShuttingDownError(kind));
  return Fail(MakeNotStarted(
      kind,
      fmt::format("it waited {} for one of the {} {} slots and none came free",
                  DisplayDuration(options_.clock->Now() - began), pool->size(), pool->name()),
      ctx.Err().error()));
}

Status Supervisor::Do(const Context& ctx, Pool* pool, std::string_view kind,
                      const std::function<void()>& action) {
  // Needed here as well, because Acquire returns for a null pool without looking at the shutdown.
  if (Stopping()) return Fail(ShuttingDownError(kind));
  KESH_ASSIGN_OR_RETURN(Slot slot, Acquire(pool, ctx, kind));
  action();
  return Ok();
}

RunResult Supervisor::Run(const Context& ctx, const Limits& l, const BuildFunc& build) {
  if (Stopping()) return {{}, Fail(ShuttingDownError(l.kind))};
  const Time began = options_.clock->Now();
  auto slot = Acquire(l.pool, ctx, l.kind);
  if (!slot) return {{}, Fail(std::move(slot).error())};
  // Travels with a kill's error, where Judge weighs it against the time the child ran.
  const Duration queued = options_.clock->Now() - began;

  Finish finish = [](Outcome, std::string_view) {};
  if (l.breaker) {
    // Asked only once the slot is held, so a run that never gets one leaves the breaker untouched.
    // A refusal gives the slot back on return.
    auto allowed = l.breaker->Allow();
    if (!allowed) return {{}, Fail(std::move(allowed).error())};
    finish = std::move(*allowed);
  }
  RunResult result = RunChild(ctx, l, build, queued);
  const Judgement j = Judge(result.status, l);
  finish(j.outcome, j.reason);
  return result;
}

RunResult Supervisor::RunChild(const Context& caller, const Limits& l, const BuildFunc& build,
                               Duration queued) {
  // The runner's own ceiling; without one, and without a caller deadline,
  // the fallback ceiling keeps a hung child from holding its caller forever.
  Duration ceiling = l.deadline;
  if (ceiling <= Duration::zero() && !caller.Deadline() && options_.fallback_ceiling > Duration::zero())
    ceiling = options_.fallback_ceiling;
  Context ctx = caller;
  CancelFunc release = [] {};
  if (ceiling > Duration::zero()) {
    auto derived = WithTimeout(caller, ceiling);
    ctx = derived.ctx;
    release = derived.cancel;
  }
  struct Releaser {
    CancelFunc& f;
    ~Releaser() { f(); }
  } releaser{release};

  if (auto err = ctx.Err(); !err)
    return {{}, Fail(MakeNotStarted(l.kind, "its caller's time was already up", err.error()))};

  const Command cmd = build(ctx);
  CappedWriter out(l.max_stdout);
  HeadTailWriter err_capture;
  // Without a cap there is no bound to pass, so end_past_max has an effect only when max_stdout is
  // above 0.
  const internal::ChildIo io{&out, l.stderr_to_stdout ? nullptr : &err_capture, l.end_past_max && l.max_stdout > 0};

  std::chrono::steady_clock::time_point started;
  Duration budget = kMaxDuration;
  // Counted from before the spawn until Register, or until the start failed.
  struct Starting {
    Supervisor* s;
    bool open = true;
    ~Starting() {
      if (open) s->EndStart();
    }
  };
  BeginStart();
  Starting starting{this};
  const internal::ChildReport rep = internal::RunChildProcess(
      cmd, ctx, options_.wait_delay, io,
      [&](pid_t pid) {
        started = std::chrono::steady_clock::now();
        // What is left once the child exists, so time spent queueing under the caller's deadline
        // is already gone from it.
        if (auto dl = ctx.Deadline()) budget = *dl - Now();
        // Register takes this start off the count itself; were the guard still open, starting_
        // would fall twice.
        starting.open = false;
        Register(pid);
      },
      [&](pid_t pid) { Unregister(pid); });

  if (!rep.started) {
    // An ended context wins over the start error, because Judge takes not started as neutral and a
    // start error as a failure.
    if (auto err = ctx.Err(); !err)
      return {{}, Fail(MakeNotStarted(l.kind, "its caller's time ran out as it started", err.error()))};
    if (rep.start_errno != 0)
      return {{}, Fail(MakeStartError(rep.start_call, rep.start_path, rep.start_errno, rep.start_error))};
    return {{}, Fail(Error(Code::kUnavailable, rep.start_error))};
  }
  const Duration after = Since(started);

  std::optional<Error> exit_err;
  if (rep.reaped && (rep.signal != 0 || rep.exit_code != 0))
    exit_err = MakeExitError(rep.exit_code, rep.signal, rep.core_dumped,
                             l.stderr_to_stdout ? std::string() : err_capture.Bytes());
  // The wait's error, in the order the platform's wait reports them.
  std::optional<Error> wait_err = exit_err;
  if (!wait_err && !rep.reaped) wait_err = Error(Code::kInternal, rep.wait_error);
  if (!wait_err && rep.killed_for_ctx) wait_err = ctx.Err().error();
  if (!wait_err && rep.held_open) wait_err = Error(kErrWaitDelay);

  RunResult result;
  if (rep.killed_for_output) {
    Log(fmt::format("supervise: a {} call printed more than {} bytes; it was ended", KindName(l.kind), l.max_stdout));
    result.status = Fail(Error(Code::kUnavailable,
                               fmt::format("the {} call printed more than {} bytes, more than it can need, so Kesh "
                                           "ended it",
                                           KindName(l.kind), Comma(l.max_stdout)))
                             .WithSentinel(kErrOutputPastBound));
    return result;
  }
  // Set before the error branches below, so a failed or killed run still hands back what the child
  // printed.
  result.output = out.bytes();
  if (out.cut()) {
    Log(fmt::format("supervise: a {} call printed more than {} bytes; the rest was discarded",
                    KindName(l.kind), l.max_stdout));
    result.output += fmt::format("\n[kesh: output cut at {} bytes — the rest was discarded]\n", l.max_stdout);
  }

  // The child itself was reaped with status 0, so its answer stands and the status stays a
  // success.
  if (wait_err && Is(*wait_err, kErrWaitDelay) && !ctx.IsDone()) {
    Log(fmt::format("supervise: a {} call answered, but something it started held its output open; that was killed",
                    KindName(l.kind)));
    return result;
  }
  // Comes before the context's branch, so a run hit by both is called a shutdown, which Judge
  // takes as neutral.
  if (wait_err && Stopping()) {
    KilledError k;
    k.kind = l.kind;
    k.after = after;
    k.queued = queued;
    k.budget = budget;
    k.cause = Error(kErrShutdown);
    k.err = exit_err;
    result.status = Fail(MakeKilled(std::move(k)));
    return result;
  }
  if (wait_err && ctx.IsDone()) {
    const Error ctx_err = ctx.Err().error();
    KilledError k;
    k.kind = l.kind;
    k.after = after;
    k.queued = queued;
    k.budget = budget;
    // The context used for the child has ended here; if the caller's has not, the runner's ceiling
    // is what ended it.
    k.ceiling = ceiling > Duration::zero() && !caller.IsDone();
    k.cause = ctx_err;
    // Keeps how the child ended, such as "signal: killed", beside the cause. A wait error that is
    // the cause itself is left out.
    if (exit_err) k.err = exit_err;
    else if (wait_err->sentinel() != ctx_err.sentinel()) k.err = wait_err;
    Error e = MakeKilled(std::move(k));
    Log("supervise: " + e.text());
    result.status = Fail(std::move(e));
    return result;
  }
  if (wait_err) result.status = Fail(std::move(*wait_err));
  return result;
}

RunResult Run(const Context& ctx, const Limits& limits, const BuildFunc& build) {
  return Supervisor::Process().Run(ctx, limits, build);
}
Status Do(const Context& ctx, Pool* pool, std::string_view kind, const std::function<void()>& action) {
  return Supervisor::Process().Do(ctx, pool, kind, action);
}
int Shutdown() { return Supervisor::Process().Shutdown(); }
bool Stopping() { return Supervisor::Process().Stopping(); }
const Signal& Stopped() { return Supervisor::Process().Stopped(); }

}  // namespace kesh::supervise
