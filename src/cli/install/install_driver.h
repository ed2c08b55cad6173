#pragma once
// `kesh integrate install` after its flags: the daemon path, the repository
// question, then the machine-wide steps in a fixed order (or their dry-run
// description), each printing a heading and its outcome; a failing step is
// printed where it happens, listed and the install goes on. The second half
// (install_finish.h) writes in the repositories and settles the exit code.
//
// Runs on the command's thread.

#include <string>
#include <vector>

#include "cli/common/install_opts.h"
#include "onboard/selection.h"

namespace kesh::cli {

inline constexpr std::string_view kDaemonHeading =
    "Background daemon (so Kesh is watching before you think to start it)";

// The whole install; its exit code.
int IntegrateInstall(InstallOpts opts);

// The dry-run description of the machine-wide steps; the roles step's code.
int DescribeMachineSteps(const std::string& daemon_path, const InstallOpts& opts,
                         const onboard::Selection& sel);

// KESH_SKIP_AUTOSTART is set and HOME is not the machine's real home.
bool AutostartSkipped();

// The goal-summaries sentence of the state folder.
std::string GoalsInstallLine(const std::string& state_dir);
// This machine's teams; "team: none, Solo" until team sync exists here.
std::string TeamDaemonLine();

// The dry-run lines of the chart seeding, the real run's own (ChartLines)
// over ChartFolders.
std::string DescribeFlowcharts(const std::string& state_dir, const onboard::Selection& sel, Time now);

}  // namespace kesh::cli
