// The transcript index kept in registry.db: one transcript_files row per
// file (read position and metadata), its usage_samples and transcript_seen
// rows in insertion order, and the two meta keys of the legacy import and
// the parser version. Every write is one journalled transaction of the
// handle; the (id, rev) pair of a row tells a write of ours from another
// writer's, which comes back as a conflict instead of being overwritten.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <thread>
#include <unordered_map>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/stages.h"
#include "base/thread.h"
#include "journal/journal.h"
#include "registry/codec.h"
#include "registry/store.h"
#include "registry/txindex_tables.h"
#include "registry/txindex_ahead.h"
#include "registry/txindex_picture.h"
#include "store/db.h"
#include "store/rows.h"
#include "store/stamp.h"
#include "txindex/backend.h"
#include "txindex/state.h"
#include "txindex/store.h"

namespace kesh::registry {

// The multi-row insert sizes of the samples and seen ids.
inline constexpr std::array<int, 6> kInsertSizes = {32, 16, 8, 4, 2, 1};

// The transcript index's statements: its file rows' lookup, insert, update
// and delete, the clears of a file's samples and seen ids, and their
// multi-row inserts.
struct IndexStatements : StatementSet {
  store::Stmt transcript_get, transcript_ins, transcript_upd, transcript_del;
  store::Stmt sample_clear, seen_clear;
  std::array<store::Stmt, kInsertSizes.size()> sample_ins, seen_ins;

  // The multi-row inserts, prepared at their first use (a run that writes
  // no index row needs none); nothing when they already are.
  [[nodiscard]] Status PrepareInserts(store::Db& db);
};

namespace {

// Every statement but the multi-row inserts waits for its first use; a
// reader's none.
std::unique_ptr<IndexStatements> MakeIndexStatements(store::Db& db, bool read_only) {
  auto st = std::make_unique<IndexStatements>();
  if (read_only) return st;
  st->db = &db;
  st->Later(st->transcript_get, "the transcript row lookup",
            "SELECT id, rev FROM transcript_files WHERE path = ?");
  st->Later(st->transcript_ins, "the transcript row insert",
            "INSERT INTO transcript_files (path, rev, inode, size, read_to, mod_time, meta) "
            "VALUES (?, 1, ?, ?, ?, ?, ?) ON CONFLICT(path) DO NOTHING");
  st->Later(st->transcript_upd, "the transcript row update",
            "UPDATE transcript_files SET rev = rev + 1, inode = ?, size = ?, read_to = ?, "
            "mod_time = ?, meta = ? WHERE id = ?");
  st->Later(st->transcript_del, "the transcript row delete",
            "DELETE FROM transcript_files WHERE id = ?");
  st->Later(st->sample_clear, "the usage samples clear",
            "DELETE FROM usage_samples WHERE file_id = ?");
  st->Later(st->seen_clear, "the seen ids clear", "DELETE FROM transcript_seen WHERE file_id = ?");
  return st;
}

}  // namespace

Status IndexStatements::PrepareInserts(store::Db& db) {
  if (sample_ins[0]) return Ok();
  auto prep = [&](store::Stmt& slot, std::string_view name, std::string_view sql) -> Status {
    auto s = db.PrepareUncached(sql);
    if (!s) return Fail(Wrap(std::move(s).error(), fmt::format("registry: preparing {}", name)));
    slot = std::move(*s);
    return Ok();
  };
  // Largest last: the first one stands for all of them being prepared.
  for (size_t i = kInsertSizes.size(); i-- > 0;) {
    int n = kInsertSizes[i];
    std::string samples =
        "INSERT INTO usage_samples(file_id, runtime, model, session, at, input, output, "
        "cache_read, cache_write) VALUES";
    std::string seen = "INSERT INTO transcript_seen(file_id, h) VALUES";
    for (int r = 0; r < n; ++r) {
      samples += r ? ", (?, ?, ?, ?, ?, ?, ?, ?, ?)" : " (?, ?, ?, ?, ?, ?, ?, ?, ?)";
      seen += r ? ", (?, ?)" : " (?, ?)";
    }
    KESH_TRY(prep(seen_ins[i], fmt::format("the seen ids insert ({} rows)", n), seen));
    KESH_TRY(prep(sample_ins[i], fmt::format("the usage samples insert ({} rows)", n), samples));
  }
  return Ok();
}

namespace txtables {

constexpr std::string_view kImportedKey = "transcripts_imported";
constexpr std::string_view kVersionKey = "transcripts_version";
constexpr size_t kListed = 20;
// A load whose metadata documents reach this many bytes decodes them on up to
// kDecodeWorkers. Below it one thread is quicker on a busy machine: starting
// the workers, and their allocations growing heaps of their own, cost more
// than the decode (2,200 rows, about 1 MB, take some 5 ms on one thread).
constexpr size_t kParallelBytes = size_t{8} << 20;
constexpr size_t kDecodeWorkers = 8;
// A write of this many files encodes their metadata documents on up to
// kEncodeWorkers while its own thread inserts the rows (a first fill's 2,200
// documents take some 4 ms on one thread, which was all on the path of the
// write).
constexpr size_t kParallelEncodes = 1024;
constexpr size_t kEncodeWorkers = 3;

inline constexpr Sentinel kErrBadRow{"an unreadable transcript index row", Code::kCorruption};

using txindex::FileState;

struct Row {
  int64_t id = 0;
  int64_t rev = 0;
  std::string path;
  std::shared_ptr<FileState> state;  // null: meta did not decode
};

Error Wrapped(Error e, std::string_view what) { return Wrap(std::move(e), std::string(what)); }

// One path as the entity, up to 20 in the detail, the count past that.
journal::Change FileChange(std::string_view kind, std::string_view category,
                           const std::vector<std::string>& paths) {
  journal::Change c;
  c.kind = std::string(kind);
  if (paths.size() == 1) {
    c.entity = paths[0];
  } else if (paths.size() > 1) {
    size_t n = std::min(paths.size(), kListed);
    c.detail[std::string(category)] = std::vector<std::string>(paths.begin(), paths.begin() + n);
    if (paths.size() > kListed)
      c.detail[std::string(category) + "_count"] = static_cast<int64_t>(paths.size());
  }
  return c;
}

Result<bool> TableExists(store::Db& db, std::string_view table) {
  auto n = db.QueryInt64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                         table);
  if (!n) return Fail(Wrapped(std::move(n).error(), fmt::format("registry: looking for {}", table)));
  return *n > 0;
}

// The rows of transcript_files under the condition (with one id bound when
// id is set), each with its state decoded from meta and the columns. The
// statement is stepped on this thread; the meta documents, most of a full
// load's time, are decoded on a few workers when there are many.
Result<std::vector<Row>> ReadRows(store::Db& db, std::string_view where, std::optional<int64_t> id) {
  auto fail = [](Error e) { return Fail(Wrapped(std::move(e), "registry: reading the transcript index")); };
  auto q = db.Prepare(std::string("SELECT id, path, rev, inode, size, read_to, mod_time, meta FROM "
                                  "transcript_files") +
                      std::string(where));
  if (!q) return fail(std::move(q).error());
  if (id) q->Bind(1, *id);
  struct Raw {
    std::string meta;
    std::string mod;
    int64_t inode = 0;
    int64_t size = 0;
    int64_t offset = 0;
  };
  std::vector<Row> out;
  std::vector<Raw> raw;
  size_t meta_bytes = 0;
  KESH_TRY(store::EachRow(
      *q,
      [&](const store::Stmt& row) {
        Row& r = out.emplace_back();
        store::ReadColumns(row, r.id, r.path, r.rev);
        raw.push_back(Raw{std::string(row.TextView(7)), std::string(row.TextView(6)), row.Int64(3),
                          row.Int64(4), row.Int64(5)});
        meta_bytes += raw.back().meta.size();
      },
      "registry: reading the transcript index"));
  q->Reset();
  StageTimer decoding("    index meta decode");
  auto decode = [&](size_t i) {
    auto s = std::make_shared<FileState>();
    if (!txindex::ParseMetaJSON(raw[i].meta, s.get())) return;
    s->Path = out[i].path;
    s->Inode = static_cast<uint64_t>(raw[i].inode);
    s->Size = raw[i].size;
    s->Offset = raw[i].offset;
    s->ModTime = store::Unstamp(raw[i].mod);
    out[i].state = std::move(s);
  };
  const size_t n = out.size();
  const size_t cores = UsableCores();
  const size_t workers = meta_bytes < kParallelBytes ? 1 : std::min({kDecodeWorkers, cores, n});
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i) decode(i);
    return out;
  }
  std::atomic<size_t> next{0};
  {
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (size_t w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        // A row whose decoding throws stays unread, like one that fails.
        try {
          for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) decode(i);
        } catch (const std::exception& e) {
          kesh::Log(std::string("kesh: decoding the transcript index failed: ") + e.what());
        }
      });
    }
  }
  return out;
}

