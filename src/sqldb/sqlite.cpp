#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "sqldb/db.h"
#include "sqldb/pool.h"
#include "store/db.h"
#include "store/rows.h"

namespace kesh::sqldb {
// Named, not anonymous: the two drivers share a unity batch.
namespace sqlite_driver {

using Conn = store::Db;

// SQLite's constraint codes as the SQLSTATE PostgreSQL gives the same
// refusal, so callers test one way; its lock held past the busy timeout
// as a database that did not answer.
Error withState(Error err) {
  const store::SqliteError* e = As<store::SqliteError>(err);
  if (!e) return err;
  if (err.code() == Code::kUnavailable && !err.sentinel()) return std::move(err).WithSentinel(kErrNoAnswer);
  std::string state;
  switch (e->extended) {
    case 1555:  // SQLITE_CONSTRAINT_PRIMARYKEY
    case 2067:  // SQLITE_CONSTRAINT_UNIQUE
      state = "23505";
      break;
    case 275:  // SQLITE_CONSTRAINT_CHECK
      state = "23514";
      break;
    case 1299:  // SQLITE_CONSTRAINT_NOTNULL
      state = "23502";
      break;
    default:
      return err;
  }
  auto d = std::make_shared<DbError>();
  d->sqlstate = state;
  Error out(err.code(), err.text());
  return std::move(out.WithCause(std::move(err))).WithDetail(std::move(d));
}

Result<store::Stmt> prepare(Conn& c, const Sql& sql, Args args) {
  KESH_TRY(CheckArgs(args));
  Result<store::Stmt> st = c.Prepare(sql.text());
  if (!st) return Fail(withState(st.error()));
  for (size_t i = 0; i < args.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    if (args[i].is_null()) {
      st->Bind(at, nullptr);
    } else if (args[i].is_int()) {
      st->Bind(at, args[i].int_value());
    } else {
      st->Bind(at, args[i].text());
    }
  }
  return st;
}

Result<Rows> query(Conn& c, const Context& ctx, const Sql& sql, Args args) {
  KESH_TRY(ctx.Err());
  KESH_ASSIGN_OR_RETURN(store::Stmt st, prepare(c, sql, args));
  Rows out;
  const int n = st.ColumnCount();
  Status read = store::EachRow(st, [&](const store::Stmt& row) {
    std::vector<std::optional<std::string>> cols;
    cols.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) cols.push_back(store::Column<std::optional<std::string>>(row, i));
    out.rows.emplace_back(std::move(cols));
  });
  if (!read) return Fail(withState(read.error()));
  return out;
}

Result<int64_t> exec(Conn& c, const Context& ctx, const Sql& sql, Args args) {
  KESH_TRY(ctx.Err());
  KESH_ASSIGN_OR_RETURN(store::Stmt st, prepare(c, sql, args));
  Status run = st.Run();
  if (!run) return Fail(withState(run.error()));
  return c.Changes();
}

// Transactions of this process go to SQLite's write lock one at a time, in
// the order they began (a Gate of one slot): waiting on that lock itself
// means sleeping in steps that grow to 100 ms, and whoever polls first once
// it frees wins, so under fifty writers some waited most of a second.
// Another process on the same file still meets the busy timeout.

class SqliteDb;

class SqliteTx final : public Tx {
 public:
  SqliteTx(SqliteDb* db, std::unique_ptr<Conn> conn, store::Tx tx)
      : db_(db), conn_(std::move(conn)), tx_(std::move(tx)) {}
  ~SqliteTx() override { (void)Rollback(); }
  Dialect dialect() const override { return Dialect::kSqlite; }
  using Querier::Exec;
  using Querier::Query;
  Result<Rows> Query(const Context& ctx, const Sql& sql, Args args) override {
    KESH_TRY(live());
    return query(*conn_, ctx, sql, args);
  }
  Result<int64_t> Exec(const Context& ctx, const Sql& sql, Args args) override {
    KESH_TRY(live());
    return exec(*conn_, ctx, sql, args);
  }
  Status Commit() override;
  Status Rollback() override;

 private:
  Status live() const {
    if (!conn_) return Fail(Code::kFailedPrecondition, "sql: the transaction has already ended");
    return Ok();
  }
  void end();
  SqliteDb* db_;
  std::unique_ptr<Conn> conn_;
  store::Tx tx_;
};

class SqliteDb final : public Db {
 public:
  SqliteDb(std::string path, SqliteOptions opts)
      : path_(std::move(path)),
        opts_(opts),
        // One connection is the writer's; the readers share the others.
        pool_(std::max(1, opts.max_connections - 1), opts.wait, [this](const Context&) { return Connect(false); }),
        turns_(1, "turn to write") {}
  ~SqliteDb() override { (void)Close(); }

  Result<std::unique_ptr<Conn>> Connect(bool first) {
    store::OpenOptions o;
    o.mode = store::OpenMode::kReadWriteCreate;
    o.busy_timeout = opts_.busy_timeout;
    o.store_settings = false;
    KESH_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, Conn::Open(path_, o));
    // The write-ahead log is a property of the file: the first connection
    // switches it, before any other is open.
    if (first) KESH_TRY(c->Exec("PRAGMA journal_mode=WAL"));
    KESH_TRY(c->Exec("PRAGMA synchronous=FULL"));
    KESH_TRY(c->Exec("PRAGMA foreign_keys=OFF"));
    // The store maps a file's pages for its one-shot readers; a pool's
    // connections would each map the same pages again, a large board's
    // summaries once per reply in flight. They read through the page cache.
    KESH_TRY(c->Exec("PRAGMA mmap_size=0"));
    KESH_TRY(c->AddByteOrderCollation("C"));
    return c;
  }

