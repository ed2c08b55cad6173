/*
 * Turns the words after "kesh integrate" into a run of one subcommand. Each subcommand's arguments
 * are read completely before its work begins, so a usage error ends with exit code 2 and nothing
 * changed; the parsers report a negative code when the run may go on. For an install the parsed
 * flags land in InstallOpts, whose methods here choose the runtimes, tell the time, print the
 * notes and collect failed steps. DaemonPathFor decides which binary the login service will name,
 * and refuses one outside the known install places unless it was named on purpose.
 */
#include "cli/install/integrate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "daemon/rulebook_dir.h"
#include "integrate/notes.h"
#include "integrate/program.h"
#include "integrate/rulebook_steps.h"
#include "cli/common/termout.h"
#include "cli/install/autostart_verb.h"
#include "cli/install/install_driver.h"
#include "cli/install/integrate_draw.h"
#include "cli/install/integrate_list.h"
#include "cli/install/integrate_uninstall.h"
#include "cli/common/install_opts.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "onboard/canonical.h"
#include "platform/dirs.h"
#include "platform/self_exe.h"
#include "runtimechoice/runtime_choice.h"

namespace kesh::cli {

namespace {

void ErrLine(std::string_view s) { Put(stderr, s); }

// Returns the exit code for a wrong command line, so a caller can print and leave in one
// statement.
int UsageError(std::string_view line) {
  ErrLine(line);
  return 2;
}

constexpr std::string_view kInstall = "kesh integrate install: ";

// The value flags and the sentence each gives when its value is missing.
struct ValueFlag {
  std::string_view name;
  std::string_view missing;
};
// ParseInstallArgs looks names up here and then picks the field by name, with --daemon-path as its
// last, unnamed case. A flag added here needs its own branch there, or its value would end up in
// daemonPath.
constexpr std::array<ValueFlag, 8> kValueFlags = {{
    {"--repos", "--repos needs a comma-separated list of paths"},
    {"--decline", "--decline needs the path of one repository"},
    {"--unselect", "--unselect needs the path of one repository"},
    {"--via", "--via needs app, terminal or flag"},
    {"--runtime", "--runtime needs claude or codex"},
    {"--runtime-path", "--runtime-path needs the path of a runtime executable"},
    {"--style-from", "--style-from needs a repository or directory"},
    {"--daemon-path", "--daemon-path needs the path of an installed kesh"},
}};
// A switch belongs both here and in the chain of ParseInstallArgs. Left out here, it would be
// swallowed as the value of the flag before it.
constexpr std::array<std::string_view, 10> kSwitches = {
    "--all-repos", "--no-repos",  "--decline-none", "--dry-run",   "--icons",
    "--no-icons",  "--charts",    "--no-charts",    "--no-maps",   "--draw-later"};

const ValueFlag* FindValueFlag(std::string_view name) {
  for (const ValueFlag& f : kValueFlags)
    if (f.name == name) return &f;
  return nullptr;
}

// One of install's own flags, alone or with "=value": taken as a value it
// would turn `--runtime --dry-run` into a real install.
bool IsInstallFlag(std::string_view arg) {
  // Without an equals sign find gives npos, and substr then keeps the whole word.
  const std::string_view name = arg.substr(0, arg.find('='));
  if (FindValueFlag(name) != nullptr) return true;
  // The sizes differ when a value is attached. Switches take none, so "--dry-run=1" does not count
  // as one, while "--repos=a" is recognised above.
  return std::ranges::find(kSwitches, name) != kSwitches.end() && name.size() == arg.size();
}

// stat follows symbolic links, so a link to a folder counts as one. A path that cannot be looked
// at is simply not a folder.
bool IsFolderPath(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

const std::string& IntegrateUsage() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::string text =
      R"(kesh integrate — put the Kesh hooks into your runtimes' settings

  kesh integrate install     wire everything up (idempotent; backs up first): the
                             repository question, the hooks, the tool servers, the
                             retired mission command, the agent guidance and the
                             daemon; on a terminal it ends with the set-up offer,
                             and does not ask in a repository that already has
                             agents and a plan
  kesh integrate autostart   the systemd user unit and the daemon and nothing else
  kesh integrate draw        the drawing install was told yes for (--background:
                             detached)
  kesh integrate list        what is installed, and what is not ours
  kesh integrate uninstall   remove what Kesh wrote — never a rollback
  kesh integrate uninstall --repo <path>
                             the charter half, for one repository

Ticking a repository is the whole answer for its charters: there is no second
question and no flag for them.

Answering the repository question without a terminal:
  --repos <a,b>              these repositories (repeatable); a repository
                             confirmed before and no longer listed stays confirmed
  --decline-none             decline no other repository; with it
    --decline <path>         decline this one (repeatable)
    --unselect <path>        take write consent back from this one (repeatable)
                             Without --decline-none, a repository in one of your
                             workspaces is never declined.
  --all-repos                every repository offered
  --no-repos                 none of them
  --dry-run                  say what would be written, and write nothing
  --via app|terminal|flag    who answered
With no terminal and none of these flags NOTHING is selected: consent is never
assumed from silence.

Icons and flow charts:
  --icons, --no-icons, --charts, --no-charts
                             answer the question; --no-charts also skips the
                             icons for this run only, unless --icons is given;
                             with neither pair, one [y/N] answers both
  --runtime claude|codex     the runtime that draws and authors
  --runtime-path <exe>       its exact executable
  --style-from <path>        the repository or folder design guidance comes from
  Uninstall names the drawn files and removes none.

Agent maps (three model steps per map; no new repository is started after
five minutes):
  --draw-later               leave the drawing to the background
  --no-maps                  author no agent map in this run

  --daemon-path <path>       the kesh systemd runs at login. Without it, install
                             refuses to point systemd at a binary outside
                             ~/.local/bin, ~/bin, /usr/local/bin, /usr/bin, or a
                             Kesh install prefix.

The hooks go in with an empty matcher, so they fire for every session on this
machine. Nothing else in a settings file is touched: other keys keep their
exact bytes and order, and another tool's hooks on the same event are left
alone.
)";
  return text;
}

std::vector<std::string> ReposValue(std::string_view value) {
  const std::string trimmed(TrimSpace(value));
  // The whole value is tried as one folder before the commas are looked at, so an existing folder
  // named "a,b" stays one repository. The path is returned as typed, less the outer spaces, and
  // not in its canonical form.
  if (!trimmed.empty() && IsFolderPath(onboard::Canonical(trimmed))) return {trimmed};
  std::vector<std::string> out;
  // Blank parts are dropped: "a, ,b" gives a and b, and an empty value gives an empty list.
  for (const std::string& part : Split(value, ",")) {
    std::string p(TrimSpace(part));
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

// Returns -1 when the install may go on, else the exit code after printing why. On a refusal opts
// may already hold the flags read so far, so the caller must not use it.
int ParseInstallArgs(const std::vector<std::string>& args, InstallOpts& opts) {
  int answers = 0;
  // Repeating --repos adds to one list and is still one answer, so it is counted the first time
  // only.
  bool repos_counted = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first equals sign ends the name and later ones belong to the value: "--style-from=/a=b"
    // gives "/a=b".
    const size_t eq = arg.find('=');
    const std::string name = eq == std::string::npos ? arg : arg.substr(0, eq);
    if (const ValueFlag* f = FindValueFlag(name)) {
      std::string value;
      if (eq != std::string::npos) {
        // A value attached with "=" is taken as it is, even when it is empty or looks like a flag.
        value = arg.substr(eq + 1);
      } else if (i + 1 < args.size() && !IsInstallFlag(args[i + 1])) {
        // Moves past the next word as well, so the loop does not read the value again as an
        // argument.
        value = args[++i];
      } else {
        return UsageError(fmt::format("{}{}\n", kInstall, f->missing));
      }
      if (name == "--repos") {
        // Set even when the value names nothing, so that an empty list given on purpose can be
        // told from no answer.
        opts.reposSet = true;
        if (!repos_counted) ++answers;
        repos_counted = true;
        for (std::string& p : ReposValue(value)) opts.repos.push_back(std::move(p));
      } else if (name == "--decline" || name == "--unselect") {
        // A blank path is treated like a missing one. The value itself is kept as typed, spaces
        // included.
        if (TrimSpace(value).empty()) return UsageError(fmt::format("{}{}\n", kInstall, f->missing));
        (name == "--decline" ? opts.decline : opts.unselect).push_back(value);
      } else if (name == "--via") {
        if (value != "app" && value != "terminal" && value != "flag") {
          return UsageError(fmt::format("{}--via {} is not app, terminal or flag\n", kInstall,
                                   Quote(value)));
        }
        opts.via = value;
      } else if (name == "--runtime") {
        opts.runtime = value;
      } else if (name == "--runtime-path") {
        opts.runtimePath = value;
      } else if (name == "--style-from") {
        opts.styleFrom = value;
      } else {
        opts.daemonPath = value;
      }
      continue;
    }
    // The switches are compared with the whole word, not with name, so "--all-repos=1" matches
    // none of them and is refused below.
    if (arg == "--all-repos") {
      opts.allRepos = true;
      ++answers;
    } else if (arg == "--no-repos") {
      opts.noRepos = true;
      ++answers;
    } else if (arg == "--decline-none") {
      opts.declineNone = true;
    } else if (arg == "--dry-run") {
      opts.dryRun = true;
    } else if (arg == "--icons" || arg == "--no-icons") {
      // Both words of the pair write one field, so the later one on the command line wins; the
      // charts pair works the same way.
      opts.icons = arg == "--icons";
    } else if (arg == "--charts" || arg == "--no-charts") {
      opts.charts = arg == "--charts";
    } else if (arg == "--no-maps") {
      opts.noMaps = true;
    } else if (arg == "--draw-later") {
      opts.drawLater = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // Words beginning with a dash get the refusal that is handed the known switches. A bare
      // word, or a dash alone, gets the full usage text instead.
      return UsageError(UnknownFlagRefusal("kesh integrate install", arg, kSwitches));
    } else {
      return UsageError(fmt::format("{}unknown flag {}\n\n{}", kInstall, Quote(arg), IntegrateUsage()));
    }
  }
  // Checked after the loop, so --decline-none may stand before or after the flags that need it.
  if ((!opts.decline.empty() || !opts.unselect.empty()) && !opts.declineNone) {
    return UsageError(fmt::format("{}--decline and --unselect go with --decline-none; without it every "
                             "other repository is already answered\n",
                             kInstall));
  }
  // For example, --repos a --no-repos counts two answers and is refused rather than letting one of
  // them win.
  if (answers > 1) {
    return UsageError(fmt::format("{}--repos, --all-repos and --no-repos are three answers to one "
                             "question; give one\n",
                             kInstall));
  }
  return -1;
}

// Without a home folder just the two system folders are left; joining onto an empty home would
// produce paths that mean something else.
std::vector<std::string> InstalledRoots(std::string_view home) {
  std::vector<std::string> roots = {"/usr/local/bin", "/usr/bin"};
  if (!home.empty()) {
    roots.push_back(path::Join(home, "bin"));
    roots.push_back(path::Join(home, ".local", "bin"));
  }
  return roots;
}

bool InstalledBinary(std::string_view p, std::string_view home) {
  // Cleaned first so that dots cannot fake a place: "/usr/bin/../../tmp/kesh" becomes "/tmp/kesh"
  // and matches no root.
  const std::string clean = path::Clean(p);
  for (const std::string& root : InstalledRoots(home)) {
    // The added slash makes the match end at a folder's name: "/usr/binary/kesh" is not inside
    // "/usr/bin".
    if (clean.starts_with(path::Clean(root) + "/")) return true;
  }
  // Outside those folders, a path still counts when the daemon code finds the install prefix it
  // belongs to.
  return !daemon::InstalledMarketplaceOf(clean).empty();
}

// Gives the absolute path of an executable that exists, or an error worded for the user. The place
// is not checked against InstalledRoots: naming the path is the owner's decision.
Result<std::string> NamedDaemonPath(std::string_view value, std::string_view home) {
  // The path goes into JSON and TOML settings, which hold only UTF-8: a
  // replaced byte would name a program that is not there.
  if (!ValidUTF8(value)) {
    return Fail(Code::kInvalidArgument,
                fmt::format("--daemon-path {} is not valid UTF-8, so no settings file can name "
                            "it — rename the file or pass another path",
                            Quote(value)));
  }
  std::string p(value);
  // A shell can leave the tilde alone in "--daemon-path=~/bin/kesh", so it is expanded here.
  // Without a home folder it stays and is read as an ordinary relative name.
  if (p.starts_with("~/") && !home.empty()) p = path::Join(home, p.substr(2));
  Result<std::string> abs = path::Abs(p);
  if (!abs) {
    return Fail(WrapAll(abs.error().code(),
                        fmt::format("--daemon-path {} cannot be made absolute: {}", value,
                                    abs.error().text()),
                        {abs.error()}));
  }
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) {
    return Fail(Code::kNotFound, fmt::format("--daemon-path {} is not a file on disk", value));
  }
  // One execute bit is enough, whether the owner's, the group's or the others'. Folders usually
  // carry those bits too, so they are ruled out separately.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    return Fail(Code::kInvalidArgument,
                fmt::format("--daemon-path {} is not an executable file", value));
  }
  return *abs;
}

