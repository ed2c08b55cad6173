/*
 * Runs the two forms of `kesh bench`: writing a synthetic state directory, and measuring a daemon
 * started on a copy of one. RunBench picks the form by the first argument. The measurement settles
 * its source folder, refuses protected ones, copies the source into a scratch folder, and hands
 * the paths to bench::Run. BenchCleanups is created before the first temporary file and
 * BenchSignals before the run, so later returns undo both. Results go to standard output, progress
 * and complaints to standard error; the exit code is 0 for success, 1 for a failure and 2 for help
 * or wrong usage.
 */
#include "cli/dev/bench.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/flags.h"
#include "base/path.h"
#include "base/os/remove_tree.h"
#include "base/time.h"
#include "bench/guard.h"
#include "bench/report.h"
#include "bench/run.h"
#include "config/config.h"
#include "daemon/signal_gate.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "platform/dirs.h"
#include "platform/env.h"
#include "platform/self_exe.h"
#include "statefixture/generate.h"
#include "statefixture/layout.h"
#include "statefixture/read.h"
#include "statefixture/shape.h"

namespace kesh::cli {
namespace {

// The defaults in this text are written by hand, while the flags take theirs from
// bench::DefaultOptions. When a default for clicks, reconnects, idle or settle changes there, it
// has to be changed here as well.
constexpr std::string_view kBenchUsage =
    R"(usage:
  kesh bench [--fixture DIR | --state DIR] [--clicks 100] [--reconnects 20]
             [--idle 60s] [--settle 15s] [--json] [--keep] [--kesh BIN] [--i-mean-it]
      Start a daemon as a child process on a fixture, connect one headless
      client with the app's subscribe line, click "mark reviewed" on --clicks
      unreviewed outputs one at a time, reconnect --reconnects times, then
      sample the idle daemon's CPU. Prints p50/p95/p99/max for click → reply,
      click → publish applied, subscribe → first topic, and the daemon's own
      full-build timing lines. The child is stopped on every exit.

