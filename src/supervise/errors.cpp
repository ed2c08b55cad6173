#include "supervise/errors.h"

#include <fmt/format.h>

#include <cerrno>
#include <memory>

#include "base/context.h"
#include "base/duration.h"
#include "base/text/outside_text.h"

namespace kesh::supervise {

Duration RoundForDisplay(Duration d) {
  return RoundDuration(d, (d >= kSecond || d <= -kSecond) ? 100 * kMillisecond : kMillisecond);
}

std::string DisplayDuration(Duration d) { return FormatDuration(RoundForDisplay(d)); }

std::string_view KindName(std::string_view kind) { return kind.empty() ? "subprocess" : kind; }

Error MakeNotStarted(std::string_view kind, std::string why, std::optional<Error> cause) {
  auto d = std::make_shared<NotStartedError>();
  d->kind = std::string(kind);
  d->why = std::move(why);
  d->err = std::move(cause);
  Error e(Code::kUnavailable, fmt::format("no {} call was started: {}", KindName(kind), d->why));
  e.WithSentinel(kErrNotStarted);
  if (d->err) e.WithCause(*d->err);
  e.WithDetail(std::move(d));
  return e;
}

Error ShuttingDownError(std::string_view kind) {
  return MakeNotStarted(kind, "this process is shutting down", Error(kErrShutdown));
}

namespace {

std::string_view KillReason(const KilledError& k) {
  if (Is(k.cause, kErrShutdown)) return "Kesh is shutting down";
  if (Is(k.cause, kErrCanceled)) return "its caller cancelled";
  if (k.ceiling) return "it reached the supervisor's ceiling";
  return "its deadline passed";
}

}  // namespace

Error MakeKilled(KilledError k) {
  std::string text = fmt::format("{} call killed with its whole process group after {} ({})",
                                 KindName(k.kind), DisplayDuration(k.after), KillReason(k));
  if (k.err) {
    text += ": ";
    text += k.err->text();
  }
  auto d = std::make_shared<KilledError>(std::move(k));
  Error e(d->cause.code(), std::move(text));
  e.WithCause(d->cause);
  if (d->err) e.WithCause(*d->err);
  e.WithDetail(std::move(d));
  return e;
}

namespace {

std::string SignalName(int sig) {
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return fmt::format("signal {}", sig);
}

}  // namespace

std::string ExitText(int exit_code, int signal, bool core_dumped) {
  std::string text =
      signal != 0 ? "signal: " + SignalName(signal) : fmt::format("exit status {}", exit_code);
  if (core_dumped) text += " (core dumped)";
  return text;
}

Error MakeStartError(std::string call, std::string path, int err_no, std::string text) {
  auto d = std::make_shared<StartError>();
  d->call = std::move(call);
  d->path = std::move(path);
  d->err_no = err_no;
  const bool not_found = d->call == "exec" && err_no == ENOENT;
  Error e(not_found ? Code::kNotFound : Code::kUnavailable, std::move(text));
  if (not_found) e.WithSentinel(kErrExecNotFound);
  e.WithDetail(std::move(d));
  return e;
}

Error MakeExitError(int exit_code, int signal, bool core_dumped, std::string stderr_text) {
  auto d = std::make_shared<ExitError>();
  d->exit_code = signal != 0 ? -1 : exit_code;
  d->signal = signal;
  d->core_dumped = core_dumped;
  // Kept and shown by callers: what the child printed loses its secrets here.
  d->stderr_text = WithoutSecrets(stderr_text);
  Error e(Code::kUnknown, ExitText(exit_code, signal, core_dumped));
  e.WithDetail(std::move(d));
  return e;
}

}  // namespace kesh::supervise
