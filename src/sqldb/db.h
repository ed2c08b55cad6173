#pragma once
// The database handles of the SQL layer: a pool of connections to an
// SQLite file (over store::Db) or to a PostgreSQL server (over libpq), and
// the transactions they begin.
//
// Threads: a Db is safe for concurrent use; each statement outside a
// transaction takes a connection for its length, and a transaction holds
// one until it ends. A Tx is used by one thread at a time and must end
// before its Db is closed.

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sqldb/sql.h"

namespace kesh::sqldb {

class Tx : public Querier {
 public:
  // Either ends the transaction; a Tx destroyed unended rolls back.
  [[nodiscard]] virtual Status Commit() = 0;
  virtual Status Rollback() = 0;
};

class Db : public Querier {
 public:
  // A transaction: on SQLite an immediate one (the write lock is taken at
  // once, waiting up to the busy timeout), on PostgreSQL at the server's
  // default isolation.
  [[nodiscard]] virtual Result<std::unique_ptr<Tx>> Begin(const Context& ctx) = 0;
  // A round trip to the database; a connection that fails is dropped.
  [[nodiscard]] virtual Status Ping(const Context& ctx) = 0;
  // Closes the idle connections and refuses further use.
  virtual Status Close() = 0;
};

struct SqliteOptions {
  std::chrono::milliseconds busy_timeout{15000};
  int max_connections = 16;
};

// Opens (creating it, mode 0600) the SQLite file at path: busy timeout,
// write-ahead log, synchronous FULL, foreign keys off, a byte-order
// collation named "C", immediate transactions. A file with group or other
// permission bits is narrowed to 0600, and so are its -wal and -shm files.
// The first connection opens now, so a file that cannot be opened fails
// here.
[[nodiscard]] Result<std::unique_ptr<Db>> OpenSqlite(const std::string& path, SqliteOptions options = {});

struct PostgresOptions {
  // Callers beyond this many wait for a connection (or their context).
  int max_connections = 16;
};

// A pool over the PostgreSQL server a libpq connection string or URL names.
// Connects lazily: only a text that does not parse fails here; Ping says
// whether the server answers. Arguments travel as text.
[[nodiscard]] Result<std::unique_ptr<Db>> OpenPostgres(const std::string& dsn, PostgresOptions options = {});

}  // namespace kesh::sqldb