      With neither --fixture nor --state, a fresh owner-mac fixture is written
      to a temporary folder and removed afterwards (unless --keep).
      --fixture DIR  a folder written by 'kesh bench fixture'
      --state DIR    any state directory (a COPY of a real one, say); the
                     daemon then reads the real transcript trees, read-only,
                     with the hourly transcript sweep switched off. The
                     daemon's log is always kept, in the temporary folder as
                     kesh-bench-<pid>.log (the daemon's pid), and its path is
                     printed.
      Every run measures a fresh copy of the state directory, made in a
      scratch folder and removed afterwards, so the named folder is only read
      (it may be read-only) and a fixture measures the same each time.
      The daemon runs with KESH_BUILD_TIMING=1 (this shell's value when set):
      its "build" lines fill the full-build rows, and every outputs pass is
      timed (without it, only the passes that read something new).
      KESH_PPROF=on gives the daemon a free loopback port for its profile
      (printed), never 6060; an address it names is refused when taken. A
      processor profile is taken with
      curl -s <address>/debug/pprof/profile?seconds=N > p, read with
      google-pprof -top <kesh> p; a trace of the daemon's stages with
      /debug/pprof/trace?seconds=N.
      A run that clicks fewer than --clicks outputs fails. Refuses the default state directory, this
      shell's KESH_STATE_DIR, and any folder inside either, unless
      --i-mean-it. The daemon runs with messaging off and dies with the bench.

  kesh bench fixture --out DIR [--shape FILE] [--json]
      Write a synthetic state directory of the shape (default: the committed
      owner-mac shape — 5,000 sessions, 12,000 transcript files, 60,000 usage
      records, 1,300 outputs, 400 tasks, 4 repositories, 27 agents) into DIR,
      which must be new or empty. Every store is written through its own
      package; nothing real is copied.
)";

// The flag parser's complaint goes to standard error as the parser writes
// it; the parser's own usage ("Usage of …" and the defaults) is dropped for
// the one text both verbs share.
struct QuietFlags {
  // Null when the open fails; callers then give the parser stderr instead. Callers declare this
  // before their FlagSet, so the stream is still open for as long as the flag set exists.
  std::FILE* f = std::fopen("/dev/null", "w");
  ~QuietFlags() {
    if (f) std::fclose(f);
  }
};

// 2 after help or a flag error, with the complaint and the usage printed;
// 0 when the flags parsed.
int ParseBenchFlags(FlagSet& fs, const std::vector<std::string>& args) {
  Status st = fs.Parse(args);
  if (st) return 0;
  // A flag error prints the refusal text for the command, and a request for help prints the whole
  // shared usage. Both return 2, so a caller can stop on any non-zero value.
  if (!Is(st.error(), kErrHelp)) {
    Put(stderr, UsageRefusal(fs.Command(), st.error().text()));
    return 2;
  }
  Put(stderr, kBenchUsage);
  return 2;
}

// A TMPDIR that is set but empty counts as unset, so the result is not an empty path.
std::string BenchTempFolder() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : "/tmp";
}

// A new folder "<prefix>XXXXXX" in the temporary folder, mode 0700.
Result<std::string> MakeBenchTemp(const std::string& prefix) {
  // mkdtemp needs the six X's at the end and overwrites them in place, so after a success tmpl
  // holds the name of the folder it made.
  std::string tmpl = path::Join(BenchTempFolder(), prefix + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr)
    return Fail(Code::kIoError, fmt::format("mkdtemp {}: {}", tmpl, std::strerror(errno)));
  return tmpl;
}

std::string BenchMillis(Duration d) { return FormatDuration(RoundDuration(d, kMillisecond)); }

}  // namespace

// Returns pointers to the flag values, so they are to be read after the set has been parsed;
// before that they hold the defaults given here.
BenchFixtureFlags DefineBenchFixtureFlags(FlagSet& fs) {
  BenchFixtureFlags f;
  f.out = fs.String("out", "", "the folder to write (new or empty)");
  f.shape_file = fs.String("shape", "", "a shape file (default: the committed owner-mac shape)");
  f.json = fs.Bool("json", false, "print the result as JSON");
  return f;
}

namespace {

// Parses the flags, loads the shape, writes the state directory and reports the counts. A missing
// --out returns 2 like any other usage error; a failure to load, generate or encode returns 1.
int RunBenchFixture(const std::vector<std::string>& args) {
  QuietFlags quiet;
  FlagSet fs("bench fixture", quiet.f ? quiet.f : stderr);
  const BenchFixtureFlags f = DefineBenchFixtureFlags(fs);
  if (int rc = ParseBenchFlags(fs, args)) return rc;
  if (StopAfterParse()) return 0;
  if (f.out->empty()) {
    Put(stderr, UsageRefusal("kesh bench fixture", "missing --out DIR"));
    return 2;
  }
  std::string root = *f.out;
  // If the path cannot be made absolute it is used as typed.
  if (Result<std::string> abs = path::Abs(root)) root = *abs;
  // An empty path, which is the flag's default, asks for the committed shape.
  auto [shape, loaded] = statefixture::LoadShape(*f.shape_file);
  if (!loaded) {
    Put(stderr, fmt::format("kesh bench fixture: {}\n", loaded.error().text()));
    return 1;
  }
  Result<statefixture::Result> res = statefixture::Generate(root, Now(), shape);
  if (!res) {
    Put(stderr, fmt::format("kesh bench fixture: {}\n", res.error().text()));
    return 1;
  }
  // With --json the marker text is the whole of standard output, so a program can parse it; the
  // summary below is for people.
  if (*f.json) {
    Result<std::string> text = statefixture::MarkerText(*res);
    if (!text) {
      Put(stderr, fmt::format("kesh bench fixture: {}\n", text.error().text()));
      return 1;
    }
    Put(stdout, *text);
    return 0;
  }
  const statefixture::Counts& c = res->Counts;
  Put(stdout, fmt::format("wrote the {} fixture to {} in {}\n", res->Shape, root, BenchMillis(Duration{res->Took})));
  Put(stdout, fmt::format("  {} repositories · {} agents · {} sessions ({} live, {} waiting) · {} transcript "
                          "files · {} usage records\n",
                          c.Repositories, c.Agents, c.Sessions, c.LiveSessions, c.WaitingSessions, c.Files,
                          c.UsageRecords));
  Put(stdout, fmt::format("  {} outputs ({} reviewed, {} via an MCP helper) · {} tasks, {} attempts, {} open "
                          "questions\n",
                          c.Outputs, c.ReviewedOutputs, c.MCPOutputs, c.Tasks, c.Attempts, c.OpenQuestions));
  // The state directory is a path derived from the root, not the root itself. The root is what
  // --fixture takes, and this path is what --state would take.
  Put(stdout, fmt::format("  state directory: {}\n", statefixture::Of(root).StateDir));
  return 0;
}

// SIGINT, SIGTERM and SIGHUP, read from a signalfd on a thread of their own
// and handed to the run, which holds at most two. Blocked in the calling
// thread before the run starts any thread of its own, and left blocked at
// the end, so a signal after the run is absorbed rather than ending the
// process.
class BenchSignals {
 public:
  BenchSignals() {
    if (daemon::SignalGate* gate = daemon::SignalGate::Installed()) gate->Release();
    // A signalfd delivers just signals that are blocked; unblocked, they would still take their
    // normal action. Threads started later inherit this mask, so none of them is interrupted
    // either.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    // The reader polls without a timeout, so the destructor needs a descriptor of its own to wake
    // it.
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    // Without both descriptors there is nothing to poll and no thread is started, which is why the
    // destructor asks whether it is joinable.
    if (fd_ >= 0 && wake_ >= 0) reader_ = std::thread([this] { Read(); });
  }
  ~BenchSignals() {
    // The order matters: wake the reader and join it first, so that nothing can send to the queue
    // once it is stopped or poll a descriptor once it is closed.
    if (reader_.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      reader_.join();
    }
    queue_.Stop();
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }
  // The pointer is good as long as this object lives, so the run that holds it must have returned
  // before the object is destroyed.
  bench::Interrupts* Queue() { return &queue_; }

