#include "integrate/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/os/env.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "integrate/daemon_env.h"
#include "integrate/program.h"
#include "integrate/shell.h"
#include "platform/dirs.h"
#include "platform/words.h"

namespace kesh::integrate {

namespace {

constexpr size_t kMaxUnitBytes = 1 << 20;
// Each wait is spent as this many tries with a pause after each.
constexpr int kTeardownTries = 100;
constexpr int kEnableTries = 100;
constexpr int kRunningTries = 10;

// Without a user manager a desktop session's XDG autostart starts the
// daemon at login instead; it is not started now, so the owner is told how
// to start it without holding a terminal.
std::string StartNowLine(std::string_view program) {
  return fmt::format(
      "It is not running now; to start it without holding this terminal, run: setsid -f {} "
      "daemon --at-login (it keeps its log in {})",
      ShellQuote(program), platform::LogDirWords());
}
constexpr std::string_view kNoOwnPath =
    "Kesh could not work out its own path, so it did not write an autostart entry";
constexpr std::string_view kNoteNotRunning =
    "a note in Kesh's state folder says Kesh.app registered the background program here, but "
    "systemd is not running it that way, so the old startup file is written as before.";

const std::string kUnit(kAutostartUnit);
constexpr std::string_view kEntryName = "ai.kesh.daemon.desktop";

void Pause(const AutostartOptions& opts) {
  if (opts.pause > Duration::zero()) std::this_thread::sleep_for(opts.pause);
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// In double quotes, as ExecStart= and Environment= read them; "%" would be
// a specifier, and in ExecStart= "$" a variable.
std::string QuoteDirective(std::string_view s, bool dollars) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$' && dollars) {
      out += "$$";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

Status RefuseControl(std::string_view what, std::string_view value) {
  if (!HasControl(value)) return Ok();
  return Fail(Code::kInvalidArgument,
              fmt::format("the {} {} holds a control character, which would end its line of the "
                          "autostart entry, so nothing was written",
                          what, Quote(value)));
}

// Section → key → values in file order.
using Unit = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

std::optional<Unit> ParseUnit(std::string_view text) {
  Unit unit;
  std::string section;
  bool in_section = false;
  for (const std::string& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return std::nullopt;
      section = std::string(line.substr(1, line.size() - 2));
      unit[section];
      in_section = true;
      continue;
    }
    CutResult kv = Cut(line, "=");
    if (!kv.found || !in_section) return std::nullopt;
    unit[section][std::string(TrimSpace(kv.before))].emplace_back(TrimSpace(kv.after));
  }
  return unit;
}

// Undoes "%%" and, when asked, "$$", in one pass.
std::string Undouble(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if ((s[i] == '%' || s[i] == '$') && i + 1 < s.size() && s[i + 1] == s[i]) ++i;
  }
  return out;
}

char Unescaped(char c) {
  switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case 'r': return '\r';
    case 's': return ' ';
    default: return c;
  }
}

Status WriteInPlace(const std::string& p, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(PathError("open", p, errno));
  Status st = Ok();
  if (int err = WriteAll(fd, bytes)) st = Fail(PathError("write", p, err));
  if (st && ::fchmod(fd, 0644) != 0) st = Fail(PathError("chmod", p, errno));
  if (::close(fd) != 0 && st) st = Fail(PathError("close", p, errno));
  return st;
}

// One argument of an entry's Exec key, quoted by the desktop-entry rules:
// in double quotes, '"', '`', '$' and the backslash escaped with a backslash, each
// backslash then doubled as the file's strings read it; "%" doubled, as it
// would start a field code.
std::string QuoteExecArgument(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";
      out += c;
    } else if (c == '\\') {
      out += "\\\\\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool UnitExists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string Tail(std::string_view note) {
  return note.empty() ? "" : " · " + std::string(note);
}

std::string DaemonBundleProgram(std::string_view app) {
  return path::Join(app, "Contents", "MacOS", "kesh-daemon");
}

enum class Route { kSkip = 0, kRegister = 1, kLegacyInUse = 2, kRefuse = 3, kLegacy = 4 };

struct InstallPlan {
  Route route = Route::kLegacy;
  std::string skipped;
  std::string app;
  bool app_gone = false;
  Registration reg;
};

