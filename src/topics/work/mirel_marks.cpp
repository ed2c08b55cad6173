/*
 * Gathers an icon mark per repository plus one fall-back mark. mirelMarksFor takes the plugin
 * folder and the local names from the engine and hands them, with the real loader, to
 * mirelMarksWith, which groups the folders by repository and asks for one icon per group. Folder
 * ids and agent homes both go through RepositoryKey, so the two maps can be joined on the same
 * key.
 */
#include "topics/work/mirel_marks.h"

#include <algorithm>

#include "assets/assets.h"
#include "builtins/builtins.h"
#include "engine/engine.h"
#include "engine/family_needs.h"
#include "registry/bind.h"
#include "registry/store.h"
#include "work/core/repository.h"

namespace kesh::topics::work {

namespace {

constexpr std::string_view kMirelBuiltIn = "mirel";

planview::mirelMark markOfIcon(const mirelIcon& i) { return {i.D, i.ViewBox, i.Source}; }

}  // namespace

std::optional<mirelIcon> loadMirelIcon(const std::string& dir, const std::string& name, const std::string& glyph) {
  assets::Icon i = assets::LoadIcon(dir, name, glyph);
  if (i.Source.empty()) return std::nullopt;
  return mirelIcon{std::move(i.SVG), std::move(i.D), std::move(i.ViewBox), std::move(i.Source)};
}

std::map<std::string, std::vector<std::string>> directoriesByRepository(const engine::RepositoryDirs& dirs) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [dir, id] : dirs) {
    const std::string key = kesh::work::RepositoryKey(id);
    // A key is created together with its first folder, so no list is empty; mirelMarksWith relies
    // on that when it calls list.front().
    if (!key.empty()) out[key].push_back(dir);
  }
  // Sorting makes the first folder independent of the order in which the index is walked.
  for (auto& [key, list] : out) std::sort(list.begin(), list.end());
  return out;
}

std::optional<std::map<std::string, std::string>> builtInLocalNamesIn(
    const registry::State* st, const std::function<std::string(const std::string&)>& home,
    std::string_view built_in) {
  if (st == nullptr) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [id, a] : st->Agents) {
    if (!a || !a->Declared || !registry::IsBuiltIn(a.get(), built_in) || !builtins::IsCharter(a->DeclaredIn)) {
      continue;
    }
    const std::string key = kesh::work::RepositoryKey(home ? home(id) : std::string());
    // When two matching agents share a home key, the one met later replaces the earlier name.
    if (!key.empty()) out[key] = a->Name;
  }
  return out;
}

std::optional<std::map<std::string, std::string>> builtInLocalNames(engine::Engine& e, std::string_view built_in) {
  registry::Registry* reg = e.Reg();
  // No registry gives nullopt, while a registry without matching agents gives an empty map.
  if (reg == nullptr) return std::nullopt;
  std::shared_ptr<const registry::State> st = reg->Model().Snapshot();
  engine::FamilyNeeds needs = e.Needs();
  return builtInLocalNamesIn(st.get(), [needs](const std::string& id) { return needs.BuiltInHome(id); },
                             built_in);
}

engine::MirelMarks mirelMarksWith(const std::string& plugin_dir,
                                  const std::optional<std::map<std::string, std::string>>& local,
                                  const engine::RepositoryDirs& dirs, const MirelIconFn& icon) {
  engine::MirelMarks out;
  const builtins::Agent* b = builtins::Named(kMirelBuiltIn);
  if (b == nullptr || !icon) return out;
  const std::string name(b->Name);
  const std::string glyph = b->GlyphIn(plugin_dir);
  // The empty folder asks for an icon outside any repository. Whatever source comes back is
  // accepted here, unlike in the loop below.
  if (std::optional<mirelIcon> i = icon("", name, glyph)) out.Fallback = markOfIcon(*i);
  for (const auto& [key, list] : directoriesByRepository(dirs)) {
    std::string as = name;
    if (local) {
      if (auto it = local->find(key); it != local->end()) as = it->second;
    }
    // One folder speaks for the whole repository: with /src/shop-a and /src/shop-b, an icon found
    // just in shop-b is not seen.
    std::optional<mirelIcon> i = icon(list.front(), as, glyph);
    // A bundled or placeholder result leaves the key out of ByRepository, so an entry there means
    // the repository has its own icon file.
    if (i && i->Source == "icon") out.ByRepository[key] = markOfIcon(*i);
  }
  return out;
}

engine::MirelMarks mirelMarksFor(engine::Engine& e, const engine::RepositoryDirs& dirs) {
  return mirelMarksWith(e.Rulebook().BuiltInPluginDir(), builtInLocalNames(e, kMirelBuiltIn), dirs, loadMirelIcon);
}

}  // namespace kesh::topics::work
