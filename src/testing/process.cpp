#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <stdexcept>

namespace kesh::testing {

namespace {

void MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

int64_t StatusKB(long pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
    size_t at = field.size() + 1;
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    int64_t kb = -1;
    const auto [end, ec] = std::from_chars(line.data() + at, line.data() + line.size(), kb);
    return ec == std::errc() ? kb : -1;
  }
  return -1;
}

int64_t SelfStatusKB(std::string_view field) { return StatusKB(static_cast<long>(::getpid()), field); }

ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, const std::string& input) {
  if (argv.empty()) throw std::runtime_error("RunProgram: no program");
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  static const std::string kWide = "COLUMNS=1000";
  if (std::ranges::none_of(env, [](const std::string& e) { return e.starts_with("COLUMNS="); }))
    cenv.push_back(const_cast<char*>(kWide.c_str()));
  cenv.push_back(nullptr);

  int in[2], out[2], err[2];
  MakePipe(in);
  MakePipe(out);
  MakePipe(err);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // A child that stops reading its input must not kill the test; the child
  // itself gets the default action back.
  signal(SIGPIPE, SIG_IGN);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }

  // Feed and drain together so neither side blocks on a full pipe.
  ProgramResult result;
  result.pid = pid;
  size_t fed = 0;
  int in_fd = in[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of the rest of a large input would wait for the
    // child to read while the child waits for its output to be read.
    fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  }
  int out_fd = out[0], err_fd = err[0];
  char buf[16384];
  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == in_fd) {
        ssize_t w = write(fd, input.data() + fed, input.size() - fed);
        if (w > 0) fed += static_cast<size_t>(w);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (w < 0 || fed == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        (fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fd);
        (fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("cannot wait for " + argv[0]);
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<int> RunForked(int n, const std::function<int(int i)>& body) {
  std::vector<pid_t> kids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid < 0) break;  // fewer codes than asked: the caller's counts fail
    if (pid == 0) _exit(body(i));
    kids.push_back(pid);
  }
  std::vector<int> codes;
  for (pid_t pid : kids) {
    int status = 0;
    const bool reaped = waitpid(pid, &status, 0) == pid;
    codes.push_back(reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

IdleChild::IdleChild() : pid_(fork()) {
  if (pid_ == 0) {
    for (;;) pause();
  }
}

void IdleChild::Stop() {
  if (pid_ <= 0 || reaped_) return;
  kill(static_cast<pid_t>(pid_), SIGKILL);
  waitpid(static_cast<pid_t>(pid_), nullptr, 0);
  reaped_ = true;
}

}  // namespace kesh::testing
