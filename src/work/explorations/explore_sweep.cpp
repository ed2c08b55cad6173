// The rounds' pass: rounds whose sessions have gone are ended, and the
// explorations whose newest round ended unasked ask their round question.

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/db.h"
#include "work/explorations/explore.h"
#include "work/explorations/explore_rounds.h"
#include "work/core/read_tx.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/explorations/explorations.h"

namespace kesh::work {
namespace {

// Stands as the actor on rounds ended here and as the session on questions askSilent files.
// StartRound writes the same words when it ends a departed session's round.
constexpr std::string_view kRoundsActor = "the daemon's scan";

}  // namespace

// Works in three steps: read the open rounds, judge their sessions, then end the departed ones in
// one transaction. The result names the rounds this call itself ended, in the form "E-1/round-2".
Result<std::vector<std::string>> Explorations::EndRounds(const Context& ctx, Time now) {
  std::vector<ExplorationRound> open;
  {
    // The lease lives in this block alone, so it is let go before the session callbacks run and
    // before the transaction begins.
    auto lease = core_.conn();
    if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), "work: reading the open rounds"));
    auto rows = queryAll<ExplorationRound>(
        **lease,
        [](const store::Stmt& st) -> Result<ExplorationRound> {
          ExplorationRound r;
          r.Exploration = st.Text(0);
          r.N = st.Int64(1);
          r.Session = st.Text(2);
          r.StartedAt = unstampOrZero(st.Text(3));
          return r;
        },
        "SELECT exploration_id, n, session, COALESCE(started_at, '') FROM exploration_rounds WHERE ended_at IS NULL "
        "ORDER BY exploration_id, n");
    if (!rows) return ::kesh::Fail(Wrap(std::move(rows).error(), "work: reading the open rounds"));
    open = std::move(*rows);
  }
  // One verdict per session per call; the callbacks run outside any
  // transaction.
  std::map<std::string, int> verdicts;
  // These pointers look into open, which must not grow or be reassigned while they are in use.
  std::vector<const ExplorationRound*> gone;
  for (const ExplorationRound& r : open) {
    auto it = verdicts.find(r.Session);
    if (it == verdicts.end()) it = verdicts.emplace(r.Session, core_.sessionVerdict(r.Session)).first;
    // Verdict 1 ends a round at once, verdict 2 only when the round is at least an hour old, and
    // other verdicts leave it open. With verdict 2, a round started 59 minutes ago stays and one
    // started 60 minutes ago ends. A missing start reads as zero and counts as old.
    const bool longPast = IsZero(r.StartedAt) || now - r.StartedAt >= kHour;
    if (it->second == 1 || (it->second == 2 && longPast)) gone.push_back(&r);
  }
  std::vector<std::string> ended;
  if (gone.empty()) return ended;
  KESH_TRY(core_.withTxOn(ctx, "work.explore_sweep", "", [&](store::Db& tx) -> Status {
    ended.clear();
    for (const ExplorationRound* r : gone) {
      KESH_ASSIGN_OR_RETURN(bool did, endRoundTx(ctx, tx, now, kRoundsActor, *r, "its session ended"));
      // A round that something else ended after the read gives false here and is left out of the
      // result.
      if (did) ended.push_back(fmt::format("{}/round-{}", r->Exploration, r->N));
    }
    return Ok();
  }));
  return ended;
}

// Finds open explorations whose newest round has ended with no question under its own key and with
// no plan made from them, whatever that plan's state. An answered question still counts as asked,
// while a "round-2-pr" question does not stand in for "round-2". Sorting by the number in the id
// puts E-10 after E-9.
Result<std::vector<SilentRound>> Explorations::SilentRounds(const Context&) {
  return inReadTx<std::vector<SilentRound>>(core_, [&](store::Db& q) -> Result<std::vector<SilentRound>> {
    auto rows = queryAll<SilentRound>(
        q,
        [](const store::Stmt& st) -> Result<SilentRound> {
          SilentRound s;
          s.Exploration = st.Text(0);
          s.Round = st.Int64(1);
          s.Session = st.Text(2);
          s.EndedAt = unstampOrZero(st.Text(3));
          return s;
        },
        "SELECT r.exploration_id, r.n, r.session, r.ended_at FROM exploration_rounds r "
        "JOIN explorations e ON e.id = r.exploration_id "
        "WHERE e.state = 'open' AND r.ended_at IS NOT NULL "
        "AND r.n = (SELECT MAX(n) FROM exploration_rounds m WHERE m.exploration_id = r.exploration_id) "
        "AND NOT EXISTS (SELECT 1 FROM human_requests h WHERE h.step_plan = r.exploration_id "
        "AND h.step_key = 'round-' || r.n) "
        "AND NOT EXISTS (SELECT 1 FROM plans p WHERE p.exploration_id = r.exploration_id) "
        "ORDER BY CAST(substr(e.id, 3) AS INTEGER)");
    if (!rows) return ::kesh::Fail(Wrap(std::move(rows).error(), "work: reading the rounds that ended unasked"));
    return std::move(*rows);
  });
}

Status Explorations::SettleRounds(const Context& ctx, Time now) {
  // Without a liveness callback the whole pass is skipped, the asking included.
  if (!core_.options().SessionLive) return Ok();
  // Ending comes first so that rounds ended just now already show up as silent and are asked about
  // in the same pass.
  KESH_ASSIGN_OR_RETURN(std::vector<std::string> ended, EndRounds(ctx, now));
  (void)ended;
  KESH_ASSIGN_OR_RETURN(std::vector<SilentRound> silent, SilentRounds(ctx));
  return askSilent(ctx, silent);
}

// One failed question does not stop the others; the errors are gathered and returned joined. A
// cancelled context does stop the loop and is reported among them.
Status Explorations::askSilent(const Context& ctx, const std::vector<SilentRound>& silent) {
  std::vector<Error> failures;
  for (const SilentRound& r : silent) {
    if (Status done = ctx.Err(); !done) {
      failures.push_back(Wrap(std::move(done).error(), "work: asking the silent rounds"));
      break;
    }
    auto asked = AskRound(ctx, AskRoundReq{r.Exploration, std::string(kRoundsActor), ""});
    // A refusal is passed over and not counted as a failure.
    if (asked || AsRefusal(asked.error())) continue;
    failures.push_back(Wrap(std::move(asked).error(), fmt::format("work: asking {} round {}", r.Exploration, r.Round)));
  }
  if (failures.empty()) return Ok();
  return ::kesh::Fail(Join(std::move(failures)));
}

}  // namespace kesh::work