// Gives a path and 0, or an empty path and the exit code once the reason has been printed. A path
// already in opts.kesh comes first and is not checked, then --daemon-path, then the running
// binary.
std::pair<std::string, int> DaemonPathFor(const InstallOpts& opts) {
  if (!opts.kesh.empty()) return {opts.kesh, 0};
  const std::string home = platform::HomeDir();
  if (!opts.daemonPath.empty()) {
    Result<std::string> named = NamedDaemonPath(opts.daemonPath, home);
    if (!named) {
      ErrLine(fmt::format("{}{}\n", kInstall, named.error().text()));
      return {"", 2};
    }
    return {*named, 0};
  }
  Result<std::string> self = platform::SelfExecutable();
  if (!self) {
    ErrLine(fmt::format("kesh: cannot find my own path: {}\n", self.error().text()));
    // Exit code 1, not 2: the command line was fine, but the system could not say where this
    // binary is.
    return {"", 1};
  }
  // The service starts this path at every login, so a copy in a build folder would break it as
  // soon as that folder is cleaned or moved.
  if (!InstalledBinary(*self, home)) {
    ErrLine(fmt::format("install from an installed copy: this binary lives at {}, which is not a "
                    "place systemd should be pointed at. Copy it to ~/.local/bin (`make install` does) "
                    "or pass --daemon-path <path> on purpose, and run install again.\n",
                    *self));
    return {"", 2};
  }
  return {*self, 0};
}