// A whole load reads the child table in row order, not through its file
// index (a second look-up per row); a file's rows come in the same order
// either way.
std::string ChildWhere(std::string_view cond) {
  return cond.empty() ? std::string(" WHERE +file_id IS NOT NULL")
                      : std::string(cond) + " AND file_id IS NOT NULL";
}

std::string_view ChildOrder(std::string_view cond) {
  return cond.empty() ? " ORDER BY id" : " ORDER BY file_id, id";
}

// Appends the samples and seen ids of the files in by_id (unknown file ids
// are skipped).
Status ReadChildren(store::Db& db, std::string_view cond, std::optional<int64_t> id,
                    const std::unordered_map<int64_t, FileState*>& by_id, bool seen = true) {
  {
    auto fail = [](Error e) { return Fail(Wrapped(std::move(e), "registry: reading usage samples")); };
    auto q = db.Prepare(
        "SELECT file_id, coalesce(runtime, ''), coalesce(model, ''), coalesce(session, ''), "
        "coalesce(at, ''), coalesce(input, 0), coalesce(output, 0), coalesce(cache_read, 0), "
        "coalesce(cache_write, 0) FROM usage_samples" +
        ChildWhere(cond) + std::string(ChildOrder(cond)));
    if (!q) return fail(std::move(q).error());
    if (id) q->Bind(1, *id);
    KESH_TRY(store::EachRow(
        *q,
        [&](const store::Stmt& row) {
          auto it = by_id.find(row.Int64(0));
          if (it == by_id.end()) return;
          txindex::Sample& s = it->second->Samples.emplace_back();
          s.Runtime = row.Text(1);
          s.Model = row.Text(2);
          s.Session = row.Text(3);
          s.At = store::Unstamp(row.TextView(4));
          s.Input = row.Int64(5);
          s.Output = row.Int64(6);
          s.CacheRead = row.Int64(7);
          s.CacheWrite = row.Int64(8);
        },
        "registry: reading usage samples"));
    q->Reset();
  }
  if (!seen) return Ok();
  auto fail = [](Error e) { return Fail(Wrapped(std::move(e), "registry: reading seen message ids")); };
  auto q = db.Prepare("SELECT file_id, h FROM transcript_seen" + ChildWhere(cond) +
                      " AND h IS NOT NULL" + std::string(ChildOrder(cond)));
  if (!q) return fail(std::move(q).error());
  if (id) q->Bind(1, *id);
  KESH_TRY(store::EachRow(
      *q,
      [&](const store::Stmt& row) {
        auto it = by_id.find(row.Int64(0));
        if (it != by_id.end()) it->second->SeenIDs.push_back(static_cast<uint64_t>(row.Int64(1)));
      },
      "registry: reading seen message ids"));
  q->Reset();
  return Ok();
}

// The largest batch that fits in n rows.
size_t BatchIndex(size_t n) {
  for (size_t i = 0; i < kInsertSizes.size(); ++i)
    if (static_cast<size_t>(kInsertSizes[i]) <= n) return i;
  return kInsertSizes.size() - 1;
}

}  // namespace txtables

namespace {

// Whether meta holds key.
Result<bool> MetaHasLocked(Conn& conn, const std::string& key) KESH_REQUIRES(conn.Mu()) {
  KESH_ASSIGN_OR_RETURN(auto v, store::FirstValue<std::string>(
                                    conn.DbLocked(),
                                    {"SELECT value FROM meta WHERE key = ?",
                                     fmt::format("registry: reading meta {}", key)},
                                    key));
  return v.has_value();
}

}  // namespace

