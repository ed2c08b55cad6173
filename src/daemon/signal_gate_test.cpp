#include "daemon/signal_gate.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/sync/tsan_defaults.h"
#include "supervise/runner.h"
#include "testing/temp_dir.h"

// The gate's tests fork children that start the gate's thread; earlier
// tests of this binary leave threads running, which ThreadSanitizer would
// otherwise refuse after a fork.
extern "C" const char* __tsan_default_options() {
  return KESH_TSAN_DEFAULT_OPTIONS " die_after_fork=0";
}

namespace kesh::daemon {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::TempDir;

bool WaitFor(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits for a forked child and gives its wait status.
int Reap(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

// The gate under test lives in a forked process of its own: it changes the
// process's signal mask for good.
TEST(SignalGate, TermKillsTheChildGroupAndEndsByTerm) {
  TempDir t;
  const std::string pidfile = t.Sub("pid"), maskfile = t.Sub("mask");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SignalGate::Install();
    std::thread([&] {
      supervise::Limits limits;
      limits.kind = "sleeper";
      (void)supervise::Supervisor::Process().Run(Context::Background(), limits, [&](const Context&) {
        supervise::Command c;
        c.argv = {"/bin/sh", "-c",
                  "grep SigBlk /proc/self/status > " + maskfile + "; echo $$ > " + pidfile +
                      ".tmp; mv " + pidfile + ".tmp " + pidfile + "; exec sleep 30"};
        return c;
      });
    }).detach();
    for (;;) ::pause();
  }
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(pidfile); }));
  const pid_t group = std::stoi(ReadFile(pidfile));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const int status = Reap(pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }));
  // The child got the default mask back: nothing blocked.
  EXPECT_EQ(ReadFile(maskfile), "SigBlk:\t0000000000000000\n");
}

TEST(SignalGate, IgnoredAtStartStaysIgnoredAndReleaseGivesDefaults) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGINT, SIG_IGN);
    SignalGate::Install([] { return 0; });
    ::kill(::getpid(), SIGINT);  // ignored: the process goes on
    ::usleep(100 * 1000);
    SignalGate::Installed()->Release();
    ::kill(::getpid(), SIGTERM);  // default action now
    ::usleep(2000 * 1000);
    ::_exit(7);
  }
  const int status = Reap(pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(SignalGate, HandOverReceivesSignalsIgnoredAtStart) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGTERM, SIG_IGN);
    SignalGate::Install([] { return 0; });
    int fd = SignalGate::Installed()->HandOver();
    ::kill(::getpid(), SIGTERM);
    signalfd_siginfo info{};
    if (::read(fd, &info, sizeof info) != sizeof info) ::_exit(2);
    ::_exit(info.ssi_signo == SIGTERM ? 0 : 3);
  }
  const int status = Reap(pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Ignored at start, SIGINT is still blocked in every thread started after
// the gate: once handed over it waits in the descriptor instead of taking
// its default action on a thread that left it unblocked. What came while it
// was ignored stays discarded.
TEST(SignalGate, IgnoredAtStartIsBlockedInLaterThreadsAndHandedOverAlike) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGINT, SIG_IGN);
    SignalGate::Install([] { return 0; });
    std::thread([] {
      for (;;) ::pause();
    }).detach();
    ::kill(::getpid(), SIGINT);  // while ignored
    int fd = SignalGate::Installed()->HandOver();
    ::kill(::getpid(), SIGTERM);
    signalfd_siginfo info{};
    if (::read(fd, &info, sizeof info) != sizeof info) ::_exit(2);
    if (info.ssi_signo != SIGTERM) ::_exit(3);  // the ignored SIGINT came through
    ::kill(::getpid(), SIGINT);
    if (::read(fd, &info, sizeof info) != sizeof info) ::_exit(4);
    ::_exit(info.ssi_signo == SIGINT ? 0 : 5);
  }
  const int status = Reap(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kesh::daemon
