#include "daemon/daemon.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/files.h"
#include "base/human_duration.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/time.h"
#include "config/config.h"
#include "daemon/build_log.h"
#include "daemon/cadence.h"
#include "daemon/children.h"
#include "daemon/feature_passes.h"
#include "integrate/daemon_env.h"
#include "daemon/engine_adapter.h"
#include "daemon/features.h"
#include "daemon/rulebook_upgrade.h"
#include "daemon/progress.h"
#include "daemon/main_loop.h"
#include "daemon/oneshot.h"
#include "daemon/pprof.h"
#include "upkeep/upkeep.h"
#include "daemon/publishing.h"
#include "daemon/signal_gate.h"
#include "daemon/traces.h"
#include "daemon/wiring.h"
#include "engine/catalog.h"
#include "engine/engine.h"
#include "engine/work_bridge.h"
#include "engine/family_needs.h"
#include "agentmap/folder.h"
#include "agentmap/generate.h"
#include "agentmap/jobs.h"
#include "places/repository_maps.h"
#include "wire/snapshot.h"
#include "hooks/spool.h"
#include "integrate/hook_entries.h"
#include "integrate/program.h"
#include "integrate/shell.h"
#include "passes/cycles.h"
#include "passes/pass.h"
#include "platform/dirs.h"
#include "platform/env.h"
#include "registry/store.h"
#include "server/lock.h"
#include "server/receipts.h"
#include "server/server.h"
#include "txindex/store.h"
#include "daemon/verbs.h"
#include "server/socket_verbs.h"

namespace kesh::daemon {

namespace {

// A line that shows even under --quiet, through the one logger like every
// other line of the daemon.
void Stderr(std::string_view s) { Log(s); }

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

// The banner's line for one runtime's hook entries; until they are there a
// session shows up only once its transcript is written.
std::string HooksLine(const integrate::HookStatus& st) {
  const std::string label = fmt::format("{:<12}", st.target.label + ":");
  if (!st.present) return fmt::format("  hooks {} not installed on this machine", label);
  if (st.Installed()) {
    return fmt::format("  hooks {} installed ({} entries, {} other tools' left alone)", label,
                       st.ours.size(), st.foreign);
  }
  return fmt::format("  hooks {} NOT INSTALLED — sessions will appear when their transcript is "
                     "written, not when they start. run: kesh integrate install",
                     label);
}

std::string RegistryPath(engine::Engine& eng) {
  if (registry::Registry* reg = eng.Reg()) return reg->DBPath();
  return path::Join(eng.Config().StateDir, engine::kRegistryFile);
}

// What the steps after the claim share. Never destroyed after serving
// began: the process ends right after the drain (see Run).
struct Parts {
  config::Config cfg;
  LineSink logf;
  LineSink errf = [](std::string_view line) { Log(line); };
  std::unique_ptr<engine::Engine> eng;
  std::unique_ptr<EngineAdapter> port;
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<PprofEndpoint> pprof;
  BuildFunc full_build;
  ContextAndCancel run;
  Wiring wired;
  std::unique_ptr<MainLoop> loop;
  std::thread serving;
  std::unique_ptr<runtimes::Children> children;  // the usage child's folder and spend
  std::function<void()> stop_notes;  // the reminder-note writer's; may be null
  std::shared_ptr<otelexport::Daemon> traces;
};

}  // namespace

int Daemon::Run() {
  if (opts_.launchd) StartedByLaunchd();
  Parts d;
  d.logf = LoggerSink(opts_.quiet);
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
        server::ClaimForDaemon(d.cfg.StateDir, opts_.claim_wait,
                               [](std::string_view line) { Stderr(std::string(line) + "\n"); });
    // Gave up waiting: the one job of this run, serving, was not done.
    if (!c.start) return 1;
    lock = std::move(c.lock);
  }

