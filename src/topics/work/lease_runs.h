#pragma once
// The runs that can be working on tasks, joined with the sessions' claims
// on tasks: one index per snapshot build, read by the working-run choice,
// the kept progress of finished claims and the task-detail request.
//
// A leaseRuns is passed by value; its maps are shared by every copy. The
// build fills them under the engine's lock; once published (as a pointer to
// const) they are only read, from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time.h"
#include "base/zone.h"
#include "engine/owner_grade.h"
#include "observed/git.h"
#include "outputs/state/shelves.h"
#include "planview/run_plan.h"
#include "registry/model.h"
#include "wire/topics_runs.h"
#include "wire/topics_sessions.h"
#include "wire/topics_work.h"
#include "work/board/snapshot.h"
#include "work/core/standing.h"

namespace kesh::topics::work {

// The outputs store's records, not the topic family of the same name.
namespace outputs = ::kesh::outputs;

// Every row of one build's runs topic by run id; the rows are kept alive
// with the index.
struct RunIndex {
  std::shared_ptr<const std::vector<wire::Run>> rows;
  // Into rows, by id (of equal ids the first row first): a pointer a row,
  // where a hash node weighed six times as much.
  std::vector<const wire::Run*> byID;
  // leaseRunsOf's child runs by parent session: they follow from the rows
  // alone, so they are made once per index and shared by every build that
  // reuses it; never written after. Null for the empty index.
  std::shared_ptr<std::map<std::string, std::vector<kesh::work::WorkingRun>, std::less<>>> children;

  // The topic's tree when it has one, else its flat list; null gives an
  // empty index.
  static std::shared_ptr<const RunIndex> Of(std::shared_ptr<const wire::Runs> runs);
  // Of(runs), or before itself when it indexes the very rows of runs (the
  // runs list shares an unchanged build's topic).
  static std::shared_ptr<const RunIndex> Of(std::shared_ptr<const wire::Runs> runs,
                                            std::shared_ptr<const RunIndex> before);
  static std::shared_ptr<const RunIndex> Of(std::vector<wire::Run> rows);
  const wire::Run* find(std::string_view id) const;
};

// Branch name to the commits seen on it.
using BranchCommits = std::map<std::string, std::vector<observed::CommitParts>, std::less<>>;
using ClaimsBySession = std::map<std::string, std::vector<kesh::work::SessionClaim>, std::less<>>;
// The work store's claims by session, as its read gives them.
using StoreClaims = std::map<std::string, std::vector<kesh::work::SessionClaim>>;
using StepsShelf = outputs::Table<outputs::Ref<outputs::StepRecord>>;
// Part key to the times at which it was ticked by a commit.
using CommitTicks = std::map<std::string, std::vector<Time>, std::less<>>;

// The branch as indexed: trimmed; empty for a default name ("head",
// "main", "trunk", "master", "develop" in any case).
std::string branchName(std::string_view branch);

// The sessions' claims on tasks and the helper facts of the work topic.
struct claimRead {
  std::optional<ClaimsBySession> bySession;  // unset until filled
  bool unread = false;
  std::optional<std::map<std::string, std::string, std::less<>>>
      helperTask;  // helper thread id to task
  std::optional<std::map<std::string, std::vector<std::string>, std::less<>>> blockers;
  std::optional<std::map<std::string, std::string, std::less<>>> taskPlan;  // task to plan id

  // rows: every task row of the work topic, in order; store: the store's
  // claims by session, which replace the row-built lists unless unread.
  void fill(const std::vector<const kesh::work::TaskRow*>& rows, const StoreClaims& store,
            bool unread_flag);
  void fillHelpers(const kesh::work::WorkTopic& topic);
};

// Every task row of the topic, agent by agent.
std::vector<const kesh::work::TaskRow*> taskRowsOf(const kesh::work::WorkTopic& topic);
// One claim per attempt with a session and a start, each list by start.
ClaimsBySession sessionClaims(const std::vector<const kesh::work::TaskRow*>& rows);
// By start, stable.
void sortClaims(std::vector<kesh::work::SessionClaim>& claims);
// A span (lo before hi) is overlapped; an instant (hi) is covered. A zero
// end counts as open.
bool claimHeld(const kesh::work::SessionClaim& c, Time lo, Time hi);

// The tasks a helper run holds.
struct heldTasks {
  std::vector<std::string> tasks;
  std::string plan;  // of the first task
  friend bool operator==(const heldTasks&, const heldTasks&) = default;
};

struct helperIndex {
  std::map<std::string, heldTasks, std::less<>> byRun;
  std::optional<std::map<std::string, std::string, std::less<>>> helperTask;
  std::optional<std::map<std::string, std::string, std::less<>>> taskPlan;
  std::shared_ptr<const RunIndex> runs;

