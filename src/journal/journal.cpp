/*
 * Appends one row to a store's journal when a write moves the change count, reads the rows back in
 * seq order and ages them. Write opens the transaction and passes it to InTx, which counts, runs
 * the caller's function, counts again and calls Append on a difference; a pending receipt follows
 * before the commit. InTx and Append refuse to run outside a transaction. BackupBeforeFirst has to
 * come before Ensure, since it takes an existing journal as the sign that no copy is needed. The
 * writer name, behind a mutex, is the one value shared by the whole process.
 */
#include "journal/journal.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "journal/receipts.h"
#include "store/db.h"
#include "store/files.h"
#include "store/rows.h"
#include "store/stamp.h"

namespace kesh::journal {
namespace {

constexpr const char* kInsertRow =
    "INSERT INTO journal(at, kind, entity, entity_rev, by, detail) VALUES(?,?,?,?,?,?)";

std::mutex writer_mu;
// Allocated once and never freed, so a thread that still appends while the process exits does not
// meet a destroyed string. Callers hold writer_mu.
std::string& WriterSlot() {
  static std::string* name = new std::string("test");
  return *name;
}

// InTx only compares two results of this, so a store's own counter may start at any number.
Result<int64_t> CountChanges(Exec& ex) {
  if (ex.count) {
    auto n = ex.count();
    if (!n) return Fail(Wrap(std::move(n).error(), "journal: reading the change count"));
    return *n;
  }
  return ex.db->TotalChanges();
}

// The status is asked for once, after the closing brace, so on failure out may hold part of an
// object and must not be used.
Status EncodeDetail(std::string& out, const Detail& detail) {
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [key, value] : detail) {
    w.Key(key);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, int64_t>) {
            w.Int(v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            w.String(v);
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            w.BeginArray();
            for (const auto& s : v) w.String(s);
            w.EndArray();
          } else if constexpr (std::is_same_v<T, bool>) {
            w.Bool(v);
          } else if constexpr (std::is_same_v<T, double>) {
            w.Double(v);
          } else {
            // Takes whatever the branches above do not name, today json::Raw. An alternative added
            // to DetailValue lands here too unless it gets a branch.
            w.RawValue(v);
          }
        },
        value);
  }
  w.EndObject();
  return w.status();
}

Status RequireTransaction(const Exec& ex) {
  if (!ex.db) return Fail(Code::kInternal, "journal: no connection given");
  // A row outside a transaction would commit on its own, apart from its
  // change.
  if (!ex.db->InTransaction())
    return Fail(Code::kInternal, "journal: a journalled write needs a transaction");
  return Ok();
}

}  // namespace

// ---- Touched ----

void Touched::Add(std::string_view category, std::string_view id) {
  auto c = counts_.find(category);
  if (c == counts_.end()) c = counts_.emplace(std::string(category), 0).first;
  // The count goes on after the id list stops at kKept, and ids are not compared, so a repeated
  // one counts again. Both maps gain a category together, which lets ToChange use a found count
  // unchecked.
  ++c->second;
  auto l = ids_.find(category);
  if (l == ids_.end()) l = ids_.emplace(std::string(category), std::vector<std::string>{}).first;
  if (l->second.size() < kKept) l->second.emplace_back(id);
}

std::vector<std::string> Touched::Categories() const {
  std::vector<std::string> out;
  out.reserve(counts_.size());
  for (const auto& [name, n] : counts_) out.push_back(name);
  return out;  // std::map keeps them in byte order
}

