#include "topics/team/page/rows.h"

#include <utility>

#include "topics/team/page/finish.h"
#include "topics/team/page/person.h"
#include "topics/team/page/strip.h"
#include "team/words.h"

namespace kesh::team {

void teamPage(const TopicInputs& in, wire::Team& out, const Summary& mine, const std::vector<Overlap>& overlaps,
              std::string_view me_login, const std::map<std::string, wire::TeamWaitingPlan>& plan_links,
              bool frozen, Time frozen_at) {
  const Time now = in.now;
  // 1. A later overlap under the same key wins.
  std::map<std::string, const Overlap*> by_agent, by_task;
  for (const Overlap& o : overlaps) {
    if (!o.theirs.agent.empty()) by_agent[rowKey(o.with, o.theirs.machine, o.theirs.agent)] = &o;
    if (!o.theirs.task.empty()) by_task[rowKey(o.with, o.theirs.machine, o.theirs.task)] = &o;
  }
  auto find = [](const std::map<std::string, const Overlap*>& t, const std::string& k) -> const Overlap* {
    auto it = t.find(k);
    return it == t.end() ? nullptr : it->second;
  };
  // 2.
  for (wire::TeamPerson& p : out.people) p.mac_line = MacLine(p.macs);
  // 3.
  wordNotTaken(now, out.not_taken);
  // 4. The page-level lists are sized first: grown by doubling, their
  // rows would be moved and the pages under them touched twice over.
  size_t waiting = 0, elsewhere = 0, motion = 0, idle = 0, landed = 0;
  for (const wire::TeamPerson& p : out.people) {
    if (p.me) continue;
    for (const wire::TeamQuestion& q : p.questions) {
      ++(q.addressee.empty() || q.addressee == me_login ? waiting : elsewhere);
    }
    for (const wire::TeamAgent& a : p.agents) ++(a.state == "working" ? motion : idle);
    for (const wire::TeamCompleted& c : p.completed) {
      if (c.age_s <= kLandedWindowS) ++landed;
    }
  }
  out.waiting_on_you.reserve(out.waiting_on_you.size() + waiting);
  out.asked_elsewhere.reserve(out.asked_elsewhere.size() + elsewhere);
  out.in_motion.reserve(out.in_motion.size() + motion);
  out.idle.reserve(out.idle.size() + idle);
  out.landed.reserve(out.landed.size() + landed);
  for (const wire::TeamPerson& p : out.people) {
    if (p.me) continue;
    for (const wire::TeamQuestion& q : p.questions) {
      if (q.addressee.empty() || q.addressee == me_login) {
        wire::TeamWaiting w{.task = q.task, .agent = q.agent, .login = p.login, .name = p.name, .repo = q.repo,
                            .tag = "", .text = q.text, .age_s = q.age_s, .addressee = q.addressee,
                            .mine = q.addressee == me_login, .mac = q.mac, .plan = std::nullopt, .plan_line = ""};
        if (w.mine && !q.task.empty()) {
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
        m.mac = q.mac;
        m.question = wire::TeamMotionQuestion{.text = q.text, .addressee = q.addressee, .age_s = q.age_s,
                                              .note = QuestionElsewhere(q.addressee)};
        out.asked_elsewhere.push_back(std::move(m));
      }
    }
    for (const wire::TeamAgent& a : p.agents) {
      if (a.state == "working") {
        wire::TeamMotion m;
        m.agent = a.name;
        m.login = p.login;
        m.name = p.name;
        m.repo = a.repo;
        m.doing = a.goal;
        m.since_s = a.state_since_s ? a.state_since_s : a.last_active_s;
        m.mac = a.mac;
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
      if (c.age_s > kLandedWindowS) continue;
      wire::TeamLanded l;
      l.task = c.id;
      l.agent = c.agent;
      l.login = p.login;
      l.name = p.name;
      l.repo = c.repo;
      l.summary = c.summary.empty() ? c.title : c.summary;
      l.age_s = c.age_s;
      l.mac = c.mac;
      const MergedPR pr = mergedHere(c.urls, in.prs, now);
      l.meta = LandedMeta(pr.label, pr.merged, pr.age, std::chrono::seconds(c.age_s));
      if (pr.merged) {
        l.ref = pr.url;
        l.ref_label = pr.label;
        l.merged_age_s = std::chrono::duration_cast<std::chrono::seconds>(pr.age).count();
      }
      if (const Overlap* o = find(by_task, rowKey(p.login, c.machine, c.id)); o != nullptr) {
        const std::string& path = o->theirs.path.empty() ? o->yours.path : o->theirs.path;
        if (!path.empty()) {
          l.touches = wire::TeamTouches{.lead = "touches", .path = path, .trail = TouchesTrail(o->yours.task),
                                        .task = o->yours.task};
        }
      }
      out.landed.push_back(std::move(l));
    }
  }
  // 5.
  out.needs_you = static_cast<int64_t>(out.waiting_on_you.size());
  out.asked_elsewhere_label = AskedElsewhereLabel(static_cast<int64_t>(out.asked_elsewhere.size()));
  // 6.
  idleFolds(out);
  // 7.
  out.queued_conflicts = queuedConflicts(out, overlaps, now, mine);
  out.queued_conflicts_line = QueuedConflictsLine(static_cast<int64_t>(out.queued_conflicts.size()));
  // 8.
  strip(out, me_login, now, in.this_mac, mine);
  // 9.
  const bool marked = frozen && !IsZero(frozen_at);
  out.lead_sentence = LeadSentence(out.needs_you, static_cast<int64_t>(out.in_motion.size()),
                                   static_cast<int64_t>(out.landed.size()), marked, frozen_at,
                                   LocalOffset(frozen_at));
  // 10.
  filtered(out, me_login);
}

}  // namespace kesh::team
