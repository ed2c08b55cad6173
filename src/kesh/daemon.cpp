#include "kesh/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/path.h"
#include "base/strconv.h"
#include "config/config.h"
#include "daemon/daemon_env.h"
#include "daemon/drain.h"
#include "daemon/signal_gate.h"
#include "engine/engine.h"
#include "integrate/hook_entries.h"
#include "platform/dirs.h"
#include "platform/env.h"
#include "registry/store.h"
#include "server/lock.h"
#include "server/server.h"
#include "supervise/admission.h"
#include "supervise/runner.h"
#include "wire/snapshot.h"

namespace kesh::cli {

namespace {

void Stderr(std::string_view s) { (void)!::write(STDERR_FILENO, s.data(), s.size()); }

// The daemon's progress channel: one line to standard output, nothing under
// --quiet. Errors that must show anyway go to Stderr.
class Logf {
 public:
  explicit Logf(bool quiet) : quiet_(quiet) {}
  void operator()(std::string_view line) const {
    if (quiet_) return;
    std::string s(line);
    s += '\n';
    (void)!::write(STDOUT_FILENO, s.data(), s.size());
  }

 private:
  bool quiet_;
};

// How long a second daemon waits for the holder of the state folder to let
// go. KESH_TEST_CLAIM_WAIT shortens it for the end-to-end tests only (the
// line the owner reads names the production wait).
Duration ClaimWait() {
  if (const char* v = std::getenv("KESH_TEST_CLAIM_WAIT"); v != nullptr) {
    if (Result<Duration> d = ParseDuration(v); d && *d >= Duration::zero()) return *d;
  }
  return 90 * kSecond;
}

// The launch agent starts the daemon with no shell: PATH comes from the
// state folder, output goes to the daemon log. Both paths are the fixed ones
// below the home folder, whatever KESH_STATE_DIR says.
void StartedByLaunchd() {
  const std::string state = platform::DefaultStateDir();
  std::string note = ApplyDaemonEnv(state);
  // On this platform the log folder lies inside the state folder, which
  // must not come out world-readable from the log's 0755.
  (void)MkdirAll(state, 0700);
  const std::string log = path::Join(platform::LogDir(), "daemon.log");
  Result<int> fd = OpenDaemonLog(log);
  Status redirected = fd ? RedirectOutput(*fd) : Status(std::unexpected(fd.error()));
  if (!redirected) {
    Stderr(fmt::format("kesh: could not open the daemon log {} ({}) — writing here instead.\n",
                       log, redirected.error().text()));
  }
  if (!note.empty()) Stderr("kesh: " + note + "\n");
}

// The banner's line for one runtime's hook entries.
std::string HooksLine(const integrate::Status& st) {
  const std::string label = fmt::format("{:<12}", st.target.label + ":");
  if (!st.present) return fmt::format("  hooks {} not installed on this machine", label);
  if (st.Installed()) {
    return fmt::format("  hooks {} installed ({} entries, {} other tools' left alone)", label,
                       st.ours.size(), st.foreign);
  }
  return fmt::format(
      "  hooks {} NOT INSTALLED — sessions will appear when their transcript is written, not "
      "when they start. run: kesh integrate install",
      label);
}

std::string RegistryPath(engine::Engine& eng) {
  if (auto* rs = dynamic_cast<engine::RegistryStore*>(eng.Registry())) {
    return rs->registry().DBPath();
  }
  return path::Join(eng.Config().StateDir, engine::kRegistryFile);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", sig);
  }
}

// Reads one signal from the hand-over descriptor; 0 when the descriptor
// failed or stop closed first.
int NextSignal(int sigfd, const Signal* stop) {
  if (sigfd < 0) return 0;
  for (;;) {
    if (stop != nullptr && stop->IsClosed()) return 0;
    pollfd p{sigfd, POLLIN, 0};
    int r = ::poll(&p, 1, stop != nullptr ? 50 : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return 0;
    if (r == 0) continue;
    signalfd_siginfo si{};
    ssize_t n = ::read(sigfd, &si, sizeof si);
    if (n == static_cast<ssize_t>(sizeof si)) return static_cast<int>(si.ssi_signo);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return 0;
  }
}

// Runs loop until the first signal, then the shutdown (given the function
// that stops the loop). Further signals during the drain are named once and
// never cut it short.
void ServeUntilSignal(int sigfd, const std::function<void(const Signal& stop)>& loop,
                      const std::function<void(const std::function<void()>& stop)>& shutdown,
                      const Logf& logf) {
  Signal loop_stop;
  std::thread loop_thread([&] { loop(loop_stop); });
  if (NextSignal(sigfd, nullptr) == 0) {
    // Without a way to hear signals the daemon cannot be stopped cleanly:
    // serve until killed rather than stop at once.
    Stderr("kesh: the signal queue failed; the daemon can only be killed now\n");
    for (;;) ::pause();
  }
  logf("kesh: shutting down");
  Signal drained;
  std::thread later([&] {
    bool said = false;
    for (int sig; (sig = NextSignal(sigfd, &drained)) != 0;) {
      if (said) continue;
      said = true;
      logf(fmt::format("kesh: {} during the drain — still draining (at most {})", SignalName(sig),
                       FormatDuration(daemon::kDrainBound)));
    }
  });
  std::once_flag once;
  shutdown([&] { std::call_once(once, [&] { loop_stop.Close(); }); });
  std::call_once(once, [&] { loop_stop.Close(); });
  loop_thread.join();
  drained.Close();
  later.join();
}

// The publisher until the engine's maintainer is in this program: every hook
// or poke wake folds the hook spool into the registry and publishes a whole
// full build. Builds run one at a time; Stop waits for the one running and
// refuses later wakes.
class WakePublisher {
 public:
  WakePublisher(engine::Engine& eng, server::Server& srv) : eng_(eng), srv_(srv) {}

  void Wake() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    const Time now = eng_.clock().Now();
    eng_.ApplyHooks(now);
    srv_.PublishFull(eng_.Snapshot(now));
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }

 private:
  engine::Engine& eng_;
  server::Server& srv_;
  std::mutex mu_;  // held for a whole wake
  bool stopped_ = false;
};

// The daemon's run: the objects every step after the claim shares.
struct Daemon {
  config::Config cfg;
  Logf logf{false};
  std::unique_ptr<engine::Engine> eng;
  std::unique_ptr<server::Server> srv;
  std::thread serving;
  ContextAndCancel run;
  supervise::Admission passes;  // the main loop's admission counter
  std::unique_ptr<WakePublisher> publisher;

