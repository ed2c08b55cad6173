#pragma once
// The team family's state in the engine (a slot of engine::FeatureStates):
// the team runner over the state folder, made once at its first use (none
// without a state folder, none while it cannot be made, with its error
// kept for the daemon's one line at start), when the overview runtime was
// last chosen, and the memo of stopped plans read whole.
//
// Thread safety: RunnerOf and ErrOf are safe from any thread; the runner
// is fixed once made. mu guards wired_at and the built keys and is a leaf.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "topics/team/inputs.h"
#include "topics/team/login_worker.h"
#include "topics/team/plan_rows.h"
#include "topics/team/runner.h"

namespace kesh::engine {
class Engine;
}
namespace kesh::team {
class Runner;
}

namespace kesh::topics::team {

struct TeamState {
  // Set before the first use to make the runner another way (tests); empty:
  // the team runner over the state folder (team/runner.h).
  NewRunnerFn new_runner;

  std::once_flag made;
  std::unique_ptr<TeamRunner> runner;  // fixed once made
  std::optional<Error> err;           // why it could not be made

  std::mutex mu;
  Time wired_at;  // mu; zero until the overview runtime was first chosen
  // mu; the page as last built: its change key and the key of its inputs,
  // which the pass compares with the inputs' key now; empty before a build.
  std::string built_page_key;
  std::string built_inputs_key;

  teamPlanMemo plans;
  lastEndedMemo last_ended;  // the pass's only

  // A team_login's sign-in; declared after runner so it ends (cancelled
  // and joined) before the runner goes.
  loginWorker login;
};

TeamState& StateOf(engine::Engine& e);
// The runner, made at the first call; null without one.
TeamRunner* RunnerOf(engine::Engine& e);
// The error of making it; none when it was made or there is no state folder.
std::optional<Error> ErrOf(engine::Engine& e);
// The team runner behind the pass's interface (what RunnerOf makes).
std::unique_ptr<TeamRunner> ArmOf(std::unique_ptr<::kesh::team::Runner> r);

}  // namespace kesh::topics::team