Change Touched::ToChange(std::string_view prefix) const {
  Change ch;
  ch.kind = std::string(prefix) + ".";
  int64_t total = 0;
  bool first = true;
  for (const auto& [name, n] : counts_) {
    if (!first) ch.kind += "+";
    ch.kind += name;
    first = false;
    total += n;
  }
  // total is the number of adds, not of different ids: agt_a added twice gives 2 and goes to the
  // detail, not to entity.
  if (total == 1) {
    for (const auto& [name, ids] : ids_)
      if (!ids.empty()) ch.entity = ids.front();
    return ch;
  }
  for (const auto& [name, ids] : ids_) {
    ch.detail[name] = ids;
    int64_t n = counts_.find(name)->second;
    // Written only when the list was cut: 25 adds give 20 ids and a count of 25, exactly 20 give
    // no count key. A list without the key is complete.
    if (n > static_cast<int64_t>(ids.size())) ch.detail[name + "_count"] = n;
  }
  return ch;
}

// ---- tables and writer ----

const std::vector<std::string>& Tables() {
  // seq is SQLite's rowid without AUTOINCREMENT, so a new row gets the largest seq present plus
  // one. Emptying the table would start the numbers over, and a reader that remembers its last seq
  // would miss rows.
  static const std::vector<std::string> kTables = {
      "CREATE TABLE IF NOT EXISTS journal(\n"
      "  seq INTEGER PRIMARY KEY,\n"
      "  at TEXT NOT NULL,\n"
      "  kind TEXT NOT NULL,\n"
      "  entity TEXT NOT NULL DEFAULT '',\n"
      "  entity_rev INTEGER NOT NULL DEFAULT 0,\n"
      "  by TEXT NOT NULL,\n"
      "  detail TEXT NOT NULL DEFAULT ''\n"
      ")",
      "CREATE TABLE IF NOT EXISTS receipts(\n"
      "  command_id TEXT PRIMARY KEY,\n"
      "  client_id TEXT NOT NULL DEFAULT '-',\n"
      "  verb TEXT NOT NULL,\n"
      "  request_hash TEXT NOT NULL,\n"
      "  outcome TEXT NOT NULL,\n"
      "  at TEXT NOT NULL,\n"
      "  result TEXT NOT NULL DEFAULT ''\n"
      ")",
  };
  return kTables;
}

Status Ensure(store::Db& db) {
  for (const std::string& sql : Tables()) {
    if (auto st = db.Exec(sql); !st) return Fail(Wrap(std::move(st).error(), "journal: creating a table"));
  }
  return Ok();
}

void SetWriter(std::string_view name) {
  std::lock_guard lock(writer_mu);
  WriterSlot() = std::string(name);
}

std::string Writer() {
  std::lock_guard lock(writer_mu);
  // The copy is made while the lock is held. An empty name reads as "test", so SetWriter("") works
  // as a reset.
  return WriterSlot().empty() ? std::string("test") : WriterSlot();
}

// ---- writing ----

Result<bool> InTx(Exec& ex, Time at, std::string_view fallback_kind, const WriteFn& fn,
                  Change* out) {
  // Tested before fn runs, so a missing transaction is reported before anything has changed.
  KESH_TRY(RequireTransaction(ex));
  KESH_ASSIGN_OR_RETURN(int64_t before, CountChanges(ex));
  auto change = fn();
  if (!change) return Fail(std::move(change).error());
  // Taken before Append, so the journal's own insert is not counted as a change.
  KESH_ASSIGN_OR_RETURN(int64_t after, CountChanges(ex));
  // Copied before the fallback kind is filled in and even when nothing moved: out holds what fn
  // returned, an empty kind included.
  if (out) *out = *change;
  // With total_changes() an UPDATE that writes the value already there still counts, as SQLite
  // counts the rows an UPDATE matches.
  if (after == before) return false;
  if (change->kind.empty()) change->kind = std::string(fallback_kind);
  KESH_TRY(Append(ex, at, *change));
  return true;
}

