/*
 * Ties the engine's team state to the team runner: an adapter puts the runner behind the
 * TeamRunner interface, and the state keeps it. It is made on first use, by RunnerOf or by ErrOf,
 * which goes through RunnerOf, and the outcome of that one attempt, a runner, an error or neither,
 * stands from then on. A maker set in the state takes the place of the usual one.
 */
#include "topics/team/state.h"

#include "engine/engine.h"
#include "engine/family_needs.h"
#include "topics/team/page/inputs_key.h"
#include "topics/team/page/topic.h"
#include "team/runner.h"

namespace kesh::topics::team {
namespace {

// The team runner of this program behind the pass's interface.
class runnerArm : public TeamRunner {
 public:
  explicit runnerArm(std::unique_ptr<::kesh::team::Runner> r) : r_(std::move(r)) {}
  bool WillCall() const override { return r_->WillCall(); }
  void Tick(const Context& ctx, Time now, const std::function<::kesh::team::Inputs()>& gather) override {
    r_->Tick(ctx, now, gather);
  }
  ::kesh::team::State State() const override { return r_->State(); }
  std::vector<::kesh::outputs::Person> People() const override { return r_->People(); }
  bool OverviewCallOwed(Time now) const override { return r_->Overviews().CallOwed(now); }
  void SetOverviewRunner(OverviewRun run, std::string runtime) override {
    r_->Overviews().SetRunner(std::move(run), std::move(runtime));
  }
  ::kesh::health::OverviewStatus OverviewStatus(Time now) const override { return r_->Overviews().Status(now); }
  std::optional<wire::TeamTopic> Topic(Time now, std::optional<::kesh::team::HereRemotes> here,
                                       ::kesh::team::PRStates prs,
                                       std::vector<::kesh::team::WorkspaceScope> workspaces,
                                       ::kesh::team::MeInputs me) const override {
    std::optional<wire::TeamTopic> out;
    // The page is built inside the callback, from inputs lent to it, and handed back through out.
    // If TopicWith does not call back, out stays empty and the answer is no page.
    r_->TopicWith(now, std::move(here), std::move(prs), std::move(workspaces), std::move(me),
                  [&out](const ::kesh::team::TopicInputs& in) { out = ::kesh::team::Topic(in); });
    return out;
  }
  std::string TopicInputsKey(Time now, std::optional<::kesh::team::HereRemotes> here, ::kesh::team::PRStates prs,
                             std::vector<::kesh::team::WorkspaceScope> workspaces,
                             ::kesh::team::MeInputs me) const override {
    std::string out;
    // Takes the same way through TopicWith as the page does, so the key is worked out from the
    // inputs the page would read.
    r_->TopicWith(now, std::move(here), std::move(prs), std::move(workspaces), std::move(me),
                  [&out](const ::kesh::team::TopicInputs& in) { out = ::kesh::team::TopicInputsKey(in); });
    return out;
  }
  ::kesh::team::Runner* Full() override { return r_.get(); }

 private:
  // Owned here. Full() lends it as a plain pointer, which is good only as long as this arm lives.
  std::unique_ptr<::kesh::team::Runner> r_;
};

}  // namespace

// Lets other code wrap a runner while the adapter class itself stays local; callers see just the
// interface.
std::unique_ptr<TeamRunner> ArmOf(std::unique_ptr<::kesh::team::Runner> r) {
  return std::make_unique<runnerArm>(std::move(r));
}

namespace {

Result<std::unique_ptr<TeamRunner>> newTeamRunner(const std::string& state_dir) {
  Result<std::unique_ptr<::kesh::team::Runner>> r = ::kesh::team::NewRunner(state_dir);
  if (!r) return std::unexpected(std::move(r).error());
  return ArmOf(std::move(*r));
}

}  // namespace

TeamState& StateOf(engine::Engine& e) { return e.Needs().StateOf<TeamState>(); }

TeamRunner* RunnerOf(engine::Engine& e) {
  TeamState& st = StateOf(e);
  // Concurrent first callers wait for the one making the runner, so two are never made. The lambda
  // returns normally on failure too, which counts as done: the error is kept and a later call does
  // not try again.
  std::call_once(st.made, [&] {
    const std::string dir = e.Config().StateDir;
    if (dir.empty()) return;  // no state folder: no runner and no error
    // new_runner is read only during this single attempt, so it must be set before the first call
    // to RunnerOf or ErrOf.
    Result<std::unique_ptr<TeamRunner>> r = st.new_runner ? st.new_runner(dir) : newTeamRunner(dir);
    if (!r) {
      st.err = std::move(r).error();
      return;
    }
    st.runner = std::move(*r);
  });
  // Null both when there is no state folder and when making the runner failed; ErrOf tells the two
  // apart.
  return st.runner.get();
}

std::optional<Error> ErrOf(engine::Engine& e) {
  (void)RunnerOf(e);
  // Read only after the call above, which is what fills it in; asked earlier, a failure would look
  // like no error.
  return StateOf(e).err;
}

}  // namespace kesh::topics::team
