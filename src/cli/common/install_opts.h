#pragma once
// The options of `kesh integrate install`, one record passed by value into
// every install step; failed and later are shared, so what a step adds
// there is seen by the end of the install. The members marked "tests" are
// seams the command line never sets; unset, each behaves as the real
// component. Also the choice of the binary the start at login and the hook
// entries are pointed at. Not safe for concurrent change.

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agentmap/runner.h"
#include "base/time.h"
#include "daemon/rulebook_dir.h"
#include "integrate/rulebook_plan.h"
#include "runtimechoice/runtime_choice.h"
#include "runtimes/choice.h"

namespace kesh::cli {

// The hand-off to the background drawing, filled by the icons step when the
// install draws later.
struct LaterDraw {
  std::string runtime;      // the runtime name the install resolved
  std::string runtimePath;  // the executable named with --runtime-path, may be empty
  int icons = 0;            // how many were left to draw
  int charts = 0;
};

// Stands in for resolving the drawing runtime: (runtime, runtime path) to
// the choice, its runner, or a refusal.
using RuntimePicker =
    std::function<runtimechoice::Resolved(std::string_view runtime, std::string_view runtimePath)>;
// Starts the background drawing: (state folder, runtime, runtime path) to
// its process id.
using DrawStarter = std::function<Result<int64_t>(const std::string& stateDir, const std::string& runtime,
                                                  const std::string& runtimePath)>;

// One failed step, kept for the end of the install.
struct FailedStep {
  std::string line;  // the step's heading, " — " and what failed, on one line
  std::string note;  // one line, may be empty
  std::string fix;   // a command or sentence that repairs it, may be empty
};
struct FailedSteps {
  std::vector<FailedStep> steps;
  // Appends one entry without printing; the heading is cut before its first
  // " (" and then before its first " — ".
  void add(std::string_view heading, std::string_view line, std::string_view note,
           std::string_view fix);
};

// What the end of the install hands on: the fix of a start at login that
// left one (set-up is then not offered), and the command that answers the
// repository question.
struct OpenSettings {
  std::string daemonFix;
  std::string reposFix;
};

struct InstallOpts {
  std::string stateDir;
  std::string mapModel;
  std::string mapEffort;
  bool noMaps = false;
  bool drawLater = false;
  std::shared_ptr<LaterDraw> later;
  std::vector<std::string> repos;
  bool reposSet = false;
  bool allRepos = false;
  bool noRepos = false;
  bool declineNone = false;
  std::vector<std::string> decline;
  std::vector<std::string> unselect;
  bool dryRun = false;
  // Print lays each text out for the width (FitLines): for the listings,
  // whose lines are not wrapped by the step that writes them.
  bool fitLines = false;
  std::string via;  // "app", "terminal" or "flag"
  std::optional<bool> icons;
  std::optional<bool> charts;
  std::string runtime;
  std::string runtimePath;
  std::string styleFrom;
  std::string daemonPath;
  std::shared_ptr<FailedSteps> failed;
  std::shared_ptr<OpenSettings> open;
  // The sentences of runtimes not found that this run said whole already;
  // copies of the options share it.
  std::shared_ptr<std::set<std::string>> absentSaid = std::make_shared<std::set<std::string>>();

  std::function<runtimes::Choice(std::string_view name)> mcpRuntime;  // tests
  integrate::Runner rulebookRunner;                                   // tests
  std::function<Time()> mapsClock;                                    // tests
  agentmap::Runner mapAuthor;  // tests: the maps step's model runner; also lifts the guard on skipped runtimes
  std::string kesh;  // tests: a daemon path taken without any check
  bool skipMachine = false;    // tests
  bool skipAutostart = false;  // tests
  Time now{};                  // tests: the install's clock; zero is the current time
  std::FILE* in = nullptr;     // tests: where questions are read; null is standard input
  std::FILE* out = nullptr;    // tests: where the install prints; null is standard output
  std::function<daemon::RulebookRead()> rulebookFolder;  // tests: the rulebook folder
  std::optional<Duration> rulebookLockWait;              // tests: 180 s when unset
  RuntimePicker iconRuntime;  // tests: the drawing runtime; also lifts the guard on skipped runtimes
  DrawStarter startDraw;      // tests: the background start

  struct MCPChoices {
    runtimes::Choice claude;
    runtimes::Choice codex;
    bool skipped = false;  // the runtimes are guarded; nothing was resolved
    // The choice of a tool-server result's runtime ("claude_code", "codex").
    const runtimes::Choice& Of(std::string_view runtime) const { return runtime == "codex" ? codex : claude; }
  };
  // The runtimes of the tool-server step (and of the rulebook steps).
  MCPChoices mcpRuntimes() const;
  // The drawing runtime: iconRuntime when set, else the runtime resolved
  // over the state folder (read-only in a dry run).
  runtimechoice::Resolved pickRuntime() const;
  // The maps step's time.
  Time mapsNow() const;
  // The install's clock.
  Time Now() const;
  // That runtime c was not found: the whole sentence (where Kesh looked,
  // what to set) the first time this run says it, and after that "no <name>
  // found (searched as said above)", so a runtime that is missing is
  // explained once however many steps it stops.
  std::string AbsentOnce(const runtimes::Choice& c) const;
  // The same for a sentence that may be one (a runtime choice's refusal,
  // runtimes::Absent or AbsentAny); any other sentence is given as it is.
  std::string AbsentOnceText(const std::string& sentence) const;
  // detail with its AbsentOnce sentence for c, wherever it stands, said once.
  std::string AbsentOnceIn(const runtimes::Choice& c, const std::string& detail) const;
  // Where the install prints.
  std::FILE* Out() const { return out != nullptr ? out : stdout; }
  void Print(std::string_view text) const;
  // Two blanks, the wrapped note, a line break.
  void PrintWrapped(std::string_view note) const;
  // Prints the failure ("  <line>", then the wrapped note and the fix each
  // after eight blanks), adds it to failed, and gives 1.
  int stepFailed(std::string_view heading, std::string_view line, std::string_view note,
                 std::string_view fix) const;
};

// Parses the arguments after `install` into opts. Gives -1 to go on, or 2
// after printing the usage error on standard error.
int ParseInstallArgs(const std::vector<std::string>& args, InstallOpts& opts);
// The paths of one --repos value: the whole trimmed value when it names an
// existing folder (commas and all), else its comma-separated parts, trimmed,
// empty ones dropped.
std::vector<std::string> ReposValue(std::string_view value);

// The places an installed kesh lives in, in order; "~" entries only when
// home is known.
std::vector<std::string> InstalledRoots(std::string_view home);
// Below one of InstalledRoots, or the bin folder of an install prefix
// (share/kesh beside it).
bool InstalledBinary(std::string_view path, std::string_view home);
// A --daemon-path made absolute ("~/" expanded) and checked to be an
// executable file.
[[nodiscard]] Result<std::string> NamedDaemonPath(std::string_view value, std::string_view home);
// The daemon binary of an install, and 0, or 1 or 2 (printed) to stop.
std::pair<std::string, int> DaemonPathFor(const InstallOpts& opts);

}  // namespace kesh::cli
