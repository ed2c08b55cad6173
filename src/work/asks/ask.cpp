// Asking the owner about a task, and recording the owner's answer.

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/json.h"
#include "base/json_read.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/eventanswer.h"
#include "work/core/ids.h"
#include "work/mirror/issue_claims.h"
#include "work/mirror/issue_ended.h"
#include "work/mirror/mirror_writes.h"
#include "work/core/questions.h"
#include "work/asks/readings.h"
#include "work/core/records.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/core/touched.h"
#include "work/explorations/explore_rounds.h"
#include "work/plans/plan_answer.h"
#include "work/plans/plans.h"
#include "work/asks/asks.h"
#include "work/core/requests.h"

namespace kesh::work {
namespace {

Error askRefusal(std::string sentence, std::string_view task) {
  return MakeRefusal(std::move(sentence), std::string(task));
}

// The separator goes between items only, so {"T-4", "T-7"} with ", " gives "T-4, T-7" and an empty
// list gives an empty string.
std::string joinWords(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

// Both are read back from the task's ending.
Result<bool> endedByPlanOrGitHub(store::Db& tx, std::string_view task) {
  // The plan check comes first and a hit skips the second lookup. Both run under a background
  // context, so the caller's cancellation does not reach them. The callers take true as a reason
  // not to accept a question on an ended task.
  KESH_ASSIGN_OR_RETURN(std::optional<planFact> by_plan, endedByPlan(Context::Background(), tx, task));
  if (by_plan) return true;
  KESH_ASSIGN_OR_RETURN(std::optional<closeFact> closed, closedOnGitHub(Context::Background(), tx, task));
  return closed.has_value();
}

// Used in event data where a list is empty or nothing was declared, so a reader sees an explicit
// null under the key instead of a missing member.
json::Raw nullRaw() { return json::Raw::Trusted("null"); }

// The answer paths of plan steps and exploration rounds, by subject kind:
// the person's answer and the answer by a pull request's change.
struct subjectOps {
  // answer carries a person's reply and must yield an Answered or an error. byEvent may also yield
  // an empty optional, as the change it is handed need not answer anything.
  std::function<Result<Answered>(const Context&, Core&, const AnswerReq&, std::string_view door)> answer;
  std::function<Result<std::optional<Answered>>(const Context&, Core&, std::string_view subject,
                                                const RefStateChange&)>
      byEvent;
};
// The one place that maps a subject kind to its handlers. Answer and answerSubjectByEvent both
// look kinds up here, so a new kind needs one more row with both functions set.
const std::map<std::string, subjectOps>& recordSubjects() {
  // Built once on the first call and const from then on, so callers may keep references and
  // iterators into it.
  static const std::map<std::string, subjectOps> table = {
      {"step",
       {[](const Context& ctx, Core& s, const AnswerReq& req, std::string_view door) {
          return answerStep(ctx, s, door, req);
        },
        [](const Context& ctx, Core& s, std::string_view subject, const RefStateChange& c) {
          return answerStepByEvent(ctx, s, subject, c);
        }}},
      {"round",
       {[](const Context& ctx, Core& s, const AnswerReq& req, std::string_view door) {
          return answerRound(ctx, s, door, req);
        },
        [](const Context& ctx, Core& s, std::string_view subject, const RefStateChange& c) {
          return answerRoundByEvent(ctx, s, subject, c);
        }}},
  };
  return table;
}

// Reads one text value of a task. A missing task and a NULL column both come back as an empty
// string, so callers cannot tell the two apart.
Result<std::string> taskText(store::Db& q, std::string_view column, std::string_view task,
                             std::string_view what) {
  // The column is pasted into the SQL, not bound, so it must be text fixed in the code and never
  // input. That also lets a caller pass a whole subselect, as AskHuman does for the latest
  // ended_at.
  const std::string sql =
      "SELECT COALESCE(" + std::string(column) + ", '') FROM tasks WHERE id = ?";
  KESH_ASSIGN_OR_RETURN(std::optional<std::string> text,
                        store::FirstValue<std::string>(q, {sql, what}, task));
  return text.value_or(std::string());
}

}  // namespace

Asks::Asks(Core& core) : core_(core) {}

Result<std::optional<Answered>> Asks::answerSubjectByEvent(const Context& ctx, std::string_view kind,
                                                             std::string_view subject, const RefStateChange& c) {
  const auto& table = recordSubjects();
  auto row = table.find(std::string(kind));
  // An unknown kind is no error: the empty optional tells the caller that no answer was recorded
  // for this subject.
  if (row == table.end()) return std::optional<Answered>{};
  return row->second.byEvent(ctx, core_, subject, c);
}

// Runs on its own connection, before any transaction. An unknown task reads as an empty state and
// so as not a draft, which leaves it to the later steps to report the missing task.
Result<bool> Asks::isDraft(std::string_view task) {
  task = TrimSpace(task);
  const std::string what = fmt::format("work: reading {}'s state", task);
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  KESH_ASSIGN_OR_RETURN(std::string state, taskText(**c, "state", task, what));
  return state == "draft";
}

// Describes the newest reroute strictly after the given time, or returns an empty string if there
// was none. Callers test only for emptiness to learn whether the task moved; the text is for the
// reason shown to people.
Result<std::string> Asks::reroutedSince(store::Db& q, std::string_view task, Time since) {
  const std::string what = fmt::format("work: reading reroutes of {} after {}", task, stamp(since));
  KESH_ASSIGN_OR_RETURN(
      std::optional<std::string> raw,
      store::FirstValue<std::string>(q,
                                     {"SELECT data FROM events WHERE task_id = ? AND kind = "
                                      "'rerouted' AND at > ? ORDER BY id DESC LIMIT 1",
                                      what},
                                     task, stamp(since)));
  if (!raw) return std::string();
  // Data that cannot be decoded leaves this map empty. The defaults below then still produce a
  // non-empty sentence, so a damaged event counts as a reroute all the same.
  std::map<std::string, std::string> data;
  // Members that are no strings read as empty, like a data fault.
  if (auto m = json::Decode<std::map<std::string, json::Raw>>(*raw); m) {
    for (const auto& [k, v] : *m) {
      if (auto text = json::Decode<std::string>(v.bytes); text) data[k] = *text;
    }
  }
  auto get = [&](const char* k) { return data.contains(k) ? data[k] : std::string(); };
  std::string from = get("from"), to = get("to");
  if (from.empty()) from = "its agent";
  if (to.empty()) to = "another agent";
  const std::string fromRepo = get("from_repository"), toRepo = get("to_repository");
  // Repositories are named only when they differ. With agents a and b, a move from no repository
  // to r reads "from a in no recorded repository to b in r"; within one repository it is just
  // "from a to b".
  if (!SameAddress(fromRepo, toRepo)) {
    from += " in " + (fromRepo.empty() ? std::string("no recorded repository") : fromRepo);
    to += " in " + (toRepo.empty() ? std::string("no recorded repository") : toRepo);
  }
  return "from " + from + " to " + to;
}

// Decides whether a question on a failed task can still be answered. The rule itself is the shared
// SQL condition listedQuestionTH, which relies on the aliases t and h, so renaming either here
// breaks the query.
Result<bool> Asks::listedOnFailed(store::Db& q, std::string_view task, const HumanRequest& hq) {
  static const std::string kSQL =
      "SELECT 1 FROM tasks t JOIN human_requests h ON h.task_id = t.id WHERE t.id = ? AND h.id = ? AND " +
      listedQuestionTH;
  const std::string what = fmt::format("work: reading whether {}'s question is listed", task);
  return store::HasRow(q, {kSQL, what}, task, hq.ID);
}

// Decides whether the answered task is kept for the session that asked. The result carries that
// session, or leaves it empty and gives the reason in because. The checks run from the cheapest
// up, and liveness is asked last.
Result<Asks::holding> Asks::holdFor(store::Db& q, std::string_view task,
                                        const std::optional<askerLiveness>& lv, const HumanRequest& hq) {
  holding h;
  const std::string asker(TrimSpace(hq.AskedBySession));
  if (asker.empty()) {
    h.because = "the question records no asking session";
    return h;
  }
  // A reroute after the question was asked beats a live asker: the task now belongs elsewhere, so
  // holding it for the old session would keep the new agent from it.
  KESH_ASSIGN_OR_RETURN(std::string moved, reroutedSince(q, task, hq.AskedAt));
  if (!moved.empty()) {
    h.because = fmt::format("{} was rerouted {} after {} asked, so it is not held for that session", task,
                            moved, hq.AskedBySession);
    h.moved = true;
    return h;
  }
  // A caller that passes a liveness result keeps this from calling core_.liveness. Inside a
  // transaction that must not run the callback, lv therefore has to be set.
  const askerLiveness l = lv ? *lv : core_.liveness(hq.AskedBySession);
  if (l.live) {
    h.session = hq.AskedBySession;
  } else {
    h.because = l.because;
  }
  return h;
}

// The shared second half of answering, for a person's answer and a rule's. The caller must already
// have stored the answer on the question row, in the same transaction; this moves the task, writes
// the event, queues labels and reads both records back. The second member is the session held for,
// or empty.
Result<std::pair<Answered, std::string>> Asks::settleAnswered(store::Db& tx, std::string_view prior, Time at,
                                                                const HumanRequest& q, std::string_view actor,
                                                                const std::optional<askerLiveness>& lv,
                                                                const std::map<std::string, json::Raw>& extra) {
  const std::string task = q.TaskID;
  holding h;
  std::vector<std::string> open;
  // Only a waiting task is moved by its answer. With any other prior state, such as failed, the
  // answer is recorded but state, hold and labels stay as they are.
  const bool released = prior == "waiting_for_human";
  if (released) {
    KESH_ASSIGN_OR_RETURN(Task t, loadTask(core_, tx, task));
    open = t.OpenBlockers;
    // An answer does not clear blockers. A task with T-4 still open goes back to blocked, and only
    // one with no open blockers becomes ready.
    KESH_TRY(setState(tx, task, open.empty() ? "ready" : "blocked", at));
    KESH_ASSIGN_OR_RETURN(h, holdFor(tx, task, lv, q));
    if (!h.session.empty()) KESH_TRY(setHold(tx, task, h.session, at));
    if (!open.empty() && h.session.empty()) {
      // The blockers go in front of the reason from holdFor. For T-9 blocked by T-4 and T-7 with
      // no asker recorded, it reads "T-9 went back to blocked, by T-4, T-7; the question records
      // no asking session".
      h.because = task + " went back to blocked, by " + joinWords(open, ", ") + "; " + h.because;
    }
  } else {
    // The prior state doubles as the verb here, so failed gives "T-9 failed; an answer does not
    // reopen it".
    h.because = task + " " + std::string(prior) + "; an answer does not reopen it";
  }
  EventData data;
  data["request"] = rawOf(q.ID);
  data["answered_at"] = rawOf(stamp(at));
  data["held_for"] = rawOf(h.session);
  data["not_held_because"] = rawOf(h.because);
  if (!open.empty()) data["still_blocked_by"] = rawOf(open);
  // The caller's members go in last and win over the ones above if a key is the same.
  for (const auto& [k, v] : extra) data[k] = v;
  KESH_TRY(appendEvent(tx, at, "answered", task, actor, data));
  if (released) {
    if (!h.session.empty()) {
      // With a hold the asker carries on, so the swap AskHuman queued is turned round. Without
      // one, the release is queued, and only after the event above has been appended.
      KESH_TRY(queueLabelsSwap(tx, task, {"kesh:in-progress"}, {"kesh:waiting"}));
    } else {
      KESH_TRY(queueReleaseAfterEvent(tx, task));
    }
  }
  Answered out;
  // Read back after the writes, so the caller sees the new state and the stored answer rather than
  // the values loaded at the start.
  KESH_ASSIGN_OR_RETURN(out.Task, loadTask(core_, tx, task));
  KESH_ASSIGN_OR_RETURN(out.Question, request(tx, q.ID));
  out.AskerMoved = h.moved;
  return std::pair<Answered, std::string>(std::move(out), h.session);
}

// Lets a standing rule answer a question that was just filed, inside the same transaction. It
// settles with a fixed prior state of waiting_for_human, so it may run only once the task has been
// put in that state.
Result<HumanRequest> Asks::answerByRule(store::Db& tx, Time at, const std::optional<askerLiveness>& lv,
                                          const HumanRequest& q, const Rule& r) {
  auto wrapped = [&](Error e) { return Wrap(std::move(e), fmt::format("storing standing rule {}'s answer", r.ID)); };
  std::vector<std::string> ids, labels;
  // Walks the question's options, not the rule's list, so the ids follow the question's order and
  // ids the question does not offer fall away. Options a, b, c with a rule answering c, a, x store
  // a, c.
  for (const QuestionOption& o : q.Options) {
    if (std::find(r.Answer.begin(), r.Answer.end(), o.ID) != r.Answer.end()) {
      ids.push_back(o.ID);
      labels.push_back(o.Label);
    }
  }
  auto enc = encodeIDs(ids);
  if (!enc) return ::kesh::Fail(wrapped(std::move(enc).error()));
  // The answer is stored as an empty string, not NULL. Open questions are found by answer IS NULL,
  // so this row stops counting as open although nobody wrote any words.
  auto up = tx.Run(
      "UPDATE human_requests SET answer = '', answered_at = ?, answered_via = 'rule', relayed_by_session = '', "
      "answer_options = ?, answered_by = '', rule_id = ? WHERE id = ?",
      stamp(at), *enc, r.ID, q.ID);
  if (!up) return ::kesh::Fail(wrapped(std::move(up).error()));
  // The liveness callbacks are never asked inside the ask's transaction.
  const askerLiveness unchecked{
      false, q.AskedBySession +
                 "'s live-ness was not checked before the rule answered, so it is not held for that session"};
  std::map<std::string, json::Raw> extra;
  extra["answer"] = rawOf(std::string());
  extra["options"] = ids.empty() ? nullRaw() : rawOf(ids);
  extra["answered_by"] = rawOf(std::string());
  extra["via"] = rawOf(std::string("rule"));
  std::map<std::string, std::string> rule{{"id", r.ID}, {"label", joinWords(labels, ", ")}};
  extra["rule"] = rawOf(rule);
  // Passing lv on when it is empty would make holdFor ask core_.liveness itself. The unchecked
  // value prevents that and leaves its own reason in the event.
  auto settled = settleAnswered(tx, "waiting_for_human", at, q, "rule", lv ? lv : unchecked, extra);
  if (!settled) return ::kesh::Fail(wrapped(std::move(settled).error()));
  return std::move(settled->first.Question);
}

// Looks ahead, before the transaction, to see whether a rule is likely to answer, and asks for the
// session's liveness only then. The result is a hint: AskHuman looks the rule up again inside the
// transaction, so each failure here just returns nothing and the question is still filed.
std::optional<askerLiveness> Asks::ruleLiveness(std::string_view key, std::string_view kind, const AskReq& req,
                                                  const std::vector<QuestionOption>& options) {
  if (!core_.options().RuleFor || key.empty() || kind == "words") return std::nullopt;
  auto c = core_.conn();
  if (!c) return std::nullopt;
  auto live = activeAttempt(**c, req.Task);
  if (!live) return std::nullopt;
  std::string agent;
  // The attempt's agent counts only if the attempt belongs to the asking session. Otherwise the
  // task's assignment stands in, much as AskHuman later settles the agent.
  if (*live && (*live)->Session == req.Session) agent = (*live)->Agent;
  if (agent.empty()) {
    auto a = taskText(**c, "assignment", req.Task, "work: reading the agent");
    if (!a) return std::nullopt;
    agent = *a;
  }
  auto repo = taskText(**c, "repository_key", req.Task, "work: reading the repository");
  if (!repo) return std::nullopt;
  Rule r;
  // The rule found is dropped here; only the fact that there is one matters.
  if (!core_.options().RuleFor(askFacts(agent, *repo, key, kind, options), &r)) return std::nullopt;
  return core_.liveness(req.Session);
}

// Tells whether the attempt's own session reported its end, by looking for an event with that
// session as actor and that attempt number. An event carrying a late member does not count, since
// json_type gives NULL only where the member is absent.
Result<bool> Asks::endedByItsOwnSession(store::Db& tx, std::string_view task, const Attempt& a) {
  auto n = tx.QueryInt64(
      "SELECT COUNT(*) FROM events WHERE task_id = ? AND kind = ? AND actor = ? AND json_valid(data) AND "
      "json_extract(data, '$.attempt') = ? AND json_type(data, '$.late') IS NULL",
      task, a.Outcome == "failed" ? "failed" : "handed_off", a.Session, a.N);
  if (!n) return ::kesh::Fail(Wrap(std::move(n).error(), fmt::format("work: reading how attempt {} on {} ended", a.N, task)));
  return *n > 0;
}

// Lets a worker ask about a task after its attempt ended. The string is the task's state and the
// attempt is its last one; an empty string means the session has no such standing, which is an
// ordinary result and not an error.
Result<std::pair<std::string, Attempt>> Asks::endedWorkerAttempt(store::Db& tx, std::string_view task,
                                                                   std::string_view session) {
  using R = std::pair<std::string, Attempt>;
  if (TrimSpace(session).empty()) return R{};
  auto t = loadTask(core_, tx, task);
  if (!t) {
    if (Is(t.error(), kErrNotFound)) return R{};
    return ::kesh::Fail(std::move(t).error());
  }
  if (t->State != "ready" && t->State != "failed" && t->State != "waiting_for_human") return R{};
  KESH_ASSIGN_OR_RETURN(std::optional<Attempt> last, lastAttempt(tx, task));
  // Only the very last attempt gives standing. Once another session has taken the task, the
  // earlier worker gets nothing here.
  if (!last || last->Session != session) return R{};
  if (last->Outcome != "handed_off" && last->Outcome != "failed") return R{};
  KESH_ASSIGN_OR_RETURN(bool closed, endedByPlanOrGitHub(tx, task));
  if (closed) return R{};
  // A changed assignment means the task was given to another agent since, so the former worker may
  // no longer ask.
  if (t->Assignment != last->Agent) return R{};
  KESH_ASSIGN_OR_RETURN(bool own, endedByItsOwnSession(tx, task, *last));
  if (!own) return R{};
  return R{t->State, *last};
}

// The second way to ask without a live attempt: a coordinator asking about a step of a plan in
// motion. It returns the task's state with an attempt filled in by hand, or an empty string where
// the session has no standing.
Result<std::pair<std::string, Attempt>> Asks::coordinatorStep(store::Db& tx, const AskReq& req) {
  using R = std::pair<std::string, Attempt>;
  if (!req.Coordinator || TrimSpace(req.Session).empty()) return R{};
  auto t = loadTask(core_, tx, req.Task);
  if (!t) {
    if (Is(t.error(), kErrNotFound)) return R{};
    return ::kesh::Fail(std::move(t).error());
  }
  if (t->State == "waiting_for_human") {
    KESH_ASSIGN_OR_RETURN(std::optional<HumanRequest> open, oldestOpenQuestion(tx, req.Task));
    auto mine = tx.QueryInt64(
        "SELECT COUNT(*) FROM human_requests WHERE task_id = ? AND answer IS NULL AND asked_by_session = ?",
        req.Task, req.Session);
    if (!mine) return ::kesh::Fail(Wrap(std::move(mine).error(), fmt::format("work: reading the open question on {}", req.Task)));
    // While the task waits, only a session with an open question of its own on it gets past this.
    // AskHuman then tells it to record that answer first.
    if (*mine == 0) return R{};
  } else if (t->State != "ready" && t->State != "failed") {
    return R{};
  }
  const std::string what = fmt::format("work: reading the plan steps of {}", req.Task);
  auto st = tx.Prepare(
      "SELECT p.repository FROM plan_steps s JOIN plans p ON p.id = s.plan_id WHERE s.task_id = ? AND "
      "s.removed_at IS NULL AND p.state = 'in_motion'");
  if (!st) {
    // SQLite resolves table names when it prepares a statement, so a database without the plan
    // tables fails here. That means there are no plan steps, which is a plain no rather than an
    // error.
    if (st.error().text().find("no such table") != std::string::npos) return R{};
    return ::kesh::Fail(Wrap(std::move(st).error(), what));
  }
  st->Bind(1, req.Task);
  bool stands = false;
  const std::string standing(TrimSpace(req.Repository));
  KESH_TRY(store::EachRow(
      *st,
      [&](const store::Stmt& row) {
        // The task may be a step in several plans. One plan in motion whose repository accepts the
        // coordinator's is enough.
        if (standsInPlanRepository(standing, row.TextView(0))) stands = true;
      },
      what));
  if (!stands) return R{};
  KESH_ASSIGN_OR_RETURN(bool closed, endedByPlanOrGitHub(tx, req.Task));
  if (closed) return R{};
  KESH_ASSIGN_OR_RETURN(std::optional<Attempt> last, lastAttempt(tx, req.Task));
  if (last) {
    // A handoff must have been reported by the worker's own session. A failed attempt is not held
    // to this, so a coordinator can ask about it however the failure was recorded.
    if (last->Outcome == "handed_off") {
      KESH_ASSIGN_OR_RETURN(bool own, endedByItsOwnSession(tx, req.Task, *last));
      if (!own) return R{};
    }
    if (!last->Agent.empty() && last->Agent != t->Assignment) return R{};
  }
  const Time since = last && last->EndedAt ? *last->EndedAt : Time{};
  // A reroute after the last attempt ended takes the coordinator's standing away. If there is no
  // ended attempt, the search starts from a default Time.
  KESH_ASSIGN_OR_RETURN(std::string moved, reroutedSince(tx, req.Task, since));
  if (!moved.empty()) return R{};
  // Only the task, agent and number are set, for the agent lookup and the event in AskHuman. The
  // session stays empty because the coordinator never held the attempt; the number is 0 if the
  // task has had none.
  Attempt a;
  a.TaskID = req.Task;
  a.Agent = t->Assignment;
  a.N = last ? last->N : 0;
  return R{t->State, a};
}

// Checks and encodes everything it can before the transaction, then files the question, ends the
// live attempt if there is one and moves the task in a single step. A rule may answer within that
// same step, so the returned question can already be answered.
Result<HumanRequest> Asks::AskHuman(const Context& ctx, AskReq req) {
  const std::string task = req.Task;
  auto refuse = [&](std::string s) { return ::kesh::Fail(askRefusal(std::move(s), task)); };
  const std::string trimmed(TrimSpace(req.Question));
  if (trimmed.empty()) return refuse("a question for a person needs the question, in the agent's own words.");
  KESH_TRY(checkQuestionShape(task, trimmed));
  KESH_ASSIGN_OR_RETURN(bool draft, isDraft(task));
  // Drafts leave here with only the question's text checked; all that follows is for tasks already
  // filed.
  if (draft) return askOnDraft(ctx, req);
  std::optional<Reading> reading;
  std::vector<std::string> asked_ids = req.Recommended;
  if (!TrimSpace(req.Reading).empty()) {
    {
      // The inner block ends this connection handle's life before ruleLiveness and the transaction
      // obtain theirs.
      auto c = core_.conn();
      if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), fmt::format("work: reading {}", req.Reading)));
      KESH_ASSIGN_OR_RETURN(reading, readingFor(ctx, **c, task, req.Session, req.Reading));
    }
    KESH_ASSIGN_OR_RETURN(asked_ids, readingRecommendation(task, req.Recommended, *reading));
    // A first pass without recommendations. A fault in the kind or the options is reported as such
    // here, so a refusal from the second pass can be put down to what the reading recommends.
    KESH_TRY(normalizeQuestion(task, req.Kind, req.Options, {}));
  }
  auto normalized = normalizeQuestion(task, req.Kind, req.Options, asked_ids);
  if (!normalized && reading) {
    // Only a refusal is reworded to name the reading. Other errors, which are not about the
    // question, go back unchanged.
    const Refusal* r = AsRefusal(normalized.error());
    if (!r) return ::kesh::Fail(std::move(normalized).error());
    std::string inner = r->sentence;
    if (!inner.empty() && inner.back() == '.') inner.pop_back();
    return refuse(fmt::format("reading {} recommends {}, and this question cannot take it: {} — {}",
                              readingName(reading->ID), joinWords(reading->Recommended, ", "), inner, kReadingTail));
  }
  if (!normalized) return ::kesh::Fail(std::move(normalized).error());
  const normalizedQuestion nq = std::move(*normalized);
  KESH_ASSIGN_OR_RETURN(std::string options, encodeOptions(nq.options));
  KESH_ASSIGN_OR_RETURN(std::string recommended, encodeIDs(nq.recommended));
  std::string prepared, prepared_by;
  if (reading) {
    KESH_ASSIGN_OR_RETURN(std::optional<QuestionPrepared> p, readingPrepared(task, nq.kind, nq.recommended, *reading));
    KESH_ASSIGN_OR_RETURN(prepared, encodePrepared(p));
    prepared_by = reading->ByAgent;
  }
  KESH_ASSIGN_OR_RETURN(std::optional<checkedSatisfiedBy> declared,
                        normalizeSatisfiedBy(task, req.SatisfiedBy, nq.kind));
  const SatisfiedBy sb = declared ? declared->declared : SatisfiedBy{};
  auto [key, dropped] = checkRuleKey(req.RuleKey);
  // Must stay ahead of withTxOn, because the liveness callback may not run inside the transaction.
  const std::optional<askerLiveness> lv = ruleLiveness(key, nq.kind, req, nq.options);
  const std::string cp(TrimSpace(req.Checkpoint)), branch(TrimSpace(req.Branch)), sha(TrimSpace(req.SHA));
  const std::string addressee(TrimSpace(req.Addressee));

  HumanRequest out;
  Status done = core_.withTxOn(ctx, "work.ask", "", [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(std::optional<Attempt> active, activeAttempt(tx, task));
    // Left empty while the session holds a live attempt. Otherwise it is the state the task was
    // found in, ready, failed or waiting_for_human, and the code below branches on it.
    std::string ended;
    Attempt standing;
    if (!active) {
      KESH_ASSIGN_OR_RETURN(auto worker, endedWorkerAttempt(tx, task, req.Session));
      if (worker.first.empty()) {
        // Tried only after the worker check found nothing, so a session that qualifies both ways
        // is treated as the worker and keeps its real attempt.
        KESH_ASSIGN_OR_RETURN(worker, coordinatorStep(tx, req));
      }
      std::tie(ended, standing) = std::move(worker);
    }
    if (ended.empty() && (!active || active->Session != req.Session)) {
      return ::kesh::Fail(notHoldingRefusal(core_, ctx, tx, task, req.Session, active.has_value(), active ? *active : Attempt{}));
    }
    // A question on a failed task leaves it failed. Every other accepted question, from a live
    // attempt or not, moves the task to waiting_for_human.
    const bool waits = ended != "failed";
    if (!ended.empty() && !cp.empty()) {
      return refuse(fmt::format("{}'s last attempt already ended ({}), so this question ends no attempt and "
                                "carries no checkpoint — leave `checkpoint` out and ask again. Nothing was filed.",
                                task, ended));
    }
    // Without a live attempt nothing else stops a second question, so one still open on the task
    // has to be answered first.
    if (!ended.empty()) {
      KESH_ASSIGN_OR_RETURN(std::optional<HumanRequest> open, oldestOpenQuestion(tx, task));
      if (open) {
        return refuse(fmt::format("{} is waiting on a question you asked — if you already have the answer, "
                                  "record it first with `work answer`.",
                                  task));
      }
    }
    std::string agent = ended.empty() ? active->Agent : standing.Agent;
    if (agent.empty()) {
      KESH_ASSIGN_OR_RETURN(agent, taskText(tx, "assignment", task, fmt::format("work: reading {}'s agent", task)));
    }
    const Time asked = core_.now();
    if (ended == "failed") {
      // A failed task's question must not be stamped before its last attempt ended. The stamps are
      // compared as text, so their format has to sort in time order. A task with no ended attempt
      // reads as an empty string and passes.
      KESH_ASSIGN_OR_RETURN(std::string last,
                            taskText(tx, "(SELECT MAX(ended_at) FROM attempts WHERE task_id = tasks.id)", task,
                                     fmt::format("work: reading when {}'s last attempt ended", task)));
      if (last > stamp(asked)) {
        return refuse(fmt::format("this machine's clock reads earlier than when {}'s last attempt ended, so the "
                                  "question would not reach the owner; nothing was filed — ask again in a moment.",
                                  task));
      }
    }
    auto ins = tx.Run(
        "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind, options, recommended, "
        "addressee, satisfied_by_url, satisfied_by_repo, satisfied_by_number, satisfied_by_state, rule_key, "
        "ask_agent, prepared, prepared_by) VALUES (?, ?, ?, ?, ?, ?, ?, NULLIF(?, ''), NULLIF(?, ''), NULLIF(?, ''), "
        "NULLIF(?, ''), NULLIF(?, ''), ?, ?, ?, ?)",
        task, req.Question, req.Session, stamp(asked), nq.kind, options, recommended, addressee, sb.URL, sb.Repo,
        sb.Number, sb.State, key, agent, prepared, prepared_by);
    if (!ins) return ::kesh::Fail(Wrap(std::move(ins).error(), fmt::format("work: filing the question on {}", task)));
    // Read straight after the insert, since another insert by the calls below would replace the
    // value.
    const int64_t id = tx.LastInsertRowid();
    if (reading) KESH_TRY(markReadingUsed(ctx, tx, task, reading->ID, id));
    if (ended.empty()) {
      // Asking gives up the claim: the live attempt ends here with the outcome asked_human. For an
      // attempt that had already ended there is nothing to close, which is why a checkpoint was
      // refused above.
      KESH_TRY(endAttempt(tx, *active, "asked_human", asked, cp.empty() ? Checkpoint{} : Checkpoint{cp, branch, sha},
                          "asked a person and released the claim"));
    }
    if (waits) KESH_TRY(setState(tx, task, "waiting_for_human", asked));
    EventData data;
    data["attempt"] = rawOf(ended.empty() ? active->N : standing.N);
    data["question"] = rawOf(req.Question);
    data["request"] = rawOf(id);
    data["kind"] = rawOf(nq.kind);
    data["options"] = nq.options.empty() ? nullRaw() : rawOf(nq.options);
    data["recommended"] = nq.recommended.empty() ? nullRaw() : rawOf(nq.recommended);
    data["satisfied_by"] = declared ? rawOf(sb) : nullRaw();
    data["agent"] = rawOf(agent);
    data["rule_key"] = rawOf(key);
    if (!cp.empty()) {
      data["checkpoint"] = rawOf(cp);
      data["branch"] = rawOf(branch);
      data["sha"] = rawOf(sha);
    }
    if (!ended.empty()) data["after_attempt_ended"] = rawOf(ended);
    KESH_TRY(appendEvent(tx, asked, "asked_human", task, req.Session, data));
    if (declared) {
      auto kept = foldTouched(tx, task, {}, {declared->ref}, "text", asked);
      if (!kept) return ::kesh::Fail(std::move(kept).error());
    }
    if (waits) KESH_TRY(queueLabelsSwap(tx, task, {"kesh:waiting"}, {"kesh:in-progress"}));
    KESH_ASSIGN_OR_RETURN(out, request(tx, id));
    out.RuleKeyDropped = dropped;
    // The row read back does not carry which reading it copied.
    if (reading) out.PreparedReading = reading->ID;
    // A failed task is left out because answerByRule settles as if the task were waiting, which
    // would reopen it.
    if (!core_.options().RuleFor || key.empty() || nq.kind == "words" || !waits) return Ok();
    auto repo = taskText(tx, "repository_key", task, fmt::format("work: reading {}'s repository for its standing rules", task));
    if (!repo) {
      Error e = std::move(repo).error();
      return ::kesh::Fail(WrapAll(e.code(), e.text() + " — nothing was filed; ask again", {e}));
    }
    const RuleFacts facts = askFacts(agent, *repo, key, nq.kind, nq.options);
    Rule rule;
    // Two tests: a rule must exist for these facts, and ruleAnswers must accept it for these
    // options, this addressee and this time. If either says no, the question stays open for the
    // person.
    if (!core_.options().RuleFor(facts, &rule) || !ruleAnswers(nq.options, addressee, asked, rule, facts)) return Ok();
    auto answered = answerByRule(tx, asked, lv, out, rule);
    if (!answered) {
      Error e = std::move(answered).error();
      // The question is already inserted by now, so the error has to go back through withTxOn.
      // Swallowing it would contradict the message that nothing was filed.
      return ::kesh::Fail(WrapAll(e.code(), "work: " + e.text() + " — nothing was filed; ask again", {e}));
    }
    // This replaces the whole row read earlier, so the two values that are not stored with it have
    // to be set again.
    out = std::move(*answered);
    out.RuleKeyDropped = dropped;
    if (reading) out.PreparedReading = reading->ID;
    return Ok();
  });
  if (!done) return ::kesh::Fail(std::move(done).error());
  return out;
}