  Status Start() {
    KESH_ASSIGN_OR_RETURN(writer_, Connect(true));
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0)
      return Fail(Code::kIoError, fmt::format("stat {}: {}", path_, std::strerror(errno)));
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return Ok();
  }

  // The path still names the file opened: SQLite keeps writing through its
  // descriptors to a file removed or renamed away, and every later open of
  // the path (a new connection, a restart) would find another file.
  Status SameFile() {
    struct stat st {};
    std::string what;
    if (::stat(path_.c_str(), &st) != 0) {
      what = errno == ENOENT ? "is gone (removed, or moved away)" : fmt::format("cannot be read ({})", std::strerror(errno));
    } else if (st.st_dev != dev_ || st.st_ino != ino_) {
      what = "is another file now (replaced, or moved in from elsewhere)";
    } else {
      return Ok();
    }
    const std::string sentence = fmt::format(
        "the SQLite database {} {} — it is no longer the file this process opened, so nothing more is written "
        "until the service is restarted on the right file.",
        path_, what);
    if (opts_.on_file_changed && !told_.exchange(true)) opts_.on_file_changed(sentence);
    return Fail(Error(Code::kUnavailable, sentence).WithSentinel(kErrFileChanged));
  }

  Dialect dialect() const override { return Dialect::kSqlite; }
  using Querier::Exec;
  using Querier::Query;
  Result<Rows> Query(const Context& ctx, const Sql& sql, Args args) override {
    KESH_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, pool_.Acquire(ctx));
    Result<Rows> r = query(*c, ctx, sql, args);
    pool_.Release(std::move(c), false);
    return r;
  }
  // A statement outside a transaction writes too: it takes its turn as a
  // transaction does, or it would wait on SQLite's lock, polling, while
  // queued transactions pass it one after another.
  Result<int64_t> Exec(const Context& ctx, const Sql& sql, Args args) override {
    KESH_TRY(SameFile());
    KESH_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, writeTurn(ctx, opts_.wait));
    Result<int64_t> r = exec(*c, ctx, sql, args);
    Release(std::move(c));
    return r;
  }
  Result<std::unique_ptr<Tx>> Begin(const Context& ctx) override { return BeginWithin(ctx, opts_.wait); }
  Result<std::unique_ptr<Tx>> BeginWithin(const Context& ctx, Duration wait) override {
    KESH_TRY(SameFile());
    KESH_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, writeTurn(ctx, std::min(wait, opts_.wait)));
    Result<store::Tx> tx = c->BeginImmediate();
    if (!tx) {
      Release(std::move(c));
      return Fail(tx.error());
    }
    return std::unique_ptr<Tx>(new SqliteTx(this, std::move(c), std::move(*tx)));
  }
  Status Ping(const Context& ctx) override {
    KESH_TRY(SameFile());
    KESH_TRY(Query(ctx, "SELECT 1"));
    return Ok();
  }
  Status Close() override {
    turns_.Close();
    pool_.Close();
    writer_.reset();
    return Ok();
  }
  // A write's end: the writer's connection back in its place, the turn to
  // the next.
  void Release(std::unique_ptr<Conn> c) {
    writer_ = std::move(c);
    turns_.Leave();
  }

 private:
  // The write turn, and with it the writer's own connection: a writer never
  // queues for a connection behind readers while it holds the turn, which
  // would keep every other writer waiting on those readers too.
  Result<std::unique_ptr<Conn>> writeTurn(const Context& ctx, Duration wait) {
    KESH_TRY(turns_.Enter(ctx, wait));
    if (!writer_) {
      Result<std::unique_ptr<Conn>> c = Connect(false);
      if (!c) {
        turns_.Leave();
        return Fail(c.error());
      }
      writer_ = std::move(*c);
    }
    return std::move(writer_);
  }

  const std::string path_;
  const SqliteOptions opts_;
  // The file opened, set by Start.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::atomic<bool> told_{false};
  internal::ConnPool<Conn> pool_;
  Gate turns_;
  // The writer's connection; only the turn's holder takes or gives it back.
  std::unique_ptr<Conn> writer_;
};

Status SqliteTx::Commit() {
  KESH_TRY(live());
  Status st = tx_.Commit();
  if (!st) {
    (void)tx_.Rollback();
    end();
    return Fail(withState(st.error()));
  }
  end();
  return Ok();
}

Status SqliteTx::Rollback() {
  if (!conn_) return Ok();
  Status st = tx_.Rollback();
  end();
  return st;
}

void SqliteTx::end() {
  if (conn_) db_->Release(std::move(conn_));
}

// The file and its log files are the owner's alone.
Status makePrivate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Code::kIoError, fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  ::close(fd);
  return Ok();
}

void narrow(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
    (void)::chmod(path.c_str(), 0600);
}

}  // namespace sqlite_driver

Result<std::unique_ptr<Db>> OpenSqlite(const std::string& path, SqliteOptions options) {
  KESH_TRY(sqlite_driver::makePrivate(path));
  auto db = std::make_unique<sqlite_driver::SqliteDb>(path, options);
  KESH_TRY(db->Start());
  sqlite_driver::narrow(path + "-wal");
  sqlite_driver::narrow(path + "-shm");
  return std::unique_ptr<Db>(std::move(db));
}

}  // namespace kesh::sqldb