using txtables::FileChange;
using txtables::Row;
using txindex::FileState;

class TranscriptTables : public txindex::Backend {
 public:
  TranscriptTables(Conn& conn, PartStatements<IndexStatements>& stmts) : conn_(conn), stmts_(stmts) {}

  Status DropFiles(const std::vector<std::string>& paths) override;
  Result<std::map<std::string, txindex::Persisted>> LoadIndex(const std::string& legacy,
                                                             int version) override {
    return LoadWith(legacy, version, true);
  }
  Result<std::map<std::string, txindex::Persisted>> LoadIndexSeenLater(const std::string& legacy,
                                                                      int version) override {
    return LoadWith(legacy, version, false);
  }
  Result<std::vector<uint64_t>> SeenIDs(int64_t id) override;
  Result<std::map<std::string, txindex::RevMove>> PruneSamples(Time before) override;
  Result<std::vector<txindex::FileResult>> WriteFiles(
      const std::vector<txindex::FileWrite>& writes) override;
  void KeepCopy(const std::function<std::map<std::string, txindex::Persisted>()>& rows) override;

  // What a load learned of the saved copy (txindex_picture.h).
  struct Picture {
    // The saved copy, read and decoded on a thread of its own while the
    // store opens and the stamp is read; the load then compares the stamps.
    // Null or not started: the copy is read once the stamp is.
    Beside<txpicture::Decoded>* early = nullptr;
    std::string file;   // empty: no copy is read or made
    std::string write;  // the copy to write once the lock is let go; empty: none
    // The stamp of the rows loaded, and the database's data version in the
    // same read, when a copy stood for them or could be made of them.
    std::optional<txpicture::Stamp> stamp;
    int64_t data_version = 0;
  };

  // Caller holds the registry's mutex with the database open. Without
  // seen, the rows' seen ids are left for SeenIDs. With pic, a saved copy
  // whose stamp matches stands in for the rows, and otherwise a new copy of
  // the rows read is left in pic->write.
  static Result<std::map<std::string, txindex::Persisted>> ReadIndexLocked(Conn& r, bool seen,
                                                                          Picture* pic = nullptr) KESH_REQUIRES(r.Mu());

 private:
  Result<std::map<std::string, txindex::Persisted>> LoadWith(const std::string& legacy,
                                                             int version, bool seen);
  Status ImportLocked(const std::string& legacy, int version, bool* took) KESH_REQUIRES(conn_.Mu());
  Status ResetVersionLocked(int version) KESH_REQUIRES(conn_.Mu());
  void KeepAside(const std::string& legacy);

  // Inside a write transaction.
  Result<std::optional<std::pair<int64_t, int64_t>>> LookupLocked(const std::string& path) KESH_REQUIRES(conn_.Mu());
  // meta: the state's metadata document when encoded already; null to
  // encode it here.
  Result<int64_t> InsertLocked(SetWriter& w, const std::string& path, const FileState& s,
                               const Result<std::string>* meta = nullptr) KESH_REQUIRES(conn_.Mu());
  Status InsertSamplesLocked(SetWriter& w, int64_t id, std::span<const txindex::Sample> samples) KESH_REQUIRES(conn_.Mu());
  Status InsertSeenLocked(SetWriter& w, int64_t id, std::span<const uint64_t> seen) KESH_REQUIRES(conn_.Mu());
  // Inserts the rows held back (all: to the last; else only whole batches).
  Status FlushHeldLocked(SetWriter& w, bool all) KESH_REQUIRES(conn_.Mu());
  Status DeleteLocked(SetWriter& w, int64_t id) KESH_REQUIRES(conn_.Mu());
  Result<txindex::FileResult> WriteOneLocked(SetWriter& w, const txindex::FileWrite& fw,
                                             const Result<std::string>* meta, bool* wrote) KESH_REQUIRES(conn_.Mu());
  IndexStatements& StmtsLocked() KESH_REQUIRES(conn_.Mu()) {
    stmts_.Mu().AssertHeld();  // the same lock, reached through the statements
    return stmts_.Locked();
  }

  Conn& conn_;
  PartStatements<IndexStatements>& stmts_;

  // The saved copy a load read or made, to make anew at the close when this
  // process's own writes moved the stamp; guarded by the registry's mutex.
  struct CopyMark {
    std::string file;
    txpicture::Stamp stamp;
    int64_t data_version = 0;
    int64_t db_open = 0;
  };
  std::optional<CopyMark> copy_ KESH_GUARDED_BY(conn_.Mu());

  // Within WriteFiles, the sample and seen-id rows of the files written go
  // in by full multi-row inserts shared by many files, in the order given:
  // a few rows per file each in statements of their own cost more than the
  // rows. They are all in before a row is deleted, looked up or read back,
  // and before the transaction ends.
  struct Held {
    bool on = false;
    // Borrowed from the writes given to WriteFiles, which outlive the call.
    std::vector<std::pair<int64_t, const txindex::Sample*>> samples;
    std::vector<std::pair<int64_t, uint64_t>> seen;
  };
  Held held_ KESH_GUARDED_BY(conn_.Mu());
};

TranscriptIndexTables::TranscriptIndexTables(Conn& conn) : conn_(conn), stmts_(conn, MakeIndexStatements) {}

TranscriptIndexTables::~TranscriptIndexTables() = default;

std::unique_ptr<txindex::Backend> TranscriptIndexTables::TranscriptIndex() {
  return std::make_unique<TranscriptTables>(conn_, stmts_);
}

// ---- loading ----