// opts null: the job is not asked for and counts as empty.
InstallPlan PlanInstall(std::string_view home, std::string_view program,
                        const AutostartOptions* opts) {
  InstallPlan plan;
  if (program.empty()) {
    plan.route = Route::kSkip;
    plan.skipped = std::string(kNoOwnPath);
    return plan;
  }
  NoteRead note = ReadRegisteredNote(AutostartStateDir(home));
  plan.reg.note = std::move(note.note);
  plan.reg.has_note = note.present;
  // No app qualifies here, so the registering routes never arise; and as
  // no job is ever the app's, the job can change the route only when a
  // note is present.
  if (opts != nullptr && plan.reg.has_note) plan.reg.job = ReadLaunchdJob(*opts);
  const LaunchdJob& job = plan.reg.job;
  if ((!job.loaded || job.managed) && (plan.reg.has_note || job.managed)) {
    plan.route = Route::kRefuse;
    RegisteringApp app = FindRegisteringApp(home, job);
    plan.app = app.app;
    plan.app_gone = !app.found;
  }
  return plan;
}

AutostartResult RefuseInstall(std::string_view home, const std::string& app, bool gone) {
  AutostartResult r;
  r.path = UnitPath(home);
  r.outcome = "refused";
  if (gone) {
    r.reason = fmt::format(
        "{}'s Kesh background program was registered by {}, which is not there any more. "
        "Writing the old startup file too could start a second copy under the same name, so "
        "nothing was written. Run kesh integrate uninstall to take the background program away, "
        "then run this again.",
        platform::kWords.this_machine_start, app);
    r.fix = "kesh integrate uninstall";
  } else {
    const std::string daemon = DaemonBundleProgram(app);
    r.reason = fmt::format(
        "{}'s Kesh background program is registered by {}. Writing the old startup file "
        "too would start a second copy under the same name, so nothing was written. Run {} "
        "integrate autostart, or kesh integrate uninstall first.",
        platform::kWords.this_machine_start, app, daemon);
    r.fix = daemon + " integrate autostart";
  }
  r.said = {r.reason};
  return r;
}

PathNote CapturePath(std::string_view home) {
  return DaemonPathNote(GetenvOr("PATH", ""), home, GetenvOr("TMPDIR", ""));
}

// The removal step: stop and disable the unit, delete it, reload.
void RemoveUnit(AutostartResult& r, const AutostartOptions& opts) {
  if (!UnitExists(r.path)) return;
  (void)Systemctl(opts, {"disable", "--now", kUnit});
  if (::unlink(r.path.c_str()) != 0 && errno != ENOENT) {
    r.err = PathError("remove", r.path, errno);
    return;
  }
  (void)Systemctl(opts, {"daemon-reload"});
  r.wrote = true;
}

std::string UnitReason(const std::string& unit_path) {
  return fmt::format(
      "systemd starts the daemon at login from the user unit {} ({}), and restarts it if it "
      "stops; `systemctl --user status kesh` shows it",
      kUnit, unit_path);
}

// Once systemd starts the daemon, an XDG entry left from a time without a
// user manager would start a second copy at login: it goes.
void DropEntry(std::string_view home, AutostartResult& r) {
  const std::string entry = AutostartEntryPath(home);
  if (!UnitExists(entry)) return;
  if (::unlink(entry.c_str()) == 0)
    r.said.push_back("removed the XDG autostart entry " + entry +
                     ", as systemd now starts the daemon at login");
}

// The route without a user manager: the XDG autostart entry, written when
// not current; the daemon is not started now.
AutostartResult InstallEntry(std::string_view home, std::string_view program, AutostartResult r) {
  const std::string entry = AutostartEntryPath(home);
  r.entry = true;
  r.path = entry;
  Result<std::string> text = EntryText(program);
  if (!text) {
    r.err = text.error();
    return r;
  }
  Result<std::string> disk = ReadFileBounded(entry, kMaxUnitBytes);
  if (!disk || *disk != *text) {
    if (Status st = MkdirAll(path::Dir(entry), 0755); !st) {
      r.err = st.error();
      return r;
    }
    if (Status st = WriteInPlace(entry, *text); !st) {
      r.err = st.error();
      return r;
    }
    r.wrote = true;
  }
  r.reason = fmt::format(
      "no systemd user manager runs for this user, so the XDG autostart entry {} starts the "
      "daemon when you log in to a desktop session",
      entry);
  r.start_now = StartNowLine(program);
  return r;
}

}  // namespace

