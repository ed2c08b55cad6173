/*
 * Builds the row shown for a teammate's plan, together with the waits that fall on the person
 * reading it. planReader::row first settles who each wait is on and tallies wait kinds per person,
 * then copies the plan's fields, and last picks the lead line and mark from those tallies. The
 * small text helpers turn counts, states and ages into the phrases the row carries.
 */
#include "team/pulled/plan_reader.h"

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/words.h"
#include "team/pulled/order.h"
#include "team/words.h"

namespace kesh::team {
namespace {

// Turns a zero time into an absent one, so the row never carries an unset instant as a date.
std::optional<Time> setTime(const std::optional<Time>& t) {
  if (!t || IsZero(*t)) return std::nullopt;
  return t;
}

std::string clock(Time t) {
  const Civil c = ToCivil(t);
  return fmt::format("{:02}:{:02}", c.hour, c.minute);
}

}  // namespace

namespace {

// A wait on a task (a fixed-length compare the compiler does inline: it
// runs for every wait of every plan shown).
bool isTaskKind(std::string_view kind) {
  // The length is tested first so that memcmp never reads past a shorter view.
  return kind.size() == 4 && std::memcmp(kind.data(), "task", 4) == 0;
}

// What kindsClause needs of a list of wait kinds, counted as they come
// instead of gathered: how many, the first, and whether any differs.
struct kindTally {
  // Two tasks and a question give n = 3 and mixed, so the clause counts "thing"; two tasks alone
  // count "task".
  int64_t n = 0;
  std::string_view first;  // borrowed from the waits counted
  bool mixed = false;

