#include "team/pulled/admit.h"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/json_record.h"
#include "base/strings.h"
#include "team/guard.h"
#include "team/overview_accept.h"
#include "team/pulled/keep_if.h"
#include "team/pulled/merge.h"
#include "team/pulled/order.h"
#include "team/pulled/prior.h"
#include "team/gate.h"
#include "work/core/refs.h"

namespace kesh::team {
namespace {

bool allPass(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values)
    if (!allowsFreeText(v)) return false;
  return true;
}

// A repository-relative path that may be shown: the guard first, so the
// path check never sees an unbounded text.
bool pathAdmitted(std::string_view p) {
  return allowsFreeText(p) && work::CheckRepoRelative(p).has_value();
}

bool isNullReport(std::string_view raw) {
  const std::string_view t = TrimSpace(raw);
  return t.empty() || t == "null";
}

}  // namespace

// The rows are admitted in place: a summary being taken in is consumed,
// its kept rows moved into the admitted one instead of copied; the
// functions over a const list copy it first. Each keepRow says whether one
// row stays, trimming what of a kept row may not be shown (each part
// counted); a dropped row is counted once by keepAdmitted.
namespace {

bool keepRow(SummaryTask& t, int64_t& not_shown) {
  bool ok = allPass({t.id, t.title, t.agent, t.state, t.repo, t.issue_key});
  for (size_t i = 0; ok && i < t.refs.size(); ++i) {
    const Ref& r = t.refs[i];
    ok = allPass({r.kind, r.repo, r.id, r.source});
  }
  if (!ok) return false;
  t.summary_withheld = admitSentence(t.summary, kTitleLimit, not_shown);

  // Every path is judged before the list closes up, so the dropped views
  // stay valid while the touched rows are checked against them.
  std::vector<char> keep(t.paths.size());
  std::set<std::string_view> dropped;
  for (size_t i = 0; i < t.paths.size(); ++i) {
    keep[i] = pathAdmitted(t.paths[i]);
    if (keep[i]) continue;
    ++not_shown;
    dropped.insert(t.paths[i]);
  }
  keepIf(t.touched, [&](size_t i) {
    const SummaryPath& sp = t.touched[i];
    if (dropped.contains(sp.path)) return false;  // counted with its path
    if (pathAdmitted(sp.path) && allowsFreeText(sp.source)) return true;
    ++not_shown;
    return false;
  });
  keepIf(t.paths, [&](size_t i) { return keep[i] != 0; });
  return true;
}

bool keepRow(const SummaryUntaken& u, int64_t&) {
  return allPass({u.key, u.id, u.title, u.agent, u.state, u.repo, u.author});
}

bool keepRow(SummaryAgent& kept, int64_t& not_shown) {
  if (!allPass({kept.name, kept.repo, kept.goal, kept.state})) return false;
  if (!isCapacityWord(kept.capacity)) {
    kept.capacity.clear();
    ++not_shown;
  }
  if (kept.last_task) {
    const SummaryLastTask& l = *kept.last_task;
    if (!allPass({l.id, l.title, l.summary, l.ended})) {
      kept.last_task.reset();
      ++not_shown;
    }
  }
  if (!allowsFreeText(kept.task)) {
    kept.task.clear();
    ++not_shown;
  }
  return true;
}

bool keepRow(const SummaryQuestion& q, int64_t&) {
  return allPass({q.task, q.agent, q.addressee, q.repo, q.text});
}

bool keepRow(SummaryCompleted& kept, int64_t& not_shown) {
  if (!allPass({kept.id, kept.title, kept.agent, kept.repo})) return false;
  keepIf(kept.urls, [&](size_t k) {
    if (isLink(kept.urls[k]) && allowsFreeText(kept.urls[k])) return true;
    ++not_shown;
    return false;
  });
  admitSentence(kept.summary, kTitleLimit, not_shown);
  return true;
}

bool keepRow(const SummaryDeliverable& d, int64_t&) {
  return allPass({d.kind, d.title, d.agent, d.addressee, d.repo, d.ref}) &&
         (isLink(d.ref) || work::CheckRepoRelative(d.ref).has_value());
}

template <class Row>
void keepAdmitted(std::vector<Row>& rows, int64_t& not_shown) {
  keepIf(rows, [&](size_t i) {
    if (keepRow(rows[i], not_shown)) return true;
    ++not_shown;
    return false;
  });
}

// Plans keep their own rules (a cap, no repeated id) in plans.cpp.
void keepAdmitted(std::vector<SummaryPlan>& rows, int64_t& not_shown) {
  keepAdmittedPlans(rows, not_shown);
}

// Every block of rows a summary carries, each admitted as its row type says.
constexpr std::tuple kRowBlocks{&Summary::root_tasks, &Summary::untaken_mirrored,
                                &Summary::agents,     &Summary::questions,
                                &Summary::completed,  &Summary::deliverables,
                                &Summary::plans};

template <class Each>
void eachRowBlock(Each&& each) {
  std::apply([&](auto... block) { (each(block), ...); }, kRowBlocks);
}

// The rows admitSummary fills again, traded between two summaries.
void swapRows(Summary& a, Summary& b) {
  eachRowBlock([&](auto block) { std::swap(a.*block, b.*block); });
}

// A copy of the summary without those rows, so they are not copied only
// to be replaced; in is as it was after.
Summary copyBesideRows(Summary& in) {
  Summary rows;
  swapRows(in, rows);
  Summary out = in;
  swapRows(in, rows);
  return out;
}

// The rows of in, admitted into out; in's rows are spent.
void admitSummaryRows(Summary& out, Summary& in, BoardPerson& p) {
  int64_t& n = p.not_shown;
  if (isCapacityWord(in.capacity)) {
    out.capacity = in.capacity;
  } else {
    out.capacity.clear();
    out.capacity_dropped = true;
    ++n;
  }
  const int64_t sent_tasks = static_cast<int64_t>(in.root_tasks.size());
  eachRowBlock([&](auto block) {
    keepAdmitted(in.*block, n);
    out.*block = std::move(in.*block);
  });

  out.plans_left_out.reset();
  if (in.plans_left_out) {
    const SummaryPlansLeftOut& l = *in.plans_left_out;
    if (l.unreadable || l.cap < 0 || l.full < 0) {
      ++n;
    } else {
      out.plans_left_out = l;
    }
  }

  const int64_t waiting = in.counts.waiting_on_owner;
  if (waiting < 0 || waiting > sent_tasks) ++n;
  out.counts.waiting_on_owner =
      std::max<int64_t>(0, std::min(waiting, static_cast<int64_t>(out.root_tasks.size())));
}

}  // namespace

