// The issue mirror's switches per repository and poll state per target.

#include "work/mirror/issue_mirror.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/additive.h"
#include "work/core/repository.h"
#include "work/core/stamp.h"
#include "work/mirror/mirror.h"

namespace kesh::work {

// Keeps in mirror_repos which repository is mirrored to which target, and in mirror_targets how
// far the polling of each target has got. The list reads scan a switch and its target's state into
// one MirrorRepo and derive On from it. Writes are optimistic: a switch, or a poll carrying a gate
// reason, is compared with what was read before the transaction and dropped if that has changed. A
// switch has to be recorded before its target's polls, since it inserts the target's row and a
// poll just updates one.
Mirror::Mirror(Core& core) : core_(core) {}
namespace {

// A switch's row with its target's, a missing target reading as pending.
constexpr std::string_view kMirrorRepoRead =
    "SELECT r.repository_key, r.store, r.target_key, r.file_reason, r.main_checkout, r.read_at, "
    "COALESCE(t.gate_reason, 'pending'), t.gated_at, COALESCE(t.etag, ''), COALESCE(t.since, ''), "
    "COALESCE(t.since_cursor, 0), t.polled_at, t.full_read_at, COALESCE(t.full_cursor, 0), "
    "COALESCE(t.poll_error, ''), t.poll_error_at "
    "FROM mirror_repos AS r LEFT JOIN mirror_targets AS t ON t.target_key = r.target_key";

// An empty GateReason means passed, so a target without a row must not read as empty: the join
// gives it "pending", and a github switch with a target and no file reason then stays off.
bool mirrorOn(const MirrorRepo& r) {
  return r.Store == "github" && !r.TargetKey.empty() && r.FileReason.empty() && r.GateReason.empty();
}

// Columns from 6 on: the target's gate and poll state.
void scanPollState(const store::Stmt& st, MirrorRepo& r) {
  r.GateReason = st.Text(6);
  r.GatedAt = unstampOrZero(st.TextView(7));
  r.ETag = st.Text(8);
  r.Since = st.Text(9);
  r.SinceCursor = st.Int64(10);
  r.PolledAt = unstampOrZero(st.TextView(11));
  r.FullReadAt = unstampOrZero(st.TextView(12));
  r.FullCursor = st.Int64(13);
  r.PollError = st.Text(14);
  r.PollErrorAt = unstampOrZero(st.TextView(15));
  // Comes last because it needs the gate read above and the switch columns the caller has already
  // filled.
  r.On = mirrorOn(r);
}

// Reads by position, so both kMirrorRepoRead and the SELECT in MirrorTargets must keep this order
// of 16 columns; a column added to one has to be added to the other.
MirrorRepo scanMirrorRepo(const store::Stmt& st) {
  MirrorRepo r;
  r.Key = st.Text(0);
  r.Store = st.Text(1);
  r.TargetKey = st.Text(2);
  r.FileReason = st.Text(3);
  r.MainCheckout = st.Text(4);
  r.ReadAt = unstampOrZero(st.TextView(5));
  scanPollState(st, r);
  return r;
}

// The rows of a query whose missing table means none.
template <class T, class Scan, class... A>
Result<std::vector<T>> mirrorRows(store::Db& q, std::string_view sql, Scan scan, const A&... args) {
  auto rows = store::AllOf<T>(q, {sql}, scan, args...);
  // Other errors pass through unchanged, so callers add their own wording.
  if (!rows && noSuchTable(rows.error())) return std::vector<T>{};
  return rows;
}

// A stamp for a present time, NULL for the zero time.
std::optional<std::string> stampOrNull(Time t) {
  if (IsZero(t)) return std::nullopt;
  return stamp(t);
}

}  // namespace

Result<std::string> mirrorTargetTx(store::Db& q, std::string_view repository) {
  if (TrimSpace(repository).empty()) return std::string();
  std::string target;
  auto found = store::FirstRow(
      q, {"SELECT store, file_reason, target_key FROM mirror_repos WHERE repository_key = ?"},
      [&](const store::Stmt& row) {
        // A switch with another store or a file reason leaves target empty, which gives the same
        // answer as no switch at all.
        if (row.TextView(0) == "github" && row.TextView(1).empty()) target = row.Text(2);
      },
      RepositoryKey(repository));
  if (!found) {
    if (noSuchTable(found.error())) return std::string();
    return ::kesh::Fail(Wrap(std::move(found).error(), "work: reading the mirror switch"));
  }
  return target;
}

Result<std::vector<work::MirrorRepo>> mirrorReposOn(store::Db& q, bool onlyOn) {
  auto fail = [](Error e) { return ::kesh::Fail(Wrap(std::move(e), "work: reading the mirror switches")); };
  auto tx = q.BeginRead();
  if (!tx) return fail(std::move(tx).error());
  auto rows = mirrorRows<work::MirrorRepo>(q, fmt::format("{} ORDER BY r.repository_key", kMirrorRepoRead),
                                           scanMirrorRepo);
  if (!rows) return fail(std::move(rows).error());
  (void)tx->Commit();
  // On is derived after the scan and is no column, so the filter runs here and not in the SQL.
  if (onlyOn) std::erase_if(*rows, [](const work::MirrorRepo& r) { return !r.On; });
  return rows;
}

Result<std::vector<work::MirrorRepo>> Mirror::MirrorRepos(const Context&, bool onlyOn) {
  auto lease = core_.conn();
  if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), "work: reading the mirror switches"));
  return mirrorReposOn(**lease, onlyOn);
}