// An mcpRuntime function set in the options answers for both runtimes and nothing is looked up.
// When runtimes are guarded, the choices carry a name and no executable, and the last member is
// true to tell that case apart.
InstallOpts::MCPChoices InstallOpts::mcpRuntimes() const {
  if (mcpRuntime) return {mcpRuntime("claude"), mcpRuntime("codex"), false};
  if (integrate::RuntimesGuarded()) {
    return {runtimes::Choice{.Name = "claude"}, runtimes::Choice{.Name = "codex"}, true};
  }
  runtimechoice::BothChoices both =
      runtimechoice::resolveBoth(stateDir, runtime, runtimePath, true);
  return {std::move(both.claude), std::move(both.codex), false};
}

// A set iconRuntime takes the place of the real lookup, which is also told whether this is a dry
// run.
runtimechoice::Resolved InstallOpts::pickRuntime() const {
  if (iconRuntime) return iconRuntime(runtime, runtimePath);
  return runtimechoice::resolveRuntimeIn(stateDir, runtime, runtimePath, dryRun);
}

// The maps can have a clock of their own; without one they share the install's time.
Time InstallOpts::mapsNow() const {
  if (mapsClock) return mapsClock();
  return Now();
}

// A zero time means that none was set. With one set, each call gives the same moment, however long
// the install takes.
Time InstallOpts::Now() const { return IsZero(now) ? kesh::Now() : now; }

