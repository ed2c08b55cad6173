#pragma once
// The install's two steps over the flow charts already committed in the
// owner's repositories: seeding reports, per declared agent of the
// repositories the machine has seen sessions in and those selected, the
// chart the daemon shows for it (committed, extracted from its charter, or
// none and why), counted as kesh health counts them; re-stamping brings
// charts stamped the older way up to date while their sources are
// unchanged, only where the selection allows writing. Runs on the
// command's thread.

#include <cstdio>
#include <string>
#include <vector>

#include "base/time.h"
#include "cli/common/install_opts.h"
#include "onboard/selection.h"
#include "wire/topics_flowcharts.h"

namespace kesh::registry {
class Registry;
}

namespace kesh::cli {

// The distinct session folders recorded in the registry, in path order, that
// hold .kesh/agent.toml; empty when the sessions cannot be read or there is
// no registry.
std::vector<std::string> ReposFromRegistry(registry::Registry* reg);
// The same over the state folder's registry, opened read-only and closed
// before returning.
std::vector<std::string> KnownRepos(const std::string& state_dir);

// "1 chart stale, 2 missing", "every chart current".
std::string chartsPhrase(int stale, int missing);

// The stale and missing charts of the agents some folders declare, by the
// rows and the rule kesh health's stale_charts finding reads.
struct ChartTally {
  int declared = 0;
  std::vector<std::string> stale, missing;  // agent names, in row order
};
ChartTally TallyCharts(const std::vector<wire::FlowchartRow>& rows);

// The folders the charts step reports on, each once in path order: the
// known repositories and the writable ones of the selection, less those it
// declines, as the daemon's charts leave them out.
std::vector<std::string> ChartFolders(const std::string& state_dir, const onboard::Selection& sel);

// The charts step's lines: one per declared agent (each once, first folder
// wins), saying what chart it has or why it has none, then the count of the
// stale and missing ones. Computed in memory: writes nothing.
std::string ChartLines(const std::vector<std::string>& folders, Time now);
void SeedFlowcharts(const std::string& state_dir, const onboard::Selection& sel, Time now,
                    std::FILE* out = stdout);

// How many committed charts were (in a dry run: would be) re-stamped in
// repos; each written one is noted in sel as "install-restamp".
int RestampLegacyCharts(const InstallOpts& opts, onboard::Selection& sel,
                        const std::vector<std::string>& repos);

}  // namespace kesh::cli
