/*
 * Asks the question that closes a round and records its answer, whether a person gives it or a
 * pull request's merge does. A question is a request stored under the exploration's id and a key
 * such as "round-3"; the pull request's own key is "round-3-pr". Both ways of answering go through
 * settleRoundAnswered, which stores the answer and appends the "answered" event inside the
 * caller's transaction. A "shelve" answer also shelves the exploration in that transaction, while
 * go_on and hand are only recorded, for the later verbs to act on.
 */
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "work/explorations/explore.h"
#include "work/core/explore_model.h"
#include "work/explorations/explore_rounds.h"
#include "work/plans/plan_answer.h"
#include "work/plans/plan_arm.h"
#include "work/core/questions.h"
#include "work/core/task_io.h"
#include "work/plans/step_request.h"
#include "work/explorations/explorations.h"

namespace kesh::work {

// Built on first use and never destroyed, so the reference stays valid until the process ends. The
// ids are matched as plain text elsewhere: answerRound acts on "shelve" and HandExploration looks
// for "hand", so renaming one here means changing those too.
const std::vector<QuestionOption>& RoundOptions() {
  static const auto* kOptions = new std::vector<QuestionOption>{
      {"go_on", "Go on — another round", "", ""},
      {"shelve", "Shelve it (say why)", "", ""},
      {"hand", "Hand it to mirel", "", ""},
  };
  return *kOptions;
}

// Works on the newest round only; the caller names no round number. The state, the round and any
// earlier question are read in the transaction that inserts the new one, so these checks and the
// insert agree.
Result<HumanRequest> Explorations::AskRound(const Context& ctx, AskRoundReq req) {
  const std::string id(TrimSpace(req.Exploration));
  const std::string session(TrimSpace(req.Session));
  HumanRequest out;
  KESH_TRY(core_.withTxOn(ctx, "work.explore_ask", id, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(ExplorationView g, loadExplorationGuard(tx, id));
    KESH_TRY(refuseUnlessExploring("asked", g));
    const Exploration& e = g.Exploration;
    KESH_ASSIGN_OR_RETURN(std::optional<ExplorationRound> round, oneRound(tx, e.ID));
    if (!round) {
      return ::kesh::Fail(MakeRefusal(
          fmt::format("{} has had no round yet — call `round` first; a round's question closes a sitting.", e.ID)));
    }
    // The pass is tied to no round, so it is recognised by this exact text and exempt from the
    // session check below. In exchange it may ask only once the round has ended; while a round is
    // open its question belongs to its own session.
    if (session == "the daemon's scan") {
      if (!round->EndedAt) {
        return ::kesh::Fail(MakeRefusal(
            fmt::format("round {} of {} is still open — its own session asks its question.", round->N, e.ID)));
      }
    } else if (round->Session != session) {
      return ::kesh::Fail(MakeRefusal(
          fmt::format("round {} of {} is session {}'s — only the session tied to a round asks its question.",
                      round->N, e.ID, round->Session)));
    }
    const std::string key = fmt::format("round-{}", round->N);
    // At most one question is made per round. Asking again while it waits returns the stored
    // request as it is, so different words in the second call are dropped and no second "asked"
    // event appears.
    KESH_ASSIGN_OR_RETURN(std::optional<HumanRequest> had, stepRequest(ctx, tx, e.ID, key, false, ""));
    if (had && !had->Answered()) {
      out = std::move(*had);
      return Ok();
    }
    if (had) {
      // A choice is quoted by its first option id, for example «go_on»; an answer with no options
      // is quoted by its words.
      const std::string said = had->ChosenOptions.empty() ? had->Answer : had->ChosenOptions.front();
      return ::kesh::Fail(MakeRefusal(fmt::format(
          "round {} of {}'s question was already answered «{}» — call `round` to begin the next sitting.", round->N,
          e.ID, said)));
    }
    const Time at = core_.now();
    recordQuestion q;
    q.Record = e.ID;
    q.Key = key;
    const std::string words(TrimSpace(req.Question));
    q.Question = words.empty() ? fmt::format(
                                     "Round {} of {} ({}) is done. Go on with another round, shelve it, or hand it "
                                     "to mirel?",
                                     round->N, e.ID, e.Title)
                               : words;
    // For the pass this is "the daemon's scan", so both the request and the event show that the
    // round's own session did not ask.
    q.Session = session;
    q.Kind = "one_of";
    KESH_ASSIGN_OR_RETURN(q.Options, encodeOptions(RoundOptions()));
    q.RuleKey = "explore.round-end";
    q.AskAgent = e.CreatedByAgent;
    KESH_ASSIGN_OR_RETURN(int64_t asked, insertRecordQuestion(tx, q, at));
    KESH_TRY(appendRecordEvent(tx, kExplorationEvents, at, e.ID, "asked", session,
                               {{"round", rawOf(round->N)}, {"request", rawOf(asked)}}));
    // Read back from the table, so the caller gets the request as stored, with its new id.
    KESH_ASSIGN_OR_RETURN(out, request(tx, asked));
    return Ok();
  }));
  return out;
}

// The one place where a round's answer becomes a stored answer plus an event, used by answerRound,
// answerRoundByEvent and shelveTx. It opens no transaction, so a failure here has to be returned
// by the caller for the whole step to be undone. For "E-7" and "round-3" the answer is stored
// under "E-7/round-3" and the event carries round 3 and the key as given.
Status settleRoundAnswered(const Context&, store::Db& tx, std::string_view exploration, std::string_view key,
                           const stepAnswer& a, Time now) {
  const std::string subject = fmt::format("{}/{}", exploration, key);
  KESH_ASSIGN_OR_RETURN(storedAnswer stored, storeRecordAnswer(tx, subject, a, now));
  stored.Data["round"] = rawOf(roundOfKey(key).Round);
  stored.Data["key"] = rawOf(std::string(key));
  return appendRecordEvent(tx, kExplorationEvents, now, exploration, "answered", stored.Actor, stored.Data);
}

