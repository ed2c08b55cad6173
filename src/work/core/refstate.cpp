// Reference states and the reads of who names or held a ref.

#include "work/core/refstate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <tuple>
#include <utility>

#include "base/json_record.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/held.h"
#include "work/core/refs.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/core/core.h"

namespace kesh::work {

// Builds the sentence as noun, phrase and optional observer. Any kind other than "issue" reads as
// PR, and a state word outside the three known ones is printed as it stands, so "locked" gives "PR
// #42 locked at ...".
std::string RefStateChange::Line() const {
  std::string noun = Ref.Kind == "issue" ? "issue" : "PR";
  if (!Ref.ID.empty()) noun += " #" + Ref.ID;
  // The layout is a sample date in the Go manner, whose digits mark the fields; it is not a fixed
  // time. The zone is appended as plain text.
  const std::string when = FormatLayout(At, "2006-01-02 15:04") + " UTC";
  std::string phrase;
  if (To == "open") {
    phrase = "reopened at " + when;
  } else if (To == "closed") {
    phrase = "closed without merging at " + when;
  } else if (To == "merged") {
    phrase = "merged at " + when;
    const std::string_view sha = TrimSpace(SHA);
    // A hash shorter than seven characters is shown whole, since substr stops at the end of the
    // text.
    if (!sha.empty()) phrase += fmt::format(" ({})", sha.substr(0, 7));
  } else {
    phrase = To + " at " + when;
  }
  std::string line = noun + " " + phrase;
  const std::string_view by = TrimSpace(ObservedBy);
  if (!by.empty()) line += fmt::format(" — seen by Kesh on {}", by);
  return line;
}

// A lease outranks a reservation. Both are trimmed first, so a lease of blanks falls through to
// the reservation; empty means nobody has the task.
std::string RefTask::Holder() const {
  if (std::string_view l = TrimSpace(LeasedTo); !l.empty()) return std::string(l);
  return std::string(TrimSpace(ReservedFor));
}

// The texts are joined and read in one call so that duplicates are dropped across all of them. The
// newline keeps the last word of one text from running into the first word of the next, which
// would spoil both links.
std::vector<Ref> PRRefsIn(const std::vector<std::string>& texts) {
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += texts[i];
  }
  std::vector<Ref> out;
  for (Ref& r : ExtractRefs("", joined, "", "")) {
    // Short forms such as #7 and o/r#7 come back as issues, so this filter leaves only what a
    // pull-request link named.
    if (r.Kind == "pull_request") out.push_back(std::move(r));
  }
  return out;
}

namespace {

// The event's data as read back; "at" stays text so a bad one is seen.
struct refStateData {
  Ref ref;
  std::string url;
  std::string from;
  std::string to;
  std::string at;
  std::string sha;
  std::string observedBy;
};
KESH_JSON_RECORD(refStateData, KESH_F(ref, "ref"), KESH_F(url, "url", json::kOmitEmpty),
                 KESH_F(from, "from", json::kOmitEmpty), KESH_F(to, "to", json::kOmitEmpty),
                 KESH_F(at, "at", json::kOmitEmpty), KESH_F(sha, "sha", json::kOmitEmpty),
                 KESH_F(observedBy, "observed_by", json::kOmitEmpty));

// The digits after "T-"; anything else sorts as 2^30.
int64_t refTaskOrder(std::string_view id) { return taskNumber(id).value_or(1073741824); }

}  // namespace

// Only the new state and the time are required; URL, earlier state, hash and observer may be
// empty. Bad data gives nothing rather than an error, so a caller can't tell it from an absent
// change.
std::optional<RefStateChange> decodeRefState(std::string_view data) {
  auto d = json::Decode<refStateData>(data);
  if (!d || d->to.empty()) return std::nullopt;
  auto at = unstamp(d->at);
  if (!at) return std::nullopt;
  RefStateChange c;
  c.Ref = std::move(d->ref);
  c.URL = std::move(d->url);
  c.From = std::move(d->from);
  c.To = std::move(d->to);
  c.At = *at;
  c.SHA = std::move(d->sha);
  c.ObservedBy = std::move(d->observedBy);
  return c;
}

