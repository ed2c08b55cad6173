// `kesh hook` as a whole process, spawn to exit: it runs on every tool call
// of every session, so its start-up is what a user pays. Each repetition is
// one call; read the median (wall clock, and the child's own processor time
// as child_cpu_us). /bin/true is the floor a process costs here.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace {

// Spawns argv under env with input on standard input and waits for it.
void RunOnce(benchmark::State& state, const std::vector<std::string>& argv,
             const std::vector<std::string>& env, const std::string& input) {
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, devnull, 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(devnull);
  if (rc != 0) {
    ::close(in[1]);
    return state.SkipWithError("spawn");
  }
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  int status = 0;
  struct rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("non-zero exit");
  // The child's own processor time: what the call costs, less the waits of
  // a loaded machine.
  const double cpu_us = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
                        static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  state.counters["child_cpu_us"] = cpu_us;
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

void HookCall(benchmark::State& state, const char* event, const std::string& payload,
              bool daemon) {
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

#define KESH_PER_CALL(fn) \
  BENCHMARK(fn)->Iterations(1)->Repetitions(200)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond)

KESH_PER_CALL(BM_True);
KESH_PER_CALL(BM_HookPostToolUse);
KESH_PER_CALL(BM_HookPostToolUseNoDaemon);
KESH_PER_CALL(BM_HookSubagentKeshStep);
KESH_PER_CALL(BM_HookSessionStart);

}  // namespace
