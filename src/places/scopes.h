#pragma once
// The scopes the app lets the owner look at work through (the machine, each
// workspace, each repository, loose work) and the builder that decides which
// of them a row lands in. A builder lives for one build and one task.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <set>

#include "places/agent_repositories.h"
#include "places/rows.h"
#include "wire/plans/topics_explorations.h"
#include "wire/topics_flowcharts.h"
#include "wire/topics_outputs.h"
#include "wire/plans/topics_plans.h"
#include "wire/topics_runs.h"
#include "wire/topics_work.h"
#include "wire/topics_workspaces.h"

namespace kesh::engine {
struct RulesView;
}

namespace kesh::places {

struct ScopeDef {
  std::string key;   // "machine", a workspace key, a repository id, or "loose"
  std::string kind;  // "machine", "workspace", "repository" or "loose"
  std::string name;
  std::vector<std::string> repositories;
  bool kept = false;  // a rail repository, not one made while counting
};

// A teammate's plan step that waits, with the repository it is for.
struct TeamPlanWaiting {
  std::string Step;
  std::string Repository;
};

// What the scopes and their attention counts are made of: the build's
// topics, shared and only read. Any topic may be null: it adds nothing.
struct AttentionInputs {
  std::shared_ptr<const wire::Outputs> Outputs;
  std::shared_ptr<const wire::Runs> Runs;
  std::shared_ptr<const wire::Work> Work;
  std::shared_ptr<const wire::Flowcharts> Flowcharts;  // rows with their pages
  RowsPtr Rows;  // none: no rail and no repository scopes
  std::vector<WorkspaceDef> Workspaces;
  std::shared_ptr<const AgentItems> Agents;  // the agent rows' waiting and review items
  std::shared_ptr<const wire::Plans> Plans;
  std::vector<TeamPlanWaiting> TeamPlansWaiting;  // the team page's, once per step
  std::shared_ptr<const wire::Mirel> Mirel;
  std::shared_ptr<const wire::Explorations> Explorations;
  std::shared_ptr<const engine::RulesView> Rules;
};

std::vector<ScopeDef> ScopeDefinitions(const AttentionInputs& in);

class ScopeBuilder {
 public:
  // Without names no repository scope is ever made.
  ScopeBuilder(std::vector<ScopeDef> definitions, RowRepositories* names);

  // The scopes the repository belongs to; may make a repository scope.
  const std::vector<int>& BucketsFor(std::string_view id);
  // The scopes the row lands in, valid until the next landing.
  const std::vector<int>& Land(const std::vector<wire::RowRepository>& repos);
  template <class Bump>
  void Add(const std::vector<wire::RowRepository>& repos, Bump&& bump) {
    for (int i : Land(repos)) bump(counts[i]);
    if (rowStray) bump(stray);
  }
  // Where an item produced for a repository lands.
  const std::vector<int>& LandPlan(std::string_view id);
  // Scope key -> the week's flow; none without a work flow.
  std::optional<std::map<std::string, wire::ScopeFlow>> Flows(const wire::WorkFlow* flow);
  // Turns making repository scopes off; the result turns it back on.
  std::function<void()> MintingOff();

  std::vector<ScopeDef> defs;
  std::vector<wire::ScopeCounts> counts;
  std::map<std::string, std::vector<int>, std::less<>> byKey;
  std::vector<int> machine;
  std::vector<int> loose;
  std::vector<int> hit;
  std::vector<bool> in;
  RowRepositories* names = nullptr;
  wire::ScopeCounts stray;
  bool rowStray = false;

 private:
  struct Seen {
    const std::vector<int>* buckets = nullptr;  // null: not in byKey yet
    bool emptyKey = false;
    bool scratch = false;
  };
  // Per id as spelled: its key and whether it is scratch are worked out once,
  // so landing rows over known scopes allocates nothing.
  Seen& seen(std::string_view id);
  void hitAll(const std::vector<int>& positions);

  std::map<std::string, Seen, std::less<>> seen_;
  RowRepositories* savedNames_ = nullptr;  // names as given, for flows
  static const std::vector<int> kNone;
};

struct PlaceAttention {
  ScopeDef def;
  wire::ScopeCounts counts;
  std::string lead;
  std::optional<wire::ScopeRail> rail;
};

struct AttentionCounts {
  std::vector<PlaceAttention> places;  // in builder order
  std::optional<std::map<std::string, wire::ScopeFlow>> flows;
  int64_t unplacedWaiting = 0;

  wire::Scopes Topic(std::optional<wire::ScopeRules> rules) const;
};

// The two things the topic is made of that come from elsewhere; either may
// be empty.
struct ScopeSources {
  std::function<AttentionCounts(const AttentionInputs&)> attention;
  std::function<std::optional<wire::ScopeRules>(const engine::RulesView*, RowRepositories*)> rules;
};

// The machine scope's standing rules over the build's repository names
// (ScopeSources::rules); none without a view.
std::optional<wire::ScopeRules> ScopeRulesOf(const engine::RulesView* view, RowRepositories* rows);

// None while there is no attention count: zero counts would tell the owner
// that nothing waits.
std::optional<wire::Scopes> BuildScopes(const ScopeSources& sources, const AttentionInputs& in);

}  // namespace kesh::places
