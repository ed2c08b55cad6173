#include "store/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/thread.h"
#include "base/os/deferred_relocs.h"
#include "store/stamp.h"
#include "store/wal_gather.h"
#include "base/sync/mutex.h"

namespace kesh::store {
namespace {

Code CodeFor(int extended) {
  switch (extended & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Code::kUnavailable;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return Code::kCorruption;
    case SQLITE_CONSTRAINT:
      if (extended == SQLITE_CONSTRAINT_UNIQUE || extended == SQLITE_CONSTRAINT_PRIMARYKEY)
        return Code::kAlreadyExists;
      return Code::kFailedPrecondition;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return Code::kPermissionDenied;
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
      return Code::kIoError;
    case SQLITE_INTERRUPT:
      return Code::kCancelled;
    case SQLITE_RANGE:
      return Code::kInvalidArgument;
    default:
      return Code::kInternal;
  }
}

Error MakeError(int extended, std::string text) {
  auto d = std::make_shared<SqliteError>();
  d->code = extended & 0xff;
  d->extended = extended;
  Error e(CodeFor(extended), std::move(text));
  e.WithDetail(std::move(d));
  return e;
}

// A write refused inside a held read, in the words SQLite gives a write on
// a query-only connection.
Error HeldReadWrite() { return MakeError(SQLITE_READONLY, "attempt to write a readonly database"); }

// Whether every statement of sql is read-only (an empty or unparsable text
// counts as read-only: running it reports its own fault).
bool AllReadOnly(sqlite3* db, std::string_view sql) {
  const char* at = sql.data();
  const char* end = sql.data() + sql.size();
  while (at < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, at, static_cast<int>(end - at), &st, &tail) != SQLITE_OK) return true;
    const bool ro = st == nullptr || sqlite3_stmt_readonly(st) != 0;
    sqlite3_finalize(st);
    if (!ro) return false;
    if (tail == nullptr || tail <= at) break;
    at = tail;
  }
  return true;
}

// SQLite gives a few names a meaning of their own (":memory:", "" for a
// temporary file, and "file:" when URIs are switched on at build time); a
// relative path is therefore always passed with "./" in front.
std::string OpenName(const std::string& path) {
  if (!path.empty() && path[0] != '/') return "./" + path;
  return path;
}

bool OnlySpaceOrComments(const char* tail) {
  // Used to refuse a second statement after the first in Prepare: the cache
  // and Step would silently ignore it.
  if (!tail) return true;
  while (*tail == ' ' || *tail == '\n' || *tail == '\t' || *tail == '\r' || *tail == ';') ++tail;
  return *tail == '\0';
}

}  // namespace

int SqliteCodeOf(const Error& err) {
  const SqliteError* d = As<SqliteError>(err);
  return d ? d->code : 0;
}

bool IsBusy(const Error& err) {
  int c = SqliteCodeOf(err);
  return c == SQLITE_BUSY || c == SQLITE_LOCKED;
}

bool IsNotADatabase(const Error& err) {
  int c = SqliteCodeOf(err);
  return c == SQLITE_NOTADB || c == SQLITE_CORRUPT;
}

bool IsMissingTable(const Error& err) {
  // A prepare that races the writer creating the tables answers
  // SQLITE_SCHEMA with the same words.
  const int c = SqliteCodeOf(err);
  return (c == SQLITE_ERROR || c == SQLITE_SCHEMA) &&
         err.text().find("no such table") != std::string::npos;
}

bool IsConstraint(const Error& err) { return SqliteCodeOf(err) == SQLITE_CONSTRAINT; }

OpenOptions StoreOptions(bool read_only) {
  OpenOptions o;
  o.mode = read_only ? OpenMode::kReadOnly : OpenMode::kReadWriteCreate;
  return o;
}

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      slot_(std::exchange(o.slot_, nullptr)),
      bind_rc_(std::exchange(o.bind_rc_, 0)) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Release();
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    slot_ = std::exchange(o.slot_, nullptr);
    bind_rc_ = std::exchange(o.bind_rc_, 0);
  }
  return *this;
}

