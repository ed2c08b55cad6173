// Runs one command in a private home (testing/private_env.h), for the tests
// that are not GoogleTest binaries (shell and node tests, the setup steps
// and checks under CTest): kesh_private_env PROGRAM [ARG...]. Exits with the
// command's status (128 + the signal's number for one ended by a signal)
// once the private folder is removed.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "testing/private_env.h"

namespace {
volatile sig_atomic_t g_child = 0;
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kesh_private_env PROGRAM [ARG...]\n");
    return 2;
  }
  int status = 0;
  {
    kesh::testing::PrivateEnvironment private_env;
    // A stop asked of this process is passed to the command, whose end is
    // then waited for as any other.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      std::signal(sig, [](int s) {
        if (g_child > 0) ::kill(g_child, s);
      });
    }
    pid_t child = ::fork();
    if (child < 0) {
      std::perror("kesh_private_env: fork");
      return 2;
    }
    if (child == 0) {
      for (int sig : {SIGTERM, SIGINT, SIGHUP}) std::signal(sig, SIG_DFL);
      ::execvp(argv[1], argv + 1);
      std::fprintf(stderr, "kesh_private_env: %s: %s\n", argv[1], std::strerror(errno));
      std::_Exit(127);
    }
    g_child = child;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
