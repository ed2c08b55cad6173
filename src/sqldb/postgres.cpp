#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/os/deferred_relocs.h"
#include "base/strings.h"
#include "sqldb/db.h"
#include "sqldb/pool.h"

namespace kesh::sqldb {
// Named, not anonymous: the two drivers share a unity batch.
namespace postgres_driver {

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// A statement's text is prepared under a name the first time a connection
// runs it; this many names at most (the rest run unnamed).
constexpr size_t kMaxPrepared = 512;
// Cancels sent on threads of their own at once, at most: each may wait as
// long as a stalled server does.
constexpr int kMaxCancels = 16;
std::atomic<int> cancels_in_flight{0};

struct Conn {
  Conn() : wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Conn() {
    pg.reset();
    if (wake >= 0) ::close(wake);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  std::unique_ptr<PGconn, ConnDeleter> pg;
  // Written when the caller's context ends, so that a wait wakes at once.
  int wake;
  // Set once a call gave up on the connection mid-statement.
  bool dead = false;
  // Each prepared statement's name by its text as the caller gave it (its
  // placeholders not rewritten yet), found without a copy of the text.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared;
};

std::string trimmed(const char* s) { return std::string(TrimSpace(s ? s : "")); }

// A failure of the server's to be there or to answer.
Error noAnswer(std::string text) { return Error(Code::kUnavailable, std::move(text)).WithSentinel(kErrNoAnswer); }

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
  Code code = PQstatus(c) == CONNECTION_BAD ? Code::kUnavailable : Code::kUnknown;
  // 57014: the server's statement_timeout (or a cancel) ended it.
  if (state && std::string_view(state) == "57014") code = Code::kDeadlineExceeded;
  Error err(code, std::move(text));
  // A lost connection, or a statement the server ended at its timeout.
  if (code != Code::kUnknown) err.WithSentinel(kErrNoAnswer);
  if (state) {
    auto d = std::make_shared<DbError>();
    d->sqlstate = state;
    err.WithDetail(std::move(d));
  }
  return err;
}

// Wakes a connection's waits when ctx ends, for the life of one call.
class Waker {
 public:
  Waker(const Conn& c, const Context& ctx) : fd_(c.wake) {
    if (fd_ >= 0 && !internal::NeverDone(ctx)) {
      const int fd = fd_;
      std::atomic<bool>* woke = &woke_;
      sub_ = ctx.Done().OnClose([fd, woke] {
        const uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
        woke->store(true, std::memory_order_release);
      });
    }
  }
  ~Waker() {
    // Cancel waits for a wake running now, so woke_ is final after it.
    sub_.Cancel();
    // Only a wake that was written is read back: a read of every call's
    // would be a system call each statement for nothing.
    uint64_t n;
    if (woke_.load(std::memory_order_acquire)) (void)!::read(fd_, &n, sizeof n);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

 private:
  int fd_;
  std::atomic<bool> woke_{false};
  Signal::Subscription sub_;
};

// The statement in flight is given up: the server is asked to cancel it on
// a thread of its own (the ask waits for the server, which may be stalled)
// and the connection is dropped once given back.
void abandon(Conn& conn) {
  conn.dead = true;
  if (cancels_in_flight.fetch_add(1) >= kMaxCancels) {
    cancels_in_flight.fetch_sub(1);
    return;
  }
  PGcancel* cn = PQgetCancel(conn.pg.get());
  if (!cn) {
    cancels_in_flight.fetch_sub(1);
    return;
  }
  std::thread([cn] {
    char buf[256];
    (void)PQcancel(cn, buf, sizeof buf);
    PQfreeCancel(cn);
    cancels_in_flight.fetch_sub(1);
  }).detach();
}

// Waits until the socket is ready as asked, the caller's context ends, or
// until passes. False when it is time to stop waiting.
bool waitSocket(const Conn& conn, short events, std::chrono::steady_clock::time_point until) {
  const auto left = until - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return false;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
  pollfd fds[2] = {{PQsocket(conn.pg.get()), events, 0}, {conn.wake, POLLIN, 0}};
  const int n = ::poll(fds, conn.wake >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(ms, 60'000)));
  return n != 0 || std::chrono::steady_clock::now() < until;
}

// When a wait ends: at the caller's deadline, or at a bound of our own.
struct Bound {
  std::chrono::steady_clock::time_point at;
  bool deadline = false;
};

Bound boundOf(const Context& ctx, Duration limit) {
  const auto cap = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  const auto at = internal::Until(ctx, cap);
  return Bound{at, at < cap};
}

// One wait of an answer's loop: on until the socket is ready (for writing
// too while a send is pending). A context that ended, or a server silent
// past until, abandons the connection and fails the call.
Status awaitSocket(Conn& conn, const Context& ctx, const Bound& until, bool pending) {
  if (ctx.IsDone()) {
    abandon(conn);
    KESH_TRY(ctx.Err());
  }
  if (!waitSocket(conn, static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), until.at) && !ctx.IsDone()) {
    abandon(conn);
    // The context's own timer may fire a moment after its deadline.
    if (until.deadline) return Fail(Error(kErrDeadlineExceeded));
    return Fail(noAnswer("sql: the PostgreSQL server did not answer in time"));
  }
  return Ok();
}

// The answers to what was sent, the first kept: sends what is still
// queued, then reads until the connection is no longer busy. A context
// that ends first, or a server silent past until, abandons the connection.
Result<PgResult> await(Conn& conn, const Context& ctx, const Bound& until) {
  PGconn* c = conn.pg.get();
  PgResult first;
  // Just after a send the answer is not on the socket yet: the first pass
  // looks only at what libpq holds, and waits, instead of a read that
  // finds nothing.
  bool sent_now = true;
  for (;;) {
    const int pending = PQflush(c);
    if (pending < 0) return Fail(resultError(nullptr, c));
    if (pending == 0) {
      if (!std::exchange(sent_now, false) && !PQconsumeInput(c)) return Fail(resultError(nullptr, c));
      if (!PQisBusy(c)) {
        PGresult* r = PQgetResult(c);
        if (!r) break;
        if (!first) {
          first.reset(r);
        } else {
          PQclear(r);
        }
        continue;
      }
    }
    KESH_TRY(awaitSocket(conn, ctx, until, pending != 0));
  }
  if (!first) return Fail(resultError(nullptr, c));
  const ExecStatusType st = PQresultStatus(first.get());
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    Error err = resultError(first.get(), c);
    // A plan prepared before the schema changed under it: start afresh.
    if (const DbError* d = As<DbError>(err); d && d->sqlstate == "0A000") conn.dead = true;
    return Fail(std::move(err));
  }
  return first;
}

bool preparable(std::string_view text) {
  for (std::string_view verb : {"SELECT ", "INSERT ", "UPDATE ", "DELETE ", "WITH "})
    if (text.starts_with(verb)) return true;
  return false;
}

// A statement's arguments as libpq takes them: text, or null. libpq reads
// a text up to its NUL, so a text that has one after it is used where it
// lies; the others are copied.
struct Params {
  explicit Params(Args args) : values(args.size()), params(args.size(), nullptr), lengths(args.size(), 0) {
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i].is_null()) continue;
      if (!args[i].is_int() && args[i].text_terminated()) {
        params[i] = args[i].text().data();
        lengths[i] = static_cast<int>(args[i].text().size());
        continue;
      }
      values[i] = args[i].is_int() ? std::to_string(args[i].int_value()) : std::string(args[i].text());
      params[i] = values[i].c_str();
      lengths[i] = static_cast<int>(values[i].size());
    }
  }
  int size() const { return static_cast<int>(params.size()); }
  std::vector<std::string> values;
  std::vector<const char*> params;
  std::vector<int> lengths;
};