bool isCapacityWord(std::string_view w) {
  return w == "available" || w == "exhausted" || w == "draining" || w == "offline";
}

std::pair<bool, SummaryTask> admitTask(int64_t& not_shown, const SummaryTask& t) {
  SummaryTask out = t;
  if (!keepRow(out, not_shown)) {
    ++not_shown;
    return {false, {}};
  }
  return {true, std::move(out)};
}

void admitSummary(Summary& out, const Summary& in, BoardPerson& p) {
  Summary spent = in;
  admitSummaryRows(out, spent, p);
}

int64_t suppliedSummary(const BoardPerson& p) {
  const textMark raw = p.summary.raw.empty() ? textMark::Of(p.summary.unreadable) : p.summary.raw;
  if (!raw.empty()) {
    int64_t match = -1;
    for (size_t i = 0; i < p.machines.size(); ++i) {
      const BoardMachine& m = p.machines[i];
      if (!raw.Marks(m.summary.bytes())) continue;
      if (match == -1 || m.received_at == p.received_at) match = static_cast<int64_t>(i);
    }
    if (match != -1) return match;
  }
  int64_t first = -1;
  for (size_t i = 0; i < p.machines.size(); ++i) {
    const BoardMachine& m = p.machines[i];
    if (m.received_at != p.received_at) continue;
    if (p.summary.decoded && m.name == p.summary.decoded->person.machine)
      return static_cast<int64_t>(i);
    if (first == -1) first = static_cast<int64_t>(i);
  }
  return first;
}

