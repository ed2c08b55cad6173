/*
 * Builds the lookups that tell which sessions and runs may still be working, which branches and
 * parents they belong to, and which tasks each session claimed over time. A RunIndex is made from
 * the run rows first; leaseRunsOf then grades the sessions against it, and leaseRunsOver reuses
 * that result while its inputs and the clock allow. Claims are filled in afterwards through
 * claimRead, and until then the claim queries find nothing and unread() is true. The indexes hold
 * pointers into the run rows, so the rows must stay alive and unchanged as long as an index is in
 * use.
 */
#include "topics/work/lease_runs.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include "base/strings.h"
#include "planview/waiting.h"

namespace kesh::topics::work {
namespace {

// The names branchName turns into an empty string. Whole names are compared without regard to
// case, so "HEAD" matches and "main-2" does not.
constexpr std::array<std::string_view, 5> kDefaultBranches = {"head", "main", "trunk", "master",
                                                              "develop"};

std::optional<kesh::work::WorkingETA> workingETA(const SharedBox<wire::RunETA>& e) {
  if (!e) return std::nullopt;
  return kesh::work::WorkingETA{.state = e->state,
                          .at = e->at,
                          .stated_at = e->stated_at,
                          .first = e->first,
                          .by = e->by,
                          .for_ = e->for_,
                          .line = e->line,
                          .word = e->word,
                          .first_word = e->first_word};
}

// Line, parts, ETA and position of a run that may be working.
void fillLive(kesh::work::WorkingRun& w, const wire::Run& r) {
  RunLine l = runLine(r);
  w.Line = std::move(l.line);
  w.PartsDone = l.partsDone;
  w.PartsTotal = l.partsTotal;
  w.ETA = workingETA(r.eta);
  w.Part = planview::runPosition(r);
}

// The working run of a session that may be working, from its row.
kesh::work::WorkingRun sessionWorking(std::string_view session, const leaseSession& held) {
  kesh::work::WorkingRun w;
  w.Session = std::string(session);
  w.NeedsLook = held.needsLook;
  // A session can be held with no run known for it; the result then carries only its id and the
  // needs-look mark.
  if (const wire::Run* r = held.run) {
    fillLive(w, *r);
    w.ID = r->id;
    w.Agent = r->agent;
    w.Started = r->started_at;
  }
  return w;
}

}  // namespace

// Ids are packed end to end in one text, and an entry keeps an offset and a length, since a view
// would dangle when the text grows. "ab" then "cde" gives (0, 2) and (2, 3). Find works only after
// Seal.
void leaseSessions::Put(std::string_view id, leaseSession held) {
  entries_.push_back(entry{.at = static_cast<uint32_t>(text_.size()),
                           .len = static_cast<uint32_t>(id.size()),
                           .order = static_cast<uint32_t>(entries_.size()),
                           .held = held});
  text_.append(id);
}

// Sorts by id and, within equal ids, puts the latest Put first, so that unique keeps it. The text
// of dropped entries stays, because the offsets of the others count on it.
void leaseSessions::Seal() {
  std::sort(entries_.begin(), entries_.end(), [this](const entry& a, const entry& b) {
    const std::string_view x = idOf(a), y = idOf(b);
    return x != y ? x < y : a.order > b.order;
  });
  // The first of each id is its last Put.
  auto end = std::unique(entries_.begin(), entries_.end(),
                         [this](const entry& a, const entry& b) { return idOf(a) == idOf(b); });
  entries_.erase(end, entries_.end());
  entries_.shrink_to_fit();
  text_.shrink_to_fit();
}

// A binary search, so it needs the order Seal makes. The pointer leads into the entries and
// doesn't survive a later Put.
const leaseSession* leaseSessions::Find(std::string_view id) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [this](const entry& e, std::string_view k) { return idOf(e) < k; });
  return it != entries_.end() && idOf(*it) == id ? &it->held : nullptr;
}

// Nothing comes back both when no sessions were indexed and when this one was graded below
// needs-look, since leaseRunsOf puts only the higher grades in.
std::optional<kesh::work::WorkingRun> leaseRuns::sessionRun(std::string_view session) const {
  if (!bySession) return std::nullopt;
  const leaseSession* held = bySession->Find(session);
  if (held == nullptr) return std::nullopt;
  return sessionWorking(session, *held);
}