Result<std::optional<work::MirrorRepo>> Mirror::MirrorRepo(const Context&, std::string_view repository) {
  auto fail = [](Error e) { return ::kesh::Fail(Wrap(std::move(e), "work: reading the mirror switch")); };
  auto lease = core_.conn();
  if (!lease) return fail(std::move(lease).error());
  auto rows = mirrorRows<work::MirrorRepo>(**lease, fmt::format("{} WHERE r.repository_key = ?", kMirrorRepoRead),
                                           scanMirrorRepo, RepositoryKey(repository));
  if (!rows) return fail(std::move(rows).error());
  // At most one row can come back, because the insert's ON CONFLICT clause relies on
  // repository_key being unique.
  if (rows->empty()) return std::optional<work::MirrorRepo>();
  return std::optional<work::MirrorRepo>(std::move(rows->front()));
}

Result<std::vector<work::MirrorRepo>> Mirror::MirrorTargets(const Context&) {
  KESH_ASSIGN_OR_RETURN(auto lease, core_.conn());
  // Builds a row in the shape of a switch whose Key and TargetKey are both the target, with a
  // literal store and no file reason, so On comes down to the gate. If repositories a and b both
  // point at b, the result is one row with Key b, and its main checkout comes from b's own switch
  // or is empty.
  return mirrorRows<work::MirrorRepo>(
      *lease,
      "SELECT t.target_key, 'github', t.target_key, '', "
      "COALESCE((SELECT m.main_checkout FROM mirror_repos AS m WHERE m.repository_key = t.target_key), ''), '', "
      "t.gate_reason, t.gated_at, t.etag, t.since, t.since_cursor, t.polled_at, t.full_read_at, t.full_cursor, "
      "t.poll_error, t.poll_error_at FROM mirror_targets AS t WHERE EXISTS (SELECT 1 FROM mirror_repos AS r "
      "WHERE r.target_key = t.target_key AND r.store = 'github' AND r.file_reason = '') ORDER BY t.target_key",
      scanMirrorRepo);
}

Result<bool> Mirror::RecordMirrorSwitch(const Context& ctx, Time at, const MirrorSwitch& sw) {
  const std::string key = RepositoryKey(sw.Key);
  if (key.empty()) return ::kesh::Fail(Code::kInvalidArgument, "work: a mirror switch with no repository");
  // This read is what writeMirrorSwitch compares against, both to skip an unchanged switch and to
  // guard its update.
  KESH_ASSIGN_OR_RETURN(std::optional<work::MirrorRepo> read, this->MirrorRepo(ctx, key));
  return writeMirrorSwitch(ctx, at, sw, read);
}

Result<bool> Mirror::writeMirrorSwitch(const Context& ctx, Time at, const MirrorSwitch& sw,
                                       const std::optional<work::MirrorRepo>& read) {
  MirrorSwitch to = sw;
  to.Key = RepositoryKey(sw.Key);
  to.TargetKey = RepositoryKey(sw.TargetKey);
  if (to.Key.empty()) return ::kesh::Fail(Code::kInvalidArgument, "work: a mirror switch with no repository");
  // Compares just the MirrorSwitch part, after the keys are normalized, so a differing poll state
  // does not count as a change. An unchanged switch also keeps its old read_at.
  if (read && static_cast<const MirrorSwitch&>(*read) == to) return false;
  if (!read && to.Store.empty() && to.FileReason.empty()) return false;
  bool touched = false;
  Status st = core_.withTxOn(ctx, "work.mirror_switch", "", [&](store::Db& tx) -> Status {
    Result<int64_t> n = 0;
    if (read) {
      // The WHERE repeats every value read earlier. If another writer changed one of them in
      // between, no row matches, n is 0 and the result is false.
      n = tx.Run(
          "UPDATE mirror_repos SET store = ?, target_key = ?, file_reason = ?, main_checkout = ?, read_at = ? "
          "WHERE repository_key = ? AND store = ? AND target_key = ? AND file_reason = ? AND main_checkout = ?",
          to.Store, to.TargetKey, to.FileReason, to.MainCheckout, stamp(at), to.Key, read->Store, read->TargetKey,
          read->FileReason, read->MainCheckout);
    } else {
      // With no row read, another writer may still have inserted one since; DO NOTHING then keeps
      // theirs and n is 0.
      n = tx.Run(
          "INSERT INTO mirror_repos (repository_key, store, target_key, file_reason, main_checkout, read_at) "
          "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (repository_key) DO NOTHING",
          to.Key, to.Store, to.TargetKey, to.FileReason, to.MainCheckout, stamp(at));
    }
    if (!n) return ::kesh::Fail(std::move(n).error());
    touched = *n > 0;
    // Done in the same transaction, so a stored switch does not end up without its target's row.
    // An existing target keeps its poll state, as several repositories may share it.
    if (touched && !to.TargetKey.empty())
      KESH_TRY(tx.Run("INSERT INTO mirror_targets (target_key) VALUES (?) ON CONFLICT (target_key) DO NOTHING",
                      to.TargetKey));
    return Ok();
  });
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), "work: recording the mirror switch"));
  return touched;
}

