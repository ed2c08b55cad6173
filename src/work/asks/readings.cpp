// Mirel's prepared readings: storing one, and the check that its task can
// carry one.

#include "work/asks/readings.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/questions.h"
#include "work/core/stamp.h"
#include "work/asks/asks.h"

namespace kesh::work {

namespace {

constexpr std::string_view kNothingStored = "Nothing was stored.";

}  // namespace

// Separates a refusal (no such task, or a draft) from a failed read, which keeps its error. Any
// state but "draft" passes, so this does not prove that a question is open. It runs on the
// caller's transaction, so the state it saw still holds when the reading is inserted.
Status readableTask(const Context& /*ctx*/, store::Db& tx, std::string_view task) {
  const std::string what = fmt::format("work: reading {}'s state", task);
  KESH_ASSIGN_OR_RETURN(
      std::optional<std::string> found,
      store::FirstValue<std::string>(tx, {"SELECT state FROM tasks WHERE id = ?", what}, task));
  if (!found) {
    return ::kesh::Fail(MakeRefusal(
        fmt::format("there is no task {}, so there is no question on it to read. Nothing was stored.", task),
        std::string(task)));
  }
  const std::string state = std::move(*found);
  if (state == "draft") {
    return ::kesh::Fail(MakeRefusal(
        fmt::format("{} is a draft: a question about it has fixed choices and carries no reading. Nothing was stored.",
                    task),
        std::string(task)));
  }
  return Ok();
}

// Works in two stages: the request is checked and encoded without touching the database, then the
// target is checked and the row inserted in one transaction. A refusal at either stage leaves
// nothing stored.
Result<Reading> Asks::PrepareReading(const Context& ctx, PrepareReq req) {
  const std::string task(TrimSpace(req.Task));
  // Each refusal made here carries the trimmed task, which is empty when none was named.
  auto refuse = [&](std::string s) { return ::kesh::Fail(MakeRefusal(std::move(s), task)); };
  if (!req.Sorter) {
    return refuse("only Kesh's mirel stores a reading of a question — a worker asks Mirel, and Mirel stores its "
                  "reading with `work prepare`. Nothing was stored.");
  }
  if (task.empty()) return refuse("a reading is of a question on a task — name it with `task`. Nothing was stored.");
  const std::vector<std::string> ids = cleanReadingIDs(req.Recommended);
  // Compared after blanked(), so a reading that carries nothing gets the same refusal as one that
  // was not sent.
  if (!req.Prepared || req.Prepared->blanked() == QuestionPrepared{}) {
    return refuse("a reading needs `prepared`, with its `decision` — what is being decided, in one plain sentence. "
                  "Nothing was stored.");
  }
  // The form of the name picks the path: "P-3/launch" splits and is a launch step, "T-12" has no
  // slash and is taken as a task. A name with a slash that does not split is neither and is
  // refused.
  const StepID step = SplitStepID(task);
  if (!step.ok && task.find('/') != std::string::npos) {
    return refuse(fmt::format("{} is neither a task (T-n) nor a launch step written P-n/key, as `kesh plan show` "
                              "spells it. Nothing was stored.",
                              Quote(task)));
  }
  // Must come before checkPrepared, which is given the ids and, for a launch step, the kind
  // "words".
  if (step.ok && !ids.empty()) {
    return refuse("a launch step's question is answered in words and has no options — recommend with "
                  "`prepared.suggested` and its `reason`, and send no `recommended`. Nothing was stored.");
  }
  KESH_ASSIGN_OR_RETURN(std::optional<QuestionPrepared> checked,
                        checkPrepared(task, step.ok ? "words" : "", ids, req.Prepared, kNothingStored));
  KESH_ASSIGN_OR_RETURN(std::string words, encodePrepared(checked));
  KESH_ASSIGN_OR_RETURN(std::string encodedIDs, encodeIDs(ids));

  Reading out;
  out.Task = task;
  out.Prepared = *checked;
  out.Recommended = ids;
  out.ByAgent = std::string(TrimSpace(req.Agent));
  out.BySession = std::string(TrimSpace(req.Session));
  Status done = core_.withTxOn(ctx, "work.prepare", task, [&](store::Db& tx) -> Status {
    // The target is checked in the same transaction as the INSERT, so a step or task that changes
    // in between cannot end up with a reading it may not carry.
    if (step.ok) {
      const launchStepWords w{req.Repository, "a reading of a launch step's question is stored", "stored",
                              "a reading is of a worker's question on its task (`task` T-n), or of a launch step's "
                              "question (`task` P-n/key). Nothing was stored."};
      KESH_TRY(liveLaunchStep(ctx, tx, step.plan, step.key, w));
    } else {
      KESH_TRY(readableTask(ctx, tx, task));
    }
    out.CreatedAt = core_.now();
    // Each call adds a row and leaves earlier readings of the task in place. question_id starts as
    // NULL: at this point the reading belongs to the task or step, not to one question.
    auto ins = tx.Run(
        "INSERT INTO prepared_readings (task_id, prepared, recommended, by_agent, by_session, created_at, "
        "question_id) VALUES (?, ?, ?, ?, ?, ?, NULL)",
        task, words, encodedIDs, out.ByAgent, out.BySession, stamp(out.CreatedAt));
    if (!ins) return ::kesh::Fail(Wrap(std::move(ins).error(), fmt::format("work: storing a reading on {}", task)));
    // Must be read before anything else is inserted on this connection, or the id would be that of
    // another row.
    out.ID = tx.LastInsertRowid();
    return Ok();
  });
  if (!done) return ::kesh::Fail(std::move(done).error());
  return out;
}

}  // namespace kesh::work