// Makes default branches look like no branch at all, so that sessions sharing "main" aren't tied
// together by it. " Main " gives an empty string, while "feat/X" keeps its case.
std::string branchName(std::string_view branch) {
  std::string_view b = TrimSpace(branch);
  for (std::string_view d : kDefaultBranches) {
    if (EqualFold(b, d)) return "";
  }
  return std::string(b);
}

namespace {

// The child runs that may be working (live) or have ended with an end time,
// by parent session, in row order.
std::shared_ptr<leaseRuns::RunsBy> childRunsOf(const std::vector<wire::Run>& rows) {
  auto children = std::make_shared<leaseRuns::RunsBy>();
  // Parents looked up by hash: the tree's lookups dominated large builds.
  std::unordered_map<std::string_view, leaseRuns::RunList*> kids;
  for (const auto& r : rows) {
    if (r.lineage->parent.empty()) continue;
    kesh::work::WorkingRun w{.Session = r.lineage->parent, .ID = r.id.str(), .Agent = r.agent, .Started = r.started_at};
    if (!IsZero(r.ended_at) || r.state == "done") {
      // A run marked done without an end time is left out: it is neither live nor placeable in
      // time.
      if (IsZero(r.ended_at)) continue;
      // The counts are read straight from the plan, as runLine gives them only for live runs.
      if (r.plan) {
        w.PartsDone = r.plan->done;
        w.PartsTotal = r.plan->total;
      }
      w.EndedAt = r.ended_at;
    } else {
      if (!r.live) continue;
      fillLive(w, r);
    }
    // A reference to the slot, so filling it here means the ordered map is searched once per
    // parent.
    leaseRuns::RunList*& list = kids[r.lineage->parent];
    if (list == nullptr) list = &(*children)[r.lineage->parent];
    list->push_back(std::move(w));
  }
  return children;
}

// The rows must be in place first, because byID points into them.
void indexRows(RunIndex& idx) {
  idx.byID.reserve(idx.rows->size());
  for (const auto& r : *idx.rows) idx.byID.push_back(&r);
  // Stable: find gives the first of equal ids, as the map it replaces kept.
  std::stable_sort(idx.byID.begin(), idx.byID.end(),
                   [](const wire::Run* a, const wire::Run* b) { return a->id < b->id; });
  idx.children = childRunsOf(*idx.rows);
}

}  // namespace

std::shared_ptr<const RunIndex> RunIndex::Of(std::shared_ptr<const wire::Runs> runs) {
  // The empty index has no rows and no children; find on it gives null.
  if (!runs) return std::make_shared<const RunIndex>();
  auto idx = std::make_shared<RunIndex>();
  if (runs->tree) {
    idx->rows = runs->tree;
  } else {
    // The raw pointer is taken before runs is moved from. The new pointer shares ownership of the
    // whole Runs while pointing at its vector, so the rows live on without a copy.
    const wire::Runs* raw = runs.get();
    idx->rows = std::shared_ptr<const std::vector<wire::Run>>(std::move(runs), &raw->runs);
  }
  indexRows(*idx);
  return idx;
}

// Reuses the earlier index when the rows are the very same object, which saves the sort and the
// grouping of children. This holds only while published rows are never changed in place.
std::shared_ptr<const RunIndex> RunIndex::Of(std::shared_ptr<const wire::Runs> runs,
                                             std::shared_ptr<const RunIndex> before) {
  // before holds its rows, so an equal address is the same live rows.
  if (runs && before && before->rows && before->rows.get() == (runs->tree ? runs->tree.get() : &runs->runs)) {
    return before;
  }
  return Of(std::move(runs));
}

std::shared_ptr<const RunIndex> RunIndex::Of(std::vector<wire::Run> rows) {
  auto idx = std::make_shared<RunIndex>();
  idx->rows = std::make_shared<const std::vector<wire::Run>>(std::move(rows));
  indexRows(*idx);
  return idx;
}

// The lower bound lands on the first of equal ids, which is the earliest row.
const wire::Run* RunIndex::find(std::string_view id) const {
  auto it = std::lower_bound(byID.begin(), byID.end(), id,
                             [](const wire::Run* r, std::string_view k) { return r->id < k; });
  return it != byID.end() && (*it)->id == id ? *it : nullptr;
}

// The step text is always given, but the counts only for a live run with a usable, unfinished
// plan.
RunLine runLine(const wire::Run& r) {
  RunLine out;
  out.line = std::string(TrimSpace(r.step));
  if (r.live && r.plan && !r.plan->final && r.plan->why.empty()) {
    out.partsDone = r.plan->done;
    out.partsTotal = r.plan->total;
  }
  return out;
}

