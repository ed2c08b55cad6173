#pragma once
// A thin RAII layer over one SQLite connection: open by path with flags, the
// settings every store uses, prepared statements with typed binds and column
// reads (cached per connection), and transactions that roll back unless
// committed.
//
// Ownership and threads: a Db owns its connection and is used by one thread at
// a time (the stores hold their own mutex around it). Statements and
// transactions borrow the Db that made them and must be gone before it is.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/line_sink.h"
#include "base/time.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kesh::store {

// The SQLite result code an error came from; reach it with SqliteCodeOf.
struct SqliteError : ErrorDetail {
  int code = 0;      // primary result code (SQLITE_BUSY, ...)
  int extended = 0;  // extended result code
};

// The primary SQLite result code carried by err or a cause of it; 0 when none.
int SqliteCodeOf(const Error& err);
// Busy or locked: another connection holds the lock past the busy timeout.
bool IsBusy(const Error& err);
// The file is not a database (SQLITE_NOTADB) or is damaged (SQLITE_CORRUPT).
bool IsNotADatabase(const Error& err);
// A statement named a table that does not exist ("no such table"): a store
// that has not made that table yet reads as empty.
bool IsMissingTable(const Error& err);
// A UNIQUE, PRIMARY KEY, CHECK, NOT NULL or FOREIGN KEY constraint failed.
bool IsConstraint(const Error& err);

enum class OpenMode {
  kReadWriteCreate,  // the stores' writable handles
  kReadWrite,        // an existing file only (the journal tail)
  kReadOnly,
};

struct OpenOptions {
  OpenMode mode = OpenMode::kReadWriteCreate;
  std::chrono::milliseconds busy_timeout{15000};
  // WAL journal mode, foreign keys on, synchronous FULL. Off for connections
  // that only follow a file (the tail), which must not change its mode.
  bool store_settings = true;
  // Refuse a path whose last component is a symbolic link.
  bool no_follow = true;
  // Read the file's pages through a memory map. Off for a connection that
  // keeps following a file other connections write (the tail): each commit
  // elsewhere makes SQLite drop the whole map at the next read and fault it
  // in again, where the few pages it reads cost a read call each.
  bool map_reads = true;
};

// Options of a store's connection: busy timeout 15000 ms, WAL, foreign keys,
// synchronous FULL; read-only when the caller only reads.
OpenOptions StoreOptions(bool read_only = false);

// Binds a value as a BLOB rather than TEXT.
struct Blob {
  std::string_view bytes;
};

class Db;

// A prepared statement. Binds are 1-based, columns 0-based (as in SQLite).
// A bind error is kept and returned by the next Step/Run.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  explicit operator bool() const { return stmt_ != nullptr; }

  Stmt& Bind(int idx, std::nullptr_t);
  Stmt& Bind(int idx, int64_t v);
  Stmt& Bind(int idx, int v) { return Bind(idx, static_cast<int64_t>(v)); }
  Stmt& Bind(int idx, bool v) { return Bind(idx, static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& Bind(int idx, double v);
  Stmt& Bind(int idx, std::string_view v);
  Stmt& Bind(int idx, const std::string& v) { return Bind(idx, std::string_view(v)); }
  Stmt& Bind(int idx, const char* v) { return Bind(idx, std::string_view(v)); }
  Stmt& Bind(int idx, Blob v);
  // Text SQLite reads where it is instead of copying it: the caller keeps
  // the bytes unchanged until the statement's next Reset and steps it only
  // in between. For rows bound by the thousand from data that outlives them.
  Stmt& BindKept(int idx, std::string_view v);
  // The column text of a time (store/stamp.h): "" for the zero time.
  Stmt& Bind(int idx, Time t);
  // The same text, written into buf and read there as BindKept reads: the
  // caller keeps buf unchanged until the next Reset. A buffer used again
  // row after row keeps its room, so no row makes or copies a string.
  Stmt& BindStamp(int idx, Time t, std::string& buf);
  template <class T>
  Stmt& Bind(int idx, const std::optional<T>& v) {
    return v ? Bind(idx, *v) : Bind(idx, nullptr);
  }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int> &&
             !std::is_same_v<T, int64_t>)
  Stmt& Bind(int idx, T v) {
    return Bind(idx, static_cast<int64_t>(v));
  }

  // Binds args to parameters 1..n.
  template <class... A>
  Stmt& BindAll(const A&... args) {
    int i = 0;
    (Bind(++i, args), ...);
    return *this;
  }

  // Advances: true with a row to read, false when done.
  [[nodiscard]] Result<bool> Step();
  // Steps until done (rows are discarded).
  [[nodiscard]] Status Run();
  // Back to the start with the binds cleared.
  void Reset();

  int ColumnCount() const;
  bool IsNull(int col) const;
  int64_t Int64(int col) const;
  double Double(int col) const;
  // Valid until the next Step, Reset or destruction.
  std::string_view TextView(int col) const;
  std::string Text(int col) const { return std::string(TextView(col)); }
  std::string_view BlobView(int col) const;
  // A time column read back (store/stamp.h): unreadable text is the zero time.
  Time TimeAt(int col) const;

  std::string_view sql() const;
  // How many times SQLite compiled this statement again since it was first
  // prepared (after a schema change or a pragma that expires statements).
  int Reprepares() const;

 private:
  friend class Db;
  Stmt(Db* db, sqlite3_stmt* stmt, sqlite3_stmt** slot) : db_(db), stmt_(stmt), slot_(slot) {}
  void Release();
  void KeepBindError(int rc);

  Db* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // The cache slot this statement returns to; null for an uncached one.
  sqlite3_stmt** slot_ = nullptr;
  int bind_rc_ = 0;
};

