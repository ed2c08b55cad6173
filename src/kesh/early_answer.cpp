#include "kesh/early_answer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kesh::cli {

namespace {

// The pipe's end the child hands its word through; -1 without a split or
// once the word is given.
int g_word = -1;

[[noreturn]] void EndAs(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The first process: it holds the caller's streams and waits.
[[noreturn]] void WaitForTheWord(int from, pid_t child) {
  unsigned char code = 0;
  ssize_t n;
  do {
    n = ::read(from, &code, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) ::_exit(code);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(child, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != child) ::_exit(1);
  EndAs(status);
}

}  // namespace

void SplitAtTheAnswer() {
  if (g_word >= 0) return;
  // A standard stream closed at the start would be the pipe's number, and
  // the answer written into the word: such a process carries on alone.
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) < 0) return;
  int word[2];
  if (::pipe2(word, O_CLOEXEC) != 0) return;
  const pid_t first = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(word[0]);
    ::close(word[1]);
    return;
  }
  if (child > 0) {
    ::close(word[1]);
    WaitForTheWord(word[0], child);
  }
  ::close(word[0]);
  g_word = word[1];
  // Work the caller gave up on (the first process killed) ends too, as a
  // SIGTERM would have ended the one process. The first process may have
  // died before the request took hold: nobody waits for this answer then.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != first) ::_exit(1);
}

void ReleaseTheCaller(int code) {
  if (g_word < 0) return;
  // From here on the work outlives the first process's end.
  ::prctl(PR_SET_PDEATHSIG, 0);
  const unsigned char c = static_cast<unsigned char>(code < 0 || code > 255 ? 1 : code);
  ssize_t n;
  do {
    n = ::write(g_word, &c, 1);
  } while (n < 0 && errno == EINTR);
  ::close(g_word);
  g_word = -1;
}

}  // namespace kesh::cli
