/*
 * Reads attempts, declared capacities, events and the journal from the work database, and works
 * out from loaded attempts which task was held at an instant. The pure helpers take a vector of
 * HeldAttempt, such as one session's entry in the map from SessionAttempts, and touch no store.
 * The Core reads take their connection from conn() and return a failure in the Result;
 * DeclaredCapacities instead puts it in err, beside whatever it has read. Event export runs on
 * ids: the last ID from EventsAfter is the next call's starting point.
 */
#include "work/core/held.h"

#include <fmt/format.h>

#include <set>

#include "base/json_read.h"
#include "base/strings.h"
#include "journal/journal.h"
#include "journal/receipts.h"
#include "store/db.h"
#include "store/rows.h"
#include "tail/tail.h"
#include "work/core/ids.h"
#include "work/core/stamp.h"
#include "work/core/internal.h"
#include "work/core/core.h"

namespace kesh::work {

namespace held_internal {

// Bounds the placeholders in one statement, since SQLite caps the number of bound parameters. With
// 900 sessions, SessionAttempts runs batches of 400, 400 and 100.
constexpr size_t kSessionBatch = 400;
constexpr Duration kNearest = 6 * kHour;

// Trims, drops blanks and keeps first-seen order: {" a", "a", ""} gives {"a"}. SessionAttempts
// depends on it, because an id repeated in two batches would have its attempts appended twice.
std::vector<std::string> Distinct(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& s : ids) {
    std::string_view t = TrimSpace(s);
    if (!t.empty() && seen.emplace(t).second) out.emplace_back(t);
  }
  return out;
}

Duration Abs(Duration d) { return d < Duration::zero() ? -d : d; }

}  // namespace held_internal

const std::vector<std::string>& ViaWords() {
  static const auto* kWords =
      new std::vector<std::string>{"app", "cli", "relay", "event", "rule", "sort"};
  return *kWords;
}

// An attempt with no end covers every instant from its start on. When one attempt ends at 11:00
// and the next starts then, both cover 11:00, and HeldAt settles it through startedAfter.
bool HeldAttempt::covers(Time at) const {
  return !(StartedAt > at) && (!EndedAt || !(*EndedAt < at));
}

std::string agentNameHalf(std::string_view agent) {
  std::string_view s = agent;
  if (HasPrefix(s, "agt_")) s.remove_prefix(4);
  // The last "@" is the cut, so "agt_shop@a@b" gives "shop@a". A name that comes out empty matches
  // every agent in HeldAt and OpenedFor.
  if (size_t at = s.rfind('@'); at != std::string_view::npos) s = s.substr(0, at);
  return std::string(s);
}

