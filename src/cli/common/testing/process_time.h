#pragma once
// The verb benchmarks' whole-process timer: one run of a program with
// exactly the environment given, timed from fork to reaping, with the
// processor time and peak memory the kernel accounted to the child. Output
// is thrown away unless the caller asks for it. Bench-side only; each call
// is independent (safe for concurrent use, though a bench runs one at once).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kesh::cli::testing_bench {

struct ProcessRun {
  // The exit status; 128 + the signal for a child a signal ended; -1 when
  // no child could be started.
  int exit_code = -1;
  double wall_ms = 0;     // fork to reaping
  double answer_ms = 0;   // fork to the end of standard output, when it is read; else wall_ms
  double cpu_ms = 0;      // the child's user and system time
  long peak_rss_kb = 0;   // the child's peak resident size
  bool ok() const { return exit_code == 0; }
};

struct ProcessOptions {
  std::string dir;              // the child's working folder; "" keeps the caller's
  std::string* out = nullptr;   // standard output read into it; null: /dev/null
  std::string* err = nullptr;   // standard error read into it afterwards; null: /dev/null
};

namespace process_time_internal {

inline double Ms(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
}

// Reads fd to its end into s, then closes it.
inline void Drain(int fd, std::string* s) {
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    s->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace process_time_internal

// Runs argv (argv[0] a path, never looked up) with exactly env. Standard
// error goes to a temp file rather than a pipe, so a child writing much of
// both streams cannot stall on the one not being read.
inline ProcessRun TimeProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                              const ProcessOptions& opts = {}) {
  namespace in = process_time_internal;
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (std::string& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  int out_pipe[2] = {-1, -1};
  if (opts.out != nullptr && ::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  char err_path[] = "/tmp/kesh-bench-err-XXXXXX";
  int err_fd = -1;
  if (opts.err != nullptr && (err_fd = ::mkstemp(err_path)) < 0) {
    if (out_pipe[0] >= 0) {
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
    }
    return {};
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(out_pipe[1] >= 0 ? out_pipe[1] : null, 1);
    ::dup2(err_fd >= 0 ? err_fd : null, 2);
    if (!opts.dir.empty() && ::chdir(opts.dir.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  ProcessRun run;
  if (pid > 0) {
    std::optional<double> answer;
    if (opts.out != nullptr) {
      in::Drain(out_pipe[0], opts.out);
      answer = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) == pid) {
      run.wall_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      run.answer_ms = answer.value_or(run.wall_ms);
      run.cpu_ms = in::Ms(ru.ru_utime) + in::Ms(ru.ru_stime);
      run.peak_rss_kb = ru.ru_maxrss;
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  } else if (out_pipe[0] >= 0) {
    ::close(out_pipe[0]);
  }
  if (err_fd >= 0) {
    opts.err->clear();
    if (::lseek(err_fd, 0, SEEK_SET) == 0) {
      in::Drain(err_fd, opts.err);
    } else {
      ::close(err_fd);
    }
    ::unlink(err_path);
  }
  return run;
}

}  // namespace kesh::cli::testing_bench