  // The engine, with the built-in agents. What it could not load is said,
  // and start-up goes on.
  engine::EngineOptions eng_opts;
  eng_opts.notice = [](std::string_view line) { Log(line); };
  d.eng = engine::Engine::New(d.cfg, WithFeatures(std::move(eng_opts)));
  d.port = std::make_unique<EngineAdapter>(*d.eng);
  EnginePort* port = d.port.get();
  // The features log on the daemon's log from their start on (a failed
  // first limits refresh, say).
  d.eng->Needs().StateOf<passes::LoopLink>().SetLog(d.logf);
  // The features' own folds, polls, tells and kept state (the final
  // readings of ended runs among them).
  d.eng->Features().InstallFeatures(*d.eng, true);
  HandBuiltIns(*d.eng, d.errf);
  if (const std::optional<Error>& err = d.eng->PricesErr()) {
    Stderr("kesh: no price table (" + err->text() + ")\n");
  }
  if (std::string planted = d.eng->Spool().Planted(); !planted.empty()) {
    Stderr("kesh: " + planted + "\n");
  }

  // The socket, answering resent commands from the engine's receipts.
  d.srv = std::make_unique<server::Server>(d.cfg.Socket, server::SettingsFrom(d.cfg));
  if (std::shared_ptr<server::ReceiptKeeper> keeper = port->Keeper()) d.srv->SetReceiptKeeper(keeper);
  // The asks the last daemon left are settled before any request is served.
  SettleOperations(*port, *d.srv, SystemClock().Now(), d.logf,
                   [](std::string_view line) { Stderr(std::string(line) + "\n"); });
  if (Status st = d.srv->Listen(); !st) {
    Stderr("kesh: " + st.error().text() + "\n");
    return 1;
  }

  // The full build, logged with its stage times when asked.
  d.full_build = LoggedBuild([port](Time at) { return port->Snapshot(at); },
                             MakeBuildLogger(d.cfg.BuildTiming && !opts_.quiet));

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
  d.pprof = StartPprofFromConfig(d.cfg, d.logf, d.errf);

  // The banner.
  d.logf("kesh daemon listening on " + d.srv->Addr());
  d.logf("  claude: " + d.cfg.ClaudeProjects);
  d.logf("  codex:  " + d.cfg.CodexSessions);
  // The index lives in the registry's tables once attached to them; the
  // legacy file is only its fall-back.
  d.logf("  index:  " + (d.eng->Index().Attached() ? RegistryPath(*d.eng) : d.cfg.Index));
  d.logf(fmt::format("  freshness budget: {} · refresh every {}",
                     FormatDuration(d.cfg.FreshnessBudget), FormatDuration(d.cfg.RefreshInterval)));
  d.logf("  registry: " + RegistryPath(*d.eng));
  for (const integrate::HookStatus& st : integrate::List()) d.logf(HooksLine(st));

  // The run context.
  d.run = WithCancel(Context::Background());

  // Watching starts before the first scan; the periods that ended just now
  // (the gap this daemon's start closed, say) are said once.
  {
    const Time now = SystemClock().Now();
    port->StartWatching(now);
    const Duration scan = d.cfg.ScanInterval > Duration::zero() ? d.cfg.ScanInterval : kScanEvery;
    for (const std::string& line : NotWatchingLines(port->BlindPeriods(now), now, scan)) d.logf(line);
  }

  // Trace export: discovery and the exporter's start run in the background.
  d.traces = startTraces(d.run.ctx, *d.eng, d.logf, d.cfg);
  d.children = InstallChildren(d.logf, d.cfg);
  if (d.children) {
    // The daemon's own children report their spend to its tally directly,
    // not through its own socket as a command-line process's do.
    d.children->Spent = [eng = d.eng.get()](const std::string& session, const auto& used) {
      eng->Upkeep().NoteSpent(session, used, SystemClock().Now());
    };
    d.eng->Needs().StateOf<runtimes::LentChildren>().children.store(d.children.get());
  }

