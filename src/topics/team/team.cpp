#include "topics/team/team.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "engine/engine.h"
#include "engine/change_keys.h"
#include "engine/assembly/full_run.h"
#include "engine/memo.h"
#include "engine/assembly/unit_run.h"
#include "engine/family_needs.h"
#include "places/state.h"
#include "topics/health/assembly.h"
#include "server/detail_reads.h"
#include "server/record_command.h"
#include "server/socket_verbs.h"
#include "topics/team/pass.h"
#include "topics/team/plan_detail_read.h"
#include "topics/team/requests.h"
#include "topics/team/state.h"
#include "wire/topics_team.h"

namespace kesh::topics::team {
namespace {

// The plan steps waiting on the owner in a team key: only the plans of the
// teams' waiting-on-you rows are read back, the rest of the page is left
// undecoded. False when a plan does not decode.
bool PlanStepsWaitingIn(json::Value root, std::vector<wire::PlanStepWaiting>& out) {
  wire::TeamTopic page;
  bool ok = true;
  root.Get("teams").ForEachElement([&](json::Value team) {
    wire::Team& t = page.teams.emplace_back();
    team.Get("waiting_on_you").ForEachElement([&](json::Value row) {
      const json::Value plan = row.Get("plan");
      wire::TeamWaiting& w = t.waiting_on_you.emplace_back();
      if (plan.IsNull()) return true;
      w.plan.emplace();
      ok = json::DecodeValue(plan, *w.plan).has_value();
      return ok;
    });
    return ok;
  });
  if (ok) out = wire::PlanStepsWaitingOnYou(page);
  return ok;
}

// The key digest: the waiting plan steps of a key read as an object.
std::string PlansWaitingIn(json::Value root) {
  std::vector<wire::PlanStepWaiting> steps;
  if (!PlanStepsWaitingIn(root, steps)) return "!";
  std::string out;
  for (const wire::PlanStepWaiting& s : steps) {
    out += s.key;
    out.push_back('\0');
    out += s.repository;
    out.push_back('\n');
  }
  return out;
}

engine::KeyDigest PlansWaitingDigest() { return {std::string(kPlansWaitingField), PlansWaitingIn}; }

void BuildTeam(engine::UnitRun& run) {
  if (run.StandIn()) return;
  dirRemotes memo = NewDirRemotes(run.engine());
  if (std::optional<builtPage> t = teamBuiltLockedAt(run.engine(), run.Now(), memo)) {
    run.CompareKey("team", wire::TopicValue::Of(std::make_shared<const wire::TeamTopic>(std::move(t->page))),
                   std::move(t->key));
  }
}

void BuildTeamFull(engine::FullRun& run) {
  dirRemotes memo = NewDirRemotes(run.engine());
  if (std::optional<builtPage> t = teamBuiltLockedAt(run.engine(), run.Now(), memo)) {
    run.Out().Set(std::make_shared<const wire::TeamTopic>(std::move(t->page)));
  }
}

// The page's steady key: what moves with the clock alone is no change.
std::string teamChangeKey(const wire::TopicValue& v) {
  const wire::TeamTopic* t = v.As<wire::TeamTopic>();
  if (t == nullptr) return engine::ChangeKeyOf(v);
  Result<std::string> key = wire::TeamSteadyKey(t);
  return key ? *key : "";
}

// A team repository in the canonical form the workspaces compare: ids of a
// known kind kept, anything else taken for a remote.
std::string canonicalRepo(std::string_view repo) {
  std::string_view r = TrimSpace(repo);
  if (r.empty()) return "";
  if (r.starts_with("remote:") || r.starts_with("git:") || r.starts_with("path:")) return std::string(r);
  return "remote:" + std::string(r);
}

std::vector<places::WorkspaceTeamDef> teamsOf(const TeamRunner& r) {
  std::vector<places::WorkspaceTeamDef> out;
  const ::kesh::team::State st = r.State();
  for (const ::kesh::team::Membership& m : st.Teams()) {
    places::WorkspaceTeamDef def{.ID = m.id, .Name = m.name, .Repositories = {}};
    for (const std::string& repo : m.repos) {
      std::string c = canonicalRepo(repo);
      if (!c.empty()) def.Repositories.push_back(std::move(c));
    }
    out.push_back(std::move(def));
  }
  return out;
}

// Hands the runner to the families that read it and the engine's heartbeat probe,
// and says once why there is no team arm. At the daemon's start.
void arm(engine::Engine& e) {
  TeamRunner* r = RunnerOf(e);
  if (std::optional<Error> err = ErrOf(e)) {
    kesh::Log(fmt::format("kesh: no team arm — {}", err->text()));
  }
  e.SetHeartbeatProbe([&e] { return RunnerOf(e) != nullptr; });
  if (r == nullptr) return;
  e.WithLock([&] {
    places::StateOf(e).teams = [r] { return teamsOf(*r); };
    topics::health::HealthOf(e).overview = [r](Time now) { return r->OverviewStatus(now); };
  });
}

}  // namespace

namespace {

// The app's team requests on the socket, each a once-only command on the
// connection's team lane; one that invites is refused with an invite result
// instead of a team_refused.
struct teamVerb {
  std::string_view name;
  bool invites = false;
};
constexpr teamVerb kTeamVerbs[] = {
    {"team_join"},       {"team_mode"},         {"team_leave"},        {"team_login"},
    {"team_person"},     {"team_rename"},       {"team_select"},       {"team_create"},
    {"team_delete"},     {"team_invite", true}, {"team_plan_hide"},    {"team_repos_add"},
    {"team_candidates"}, {"team_login_cancel"}, {"team_plans_filter"}, {"team_repos_remove"}};

// A team request refused with the sentence: an invite's as its result, any
// other as a team_refused.
wire::VerbReply teamRefusal(const wire::TeamRequest& r, std::string_view sentence, bool invites) {
  if (invites) return wire::TeamInviteResult{.ok = false, .login = r.login, .sentence = std::string(sentence)};
  return wire::TeamRefused{.request = r.type, .sentence = std::string(sentence)};
}

// The app's team requests, which move the team page and the workspaces
// that show teams, and its reads of a teammate's plan.
std::vector<verbs::Entry> teamVerbs(engine::Engine& e) {
  engine::Engine* eng = &e;
  const std::function<wire::VerbReply(const wire::TeamRequest&)> run = [eng](const wire::TeamRequest& req) {
    wire::VerbReply r = Team(*eng, req);
    eng->Needs().MarkInteractive({"team", "workspaces"});
    return r;
  };
  std::vector<verbs::Entry> out;
  for (const teamVerb& v : kTeamVerbs) {
    out.push_back(server::ReplyCommand<wire::TeamRequest>(
        std::string(v.name), "team",
        [invites = v.invites](const wire::TeamRequest& r, std::string_view why) {
          return teamRefusal(r, why, invites);
        },
        [](const wire::TeamRequest& r) -> wire::VerbReply {
          return wire::TeamRefused{.request = r.type, .sentence = "this daemon does not do teams"};
        },
        run));
  }
  verbs::Entry plan;
  plan.name = "team_plan_detail";
  plan.read = server::DetailReadOf<TeamPlanDetailKind>(
      [eng](const Context& ctx, const TeamPlanDetailReq& req) { return TeamPlanDetail(*eng, ctx, req); });
  out.push_back(std::move(plan));
  return out;
}

}  // namespace

engine::Feature Declare() {
  engine::Feature f;
  f.name = "team";
  f.units = {{.topics = {"team"}, .build = BuildTeam, .stage = wire::BuildStage::kTeam, .full = BuildTeamFull,
              .heartbeat = true,
              .change_key = teamChangeKey,
              .key_digest = PlansWaitingDigest()}};
  f.edges = {{{"team"}, {"scopes"}, {std::string(kPlansWaitingField)}}};
  f.marks = {
      {{"out.forge"}, {{"team", ""}}},
  };
  // Writes by `kesh login` and `kesh team` reach the page while the pass
  // is held back by its idle gate.
  f.memo = {
      {"file:team", {"team"}, engine::MemoKind::kFile,
       [](engine::Engine&, const std::string& dir) { return engine::FileStamp(path::Join(dir, "team.json")); }},
  };
  f.verbs = teamVerbs;
  f.passes = [](engine::Engine& e) {
    arm(e);
    const config::Config cfg = e.Config();
    const Duration idle = cfg.TeamIdleEvery > Duration::zero() ? cfg.TeamIdleEvery : 30 * kSecond;
    passes::PassList list;
    // A board pull that moves only the page's times leaves the memberships,
    // all the workspaces read of the teams, where they were.
    const auto teams_key = [&e]() -> std::string {
      TeamRunner* r = RunnerOf(e);
      if (r == nullptr) return "";
      std::string key;
      for (const places::WorkspaceTeamDef& t : teamsOf(*r)) {
        for (const std::string* part : {&t.ID, &t.Name}) {
          key += *part;
          key.push_back('\0');
        }
        for (const std::string& repo : t.Repositories) {
          key += repo;
          key.push_back('\0');
        }
        key.push_back('\n');
      }
      return key;
    };
    list.push_back(TeamPass([&e](const Context& ctx, Time now) { return TeamTick(e, ctx, now); },
                            [&e](const std::vector<std::string>& topics) { e.Marks().MarkTopics(topics); },
                            kTeamEvery, idle, teams_key));
    return list;
  };
  return f;
}

std::string KeyPlansWaiting(std::string_view key) { return engine::KeyDigestText(PlansWaitingDigest(), key); }

}  // namespace kesh::topics::team
