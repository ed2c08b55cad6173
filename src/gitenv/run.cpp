/*
 * Runs one local child process to its end and turns what happened into a Result. RunLocal spawns
 * the child in its own process group with both output streams on pipes, then Drain reads those
 * pipes while watching the deadline, the context and the output bound. If Drain has not already
 * reaped the child, WaitUntil or, after a kill, WaitBlocking collects its status, so a started
 * child is waited for before RunLocal returns. Reaped carries what Drain learned back to RunLocal,
 * which picks one error from it in a fixed order.
 */
#include "gitenv/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/text/outside_text.h"

namespace kesh::gitenv {

namespace {

using Clock = std::chrono::steady_clock;

// Owns both ends of a pipe. -1 marks an end as closed, so whoever closes one early must reset it,
// or the destructor closes a descriptor number that may by then belong to something else.
struct Pipe {
  int r = -1;
  int w = -1;
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
};

std::string ProgramName(const Command& cmd) { return cmd.argv.empty() ? "" : cmd.argv[0]; }

// ENOENT and ENOTDIR both mean some part of a path is missing, hence kNotFound; other errors
// become kUnavailable. For argv[0] "git" and what "start" the text begins "exec: git: start: ".
Error StartError(const Command& cmd, std::string_view what, int err) {
  Code code = (err == ENOENT || err == ENOTDIR) ? Code::kNotFound : Code::kUnavailable;
  return Error(code, "exec: " + ProgramName(cmd) + ": " + std::string(what) + ": " +
                         ErrnoText(err));
}

// A context is watched by waking at least this often.
constexpr long long kCancelPollMs = 20;

bool Cancelled(const Command& cmd) { return cmd.ctx != nullptr && cmd.ctx->IsDone(); }

// What Drain reports beyond its return value. status means something only when done is set;
// RunLocal must then not wait for the pid again.
struct Reaped {
  bool done = false;
  int status = 0;
  bool delay_expired = false;  // streams still open a wait delay after the exit
  bool past_bound = false;     // standard output passed the command's out_bound
};

// Reads whatever both pipes hold until both close or the deadline passes (or
// the command's context ends). Returns false when either came first. With a
// wait delay, a child that exits is reaped here and the streams are read at
// most that much longer.
bool Drain(const Command& cmd, pid_t pid, Pipe& out, Pipe& err, Output& res,
           Clock::time_point deadline, Reaped& reaped) {
  char buf[16384];
  // Stays at the far future until the child is seen to exit, so the delay check below cannot fire
  // earlier.
  Clock::time_point stop_reading = Clock::time_point::max();
  while (out.r >= 0 || err.r >= 0) {
    if (cmd.wait_delay.count() > 0 && !reaped.done) {
      int status = 0;
      // WNOHANG keeps this a quick look on each turn. Once it succeeds the pid is reaped, and done
      // stops a second wait.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        reaped.done = true;
        reaped.status = status;
        stop_reading = Clock::now() + cmd.wait_delay;
      }
    }
    if (Clock::now() >= stop_reading) {
      // Returns true because the child itself finished in time; RunLocal turns the flag into
      // kErrWaitDelay only if the exit status was 0.
      reaped.delay_expired = true;
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Truncation to whole milliseconds means that less than 1 ms left already counts as expired.
    if (left.count() <= 0 || Cancelled(cmd)) return false;
    // Neither a context ending nor a child exiting wakes poll, so the sleep is cut to 20 ms when
    // either matters. Otherwise poll may sleep until the deadline.
    if (cmd.ctx != nullptr || cmd.wait_delay.count() > 0)
      left = std::min(left, std::chrono::milliseconds(kCancelPollMs));
    pollfd fds[2];
    int n = 0;
    if (out.r >= 0) fds[n++] = {out.r, POLLIN, 0};
    if (err.r >= 0) fds[n++] = {err.r, POLLIN, 0};
    int ready = poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      // Slot 0 holds standard error once standard output has closed, so the stream is told by
      // descriptor, not by position.
      const bool is_out = fds[i].fd == out.r;
      Pipe& p = is_out ? out : err;
      ssize_t got = read(p.r, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // End of file and a hard read error both retire this stream; the loop ends when both are -1.
      if (got <= 0) {
        close(p.r);
        p.r = -1;
      } else if (!is_out) {
        // Reading goes on past the bound so the child never blocks, but only the room left is
        // kept: with 60000 bytes held and 16384 read, 5536 are appended, and later reads append 0.
        res.err.append(buf, std::min(static_cast<size_t>(got), kErrBound - std::min(kErrBound, res.err.size())));
      } else {
        size_t n = static_cast<size_t>(got);
        // Reaching the cap exactly also counts as capped: with out_cap 100 and 90 held, a read of
        // 10 keeps all 10 and sets the flag. Later reads then keep 0 bytes.
        if (cmd.out_cap > 0 && res.out.size() + n >= cmd.out_cap) {
          n = cmd.out_cap - res.out.size();
          res.out_capped = true;
        } else if (cmd.out_cap == 0 && cmd.out_bound > 0 && res.out.size() + n > cmd.out_bound) {
          // The chunk that crosses the bound is not appended. Returning false makes RunLocal kill
          // the group, and the flag tells this from a timeout.
          reaped.past_bound = true;
          return false;
        }
        res.out.append(buf, n);
      }
    }
  }
  return true;
}

// Both are negative so that they cannot be mistaken for a wait status of an ended child.
constexpr int kWaitFailed = -1;
constexpr int kWaitTimedOut = -2;

// A child may close its output and keep running; the deadline still holds.
int WaitUntil(const Command& cmd, pid_t pid, Clock::time_point deadline) {
  // Short naps catch a quick exit early, and doubling them (0.2, 0.4, up to 6.4, then 10 ms) keeps
  // a long wait cheap.
  auto nap = std::chrono::microseconds(200);
  for (;;) {
    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return kWaitFailed;
    if (Clock::now() >= deadline || Cancelled(cmd)) return kWaitTimedOut;
    std::this_thread::sleep_for(nap);
    nap = std::min<std::chrono::microseconds>(nap * 2, std::chrono::milliseconds(10));
  }
}

// Has no time limit, so it is meant for a child that has just been sent SIGKILL.
int WaitBlocking(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kWaitFailed;
  }
  return status;
}

std::string SignalText(int sig) {
  const char* desc = strsignal(sig);
  std::string s = desc ? desc : "signal " + std::to_string(sig);
  // Lowers the first letter only, so "Killed" reads "signal: killed" in the final error text.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

Result<Output> RunLocal(const Command& cmd) {
  if (cmd.argv.empty()) return Fail(Code::kInvalidArgument, "exec: no program named");
  const auto deadline = Clock::now() + cmd.deadline;

  Pipe out, err;
  int fds[2];
  // O_CLOEXEC keeps these descriptors out of the program started here and out of children other
  // threads start meanwhile. The copies that dup2 makes on 1 and 2 do not carry the flag, so the
  // child keeps just those.
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(StartError(cmd, "pipe", errno));
  out.r = fds[0];
  out.w = fds[1];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(StartError(cmd, "pipe", errno));
  err.r = fds[0];
  err.w = fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.w, 1);
  posix_spawn_file_actions_adddup2(&actions, err.w, 2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals and the signal mask survive exec. Resetting them keeps the child from
  // inheriting, say, an ignored SIGPIPE from this process.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id is the child's pid, which is what lets kill(-pid) below
  // reach its descendants in that group too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv, envp;
  // These pointers borrow from cmd's strings, which stay put until the spawn returns.
  for (const std::string& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    Error e = StartError(cmd, "start", rc);
    struct stat st{};
    // ENOENT can come from the working folder as well as the program, so the sentinel is added
    // only when the folder is known to exist.
    const bool dir_ok = cmd.dir.empty() || (::stat(cmd.dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    if (rc == ENOENT && dir_ok) e.WithSentinel(kErrNoExecutable);
    return Fail(std::move(e));
  }
  // While the parent holds a write end, the pipe never reports end of file and Drain would run to
  // the deadline.
  close(out.w);
  out.w = -1;
  close(err.w);
  err.w = -1;

  Output result;
  Reaped reaped;
  bool in_time = Drain(cmd, pid, out, err, result, deadline, reaped);
  // A status Drain already reaped is used as it is. If Drain gave up, the child counts as timed
  // out without another wait, which also covers cancellation and the output bound.
  int status = reaped.done ? reaped.status : (in_time ? WaitUntil(cmd, pid, deadline) : kWaitTimedOut);
  if (status == kWaitTimedOut) {
    in_time = false;
    kill(-pid, SIGKILL);
    status = WaitBlocking(pid);
  } else if (!in_time) {
    kill(-pid, SIGKILL);  // what the exited child left holding its output
  }
  // Tested first because in_time is false here too, and the bound would otherwise be reported as a
  // deadline.
  if (reaped.past_bound) {
    return Fail(Error(Code::kUnavailable, ProgramName(cmd) + " printed more than " + std::to_string(cmd.out_bound) +
                                              " bytes, more than this call can need, so Kesh ended it")
                    .WithSentinel(kErrOutputPastBound));
  }
  if (!in_time && Cancelled(cmd)) {
    return Fail(Error(Code::kCancelled, ProgramName(cmd) + ": killed: its caller gave up")
                    .WithCause(cmd.ctx->Err().error()));
  }
  if (!in_time) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(cmd.deadline).count();
    return Fail(Code::kDeadlineExceeded, ProgramName(cmd) + ": killed after its deadline of " +
                                             std::to_string(ms) + "ms");
  }
  if (status == kWaitFailed) return Fail(Code::kInternal, ProgramName(cmd) + ": wait failed");
  // Exit 0 is the one way to a result; a non-zero exit is reported as such even when the wait
  // delay also expired.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (reaped.delay_expired) return Fail(Error(kErrWaitDelay));
    return result;
  }

  auto detail = std::make_shared<ExitError>();
  detail->stderr_text = WithoutSecrets(result.err);
  std::string text;
  // Exactly one field is filled: exit 128 gives exit_code 128 and signal 0, while a SIGKILL gives
  // signal 9 and exit_code -1.
  if (WIFEXITED(status)) {
    detail->exit_code = WEXITSTATUS(status);
    text = "exit status " + std::to_string(detail->exit_code);
  } else {
    detail->signal = WTERMSIG(status);
    text = "signal: " + SignalText(detail->signal);
  }
  return Fail(Error(Code::kUnknown, std::move(text)).WithDetail(std::move(detail)));
}

}  // namespace kesh::gitenv
