#include "kesh/daemon.h"

#include <fcntl.h>
#include <fmt/format.h>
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

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/config.h"
#include "daemon/build_log.h"
#include "daemon/cadence.h"
#include "daemon/features.h"
#include "daemon/daemon_env.h"
#include "daemon/engine_adapter.h"
#include "daemon/logf.h"
#include "daemon/main_loop.h"
#include "daemon/oneshot.h"
#include "daemon/pprof.h"
#include "daemon/publishing.h"
#include "daemon/signal_gate.h"
#include "daemon/verbs.h"
#include "engine/engine.h"
#include "hooks/spool.h"
#include "integrate/hook_entries.h"
#include "integrate/program.h"
#include "integrate/shell.h"
#include "platform/dirs.h"
#include "platform/env.h"
#include "registry/store.h"
#include "server/lock.h"
#include "server/server.h"
#include "server/socket_verbs.h"
#include "wire/snapshot.h"

namespace kesh::cli {

namespace {

void Stderr(std::string_view s) { (void)!::write(STDERR_FILENO, s.data(), s.size()); }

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
    Stderr(fmt::format("kesh: could not open the daemon log {} ({}) — writing here instead.\n", log,
                       redirected.error().text()));
  }
  if (!note.empty()) Stderr("kesh: " + note + "\n");
}

// The banner's line for one runtime's hook entries. Until the entries are
// there no session appears, so the line says which file wants which
// commands.
std::string HooksLine(const integrate::HookStatus& st, std::string_view program) {
  const std::string label = fmt::format("{:<12}", st.target.label + ":");
  if (!st.present) return fmt::format("  hooks {} not installed on this machine", label);
  if (st.Installed()) {
    return fmt::format("  hooks {} installed ({} entries, {} other tools' left alone)", label,
                       st.ours.size(), st.foreign);
  }
  const std::vector<std::string> missing = st.Missing();
  return fmt::format(
      "  hooks {} NOT INSTALLED — no {} session will appear until {} has a hook running "
      "`{} hook <event> --runtime {}` for each of these events: {}",
      label, st.target.label, st.target.path, integrate::ShellQuote(program), st.target.runtime,
      Join(std::span<const std::string>(missing), ", "));
}

std::string RegistryPath(engine::Engine& eng) {
  if (auto* rs = dynamic_cast<engine::RegistryStore*>(eng.Registry())) {
    return rs->registry().DBPath();
  }
  return path::Join(eng.Config().StateDir, engine::kRegistryFile);
}

// A moment as the owner's commands print it: the local date and time to the
// minute with the zone's abbreviation; "—" for none.
std::string Stamp(Time t) {
  if (IsZero(t)) return "—";
  const Zone z = LocalZone(t);
  return FormatLayout(t, "2006-01-02 15:04 MST", z.offset_seconds, z.name);
}

// What the steps after the claim share. Never destroyed after serving
// began: the process ends right after the drain (see Run).
struct Daemon {
  config::Config cfg;
  daemon::Logf logf;
  daemon::Logf errf = [](std::string_view line) { Stderr(std::string(line) + "\n"); };
  std::unique_ptr<engine::Engine> eng;
  std::unique_ptr<daemon::EngineAdapter> port;
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<daemon::PprofEndpoint> pprof;
  daemon::BuildFunc full_build;
  ContextAndCancel run;
  std::shared_ptr<daemon::PokePaths> paths;
  std::shared_ptr<daemon::ScanCadence> cadence;
  std::unique_ptr<daemon::MainLoop> loop;
  std::thread serving;
};

