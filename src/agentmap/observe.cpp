/*
 * Builds the status record of one repository at a time by comparing what is stored for it with
 * what its checkout holds now. Observe takes the clock once and calls observeOne per repository,
 * which loads the stored state, lets carry copy the map into the record, then fingerprints the
 * current inputs and picks a status from the two revisions and the stored job. A stale or missing
 * result may also start a delayed refresh through Jobs. Observe finally sorts the records and
 * hands prune the paths and folders it visited.
 */
#include "agentmap/observe.h"

#include "agentmap/abstract_view.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "agentmap/corrections_block.h"
#include "agentmap/plural.h"
#include "base/strings.h"

namespace kesh::agentmap {
namespace {

constexpr std::string_view kRemotePrefix = "remote:";

// Strips outer whitespace first, so " ./agents/r.md" and "agents/r.md" give the same key. One
// leading "./" is removed, not a run of them.
std::string charterKey(std::string_view p) {
  std::string_view t = TrimSpace(p);
  if (t.starts_with("./")) t.remove_prefix(2);
  return std::string(t);
}

wire::RepositoryMapAbstraction block(std::string_view status, std::string_view sentence) {
  wire::RepositoryMapAbstraction a;
  a.status = std::string(status);
  a.sentence = std::string(sentence);
  return a;
}

}  // namespace

std::pair<std::string, bool> OriginOf(std::string_view id) {
  // The flag tells a missing prefix from an empty rest: "remote:" alone gives {"", true}.
  if (!id.starts_with(kRemotePrefix)) return {"", false};
  return {std::string(id.substr(kRemotePrefix.size())), true};
}

std::vector<wire::RepositoryMapDiagnostic> raiseWith(
    std::vector<wire::RepositoryMapDiagnostic> diagnostics,
    const std::vector<RosterEntry>& roster) {
  if (diagnostics.empty()) return diagnostics;
  std::unordered_map<std::string, std::string> by_charter;
  for (const RosterEntry& e : roster) {
    if (e.Charter.empty() || e.Name.empty()) continue;
    // emplace keeps the first entry, so when two agents share a charter the earlier one in the
    // roster wins.
    by_charter.emplace(charterKey(e.Charter), e.Name);
  }
  if (by_charter.empty()) return diagnostics;
  for (wire::RepositoryMapDiagnostic& d : diagnostics) {
    // Sources are tried in order and the first match decides. With no match, a raise_with that was
    // already set stays as it was.
    for (const wire::RepositoryMapSource& s : d.sources) {
      auto it = by_charter.find(charterKey(s.path));
      if (it != by_charter.end()) {
        d.raise_with = it->second;
        break;
      }
    }
  }
  return diagnostics;
}

std::string staleBecause(const Map& stored, const std::vector<RosterEntry>& roster) {
  // Sets of ids, so an agent listed twice in the map counts once when it is removed.
  std::unordered_set<std::string> stored_ids;
  for (const wire::RepositoryMapAgent& a : stored.agents) stored_ids.insert(a.id);
  std::unordered_set<std::string> roster_ids;
  int64_t added = 0;
  for (const RosterEntry& e : roster) {
    roster_ids.insert(e.ID);
    if (!stored_ids.contains(e.ID)) ++added;
  }
  int64_t removed = 0;
  for (const std::string& id : stored_ids) {
    if (!roster_ids.contains(id)) ++removed;
  }
  std::vector<std::string> parts;
  if (added > 0) parts.push_back(Plural(added, "agent") + " declared");
  if (removed > 0) parts.push_back(Plural(removed, "agent") + " removed");
  // The ids agree, so the revision must differ for another reason than agents coming or going.
  if (parts.empty()) return "instructions edited";
  std::string out = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) out += " \u00b7 " + parts[i];
  return out;
}

void carry(wire::RepositoryMap& record, const Stored& stored,
           const std::vector<RosterEntry>& roster) {
  if (!stored.map) return;
  const Map& m = *stored.map;
  record.map_revision = m.map_revision;
  record.generator = m.generator;
  record.source_count = m.source_count;
  // A zero time leaves the field unset instead of showing a meaningless date.
  if (!IsZero(m.generated_at)) record.generated_at = m.generated_at;
  record.agents = m.agents;
  record.relations = m.relations;
  record.owner_node = m.owner_node;
  record.diagnostics = raiseWith(m.diagnostics, roster);
  // A map without agents gets no abstraction at all, not even the "none" sentence.
  if (record.agents.empty()) return;
  std::optional<wire::RepositoryMapAbstraction> v = AbstractionFor(stored.abstract, stored.map);
  if (v) {
    record.abstraction = std::move(v);
  } else if (stored.abstract && !TrimSpace(stored.abstract->refused).empty() &&
             stored.abstract->revision == m.map_revision) {
    record.abstraction = block("refused", stored.abstract->refused);
  } else {
    record.abstraction = block("none", kRoleViewNoneSentence);
  }
}

