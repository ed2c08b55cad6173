/*
 * Builds the onboard topic out of what the stores and the topics built before it already hold.
 * InputsOf gathers these, OnboardPicks turns them into the topic, the picks and the next time it
 * changes, and Build keeps the results and hands back the previous value when only the build time
 * differs. The state shared between builds is OnboardState, used under the engine's main lock.
 * OnboardAssets does its slow planning outside that lock and stores the answer for the builds that
 * follow.
 */
#include "topics/onboard/onboard.h"

#include <sys/stat.h>

#include <utility>

#include "assets/assets.h"
#include "base/path.h"
#include "engine/engine.h"
#include "engine/assembly/full_run.h"
#include "engine/assembly/inputs_take.h"
#include "engine/memo.h"
#include "engine/assembly/unit_run.h"
#include "engine/family_needs.h"
#include "server/socket_verbs.h"
#include "onboard/canonical.h"
#include "onboard/selection_file.h"
#include "repos/keep_out.h"
#include "places/state.h"
#include "platform/dirs.h"
#include "registry/state_memo.h"
#include "registry/store.h"
#include "topics/onboard/picks.h"
#include "topics/runtimes/limits.h"

namespace kesh::topics::onboard {
namespace {

// Compares the list with the one kept from the last take before Keep replaces it; comparing
// afterwards would find no difference and the topic would not be marked.
void TakeInputs(engine::InputsTake& take) {
  const Gathered& was = take.Held<Gathered>();
  auto next = std::make_shared<Gathered>();
  next->work_repos = take.Share(&engine::BuildInputs::work_repos);
  if (engine::ValueMoved(was.work_repos, *next->work_repos)) {
    take.Whole("onboard");
  }
  take.Keep(std::move(next));
}

// The picks of the last build. Touched only under the engine's main lock.
struct OnboardState {
  // Unset until OnboardAssets has stored a plan; each later build repeats that plan until another
  // replaces it.
  std::optional<wire::OnboardAssets> assets;
  std::vector<std::string> picks;
  // The registry's folders as the last state read gave them.
  registry::StateMemo<SessionFolders> folders;
  // The last value built: a build that differs from it only in its time
  // gives it back, so an idle daemon does not re-send the topic.
  std::shared_ptr<const wire::Onboard> last;
};

}  // namespace

// The topic is built under the engine's main lock, where a git child (for a
// linked worktree's main checkout) would hold every other build for its
// deadline, and run through an outage the engine's checkout placement is
// waiting out.
std::string FolderCanonical(std::string_view p) {
  if (p.empty()) return "";
  Result<std::string> abs_r = path::Abs(p);
  const std::string abs = abs_r ? *abs_r : std::string(p);
  // Tested before links are resolved or the folder is looked at, so a kept-out path comes back
  // merely made absolute.
  if (outputs::KeepOut(abs)) return abs;
  const std::string resolved = kesh::onboard::ResolveSymlinks(abs);
  struct stat st {};
  // A path that is missing or is no folder is not searched for a checkout; its resolved form is
  // the answer.
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return resolved;
  const engine::CheckoutRoot r = engine::ResolveCheckoutRoot(resolved);
  // With .git in /w/app, the folder /w/app/src becomes /w/app. The root is resolved once more so
  // that this answer is free of links like the others.
  return r.root.empty() ? resolved : kesh::onboard::ResolveSymlinks(r.root);
}

namespace {

// The caller must hold the engine's main lock: the configuration, the places state and
// OnboardState are all read here without taking it.
PicksInputs InputsOf(engine::Engine& e, Time now, const engine::FastInputs& f) {
  PicksInputs in;
  in.now = now;
  in.home = platform::HomeDir();
  in.cwd = path::Getwd().value_or("");
  if (registry::Registry* reg = e.Reg()) in.registry = reg->Model().Snapshot();
  // A pointer into OnboardState, not a copy, so the inputs have to be used up within the same hold
  // of the lock.
  in.folders = &e.Needs().StateOf<OnboardState>().folders.Of(in.registry, SessionFoldersOf);
  const std::string& dir = e.ConfigLocked().StateDir;
  if (!dir.empty()) {
    // An unreadable repos.json counts as never asked.
    if (auto sel = kesh::onboard::LoadSelectionCached(dir)) in.selection = *sel;
  }
  in.agents = f.Held<wire::Agents>();
  in.spend = f.Held<wire::Spend>();
  in.flowcharts = f.Held<wire::Flowcharts>();
  in.outputs = f.Held<wire::Outputs>();
  in.messages = f.Held<wire::Messages>();
  in.assets = e.Needs().StateOf<OnboardState>().assets;
  in.canonical = FolderCanonical;
  places::PlacesState& st = places::StateOf(e);
  if (st.repositoryMaps) {
    for (const places::MapCheckout& m : *st.repositoryMaps) {
      // The first entry for a path wins: if /a is listed for r1 and then for r2, it keeps r1.
      if (!m.Path.empty()) in.pathIDs.try_emplace(m.Path, m.RepositoryID);
    }
  }
  in.teams = places::WorkspaceTeamsLocked(e);
  const bool maps = st.repositoryMaps && !st.repositoryMaps->empty();
  const bool rail = st.placeRail && !st.placeRail->empty();
  // The notice goes away once the workspaces have been read and either the maps or the rail has an
  // entry; one of the two is enough.
  if (!st.workspacesRead || (!maps && !rail)) in.reading = StillLooking();
  if (!st.workspaceSuggestions.empty()) {
    places::RowsPtr rows = places::RowRepositoriesLocked(e);
    // The lambda borrows rows, which lives until NamedSuggestion has returned.
    in.suggestion = NamedSuggestion(st.workspaceSuggestions, [&rows](std::string_view id) {
      return places::Name(rows.get(), id);
    });
  }
  in.kept = places::WorkspaceDefsOf(st.workspaceStore);
  return in;
}

std::shared_ptr<const wire::Onboard> Build(engine::Engine& e, Time now,
                                           const engine::FastInputs& f, engine::ClockPlan& plan) {
  Picks p = OnboardPicks(InputsOf(e, now, f));
  p.topic.grouping = places::StateOf(e).grouping;
  // The picks and the clock entry are stored before the comparison, because they can change even
  // when the topic is given back as it was.
  e.Needs().StateOf<OnboardState>().picks = std::move(p.picks);
  plan["onboard"] = engine::ClockTopic{.at = p.flip};
  std::shared_ptr<const wire::Onboard>& last = e.Needs().StateOf<OnboardState>().last;
  if (last) {
    // The new topic borrows the old build time so that the comparison ignores it. A topic built at
    // 10 and again at 20 with equal content returns the very pointer from 10; with different
    // content it gets 20 back and becomes the new last value.
    const Time built = std::exchange(p.topic.generated_at, last->generated_at);
    if (p.topic == *last) return last;
    p.topic.generated_at = built;
  }
  last = std::make_shared<const wire::Onboard>(std::move(p.topic));
  return last;
}

void BuildOnboard(engine::UnitRun& run) {
  if (run.StandIn()) return;
  std::shared_ptr<const wire::Onboard> o = Build(run.engine(), run.Now(), run.Fast(), run.Clocks());
  // Comes before Hold, while the held value is still that of the previous build.
  run.Compare("onboard", wire::TopicValue::Of(o));
  run.Fast().Hold(o);
}

void BuildOnboardFull(engine::FullRun& run) {
  std::shared_ptr<const wire::Onboard> o = Build(run.engine(), run.Now(), run.Fast(), run.Clocks());
  run.Fast().Hold(o);
  run.Out().Set(std::move(o));
}

}  // namespace

wire::OnboardAssets PlanAssets(const std::vector<std::string>& repos,
                               const std::function<std::string(std::string_view)>& runtime) {
  wire::OnboardAssets out;
  for (const assets::Repo& r : assets::Plan(repos)) {
    // Icons and charts are summed over all repositories: 3 missing icons in one and 2 in another
    // give 5, and the estimate is made from the totals.
    out.icons += static_cast<int64_t>(r.MissingIcons.size());
    out.charts += static_cast<int64_t>(r.Charts.size());
  }
  out.estimate = assets::Estimate(static_cast<int>(out.icons), static_cast<int>(out.charts));
  out.for_repos = repos;
  out.draw_later = true;
  if (runtime) {
    // The order is the preference: codex is asked about only when claude names no executable, and
    // with neither the runtime is left as it was constructed.
    for (std::string_view name : {"claude", "codex"}) {
      if (!runtime(name).empty()) {
        out.runtime = std::string(name);
        break;
      }
    }
  }
  return out;
}

void OnboardAssets(engine::Engine& e, const std::vector<std::string>& repos, Time now) {
  // Planning reads the repositories' files and resolving reads the disk:
  // neither holds the engine's lock.
  wire::OnboardAssets planned = PlanAssets(repos, [&e, now](std::string_view name) {
    return topics::runtimes::ResolveRuntime(e, name, now).Exe;
  });
  // The lock covers a single move. If two calls overlap, the plan stored last is the one kept.
  e.WithLock([&] { e.Needs().StateOf<OnboardState>().assets = std::move(planned); });
}

engine::Feature Declare() {
  engine::Feature f;
  f.name = "onboard";
  f.units = {{.topics = {"onboard"},
              .build = BuildOnboard,
              .stage = wire::BuildStage::kOnboard,
              .full = BuildOnboardFull,
              .clocked = true,
              .reads = {.work_repos = {"onboard"}}}};
  f.marks = {
      {{"reg.agent", "registry.ours", "out.working_repositories"}, {{"onboard", ""}}},
  };
  f.memo = {
      {"file:selection", {"onboard"}, engine::MemoKind::kFile,
       [](engine::Engine&, const std::string& dir) {
         return engine::FileStamp(path::Join(dir, "repos.json"));
       }},
      {"picks", {"onboard"}, engine::MemoKind::kKey},
      {"onboard_places", {"onboard"}, engine::MemoKind::kKey},
  };
  f.take_inputs = TakeInputs;
  // A grouping the owner picked shows on the onboarding.
  f.verb_marks = {{"onboard_grouping", {"onboard"}}};
  // The icons and charts question, planned over the repositories the owner
  // picked.
  f.verbs = [](engine::Engine& e) {
    // The handler lives on in the returned entry, so it captures the engine's pointer by value;
    // the engine has to outlive the entry.
    engine::Engine* eng = &e;
    verbs::Entry entry = server::OnboardNudge("onboard_assets", [eng](const std::vector<std::string>& repos) {
      OnboardAssets(*eng, repos, eng->clock().Now());
      // Marked after the plan is stored, so the rebuild this asks for finds the new assets.
      eng->Needs().MarkInteractive({"onboard"});
    });
    return std::vector<verbs::Entry>{std::move(entry)};
  };
  return f;
}

}  // namespace kesh::topics::onboard
