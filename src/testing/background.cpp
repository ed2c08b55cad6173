/*
 * Starts a program with posix_spawn, its standard output and error each on a pipe, and gathers
 * both on a collector thread while the test talks to it. Collect splits the bytes into timed lines
 * in streams_ under mu_ and signals cv_; WaitLine, Out, Err and Wait read them under the same
 * lock. The process fields such as pid_ and reaped_ have no lock, since one test thread is their
 * user. Wait or the destructor reaps the program, and the destructor joins the collector last.
 */
#include "testing/background.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kesh::testing {

namespace {

std::chrono::steady_clock::duration Steady(Duration d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::nanoseconds(d.count()));
}

}  // namespace

Background::Background(const std::vector<std::string>& argv,
                       const std::vector<std::string>& env, const std::vector<int>& pass) {
  if (argv.empty()) throw std::runtime_error("Background: no program");
  std::vector<char*> cargv, cenv;
  // The pointers borrow the strings of argv and env, which outlive the spawn call below. Both
  // arrays must end with a null pointer.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps the pipes' own descriptors out of the started program; the copies dup2
  // makes at 1 and 2 lose that flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  for (size_t i = 0; i < pass.size(); ++i)
    posix_spawn_file_actions_adddup2(&actions, pass[i], static_cast<int>(3 + i));
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals and the signal mask pass through exec. Resetting both lets the program react
  // to SIGTERM even when the test runner ignores or blocks it.
  sigset_t defaults, none;
  sigfillset(&defaults);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawnp(&pid_, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends: while it held them, the collector would never read an end
  // of file and the destructor's join would hang.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // Started last, so no constructor failure leaves a running thread behind. From here the
  // collector owns both read ends and closes them.
  collector_ = std::thread([this, o = out[0], e = err[0]] { Collect(o, e); });
}

Background::~Background() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (collector_.joinable()) collector_.join();
}

// Runs on the collector thread until both streams have ended. An fds entry of -1 marks a stream
// that is finished.
void Background::Collect(int out_fd, int err_fd) {
  int fds[2] = {out_fd, err_fd};
  char buf[16384];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    int idx[2];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      p[n] = {fds[i], POLLIN, 0};
      // p holds just the open streams, so idx maps back: once standard output has closed, p[0] is
      // standard error and idx[0] is 1.
      idx[n++] = i;
    }
    if (poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      // Not only POLLIN counts: a hang-up without data must reach read too, which then returns 0
      // and ends the stream.
      if (p[k].revents == 0) continue;
      int i = idx[k];
      ssize_t r = read(fds[i], buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mu_);
      Stream& s = streams_[i];
      if (r <= 0) {
        close(fds[i]);
        fds[i] = -1;
        // A last line without a line feed still becomes a line, so WaitLine can find it.
        if (!s.partial.empty()) s.lines.push_back(Line{std::move(s.partial), now});
        s.partial.clear();
        s.closed = true;
      } else {
        s.partial.append(buf, static_cast<size_t>(r));
        size_t start = 0;
        // With "ab" left over and "c\nde\nf" read, the lines "abc" and "de" are added and "f"
        // stays in partial. Lines completed by one read share its time.
        for (size_t nl; (nl = s.partial.find('\n', start)) != std::string::npos; start = nl + 1)
          s.lines.push_back(Line{s.partial.substr(start, nl - start), now});
        s.partial.erase(0, start);
      }
      cv_.notify_all();
    }
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

// Each call searches from the first line collected, so a line that came before the call counts,
// and the same needle finds the same line again. Text still in partial is not searched.
std::optional<Background::Line> Background::WaitLine(int which, std::string_view needle,
                                                     Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + Steady(timeout);
  std::unique_lock lock(mu_);
  size_t seen = 0;
  for (;;) {
    const Stream& s = streams_[which];
    for (; seen < s.lines.size(); ++seen) {
      if (s.lines[seen].text.find(needle) != std::string::npos) return s.lines[seen];
    }
    // Checked after the scan, so the last lines of a closed stream are still searched.
    if (s.closed) return std::nullopt;
    // A timeout gives up only when no line came since the scan; with 3 lines seen and 4 stored,
    // the fourth is looked at first.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout &&
        seen == streams_[which].lines.size())
      return std::nullopt;
  }
}

std::optional<Background::Line> Background::WaitOut(std::string_view needle, Duration timeout) {
  return WaitLine(0, needle, timeout);
}

std::optional<Background::Line> Background::WaitErr(std::string_view needle, Duration timeout) {
  return WaitLine(1, needle, timeout);
}

namespace {

std::string Joined(const std::vector<Background::Line>& lines, const std::string& partial) {
  std::string all;
  for (const auto& l : lines) {
    all += l.text;
    all += '\n';
  }
  return all + partial;
}

}  // namespace

std::string Background::Out() const {
  std::lock_guard lock(mu_);
  return Joined(streams_[0].lines, streams_[0].partial);
}

std::string Background::Err() const {
  std::lock_guard lock(mu_);
  return Joined(streams_[1].lines, streams_[1].partial);
}

void Background::Kill(int sig) const {
  // Once reaped, the pid may belong to another process, so no signal is sent.
  if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> Background::Wait(Duration timeout) {
  // A process can be reaped once only; later calls answer from the stored code.
  if (reaped_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + Steady(timeout);
  for (;;) {
    int status = 0;
    // waitpid has no timeout, so this polls without blocking. It comes before the deadline check,
    // so a zero timeout still looks once.
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      ended_at_ = std::chrono::steady_clock::now();
      reaped_ = true;
      if (WIFEXITED(status)) {
        exit_code_ = WEXITSTATUS(status);
      } else {
        exit_code_ = -1;
        term_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      }
      // The collector may not have read the last output yet on a busy
      // machine; a child the program left holding the pipes bounds the wait.
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(1),
                   [&] { return streams_[0].closed && streams_[1].closed; });
      return exit_code_;
    }
    if (got < 0 && errno != EINTR) throw std::runtime_error("cannot wait for the program");
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace kesh::testing