namespace {

// The person summary's root tasks carry the machine that supplied it, as
// the merge ties them: a person with no other report is then merged to the
// very summary admitted, and the two boards share it.
void tieRowsToSupplier(BoardPerson& p) {
  if (!p.summary.decoded) return;
  std::string_view supplier;
  for (const BoardMachine& m : p.machines)
    if (m.freshest) supplier = m.id;
  bool tied = true;
  for (const SummaryTask& t : p.summary.decoded->root_tasks) tied = tied && t.machine == supplier;
  if (tied) return;
  for (SummaryTask& t : p.summary.decoded.Edit().root_tasks) t.machine = std::string(supplier);
}

}  // namespace

namespace {

// A report decoded under the board's budget.
Result<Summary> decodeReport(std::string_view raw, json::DecodeBudget* budget) {
  json::DecodeState st;
  st.SetBudget(budget);
  return json::Decode<Summary>(raw, st);
}

}  // namespace

void admitMachines(BoardPerson& p, Time ref, const priorBoard* prior, json::DecodeBudget* budget) {
  if (p.machines.empty()) return;
  int64_t supplier = suppliedSummary(p);
  for (size_t i = 0; i < p.machines.size(); ++i) {
    if (budget != nullptr && budget->spent()) return;
    BoardMachine& m = p.machines[i];
    // The previous board's machine of this id, when it holds this very
    // text: what its admission made of the text alone is taken instead of
    // made again. Which of it is used is decided here anew.
    const BoardMachine* was = prior != nullptr ? prior->Held(m.id) : nullptr;
    if (was != nullptr && !m.summary.SameAs(was->summary)) was = nullptr;
    m.admitted.reset();
    m.freshest = false;
    m.off_plans.reset();
    m.admitted_not_shown = 0;
    if (static_cast<int64_t>(i) == supplier) {
      m.freshest = true;
      continue;
    }
    if (isNullReport(m.summary.bytes())) continue;
    if (ref - m.received_at > kMachineDay) {
      if (was != nullptr && was->off_plans) {
        m.off_plans = was->off_plans;
      } else if (std::optional<Summary> plans = offlinePlans(m.summary.bytes(), budget)) {
        m.off_plans = std::move(*plans);
      }
      continue;
    }
    SharedBox<Summary> admitted;
    int64_t counted = 0;
    if (was != nullptr && was->admitted) {
      admitted = was->admitted;
      counted = was->admitted_not_shown;
    } else {
      Result<Summary> decoded = decodeReport(m.summary.bytes(), budget);
      if (!decoded) {
        ++p.not_shown;
        continue;
      }
      // Admitted aside first, so a machine that turns out to be the
      // supplier adds nothing to the counter.
      BoardPerson scratch;
      Summary made;
      admitSummaryRows(made, *decoded, scratch);
      admitted = std::move(made);
      counted = scratch.not_shown;
    }
    if (supplier == -1 && p.summary.decoded && sameReport(*admitted, *p.summary.decoded)) {
      m.freshest = true;
      supplier = static_cast<int64_t>(i);
      continue;
    }
    p.not_shown += counted;
    m.admitted = std::move(admitted);
    m.admitted_not_shown = counted;
  }
}