  // The rulebook upgrade runs beside the rest of the start and the serving;
  // nothing waits for it.
  Status rulebook = StartDetached("the rulebook upgrade", [state = d.cfg.StateDir, eng = d.eng.get(), logf = d.logf] {
    try {
      RunRulebookStart(
          state,
          [eng](std::map<std::string, std::string> notes, std::vector<engine::RulebookFix> fixes,
                int older) { eng->Rulebook().SetRulebookStart(std::move(notes), std::move(fixes), older); },
          logf, [](std::string_view text) { Stderr(std::string(text)); });
    } catch (const std::exception& e) {
      Stderr(fmt::format("kesh: rulebook: internal error: {}\n", e.what()));
    }
  });
  if (!rulebook)
    Stderr(fmt::format("kesh: rulebook: not upgraded at this start: {}\n", rulebook.error().text()));

  // The map jobs a dead daemon left generating are settled once; maps are
  // generated under the daemon's run context.
  agentmap::RecoverInterrupted(d.cfg.StateDir, SystemClock().Now());
  places::SetMapGenerator(*d.eng, agentmap::Generate);
  {
    agentmap::ObserverTimings t;
    if (opts_.map_revalidate > Duration::zero()) t.revalidate_after = opts_.map_revalidate;
    if (opts_.map_auto_refresh > Duration::zero()) t.auto_refresh_window = opts_.map_auto_refresh;
    places::SetMapTimings(*d.eng, t);
  }
  places::SetMapContext(*d.eng, d.run.ctx);

  // The initial scan.
  {
    const Time began = SystemClock().Now();
    const int64_t usage_records = port->Scan();
    // The repositories, their maps and the workspaces are served from the
    // first scan on, before any request.
    port->ScanRepos(began);
    port->Refresh(d.run.ctx, true);
    const Duration took = RoundDuration(SystemClock().Now() - began, kMillisecond);
    // Two figures with two words: what this scan read (a warm index reads
    // none) and what the index keeps, which is what kesh health counts.
    d.logf(fmt::format("initial scan: {} usage records read in {} · {} kept, the last {}", usage_records,
                       FormatDuration(took), port->UsageRecordsKept(), HumanDuration(d.cfg.Retention)));
  }
  // The Codex sign-in check runs beside the rest of the start.
  if (Status st = StartDetached("the Codex sign-in check", [port, ctx = d.run.ctx] { port->Probe(ctx); }); !st)
    Stderr(fmt::format("kesh: the Codex sign-in is not checked at this start: {}\n", st.error().text()));

  // The reminder notes on disk count as written; the writer follows each
  // build from the first one on.
  {
    port->SweepReminders();
    d.stop_notes = port->StartPlanNotes();
  }

  // Publishing, the scan cadence and the socket verbs.
  {
    WiringOptions w;
    w.build = d.full_build;
    w.timings = MaintainTimings::From(d.cfg);
    w.timings.coalesce = opts_.coalesce;
    w.scan_fast = d.cfg.ScanInterval;
    w.scan_quiet = d.cfg.ScanIdleAfter;
    w.scan_slow = d.cfg.ScanIdleEvery;
    w.run = d.run.ctx;
    w.logf = d.logf;
    w.verbs = d.eng->Features().VerbsOf(*d.eng);
    d.wired = WireServing(*port, *d.srv, w);
  }
  // A map job that changed state republishes the maps; the maintainer
  // then builds the topic from the moved maps clock.
  places::SetOnMapsChanged(*d.eng, [paths = d.wired.paths](const wire::Snapshot&) {
    if (paths) paths->Kick();
  });

  // The spend of the model children the daemon runs, reported back on the
  // socket (the server calls it on the connection's reader: it must not
  // wait).
  d.srv->Handle("upkeep_spent", server::UpkeepHandler([port](const wire::UpkeepSpent& spent) {
                   port->NoteSpent(spent, SystemClock().Now());
                 }));

  // Signals: from here a SIGINT or SIGTERM drains instead of ending at once.
  // Taken before the first request is answered, so a client that has had an
  // answer knows a signal it sends is drained; one that arrives before the
  // loop reads them waits in the descriptor.
  const int sigfd = TakeSignals();
  if (sigfd < 0) {
    // Without a way to hear signals the daemon cannot drain: it serves until
    // it is killed rather than stopping at once.
    Stderr("kesh: could not take the shutdown signals (" + ErrnoText(errno) +
           "); the daemon can only be killed\n");
  }