// Grades each session by the clock and files it by id and by branch. Without sessions the result
// has no maps at all, so sessionRun finds nothing and unread() is true.
leaseRuns leaseRunsOf(std::shared_ptr<const RunIndex> runs, const wire::Sessions* sessions,
                      const engine::ownerClock& clock) {
  leaseRuns lr;
  if (sessions == nullptr) return lr;
  lr.bySession = std::make_shared<leaseRuns::SessionsBy>();
  lr.byBranch = std::make_shared<leaseRuns::RunsBy>();
  lr.byTask = std::make_shared<leaseRuns::RunBy>();
  lr.helperHeld = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  lr.claims = std::make_shared<claimRead>();
  // An empty index stands in for a null one, so the lookups below need no null test.
  lr.runs = runs ? std::move(runs) : std::make_shared<const RunIndex>();
  for (const auto& s : sessions->sessions) {
    const engine::Owner grade = engine::ownerState(&s, clock);
    const wire::Run* r = lr.runs->find(s.id);
    const std::string branch = r && r->observed ? branchName(r->observed->branch) : "";
    // Relies on the order of the owner grades: whatever ranks at or above needs-look may still be
    // working.
    if (grade >= engine::ownerNeedsLook) {
      const leaseSession held{.run = r, .needsLook = grade == engine::ownerNeedsLook};
      if (!branch.empty()) (*lr.byBranch)[branch].push_back(sessionWorking(s.id, held));
      lr.bySession->Put(s.id, held);
    } else if (r && !branch.empty() && !IsZero(r->ended_at)) {
      (*lr.byBranch)[branch].push_back(kesh::work::WorkingRun{.Session = s.id.str(),
                                                        .ID = r->id.str(),
                                                        .Agent = r->agent,
                                                        .Started = r->started_at,
                                                        .EndedAt = r->ended_at});
    }
  }
  // Find depends on this, so it comes after the last Put.
  lr.bySession->Seal();
  // Made with the index, from its rows alone.
  lr.children = lr.runs->children ? lr.runs->children : std::make_shared<leaseRuns::RunsBy>();
  return lr;
}

namespace {

// The grades hold while the clock stays on one side of every session's
// offline mark, as sessionOffline tells it.
void recordLeaseReads(LeaseRunsKept& kept, const leaseRuns& lr, const std::shared_ptr<const wire::Sessions>& sessions,
                      const engine::ownerClock& clock) {
  kept.sessions_owner = sessions;
  kept.sessions = sessions.get();
  kept.runs_owner = lr.runs;
  kept.runs = lr.runs.get();
  kept.offlineAfter = clock.offlineAfter;
  kept.zero_now = IsZero(clock.now);
  kept.from = Time::min();
  kept.until = Time::max();
  kept.bySession = lr.bySession;
  kept.byBranch = lr.byBranch;
  // With no current time or no offline limit the marks mean nothing, so the span stays unbounded.
  if (kept.zero_now || clock.offlineAfter <= Duration{0}) return;
  for (const wire::Session& s : sessions->sessions) {
    // A session that has ended or has evidence about its process sets no mark.
    if (!IsZero(s.ended_at) || s.pid.has_value() || s.status.evidence.pid_alive.has_value()) continue;
    Time last = s.started_at;
    const auto& ev = s.status.evidence.last_event_at;
    if (ev.has_value() && !IsZero(*ev)) last = *ev;
    if (IsZero(last)) continue;
    // With a limit of 10 minutes at 12:00, last events at 11:45 and 11:55 give marks at 11:55 and
    // 12:05. The grades then hold from 11:55 up to, but not including, 12:05.
    const Time mark = last + clock.offlineAfter;
    if (mark <= clock.now) {
      kept.from = std::max(kept.from, mark);
    } else {
      kept.until = std::min(kept.until, mark);
    }
  }
}

// Equal addresses alone could mean a new object in reused memory; the owners not having expired
// shows it is still the same one. A blank kept has no bySession and never matches.
bool leaseReadsAsBefore(const LeaseRunsKept& kept, const RunIndex* runs, const wire::Sessions* sessions,
                        const engine::ownerClock& clock) {
  return kept.bySession && sessions != nullptr && runs != nullptr && kept.sessions == sessions &&
         !kept.sessions_owner.expired() && kept.runs == runs && !kept.runs_owner.expired() &&
         kept.offlineAfter == clock.offlineAfter && kept.zero_now == IsZero(clock.now) && clock.now >= kept.from &&
         clock.now < kept.until;
}

}  // namespace