// Takes an answer for a task, or passes it to the plan step or round handler. For a task it
// answers the oldest open question only, then either carries out a draft's choice through
// answerDraft or settles the task through settleAnswered.
Result<Answered> Asks::Answer(const Context& ctx, AnswerReq req) {
  const std::string task = req.Task;
  auto refuse = [&](std::string s, bool named = true) {
    return ::kesh::Fail(MakeRefusal(std::move(s), named ? task : std::string()));
  };
  std::string door(TrimSpace(req.Via));
  if (door.empty()) door = "app";
  if (std::find(AnswerDoors.begin(), AnswerDoors.end(), door) == AnswerDoors.end()) {
    return refuse(fmt::format("an answer comes through the app, the cli, or a relay — {} is none of those.", Quote(req.Via)));
  }
  const std::string relayedBy(TrimSpace(req.RelayedBy));
  if (door == "relay" && relayedBy.empty()) {
    return refuse("a relayed answer must name the session relaying it — the words are the person's, and the "
                  "record has to say who carried them.");
  }
  const std::string notSubject = "{} is not a task (T-n), a plan step (P-n/key) or an exploration round (E-n/round-k).";
  if (!TrimSpace(req.Step).empty()) {
    if (!TrimSpace(req.Task).empty()) {
      return refuse("an answer is about a task or a plan step — name one of them, not both.", false);
    }
    const auto& table = recordSubjects();
    auto row = table.find(SubjectKind(req.Step));
    if (row == table.end()) {
      const std::string_view s = TrimSpace(req.Step);
      // A step whose kind was not recognised still goes to the step handler if its part before the
      // slash is a plan id. For "P-3/api" that part is "P-3"; without a slash the whole text is
      // tested.
      if (IsPlanID(s.substr(0, s.find('/')))) row = table.find("step");
    }
    if (row == table.end()) return refuse(fmt::format(fmt::runtime(notSubject), Quote(req.Step)), false);
    return row->second.answer(ctx, core_, req, door);
  }
  if (task.find('/') != std::string::npos) return refuse(fmt::format(fmt::runtime(notSubject), Quote(task)), false);
  KESH_ASSIGN_OR_RETURN(bool draft, isDraft(task));
  const std::string words(TrimSpace(req.Answer));

  Answered out;
  // The draft flag read earlier only picks the transaction's name. The state is loaded again
  // inside, and isDraftNow decides what happens, so a draft filed in between is handled as a task.
  Status done = core_.withTxOn(ctx, draft ? "work.answer_draft" : "work.answer", "", [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(Task t, loadTask(core_, tx, task));
    // Checked before looking for a question, so the person learns that the task was folded instead
    // of just hearing that it is not waiting.
    if (t.State == "folded") return ::kesh::Fail(foldedAway("nothing on " + task + " waits for an answer", t));
    KESH_ASSIGN_OR_RETURN(std::optional<HumanRequest> q, oldestOpenQuestion(tx, task));
    if (!q) return refuse(fmt::format("{} is not waiting for an answer.", task));
    const bool isDraftNow = t.State == "draft";
    bool listed = false;
    if (t.State == "failed") {
      KESH_ASSIGN_OR_RETURN(listed, listedOnFailed(tx, task, *q));
    }
    if (isDraftNow && door == "relay") {
      return refuse(fmt::format(
          "{} is a draft. Relay your owner's answer with the action that carries it out, their words verbatim in "
          "`instruction`: `file` for yes, `withdraw` for no, or `fold` with `into` for \"add it to T-x\". Each "
          "closes the question. Nothing was recorded.",
          task));
    }
    if (isDraftNow) {
      std::vector<std::string> ticked = req.Options;
      // True for an empty list as well, so no options and blank options both fall back on the
      // words. If the words match one of the draft's choices, that choice counts as ticked.
      if (std::all_of(ticked.begin(), ticked.end(), [](const std::string& o) { return TrimSpace(o).empty(); })) {
        if (std::string id = draftChoiceOfWords(q->Options, words); !id.empty()) ticked = {id};
      }
      KESH_ASSIGN_OR_RETURN(std::vector<std::string> chosen,
                            checkAnswerOptions(task, ticked, req.ChoseNone, req.Answer, *q));
      // A draft's answer is acted on at once, so it must be a single choice. None or two are
      // refused, which also makes chosen.front() below valid.
      if (chosen.size() != 1) return refuse(draftOneChoiceRefusal(task, *q));
      KESH_ASSIGN_OR_RETURN(std::string ids, encodeIDs(chosen));
      const Time at = core_.now();
      const std::string owner = core_.sponsor().first;
      auto up = tx.Run(
          "UPDATE human_requests SET answer = ?, answered_at = ?, answered_via = ?, relayed_by_session = '', "
          "answer_options = ?, answered_by = ? WHERE id = ?",
          words, stamp(at), door, ids, owner, q->ID);
      if (!up) return ::kesh::Fail(Wrap(std::move(up).error(), fmt::format("work: storing the answer on {}", task)));
      KESH_ASSIGN_OR_RETURN(out, answerDraft(ctx, tx, chosen.front(), words, t, *q, owner, door, at));
      out.WasDraft = true;
      out.Repository = out.Task.Repository;
      return Ok();
    }
    // A failed task passes only if its question is still listed. Any other state except
    // waiting_for_human is refused by name, as in "T-9 is not waiting for an answer — it is
    // ready."
    if (!(t.State == "failed" && listed) && t.State != "waiting_for_human") {
      return refuse(fmt::format("{} is not waiting for an answer — it is {}.", task, t.State));
    }
    KESH_ASSIGN_OR_RETURN(std::vector<std::string> chosen,
                          checkAnswerOptions(task, req.Options, req.ChoseNone, req.Answer, *q));
    KESH_ASSIGN_OR_RETURN(std::string ids, encodeIDs(chosen));
    const Time at = core_.now();
    const std::string relayed = door == "relay" ? req.RelayedBy : std::string();
    const std::string owner = core_.sponsor().first;
    auto up = tx.Run(
        "UPDATE human_requests SET answer = ?, answered_at = ?, answered_via = ?, relayed_by_session = ?, "
        "answer_options = ?, answered_by = ? WHERE id = ?",
        words, stamp(at), door, relayed, ids, owner, q->ID);
    if (!up) return ::kesh::Fail(Wrap(std::move(up).error(), fmt::format("work: storing the answer on {}", task)));
    std::map<std::string, json::Raw> extra;
    extra["answer"] = rawOf(words);
    extra["options"] = chosen.empty() ? nullRaw() : rawOf(chosen);
    extra["chose_none"] = rawOf(req.ChoseNone);
    extra["answered_by"] = rawOf(owner);
    extra["via"] = rawOf(door);
    extra["relayed_by"] = rawOf(relayed);
    // The event's actor is the relaying session for a relay and the door's name otherwise. No
    // liveness is passed, so holdFor may ask for the asker's liveness here, inside this
    // transaction.
    KESH_ASSIGN_OR_RETURN(auto settled, settleAnswered(tx, t.State, at, *q, door == "relay" ? relayed : door,
                                                       std::nullopt, extra));
    out = std::move(settled.first);
    out.Repository = out.Task.Repository;
    return Ok();
  });
  if (!done) return ::kesh::Fail(std::move(done).error());
  return out;
}