// Newest means the highest event id, not the latest time inside the data. The result is empty both
// when there is no such event and when its data can't be used; only a failed read is an error.
Result<std::optional<RefStateChange>> latestRefState(store::Db& q, std::string_view task) {
  const std::string what = fmt::format("work: reading {}'s newest ref state", task);
  std::optional<RefStateChange> out;
  KESH_TRY(store::FirstRow(
      q,
      {"SELECT data FROM events WHERE task_id = ? AND kind = 'ref_state_changed' ORDER BY id DESC "
       "LIMIT 1",
       what},
      [&](const store::Stmt& row) { out = decodeRefState(row.TextView(0)); }, task));
  return out;
}

Result<std::vector<RefTask>> tasksByRef(store::Db& q, const Ref& ref) {
  const std::string id(TrimSpace(ref.ID));
  // A ref without an id names nothing, so the store isn't asked.
  if (id.empty()) return std::vector<RefTask>{};
  const std::string what = fmt::format("work: finding the tasks that name {} {}", ref.Kind, ref.ID);
  // The IN test lists a task once even when several of its task_refs rows match. The inner SELECT
  // takes the open attempt with the highest n, and COALESCE turns a missing session or reservation
  // into empty text.
  auto st = q.Prepare(
      "SELECT t.id, t.title, t.state, COALESCE(t.reserved_for, ''), "
      "COALESCE((SELECT a.session FROM attempts AS a WHERE a.task_id = t.id AND a.ended_at IS NULL "
      "ORDER BY a.n DESC LIMIT 1), '') "
      "FROM tasks AS t WHERE t.id IN (SELECT task_id FROM task_refs WHERE kind = ? AND repo = ? AND id = ?)");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->Bind(1, ref.Kind);
  st->Bind(2, ToLower(TrimSpace(ref.Repo)));
  st->Bind(3, id);
  std::vector<RefTask> out;
  KESH_TRY(store::EachRow(
      *st,
      [&](const store::Stmt& row) {
        RefTask t;
        t.ID = row.Text(0);
        t.Title = row.Text(1);
        t.State = row.Text(2);
        t.ReservedFor = row.Text(3);
        t.LeasedTo = row.Text(4);
        out.push_back(std::move(t));
      },
      what));
  // Numeric order puts T-9 before T-10, which text order would reverse. Ids without a number share
  // one large key, and the id text then settles their order.
  std::stable_sort(out.begin(), out.end(), [](const RefTask& a, const RefTask& b) {
    return std::tuple(refTaskOrder(a.ID), a.ID) < std::tuple(refTaskOrder(b.ID), b.ID);
  });
  return out;
}

// Answers only when exactly one task fits. Both ends of an attempt are inclusive, so if one task's
// attempt ended at the very instant another's began, two tasks match and the answer is empty.
Result<AttemptedTask> taskAttemptedAt(store::Db& q, std::string_view session, Time at, const Ref& ref) {
  const std::string who(TrimSpace(session));
  if (who.empty()) return AttemptedTask{};
  const std::string when = stamp(at);
  const std::string what = fmt::format("work: finding what {} held at {}", who, when);
  // DISTINCT folds several attempts at the same task into one row, since the EXISTS value depends
  // on the task alone. Two rows are enough to tell one task from many, hence the limit. Times are
  // compared in the form stamp() gives, so its output must sort in time order.
  auto st = q.Prepare(
      "SELECT DISTINCT a.task_id, EXISTS (SELECT 1 FROM task_refs AS r WHERE r.task_id = a.task_id "
      "AND r.kind = ? AND r.repo = ? AND r.id = ? AND r.source = 'session') "
      "FROM attempts AS a WHERE a.session = ? AND a.started_at <= ? AND (a.ended_at IS NULL OR a.ended_at >= ?) "
      "LIMIT 2");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->Bind(1, ref.Kind);
  st->Bind(2, ToLower(TrimSpace(ref.Repo)));
  st->Bind(3, std::string(TrimSpace(ref.ID)));
  st->Bind(4, who);
  st->Bind(5, when);
  st->Bind(6, when);
  std::vector<AttemptedTask> seen;
  KESH_TRY(store::EachRow(
      *st,
      [&](const store::Stmt& row) {
        seen.push_back(AttemptedTask{row.Text(0), row.Int64(1) != 0});
      },
      what));
  if (seen.size() != 1) return AttemptedTask{};
  return seen.front();
}

}  // namespace kesh::work