Status Mirror::RecordMirrorPoll(const Context& ctx, std::string_view target, const MirrorPoll& poll) {
  const std::string key = RepositoryKey(target);
  std::optional<std::string> gate;
  if (poll.GateReason) {
    // Read outside the write: the update below holds only while it stands.
    KESH_ASSIGN_OR_RETURN(auto lease, core_.conn());
    KESH_ASSIGN_OR_RETURN(
        gate, store::FirstValue<std::string>(
                  *lease, {"SELECT gate_reason FROM mirror_targets WHERE target_key = ?"}, key));
    // Without a target row there is nothing to decide on, so the whole poll is dropped without an
    // error.
    if (!gate) return Ok();
  }
  return writeMirrorPoll(ctx, key, poll, gate);
}

// Builds one UPDATE from the present fields. For ETag "x", SinceCursor 5 and a PolledAt, sets is
// etag, since_cursor, polled_at; texts is "x", NULL, the stamp; ints is (1, 5). Parameters 1 to 3
// take the values and 4 the key.
Status Mirror::writeMirrorPoll(const Context& ctx, std::string_view target, const MirrorPoll& poll,
                               const std::optional<std::string>& gateRead) {
  const std::string key = RepositoryKey(target);
  std::vector<std::string> sets;
  std::vector<std::optional<std::string>> texts;  // bound in order; a stamp or NULL for times
  std::vector<std::pair<size_t, int64_t>> ints;   // (set index, value)
  auto text = [&](const char* col, const std::optional<std::string>& v) {
    if (!v) return;
    sets.push_back(col);
    texts.push_back(*v);
  };
  auto time = [&](const char* col, const std::optional<Time>& v) {
    if (!v) return;
    sets.push_back(col);
    texts.push_back(stampOrNull(*v));
  };
  auto number = [&](const char* col, const std::optional<int64_t>& v) {
    if (!v) return;
    // Must run before the push to sets, while the size is still the index this column will get.
    ints.emplace_back(sets.size(), *v);
    sets.push_back(col);
    // A placeholder that keeps texts the same length as sets, so texts[i] belongs to sets[i].
    texts.push_back(std::nullopt);
  };
  text("etag", poll.ETag);
  text("since", poll.Since);
  number("since_cursor", poll.SinceCursor);
  number("full_cursor", poll.FullCursor);
  time("polled_at", poll.PolledAt);
  time("full_read_at", poll.FullReadAt);
  text("poll_error", poll.Error);
  time("poll_error_at", poll.ErrorAt);
  if (!poll.GateReason) {
    time("gated_at", poll.GatedAt);
    // With no columns the SET clause would be empty and the SQL invalid. The other branch adds two
    // columns, so it needs no such check.
    if (sets.empty()) return Ok();
  } else {
    text("gate_reason", poll.GateReason);
    // A decision without a time writes NULL, so the time of an earlier decision does not stay
    // beside the new reason.
    time("gated_at", std::optional<Time>(poll.GatedAt.value_or(Time{})));
  }
  std::string sql = "UPDATE mirror_targets SET ";
  for (size_t i = 0; i < sets.size(); ++i) sql += fmt::format("{}{} = ?", i ? ", " : "", sets[i]);
  sql += " WHERE target_key = ?";
  // If the gate changed since it was read, no row matches, and the cursors and times in the same
  // poll are not written either.
  if (poll.GateReason) sql += " AND gate_reason = ?";
  Status st = core_.withTxOn(ctx, "work.mirror_poll", "", [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(store::Stmt up, tx.Prepare(sql));
    size_t next_int = 0;
    for (size_t i = 0; i < sets.size(); ++i) {
      // Parameters are numbered from 1, while sets is indexed from 0.
      const int at = static_cast<int>(i) + 1;
      // The entries in ints were added in rising set index, so one forward position is enough to
      // find them.
      if (next_int < ints.size() && ints[next_int].first == i) {
        up.Bind(at, ints[next_int++].second);
      } else {
        up.Bind(at, texts[i]);
      }
    }
    up.Bind(static_cast<int>(sets.size()) + 1, key);
    // This parameter exists only when the gate condition was added to the SQL, so both tests must
    // stay the same.
    if (poll.GateReason) up.Bind(static_cast<int>(sets.size()) + 2, gateRead.value_or(std::string()));
    return up.Run();
  });
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), "work: recording the mirror poll"));
  return Ok();
}

}  // namespace kesh::work