Board admitBoard(Board b, const priorBoard* prior, json::DecodeBudget* budget) {
  Board out = std::move(b);
  for (BoardPerson& p : out.people) {
    if (p.summary.taken) {
      // The previous pull's admission of this very text, for this person:
      // counted as it was then.
      p.summary.taken = false;
      p.not_shown += p.summary.not_shown;
      continue;
    }
    // The board is already a copy: its summary becomes the input (moved
    // out when this board alone holds it), and the output starts as a copy
    // of it without root tasks.
    std::optional<Summary> in = p.summary.decoded.Take();
    if (!in) continue;
    const int64_t before = p.not_shown;
    Summary copy = copyBesideRows(*in);
    if (copy.overview) {
      const SummaryOverview& o = *copy.overview;
      const bool tier = o.tier == kTierWritten || o.tier == kTierComposed;
      if (!tier || !AcceptOverview(o.text).has_value()) {
        copy.overview.reset();
        ++p.not_shown;
      }
    }
    admitSummaryRows(copy, *in, p);
    p.summary.decoded = std::move(copy);
    p.summary.not_shown = p.not_shown - before;
  }
  const Time ref = boardInstant(out);
  for (BoardPerson& p : out.people) {
    if (budget != nullptr && budget->spent()) break;
    // The summary's mark stays, to find the supplier now and the same text
    // on the next pull; the decoded summary (or the unreadable text) is
    // what is shown and saved.
    admitMachines(p, ref, prior, budget);
    tieRowsToSupplier(p);
  }
  return out;
}

namespace {

bool travels(std::string_view state) {
  return state == "in_motion" || state == "done" || state == "stopped";
}

bool countsAdmitted(const wire::PlanCounts& c) {
  if (c.total < 0) return false;
  for (int64_t n : {c.done, c.failed, c.waits_mirel, c.in_hand, c.waiting_on_you, c.ready,
                    c.not_yet}) {
    if (n < 0 || n > c.total) return false;
  }
  return true;
}

bool rowAdmitted(const SummaryPlan& p) {
  if (p.unreadable || p.title.empty()) return false;
  // The guard bounds every text before a pattern runs over it.
  for (std::string_view v : {std::string_view(p.id), std::string_view(p.title),
                             std::string_view(p.repo), std::string_view(p.state),
                             std::string_view(p.hash)}) {
    if (!allowsFreeText(v)) return false;
  }
  return isPlanID(p.id) && travels(p.state) && countsAdmitted(p.counts);
}

}  // namespace

void keepAdmittedPlans(std::vector<SummaryPlan>& rows, int64_t& not_shown) {
  std::set<std::string, std::less<>> ids;
  size_t kept = 0;
  keepIf(rows, [&](size_t i) {
    SummaryPlan& p = rows[i];
    if (kept >= kMaxPlanRows || !rowAdmitted(p) || ids.contains(p.id)) {
      ++not_shown;
      return false;
    }
    ids.insert(p.id);
    if (p.waits.size() > kMaxPlanWaits) {
      p.waits.resize(kMaxPlanWaits);
      ++not_shown;  // one for the whole rest
    }
    keepIf(p.waits, [&](size_t k) {
      const SummaryPlanWait& w = p.waits[k];
      if (allowsFreeText(w.step) && isStepKey(w.step) && isStepKind(w.kind) && allowsFreeText(w.task))
        return true;
      ++not_shown;
      return false;
    });
    ++kept;
    return true;
  });
}

std::vector<SummaryPlan> admitPlans(const std::vector<SummaryPlan>& rows, int64_t& not_shown) {
  std::vector<SummaryPlan> out = rows;
  keepAdmittedPlans(out, not_shown);
  return out;
}

std::optional<Summary> offlinePlans(std::string_view raw, json::DecodeBudget* budget) {
  Result<Summary> s = decodeReport(raw, budget);
  if (!s) return std::nullopt;
  int64_t thrown = 0;
  Summary out;
  keepAdmittedPlans(s->plans, thrown);
  out.plans = std::move(s->plans);
  return out;
}

}  // namespace kesh::team
