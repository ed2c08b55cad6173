#pragma once
// The install's two steps over the flow charts already committed in the
// owner's repositories: seeding reports, per declared agent of the
// repositories the machine has seen sessions in, whether a chart is committed
// or what its charter gives; re-stamping brings charts stamped the older way
// up to date while their sources are unchanged, only where the selection
// allows writing. Runs on the command's thread.

#include <cstdio>
#include <string>
#include <vector>

#include "cli/common/install_opts.h"
#include "onboard/selection.h"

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

// Prints one line per declared agent (each name once, first repository in
// path order wins). Writes nothing; never fails.
void SeedFlowcharts(const std::string& state_dir, std::FILE* out = stdout);

// The agents seeding counts over repos: the distinct declared names that
// name a charter.
std::vector<std::string> SeededAgents(const std::vector<std::string>& repos);

// How many committed charts were (in a dry run: would be) re-stamped in
// repos; each written one is noted in sel as "install-restamp".
int RestampLegacyCharts(const InstallOpts& opts, onboard::Selection& sel,
                        const std::vector<std::string>& repos);

}  // namespace kesh::cli
