/*
 * Gathers what one request needs to turn a plan's refs into links. planDocsInOf takes a snapshot
 * of the outputs and one of the registry, then wraps planLocations in locateOnce, so the walk over
 * agents and the git listing wait until a ref asks for a file link. The resulting function goes to
 * planDocsInFrom together with the link helpers from planDocLinks.
 */
#include "topics/work/plan_docs.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/strings.h"
#include "builtins/builtins.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/work_bridge.h"
#include "engine/family_needs.h"
#include "outputs/store.h"
#include "registry/model.h"
#include "registry/store.h"
#include "repos/checkout_resolver.h"
#include "repos/keep_out.h"
#include "repos/worktrees.h"
#include "work/core/repository.h"
#include "workbridge/repository_index.h"

namespace kesh::topics::work {

planview::docLinks planDocLinks() {
  planview::docLinks l;
  l.textRefs = [](std::string_view text) { return detailTextRefs(text); };
  l.mainOutputURL = [](const outputs::Announced& a) { return mainOutputURL(a); };
  l.webURL = [](std::string_view ref) { return webURL(ref).open; };
  return l;
}

detailLocations planLocations(const Context& ctx, const registry::State* reg, std::string_view repository) {
  detailLocations loc;
  // Set before the search, so a null registry, a blank repository or a walk without a match
  // returns this reason with no trees.
  loc.reason = "Kesh cannot identify this plan's repository on this machine.";
  const std::string_view repo_id = TrimSpace(repository);
  if (reg == nullptr || repo_id.empty()) return loc;
  std::set<std::string> tried;
  for (const auto& [id, ag] : reg->Agents) {
    if (ctx.IsDone()) break;
    if (!ag || ag->DeclaredIn.empty()) continue;
    const std::string dir = builtins::DeclaringDir(ag->DeclaredIn).first;
    // Agents may share a declaring folder; a repeat fails the insert and is skipped before the
    // repository lookups below.
    if (dir.empty() || !tried.insert(dir).second) continue;
    std::optional<wire::RepositoryRef> r = workbridge::repositoryRefOf(dir);
    if (!r || !kesh::work::SameRepository(r->id, repo_id)) continue;
    std::optional<outputs::RepoRef> working = outputs::ResolveWorkingRepository(dir);
    if (!working) continue;
    // "remote:github.com/acme/shop" becomes "github.com/acme/shop", as the prefix is 7 characters
    // long; an id without it is kept whole.
    loc.repo = working->id.starts_with("remote:") ? working->id.substr(7) : working->id;
    const std::string checkout = working->path.empty() ? dir : working->path;
    // A listing that fails, or one too long to choose from, gives no file links.
    Result<std::vector<outputs::Worktree>> trees = outputs::ListWorktrees()(ctx, checkout);
    if (trees && trees->size() <= kDetailMaxWorktrees) {
      loc.trees = std::move(*trees);
      loc.keptOut = outputs::KeepOutOfWorktrees(checkout);
    }
    // The first folder that matches and resolves settles the answer, even when its listing failed.
    break;
  }
  return loc;
}

planview::locateFn locateOnce(std::function<detailLocations()> find) {
  struct onceState {
    std::once_flag once;
    std::function<detailLocations()> find;
    detailLocations loc;
  };
  // Shared, because copies of the returned function must use the same flag and the same answer.
  auto st = std::make_shared<onceState>();
  st->find = std::move(find);
  return [st](std::string_view ref) -> std::string {
    std::call_once(st->once, [&] { st->loc = st->find(); });
    kesh::work::DetailArtifact a;
    a.Ref = std::string(ref);
    a = st->loc.resolve(std::move(a), nullptr);
    // Any availability other than "openable" turns into an empty string, which callers take as no
    // link.
    return a.Availability == "openable" ? a.URL : std::string();
  };
}

planview::planDocsInAnswer planDocsInOf(engine::Engine& e, const Context& ctx, const kesh::work::PlanView& view) {
  std::shared_ptr<const outputs::State> outs;
  if (auto* o = engine::OutputsDb(e.Outputs())) outs = o->Snapshot();
  std::shared_ptr<const registry::State> reg;
  if (registry::Registry* r = e.Reg()) reg = r->Model().Snapshot();
  // The lookup may run later, so it holds its own copy of the repository and a share in the
  // registry snapshot instead of pointing into view.
  planview::locateFn locate = locateOnce([ctx, reg, repository = view.Plan.Repository] {
    return planLocations(ctx, reg.get(), repository);
  });
  return planview::planDocsInFrom(ctx, e.Needs().WorkDetailReader(), view, std::move(outs), std::move(locate),
                                  planDocLinks());
}

}  // namespace kesh::topics::work
