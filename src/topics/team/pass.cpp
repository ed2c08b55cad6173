#include "topics/team/pass.h"

#include <malloc.h>

#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "engine/engine.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/rules/rules_bridge.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "engine/stores.h"
#include "engine/family_needs.h"
#include "issuesync/host.h"
#include "issuesync/pickup.h"
#include "platform/team_machine.h"
#include "team/identity.h"
#include "topics/team/page_inputs.h"
#include "topics/outputs/snapshot.h"
#include "topics/runtimes/limits.h"
#include "topics/work/work.h"
#include "work/plans/plans.h"

namespace kesh::topics::team {
namespace {

namespace kt = ::kesh::team;

void logLine(const tickDeps& d, std::string_view line) {
  if (d.log) {
    d.log(line);
  } else {
    Log(line);
  }
}

// The plan views of the engine's last plans read; none before one.
std::vector<kesh::work::PlanView> teamPlanViews(engine::Engine& e) {
  return e.WithLock([&e] {
    std::vector<kesh::work::PlanView> out;
    std::shared_ptr<engine::FastInputs> f = e.FastLocked();
    if (!f) return out;
    const topics::work::WorkInputs* q = f->slots.Get<topics::work::WorkInputs>();
    if (q != nullptr && q->plans_in) out = q->plans_in->views;
    return out;
  });
}

}  // namespace

void wireOverviewRunner(const tickDeps& d, Time now) {
  if (d.runner == nullptr || d.state == nullptr) return;
  Time wired;
  {
    std::lock_guard lock(d.state->mu);
    wired = d.state->wired_at;
  }
  if (!IsZero(wired) && (now - wired < kOverviewRewire || !d.runner->OverviewCallOwed(now))) return;
  ::kesh::runtimes::Choice choice;
  if (d.resolve_runtime) {
    choice = d.resolve_runtime("claude", now);
    if (choice.Exe.empty()) choice = d.resolve_runtime("codex", now);
  }
  if (!choice.Exe.empty() && d.author) {
    const std::string name = choice.Name;
    d.runner->SetOverviewRunner(
        [choice, author = d.author, mark = d.mark_ours](const Context& ctx,
                                                        std::string_view prompt) -> Result<std::string> {
          ::kesh::runtimes::AuthoringCall call = author(ctx, choice, prompt);
          // A run that failed may still have left a session: it is ours.
          if (!call.Answer.SessionID.empty() && mark) mark(call.Answer.SessionID);
          if (!call.Err) return std::unexpected(call.Err.error());
          return call.Answer.Text;
        },
        name);
  } else {
    d.runner->SetOverviewRunner(nullptr, "");
  }
  std::lock_guard lock(d.state->mu);
  d.state->wired_at = now;
}

bool teamTick(const tickDeps& d, const Context& ctx, Time now) {
  // 1.
  if (d.runner == nullptr || !d.runner->WillCall()) return false;
  // 2.
  wireOverviewRunner(d, now);
  // 3.
  dirRemotes memo(d.resolve);
  // 4.
  std::string before = !d.published_key && d.topic_key ? d.topic_key(memo) : "";
  // 5.
  if (d.await_first_build && !d.await_first_build()) {
    logLine(d, fmt::format("kesh: team pass skipped: {}",
                           "Kesh has not finished its first build since it started; try again in a moment"));
    return false;
  }
  if (d.published_key) before = d.published_key();
  // The page last built was made and freed on the engine's thread, whose
  // arena keeps its pages until handed back: handed back now, a pull's
  // megabytes do not come on top of them.
  ::malloc_trim(0);
  // 6.
  d.runner->Tick(ctx, now, [&]() -> kt::Inputs { return d.gather ? d.gather(now, memo) : kt::Inputs{}; });
  // 7.
  const std::string after = d.topic_key ? d.topic_key(memo) : "";
  // 8.
  if (d.people_moved) d.people_moved();
  // A pulled board is megabytes made and freed on this thread; its arena
  // gives them back instead of keeping them for the next pull.
  ::malloc_trim(0);
  // 9.
  return before != after;
}

namespace {

// The sessions' folders of the registry state the last build read: a build
// walks every session only when the registry moved. Touched only under the
// engine's main lock.
struct keptFolders {
  registry::StateMemo<std::vector<std::string>> folders;
};

}  // namespace

dirRemotes NewDirRemotes(engine::Engine& e) {
  return dirRemotes([&e](const std::string& folder) { return e.RepositoryAt(folder); },
                    &e.Needs().StateOf<keptFolders>().folders);
}

namespace {

// The engine's facts a team page reads, under the engine's lock.
struct engineFacts {
  std::optional<kt::HereRemotes> here;
  kt::PRStates prs;
  std::vector<kt::WorkspaceScope> workspaces;
  kt::MeInputs me;
};

engineFacts engineFactsLocked(engine::Engine& e, TeamRunner& r, dirRemotes& memo) {
  // 1.
  const identity::Identity who = e.Rules().Who();
  kt::MeInputs me{.login = who.Login, .name = who.Display, .provenance = who.Provenance};
  if (me.login.empty()) me.login = r.State().login;
  // 2. Time carries no monotonic reading; nothing to round.
  // 3.
  std::shared_ptr<const registry::State> reg;
  if (registry::Registry* rg = e.Reg()) reg = rg->Model().Snapshot();
  kt::HereRemotes here;
  for (const std::string& remote : remotesSet(reg, memo)) here[remote] = true;
  std::shared_ptr<const ::kesh::outputs::State> outs;
  if (auto* out = engine::OutputsDb(e.Outputs())) outs = out->Snapshot();
  return engineFacts{.here = std::move(here), .prs = prStatesOf(outs.get()), .workspaces = teamWorkspacesLocked(e),
                     .me = std::move(me)};
}

}  // namespace

std::optional<wire::TeamTopic> teamLockedAt(engine::Engine& e, Time now, dirRemotes& memo) {
  TeamRunner* r = RunnerOf(e);
  if (r == nullptr) return std::nullopt;
  engineFacts f = engineFactsLocked(e, *r, memo);
  // 4.
  return r->Topic(now, std::move(f.here), std::move(f.prs), std::move(f.workspaces), std::move(f.me));
}

std::string teamInputsKeyLockedAt(engine::Engine& e, Time now, dirRemotes& memo) {
  TeamRunner* r = RunnerOf(e);
  if (r == nullptr) return "";
  engineFacts f = engineFactsLocked(e, *r, memo);
  return r->TopicInputsKey(now, std::move(f.here), std::move(f.prs), std::move(f.workspaces), std::move(f.me));
}

std::optional<builtPage> teamBuiltLockedAt(engine::Engine& e, Time now, dirRemotes& memo) {
  TeamRunner* r = RunnerOf(e);
  if (r == nullptr) return std::nullopt;
  // The engine's facts are read once, under its lock, for both. The key of
  // the runner's inputs is taken before the page: inputs that move between
  // the two make the next pass build again, never leave the page stale.
  engineFacts f = engineFactsLocked(e, *r, memo);
  std::string inputs = r->TopicInputsKey(now, f.here, f.prs, f.workspaces, f.me);
  std::optional<wire::TeamTopic> t =
      r->Topic(now, std::move(f.here), std::move(f.prs), std::move(f.workspaces), std::move(f.me));
  if (!t) return std::nullopt;
  Result<std::string> key = wire::TeamSteadyKey(&*t);
  builtPage out{.page = std::move(*t), .key = key ? std::move(*key) : std::string()};
  TeamState& st = StateOf(e);
  std::lock_guard lock(st.mu);
  st.built_inputs_key = std::move(inputs);
  st.built_page_key = out.key;
  return out;
}

std::string builtInputsKey(TeamState& st, const std::string& held_key) {
  std::lock_guard lock(st.mu);
  return held_key == st.built_page_key ? st.built_inputs_key : std::string();
}

std::optional<wire::Snapshot> PassTopics(engine::Engine& e) {
  return e.Topics().HeldTopics({"agents", "sessions"}, {"work"});
}

kt::Inputs GatherInputs(engine::Engine& e, TeamRunner& r, Time now, dirRemotes& memo) {
  std::optional<wire::Snapshot> topics = PassTopics(e);
  if (!topics) topics = e.Snapshot(now);

  teamSources src;
  src.login = r.State().login;
  src.display_name = e.Rules().Who().Display;
  src.machine_name = platform::MachineName();
  src.build = kt::BuildStamp();
  if (registry::Registry* reg = e.Reg()) src.reg = reg->Model().Snapshot();
  src.capacities = topics::work::sessionCapacities(e);
  src.facts = topics::work::taskFacts(e);
  const std::optional<std::map<std::string, kesh::work::TeamMirrorFact>> mirror =
      issuesync::teamMirrorFacts(e.Mirror().Host());
  if (mirror) src.mirror = &*mirror;
  const engine::FamilyNeeds needs = e.Needs();
  src.built_in_home = [needs](const std::string& id) { return needs.BuiltInHome(id); };
  // The mark before the reads, so a write landing during them moves it.
  src.store_mark = needs.WorkChangeMark();
  src.last_ended = &StateOf(e).last_ended;
  src.recent = e.WithLock([needs] { return needs.RecentReaderLocked(); });
  if (auto* out = engine::OutputsDb(e.Outputs())) src.outputs = out->Snapshot();

  // The plans of the last plans read, with the standings last published.
  std::shared_ptr<const wire::Plans> published = topics::work::PlansPublished(e);
  kesh::work::PlanStore* plans = needs.PlanReader();
  GetPlanFn get;
  if (plans != nullptr) {
    get = [plans](const Context& ctx, std::string_view id) { return plans->GetPlan(ctx, id); };
  }
  TeamState& st = StateOf(e);
  src.plans = teamPlanInputs(teamPlanViews(e), published ? &published->task_standings : nullptr, now,
                             [&](const kesh::work::PlanView& v) { return stoppedPlanView(st.plans, get, v); });
  return teamInputsAt(now, memo, *topics, src);
}

void markOutputsIfPeopleMoved(engine::Engine& e) {
  TeamRunner* r = RunnerOf(e);
  if (r == nullptr) return;
  std::vector<::kesh::outputs::Person> people = r->People();
  auto& slot = topics::outputs::TeamPeople(e);
  std::shared_ptr<const std::vector<::kesh::outputs::Person>> held = slot.load();
  static const std::vector<::kesh::outputs::Person> kNone;
  const std::vector<::kesh::outputs::Person>& was = held ? *held : kNone;
  bool moved = was.size() != people.size();
  for (size_t i = 0; !moved && i < people.size(); ++i) {
    moved = was[i].Login != people[i].Login || was[i].Name != people[i].Name;
  }
  if (!moved) return;
  slot.store(std::make_shared<const std::vector<::kesh::outputs::Person>>(std::move(people)));
  e.Marks().MarkTopics({"outputs"});
}

bool TeamTick(engine::Engine& e, const Context& ctx, Time now) {
  tickDeps d;
  d.runner = RunnerOf(e);
  if (d.runner == nullptr) return false;
  d.state = &StateOf(e);
  // The page's inputs are keyed, not the page: the engine's build is the
  // pass's one build of it, and none when nothing it reads moved.
  d.topic_key = [&e, now](dirRemotes& memo) {
    return e.WithLock([&]() -> std::string { return teamInputsKeyLockedAt(e, now, memo); });
  };
  // The inputs key recorded with the page the engine holds: what
  // subscribers have, so inputs that moved outside the tick are marked too,
  // and a build the engine did not keep counts as none.
  d.published_key = [&e, st = d.state] {
    const std::string held = e.WithLock([&e]() -> std::string {
      std::shared_ptr<engine::FastInputs> f = e.FastLocked();
      if (!f) return "";
      const wire::TopicValue* from = &f->HeldValue(wire::TeamTopic::kTopic);
      if (auto it = f->keys.find(std::string(wire::TeamTopic::kTopic)); it != f->keys.end()) {
        if (it->second.text) return *it->second.text;
        from = &it->second.from;  // a key its value makes again
      }
      Result<std::string> key = wire::TeamSteadyKey(from->As<wire::TeamTopic>());
      return key ? *key : "";
    });
    return builtInputsKey(*st, held);
  };
  d.await_first_build = e.FastPath().AwaitFirstBuild();
  TeamRunner* r = d.runner;
  d.gather = [&e, r](Time at, dirRemotes& memo) { return GatherInputs(e, *r, at, memo); };
  d.resolve = [&e](const std::string& folder) { return e.RepositoryAt(folder); };
  d.resolve_runtime = [&e](std::string_view name, Time at) { return topics::runtimes::ResolveRuntime(e, name, at); };
  d.author = [&e](const Context& c, const ::kesh::runtimes::Choice& choice, std::string_view prompt) {
    return ::kesh::runtimes::RunAuthoring(
        c, choice, "team_overview", prompt,
        {::kesh::runtimes::WithModel("haiku", "haiku"), ::kesh::runtimes::WithChildren(topics::runtimes::ModelChildren(e))});
  };
  d.mark_ours = [&e](const std::string& session) { (void)e.Needs().MarkOurs({session}); };
  d.people_moved = [&e] { markOutputsIfPeopleMoved(e); };
  return teamTick(d, ctx, now);
}

passes::Pass TeamPass(std::function<bool(const Context&, Time)> tick,
                      std::function<void(const std::vector<std::string>&)> mark_whole, Duration period,
                      Duration idle_every, std::function<std::string()> teams_key) {
  passes::Pass p;
  p.name = "team look";
  p.period = period;
  p.gate = passes::IdleGate{"team look", idle_every};
  p.body = [tick = std::move(tick), mark_whole = std::move(mark_whole),
            teams_key = std::move(teams_key)](const passes::Run& r) {
    const std::string teams_before = teams_key ? teams_key() : "";
    const bool page = tick(r.ctx, r.now);
    const bool teams = teams_key ? teams_key() != teams_before : page;
    std::vector<std::string> marks;
    if (page) marks.push_back("team");
    if (teams) marks.push_back("workspaces");
    if (!marks.empty() && mark_whole) mark_whole(marks);
    return passes::Outcome{};
  };
  return p;
}

}  // namespace kesh::topics::team