// Takes either a bare "E-7", meaning whichever question waits there, or a full "E-7/round-3". The
// full form fixes the round before the transaction; the bare form leaves n at 0 until the view has
// been read inside it.
Result<Answered> answerRound(const Context& ctx, Core& s, std::string_view door, const AnswerReq& req) {
  const std::string subject(TrimSpace(req.Step));
  const bool bare = IsExplorationID(subject);
  std::string id = subject;
  int64_t n = 0;
  if (!bare) {
    const RoundSubject rs = SplitRoundSubject(subject);
    if (!rs.ok) {
      return ::kesh::Fail(MakeRefusal(fmt::format(
          "{} is not a round of an exploration — a round's question is E-n/round-k.", Quote(req.Step))));
    }
    if (rs.PR) {
      return ::kesh::Fail(
          MakeRefusal(fmt::format("{} is a round's pull request — its merge answers it, not a person.", subject)));
    }
    id = rs.Exploration;
    n = rs.Round;
  }
  const std::string words(TrimSpace(req.Answer));
  Answered out;
  KESH_TRY(s.withTxOn(ctx, "work.explore_answer", id, [&](store::Db& tx) -> Status {
    out = Answered{};
    ExplorationView g;
    if (bare) {
      // The bare form needs the full view because Waiting, which names the round to answer, is
      // read from it; the other form needs only the guard's checks.
      KESH_ASSIGN_OR_RETURN(g, loadExplorationView(tx, id, false));
    } else {
      KESH_ASSIGN_OR_RETURN(g, loadExplorationGuard(tx, id));
    }
    KESH_TRY(refuseUnlessExploring("answered", g));
    const Exploration& e = g.Exploration;
    if (bare) {
      if (!g.Waiting) {
        return ::kesh::Fail(
            MakeRefusal(fmt::format("nothing on {} waits for an answer — {}.", e.ID, StateSentence(g))));
      }
      n = g.Waiting->Round;
    }
    const std::string key = fmt::format("round-{}", n);
    const std::string subj = e.ID + "/" + key;
    KESH_ASSIGN_OR_RETURN(std::optional<HumanRequest> q, stepRequest(ctx, tx, e.ID, key, true, ""));
    if (!q) return ::kesh::Fail(MakeRefusal(fmt::format("nothing on {} waits for an answer.", subj)));
    KESH_ASSIGN_OR_RETURN(std::vector<std::string> chosen,
                          checkAnswerOptions(subj, req.Options, req.ChoseNone, req.Answer, *q));
    // A round question takes exactly one choice, so picking none or several is refused even if the
    // option check let it through.
    if (chosen.size() != 1) {
      return ::kesh::Fail(MakeRefusal(fmt::format("{} is answered go_on, shelve or hand.", subj)));
    }
    // Refused before the first write, so the question is still waiting and can be answered again
    // with words. The other two choices need none.
    if (chosen.front() == "shelve" && words.empty()) {
      return ::kesh::Fail(MakeRefusal(fmt::format(
          "shelving {} needs your words — why it is shelved; they are recorded on the exploration. Nothing was "
          "written.",
          e.ID)));
    }
    const Time at = s.now();
    stepAnswer a;
    a.Request = q->ID;
    a.Via = std::string(door);
    a.By = s.sponsor().first;
    if (door == "relay") a.RelayedBy = std::string(TrimSpace(req.RelayedBy));
    a.Words = words;
    a.Options = chosen;
    KESH_TRY(settleRoundAnswered(ctx, tx, e.ID, key, a, at));
    // Runs after the answer is stored: shelveTx answers each round question still open, and by now
    // this one is no longer among them. The other way round, it would be answered twice.
    if (chosen.front() == "shelve") KESH_TRY(shelveTx(ctx, tx, words, at, e, ownerDoor{a.Via, a.RelayedBy, a.By}));
    KESH_ASSIGN_OR_RETURN(out.Question, request(tx, q->ID));
    out.Repository = e.Repository;
    KESH_ASSIGN_OR_RETURN(out.Exploration, loadExplorationView(tx, e.ID, false));
    return Ok();
  }));
  return out;
}

// Settles only pull request subjects, such as "E-7/round-3-pr"; for any other subject it returns
// an empty optional without touching the store, which is not an error.
Result<std::optional<Answered>> answerRoundByEvent(const Context& ctx, Core& s, std::string_view subject,
                                                   const RefStateChange& c) {
  const RoundSubject rs = SplitRoundSubject(subject);
  if (!rs.ok || !rs.PR) return std::optional<Answered>();
  const std::string key = fmt::format("round-{}-pr", rs.Round);
  // The callback receives the transaction, so the answer, its event and the view returned belong
  // together. It fills in the exploration and repository, not the question.
  return answerDeclaredByEvent(ctx, s, "work.explore_answer", rs.Exploration, key, c,
                               [&](store::Db& tx, const stepAnswer& a, Time at) -> Result<Answered> {
                                 KESH_TRY(settleRoundAnswered(ctx, tx, rs.Exploration, key, a, at));
                                 Answered out;
                                 KESH_ASSIGN_OR_RETURN(out.Exploration,
                                                       loadExplorationView(tx, rs.Exploration, false));
                                 out.Repository = out.Exploration->Exploration.Repository;
                                 return out;
                               });
}

}  // namespace kesh::work
