/*
 * Makes session, run and attempt rows whose times are offsets from one fixed instant, so nothing
 * here reads the system clock. A zero Time marks a session or run that has not ended, while an
 * attempt uses an empty optional. Index then joins the rows into a leaseRuns, grouping attempts by
 * task before it fills the claims.
 */
#pragma once
// Builders of sessions, runs and attempts for the lease-runs tests.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "topics/work/lease_runs.h"

namespace kesh::topics::work::testing {

inline const Time kT0 = FromUnix(1'700'000'000);  // 2023-11-14T22:13:20Z
// Minutes after kT0.
inline Time At(int minutes) { return kT0 + std::chrono::minutes(minutes); }

inline wire::Session Ses(std::string id, std::string state, Time ended = Time{}) {
  wire::Session s;
  s.id = std::move(id);
  s.status.state = std::move(state);
  // Set even when ended is given, so a test that needs a dead process must clear it on the result.
  s.status.evidence.pid_alive = true;
  s.started_at = kT0;
  s.ended_at = ended;
  return s;
}

inline wire::Run Root(std::string id, std::string agent, std::string branch = "",
                      Time ended = Time{}) {
  wire::Run r;
  r.id = std::move(id);
  r.agent = std::move(agent);
  r.started_at = kT0;
  r.ended_at = ended;
  r.live = IsZero(ended);
  // A live root keeps the default state, unlike Child, which writes "running".
  if (!IsZero(ended)) r.state = "done";
  if (!branch.empty()) r.observed = wire::Observed{.branch = std::move(branch)};
  return r;
}

inline wire::Run Child(std::string id, std::string parent, std::string agent, Time started,
                       Time ended = Time{}, bool live = true) {
  wire::Run r;
  r.id = std::move(id);
  r.lineage.Edit().parent = std::move(parent);
  r.agent = std::move(agent);
  r.started_at = started;
  r.ended_at = ended;
  // An end time overrides live. Passing live = false without one gives a run that is not live yet
  // still has state "running".
  r.live = live && IsZero(ended);
  r.state = IsZero(ended) ? "running" : "done";
  return r;
}

inline kesh::work::Attempt Try(std::string task, int64_t n, std::string session, std::string agent,
                         Time start, std::optional<Time> end = std::nullopt) {
  kesh::work::Attempt a;
  a.TaskID = std::move(task);
  a.N = n;
  a.Session = std::move(session);
  a.Agent = std::move(agent);
  a.StartedAt = start;
  a.EndedAt = end;
  return a;
}

// An index over the rows and sessions at kT0 + 1 hour, claims filled from
// the attempts (one task row per task id).
inline leaseRuns Index(std::vector<wire::Run> rows, const std::vector<wire::Session>& sessions,
                       const std::vector<kesh::work::Attempt>& attempts = {}, bool unread = false) {
  wire::Sessions ses;
  ses.sessions = sessions;
  leaseRuns lr = leaseRunsOf(RunIndex::Of(std::move(rows)), &ses, engine::ownerClock{At(60)});
  std::vector<kesh::work::TaskRow> taskRows;
  for (const auto& a : attempts) {
    // Attempts for tasks A, B, A give two rows, A holding two attempts in the order given.
    auto it = std::find_if(taskRows.begin(), taskRows.end(),
                           [&](const kesh::work::TaskRow& r) { return r.ID == a.TaskID; });
    if (it == taskRows.end()) {
      taskRows.push_back(kesh::work::TaskRow{.ID = a.TaskID});
      // push_back may reallocate and invalidate it, so it is taken again from the new end.
      it = taskRows.end() - 1;
    }
    it->Attempts.push_back(a);
  }
  std::vector<const kesh::work::TaskRow*> ptrs;
  // Pointers are taken only once taskRows has stopped growing, since a later push_back could leave
  // them dangling.
  for (const auto& r : taskRows) ptrs.push_back(&r);
  lr.claims->fill(ptrs, {}, unread);
  // The same instant as the ownerClock above, 23:13:20Z, so both agree on elapsed time.
  lr.now = At(60);
  lr.loc = TimeZone::UTC();
  return lr;
}

}  // namespace kesh::topics::work::testing