Result<int64_t> Append(Exec& ex, Time at, const Change& change) {
  if (change.kind.empty()) return Fail(Code::kInvalidArgument, "journal: a row needs a kind");
  KESH_TRY(RequireTransaction(ex));
  std::string detail;
  // An empty detail is stored as empty text, not as {}, and the row's JSON then leaves the key
  // out.
  if (!change.detail.empty()) {
    if (auto st = EncodeDetail(detail, change.detail); !st)
      return Fail(Wrap(std::move(st).error(), fmt::format("journal: encoding a {} row", change.kind)));
  }
  auto ins = ex.db->Prepare(kInsertRow);
  // st carries the error of preparing or of running, so both get the same wrapping below.
  Status st = ins.has_value() ? Status() : Status(Fail(std::move(ins).error()));
  if (st) {
    // Nine digits give each time the same width, so Prune can compare the stored texts and get
    // time order.
    ins->BindAll(FormatRFC3339Nano9(at), change.kind, change.entity, change.rev, Writer(), detail);
    st = ins->Run();
  }
  if (!st) return Fail(Wrap(std::move(st).error(), fmt::format("journal: appending a {} row", change.kind)));
  return ex.db->LastInsertRowid();
}

// ---- reading ----

Result<std::vector<Row>> Read(store::Db& db, int64_t after, int limit) {
  std::vector<Row> rows;
  // A negative limit must not reach the query, as SQLite takes it for no limit at all.
  if (limit <= 0) return rows;
  Status read = store::EachRow(
      db,
      {"SELECT seq, at, kind, entity, entity_rev, by, detail FROM journal "
       "WHERE seq > ? ORDER BY seq LIMIT ?",
       "journal: reading"},
      [&](const store::Stmt& st) {
        Row& r = rows.emplace_back();
        std::string detail;
        // The targets follow the order of the SELECT's columns; change both together.
        store::ReadColumns(st, r.seq, r.at, r.kind, r.entity, r.entity_rev, r.by, detail);
        r.detail = json::Raw{std::move(detail)};
      },
      after, limit);
  if (!read) {
    if (store::IsMissingTable(read.error())) return std::vector<Row>{};
    return Fail(std::move(read).error());
  }
  return rows;
}

Result<int64_t> Last(store::Db& db) {
  // MAX over no rows is NULL. The 0 in its place can be given to Read as after, since the first
  // seq is 1.
  auto n = db.QueryInt64("SELECT COALESCE(MAX(seq), 0) FROM journal");
  if (!n) {
    if (store::IsMissingTable(n.error())) return 0;
    return Fail(Wrap(std::move(n).error(), "journal: reading the newest seq"));
  }
  return *n;
}

// ---- ageing and backup ----

Result<int64_t> Prune(store::Db& db, Time now, std::string_view kind) {
  const std::string horizon = FormatRFC3339Nano9(now - kJournalKept);
  // Looks at the front row only, so a call with nothing to age takes no write lock. The delete
  // works from the front too: behind a recent first row, old rows stay.
  Result<std::optional<std::string>> oldest = store::FirstValue<std::string>(
      db, {"SELECT at FROM journal ORDER BY seq LIMIT 1", "journal: reading the oldest row"});
  if (!oldest) {
    if (store::IsMissingTable(oldest.error())) return 0;
    return Fail(std::move(oldest).error());
  }
  if (!*oldest) return 0;
  if (!(**oldest < horizon)) return 0;

  auto ageing = [&]() -> Result<int64_t> {
    KESH_ASSIGN_OR_RETURN(store::Tx tx, db.BeginImmediate());
    // Below the first row inside the horizon, or, when none is, below the
    // newest: the newest row always stays, so seq never starts again.
    KESH_ASSIGN_OR_RETURN(
        int64_t deleted,
        db.Run("DELETE FROM journal WHERE seq < COALESCE("
               "(SELECT seq FROM journal WHERE at >= ? ORDER BY seq LIMIT 1), "
               "(SELECT MAX(seq) FROM journal))",
               horizon));
    // Another process may have aged the journal since the look above, and a lone old row is kept,
    // so the delete can remove nothing; then no record is added either.
    if (deleted > 0) {
      Exec ex = Exec::Prepared(db);
      Change row;
      row.kind = std::string(kind);
      row.detail["pruned"] = deleted;
      KESH_TRY(Append(ex, now, row));
    }
    KESH_TRY(tx.Commit());
    return deleted;
  };
  auto n = ageing();
  if (!n) return Fail(Wrap(std::move(n).error(), "journal: ageing"));
  return *n;
}

