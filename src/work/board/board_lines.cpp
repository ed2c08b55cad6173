// The questions, queue summary and pile-up verdict of one board line.

#include "work/board/board_lines.h"

#include <fmt/format.h>

#include <utility>

#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/asks/draft_ask.h"
#include "work/core/eventanswer.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/asks/asks.h"
#include "work/core/words.h"

namespace kesh::work {

namespace {

// The scope of a line's repository over the task alias t, and the key to
// bind when there is one.
struct lineScope {
  // Begins with AND, so it must follow a WHERE condition. It holds one placeholder exactly when
  // key is set, and callers test key to decide whether to bind.
  std::string sql;
  std::string key;
};
// A line without a repository needs IS NULL, since an equality with NULL matches no row in SQL.
lineScope scopeOf(std::string_view repository) {
  std::string key = RepositoryKey(repository);
  if (key.empty()) return {" AND t.repository_key IS NULL", ""};
  return {" AND t.repository_key = ?", std::move(key)};
}

// Whether the task is a live step of a plan in motion in its own (or no)
// repository, and the question was not asked after an attempt had ended.
// Event data is read under CASE: AND may reach json_extract on broken
// data, which fails the whole query.
constexpr std::string_view kOnPlanInMotion =
    "(EXISTS (SELECT 1 FROM plan_steps ps JOIN plans p ON p.id = ps.plan_id WHERE ps.task_id = t.id AND "
    "ps.removed_at IS NULL AND p.state = 'in_motion' AND (p.repository_key = '' OR p.repository_key = "
    "COALESCE(t.repository_key, ''))) AND NOT EXISTS (SELECT 1 FROM events a WHERE a.task_id = t.id AND "
    "a.kind = 'asked_human' AND CASE WHEN json_valid(a.data) THEN json_extract(a.data, '$.request') = h.id AND "
    "json_type(a.data, '$.after_attempt_ended') IS NOT NULL ELSE 0 END))";

Status ctxErr(const Context& ctx) { return ctx.Err(); }

}  // namespace

// ---- questions ----

const std::vector<std::string>& daemonActors() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::vector<std::string> kActors{std::string(kDaemonScan), "the daemon's forge poll", "kesh",
                                                "rule"};
  return kActors;
}

const std::string& answerSettled() {
  // Only the asking session's latest event that counts as a turn is compared with the answer's
  // time. A session with no such event gives '', which sorts before any time, so the answer is not
  // settled. A reroute after the question was asked also keeps it unsettled.
  static const std::string kSettled = fmt::format(
      "(COALESCE(h.satisfied_by_state, '') <> '' AND h.answered_via = 'event' AND COALESCE(h.asked_by_session, '') "
      "<> '' AND NOT EXISTS (SELECT 1 FROM events r WHERE r.task_id = t.id AND r.kind = 'rerouted' AND r.at > "
      "h.asked_at) AND COALESCE((SELECT e.at FROM events e WHERE e.actor = h.asked_by_session AND e.kind NOT IN "
      "({}) ORDER BY e.id DESC LIMIT 1), '') > h.answered_at)",
      quotedList(askerNotATurn()));
  return kSettled;
}

const questionSelection& questionSelection::Unanswered() {
  // Read from the open questions: SQLite would otherwise walk every task
  // of the agent, open or closed, looking each one's questions up.
  static const questionSelection kSel("h.answer IS NULL AND " + listedQuestion("t", "h"), "ORDER BY h.id",
                                      "CROSS JOIN");
  return kSel;
}

// The states a task holds while not ended. The answered selection names
// them rather than excluding the ended ones, so that SQLite looks the
// agent's tasks up in tasks_agent_state by (assignment, state) and never
// visits the closed ones, which pile up over the store's life.
const std::vector<std::string>& notEndedStates() {
  // Allocated once and never freed, so the reference holds even while static objects are being
  // destroyed at exit.
  static const auto* kWords = [] {
    auto* v = new std::vector<std::string>(openStates());
    v->push_back("draft");
    return v;
  }();
  return *kWords;
}

