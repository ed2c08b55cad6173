// Repository and summary back-fill: the readers and the guarded writers.

#include <fmt/format.h>

#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/tasks/backfill.h"
#include "work/core/guidance.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/tasks/tasks.h"
#include "work/core/requests.h"

namespace kesh::work {
namespace {

// Finds open tasks that lack a repository or a summary, and stores those values when a caller has
// worked them out. Both Awaiting methods read through readSeeds. The Fill methods repeat the IS
// NULL test inside their UPDATE, so a value stored between the read and the write is kept and the
// caller gets false. NoteSummaryTried raises the count that AwaitingSummary filters on, which is
// how a task stops being listed.
constexpr std::string_view kOpenStates = "('ready','blocked','active','waiting_for_human')";

// Fills Seed from the first three columns by position, so the SELECT must name them in the order
// of the struct's fields.
template <class Seed>
Result<std::vector<Seed>> readSeeds(store::Db& q, const std::string& sql, std::string_view what,
                                    std::string_view rowWhat, int limit) {
  auto st = q.Prepare(sql);
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  // A limit of 0 binds nothing, so the SQL may hold a placeholder only when the limit is positive.
  if (limit > 0) st->Bind(1, static_cast<int64_t>(limit));
  std::vector<Seed> out;
  // A failure after the first row is worded as one row's.
  Status read = store::EachRow(*st, [&](const store::Stmt& row) {
    out.push_back(Seed{row.Text(0), row.Text(1), row.Text(2)});
  });
  if (!read) return ::kesh::Fail(Wrap(std::move(read).error(), out.empty() ? what : rowWhat));
  return out;
}

}  // namespace

Result<std::vector<RepositorySeed>> Tasks::AwaitingRepository(const Context&) {
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), "work: reading the tasks with no repository"));
  return readSeeds<RepositorySeed>(
      **c,
      "SELECT id, assignment, created_by_session FROM tasks WHERE repository IS NULL AND state IN " +
          std::string(kOpenStates) + " ORDER BY created_at, id",
      "work: reading the tasks with no repository", "work: reading a task with no repository", 0);
}

// A blank repository returns false before a transaction is opened.
Result<bool> Tasks::FillRepository(const Context& ctx, std::string_view task, std::string_view repository,
                                    std::string_view rule, Time at) {
  const std::string repo(TrimSpace(repository));
  if (repo.empty()) return false;
  bool written = false;
  KESH_TRY(core_.withTxOn(ctx, "work.fill_repository", "", [&](store::Db& tx) -> Status {
    // The key is written in the same statement as the repository it is derived from, so the two
    // cannot disagree.
    auto n = tx.Run("UPDATE tasks SET repository = ?, repository_key = ? WHERE id = ? AND repository IS NULL", repo,
                    RepositoryKey(repo), task);
    if (!n) return ::kesh::Fail(Wrap(std::move(n).error(), fmt::format("work: writing {}'s repository", task)));
    written = *n > 0;
    // With no row changed there is no event either. Otherwise the event joins the same
    // transaction, and a failure to append it fails the whole fill.
    if (!written) return Ok();
    EventData data;
    data["repository"] = rawOf(repo);
    data["rule"] = rawOf(std::string(rule));
    return appendEvent(tx, at, "repository_filled", task, "kesh", data);
  }));
  return written;
}

Result<std::vector<SummarySeed>> Tasks::AwaitingSummary(const Context&, int limit) {
  // readSeeds would leave the LIMIT placeholder unbound for such a limit, so the answer is given
  // here.
  if (limit <= 0) return std::vector<SummarySeed>{};
  auto c = core_.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), "work: reading the tasks with no summary"));
  // IS NOT NULL yields 0 for a task never tried and 1 for the rest, so untried tasks come first,
  // then those tried longest ago. With kSummaryTries at 3, a task with 2 tries is still listed and
  // one with 3 is not.
  return readSeeds<SummarySeed>(
      **c,
      fmt::format("SELECT id, title, COALESCE(description, '') FROM tasks WHERE summary IS NULL AND summary_tries < "
                  "{} AND state IN {} ORDER BY summary_tried_at IS NOT NULL, summary_tried_at, created_at, id "
                  "LIMIT ?",
                  kSummaryTries, kOpenStates),
      "work: reading the tasks with no summary", "work: reading a task with no summary", limit);
}

Status Tasks::NoteSummaryTried(const Context& ctx, const std::vector<std::string>& tasks, Time at) {
  // Without ids the IN list would be empty, so there is nothing to run.
  if (tasks.empty()) return Ok();
  return core_.withTxOn(ctx, "work.summary_tried", tasks.size() == 1 ? tasks[0] : std::string(), [&](store::Db& tx) -> Status {
    auto [marks, args] = inArgs(tasks);
    auto st = tx.Prepare("UPDATE tasks SET summary_tried_at = ?, summary_tries = summary_tries + 1 WHERE id IN (" +
                         marks + ")");
    if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), "work: recording which tasks a summary was tried for"));
    st->Bind(1, stamp(at));
    // Parameter 1 is the time, so args[0] goes to parameter 2, args[1] to 3, and so on.
    for (size_t i = 0; i < args.size(); ++i) st->Bind(static_cast<int>(i) + 2, args[i]);
    auto r = st->Run();
    if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), "work: recording which tasks a summary was tried for"));
    return Ok();
  });
}

// A blank or over-long sentence is an error, not false; false is kept for a sentence that was
// acceptable but not stored.
Result<bool> Tasks::FillDerivedSummary(const Context& ctx, std::string_view task, std::string_view sentence) {
  if (TrimSpace(sentence).empty()) return ::kesh::Fail(summaryMissing());
  KESH_TRY(checkCapped(TrimSpace(sentence), summaryProfile()));
  bool written = false;
  KESH_TRY(core_.withTxOn(ctx, "work.summary_derived", task, [&](store::Db& tx) -> Status {
    auto n = tx.Run("UPDATE tasks SET summary = ?, summary_tier = 'derived' WHERE id = ? AND summary IS NULL",
                    sentence, task);
    if (!n) return ::kesh::Fail(Wrap(std::move(n).error(), fmt::format("work: writing a derived summary on {}", task)));
    written = *n > 0;
    return Ok();
  }));
  if (written) return true;
  // No row changed either because a summary exists or because the task does not. The lookup tells
  // them apart: not found becomes an error, while a failed connection or another load error still
  // gives false.
  auto c = core_.conn();
  if (!c) return false;
  auto t = loadTask(core_, **c, task);
  if (!t && Is(t.error(), kErrNotFound)) return ::kesh::Fail(std::move(t).error());
  return false;
}

}  // namespace kesh::work
