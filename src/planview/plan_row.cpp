/*
 * Builds the summary row of a plan: its state, its counts, and the sentences that say where it
 * stands, what waits and what comes next. planRowWith drives the rest. It works out the step kinds
 * once, tallies them, and hands the same kinds, tally and waiting list to the sentence builders,
 * so that numbers and words agree. A derived plan in motion gets the full set, a stopped one gets
 * its stop facts and what changed since the last look, and others keep to the basic fields. The
 * hash is taken last, over the filled row.
 */
#include "planview/plan_row.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "base/strings.h"
#include "planview/row_hash.h"

namespace kesh::planview {

namespace {

bool rowStepRemoved(const work::StepView& s) { return s.Step.RemovedAt.has_value(); }

// Without a zone, days are reckoned in UTC. The result is a reference, either to the caller's zone
// or to the static one, so the caller's zone must outlive its use.
const TimeZone& rowZoneOr(const TimeZone* zone) {
  static const TimeZone utc = TimeZone::UTC();
  return zone != nullptr ? *zone : utc;
}

std::string rowMergeWaits(const std::string& pr) { return "Your merge of " + pr + " to main waits"; }

}  // namespace

// The day comes first and the year is left out, so 4 March 2026 reads "4 Mar". The zone matters
// near midnight, where the same instant can fall on different days.
std::string planDay(Time t, const TimeZone& zone) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Civil c = zone.CivilAt(t);
  return fmt::format("{} {}", c.day, kMonths[(c.month - 1) % 12]);
}

// The latest end among the remaining steps, or none if no ended step has a time. It does not ask
// whether the plan is finished, so planRowWith publishes it as ended_at only for a done plan.
std::optional<Time> planEndedAt(const work::PlanView& v) {
  std::optional<Time> out;
  for (const work::StepView& s : v.Steps) {
    if (rowStepRemoved(s) || !s.Ended || !s.EndedAt) continue;
    if (!out || *s.EndedAt > *out) out = s.EndedAt;
  }
  return out;
}

std::string planStateLine(std::string_view state, std::optional<Time> ended, const TimeZone& zone,
                          const work::PlanView& v) {
  if (state == "done") return ended ? "done " + planDay(*ended, zone) : "done";
  if (state == "stopped") {
    std::string out = "stopped";
    if (v.Plan.StoppedAt) out += " " + planDay(*v.Plan.StoppedAt, zone);
    if (!v.StoppedBy.empty()) out += " by " + v.StoppedBy;
    // Never having started takes precedence, so a plan that was both never started and replaced
    // does not name its replacement here. A full line reads like "stopped 4 Mar by owner · never
    // started".
    if (v.NeverStarted) {
      out += " · never started";
    } else if (v.ReplacedBy) {
      out += " · replaced by " + v.ReplacedBy->ID;
    }
    return out;
  }
  if (state == "in_motion") {
    std::string out = "in motion";
    if (v.Plan.StartedAt) out += " since " + planDay(*v.Plan.StartedAt, zone);
    if (v.AmendedAt) out += " · amended " + planDay(*v.AmendedAt, zone);
    return out;
  }
  // Any other state, such as "draft", is shown as its own word.
  return std::string(state);
}

// Removed steps get no entry, which keeps them out of the tally. The map is keyed by step key, so
// steps sharing a key would count once, with the last one's word.
StepKinds stepKinds(const work::PlanView& v) {
  StepKinds out;
  for (const work::StepView& s : v.Steps) {
    if (!rowStepRemoved(s)) out[s.Step.Key] = work::StepKindWord(s);
  }
  return out;
}

// Failed and stopped steps share one count, and a word not listed here falls into not_yet, so no
// entry is dropped. Paused steps are kept outside the wire counts, which is why planProgress takes
// them separately. The total is the view's own and not the sum of the buckets.
planTally planTallyOf(const StepKinds& kinds, const work::PlanView& v) {
  planTally t;
  for (const auto& [key, word] : kinds) {
    if (word == "done") {
      ++t.counts.done;
    } else if (word == "failed" || word == "stopped") {
      ++t.counts.failed;
    } else if (word == "waits_mirel") {
      ++t.counts.waits_mirel;
    } else if (word == "in_hand") {
      ++t.counts.in_hand;
    } else if (word == "waiting_on_you") {
      ++t.counts.waiting_on_you;
    } else if (word == "ready") {
      ++t.counts.ready;
    } else if (word == "paused") {
      ++t.Paused;
    } else {
      ++t.counts.not_yet;
    }
  }
  t.counts.total = v.Total;
  return t;
}

wire::PlanCounts planCounts(const StepKinds& kinds, const work::PlanView& v) { return planTallyOf(kinds, v).counts; }