std::optional<int64_t> taskNumber(std::string_view id) {
  // The length cap leaves at most 18 digits, which fit in int64_t, so the loop below can't
  // overflow.
  if (!HasPrefix(id, "T-") || id.size() == 2 || id.size() > 20) return std::nullopt;
  int64_t n = 0;
  for (char c : id.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Seeds and steers the "latest so far" scans in HeldAt, where a null b loses to any attempt.
// Comparing numbers puts T-10 after T-9, which plain text would reverse; text decides only when a
// number is missing or both are equal, as for T-7 and T-007.
bool startedAfter(const HeldAttempt& a, const HeldAttempt* b) {
  if (b == nullptr) return true;
  if (a.StartedAt != b->StartedAt) return a.StartedAt > b->StartedAt;
  auto na = taskNumber(a.TaskID), nb = taskNumber(b->TaskID);
  if (na && nb && *na != *nb) return *na > *nb;
  return a.TaskID > b->TaskID;
}

std::optional<HeldTask> HeldAt(const std::vector<HeldAttempt>& attempts, Time at,
                               std::string_view agent) {
  std::string bare = agentNameHalf(agent);
  const HeldAttempt* covering = nullptr;
  const HeldAttempt* nearest = nullptr;
  Duration nearest_gap{};
  for (const HeldAttempt& a : attempts) {
    if (!bare.empty() && !EqualFold(agentNameHalf(a.Agent), bare)) continue;
    if (a.covers(at)) {
      if (startedAfter(a, covering)) covering = &a;
      continue;
    }
    // The gap runs to the closer end: for an attempt from 08:00 to 09:00 and an instant of 11:00
    // it is 2 hours, not 3. An open attempt gets here only when the instant is before its start. A
    // gap of exactly 6 hours still counts.
    Duration gap = held_internal::Abs(at - a.StartedAt);
    if (a.EndedAt) gap = std::min(gap, held_internal::Abs(at - *a.EndedAt));
    if (gap > held_internal::kNearest) continue;
    if (nearest == nullptr || gap < nearest_gap || (gap == nearest_gap && startedAfter(a, nearest))) {
      nearest = &a;
      nearest_gap = gap;
    }
  }
  // An attempt that covers the instant wins over any near one, wherever it stands in the list.
  const HeldAttempt* pick = covering ? covering : nearest;
  if (pick == nullptr) return std::nullopt;
  return HeldTask{pick->TaskID, pick->Title};
}

std::vector<std::string> OpenedFor(const std::vector<HeldAttempt>& attempts, Time at,
                                   std::string_view agent) {
  std::string bare = agentNameHalf(agent);
  std::vector<std::string> out;
  std::string first_agent;
  bool any = false;
  for (const HeldAttempt& a : attempts) {
    if (!a.covers(at)) continue;
    std::string name = agentNameHalf(a.Agent);
    if (!bare.empty() && !EqualFold(name, bare)) continue;
    if (!any) {
      first_agent = name;
      any = true;
    } else if (!EqualFold(name, first_agent)) {
      // Reached only when no agent was asked for, since otherwise the names already match. The ids
      // gathered so far are dropped, because they can't be put down to one agent.
      return {};
    }
    if (std::find(out.begin(), out.end(), a.TaskID) == out.end()) out.push_back(a.TaskID);
  }
  return out;
}

// ---- the store's reads ----

Result<std::map<std::string, std::vector<HeldAttempt>>> Core::SessionAttempts(
    const Context&, const std::vector<std::string>& sessions) {
  std::map<std::string, std::vector<HeldAttempt>> out;
  std::vector<std::string> ids = held_internal::Distinct(sessions);
  if (ids.empty()) return out;
  constexpr std::string_view kWhat = "work: reading which tasks sessions held";
  auto c = conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), kWhat));
  for (size_t from = 0; from < ids.size(); from += held_internal::kSessionBatch) {
    size_t n = std::min(held_internal::kSessionBatch, ids.size() - from);
    std::string marks;
    for (size_t i = 0; i < n; ++i) marks += i ? ",?" : "?";
    // The statement's text changes with the batch size, hence no caching. The inner join leaves
    // out attempts whose task row is gone.
    auto st = (*c)->PrepareUncached(
        "SELECT a.session, a.task_id, t.title, a.agent, t.state, COALESCE(t.repository,''), "
        "a.started_at, COALESCE(a.ended_at,'') FROM attempts a JOIN tasks t ON t.id = a.task_id "
        "WHERE a.session IN (" + marks + ")");
    if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), kWhat));
    for (size_t i = 0; i < n; ++i) st->Bind(static_cast<int>(i + 1), ids[from + i]);
    KESH_TRY(store::EachRow(
        *st,
        [&](const store::Stmt& row) {
          // An attempt whose start can't be read has no place in time and is skipped. An empty or
          // unreadable end leaves EndedAt unset, and covers then treats the attempt as open.
          auto started = unstamp(row.TextView(6));
          if (!started) return;
          HeldAttempt a{row.Text(1), row.Text(2), row.Text(3), row.Text(4),
                        row.Text(5), *started,    std::nullopt};
          if (!row.TextView(7).empty())
            if (auto ended = unstamp(row.TextView(7))) a.EndedAt = *ended;
          out[row.Text(0)].push_back(std::move(a));
        },
        kWhat));
  }
  return out;
}

Core::Capacities Core::DeclaredCapacities(const Context&,
                                              const std::vector<std::string>& sessions) {
  Capacities out;
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  for (const std::string& s : sessions)
    if (!TrimSpace(s).empty() && seen.insert(s).second) ids.push_back(s);
  if (ids.empty()) return out;
  // All the ids travel as one JSON array in one parameter, so the statement's text is the same for
  // any number of sessions and can be cached.
  auto array = json::Encode(ids);
  auto c = conn();
  const std::string what = fmt::format("work: reading {} sessions' declared capacity", ids.size());
  if (!array || !c) {
    out.err = Wrap(!array ? std::move(array).error() : std::move(c).error(), what);
    return out;
  }
  // The statement prepared at open, from each connection's cache, so threads
  // never share one; a read-only store prepares it here on first use.
  auto st = (*c)->Prepare(internal::kDeclaredRead);
  if (!st) {
    out.err = Wrap(std::move(st).error(), what);
    return out;
  }
  st->BindAll(*array, "heartbeat", "claimed");
  Status read = store::EachRow(
      *st,
      [&](const store::Stmt& row) {
        auto doc = json::Document::Parse(row.TextView(1));
        auto at = unstamp(row.TextView(2));
        if (!doc || !at) return;
        json::Value cap = doc->root().GetExact("capacity");
        // A missing or null capacity still yields a Declaration, with an empty Capacity. A
        // capacity of another type, such as a number, skips the row.
        if (!doc->root().IsObject() || (cap.valid() && !cap.IsNull() && !cap.IsString())) return;
        out.byId[row.Text(0)] = Declaration{std::string(cap.String().value_or("")), *at};
      },
      "work: reading declared capacity");
  if (!read) out.err = std::move(read).error();
  return out;
}

