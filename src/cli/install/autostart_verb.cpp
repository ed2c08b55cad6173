/*
 * Parses the verb's arguments, settles the daemon binary, has a seam install the start at login,
 * and turns the result into printed lines and an exit code. ReportAutostart divides the verdicts
 * into those that end at once and those that go on to the socket wait; a failed install or an
 * unanswered wait also prints the tail of the daemon log. Bad arguments give 2, a job not done
 * gives 1, and both streams can be swapped through the seams.
 */
#include "cli/install/autostart_verb.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/json_record.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "config/config.h"
#include "integrate/notes.h"
#include "cli/common/install_opts.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "platform/dirs.h"
#include "server/lock.h"
#include "supervise/live_guard.h"

namespace kesh::cli {

namespace {

// Enough for the last lines of any log the daemon writes.
constexpr off_t kLogTailBytes = 64 * 1024;

constexpr std::string_view kAutostartHelp =
    R"(usage: kesh integrate autostart [--daemon-path <path>] [--no-wait] [--json]

Makes the daemon start at login, and nothing else: no hooks, guidance,
charters or icons. It writes the systemd user unit ai.kesh.daemon.service
(in $XDG_CONFIG_HOME/systemd/user, else ~/.config/systemd/user) naming this
binary, and enables and starts it with systemctl --user; enabling also
names it kesh.service, so `systemctl --user status kesh` shows it. Then it
waits for the daemon's socket. When no systemd user manager runs, it writes
the XDG autostart entry ai.kesh.daemon.desktop (in $XDG_CONFIG_HOME/autostart,
else ~/.config/autostart) instead, which a desktop session runs at login,
starts nothing now and says how to. When a note says the app registered the
background program, it writes nothing and says why.

  --daemon-path <path>  the kesh the unit runs (default: this binary)
  --no-wait             do not wait for the daemon to answer
  --json                end with one JSON line {"outcome", "reason"}; the
                        outcome is "legacy" when the systemd user unit or
                        the XDG autostart entry was written or kept (the
                        reason names the one that starts the daemon, or
                        says why nothing ran),
                        or "refused" when another registration owns the name
                        and nothing was written. The app's own outcomes ("A"
                        registered, "B" turned off, "N" no answer, "C" not
                        finished, "legacy_in_use") come only from the app.
)";

std::string HomeEnv() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

// Outside a test program the variable is not looked at. A value that does not parse or is negative
// leaves d in force; zero is accepted, and ReportAutostart then does not wait at all.
Duration TestWaitOr(Duration d) {
  if (!supervise::IsTestProgram()) return d;
  if (const char* v = std::getenv("KESH_TEST_AUTOSTART_WAIT"); v != nullptr) {
    if (Result<Duration> t = ParseDuration(v); t && *t >= Duration::zero()) return *t;
  }
  return d;
}

// The file's last kLogTailBytes, from the first whole line in them.
Result<std::string> ReadLogTail(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Code::kNotFound, "cannot open " + path);
  std::string text;
  struct stat st {};
  bool cut = false;
  // Only a regular file above the limit is entered part way. If fstat or the seek fails, cut stays
  // false and the read starts at the first byte.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kLogTailBytes) {
    cut = ::lseek(fd, st.st_size - kLogTailBytes, SEEK_SET) >= 0;
  }
  char buf[16 * 1024];
  // A log that grows meanwhile cannot keep this loop going: it stops once 64 KiB are in, and short
  // reads can carry it past that by less than one buffer.
  while (text.size() < static_cast<size_t>(kLogTailBytes)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is tried again. End of file and other errors both end the loop, so what
    // was read until then is still returned.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // After a seek the text may begin in the middle of a line, so everything through the first line
  // break goes. Text without a line break is kept whole, or a single very long line would leave
  // nothing to show.
  if (cut) {
    const size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? 0 : nl + 1);
  }
  return text;
}

}  // namespace

