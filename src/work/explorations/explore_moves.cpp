/*
 * Moves an exploration between open, handed and shelved. Shelving and reopening come through an
 * owner's door (app, cli or relay), checked before the transaction starts; handing comes from the
 * session of the newest round and rests on an answer the owner already gave. Each move reads the
 * state, refuses or updates the row, appends an event and returns the view, all in one
 * transaction, so a refusal leaves nothing behind. Shelving does more: it also answers the waiting
 * round questions and ends the open rounds, through shelveTx, which the answer path shares.
 */
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "work/explorations/explore.h"
#include "work/core/explore_model.h"
#include "work/explorations/explore_rounds.h"
#include "work/plans/plans.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/explorations/explorations.h"

namespace kesh::work {

namespace {

// `doing` is the verb that begins the sentence, so "shelving" and "E-7" give "shelving E-7 needs
// your owner's words".
Error needsOwnerWords(std::string_view doing, std::string_view id) {
  return MakeRefusal(fmt::format(
      "{} {} needs your owner's words — the `words` field: \"{}\". Nothing was written.", doing, id,
      "your owner's words, verbatim — required for shelve, reopen and hand; recorded on the exploration as theirs, "
      "never yours"));
}

// Keeps a state word outside the known set from being overwritten by a move that does not
// understand it.
Error unknownState(std::string_view id, std::string_view state) {
  return MakeRefusal(fmt::format(
      "{} is in a state this Kesh does not know ({}) — nothing was written; a newer Kesh wrote it.", id,
      Quote(state)));
}

// The actor written on events: the relaying session when the words came by relay, otherwise the
// door's own name, such as "app".
std::string doorActor(const ownerDoor& door) { return door.Via == "relay" ? door.Relayed : door.Via; }

// `from` is the state before the move. Callers pass the State of the row they read before their
// UPDATE, so it still holds the old value when the event is written.
EventData moveData(std::string_view words, const ownerDoor& door, std::string_view from) {
  EventData data{{"words", rawOf(std::string(words))},
                 {"via", rawOf(door.Via)},
                 {"by", rawOf(door.By)},
                 {"from", rawOf(std::string(from))}};
  if (door.Via == "relay") data["relayed_by"] = rawOf(door.Relayed);
  return data;
}

}  // namespace

// Runs inside the caller's transaction, for ShelveExploration and for a "shelve" answer in
// answerRound. Expects `words` already trimmed and not empty, since both callers check that and
// nothing here does. `e` must be the row as read in this transaction, because its State decides
// the refusals and goes into the event.
Status shelveTx(const Context& ctx, store::Db& tx, std::string_view words, Time now, const Exploration& e,
                const ownerDoor& door) {
  if (e.State == "shelved") {
    return ::kesh::Fail(
        MakeRefusal(fmt::format("{} is already shelved — «{}». Nothing was written.", e.ID, e.ShelveWords)));
  }
  if (e.State != "open" && e.State != "handed") return ::kesh::Fail(unknownState(e.ID, e.State));

  // The requests are collected in full before the loop starts answering them, so the list does not
  // shift while it is walked.
  auto open = queryAll<std::pair<int64_t, std::string>>(
      tx,
      [](const store::Stmt& st) -> Result<std::pair<int64_t, std::string>> {
        return std::pair(st.Int64(0), st.Text(1));
      },
      "SELECT id, step_key FROM human_requests WHERE step_plan = ? AND answered_at IS NULL AND answer IS NULL AND "
      "step_key LIKE 'round-%' ORDER BY id",
      e.ID);
  if (!open) {
    return ::kesh::Fail(
        Wrap(std::move(open).error(), fmt::format("work: reading {}'s open round questions", e.ID)));
  }
  for (const auto& [request, key] : *open) {
    const roundKey k = roundOfKey(key);
    // The LIKE pattern also matches pull request keys: "round-2" is answered here, "round-2-pr" is
    // skipped. Shelving does not merge a pull request, so that request goes on waiting for its
    // merge.
    if (!k.ok || k.PR) continue;
    stepAnswer a;
    a.Request = request;
    a.Via = door.Via;
    a.By = door.By;
    a.RelayedBy = door.Relayed;
    a.Words = std::string(words);
    // The owner's words on shelving count as the answer to each question still waiting, so none is
    // left asking about a shelved exploration.
    a.Options = {"shelve"};
    KESH_TRY(settleRoundAnswered(ctx, tx, e.ID, key, a, now));
  }

  // The state condition keeps the time and words of an earlier shelving from being overwritten.
  auto u = tx.Run(
      "UPDATE explorations SET state = 'shelved', shelved_at = ?, shelve_words = ? WHERE id = ? AND state <> "
      "'shelved'",
      stamp(now), std::string(words), e.ID);
  if (!u) return ::kesh::Fail(Wrap(std::move(u).error(), fmt::format("work: shelving {}", e.ID)));
  const std::string actor = doorActor(door);
  KESH_TRY(appendRecordEvent(tx, kExplorationEvents, now, e.ID, "shelved", actor, moveData(words, door, e.State)));

  // Only the exploration, number and session of each round are filled in; the other fields keep
  // their defaults, so endRoundTx must not be made to depend on them without widening this SELECT.
  auto rounds = queryAll<ExplorationRound>(
      tx,
      [&](const store::Stmt& st) -> Result<ExplorationRound> {
        ExplorationRound r;
        r.Exploration = e.ID;
        r.N = st.Int64(0);
        r.Session = st.Text(1);
        return r;
      },
      "SELECT n, session FROM exploration_rounds WHERE exploration_id = ? AND ended_at IS NULL ORDER BY n", e.ID);
  if (!rounds) return ::kesh::Fail(Wrap(std::move(rounds).error(), fmt::format("work: reading {}'s open rounds", e.ID)));
  for (const ExplorationRound& r : *rounds) {
    // Whether endRoundTx reports the round as ended makes no difference here; only an error stops
    // the shelving, and it undoes the steps above as well.
    KESH_ASSIGN_OR_RETURN(bool ended, endRoundTx(ctx, tx, now, actor, r, "ended by shelve"));
    (void)ended;
  }
  return Ok();
}

Result<ExplorationView> Explorations::ShelveExploration(const Context& ctx, MoveExplorationReq req) {
  const std::string id(TrimSpace(req.Exploration));
  const std::string words(TrimSpace(req.Words));
  if (words.empty()) return ::kesh::Fail(needsOwnerWords("shelving", id));
  KESH_ASSIGN_OR_RETURN(ownerDoor door, checkOwnerDoor(core_, req.Via, req.Session, "", "shelve"));
  ExplorationView out;
  KESH_TRY(core_.withTxOn(ctx, "work.explore_shelve", id, [&](store::Db& tx) -> Status {
    // Reads the plain row, not the guard's view, since plans have no say in shelving.
    KESH_ASSIGN_OR_RETURN(Exploration e, loadExplorationRow(tx, id));
    KESH_TRY(shelveTx(ctx, tx, words, core_.now(), e, door));
    KESH_ASSIGN_OR_RETURN(out, loadExplorationView(tx, e.ID, false));
    return Ok();
  }));
  return out;
}

// Leaves the old handing and shelving columns as they are: the UPDATE sets only the state and
// reopened_at, so the row still tells when and why it was shelved.
Result<ExplorationView> Explorations::ReopenExploration(const Context& ctx, MoveExplorationReq req) {
  const std::string id(TrimSpace(req.Exploration));
  const std::string words(TrimSpace(req.Words));
  if (words.empty()) return ::kesh::Fail(needsOwnerWords("reopening", id));
  KESH_ASSIGN_OR_RETURN(ownerDoor door, checkOwnerDoor(core_, req.Via, req.Session, "", "reopen"));
  ExplorationView out;
  KESH_TRY(core_.withTxOn(ctx, "work.explore_reopen", id, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(ExplorationView g, loadExplorationGuard(tx, id));
    const Exploration& e = g.Exploration;
    // A plan counts as running when one was made and PlanStopped is not set. So a handed
    // exploration with no plan, or with a stopped one, can be reopened, while one with a running
    // plan is refused.
    const bool running = !g.Plans.empty() && !g.PlanStopped;
    const std::string plan = g.Plans.empty() ? std::string() : g.Plans.front();
    if (e.State == "handed" && running) {
      return ::kesh::Fail(MakeRefusal(fmt::format(
          "{} is planned — {} was made from it, and reopening would not undo that plan; stop the plan if it should "
          "not go on, and open a new exploration for what is left.",
          e.ID, plan)));
    }
    // Open is refused in both cases; the plan only changes the wording, so the caller learns why
    // there is nothing to reopen.
    if (e.State == "open") {
      if (running) {
        return ::kesh::Fail(MakeRefusal(
            fmt::format("{} is planned — {} was made from it; there is nothing to reopen.", e.ID, plan)));
      }
      return ::kesh::Fail(MakeRefusal(fmt::format("{} is open — there is nothing to reopen.", e.ID)));
    }
    if (e.State != "shelved" && e.State != "handed") return ::kesh::Fail(unknownState(e.ID, e.State));
    const Time at = core_.now();
    auto u = tx.Run("UPDATE explorations SET state = 'open', reopened_at = ? WHERE id = ? AND state <> 'open'",
                    stamp(at), e.ID);
    if (!u) return ::kesh::Fail(Wrap(std::move(u).error(), fmt::format("work: reopening {}", e.ID)));
    KESH_TRY(appendRecordEvent(tx, kExplorationEvents, at, e.ID, "reopened", doorActor(door),
                               moveData(words, door, e.State)));
    KESH_ASSIGN_OR_RETURN(out, loadExplorationView(tx, e.ID, false));
    return Ok();
  }));
  return out;
}