// The done part is shown even at zero; the others appear only above zero. With 2 of 5 done, 1 in
// hand and 2 not yet, the line is "2 of 5 done · 1 in hand · 2 not yet".
std::string planProgress(const wire::PlanCounts& c, int64_t paused) {
  std::vector<std::string> parts{fmt::format("{} of {} done", c.done, c.total)};
  const std::pair<int64_t, std::string_view> rest[] = {
      {c.failed, "failed"},   {c.waits_mirel, "waits on Mirel"}, {c.in_hand, "in hand"}, {c.waiting_on_you, "waiting on you"},
      {paused, "paused"},     {c.ready, "ready"},                {c.not_yet, "not yet"}};
  for (const auto& [n, word] : rest) {
    if (n > 0) parts.push_back(fmt::format("{} {}", n, word));
  }
  return Join(parts, " · ");
}

// What the next milestone needs is shown only together with that milestone. With nothing reached
// and nothing next, the result is empty.
std::string planWhere(const planMilestones& m) {
  std::vector<std::string> parts;
  if (!m.reached.empty()) parts.push_back(m.reached + " reached");
  if (!m.next.empty()) parts.push_back("next: " + m.next + (m.needs.empty() ? "" : " — " + m.needs));
  return Join(parts, " · ");
}

// The words are capitalised because they open sentences. 9 gives "Nine" and 10 gives "10"; a
// negative number also falls through to digits, so the table is not indexed out of range.
std::string planCountWord(int64_t n) {
  static constexpr std::string_view kWords[] = {"No",   "One",   "Two",   "Three", "Four",
                                                "Five", "Six", "Seven", "Eight", "Nine"};
  if (n >= 0 && n <= 9) return std::string(kWords[n]);
  return std::to_string(n);
}

// The count covers all paused steps, but only the first one in view order is named with its
// reason.
std::string planPausedSentence(const StepKinds& kinds, int64_t paused, const work::PlanView& v) {
  const std::string head = paused == 1 ? "One step is paused" : planCountWord(paused) + " steps are paused";
  for (const work::StepView& s : v.Steps) {
    if (rowStepRemoved(s)) continue;
    auto k = kinds.find(s.Step.Key);
    if (k == kinds.end() || k->second != "paused") continue;
    std::string_view text = s.State;
    // The state text may bring its own full stop; dropping it keeps the sentence from ending in
    // two.
    if (text.ends_with(".")) text.remove_suffix(1);
    return head + ": " + planStepWord(s) + " — " + std::string(text) + ".";
  }
  return head + ".";
}