  // A full build at the current time for an empty request id.
  wire::Snapshot FullBuild() const { return eng->Snapshot(eng->clock().Now()); }
};

int Run(bool quiet) {
  Daemon d;
  d.logf = Logf(quiet);
  // 2. The configuration.
  d.cfg = config::Load();

  // 3. The parent lifeline: the ordinary drain follows the SIGTERM.
  server::WatchParent([] {
    Stderr("kesh: the process that started this daemon is gone — stopping\n");
    ::kill(::getpid(), SIGTERM);
  });

  // 4. The single-instance lock.
  std::optional<server::Lock> lock;
  {
    server::Claimed c = server::ClaimStateDir(d.cfg.StateDir, Duration::zero());
    if (!c.held && c.unenforceable.empty()) {
      Stderr(fmt::format(
          "kesh: {} is held by another daemon — waiting up to 90s in case it is shutting down.\n",
          c.path));
      c = server::ClaimStateDir(d.cfg.StateDir, ClaimWait());
    }
    if (!c.unenforceable.empty()) {
      Stderr("kesh: could not check for another daemon (" + c.unenforceable +
             ") — starting anyway.\n");
    } else if (!c.held) {
      Stderr("kesh: " + c.Sentence(d.cfg.StateDir) + "\n");
      return 0;
    } else {
      lock = std::move(c.held);
    }
  }

  // 5. The engine.
  d.eng = engine::Engine::New(d.cfg);
  // 8. What the engine could not load is said, and start-up goes on.
  if (const std::optional<Error>& err = d.eng->PricesErr()) {
    Stderr("kesh: no price table (" + err->text() + ")\n");
  }

  // 9. The socket.
  d.srv = std::make_unique<server::Server>(d.cfg.Socket, server::SettingsFrom(d.cfg));
  if (Status st = d.srv->Listen(); !st) {
    Stderr("kesh: " + st.error().text() + "\n");
    return 1;
  }

  // 11. Variables of paths that no longer exist.
  for (const char* name : {"KESH_MAINTAINED", "KESH_WALK"}) {
    if (const char* v = std::getenv(name); v != nullptr) {
      Stderr(fmt::format("kesh: {}={} is ignored since responsive phase 7.1 (the old path is "
                         "deleted)\n",
                         name, Quote(v)));
    }
  }

  // 13. The banner.
  d.logf("kesh daemon listening on " + d.srv->Addr());
  d.logf("  claude: " + d.cfg.ClaudeProjects);
  d.logf("  codex:  " + d.cfg.CodexSessions);
  d.logf("  index:  " + d.cfg.Index);
  d.logf(fmt::format("  freshness budget: {} · refresh every {}",
                     FormatDuration(d.cfg.FreshnessBudget),
                     FormatDuration(d.cfg.RefreshInterval)));
  d.logf("  registry: " + RegistryPath(*d.eng));
  for (const integrate::Status& st : integrate::List()) d.logf(HooksLine(st));

  // 14. The run context.
  d.run = WithCancel(Context::Background());

  // 19. The initial scan.
  {
    const Time began = d.eng->clock().Now();
    int64_t usage_records = 0;
    const Duration took = RoundDuration(d.eng->clock().Now() - began, kMillisecond);
    d.logf(fmt::format("initial scan: {} usage records in {}", usage_records,
                       FormatDuration(took)));
  }

  // 21. Publishing: hook events and pokes wake the publisher.
  d.publisher = std::make_unique<WakePublisher>(*d.eng, *d.srv);
  d.srv->OnHook = [&d] { d.publisher->Wake(); };

  // 27. Serving.
  d.serving = std::thread([&d] { d.srv->Serve([&d] { return d.FullBuild(); }); });

  // 31. Signals: from here a SIGINT or SIGTERM drains instead of ending at once.
  int sigfd = -1;
  if (daemon::SignalGate* gate = daemon::SignalGate::Installed()) {
    sigfd = gate->HandOver();
  } else {
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &both, nullptr);
    sigfd = ::signalfd(-1, &both, SFD_CLOEXEC);
  }
  d.logf("kesh daemon serving: shutdown signals are handled");