AutostartSeams DefaultAutostartSeams() {
  AutostartSeams s;
  s.waitSocket = [](const std::string& socket, Duration within) {
    return server::WaitSocket(socket, within);
  };
  s.installAutostart = [](std::string_view home, std::string_view program) {
    return integrate::InstallAutostart(home, program);
  };
  return s;
}

Duration AutostartWait() { return TestWaitOr(20 * kSecond); }
Duration RegisteredWait() { return TestWaitOr(45 * kSecond); }

bool WaitRegisteredSocket() {
  return server::WaitSocket(config::Load().Socket, RegisteredWait());
}

void PrintDaemonLog(std::string_view home, std::FILE* err) {
  if (home.empty()) return;
  const std::string log = integrate::DaemonLogPath(home);
  Result<std::string> text = ReadLogTail(log);
  if (!text) {
    Put(err, fmt::format("no log at {} yet\n", log));
    return;
  }
  // Trailing line breaks go first, so that blank lines at the end do not use up the few lines
  // shown.
  std::vector<std::string> lines = Split(TrimRight(*text, "\n"), "\n");
  // An empty log splits into one empty piece, which would otherwise be counted and printed as a
  // line.
  if (lines.size() == 1 && lines[0].empty()) lines.clear();
  // With 30 lines, shown is 12 and the loop starts at index 18, the 19th line. With fewer than 12
  // it starts at 0, so the subtraction cannot wrap.
  const size_t shown = std::min(lines.size(), static_cast<size_t>(kAutostartLogLines));
  std::string out = fmt::format("{}, last {} lines:\n", log, shown);
  for (size_t i = lines.size() - shown; i < lines.size(); ++i) out += "  " + lines[i] + "\n";
  Put(err, out);
}

int ReportAutostart(const integrate::AutostartResult& r, std::string_view daemon_path,
                    Duration wait, const std::string& socket, const AutostartSeams& seams) {
  std::FILE* out = seams.out != nullptr ? seams.out : stdout;
  std::FILE* err = seams.err != nullptr ? seams.err : stderr;
  const integrate::Verdict verdict = r.GetVerdict();
  // Chosen before the switch because the notes are printed first: they go to out for these three
  // verdicts and to err for the rest.
  const bool fine = verdict == integrate::Verdict::kLoaded ||
                    verdict == integrate::Verdict::kRegistered ||
                    verdict == integrate::Verdict::kAtNextLogin;
  for (const std::string& said : r.said) Put(fine ? out : err, integrate::WrapNote(said) + "\n");
  auto fix = [&] {
    if (!r.fix.empty()) Put(err, fmt::format("  {}\n", r.fix));
  };
  switch (verdict) {
    case integrate::Verdict::kLoaded:
      if (!r.reason.empty()) Put(out, integrate::WrapNote(r.reason) + "\n");
      Put(out, r.wrote ? fmt::format("{} — written\n", r.path)
                       : fmt::format("{} (already current)\n", r.path));
      break;
    case integrate::Verdict::kAtNextLogin:
      // Nothing was started, so there is no socket to wait for.
      Put(out, integrate::WrapNote(r.reason) + "\n");
      Put(out, r.wrote ? fmt::format("{} — written\n", r.path)
                       : fmt::format("{} (already current)\n", r.path));
      Put(out, integrate::WrapNote(r.start_now) + "\n");
      return 0;
    case integrate::Verdict::kRegistered:
      // Zero means the caller wants no wait and has to stay zero. Any other bound gives way to the
      // registered one, so 20 s becomes 45 s.
      if (wait != Duration::zero()) wait = RegisteredWait();
      break;
    case integrate::Verdict::kNotStarted:
    case integrate::Verdict::kRefused:
      fix();
      return 1;
    case integrate::Verdict::kFailed:
      // A result with this verdict must carry an error, since err is dereferenced without a check.
      Put(err, fmt::format("FAILED: {}\n", r.err->text()));
      fix();
      PrintDaemonLog(HomeEnv(), err);
      return 1;
    case integrate::Verdict::kSkipped:
      // The verb's one job, the autostart entry, was not done.
      Put(err, integrate::WrapNote(r.skipped) + "\n");
      return 1;
  }
  // Only kLoaded and kRegistered get this far; the other verdicts have returned. The program named
  // in the result takes precedence over the path passed in.
  if (!r.repointed.empty()) {
    const std::string now = r.named.empty() ? std::string(daemon_path) : r.named;
    Put(out, integrate::WrapNote("re-pointed: systemd was running " + r.repointed +
                                 " and now runs " + now +
                                 ". The old file is left where it is — nothing here deletes it.") +
                 "\n");
    if (!r.path_note.empty()) Put(out, integrate::WrapNote(r.path_note) + "\n");
  }
  if (wait == Duration::zero()) return 0;
  if (seams.waitSocket(socket, wait)) {
    Put(out, fmt::format("listening on {}\n", socket));
    return 0;
  }
  Put(err, fmt::format("the daemon did not answer on {} within {}\n", socket,
                       FormatDuration(wait)));
  PrintDaemonLog(HomeEnv(), err);
  return 1;
}

