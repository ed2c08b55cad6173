#pragma once
// What the team pass needs of the machine's team runner, as one narrow
// interface: whether it would call the service, one pass of it, the team
// state, the teammates, and its overview writer. The family's state holds
// one over the state folder for the engine's life.
//
// Implementations are safe for concurrent use; Tick runs one pass at a
// time on the team pass's thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "health/inputs.h"
#include "outputs/row_people.h"
#include "team/state.h"
#include "team/topic_inputs.h"
#include "team/summary.h"
#include "wire/topics_team.h"

namespace kesh::team {
class Runner;
}

namespace kesh::topics::team {

// Runs one overview prompt headless; the answer's text or the run's error.
using OverviewRun = std::function<Result<std::string>(const Context& ctx, std::string_view prompt)>;

class TeamRunner {
 public:
  virtual ~TeamRunner() = default;
  // Signed in and the switch not on Solo.
  virtual bool WillCall() const = 0;
  // One pass; gather is called at most once, with no lock held.
  virtual void Tick(const Context& ctx, Time now, const std::function<::kesh::team::Inputs()>& gather) = 0;
  // A clone of the team state.
  virtual ::kesh::team::State State() const = 0;
  // The teammates across every board held, once each.
  virtual std::vector<::kesh::outputs::Person> People() const = 0;
  // The overview writer: whether a call is owed, the runner it calls, and
  // how its calls stand.
  virtual bool OverviewCallOwed(Time now) const = 0;
  virtual void SetOverviewRunner(OverviewRun run, std::string runtime) = 0;
  virtual ::kesh::health::OverviewStatus OverviewStatus(Time now) const = 0;
  // The team page from the runner's state and boards with the engine's
  // facts; none when the runner has no page to give.
  virtual std::optional<wire::TeamTopic> Topic(Time now, std::optional<::kesh::team::HereRemotes> here,
                                               ::kesh::team::PRStates prs,
                                               std::vector<::kesh::team::WorkspaceScope> workspaces,
                                               ::kesh::team::MeInputs me) const = 0;
  // The key of the inputs Topic reads with the same arguments
  // (page/inputs_key.h): equal keys, pages with equal change keys.
  virtual std::string TopicInputsKey(Time now, std::optional<::kesh::team::HereRemotes> here,
                                     ::kesh::team::PRStates prs,
                                     std::vector<::kesh::team::WorkspaceScope> workspaces,
                                     ::kesh::team::MeInputs me) const = 0;
  // The team runner itself, for the app's team requests; null for a
  // stand-in, which then does no requests.
  virtual ::kesh::team::Runner* Full() { return nullptr; }
};

// Makes the runner over a state folder; its error is the team arm's.
using NewRunnerFn = std::function<Result<std::unique_ptr<TeamRunner>>(const std::string& state_dir)>;

}  // namespace kesh::topics::team