Result<std::map<std::string, txindex::Persisted>> TranscriptTables::LoadWith(
    const std::string& legacy, int version, bool seen) {
  bool took = false;
  Result<std::map<std::string, txindex::Persisted>> out = std::map<std::string, txindex::Persisted>{};
  Picture pic;
  if (!seen && !conn_.Dir().empty()) pic.file = path::Join(conn_.Dir(), txpicture::kFileName);
  const bool copied = !conn_.ReadOnly() && !pic.file.empty();
  // A copy read ahead since the process's start is checked as a read begun here.
  std::unique_ptr<Beside<txpicture::Decoded>> early =
      copied ? txpicture::TakeReadAhead(pic.file) : nullptr;
  if (early == nullptr) early = txpicture::ReadBeside(pic.file, copied);
  pic.early = early.get();
  {
    MutexLock lock(conn_.Mu());
    KESH_TRY(conn_.OpenLocked());
    if (conn_.ReadOnly()) {
      // A reader never imports or resets: it sees what a writer left.
      KESH_ASSIGN_OR_RETURN(bool exists, txtables::TableExists(conn_.DbLocked(), "transcript_files"));
      if (!exists) return std::map<std::string, txindex::Persisted>{};
      return ReadIndexLocked(conn_, seen);
    }
    StageTimer checking("    index version check");
    auto imported = MetaHasLocked(conn_, std::string(txtables::kImportedKey));
    Status st = imported ? Ok() : Status(Fail(std::move(imported).error()));
    if (st && !*imported) st = ImportLocked(legacy, version, &took);
    if (st) st = ResetVersionLocked(version);
    checking.Stop();
    if (st) {
      out = ReadIndexLocked(conn_, seen, pic.file.empty() ? nullptr : &pic);
    } else {
      out = Fail(std::move(st).error());
    }
    copy_.reset();
    if (out && pic.stamp) copy_ = CopyMark{pic.file, *pic.stamp, pic.data_version, conn_.OpensLocked()};
  }
  // The copy is file work of its own; it needs no lock and happens even when
  // the load failed after the import committed.
  if (took) KeepAside(legacy);
  if (!pic.write.empty()) {
    StageTimer saving("    index picture write");
    // A copy that cannot be written is only a slower next start.
    (void)txpicture::Save(pic.file, pic.write);
  }
  return out;
}

Result<std::map<std::string, txindex::Persisted>> TranscriptTables::ReadIndexLocked(Conn& r,
                                                                                  bool seen,
                                                                                  Picture* pic) {
  store::Db& db = r.DbLocked();
  auto tx = db.BeginRead();
  if (!tx) return Fail(txtables::Wrapped(std::move(tx).error(), "registry: reading the transcript index"));
  // The stamp and the rows come from one read, so a copy never pairs one
  // writer's stamp with another's rows.
  std::optional<txpicture::Stamp> stamp;
  if (pic != nullptr) {
    StageTimer looking("    index picture");
    StageTimer stamping("      index stamp");
    if (auto got = txpicture::ReadStamp(db, txpicture::BuildMark()); got) stamp = std::move(*got);
    if (stamp) {
      if (auto dv = r.DataVersionLocked()) {
        pic->data_version = *dv;
      } else {
        stamp.reset();
      }
    }
    stamping.Stop();
    if (stamp && pic->early != nullptr && pic->early->Started()) {
      StageTimer waiting("      index picture wait");
      if (std::optional<txpicture::Decoded> got = pic->early->Take(); got && got->stamp == *stamp) {
        (void)tx->Rollback();
        pic->stamp = std::move(stamp);
        return std::move(got->rows);
      }
    } else if (stamp) {
      StageTimer reading("      index picture read");
      std::optional<txpicture::CopyBytes> bytes = txpicture::ReadCopy(pic->file);
      reading.Stop();
      StageTimer decoding("      index picture decode");
      if (bytes) {
        if (auto rows = txpicture::Decode(bytes->view(), *stamp)) {
          (void)tx->Rollback();
          pic->stamp = std::move(stamp);
          return std::move(*rows);
        }
      }
    }
  }
  KESH_ASSIGN_OR_RETURN(std::vector<Row> rows, txtables::ReadRows(db, "", std::nullopt));
  std::unordered_map<int64_t, FileState*> by_id;
  size_t bad = 0;
  for (Row& row : rows) {
    if (!row.state) {
      ++bad;
      continue;
    }
    by_id.emplace(row.id, row.state.get());
  }
  if (bad > 0)
    r.Notice(fmt::format("kesh: {} transcript index rows could not be read; those files are read "
                         "again and their rows replaced\n",
                         bad));
  StageTimer children("    index samples and seen ids");
  KESH_TRY(txtables::ReadChildren(db, "", std::nullopt, by_id, seen));
  children.Stop();
  (void)tx->Rollback();
  std::map<std::string, txindex::Persisted> out;
  for (Row& row : rows) {
    if (!row.state) continue;
    out[row.path] = txindex::Persisted{std::move(row.state), row.id, row.rev, !seen};
  }
  // Unreadable rows keep their notice at every start; an empty index is not
  // worth a file.
  if (stamp && bad == 0) {
    if (!out.empty()) pic->write = txpicture::Encode(*stamp, out);
    pic->stamp = std::move(stamp);
  }
  return out;
}

// The copy is made only of rows this process knows to be the stored ones:
// while no other connection committed since the load (the data version is
// the load's), the tables hold what the load read and this connection's
// own writes since, which is what the store's persisted states are.
void TranscriptTables::KeepCopy(
    const std::function<std::map<std::string, txindex::Persisted>()>& rows) {
  if (conn_.ReadOnly()) return;
  MutexLock lock(conn_.Mu());
  if (!copy_ || !conn_.IsOpenLocked()) return;
  auto tx = conn_.DbLocked().BeginRead();
  if (!tx) return;
  Result<int64_t> dv = conn_.DataVersionLocked();
  Result<txpicture::Stamp> stamp = txpicture::ReadStamp(conn_.DbLocked(), copy_->stamp.build);
  (void)tx->Rollback();
  if (!dv || *dv != copy_->data_version || conn_.OpensLocked() != copy_->db_open) {
    copy_.reset();  // another writer's rows: the next load reads the tables
    return;
  }
  if (!stamp || *stamp == copy_->stamp) return;
  auto held = std::make_shared<const std::map<std::string, txindex::Persisted>>(rows());
  if (held->empty()) return;
  copy_->stamp = *stamp;
  // A copy that cannot be written is only a slower next start.
  auto write = [file = copy_->file, at = std::move(*stamp), held] {
    (void)txpicture::Save(file, txpicture::Encode(at, *held));
  };
  // Two writes of one copy would share one temporary name.
  conn_.JoinCopyWritersLocked();
  conn_.WriteCopyLocked("the transcript index copy", write);
}