  void add(std::string_view kind) {
    // The test reads the count before the increment, so only the first kind added is kept as
    // first.
    if (n++ == 0) {
      first = kind;
    } else if (!mixed && kind != first) {
      mixed = true;
    }
  }
  std::string clause() const {
    if (n == 0) return "a step";
    if (mixed) return plural(n, "thing");
    if (n == 1) return "a " + std::string(first);
    return plural(n, first);
  }
};

}  // namespace

// An empty result means nobody is known to be asked: the wait names no task, or no question
// matches it. When several questions share a task, the first one decides.
std::string_view waitWho(const SummaryPlanWait& w, std::string_view owner,
                         const std::vector<SummaryQuestion>& questions) {
  if (w.kind != "task") return owner;
  if (w.task.empty()) return {};
  for (const SummaryQuestion& q : questions)
    if (q.task == w.task) return q.addressee;
  return {};
}

// An empty stored name is treated like a missing one, and the login itself is shown.
std::string planReader::nameOf(std::string_view who) const {
  const auto it = names.find(std::string(who));
  if (it != names.end() && !it->second.empty()) return it->second;
  return std::string(who);
}

std::pair<wire::TeamPlanRow, std::vector<SummaryPlanWait>> planReader::row(
    const sourcedPlan& sp) const {
  const gonePlan& g = sp.plan;
  const SummaryPlan& p = sp.row();
  // Who a wait is on, borrowed from the row or its machine's questions.
  // A wait of any kind but a task's is on the plan's owner: that answer,
  // and whether it is this person, are the same for every such wait.
  const std::string_view owner = g.login;
  const bool owner_is_me = owner == login;
  auto waitWho = [&](const SummaryPlanWait& w) -> std::string_view {
    if (!isTaskKind(w.kind)) return owner;
    if (w.task.empty()) return {};
    // The addressee map, when there is one, replaces the scan through the questions for each wait.
    if (sp.addressees != nullptr) {
      const auto it = sp.addressees->find(w.task);
      return it == sp.addressees->end() ? std::string_view() : it->second;
    }
    return team::waitWho(w, g.login, sp.questions());
  };
  std::vector<SummaryPlanWait> on_me;
  kindTally mine;
  std::vector<std::pair<std::string_view, kindTally>> others;
  for (const SummaryPlanWait& w : p.waits) {
    const std::string_view who = waitWho(w);
    // Comparing address and length recognises the owner view without reading its text. An
    // addressee spelled the same but stored elsewhere fails this test and is compared with login
    // as text, with the same outcome.
    const bool on_owner = who.data() == owner.data() && who.size() == owner.size();
    if (on_owner ? owner_is_me : who == login) {
      on_me.push_back(w);
      mine.add(w.kind);
      continue;
    }
    auto it = std::find_if(others.begin(), others.end(), [&](const auto& o) {
      // The text comparison after the address check keeps one person in one tally even when the
      // views point to different strings.
      return (o.first.data() == who.data() && o.first.size() == who.size()) || o.first == who;
    });
    if (it == others.end()) {
      others.push_back({who, {}});
      // push_back may reallocate and invalidate iterators, so the position is taken again.
      it = others.end() - 1;
    }
    it->second.add(w.kind);
  }

  wire::TeamPlanRow out;
  wire::PlanRow& r = out.plan;
  r.id = p.id;
  r.title = p.title;
  r.state = p.state;
  r.repository = p.repo;
  r.started_at = setTime(p.started_at);
  r.derived = true;
  r.total = p.counts.total;
  wire::PlanCounts counts = p.counts;
  // The plan's own figure is replaced by the number of waits found to be on this person.
  counts.waiting_on_you = static_cast<int64_t>(on_me.size());
  r.counts = counts;
  r.progress = PlanProgress(p.counts);
  r.hash = p.hash;
  // One end time serves both fields, and the state decides which is filled; a plan in any other
  // state gets neither.
  if (p.state == "done") r.ended_at = setTime(p.ended_at);
  if (p.state == "stopped") r.stopped_at = setTime(p.ended_at);
  r.state_line = PlanRowStateLine(p.state, p.ended_at, now);
  out.row = goneKey(g.login, g.machine, p.id);
  out.mac = g.mac;
  out.machine = g.machine;

  // Waits on this person outrank waits on others, and steps in hand show only when nobody is
  // waited on.
  if (!on_me.empty()) {
    r.lead = "waits on you: " + mine.clause();
    out.mark = "seal";
  } else if (!others.empty()) {
    // The first person met in the plan's wait order is named, not the one with the most waits; the
    // others are left out of the lead.
    const auto& [who, kinds] = others.front();
    r.lead = "waits on " + (who.empty() ? std::string("a person") : nameOf(who)) + ": " +
             kinds.clause();
    out.mark = "other";
  } else if (p.state == "in_motion" && p.counts.in_hand > 0) {
    r.lead = plural(p.counts.in_hand, "step") + " in hand";
    out.mark = "now";
  }
  // Runs after the lead is chosen, so a finished plan keeps any lead text but its mark always
  // gives the final state.
  if (p.state == "done") out.mark = "done";
  if (p.state == "stopped") out.mark = "stopped";

  if (!IsZero(g.at) && now - g.at > kAsOfAfter) out.as_of = "as of " + ShortAge(now - g.at) + " ago";
  if (sp.gone) {
    out.gone = true;
    out.last_copy = "last copy " + clock(g.at);
    // A plan that is gone shows the clock time of its last copy in place of an age.
    out.as_of.clear();
  }
  return {std::move(out), std::move(on_me)};
}

std::string PlanProgress(const wire::PlanCounts& c) {
  return std::to_string(c.done) + " of " + plural(c.total, "step") + " done";
}

std::string PlanRowStateLine(std::string_view state, const std::optional<Time>& ended, Time now) {
  if (state == "in_motion") return "in motion";
  // Without an end time the bare state word is returned, as for an unrecognised state.
  if ((state == "done" || state == "stopped") && ended) {
    return std::string(state) + " " + ShortAge(now - *ended) + " ago";
  }
  return std::string(state);
}

std::string kindsClause(const std::vector<std::string>& kinds) {
  // The tally borrows its first kind from kinds, which outlives it here.
  kindTally t;
  for (const std::string& k : kinds) t.add(k);
  return t.clause();
}

}  // namespace kesh::team