const questionSelection& questionSelection::Answered() {
  // A question whose asked_human event is marked as a draft's stays out even after the task has
  // left the draft state. The limit applies before openQuestions drops the answers already acted
  // on: of 25 answers the oldest five are not looked at, even if the newer twenty are all dropped.
  static const questionSelection kSel(
      fmt::format("h.answer IS NOT NULL AND t.state IN ({}) AND NOT EXISTS (SELECT 1 FROM events d WHERE "
                  "d.task_id = t.id AND d.kind = 'asked_human' AND CASE WHEN json_valid(d.data) THEN "
                  "json_extract(d.data, '$.draft') = 1 AND json_extract(d.data, '$.request') = h.id ELSE 0 END) "
                  "AND NOT {}",
                  quotedList(notEndedStates()), answerSettled()),
      fmt::format("ORDER BY h.answered_at DESC LIMIT {}", kAnsweredConsidered), "JOIN");
  return kSel;
}

Result<HumanRequest> withTail(const store::Stmt& st, std::span<const tailDest> extra) {
  KESH_ASSIGN_OR_RETURN(HumanRequest q, scanRequest(st));
  // The question's own columns are 0 to 31. If that list changes length, this start must move with
  // it, and so must columns 37 to 39 in unansweredOfEveryLine.
  int col = 32;
  for (const tailDest& d : extra) {
    // A destination is either text or a flag; SQLite has no boolean type, so a flag is read as an
    // integer and anything but 0 is true.
    if (auto* s = std::get_if<std::string*>(&d)) {
      **s = st.Text(col);
    } else {
      *std::get<bool*>(d) = st.Int64(col) != 0;
    }
    ++col;
  }
  return q;
}

namespace {

// The question columns, the task columns the rows need, and the plan
// test, over human_requests h joined to tasks t as the selection joins.
std::string questionHead() {
  // Ends without FROM so that a caller can add columns of its own behind these; the five added
  // here take columns 32 to 36.
  return "SELECT " + prefixed(kRequestColumns, "h.") +
         ", t.state, COALESCE(t.created_by_agent, ''), COALESCE(t.drafted_by, ''), "
         "COALESCE(t.created_by_session, ''), " +
         std::string(kOnPlanInMotion);
}
// Ends inside the WHERE clause: callers append further AND conditions, then the selection's
// ordering last.
std::string questionFrom(const questionSelection& sel) {
  return " FROM human_requests h " + std::string(sel.join()) + " tasks t ON t.id = h.task_id WHERE " +
         sel.predicate();
}

// Steps st to its end, giving each question (with its draft asker and plan
// test) and the statement, whose columns from 37 on are the caller's.
template <class Each>
Status eachQuestion(store::Stmt& st, Each&& each) {
  return store::EachRow(st, [&](const store::Stmt& row) -> Status {
    std::string state, byAgent, draftedBy, bySession;
    bool inMotion = false;
    // Must keep the order of the columns questionHead adds, since withTail matches them by
    // position alone.
    const tailDest dests[] = {&state, &byAgent, &draftedBy, &bySession, &inMotion};
    KESH_ASSIGN_OR_RETURN(HumanRequest q, withTail(row, dests));
    // The task here carries only the three fields read for it. A question on a task in another
    // state keeps its default draftAsker, which the facts later take to mean that it is not on a
    // draft.
    if (state == "draft") {
      Task draft;
      draft.CreatedByAgent = byAgent;
      draft.DraftedBy = draftedBy;
      draft.CreatedBySession = bySession;
      q.draftAsker = draftAskerOf(q.AskedBySession, q.AskAgent, draft);
    }
    q.onPlanInMotion = inMotion;
    KESH_TRY(each(row, std::move(q)));
    return Ok();
  });
}

}  // namespace

