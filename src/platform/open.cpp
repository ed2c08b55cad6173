/*
 * Starts xdg-open as a child with its three standard streams on /dev/null, waits for it and turns
 * its end into a Status. The call blocks until the child exits.
 */
#include "platform/open.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/os/lookpath.h"

extern char** environ;

namespace kesh::platform {

Status OpenWithDesktop(const std::string& path) {
  const char* path_env = std::getenv("PATH");
  Result<std::string> exe = LookPath("xdg-open", path_env != nullptr ? path_env : "");
  if (!exe) return Fail(Code::kNotFound, "xdg-open is not installed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The opener's own chatter is not the verb's output.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawn wants non-const pointers but leaves the strings alone; the null pointer ends the
  // list.
  std::vector<char*> argv = {const_cast<char*>(exe->c_str()), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe->c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so rc is reported and not errno.
  if (rc != 0) return Fail(Code::kIoError, "starting xdg-open: " + ErrnoText(rc));
  int status = 0;
  // A signal caught during the wait gives EINTR; giving up then would leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Code::kIoError, "waiting for xdg-open: " + ErrnoText(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A child killed by a signal has no exit code and is reported as -1.
    return Fail(Code::kIoError,
                "xdg-open exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return Ok();
}

}  // namespace kesh::platform
