#include "supervise/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <system_error>
#include <vector>

#include "supervise/runner.h"
#include "supervise/spawn_attr.h"

extern char** environ;

namespace kesh::supervise::internal {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Close(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Go-style lower-case error text ("no such file or directory").
std::string ErrnoText(int e) {
  std::string s = std::error_code(e, std::generic_category()).message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Keeps our descriptors off 0-2, so the child's dup2 actions cannot
// overwrite one another when this process runs with a standard stream
// closed.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool MakePipe(Fd& r, Fd& w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  r = Fd(AboveStdio(p[0]));
  w = Fd(AboveStdio(p[1]));
  return r && w;
}

void SetNonBlocking(const Fd& fd) {
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

// Writes to a child's standard input must not raise SIGPIPE in the
// daemon: the signal is blocked on this thread while we write, and one our
// writes left pending is taken before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : AboveStdio(static_cast<int>(fd));
#else
  (void)pid;
  return -1;
#endif
}

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

struct Spawned {
  pid_t pid = -1;
  std::string error;
  std::string call;
  std::string path;
  int err_no = 0;
};

Spawned Spawn(const Command& cmd, const Fd& in_r, const Fd& out_w, const Fd& err_w) {
  if (cmd.argv.empty() || cmd.argv[0].empty()) return {-1, "exec: no command"};
  if (!cmd.dir.empty()) {
    struct stat st {};
    if (stat(cmd.dir.c_str(), &st) != 0) {
      const int e = errno;
      return {-1, "chdir " + cmd.dir + ": " + ErrnoText(e), "chdir", cmd.dir, e};
    }
    if (!S_ISDIR(st.st_mode)) return {-1, "chdir " + cmd.dir + ": " + ErrnoText(ENOTDIR), "chdir", cmd.dir, ENOTDIR};
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_r) posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_w ? err_w.get() : out_w.get(), 2);
  // Nothing of the daemon's (its socket, its stores) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());

  // The daemon blocks SIGINT and SIGTERM and may ignore others.
  const GroupSpawnAttr attr;

  std::vector<char*> argv = CStrings(cmd.argv);
  std::vector<char*> envp = cmd.env ? CStrings(*cmd.env) : std::vector<char*>{};
  char** env = cmd.env ? envp.data() : environ;

  const bool use_path = cmd.argv[0].find('/') == std::string::npos;
  pid_t pid = -1;
  const int rc = use_path ? posix_spawnp(&pid, argv[0], &fa, attr.get(), argv.data(), env)
                          : posix_spawn(&pid, argv[0], &fa, attr.get(), argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  if (rc == 0) return {pid, {}};
  if (use_path && rc == ENOENT)
    return {-1, "exec: \"" + cmd.argv[0] + "\": executable file not found in $PATH", "exec", cmd.argv[0], rc};
  return {-1, "fork/exec " + cmd.argv[0] + ": " + ErrnoText(rc), "fork/exec", cmd.argv[0], rc};
}

// Reads what is there without blocking; closes fd at end of file or error.
void Drain(Fd& fd, const std::function<void(std::string_view)>& sink) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      sink(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.Close();
    return;
  }
}

}  // namespace

void KillGroup(pid_t pid) {
  if (pid <= 0) return;
  if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH) ::kill(pid, SIGKILL);
}