Status questionRows(const Context& ctx, Core& s, std::string_view agent, std::string_view repository,
                    const questionSelection& sel, std::vector<HumanRequest>& out) {
  const std::string what = fmt::format("work: reading {}'s questions", agent);
  const lineScope scope = scopeOf(repository);
  const std::string sql =
      questionHead() + questionFrom(sel) + " AND t.assignment = ?" + scope.sql + " " + sel.ordering();
  // A call already cancelled stops here, before it takes a connection.
  if (auto e = ctxErr(ctx); !e) return ::kesh::Fail(Wrap(std::move(e).error(), what));
  auto c = s.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  auto st = (*c)->Prepare(sql);
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  // The numbers rest on the agent and the key being the query's only placeholders, in that order;
  // one added to a selection's predicate would shift them.
  st->Bind(1, agent);
  if (!scope.key.empty()) st->Bind(2, scope.key);
  // Rows are appended: whatever out held before stays in front of them.
  return eachQuestion(*st, [&out](const store::Stmt&, HumanRequest q) -> Status {
    out.push_back(std::move(q));
    return Ok();
  });
}

questionLine questionLineOf(std::string_view agent, std::string_view repository) {
  std::string key = RepositoryKey(repository);
  // No repository is an unset key rather than an empty one, as unansweredOfEveryLine builds it
  // from a NULL column. The two must agree, or a lookup in its map would miss the line's
  // questions.
  if (key.empty()) return {std::string(agent), std::nullopt};
  return {std::string(agent), std::move(key)};
}

Status unansweredOfEveryLine(const Context& ctx, Core& s, unansweredByLine& out) {
  constexpr std::string_view what = "work: reading the board's questions";
  const questionSelection& sel = questionSelection::Unanswered();
  // The ordering is by id alone, so each line's rows keep the order of its
  // own read.
  static const std::string kSQL = questionHead() +
                                  ", t.assignment, COALESCE(t.repository_key, ''), t.repository_key IS NULL" +
                                  questionFrom(sel) + " AND t.assignment IS NOT NULL " + sel.ordering();
  if (auto e = ctxErr(ctx); !e) return ::kesh::Fail(Wrap(std::move(e).error(), what));
  auto c = s.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  auto st = (*c)->Prepare(kSQL);
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  return eachQuestion(*st, [&out](const store::Stmt& row, HumanRequest q) -> Status {
    // Columns 37 to 39 are the three added behind questionHead: the assignment, the key with NULL
    // turned into '', and whether the key was NULL. The last one is what tells a missing key from
    // an empty one.
    questionLine line{row.Text(37), std::nullopt};
    if (row.Int64(39) == 0) line.second = row.Text(38);
    // A line without an open question gets no entry in the map. Rows arrive by question id, so
    // each vector is in id order too.
    out[std::move(line)].push_back(std::move(q));
    return Ok();
  });
}

Result<bool> agentTurnSince(const Context& ctx, store::Db& q, std::string_view task, Time at) {
  static const std::string kSQL =
      fmt::format("SELECT 1 FROM events WHERE task_id = ? AND kind NOT IN ({}) AND actor NOT IN ({}) AND at > ? LIMIT 1",
                  quotedList(notATurn()), quotedList(daemonActors()));
  // The bound is compared as stamped text and strictly: an event stamped at the very moment of at
  // is not a turn after it.
  const std::string when = stamp(at);
  const std::string what = fmt::format("work: reading what happened on {} after {}", task, when);
  if (auto e = ctxErr(ctx); !e) return ::kesh::Fail(Wrap(std::move(e).error(), what));
  return store::HasRow(q, {kSQL, what}, task, when);
}

