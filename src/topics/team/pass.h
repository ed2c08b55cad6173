#pragma once
// The engine's team pass: every 5 s, when signed in and not on Solo, the
// runner's tick runs with a way to gather this machine's inputs, and the
// pass says whether the team page moved (its change key before and after).
// Also the wiring of the runtime that writes team overviews, and the
// teammates handed to the outputs topic.
//
// teamTick works over its seams (tickDeps) so tests drive it in process;
// TeamTick fills them from the engine. One pass at a time; the engine's
// main lock is held only while the topic is built and keyed, never across
// the runner's tick or the gathering. The pass keys the page's inputs, not
// the page, so the engine's build is the only build of it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"
#include "passes/pass.h"
#include "runtimes/authoring.h"
#include "runtimes/choice.h"
#include "team/summary.h"
#include "topics/team/inputs.h"
#include "topics/team/runner.h"
#include "topics/team/state.h"
#include "wire/snapshot.h"
#include "wire/topics_team.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::team {

// The pass's period; a test shortens it through the configuration.
inline constexpr Duration kTeamEvery = 5 * kSecond;
// The overview runtime is chosen again at most this often.
inline constexpr Duration kOverviewRewire = kMinute;

struct tickDeps {
  TeamRunner* runner = nullptr;  // none: the pass does nothing
  TeamState* state = nullptr;    // wired_at
  // The key of the team page's inputs under the engine's lock, with the
  // memo (page/inputs_key.h); empty when there is no page to give.
  std::function<std::string(dirRemotes& memo)> topic_key;
  // The inputs key recorded with the page as last built, read instead of
  // keying the inputs before the tick; empty: topic_key is asked.
  std::function<std::string()> published_key;
  // Waits for the first full build; empty: no wait.
  std::function<bool()> await_first_build;
  // This machine's inputs at now through the pass's memo.
  std::function<::kesh::team::Inputs(Time now, dirRemotes& memo)> gather;
  dirRemotes::ResolveFn resolve;
  std::function<::kesh::runtimes::Choice(std::string_view name, Time now)> resolve_runtime;
  // Runs the overview prompt headless with the given choice.
  std::function<::kesh::runtimes::AuthoringCall(const Context& ctx, const ::kesh::runtimes::Choice& c,
                                        std::string_view prompt)>
      author;
  // Marks a session as the daemon's own.
  std::function<void(const std::string& session)> mark_ours;
  std::function<void()> people_moved;  // markOutputsIfPeopleMoved
  std::function<void(std::string_view line)> log;
};

// One team pass (the nine steps); true when the page's inputs key moved
// from the one its last build recorded: the page is then built by the
// engine, and published when its change key moved.
bool teamTick(const tickDeps& d, const Context& ctx, Time now);
// Chooses the overview runtime: at the first pass, then at most once a
// minute and only while an overview is owed.
void wireOverviewRunner(const tickDeps& d, Time now);

// The agents, sessions and work topics as last built, which a pass reads
// instead of building them; none before a build.
std::optional<wire::Snapshot> PassTopics(engine::Engine& e);
// The team pass over the engine.
bool TeamTick(engine::Engine& e, const Context& ctx, Time now);
// The team topic for the engine's builds, with the memo; none until the
// team page is part of this program, and none without a runner.
std::optional<wire::TeamTopic> teamLockedAt(engine::Engine& e, Time now, dirRemotes& memo);
// The key of the inputs teamLockedAt reads, without building the page;
// empty without a runner.
std::string teamInputsKeyLockedAt(engine::Engine& e, Time now, dirRemotes& memo);
// A page built for the engine, with its change key.
struct builtPage {
  wire::TeamTopic page;
  std::string key;
};
// teamLockedAt for the engine's builds: the page's change key and the key
// of its inputs (taken first) are recorded in the family's state.
std::optional<builtPage> teamBuiltLockedAt(engine::Engine& e, Time now, dirRemotes& memo);
// The inputs key recorded with the page whose change key the engine holds;
// empty when the engine holds another page (a build it did not keep).
std::string builtInputsKey(TeamState& st, const std::string& held_key);
// The memo over the engine's resolver, sharing the engine's kept session
// folders: made and used under the engine's main lock.
dirRemotes NewDirRemotes(engine::Engine& e);
// The inputs of one pass, gathered over the engine (the runner's gather).
::kesh::team::Inputs GatherInputs(engine::Engine& e, TeamRunner& r, Time now, dirRemotes& memo);
// Hands the runner's teammates to the outputs topic when they moved.
void markOutputsIfPeopleMoved(engine::Engine& e);
// The team pass, behind the "team look" idle gate. A changed page marks
// the team topic whole; the workspaces topic, which reads only the teams'
// memberships, is marked when teams_key (read before and after the tick)
// moved, or with the page when there is no teams_key.
passes::Pass TeamPass(std::function<bool(const Context&, Time)> tick,
                      std::function<void(const std::vector<std::string>&)> mark_whole, Duration period,
                      Duration idle_every, std::function<std::string()> teams_key = {});

}  // namespace kesh::topics::team
