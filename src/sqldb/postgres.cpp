#include <libpq-fe.h>
#include <poll.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "sqldb/db.h"
#include "sqldb/pool.h"

namespace kesh::sqldb {
// Named, not anonymous: the two drivers share a unity batch.
namespace postgres_driver {

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct Conn {
  std::unique_ptr<PGconn, ConnDeleter> pg;
};
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

std::string trimmed(const char* s) { return std::string(TrimSpace(s ? s : "")); }

Error resultError(const PGresult* r, PGconn* c) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* severity = r ? PQresultErrorField(r, PG_DIAG_SEVERITY) : nullptr;
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string text;
  if (primary) {
    text = fmt::format("{}: {}", severity ? severity : "ERROR", primary);
    if (state) text += fmt::format(" (SQLSTATE {})", state);
  } else {
    text = trimmed(PQerrorMessage(c));
    if (text.empty()) text = "the server closed the connection";
  }
  Error err(PQstatus(c) == CONNECTION_BAD ? Code::kUnavailable : Code::kUnknown, std::move(text));
  if (state) {
    auto d = std::make_shared<DbError>();
    d->sqlstate = state;
    err.WithDetail(std::move(d));
  }
  return err;
}

// One statement on one connection, with its arguments as text. Waits for the
// answer while watching the context: a context that ends first cancels the
// statement on the server.
Result<PgResult> run(PGconn* c, const Context& ctx, const Sql& sql, Args args) {
  KESH_TRY(ctx.Err());
  const std::string text = Rebind(Dialect::kPostgres, sql.text());
  std::vector<std::string> values(args.size());
  std::vector<const char*> params(args.size(), nullptr);
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].is_null()) continue;
    values[i] = args[i].is_int() ? std::to_string(args[i].int_value()) : std::string(args[i].text());
    params[i] = values[i].c_str();
  }
  if (!PQsendQueryParams(c, text.c_str(), static_cast<int>(args.size()), nullptr, params.data(), nullptr,
                         nullptr, 0))
    return Fail(resultError(nullptr, c));
  bool cancelled = false;
  for (;;) {
    if (!PQconsumeInput(c)) return Fail(resultError(nullptr, c));
    if (!PQisBusy(c)) break;
    if (!cancelled && ctx.IsDone()) {
      cancelled = true;
      if (PGcancel* cn = PQgetCancel(c)) {
        char buf[256];
        (void)PQcancel(cn, buf, sizeof buf);
        PQfreeCancel(cn);
      }
    }
    pollfd pfd{PQsocket(c), POLLIN, 0};
    // The short wait also looks at the context again.
    (void)::poll(&pfd, 1, 20);
  }
  PgResult first;
  while (PGresult* r = PQgetResult(c)) {
    if (!first) {
      first.reset(r);
    } else {
      PQclear(r);
    }
  }
  if (cancelled) KESH_TRY(ctx.Err());
  if (!first) return Fail(resultError(nullptr, c));
  const ExecStatusType st = PQresultStatus(first.get());
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) return Fail(resultError(first.get(), c));
  return first;
}

Result<Rows> query(PGconn* c, const Context& ctx, const Sql& sql, Args args) {
  KESH_ASSIGN_OR_RETURN(PgResult r, run(c, ctx, sql, args));
  Rows out;
  const int cols = PQnfields(r.get());
  const int rows = PQntuples(r.get());
  out.rows.reserve(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    std::vector<std::optional<std::string>> row;
    row.reserve(static_cast<size_t>(cols));
    for (int j = 0; j < cols; ++j) {
      if (PQgetisnull(r.get(), i, j)) {
        row.emplace_back();
      } else {
        row.emplace_back(std::string(PQgetvalue(r.get(), i, j), static_cast<size_t>(PQgetlength(r.get(), i, j))));
      }
    }
    out.rows.emplace_back(std::move(row));
  }
  return out;
}

