/*
 * Routes a team request by its type, either to a change on the runner or to a call on the service
 * whose result is then stored through the runner. Each path ends in a VerbReply, so a failure
 * travels as a sentence and not as an error. TeamWith does the routing from a runner, a clock and
 * a worker; Team finds those in the engine first. In the service path the Solo switch comes before
 * the client, and the state changes only after the service has accepted. Opening a teammate's plan
 * takes a separate way, straight to the runner under the caller's context.
 */
#include "topics/team/requests.h"

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "engine/engine.h"
#include "platform/words.h"
#include "server/details.h"
#include "team/runner.h"
#include "team/sentence.h"
#include "topics/team/state.h"

namespace kesh::topics::team {
namespace {

namespace kt = ::kesh::team;

// Every service call of one request shares this deadline.
constexpr Duration kRequestDeadline = std::chrono::seconds(30);

// Only types listed here reach service(), whose last branch takes whatever it has not matched as
// team_candidates. A type added here without a branch of its own there would run the candidates
// call.
constexpr std::array<std::string_view, 10> kServiceTypes = {
    "team_join",   "team_leave",  "team_create",    "team_delete",       "team_rename",
    "team_invite", "team_person", "team_repos_add", "team_repos_remove", "team_candidates"};

wire::VerbReply refused(const wire::TeamRequest& r, std::string sentence) {
  wire::TeamRefused out;
  out.request = r.type;
  out.sentence = std::move(sentence);
  return out;
}

wire::VerbReply refusedBy(const wire::TeamRequest& r, const Error& err) {
  return refused(r, kt::SentenceOf(err));
}

wire::VerbReply done(const wire::TeamRequest& r, const Status& st) {
  if (!st) return refusedBy(r, st.error());
  return std::monostate{};
}

// Within service() an invitation gets this reply for success and failure alike, so the Solo
// refusal and a client that cannot be made come through here too and not through refused(). The
// login is echoed from the request.
wire::VerbReply invited(const wire::TeamRequest& r, bool ok, std::string sentence) {
  wire::TeamInviteResult out;
  out.ok = ok;
  out.login = r.login;
  out.sentence = std::move(sentence);
  return out;
}

// A service call that answered a team record: kept in the team state.
wire::VerbReply remembered(kt::Runner& runner, const wire::TeamRequest& r,
                           const Result<kt::TeamRecord>& got) {
  if (!got) return refusedBy(r, got.error());
  // Two failures can refuse: the service's, which leaves the state untouched, and the runner's
  // while keeping the record, which comes after the service has accepted.
  return done(r, runner.Remember(*got));
}

// A left or deleted team forgotten here once the service accepted.
wire::VerbReply forgotten(kt::Runner& runner, const wire::TeamRequest& r, const Status& st) {
  if (!st) return refusedBy(r, st.error());
  return done(r, runner.Forget(r.team));
}

// The last type is not tested: team_login is what remains once the other five are ruled out.
// TeamWith must therefore let in only its local types, since anything else would start a sign-in.
wire::VerbReply local(kt::Runner& runner, const Clock& clock, loginWorker& worker,
                      const wire::TeamRequest& r) {
  if (r.type == "team_mode") return done(r, runner.SetMode(r.mode));
  if (r.type == "team_select") return done(r, runner.Select(r.team));
  if (r.type == "team_login_cancel") {
    runner.Login().Cancel();
    return std::monostate{};
  }
  if (r.type == "team_plan_hide") {
    // hide is optional so that leaving it out differs from false: false shows the plan again,
    // absent is refused.
    if (!r.hide) return refused(r, std::string(wire::kTeamPlanHideNeedsHide));
    return done(r, runner.HidePlan(r.team, r.row, *r.hide, clock.Now()));
  }
  if (r.type == "team_plans_filter") {
    if (!r.on) return refused(r, std::string(wire::kTeamPlansFilterNeedsOn));
    return done(r, runner.SetPlansMine(*r.on));
  }
  // team_login: a client that cannot be made is refused with its sentence
  // (the app would otherwise wait on a sign-in that never started).
  Result<kt::Client> client = runner.Client();
  if (!client) return refusedBy(r, client.error());
  kt::Runner* run = &runner;
  // The closure owns the client, because the local one is gone when this function returns. The
  // runner is captured as a plain pointer and must outlive the worker's run. The run's result is
  // dropped, so the reply below says only that the sign-in was started.
  worker.Start([run, c = std::move(*client)](const Context& ctx) {
    (void)run->Login().Run(ctx, c, run->StateDir());
  });
  return std::monostate{};
}

wire::VerbReply service(kt::Runner& runner, const Clock& clock, const wire::TeamRequest& r) {
  const bool invite = r.type == "team_invite";
  if (runner.State().SoloSwitch()) {
    if (invite) return invited(r, false, std::string(kSoloRefusal));
    return refused(r, std::string(kSoloRefusal));
  }
  Result<kt::Client> made = runner.Client();
  if (!made) {
    if (invite) return invited(r, false, kt::SentenceOf(made.error()));
    return refusedBy(r, made.error());
  }
  const kt::Client& c = *made;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kRequestDeadline);
  // Releases the context on every return below. Each branch returns directly, so a cancel written
  // at the end of the function would be skipped.
  struct cancelAtEnd {
    CancelFunc f;
    ~cancelAtEnd() { f(); }
  } end{cancel};