// A transaction that rolls back on destruction unless committed.
class Tx {
 public:
  Tx() = default;
  Tx(Tx&& o) noexcept : db_(o.db_), joined_(o.joined_) { o.db_ = nullptr; }
  Tx& operator=(Tx&& o) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  bool active() const { return db_ != nullptr; }
  // On failure the transaction stays open and is rolled back by Rollback or
  // the destructor. A read that joined a held one (Db::HoldRead) ends
  // nothing: both succeed.
  [[nodiscard]] Status Commit();
  Status Rollback();

 private:
  friend class Db;
  explicit Tx(Db* db, bool joined = false) : db_(db), joined_(joined) {}
  Db* db_ = nullptr;
  bool joined_ = false;
};

class Db {
 public:
  // Opens path with sqlite3_open_v2 and flags (never as a URI); applies the
  // busy timeout and, with store_settings, the store pragmas. The settings
  // read the file's header, so a file that is not a database fails here
  // (IsNotADatabase). A missing file with kReadWrite/kReadOnly is kNotFound.
  [[nodiscard]] static Result<std::unique_ptr<Db>> Open(const std::string& path,
                                                        const OpenOptions& opts = {});
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  const std::string& path() const { return path_; }
  bool read_only() const { return read_only_; }

  // Runs one or more statements without parameters.
  [[nodiscard]] Status Exec(std::string_view sql);
  // Runs one statement with parameters; returns the rows it changed. Run and
  // QueryInt64 go through the statement cache: give them fixed texts, and
  // texts built at run time to PrepareUncached.
  template <class... A>
  [[nodiscard]] Result<int64_t> Run(std::string_view sql, const A&... args) {
    KESH_ASSIGN_OR_RETURN(Stmt st, Prepare(sql));
    st.BindAll(args...);
    KESH_TRY(st.Run());
    return Changes();
  }
  // The first column of the first row as an integer; kNotFound when no row.
  template <class... A>
  [[nodiscard]] Result<int64_t> QueryInt64(std::string_view sql, const A&... args) {
    KESH_ASSIGN_OR_RETURN(Stmt st, Prepare(sql));
    st.BindAll(args...);
    KESH_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return Fail(Code::kNotFound, "no row");
    return st.Int64(0);
  }

  // A statement from the connection's cache (prepared on first use). While
  // one is out, asking for the same text prepares a second, so nested use is
  // safe. The statement returns to the cache, reset, when destroyed.
  [[nodiscard]] Result<Stmt> Prepare(std::string_view sql);
  // A statement outside the cache, for texts built at run time.
  [[nodiscard]] Result<Stmt> PrepareUncached(std::string_view sql);

