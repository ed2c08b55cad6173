// Provenance of a task's pull-request reference.

#include "work/tasks/pr_observation.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "base/strings.h"
#include "store/db.h"
#include "work/core/stamp.h"
#include "work/tasks/tasks.h"

namespace kesh::work {
namespace {

constexpr int64_t kMostEvents = 1000;
constexpr size_t kMostData = 65536;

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
  auto src = q.Prepare("SELECT source FROM task_refs WHERE task_id = ? AND kind = ? AND repo = ? AND id = ?");
  if (!src) return unavailable(std::move(src).error());
  src->BindAll(task, ref.Kind, ToLower(ref.Repo), ref.ID);
  auto row = src->Step();
  if (!row) return unavailable(std::move(row).error());
  if (!*row) return RefProvenance{std::string(kRefAbsent), std::nullopt};
  if (src->Text(0) == "text") return RefProvenance{std::string(kRefIndependent), std::nullopt};

  // The length is read first so an oversized event is never loaded.
  auto ev = q.Prepare(
      "SELECT kind, actor, at, length(CAST(data AS BLOB)), CASE WHEN length(CAST(data AS BLOB)) <= ? THEN data END "
      "FROM events WHERE task_id = ? AND kind IN ('touched', 'refs_recorded') ORDER BY id LIMIT ?");
  if (!ev) return unavailable(std::move(ev).error());
  ev->BindAll(static_cast<int64_t>(kMostData), task, kMostEvents + 1);
  std::vector<std::string> scans;
  int64_t n = 0;
  for (;;) {
    auto r = ev->Step();
    if (!r) return unavailable(std::move(r).error());
    if (!*r) break;
    if (++n > kMostEvents) return unavailable();
    if (static_cast<size_t>(ev->Int64(3)) > kMostData) return unavailable();
    auto d = json::Decode<refEventData>(ev->TextView(4));
    if (!d || !d->source) return unavailable();
    bool matches = false;
    for (const Ref& r2 : d->refs.value_or(std::vector<Ref>{})) matches = matches || sameRef(r2, ref);
    if (!matches) continue;
    const std::string kind = ev->Text(0);
    if (kind == "refs_recorded" || *d->source == "text" || ev->Text(1) != "the daemon's scan") {
      return RefProvenance{std::string(kRefIndependent), std::nullopt};
    }
    scans.push_back(ev->Text(2));
  }
  ev = {};
  if (scans.empty()) return unavailable();
  const std::string who(session);
  for (const std::string& when : scans) {
    auto t = unstamp(when);
    if (!t) return unavailable();
    if (*t < at) return RefProvenance{std::string(kRefIndependent), std::nullopt};
    const std::string s = stamp(*t);
    auto open = q.Prepare(
        "SELECT COUNT(*), COALESCE(SUM(session = ?), 0) FROM attempts WHERE task_id = ? AND started_at <= ? "
        "AND (ended_at IS NULL OR ended_at >= ?)");
    if (!open) return unavailable(std::move(open).error());
    open->BindAll(who, task, s, s);
    auto r = open->Step();
    if (!r) return unavailable(std::move(r).error());
    if (!*r || open->Int64(0) != 1 || open->Int64(1) != 1) return unavailable();
  }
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
