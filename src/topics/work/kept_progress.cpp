// How far a session got on a task it let go: by the checklist of its run
// plan ticked inside the claim, else by the clock against its first ETA.
#include <algorithm>
#include <cmath>
#include <set>

#include "base/strings.h"
#include "runplan/block.h"
#include "runplan/progress.h"
#include "topics/work/lease_runs.h"

namespace kesh::topics::work {
namespace {

// Gives fractional seconds, so dividing one span by another in keptProgress isn't cut to whole
// units.
double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// A null plan has no parts and gives false. With commitsOnly set, parts ticked by anything but a
// commit are passed over whatever their time; the state of a part is not looked at.
bool anyPartInside(const wire::RunPlan* plan,
                   const std::function<bool(Time)>& inside, bool commitsOnly) {
  if (!plan) return false;
  return std::any_of(plan->parts.begin(), plan->parts.end(), [&](const wire::PlanPart& p) {
    return (!commitsOnly || p.by == "commit") && inside(p.at);
  });
}

std::string observedBranch(const wire::Run& r) { return r.observed ? r.observed->branch : ""; }

// Looks the run's branch up only trimmed, not through branchName. The map that branchCommitsLocked
// builds leaves default branches out, so a run observed on "main" finds no commits there.
bool branchCommitInside(const wire::Run* r, const BranchCommits* commits,
                        const std::function<bool(Time)>& inside) {
  if (r == nullptr || commits == nullptr || !r->observed) return false;
  auto it = commits->find(TrimSpace(r->observed->branch));
  if (it == commits->end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const observed::CommitParts& c) { return inside(c.At); });
}

// The top-level runs of a view whose ids have a claim end.
std::map<std::string, const wire::Run*, std::less<>> topRunsOf(
    const wire::Runs* view, const std::map<std::string, Time, std::less<>>& ends) {
  // The map holds pointers into the view, so the view must outlive it. If an id comes twice,
  // emplace keeps the first row.
  std::map<std::string, const wire::Run*, std::less<>> out;
  if (view == nullptr) return out;
  const std::vector<wire::Run>& rows = view->tree ? *view->tree : view->runs;
  for (const auto& r : rows) {
    if (r.lineage->parent.empty() && ends.contains(r.id)) out.emplace(r.id, &r);
  }
  return out;
}

}  // namespace

double roundShare(double share) {
  // The negated test also sends NaN to 0. Above that, 0.004 becomes 0.4 and rounds to 0, while
  // 0.005 becomes 0.5 and rounds up to 0.01.
  if (!(share > 0)) return 0;
  share = std::min(share, 1.0);
  return std::round(share * 100) / 100;
}

// Counts the plan's keys ticked in the window, from the step record first and then from commits,
// and gives nothing when no key was. It leaves .at unset; keptProgress fills that with the claim's
// end.
std::optional<kesh::work::SaidProgress> checklistProgress(const std::optional<wire::RunPlan>& plan,
                                                    const outputs::StepRecord* rec,
                                                    const std::optional<CommitTicks>& ticks,
                                                    const WindowTest& in,
                                                    const WindowTest& ticked) {
  if (!plan || !plan->why.empty() || plan->total == 0 || plan->parts.empty()) return std::nullopt;
  // A revision takes the place of the declaration, so a plan declared before the window but
  // changed inside it still counts.
  const Time at = !IsZero(plan->changed_at) ? plan->changed_at : plan->declared_at;
  if (!in(at)) return std::nullopt;
  std::set<std::string, std::less<>> keys;
  for (const auto& p : plan->parts) keys.insert(p.key);
  std::set<std::string, std::less<>> done;
  if (rec) {
    for (const auto& d : rec->Done) {
      // A tick for a key the plan no longer has is ignored, and a second tick for the same key
      // adds nothing.
      if (keys.contains(d.Key) && !done.contains(d.Key) && ticked(d.At)) done.insert(d.Key);
    }
  }
  if (ticks) {
    for (const auto& [key, times] : *ticks) {
      if (!keys.contains(key) || done.contains(key)) continue;
      if (std::any_of(times.begin(), times.end(), ticked)) done.insert(key);
    }
  }
  if (done.empty()) return std::nullopt;
  // The total counts parts, while done counts distinct keys. A plan of a, a, b with a ticked is 1
  // of 3, so a plan that repeats a key can't reach a full share.
  const int64_t total = static_cast<int64_t>(plan->parts.size());
  const double share = roundShare(static_cast<double>(done.size()) / static_cast<double>(total));
  // A long plan can have a tick and still round to nothing: 1 of 300 is 0.0033, which becomes 0.
  // The caller then goes on to the clock.
  if (share == 0) return std::nullopt;
  return kesh::work::SaidProgress{.from = "checklist",
                            .share = share,
                            .parts_done = static_cast<int64_t>(done.size()),
                            .parts_total = total};
}

