#pragma once
// Finding a registry agent's id from a name as sessions and spawns give it.
// Built once per build over a registry snapshot; read-only afterwards.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "registry/model.h"

namespace kesh::engine {

class agentIDs {
 public:
  // The repository a registry agent belongs to ("" when none).
  using RepoOf = std::function<std::string(const registry::Agent&)>;

  // Whether the name counts for any registry agent.
  bool knows(std::string_view name) const;
  // The one agent the name means, or "".
  std::string agentIDForName(std::string_view name) const;
  // The agent the name means in the repository; agents without a
  // repository are the fallback. "" when it stays ambiguous.
  std::string agentIDForPair(std::string_view name, std::string_view repo, const RepoOf& repoOf) const;

 private:
  friend agentIDs newAgentIDs(const registry::State* reg);
  struct entry {
    int count = 0;
    const registry::Agent* agent = nullptr;
  };
  std::map<std::string, entry, std::less<>> byKey_;
  std::map<std::string, const registry::Agent*, std::less<>> byID_;
  // Every agent with its normalised, lower-cased name, in registry order.
  std::vector<std::pair<std::string, const registry::Agent*>> named_;
};

// The table over the snapshot's agents; no snapshot gives an empty table.
// The snapshot must outlive the table.
agentIDs newAgentIDs(const registry::State* reg);

}  // namespace kesh::engine
