/*
 * Asks the owner the question that closes a round, so that asking twice leaves one question.
 * AskRound works inside one transaction: it loads the exploration, refuses if its state rules out
 * more work, looks up the round, checks that the caller may ask, and searches for a question keyed
 * by that round. An unanswered one is handed back unchanged, an answered one is refused, and
 * otherwise the new question and its event are written together. RoundOptions supplies the choices
 * stored with it.
 */
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "store/db.h"
#include "work/explore.h"
#include "work/explore_model.h"
#include "work/plan_arm.h"
#include "work/rows.h"
#include "work/step_request.h"
#include "work/store.h"

namespace kesh::work {

// Built on first use and deliberately not freed, so the reference stays valid even while other
// statics are being destroyed.
const std::vector<QuestionOption>& RoundOptions() {
  static const auto* kOptions = new std::vector<QuestionOption>{
      {"go_on", "Go on — another round", "", ""},
      {"shelve", "Shelve it (say why)", "", ""},
      {"hand", "Hand it to mirel", "", ""},
  };
  return *kOptions;
}

Result<HumanRequest> SQLite::AskRound(const Context& ctx, AskRoundReq req) {
  const std::string id(TrimSpace(req.Exploration));
  const std::string session(TrimSpace(req.Session));
  HumanRequest out;
  KESH_TRY(withTxOn(ctx, "work.explore_ask", id, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(ExplorationView g, loadExplorationGuard(tx, id));
    KESH_TRY(refuseUnlessExploring("asked", g));
    const Exploration& e = g.Exploration;
    KESH_ASSIGN_OR_RETURN(std::optional<ExplorationRound> round, oneRound(tx, e.ID));
    if (!round) {
      return ::kesh::Fail(MakeRefusal(
          fmt::format("{} has had no round yet — call `round` first; a round's question closes a sitting.", e.ID)));
    }
    // This fixed string is compared in place of a session id. Its caller may ask only once the
    // round has ended, while the tied session may ask before or after.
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
    KESH_ASSIGN_OR_RETURN(std::optional<HumanRequest> had, stepRequest(ctx, tx, e.ID, key, false, ""));
    // Leaves without a write, so a repeat with other words still gets the first question's text.
    if (had && !had->Answered()) {
      out = std::move(*had);
      return Ok();
    }
    if (had) {
      // A picked option is quoted by its key, such as go_on; the free words count only when
      // nothing was picked.
      const std::string said = had->ChosenOptions.empty() ? had->Answer : had->ChosenOptions.front();
      return ::kesh::Fail(MakeRefusal(fmt::format(
          "round {} of {}'s question was already answered «{}» — call `round` to begin the next sitting.", round->N,
          e.ID, said)));
    }
    const Time at = now();
    recordQuestion q;
    q.Record = e.ID;
    q.Key = key;
    const std::string words(TrimSpace(req.Question));
    q.Question = words.empty() ? fmt::format(
                                     "Round {} of {} ({}) is done. Go on with another round, shelve it, or hand it "
                                     "to mirel?",
                                     round->N, e.ID, e.Title)
                               : words;
    q.Session = session;
    q.Kind = "one_of";
    KESH_ASSIGN_OR_RETURN(q.Options, encodeOptions(RoundOptions()));
    q.RuleKey = "explore.round-end";
    q.AskAgent = e.CreatedByAgent;
    KESH_ASSIGN_OR_RETURN(int64_t asked, insertRecordQuestion(tx, q, at));
    // The event carries the new row's id, so it has to follow the insert.
    KESH_TRY(appendRecordEvent(tx, kExplorationEvents, at, e.ID, "asked", session,
                               {{"round", rawOf(round->N)}, {"request", rawOf(asked)}}));
    KESH_ASSIGN_OR_RETURN(out, request(tx, asked));
    return Ok();
  }));
  return out;
}

}  // namespace kesh::work