 private:
  void Read() {
    // Counts over the life of the thread and does not go down when the run takes an interrupt, so
    // at most two reach the queue altogether.
    int sent = 0;
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        // An interrupted poll is simply repeated. Any other failure ends the thread.
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the signals, so shutdown wins when both are ready.
      if (p[1].revents) return;
      signalfd_siginfo si;
      if (::read(fd_, &si, sizeof si) != static_cast<ssize_t>(sizeof si)) continue;
      // Two places: a third signal before the run took any is absorbed.
      if (sent < 2) {
        ++sent;
        queue_.Send();
      }
    }
  }

  int fd_ = -1;
  int wake_ = -1;
  bench::InterruptQueue queue_;
  std::thread reader_;
};

// What runs on every return of the measurement, in this order: the signal
// subscription ends, the moved socket goes, the written fixture goes (not
// with --keep), the scratch folder goes. A second interrupt ends the process
// from the run's own thread: the files go then too.
struct BenchCleanups {
  // A pointer for two reasons: the signals are taken over late, just before the run, and the
  // destructor can end them before it removes files.
  std::unique_ptr<BenchSignals> signals;
  // Here and in the two paths below, empty means there is nothing to remove. Each is filled in
  // when its file or folder comes into play.
  std::string moved_socket;
  std::string written_fixture;
  std::string scratch;
  // RemoveFiles can be reached from the exit hook on the run's thread and from the destructor; the
  // flag makes the removal happen once.
  std::once_flag removed;
  ~BenchCleanups() {
    signals.reset();
    RemoveFiles();
  }
  void RemoveFiles() {
    std::call_once(removed, [this] {
      if (!moved_socket.empty()) {
        // Only a socket of this user's: the temporary folder is shared.
        struct stat st {};
        // lstat looks at the name itself, so a symbolic link is left alone even when it leads to a
        // socket.
        if (::lstat(moved_socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid())
          ::unlink(moved_socket.c_str());
      }
      // Results are dropped here because a failed removal should not change the outcome of a
      // measurement that is already over.
      if (!written_fixture.empty()) (void)RemoveTree(written_fixture);
      if (!scratch.empty()) (void)RemoveTree(scratch);
    });
  }
};

}  // namespace

// The defaults come from the same bench::DefaultOptions that RunBenchMeasure starts from, so a run
// without flags measures with exactly those values.
BenchFlags DefineBenchFlags(FlagSet& fs) {
  const bench::Options defaults = bench::DefaultOptions();
  BenchFlags f;
  f.fixture = fs.String("fixture", "", "a fixture folder written by 'kesh bench fixture'");
  f.state = fs.String("state", "", "any state directory (a copy)");
  f.clicks = fs.Int("clicks", defaults.Clicks, "review clicks");
  f.reconnects = fs.Int("reconnects", defaults.Reconnects, "reconnects");
  f.idle = fs.Dur("idle", defaults.Idle, "idle CPU window (0 skips it)");
  f.settle = fs.Dur("settle", defaults.Settle, "wait after the first snapshot before clicking");
  f.json = fs.Bool("json", false, "print the report as JSON");
  f.keep = fs.Bool("keep", false, "keep a fixture this run wrote");
  f.kesh_bin = fs.String("kesh", "", "the kesh binary to start (default: this one)");
  f.i_mean_it = fs.Bool("i-mean-it", false,
                        "allow the default state directory or this shell's KESH_STATE_DIR");
  return f;
}

namespace {

int RunBenchMeasure(const std::vector<std::string>& args) {
  const bench::Options defaults = bench::DefaultOptions();
  QuietFlags quiet;
  FlagSet fs("bench", quiet.f ? quiet.f : stderr);
  const BenchFlags f = DefineBenchFlags(fs);
  if (int rc = ParseBenchFlags(fs, args)) return rc;
  if (StopAfterParse()) return 0;
  // 1.
  if (!f.fixture->empty() && !f.state->empty()) {
    Put(stderr, "kesh bench: --fixture and --state name the same thing twice; give one\n");
    return 2;
  }
  // Returns the exit code as well as printing, so a step can end with `return fail(...)`.
  auto fail = [](std::string_view text) {
    Put(stderr, fmt::format("kesh bench: {}\n", text));
    return 1;
  };
  // 2.
  for (std::string* p : {f.fixture, f.state}) {
    // Empty means the flag was not given, and later steps branch on that, so it must not be turned
    // into a path. Otherwise the absolute path is written back through the pointer, and the steps
    // below see that one.
    if (p->empty()) continue;
    Result<std::string> abs = path::Abs(*p);
    if (!abs) return fail(abs.error().text());
    *p = *abs;
  }
  // 3.
  auto progress = [](const std::string& line) { Put(stderr, "kesh bench: " + line + "\n"); };
  // 4.
  const std::string home = platform::HomeDir();
  // 5. From here on every return runs the cleanups.
  BenchCleanups clean;
  Result<std::string> scratch = MakeBenchTemp("kesh-bench-");
  if (!scratch) return fail(scratch.error().text());
  // Recorded as soon as the folder exists, so a failure in any later step still removes it.
  clean.scratch = *scratch;
  const std::string tmp = BenchTempFolder();
  // The bench's own process id. The daemon's is not known until the run has started it, so names
  // made before then use this one.
  const long pid = static_cast<long>(::getpid());

  // 6.
  bench::Paths paths;
  // source is the folder that gets copied. note describes a fixture in the report and stays empty
  // with --state.
  std::string source, note;
  if (!f.state->empty()) {
    source = *f.state;
    // The transcript trees come from the configuration of this environment, so the daemon reads
    // the same ones the user's own would.
    const config::Config cfg = config::Load(platform::ProcessEnv());
    paths.Layout.ClaudeProjects = cfg.ClaudeProjects;
    paths.Layout.CodexSessions = cfg.CodexSessions;
    paths.Layout.CodexIndex = cfg.CodexIndex;
    // This file and the home folder are pointed into the scratch folder, so what the daemon writes
    // there goes away with it.
    paths.Layout.ClaudeJSON = path::Join(*scratch, ".claude.json");
    paths.Layout.Home = *scratch;
    paths.Log = path::Join(tmp, fmt::format("kesh-bench-{}.log", pid));
  } else {
    std::string root = *f.fixture;
    if (root.empty()) {
      Result<std::string> kb = MakeBenchTemp("kb-");
      if (!kb) return fail(kb.error().text());
      // The outer folder is recorded, not the fx folder inside it, and before generation starts,
      // so a half-written fixture is removed too. With --keep nothing is recorded and the fixture
      // stays.
      if (!*f.keep) clean.written_fixture = *kb;
      root = path::Join(*kb, "fx");
      progress(fmt::format("writing the owner-mac fixture to {}", root));
      const Time t0 = Now();
      Result<statefixture::Result> res = statefixture::Generate(root, Now(), statefixture::OwnerMac());
      if (!res) return fail(res.error().text());
      progress(fmt::format("fixture written in {}", BenchMillis(Now() - t0)));
    }
    // A fixture written a moment ago is read back the same way as a named one, so the description
    // in the report comes from the marker in both cases.
    std::optional<statefixture::Result> marker = statefixture::ReadMarker(root);
    if (!marker) {
      Put(stderr, fmt::format("kesh bench: {} is not a fixture written by 'kesh bench fixture' (no {}); for any "
                              "other state directory use --state\n",
                              root, statefixture::kMarkerFile));
      return 1;
    }
    const statefixture::Counts& c = marker->Counts;
    note = fmt::format("{}, as of {} — {} sessions, {} files, {} usage records, {} outputs, {} tasks, {} "
                       "repositories, {} agents",
                       marker->Shape, FormatRFC3339(marker->Now), c.Sessions, c.Files, c.UsageRecords, c.Outputs,
                       c.Tasks, c.Repositories, c.Agents);
    paths.Layout = statefixture::Of(root);
    // A named fixture is only read: its log goes where --state's does. One
    // written for this run alone keeps it inside, and goes with it.
    paths.Log = f.fixture->empty() ? path::Join(root, fmt::format("daemon-{}.log", pid))
                                   : path::Join(tmp, fmt::format("kesh-bench-{}.log", pid));
    // Remembered here because the layout's StateDir is pointed at the copy further down.
    source = paths.Layout.StateDir;
  }

  // 7.
  const char* env_state = std::getenv("KESH_STATE_DIR");
  // Checked before anything is copied. An empty reason means go ahead; the absolute path from step
  // 2 is what gets compared with the protected folders, so a relative spelling does not hide one.
  const std::string reason = bench::Refuse(
      source, bench::Protected(platform::DefaultStateDir(), env_state ? env_state : ""),
      *f.i_mean_it);
  if (!reason.empty()) {
    Put(stderr, "kesh bench: refused — " + reason + "\n");
    return 1;
  }
  // 8.
  const std::string copy = path::Join(*scratch, "state");
  if (Status st = bench::CopyState(source, copy); !st) {
    Put(stderr, fmt::format("kesh bench: copying {} for this run: {}\n", source, st.error().text()));
    return 1;
  }
  // The state directory alone is replaced. Transcript paths in the layout still lead to the
  // originals.
  paths.Layout.StateDir = copy;
  progress(fmt::format("measuring a copy of {} (in {})", source, copy));
  // Mentioned just for a folder the user named; otherwise the log sits inside a fixture made for
  // this run. It says "while it runs" because the log may be renamed afterwards.
  if (!f.state->empty() || !f.fixture->empty())
    progress(fmt::format("the daemon's log is {} while it runs", paths.Log));
  // 9.
  const char* pprof_env = std::getenv("KESH_PPROF");
  Result<std::string> pprof = bench::PprofFor(pprof_env ? pprof_env : "");
  if (!pprof) return fail(pprof.error().text());
  // An empty result means no profile address was asked for.
  if (!pprof->empty()) {
    paths.Pprof = *pprof;
    progress(fmt::format("the daemon's profile: http://{}/debug/pprof/ (KESH_PPROF; a processor profile or a "
                         "stage trace taken there slows what is measured)",
                         *pprof));
  }
  // 10.
  paths.Socket = path::Join(copy, "kesh.sock");
  // A Unix socket path must fit in 108 bytes on Linux, and 100 leaves a margin. With /tmp the path
  // is 38 characters and stays in the copy. With a TMPDIR of 70 it would be 104, so it becomes
  // <tmp>/kb-1234.sock at 83. A moved socket lies outside the scratch folder and needs its own
  // cleanup.
  if (paths.Socket.size() > 100) {
    paths.Socket = path::Join(tmp, fmt::format("kb-{}.sock", pid));
    clean.moved_socket = paths.Socket;
  }
  // 11.
  std::string bin = *f.kesh_bin;
  if (bin.empty()) {
    Result<std::string> self = platform::SelfExecutable();
    if (!self) return fail(self.error().text());
    bin = *self;
  }
  // 12.
  clean.signals = std::make_unique<BenchSignals>();
  // A reference to a hook shared with the bench package, so assigning to it changes what the run
  // calls when it has to end the process.
  std::function<void(int)>& exit_fn = bench::ExitFn();
  const std::function<void(int)> exit_before = exit_fn;
  // Ending the process from inside the run does not unwind this function, so the destructor of
  // clean would not get its turn. The files are removed here first, then the earlier hook is
  // called.
  exit_fn = [&clean, exit_before](int code) {
    clean.RemoveFiles();
    exit_before(code);
  };
  // Puts the old hook back on return. Declared after clean and so destroyed before it, which
  // matters because the replacement holds a reference to clean.
  struct Restore {
    std::function<void(int)>& fn;
    std::function<void(int)> was;
    ~Restore() { fn = was; }
  } restore{exit_fn, exit_before};
  // 13.
  bench::Options o = defaults;
  o.Bin = bin;
  o.Paths = paths;
  o.Clicks = *f.clicks;
  o.Reconnects = *f.reconnects;
  o.Idle = *f.idle;
  o.Settle = *f.settle;
  o.Logf = progress;
  o.Interrupt = clean.signals->Queue();
  // The report is returned next to the status and is used after a failure too: its Pid names the
  // log, and --json prints it.
  auto [report, ran] = bench::Run(o);
  report.Fixture = note;
  // The log is named by the daemon's pid once there is one; a rename inside
  // the temporary folder, never a copy through a path someone else planted.
  if (report.Pid > 0 && path::Dir(paths.Log) == tmp) {
    const std::string named = path::Join(tmp, fmt::format("kesh-bench-{}.log", report.Pid));
    // paths.Log changes only once the file really has the new name, so the path printed later is
    // where the log is.
    if (named == paths.Log || ::rename(paths.Log.c_str(), named.c_str()) == 0) paths.Log = named;
  }
  // 14.
  if (*f.json) {
    // Printed before the outcome is looked at, so a failed run with --json still hands over its
    // report. The exit code comes from ran, not from this step.
    Result<std::string> text = report.JSON();
    if (text) Put(stdout, *text);
    else Put(stderr, fmt::format("kesh bench: {}\n", text.error().text()));
  }
  // 15.
  const bool log_stays = !f.fixture->empty() || !f.state->empty() || *f.keep;
  // 16.
  if (ran) {
    if (!*f.json) {
      Put(stdout, report.Table());
      // Left out when the log lies in a fixture that is about to be removed, since the path would
      // lead nowhere.
      if (log_stays) Put(stdout, fmt::format("daemon log: {}\n", paths.Log));
    }
    return 0;
  }
  // 17.
  Put(stderr, fmt::format("kesh bench: {}\n", ran.error().text()));
  std::string log = paths.Log;
  // After a failure the log is worth keeping, but here it lies in the throwaway fixture, which
  // clean removes on return. It has to be moved out before that happens.
  if (!log_stays && path::Dir(log) != tmp) {
    // A rename, never a copy through a path someone else may have planted.
    const std::string moved = path::Join(tmp, fmt::format("kesh-bench-{}.log", report.Pid > 0 ? report.Pid : pid));
    if (::rename(log.c_str(), moved.c_str()) == 0) log = moved;
  }
  Put(stderr, fmt::format("kesh bench: the daemon's log is {}\n", log));
  return 1;
}

}  // namespace

const std::string& BenchUsage() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::string usage(kBenchUsage);
  return usage;
}

int RunBench(const std::vector<std::string>& args) {
  // The word counts in first place alone; after a flag, as in `kesh bench --json fixture`, the
  // arguments go to the measurement. It is cut off before the rest is parsed.
  if (!args.empty() && args[0] == "fixture")
    return RunBenchFixture(std::vector<std::string>(args.begin() + 1, args.end()));
  return RunBenchMeasure(args);
}

}  // namespace kesh::cli
