/*
 * Joins the sub-agent definitions read from disk with the runs and agents Kesh already knows, then
 * ranks them. BuildDefinitions settles the folder list, scans it together with the home folder,
 * and looks each definition up by name in the run counts, the first-run times and the agents.
 * Suggest reads the tracked flag and the run count, so it has to come after those look-ups. The
 * name is the sole key of the join, so a count or an agent applies to a definition whichever
 * folder it came from.
 */
#include "topics/definitions/build.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "defs/defs.h"
#include "outputs/state/shelves.h"
#include "registry/model.h"
#include "repos/keep_out.h"

namespace kesh::topics::definitions {

std::pair<bool, std::string> Suggest(const wire::Definition& d) {
  // Tested before the runs, so a tracked definition that never ran gets this reason and not the
  // one below.
  if (d.tracked) return {false, "Kesh is already tracking this one"};
  if (d.runs_seen < 1) return {false, "Kesh has not seen it run, so it is listed but not suggested"};
  return {true, "it has run " + std::to_string(d.runs_seen) + " time" +
                    (d.runs_seen == 1 ? "" : "s") + " as a subagent and Kesh is not tracking it"};
}

std::vector<std::string> SessionFolders(const registry::State* st) {
  std::vector<std::string> out;
  if (st == nullptr) return out;
  // The views point into the sessions' own Cwd strings, which outlive the set; views into out
  // could dangle once the vector grows.
  std::set<std::string_view> looked;
  for (const auto& [id, s] : st->Sessions) {
    if (s && !s->Cwd.empty() && looked.insert(s->Cwd).second) out.push_back(s->Cwd);
  }
  return out;
}

namespace {

std::vector<std::string> Folders(const DefinitionsInputs& in) {
  // Without a registry even a caller's folder list is ignored, and the scan is left with the home
  // folder.
  if (in.registry == nullptr) return {};
  std::vector<std::string> made;
  if (in.folders == nullptr) made = SessionFolders(in.registry);
  const std::vector<std::string>& all = in.folders != nullptr ? *in.folders : made;
  // The set sorts by path and drops repeats, so the scan's input does not depend on session order
  // or on a caller's list being free of duplicates.
  std::set<std::string> out;
  for (const std::string& cwd : all) {
    // A skip given by the caller replaces the system's rule; the two are not combined.
    if (in.skip ? in.skip(cwd) : outputs::SkipFolder(cwd)) continue;
    out.insert(cwd);
  }
  return {out.begin(), out.end()};
}

// One agent per name: a declared one before one that is not, then the
// smaller id.
std::map<std::string, const registry::Agent*, std::less<>> AgentsByName(
    const registry::State* st) {
  std::map<std::string, const registry::Agent*, std::less<>> out;
  if (st == nullptr) return out;
  for (const auto& [id, a] : st->Agents) {
    if (!a || a->Name.empty()) continue;
    auto [it, fresh] = out.try_emplace(a->Name, a.get());
    if (fresh) continue;
    const registry::Agent* held = it->second;
    // When just one of the two is declared it wins whatever its id; otherwise the ids decide. The
    // pointers kept belong to the state, so the map must not outlive it.
    if (a->Declared != held->Declared ? a->Declared : a->ID < held->ID) it->second = a.get();
  }
  return out;
}

}  // namespace

wire::Definitions BuildDefinitions(const DefinitionsInputs& in) {
  const std::vector<std::string> folders = Folders(in);
  const defs::ScanResult scan = defs::Scan(folders, in.home);
  const auto agents = AgentsByName(in.registry);
  const std::map<std::string, int64_t, std::less<>>* runs = nullptr;
  const std::map<std::string, Time, std::less<>>* first = nullptr;
  if (in.outputs != nullptr) {
    if (in.outputs->SubagentRuns) runs = in.outputs->SubagentRuns.get();
    if (in.outputs->SubagentFirstAt) first = in.outputs->SubagentFirstAt.get();
  }

  wire::Definitions out;
  out.counts.runtimes = 1;
  // repos counts the folders left after skipping, with or without definitions in them, and not the
  // home folder.
  out.scanned = wire::DefinitionScan{.repos = static_cast<int64_t>(folders.size()),
                                     .files = scan.files_read,
                                     .detail = std::string(kScannedDetail)};
  out.not_scanned = {{.runtime = "codex", .why = std::string(kCodexWhy)}};
  out.runs_seen_covers = std::string(kRunsSeenCovers);
  const auto& builtins = defs::Builtins();
  for (const defs::Definition& d : scan.definitions) {
    // Dropped before any count is raised, so total matches the length of the list.
    if (builtins.contains(d.Name)) continue;
    wire::Definition w{.name = d.Name,
                       .runtime = d.Runtime,
                       .description = d.Description,
                       .model = d.Model,
                       .found_in = d.FoundIn,
                       .scope = d.Scope,
                       .conflicting = d.Conflicting};
    if (runs != nullptr) {
      if (auto it = runs->find(d.Name); it != runs->end()) w.runs_seen = it->second;
    }
    if (first != nullptr) {
      if (auto it = first->find(d.Name); it != first->end()) w.runs_since = it->second;
    }
    if (auto it = agents.find(d.Name); it != agents.end()) {
      w.tracked = true;
      w.tracked_as = it->second->ID;
    }
    std::tie(w.suggest, w.suggest_because) = Suggest(w);
    ++out.counts.total;
    if (w.suggest) ++out.counts.suggested;
    if (w.tracked) ++out.counts.tracked;
    out.definitions.push_back(std::move(w));
  }
  // Suggested ones lead even over higher counts: an untracked definition with 1 run comes before a
  // tracked one with 9. Entries equal in all three keys keep the scan's order.
  std::stable_sort(out.definitions.begin(), out.definitions.end(),
                   [](const wire::Definition& a, const wire::Definition& b) {
                     if (a.suggest != b.suggest) return a.suggest;
                     if (a.runs_seen != b.runs_seen) return a.runs_seen > b.runs_seen;
                     return a.name < b.name;
                   });
  return out;
}

}  // namespace kesh::topics::definitions