std::string AutostartEntryPath(std::string_view home) {
  if (std::optional<std::string> xdg = Getenv("XDG_CONFIG_HOME"); xdg && path::IsAbs(*xdg))
    return path::Join(*xdg, "autostart", kEntryName);
  return path::Join(home, ".config", "autostart", kEntryName);
}

Result<std::string> EntryText(std::string_view program) {
  KESH_TRY(RefuseControl("program path", program));
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=kesh daemon\n"
      "Comment=Starts the kesh daemon at login\n"
      "Exec={} daemon --at-login\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n",
      QuoteExecArgument(program));
}

AutostartAnswer AutostartResult::Answer() const {
  if (!reason.empty()) return {outcome, reason};
  if (err) return {outcome, err->text()};
  return {outcome, skipped};
}

Verdict AutostartResult::GetVerdict() const {
  if (err) return Verdict::kFailed;
  if (!skipped.empty()) return Verdict::kSkipped;
  if (entry) return Verdict::kAtNextLogin;
  if (outcome == "A") return Verdict::kRegistered;
  if (outcome == "B" || outcome == "N") return Verdict::kNotStarted;
  if (outcome == "refused") return Verdict::kRefused;
  return Verdict::kLoaded;
}

bool AutostartResult::Started() const {
  const Verdict v = GetVerdict();
  return v == Verdict::kLoaded || v == Verdict::kRegistered;
}

std::string UnitDir(std::string_view home) {
  if (std::optional<std::string> xdg = Getenv("XDG_CONFIG_HOME"); xdg && path::IsAbs(*xdg))
    return path::Join(*xdg, "systemd", "user");
  return path::Join(home, ".config", "systemd", "user");
}

std::string UnitPath(std::string_view home) { return path::Join(UnitDir(home), kUnit); }

std::string DaemonLogPath(std::string_view home) {
  return path::Join(AutostartStateDir(home), "log", "daemon.log");
}

Result<std::string> UnitText(std::string_view program, std::string_view log,
                             std::string_view daemon_path) {
  KESH_TRY(RefuseControl("program path", program));
  KESH_TRY(RefuseControl("PATH", daemon_path));
  KESH_TRY(RefuseControl("log path", log));
  const std::string log_value = ReplaceAll(log, "%", "%%");
  return fmt::format(
      "[Unit]\n"
      "Description=kesh daemon\n"
      "\n"
      "[Service]\n"
      "ExecStart={} daemon\n"
      "Environment={}\n"
      "Restart=always\n"
      "StandardOutput=append:{}\n"
      "StandardError=append:{}\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n"
      "Alias={}\n",
      QuoteDirective(program, /*dollars=*/true),
      QuoteDirective("PATH=" + std::string(daemon_path), /*dollars=*/false), log_value,
      log_value, kAutostartAlias);
}

std::vector<std::string> ExecStartWords(std::string_view value) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i >= value.size()) break;
    std::string word;
    char quote = 0;
    for (; i < value.size(); ++i) {
      const char c = value[i];
      if (quote == 0 && (c == ' ' || c == '\t')) break;
      if (c == '\\' && i + 1 < value.size()) {
        word += Unescaped(value[++i]);
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    }
    words.push_back(Undouble(word));
  }
  return words;
}

std::string ProgramArgument0(std::string_view unit) {
  std::optional<std::string> exec;
  if (std::optional<Unit> parsed = ParseUnit(unit)) {
    auto section = parsed->find("Service");
    if (section != parsed->end()) {
      auto key = section->second.find("ExecStart");
      if (key != section->second.end() && !key->second.empty()) exec = key->second.front();
    }
  } else {
    for (const std::string& raw : Split(unit, "\n")) {
      std::string_view line = TrimSpace(raw);
      if (HasPrefix(line, "ExecStart")) {
        CutResult kv = Cut(line, "=");
        if (kv.found && TrimSpace(kv.before) == "ExecStart") {
          exec = std::string(TrimSpace(kv.after));
          break;
        }
      }
    }
  }
  if (!exec) return "";
  std::vector<std::string> words = ExecStartWords(*exec);
  return words.empty() ? "" : words.front();
}

