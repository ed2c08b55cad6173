/*
 * Works out which repositories an agent's sessions and subagent runs belong to.
 * ScanSessionRepositories is the writing side: it turns the working directories in the registry
 * into evidence and merges that into the outputs store. AgentRepositories is the reading side and
 * works only from the inputs it is given: it groups open sessions and runs by repository key, then
 * asks the page callback for each group's state. One session can appear in several groups.
 */
#include "places/agent_repositories.h"

#include <algorithm>
#include <optional>
#include <set>

#include "engine/engine.h"
#include "engine/stores.h"
#include "outputs/store.h"
#include "work/core/repository.h"

namespace kesh::places {

namespace {

constexpr std::string_view kShelf = "working_repositories";

// The pointer borrows from the state, so it is good only while that state is held and the entry is
// not replaced. Null covers a missing shelf as well as a missing id.
const outputs::WorkingRepository* Stored(const outputs::State& s, const std::string& id) {
  if (!s.WorkingRepositories) return nullptr;
  auto it = s.WorkingRepositories->find(id);
  return it != s.WorkingRepositories->end() ? it->second.get() : nullptr;
}

// The entry's own session list mixes session ids and run ids; these two sets keep them apart so
// that each group's page can be built from the right ones.
struct Group {
  wire::AgentRepository entry;
  std::set<std::string> sessions;
  std::set<std::string> runs;
};

class Filing {
 public:
  explicit Filing(const wire::FlowchartRow& row) {
    if (row.page) {
      for (const wire::AgentInstance& in : row.page->instances) unread_[in.session] = in.unread;
    }
  }

  // Files one contribution; the keys of the groups it went to.
  std::vector<std::string> Add(const std::string& id, std::vector<wire::RepositoryRef> refs,
                               std::string_view word, std::optional<Time> at) {
    // A contribution without repositories gets one blank reference, so it still lands in a group,
    // whose entry has no repository set, and is not lost.
    if (refs.empty()) refs.emplace_back();
    std::vector<std::string> keys;
    // With two references the id is filed twice and its unread count is added to both groups: 3
    // unread messages show as 3 in each.
    for (const wire::RepositoryRef& ref : refs) {
      std::string key = work::RepositoryKey(ref.id);
      auto [it, fresh] = groups_.try_emplace(key);
      wire::AgentRepository& g = it->second.entry;
      if (fresh) {
        g.source = std::string(word);
        g.at = at;
        if (!ref.id.empty()) g.repository = ref;
      } else {
        // Once two contributions disagree on the source the group stays mixed, since a later word
        // either differs again or is the mixed one itself.
        if (g.source != word) g.source = std::string(kMixedEvidence);
        // Keeps the newest time; a contribution without a time leaves it alone.
        if (at && (!g.at || *at > *g.at)) g.at = at;
      }
      g.sessions.push_back(id);
      if (auto u = unread_.find(id); u != unread_.end()) g.unread += u->second;
      keys.push_back(std::move(key));
    }
    return keys;
  }

  std::map<std::string, Group>& groups() { return groups_; }

