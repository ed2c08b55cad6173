/*
 * Gives callers pooled connections to the work database, runs its writes as journaled
 * transactions, and judges whether sessions and agents may still act. Reads take a connection per
 * call, or join the snapshot that beginOneRead keeps open for the current thread. Writes go
 * through withTxOn on a separate connection, where the events the body adds are summed up by
 * journalChange and committed together with the journal entry. The session checks rest on optional
 * callbacks in the options, and each one picks its own answer for a callback that is unset. Once
 * Close has run, requests for a connection fail with a precondition error.
 */
#include "work/core/core.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/log.h"
#include "base/strings.h"
#include "journal/in_context.h"
#include "journal/receipts.h"
#include "store/db.h"
#include "store/rows.h"
#include "store/open.h"
#include "store/pool.h"
#include "work/core/internal.h"

namespace kesh::work {

// Zero, negative or unset values count as "not given", so a caller can't ask for zero worker
// slots. PileUp is replaced only when it equals an empty rule as a whole; a partly filled one is
// kept as it stands.
Options WithDefaults(Options o) {
  if (!o.Now) o.Now = [] { return kesh::Now(); };
  if (o.Lease <= Duration::zero()) o.Lease = kDefaultLease;
  if (o.WorkerSlots <= 0) o.WorkerSlots = kDefaultWorkerSlots;
  if (!o.Sponsor) o.Sponsor = machineAccount;
  if (o.PileUp == PileUpRule{}) o.PileUp = DefaultPileUp;
  return o;
}

std::pair<std::string, std::string> machineAccount() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no limit to suggest, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc;
  // ERANGE means the entry did not fit, so the buffer doubles until it reaches 1 MiB: from 16384
  // that is at most six doublings.
  while ((rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  // getpwuid_r returns 0 with a null result when the user has no entry, so the return code alone
  // does not prove a name was found.
  if (rc != 0 || !found || !found->pw_name || found->pw_name[0] == '\0')
    return {"unknown", "the machine's account could not be read"};
  return {found->pw_name, "the machine's account — no git identity was resolved"};
}

namespace internal {

store::StoreSpec WorkStoreSpec() {
  store::StoreSpec spec{.component = "work", .version = kSchemaVersion};
  // Readers only follow the file: they leave its journal mode as it is.
  spec.read_only.store_settings = false;
  spec.says_read_only = true;
  return spec;
}

}  // namespace internal

Core::Core(std::string path, std::unique_ptr<store::Pool> pool, const Options& opts, bool read_only)
    : db_(std::move(pool)), path_(std::move(path)), opts_(opts), readOnly_(read_only) {}

Core::~Core() { (void)Close(); }

// Safe to repeat: the pool is dropped even when closing it fails, so the destructor's call after
// an explicit Close does nothing.
Status Core::Close() {
  if (!db_) return Ok();
  // Prepared statements live in the connections' caches and go with them.
  declaredStmt_ = false;
  Status st = db_->Close();
  db_.reset();
  return st;
}

namespace {

// This thread's innermost OneRead, of whichever core.
thread_local const Core::OneRead* tl_one_read = nullptr;

}  // namespace

// Reads of different cores can nest on one thread, so the whole chain is searched: with a read of
// A outside a read of B, a lookup for A steps past B's entry.
store::Db* Core::oneReadConn() const {
  for (const OneRead* r = tl_one_read; r != nullptr; r = r->outer_)
    if (r->core_ == this) return r->lease_.get();
  return nullptr;
}

Result<store::Pool::Lease> Core::conn() {
  if (!db_) return ::kesh::Fail(Code::kFailedPrecondition, "work: the store is closed");
  // Inside a OneRead the caller shares its connection, and so sees the same snapshot as the rest
  // of that read.
  if (store::Db* held = oneReadConn()) return store::Pool::Lease::Borrowing(*held);
  return db_->Acquire();
}

// A nested call borrows the outer read's connection and starts no transaction of its own. The
// handle must be destroyed on the thread that began it, since the chain it joins is thread-local.
Result<std::unique_ptr<Core::OneRead>> Core::beginOneRead() {
  std::unique_ptr<OneRead> r(new OneRead());
  r->core_ = this;
  if (store::Db* held = oneReadConn()) {
    r->lease_ = store::Pool::Lease::Borrowing(*held);
  } else {
    if (!db_) return ::kesh::Fail(Code::kFailedPrecondition, "work: the store is closed");
    auto lease = db_->Acquire();
    if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), "work: beginning a read"));
    if (auto done = (*lease)->Exec("BEGIN"); !done)
      return ::kesh::Fail(Wrap(std::move(done).error(), "work: beginning a read"));
    // Writing is refused for the read's length: a write on this connection
    // would join the read and be rolled back with it. The hold refuses it
    // without PRAGMA query_only, whose every change expires the
    // connection's prepared statements, so each read would prepare all of
    // its queries again.
    (*lease)->HoldRead(true);
    r->lease_ = std::move(*lease);
    // Set only once BEGIN has succeeded; on the earlier error returns the destructor finds it
    // unset and leaves the connection alone.
    r->owned_ = true;
  }
  r->outer_ = tl_one_read;
  tl_one_read = r.get();
  return r;
}