std::string InstallOpts::AbsentOnce(const runtimes::Choice& c) const { return AbsentOnceText(runtimes::Absent(c)); }

// Shortens the sentence about a runtime that was not found once its search has been told in full.
// It relies on the form "no <names> found: searched ..."; a sentence of another form, or a run
// without the absentSaid set, passes through unchanged and is not remembered.
std::string InstallOpts::AbsentOnceText(const std::string& sentence) const {
  constexpr std::string_view kSearched = " found: searched ";
  const size_t at = sentence.find(kSearched);
  if (absentSaid == nullptr || !sentence.starts_with("no ") || at == std::string::npos) return sentence;
  // Skips the three characters of "no ": in "no claude found: searched ..." the cut is at 9, and
  // the six characters from 3 are "claude".
  const std::string names = sentence.substr(3, at - 3);  // "claude", or "claude or codex"
  const std::vector<std::string> each = Split(names, " or ");
  // Repeated means the same sentence again, or each of its names told before: after one sentence
  // for claude and one for codex, "claude or codex" is short as well.
  const bool said = absentSaid->contains(sentence) ||
                    std::ranges::all_of(each, [&](const std::string& n) { return absentSaid->contains("name:" + n); });
  if (said) return fmt::format("no {} found (searched as said above)", names);
  absentSaid->insert(sentence);
  // The prefix keeps names apart from the whole sentences stored in the same set.
  for (const std::string& n : each) absentSaid->insert("name:" + n);
  return sentence;
}