Stmt::~Stmt() { Release(); }

void Stmt::Release() {
  if (!stmt_) return;
  if (slot_ && db_) {
    db_->GiveBack(stmt_, slot_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  slot_ = nullptr;
  db_ = nullptr;
}

void Stmt::KeepBindError(int rc) {
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

Stmt& Stmt::Bind(int idx, std::nullptr_t) {
  KeepBindError(sqlite3_bind_null(stmt_, idx));
  return *this;
}
Stmt& Stmt::Bind(int idx, int64_t v) {
  KeepBindError(sqlite3_bind_int64(stmt_, idx, v));
  return *this;
}
Stmt& Stmt::Bind(int idx, double v) {
  KeepBindError(sqlite3_bind_double(stmt_, idx, v));
  return *this;
}
Stmt& Stmt::Bind(int idx, std::string_view v) {
  // A null data pointer would bind NULL; an empty text must stay ''.
  KeepBindError(sqlite3_bind_text64(stmt_, idx, v.data() ? v.data() : "", v.size(),
                                    SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Stmt& Stmt::BindKept(int idx, std::string_view v) {
  KeepBindError(sqlite3_bind_text64(stmt_, idx, v.data() ? v.data() : "", v.size(),
                                    SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}
Stmt& Stmt::Bind(int idx, Blob v) {
  KeepBindError(sqlite3_bind_blob64(stmt_, idx, v.bytes.data() ? v.bytes.data() : "",
                                    v.bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Stmt& Stmt::Bind(int idx, Time t) { return Bind(idx, std::string_view(Stamp(t))); }

Stmt& Stmt::BindStamp(int idx, Time t, std::string& buf) {
  buf.clear();
  if (!IsZero(t)) AppendRFC3339Nano9(buf, t);
  return BindKept(idx, buf);
}

Result<bool> Stmt::Step() {
  if (!stmt_) return Fail(Code::kInternal, "store: stepping a statement that was never prepared");
  if (bind_rc_ != SQLITE_OK) {
    int rc = std::exchange(bind_rc_, SQLITE_OK);
    return Fail(MakeError(rc, std::string("binding a parameter: ") + sqlite3_errstr(rc)));
  }
  if (db_->held_read_ && !sqlite3_stmt_readonly(stmt_)) return Fail(HeldReadWrite());
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = db_->LastError(rc);
  // A statement left mid-way keeps a read lock; reset it so the error does
  // not also pin the connection.
  sqlite3_reset(stmt_);
  return Fail(std::move(e));
}

Status Stmt::Run() {
  while (true) {
    KESH_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) break;
  }
  sqlite3_reset(stmt_);
  return Ok();
}

void Stmt::Reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_rc_ = SQLITE_OK;
}

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }
bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Stmt::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string_view Stmt::TextView(int col) const {
  // The column's value is found once and its text and length read from it:
  // each sqlite3_column_ call finds it again under the connection's mutex,
  // which a statement used by one thread at a time does not need twice.
  sqlite3_value* v = sqlite3_column_value(stmt_, col);
  const unsigned char* p = sqlite3_value_text(v);
  if (!p) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(v))};
}

std::string_view Stmt::BlobView(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return {};
  return {static_cast<const char*>(p), static_cast<size_t>(n)};
}

Time Stmt::TimeAt(int col) const { return Unstamp(TextView(col)); }

std::string_view Stmt::sql() const {
  const char* s = stmt_ ? sqlite3_sql(stmt_) : nullptr;
  return s ? std::string_view(s) : std::string_view();
}

int Stmt::Reprepares() const {
  return stmt_ ? sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0) : 0;
}

// ---- Tx ----

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    (void)Rollback();
    db_ = std::exchange(o.db_, nullptr);
    joined_ = o.joined_;
  }
  return *this;
}

Tx::~Tx() { (void)Rollback(); }

Status Tx::Commit() {
  if (!db_) return Fail(Code::kFailedPrecondition, "store: commit without a transaction");
  if (joined_) {
    db_ = nullptr;
    return Ok();
  }
  KESH_TRY(db_->ExecCached("COMMIT"));
  std::exchange(db_, nullptr)->TrimCache();
  return Ok();
}

Status Tx::Rollback() {
  if (!db_) return Ok();
  Db* db = std::exchange(db_, nullptr);
  if (joined_) return Ok();
  // Some failures (a full disk, an I/O error) end the transaction on their
  // own; a ROLLBACK then would only report that none is active.
  if (!db->InTransaction()) {
    db->TrimCache();
    return Ok();
  }
  Status st = db->ExecCached("ROLLBACK");
  db->TrimCache();
  return st;
}

// ---- Db ----

struct Db::Checkpointer {
  std::string name;
  std::string what;  // the thread's name
  int flags = 0;
  int every = 0;
  // Every commit wakes the thread, not only one that fills the log.
  std::atomic<bool> each{false};
  kesh::Mutex mu;
  kesh::CondVar wake;
  bool due KESH_GUARDED_BY(mu) = false;
  bool stop KESH_GUARDED_BY(mu) = false;
  // Set when the thread does not start, or by the thread when its
  // connection will not open: the commits then checkpoint as SQLite would.
  bool inline_only KESH_GUARDED_BY(mu) = false;
  bool started KESH_GUARDED_BY(mu) = false;
  std::thread thread;

  // The thread starts at the first checkpoint there is for it to take: a
  // process that commits nothing (a warm one-shot) then starts, wakes and
  // joins none.
  bool ThreadLocked() KESH_REQUIRES(mu) {
    if (inline_only) return false;
    if (started) return true;
    Result<std::thread> t = StartThread(what, [this] { Loop(); });
    if (!t) {
      inline_only = true;
      return false;
    }
    thread = std::move(*t);
    started = true;
    return true;
  }

  void Loop() {
    sqlite3* conn = nullptr;
    kesh::MutexLock lock(mu);
    for (;;) {
      while (!due && !stop) wake.Wait(mu);
      if (!due) break;
      due = false;
      lock.Unlock();
      if (conn == nullptr && !Connect(&conn)) {
        lock.Lock();
        inline_only = true;
        break;
      }
      (void)sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.Lock();
    }
    lock.Unlock();
    if (conn != nullptr) sqlite3_close_v2(conn);
  }

  bool Connect(sqlite3** out) {
    sqlite3* c = nullptr;
    // Through the gathering VFS: a copy reads the log in blocks, not a page each.
    if (sqlite3_open_v2(name.c_str(), &c, flags, WalGatherVfs()) != SQLITE_OK ||
        sqlite3_exec(c, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(c);
      return false;
    }
    *out = c;
    return true;
  }

  static int OnCommit(void* arg, sqlite3* db, const char* schema, int pages) {
    auto* c = static_cast<Checkpointer*>(arg);
    const bool full = pages >= c->every;
    if (!full && !c->each.load(std::memory_order_relaxed)) return SQLITE_OK;
    {
      kesh::MutexLock lock(c->mu);
      if (c->ThreadLocked()) {
        c->due = true;
        c->wake.NotifyOne();
        return SQLITE_OK;
      }
    }
    // Without the thread, only a full log is copied here, as SQLite would.
    if (full) (void)sqlite3_wal_checkpoint(db, schema);
    return SQLITE_OK;
  }
};

// After the checkpointer is whole: its owner's destruction needs its size.
Db::Db(std::string path, sqlite3* db, bool read_only)
    : path_(std::move(path)), db_(db), read_only_(read_only) {}

Db::~Db() { (void)Close(); }

Status Db::CheckpointBeside() {
  if (!db_) return Fail(Code::kFailedPrecondition, "store: the database is closed");
  if (read_only_ || ckpt_) return Ok();
  KESH_ASSIGN_OR_RETURN(int64_t every, QueryInt64("PRAGMA wal_autocheckpoint"));
  KESH_ASSIGN_OR_RETURN(Stmt mode, Prepare("PRAGMA journal_mode"));
  KESH_ASSIGN_OR_RETURN(bool row, mode.Step());
  if (every <= 0 || !row || mode.TextView(0) != "wal") return Ok();
  mode.Reset();
  auto c = std::make_unique<Checkpointer>();
  c->name = OpenName(path_);
  c->what = "the checkpoints of " + path_;
  c->flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
  c->every = static_cast<int>(every);
  ckpt_ = std::move(c);
  sqlite3_wal_hook(db_, &Checkpointer::OnCommit, ckpt_.get());
  return Ok();
}

bool Db::CheckpointSoon() {
  if (!ckpt_) return false;
  // An empty log has nothing to copy: the thread's connection (a schema
  // load of its own) is then never opened, and the close does not wait
  // for it to be shut.
  const bool empty = LogIsEmpty();
  {
    kesh::MutexLock lock(ckpt_->mu);
    if (ckpt_->inline_only || ckpt_->stop) return false;
    if (empty) return true;
    if (!ckpt_->ThreadLocked()) return false;
    ckpt_->due = true;
  }
  ckpt_->wake.NotifyOne();
  return true;
}

bool Db::LogIsEmpty() const {
  if (!db_) return false;
  const char* wal = sqlite3_filename_wal(sqlite3_db_filename(db_, "main"));
  if (wal == nullptr || *wal == '\0') return false;
  struct stat st {};
  if (::stat(wal, &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_size == 0;
}

bool Db::CheckpointEachCommit() {
  if (!ckpt_) return false;
  kesh::MutexLock lock(ckpt_->mu);
  if (ckpt_->inline_only || ckpt_->stop) return false;
  ckpt_->each.store(true, std::memory_order_relaxed);
  return true;
}

void Db::StopCheckpointer() {
  if (!ckpt_) return;
  if (db_) sqlite3_wal_hook(db_, nullptr, nullptr);
  {
    kesh::MutexLock lock(ckpt_->mu);
    ckpt_->stop = true;
  }
  ckpt_->wake.NotifyOne();
  if (ckpt_->thread.joinable()) ckpt_->thread.join();
  ckpt_.reset();
}

Result<std::unique_ptr<Db>> Db::Open(const std::string& path, const OpenOptions& opts) {
  if (path.empty()) return Fail(Code::kInvalidArgument, "store: no database path given");
  int flags = SQLITE_OPEN_EXRESCODE;
  switch (opts.mode) {
    case OpenMode::kReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::kReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::kReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  if (opts.no_follow) flags |= SQLITE_OPEN_NOFOLLOW;
  // A Db is used by one thread at a time, so the connection's own mutex,
  // which every step and column read would take and give back, guards
  // nothing.
  flags |= SQLITE_OPEN_NOMUTEX;

  if (opts.mode == OpenMode::kReadWriteCreate) {
    // SQLite would create the file 0644 under the usual umask, and gives its
    // -wal and -shm files the main file's mode: a store holds the owner's
    // words, so a new one is made 0600 first (SQLite takes an empty file as
    // a new database). Any failure here is left for SQLite's open to report.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  // Before the library starts (its first open): without the memory tally,
  // no allocation of any connection takes the library's one global lock,
  // so stores opened on two threads at once do not wait on each other.
  // SQLite's tables may be left unrelocated by the hook's start.
  ApplyDeferredRelocations();
  static std::once_flag configured;
  std::call_once(configured, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  // A store's writable connection may gather its log writes (wal_gather.h).
  const char* vfs =
      opts.mode != OpenMode::kReadOnly && opts.store_settings ? GatheringVfsForOpen() : nullptr;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(OpenName(path).c_str(), &raw, flags, vfs);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    int ext = raw ? sqlite3_extended_errcode(raw) : rc;
    sqlite3_close_v2(raw);
    Error e = MakeError(ext, std::move(msg));
    struct stat st;
    if (opts.mode != OpenMode::kReadWriteCreate && ::lstat(path.c_str(), &st) != 0 &&
        errno == ENOENT)
      e.WithCode(Code::kNotFound);
    return Fail(std::move(e));
  }
  std::unique_ptr<Db> db(new Db(path, raw, opts.mode == OpenMode::kReadOnly));
  KESH_TRY(db->ApplySettings(opts));
  return db;
}

namespace {
// Past any store's size: the map covers the whole file.
constexpr const char* kMapReadsPragma = "PRAGMA mmap_size=268435456";
// With reads mapped, the page cache keeps mostly pages a transaction wrote,
// read again from the map or the log once let go; at SQLite's default of
// 2 MiB a connection the registry's writer held them resident long after a
// flood of new sessions (about 180 bytes a session at 10,000).
constexpr const char* kMappedCachePragma = "PRAGMA cache_size=-512";
// What a connection keeps between transactions. One hook's write or one
// board's read uses a few dozen pages; a drain's slice of a thousand events
// fills a whole cache, and kept, those pages stayed resident all day though
// the next slice reads them again from the map or the log. A follower that
// does not map the file keeps nothing of use either: another connection's
// commit empties its cache before its next read.
constexpr int64_t kCacheKeptBetween = 128 << 10;
}  // namespace

void Db::TrimCache() {
  if (!db_ || CacheBytes() <= kCacheKeptBetween) return;
  // Frees the pages no statement holds.
  (void)sqlite3_db_release_memory(db_);
}

int64_t Db::CacheBytes() const {
  if (!db_) return 0;
  int now = 0, high = 0;
  if (sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &now, &high, 0) != SQLITE_OK) return 0;
  return now;
}

// Two connections switching a new file to WAL at once both hold a read lock
// and want the exclusive one; SQLite answers one of them busy at once rather
// than deadlock, without calling the busy handler. Retrying within the busy
// timeout gives that connection the same patience every other lock gets.
Status Db::SwitchToWal(std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    Status st = Exec("PRAGMA journal_mode=WAL");
    if (st || !IsBusy(st.error()) || std::chrono::steady_clock::now() >= until) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Status Db::ApplySettings(const OpenOptions& opts) {
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(opts.busy_timeout.count()));
  if (opts.store_settings) {
    // WAL is a property of the file; a reader cannot switch it and need not.
    if (!read_only_) KESH_TRY(SwitchToWal(opts.busy_timeout));
    KESH_TRY(Exec("PRAGMA foreign_keys=ON"));
    KESH_TRY(Exec("PRAGMA synchronous=FULL"));
    // A statement writing many rows inside a transaction keeps the pages it
    // changes aside to undo itself, and past 64 KiB SQLite moved them to a
    // temporary file: a first scan's batched inserts wrote thousands of
    // pages there. In memory they take at most the pages one statement
    // changes. (A larger spill bound instead made a statement that passed
    // it fail as "disk is full" with this library.)
    if (!read_only_) KESH_TRY(Exec("PRAGMA temp_store=MEMORY"));
  }
  // Reads map the file's pages instead of copying each into a page of fresh
  // heap through a read call: a one-shot verb reads thousands of pages once.
  // Writes still go through the log as before.
  if (opts.map_reads) {
    KESH_TRY(Exec(kMapReadsPragma));
    KESH_TRY(Exec(kMappedCachePragma));
  }
  // Opening is lazy; reading the header here makes a file that is not a
  // database fail now rather than at the first query.
  KESH_TRY(QueryInt64("PRAGMA schema_version"));
  return Ok();
}

Status Db::AddByteOrderCollation(const std::string& name) {
  if (!db_) return Fail(Code::kFailedPrecondition, "store: the database is closed");
  const auto compare = [](void*, int an, const void* a, int bn, const void* b) {
    const int n = an < bn ? an : bn;
    const int c = n > 0 ? std::memcmp(a, b, static_cast<size_t>(n)) : 0;
    if (c != 0) return c;
    return an < bn ? -1 : (an > bn ? 1 : 0);
  };
  const int rc = sqlite3_create_collation_v2(db_, name.c_str(), SQLITE_UTF8, nullptr, compare, nullptr);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  return Ok();
}

bool Db::HasColumn(const std::string& table, const std::string& column) {
  if (!db_) return false;
  return sqlite3_table_column_metadata(db_, "main", table.c_str(), column.c_str(), nullptr,
                                       nullptr, nullptr, nullptr, nullptr) == SQLITE_OK;
}

Error Db::LastError(int rc) const {
  if (!db_) return MakeError(rc, sqlite3_errstr(rc));
  int ext = sqlite3_extended_errcode(db_);
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  return MakeError(ext, sqlite3_errmsg(db_));
}

Status Db::Exec(std::string_view sql) {
  if (!db_) return Fail(Code::kFailedPrecondition, "store: the database is closed");
  if (held_read_ && !AllReadOnly(db_, sql)) return Fail(HeldReadWrite());
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return Ok();
  std::string msg = err ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  int ext = sqlite3_extended_errcode(db_);
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  return Fail(MakeError(ext, std::move(msg)));
}

Status Db::ExecCached(std::string_view sql) {
  KESH_ASSIGN_OR_RETURN(Stmt st, Prepare(sql));
  return st.Run();
}

Result<Stmt> Db::Prepare(std::string_view sql) {
  if (!db_) return Fail(Code::kFailedPrecondition, "store: the database is closed");
  auto it = cache_.find(sql);
  if (it == cache_.end()) it = cache_.emplace(std::string(sql), nullptr).first;
  sqlite3_stmt** slot = &it->second;
  if (*slot) return Stmt(this, std::exchange(*slot, nullptr), slot);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, it->first.data(), static_cast<int>(it->first.size()),
                              SQLITE_PREPARE_PERSISTENT, &raw, &tail);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  if (!OnlySpaceOrComments(tail)) {
    sqlite3_finalize(raw);
    return Fail(Code::kInvalidArgument, "store: more than one statement given to Prepare");
  }
  if (!raw) return Fail(Code::kInvalidArgument, "store: no statement given to Prepare");
  return Stmt(this, raw, slot);
}

Result<Stmt> Db::PrepareUncached(std::string_view sql) {
  if (!db_) return Fail(Code::kFailedPrecondition, "store: the database is closed");
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  if (!raw) return Fail(Code::kInvalidArgument, "store: no statement given to Prepare");
  if (tail && !OnlySpaceOrComments(tail)) {
    sqlite3_finalize(raw);
    return Fail(Code::kInvalidArgument, "store: more than one statement given to Prepare");
  }
  return Stmt(this, raw, nullptr);
}

void Db::GiveBack(sqlite3_stmt* stmt, sqlite3_stmt** slot) {
  if (!db_ || *slot) {
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  *slot = stmt;
}

Result<Tx> Db::BeginImmediate() {
  KESH_TRY(ExecCached("BEGIN IMMEDIATE"));
  return Tx(this);
}

Result<Tx> Db::BeginRead() {
  if (held_read_ && InTransaction()) return Tx(this, true);
  KESH_TRY(ExecCached("BEGIN"));
  return Tx(this);
}

bool Db::InTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

int64_t Db::TotalChanges() const { return db_ ? sqlite3_total_changes64(db_) : 0; }
int64_t Db::Changes() const { return db_ ? sqlite3_changes64(db_) : 0; }
int64_t Db::LastInsertRowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

void Db::SetTrace(std::function<void(std::string_view)> fn) {
  if (!db_) return;
  trace_ = std::move(fn);
  if (!trace_) {
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    return;
  }
  sqlite3_trace_v2(
      db_, SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* p, void*) -> int {
        auto* self = static_cast<Db*>(ctx);
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
        if (self->trace_) self->trace_(sql ? std::string_view(sql) : std::string_view());
        return 0;
      },
      this);
}

Status Db::Close() {
  // The hook and the thread end before the connection they serve.
  StopCheckpointer();
  if (!db_) return Ok();
  for (auto& [sql, stmt] : cache_) {
    if (stmt) sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  // close_v2: statements still out keep the connection as a zombie until
  // they are finalized, instead of failing the close.
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return Fail(MakeError(rc, sqlite3_errstr(rc)));
  return Ok();
}

}  // namespace kesh::store