Result<std::vector<OpenQuestion>> openQuestions(const Context& ctx, Core& s, Asks& asks, std::string_view agent,
                                                std::string_view repository, const FactErrorSink& onFactError,
                                                std::vector<HumanRequest>* unanswered, bool answered,
                                                const std::set<std::string, std::less<>>* blocking) {
  std::vector<HumanRequest> listed;
  if (unanswered) {
    // The caller's vector is moved from, so its rows must not be used after this call.
    listed = std::move(*unanswered);
  } else {
    KESH_TRY(questionRows(ctx, s, agent, repository, questionSelection::Unanswered(), listed));
  }
  std::vector<HumanRequest> answers;
  if (answered) KESH_TRY(questionRows(ctx, s, agent, repository, questionSelection::Answered(), answers));
  if (!answers.empty()) {
    // questionRows has let go of its own connection by now, and this one is returned at the end of
    // the block, before the facts are read; the call does not hold two at once here.
    auto c = s.conn();
    if (!c) return ::kesh::Fail(std::move(c).error());
    // The answers come newest first. Walking them backwards appends answers of 09:30, 09:20 and
    // 09:10 as 09:10, 09:20, 09:30, behind the unanswered ones.
    for (auto it = answers.rbegin(); it != answers.rend(); ++it) {
      // An answer whose time is missing counts from the zero time, so that
      // any later turn drops it.
      KESH_ASSIGN_OR_RETURN(bool turned, agentTurnSince(ctx, **c, it->TaskID, it->AnsweredAt.value_or(Time{})));
      if (!turned) listed.push_back(std::move(*it));
    }
  }
  std::vector<OpenQuestion> out;
  out.reserve(listed.size());
  for (const HumanRequest& q : listed) {
    OpenQuestion rec;
    rec.ID = q.ID;
    rec.Task = q.TaskID;
    rec.Question = q.Question;
    rec.AskedAt = q.AskedAt;
    rec.Session = q.AskedBySession;
    rec.Kind = q.Kind;
    rec.Options = q.Options;
    rec.Recommended = q.Recommended;
    rec.Addressee = q.Addressee;
    rec.RuleKey = q.RuleKey;
    rec.AskAgent = q.AskAgent;
    if (q.AnsweredAt) {
      rec.Answer = QuestionAnswer{q.AnsweredBy, *q.AnsweredAt, q.AnsweredVia, q.RelayedBySession,
                                  q.ChosenOptions,  q.Answer,       q.Event,       q.AnswerRule(),
                                  false};
    } else {
      rec.AskedBy = q.draftAsker;
    }
    rec.PRs = QuestionPRCandidates(q.Question, q.SatisfiedBy);
    // A failure here concerns one question only: it goes to the sink when there is one, and the
    // question is still prepared and listed.
    if (auto st = questionFacts(ctx, s, asks, agent, rec, q, blocking); !st && onFactError) onFactError(st.error());
    preparedFacts(agent, rec, q);
    out.push_back(std::move(rec));
  }
  return out;
}

// ---- summary and pile-up ----

std::string queueSummary(const AgentWork& line) {
  std::vector<std::string> parts;
  if (line.Active > 0) parts.push_back(fmt::format("{} active", line.Active));
  if (line.Ready > 0) parts.push_back(fmt::format("{} ready", line.Ready));
  if (line.WaitingForHuman > 0) parts.push_back(fmt::format("{} waiting on you", line.WaitingForHuman));
  // Blocked tasks are named only when no other part is: one active and four blocked gives "1
  // active".
  if (parts.empty() && line.Blocked > 0) parts.push_back(fmt::format("{} blocked", line.Blocked));
  if (parts.empty()) return "nothing open";
  return Join(parts, " · ");
}

namespace {

// Floor division of durations, so negative ages round the same way.
int64_t floorDiv(Duration a, Duration b) {
  // C++ division truncates toward zero, so a quotient with a remainder and operands of opposite
  // sign is one too high: -90 minutes by an hour gives -1 and is lowered to -2. b must not be
  // zero.
  int64_t q = a.count() / b.count();
  if ((a.count() % b.count() != 0) && ((a.count() < 0) != (b.count() < 0))) --q;
  return q;
}

}  // namespace

Duration round(Duration d) {
  // The unrounded age picks the step. Adding half a step before the floor sends halves up: 89
  // minutes gives 1 hour, 90 minutes gives 2 hours, and 29 minutes 30 seconds gives 30 minutes.
  const Duration step = d < kHour ? kMinute : kHour;
  return step * floorDiv(d + step / 2, step);
}

