#include "daemon/signal_gate.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/thread.h"
#include "supervise/runner.h"

namespace kesh::daemon {

namespace {

struct GateState {
  sigset_t watched;  // not ignored at start: the gate thread acts on them
  sigset_t held;     // SIGINT and SIGTERM: blocked in every thread from Install on
  sigset_t ignored;  // ignored at start
  int sigfd = -1;
  int wake = -1;
  SignalGate::KillFn kill;
  std::thread thread;
  std::once_flag stopped;
};

GateState* g_state = nullptr;
SignalGate* g_gate = nullptr;

bool Ignored(int sig) {
  struct sigaction sa{};
  return ::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}

void Run(GateState* s) {
  pollfd fds[2] = {{s->sigfd, POLLIN, 0}, {s->wake, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    signalfd_siginfo info{};
    if (::read(s->sigfd, &info, sizeof info) != sizeof info) continue;
    const int sig = static_cast<int>(info.ssi_signo);
    if (s->kill) s->kill();
    else supervise::Supervisor::Process().Shutdown();
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    // Pending on the process, it is delivered to this thread once unblocked.
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::kill(::getpid(), sig);
    ::sleep(2);
    std::fflush(nullptr);
    ::_exit(128 + sig);
  }
}

}  // namespace

SignalGate& SignalGate::Install(KillFn kill) {
  if (g_gate) return *g_gate;
  auto* s = new GateState();
  sigemptyset(&s->watched);
  sigemptyset(&s->held);
  sigemptyset(&s->ignored);
  for (int sig : {SIGTERM, SIGINT}) {
    sigaddset(&s->held, sig);
    sigaddset(Ignored(sig) ? &s->ignored : &s->watched, sig);
  }
  // Both are blocked, ignored or not: a thread started later inherits this
  // mask, and a thread with either unblocked would take the signal's
  // default action once HandOver gives it back. An ignored signal stays
  // ignored meanwhile (Stop discards what came while it was).
  ::pthread_sigmask(SIG_BLOCK, &s->held, nullptr);
  s->sigfd = ::signalfd(-1, &s->watched, SFD_CLOEXEC);
  s->wake = ::eventfd(0, EFD_CLOEXEC);
  s->kill = std::move(kill);
  Result<std::thread> t = StartThread("the signal gate", [s] { Run(s); });
  if (t) {
    s->thread = std::move(*t);
  } else {
    // No gate thread: the signals get their default handling back rather
    // than waiting, blocked, for a reader that never comes.
    ::pthread_sigmask(SIG_UNBLOCK, &s->held, nullptr);
    Log(fmt::format("kesh: a signal ends this process at once, its children left running: {}",
                    t.error().text()));
  }
  g_state = s;
  g_gate = new SignalGate();
  return *g_gate;
}

SignalGate* SignalGate::Installed() { return g_gate; }

void SignalGate::Stop() {
  GateState* s = g_state;
  std::call_once(s->stopped, [s] {
    uint64_t one = 1;
    (void)!::write(s->wake, &one, sizeof one);
    if (s->thread.joinable()) s->thread.join();
    ::close(s->sigfd);
    s->sigfd = -1;
    // A blocked signal is kept pending even while ignored; setting SIG_IGN
    // again discards it, so what came while it was ignored stays unheard.
    for (int sig : {SIGTERM, SIGINT}) {
      if (sigismember(&s->ignored, sig) && Ignored(sig)) ::signal(sig, SIG_IGN);
    }
  });
}

int SignalGate::HandOver() {
  Stop();
  sigset_t both;
  sigemptyset(&both);
  sigaddset(&both, SIGINT);
  sigaddset(&both, SIGTERM);
  // The daemon wants both, ignored at start or not; every thread already
  // holds them blocked (Install), so each waits in the descriptor.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::pthread_sigmask(SIG_BLOCK, &both, nullptr);
  return ::signalfd(-1, &both, SFD_CLOEXEC);
}

void SignalGate::Release() {
  Stop();
  ::pthread_sigmask(SIG_UNBLOCK, &g_state->held, nullptr);
}

int TakeSignals() {
  if (SignalGate* gate = SignalGate::Installed()) return gate->HandOver();
  sigset_t both;
  sigemptyset(&both);
  sigaddset(&both, SIGINT);
  sigaddset(&both, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &both, nullptr);
  return ::signalfd(-1, &both, SFD_CLOEXEC);
}

}  // namespace kesh::daemon
