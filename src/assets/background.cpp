#include "assets/background.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <string_view>
#include <thread>

#include "assets/progress.h"
#include "base/files.h"
#include "platform/self_exe.h"
#include "supervise/live_guard.h"

extern char** environ;

namespace kesh::assets {

namespace {

constexpr std::string_view kStateEnv = "KESH_STATE_DIR=";

// Closes a descriptor when the start is done with it.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<int64_t> startDrawInBackground(const std::string& state_dir, const std::string& runtime,
                                      const std::string& runtime_path) {
  if (std::optional<Progress> p = Running(state_dir)) return Fail(errDrawRunning(*p));
  if (supervise::IsTestProgram() && !supervise::LiveCallAllowed(supervise::kLiveRuntimesEnv))
    return Fail(Error(Code::kFailedPrecondition, "refused inside a test program"));
  Result<std::string> self = platform::SelfExecutable();
  if (!self) return Fail(Error(Code::kNotFound, fmt::format("could not find this kesh to start: {}", self.error().text())));
  std::vector<std::string> args = {"integrate", "draw"};
  if (!runtime.empty()) args.insert(args.end(), {"--runtime", runtime});
  if (!runtime_path.empty()) args.insert(args.end(), {"--runtime-path", runtime_path});
  return startDetached(state_dir, *self, args);
}

Result<int64_t> startDetached(const std::string& state_dir, const std::string& exe,
                              const std::vector<std::string>& args) {
  KESH_TRY(MkdirAll(state_dir, 0700));
  const std::string log = LogPath(state_dir);
  struct stat st{};
  if (::lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kMaxLogBytes)
    (void)::rename(log.c_str(), (log + ".old").c_str());
  Fd out{::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)};
  if (out.fd < 0)
    return Fail(Error(Code::kIoError, fmt::format("could not open the drawing's log: {}", PathError("open", log, errno).text())));
  Fd in{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Fail(PathError("open", "/dev/null", errno));

  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with(kStateEnv)) continue;  // one entry, ours
    env.emplace_back(*e);
  }
  env.push_back(std::string(kStateEnv) + state_dir);
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s;
  argv_s.push_back(exe);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, in.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out.fd, STDERR_FILENO);
  // A new session: closing the starting terminal sends it no hang-up.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return Fail(Error(Code::kIoError, fmt::format("could not start the drawing: fork/exec {}: {}", exe, ErrnoText(rc))));
  // Only collects the exit, so no zombie stays while this process lives.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<int64_t>(pid);
}

}  // namespace kesh::assets