Result<int64_t> exec(PGconn* c, const Context& ctx, const Sql& sql, Args args) {
  KESH_ASSIGN_OR_RETURN(PgResult r, run(c, ctx, sql, args));
  const char* n = PQcmdTuples(r.get());
  return (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
}

bool broken(const Conn& c) {
  return PQstatus(c.pg.get()) != CONNECTION_OK || PQtransactionStatus(c.pg.get()) != PQTRANS_IDLE;
}

class PostgresDb;

class PostgresTx final : public Tx {
 public:
  PostgresTx(PostgresDb* db, std::unique_ptr<Conn> conn) : db_(db), conn_(std::move(conn)) {}
  ~PostgresTx() override { (void)Rollback(); }
  Dialect dialect() const override { return Dialect::kPostgres; }
  using Querier::Exec;
  using Querier::Query;
  Result<Rows> Query(const Context& ctx, const Sql& sql, Args args) override {
    KESH_TRY(live());
    return query(conn_->pg.get(), ctx, sql, args);
  }
  Result<int64_t> Exec(const Context& ctx, const Sql& sql, Args args) override {
    KESH_TRY(live());
    return exec(conn_->pg.get(), ctx, sql, args);
  }
  Status Commit() override;
  Status Rollback() override;

 private:
  Status live() const {
    if (!conn_) return Fail(Code::kFailedPrecondition, "sql: the transaction has already ended");
    return Ok();
  }
  Status finish(const Sql& sql);
  PostgresDb* db_;
  std::unique_ptr<Conn> conn_;
};

class PostgresDb final : public Db {
 public:
  PostgresDb(std::string dsn, PostgresOptions opts)
      : dsn_(std::move(dsn)), pool_(opts.max_connections, [this] { return Connect(); }) {}
  ~PostgresDb() override { (void)Close(); }

  Result<std::unique_ptr<Conn>> Connect() {
    auto c = std::make_unique<Conn>();
    c->pg.reset(PQconnectdb(dsn_.c_str()));
    if (!c->pg) return Fail(Code::kUnavailable, "out of memory for a PostgreSQL connection");
    if (PQstatus(c->pg.get()) != CONNECTION_OK)
      return Fail(Code::kUnavailable, trimmed(PQerrorMessage(c->pg.get())));
    return c;
  }

  Dialect dialect() const override { return Dialect::kPostgres; }
  using Querier::Exec;
  using Querier::Query;
  Result<Rows> Query(const Context& ctx, const Sql& sql, Args args) override {
    KESH_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, pool_.Acquire(ctx));
    Result<Rows> r = query(c->pg.get(), ctx, sql, args);
    Release(std::move(c));
    return r;
  }
  Result<int64_t> Exec(const Context& ctx, const Sql& sql, Args args) override {
    KESH_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, pool_.Acquire(ctx));
    Result<int64_t> r = exec(c->pg.get(), ctx, sql, args);
    Release(std::move(c));
    return r;
  }
  Result<std::unique_ptr<Tx>> Begin(const Context& ctx) override {
    KESH_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, pool_.Acquire(ctx));
    Result<int64_t> begun = exec(c->pg.get(), ctx, "BEGIN", {});
    if (!begun) {
      Release(std::move(c));
      return Fail(begun.error());
    }
    return std::unique_ptr<Tx>(new PostgresTx(this, std::move(c)));
  }
  Status Ping(const Context& ctx) override {
    KESH_TRY(Query(ctx, "SELECT 1"));
    return Ok();
  }
  Status Close() override {
    pool_.Close();
    return Ok();
  }
  void Release(std::unique_ptr<Conn> c) {
    const bool bad = broken(*c);
    pool_.Release(std::move(c), bad);
  }

 private:
  const std::string dsn_;
  internal::ConnPool<Conn> pool_;
};

Status PostgresTx::finish(const Sql& sql) {
  KESH_TRY(live());
  Result<int64_t> done = exec(conn_->pg.get(), Context::Background(), sql, {});
  db_->Release(std::move(conn_));
  if (!done) return Fail(done.error());
  return Ok();
}

Status PostgresTx::Commit() { return finish("COMMIT"); }

Status PostgresTx::Rollback() {
  if (!conn_) return Ok();
  return finish("ROLLBACK");
}

}  // namespace postgres_driver

Result<std::unique_ptr<Db>> OpenPostgres(const std::string& dsn, PostgresOptions options) {
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(dsn.c_str(), &err);
  if (!parsed) {
    std::string why = postgres_driver::trimmed(err);
    PQfreemem(err);
    return Fail(Code::kInvalidArgument, why.empty() ? "the connection string does not parse" : why);
  }
  PQconninfoFree(parsed);
  return std::unique_ptr<Db>(new postgres_driver::PostgresDb(dsn, options));
}

}  // namespace kesh::sqldb