// One statement on one connection, with its arguments as text.
Result<PgResult> run(Conn& conn, const Context& ctx, Duration silence, const Sql& sql, Args args) {
  KESH_TRY(ctx.Err());
  KESH_TRY(CheckArgs(args));
  if (conn.dead) return Fail(noAnswer("sql: the connection was given up"));
  PGconn* c = conn.pg.get();
  const Params p(args);
  const std::vector<const char*>& params = p.params;
  const std::vector<int>& lengths = p.lengths;
  const int n = p.size();
  const Waker waker(conn, ctx);
  const Bound until = boundOf(ctx, silence);
  const std::string* name = nullptr;
  // The text is rewritten for the server only when it is sent as text.
  std::string text;
  if (auto it = conn.prepared.find(sql.text()); it != conn.prepared.end()) {
    name = &it->second;
  } else {
    text = Rebind(Dialect::kPostgres, sql.text());
    if (conn.prepared.size() < kMaxPrepared && preparable(text)) {
      std::string fresh = fmt::format("k{}", conn.prepared.size() + 1);
      if (!PQsendPrepare(c, fresh.c_str(), text.c_str(), n, nullptr)) return Fail(resultError(nullptr, c));
      KESH_TRY(await(conn, ctx, until));
      name = &conn.prepared.emplace(std::string(sql.text()), std::move(fresh)).first->second;
    }
  }
  const int sent = name ? PQsendQueryPrepared(c, name->c_str(), n, params.data(), lengths.data(), nullptr, 0)
                        : PQsendQueryParams(c, text.c_str(), n, nullptr, params.data(), lengths.data(), nullptr, 0);
  if (!sent) return Fail(resultError(nullptr, c));
  return await(conn, ctx, until);
}

