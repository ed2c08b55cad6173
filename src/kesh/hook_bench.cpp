// `kesh hook` as a whole process, spawn to exit: it runs on every tool call
// of every session, so its start-up is what a user pays. Each repetition is
// one call; read the median (wall clock, and the child's own processor time
// as child_cpu_us). /bin/true is the floor a process costs here.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace {

struct Run {
  bool ok = false;
  double wall_us = 0;  // spawn to reaped exit
  double cpu_us = 0;   // the child's own processor time
};

// Spawns argv under env with input on standard input and waits for it.
Run SpawnOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& input) {
  Run run;
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return run;
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, devnull, 1);
  // The bench ignores SIGPIPE (a child may exit before reading its input);
  // the child gets the default back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  int rc = posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(devnull);
  if (rc != 0) {
    ::close(in[1]);
    return run;
  }
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  run.wall_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.cpu_us = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  return run;
}

void RunOnce(benchmark::State& state, const std::vector<std::string>& argv,
             const std::vector<std::string>& env, const std::string& input) {
  Run run = SpawnOnce(argv, env, input);
  if (!run.ok) return state.SkipWithError("spawn failed or non-zero exit");
  // The child's own processor time: what the call costs, less the waits of
  // a loaded machine.
  state.counters["child_cpu_us"] = run.cpu_us;
}

// A daemon stand-in that accepts and drops every connection.
class Listener {
 public:
  explicit Listener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[64];
        while (::read(c, buf, sizeof buf) > 0) {
        }
        ::close(c);
      }
    });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

struct Setup {
  kesh::testing::TempDir home;
  std::vector<std::string> env;
  Setup() {
    ::mkdir(home.Sub("state").c_str(), 0700);
    env = {"HOME=" + home.path(), "KESH_STATE_DIR=" + home.Sub("state"), "PATH=/usr/bin:/bin"};
  }
};

void HookCall(benchmark::State& state, const char* event, const std::string& payload, bool daemon) {
  Setup s;
  std::unique_ptr<Listener> listener;
  if (daemon) listener = std::make_unique<Listener>(s.home.Sub("state/kesh.sock"));
  for (auto _ : state) RunOnce(state, {KESH_BINARY, "hook", event}, s.env, payload);
}

void BM_True(benchmark::State& state) {
  Setup s;
  for (auto _ : state) RunOnce(state, {"/bin/true"}, s.env, "");
}

void BM_HookPostToolUse(benchmark::State& state) {
  HookCall(state, "PostToolUse",
           R"({"session_id":"s-1","tool_name":"Read","tool_input":{"file_path":"/x"},)"
           R"("tool_use_id":"tu-1","cwd":"/w"})",
           true);
}

void BM_HookPostToolUseNoDaemon(benchmark::State& state) {
  HookCall(state, "PostToolUse",
           R"({"session_id":"s-1","tool_name":"Bash","tool_input":{"command":"ls"}})", false);
}

void BM_HookSubagentKeshStep(benchmark::State& state) {
  HookCall(state, "PreToolUse",
           R"({"session_id":"s-1","agent_id":"a-1","tool_name":"Bash",)"
           R"("tool_input":{"command":"kesh step --eta 10:00"},"tool_use_id":"tu-1"})",
           true);
}

void BM_HookSessionStart(benchmark::State& state) {
  Setup s;
  HookCall(state, "SessionStart",
           R"({"session_id":"s-1","source":"startup","cwd":")" + s.home.path() + R"("})", true);
}

