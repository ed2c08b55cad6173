// Provenance of a task's pull-request reference.

#include "work/tasks/pr_observation.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/stamp.h"
#include "work/tasks/tasks.h"

namespace kesh::work {
namespace {

// Decides whether a task's reference to a pull request has support beyond the daemon's scans
// during one session's attempt. prObservationRefStatus looks at the reference's row, then at the
// task's recorded events in id order, and last at the attempts around each matching scan, stopping
// at the first finding that settles the answer. Evidence that can't be read, decoded or kept
// within the limits gives the unavailable status. PRObservationRefStatus runs it inside one read
// transaction.
constexpr int64_t kMostEvents = 1000;
constexpr size_t kMostData = 65536;

// Both fields are optional because absence matters: an event without a source makes the answer
// unavailable, while one without refs simply matches nothing.
struct refEventData {
  std::optional<std::string> source;
  std::optional<std::vector<Ref>> refs;
};
KESH_JSON_RECORD(refEventData, KESH_F(source, "source"), KESH_F(refs, "refs"));

RefProvenance unavailable(std::optional<Error> err = std::nullopt) {
  return RefProvenance{std::string(kRefUnavailable), std::move(err)};
}

bool sameRef(const Ref& a, const Ref& b) {
  return a.Kind == b.Kind && ToLower(a.Repo) == ToLower(b.Repo) && a.ID == b.ID;
}

}  // namespace

RefProvenance prObservationRefStatus(store::Db& q, std::string_view task, const Ref& ref, std::string_view session,
                                 Time at) {
  if (TrimSpace(session).empty() || IsZero(at)) return unavailable();
  auto src = store::FirstValue<std::string>(
      q, {"SELECT source FROM task_refs WHERE task_id = ? AND kind = ? AND repo = ? AND id = ?"},
      task, ref.Kind, ToLower(ref.Repo), ref.ID);
  if (!src) return unavailable(std::move(src).error());
  // The outer result tells of a failed read, the inner optional of a missing row; only the missing
  // row means the reference is absent.
  if (!*src) return RefProvenance{std::string(kRefAbsent), std::nullopt};
  if (**src == "text") return RefProvenance{std::string(kRefIndependent), std::nullopt};

  // The length is read first so an oversized event is never loaded.
  std::vector<std::string> scans;
  int64_t n = 0;
  // Set by the row that decides the answer before the rows run out.
  std::optional<RefProvenance> decided;
  Status read = store::EachRow(
      q,
      {"SELECT kind, actor, at, length(CAST(data AS BLOB)), CASE WHEN length(CAST(data AS BLOB)) "
       "<= ? THEN data END "
       "FROM events WHERE task_id = ? AND kind IN ('touched', 'refs_recorded') ORDER BY id LIMIT "
       "?"},
      [&](const store::Stmt& row) {
        // The query asks for one row more than the limit, so a 1001st event shows up here and
        // gives unavailable instead of an answer from a cut history. The size test must come
        // before decoding, since column 4 is NULL for oversized data.
        if (++n > kMostEvents || static_cast<size_t>(row.Int64(3)) > kMostData) {
          decided = unavailable();
          return false;
        }
        auto d = json::Decode<refEventData>(row.TextView(4));
        if (!d || !d->source) {
          decided = unavailable();
          return false;
        }
        bool matches = false;
        for (const Ref& r2 : d->refs.value_or(std::vector<Ref>{}))
          matches = matches || sameRef(r2, ref);
        if (!matches) return true;
        // One matching event that isn't a plain daemon scan is enough, so later rows needn't be
        // read.
        if (row.TextView(0) == "refs_recorded" || *d->source == "text" ||
            row.TextView(1) != "the daemon's scan") {
          decided = RefProvenance{std::string(kRefIndependent), std::nullopt};
          return false;
        }
        scans.push_back(row.Text(2));
        return true;
      },
      static_cast<int64_t>(kMostData), task, kMostEvents + 1);
  if (!read) return unavailable(std::move(read).error());
  if (decided) return std::move(*decided);
  if (scans.empty()) return unavailable();
  const std::string who(session);
  for (const std::string& when : scans) {
    auto t = unstamp(when);
    if (!t) return unavailable();
    // A scan strictly before the given time is independent support; one at exactly that time is
    // not.
    if (*t < at) return RefProvenance{std::string(kRefIndependent), std::nullopt};
    // Stamped again after parsing, so the SQL compares text in stamp's own form.
    const std::string s = stamp(*t);
    bool alone = false;  // one attempt spans the scan, and it is the session's
    // Two attempts spanning the scan, one of them the session's, give 2 and 1, which is not alone.
    // COALESCE turns the NULL sum of no rows into 0.
    auto found = store::FirstRow(
        q,
        {"SELECT COUNT(*), COALESCE(SUM(session = ?), 0) FROM attempts WHERE task_id = ? AND "
         "started_at <= ? "
         "AND (ended_at IS NULL OR ended_at >= ?)"},
        [&](const store::Stmt& row) { alone = row.Int64(0) == 1 && row.Int64(1) == 1; }, who, task,
        s, s);
    if (!found) return unavailable(std::move(found).error());
    if (!*found || !alone) return unavailable();
  }
  // Reached only when each matching scan falls at or after the given time and within this
  // session's attempt alone.
  return RefProvenance{std::string(kRefAmbiguous), std::nullopt};
}

RefProvenance Tasks::PRObservationRefStatus(const Context&, std::string_view task, const Ref& ref,
                                             std::string_view session, Time at) {
  if (TrimSpace(session).empty() || IsZero(at)) return unavailable();
  auto c = core_.conn();
  if (!c) return unavailable(std::move(c).error());
  store::Db& q = **c;
  // A deferred transaction, rolled back, so every read sees one state.
  auto tx = q.BeginRead();
  if (!tx) return unavailable(std::move(tx).error());
  RefProvenance got = prObservationRefStatus(q, task, ref, session, at);
  (void)tx->Rollback();
  return got;
}

}  // namespace kesh::work