// What a statement sent in a pipeline is framed by: a BEGIN before it, a
// COMMIT after it.
struct Frame {
  bool begin = false, commit = false;
};

// The answers to a pipeline ended by a sync, in the order sent: reads
// until the sync's own answer. A context that ends first, or a server
// silent past until, abandons the connection.
Status awaitPiped(Conn& conn, const Context& ctx, const Bound& until, std::vector<PgResult>& out) {
  PGconn* c = conn.pg.get();
  bool sent_now = true;  // as in await
  for (;;) {
    const int pending = PQflush(c);
    if (pending < 0) return Fail(resultError(nullptr, c));
    if (pending == 0) {
      if (!std::exchange(sent_now, false) && !PQconsumeInput(c)) return Fail(resultError(nullptr, c));
      bool synced = false;
      int ends = 0;
      while (!PQisBusy(c)) {
        PGresult* r = PQgetResult(c);
        if (!r) {
          // The end of one statement's answers; two in a row would mean the
          // pipeline ended without its sync.
          if (++ends > 1) return Fail(noAnswer("sql: the PostgreSQL server's answers ended early"));
          continue;
        }
        ends = 0;
        if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
          PQclear(r);
          synced = true;
          break;
        }
        out.emplace_back(r);
      }
      if (synced) return Ok();
    }
    KESH_TRY(awaitSocket(conn, ctx, until, pending != 0));
  }
}

// One statement framed as asked, all sent at once in pipeline mode and
// answered in one round trip: the statement's answer, or the first
// failure among them. Its arguments stay bound parameters.
Result<PgResult> runFramed(Conn& conn, const Context& ctx, Duration silence, const Sql& sql, Args args, Frame frame) {
  if (!frame.begin && !frame.commit) return run(conn, ctx, silence, sql, args);
  KESH_TRY(ctx.Err());
  KESH_TRY(CheckArgs(args));
  if (conn.dead) return Fail(noAnswer("sql: the connection was given up"));
  PGconn* c = conn.pg.get();
  const Params p(args);
  const Waker waker(conn, ctx);
  const Bound until = boundOf(ctx, silence);
  if (!PQenterPipelineMode(c)) return Fail(resultError(nullptr, c));
  // A connection that does not leave pipeline mode cleanly is dropped.
  const auto sendPlain = [c](const char* verb) {
    return PQsendQueryParams(c, verb, 0, nullptr, nullptr, nullptr, nullptr, 0);
  };
  bool sent = true;
  size_t at = 0;  // the statement's answer among the pipeline's
  if (frame.begin) {
    sent = sendPlain("BEGIN");
    ++at;
  }
  std::string fresh, text;  // text: as in run
  const std::string* name = nullptr;
  if (auto it = conn.prepared.find(sql.text()); it != conn.prepared.end()) {
    name = &it->second;
  } else {
    text = Rebind(Dialect::kPostgres, sql.text());
    if (conn.prepared.size() < kMaxPrepared && preparable(text)) {
      fresh = fmt::format("k{}", conn.prepared.size() + 1);
      sent = sent && PQsendPrepare(c, fresh.c_str(), text.c_str(), p.size(), nullptr);
      name = &fresh;
      ++at;
    }
  }
  sent = sent && (name ? PQsendQueryPrepared(c, name->c_str(), p.size(), p.params.data(), p.lengths.data(), nullptr, 0)
                       : PQsendQueryParams(c, text.c_str(), p.size(), nullptr, p.params.data(), p.lengths.data(),
                                           nullptr, 0));
  if (frame.commit) sent = sent && sendPlain("COMMIT");
  sent = sent && PQpipelineSync(c);
  if (!sent) {
    conn.dead = true;
    return Fail(resultError(nullptr, c));
  }
  std::vector<PgResult> answers;
  if (Status st = awaitPiped(conn, ctx, until, answers); !st) {
    conn.dead = true;
    return Fail(st.error());
  }
  if (!PQexitPipelineMode(c)) conn.dead = true;
  if (!fresh.empty() && answers.size() > at - 1 && PQresultStatus(answers[at - 1].get()) == PGRES_COMMAND_OK)
    conn.prepared.emplace(std::string(sql.text()), std::move(fresh));
  for (PgResult& r : answers) {
    const ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK || st == PGRES_PIPELINE_ABORTED) continue;
    Error err = resultError(r.get(), c);
    if (const DbError* d = As<DbError>(err); d && d->sqlstate == "0A000") conn.dead = true;
    return Fail(std::move(err));
  }
  if (answers.size() <= at || PQresultStatus(answers[at].get()) == PGRES_PIPELINE_ABORTED)
    return Fail(resultError(nullptr, c));
  return std::move(answers[at]);
}