// Gives the same maps as leaseRunsOf, but takes the session maps from kept when nothing they were
// read from has changed. Otherwise it builds them anew and records the new reads in kept.
leaseRuns leaseRunsOver(std::shared_ptr<const RunIndex> runs, const std::shared_ptr<const wire::Sessions>& sessions,
                        const engine::ownerClock& clock, LeaseRunsKept& kept) {
  if (!leaseReadsAsBefore(kept, runs.get(), sessions.get(), clock)) {
    leaseRuns lr = leaseRunsOf(std::move(runs), sessions.get(), clock);
    if (sessions) {
      recordLeaseReads(kept, lr, sessions, clock);
    } else {
      // With no sessions there is nothing to reuse, and stale entries must not match a later call.
      kept = LeaseRunsKept{};
    }
    return lr;
  }
  // The session maps are only read once made; the claims' are filled per build.
  leaseRuns lr;
  lr.bySession = kept.bySession;
  lr.byBranch = kept.byBranch;
  // Fresh for each call: sharing them would let one build's claims show up in another.
  lr.byTask = std::make_shared<leaseRuns::RunBy>();
  lr.helperHeld = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  lr.claims = std::make_shared<claimRead>();
  // Not null here, since leaseReadsAsBefore refuses a null index.
  lr.runs = std::move(runs);
  lr.children = lr.runs->children ? lr.runs->children : std::make_shared<leaseRuns::RunsBy>();
  return lr;
}

// The returned function refers to plans and hands out pointers into it, so the map must outlive
// both.
RunPlanState planPartsOf(const std::map<std::string, planview::runPlanState, std::less<>>& plans) {
  return [&plans](std::string_view id) -> const std::vector<observed::CommitParts>* {
    auto it = plans.find(id);
    return it != plans.end() ? &it->second.parts : nullptr;
  };
}

// Picks for each feature branch the commits of the run read most recently. The pointers from
// planState must stay good until the copy at the end.
std::shared_ptr<const BranchCommits> branchCommitsLocked(const std::vector<wire::Run>& tree,
                                                         const RunPlanState& planState) {
  struct Pick {
    Time readAt;
    const std::vector<observed::CommitParts>* parts;
  };
  std::map<std::string, Pick, std::less<>> picked;
  for (const auto& r : tree) {
    if (!r.observed) continue;
    std::string branch = branchName(r.observed->branch);
    if (branch.empty()) continue;
    const std::vector<observed::CommitParts>* parts = planState ? planState(r.id) : nullptr;
    // Tested before the times are compared, so a newer reading without commits doesn't push out an
    // older one that has some.
    if (parts == nullptr || parts->empty()) continue;
    auto it = picked.find(branch);
    if (it == picked.end()) {
      picked.emplace(std::move(branch), Pick{r.observed->read_at, parts});
    } else if (r.observed->read_at > it->second.readAt) {
      it->second = Pick{r.observed->read_at, parts};
    }
  }
  // Null rather than an empty map; branchCommitInside and keptCommitTicks both test for it.
  if (picked.empty()) return nullptr;
  auto out = std::make_shared<BranchCommits>();
  for (auto& [branch, p] : picked) out->emplace(branch, *p.parts);
  return out;
}

// ---- Claims ----

std::vector<const kesh::work::TaskRow*> taskRowsOf(const kesh::work::WorkTopic& topic) {
  std::vector<const kesh::work::TaskRow*> rows;
  for (const auto& a : topic.Agents) {
    for (const auto& t : a.Tasks) rows.push_back(&t);
  }
  return rows;
}

// Orders claims by start, with equal starts left in the order they came. claimedAt and nextClaim
// depend on this order.
void sortClaims(std::vector<kesh::work::SessionClaim>& claims) {
  const auto byStart = [](const kesh::work::SessionClaim& a, const kesh::work::SessionClaim& b) { return a.Start < b.Start; };
  // Lists are short: a stable insertion sort takes no buffer.
  if (claims.size() > 16) {
    std::stable_sort(claims.begin(), claims.end(), byStart);
    return;
  }
  for (size_t i = 1; i < claims.size(); i++) {
    // Starts of 9, 11, 10 stop only at the last: 10 is lifted out, 11 moves up one place, and 10
    // goes in after 9. The strict comparison never moves a claim past one with an equal start.
    if (!byStart(claims[i], claims[i - 1])) continue;
    kesh::work::SessionClaim held = std::move(claims[i]);
    size_t j = i;
    for (; j > 0 && byStart(held, claims[j - 1]); j--) claims[j] = std::move(claims[j - 1]);
    claims[j] = std::move(held);
  }
}

