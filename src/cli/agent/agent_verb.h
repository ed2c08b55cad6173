#pragma once
// `kesh agent`: the owner's verb for the agents a repository declares in its
// .kesh/agent.toml. init and add write a declaration and register it at
// once (and poke the daemon), list shows what the folder's repository
// declares beside the built-in agents, ignore puts a charter on the ignore
// list, retire removes a declaration and keeps every record, remove (also
// untrack) stops tracking an agent through a one-time engine. new and icon
// are only dispatched from here (kesh/agent_new.h, kesh/agent_icon.h).
//
// Each sub-verb runs on the calling thread, prints its own lines and gives
// the process's exit code; every registry or engine it opens is closed
// before it returns.

#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"

namespace kesh::config {
struct Config;
}
namespace kesh::registry {
class Registry;
}

namespace kesh::cli {

// The flags of kesh agent list: its parser's definitions, which the
// verb table lists.
struct AgentListFlags {
  std::string* dir;
  bool* as_json;
};
AgentListFlags DefineAgentListFlags(FlagSet& flags);

// The flags of kesh agent retire: its parser's definitions, which the
// verb table lists.
struct AgentRetireFlags {
  std::string* dir;
};
AgentRetireFlags DefineAgentRetireFlags(FlagSet& flags);

// The flags of kesh agent ignore: its parser's definitions, which the
// verb table lists.
struct AgentIgnoreFlags {
  std::string* dir;
};
AgentIgnoreFlags DefineAgentIgnoreFlags(FlagSet& flags);

// The flags of kesh agent init and kesh agent add: their parser's
// definitions, which the verb table lists.
struct AgentWriteFlags {
  std::string* name;
  std::string* purpose;
  std::string* kind;
  std::string* owner_id;
  std::string* owner;
  std::string* charter;
  std::string* schedule;
  std::string* next_wake;
  std::string* split_from;
  std::string* formerly;
  std::string* dir;
  bool* no_icon_line;
};
AgentWriteFlags DefineAgentWriteFlags(FlagSet& flags);

// The dispatcher's entry: the words after "agent".
int RunAgent(const std::vector<std::string>& args);

// init (add false) or add (add true), with the words after the sub-verb.
int runAgentWrite(const std::vector<std::string>& args, bool add);
int runAgentList(const std::vector<std::string>& args);
int runAgentIgnore(const std::vector<std::string>& args);
int runAgentRetire(const std::vector<std::string>& args);
int runAgentRemove(const std::vector<std::string>& args);

// The verb's help text, printed when no sub-verb is given.
const std::string& AgentHelpText();

// The registry scope of the repository holding folder ("" means the working
// folder); "" outside every checkout.
std::string scopeFor(const std::string& folder);
// The governing declarations file of folder declares name (any case); a
// file that cannot be read declares nothing.
bool fileDeclares(const std::string& folder, std::string_view name);
// The path exists and is not a folder.
bool fileExists(const std::string& path);

// The whole decision of retire: (report, 0) or (refusal, 1).
struct RetireOutcome {
  std::string text;
  int code = 0;
};
RetireOutcome agentRetire(std::string_view name, const std::string& folder, registry::Registry& reg,
                          const config::Config& cfg);

// The whole output of list for folder.
std::string agentListText(const std::string& folder);

}  // namespace kesh::cli