Result<Rows> query(Conn& c, const Context& ctx, Duration silence, const Sql& sql, Args args, Frame frame = {}) {
  KESH_ASSIGN_OR_RETURN(PgResult r, runFramed(c, ctx, silence, sql, args, frame));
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

Result<int64_t> exec(Conn& c, const Context& ctx, Duration silence, const Sql& sql, Args args, Frame frame = {}) {
  KESH_ASSIGN_OR_RETURN(PgResult r, runFramed(c, ctx, silence, sql, args, frame));
  const char* n = PQcmdTuples(r.get());
  return (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
}

bool broken(const Conn& c) {
  return c.dead || PQstatus(c.pg.get()) != CONNECTION_OK || PQtransactionStatus(c.pg.get()) != PQTRANS_IDLE;
}

class PostgresDb;

class PostgresTx final : public Tx {
 public:
  // ctx is the beginning call's: the ending statements are bounded by it too.
  PostgresTx(PostgresDb* db, std::unique_ptr<Conn> conn, Context ctx)
      : db_(db), conn_(std::move(conn)), ctx_(std::move(ctx)) {}
  ~PostgresTx() override { (void)Rollback(); }
  Dialect dialect() const override { return Dialect::kPostgres; }
  using Querier::Exec;
  using Tx::ExecAndCommit;
  using Querier::Query;
  Result<Rows> Query(const Context& ctx, const Sql& sql, Args args) override;
  Result<int64_t> Exec(const Context& ctx, const Sql& sql, Args args) override;
  Status Commit() override;
  Status Rollback() override;
  Result<int64_t> ExecAndCommit(const Context& ctx, const Sql& sql, Args args) override;

 private:
  Status live() const {
    if (!conn_) return Fail(Code::kFailedPrecondition, "sql: the transaction has already ended");
    return Ok();
  }
  // The frame of the next statement: the BEGIN goes with the first.
  Frame next(bool commit) const { return Frame{.begin = !begun_, .commit = commit}; }
  // After a statement: whether the server has a transaction open now (one
  // refused before anything was sent left none).
  void sent() {
    begun_ = begun_ || conn_->dead || PQtransactionStatus(conn_->pg.get()) != PQTRANS_IDLE;
  }
  Status finish(const Sql& sql);
  PostgresDb* db_;
  std::unique_ptr<Conn> conn_;
  const Context ctx_;
  // Whether the BEGIN has been sent.
  bool begun_ = false;
};

class PostgresDb final : public Db {
 public:
  PostgresDb(std::string dsn, PostgresOptions opts)
      : dsn_(std::move(dsn)),
        opts_(opts),
        silence_(opts.statement_timeout > Duration::zero() ? opts.statement_timeout + 5 * kSecond : 10 * kMinute),
        pool_(opts.max_connections, opts.wait, [this](const Context& ctx) { return Connect(ctx); }) {}
  ~PostgresDb() override { (void)Close(); }

  // A new connection, made without blocking so that the caller's context
  // and the connect timeout both bound it.
  Result<std::unique_ptr<Conn>> Connect(const Context& ctx) {
    const std::string timeout = std::to_string(
        std::max<int64_t>(2, std::chrono::duration_cast<std::chrono::seconds>(opts_.connect_timeout).count()));
    std::string options;
    if (opts_.statement_timeout > Duration::zero())
      options = fmt::format("-c statement_timeout={}",
                            std::chrono::duration_cast<std::chrono::milliseconds>(opts_.statement_timeout).count());
    if (opts_.random_page_cost > 0)
      options += fmt::format("{}-c random_page_cost={}", options.empty() ? "" : " ", opts_.random_page_cost);
    // Ours first: the text's own settings, expanded from dbname, win.
    std::vector<const char*> keys = {"connect_timeout"}, values = {timeout.c_str()};
    if (!options.empty()) {
      keys.push_back("options");
      values.push_back(options.c_str());
    }
    keys.push_back("dbname");
    values.push_back(dsn_.c_str());
    keys.push_back(nullptr);
    values.push_back(nullptr);
    auto c = std::make_unique<Conn>();
    // libpq's tables may be left unrelocated by the hook's start.
    ApplyDeferredRelocations();
    c->pg.reset(PQconnectStartParams(keys.data(), values.data(), 1));
    if (!c->pg) return Fail(Code::kUnavailable, "out of memory for a PostgreSQL connection");
    if (PQstatus(c->pg.get()) == CONNECTION_BAD)
      return Fail(noAnswer(trimmed(PQerrorMessage(c->pg.get()))));
    const Waker waker(*c, ctx);
    const Bound until = boundOf(ctx, opts_.connect_timeout);
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
      if (st == PGRES_POLLING_OK) break;
      if (st == PGRES_POLLING_FAILED) return Fail(noAnswer(trimmed(PQerrorMessage(c->pg.get()))));
      KESH_TRY(ctx.Err());
      if (!waitSocket(*c, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, until.at)) {
        KESH_TRY(ctx.Err());
        if (until.deadline) return Fail(Error(kErrDeadlineExceeded));
        return Fail(noAnswer(fmt::format("sql: no connection to the PostgreSQL server within {}",
                                         FormatDuration(opts_.connect_timeout))));
      }
      st = PQconnectPoll(c->pg.get());
    }
    if (PQsetnonblocking(c->pg.get(), 1) != 0) return Fail(noAnswer(trimmed(PQerrorMessage(c->pg.get()))));
    return c;
  }

  Dialect dialect() const override { return Dialect::kPostgres; }
  using Querier::Exec;
  using Querier::Query;
  Result<Rows> Query(const Context& ctx, const Sql& sql, Args args) override {
    KESH_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, pool_.Acquire(ctx));
    Result<Rows> r = query(*c, ctx, silence_, sql, args);
    Release(std::move(c));
    return r;
  }
  Result<int64_t> Exec(const Context& ctx, const Sql& sql, Args args) override {
    KESH_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, pool_.Acquire(ctx));
    Result<int64_t> r = exec(*c, ctx, silence_, sql, args);
    Release(std::move(c));
    return r;
  }
  Result<std::unique_ptr<Tx>> Begin(const Context& ctx) override { return BeginWithin(ctx, opts_.wait); }
  Result<std::unique_ptr<Tx>> BeginWithin(const Context& ctx, Duration wait) override {
    // The BEGIN is sent with the first statement, in one round trip.
    KESH_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, pool_.Acquire(ctx, wait));
    return std::unique_ptr<Tx>(new PostgresTx(this, std::move(c), ctx));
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
  Duration silence() const { return silence_; }

 private:
  const std::string dsn_;
  const PostgresOptions opts_;
  // The longest a statement waits for the server's answer when its caller
  // gave no deadline: past the server's own statement timeout, silence
  // means the server is not answering.
  const Duration silence_;
  internal::ConnPool<Conn> pool_;
};