// Groups the attempts of all rows into one sorted claim list per session. Attempts without a
// session or a start are left out.
ClaimsBySession sessionClaims(const std::vector<const kesh::work::TaskRow*>& rows) {
  // Sessions numbered through a hash and each list sized before it is
  // filled, the sessions put in order once: a tree lookup, or a growing
  // list, per attempt dominated large boards.
  std::unordered_map<std::string_view, uint32_t> number;
  // Views into the rows' own strings, so the rows must stay put until the names are copied at the
  // end.
  std::vector<std::string_view> names;
  std::vector<uint32_t> counts;
  // The attempts are read once, into a flat list with their session's
  // number; the rows are large and a second walk missed the cache.
  std::vector<std::pair<uint32_t, kesh::work::SessionClaim>> flat;
  size_t attempts = 0;
  for (const kesh::work::TaskRow* row : rows) attempts += row->Attempts.size();
  flat.reserve(attempts);
  for (const kesh::work::TaskRow* row : rows) {
    for (const auto& a : row->Attempts) {
      if (a.Session.empty() || IsZero(a.StartedAt)) continue;
      auto [it, added] = number.try_emplace(a.Session, static_cast<uint32_t>(names.size()));
      if (added) {
        names.push_back(a.Session);
        counts.push_back(0);
      }
      counts[it->second]++;
      // These references are good only until the next emplace_back.
      auto& [g, c] = flat.emplace_back();
      g = it->second;
      // The attempt's own task id wins; the row's id is used only when the attempt has none.
      c.Task = a.TaskID.empty() ? row->ID : a.TaskID;
      c.Start = a.StartedAt;
      // A zero end is left unset, so the claim reads as still open.
      if (a.EndedAt && !IsZero(*a.EndedAt)) c.End = a.EndedAt;
    }
  }
  std::vector<std::vector<kesh::work::SessionClaim>> lists(names.size());
  for (size_t g = 0; g < names.size(); g++) lists[g].reserve(counts[g]);
  for (auto& [g, c] : flat) lists[g].push_back(std::move(c));
  std::vector<std::pair<std::string_view, uint32_t>> byName;
  byName.reserve(names.size());
  for (uint32_t g = 0; g < names.size(); g++) byName.emplace_back(names[g], g);
  std::sort(byName.begin(), byName.end());
  ClaimsBySession out;
  for (const auto& [name, g] : byName) {
    auto& list = lists[g];
    sortClaims(list);
    // Names come in ascending order, so the end is the right hint each time and no search is
    // needed.
    out.emplace_hint(out.end(), std::string(name), std::move(list));
  }
  return out;
}

// Starts from the claims seen in the rows, then lets the store's list replace a session's list
// whole, without merging. When the store is unread only the rows' claims remain, and unread()
// warns callers.
void claimRead::fill(const std::vector<const kesh::work::TaskRow*>& rows, const StoreClaims& store,
                     bool unread_flag) {
  ClaimsBySession built = sessionClaims(rows);
  unread = unread_flag;
  if (!unread) {
    for (const auto& [s, list] : store) {
      // Also creates an entry for a session that the store knows and the rows don't.
      auto& mine = built[s];
      mine = list;
      sortClaims(mine);
    }
  }
  bySession = std::move(built);
}