// Does the same when the sentence sits inside a longer text: that part is swapped and the words
// around it stay. With an executable found, or the sentence not in the text, detail is returned as
// it came.
std::string InstallOpts::AbsentOnceIn(const runtimes::Choice& c, const std::string& detail) const {
  if (c.Exe.empty()) {
    const std::string whole = runtimes::Absent(c);
    if (const size_t at = detail.find(whole); at != std::string::npos)
      return detail.substr(0, at) + AbsentOnce(c) + detail.substr(at + whole.size());
  }
  return detail;
}

void InstallOpts::Print(std::string_view text) const {
  if (fitLines) {
    // Fitted to the terminal's columns just before writing, so callers hand over the text without
    // knowing the width.
    const std::string fitted = FitLines(text, OutputColumns());
    std::fwrite(fitted.data(), 1, fitted.size(), Out());
    std::fflush(Out());
    return;
  }
  std::fwrite(text.data(), 1, text.size(), Out());
  // Flushed on each call so that a note is visible before the step after it, which may take long,
  // begins.
  std::fflush(Out());
}

void InstallOpts::PrintWrapped(std::string_view note) const {
  Print("  " + integrate::WrapNote(note) + "\n");
}

// Prints the failure where it happens and also records it when a list was given. The heading goes
// into the record alone, and the fix is printed without wrapping. Returns 1 so that a step can
// return the call itself.
int InstallOpts::stepFailed(std::string_view heading, std::string_view line,
                            std::string_view note, std::string_view fix) const {
  Print(fmt::format("  {}\n", line));
  if (!note.empty()) Print(fmt::format("        {}\n", integrate::WrapNote(note)));
  if (!fix.empty()) Print(fmt::format("        {}\n", fix));
  if (failed) failed->add(heading, line, note, fix);
  return 1;
}