  // 33. Serve until a signal has been drained.
  ServeUntilSignal(
      sigfd, [](const Signal& stop) { stop.Wait(); },
      [&d](const std::function<void()>& stop_loop) {
        daemon::DrainSteps steps;
        steps.stop_admission = [&d, stop_loop] {
          d.srv->work().Close();
          d.passes.Close();
          stop_loop();
        };
        steps.kill_children = [] { return supervise::Shutdown(); };
        steps.heartbeat = [&d](Time at) { d.eng->HeartbeatOnTheWayOut(at); };
        steps.waits.push_back({"build", daemon::WaitDone([&d] { d.publisher->Stop(); })});
        steps.waits.push_back({"timer passes", [&d](const Context& ctx) {
                                 return d.passes.Drain(ctx);
                               }});
        steps.waits.push_back({"accepted verbs", [&d](const Context& ctx) {
                                 return d.srv->work().Drain(ctx);
                               }});
        daemon::DrainReport r = daemon::DrainDaemon(daemon::kDrainBound, steps);
        if (r.killed > 0) {
          d.logf(fmt::format("kesh: stopped {} running child process group(s)", r.killed));
        }
        d.logf(r.Sentence());
      },
      d.logf);

  // The way out: the run context, the socket, the lock. The engine and the
  // server are never torn down: what the bound cut may still be using them,
  // so the process ends here without running destructors.
  d.run.cancel();
  d.srv->Close();
  d.serving.join();
  lock.reset();
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

std::string ApplyDaemonEnv(const std::string& state_dir) {
  Result<std::string> stored = daemon::ReadDaemonEnvPath(state_dir);
  if (stored) {
    ::setenv("PATH", stored->c_str(), 1);
    return "";
  }
  const std::string standard = daemon::StandardPath(platform::HomeDir());
  ::setenv("PATH", standard.c_str(), 1);
  return fmt::format(
      "started by launchd with no usable PATH file ({}: {}), so PATH is Kesh's standard list: "
      "{}. Run `kesh integrate autostart` to write it from your shell's PATH.",
      path::Join(state_dir, daemon::kDaemonEnvFile), stored.error().text(), standard);
}

Result<int> OpenDaemonLog(const std::string& path) {
  KESH_TRY(MkdirAll(path::Dir(path), 0755));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return fd;
}

Status RedirectOutput(int fd) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::optional<Error> first;
  for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::dup2(fd, target) < 0 && !first) {
      first = Error(Code::kIoError, fmt::format("dup2 to {}: {}", target, ErrnoText(errno)));
    }
  }
  ::close(fd);
  if (first) return Fail(*first);
  return Ok();
}

int RunDaemon(const std::vector<std::string>& args) {
  FlagSet flags("daemon", stderr);
  bool* quiet = flags.Bool("quiet", false, "log only errors");
  bool* launchd = flags.Bool(
      "launchd", false,
      "started by the launch agent inside Kesh.app: read PATH from the state folder's "
      "daemon-env.json and write to ~/Library/Logs/Kesh/daemon.log");
  if (Status st = flags.Parse(args); !st) return Is(st.error(), kErrHelp) ? 0 : 2;
  if (*launchd) StartedByLaunchd();
  return Run(*quiet);
}

}  // namespace kesh::cli