Result<std::vector<uint64_t>> TranscriptTables::SeenIDs(int64_t id) {
  MutexLock lock(conn_.Mu());
  KESH_TRY(conn_.OpenLocked());
  std::vector<uint64_t> out;
  KESH_TRY(store::EachRow(
      conn_.DbLocked(),
      {"SELECT h FROM transcript_seen WHERE file_id = ? AND h IS NOT NULL ORDER BY file_id, id",
       "registry: reading seen message ids"},
      [&](const store::Stmt& row) { out.push_back(static_cast<uint64_t>(row.Int64(0))); }, id));
  return out;
}

Status TranscriptTables::ImportLocked(const std::string& legacy, int version, bool* took) {
  std::map<std::string, FileState> files;
  if (!legacy.empty()) {
    Result<txindex::LegacyIndex> li = txindex::ReadLegacyIndex(legacy);
    if (!li) {
      if (!HasCode(li.error(), Code::kNotFound))
        conn_.Notice(fmt::format("kesh: {} could not be read ({}) — not imported; the next scan "
                              "re-indexes once\n",
                              legacy, li.error().text()));
    } else if (li->Version != version) {
      conn_.Notice(fmt::format("kesh: {} was written by parser v{} and this is v{} — not imported; "
                            "the next scan re-indexes once\n",
                            legacy, li->Version, version));
    } else {
      files = std::move(li->Files);
    }
  }
  auto body = [&](store::Db&) -> Result<journal::Change> {
    conn_.Mu().AssertHeld();
    // Another handle may have imported while this one waited for the lock.
    KESH_ASSIGN_OR_RETURN(bool done, MetaHasLocked(conn_, std::string(txtables::kImportedKey)));
    if (done) return journal::Change{};
    SetWriter w(conn_.DbLocked(), StmtsLocked(), nullptr);
    int64_t samples = 0;
    for (const auto& [p, s] : files) {
      KESH_TRY(InsertLocked(w, p, s));
      samples += static_cast<int64_t>(s.Samples.size());
    }
    const std::pair<std::string_view, std::string> keys[] = {
        {txtables::kImportedKey, store::Stamp(conn_.Now())},
        {txtables::kVersionKey, std::to_string(version)}};
    for (const auto& [k, v] : keys) {
      if (auto st = conn_.PutMetaLocked(w, std::string(k), v); !st)
        return Fail(txtables::Wrapped(std::move(st).error(), "registry: marking the transcript index import"));
    }
    journal::Change c;
    c.kind = "registry.transcripts_imported";
    c.detail["files"] = static_cast<int64_t>(files.size());
    c.detail["samples"] = samples;
    return c;
  };
  if (Status st = conn_.WriteTxLocked("the transcript index import", false, body, nullptr); !st) {
    (void)conn_.DbLocked().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return st;
  }
  *took = !files.empty();
  return Ok();
}

Status TranscriptTables::ResetVersionLocked(int version) {
  KESH_ASSIGN_OR_RETURN(
      std::optional<std::string> have,
      store::FirstValue<std::string>(conn_.DbLocked(),
                                     {"SELECT value FROM meta WHERE key = ?",
                                      "registry: reading the transcript index version"},
                                     txtables::kVersionKey));
  const std::string want = std::to_string(version);
  if (have && *have == want) return Ok();
  if (have)
    conn_.Notice(fmt::format("kesh: the transcript index was written by parser v{} and this is v{} "
                          "— re-indexing once\n",
                          *have, version));
  auto body = [&](store::Db& db) -> Result<journal::Change> {
    conn_.Mu().AssertHeld();
    for (std::string_view table : {"usage_samples", "transcript_seen", "transcript_files"}) {
      if (auto st = db.Exec(std::string("DELETE FROM ") + std::string(table)); !st)
        return Fail(txtables::Wrapped(std::move(st).error(), "registry: dropping the transcript index"));
    }
    SetWriter w(db, StmtsLocked(), nullptr);
    if (auto st = conn_.PutMetaLocked(w, std::string(txtables::kVersionKey), want); !st)
      return Fail(txtables::Wrapped(std::move(st).error(), "registry: dropping the transcript index"));
    journal::Change c;
    c.kind = "registry.transcripts_dropped";
    c.detail["version"] = static_cast<int64_t>(version);
    return c;
  };
  return conn_.WriteTxLocked("the transcript index version", false, body, nullptr);
}

void TranscriptTables::KeepAside(const std::string& legacy) {
  const std::string dir = path::Dir(legacy);
  const std::string prefix = path::Base(legacy) + ".migrated-";
  if (DIR* d = ::opendir(dir.c_str())) {
    bool kept = false;
    while (struct dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with(prefix)) kept = true;
    }
    ::closedir(d);
    if (kept) return;
  }
  int in = ::open(legacy.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return;
  const std::string copy = legacy + ".migrated-" + FormatLayout(conn_.Now(), "20060102");
  int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    ::close(in);
    return;
  }
  std::optional<Error> failed;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = PathError("read", legacy, errno);
      break;
    }
    if (n == 0) break;
    if (int err = WriteAll(out, std::string_view(buf, static_cast<size_t>(n))); err != 0) {
      failed = PathError("write", copy, err);
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && !failed) failed = PathError("close", copy, errno);
  if (failed) {
    ::unlink(copy.c_str());
    conn_.Notice(fmt::format("kesh: {} is imported but its copy could not be kept ({}); the legacy "
                          "index file itself stays where it is\n",
                          legacy, failed->text()));
  }
}

// ---- writing ----

Result<std::optional<std::pair<int64_t, int64_t>>> TranscriptTables::LookupLocked(
    const std::string& path) {
  store::Stmt& q = StmtsLocked().transcript_get;
  KESH_TRY(StmtsLocked().Ready(q));
  q.Reset();
  q.Bind(1, path);
  std::optional<std::pair<int64_t, int64_t>> out;
  KESH_TRY(store::FirstRow(
      q,
      [&](const store::Stmt& row) {
        out = std::pair<int64_t, int64_t>{row.Int64(0), row.Int64(1)};
      },
      fmt::format("registry: reading {}", path)));
  q.Reset();
  return out;
}