// Prefers the plan on the session's top-level run. If that run is missing, is a child or has no
// plan, it parses the plan text kept in the step record; text that fails to parse or has no parts
// gives nothing.
std::optional<wire::RunPlan> leaseRuns::joinedPlan(std::string_view session,
                                                   const outputs::StepRecord* rec) const {
  if (const wire::Run* r = run(session); r && r->lineage->parent.empty() && r->plan) return r->plan.optional();
  if (rec == nullptr || !rec->Plan) return std::nullopt;
  Result<runplan::Plan> parsed = runplan::ParseText(rec->Plan->Text);
  if (!parsed || parsed->Parts.empty()) return std::nullopt;
  runplan::Inputs in;
  in.Plan = std::move(*parsed);
  in.By = rec->Plan->By;
  in.DeclaredAt = rec->Plan->At;
  in.ChangedAt = rec->Plan->ChangedAt;
  in.Loc = loc;
  return runplan::Join(in);
}

// Collects commit times by part key, from the branch the attempt worked on. The commits read for
// that branch come first, and the commit-ticked parts of the root run's plan are the fallback.
std::optional<CommitTicks> leaseRuns::keptCommitTicks(const kesh::work::Attempt& a) const {
  const wire::Run* root = run(a.Session);
  // A child run's branch and plan don't speak for the session, so it is treated as having no root
  // run.
  if (root && !root->lineage->parent.empty()) root = nullptr;
  const std::string rootBranch =
      root && root->observed ? std::string(TrimSpace(root->observed->branch)) : "";
  const std::string checkpoint = branchName(a.CheckpointBranch);
  // branchName empties a default branch, so a checkpoint on "main" falls back to the root run's
  // branch, while one on "feat/x" is used as it is.
  const std::string& wanted = checkpoint.empty() ? rootBranch : checkpoint;
  if (!wanted.empty() && commits) {
    // Once the branch is found its answer is final, even when no commit names a part; the plan's
    // own ticks are not consulted then.
    if (auto it = commits->find(wanted); it != commits->end()) {
      CommitTicks ticks;
      for (const auto& c : it->second) {
        if (IsZero(c.At)) continue;
        for (const auto& v : c.Values) {
          runplan::PartLine pl = runplan::ParsePartLine(v);
          // Lines marked as work in progress don't tick a part.
          if (!pl.Key.empty() && !pl.Wip) ticks[pl.Key].push_back(c.At);
        }
      }
      return ticks;
    }
  }
  // The root run's plan may stand in only when the attempt names no feature branch or names the
  // root's own. Otherwise ticks from one branch would be credited to work on another.
  if (root == nullptr || !root->plan || (!checkpoint.empty() && checkpoint != rootBranch))
    return std::nullopt;
  CommitTicks ticks;
  for (const auto& p : root->plan->parts) {
    if (p.by == "commit" && p.state == "done" && !IsZero(p.at)) ticks[p.key].push_back(p.at);
  }
  return ticks;
}

// Measures the latest attempt only, and only once it has ended. It first fixes the window the work
// may fall in, then tries the checklist, then the clock.
std::optional<kesh::work::SaidProgress> leaseRuns::keptProgress(
    std::string_view task, const std::vector<kesh::work::Attempt>& attempts) const {
  if (!steps || unread()) return std::nullopt;
  const kesh::work::Attempt* a = latestAttempt(attempts);
  if (a == nullptr || TrimSpace(a->Session).empty() || IsZero(a->StartedAt) || !a->EndedAt ||
      IsZero(*a->EndedAt) || *a->EndedAt < a->StartedAt) {
    return std::nullopt;
  }
  if (claimedByHelper(*a)) return std::nullopt;
  const Time start = a->StartedAt;
  const Time end = *a->EndedAt;
  // The window opens at the last claim end at or before this start, so work done between two
  // claims counts for the later one. After a claim from 09:00 to 09:40, one from 10:00 to 11:00
  // gets the window 09:40 to 11:00.
  Time lo = start;
  std::optional<Time> latestEnd;
  if (const auto* list = claimsOf(a->Session)) {
    for (const auto& c : *list) {
      if (c.Task == task && c.Start == start) continue;
      // With two tasks held at once, a tick or an ETA can't be put down to either, so no progress
      // is given.
      if (c.Task != task && claimHeld(c, start, end)) return std::nullopt;
      if (c.End && !IsZero(*c.End) && *c.End <= start && (!latestEnd || *c.End > *latestEnd))
        latestEnd = c.End;
    }
  }
  if (latestEnd) lo = *latestEnd;
  const WindowTest in = [lo, end](Time t) { return !IsZero(t) && lo <= t && t <= end; };
  // Open at lo, unlike the test above: a tick at the very moment the previous claim ended belongs
  // to that claim, while a plan declared then belongs to this one.
  const WindowTest ticked = [lo, end](Time t) { return !IsZero(t) && lo < t && t <= end; };
  const outputs::StepRecord* rec = step(a->Session);
  if (std::optional<wire::RunPlan> plan = joinedPlan(a->Session, rec)) {
    if (auto p = checklistProgress(plan, rec, keptCommitTicks(*a), in, ticked)) {
      p->at = end;
      return p;
    }
  }
  if (rec == nullptr || !rec->ETA || IsZero(rec->ETA->At)) return std::nullopt;
  // Since is used only when it is set and not later than the record itself; otherwise the record's
  // own time stands.
  const Time since = !IsZero(rec->Since) && !(rec->Since > rec->At) ? rec->Since : rec->At;
  // An ETA stated before the window opened was about earlier work.
  if (!in(since) || rec->ETA->StatedAt < lo) return std::nullopt;
  const Time first = !IsZero(rec->ETA->First) ? rec->ETA->First : rec->ETA->At;
  // Dereferencing this later relies on latestAttempt returning an element of attempts: that one
  // passes both filters in the loop.
  std::optional<Time> earliest;
  for (const auto& o : attempts) {
    if (o.Session != a->Session || IsZero(o.StartedAt)) continue;
    if (!earliest || o.StartedAt < *earliest) earliest = o.StartedAt;
  }
  const Time base = *earliest < lo ? lo : *earliest;
  // Past the first ETA the share is full, which also keeps the division away from a zero or
  // negative span. Otherwise base <= end < first: from 10:00 with a first ETA of 12:00, ending at
  // 11:00 gives 3600 / 7200 = 0.5.
  const double share = first <= end ? 1.0 : seconds(end - base) / seconds(first - base);
  const double rounded = roundShare(share);
  if (rounded == 0) return std::nullopt;
  return kesh::work::SaidProgress{.from = "clock", .share = rounded, .at = end};
}