// Notes on an answered question how, when and to which session the answer was told. A later call
// for the same question overwrites the earlier note.
Status Asks::RecordAnswerTold(const Context& ctx, int64_t question, AnswerTold told) {
  if (told.How != "none" && told.How != "notice" && told.How != "socket" && told.How != "queue") {
    return ::kesh::Fail(MakeRefusal(fmt::format("{} is not how an answer is told — it is socket, queue, notice or none.",
                                                Quote(told.How))));
  }
  if (IsZero(told.At)) told.At = core_.now();
  return core_.withTxOn(ctx, "work.answer_told", "", [&](store::Db& tx) -> Status {
    auto n = tx.Run(
        "UPDATE human_requests SET told_session = ?, told_at = ?, told_how = ?, told_why = ? WHERE id = ? AND "
        "answered_at IS NOT NULL",
        std::string(TrimSpace(told.Session)), stamp(told.At), told.How, std::string(TrimSpace(told.Why)), question);
    if (!n) return ::kesh::Fail(Wrap(std::move(n).error(), fmt::format("work: recording the tell of question {}", question)));
    // No row changed means the id is unknown or the question is still open. Both are refused
    // alike, so a tell never stands on a question without an answer.
    if (*n == 0) {
      return ::kesh::Fail(MakeRefusal(fmt::format("question {} is not an answered question, so there is no tell to record.", question)));
    }
    return Ok();
  });
}

}  // namespace kesh::work