  heldTasks of(std::string_view run_id) const;
};

// Outcomes of helperFor.
enum helperOutcome : int {
  helperUndecided = 0,
  helperFound = 1,
  helperAmbiguous = 2,
  helperUntied = 3
};

// A session that may be working, as one build found it: its row of the
// runs (null for none; a row of the index the leaseRuns holds) and whether
// it stopped and needs the owner's look. Its working run is made from the
// row when asked for: a whole working run kept for every session weighed
// half a kilobyte each in a flood of new sessions.
struct leaseSession {
  const wire::Run* run = nullptr;
  bool needsLook = false;
};

// The sessions that may be working, by id: filled once by Put, then Sealed
// and only read. The ids sit in one buffer and the entries in one sorted
// vector, where a map of copied ids paid a node and a heap key a session in
// a flood of new sessions. It cannot view the sessions topic's ids, as it
// outlives the topic it was made of.
class leaseSessions {
 public:
  // Before Seal; a later Put of an id takes the place of an earlier one.
  void Put(std::string_view id, leaseSession held);
  // Sorts what was Put; after it, Find and the rest read it.
  void Seal();

  const leaseSession* Find(std::string_view id) const;
  bool contains(std::string_view id) const { return Find(id) != nullptr; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Calls fn(id, held) for each session in id order.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (const entry& e : entries_) fn(idOf(e), e.held);
  }

 private:
  struct entry {
    uint32_t at = 0;   // into text_
    uint32_t len = 0;
    uint32_t order = 0;  // of Put, so that the last Put of an id wins
    leaseSession held;
  };
  std::string_view idOf(const entry& e) const { return std::string_view(text_).substr(e.at, e.len); }

  std::string text_;
  std::vector<entry> entries_;
};

struct leaseRuns {
  using RunList = std::vector<kesh::work::WorkingRun>;
  using RunsBy = std::map<std::string, RunList, std::less<>>;
  using RunBy = std::map<std::string, kesh::work::WorkingRun, std::less<>>;
  using SessionsBy = leaseSessions;

  std::shared_ptr<SessionsBy> bySession;
  std::shared_ptr<RunsBy> children;  // by parent session
  std::shared_ptr<RunsBy> byBranch;
  std::shared_ptr<RunBy> byTask;
  std::shared_ptr<std::map<std::string, std::string, std::less<>>> helperHeld;  // task to run id
  std::shared_ptr<claimRead> claims;
  StepsShelf steps;  // absent: no steps shelf
  std::shared_ptr<const RunIndex> runs;
  std::shared_ptr<const BranchCommits> commits;
  std::shared_ptr<const registry::State> reg;
  Time now{};
  TimeZone loc;

  const wire::Run* run(std::string_view id) const { return runs ? runs->find(id) : nullptr; }
  // The working run of a session that may be working; none for another.
  std::optional<kesh::work::WorkingRun> sessionRun(std::string_view session) const;
  const outputs::StepRecord* step(std::string_view session) const;

  // ---- Claims ----
  bool unread() const;
  // Null when there are none.
  const std::vector<kesh::work::SessionClaim>* claimsOf(std::string_view session) const;
  // The start of the session's last claim of the task; zero for none.
  Time claimedAt(std::string_view session, std::string_view task) const;
  // The start of the first claim that started strictly after t; zero for none.
  Time nextClaim(std::string_view session, Time t) const;
  bool heldOtherDuring(std::string_view session, std::string_view task, Time lo, Time hi) const;
  bool heldOther(std::string_view session, std::string_view task, Time t) const;

  // ---- The working run ----
  std::string sessionAgent(std::string_view session) const;
  bool helperClaim(const kesh::work::Attempt& a) const;
  bool claimedByHelper(const kesh::work::Attempt& a) const;
  kesh::work::WorkingRun helperRun(std::string_view session, std::string_view agent,
                             std::string_view task, Time opened) const;
  std::pair<std::optional<kesh::work::WorkingRun>, int> helperFor(std::string_view task,
                                                            const RunList& live) const;
  std::optional<kesh::work::WorkingRun> forHandoff(std::string_view task,
                                             const std::vector<kesh::work::Attempt>& attempts) const;
  std::string threadOf(std::string_view run_id) const;
  helperIndex helperHolds() const;