bool UnitSame(std::string_view on_disk, std::string_view want) {
  if (on_disk == want) return true;
  std::optional<Unit> a = ParseUnit(on_disk);
  std::optional<Unit> b = ParseUnit(want);
  return a && b && *a == *b;
}

Result<AutostartPlan> PlanAutostart(const std::string& unit_path, std::string_view program,
                                    std::string_view log, std::string_view daemon_path) {
  AutostartPlan plan;
  plan.named = std::string(program);
  KESH_ASSIGN_OR_RETURN(plan.want, UnitText(program, log, daemon_path));
  Result<std::string> disk = ReadFileBounded(unit_path, kMaxUnitBytes);
  if (!disk) return plan;
  const std::string arg0 = ProgramArgument0(*disk);
  if (!arg0.empty() && SameBinary(arg0, program)) {
    plan.named = arg0;
    KESH_ASSIGN_OR_RETURN(plan.want, UnitText(arg0, log, daemon_path));
  } else {
    plan.repointed = arg0;
  }
  plan.current = UnitSame(*disk, plan.want);
  return plan;
}

AutostartResult InstallLegacy(std::string_view home, std::string_view program,
                              const AutostartOptions& opts) {
  AutostartResult r;
  r.path = UnitPath(home);
  r.outcome = "legacy";
  const std::string log = DaemonLogPath(home);
  const PathNote captured = CapturePath(home);
  r.path_note = captured.note;
  // Every value is checked before anything is asked or written.
  Result<AutostartPlan> plan = PlanAutostart(r.path, program, log, captured.path);
  if (!plan) {
    r.err = plan.error();
    return r;
  }
  r.named = plan->named;
  if (Systemctl(opts, {"show-environment"}).err) return InstallEntry(home, program, std::move(r));
  for (const auto& [dir, mode] : {std::pair{path::Dir(log), 0700}, {UnitDir(home), 0755}}) {
    if (Status st = MkdirAll(dir, static_cast<mode_t>(mode)); !st) {
      r.err = st.error();
      return r;
    }
  }
  if (!plan->current) {
    r.repointed = plan->repointed;
    if (Status st = WriteInPlace(r.path, plan->want); !st) {
      r.err = st.error();
      return r;
    }
    r.wrote = true;
  }
  if (r.wrote) {
    // The job of an older unit must be gone before the new one starts.
    (void)Systemctl(opts, {"stop", kUnit});
    for (int i = 0; i < kTeardownTries; ++i) {
      if (Systemctl(opts, {"is-active", kUnit}).err) break;
      Pause(opts);
    }
  }
  std::string enable_out;
  bool enabled = false;
  for (int i = 0; i < kEnableTries && !enabled; ++i) {
    (void)Systemctl(opts, {"daemon-reload"});
    SystemctlRun run = Systemctl(opts, {"enable", "--now", kUnit});
    enable_out = std::move(run.out);
    enabled = !run.err;
    if (!enabled) Pause(opts);
  }
  if (!enabled) (void)Systemctl(opts, {"start", kUnit});
  for (int i = 0; i < kRunningTries; ++i) {
    SystemctlRun run = Systemctl(opts, {"is-active", kUnit});
    if (!run.err && TrimSpace(run.out) == "active") {
      r.loaded = true;
      r.reason = UnitReason(r.path);
      DropEntry(home, r);
      return r;
    }
    Pause(opts);
  }
  std::string said(TrimSpace(enable_out));
  r.err = Error(Code::kUnavailable,
                fmt::format("the autostart entry was written, but systemd is not running the "
                            "daemon ({}) — start it with: {}",
                            said.empty() ? "no error text" : said, AutostartCommand(r.path)));
  return r;
}

AutostartResult DescribeLegacy(std::string_view home, std::string_view program,
                               std::string_view daemon_path, AutostartResult r) {
  Result<AutostartPlan> plan = PlanAutostart(UnitPath(home), program, DaemonLogPath(home),
                                             daemon_path);
  if (!plan) {
    r.err = plan.error();
    return r;
  }
  r.named = plan->named;
  if (plan->current) {
    r.would = "would leave " + r.path +
              " as it is (already current, and the running daemon is left alone)" +
              Tail(r.path_note);
    return r;
  }
  r.would = "would write " + r.path +
            " and load it with systemctl --user — runs at login, restarts if it stops";
  if (!plan->repointed.empty()) {
    r.repointed = plan->repointed;
    r.would += ", re-pointing it from " + plan->repointed;
  }
  r.would += Tail(r.path_note);
  return r;
}

