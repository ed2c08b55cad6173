#include "platform/clipboard.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/os/lookpath.h"

extern char** environ;

namespace kesh::platform {

std::vector<std::string> ClipboardCommand(const EnvLookup& env) {
  const std::optional<std::string> path = env("PATH");
  const std::optional<std::string> wayland = env("WAYLAND_DISPLAY");
  struct tool {
    std::vector<std::string> argv;
    bool wayland_only;
  };
  const tool tools[] = {
      {{"wl-copy"}, true},
      {{"xclip", "-selection", "clipboard"}, false},
      {{"xsel", "--clipboard", "--input"}, false},
  };
  for (const tool& t : tools) {
    if (t.wayland_only && (!wayland || wayland->empty())) continue;
    Result<std::string> exe = LookPath(t.argv[0], path.value_or(""));
    if (!exe) continue;
    std::vector<std::string> argv = t.argv;
    argv[0] = *exe;
    return argv;
  }
  return {};
}

namespace {

// Writes all of text to fd with SIGPIPE held back in this thread, so a tool
// that exits early fails the copy instead of ending the process.
bool writeAll(int fd, std::string_view text) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool ok = true;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (!ok && !sigismember(&old, SIGPIPE)) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

}  // namespace

bool CopyToClipboard(std::string_view text) {
  const std::vector<std::string> cmd = ClipboardCommand(ProcessEnv());
  if (cmd.empty()) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  // The tool's own chatter is not the verb's output.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return false;
  }
  const bool wrote = writeAll(fds[1], text);
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return wrote && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kesh::platform