ChildReport RunChildProcess(const Command& cmd, const Context& ctx, Duration wait_delay,
                            const ChildIo& io, const std::function<void(pid_t)>& on_start,
                            const std::function<void(pid_t)>& on_end) {
  ChildReport report;
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if ((cmd.stdin_data && !MakePipe(in_r, in_w)) || !MakePipe(out_r, out_w) ||
      (io.err && !MakePipe(err_r, err_w))) {
    report.start_error = "pipe: " + ErrnoText(errno);
    return report;
  }

  const Spawned sp = Spawn(cmd, in_r, out_w, err_w);
  in_r.Close();
  out_w.Close();
  err_w.Close();
  if (sp.pid < 0) {
    report.start_error = sp.error;
    report.start_call = sp.call;
    report.start_path = sp.path;
    report.start_errno = sp.err_no;
    return report;
  }
  const pid_t pid = sp.pid;
  report.started = true;
  on_start(pid);

  std::optional<SigpipeBlock> sigpipe;
  if (in_w) sigpipe.emplace();
  const Fd pidfd(OpenPidFd(pid));
  const Fd evfd(AboveStdio(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
  Signal::Subscription ctx_sub;
  if (evfd) {
    const int wake = evfd.get();
    ctx_sub = ctx.Done().OnClose([wake] {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    });
  }

  for (Fd* fd : {&out_r, &err_r, &in_w})
    if (*fd) SetNonBlocking(*fd);
  const std::string_view input = cmd.stdin_data ? std::string_view(*cmd.stdin_data) : std::string_view();
  size_t written = 0;
  if (in_w && input.empty()) in_w.Close();

  auto sink_out = [&](std::string_view d) { io.out->Write(d); };
  auto sink_err = [&](std::string_view d) { io.err->Write(d); };

  bool exited = false;
  bool watch_ctx = true;
  std::optional<SteadyTime> pipe_deadline;
  auto open_window = [&] {
    if (!pipe_deadline) pipe_deadline = std::chrono::steady_clock::now() + wait_delay;
  };
  auto check_exit = [&] {
    siginfo_t info{};
    const int rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
    if ((rc == 0 && info.si_pid == pid) || (rc != 0 && errno == ECHILD)) {
      exited = true;
      // As with any exited child, the caller's end no longer matters: the
      // output window decides what else is waited for.
      watch_ctx = false;
      open_window();
    }
  };

  for (;;) {
    const bool pipes_open = out_r || err_r || in_w;
    if (exited && !pipes_open) break;
    const auto now = std::chrono::steady_clock::now();
    if (pipe_deadline && now >= *pipe_deadline && pipes_open) {
      out_r.Close();
      err_r.Close();
      in_w.Close();
      report.held_open = true;
      continue;
    }

    pollfd fds[5];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1, i_ev = -1;
    if (out_r) fds[i_out = n++] = {out_r.get(), POLLIN, 0};
    if (err_r) fds[i_err = n++] = {err_r.get(), POLLIN, 0};
    if (in_w) fds[i_in = n++] = {in_w.get(), POLLOUT, 0};
    if (!exited && pidfd) fds[i_pid = n++] = {pidfd.get(), POLLIN, 0};
    if (watch_ctx && evfd) fds[i_ev = n++] = {evfd.get(), POLLIN, 0};

    int timeout_ms = -1;
    if (pipe_deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*pipe_deadline - now).count();
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    }
    // Without a pidfd (or an eventfd) the exit and the context are checked
    // on a short tick.
    if ((!exited && !pidfd) || (watch_ctx && !evfd)) timeout_ms = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);

    const int ready = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (ready < 0 && errno != EINTR) {
      // Nothing sensible left to wait on; the window will end the loop.
      open_window();
      continue;
    }

    const bool ctx_ended = i_ev >= 0 ? (fds[i_ev].revents != 0) : (watch_ctx && ctx.IsDone());
    if (watch_ctx && ctx_ended) {
      KillGroup(pid);
      report.killed_for_ctx = true;
      watch_ctx = false;
      open_window();
    }
    if (!exited && (i_pid < 0 || fds[i_pid].revents != 0)) check_exit();
    if (i_out >= 0 && fds[i_out].revents != 0) Drain(out_r, sink_out);
    if (i_err >= 0 && fds[i_err].revents != 0) Drain(err_r, sink_err);
    if (io.end_when_cut && io.out->cut() && !report.killed_for_output) {
      KillGroup(pid);
      report.killed_for_output = true;
      watch_ctx = false;
      open_window();
    }
    if (i_in >= 0 && fds[i_in].revents != 0) {
      for (;;) {
        const size_t chunk = std::min<size_t>(input.size() - written, 65536);
        const ssize_t w = ::write(in_w.get(), input.data() + written, chunk);
        if (w > 0) {
          written += static_cast<size_t>(w);
          if (written == input.size()) {
            in_w.Close();
            break;
          }
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // The child stopped reading (EPIPE) or the pipe failed: what it
        // did not take is dropped, as a closed reader would see it.
        in_w.Close();
        break;
      }
    }
  }

  ctx_sub.Cancel();
  // The zombie still holds the id, so this cannot reach a reused one:
  // nothing the child started in its group outlives it.
  KillGroup(pid);
  on_end(pid);

  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    report.wait_error = "wait: " + ErrnoText(errno);
    return report;
  }
  report.reaped = true;
  switch (info.si_code) {
    case CLD_EXITED:
      report.exit_code = info.si_status;
      break;
    case CLD_DUMPED:
      report.core_dumped = true;
      report.signal = info.si_status;
      break;
    default:
      report.signal = info.si_status;
      break;
  }
  return report;
}

}  // namespace kesh::supervise::internal
