#pragma once
// The database handles of the SQL layer: a pool of connections to an
// SQLite file (over store::Db) or to a PostgreSQL server (over libpq), and
// the transactions they begin.
//
// Threads: a Db is safe for concurrent use; each statement outside a
// transaction takes a connection for its length, and a transaction holds
// one until it ends. On PostgreSQL a transaction's BEGIN travels with its
// first statement, so a transaction costs no round trip of its own. A Tx is used by one thread at a time and must end
// before its Db is closed.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "sqldb/sql.h"

namespace kesh::sqldb {

class Tx : public Querier {
 public:
  // Either ends the transaction; a Tx destroyed unended rolls back.
  [[nodiscard]] virtual Status Commit() = 0;
  virtual Status Rollback() = 0;
  // A last statement and the commit, in one round trip where the driver
  // can: the transaction has ended either way, and a statement that fails
  // leaves nothing of the transaction written. As with Commit, a failure
  // of the commit itself may leave it written or not.
  [[nodiscard]] virtual Result<int64_t> ExecAndCommit(const Context& ctx, const Sql& sql, Args args) {
    Result<int64_t> n = Exec(ctx, sql, args);
    if (!n) {
      (void)Rollback();
      return n;
    }
    KESH_TRY(Commit());
    return n;
  }
  [[nodiscard]] Result<int64_t> ExecAndCommit(const Context& ctx, const Sql& sql, std::initializer_list<Arg> args) {
    return ExecAndCommit(ctx, sql, Args(args.begin(), args.size()));
  }
};

class Db : public Querier {
 public:
  // A transaction: on SQLite an immediate one (the write lock is taken at
  // once, waiting up to the busy timeout), on PostgreSQL at the server's
  // default isolation.
  [[nodiscard]] virtual Result<std::unique_ptr<Tx>> Begin(const Context& ctx) = 0;
  // As Begin, waiting for the connection (and SQLite's turn to write) at
  // most wait, and never past the handle's own wait: for a caller whose
  // waits all come out of one budget.
  [[nodiscard]] virtual Result<std::unique_ptr<Tx>> BeginWithin(const Context& ctx, Duration wait) = 0;
  // A round trip to the database; a connection that fails is dropped.
  [[nodiscard]] virtual Status Ping(const Context& ctx) = 0;
  // Closes the idle connections and refuses further use.
  virtual Status Close() = 0;
};

struct SqliteOptions {
  // How long SQLite's write lock is waited for when another process holds it.
  std::chrono::milliseconds busy_timeout{15000};
  int max_connections = 16;
  // The longest a call waits for a connection or its turn to write (never
  // past its context's deadline) before kErrBusy.
  Duration wait = 5 * kSecond;
  // Called once, the first time the file at the path is found not to be
  // the one opened, with the sentence that says so; may be empty.
  std::function<void(std::string_view sentence)> on_file_changed;
};

// Opens (creating it, mode 0600) the SQLite file at path: busy timeout,
// write-ahead log, synchronous FULL, foreign keys off, a byte-order
// collation named "C", immediate transactions. A file with group or other
// permission bits is narrowed to 0600, and so are its -wal and -shm files.
// The first connection opens now, so a file that cannot be opened fails
// here. Every write and ping first checks that the path still names the
// file opened (its device and inode): one removed, replaced or moved
// away fails them with kErrFileChanged.
[[nodiscard]] Result<std::unique_ptr<Db>> OpenSqlite(const std::string& path, SqliteOptions options = {});

struct PostgresOptions {
  // Callers beyond this many wait for a connection.
  int max_connections = 16;
  // The longest a call waits for a connection (never past its context's
  // deadline) before kErrBusy.
  Duration wait = 5 * kSecond;
  // The longest a new connection takes to be made (libpq's
  // connect_timeout, and never past the caller's deadline).
  Duration connect_timeout = 10 * kSecond;
  // The server's statement_timeout on every connection: what a statement
  // whose caller went away may still cost the server. Zero: none set.
  Duration statement_timeout = 60 * kSecond;
  // The planner's random_page_cost on every connection; zero: the
  // server's own. A database that lives in memory is better planned with
  // an index lookup priced near a sequential page (about 1.1) than with the
  // server's default of 4, which has small tables scanned whole and hashed
  // where a few index lookups would do.
  double random_page_cost = 0;
};

// A pool over the PostgreSQL server a libpq connection string or URL names.
// Connects lazily: only a text that does not parse fails here; Ping says
// whether the server answers. Arguments travel as text; each statement is
// prepared once per connection. A caller whose context ends mid-statement
// gets its error at once: the statement is cancelled on the server and the
// connection dropped. Settings the text names itself (connect_timeout,
// options) win over the options here.
[[nodiscard]] Result<std::unique_ptr<Db>> OpenPostgres(const std::string& dsn, PostgresOptions options = {});

}  // namespace kesh::sqldb