  // ---- Kept progress ----
  std::optional<kesh::work::SaidProgress> keptProgress(std::string_view task,
                                                 const std::vector<kesh::work::Attempt>& attempts) const;
  std::optional<wire::RunPlan> joinedPlan(std::string_view session,
                                          const outputs::StepRecord* rec) const;
  std::optional<CommitTicks> keptCommitTicks(const kesh::work::Attempt& a) const;

  // ---- What the claiming session last said (standing.cpp) ----
  // The statement of the latest attempt's session, made inside its claim.
  std::optional<wire::Said> rowSaid(const std::vector<kesh::work::Attempt>& attempts) const;
  // rowSaid, with the kept progress of a "ready" or "waiting_for_human"
  // task.
  std::optional<wire::Said> said(std::string_view task, std::string_view state,
                                 const std::vector<kesh::work::Attempt>& attempts) const;
};

// The index of one build: empty maps, an empty claims record and the runs;
// without a sessions topic an empty value where every lookup finds nothing.
leaseRuns leaseRunsOf(std::shared_ptr<const RunIndex> runs, const wire::Sessions* sessions,
                      const engine::ownerClock& clock);

// What the session maps of the lease runs were made of: the sessions topic
// and the run index (each the same published record while still held), the
// offline setting, and the span of clock within which no session crosses
// its offline mark.
struct LeaseRunsKept {
  std::weak_ptr<const wire::Sessions> sessions_owner;
  const wire::Sessions* sessions = nullptr;
  std::weak_ptr<const RunIndex> runs_owner;
  const RunIndex* runs = nullptr;
  Duration offlineAfter{0};
  bool zero_now = false;
  Time from = Time::min();   // the span's first instant
  Time until = Time::max();  // the first instant past it
  std::shared_ptr<leaseRuns::SessionsBy> bySession;
  std::shared_ptr<leaseRuns::RunsBy> byBranch;
};

// As leaseRunsOf, but sharing the session maps kept when they were made of
// the same reads; kept then holds this build's.
leaseRuns leaseRunsOver(std::shared_ptr<const RunIndex> runs, const std::shared_ptr<const wire::Sessions>& sessions,
                        const engine::ownerClock& clock, LeaseRunsKept& kept);

struct RunLine {
  std::string line;
  int64_t partsDone = 0;
  int64_t partsTotal = 0;
};
RunLine runLine(const wire::Run& r);

// The kept plan state of a run: its commit parts, null for none.
using RunPlanState =
    std::function<const std::vector<observed::CommitParts>*(std::string_view run_id)>;
// The commit parts the run plan states keep (run id → state); the states
// must outlive the function and be read under their owner's lock.
RunPlanState planPartsOf(const std::map<std::string, planview::runPlanState, std::less<>>& plans);
// Branch to the commit parts of the run observed there last; null when no
// branch qualifies.
std::shared_ptr<const BranchCommits> branchCommitsLocked(const std::vector<wire::Run>& tree,
                                                         const RunPlanState& planState);

// The task's working run: the helper that made an open claim, the lease's
// own run, or for a "ready" task the run that took its hand-off up.
std::optional<kesh::work::WorkingRun> rowWorking(std::string_view task, std::string_view state,
                                           std::string_view lease,
                                           const std::vector<kesh::work::Attempt>& attempts,
                                           const leaseRuns& lr);
bool helperIs(std::string_view type, std::string_view agent);
std::string threadOfRun(const RunIndex* runs, std::string_view run_id);
int compareTaskIDs(std::string_view a, std::string_view b);
// The attempt with the highest number, the first among equals; null for none.
const kesh::work::Attempt* latestAttempt(const std::vector<kesh::work::Attempt>& attempts);

// Whether a tick at t falls in a claim window.
using WindowTest = std::function<bool(Time)>;
std::optional<kesh::work::SaidProgress> checklistProgress(const std::optional<wire::RunPlan>& plan,
                                                    const outputs::StepRecord* rec,
                                                    const std::optional<CommitTicks>& ticks,
                                                    const WindowTest& in, const WindowTest& ticked);
// A share rounded to hundredths (half away from zero), capped at 1; 0 for
// none.
double roundShare(double share);
// Whether the runs' change could move the kept progress of the topic.
bool keptRunMoved(const wire::Runs* old_view, const wire::Runs* new_view, const leaseRuns& lr,
                  const wire::Work* work);
bool keptMoveCounts(const wire::Run* old_run, const wire::Run& new_run, Time end,
                    const BranchCommits* commits);

}  // namespace kesh::topics::work
