#pragma once
// The second half of `kesh integrate install`: the contract block in the
// selected repositories' charters (asking before an edited block is
// replaced), the install record, the closing lines, and how the install
// ends — the set-up offer, the next command, or the list of what failed.
//
// Runs on the command's thread.

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/duration.h"
#include "config/config.h"
#include "integrate/charters.h"
#include "cli/common/install_opts.h"
#include "cli/install/yes_no.h"
#include "cli/agentparts/run_launch.h"
#include "onboard/selection.h"

namespace kesh::cli {

// Gives the install's exit code.
int FinishInstall(const InstallOpts& opts, onboard::Selection sel, bool unanswered, int code);

// "3 charters changed in your working tree (a: x, y; b: z). Nothing was
// committed — …", or "" for an empty map.
std::string UncommittedSentence(const std::map<std::string, std::set<std::string>>& changed);
// The longest repository holding the charter, both canonical.
std::optional<std::string> RepoOfCharter(const std::string& charter,
                                         const std::vector<std::string>& repos);

// The question before an edited block is replaced ("Replace") or removed
// ("Remove"), made per charter path; empty (no asking) without a terminal.
// Every question it makes reads through one YesNoReader.
using CharterAsker = std::function<integrate::CharterAsk(const std::string& path)>;
CharterAsker MakeCharterAsker(bool can_ask, int in, std::FILE* out, std::string_view verb);
// The input the charter question reads outside the install (the
// uninstall's): standard input unless a test replaces it.
std::function<int()>& CharterStdin();
// The line printed for one charter, and whether it failed.
std::pair<std::string, bool> CharterLine(const integrate::CharterResult& r);
// The dry-run line for one charter.
std::string DescribeCharter(const std::string& path, bool can_ask);

enum class SetupRow {
  kSilent = 0,
  kNext = 1,
  kPlanInMotion = 2,
  kDryDeclared = 3,
  kDryDeclaredTerminal = 4,
  kNoTerminal = 5,
  kTerminal = 6,
  kRefused = 7,
};
struct SetupPlan {
  SetupRow row = SetupRow::kSilent;
  std::string cwd;
  std::string root;
  RunLaunch launch;  // the prepared run of the set-up agent (kTerminal in a real run)
  std::string why;   // why the set-up launch could not be prepared

  // The note the icons step prints instead of asking, given whether icons
  // and charts would be asked about, and whether it is only a hedge.
  std::pair<std::string, bool> firstNote(bool dryRun, bool icons, bool charts) const;
};
// " An install where setup is not offered asks; `kesh integrate install
// --charts --icons` draws them now." with the flags of the asked halves.
std::string setupFirstHow(bool icons, bool charts);
SetupPlan PlanSetupOffer(const InstallOpts& opts, const onboard::Selection& sel, bool unanswered,
                         bool failed);
// Carries out the ending; the install's exit code.
int OfferSetupFrom(const SetupPlan& plan, const InstallOpts& opts, int code);
// The command that runs the set-up agent from folder.
std::string SetupCommandFrom(const std::string& folder);
// The heading, each failed step (its note and fix below it), the last line;
// in a dry run each line after "would print: ".
void SayFailedList(const InstallOpts& opts, std::string_view heading, std::string_view last);

// The run of the built-in set-up agent from the current folder: no plan, no
// runtime preference, no extra words, under the enriched search path.
LaunchOrRefusal SetupLaunch();
// Whether the repository of folder has a plan set in motion in the work
// store of state_dir; a store that cannot be read prints one line on
// standard error and counts as no plan.
bool PlanInMotionHere(const std::string& state_dir, const std::string& folder);
// Whether the repository has a plan that is not a draft, asked within
// kPlanCheckLimit of the read-only work store named by cfg.
[[nodiscard]] Result<bool> ReadPlanInMotion(const config::Config& cfg, const std::string& repository);
inline constexpr Duration kPlanCheckLimit = 10 * kSecond;

// The replaceable seams of the set-up plan (tests).
std::function<LaunchOrRefusal()>& setupLaunchFn();
std::function<bool(const std::string& state_dir, const std::string& folder)>& planInMotionHereFn();

}  // namespace kesh::cli