  if (r.type == "team_join") return remembered(runner, r, c.Join(ctx, r.code));
  if (r.type == "team_leave") return forgotten(runner, r, c.Leave(ctx, r.team));
  if (r.type == "team_create") return remembered(runner, r, c.Create(ctx, r.name, r.repos));
  if (r.type == "team_delete") return forgotten(runner, r, c.Delete(ctx, r.team));
  if (r.type == "team_rename") return remembered(runner, r, c.Rename(ctx, r.team, r.name));
  if (invite) {
    Result<kt::Invitation> got = c.Invite(ctx, r.team, r.login, r.email);
    if (!got) return invited(r, false, kt::SentenceOf(got.error()));
    return invited(r, true, got->sentence);
  }
  if (r.type == "team_person") return done(r, c.Person(ctx, r.team, r.login, r.action));
  if (r.type == "team_repos_add") {
    // In turn; the first failure stops the rest, those before it stay added.
    for (const std::string& remote : r.repos) {
      Result<kt::TeamRecord> got = c.AddRepo(ctx, r.team, remote);
      if (!got) return refusedBy(r, got.error());
      // Kept inside the loop so that the state follows the service one remote at a time: if the
      // second of three fails, the first is already stored. An empty list makes no call and
      // answers done.
      if (Status kept = runner.Remember(*got); !kept) return refusedBy(r, kept.error());
    }
    return std::monostate{};
  }
  if (r.type == "team_repos_remove") return remembered(runner, r, c.RemoveRepo(ctx, r.team, r.remote));
  // team_candidates
  Result<std::vector<kt::Candidate>> got = c.Candidates(ctx);
  if (!got) return refusedBy(r, got.error());
  // The list goes to the runner and not into the reply, which is empty. asked_at is read after the
  // service has answered, not when the request came in.
  runner.SetCandidates(kt::CandidateSet{.asked_at = clock.Now(), .repos = std::move(*got)});
  return std::monostate{};
}

}  // namespace

// The runner is tested before the type, so without one even an unknown type gets the state
// directory sentence. With one, the type is looked up among the local types, then the service
// types, and is otherwise refused by name.
wire::VerbReply TeamWith(kt::Runner* runner, const Clock& clock, loginWorker& worker,
                         const wire::TeamRequest& r) {
  if (runner == nullptr) return refused(r, std::string(kNoTeamStateDir));
  static constexpr std::string_view kLocalTypes[] = {"team_mode",      "team_login",
                                                     "team_select",    "team_plan_hide",
                                                     "team_login_cancel", "team_plans_filter"};
  if (std::ranges::find(kLocalTypes, r.type) != std::end(kLocalTypes)) {
    return local(*runner, clock, worker, r);
  }
  if (std::ranges::find(kServiceTypes, r.type) != kServiceTypes.end()) {
    return service(*runner, clock, r);
  }
  return refused(r, "this daemon does not know the request " + r.type);
}

wire::VerbReply Team(engine::Engine& e, const wire::TeamRequest& r) {
  TeamRunner* arm = RunnerOf(e);
  return TeamWith(arm == nullptr ? nullptr : arm->Full(), e.clock(), StateOf(e).login, r);
}

TeamPlanDetailResult TeamPlanDetail(engine::Engine& e, const Context& ctx, const TeamPlanDetailReq& r) {
  TeamRunner* arm = RunnerOf(e);
  kt::Runner* runner = arm == nullptr ? nullptr : arm->Full();
  if (runner == nullptr) {
    return TeamPlanDetailFailure(
        r, "not_on_a_team",
        std::string(platform::kWords.this_machine_start) +
            " is not on a team, so there are no teammates' plans to open.");
  }
  kt::PlanDetailAnswer a = runner->TeamPlanDetail(ctx, r.type, r.request_id, r.row, e.clock().Now());
  if (a.status != "ok") {
    TeamPlanDetailResult out = TeamPlanDetailFailure(r, a.status, std::move(a.message));
    // The failure is built from the status and message alone, so the band is put in afterwards.
    out.band = std::move(a.band);
    return out;
  }
  TeamPlanDetailResult out;
  out.request_id = r.request_id;
  out.row = r.row;
  out.status = "ok";
  out.detail = std::move(a.detail);
  // Only this reply, the one that carries the detail, goes through the bounding step; the failures
  // above return without it.
  return BoundedTeamPlanDetailResult(std::move(out));
}

}  // namespace kesh::topics::team
