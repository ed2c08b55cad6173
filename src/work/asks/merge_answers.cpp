// The merges that answer questions: a question declared answered by a pull
// request's merge, answered when the daemon sees it merge, and the links the
// daemon's poll watches for merges.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/asks/asks.h"
#include "work/core/eventanswer.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/core/touched.h"

namespace kesh::work {
namespace {

// Open questions that still wait on a merge: a task's while it waits for
// its owner, a step's while its plan is in motion, a round's while its
// exploration is not shelved.
constexpr std::string_view kOpenDeclared =
    "FROM human_requests AS r WHERE r.answer IS NULL AND COALESCE(r.satisfied_by_url, '') != '' AND ("
    "EXISTS (SELECT 1 FROM tasks AS t WHERE t.id = r.task_id AND t.state = 'waiting_for_human') "
    "OR EXISTS (SELECT 1 FROM plans AS p WHERE p.id = r.step_plan AND p.state = 'in_motion') "
    "OR EXISTS (SELECT 1 FROM explorations AS e WHERE e.id = r.step_plan AND e.state != 'shelved')) "
    "ORDER BY r.id";

// A link canonicalPR cannot parse is kept as written, so the question stays in the lists instead
// of dropping out.
std::string canonicalOrAsIs(std::string_view link) {
  if (auto c = canonicalPR(link)) return c->url;
  return std::string(link);
}

// The merge's facts as the answer event carries them.
struct mergeEvent {
  // The link the question was declared on, not one rebuilt from the change.
  std::string url;
  std::string state;
  // When the change itself happened; the question's answered_at holds when the answer was stored.
  std::string at;
  std::string sha;
};
KESH_JSON_RECORD(mergeEvent, KESH_F(url, "url"), KESH_F(state, "state"), KESH_F(at, "at"), KESH_F(sha, "sha"));

}  // namespace

// Answers the subject's oldest open question if it was declared on exactly this change, and gives
// nothing when it was not. A change that does not match is no error, so the caller needs no check
// beforehand. Steps and rounds go to answerSubjectByEvent; whatever else SubjectKind reports is
// treated as a task id.
Result<std::optional<Answered>> Asks::AnswerByEvent(const Context& ctx, std::string_view subject,
                                                      const RefStateChange& c) {
  const std::string subj(TrimSpace(subject));
  if (subj.empty() || TrimSpace(c.Ref.ID).empty() || TrimSpace(c.To).empty()) return std::optional<Answered>{};
  if (const std::string kind = SubjectKind(subj); kind == "step" || kind == "round") {
    return answerSubjectByEvent(ctx, kind, subj, c);
  }
  // The comparison with the declared repository below is exact, so the change's side is trimmed
  // and lowercased first.
  const std::string repo = ToLower(TrimSpace(c.Ref.Repo));
  const std::string sha(TrimSpace(c.SHA));
  std::optional<Answered> out;
  Status done = core_.withTxOn(ctx, "work.answer_by_event", subj, [&](store::Db& tx) -> Status {
    // out lives outside the callback, so it is cleared at the start: a result from an earlier run
    // of the body must not outlast it.
    out.reset();
    KESH_ASSIGN_OR_RETURN(Task t, loadTask(core_, tx, subj));
    // Checked inside the transaction, so the state tested is the one settleAnswered then works
    // from. A task no longer waiting for its owner is left alone.
    if (t.State != "waiting_for_human") return Ok();
    KESH_ASSIGN_OR_RETURN(std::optional<HumanRequest> q, oldestOpenQuestion(tx, subj));
    // Only the oldest open question can be answered; a newer one waits.
    if (!q || !q->SatisfiedBy) return Ok();
    const SatisfiedBy& d = *q->SatisfiedBy;
    // Repository, number and state must all agree. A question declared on pull request 12 with
    // state "merged" stays open when 12 changes to "closed", or when 13 is merged.
    if (d.Repo != repo || d.Number != c.Ref.ID || d.State != c.To) return Ok();
    const Time at = core_.now();
    const std::string line = c.Line();
    // The person fields (relaying session, chosen options, answered_by) are set to empty, because
    // an event gave this answer; event_at and event_sha record which one.
    auto up = tx.Run(
        "UPDATE human_requests SET answer = ?, answered_at = ?, answered_via = 'event', relayed_by_session = '', "
        "answer_options = '', answered_by = '', event_at = ?, event_sha = ? WHERE id = ?",
        line, stamp(at), stamp(c.At), sha, q->ID);
    if (!up) {
      return ::kesh::Fail(Wrap(std::move(up).error(), fmt::format("work: storing the merge's answer on {}", subj)));
    }
    std::map<std::string, json::Raw> extra;
    extra["answer"] = rawOf(line);
    extra["answered_by"] = rawOf(std::string());
    extra["via"] = rawOf(std::string("event"));
    extra["event"] = rawOf(mergeEvent{d.URL, c.To, stamp(c.At), sha});
    // Runs after the answer is stored and in the same transaction, so a failure here also takes
    // back the UPDATE.
    KESH_ASSIGN_OR_RETURN(auto settled,
                          settleAnswered(tx, t.State, at, *q, "the daemon's forge poll", std::nullopt, extra));
    // settled is moved from here, so the repository is then copied from the task now inside out.
    out = std::move(settled.first);
    out->Repository = out->Task.Repository;
    return Ok();
  });
  if (!done) return ::kesh::Fail(std::move(done).error());
  return out;
}

// Joins two sources: links that open questions were declared on, then pull requests of handed-off
// branches. Declared links come first, in question order.
Result<std::vector<std::string>> Asks::OpenDeclaredPRs(const Context& ctx) {
  constexpr std::string_view what = "work: reading the pull requests open questions were declared on";
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto keep = [&](std::string link) {
    if (seen.insert(ToLower(link)).second) out.push_back(std::move(link));
  };
  {
    // The inner block lets go of the statement and the connection handle before handedOffPRs does
    // its own reading.
    auto c = core_.conn();
    if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
    auto st = (*c)->Prepare("SELECT r.satisfied_by_url " + std::string(kOpenDeclared));
    if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
    KESH_TRY(store::EachRow(
        *st, [&](const store::Stmt& row) { keep(canonicalOrAsIs(row.TextView(0))); },
        "work: reading a declared pull request"));
  }
  KESH_ASSIGN_OR_RETURN(std::vector<std::string> handed, handedOffPRs(ctx));
  for (std::string& link : handed) keep(std::move(link));
  return out;
}

// Builds links from the refs on handed-off branches whose state is "ready" or "waiting_for_human";
// a ref counts only if it is a pull request recorded by the session.
Result<std::vector<std::string>> Asks::handedOffPRs(const Context& ctx) {
  KESH_ASSIGN_OR_RETURN(std::vector<HandedOffBranch> branches, handedOffBranches(core_, ctx));
  std::vector<std::string> out;
  for (const HandedOffBranch& b : branches) {
    if (b.State != "ready" && b.State != "waiting_for_human") continue;
    for (const Ref& r : b.Refs) {
      if (r.Kind != "pull_request" || r.Source != "session") continue;
      // Outer slashes go first, so that the link built below gets no doubled slash and the host is
      // really the first part.
      const std::string_view repo = trimSlashes(TrimSpace(r.Repo));
      const std::string_view id = TrimSpace(r.ID);
      if (repo.empty() || id.empty()) continue;
      // A repo without a host ("owner/name") names no place to poll.
      if (repo.substr(0, repo.find('/')).find('.') == std::string_view::npos) continue;
      if (auto c = canonicalPR(fmt::format("https://{}/pull/{}", repo, id))) out.push_back(std::move(c->url));
    }
  }
  return out;
}

// Uses the same kOpenDeclared filter as OpenDeclaredPRs, so both lists agree on which questions
// still wait.
Result<std::vector<DeclaredQuestion>> Asks::OpenDeclaredQuestions(const Context&) {
  constexpr std::string_view what = "work: reading the questions declared answered by a pull request";
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  auto st = (*c)->Prepare(
      "SELECT COALESCE(r.task_id, ''), COALESCE(r.step_plan, ''), COALESCE(r.step_key, ''), "
      "COALESCE(r.satisfied_by_url, ''), COALESCE(r.satisfied_by_repo, ''), COALESCE(r.satisfied_by_number, ''), "
      "COALESCE(r.satisfied_by_state, '') " +
      std::string(kOpenDeclared));
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  std::vector<DeclaredQuestion> out;
  KESH_TRY(store::EachRow(
      *st,
      [&](const store::Stmt& row) {
        DeclaredQuestion q;
        const std::string plan = row.Text(1);
        // A question is on a task or on a step, and the plan column decides which. An
        // exploration's round is also kept in step_plan, so it comes out in Step as well, as
        // id/key.
        if (plan.empty()) {
          q.Task = row.Text(0);
        } else {
          q.Step = plan + "/" + row.Text(2);
        }
        // Only the link is put in canonical form; repository, number and state are passed on as
        // stored.
        q.SatisfiedBy =
            SatisfiedBy{canonicalOrAsIs(row.TextView(3)), row.Text(4), row.Text(5), row.Text(6)};
        out.push_back(std::move(q));
      },
      "work: reading a declared question"));
  return out;
}

}  // namespace kesh::work
