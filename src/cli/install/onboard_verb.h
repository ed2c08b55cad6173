#pragma once
// `kesh onboard`: the install report of "three things", taken from the
// running daemon's onboard topic or, when none answers, composed once here
// with a one-time engine; printed, written as Markdown under the state
// folder and, on request, announced to the owner's review queue. The end of
// the install runs the same routine (OnboardReport). Also the heartbeat that
// tells a waiting owner that work goes on, and the report's text wrapper.
//
// One run is single-threaded but for the heartbeat's thread, which prints on
// the run's writer only until it is stopped.

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "base/time.h"
#include "cli/common/install_opts.h"
#include "onboard/selection.h"

namespace kesh::wire {
struct Onboard;
}

namespace kesh::cli {

// The flags of kesh onboard: its parser's definitions, which the
// verb table lists.
struct OnboardFlags {
  bool* as_json;
  bool* announce;
  bool* statement;
};
OnboardFlags DefineOnboardFlags(FlagSet& flags);

inline constexpr Duration kOnboardWait = 90 * kSecond;
inline constexpr Duration kOnboardNotice = 5 * kSecond;
inline constexpr std::string_view kScratchPrefix = "kesh-dry-run-state-";

// The options of one report run.
struct OnboardOpts {
  std::string stateDir;
  std::string socket;
  Time now{};                // zero: the clock is read when a time is needed
  std::FILE* out = nullptr;  // null: standard output
  bool asJSON = false;
  bool print = false;
  bool write = false;
  bool announce = false;
  bool dryRun = false;                // handed to the app opener
  std::shared_ptr<OpenSettings> open;  // the install's app-opener settings
  std::shared_ptr<FailedSteps> failed;  // a failure is also recorded there
  bool scratch = false;                 // a local build runs on a temporary state folder
  std::optional<int> writtenIn;         // repositories a dry-run install would write in
  Duration wait{};    // the whole daemon exchange; zero: 90 s
  Duration notice{};  // before a heartbeat speaks; zero: 5 s

  // tests: the local build's result (the topic's JSON, or none); unset: the
  // one-time engine.
  std::function<std::optional<std::string>(const OnboardOpts&, Time)> localBuild;
};

// The verb: flags --json, --announce, --statement.
int RunOnboard(const std::vector<std::string>& args);

// Print, write and announce the report as the options say; 0, or 1 after the
// failure was printed on standard error (and added to failed).
int OnboardReport(const OnboardOpts& opts);

// After `after` prints the label on w; on a terminal then redraws a seconds
// line every `every`. The returned stop may be called more than once and
// returns once the thread has finished printing.
std::function<void()> Heartbeat(std::FILE* w, std::string label, Duration after, Duration every);

// The install's last step: the report over the install's options and
// selection (printed unless the desktop app runs the install; written and
// announced unless a dry run, which builds on a scratch state folder and
// counts the selection's writable repositories).
int InstallReport(const InstallOpts& opts, const onboard::Selection& sel);

// The data statement as one line of JSON (the bare onboard record first run
// reads), or, with envelope, inside the snapshot envelope every other --json
// of the verb prints; 0, or 1 when it cannot be encoded.
int PrintOnboardStatement(std::FILE* w, bool envelope = false);

// The printed report and the Markdown file, from the notes and the topic.
// An error names the slot that breaks the layout.
[[nodiscard]] Result<std::string> OnboardPrinted(const std::vector<std::string>& notes,
                                                 const wire::Onboard& topic);
// announced: whether the report goes to the review queue (its last line
// says so, or how to put it there).
std::string OnboardMarkdown(const wire::Onboard& topic, Time at, bool announced = true);
// <state>/onboard/report-YYYYMMDD-HHMM.md for the run's time.
std::string OnboardReportPath(const std::string& state_dir, Time at);

}  // namespace kesh::cli