// Returns the lead and the idle sentence, one of which is always empty. A finished plan and one
// with work in hand or steps waiting on you get a lead; otherwise the idle sentence says why
// nothing moves. Null pointers in the facts count as empty lists and zero counts.
std::pair<std::string, std::string> planLeadAndIdle(const work::PlanView& v, const leadFacts& f) {
  static const StepKinds noKinds;
  static const std::vector<wire::PlanWaiting> noWaiting;
  static const planTally noTally;
  const StepKinds& kinds = f.kinds != nullptr ? *f.kinds : noKinds;
  const std::vector<wire::PlanWaiting>& waiting = f.waiting != nullptr ? *f.waiting : noWaiting;
  const planTally& tally = f.tally != nullptr ? *f.tally : noTally;
  const TimeZone& zone = rowZoneOr(f.zone);
  // A done plan that still has something waiting goes on to the rules below, so the waiting item
  // is not hidden behind "Done".
  if (v.Done && waiting.empty()) {
    return {f.ended ? "Done on " + planDay(*f.ended, zone) + ". Every step ended." : "Done. Every step ended.", ""};
  }
  // Titles come from the view, in its order and once per step, even if two waiting entries name
  // the same step. An entry that matches no remaining step adds no title.
  std::set<std::string, std::less<>> waitingSteps;
  for (const wire::PlanWaiting& w : waiting) waitingSteps.insert(w.step);
  std::vector<std::string> titles;
  for (const work::StepView& s : v.Steps) {
    if (!rowStepRemoved(s) && waitingSteps.contains(s.ID)) titles.push_back(s.Step.Title);
  }
  const int64_t inHand = tally.counts.in_hand;
  // The order of these checks is the priority: a merge you owe hides all the later reasons, and
  // the next task is named only when nobody is waited on, no amendment is under way and no step is
  // paused.
  if (inHand == 0 && titles.empty()) {
    if (!f.owedMerge.empty()) return {"", "Idle. " + rowMergeWaits(f.owedMerge) + ". The coordinator then starts hollin."};
    if (f.mirelWaits) return {"", "Idle. Mirel is waiting on you."};
    if (f.amends) return {"", "Idle. Mirel is amending this plan."};
    if (tally.Paused > 0) return {"", planPausedSentence(kinds, tally.Paused, v)};
    const work::NextTask next = work::NextTaskStep(v, f.laneLive);
    if (next.Found) {
      const std::string lane(TrimSpace(next.Step.Step.Lane));
      auto k = kinds.find(next.Step.Step.Key);
      // The next task must also count as ready in the kinds and have a lane that is not blank;
      // otherwise the line stays at "Idle."
      if (!lane.empty() && k != kinds.end() && k->second == "ready") {
        if (next.Live) return {"", "Idle. " + next.Step.StepTaskID() + " is ready for " + lane + ", which is running."};
        return {"", "Idle. Next is: run " + lane + "."};
      }
    }
    return {"", "Idle."};
  }
  std::vector<std::string> parts;
  if (inHand == 1) {
    parts.push_back("One step is in hand.");
  } else if (inHand > 1) {
    parts.push_back(planCountWord(inHand) + " steps are in hand.");
  }
  if (titles.size() == 1) {
    parts.push_back("One thing waits on you: " + titles.front() + ".");
  } else if (titles.size() > 1) {
    parts.push_back(planCountWord(static_cast<int64_t>(titles.size())) + " things wait on you: " + Join(titles, "; ") +
                    ".");
  } else if (!f.owedMerge.empty()) {
    parts.push_back(rowMergeWaits(f.owedMerge) + ".");
  } else if (!f.mirelWaits) {
    // Held back while Mirel waits, since the sentence added further down would contradict it.
    parts.push_back("Nothing waits on you.");
  }
  // Added only beside titles, because without them the branch above has already named the merge.
  // Two steps in hand, waiting titles A and B and Mirel waiting give "Two steps are in hand. Two
  // things wait on you: A; B. Mirel is waiting on you too."
  if (!titles.empty() && !f.owedMerge.empty()) parts.push_back(rowMergeWaits(f.owedMerge) + " too.");
  if (f.mirelWaits) parts.push_back(titles.empty() ? "Mirel is waiting on you." : "Mirel is waiting on you too.");
  if (tally.Paused == 1) {
    parts.push_back("One step is paused.");
  } else if (tally.Paused > 1) {
    parts.push_back(planCountWord(tally.Paused) + " steps are paused.");
  }
  return {Join(parts, " "), ""};
}

// At most three steps are named, in the order given. Five ends give three names and "and 2 more".
std::string planSinceLine(const std::vector<planEnd>& ends) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < ends.size() && i < 3; ++i) {
    const planEnd& e = ends[i];
    std::string part = std::string(TrimSpace(e.step.Step.Title)) + " " + e.how;
    if (e.how == "folded" && !e.step.FoldedInto.empty()) part += " into " + e.step.FoldedInto;
    parts.push_back(std::move(part));
  }
  if (ends.size() > 3) parts.push_back(fmt::format("and {} more", ends.size() - 3));
  return "Since you looked: " + Join(parts, " · ");
}

std::optional<wire::PlanSinceLooked> planSinceLooked(std::optional<Time> look, const TimeZone& zone,
                                                     const work::PlanView& v) {
  // Without an earlier look there is nothing to compare with, so no line is made.
  if (!look) return std::nullopt;
  if (v.Plan.State != "stopped") {
    std::vector<planEnd> kept;
    for (planEnd& e : planEnds(v)) {
      // Only ends strictly after the look count, so one at the very moment of looking is not
      // reported again.
      if (e.how != "stopped" && e.at > *look) kept.push_back(std::move(e));
    }
    if (kept.empty()) return std::nullopt;
    wire::PlanSinceLooked out;
    out.since = look;
    for (const planEnd& e : kept) {
      out.steps.push_back(wire::PlanSinceStep{
          e.step.ID, e.step.Step.Title, e.how, e.at != Time{} ? std::optional<Time>(e.at) : std::nullopt});
    }
    out.line = planSinceLine(kept);
    return out;
  }
  // For a stopped plan the stop itself is the news; steps that ended since the look are not
  // listed.
  if (v.Plan.StoppedAt && *v.Plan.StoppedAt > *look) {
    wire::PlanSinceLooked out;
    out.since = look;
    out.line = "Since you looked: stopped " + planDay(*v.Plan.StoppedAt, zone) +
               (v.StoppedBy.empty() ? "" : " by " + v.StoppedBy) + ".";
    return out;
  }
  return std::nullopt;
}