Result<int64_t> TranscriptTables::InsertLocked(SetWriter& w, const std::string& path,
                                               const FileState& s,
                                               const Result<std::string>* given) {
  std::optional<Result<std::string>> own;
  if (given == nullptr) given = &own.emplace(txindex::MetaJSON(s));
  const Result<std::string>& meta = *given;
  if (!meta) return Fail(txtables::Wrapped(meta.error(), fmt::format("registry: encoding {}", path)));
  // Bound straight from the state: a list of values first would copy the
  // path and the metadata text once more for every file of a first fill.
  store::Stmt& q = StmtsLocked().transcript_ins;
  KESH_TRY(StmtsLocked().Ready(q));
  q.Reset();
  q.BindKept(1, path);
  q.Bind(2, static_cast<int64_t>(s.Inode));
  q.Bind(3, s.Size);
  q.Bind(4, s.Offset);
  q.Bind(5, std::string_view(store::Stamp(s.ModTime)));
  q.BindKept(6, *meta);
  const int64_t before = conn_.DbLocked().TotalChanges();
  Status ran = q.Run();
  // The metadata text may end with this call: nothing is left pointing at it.
  q.Reset();
  if (!ran)
    return Fail(txtables::Wrapped(std::move(ran).error(), fmt::format("registry: recording {}", path)));
  if (conn_.DbLocked().TotalChanges() == before) return int64_t{0};
  const int64_t id = conn_.DbLocked().LastInsertRowid();
  KESH_TRY(InsertSamplesLocked(w, id, s.Samples));
  KESH_TRY(InsertSeenLocked(w, id, s.SeenIDs));
  return id;
}

Status TranscriptTables::InsertSamplesLocked(SetWriter& w, int64_t id,
                                             std::span<const txindex::Sample> samples) {
  if (!samples.empty()) KESH_TRY(StmtsLocked().PrepareInserts(conn_.DbLocked()));
  if (held_.on) {
    for (const txindex::Sample& s : samples) {
      held_.samples.emplace_back(id, &s);
      KESH_TRY(FlushHeldLocked(w, false));
    }
    return Ok();
  }
  Values args;
  args.reserve(static_cast<size_t>(kInsertSizes[0]) * 9);
  while (!samples.empty()) {
    const size_t i = txtables::BatchIndex(samples.size());
    const size_t n = static_cast<size_t>(kInsertSizes[i]);
    args.clear();
    for (const txindex::Sample& s : samples.first(n)) {
      args.insert(args.end(), {id, s.Runtime, s.Model, s.Session, store::Stamp(s.At), s.Input,
                               s.Output, s.CacheRead, s.CacheWrite});
    }
    if (auto st = w.Exec(StmtsLocked().sample_ins[i], args); !st)
      return Fail(txtables::Wrapped(std::move(st).error(), "registry: recording usage samples"));
    samples = samples.subspan(n);
  }
  return Ok();
}

Status TranscriptTables::InsertSeenLocked(SetWriter& w, int64_t id, std::span<const uint64_t> seen) {
  if (!seen.empty()) KESH_TRY(StmtsLocked().PrepareInserts(conn_.DbLocked()));
  if (held_.on) {
    for (uint64_t h : seen) {
      held_.seen.emplace_back(id, h);
      KESH_TRY(FlushHeldLocked(w, false));
    }
    return Ok();
  }
  Values args;
  args.reserve(static_cast<size_t>(kInsertSizes[0]) * 2);
  while (!seen.empty()) {
    const size_t i = txtables::BatchIndex(seen.size());
    const size_t n = static_cast<size_t>(kInsertSizes[i]);
    args.clear();
    for (uint64_t h : seen.first(n)) args.insert(args.end(), {id, static_cast<int64_t>(h)});
    if (auto st = w.Exec(StmtsLocked().seen_ins[i], args); !st)
      return Fail(txtables::Wrapped(std::move(st).error(), "registry: recording seen message ids"));
    seen = seen.subspan(n);
  }
  return Ok();
}

Status TranscriptTables::FlushHeldLocked(SetWriter&, bool all) {
  if (held_.samples.empty() && held_.seen.empty()) return Ok();
  KESH_TRY(StmtsLocked().PrepareInserts(conn_.DbLocked()));
  // The rows are bound straight from the states: building a list of values
  // first copied every text once more and was a fifth of a first fill.
  auto flush = [&](auto& stmts, auto& rows, auto bind, std::string_view what) -> Status {
    const size_t full = static_cast<size_t>(kInsertSizes[0]);
    if (rows.size() < full && !all) return Ok();
    size_t done = 0;
    while (done < rows.size()) {
      const size_t left = rows.size() - done;
      if (left < full && !all) break;
      const size_t i = txtables::BatchIndex(left);
      const size_t n = static_cast<size_t>(kInsertSizes[i]);
      store::Stmt& st = stmts[i];
      if (!st) return Fail(kErrNotPrepared);
      st.Reset();
      int at = 1;
      for (size_t k = done; k < done + n; ++k) bind(st, at, rows[k]);
      if (auto ran = st.Run(); !ran) return Fail(txtables::Wrapped(std::move(ran).error(), what));
      done += n;
    }
    rows.erase(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(done));
    return Ok();
  };
  auto bind_sample = [](store::Stmt& st, int& at, const std::pair<int64_t, const txindex::Sample*>& r) {
    const txindex::Sample& s = *r.second;
    st.Bind(at++, r.first);
    st.BindKept(at++, s.Runtime);
    st.BindKept(at++, s.Model);
    st.BindKept(at++, s.Session);
    st.Bind(at++, std::string_view(store::Stamp(s.At)));
    st.Bind(at++, s.Input);
    st.Bind(at++, s.Output);
    st.Bind(at++, s.CacheRead);
    st.Bind(at++, s.CacheWrite);
  };
  auto bind_seen = [](store::Stmt& st, int& at, const std::pair<int64_t, uint64_t>& r) {
    st.Bind(at++, r.first);
    st.Bind(at++, static_cast<int64_t>(r.second));
  };
  KESH_TRY(flush(StmtsLocked().sample_ins, held_.samples, bind_sample,
                 "registry: recording usage samples"));
  return flush(StmtsLocked().seen_ins, held_.seen, bind_seen, "registry: recording seen message ids");
}

Status TranscriptTables::DeleteLocked(SetWriter& w, int64_t id) {
  KESH_TRY(w.Exec(StmtsLocked().sample_clear, {id}));
  KESH_TRY(w.Exec(StmtsLocked().seen_clear, {id}));
  return w.Exec(StmtsLocked().transcript_del, {id});
}

