/*
 * Turns the people of a team page into flat lanes of rows and finishes the page in a fixed
 * sequence. teamPage drives the build: pageLanes appends the rows, and later steps read what it
 * left in the page, so the calls can't be reordered freely. pageLanes also serves a scoped view,
 * where it drops rows outside the scope and asks one viewLabels per person whether a question or
 * completed row keeps its machine label. Rows are copied out of the people, who stay unchanged
 * while the lanes fill.
 */
#include "topics/team/page/rows.h"

#include <utility>

#include "topics/team/page/finish.h"
#include "topics/team/page/person.h"
#include "topics/team/page/strip.h"
#include "team/words.h"
#include "work/core/repository.h"

namespace kesh::team {
namespace {

// Returns one of its two arguments by reference, so both must outlive the result. Callers pass
// fields of rows, never temporaries.
const std::string& orElse(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

// One person's question and completed-row labels in a view, judged on the
// view's rows alone: a label stays where the view still shows the task or
// agent from two machines.
class viewLabels {
 public:
  // Leaves judged_ false, which makes question and completed hand back each label as it stands.
  viewLabels() = default;
  viewLabels(const wire::TeamPerson& p, const std::vector<wire::TeamRootTask>& tasks, const repoScope& scope) {
    // Most people carry no label in scope; they need no tables.
    bool any = false;
    for (const wire::TeamQuestion& q : p.questions) any = any || (!q.mac.empty() && rowInScope(scope, q.repo));
    for (const wire::TeamCompleted& c : p.completed) any = any || (!c.mac.empty() && rowInScope(scope, c.repo));
    // Leaving judged_ false is right here too: the labels in scope are all blank, so passing them
    // through changes nothing.
    if (!any) return;
    judged_ = true;
    for (const wire::TeamRootTask& t : tasks) {
      // These rows get no scope check because the caller passes only those already in the view.
      // The table sees from first and falls back to machine.
      if (const std::string& m = orElse(t.from, t.machine); !m.empty()) tasks_.put(t.id, m);
    }
    for (const wire::TeamQuestion& q : p.questions) {
      if (!rowInScope(scope, q.repo)) continue;
      const std::string& m = orElse(q.machine, q.mac);
      if (m.empty()) continue;
      // A question counts as a sighting of both its task and its agent, so it can help another row
      // keep its label. The task is optional, the agent key is entered regardless.
      if (!q.task.empty()) tasks_.put(q.task, m);
      agents_.put(agentKey(q.agent, q.repo), m);
    }
    for (const wire::TeamCompleted& c : p.completed) {
      if (!rowInScope(scope, c.repo)) continue;
      if (const std::string& m = orElse(c.machine, c.mac); !m.empty()) tasks_.put(c.id, m);
    }
    // Agent rows show no label judged here; they are entered so that a question can be compared
    // with the same agent seen on another machine.
    for (const wire::TeamAgent& a : p.agents) {
      if (!rowInScope(scope, a.repo)) continue;
      if (const std::string& m = orElse(a.machine, a.mac); !m.empty()) agents_.put(agentKey(a.name, a.repo), m);
    }
  }

  // The result refers either to q or to kNone, so it is good for as long as q is. One match is
  // enough: a question whose task is seen from one machine but whose agent is seen from two keeps
  // its label.
  const std::string& question(const wire::TeamQuestion& q) const {
    if (!judged_ || q.mac.empty()) return q.mac;
    const bool many = (!q.task.empty() && tasks_.many(q.task)) || agents_.many(agentKey(q.agent, q.repo));
    return many ? q.mac : kNone;
  }
  const std::string& completed(const wire::TeamCompleted& c) const {
    if (!judged_ || c.mac.empty()) return c.mac;
    return tasks_.many(c.id) ? c.mac : kNone;
  }

 private:
  // Static, so that a blank label can be returned by reference.
  static inline const std::string kNone;
  bool judged_ = false;
  macTable tasks_, agents_;
};

}  // namespace

bool rowInScope(const repoScope& scope, std::string_view repo) {
  if (scope.all) return true;
  // The lookup uses the key and not the repository as written, so scope.keys must hold keys in the
  // form RepositoryKey gives.
  const std::string k = work::RepositoryKey(repo);
  return !k.empty() && scope.keys.contains(k);
}

// Walks the people twice, first to count rows and then to append them, skipping the signed-in
// person both times. people may be a span over out.people, as in teamPage, so nothing here may
// grow or reorder that vector.
void pageLanes(const TopicInputs& in, std::span<const wire::TeamPerson> people, wire::Team& out,
               const std::vector<Overlap>& overlaps, std::string_view me_login,
               const std::map<std::string, wire::TeamWaitingPlan>& plan_links, const viewRows* view) {
  const Time now = in.now;
  // A null view, a null scope and a scope of everything all take the unscoped path, where no
  // repository key is computed and labels pass through.
  const bool scoped = view != nullptr && view->scope != nullptr && !view->scope->all;
  const auto keep = [&](std::string_view repo) { return !scoped || rowInScope(*view->scope, repo); };
  // A later overlap under the same key wins.
  std::map<std::string, const Overlap*> by_agent, by_task;
  // The maps point into overlaps, which must stay put for the whole call. Their keys join login,
  // machine and agent or task, so equal task ids on two machines stay apart.
  for (const Overlap& o : overlaps) {
    if (!o.theirs.agent.empty()) by_agent[rowKey(o.with, o.theirs.machine, o.theirs.agent)] = &o;
    if (!o.theirs.task.empty()) by_task[rowKey(o.with, o.theirs.machine, o.theirs.task)] = &o;
  }
  auto find = [](const std::map<std::string, const Overlap*>& t, const std::string& k) -> const Overlap* {
    auto it = t.find(k);
    return it == t.end() ? nullptr : it->second;
  };
  // The page-level lists are sized first: grown by doubling, their rows
  // would be moved and the pages under them touched twice over.
  size_t waiting = 0, elsewhere = 0, motion = 0, idle = 0, landed = 0;
  // These conditions mirror the ones in the filling loop below. If the two drift apart the rows
  // are still right, but the reserved sizes are not.
  for (const wire::TeamPerson& p : people) {
    if (p.me) continue;
    for (const wire::TeamQuestion& q : p.questions) {
      // The conditional picks a counter and the increment applies to the one picked.
      if (keep(q.repo)) ++(q.addressee.empty() || q.addressee == me_login ? waiting : elsewhere);
    }
    for (const wire::TeamAgent& a : p.agents) {
      if (keep(a.repo)) ++(a.state == "working" ? motion : idle);
    }
    for (const wire::TeamCompleted& c : p.completed) {
      if (c.age_s <= kLandedWindowS && keep(c.repo)) ++landed;
    }
  }
  // The existing size is added because rows are appended to whatever the lane already holds.
  out.waiting_on_you.reserve(out.waiting_on_you.size() + waiting);
  out.asked_elsewhere.reserve(out.asked_elsewhere.size() + elsewhere);
  out.in_motion.reserve(out.in_motion.size() + motion);
  out.idle.reserve(out.idle.size() + idle);
  out.landed.reserve(out.landed.size() + landed);
  for (size_t i = 0; i < people.size(); ++i) {
    const wire::TeamPerson& p = people[i];
    if (p.me) continue;
    static const std::vector<wire::TeamRootTask> kNoRows;
    // root_tasks is matched by position in people, and skipped people still use up an index.
    // Someone past its end gets the shared empty list, and no vector is copied either way.
    const viewLabels labels =
        scoped ? viewLabels(p, i < view->root_tasks.size() ? view->root_tasks[i] : kNoRows, *view->scope)
               : viewLabels();
    for (const wire::TeamQuestion& q : p.questions) {
      if (!keep(q.repo)) continue;
      // A question addressed to nobody lands in this lane as well, but with a non-empty me_login
      // its mine flag is false and it gets no plan.
      if (q.addressee.empty() || q.addressee == me_login) {
        wire::TeamWaiting w{.task = q.task, .agent = q.agent, .login = p.login, .name = p.name, .repo = q.repo,
                            .tag = "", .text = q.text, .age_s = q.age_s, .addressee = q.addressee,
                            .mine = q.addressee == me_login, .mac = labels.question(q), .plan = std::nullopt,
                            .plan_line = ""};
        if (w.mine && !q.task.empty()) {
          // The key uses machine and not the mac label, since the label may be blank or dropped by
          // the view.
          if (auto it = plan_links.find(rowKey(p.login, q.machine, q.task)); it != plan_links.end()) {
            w.plan = it->second;
            w.plan_line = PlanWaitingLine(FirstName(p.name.empty() ? p.login : p.name), it->second.title);
          }
        }
        out.waiting_on_you.push_back(std::move(w));
      } else {
        wire::TeamMotion m;
        m.agent = q.agent;
        m.login = p.login;
        m.name = p.name;
        m.repo = q.repo;
        m.mac = labels.question(q);
        m.question = wire::TeamMotionQuestion{.text = q.text, .addressee = q.addressee, .age_s = q.age_s,
                                              .note = QuestionElsewhere(q.addressee)};
        out.asked_elsewhere.push_back(std::move(m));
      }
    }
    for (const wire::TeamAgent& a : p.agents) {
      if (!keep(a.repo)) continue;
      if (a.state == "working") {
        wire::TeamMotion m;
        m.agent = a.name;
        m.login = p.login;
        m.name = p.name;
        m.repo = a.repo;
        m.doing = a.goal;
        // Zero means no value here. With state_since_s 0 and last_active_s 40 the row shows 40;
        // the idle branch prefers the two in the opposite order.
        m.since_s = a.state_since_s ? a.state_since_s : a.last_active_s;
        m.mac = a.mac;
        // An overlap found through the agent wins, but only if it names a task of yours. Otherwise
        // the agent's own task gets a second try.
        const Overlap* o = find(by_agent, rowKey(p.login, a.machine, a.name));
        if (o != nullptr && !o->yours.task.empty()) {
          m.overlap = TaskOverlapPhrase(o->yours.task);
        } else if (!a.task.empty()) {
          o = find(by_task, rowKey(p.login, a.machine, a.task));
          if (o != nullptr && !o->yours.task.empty()) m.overlap = TaskOverlapPhrase(o->yours.task);
        }
        out.in_motion.push_back(std::move(m));
      } else {
        wire::TeamIdle i;
        i.agent = a.name;
        i.login = p.login;
        i.name = p.name;
        i.repo = a.repo;
        i.idle_s = a.last_active_s ? a.last_active_s : a.state_since_s;
        i.mac = a.mac;
        if (a.last_task) {
          i.last = IdleLast(a.last_task->summary.empty() ? a.last_task->title : a.last_task->summary,
                            a.last_task->ended);
        }
        out.idle.push_back(std::move(i));
      }
    }
    for (const wire::TeamCompleted& c : p.completed) {
      // The window includes its end: a row aged 86400 seconds stays and one aged 86401 goes. The
      // age is tested first, which spares old rows the scope lookup.
      if (c.age_s > kLandedWindowS || !keep(c.repo)) continue;
      wire::TeamLanded l;
      l.task = c.id;
      l.agent = c.agent;
      l.login = p.login;
      l.name = p.name;
      l.repo = c.repo;
      l.summary = c.summary.empty() ? c.title : c.summary;
      l.age_s = c.age_s;
      l.mac = labels.completed(c);
      const MergedPR pr = mergedHere(c.urls, in.prs, now);
      l.meta = LandedMeta(pr.label, pr.merged, pr.age, std::chrono::seconds(c.age_s));
      // The link, its label and the merge age are set only for a merged pull request, while meta
      // is worded in both cases.
      if (pr.merged) {
        l.ref = pr.url;
        l.ref_label = pr.label;
        l.merged_age_s = std::chrono::duration_cast<std::chrono::seconds>(pr.age).count();
      }
      if (const Overlap* o = find(by_task, rowKey(p.login, c.machine, c.id)); o != nullptr) {
        // Their path is preferred and yours fills in. With neither, touches stays unset.
        const std::string& path = o->theirs.path.empty() ? o->yours.path : o->theirs.path;
        if (!path.empty()) {
          l.touches = wire::TeamTouches{.lead = "touches", .path = path, .trail = TouchesTrail(o->yours.task),
                                        .task = o->yours.task};
        }
      }
      out.landed.push_back(std::move(l));
    }
  }
  // Both totals are taken from the finished lanes, so they include rows that were there before
  // this call.
  out.needs_you = static_cast<int64_t>(out.waiting_on_you.size());
  out.asked_elsewhere_label = AskedElsewhereLabel(static_cast<int64_t>(out.asked_elsewhere.size()));
}

// Reads needs_you and the lane sizes, so it must follow pageLanes. A frozen page with a zero
// frozen_at is worded as unmarked, since there is no time to show.
std::string pageLead(const wire::Team& page, bool frozen, Time frozen_at) {
  const bool marked = frozen && !IsZero(frozen_at);
  return LeadSentence(page.needs_you, static_cast<int64_t>(page.in_motion.size()),
                      static_cast<int64_t>(page.landed.size()), marked, frozen_at, LocalOffset(frozen_at));
}

// Step 3 comes before everything that reads the lanes: the lead sentence counts them and the
// filtered headers count waiting_on_you. Because pageLanes appends, a second run on the same page
// would double its rows; start from a page with empty lanes.
void teamPage(const TopicInputs& in, wire::Team& out, const Summary& mine, const std::vector<Overlap>& overlaps,
              std::string_view me_login, const std::map<std::string, wire::TeamWaitingPlan>& plan_links,
              bool frozen, Time frozen_at) {
  const Time now = in.now;
  // 1.
  for (wire::TeamPerson& p : out.people) p.mac_line = MacLine(p.macs);
  // 2.
  wordNotTaken(now, out.not_taken);
  // 3.
  pageLanes(in, out.people, out, overlaps, me_login, plan_links, nullptr);
  // 4.
  idleFolds(out);
  // 5.
  out.queued_conflicts = queuedConflicts(out, overlaps, now, mine);
  out.queued_conflicts_line = QueuedConflictsLine(static_cast<int64_t>(out.queued_conflicts.size()));
  // 6.
  strip(out, me_login, now, in.this_mac, mine);
  // 7.
  out.lead_sentence = pageLead(out, frozen, frozen_at);
  // 8.
  filtered(out, me_login);
}

}  // namespace kesh::team
