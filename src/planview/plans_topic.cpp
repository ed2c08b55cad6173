/*
 * Turns stored plan views into wire rows and, for each scope with enough of them, a fold that
 * names the rows kept in sight and words the rest. plansBuild first picks the board's standings
 * the plans need, lays them over each view, builds the rows and passes them to planFolds, which
 * sorts them into scopes and runs planFold on each. Views, rows and change times share one index,
 * so one row must be pushed per view, in view order. The bool handed back up means a fold's
 * wording depends on today's date; plansClock turns it into a time.
 */
#include "planview/plans_topic.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "work/plans/plan_words.h"

namespace kesh::planview {

namespace {

// Must stay above kRecent: planFold steps kRecent entries into a list it has checked against this
// bound alone.
constexpr size_t kFoldAt = 6;
constexpr size_t kRecent = 5;

const TimeZone& topicZoneOr(const TimeZone* zone) {
  static const TimeZone utc = TimeZone::UTC();
  return zone != nullptr ? *zone : utc;
}

void topicLater(Time& out, const std::optional<Time>& t) {
  if (t && *t > out) out = *t;
}

// Whether any step ApplyStandings would look up has a standing.
bool anyStanding(const work::PlanView& v, const std::map<std::string, wire::Standing, std::less<>>& standings) {
  if (standings.empty()) return false;
  for (const work::StepView& s : v.Steps) {
    // The same test as the one that gathers names in plansBuild; change both together, or a view
    // could be laid without its standings.
    if (s.Step.Kind != "task" || s.Step.RemovedAt || !s.Task) continue;
    if (standings.contains(s.StepTaskIDView())) return true;
  }
  return false;
}

}  // namespace

Time planChangedAt(const work::PlanView& v) {
  Time out = v.Plan.UpdatedAt;
  topicLater(out, v.Plan.StartedAt);
  topicLater(out, v.Plan.StoppedAt);
  topicLater(out, v.AmendedAt);
  for (const work::StepView& s : v.Steps) {
    // A removed step is skipped along with its task, so the plan's time can go back: with a plan
    // of 1 March and a task of 4 March, removing the step gives 1 March again.
    if (s.Step.RemovedAt) continue;
    topicLater(out, s.Step.UpdatedAt);
    topicLater(out, s.ReadySince);
    topicLater(out, s.EndedAt);
    topicLater(out, s.FailedAt);
    if (s.Task) topicLater(out, s.Task->UpdatedAt);
  }
  return out;
}

std::vector<std::vector<size_t>> placeMembers(const std::vector<planScope>& places,
                                              const std::function<std::string(size_t)>& repositoryOf, size_t n) {
  // One list per place, empty ones included, since planFolds indexes the result by scope.
  std::vector<std::vector<size_t>> out(places.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string repo = repositoryOf(i);
    for (size_t s = 0; s < places.size(); ++s) {
      // A place without a predicate takes no rows, and a row joins every place that accepts it, so
      // it may be folded in one scope and shown in another.
      if (places[s].lands && places[s].lands(repo)) out[s].push_back(i);
    }
  }
  return out;
}

// Follows each row's chain of replacements and flips a flag per hop: an odd number of hops leaves
// the row out, an even number keeps it. With P-1 replaced by P-9, P-1 is out; once P-9 is itself
// replaced by P-8, P-9 is out and P-1, now two hops away, is back in.
std::vector<size_t> foldable(const std::vector<size_t>& indices, const std::vector<wire::PlanRow>& rows) {
  std::map<std::string, size_t, std::less<>> byID;
  for (size_t i : indices) byID.emplace(rows[i].id, i);
  // A chain without a loop has fewer hops than there are ids, so this bound cuts nothing short and
  // still ends a cycle of links.
  const size_t bound = byID.size() + 1;
  std::vector<size_t> out;
  for (size_t i : indices) {
    size_t cur = i;
    bool under = false;
    for (size_t steps = 0; steps < bound; ++steps) {
      const wire::PlanRow& r = rows[cur];
      if (!r.replaced_by || !r.never_started) break;
      auto it = byID.find(r.replaced_by->id);
      // A replacement outside these indices ends the chain, so a row whose replacement landed in
      // another scope stands by itself here.
      if (it == byID.end()) break;
      cur = it->second;
      under = !under;
    }
    if (!under) out.push_back(i);
  }
  return out;
}

std::pair<std::string, bool> plansMoreDetail(const std::vector<size_t>& folded, const std::vector<wire::PlanRow>& rows,
                                             const std::vector<Time>& changes, const TimeZone& zone, Time today) {
  std::optional<Time> newest;
  std::map<std::string, int64_t, std::less<>> states;
  for (size_t i : folded) {
    if (!newest || changes[i] > *newest) newest = changes[i];
    ++states[rows[i].state];
  }
  std::vector<std::string> parts;
  bool held = false;
  if (newest && *newest < today) {
    const Civil c = zone.CivilAt(*newest);
    // Naming the midnight after the newest change makes "before" true of all the folded plans: a
    // newest change on 3 March at 18:00 reads "changed before 4 Mar".
    parts.push_back("changed before " + planDay(zone.Midnight(c.year, c.month, c.day + 1), zone));
  } else if (newest) {
    // A change from today gets no date phrase yet. It will once today has moved past it, so the
    // words have to be built again then.
    held = true;
  }
  if (std::string line = wire::PlanStatesLine(states); !line.empty()) parts.push_back(std::move(line));
  std::string detail;
  for (const std::string& p : parts) detail += (detail.empty() ? "" : " · ") + p;
  return {detail, held};
}

planFoldResult planFold(const std::vector<size_t>& indices, const std::vector<wire::PlanRow>& rows,
                        const std::vector<Time>& changes,
                        const std::map<std::string, bool, std::less<>>& mirelWaits, const TimeZone& zone,
                        Time today) {
  planFoldResult out;
  // The threshold counts what is left after replaced rows drop out: six rows with one riding under
  // another make five, and no fold.
  const std::vector<size_t> rest = foldable(indices, rows);
  if (rest.size() < kFoldAt) return out;
  std::vector<size_t> byChange = rest;
  // Stable, so plans changed at the same moment keep their row order and the same ones count as
  // recent on each build.
  std::stable_sort(byChange.begin(), byChange.end(), [&](size_t a, size_t b) { return changes[a] > changes[b]; });
  const std::set<size_t> recent(byChange.begin(), byChange.begin() + kRecent);
  std::vector<size_t> folded;
  // Walks rest rather than byChange, which keeps the shown ids in row order. Beyond the recent
  // ones, a row stays if it waits on something, owes a merge or is flagged in mirelWaits.
  for (size_t i : rest) {
    const wire::PlanRow& r = rows[i];
    auto w = mirelWaits.find(r.id);
    const bool keep = recent.contains(i) || !r.waiting_on.empty() || !r.owed_merge.empty() ||
                      (w != mirelWaits.end() && w->second);
    if (keep) {
      out.shown.push_back(r.id);
    } else {
      folded.push_back(i);
    }
  }
  // Eight rows with five recent and the other three kept for a reason leave nothing to hide; the
  // result then equals that of a scope below the threshold.
  if (folded.empty()) {
    out.shown.clear();
    return out;
  }
  auto [detail, held] = plansMoreDetail(folded, rows, changes, zone, today);
  out.fold = wire::PlanFold{.count = static_cast<int64_t>(folded.size()),
                            .sentence = fmt::format("{} more of your plans", folded.size()),
                            .detail = std::move(detail),
                            .fold = fmt::format("Show the {} most recent", kRecent)};
  out.held = held;
  return out;
}

std::pair<std::vector<wire::PlanScopeFold>, bool> planFolds(const plansInputs& in,
                                                            const std::vector<wire::PlanRow>& rows) {
  std::vector<wire::PlanScopeFold> out;
  // A scope can't hold more rows than there are in all, so fewer than six rows rule out a fold
  // anywhere.
  if (rows.size() < kFoldAt || in.views == nullptr) return {out, false};
  std::vector<Time> changes;
  changes.reserve(in.views->size());
  // Taken from the stored views, in the same order as the rows, so changes[i] belongs to rows[i].
  for (const work::PlanView& v : *in.views) changes.push_back(planChangedAt(v));
  const auto members = placeMembers(in.places, [&](size_t i) { return rows[i].repository; }, rows.size());
  const TimeZone& zone = topicZoneOr(in.loc);
  bool held = false;
  for (size_t s = 0; s < in.places.size(); ++s) {
    planFoldResult r = planFold(members[s], rows, changes, in.mirelWaits, zone, in.today);
    if (!r.fold) continue;
    // One date-dependent fold is enough to make the whole result depend on the date.
    held = held || r.held;
    out.push_back(wire::PlanScopeFold{in.places[s].key, std::move(r.shown), std::move(*r.fold)});
  }
  return {out, held};
}

std::pair<wire::Plans, bool> plansBuild(const plansInputs& in) {
  wire::Plans out;
  if (!in.read) {
    out.note = "the plans have not been read yet.";
    return {out, false};
  }
  // Leaves plans unset, which the reader can tell from a read that found none: that one carries an
  // empty list.
  if (!in.note.empty() || in.views == nullptr) {
    out.note = in.note;
    return {out, false};
  }
  // Only a live task step's task is ever looked up in the board, here and
  // by the builders given the standings: the rest of a big board would be
  // indexed and copied on every build for nobody.
  std::set<std::string_view> named;
  for (const work::PlanView& v : *in.views) {
    for (const work::StepView& s : v.Steps) {
      if (s.Step.Kind == "task" && !s.Step.RemovedAt && s.Task) named.insert(s.StepTaskIDView());
    }
  }
  const workingIndex wi = newWorkingIndex(in.work, in.working, &named);
  if (in.work != nullptr) {
    // The board marks the tasks any plan's live step names, the plans this
    // read holds without their steps too; the read's own steps stand in for
    // a board older than the read.
    for (const wire::WorkAgent& a : in.work->agents) {
      for (const wire::WorkTask& t : a.tasks) {
        // Without a standing a task is left out even when a plan names it. An id listed twice on
        // the board keeps the later standing.
        if (t.standing && (t.plan_step || named.contains(t.id))) out.task_standings[t.id] = *t.standing;
      }
    }
  }
  static const std::vector<wire::PlanWorking> noEntries;
  std::vector<wire::PlanRow> rows;
  rows.reserve(in.views->size());
  for (const work::PlanView& stored : *in.views) {
    // A view none of whose live task steps has a standing is laid as read:
    // the copy would be the same view.
    std::optional<work::PlanView> laid;
    if (anyStanding(stored, out.task_standings)) laid = work::ApplyStandings(stored, out.task_standings);
    const work::PlanView& v = laid ? *laid : stored;
    planRowArgs a;
    a.working = &wi;
    a.zone = in.loc;
    a.laneLive = in.laneLive;
    // A zero window means no look mark, so look keeps its default instead of being set to the zero
    // time.
    if (in.window != Time{}) a.look = in.window;
    if (auto it = in.mirel.find(v.Plan.ID); it != in.mirel.end()) a.mirel = it->second;
    if (auto it = in.mirelWaits.find(v.Plan.ID); it != in.mirelWaits.end()) a.mirelWaits = it->second;
    if (in.coordinator != nullptr) {
      // Points into the coordinator's map rather than copying the entry.
      if (auto it = in.coordinator->find(v.Plan.ID); it != in.coordinator->end()) a.run = &it->second;
    }
    wire::PlanRow row = planRowWith(v, a);
    // The hand-off inputs come after the hash and never enter it.
    if (in.strips) row.hash = planRowHashWithStrips(row.hash, v, *in.strips);
    if (in.attachInputs) in.attachInputs(row, v);
    rows.push_back(std::move(row));
  }
  auto [folds, held] = planFolds(in, rows);
  // The rows are moved out here, so planFolds has to have read them by now.
  out.plans = std::move(rows);
  if (!folds.empty()) out.folds = std::move(folds);
  return {out, held};
}

std::pair<wire::Plans, Time> plansClock(const plansInputs& in, Time now, const std::function<Time(Time)>& nextDay) {
  auto [plans, held] = plansBuild(in);
  // The zero time means no rebuild is due for the date; it is also what a caller without a nextDay
  // function gets.
  return {std::move(plans), held && nextDay ? nextDay(now) : Time{}};
}

}  // namespace kesh::planview
