#include "team/page/admit.h"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/strings.h"
#include "team/guard.h"
#include "team/overview_accept.h"
#include "team/page/merge.h"
#include "team/page/order.h"
#include "team/page/plans.h"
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

bool isCapacityWord(std::string_view w) {
  return w == "available" || w == "exhausted" || w == "draining" || w == "offline";
}

std::pair<bool, SummaryTask> admitTask(int64_t& not_shown, const SummaryTask& t) {
  bool ok = allPass({t.id, t.title, t.agent, t.state, t.repo, t.issue_key});
  for (size_t i = 0; ok && i < t.refs.size(); ++i) {
    const Ref& r = t.refs[i];
    ok = allPass({r.kind, r.repo, r.id, r.source});
  }
  if (!ok) {
    ++not_shown;
    return {false, {}};
  }
  SummaryTask out = t;
  out.summary_withheld = admitSentence(out.summary, kTitleLimit, not_shown);

  std::set<std::string_view> dropped;
  out.paths.clear();
  for (const std::string& p : t.paths) {
    if (pathAdmitted(p)) {
      out.paths.push_back(p);
    } else {
      ++not_shown;
      dropped.insert(p);
    }
  }
  out.touched.clear();
  for (const SummaryPath& sp : t.touched) {
    if (dropped.contains(sp.path)) continue;  // counted with its path
    if (pathAdmitted(sp.path) && allowsFreeText(sp.source)) {
      out.touched.push_back(sp);
    } else {
      ++not_shown;
    }
  }
  return {true, std::move(out)};
}

std::vector<SummaryUntaken> admitUntaken(const std::vector<SummaryUntaken>& rows,
                                         int64_t& not_shown) {
  std::vector<SummaryUntaken> out;
  for (const SummaryUntaken& u : rows) {
    if (allPass({u.key, u.id, u.title, u.agent, u.state, u.repo, u.author})) {
      out.push_back(u);
    } else {
      ++not_shown;
    }
  }
  return out;
}

std::vector<SummaryAgent> admitAgents(const std::vector<SummaryAgent>& rows, int64_t& not_shown) {
  std::vector<SummaryAgent> out;
  for (const SummaryAgent& a : rows) {
    if (!allPass({a.name, a.repo, a.goal, a.state})) {
      ++not_shown;
      continue;
    }
    SummaryAgent kept = a;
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
    out.push_back(std::move(kept));
  }
  return out;
}

std::vector<SummaryQuestion> admitQuestions(const std::vector<SummaryQuestion>& rows,
                                            int64_t& not_shown) {
  std::vector<SummaryQuestion> out;
  for (const SummaryQuestion& q : rows) {
    if (allPass({q.task, q.agent, q.addressee, q.repo, q.text})) {
      out.push_back(q);
    } else {
      ++not_shown;
    }
  }
  return out;
}

std::vector<SummaryCompleted> admitCompleted(const std::vector<SummaryCompleted>& rows,
                                             int64_t& not_shown) {
  std::vector<SummaryCompleted> out;
  for (const SummaryCompleted& c : rows) {
    if (!allPass({c.id, c.title, c.agent, c.repo})) {
      ++not_shown;
      continue;
    }
    SummaryCompleted kept = c;
    kept.urls.clear();
    for (const std::string& u : c.urls) {
      if (isLink(u) && allowsFreeText(u)) {
        kept.urls.push_back(u);
      } else {
        ++not_shown;
      }
    }
    admitSentence(kept.summary, kTitleLimit, not_shown);
    out.push_back(std::move(kept));
  }
  return out;
}

std::vector<SummaryDeliverable> admitDeliverables(const std::vector<SummaryDeliverable>& rows,
                                                  int64_t& not_shown) {
  std::vector<SummaryDeliverable> out;
  for (const SummaryDeliverable& d : rows) {
    if (allPass({d.kind, d.title, d.agent, d.addressee, d.repo, d.ref}) &&
        (isLink(d.ref) || work::CheckRepoRelative(d.ref).has_value())) {
      out.push_back(d);
    } else {
      ++not_shown;
    }
  }
  return out;
}