Result<txindex::FileResult> TranscriptTables::WriteOneLocked(SetWriter& w,
                                                             const txindex::FileWrite& fw,
                                                             const Result<std::string>* given,
                                                             bool* wrote) {
  FileState empty;
  empty.Path = fw.Path;
  const FileState& next = fw.New ? *fw.New : empty;
  *wrote = false;
  if (fw.ID == 0) {
    KESH_ASSIGN_OR_RETURN(int64_t id, InsertLocked(w, fw.Path, next, given));
    if (id > 0) {
      *wrote = true;
      return txindex::FileResult{id, 1, false, nullptr};
    }
  }
  KESH_TRY(FlushHeldLocked(w, true));
  KESH_ASSIGN_OR_RETURN(auto stored, LookupLocked(fw.Path));
  if (!stored) {
    KESH_ASSIGN_OR_RETURN(int64_t id, InsertLocked(w, fw.Path, next, given));
    *wrote = true;
    return txindex::FileResult{id, 1, false, nullptr};
  }
  const auto [id, rev] = *stored;
  if (fw.ID == id && fw.Rev == rev) {
    std::optional<Result<std::string>> own;
    if (given == nullptr) given = &own.emplace(txindex::MetaJSON(next));
    const Result<std::string>& meta = *given;
    if (!meta)
      return Fail(txtables::Wrapped(meta.error(), fmt::format("registry: encoding {}", fw.Path)));
    const FileState& old = fw.Old ? *fw.Old : empty;
    if (auto st = w.Exec(StmtsLocked().transcript_upd,
                         {static_cast<int64_t>(next.Inode), next.Size, next.Offset,
                          store::Stamp(next.ModTime), *meta, id});
        !st)
      return Fail(txtables::Wrapped(std::move(st).error(), fmt::format("registry: recording {}", fw.Path)));
    if (txindex::SamplesPrefix(old.Samples, next.Samples)) {
      KESH_TRY(InsertSamplesLocked(w, id, std::span(next.Samples).subspan(old.Samples.size())));
    } else {
      if (auto st = w.Exec(StmtsLocked().sample_clear, {id}); !st)
        return Fail(txtables::Wrapped(std::move(st).error(), "registry: recording usage samples"));
      KESH_TRY(InsertSamplesLocked(w, id, next.Samples));
    }
    const bool seen_grew =
        next.SeenIDs.size() >= old.SeenIDs.size() &&
        std::equal(old.SeenIDs.begin(), old.SeenIDs.end(), next.SeenIDs.begin());
    if (seen_grew) {
      KESH_TRY(InsertSeenLocked(w, id, std::span(next.SeenIDs).subspan(old.SeenIDs.size())));
    } else {
      if (auto st = w.Exec(StmtsLocked().seen_clear, {id}); !st)
        return Fail(txtables::Wrapped(std::move(st).error(), "registry: recording seen message ids"));
      KESH_TRY(InsertSeenLocked(w, id, next.SeenIDs));
    }
    *wrote = true;
    return txindex::FileResult{id, rev + 1, false, nullptr};
  }

  // Another writer changed the row since we last saw it.
  KESH_ASSIGN_OR_RETURN(std::vector<Row> rows, txtables::ReadRows(conn_.DbLocked(), " WHERE id = ?", id));
  if (rows.empty() || !rows[0].state) {
    if (!rows.empty()) {
      // An unreadable row is replaced by what we hold.
      KESH_TRY(DeleteLocked(w, id));
    }
    KESH_ASSIGN_OR_RETURN(int64_t nid, InsertLocked(w, fw.Path, next, given));
    *wrote = true;
    return txindex::FileResult{nid, 1, false, nullptr};
  }
  std::unordered_map<int64_t, FileState*> by_id = {{id, rows[0].state.get()}};
  KESH_TRY(txtables::ReadChildren(conn_.DbLocked(), " WHERE file_id = ?", id, by_id));
  return txindex::FileResult{id, rev, true, std::move(rows[0].state)};
}

namespace txtables {

// The metadata document of each write's new state (of its empty state when
// it has none), as WriteOneLocked would encode it, encoded by a few workers
// while the write's transaction inserts the files in order: the inserts
// take a finished document and encode any other themselves, never waiting
// on a worker (one a busy machine puts aside mid-document held the whole
// write for milliseconds; encoding it again gives the same bytes).
// Nothing is encoded here for a write too small for workers to pay, or when
// no worker starts; each document is then encoded where it is used.
// Take is called on one thread, in any order, any number of times; the
// documents stay until the encoder goes, which stops and joins the workers.
class MetasAhead {
 public:
  explicit MetasAhead(const std::vector<txindex::FileWrite>& writes) : writes_(writes) {
    const size_t n = writes.size();
    if (n < kParallelEncodes) return;
    const size_t workers = std::min(kEncodeWorkers, UsableCores() - 1);
    if (workers == 0) return;
    out_.assign(n, Result<std::string>(std::string()));
    state_ = std::make_unique<std::atomic<int>[]>(n);
    for (size_t k = 0; k < workers; ++k) {
      // A worker that does not start leaves its share to the others.
      Result<std::thread> t = StartThread("a transcript index encoder", [this] { Work(); });
      if (t) pool_.push_back(std::move(*t));
    }
    if (pool_.empty()) out_.clear();
  }
  ~MetasAhead() {
    stop_.store(true, std::memory_order_relaxed);
    for (std::thread& t : pool_) t.join();
  }
  MetasAhead(const MetasAhead&) = delete;
  MetasAhead& operator=(const MetasAhead&) = delete;

  // The document of writes[i] when a worker has finished it; null when it
  // is to be encoded where it is used.
  const Result<std::string>* Take(size_t i) {
    if (out_.empty()) return nullptr;
    std::atomic<int>& st = state_[i];
    int seen = kFree;
    if (st.compare_exchange_strong(seen, kHere, std::memory_order_acquire)) return nullptr;
    return seen == kDone ? &out_[i] : nullptr;
  }

 private:
  // A document's state: no one has it, a worker encodes it, a worker
  // encoded it, or it is encoded where it is used (taken first, or a
  // worker's encoding threw).
  static constexpr int kFree = 0, kBusy = 1, kDone = 2, kHere = 3;