// Builds the links from tasks to plans and, only when the topic has helper tasks, the helper and
// blocker maps. Without helpers those two are not made here, while taskPlan exists even if it
// stays empty.
void claimRead::fillHelpers(const kesh::work::WorkTopic& topic) {
  taskPlan.emplace();
  const bool helpers = topic.HelperTasks && !topic.HelperTasks->empty();
  if (helpers) {
    helperTask.emplace();
    blockers.emplace();
    for (const auto& [id, task] : *topic.HelperTasks) {
      // Ids come in order, and mostly stay in order without the prefix.
      helperTask->insert_or_assign(helperTask->end(), std::string(TrimPrefix(id, "codex-child:")), task);
    }
  }
  // With once set, a blocker already listed for the task is not added again, so an open blocker
  // that repeats a plan dependency shows up once.
  auto addBlocker = [this](const std::string& task, const std::string& before, bool once) {
    auto& list = (*blockers)[task];
    if (once && std::find(list.begin(), list.end(), before) != list.end()) return;
    list.push_back(before);
  };
  std::map<std::string, std::string, std::less<>> byStepID;
  for (const auto& plan : topic.Plans) {
    // Step keys are looked up within their own plan, whereas byStepID gathers the steps of all
    // plans for the open blockers further down.
    std::map<std::string, std::string, std::less<>> byKey;
    for (const auto& sv : plan.Steps) {
      const std::string id = sv.StepTaskID();
      // A removed step gives its task no plan, but below it is still entered in both lookups, so
      // references to it can be resolved.
      if (!id.empty() && !sv.Step.RemovedAt) (*taskPlan)[id] = plan.Plan.ID;
      if (!sv.Step.TaskID.empty()) {
        byStepID[sv.ID] = id;
        byKey[sv.Step.Key] = id;
      }
    }
    if (!helpers) continue;
    // A second pass, because a step may come after one that is listed later in the plan.
    for (const auto& sv : plan.Steps) {
      if (sv.Step.TaskID.empty()) continue;
      const std::string id = sv.StepTaskID();
      for (const auto& k : sv.Step.After) {
        auto it = byKey.find(k);
        if (it != byKey.end() && !it->second.empty()) addBlocker(id, it->second, false);
      }
    }
  }
  if (!helpers) return;
  for (const auto& a : topic.Agents) {
    for (const auto& row : a.Tasks) {
      for (const auto& b : row.OpenBlockers) {
        auto it = byStepID.find(b);
        // A blocker that is a known step id is turned into that step's task id; anything else is
        // kept as it stands.
        addBlocker(row.ID, it != byStepID.end() && !it->second.empty() ? it->second : b, true);
      }
    }
  }
}

// Tells whether a claim overlaps the span from lo to hi. Spans that only touch don't overlap: a
// claim from 09:00 to 10:00 isn't held during 10:00 to 11:00. When lo is not before hi, the
// question is about the moment hi alone.
bool claimHeld(const kesh::work::SessionClaim& c, Time lo, Time hi) {
  const bool open = !c.End || IsZero(*c.End);
  if (lo < hi) return c.Start < hi && (open || *c.End > lo);
  return c.Start <= hi && (open || *c.End > hi);
}

// Claims that were never filled count as unread, the same as a read that was flagged so.
bool leaseRuns::unread() const { return !claims || !claims->bySession || claims->unread; }

// Null means either no claims for the session or none filled in yet; unread() tells the two apart.
const std::vector<kesh::work::SessionClaim>* leaseRuns::claimsOf(std::string_view session) const {
  if (!claims || !claims->bySession) return nullptr;
  auto it = claims->bySession->find(session);
  return it == claims->bySession->end() ? nullptr : &it->second;
}

// Goes through the whole list so the last match wins, which is the latest start as the list is
// sorted. A zero time means the session never claimed the task.
Time leaseRuns::claimedAt(std::string_view session, std::string_view task) const {
  Time at{};
  if (const auto* list = claimsOf(session)) {
    for (const auto& c : *list) {
      if (c.Task == task) at = c.Start;
    }
  }
  return at;
}

// The first start after t is the nearest one because the list is sorted. A claim starting exactly
// at t is not next.
Time leaseRuns::nextClaim(std::string_view session, Time t) const {
  if (const auto* list = claimsOf(session)) {
    for (const auto& c : *list) {
      if (c.Start > t) return c.Start;
    }
  }
  return Time{};
}

bool leaseRuns::heldOtherDuring(std::string_view session, std::string_view task, Time lo,
                                Time hi) const {
  if (const auto* list = claimsOf(session)) {
    for (const auto& c : *list) {
      if (c.Task != task && claimHeld(c, lo, hi)) return true;
    }
  }
  return false;
}

// An empty span makes claimHeld test one moment: a claim that starts at t is held, one that ends
// at t is not.
bool leaseRuns::heldOther(std::string_view session, std::string_view task, Time t) const {
  return heldOtherDuring(session, task, t, t);
}

// Null both without a shelf and without an entry for the session. The record belongs to the shelf,
// so the pointer is good only as long as the shelf keeps it.
const outputs::StepRecord* leaseRuns::step(std::string_view session) const {
  if (!steps) return nullptr;
  auto it = steps->find(session);
  return it == steps->end() ? nullptr : it->second.get();
}

}  // namespace kesh::topics::work