// Tells whether the change from old_run to new_run touches anything timed at or before end. There
// is no lower bound, so changes from before the claim count too.
bool keptMoveCounts(const wire::Run* old_run, const wire::Run& new_run, Time end,
                    const BranchCommits* commits) {
  const std::function<bool(Time)> inside = [end](Time t) { return !IsZero(t) && t <= end; };
  // With no old run or another branch the plans can't be compared part by part, so any commit
  // evidence in time on either side counts.
  if (old_run == nullptr || observedBranch(*old_run) != observedBranch(new_run)) {
    return (old_run && anyPartInside(old_run->plan.get(), inside, true)) ||
           branchCommitInside(old_run, commits, inside) ||
           anyPartInside(new_run.plan.get(), inside, true) ||
           branchCommitInside(&new_run, commits, inside);
  }
  const SharedBox<wire::RunPlan>& op = old_run->plan;
  const SharedBox<wire::RunPlan>& np = new_run.plan;
  // The fallback at the end dereferences one of the two plans, so it relies on two empty boxes
  // comparing equal here.
  if (op == np) return false;
  if (op && np) {
    if ((op->declared_at != np->declared_at || op->changed_at != np->changed_at) &&
        (inside(op->declared_at) || inside(op->changed_at) || inside(np->declared_at) ||
         inside(np->changed_at))) {
      return true;
    }
    std::map<std::string, const wire::PlanPart*, std::less<>> olds;
    for (const auto& p : op->parts) olds[p.key] = &p;
    for (const auto& p : np->parts) {
      auto it = olds.find(p.key);
      const wire::PlanPart* was = it == olds.end() ? nullptr : it->second;
      // What is left in olds after the loop are the parts the new plan dropped.
      if (it != olds.end()) olds.erase(it);
      if (was && was->state == p.state && was->at == p.at) continue;
      // Either time is enough: a part moved from 10:30 to 12:00 with end at 11:00 still changed
      // what the claim had done.
      if (inside(p.at) || (was && inside(was->at))) return true;
    }
    return std::any_of(olds.begin(), olds.end(),
                       [&](const auto& kv) { return inside(kv.second->at); });
  }
  const wire::RunPlan& one = op ? *op : *np;
  return inside(one.declared_at) || inside(one.changed_at) || anyPartInside(&one, inside, false);
}

// Finds the ended last attempts of tasks now ready or waiting for a human, and asks keptMoveCounts
// about the top-level run of each session. Session ids serve as run ids here.
bool keptRunMoved(const wire::Runs* old_view, const wire::Runs* new_view, const leaseRuns& lr,
                  const wire::Work* work) {
  if (lr.unread() || new_view == nullptr || work == nullptr) return false;
  std::map<std::string, Time, std::less<>> ends;
  for (const auto& agent : work->agents) {
    for (const auto& t : agent.tasks) {
      if ((t.state != "ready" && t.state != "waiting_for_human") || t.attempts.empty()) continue;
      const wire::WorkAttempt& last = t.attempts.back();
      if (!last.closed || IsZero(*last.closed) || last.session.empty()) continue;
      auto [it, fresh] = ends.emplace(last.session, *last.closed);
      // A session that let go of several tasks is judged by its latest end, the widest bound.
      if (!fresh && *last.closed > it->second) it->second = *last.closed;
    }
  }
  if (ends.empty()) return false;
  const auto olds = topRunsOf(old_view, ends);
  for (const auto& [id, r] : topRunsOf(new_view, ends)) {
    auto o = olds.find(id);
    // A run missing from the old view is passed as null and judged as new. The lookup in ends
    // can't fail, since topRunsOf keeps only ids found there.
    if (keptMoveCounts(o == olds.end() ? nullptr : o->second, *r, ends.at(id), lr.commits.get()))
      return true;
  }
  return false;
}

}  // namespace kesh::topics::work
