#pragma once
// `kesh agents`: every agent record this machine knows, with the evidence
// for its state, its model history and any outside wrapper; built by a
// one-time engine in this process, never by asking the daemon.
// `kesh agents forget <name|id>...` removes agent records from the registry;
// their sessions stay and become ad-hoc.

#include <string>
#include <vector>

#include "base/flags.h"
#include "wire/topics_flowcharts.h"

namespace kesh::cli {

// The flags of kesh agents: its parser's definitions, which the
// verb table lists.
struct AgentsFlags {
  bool* as_json;
  bool* utc;
  bool* no_refresh;
};
AgentsFlags DefineAgentsFlags(FlagSet& flags);

int RunAgents(const std::vector<std::string>& args);
int RunAgentsForget(const std::vector<std::string>& args);

// The declared-agents section as the app's rail draws it.
std::string AgentRowsText(const std::vector<wire::FlowchartRow>& rows);

}  // namespace kesh::cli