  void Work() {
    const size_t n = out_.size();
    for (size_t i = next_.fetch_add(1); i < n && !stop_.load(std::memory_order_relaxed);
         i = next_.fetch_add(1)) {
      std::atomic<int>& st = state_[i];
      int seen = kFree;
      if (!st.compare_exchange_strong(seen, kBusy, std::memory_order_acquire)) continue;
      int end = kDone;
      try {
        const txindex::FileWrite& fw = writes_[i];
        if (fw.New) {
          out_[i] = txindex::MetaJSON(*fw.New);
        } else {
          FileState empty;
          empty.Path = fw.Path;
          out_[i] = txindex::MetaJSON(empty);
        }
      } catch (...) {
        end = kHere;
      }
      st.store(end, std::memory_order_release);
    }
  }

  const std::vector<txindex::FileWrite>& writes_;
  std::vector<Result<std::string>> out_;
  std::unique_ptr<std::atomic<int>[]> state_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> pool_;
};

}  // namespace txtables

Result<std::vector<txindex::FileResult>> TranscriptTables::WriteFiles(
    const std::vector<txindex::FileWrite>& writes) {
  if (conn_.ReadOnly()) return Fail(kErrReadOnly);
  txtables::MetasAhead metas(writes);
  MutexLock lock(conn_.Mu());
  KESH_TRY(conn_.OpenLocked());
  std::vector<txindex::FileResult> results;
  auto body = [&](store::Db&) -> Result<journal::Change> {
    conn_.Mu().AssertHeld();
    StageTimer rows("    index rows");
    results.clear();
    results.reserve(writes.size());
    SetWriter w(conn_.DbLocked(), StmtsLocked(), nullptr);
    held_ = Held{.on = true};
    ScopeExit off([this] {
      conn_.Mu().AssertHeld();
      held_ = Held{};
    });
    std::vector<std::string> written;
    for (size_t i = 0; i < writes.size(); ++i) {
      const txindex::FileWrite& fw = writes[i];
      bool wrote = false;
      KESH_ASSIGN_OR_RETURN(txindex::FileResult res, WriteOneLocked(w, fw, metas.Take(i), &wrote));
      if (wrote) written.push_back(fw.Path);
      results.push_back(std::move(res));
    }
    KESH_TRY(FlushHeldLocked(w, true));
    return FileChange("registry.transcript", "transcript", written);
  };
  KESH_TRY(conn_.WriteTxLocked("the transcript index", false, body, nullptr));
  return results;
}

Status TranscriptTables::DropFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) return Ok();
  if (conn_.ReadOnly()) return Fail(kErrReadOnly);
  MutexLock lock(conn_.Mu());
  KESH_TRY(conn_.OpenLocked());
  auto body = [&](store::Db&) -> Result<journal::Change> {
    conn_.Mu().AssertHeld();
    SetWriter w(conn_.DbLocked(), StmtsLocked(), nullptr);
    std::vector<std::string> dropped;
    for (const std::string& p : paths) {
      KESH_ASSIGN_OR_RETURN(auto stored, LookupLocked(p));
      if (!stored) continue;
      if (auto st = DeleteLocked(w, stored->first); !st)
        return Fail(txtables::Wrapped(std::move(st).error(), fmt::format("registry: forgetting {}", p)));
      dropped.push_back(p);
    }
    return FileChange("registry.transcripts_dropped", "transcripts_dropped", dropped);
  };
  return conn_.WriteTxLocked("the transcript index", false, body, nullptr);
}

Result<std::map<std::string, txindex::RevMove>> TranscriptTables::PruneSamples(Time before) {
  if (conn_.ReadOnly()) return Fail(kErrReadOnly);
  MutexLock lock(conn_.Mu());
  KESH_TRY(conn_.OpenLocked());
  const std::string horizon = store::Stamp(before);
  std::map<std::string, txindex::RevMove> moved;
  auto body = [&](store::Db& db) -> Result<journal::Change> {
    conn_.Mu().AssertHeld();
    static constexpr std::string_view kWhat = "registry: ageing the usage samples";
    auto fail = [](Error e) { return Fail(txtables::Wrapped(std::move(e), kWhat)); };
    moved.clear();
    KESH_TRY(store::EachRow(
        db,
        {"SELECT id, path, rev FROM transcript_files WHERE id IN (SELECT DISTINCT file_id FROM "
         "usage_samples WHERE at <= ?)",
         kWhat},
        [&](const store::Stmt& q) {
          const int64_t rev = q.Int64(2);
          moved[q.Text(1)] = txindex::RevMove{q.Int64(0), rev, rev + 1};
        },
        horizon));
    if (moved.empty()) return journal::Change{};
    if (auto n = db.Run("UPDATE transcript_files SET rev = rev + 1 WHERE id IN (SELECT DISTINCT "
                        "file_id FROM usage_samples WHERE at <= ?)",
                        horizon);
        !n)
      return fail(std::move(n).error());
    if (auto n = db.Run("DELETE FROM usage_samples WHERE at <= ?", horizon); !n)
      return fail(std::move(n).error());
    journal::Change c;
    c.kind = "registry.usage_pruned";
    c.detail["files"] = static_cast<int64_t>(moved.size());
    c.detail["before"] = horizon;
    return c;
  };
  if (Status st = conn_.WriteTxLocked("the usage samples' retention", false, body, nullptr); !st)
    return Fail(std::move(st).error());
  return moved;
}

// ---- counting ----

Result<TranscriptCounts> TranscriptIndexTables::TranscriptStats() {
  MutexLock lock(conn_.Mu());
  KESH_TRY(conn_.OpenLocked());
  KESH_ASSIGN_OR_RETURN(bool exists, txtables::TableExists(conn_.DbLocked(), "transcript_files"));
  if (!exists) return TranscriptCounts{};
  TranscriptCounts c;
  KESH_TRY(store::FirstRow(
      conn_.DbLocked(),
      {"SELECT (SELECT count(*) FROM transcript_files), (SELECT count(*) FROM usage_samples s "
       "JOIN transcript_files f ON f.id = s.file_id)",
       "registry: counting the transcript index"},
      [&](const store::Stmt& q) {
        c = {q.Int64(0), q.Int64(1)};
      }));
  return c;
}

}  // namespace kesh::registry