 private:
  std::map<std::string, int64_t> unread_;
  std::map<std::string, Group> groups_;  // by repository key
};

struct Evidence {
  std::vector<wire::RepositoryRef> refs;
  std::string word;
  std::optional<Time> at;
};

Evidence EvidenceOf(const InstanceInputs& in, const std::string& session) {
  auto it = in.Repository.find(session);
  if (it == in.Repository.end() || !it->second) return {{}, std::string(kNotYetObserved), {}};
  const outputs::WorkingRepository& r = *it->second;
  Evidence ev;
  if (r.Repositories) ev.refs = *r.Repositories;
  ev.word = r.Source;
  if (!IsZero(r.At)) ev.at = r.At;
  return ev;
}

}  // namespace

void ScanSessionRepositories(engine::Engine& e, const registry::State& st,
                             outputs::RepoResolver& resolver) {
  auto* out = engine::OutputsDb(e.Outputs());
  if (out == nullptr) return;
  std::shared_ptr<const outputs::State> prev = out->Snapshot();
  std::map<std::string, outputs::WorkingRepository> updates;
  for (const auto& [id, s] : st.Sessions) {
    if (!s || s->AgentID.empty() || s->RuntimeReportedEnd() || s->Cwd.empty()) continue;
    const outputs::WorkingRepository* was = prev ? Stored(*prev, id) : nullptr;
    // A record with a directory is redone only for a strictly newer report: with RuntimeAt at
    // 10:00, a CwdAt of 10:00 is skipped and one of 10:01 is resolved.
    if (was && !was->RuntimeDir.empty() && !(s->CwdAt > was->RuntimeAt)) continue;
    std::vector<wire::TxEvent> events;
    if (!IsZero(s->CwdAt)) {
      wire::TxEvent ev;
      ev.at = s->CwdAt;
      ev.working_directory = s->Cwd;
      ev.seq = -1;
      events.push_back(std::move(ev));
    }
    // Resolved before the write begins, so the update below only has to merge.
    updates[id] = outputs::RepositoryEvidenceBlocked(was, s->Cwd, events, resolver).record;
  }
  if (updates.empty()) return;
  // A failed write leaves the shelf as it was; the next scan finds the same.
  (void)out->UpdateFor(nullptr, [&](outputs::State& w) {
    for (auto& [id, rec] : updates) {
      // Looks the record up again in the state being written, as it may have changed since the
      // snapshot was taken.
      std::optional<outputs::WorkingRepository> current;
      if (const outputs::WorkingRepository* c = Stored(w, id)) current = *c;
      std::optional<outputs::WorkingRepository> merged =
          outputs::MergeRepositoryEvidence(current, rec);
      // Without a merged record nothing is stored and the id is not marked as changed.
      if (!merged) continue;
      if (!w.WorkingRepositories) w.WorkingRepositories.emplace();
      (*w.WorkingRepositories)[id] =
          std::make_shared<const outputs::WorkingRepository>(std::move(*merged));
      w.Mark(kShelf, id);
    }
  });
}

std::vector<wire::AgentRepository> AgentRepositories(const wire::FlowchartRow& row,
                                                     const std::vector<wire::Session>& sessions,
                                                     const InstanceInputs& inputs,
                                                     const AgentPageFn& page) {
  Filing filing(row);
  for (const wire::Session& s : sessions) {
    if (!IsZero(s.ended_at)) continue;
    Evidence ev = EvidenceOf(inputs, s.id.str());
    for (const std::string& key : filing.Add(s.id.str(), std::move(ev.refs), ev.word, ev.at))
      filing.groups()[key].sessions.insert(s.id.str());
  }
  for (const wire::Run& run : inputs.SubagentRuns) {
    // A run is placed by its parent session's evidence, so every run passed in must have its
    // lineage set.
    Evidence ev = EvidenceOf(inputs, run.lineage->parent);
    // The run's own repositories count only when the parent's evidence names none. If the run has
    // none either, the source word from the parent's evidence stays.
    if (ev.refs.empty()) {
      for (const wire::RowRepository& r : run.repositories)
        ev.refs.push_back(wire::RepositoryRef{.id = r.id, .name = r.name});
      if (!ev.refs.empty()) ev.word = std::string(kParentRepository);
    }
    for (const std::string& key : filing.Add(run.id.str(), std::move(ev.refs), ev.word, ev.at))
      filing.groups()[key].runs.insert(run.id.str());
  }

  std::vector<wire::AgentRepository> out;
  // Reached when there is no open session and no run; the single entry then rests on the agent's
  // definition alone.
  if (filing.groups().empty()) {
    wire::AgentRepository only;
    if (row.definition_repository) {
      only.repository =
          wire::RepositoryRef{.id = row.definition_repository->id,
                              .name = row.definition_repository->name};
    }
    only.state = row.page ? row.page->state : "quiet";
    only.source = std::string(kDefinitionOnly);
    out.push_back(std::move(only));
    return out;
  }
  for (auto& [key, g] : filing.groups()) {
    std::sort(g.entry.sessions.begin(), g.entry.sessions.end());
    std::vector<wire::Session> mine;
    for (const wire::Session& s : sessions)
      if (g.sessions.contains(s.id.str())) mine.push_back(s);
    InstanceInputs scoped;
    // The evidence is passed on whole; only the sessions and runs are narrowed to the group.
    scoped.Repository = inputs.Repository;
    for (const wire::Run& run : inputs.SubagentRuns)
      if (g.runs.contains(run.id.str())) scoped.SubagentRuns.push_back(run);
    if (page) g.entry.state = page(row.agent, mine, scoped).state;
    // Moved only after the page call, the last use of the group. The entries come out in
    // repository key order, as the map is sorted.
    out.push_back(std::move(g.entry));
  }
  return out;
}

}  // namespace kesh::places