// The owner's consent is looked up, not taken from the request: the words are recorded, but the
// stored answer to a round question is what permits the move.
Result<ExplorationView> Explorations::HandExploration(const Context& ctx, MoveExplorationReq req) {
  const std::string id(TrimSpace(req.Exploration));
  const std::string words(TrimSpace(req.Words));
  if (words.empty()) return ::kesh::Fail(needsOwnerWords("handing", id));
  const std::optional<std::string> ref = repoPath(req.Ref);
  if (!ref) {
    return ::kesh::Fail(repoPathRefusal(req.Ref, "ref",
                                        "hand: the plan document you wrote for mirel, as a path inside the "
                                        "repository (relative to its root, e.g. docs/explorations/team-page/plan.md)"));
  }
  const std::string session(TrimSpace(req.Session));
  ExplorationView out;
  KESH_TRY(core_.withTxOn(ctx, "work.explore_hand", id, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(ExplorationView g, loadExplorationGuard(tx, id));
    const Exploration& e = g.Exploration;
    // StateWord is used instead of the row's State because it can also be "planned", which gets
    // its own refusal naming the plan.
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
    if (w != "open") {
      return ::kesh::Fail(MakeRefusal(fmt::format(
          "{} is in a state this Kesh does not know ({}) — nothing was written; a newer Kesh wrote it.", e.ID,
          Quote(w))));
    }
    KESH_ASSIGN_OR_RETURN(std::optional<ExplorationRound> newest, oneRound(tx, e.ID));
    // The empty check comes first so that a caller without a session cannot match a round whose
    // stored session is blank.
    if (session.empty() || !newest || newest->Session != session) {
      return ::kesh::Fail(MakeRefusal(fmt::format(
          "only the session tied to {}'s newest round hands it — call `round` first, which ties this session.", e.ID)));
    }
    KESH_ASSIGN_OR_RETURN(std::optional<HumanRequest> q, newestRoundQuestion(tx, e.ID));
    // Only the chosen option counts. An owner who wrote "hand" as free words without choosing it
    // has not handed the exploration.
    const bool saidHand =
        q && q->Answered() && std::find(q->ChosenOptions.begin(), q->ChosenOptions.end(), "hand") != q->ChosenOptions.end();
    if (!saidHand) {
      // Fills in the refusal according to what was found: no question, one still waiting, or
      // another choice, for instance "was answered «go_on»".
      std::string what = "was never asked";
      if (q && !q->Answered()) what = "has not been answered";
      if (q && q->Answered())
        what = "was answered «" + (q->ChosenOptions.empty() ? q->Answer : q->ChosenOptions.front()) + "»";
      return ::kesh::Fail(MakeRefusal(fmt::format(
          "{} is handed only on your owner's \"hand\" — the newest round question {}. Ask it with `ask`; your owner "
          "answers it.",
          e.ID, what)));
    }
    const Time at = core_.now();
    auto u = tx.Run(
        "UPDATE explorations SET state = 'handed', handed_at = ?, handoff_ref = ?, hand_words = ? WHERE id = ? AND "
        "state <> 'handed'",
        stamp(at), *ref, words, e.ID);
    if (!u) return ::kesh::Fail(Wrap(std::move(u).error(), fmt::format("work: handing {}", e.ID)));
    // The event names the request whose answer allowed the handing, so the permission can be
    // traced. `q` is set here, because saidHand cannot be true without it.
    KESH_TRY(appendRecordEvent(tx, kExplorationEvents, at, e.ID, "handed", session,
                               {{"ref", rawOf(*ref)}, {"words", rawOf(words)}, {"request", rawOf(q->ID)}}));
    KESH_ASSIGN_OR_RETURN(out, loadExplorationView(tx, e.ID, false));
    return Ok();
  }));
  return out;
}

}  // namespace kesh::work
