/*
 * Checks name lookup and name-with-repository lookup against small registries built in memory. Reg
 * holds the agents and, beside them, the repository of each, which it serves through the callback
 * agentIDForPair takes. The pair cases run under every visiting order of their agents, since the
 * answer must not depend on which one is met first.
 */
#include "engine/agent_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>

namespace kesh::engine {
namespace {

// Owns the agents the tables point into, so it has to outlive each agentIDs built from its state.
struct Reg {
  registry::State state;
  std::map<std::string, std::string> repo;  // agent id -> repository
  // slot orders the visit; it defaults to the id as in a real registry.
  void add(std::string id, std::string name, std::string r = "", std::string slot = "") {
    auto a = std::make_shared<registry::Agent>();
    a->ID = id;
    a->Name = std::move(name);
    // The map key decides the visiting order while the agent keeps its own id, so a test can
    // reorder agents without renaming them.
    state.Agents[slot.empty() ? id : slot] = a;
    if (!r.empty()) repo[id] = std::move(r);
  }
  agentIDs::RepoOf repoOf() const {
    // The callback captures this, so it must not be used after the Reg is gone. An agent without
    // an entry yields an empty string, which makes it a fallback.
    return [this](const registry::Agent& a) {
      auto it = repo.find(a.ID);
      return it == repo.end() ? std::string() : it->second;
    };
  }
};

TEST(AgentIDs, Names) {
  Reg r;
  r.add("agt_builder", "Builder");
  r.add("agt_rev@acme-app", "reviewer");
  r.add("agt_rev@acme-lib", "reviewer");
  // The name differs from the id's name part, so lonely and solo both have to lead to this agent.
  r.add("agt_solo@x", "Lonely");
  const agentIDs ids = newAgentIDs(&r.state);
  struct Case {
    const char* name;
    bool knows;
    const char* id;
  };
  const Case cases[] = {
      {"Builder", true, "agt_builder"},
      {"  agt_BUILDER ", true, "agt_builder"},
      {"reviewer", true, ""},  // two agents share it
      {"rev", true, ""},       // the id's name part, also shared
      {"lonely", true, "agt_solo@x"},
      {"solo", true, "agt_solo@x"},
      {"nobody", false, ""},
      {"   ", false, ""},
      {"agt_", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids.knows(c.name), c.knows) << c.name;
    EXPECT_EQ(ids.agentIDForName(c.name), c.id) << c.name;
  }
  EXPECT_FALSE(newAgentIDs(nullptr).knows("builder"));
}

TEST(AgentIDs, AnIdKeyWinsOnlyWhenNoOtherAgentIsCounted) {
  Reg r;
  r.add("agt_alpha", "alpha");
  r.add("agt_other", "alpha");  // a second agent named alpha
  const agentIDs ids = newAgentIDs(&r.state);
  EXPECT_EQ(ids.agentIDForName("alpha"), "");
  // The key other comes only from the id's name part and counts once, for the same agent the id
  // lookup finds, so sharing the name alpha does no harm here.
  EXPECT_EQ(ids.agentIDForName("other"), "agt_other");
}

TEST(AgentIDs, PairIsOrderIndependent) {
  const std::string app = "remote:github.com/acme/app";
  const std::string lib = "remote:github.com/acme/lib";
  struct Case {
    const char* name;
    std::vector<std::array<std::string, 3>> agents;  // id, name, repository
    std::string repo;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the repository's own agent", {{"agt_r@a", "rev", app}, {"agt_r@l", "rev", lib}}, app, "agt_r@a"},
      {"case and blanks of the repository do not matter",
       {{"agt_r@a", "rev", app}, {"agt_r@l", "rev", lib}}, " REMOTE:github.com/acme/APP ", "agt_r@a"},
      {"the one without a repository as fallback",
       {{"agt_r@a", "rev", app}, {"agt_r", "rev", ""}}, lib, "agt_r"},
      {"two fallbacks are ambiguous", {{"agt_r1", "rev", ""}, {"agt_r2", "rev", ""}, {"agt_r@a", "rev", app}},
       lib, ""},
      {"two matches give empty", {{"agt_r1@a", "rev", app}, {"agt_r2@a", "rev", app}, {"agt_r", "rev", ""}},
       app, ""},
      {"a blank repository asks by name", {{"agt_r@a", "rev", app}, {"agt_r@l", "rev", lib}}, " ", ""},
  };
  for (const auto& c : cases) {
    auto order = c.agents;
    // next_permutation stops after the last ordering, so starting unsorted would skip some. Three
    // agents give six runs.
    std::sort(order.begin(), order.end());
    do {
      Reg r;
      // The index serves as the slot, so the registry is walked in the permuted order and not by
      // id.
      for (size_t i = 0; i < order.size(); i++) r.add(order[i][0], order[i][1], order[i][2], std::to_string(i));
      EXPECT_EQ(newAgentIDs(&r.state).agentIDForPair("rev", c.repo, r.repoOf()), c.want) << c.name;
    } while (std::next_permutation(order.begin(), order.end()));
  }
  Reg r;
  r.add("agt_solo", "solo", app);
  // The agent belongs to app and lib is asked for, yet it is found: without a callback the
  // repository is ignored and the name alone decides.
  EXPECT_EQ(newAgentIDs(&r.state).agentIDForPair("solo", lib, nullptr), "agt_solo");
}

}  // namespace
}  // namespace kesh::engine
