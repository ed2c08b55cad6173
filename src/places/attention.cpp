/*
 * Counts what waits on the owner or is up for review in each scope, and turns the counts into
 * tiers, lead sentences and rails. attention reads the boards in numbered steps and places each
 * item through one ScopeBuilder, which holds the counts per scope and the stray counts. Once every
 * step has run, finishCounts derives the totals of each scope, so nothing may be added after it.
 * needsYouWithStrays works on scopes already counted: the machine scope supplies the headline, and
 * the workspace entries supply the number of places.
 */
#include "places/attention.h"

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "places/askers.h"
#include "outputs/row_queues.h"
#include "places/helpers.h"
#include "planview/waiting.h"
#include "wire/plans/plan_rows.h"

namespace kesh::places {
namespace {

// The same test as in questionAskers but without the session condition, so a question with no
// session still counts as waiting though it names no asker.
bool questionWaits(const wire::Question& q) { return !q.answer && !q.lost; }

// Highest count first, then names without regard to case, then the exact spelling to settle what
// is left. Bo with 3, Cy with 1 and ann with 1 sort as Bo, ann, Cy.
bool teammateOrder(const wire::ScopeTeammate& a, const wire::ScopeTeammate& b) {
  if (a.count != b.count) return a.count > b.count;
  const std::string la = ToLower(a.name), lb = ToLower(b.name);
  if (la != lb) return la < lb;
  return a.name < b.name;
}

}  // namespace

// Anything not marked "team" counts as the owner's. pull_request picks the column and must match
// the section the caller found the output in.
void addRow(needsYouCounts& counts, const wire::Output& output, bool pull_request) {
  if (output.whose != "team") {
    ++(pull_request ? counts.yours.pull_requests : counts.yours.to_read);
    return;
  }
  ++(pull_request ? counts.team.pull_requests : counts.team.to_read);
  for (wire::ScopeTeammate& t : counts.teammates) {
    // Spellings that differ only in case share one entry, which keeps the smallest spelling in
    // byte order. "ana" followed by "Ana" gives one entry "Ana" with count 2, and the reverse
    // order gives the same.
    if (!EqualFold(t.name, output.teammate)) continue;
    ++t.count;
    if (output.teammate < t.name) t.name = output.teammate;
    return;
  }
  counts.teammates.push_back({.name = output.teammate, .count = 1});
}

// Fold suggestions are not added here because attention already puts each of them into waiting as
// well.
int64_t waitingOnYou(const wire::ScopeCounts& c) {
  return c.waiting + c.plans_waiting + c.team_plans_waiting + c.waiting_mirel + c.explorations_waiting;
}

// Stray counts do not pass through finishCounts, so they have needs_you only if some item created
// it. With it, only the owner's own rows are added; without it, all reviews are.
int64_t yoursThings(const wire::ScopeCounts& c) {
  if (c.needs_you) return waitingOnYou(c) + c.needs_you->yours.pull_requests + c.needs_you->yours.to_read;
  // Only the stray counts reach this form, and they never carry teammates'
  // plan steps.
  return c.waiting + c.plans_waiting + c.waiting_mirel + c.explorations_waiting + c.reviews;
}

std::string ScopeTier(int64_t waiting, int64_t review) {
  if (waiting > 0) return "waiting";
  if (review > 0) return "review";
  return "";
}

// Creates the breakdown on first use, so a scope that nothing touched has none until finishCounts
// asks for it.
needsYouCounts& needsYouOf(wire::ScopeCounts& c) {
  if (!c.needs_you) c.needs_you.emplace();
  return *c.needs_you;
}

// Call once per scope, after all items are placed. The tier follows c.reviews, which includes
// teammates' outputs, while yours.all takes only the owner's rows.
std::pair<std::string, std::optional<wire::ScopeRail>> finishCounts(std::string_view kind,
                                                                    wire::ScopeCounts& c) {
  const int64_t waiting = waitingOnYou(c);
  c.tier = ScopeTier(waiting, c.reviews);
  needsYouCounts& n = needsYouOf(c);
  // Questions are what remains of the waits after handoffs and launches. A plan with 3 counted
  // waits, one a handoff and one a launch, leaves 3 - 1 - 1 = 1 question.
  n.yours.questions = waiting - n.yours.handoffs - n.yours.to_start;
  n.yours.all = waiting + n.yours.pull_requests + n.yours.to_read;
  n.team.all = n.team.pull_requests + n.team.to_read;
  std::stable_sort(n.teammates.begin(), n.teammates.end(), teammateOrder);
  return {wire::ScopeLead(c.running, c.reviews), wire::RailOf(kind, c)};
}

// A null board skips its steps and leaves their counts at zero. The askers and gate asks are
// collected first because step 6 needs them to avoid counting one wait twice.
AttentionCounts attention(const AttentionInputs& in) {
  // 1. The scopes, the gate asks and the askers.
  RowRepositories* rows = in.Rows.get();
  ScopeBuilder b(ScopeDefinitions(in), rows);
  const std::optional<planview::gateAsks> asks = planview::planAskers(in.Plans.get(), in.Explorations.get());
  const std::set<std::string, std::less<>> askers = questionAskers(in.Work.get());
  static const std::vector<wire::RowRepository> kNoRepos;
  auto ofID = [rows](std::string_view id) { return One(rows, id, "produced_for", Time{}); };
  // Returns a reference, so the empty answer must be a static list rather than a temporary.
  auto ofSession = [rows](const std::string& session) -> const std::vector<wire::RowRepository>& {
    if (!rows || session.empty()) return kNoRepos;
    auto it = rows->bySession.find(session);
    return it == rows->bySession.end() ? kNoRepos : it->second;
  };
  // For items that need the landed indexes. rowStray is read from the builder, not from the list,
  // so call this directly on the result of the landing it belongs to.
  auto onLanded = [&b](const std::vector<int>& landed, auto&& bump) {
    for (int i : landed) bump(b.counts[i]);
    if (b.rowStray) bump(b.stray);
  };

  if (const wire::Work* work = in.Work.get()) {
    // 2. Live questions.
    for (const wire::Question& q : work->live_questions) {
      if (questionWaits(q)) b.Add(q.repositories, [](wire::ScopeCounts& c) { ++c.waiting; });
    }
    // 3. Each work agent's questions and open work.
    for (const wire::WorkAgent& a : work->agents) {
      int64_t waiting = 0;
      for (const wire::Question& q : a.questions) {
        if (!questionWaits(q)) continue;
        ++waiting;
        b.Add(q.repositories, [](wire::ScopeCounts& c) { ++c.waiting; });
      }
      // Open questions count twice on purpose: as waiting under the question's own repositories,
      // and in the queue under the agent's. One active, two ready and one open question add 4 to
      // queue and 1 to waiting.
      const int64_t open = a.active + a.ready + waiting;
      if (open > 0) b.Add(ofID(a.repository), [open](wire::ScopeCounts& c) { c.queue += open; });
    }
    // 4. The project manager's items to sort.
    for (const wire::MirelItem& m : work->for_mirel) {
      // The plan's repository wins; the item's own is used only when the plan gives none.
      const std::string& id = m.plan_repository.empty() ? m.repository : m.plan_repository;
      b.Add(ofID(id), [](wire::ScopeCounts& c) { ++c.for_mirel; });
    }
    // 5. Fold suggestions.
    for (const wire::FoldSuggestion& s : work->fold_suggestions) {
      b.Add(ofID(s.repository), [](wire::ScopeCounts& c) {
        ++c.waiting;
        ++c.fold_suggestions;
      });
    }
  }

  // 6. Agent pages waiting on the owner with no question of their own on
  // the board and no gate ask that stands for them.
  if (in.Flowcharts) {
    for (const wire::FlowchartRow& r : in.Flowcharts->flowcharts) {
      if (!r.page || r.page->state != "waiting_on_you" || !r.page->waiting) continue;
      const wire::AgentWaiting& w = *r.page->waiting;
      if (askers.contains(w.session)) continue;
      if (asks && asks->accounts(w.session, w.question)) continue;
      b.Add(ofSession(w.session), [](wire::ScopeCounts& c) { ++c.waiting; });
    }
  }

  // 7. Project-manager sessions marked counted.
  if (in.Mirel) {
    for (const wire::MirelSession& s : in.Mirel->sessions) {
      if (s.counted) b.Add(ofSession(s.session), [](wire::ScopeCounts& c) { ++c.waiting_mirel; });
    }
  }

  // 8. Plans' waits on the owner.
  if (in.Plans && in.Plans->plans) {
    for (const wire::PlanRow& p : *in.Plans->plans) {
      const int64_t n = wire::CountedWaits(p);
      if (n == 0) continue;
      int64_t handoffs = 0, launches = 0;
      for (const wire::PlanWaiting& w : p.waiting_on) {
        // An entry that carries a question is left out of both tallies, so finishCounts leaves it
        // among the questions.
        if (w.question) continue;
        if (w.kind == "handoff") ++handoffs;
        if (w.kind == "launch") ++launches;
      }
      onLanded(b.LandPlan(p.repository), [&](wire::ScopeCounts& c) {
        c.plans_waiting += n;
        needsYouCounts& ny = needsYouOf(c);
        ny.yours.handoffs += handoffs;
        ny.yours.to_start += launches;
      });
    }
  }

  // 9. Explorations waiting.
  if (in.Explorations && in.Explorations->explorations) {
    for (const wire::ExplorationRow& x : *in.Explorations->explorations) {
      if (!x.waiting_on) continue;
      onLanded(b.LandPlan(x.repository), [](wire::ScopeCounts& c) { ++c.explorations_waiting; });
    }
  }

  // 10. Teammates' plan steps: never strays.
  for (const TeamPlanWaiting& t : in.TeamPlansWaiting) {
    // Ignores rowStray instead of going through onLanded, which keeps these steps out of the stray
    // counts.
    for (int i : b.LandPlan(CanonicalRemoteID(t.Repository))) ++b.counts[i].team_plans_waiting;
  }

  // 11. Live runs.
  if (in.Runs) {
    for (const wire::Run& r : in.Runs->runs) {
      if (!r.live) continue;
      // Ad hoc means neither a parent nor an agent; such a run counts in running too.
      const bool adhoc = r.lineage->parent.empty() && r.agent.empty();
      b.Add(r.repositories, [adhoc](wire::ScopeCounts& c) {
        ++c.running;
        if (adhoc) ++c.adhoc_sessions;
      });
    }
  }

  // 12. Outputs: the pull-request section first, then the routine test,
  // then the review flag; a decision check counts on its own.
  if (in.Outputs) {
    for (const wire::Output& o : in.Outputs->outputs) {
      // The else-if chain puts an output in at most one section. One that is both a pull request
      // and flagged for review counts only as a pull request.
      if (outputs::InPullRequestSection(o)) {
        b.Add(o.repositories, [&o](wire::ScopeCounts& c) {
          ++c.pull_requests;
          addRow(needsYouOf(c), o, true);
        });
      } else if (outputs::RoutineMember(o)) {
        b.Add(o.repositories, [](wire::ScopeCounts& c) { ++c.reviews_routine; });
      } else if (outputs::InReview(o)) {
        b.Add(o.repositories, [&o](wire::ScopeCounts& c) {
          ++c.reviews;
          addRow(needsYouOf(c), o, false);
        });
      }
      if (o.decision_check) {
        // "conflicts" counts as checked, since that check did give a result. Each output with a
        // check adds one to plans_total and one to exactly one of the two parts.
        const bool checked = o.decision_check->state == "checked" || o.decision_check->state == "conflicts";
        b.Add(o.repositories, [checked](wire::ScopeCounts& c) {
          ++c.plans_total;
          ++(checked ? c.decision_checked : c.decision_unchecked);
        });
      }
    }
  }

  // 13, 14. The agent rows' items.
  if (in.Agents) {
    for (const agentItem& it : in.Agents->AgentWaiting) {
      b.Add(ofID(it.repository), [](wire::ScopeCounts& c) { ++c.waiting_agents; });
    }
    for (const agentItem& it : in.Agents->AgentReviews) {
      b.Add(ofID(it.repository), [](wire::ScopeCounts& c) { ++c.reviews_agents; });
    }
  }

  // 15. Repository scopes where no declared agent lives.
  for (size_t i = 0; i < b.defs.size(); ++i) b.counts[i].no_agents = b.defs[i].kind == "repository";
  // Runs after the flags are set, since setting them later would undo the clearing. Built-in rows,
  // discovered rows and rows without a definition do not clear a flag.
  if (in.Flowcharts) {
    std::function<void()> restore = b.MintingOff();
    for (const wire::FlowchartRow& r : in.Flowcharts->flowcharts) {
      if (!r.built_in.empty() || r.state == "discovered" || !r.definition_ref) continue;
      for (int i : b.Land(ofID(r.definition_ref->id))) b.counts[i].no_agents = false;
    }
    restore();
  }

  // 16. The week's flow per scope.
  AttentionCounts out;
  out.flows = b.Flows(in.Work ? &in.Work->flow : nullptr);
  // 17. What needs the owner and lies in no workspace.
  out.unplacedWaiting = yoursThings(b.stray);
  // 18. Each scope's finished counts, lead and rail.
  out.places.reserve(b.defs.size());
  for (size_t i = 0; i < b.defs.size(); ++i) {
    // Must come before the push_back, which moves the definition and the counts out of the
    // builder.
    auto [lead, rail] = finishCounts(b.defs[i].kind, b.counts[i]);
    out.places.push_back({.def = std::move(b.defs[i]), .counts = std::move(b.counts[i]),
                          .lead = std::move(lead), .rail = std::move(rail)});
  }
  return out;
}

// Picks singular or plural for each part: (1, 0) gives "1 thing waits on you." and (3, 1) gives "3
// things wait on you and 1 is yours to review."
std::string needsYouLead(int64_t waiting, int64_t review) {
  std::string w = waiting == 1 ? "1 thing waits on you" : std::to_string(waiting) + " things wait on you";
  if (waiting == 0) {
    if (review == 0) return "Nothing needs you.";
    if (review == 1) return "1 thing is yours to review.";
    return std::to_string(review) + " things are yours to review.";
  }
  if (review == 0) return w + ".";
  if (review == 1) return w + " and 1 is yours to review.";
  return w + " and " + std::to_string(review) + " are yours to review.";
}

wire::NeedsYou needsYouWithStrays(const wire::Scopes& scopes,
                                  const std::vector<wire::WorkspaceEntry>& entries,
                                  const unplacedWork& unplaced) {
  std::map<std::string_view, const wire::ScopeCounts*> byKey;
  const wire::ScopeCounts* machine = nullptr;
  for (const wire::Scope& s : scopes.scopes) {
    // The keys are views into scopes, valid for this call. If a key repeats, the first scope
    // stays.
    byKey.try_emplace(s.key, &s.counts);
    if (!machine && s.kind == "machine") machine = &s.counts;
  }
  static const wire::ScopeCounts kZero;
  if (!machine) machine = &kZero;

  wire::ScopeNeedsYouYours yours;
  if (machine->needs_you) {
    // Without a breakdown, handoffs and launches are unknown, so all waits go under questions.
    yours = machine->needs_you->yours;
  } else {
    yours.questions = waitingOnYou(*machine);
    yours.pull_requests = machine->pull_requests;
    yours.to_read = machine->reviews;
    yours.all = yours.questions + yours.pull_requests + yours.to_read;
  }
  const int64_t waiting = yours.handoffs + yours.questions + yours.to_start;
  const int64_t review = yours.to_read + yours.pull_requests;

  int64_t places = 0;
  for (const wire::WorkspaceEntry& en : entries) {
    // When unplaced work is known, only workspaces and loose entries count as places, and all
    // strays together add one more below. Otherwise each entry can count. An entry without a scope
    // reads as zero.
    if (unplaced.Known && en.kind != "workspace" && en.kind != "loose") continue;
    auto it = byKey.find(en.key);
    if (yoursThings(it == byKey.end() ? kZero : *it->second) > 0) ++places;
  }
  if (unplaced.Known && scopes.UnplacedWaiting > 0) ++places;

  wire::NeedsYou out;
  out.lead = needsYouLead(waiting, review);
  out.count = yours.all;
  out.tier = ScopeTier(waiting, review);
  out.places = places;
  if (unplaced.Known) out.unplaced_heading = "Not in a workspace";
  return out;
}

}  // namespace kesh::places