int Run(bool quiet) {
  Daemon d;
  d.logf = daemon::MakeLogf(quiet);
  // The configuration.
  d.cfg = config::Load();

  // The parent lifeline: the ordinary drain follows the SIGTERM.
  server::WatchParent([] {
    Stderr("kesh: the process that started this daemon is gone — stopping\n");
    ::kill(::getpid(), SIGTERM);
  });

  // The single-instance lock.
  std::optional<server::Lock> lock;
  {
    server::StartClaim c =
        server::ClaimForDaemon(d.cfg.StateDir, ClaimWait(),
                               [](std::string_view line) { Stderr(std::string(line) + "\n"); });
    if (!c.start) return 0;
    lock = std::move(c.lock);
  }

  // The engine, with the built-in agents.
  d.eng = engine::Engine::New(d.cfg, daemon::WithFeatures());
  d.port = std::make_unique<daemon::EngineAdapter>(*d.eng);
  daemon::EnginePort* port = d.port.get();
  daemon::HandBuiltIns(*d.eng, d.errf);
  // The kept run observations, the reminder folders and the plan-note
  // writer, which is stopped on every way out.
  port->LoadObserved(SystemClock().Now());
  port->SweepReminders();
  std::function<void()> stop_plan_notes = port->StartPlanNotes();
  ScopeExit plan_notes_on_the_way_out([&stop_plan_notes] { stop_plan_notes(); });
  // What the engine could not load is said, and start-up goes on.
  if (const std::optional<Error>& err = d.eng->PricesErr()) {
    Stderr("kesh: no price table (" + err->text() + ")\n");
  }
  if (std::optional<Error> err = port->TeamErr()) {
    Stderr("kesh: no team arm — " + err->text() + "\n");
  }
  if (std::string planted = d.eng->Spool().Planted(); !planted.empty()) {
    Stderr("kesh: " + planted + "\n");
  }

  // The socket.
  d.srv = std::make_unique<server::Server>(d.cfg.Socket, server::SettingsFrom(d.cfg));
  if (Status st = d.srv->Listen(); !st) {
    Stderr("kesh: " + st.error().text() + "\n");
    return 1;
  }

  // The full build, logged with its stage times when asked.
  d.full_build = daemon::LoggedBuild([port](Time at) { return port->Snapshot(at); },
                                     daemon::MakeBuildLogger(d.cfg.BuildTiming && !quiet));

  // Variables of paths that no longer exist.
  for (const char* name : {"KESH_MAINTAINED", "KESH_WALK"}) {
    if (const char* v = std::getenv(name); v != nullptr) {
      Stderr(
          fmt::format("kesh: {}={} is ignored since responsive phase 7.1 (the old path is "
                      "deleted)\n",
                      name, Quote(v)));
    }
  }

  // The loopback diagnostics endpoint, when asked for.
  d.pprof = daemon::StartPprofFromConfig(d.cfg, d.logf, d.errf);

  // The banner.
  d.logf("kesh daemon listening on " + d.srv->Addr());
  d.logf("  claude: " + d.cfg.ClaudeProjects);
  d.logf("  codex:  " + d.cfg.CodexSessions);
  d.logf("  index:  " + d.cfg.Index);
  d.logf(fmt::format("  freshness budget: {} · refresh every {}",
                     FormatDuration(d.cfg.FreshnessBudget), FormatDuration(d.cfg.RefreshInterval)));
  d.logf("  registry: " + RegistryPath(*d.eng));
  {
    const std::string program = integrate::SelfExecutable().value_or("kesh");
    for (const integrate::HookStatus& st : integrate::List()) d.logf(HooksLine(st, program));
  }

  // The run context.
  d.run = WithCancel(Context::Background());

  // Watching, with the blind periods that ended lately (the gap while no
  // daemon ran among them).
  {
    const Time now = SystemClock().Now();
    port->StartWatching(now);
    for (const daemon::BlindSpan& b : port->BlindPeriods()) {
      if (IsZero(b.end) || now - b.end > 2 * d.cfg.ScanInterval) continue;
      d.logf(fmt::format("not watching {} → {} ({})", Stamp(b.start), Stamp(b.end), b.cause));
    }
  }
  // The limits refresh: its failures are logged, its period set.
  {
    daemon::Logf logf = d.logf;
    port->SetOnLimitsFailure([logf](int in_a_row, const std::string& failure) {
      logf(fmt::format("limits refresh failed ({} in a row): {}", in_a_row, failure));
    });
  }
  port->SetRefreshPeriod(d.cfg.RefreshInterval);
  // Trace export, stopped on the way out.
  port->StartTraces(d.run.ctx, d.logf);

  // The initial scan.
  {
    const Time began = SystemClock().Now();
    const int64_t usage_records = port->Scan();
    port->ScanRepos(SystemClock().Now());
    port->RefreshLimits(d.run.ctx, true);
    const Duration took = RoundDuration(SystemClock().Now() - began, kMillisecond);
    d.logf(
        fmt::format("initial scan: {} usage records in {}", usage_records, FormatDuration(took)));
  }

  // The Codex check, on a task of its own.
  std::thread([port, ctx = d.run.ctx] { port->CheckCodex(ctx); }).detach();

  // Publishing, the scan cadence and the socket verbs.
  d.paths = daemon::WireMaintained(*port, *d.srv, d.full_build, d.logf,
                                   daemon::MaintainTimings::From(d.cfg));
  d.cadence = daemon::WireScanCadence(*port, *d.srv, d.cfg.ScanInterval, d.cfg.ScanIdleAfter,
                                      d.cfg.ScanIdleEvery, d.logf);
  daemon::WireVerbs(d.run.ctx, *port, *d.srv, d.paths, d.logf);

  // Agent-map jobs get the run context; those a dead daemon left running
  // are recovered as failed. A changed repository map wakes the maintainer.
  port->SetMapContext(d.run.ctx);
  if (int n = port->RecoverInterruptedMaps(SystemClock().Now()); n > 0) {
    d.logf(fmt::format("agent maps: {} interrupted job(s) recovered as failed", n));
  }
  {
    std::shared_ptr<daemon::PokePaths> paths = d.paths;
    port->SetOnRepositoryMapsChanged([paths] { paths->Kick(); });
  }

  // The spend of the model children the daemon runs, reported back on the
  // socket (the server calls it on the connection's reader: it must not
  // wait).
  d.srv->Handle("upkeep_spent", server::UpkeepHandler([port](const server::UpkeepSpent& spent) {
                   port->NoteSpent(spent, SystemClock().Now());
                 }));

  // What the last daemon left unfinished is settled; nothing is resent.
  if (Result<int> settled = port->ReconcileOperations(SystemClock().Now()); !settled) {
    Stderr("kesh: could not settle the operations the last daemon left: " + settled.error().text() +
           "\n");
  } else if (*settled > 0) {
    d.logf(fmt::format("operations: {} left unfinished by the last daemon, settled (none resent)",
                       *settled));
  }

  // Serving.
  {
    server::Server* srv = d.srv.get();
    daemon::BuildFunc build = d.full_build;
    d.serving = std::thread(
        [srv, build] { srv->Serve([build] { return build(SystemClock().Now(), ""); }); });
  }

  // The idle gates, the main loop with its tickers, and its first
  // passes.
  daemon::LoopDeps deps;
  deps.engine = port;
  deps.paths = d.paths;
  deps.cadence = d.cadence;
  deps.gates = daemon::ArmGates(d.cadence, d.cfg.ReposInterval, d.cfg.ReposIdleEvery,
                                d.cfg.TeamIdleEvery, d.logf);
  deps.gates.judge = daemon::HoldJudgeGate(d.cadence, d.cfg.HoldJudgeInterval,
                                           d.cfg.HoldJudgeIdleInterval, d.logf);
  deps.run = d.run.ctx;
  deps.logf = d.logf;
  d.loop = std::make_unique<daemon::MainLoop>(std::move(deps), daemon::LoopPeriods::From(d.cfg));
  d.loop->SweepChildren();
  d.loop->ScanOutputs();
  d.loop->ScratchPass();
  d.loop->RepositoryPass();
  d.loop->ObservePass();

  // Signals: from here a SIGINT or SIGTERM drains instead of ending at once.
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
  if (sigfd < 0) {
    // Without a way to hear signals the daemon cannot drain: it serves until
    // it is killed rather than stopping at once.
    Stderr("kesh: could not take the shutdown signals (" + ErrnoText(errno) +
           "); the daemon can only be killed\n");
  }
  d.logf("kesh daemon serving: shutdown signals are handled");

  // Serve until a signal has been drained.
  daemon::MainLoop* loop = d.loop.get();
  daemon::ServeUntilSignal(
      sigfd, [loop](const Signal& stop) { loop->Run(stop); },
      [&d, loop](const std::function<void()>& stop_loop) {
        daemon::ShutdownDeps deps;
        deps.server = d.srv.get();
        deps.loop = loop;
        deps.paths = d.paths;
        deps.engine = d.port.get();
        deps.logf = d.logf;
        daemon::ShutdownDaemon(deps, stop_loop);
      },
      d.logf);

  // The way out: trace export, the run context, the socket, the plan-note
  // writer, the lock. Nothing is torn down: what the bound cut may still be
  // using the engine, the server and the loop, so the process ends here
  // without running destructors.
  port->StopTraces();
  d.run.cancel();
  d.srv->Close();
  d.serving.join();
  stop_plan_notes();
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
  bool* launchd =
      flags.Bool("launchd", false,
                 "started by the launch agent inside Kesh.app: read PATH from the state folder's "
                 "daemon-env.json and write to ~/Library/Logs/Kesh/daemon.log");
  if (Status st = flags.Parse(args); !st) return Is(st.error(), kErrHelp) ? 0 : 2;
  if (*launchd) StartedByLaunchd();
  return Run(*quiet);
}

}  // namespace kesh::cli