wire::PlanRow planRowWith(const work::PlanView& v, const planRowArgs& a) {
  const TimeZone& zone = rowZoneOr(a.zone);
  const std::string& stored = v.Plan.State;
  wire::PlanRow row;
  if (stored == "in_motion") {
    // Done is worked out from the view while the stored state remains "in_motion". The branches
    // below test the stored state, so a done plan still gets its counts, lead and since-looked
    // line.
    row.state = v.Done ? "done" : "in_motion";
  } else {
    row.state = stored;
  }
  row.id = v.Plan.ID;
  row.title = v.Plan.Title;
  row.repository = v.Plan.Repository;
  row.total = v.Total;
  row.started_at = v.Plan.StartedAt;
  row.amended_at = v.AmendedAt;
  if (stored == "stopped") {
    row.stopped_at = v.Plan.StoppedAt;
    row.stopped_by = v.StoppedBy;
    row.stop_words = std::string(TrimSpace(v.Plan.StopReason));
    row.never_started = v.NeverStarted;
    if (v.ReplacedBy) {
      row.replaced_by = wire::PlanLink{.id = v.ReplacedBy->ID,
                                       .title = v.ReplacedBy->Title,
                                       .line = "Replaced by " + v.ReplacedBy->ID + " · " + v.ReplacedBy->Title};
    }
  }
  if (v.Replaces) {
    std::string line = "replaces " + v.Replaces->ID;
    const std::string when = v.Replaces->StoppedWhen([&](Time t) { return planDay(t, zone); });
    if (!when.empty()) line += " · " + when;
    row.replaces = wire::PlanLink{v.Replaces->ID, v.Replaces->Title, v.Replaces->NeverStarted, std::move(line)};
  }
  const std::optional<Time> ended = planEndedAt(v);
  if (row.state == "done") row.ended_at = ended;
  row.state_line = planStateLine(row.state, ended, zone, v);
  if (stored == "in_motion" && v.Derived) {
    row.derived = true;
    const StepKinds kinds = stepKinds(v);
    const planTally tally = planTallyOf(kinds, v);
    row.counts = tally.counts;
    row.paused_steps = tally.Paused;
    row.progress = planProgress(tally.counts, tally.Paused);
    if (a.milestones != nullptr) {
      row.where = planWhere(*a.milestones);
    } else {
      row.where = planWhere(planMilestonesOf(v, planColumns(v)));
    }
    const bool coordinated = a.run != nullptr && a.run->state == "running";
    // The answer is the same whatever argument is passed: a running coordinator counts for the
    // whole plan.
    const work::Coordinated isCoordinated = [coordinated](std::string_view) { return coordinated; };
    row.waiting_on = planWaiting(coordinated, v);
    if (a.working != nullptr) {
      for (wire::PlanWaiting& w : row.waiting_on) {
        if (w.kind != "task") continue;
        // Only tasks found in the asked map get their time replaced; the others keep what
        // planWaiting gave them.
        if (auto it = a.working->asked.find(w.task); it != a.working->asked.end()) w.since = it->second;
      }
      row.working = a.working->working(v);
    }
    // These entries must be added before the working line and the amends check, as both read the
    // complete list.
    row.working.insert(row.working.end(), a.mirel.begin(), a.mirel.end());
    row.working_line = workingLine(row.working);
    row.mirel_waiting = a.mirelWaits;
    row.owed_merge = work::PlanOwedMerge(v, isCoordinated);
    const bool amends = std::any_of(row.working.begin(), row.working.end(),
                                    [](const wire::PlanWorking& w) { return w.agent == "mirel"; });
    // The facts point at locals and at row.waiting_on, so the waiting times must be settled by now
    // and the facts must not be kept beyond this call.
    leadFacts lf{.kinds = &kinds,
                 .waiting = &row.waiting_on,
                 .ended = ended,
                 .zone = &zone,
                 .laneLive = a.laneLive,
                 .amends = amends,
                 .mirelWaits = a.mirelWaits,
                 .tally = &tally,
                 .owedMerge = row.owed_merge};
    std::tie(row.lead, row.idle) = planLeadAndIdle(v, lf);
    const work::NextStep next = work::PlanNextStep(v, a.laneLive, isCoordinated);
    row.next = next.Sentence;
    row.next_command = next.Command;
    row.since_looked = planSinceLooked(a.look, zone, v);
    // The computed state is tested here, so a plan whose steps are done gets no coordinator
    // sentence even if a run is passed.
    if (row.state == "in_motion" && a.run != nullptr) {
      row.coordinator = a.run->sentence(sentenceFacts{&v, &kinds, &row.working, &row.waiting_on});
    }
  } else if (stored == "stopped") {
    row.since_looked = planSinceLooked(a.look, zone, v);
  }
  // Must stay the last step: a field set after it would not be reflected in the hash.
  row.hash = planRowHash(row);
  return row;
}

}  // namespace kesh::planview