  // Serving.
  {
    server::Server* srv = d.srv.get();
    BuildFunc build = d.full_build;
    Result<std::thread> serving = StartThread(
        "the socket", [srv, build] { srv->Serve([build] { return build(SystemClock().Now(), ""); }); });
    // The one start without which there is no daemon to keep up.
    if (!serving) {
      Stderr("kesh: cannot serve: " + serving.error().text() + "\n");
      return 1;
    }
    d.serving = std::move(*serving);
  }

  // The main loop with its tickers; its first passes start with it.
  {
    LoopDeps deps;
    deps.paths = d.wired.paths;
    deps.cadence = d.wired.cadence;
    if (d.cfg.ScanInterval > Duration::zero()) deps.scan = d.cfg.ScanInterval;
    deps.run = d.run.ctx;
    deps.logf = d.logf;
    deps.export_pass = [traces = d.traces](const Context& ctx) { traces->Pass(ctx); };
    // The timed passes: those the features declare, which log, wake the
    // build and start passes through what the loop lends them.
    {
      passes::LoopLink& link = d.eng->Needs().StateOf<passes::LoopLink>();
      link.SetWake([paths = d.wired.paths] {
        if (paths) paths->Kick();
      });
    }
    passes::PassList list = d.eng->Features().PassesOf(*d.eng);
    for (passes::Pass& p : HousekeepingPasses(port)) list.push_back(std::move(p));
    if (Status st = passes::Validate(list); !st) {
      Stderr("kesh: " + st.error().text() + "\n");
      return 1;
    }
    d.loop = std::make_unique<MainLoop>(std::move(deps), std::move(list));
    d.loop->StartFirstPasses();
    d.eng->Needs().StateOf<passes::LoopLink>().SetStart(
        [loop = d.loop.get()](std::string_view name) { return loop->StartPass(name); });
  }

  d.logf("kesh daemon serving: shutdown signals are handled");

  // Serve until a signal has been drained.
  MainLoop* loop = d.loop.get();
  ServeUntilSignal(
      sigfd, [loop](const Signal& stop) { loop->Run(stop); },
      [&d, loop](const std::function<void()>& stop_loop) {
        ShutdownDeps deps;
        deps.server = d.srv.get();
        deps.loop = loop;
        deps.paths = d.wired.paths;
        deps.engine = d.port.get();
        deps.stop_traces = [traces = d.traces] { stopTraces(traces.get()); };
        deps.logf = d.logf;
        ShutdownDaemon(deps, stop_loop);
      },
      d.logf);
  // No hook reaches the loop once it has drained.
  d.eng->Needs().StateOf<passes::LoopLink>().SetStart(nullptr);
  // The notes of the last build are written before the process ends.
  if (d.stop_notes) d.stop_notes();

  // The way out: the run context, the socket, the lock. Nothing is torn
  // down: what the bound cut may still be using the engine, the server and
  // the loop, so the process ends here without running destructors.
  d.run.cancel();
  d.srv->Close();
  d.serving.join();
  lock.reset();
  std::fflush(nullptr);
  ::_exit(0);
}

std::string ApplyDaemonEnv(const std::string& state_dir) {
  Result<std::string> stored = integrate::ReadDaemonEnvPath(state_dir);
  if (stored) {
    ::setenv("PATH", stored->c_str(), 1);
    return "";
  }
  const std::string standard = integrate::StandardPath(platform::HomeDir());
  ::setenv("PATH", standard.c_str(), 1);
  return fmt::format(
      "started at login with no usable PATH file ({}: {}), so PATH is Kesh's standard list: "
      "{}. Run `kesh integrate autostart` to write it from your shell's PATH.",
      path::Join(state_dir, integrate::kDaemonEnvFile), stored.error().text(), standard);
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

}  // namespace kesh::daemon