void FailedSteps::add(std::string_view heading, std::string_view line, std::string_view note,
                      std::string_view fix) {
  // Shortens the heading to its first words: "Hooks (claude) — settings" becomes "Hooks". A mark
  // at the very start is ignored, since cutting there would leave no heading.
  for (std::string_view cut : {" (", " — "}) {
    const size_t at = heading.find(cut);
    if (at != std::string_view::npos && at > 0) heading = heading.substr(0, at);
  }
  // The line and the note are flattened for the record, while the fix is kept exactly as given.
  // All three are stored as strings, so they outlive the views passed in.
  steps.push_back({integrate::FlatLine(fmt::format("{} — {}", heading, line)),
                   integrate::FlatLine(note), std::string(fix)});
}

// A code that is still negative at the end means the arguments were fine; then an unset repo asks
// for the whole uninstall and a set one for that repository.
UninstallArgs ParseUninstallArgs(const std::vector<std::string>& args, std::string_view sub) {
  UninstallArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::optional<std::string> repo;
    if (arg == "--repo") {
      // With no word after it repo stays unset, which the check below refuses just like an empty
      // value.
      if (i + 1 < args.size()) repo = args[++i];
    } else if (arg.starts_with("--repo=")) {
      // Seven is the length of "--repo=".
      repo = arg.substr(7);
    } else if (arg.size() > 1 && arg[0] == '-') {
      // Uses the word that was typed, so someone who wrote "remove" reads "remove" in the refusal.
      out.code = RefuseFlag(stderr, "integrate " + std::string(sub), arg);
      return out;
    } else {
      ErrLine(fmt::format("kesh integrate uninstall: unknown flag {}\n\n{}", Quote(arg),
                      IntegrateUsage()));
      out.code = 2;
      return out;
    }
    // An empty value (an empty shell variable) must not run the whole
    // uninstall, which also forgets the write consent.
    if (!repo || repo->empty()) {
      ErrLine("kesh integrate uninstall: --repo needs a path\n");
      out.code = 2;
      return out;
    }
    // Given more than once, the last --repo is the one that counts.
    out.repo = std::move(repo);
  }
  return out;
}

int RunIntegrate(const std::vector<std::string>& args) {
  if (args.empty()) return UsageError(IntegrateUsage());
  const std::string& sub = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const config::Config cfg = config::Load();
  if (sub == "install") {
    InstallOpts opts;
    opts.stateDir = cfg.StateDir;
    opts.mapModel = cfg.AgentMapModel;
    opts.mapEffort = cfg.AgentMapEffort;
    // A code of 0 or more is final; -1 means the options are complete.
    if (int code = ParseInstallArgs(rest, opts); code >= 0) return code;
    // Comes after parsing and before the work, so a run that stops here has still had its
    // arguments checked. The list and uninstall branches keep the same order.
    if (StopAfterParse()) return 0;
    return IntegrateInstall(std::move(opts));
  }
  if (sub == "autostart") return RunIntegrateAutostart(rest);
  if (sub == "draw") return runIntegrateDraw(rest, cfg.StateDir);
  if (sub == "list" || sub == "status") {
    // Other words are ignored, as they always were.
    std::vector<std::string> words = rest;
    // Needs a list it can change, which is why rest was copied into words.
    const bool json = TakeJsonFlag(words);
    if (StopAfterParse()) return 0;
    InstallOpts opts;
    opts.stateDir = cfg.StateDir;
    return json ? IntegrateListJSON(opts) : IntegrateList(opts);
  }
  if (sub == "uninstall" || sub == "remove") {
    UninstallArgs u = ParseUninstallArgs(rest, sub);
    if (u.code >= 0) return u.code;
    if (StopAfterParse()) return 0;
    // One repository loses its charter half and the call ends here; the full uninstall below runs
    // just when no --repo was given.
    if (u.repo) return UninstallOneRepo(cfg.StateDir, *u.repo, TerminalCharterAsk());
    InstallOpts opts;
    opts.stateDir = cfg.StateDir;
    return IntegrateUninstallWith(opts, TerminalCharterAsk());
  }
  return UsageError(fmt::format("kesh integrate: unknown subcommand {}\n\n{}", Quote(sub),
                           IntegrateUsage()));
}

}  // namespace kesh::cli
