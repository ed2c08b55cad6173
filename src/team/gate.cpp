#include "team/gate.h"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/words.h"
#include "work/core/refs.h"
#include "work/core/words.h"

namespace kesh::team {
namespace {

// A sentence is held to the title limit, in characters.
constexpr int64_t kMaxSentence = kTitleLimit.n;

const RE2& planIDShape() {
  static const RE2* re = new RE2("^P-[0-9]{1,18}$");
  return *re;
}

Error refused(std::string detail) { return shapeFault(std::move(detail)); }

int64_t chars(std::string_view v) { return static_cast<int64_t>(RuneCount(v)); }

std::string_view here() { return platform::kWords.this_machine; }

guarded repoOf(std::string_view kind, const std::string& row, bool quoted, std::string_view v) {
  return guarded{guarded::form::kRow, {}, kind, &row, quoted, v, kTitleLimit};
}

// The texts of one row, each described as prefix + " " + the row name.
struct rowTexts {
  std::vector<guarded>& out;
  std::string_view kind;
  const std::string& row;
  void add(std::string_view prefix, std::string_view v, textLimit limit = kTitleLimit) {
    out.push_back(guarded{guarded::form::kOfRow, prefix, kind, &row, false, v, limit});
  }
};

}  // namespace

Error shapeFault(std::string detail) {
  return WrapAll(kErrShape.code, fmt::format("{}: {}", kErrShape.text, detail),
                 {Error(kErrShape)});
}

bool isPlanID(std::string_view id) { return RE2::FullMatch(id, planIDShape()); }
bool isStepKey(std::string_view key) { return work::MatchesStepKey(key); }

bool isStepKind(std::string_view kind) {
  const std::vector<std::string>& kinds = work::StepKinds();
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::string guarded::what() const {
  std::string name = std::string(row_kind);
  if (row != nullptr) name += quoted ? Quote(*row) : *row;
  switch (how) {
    case form::kPlain:
      return std::string(prefix);
    case form::kOfRow:
      return fmt::format("{} {}", prefix, name);
    case form::kLeftLast:
      return fmt::format("how {} left the last task it held", name);
    case form::kRow:
      return name;
  }
  return name;
}

std::vector<guarded> everyRepo(const Summary& s) {
  std::vector<guarded> out;
  for (const SummaryAgent& a : s.agents) out.push_back(repoOf("agent ", a.name, true, a.repo));
  for (const SummaryTask& t : s.root_tasks) {
    out.push_back(repoOf("task ", t.id, false, t.repo));
    for (const Ref& r : t.refs) out.push_back(repoOf("a reference of task ", t.id, false, r.repo));
  }
  for (const SummaryQuestion& q : s.questions)
    out.push_back(repoOf("a question on task ", q.task, false, q.repo));
  for (const SummaryCompleted& c : s.completed)
    out.push_back(repoOf("completed task ", c.id, false, c.repo));
  for (const SummaryDeliverable& d : s.deliverables)
    out.push_back(repoOf("the deliverable ", d.title, true, d.repo));
  for (const SummaryUntaken& u : s.untaken_mirrored)
    out.push_back(repoOf("untaken mirrored task ", u.id, false, u.repo));
  for (const SummaryPlan& p : s.plans) out.push_back(repoOf("plan ", p.id, false, p.repo));
  return out;
}

std::vector<guarded> everyString(const Summary& s) {
  std::vector<guarded> out;
  auto plain = [&](std::string_view what, std::string_view v) {
    out.push_back(guarded{guarded::form::kPlain, what, {}, nullptr, false, v, kTitleLimit});
  };
  plain("the team name", s.team);
  plain("the login", s.person.login);
  plain("the person's name", s.person.name);
  plain("the machine name", s.person.machine);
  plain("the build", s.person.build);
  plain("this machine's capacity word", s.capacity);
  for (const SummaryAgent& a : s.agents) {
    rowTexts r{out, "agent ", a.name};
    r.add("the name of", a.name);
    r.add("the repository of", a.repo);
    r.add("the goal of", a.goal);
    r.add("the state of", a.state);
    r.add("the capacity of", a.capacity);
    r.add("the held task of", a.task);
    if (a.last_task) {
      r.add("the id of the last task held by", a.last_task->id);
      r.add("the title of the last task held by", a.last_task->title);
      r.add("the summary of the last task held by", a.last_task->summary);
      out.push_back(guarded{guarded::form::kLeftLast, {}, "agent ", &a.name, false,
                            a.last_task->ended, kTitleLimit});
    }
  }
  for (const SummaryQuestion& q : s.questions) {
    rowTexts r{out, "the question on task ", q.task};
    r.add("the task of", q.task);
    r.add("the agent asking", q.agent);
    r.add("the words of", q.text);
    r.add("the addressee of", q.addressee);
    r.add("the repository of", q.repo);
  }
  for (const SummaryCompleted& c : s.completed) {
    rowTexts r{out, "completed task ", c.id};
    r.add("the id of", c.id);
    r.add("the title of", c.title);
    r.add("the summary of", c.summary);
    r.add("the agent of", c.agent);
    r.add("the repository of", c.repo);
    for (const std::string& u : c.urls) r.add("an output URL of", u);
  }
  for (const SummaryDeliverable& d : s.deliverables) {
    rowTexts r{out, "the deliverable ", d.title};
    r.add("the kind of", d.kind);
    r.add("the title of", d.title);
    r.add("the ref of", d.ref);
    r.add("the agent of", d.agent);
    r.add("the addressee of", d.addressee);
    r.add("the repository of", d.repo);
  }
  for (const SummaryTask& t : s.root_tasks) {
    rowTexts r{out, "task ", t.id};
    r.add("the id of", t.id);
    r.add("the title of", t.title);
    r.add("the summary of", t.summary);
    r.add("the agent of", t.agent);
    r.add("the state of", t.state);
    r.add("the repository of", t.repo);
    for (const Ref& ref : t.refs) {
      r.add("the kind of a ref on", ref.kind);
      r.add("the repository of a ref on", ref.repo);
      r.add("the id of a ref on", ref.id);
      r.add("the source of a ref on", ref.source);
    }
    for (const std::string& p : t.paths) r.add("a path on", p);
    for (const SummaryPath& p : t.touched) {
      r.add("a touched path on", p.path);
      r.add("the source of a touched path on", p.source);
    }
  }
  for (const SummaryUntaken& u : s.untaken_mirrored) {
    rowTexts r{out, "untaken mirrored task ", u.id};
    r.add("the key of", u.key);
    r.add("the id of", u.id);
    r.add("the title of", u.title);
    r.add("the agent of", u.agent);
    r.add("the state of", u.state);
    r.add("the repository of", u.repo);
    r.add("the author of", u.author);
  }
  for (const SummaryTask& t : s.root_tasks) {
    if (t.issue_key.empty()) continue;
    out.push_back(guarded{guarded::form::kRow, {}, "the issue key of task ", &t.id, false,
                          t.issue_key, kTitleLimit});
  }
  if (s.overview) {
    out.push_back(guarded{guarded::form::kPlain, "the overview", {}, nullptr, false,
                          s.overview->text, kOverviewLimit});
    plain("the overview's tier", s.overview->tier);
  }
  for (const SummaryPlan& p : s.plans) {
    rowTexts r{out, "plan ", p.id};
    r.add("the id of", p.id);
    r.add("the title of", p.title);
    r.add("the repository of", p.repo);
    r.add("the state of", p.state);
    r.add("the fingerprint of", p.hash);
    for (const SummaryPlanWait& w : p.waits) {
      r.add("a waiting step of", w.step);
      r.add("the kind of a waiting step of", w.kind);
      r.add("the task of a waiting step of", w.task);
    }
  }
  return out;
}

Status Guard(const Membership& m, const Summary& s) {
  for (const guarded& g : everyRepo(s)) {
    if (!m.Has(g.v)) {
      return Fail(refused(fmt::format("{} is in {}, which is not a repository of team {}",
                                      g.what(), g.v, Quote(m.name))));
    }
  }
  for (const SummaryTask& t : s.root_tasks) {
    if (chars(t.summary) > kMaxSentence) {
      return Fail(refused(
          fmt::format("task {} has a summary longer than {} characters", t.id, kMaxSentence)));
    }
    if (t.paths.size() > kMaxTaskPaths) {
      return Fail(refused(fmt::format(
          "task {} names {} files, and at most {} leave {} (the rest are a count)", t.id,
          t.paths.size(), kMaxTaskPaths, here())));
    }
    if (t.touched.size() > kMaxTaskPaths) {
      return Fail(refused(fmt::format(
          "task {} dates {} files, and at most {} leave {} (the rest are a count)", t.id,
          t.touched.size(), kMaxTaskPaths, here())));
    }
    if (t.paths_more < 0) {
      return Fail(refused(fmt::format("task {} says {} files were left out, which is not a count",
                                      t.id, t.paths_more)));
    }
    auto relative = [&](std::string_view p) -> Status {
      if (Status st = work::CheckRepoRelative(p); !st) {
        return Fail(refused(fmt::format("task {}: {}", t.id, st.error().text())));
      }
      return Ok();
    };
    for (const std::string& p : t.paths) KESH_TRY(relative(p));
    for (const SummaryPath& p : t.touched) KESH_TRY(relative(p.path));
  }
  for (const SummaryQuestion& q : s.questions) {
    if (chars(q.text) > kMaxSentence) {
      return Fail(refused(fmt::format("the question on task {} is longer than {} characters",
                                      q.task, kMaxSentence)));
    }
  }
  if (s.untaken_mirrored.size() > kMaxUntakenRows) {
    return Fail(refused(
        fmt::format("this summary names {} untaken mirrored tasks, and at most {} leave {}",
                    s.untaken_mirrored.size(), kMaxUntakenRows, here())));
  }
  if (s.completed.size() > kMaxCompletedRows) {
    return Fail(refused(fmt::format("this summary names {} completed tasks, and at most {} leave {}",
                                    s.completed.size(), kMaxCompletedRows, here())));
  }
  for (const SummaryCompleted& c : s.completed) {
    if (chars(c.summary) > kMaxSentence) {
      return Fail(refused(fmt::format("completed task {} has a summary longer than {} characters",
                                      c.id, kMaxSentence)));
    }
    for (const std::string& u : c.urls) {
      if (!isLink(u)) {
        return Fail(refused(fmt::format("completed task {} names {} as an output, which is not a URL",
                                        c.id, Quote(u))));
      }
    }
  }
  for (const SummaryDeliverable& d : s.deliverables) {
    if (isLink(d.ref)) continue;
    if (Status st = work::CheckRepoRelative(d.ref); !st) {
      return Fail(refused(fmt::format("the deliverable {}: {}", Quote(d.title), st.error().text())));
    }
  }
  if (s.plans.size() > kMaxPlanRows) {
    return Fail(refused(fmt::format("this summary names {} plans, and at most {} leave {}",
                                    s.plans.size(), kMaxPlanRows, here())));
  }
  for (const SummaryPlan& p : s.plans) {
    if (!isPlanID(p.id)) {
      return Fail(refused(fmt::format("a plan row names {}, which is not a plan id", Quote(p.id))));
    }
    if (p.state != "in_motion" && p.state != "stopped" && p.state != "done") {
      return Fail(refused(fmt::format(
          "plan {} is {}, and only a plan in motion, stopped or done travels", p.id, Quote(p.state))));
    }
    if (p.waits.size() > kMaxPlanWaits) {
      return Fail(refused(fmt::format("plan {} names {} waiting steps, and at most {} leave {}",
                                      p.id, p.waits.size(), kMaxPlanWaits, here())));
    }
    for (const SummaryPlanWait& w : p.waits) {
      if (!isStepKey(w.step) || !isStepKind(w.kind)) {
        return Fail(
            refused(fmt::format("plan {} waits on {}, which is not a step", p.id, Quote(w.step))));
      }
    }
  }
  if (s.plans_left_out && (s.plans_left_out->cap < 0 || s.plans_left_out->full < 0)) {
    return Fail(refused(fmt::format("this summary counts plans left out as {} and {}, which are not counts",
                                    s.plans_left_out->cap, s.plans_left_out->full)));
  }
  for (const guarded& g : everyString(s)) {
    const inspectAnswer a = inspectAt(g.v, g.limit);
    if (a.fault != textFault::kNone) return Fail(refused(fmt::format("{} {}", g.what(), a.why)));
  }
  return Ok();
}

}  // namespace kesh::team