Status BackupBeforeFirst(store::Db& db, const std::string& path) {
  // A journal, once made, stays: a file that has one needs no write lock, so
  // an open never waits on another process's writing for this.
  if (auto has = db.QueryInt64("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND "
                               "name = 'journal'");
      has && *has > 0)
    return Ok();
  // Decided and done under the write lock: of several processes opening a
  // file at once, only one decides on a new file or copies an old one.
  KESH_ASSIGN_OR_RETURN(store::Tx tx, db.BeginImmediate());
  // Read again under the lock, since another process may have made the journal after the first
  // look. SQLite's own tables do not count, so a file with only those is still new.
  int64_t journals = 0;
  int64_t others = 0;
  KESH_TRY(
      store::FirstRow(db,
                      {"SELECT COUNT(*) FILTER (WHERE name = 'journal'), "
                       "COUNT(*) FILTER (WHERE substr(name, 1, 7) != 'sqlite_') "
                       "FROM sqlite_schema WHERE type = 'table'",
                       fmt::format("journal: reading {}'s tables", path)},
                      [&](const store::Stmt& st) { store::ReadColumns(st, journals, others); }));
  if (journals > 0) return tx.Commit();
  if (others == 0) {
    // A new file gets its journal at once: processes opening it while this
    // one migrates then find one, and copy nothing.
    KESH_TRY(Ensure(db));
    return tx.Commit();
  }
  // Another connection reads the file as committed, which this transaction
  // leaves unchanged; VACUUM INTO cannot run inside one. The file itself is
  // not written here: one from a newer build must be refused as it is.
  auto copy = [&]() -> Status {
    // path must name the file db has open: the copy is read through this second connection, not
    // through db.
    KESH_ASSIGN_OR_RETURN(std::unique_ptr<store::Db> reader,
                          store::Db::Open(path, store::StoreOptions(true)));
    // Only an error matters here; the bool is not looked at.
    Result<bool> made = store::CopyOnce(*reader, path + ".before-journal.bak");
    if (!made) return Fail(std::move(made).error());
    return reader->Close();
  };
  if (Status made = copy(); !made)
    return Fail(Wrap(std::move(made).error(),
                     fmt::format("journal: backing up {} before its first journal", path)));
  // The lock is held until the copy is done. The file still has no journal, so a later call before
  // Ensure comes this way again and finds the backup in place.
  return tx.Commit();
}

// ---- one journalled write ----

Result<bool> Write(store::Db& db, const WriteOptions& opts, const WriteFn& fn) {
  KESH_ASSIGN_OR_RETURN(store::Tx tx, db.BeginImmediate());
  Exec ex = opts.count ? Exec::Counted(db, opts.count) : Exec::Prepared(db);
  Change change;
  KESH_ASSIGN_OR_RETURN(bool wrote, InTx(ex, opts.at, opts.fallback_kind, fn, &change));
  if (!wrote) {
    // Nothing changed: commit the empty transaction (a rollback would do as
    // well; committing keeps a read-your-writes fn from surprising anyone).
    KESH_TRY(tx.Commit());
    return false;
  }
  // Written after both counts, so the receipt is no change by itself, and before the commit, so it
  // is kept exactly when the change is.
  if (change.receipt) {
    if (auto st = WritePending(db, change.receipt, opts.at); !st) {
      change.receipt->Discard();
      return Fail(std::move(st).error());
    }
  }
  if (auto st = tx.Commit(); !st) {
    if (change.receipt) change.receipt->Discard();
    return Fail(std::move(st).error());
  }
  // Told only after the commit has succeeded; until then the change could still be lost. When fn
  // fails or nothing changed, the receipt is neither discarded nor marked.
  if (change.receipt) change.receipt->Committed(opts.store);
  return true;
}

}  // namespace kesh::journal