int RunIntegrateAutostart(const std::vector<std::string>& args) {
  return RunIntegrateAutostart(args, DefaultAutostartSeams());
}

int RunIntegrateAutostart(const std::vector<std::string>& args, const AutostartSeams& seams) {
  std::FILE* out = seams.out != nullptr ? seams.out : stdout;
  std::FILE* err = seams.err != nullptr ? seams.err : stderr;
  Duration wait = AutostartWait();
  bool json = false;
  std::string named;
  // Arguments are taken in order and the first refusal or help request ends the run, before
  // anything is installed. A repeated flag overrides the earlier one.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--daemon-path" && i + 1 < args.size()) {
      named = args[++i];
    } else if (a.starts_with("--daemon-path=")) {
      // 14 is the length of "--daemon-path=". Nothing after it leaves named empty, just as when
      // the flag is absent.
      named = a.substr(14);
    } else if (a == "--no-wait") {
      wait = Duration::zero();
    } else if (bool on = false; IsJsonFlag(a, &on)) {
      json = on;
    } else if (a == "-h" || a == "--help") {
      Put(out, kAutostartHelp);
      return 0;
    } else if (a == "--daemon-path") {
      // Reached only when the flag is the last argument, as the first branch takes it when a value
      // follows. It has to come before the general dash test, which would refuse it as a flag.
      Put(err, UsageRefusal("kesh integrate autostart", "flag needs an argument: " + a));
      return 2;
    } else if (a.size() > 1 && a[0] == '-') {
      return RefuseFlag(err, "integrate autostart", a, {"--no-wait"});
    } else {
      // A lone "-" ends up here too, because the test above asks for more than one character.
      Put(err, fmt::format("kesh integrate autostart: unknown argument {}\n", Quote(a)));
      return 2;
    }
  }
  const config::Config cfg = config::Load();
  InstallOpts opts;
  opts.daemonPath = named;
  // A nonzero code ends the run here, before installAutostart has been called, so a daemon path
  // that is refused changes nothing.
  auto [daemon_path, code] = DaemonPathFor(opts);
  if (code != 0) return code;
  std::string home = HomeEnv();
  if (home.empty()) home = platform::HomeDir();
  const integrate::AutostartResult r = seams.installAutostart(home, daemon_path);
  const int rc = ReportAutostart(r, daemon_path, wait, cfg.Socket, seams);
  // The JSON line follows the report even when that failed, so it stays last on out. A failed
  // report keeps its own code; the code of writing the JSON counts only when rc is 0.
  if (json) {
    const int j = PutJSON(out, err, "kesh integrate autostart", r.Answer());
    return rc != 0 ? rc : j;
  }
  return rc;
}

}  // namespace kesh::cli