void admitSummary(Summary& out, const Summary& in, BoardPerson& p) {
  int64_t& n = p.not_shown;
  if (isCapacityWord(in.capacity)) {
    out.capacity = in.capacity;
  } else {
    out.capacity.clear();
    out.capacity_dropped = true;
    ++n;
  }
  out.root_tasks.clear();
  for (const SummaryTask& t : in.root_tasks) {
    auto [ok, kept] = admitTask(n, t);
    if (ok) out.root_tasks.push_back(std::move(kept));
  }
  out.untaken_mirrored = admitUntaken(in.untaken_mirrored, n);
  out.agents = admitAgents(in.agents, n);
  out.questions = admitQuestions(in.questions, n);
  out.completed = admitCompleted(in.completed, n);
  out.deliverables = admitDeliverables(in.deliverables, n);
  out.plans = admitPlans(in.plans, n);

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
  if (waiting < 0 || waiting > static_cast<int64_t>(in.root_tasks.size())) ++n;
  out.counts.waiting_on_owner =
      std::max<int64_t>(0, std::min(waiting, static_cast<int64_t>(out.root_tasks.size())));
}

int64_t suppliedSummary(const BoardPerson& p) {
  const std::string& raw = p.summary.raw.empty() ? p.summary.unreadable : p.summary.raw;
  if (!raw.empty()) {
    int64_t match = -1;
    for (size_t i = 0; i < p.machines.size(); ++i) {
      const BoardMachine& m = p.machines[i];
      if (m.summary.bytes != raw) continue;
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

void admitMachines(BoardPerson& p, Time ref) {
  if (p.machines.empty()) return;
  int64_t supplier = suppliedSummary(p);
  for (size_t i = 0; i < p.machines.size(); ++i) {
    BoardMachine& m = p.machines[i];
    m.admitted.reset();
    m.freshest = false;
    m.off_plans.reset();
    if (static_cast<int64_t>(i) == supplier) {
      m.freshest = true;
      continue;
    }
    if (isNullReport(m.summary.bytes)) continue;
    if (ref - m.received_at > kMachineDay) {
      m.off_plans = offlinePlans(m.summary.bytes);
      continue;
    }
    Result<Summary> decoded = json::Decode<Summary>(m.summary.bytes);
    if (!decoded) {
      ++p.not_shown;
      continue;
    }
    // Admitted aside first, so a machine that turns out to be the supplier
    // adds nothing to the counter.
    BoardPerson scratch;
    Summary admitted;
    admitSummary(admitted, *decoded, scratch);
    if (supplier == -1 && p.summary.decoded && sameReport(admitted, *p.summary.decoded)) {
      m.freshest = true;
      supplier = static_cast<int64_t>(i);
      continue;
    }
    p.not_shown += scratch.not_shown;
    m.admitted = std::move(admitted);
  }
}

Board admitBoard(const Board& b) {
  Board out = b;
  for (BoardPerson& p : out.people) {
    if (!p.summary.decoded) continue;
    // The board is already a copy: its summary becomes the input, and the
    // output starts as a copy of it without root tasks.
    const Summary in = std::move(*p.summary.decoded);
    Summary copy = in;
    copy.root_tasks.clear();
    if (copy.overview) {
      const SummaryOverview& o = *copy.overview;
      const bool tier = o.tier == kTierWritten || o.tier == kTierComposed;
      if (!tier || !AcceptOverview(o.text).has_value()) {
        copy.overview.reset();
        ++p.not_shown;
      }
    }
    admitSummary(copy, in, p);
    p.summary.decoded = std::move(copy);
  }
  const Time ref = boardInstant(out);
  for (BoardPerson& p : out.people) admitMachines(p, ref);
  return out;
}

}  // namespace kesh::team