std::string AutostartBinary(std::string_view home, std::string_view program) {
  if (program.empty()) return "";
  Result<std::string> disk = ReadFileBounded(UnitPath(home), kMaxUnitBytes);
  if (!disk) return std::string(program);
  const std::string arg0 = ProgramArgument0(*disk);
  return !arg0.empty() && SameBinary(arg0, program) ? arg0 : std::string(program);
}

std::string AutostartCommand(std::string_view unit_path) {
  return "systemctl --user enable --now " + path::Base(unit_path);
}

AutostartResult InstallAutostart(std::string_view home, std::string_view program,
                                 const AutostartOptions& opts) {
  InstallPlan plan = PlanInstall(home, program, &opts);
  switch (plan.route) {
    case Route::kSkip: {
      AutostartResult r;
      r.path = UnitPath(home);
      r.outcome = "legacy";
      r.skipped = plan.skipped;
      return r;
    }
    case Route::kRefuse:
      return RefuseInstall(home, plan.app, plan.app_gone);
    default:
      break;
  }
  AutostartResult r = InstallLegacy(home, program, opts);
  if (plan.reg.has_note && !plan.reg.job.managed) {
    r.reason = std::string(kNoteNotRunning);
    r.said.insert(r.said.begin(), r.reason);
  }
  return r;
}

AutostartResult DescribeAutostart(std::string_view home, std::string_view program,
                                  const AutostartOptions& opts) {
  AutostartResult r;
  r.path = UnitPath(home);
  InstallPlan plan = PlanInstall(home, program, nullptr);
  if (plan.route == Route::kSkip) {
    r.skipped = plan.skipped;
    r.would = "would skip the background daemon: Kesh cannot work out its own path";
    return r;
  }
  // Looked for first, as a real run does: without a user manager a real run
  // writes no entry, and the dry run must not promise one.
  if (Systemctl(opts, {"show-environment"}).err) {
    Result<std::string> text = EntryText(program);
    if (!text) {
      r.err = text.error();
      return r;
    }
    const std::string entry = AutostartEntryPath(home);
    Result<std::string> disk = ReadFileBounded(entry, kMaxUnitBytes);
    r.path = entry;
    r.entry = true;
    r.would = disk && *disk == *text
                  ? "no systemd user manager runs for this user; would leave the XDG autostart "
                    "entry " + entry + " as it is (already current)"
                  : "no systemd user manager runs for this user, so would write the XDG "
                    "autostart entry " + entry + ", which starts the daemon when you log in to a "
                    "desktop session";
    return r;
  }
  const PathNote captured = CapturePath(home);
  r.path_note = captured.note;
  r = DescribeLegacy(home, program, captured.path, std::move(r));
  if (plan.reg.has_note && !r.err)
    r.would =
        "a note says Kesh.app registered the background program here, so a run first asks "
        "systemd; unless systemd is running the old startup file's job, the run writes nothing "
        "and says to run the kesh inside Kesh.app, and otherwise it " +
        r.would;
  return r;
}

AutostartResult UninstallAutostart(std::string_view home, const AutostartOptions& opts) {
  AutostartResult r;
  r.path = UnitPath(home);
  const std::string state = AutostartStateDir(home);
  const Registration reg = ReadRegistration(home, opts);
  const RegisteringApp app = FindRegisteringApp(home, reg.job);
  const bool registered = MayBeRegistered(app, reg);
  const bool unit_runs = reg.job.loaded && !reg.job.managed;
  auto take = [&]() {
    Result<std::string> said = TakeRegistration(app, state, opts);
    if (!said) {
      r.err = said.error();
      return false;
    }
    r.said.push_back(*said);
    return true;
  };
  if (registered && !unit_runs && !take()) return r;
  RemoveUnit(r, opts);
  if (r.err) return r;
  const std::string entry = AutostartEntryPath(home);
  if (UnitExists(entry)) {
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
      r.err = PathError("remove", entry, errno);
      return r;
    }
    r.removed_entry = entry;
  }
  if (registered && unit_runs) take();
  return r;
}

}  // namespace kesh::integrate