Result<Rows> PostgresTx::Query(const Context& ctx, const Sql& sql, Args args) {
  KESH_TRY(live());
  Result<Rows> r = query(*conn_, ctx, db_->silence(), sql, args, next(false));
  sent();
  return r;
}

Result<int64_t> PostgresTx::Exec(const Context& ctx, const Sql& sql, Args args) {
  KESH_TRY(live());
  Result<int64_t> n = exec(*conn_, ctx, db_->silence(), sql, args, next(false));
  sent();
  return n;
}

Result<int64_t> PostgresTx::ExecAndCommit(const Context& ctx, const Sql& sql, Args args) {
  KESH_TRY(live());
  Result<int64_t> n = exec(*conn_, ctx, db_->silence(), sql, args, next(true));
  sent();
  // A failed statement leaves the transaction aborted on the server (the
  // COMMIT was skipped): it is rolled back before the connection goes back.
  if (!n && !conn_->dead && PQtransactionStatus(conn_->pg.get()) != PQTRANS_IDLE) {
    (void)finish("ROLLBACK");
    return n;
  }
  db_->Release(std::move(conn_));
  return n;
}

Status PostgresTx::finish(const Sql& sql) {
  KESH_TRY(live());
  // Nothing was sent: there is no transaction on the server to end.
  if (!begun_) {
    db_->Release(std::move(conn_));
    return Ok();
  }
  // A call that ended takes its transaction with it: the dropped connection
  // rolls it back on the server.
  Result<int64_t> done = exec(*conn_, ctx_, db_->silence(), sql, {});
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