Time roundFlip(Time since, Time now) {
  const Duration d = now - since;
  // A start still ahead of now has no age yet, so the moment it begins is the answer.
  if (d < Duration::zero()) return since;
  const Duration b = d < kHour ? kMinute : kHour;
  const Duration a = b / 2;
  // Values change half a step before each whole step. From 09:00 with now at 10:10 the age is 70
  // minutes: 70 + 30 holds one whole hour, so the flip is 09:00 + 2 hours - 30 minutes = 10:30,
  // when the age reaches 90 minutes. The result is later than now, because the floor is raised by
  // one.
  return since + b * (floorDiv(d + a, b) + 1) - a;
}

std::optional<Time> sooner(std::optional<Time> next, std::optional<Time> candidate, Time now) {
  if (candidate && *candidate > now && (!next || *candidate < *next)) return candidate;
  return next;
}

Result<pileUp> judgePileUp(const Context& ctx, Core& s, const AgentWork& line, Time now) {
  const PileUpRule& rule = s.pileUp();
  pileUp out;
  // next stays unset here: with too few ready tasks the passing of time alone cannot change the
  // verdict.
  if (line.Ready < rule.MinReady || !line.OldestReadyAt) return out;
  const Time oldest = *line.OldestReadyAt;
  const Duration age = now - oldest;
  // Too young to judge, so the claims are not read. If ReadyFor were four hours and the oldest
  // task dated from 09:00, next would be 13:00; at exactly that age the check passes.
  if (age < rule.ReadyFor) {
    out.next = oldest + rule.ReadyFor;
    return out;
  }
  const std::string what = fmt::format("work: reading {}'s last claim", line.Agent);
  std::optional<Time> lastClaim;
  {
    if (auto e = ctxErr(ctx); !e) return ::kesh::Fail(Wrap(std::move(e).error(), what));
    const lineScope scope = scopeOf(line.Repository);
    auto c = s.conn();
    if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
    // Claims are matched through the task's present assignment and repository, whoever the event's
    // actor was and whatever state the task is in now.
    auto st = (*c)->Prepare(
        "SELECT MAX(e.at) FROM events e JOIN tasks t ON t.id = e.task_id WHERE e.kind = 'claimed' AND "
        "t.assignment = ?" + scope.sql);
    if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
    st->Bind(1, line.Agent);
    if (!scope.key.empty()) st->Bind(2, scope.key);
    KESH_TRY(store::FirstRow(
        *st,
        [&](const store::Stmt& row) -> Status {
          // MAX over no events still yields one row, holding NULL: that means never claimed, and
          // lastClaim stays unset.
          if (row.IsNull(0)) return Ok();
          auto t = unstamp(row.TextView(0));
          if (!t) return ::kesh::Fail(Wrap(std::move(t).error(), what));
          lastClaim = *t;
          return Ok();
        },
        what));
  }
  // From here on the rounded age is part of the sentence, so the wording changes at its next flip
  // even if the verdict does not.
  out.next = roundFlip(oldest, now);
  std::string quiet;
  if (lastClaim) {
    const Duration since = now - *lastClaim;
    // A recent claim means the queue is moving. The verdict can turn only once the quiet time has
    // run out, so that replaces the flip set above.
    if (since < rule.QuietFor) {
      out.next = *lastClaim + rule.QuietFor;
      return out;
    }
    quiet = "nothing has been claimed for " + FormatDuration(round(since));
    // The sentence now holds two rounded ages, and whichever flips first makes it out of date.
    out.next = sooner(out.next, roundFlip(*lastClaim, now), now);
  } else {
    // With no claim on record there is no quiet time to wait for: enough ready tasks and an old
    // enough one suffice.
    quiet = "nothing has ever been claimed";
  }
  out.piling = true;
  // Rounding is for the sentence alone; the thresholds above were compared with the exact ages.
  out.because = fmt::format("{} tasks are ready, the oldest for {}, and {}.", line.Ready, FormatDuration(round(age)),
                            quiet);
  return out;
}

}  // namespace kesh::work