  // BEGIN IMMEDIATE: takes the write lock now (waiting up to the busy timeout).
  [[nodiscard]] Result<Tx> BeginImmediate();
  // BEGIN (deferred): a read transaction until the first write.
  [[nodiscard]] Result<Tx> BeginRead();
  // Marks the read transaction open on this connection as held by a caller
  // above: until it is released, BeginRead joins it (its Tx commits and
  // rolls back nothing) instead of failing, and every statement that would
  // write fails (SQLITE_READONLY) instead of joining the read and being
  // rolled back with it. For one read of many queries (the work store's
  // OneRead). Unlike PRAGMA query_only, holding expires none of the
  // connection's prepared statements.
  void HoldRead(bool held) { held_read_ = held; }
  bool InTransaction() const;

  // Rows inserted, updated or deleted on this connection since it opened.
  int64_t TotalChanges() const;
  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  int64_t LastInsertRowid() const;
  // The bytes the connection's page cache holds now.
  int64_t CacheBytes() const;

  // Registers a collation of this name that orders texts by their bytes
  // (as PostgreSQL's "C" does), so one query text orders alike on both.
  [[nodiscard]] Status AddByteOrderCollation(const std::string& name);

  // Whether the main file has a table (not a view) of that name with that
  // column, both matched as SQLite matches names; read from the schema the
  // connection already holds, loading it first if need be. Any failure is
  // false.
  bool HasColumn(const std::string& table, const std::string& column);

  // Calls fn with the text of every statement as it starts running on this
  // connection (sqlite3_trace_v2); an empty fn stops tracing.
  void SetTrace(LineSink fn);

  // Hands this file's checkpoints to a thread with a connection of its own,
  // at the mark SQLite would use: a commit that fills the log then returns
  // once its own frames are synced, and the copy into the database file runs
  // beside what the caller does next. The commit's own sync is unchanged, so
  // what a caller relies on is as durable as before. Call once the schema is
  // in place, since a later "PRAGMA wal_autocheckpoint" takes the
  // checkpoints back. The thread starts at the first checkpoint there is for
  // it to take. When no thread starts or its connection does not open, each
  // checkpoint runs where SQLite would have run it.
  [[nodiscard]] Status CheckpointBeside();
  // Has that thread copy what the log holds now, short of the mark: for a
  // process about to write more and close, so the copy its close waits for
  // is only of what came after. An empty log asks nothing of the thread.
  // False when no thread takes checkpoints (a start was refused).
  bool CheckpointSoon();
  // Has that thread also copy what each later commit adds as soon as it is
  // in, however far short of the mark: for a process whose close would
  // otherwise wait on the copy of its last commit. A commit's own sync is
  // unchanged. False when no thread takes checkpoints; since the thread
  // starts at the first commit it copies, a refused start is known then.
  bool CheckpointEachCommit();

  // Closes the connection; statements still out keep it alive until they go.
  // A checkpoint in hand is finished first.
  Status Close();

  // The error of the last call on this connection, as an Error value.
  Error LastError(int rc) const;

 private:
  friend class Stmt;
  friend class Tx;
  Db(std::string path, sqlite3* db, bool read_only);
  void GiveBack(sqlite3_stmt* stmt, sqlite3_stmt** slot);
  Status ApplySettings(const OpenOptions& opts);
  Status SwitchToWal(std::chrono::milliseconds patience);
  Status ExecCached(std::string_view sql);
  // At a transaction's end: lets go of a cache grown past what small
  // transactions use.
  void TrimCache();
  void StopCheckpointer();
  // The log file is missing or holds no byte.
  bool LogIsEmpty() const;

  struct Checkpointer;

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::string path_;
  sqlite3* db_ = nullptr;
  bool read_only_ = false;
  bool held_read_ = false;
  // Node-based, so a slot's address survives rehashing; a null slot means its
  // statement is out (or was never given back).
  std::unordered_map<std::string, sqlite3_stmt*, Hash, std::equal_to<>> cache_;
  LineSink trace_;
  std::unique_ptr<Checkpointer> ckpt_;
};

}  // namespace kesh::store