// The hook against the floors a process costs here, side by side: each
// round runs /bin/true, a one-line shell hook, and the hook without and
// with a daemon listening, so a busy machine slows all of them alike. Prints
// the medians and 95th percentiles of spawn-to-exit, and the median of the
// child's own processor time. KESH_HOOK_BENCH_OTHER=<path>[:<path>...] adds
// other kesh binaries' hooks to the same rounds, for a before-and-after;
// KESH_HOOK_BENCH_ROUNDS=<n> runs n rounds instead of 200 (the tails need
// about 1,000).
void BM_HookBesideFloors(benchmark::State& state) {
  int kRounds = 200;
  if (const char* n = std::getenv("KESH_HOOK_BENCH_ROUNDS"); n && std::atoi(n) > 0) {
    kRounds = std::atoi(n);
  }
  std::signal(SIGPIPE, SIG_IGN);
  Setup s;
  Setup with_daemon;
  // The hook runs from a copy, as an installed kesh is one: the file the
  // linker wrote maps more slowly at each start (about 0.1 ms a call here,
  // the same bytes), which is not the program's cost.
  kesh::testing::TempDir bin;
  const std::string kesh_copy = bin.path() + "/kesh";
  std::error_code ec;
  std::filesystem::copy_file(KESH_BINARY, kesh_copy, ec);
  if (ec) return state.SkipWithError(("cannot copy the program: " + ec.message()).c_str());
  Listener listener(with_daemon.home.Sub("state/kesh.sock"));
  const std::string payload =
      R"({"session_id":"7f3c2a9e-1b4d-4c8e-9a2f-3d5e6f708192",)"
      R"("transcript_path":")" +
      s.home.path() +
      R"(/.claude/projects/-w/7f3c2a9e.jsonl",)"
      R"("cwd":"/w","permission_mode":"default","hook_event_name":"PreToolUse",)"
      R"("tool_name":"Bash","tool_input":{"command":"git status --short",)"
      R"("description":"Show working tree status"},"tool_use_id":"toolu_01AbCdEfGh"})";
  auto hook = [](const std::string& binary) {
    return std::vector<std::string>{binary, "hook", "PreToolUse", "--runtime", "claude_code"};
  };
  struct Row {
    std::string name;
    std::vector<std::string> argv;
    const std::vector<std::string>* env;
    std::vector<double> wall;
    std::vector<double> cpu;
  };
  std::vector<Row> rows = {
      {"/bin/true", {"/bin/true"}, &s.env, {}, {}},
      {"sh -c 'cat >/dev/null'", {"/bin/sh", "-c", "cat >/dev/null"}, &s.env, {}, {}},
      {"kesh hook, no daemon", hook(kesh_copy), &s.env, {}, {}},
      {"kesh hook, daemon listening", hook(kesh_copy), &with_daemon.env, {}, {}},
  };
  if (const char* others = std::getenv("KESH_HOOK_BENCH_OTHER"); others && *others) {
    std::string_view rest = others;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const std::string other(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (other.empty()) continue;
      rows.push_back({other + ", no daemon", hook(other), &s.env, {}, {}});
      rows.push_back({other + ", daemon listening", hook(other), &with_daemon.env, {}, {}});
    }
  }
  for (auto _ : state) {
    for (Row& r : rows) r.wall.clear(), r.cpu.clear();
    for (int i = 0; i < kRounds; ++i) {
      for (Row& r : rows) {
        Run run = SpawnOnce(r.argv, *r.env, payload);
        if (!run.ok) return state.SkipWithError(r.name.c_str());
        r.wall.push_back(run.wall_us);
        r.cpu.push_back(run.cpu_us);
      }
    }
  }
  auto at = [](std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
  };
  const double true_median = at(rows[0].wall, 0.5);
  std::printf("\n%-40s %10s %10s %14s %12s\n", "spawn to exit (us)", "median", "p95",
              "median - true", "child cpu");
  for (const Row& r : rows) {
    const double median = at(r.wall, 0.5);
    std::printf("%-40s %10.0f %10.0f %14.0f %12.0f\n", r.name.c_str(), median, at(r.wall, 0.95),
                median - true_median, at(r.cpu, 0.5));
  }
  std::printf("(%d interleaved rounds; child cpu is the median of user + system time)\n\n",
              kRounds);
  state.counters["true_median_us"] = true_median;
  state.counters["sh_median_us"] = at(rows[1].wall, 0.5);
  state.counters["hook_median_us"] = at(rows[2].wall, 0.5);
  state.counters["hook_daemon_median_us"] = at(rows[3].wall, 0.5);
  state.counters["hook_p95_us"] = at(rows[2].wall, 0.95);
  state.counters["hook_daemon_p95_us"] = at(rows[3].wall, 0.95);
}
BENCHMARK(BM_HookBesideFloors)->Iterations(1)->Unit(benchmark::kMillisecond);

#define KESH_PER_CALL(fn)                                                           \
  BENCHMARK(fn)->Iterations(1)->Repetitions(200)->ReportAggregatesOnly(true)->Unit( \
      benchmark::kMicrosecond)

KESH_PER_CALL(BM_True);
KESH_PER_CALL(BM_HookPostToolUse);
KESH_PER_CALL(BM_HookPostToolUseNoDaemon);
KESH_PER_CALL(BM_HookSubagentKeshStep);
KESH_PER_CALL(BM_HookSessionStart);

}  // namespace