Result<std::vector<ExportEvent>> Core::EventsAfter(const Context&, int64_t after, int limit) {
  std::vector<ExportEvent> out;
  // SQLite takes a negative LIMIT as no limit at all, so such values stop here.
  if (limit <= 0) return out;
  constexpr std::string_view kWhat = "work: reading events for export";
  auto c = conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), kWhat));
  auto st = (*c)->Prepare(
      "SELECT e.id, e.at, e.kind, e.task_id, e.actor, json_valid(e.data), "
      "CASE WHEN json_valid(e.data) THEN COALESCE(json_extract(e.data, '$.attempt'), 0) ELSE 0 END, "
      "CASE WHEN json_valid(e.data) THEN COALESCE(json_extract(e.data, '$.via'), '') ELSE '' END, "
      "CASE WHEN NOT json_valid(e.data) THEN '' "
      "     WHEN e.kind = 'claimed' THEN COALESCE(json_extract(e.data, '$.agent'), '') "
      "     WHEN e.kind = 'rerouted' THEN COALESCE(json_extract(e.data, '$.to'), '') "
      "     WHEN e.kind = 'task_created' THEN COALESCE(json_extract(e.data, '$.assignment'), '') "
      "     ELSE '' END, "
      "COALESCE(t.assignment, ''), COALESCE(t.repository_key, ''), COALESCE(t.state, ''), "
      "COALESCE(h.asked_by_session, '') "
      "FROM events e LEFT JOIN tasks t ON t.id = e.task_id "
      // The CASE guards json_extract: SQLite may evaluate a join term before json_valid.
      "LEFT JOIN human_requests h ON e.kind = 'answered' "
      "  AND h.id = CASE WHEN json_valid(e.data) THEN json_extract(e.data, '$.request') END "
      "WHERE e.id > ? ORDER BY e.id LIMIT ?");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), kWhat));
  st->BindAll(after, limit);
  KESH_TRY(store::EachRow(
      *st,
      [&](const store::Stmt& row) {
        ExportEvent e;
        e.ID = row.Int64(0);
        e.Kind = row.Text(2);
        e.TaskID = row.Text(3);
        auto at = unstamp(row.TextView(1));
        if (row.Int64(5) == 0 || !at) {
          // The event is still returned with its ID, so a caller paging by id can move past it.
          e.Unreadable = true;
          out.push_back(std::move(e));
          return;
        }
        e.At = *at;
        e.Actor = row.Text(4);
        e.Attempt = row.Int64(6);
        std::string via = row.Text(7);
        if (std::find(ViaWords().begin(), ViaWords().end(), via) != ViaWords().end()) e.Via = via;
        e.EventAgent = row.Text(8);
        e.Assignment = row.Text(9);
        e.RepositoryKey = row.Text(10);
        e.State = row.Text(11);
        e.AskedBySession = row.Text(12);
        out.push_back(std::move(e));
      },
      kWhat));
  return out;
}

Result<int64_t> Core::MaxEventID(const Context&) {
  auto c = conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), "work: reading the newest event id"));
  // MAX over an empty table is NULL, which becomes 0. Given to EventsAfter, the result skips the
  // events already there.
  auto n = (*c)->QueryInt64("SELECT COALESCE(MAX(id),0) FROM events");
  if (!n) return ::kesh::Fail(Wrap(std::move(n).error(), "work: reading the newest event id"));
  return *n;
}

Result<std::vector<journal::Row>> Core::Journal(const Context&, int64_t after, int limit) {
  KESH_ASSIGN_OR_RETURN(auto c, conn());
  return journal::Read(*c, after, limit);
}

Result<int64_t> Core::LastJournalSeq(const Context&) {
  KESH_ASSIGN_OR_RETURN(auto c, conn());
  return journal::Last(*c);
}

Result<std::vector<journal::Receipt>> Core::Receipts(const Context&,
                                                       const std::vector<std::string>& ids) {
  KESH_ASSIGN_OR_RETURN(auto c, conn());
  return journal::Receipts(*c, ids);
}

Result<std::optional<journal::Receipt>> Core::Receipt(const Context&, std::string_view id) {
  KESH_ASSIGN_OR_RETURN(auto c, conn());
  return journal::GetReceipt(*c, id);
}

Result<journal::PruneCounts> Core::PruneReceipts(const Context&, Time now) {
  KESH_ASSIGN_OR_RETURN(auto c, conn());
  return journal::PruneReceipts(*c, now);
}

// Works from the file path and not from a connection of this Core; the caller owns the tail it
// gets.
Result<std::unique_ptr<tail::Tail>> Core::OpenJournalTail() const { return tail::OpenTail(path_); }

}  // namespace kesh::work