Core::OneRead::~OneRead() {
  // Reads end in the order they began on a thread.
  if (tl_one_read == this) tl_one_read = outer_;
  // A borrowed connection is its outer read's to end.
  if (!owned_) return;
  store::Db& db = *lease_;
  db.HoldRead(false);
  // SQLite may already have ended the transaction after an error, and a ROLLBACK outside one
  // fails. The lease is a member, released after this body, so the connection is out of its
  // transaction by then.
  if (db.InTransaction()) (void)db.Exec("ROLLBACK");
}

void Core::warnf(std::string_view line) const {
  if (opts_.Logf) {
    opts_.Logf(line);
    return;
  }
  kesh::Log(line);
}

// Runs body and its journal entry in one transaction, so both are kept or neither is. Pending
// journal entries found in the context are written in the same transaction, and are marked
// committed only after the commit succeeds.
Status Core::withTxOn(const Context& ctx, std::string_view kind, std::string_view entity,
                        const TxBody& body) {
  auto begin_failed = [](Error e) { return ::kesh::Fail(Wrap(std::move(e), "work: beginning a transaction")); };
  if (auto err = ctx.Err(); !err) return begin_failed(std::move(err).error());
  // Never a OneRead's connection: that one is inside its read.
  if (!db_) return begin_failed(Error(Code::kFailedPrecondition, "work: the store is closed"));
  auto lease = db_->Acquire();
  if (!lease) return begin_failed(std::move(lease).error());
  store::Db& db = **lease;
  // An immediate transaction takes the write lock at the start, so no other writer can add events
  // between the reading of the newest id and the commit.
  auto tx = readOnly_ ? db.BeginRead() : db.BeginImmediate();
  if (!tx) return begin_failed(std::move(tx).error());

  const Time at = now();
  journal::Pending* pending = journal::PendingOf(ctx);
  journal::Exec ex = journal::Exec::Prepared(db);
  auto step = [&]() -> Result<journal::Change> {
    // Marks where this write begins: if the newest event is 41 and the body adds 42 and 43,
    // journalChange looks at ids above 41.
    auto last = db.QueryInt64("SELECT COALESCE(MAX(id),0) FROM events");
    if (!last) return ::kesh::Fail(Wrap(std::move(last).error(), "work: reading the newest event"));
    KESH_TRY(body(db));
    return journalChange(ctx, db, kind, entity, *last);
  };
  auto wrote = journal::InTx(ex, at, kind, step);
  if (!wrote) return ::kesh::Fail(std::move(wrote).error());  // the Tx rolls back
  if (*wrote && pending) {
    if (auto st = journal::WritePending(db, pending, now()); !st) {
      pending->Discard();
      return ::kesh::Fail(std::move(st).error());
    }
  }
  if (auto st = tx->Commit(); !st) {
    (void)tx->Rollback();
    if (pending) pending->Discard();
    return ::kesh::Fail(Wrap(std::move(st).error(), "work: committing"));
  }
  if (*wrote && pending) pending->Committed("work");
  return Ok();
}