wire::RepositoryMap Observer::observeOne(std::string_view state_dir, const RepoInput& repo,
                                         Jobs* jobs, Time now) {
  wire::RepositoryMap r;
  r.schema = kRepositoryMapSchema;
  r.repository_id = repo.ID;
  r.name = repo.Name;
  r.owner = repo.Owner;
  r.origin = OriginOf(repo.ID).first;
  r.path = repo.Path;

  Result<Stored> loaded = load(state_dir, repo.ID);
  if (!loaded) {
    r.status = "unavailable";
    r.reason = loaded.error().text();
    // The corrections come from the inputs and not from the stored state, so they can still be
    // shown, with no map to compare them to.
    if (auto in = inputsFor(repo.Path, repo.Roster, now); in) {
      r.corrections = CorrectionsBlock((*in)->Corrections, nullptr, repo.Roster);
    }
    return r;
  }
  const Stored& stored = *loaded;
  if (stored.policy) r.auto_refresh = stored.policy->auto_refresh;
  // Runs before the inputs are read, so a record that turns "unavailable" below still carries the
  // stored agents and relations.
  carry(r, stored, repo.Roster);

  Result<std::shared_ptr<const closureRead>> in = inputsFor(repo.Path, repo.Roster, now);
  if (!in) {
    r.status = "unavailable";
    r.reason = in.error().text();
    return r;
  }
  r.corrections =
      CorrectionsBlock((*in)->Corrections, stored.map ? &*stored.map : nullptr, repo.Roster);
  // Stays empty on both early returns above; Observe relies on that to tell unreadable inputs from
  // other failures.
  r.input_revision = (*in)->Inputs.Fingerprint();

  const std::optional<Job>& job = stored.job;
  // The order of these branches sets precedence: a job in flight hides a matching map, and a
  // matching map hides an earlier failure.
  if (job && InFlight(*job)) {
    r.status = job->state;
    wire::RepositoryMapJob j;
    j.state = job->state;
    if (!IsZero(job->started_at)) j.started_at = job->started_at;
    j.sources = job->sources;
    r.job = j;
    // A role view that is ready stays visible while the job runs; "none" and "refused" give way to
    // "deriving".
    if (r.abstraction && r.abstraction->status != "ready") {
      r.abstraction = block("deriving", kRoleViewDerivingSentence);
    }
  } else if (stored.map && stored.map->map_revision == r.input_revision) {
    r.status = stored.map->agents.empty() ? "empty" : "ready";
  } else if (job && job->failed_fingerprint == r.input_revision) {
    r.status = "failed";
    r.reason = job->reason;
  } else if (stored.map) {
    r.status = "stale";
    r.stale_because = staleBecause(*stored.map, repo.Roster);
  } else {
    r.status = "missing";
  }

  if (jobs == nullptr) return r;
  // A failed write outranks the status chosen above, and the job is dropped because the stored job
  // record may not be current.
  if (std::string err = jobs->WriteError(repo.ID); !err.empty()) {
    r.status = "failed";
    r.reason = std::move(err);
    r.job.reset();
    return r;
  }
  const bool wants = (r.status == "stale" || r.status == "missing") && stored.policy &&
                     stored.policy->auto_refresh;
  // Running can hold for a job that InFlight rejects, such as one left by a process that has
  // ended, and it still blocks the refresh.
  const bool blocked = job && (Running(*job) || job->failed_fingerprint == r.input_revision);
  if (wants && !blocked) jobs->Debounce(repo, r.input_revision, Timings().auto_refresh_window);
  return r;
}

std::pair<wire::RepositoryMaps, std::map<std::string, ObservedRepo>> Observer::Observe(
    std::string_view state_dir, const std::vector<RepoInput>& repos, Jobs* jobs,
    const Clock& clock) {
  const Time now = clock.Now();
  std::set<std::string> walked, walked_folders;
  wire::RepositoryMaps out;
  std::map<std::string, ObservedRepo> seen;
  for (const RepoInput& repo : repos) {
    walked.insert(repo.Path);
    walked_folders.insert(DirFor(state_dir, repo.ID));
    wire::RepositoryMap r = observeOne(state_dir, repo, jobs, now);
    // Must be built before r is moved below. The reason is kept only without a revision, so a
    // "failed" record with readable inputs leaves Unreadable empty.
    ObservedRepo o{repo, r.input_revision, r.input_revision.empty() ? r.reason : ""};
    seen[repo.ID] = std::move(o);
    out.maps.push_back(std::move(r));
  }
  // Stable, so records with equal ids keep the order of the input.
  std::stable_sort(out.maps.begin(), out.maps.end(),
                   [](const wire::RepositoryMap& a, const wire::RepositoryMap& b) {
                     return a.repository_id < b.repository_id;
                   });
  prune(walked, walked_folders);
  return {std::move(out), std::move(seen)};
}

}  // namespace kesh::agentmap
