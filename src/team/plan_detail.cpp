/*
 * Answers a request to open a team member's plan on this machine, and builds the page shown for
 * it. Runner::TeamPlanDetail finds the row on a team board, then uses the cached copy when its
 * hash matches the board's, or asks the service and checks what comes back. planDetailOf joins
 * that copy, which has the steps, with the board's row, which has the waits and counts. The board
 * thus decides which version is current, while the cache keeps the last copy per row that passed
 * the checks. A failure returns a status word and a sentence to show.
 */
#include "team/plan_detail.h"

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "platform/words.h"
#include "team/pulled/gone.h"
#include "team/pulled/merge.h"
#include "team/pulled/order.h"
#include "team/plan_copies.h"
#include "team/plans.h"
#include "team/runner.h"
#include "team/words.h"
#include "wire/plans/plan_rows.h"
#include "wire/team_sections.h"

namespace kesh::team {
namespace {

constexpr std::string_view kInvalid =
    "a teammate's plan request needs a request id and a row (login/machine/P-n)";
constexpr size_t kMaxRequestID = 128;

std::string notOnATeam() {
  return std::string(platform::kWords.this_machine_start) +
         " is not on a team, so there are no teammates' plans to open.";
}
std::string notOnABoard() {
  return "That plan is not on any team board " + std::string(platform::kWords.this_machine) +
         " holds.";
}
std::string goneNoCopy() {
  return "That plan is no longer sent from its " + std::string(platform::kWords.machine) + ", and " +
         std::string(platform::kWords.this_machine) + " never kept a copy of it, so it can't be opened.";
}
std::string noCopyYet() {
  return "The team service holds no copy of that plan yet; it arrives with its " +
         std::string(platform::kWords.machine) + "'s next check-in.";
}
std::string failedChecks() {
  return "The copy of that plan did not pass " + std::string(platform::kWords.this_machine) +
         "'s checks, so it is not shown.";
}
// "Ana's machine".
std::string ownersMac(std::string_view owner) {
  return std::string(owner) + "'s " + std::string(platform::kWords.machine);
}

PlanDetailAnswer failure(std::string_view status, std::string message) {
  return PlanDetailAnswer{.status = std::string(status), .message = std::move(message),
                          .detail = std::nullopt, .band = std::nullopt};
}

std::string upperFirst(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Whom each step's wait is on, by step key (the row's waits in order).
std::map<std::string, std::string> waitsOn(const sourcedPlan& src) {
  std::map<std::string, std::string> out;
  for (const SummaryPlanWait& w : src.row().waits) {
    out[w.step] = std::string(waitWho(w, src.plan.login, src.questions()));
  }
  return out;
}

// The kind changes the wording: a gate reads "answered" whether it ended done or failed, and a
// handoff that is done reads "supplied". A state with no wording here is shown as it came.
std::string stateWords(std::string_view state, std::string_view kind) {
  if (state == "done") {
    if (kind == "gate") return "answered";
    if (kind == "handoff") return "supplied";
    return "done";
  }
  if (state == "failed") return kind == "gate" ? "answered" : "failed";
  if (state == "in_hand") return "in hand";
  if (state == "not_yet") return "not yet";
  return std::string(state);
}

}  // namespace

// ---------------------------------------------------------------------------
// The cache

std::optional<PlanCopy> planCopyCache::get(const std::string& row) const {
  kesh::MutexLock lock(mu_);
  auto it = by_id_.find(row);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

void planCopyCache::put(const std::string& row, PlanCopy copy) {
  kesh::MutexLock lock(mu_);
  by_id_[row] = std::move(copy);
}

// Remembers that the service, asked at `now`, did not give the row's copy under this hash. There
// is one record per row, so a newer hash replaces the older.
void planCopyCache::markStale(const std::string& row, std::string hash, Time now) {
  kesh::MutexLock lock(mu_);
  stale_[row] = staleAsk{std::move(hash), now};
}

bool planCopyCache::wasStale(const std::string& row, std::string_view hash, Time now) const {
  kesh::MutexLock lock(mu_);
  auto it = stale_.find(row);
  if (it == stale_.end() || it->second.hash != hash) return false;
  const Duration since = now - it->second.at;
  // A record later than `now`, as after the clock was set back, does not count, so it cannot hold
  // off asking for longer than the window.
  return since >= Duration::zero() && since < kStaleAskWindow;
}

// Both maps are cut to the same rows; otherwise they would go on growing with the plans opened.
void planCopyCache::prune(const std::set<std::string>& keep) {
  kesh::MutexLock lock(mu_);
  std::erase_if(by_id_, [&](const auto& e) { return !keep.contains(e.first); });
  std::erase_if(stale_, [&](const auto& e) { return !keep.contains(e.first); });
}

// ---------------------------------------------------------------------------
// Wording

std::string PlanPageLead(const std::optional<wire::PlanCounts>& counts, std::string_view who,
                         const std::vector<std::string>& kinds) {
  std::vector<std::string> parts;
  if (counts && counts->in_hand == 1) parts.push_back("One step is in hand.");
  if (counts && counts->in_hand > 1) parts.push_back(upperFirst(count(counts->in_hand)) + " steps are in hand.");
  if (!kinds.empty()) {
    const int64_t n = static_cast<int64_t>(kinds.size());
    parts.push_back(upperFirst(count(n)) + (n == 1 ? " thing waits on " : " things wait on ") +
                    std::string(who) + ": " + kindsClause(kinds) + ".");
  }
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::string PlanBandLine(std::string_view mac, std::string_view repo, Duration age) {
  return "from " + std::string(mac) + " · " + std::string(repo) + " · read only · as of " +
         ShortAge(age) + " ago";
}

std::string LeftOutLine(const std::map<std::string, std::string>& left_out, std::string_view owner) {
  std::string out;
  for (const auto& [field, reason] : left_out) {  // std::map: byte order
    // The check field becomes "check address", and done_when would read "done when". For {brief:
    // size, check: address} the line is "brief not sent: the plan was too large · check address
    // not sent: it is not a public https address".
    std::string word = field == "check" ? "check address" : field;
    std::replace(word.begin(), word.end(), '_', ' ');
    if (!out.empty()) out += " · ";
    if (reason == "size") {
      out += word + " not sent: the plan was too large";
    } else if (reason == "address") {
      out += word + " not sent: it is not a public https address";
    } else {
      out += word + " not sent: it did not pass " + ownersMac(owner) + "'s checks";
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The detail

std::pair<std::string, std::vector<std::string>> leadWho(const planReader& reader,
                                                         const sourcedPlan& src) {
  // Groups the waits by person in the order they first appear; a vector keeps that order, which
  // decides by.front() below. With waits on ana, bo, ana, the reader bo gets "you" and his one
  // kind, while a reader with no wait gets ana's name and both her kinds.
  std::vector<std::pair<std::string, std::vector<std::string>>> by;
  for (const SummaryPlanWait& w : src.row().waits) {
    const std::string who(waitWho(w, src.plan.login, src.questions()));
    auto it = std::find_if(by.begin(), by.end(), [&](const auto& e) { return e.first == who; });
    if (it == by.end()) {
      by.push_back({who, {}});
      // push_back may move the elements, so the iterator is taken afresh.
      it = by.end() - 1;
    }
    it->second.push_back(w.kind);
  }
  if (by.empty()) return {"", {}};
  // An empty `who` means that no person is known, and it must not match a reader without a login.
  if (!reader.login.empty()) {
    for (const auto& [who, kinds] : by) {
      if (who == reader.login) return {"you", kinds};
    }
  }
  const auto& [who, kinds] = by.front();
  return {who.empty() ? std::string("a person") : reader.nameOf(who), kinds};
}

// Merges two sources: the board row gives the lead, counts, waits and repository, and the copy
// gives the goal, the steps and their states. The caller has to pass the copy that belongs to this
// row, as no hash is compared here.
wire::TeamPlanDetail planDetailOf(const planReader& reader, const sourcedPlan& src, const PlanCopy& copy,
                                  const std::map<std::string, wire::PlanTaskRef>& tasks) {
  const gonePlan& g = src.plan;
  const std::string owner = reader.nameOf(g.login);
  const bool mine = g.login == reader.login;
  wire::TeamPlanDetail out;
  wire::PlanDetail& d = out.plan;
  d.row = reader.row(src).first.plan;
  {
    auto [who, kinds] = leadWho(reader, src);
    const std::optional<wire::PlanCounts> counts =
        src.row().state == "in_motion" ? d.row.counts : std::nullopt;
    d.row.lead = PlanPageLead(counts, who, kinds);
  }
  d.goal = copy.goal;
  d.done_when = copy.done_when;
  d.events = {};

  std::vector<std::string> keys;
  std::map<std::string, std::vector<std::string>, std::less<>> after;
  for (const PlanCopyStep& s : copy.steps) {
    keys.push_back(s.key);
    after[s.key] = s.after;
  }
  const std::map<std::string, int64_t, std::less<>> cols = wire::PlanColumns(keys, after);
  for (const auto& [_, c] : cols) d.columns = std::max(d.columns, c);
  const std::map<std::string, std::string> on = waitsOn(src);

  for (const PlanCopyStep& s : copy.steps) {
    wire::TeamPlanStep ts;
    wire::PlanStepRow& r = ts.step;
    const bool laned = s.kind == "task" || s.kind == "launch";
    // Tasks and launches go in their agent's lane, or in "nobody yet" when none is set; the other
    // kinds, such as a gate, go in the owner's.
    r.lane = laned ? (s.lane.empty() ? std::string("nobody yet") : s.lane) : std::string("owner");
    // A lane is added on first use, so it appears once, and a lane without a step does not appear.
    if (std::none_of(d.lanes.begin(), d.lanes.end(), [&](const wire::PlanLane& l) { return l.id == r.lane; })) {
      std::string label = r.lane == "owner" ? (mine ? std::string("You") : owner) : r.lane;
      d.lanes.push_back(wire::PlanLane{r.lane, std::move(label)});
    }
    r.id = g.login + "/" + g.machine + "/" + copy.id + "/" + s.key;
    r.key = s.key;
    r.kind = s.kind;
    r.expected = s.expected;
    r.check = s.check;
    r.state = s.state;
    r.after = s.after;
    if (auto c = cols.find(s.key); c != cols.end()) r.column = c->second;
    ts.brief = s.brief;
    r.title = s.title;
    if ((s.kind == "gate" || s.kind == "handoff") && !s.title.empty()) r.title = "“" + s.title + "”";
    if (s.kind == "task" && !s.task.empty()) {
      // The copy gives the title and agent, the board the state; a task the board does not list
      // gets an empty state.
      auto t = tasks.find(s.task);
      r.task = wire::PlanTaskRef{.id = s.task, .title = s.title,
                                 .state = t == tasks.end() ? std::string() : t->second.state,
                                 .agent = s.lane};
    }
    if (s.kind == "gate" && !s.asks.empty()) {
      wire::Question q;
      q.step = r.id;
      q.question = s.asks;
      r.question = std::move(q);
      ts.asks_label = mine ? std::string("YOU ASKED") : ToUpper(owner) + " ASKS";
    }
    // The "you" in this state is the person the step waits on, not this reader, so the board's
    // wait is looked up to name them. The reader sees "waits on you" and the seal mark, others see
    // the name, and a step without a known person reads "waits on a person".
    if (s.state == "waiting_on_you") {
      std::string name = "a person";
      ts.mark = "other";
      if (auto w = on.find(s.key); w != on.end() && !w->second.empty()) {
        name = reader.nameOf(w->second);
        if (w->second == reader.login) {
          name = "you";
          ts.mark = "seal";
        }
      }
      r.state_line = "waits on " + name;
    } else {
      r.state_line = stateWords(s.state, s.kind);
    }
    ts.left_out_line = LeftOutLine(s.left_out, owner);
    const std::string place = mine ? g.mac : ownersMac(owner);
    if (s.kind == "gate") {
      ts.footer = mine ? "Only you can answer this, on " + g.mac + "."
                       : "Only " + owner + " can answer this, on " + ownersMac(owner) + ".";
    } else if (s.kind == "task") {
      ts.footer = mine ? "Read only. The task lives on " + g.mac + "."
                       : "Read only. The task lives on " + owner + "'s " + g.mac + ".";
    } else if (s.kind == "handoff") {
      ts.footer = "What is supplied stays on " + place + "; only “supplied” travels.";
    } else {
      ts.footer = "Read only.";
    }
    out.steps.push_back(std::move(ts));
  }
  // The sort is stable, so lanes that ownerLaneFirst does not order between themselves stay in
  // order of first use.
  std::stable_sort(d.lanes.begin(), d.lanes.end(), ownerLaneFirst);

  wire::TeamPlanBand& b = out.team;
  const std::string repo = repoName(src.row().repo);
  b.band_who = mine ? std::string("Your plan") : owner + "'s plan";
  b.band_line = PlanBandLine(g.mac, repo, reader.now - g.at);
  b.history_line = mine ? "History stays on " + g.mac + "." : "History stays on " + ownersMac(owner) + ".";
  if (copy.steps_more > 0) {
    b.steps_more_line = plural(copy.steps_more, "more step") + " · only on " + (mine ? g.mac : ownersMac(owner));
  }
  // Comes after the ordinary lines because it overwrites two of them: the band gives a clock time
  // in place of an age, and the history line is emptied.
  if (src.gone) {
    const std::string at = clock(g.at, LocalOffset(g.at));
    b.gone_line = "This plan is no longer sent from " + g.mac + ". What you see is its last copy, from " + at + ".";
    b.band_line = "from " + g.mac + " · " + repo + " · read only · last copy " + at;
    b.history_line.clear();
  }
  return out;
}

// There is no copy to show, but the board row is enough for a band, so the page can still say
// whose plan it is, from where and in which repository.
PlanDetailAnswer serviceOld(const planReader& reader, const sourcedPlan& src) {
  const std::string owner = reader.nameOf(src.plan.login);
  const bool mine = src.plan.login == reader.login;
  PlanDetailAnswer out = failure("service_old", owner + "'s plan can't be opened yet: your team's service needs an update.");
  out.band = wire::TeamPlanBand{};
  out.band->band_who = mine ? std::string("Your plan") : owner + "'s plan";
  out.band->band_line = "from " + src.plan.mac + " · " + repoName(src.row().repo) + " · read only";
  return out;
}

// ---------------------------------------------------------------------------
// The runner's side

std::optional<Runner::foundRow> Runner::findPlanRow(std::string_view row, const team::State& st) const {
  // The first team that matches wins. Within a team live plans come before gone ones, so a plan
  // present in both is shown as live; either way the team must have the plan's repository.
  for (const Membership& m : st.Teams()) {
    auto [entry, found] = puller_.Board(m.id);
    if (!found || !entry.board) continue;
    std::map<std::string, gonePlan> live = planSources(entry.board.get());
    if (auto it = live.find(std::string(row)); it != live.end() && m.Has(it->second.row.repo)) {
      return foundRow{m, sourcedPlan{.plan = std::move(it->second), .gone = false}};
    }
    for (const gonePlan& g : entry.gone) {
      if (goneKey(g.login, g.machine, g.row.id) == row && m.Has(g.row.repo)) {
        return foundRow{m, sourcedPlan{.plan = g, .gone = true}};
      }
    }
  }
  return std::nullopt;
}

std::set<std::string> Runner::liveRows(const team::State& st) const {
  std::set<std::string> out;
  for (const Membership& m : st.Teams()) {
    auto [entry, found] = puller_.Board(m.id);
    if (!found || !entry.board) continue;
    for (auto& [id, _] : planSources(entry.board.get())) out.insert(id);
    // Gone rows count as well: pruning them would throw away the cached copy, the one thing a gone
    // plan can be shown from.
    for (const gonePlan& g : entry.gone) out.insert(goneKey(g.login, g.machine, g.row.id));
  }
  return out;
}

std::map<std::string, std::string> Runner::boardNames(std::string_view team) const {
  std::map<std::string, std::string> out;
  auto [entry, found] = puller_.Board(team);
  if (!found || !entry.board) return out;
  for (const BoardPerson& p : entry.board->people) {
    out[p.login] = FirstName(TrimSpace(p.name).empty() ? p.login : p.name);
  }
  return out;
}

std::map<std::string, wire::PlanTaskRef> Runner::taskStates(std::string_view team, std::string_view login,
                                                            std::string_view machine) const {
  std::map<std::string, wire::PlanTaskRef> out;
  auto [entry, found] = puller_.Board(team);
  if (!found || !entry.board) return out;
  for (const BoardPerson& p : entry.board->people) {
    if (p.login != login) continue;
    for (const BoardMachine& m : p.machines) {
      if (m.id != machine) continue;
      const Summary* s = machineSummary(p, m);
      if (s == nullptr) continue;
      for (const SummaryCompleted& c : s->completed) out[c.id] = {c.id, c.title, "completed", c.agent};
      // Root tasks are written after the completed ones, so an id in both lists ends with the root
      // task's state.
      for (const SummaryTask& t : s->root_tasks) out[t.id] = {t.id, t.title, t.state, t.agent};
    }
  }
  return out;
}

// Suppose the board says h2 and the cache holds h1. The service is asked with h1 as the etag. A
// valid copy under h2 is stored and shown. A 304, or a copy under another hash, leaves the two
// apart, so h2 is marked stale and repeat requests within kStaleAskWindow are answered without a
// call. Once the board moves to h3 the service is asked again.
PlanDetailAnswer Runner::TeamPlanDetail(const Context& ctx, std::string_view type,
                                        std::string_view request_id, std::string_view row, Time now) {
  if (type != "team_plan_detail" || request_id.empty() || request_id.size() > kMaxRequestID ||
      !ValidUTF8(request_id) || !wire::ValidTeamPlanRow(row)) {
    return failure("invalid_request", std::string(kInvalid));
  }
  const team::State st = State();
  if (!st.SignedIn() || st.Teams().empty()) return failure("not_on_a_team", notOnATeam());
  std::optional<foundRow> found = findPlanRow(row, st);
  if (!found) return failure("not_found", notOnABoard());
  const sourcedPlan& src = found->src;
  const SummaryPlan& plan = src.row();
  const planReader reader{.login = st.login, .now = now, .names = boardNames(found->team.id)};
  const std::string owner = reader.nameOf(src.plan.login);
  const std::string key(row);

  std::optional<PlanCopy> cached = plan_cache_.get(key);
  // Captures `cached` by reference, so it shows the copy fetched below when there is one. It
  // dereferences without a test, so call it only with a copy in hand, as the calls below do.
  auto show = [&]() -> PlanDetailAnswer {
    plan_cache_.prune(liveRows(st));
    const auto tasks = taskStates(found->team.id, src.plan.login, src.plan.machine);
    PlanDetailAnswer out = failure("ok", "");
    out.detail = planDetailOf(reader, src, *cached, tasks);
    return out;
  };
  if (src.gone) {
    // A gone plan's last copy is all there is, whatever its hash.
    if (!cached) return failure("not_found", goneNoCopy());
    return show();
  }
  if (cached && cached->hash == plan.hash) return show();
  if (plan_cache_.wasStale(key, plan.hash, now)) return failure("not_found", noCopyYet());

  Result<team::Client> client = Client();
  if (!client) return failure("not_on_a_team", notOnATeam());
  Result<team::Client::fetchedCopy> got =
      client->GetPlanCopy(ctx, found->team.id, src.plan.machine, plan.id, cached ? cached->hash : "");
  if (!got) {
    const Error& err = got.error();
    if (Is(err, kErrServiceKeepsNoCopies)) return serviceOld(reader, src);
    if (Is(err, kErrNoCopy)) return failure("not_found", noCopyYet());
    if (Is(err, kErrUnreachable) || ctx.IsDone()) {
      return failure("unreachable", "The team service could not be reached, so " + owner +
                                        "'s plan can't be opened right now.");
    }
    return failure("unreachable", err.text());
  }
  if (!got->not_modified) {
    // The hash is recomputed, so a body that does not match its own hash is turned down, and the
    // id and repository must fit the row asked for. A failed copy is not stored, which leaves an
    // earlier cached one in place.
    const PlanCopy& c = got->copy;
    // The service's answer is outside input: checked here as this
    // machine's own copies are.
    if (!GuardCopy(c) || CopyHash(c) != c.hash || c.id != plan.id || !found->team.Has(c.repo)) {
      return failure("not_found", failedChecks());
    }
    // Stored even when its hash is not the board's: it passed the checks, serves as the etag next
    // time, and is what can be shown if the plan goes.
    plan_cache_.put(key, c);
    cached = c;
  }
  if (cached && cached->hash == plan.hash) return show();
  plan_cache_.markStale(key, plan.hash, now);
  return failure("not_found", noCopyYet());
}

}  // namespace kesh::team
