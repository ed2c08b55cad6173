/*
 * Gathers the sessions named by exploration rounds, then passes once over the runs and keeps the
 * explorer's own that none of them names. A run still in its grace is not listed but can bring the
 * next change time forward.
 */
#include "topics/work/untied.h"

#include <algorithm>
#include <set>

#include "registry/bind.h"

namespace kesh::topics::work {

Untied untiedWrenfold(const registry::State& st, const std::vector<wire::Run>& runs,
                      const ExplorationRead* read, Time now) {
  Untied out;
  if (read == nullptr || !read->note.empty()) return out;
  std::set<std::string, std::less<>> round_sessions;
  for (const kesh::work::ExplorationView& v : read->views) {
    for (const kesh::work::ExplorationRound& r : v.Rounds) round_sessions.insert(r.Session);
  }
  for (const wire::Run& r : runs) {
    if (!r.lineage->parent.empty() || !IsZero(r.ended_at) || r.state == "done") continue;
    if (!registry::BoundToBuiltIn(st, r.agent_id, "wrenfold")) continue;
    if (round_sessions.contains(r.id.view())) continue;
    // Without a start there is no age to measure, so the run is neither listed nor awaited.
    if (IsZero(r.started_at)) continue;
    if (now - r.started_at <= kUntiedGrace) {
      // The grace includes its last instant: a run started at 10:00:00 still waits at 10:02:00 and
      // counts one tick later.
      const Time at = r.started_at + kUntiedGrace + Duration{1};
      if (at > now && (IsZero(out.next) || at < out.next)) out.next = at;
      continue;
    }
    wire::UntiedSession u;
    u.session = r.id;
    u.started_at = r.started_at;
    for (const wire::RowRepository& repo : r.repositories) {
      if (repo.relation == "started_in") {
        u.repository = repo.id;
        break;
      }
    }
    if (u.repository.empty() && !r.repositories.empty()) u.repository = r.repositories.front().id;
    out.sessions.push_back(std::move(u));
  }
  std::stable_sort(out.sessions.begin(), out.sessions.end(),
                   [](const wire::UntiedSession& a, const wire::UntiedSession& b) {
                     // Equal starts fall back to the session id, so the order does not depend on
                     // that of the runs.
                     if (a.started_at != b.started_at) return a.started_at < b.started_at;
                     return a.session < b.session;
                   });
  out.decided = true;
  return out;
}

}  // namespace kesh::topics::work
