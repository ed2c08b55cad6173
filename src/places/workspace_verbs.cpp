/*
 * Carries out workspace requests on the stored file and keeps the engine's shared copy in step
 * with it. A request loads the store, edits it into a new one, saves that and only then publishes
 * it. Scan results come in through AdoptWorkspaces, which turns them away if the workspace
 * generation has moved since the number they carry was read. Both paths take workspaceWriteMu
 * first and the engine lock inside it; keep that order, or the two can deadlock.
 */
#include "places/workspace_verbs.h"

#include <array>
#include <mutex>
#include <string_view>

#include "engine/engine.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/family_needs.h"
#include "places/state.h"
#include "places/workspace_apply.h"
#include "places/workspace_suggestions.h"
#include "wire/commands/request_types.h"
#include "wire/topics_flowcharts.h"
#include "work/core/repository.h"

namespace kesh::places {
namespace {

wire::VerbReply Refuse(const wire::WorkspaceRequest& req, std::string sentence) {
  wire::WorkspaceRefused r;
  r.request = req.type;
  r.sentence = std::move(sentence);
  return r;
}

// Gives back a changed store and leaves the given one as it was. A request can fail in two ways,
// through an error in the result or through objection, so the caller must look at both.
Result<workspaces::Store> Edit(engine::Engine& e, const wire::WorkspaceRequest& req,
                               const workspaces::Store& store, std::string& objection) {
  const workspaces::LocalTime now = workspaces::AtLocal(e.clock().Now());
  if (req.type == "workspace_keep") return store.Keep(req.repository, now);
  if (req.type == "workspace_save") {
    std::optional<workspaces::Mirror> mirror;
    if (req.mirror) mirror = workspaces::Mirror{req.mirror->store, req.mirror->target};
    return store.SaveWorkspaceWithMirror(req.key, req.name, req.repositories, mirror, now);
  }
  if (req.type == "workspace_delete") return store.DeleteWorkspace(req.key);
  if (req.type == "workspace_mirror") return store.SetMirror(req.key, req.store, req.target, now);
  if (req.type == "workspace_unkeep") {
    objection = WhyItCannotBeUnkept(e, store, req.repository);
    // This store is unchanged and only fills the result; the objection is the real answer.
    if (!objection.empty()) return store;
    return store.Unkeep(req.repository);
  }
  // Every type without a branch above ends here, so a new request type needs its own branch or it
  // is handled as a dismissal.
  return store.Dismiss(req.id.value, now);
}

}  // namespace

wire::VerbReply Workspace(engine::Engine& e, const wire::WorkspaceRequest& req) {
  bool known = false;
  for (std::string_view k : wire::kWorkspaceRequestTypes) known = known || req.type == k;
  if (!known) return Refuse(req, "Kesh does not know the request " + req.type + ".");
  // Checks are answered before the write lock is taken and before the store is loaded.
  if (req.type == "folder_check" || (req.type == "workspace_apply" && req.check)) {
    // The visit turns whichever reply type the check returned into the wider VerbReply.
    return std::visit([](auto r) -> wire::VerbReply { return r; }, WorkspaceCheck(e, req));
  }
  if (req.type == "workspace_apply") return WorkspaceApply(e, req);

  PlacesState& st = StateOf(e);
  // Held from the load to the publishing, so two requests cannot start from the same store and the
  // later save undo the earlier one.
  std::lock_guard write(st.workspaceWriteMu);
  // The engine lock is held just long enough to copy the folder name, not during the file work
  // that follows.
  const std::string dir = e.WithLock([&] { return e.ConfigLocked().StateDir; });
  if (dir.empty()) {
    return Refuse(req, "This daemon has nowhere to keep your workspaces, so it cannot make one.");
  }
  Result<workspaces::Store> loaded = workspaces::Load(dir);
  if (!loaded) return Refuse(req, "Kesh could not read your workspaces, so it has changed nothing.");
  std::string objection;
  Result<workspaces::Store> next = Edit(e, req, *loaded, objection);
  // This must come before next is used, because Edit returns a good store along with an objection.
  if (!objection.empty()) return Refuse(req, std::move(objection));
  if (!next) {
    // A refusal brings its own sentence for the owner; other errors get a general one.
    if (const workspaces::Refusal* r = workspaces::RefusalOf(next.error())) {
      return Refuse(req, r->sentence);
    }
    return Refuse(req, "Kesh could not change your workspaces.");
  }
  // Saving comes before publishing, so a failed save leaves the shared state as it was.
  if (Status s = st.saveWorkspaceFile(dir, *next); !s) {
    if (const workspaces::Refusal* r = workspaces::RefusalOf(s.error())) return Refuse(req, r->sentence);
    return Refuse(req, "Kesh could not save your workspaces.");
  }
  PublishSavedWorkspaces(e, std::move(*next));
  return std::monostate{};
}

void PublishSavedWorkspaces(engine::Engine& e, workspaces::Store next) {
  auto store = std::make_shared<const workspaces::Store>(std::move(next));
  e.WithLock([&] {
    PlacesState& st = StateOf(e);
    // Raised under the same lock as the new store is set, so a scan that read the old generation
    // can no longer replace this store with what it loaded earlier.
    e.Mirror().RaiseWorkspaceGenerationLocked();
    st.workspaceStore = store;
    st.workspacesReadFailed = false;
    st.workspacesReadWhy.clear();
    st.workspacesRead = true;
    // Filtering again drops a suggestion that was just dismissed or saved at once, without waiting
    // for the next scan.
    st.workspaceSuggestions = StillWorthSuggesting(st.workspaceSuggestions, *store);
  });
}

// An empty answer means there is no objection. A repository in the store's own kept list can go;
// one that is present only through declared agents or the rail cannot, and declared agents are
// named first when both apply.
std::string WhyItCannotBeUnkept(engine::Engine& e, const workspaces::Store& store,
                                const std::string& id) {
  const std::string key = work::RepositoryKey(id);
  if (key.empty()) return "";
  for (const workspaces::Kept& k : store.Kept) {
    if (work::RepositoryKey(k.ID) == key) return "";
  }
  std::string name;
  bool declares = false;
  bool on_rail = false;
  e.WithLock([&] {
    RowsPtr rows = RowRepositoriesLocked(e);
    name = Name(rows.get(), id);
    declares = DeclaresAgentsLocked(e, key);
    if (rows) {
      for (const std::string& r : rows->rail) on_rail = on_rail || work::SameRepository(r, id);
    }
  });
  // The sentence falls back to the id when no name is known.
  if (name.empty()) name = id;
  if (declares) return name + " is kept because it declares agents; it cannot be removed here.";
  if (on_rail) {
    return name + " is kept because you chose it when you set Kesh up; it cannot be removed here.";
  }
  return "";
}

// Call with the engine lock held, as WhyItCannotBeUnkept does. While no flowcharts are held the
// answer is false.
bool DeclaresAgentsLocked(engine::Engine& e, const std::string& key) {
  std::shared_ptr<engine::FastInputs> f = e.FastLocked();
  if (!f) return false;
  std::shared_ptr<const wire::Flowcharts> charts = f->Held<wire::Flowcharts>();
  if (!charts) return false;
  for (const wire::FlowchartRow& row : charts->flowcharts) {
    if (row.definition_repository && work::RepositoryKey(row.definition_repository->id) == key) {
      return true;
    }
  }
  return false;
}

// Read this before a scan starts and pass it to AdoptWorkspaces with the result.
uint64_t WorkspaceGenerationNow(engine::Engine& e) {
  return e.WithLock([&] { return e.Mirror().WorkspaceGenerationLocked(); });
}

bool AdoptWorkspaces(engine::Engine& e, uint64_t generation, workspaces::Store store,
                     std::vector<wire::WorkspaceSuggestion> suggestions,
                     std::vector<wire::WorkspaceSuggestion> evidence,
                     const std::optional<Error>& read_err) {
  return AdoptWorkspaces(e, generation, std::make_shared<const workspaces::Store>(std::move(store)),
                         std::move(suggestions), std::move(evidence), read_err);
}

bool AdoptWorkspaces(engine::Engine& e, uint64_t generation,
                     std::shared_ptr<const workspaces::Store> next,
                     std::vector<wire::WorkspaceSuggestion> suggestions,
                     std::vector<wire::WorkspaceSuggestion> evidence,
                     const std::optional<Error>& read_err) {
  PlacesState& st = StateOf(e);
  std::lock_guard write(st.workspaceWriteMu);
  return e.WithLock([&] {
    // If a scan starts at generation 4 and a save raises it to 5 meanwhile, the result arrives
    // with 4, is refused and changes nothing.
    if (e.Mirror().WorkspaceGenerationLocked() != generation) return false;
    const std::string why = read_err ? read_err->text() : std::string();
    // The scan adopts at every pass; one that found what is held moves no
    // memo key, or an idle daemon rebuilt the topics built with it each time.
    const bool same = st.workspacesRead && st.workspaceStore &&
                      (st.workspaceStore == next || *st.workspaceStore == *next) &&
                      st.workspacesReadFailed == read_err.has_value() &&
                      st.workspacesReadWhy == why && st.workspaceSuggestions == suggestions &&
                      st.workspaceEvidence == evidence;
    // True means the state now matches the result, whether or not anything had to be written.
    if (same) return true;
    st.workspaceStore = next;
    st.workspacesReadFailed = read_err.has_value();
    st.workspacesReadWhy = why;
    st.workspacesRead = true;
    st.workspaceSuggestions = std::move(suggestions);
    st.workspaceEvidence = std::move(evidence);
    // Moves the memo key without touching the generation, so adopting one result does not make
    // another scan's number stale.
    ++st.workspaceAdoptions;
    return true;
  });
}

void InstallWorkspacesMemoKey(engine::Engine& e) {
  // Both counters only grow, so their sum moves whenever either does.
  e.Needs().SetMemoKey("workspaces", [&e] {
    const PlacesState& st = StateOf(e);
    // With generation 3 and 2 adoptions the key is 5; another adoption makes it 6. Both numbers
    // are read without taking a lock here.
    return e.Mirror().WorkspaceGenerationLocked() + st.workspaceAdoptions;
  });
}

}  // namespace kesh::places
