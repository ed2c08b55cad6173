// The Scratchpad's model judgements: reservations under a daily cap or a
// repository's first-build bound, their verdicts and their release.

#include <fmt/format.h>

#include "journal/journal.h"
#include "registry/store.h"
#include "topics/scratchpad/tables/tables.h"
#include "store/db.h"
#include "store/rows.h"
#include "store/stamp.h"
#include "work/core/repository.h"

namespace kesh::topics::scratchpad {
namespace {

// ScratchpadJudgementsSince reads these by position, from input_sha at 0 to acts at 16. A new
// column goes at the end, or the positions there must be moved with it.
constexpr std::string_view kJudgementColumns =
    "input_sha, repo_key, fingerprint, day, at, model, kind, task, kept_by, confidence, "
    "not_worth, failed, reason, first_build, sentence, instructions, acts";

// Begin, Finish and Release all journal under this one kind, with no entity set.
journal::Change JudgementChange() {
  journal::Change c;
  c.kind = "registry.scratchpad_judgement";
  return c;
}

}  // namespace

// An empty bound has Cap 0, which selects the daily cap and stores the row with first_build 0.
Result<JudgeTake> ScratchpadTables::BeginScratchpadJudgement(const ScratchpadJudgement& j,
                                                     int64_t daily_cap) {
  return BeginScratchpadJudgementWithin(j, daily_cap, RepoBound{});
}

// A known input is answered before any cap is looked at, so it reads as known even under a cap of
// 0. JudgeTaken leaves a pending row behind, which counts against the cap until it is released or
// leaves the counted span.
Result<JudgeTake> ScratchpadTables::BeginScratchpadJudgementWithin(const ScratchpadJudgement& j,
                                                           int64_t daily_cap, RepoBound b) {
  // The hash is the row's key. An empty day would sort before any date, so every failed row would
  // compare as later and block its retry.
  if (j.InputSHA.empty() || j.Day.empty())
    return Fail(Code::kInvalidArgument,
                "registry: a judgement needs its input's hash and its day");
  const bool bounded = b.Cap > 0;
  JudgeTake take = JudgeTake::JudgeKnown;
  // The lookup, the counts and the reservation share one immediate
  // transaction, so no two writers, in one process or two, pass a cap
  // together; it commits whatever the answer, keeping the ageing.
  KESH_TRY(reg_.TableTx(JudgementChange(), "beginning a scratchpad judgement",
                     [&](store::Db& db) -> Status {
    take = JudgeTake::JudgeKnown;
    bool known = false;
    // A row that failed on 2026-07-03 answers known to a call for 2026-07-03 and lets one for
    // 2026-07-04 through. A row that did not fail is known whatever the day.
    KESH_TRY(store::FirstRow(
        db, {"SELECT day, failed FROM scratchpad_judgements WHERE input_sha = ?"},
        // Judged, or failed or pending on this day or a later one.
        [&](const store::Stmt& q) { known = q.Int64(1) != 1 || q.TextView(0) >= j.Day; },
        j.InputSHA));
    if (known) return Ok();
    // The 30 days kept exceed the 24-hour window, so this never removes a row that the daily count
    // below needs. It can remove this input's own old failure, and the insert then starts a fresh
    // row.
    KESH_TRY(db.Run("DELETE FROM scratchpad_judgements WHERE at < ?",
                    j.At - ScratchJudgeRetention));
    if (!bounded) {
      // Pending and failed rows count too, and so does a reservation made exactly 24 hours
      // earlier.
      KESH_ASSIGN_OR_RETURN(
          int64_t spent,
          db.QueryInt64("SELECT count(*) FROM scratchpad_judgements WHERE at >= ? AND first_build = 0",
                        j.At - ScratchJudgeWindow));
      if (spent >= daily_cap) {
        take = JudgeTake::JudgeCapped;
        return Ok();
      }
    } else {
      int64_t spent = 0;
      // The repository is compared here and not in the query, because one repository may be stored
      // under several spellings that an SQL equality would count apart.
      KESH_TRY(store::EachRow(
          db, {"SELECT repo_key FROM scratchpad_judgements WHERE at >= ? AND first_build = 1"},
          [&](const store::Stmt& q) {
            if (work::SameRepository(q.TextView(0), j.RepoKey)) ++spent;
          },
          b.Since));
      if (spent >= b.Cap) {
        take = JudgeTake::JudgeCapped;
        return Ok();
      }
    }
    // An earlier day's failure is overwritten in place: its verdict goes,
    // the version of the instructions it was made under stays.
    KESH_TRY(db.Run(
        "INSERT INTO scratchpad_judgements (input_sha, repo_key, fingerprint, day, at, failed, "
        "reason, first_build) VALUES (?, ?, ?, ?, ?, 1, 'pending', ?) "
        "ON CONFLICT(input_sha) DO UPDATE SET repo_key = excluded.repo_key, "
        "fingerprint = excluded.fingerprint, day = excluded.day, at = excluded.at, failed = 1, "
        "reason = 'pending', first_build = excluded.first_build, not_worth = 0, model = '', "
        "kind = '', task = '', kept_by = '', confidence = '', sentence = '', acts = ''",
        j.InputSHA, j.RepoKey, j.Fingerprint, j.Day, j.At, bounded));
    take = JudgeTake::JudgeTaken;
    return Ok();
  }));
  return take;
}

// Only updates: a released or aged-out row is not brought back, and the call still succeeds. The
// repository, fingerprint, day and first_build stay as reserved, while at moves to j.At and with
// it the row's place in the daily window.
Status ScratchpadTables::FinishScratchpadJudgement(const ScratchpadJudgement& j) {
  // A failed judgement stores neither text, whatever the caller filled in.
  const std::string sentence = j.Failed ? "" : j.Sentence;
  const std::string acts = j.Failed ? "" : j.Acts;
  return reg_.TableTx(JudgementChange(), "finishing a scratchpad judgement", [&](store::Db& db) -> Status {
    // The NOT clause leaves a row that already holds these values untouched, so finishing twice
    // with the same verdict changes nothing.
    KESH_TRY(db.Run(
        "UPDATE scratchpad_judgements SET at = ?2, model = ?3, kind = ?4, task = ?5, "
        "kept_by = ?6, confidence = ?7, not_worth = ?8, failed = ?9, reason = ?10, "
        "sentence = ?11, instructions = ?12, acts = ?13 WHERE input_sha = ?1 AND NOT ("
        "at = ?2 AND model = ?3 AND kind = ?4 AND task = ?5 AND kept_by = ?6 AND "
        "confidence = ?7 AND not_worth = ?8 AND failed = ?9 AND reason = ?10 AND "
        "sentence = ?11 AND instructions = ?12 AND acts = ?13)",
        j.InputSHA, j.At, j.Model, j.Kind, j.Task, j.KeptBy, j.Confidence, j.NotWorth, j.Failed,
        j.Reason, sentence, j.Instructions, acts));
    return Ok();
  });
}

// The row must still be pending and carry the time it was reserved at, so a late release cannot
// delete a finished judgement or a newer reservation of the same input. Deleting the row also
// gives its place under the cap back.
Status ScratchpadTables::ReleaseScratchpadJudgement(std::string_view sha, Time at) {
  return reg_.TableTx(JudgementChange(), "releasing a scratchpad judgement", [&](store::Db& db) -> Status {
    KESH_TRY(db.Run(
        "DELETE FROM scratchpad_judgements WHERE input_sha = ? AND failed = 1 AND "
        "reason = 'pending' AND at = ?",
        sha, at));
    return Ok();
  });
}

// Rows at exactly since are included. Rows of the same time are ordered by hash, so the order is
// stable between reads.
Result<std::vector<ScratchpadJudgement>> ScratchpadTables::ScratchpadJudgementsSince(Time since) {
  static const std::string kQuery = fmt::format(
      "SELECT {} FROM scratchpad_judgements WHERE at >= ? ORDER BY at, input_sha",
      kJudgementColumns);
  std::vector<ScratchpadJudgement> out;
  Status st = reg_.TableRead("scratchpad_judgements", [&](store::Db& db) -> Status {
    return store::EachRow(
        db, {kQuery},
        [&](const store::Stmt& q) {
          ScratchpadJudgement j;
          j.InputSHA = q.Text(0);
          j.RepoKey = q.Text(1);
          j.Fingerprint = q.Text(2);
          j.Day = q.Text(3);
          j.At = q.TimeAt(4);
          j.Model = q.Text(5);
          j.Kind = q.Text(6);
          j.Task = q.Text(7);
          j.KeptBy = q.Text(8);
          j.Confidence = q.Text(9);
          j.NotWorth = q.Int64(10) == 1;
          j.Failed = q.Int64(11) == 1;
          j.Reason = q.Text(12);
          j.FirstBuild = q.Int64(13) == 1;
          j.Sentence = q.Text(14);
          j.Instructions = q.Text(15);
          j.Acts = q.Text(16);
          out.push_back(std::move(j));
        },
        since);
  });
  if (!st) return Fail(Wrap(std::move(st).error(), "registry: reading scratchpad judgements"));
  return out;
}

Result<std::vector<ScratchpadJudgement>> ScratchpadTables::ScratchpadJudgements() {
  return ScratchpadJudgementsSince(Time{});
}

}  // namespace kesh::topics::scratchpad
