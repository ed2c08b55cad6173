/*
 * Starts an exploration's next round and ends the one before it. StartRound first reads the open
 * round and asks whether its session is gone, all outside a transaction. Inside the transaction it
 * reads the newest round afresh, then hands it back, ends it and goes on, or refuses. endRoundTx
 * runs on the caller's transaction, so a round's end and its event belong to the same unit of
 * work.
 */
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/explorations/explore.h"
#include "work/core/explore_model.h"
#include "work/explorations/explore_rounds.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/plans/step_request.h"
#include "work/explorations/explorations.h"

namespace kesh::work {

Result<bool> endRoundTx(const Context&, store::Db& tx, Time now, std::string_view actor,
                        const ExplorationRound& round, std::string_view why) {
  // The open check sits in the UPDATE itself, so a round that was read earlier, even outside this
  // transaction as EndRounds does, is ended at most once and keeps its first end time.
  auto r = tx.Run("UPDATE exploration_rounds SET ended_at = ? WHERE exploration_id = ? AND n = ? AND ended_at IS NULL",
                  stamp(now), round.Exploration, round.N);
  if (!r) {
    return ::kesh::Fail(
        Wrap(std::move(r).error(), fmt::format("work: ending round {} of {}", round.N, round.Exploration)));
  }
  if (*r == 0) return false;
  KESH_TRY(appendRecordEvent(tx, kExplorationEvents, now, round.Exploration, "round_ended", actor,
                             {{"round", rawOf(round.N)}, {"session", rawOf(round.Session)}, {"why", rawOf(why)}}));
  return true;
}

namespace {

struct heldRound {
  std::string session;
  Time started;
};

// The newest open round's session and start, read outside any transaction
// so that the liveness callbacks asked on it hold no write lock.
Result<std::optional<heldRound>> readHeldRound(Core& s, std::string_view given, std::string_view id) {
  const std::string what = fmt::format("work: reading {}'s open round", given);
  auto lease = s.conn();
  if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), what));
  return store::FirstOf<heldRound>(
      **lease,
      {"SELECT session, started_at FROM exploration_rounds WHERE exploration_id = ? AND ended_at "
       "IS NULL ORDER BY n "
       "DESC LIMIT 1",
       what},
      [](const store::Stmt& row) {
        return heldRound{row.Text(0), unstampOrZero(row.TextView(1))};
      },
      id);
}

}  // namespace

Result<ExplorationRound> Explorations::StartRound(const Context& ctx, StartRoundReq req) {
  // Trimmed because it is both stored and compared with stored sessions; a name of blanks alone
  // counts as none.
  const std::string session(TrimSpace(req.Session));
  if (session.empty()) {
    return ::kesh::Fail(MakeRefusal(
        "a round is a session's sitting, and this call named no session — Kesh could not tell which session to "
        "tie."));
  }
  const std::string id(TrimSpace(req.Exploration));
  const std::string agent = ToLower(TrimSpace(req.Agent));
  KESH_ASSIGN_OR_RETURN(std::optional<heldRound> held, readHeldRound(core_, req.Exploration, id));
  bool heldGone = false;
  // The question is asked just for another session's round, and the verdict belongs to
  // held->session alone. The transaction therefore compares sessions again: if s1's round was
  // judged gone but s2 has opened a round since, s2's round is not ended on s1's verdict.
  if (held && held->session != session) heldGone = core_.roundSessionEnded(held->session, held->started, core_.now());

  ExplorationRound out;
  KESH_TRY(core_.withTxOn(ctx, "work.explore_round", id, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(ExplorationView g, loadExplorationGuard(tx, id));
    KESH_TRY(refuseUnlessExploring("explored", g));
    const std::string& e = g.Exploration.ID;
    const Time at = core_.now();
    KESH_ASSIGN_OR_RETURN(std::optional<ExplorationRound> newest, oneRound(tx, e));
    std::optional<HumanRequest> asked;
    if (newest) {
      KESH_ASSIGN_OR_RETURN(asked, stepRequest(ctx, tx, e, fmt::format("round-{}", newest->N), false, ""));
    }
    if (newest && !newest->EndedAt) {
      if (newest->Session == session) {
        // Calling again from the same session is harmless until its question is answered: the open
        // round comes back as it is and nothing is written. Once there is an answer, this round
        // ends and control falls through to start the next one.
        if (!asked || !asked->Answered()) {
          out = *newest;
          return Ok();
        }
        KESH_TRY(endRoundTx(ctx, tx, at, session, *newest, "its question was answered"));
      } else if (heldGone && held && newest->Session == held->session) {
        KESH_TRY(endRoundTx(ctx, tx, at, "the daemon's scan", *newest, "its session ended"));
      } else {
        return ::kesh::Fail(MakeRefusal(fmt::format(
            "round {} of {} is still open, tied to session {} — one sitting at a time. Kesh ends that round when "
            "its session ends; start yours then.",
            newest->N, e, newest->Session)));
      }
    }
    // With no open round in the way, a question still waiting on the newest round blocks the next
    // sitting. A round that ended without a question does not.
    if (asked && !asked->Answered()) {
      return ::kesh::Fail(MakeRefusal(fmt::format(
          "round {} of {} ended with a question that waits on your owner — go on, shelve, or hand to mirel. Answer "
          "it (`kesh explore answer {} go_on \"words\"`, or in the app) and call `round` again.",
          newest->N, e, e)));
    }
    // Numbering goes on from the newest round, ended or not: 1 for the first, 4 after round 3.
    const int64_t n = newest ? newest->N + 1 : 1;
    auto ins = tx.Run("INSERT INTO exploration_rounds (exploration_id, n, session, started_at) VALUES (?, ?, ?, ?)", e,
                      n, session, stamp(at));
    if (!ins) return ::kesh::Fail(Wrap(std::move(ins).error(), fmt::format("work: starting round {} of {}", n, e)));
    // The row above has no agent, so this event is where the agent's name is recorded.
    KESH_TRY(appendRecordEvent(tx, kExplorationEvents, at, e, "round_started", session,
                               {{"round", rawOf(n)}, {"agent", rawOf(agent)}}));
    out = ExplorationRound{};
    out.Exploration = e;
    out.N = n;
    out.Session = session;
    out.StartedAt = at;
    return Ok();
  }));
  return out;
}

}  // namespace kesh::work
