#pragma once
// The app's team requests on the socket: the local ones change this
// machine's team state through the team runner (the Solo/Team switch, the
// sign-in, the team the page shows, hiding and filtering teammates' plans);
// the others check the Solo switch, then call the team service through the
// runner's client and fold its answer back into the team state. Each
// answer is nothing when done, a team_refused with one sentence, or for an
// invitation an invite_result. Also the engine's entry for opening a
// teammate's plan.
//
// Safe for concurrent use: the runner's own lock orders the changes. The
// sign-in a team_login starts runs on a thread of the team family's state
// and outlives the request.

#include "base/clock.h"
#include "base/context.h"
#include "topics/team/plan_detail_read.h"
#include "topics/team/login_worker.h"
#include "wire/commands/result.h"
#include "wire/commands/team.h"

namespace kesh::engine {
class Engine;
}
namespace kesh::team {
class Runner;
}

namespace kesh::topics::team {

// The refusals made here.
inline constexpr std::string_view kNoTeamStateDir =
    "this daemon has no team state directory, so it cannot do teams";
inline constexpr std::string_view kSoloRefusal =
    "nothing leaves this machine while the switch says Solo, and this needs the team service. "
    "Turn Team back on to do it.";

// One request against the engine's team runner.
wire::VerbReply Team(engine::Engine& e, const wire::TeamRequest& r);
// The same against a runner (null: none), dated by clock; a team_login's
// sign-in runs on worker.
wire::VerbReply TeamWith(::kesh::team::Runner* runner, const Clock& clock, loginWorker& worker,
                         const wire::TeamRequest& r);

// Opening a teammate's plan: the runner's answer, or "not_on_a_team"
// without a runner.
TeamPlanDetailResult TeamPlanDetail(engine::Engine& e, const Context& ctx, const TeamPlanDetailReq& r);

}  // namespace kesh::topics::team
