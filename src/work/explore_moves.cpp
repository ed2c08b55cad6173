/*
 * Moves an open exploration to the handed state, or refuses with a message saying what stands in
 * the way. The checks on the owner's words and the document path need no stored data, so they run
 * before the transaction is entered. The checks on state, session and the owner's answer run
 * inside it, through the same handle as the write. Only when all of them pass do the row update,
 * the event and the reload of the returned view follow, in that order.
 */
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "work/explore.h"
#include "work/explore_model.h"
#include "work/rows.h"
#include "work/stamp.h"
#include "work/store.h"

namespace kesh::work {

namespace {

Error needsOwnerWords(std::string_view doing, std::string_view id) {
  return MakeRefusal(fmt::format(
      "{} {} needs your owner's words — the `words` field: \"{}\". Nothing was written.", doing, id,
      "your owner's words, verbatim — required for shelve, reopen and hand; recorded on the exploration as theirs, "
      "never yours"));
}

}  // namespace

Result<ExplorationView> SQLite::HandExploration(const Context& ctx, MoveExplorationReq req) {
  const std::string id(TrimSpace(req.Exploration));
  // Trimming comes before the empty test, so words made only of blanks are refused as missing.
  const std::string words(TrimSpace(req.Words));
  if (words.empty()) return ::kesh::Fail(needsOwnerWords("handing", id));
  const std::optional<std::string> ref = repoPath(req.Ref);
  if (!ref) {
    return ::kesh::Fail(repoPathRefusal(req.Ref, "ref",
                                        "hand: the plan document you wrote for mirel, as a path inside the "
                                        "repository (relative to its root, e.g. docs/explorations/team-page/plan.md)"));
  }
  const std::string session(TrimSpace(req.Session));
  // Declared outside the lambda because the lambda returns only a Status; the view leaves through
  // this captured variable.
  ExplorationView out;
  KESH_TRY(withTxOn(ctx, "work.explore_hand", id, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(ExplorationView g, loadExplorationGuard(tx, id));
    const Exploration& e = g.Exploration;
    const std::string& w = g.StateWord;
    if (w == "handed") {
      return ::kesh::Fail(MakeRefusal(fmt::format("{} was already handed — {}. Nothing was written.", e.ID,
                                                  e.HandoffRef.empty() ? "no document recorded" : e.HandoffRef)));
    }
    if (w == "planned") {
      return ::kesh::Fail(MakeRefusal(fmt::format("{} is planned — {} was made from it; there is nothing to hand.",
                                                  e.ID, g.Plans.empty() ? std::string() : g.Plans.front())));
    }
    if (w == "shelved") {
      return ::kesh::Fail(MakeRefusal(fmt::format(
          "{} is shelved — it is handed only after your owner reopens it and answers a round's question \"hand\".",
          e.ID)));
    }
    // Catches every state word not named above, so a newly added state is refused here until it
    // gets its own branch.
    if (w != "open") {
      return ::kesh::Fail(MakeRefusal(fmt::format(
          "{} is in a state this Kesh does not know ({}) — nothing was written; a newer Kesh wrote it.", e.ID,
          Quote(w))));
    }
    KESH_ASSIGN_OR_RETURN(std::optional<ExplorationRound> newest, oneRound(tx, e.ID));
    // The empty test stands apart because a round stored with an empty session would otherwise
    // match a caller who gave none.
    if (session.empty() || !newest || newest->Session != session) {
      return ::kesh::Fail(MakeRefusal(fmt::format(
          "only the session tied to {}'s newest round hands it — call `round` first, which ties this session.", e.ID)));
    }
    KESH_ASSIGN_OR_RETURN(std::optional<HumanRequest> q, newestRoundQuestion(tx, e.ID));
    // Only a chosen option equal to "hand" counts; a free-text Answer of "hand" with no chosen
    // options is still refused.
    const bool saidHand =
        q && q->Answered() && std::find(q->ChosenOptions.begin(), q->ChosenOptions.end(), "hand") != q->ChosenOptions.end();
    if (!saidHand) {
      std::string what = "was never asked";
      if (q && !q->Answered()) what = "has not been answered";
      // With chosen options {"wait"} the message says «wait»; with none chosen and Answer "later"
      // it says «later».
      if (q && q->Answered())
        what = "was answered «" + (q->ChosenOptions.empty() ? q->Answer : q->ChosenOptions.front()) + "»";
      return ::kesh::Fail(MakeRefusal(fmt::format(
          "{} is handed only on your owner's \"hand\" — the newest round question {}. Ask it with `ask`; your owner "
          "answers it.",
          e.ID, what)));
    }
    // Read once so that the row and its event carry the same time.
    const Time at = now();
    auto u = tx.Run(
        "UPDATE explorations SET state = 'handed', handed_at = ?, handoff_ref = ?, hand_words = ? WHERE id = ? AND "
        "state <> 'handed'",
        stamp(at), *ref, words, e.ID);
    if (!u) return ::kesh::Fail(Wrap(std::move(u).error(), fmt::format("work: handing {}", e.ID)));
    // Reading q->ID relies on the saidHand check above, which returns early when there is no
    // question.
    KESH_TRY(appendRecordEvent(tx, kExplorationEvents, at, e.ID, "handed", session,
                               {{"ref", rawOf(*ref)}, {"words", rawOf(words)}, {"request", rawOf(q->ID)}}));
    // Reloaded through tx, after the update, so the view reflects the new state.
    KESH_ASSIGN_OR_RETURN(out, loadExplorationView(tx, e.ID, false));
    return Ok();
  }));
  return out;
}

}  // namespace kesh::work