// Describes the write by the events it left behind, not by what the caller said. A single touched
// task replaces the caller's entity, while several are listed in the detail and the entity stays.
Result<journal::Change> Core::journalChange(const Context&, store::Db& tx, std::string_view kind,
                                              std::string_view entity, int64_t lastEvent) {
  journal::Change ch;
  ch.kind = std::string(kind);
  ch.entity = std::string(entity);
  std::vector<std::pair<std::string, int64_t>> tasks;
  {
    auto fail = [](Error e) { return ::kesh::Fail(Wrap(std::move(e), "work: reading this write's events")); };
    // One row per task, ordered by its latest new event: events 42 for a, 43 for b and 44 for a
    // give b at 43, then a at 44.
    auto st = tx.Prepare(
        "SELECT task_id, MAX(id) AS newest FROM events WHERE id > ? GROUP BY task_id ORDER BY newest");
    if (!st) return fail(std::move(st).error());
    st->Bind(1, lastEvent);
    if (Status read = store::EachRow(
            *st, [&](const store::Stmt& row) { tasks.emplace_back(row.Text(0), row.Int64(1)); });
        !read)
      return fail(std::move(read).error());
  }
  constexpr size_t kNamed = 20;
  if (tasks.size() == 1) {
    ch.entity = tasks[0].first;
    ch.rev = tasks[0].second;
  } else if (tasks.size() > 1) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < tasks.size() && i < kNamed; ++i) ids.push_back(tasks[i].first);
    ch.detail["tasks"] = std::move(ids);
    // The full count is added only when the list was cut: 25 tasks give the first 20 names and a
    // count of 25.
    if (tasks.size() > kNamed) ch.detail["tasks_count"] = static_cast<int64_t>(tasks.size());
  } else if (!entity.empty()) {
    // No new events: the revision is the newest event the entity already had, or 0 if it has none.
    auto rev = tx.QueryInt64("SELECT COALESCE(MAX(id),0) FROM events WHERE task_id = ?", entity);
    if (!rev) return ::kesh::Fail(Wrap(std::move(rev).error(), fmt::format("work: reading {}'s newest event", entity)));
    ch.rev = *rev;
  }
  return ch;
}

Status Core::Housekeep(const Context& ctx, Time now) {
  // A failure here is returned and skips the pruning, whose own failures are dropped.
  if (hooks_.settleDrafts) KESH_TRY(hooks_.settleDrafts(ctx, now));
  auto lease = conn();
  if (!lease) return Ok();  // the ageing's outcome is not reported
  (void)journal::Prune(**lease, now, "work.pruned");
  return Ok();
}

// An empty result means no end is known, which is not proof that the session is running.
std::optional<SessionEnd> Core::sessionEnd(std::string_view session) const {
  if (!opts_.SessionEnded || TrimSpace(session).empty()) return std::nullopt;
  return opts_.SessionEnded(session);
}

std::string Core::endedSentence(std::string_view session) const {
  auto end = sessionEnd(session);
  if (!end) return {};
  std::string s = fmt::format("{} ended at {}", session, FormatRFC3339(end->At));
  if (!TrimSpace(end->Proof).empty()) s += fmt::format(" ({})", end->Proof);
  return s;
}

// Refuses only on a known end; a session nobody has a record of passes.
Status Core::refuseIfEnded(std::string_view session, std::string_view task,
                             std::string_view action) const {
  const std::string ended = endedSentence(session);
  if (ended.empty()) return Ok();
  return ::kesh::Fail(MakeRefusal(
      fmt::format("{} and cannot {} — run `kesh identify` to see which session you are now.", ended,
                  action),
      std::string(task)));
}

askerLiveness Core::liveness(std::string_view session) const {
  if (!opts_.SessionLive) {
    return {false, "this store cannot see sessions, so it can affirm none is live and holds work for none"};
  }
  // Liveness is asked first, so a recorded end explains a session that is not live but does not
  // overrule one that is.
  if (opts_.SessionLive(session)) return {true, ""};
  if (std::string ended = endedSentence(session); !ended.empty()) return {false, ended};
  return {false, fmt::format("{} is not a session Kesh can see running now", session)};
}

// Returns 1 for a session judged over, 2 for one never seen, and 0 when there is no ground to call
// it either. With no SessionLive callback the answer is 0, whereas liveness reports not live.
int Core::sessionVerdict(std::string_view session) const {
  if (!opts_.SessionLive) return 0;
  if (opts_.SessionQuiet) {
    // A known quiet time settles the matter before the other callbacks are asked: 59 minutes gives
    // 0, 60 minutes gives 1.
    if (std::optional<Duration> q = opts_.SessionQuiet(session)) return *q >= kHour ? 1 : 0;
  }
  if (opts_.SessionSeen && !opts_.SessionSeen(session)) return 2;
  return opts_.SessionLive(session) ? 0 : 1;
}

bool Core::roundSessionEnded(std::string_view session, Time started, Time now) const {
  const int v = sessionVerdict(session);
  if (v == 1) return true;
  // A session never seen may just not have shown up yet, so its round counts as ended only an hour
  // after it started, and not at all while the start time is zero.
  return v == 2 && !IsZero(started) && now - started >= kHour;
}

// No Declared callback means any agent is accepted; a callback that returns an empty roster means
// every agent is refused.
Status Core::checkDeclared(std::string_view agent) const {
  if (!opts_.Declared) return Ok();
  const std::vector<std::string> roster = opts_.Declared();
  for (const std::string& name : roster) {
    if (EqualFold(name, agent)) return Ok();
  }
  return ::kesh::Fail(notDeclared(agent, "here", "this machine", roster));
}

}  // namespace kesh::work
