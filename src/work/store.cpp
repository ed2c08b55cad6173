#include "work/store.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/files.h"
#include "base/stages.h"
#include "journal/in_context.h"
#include "journal/receipts.h"
#include "store/db.h"
#include "store/open.h"
#include "store/pool.h"
#include "store/schema.h"
#include "work/issue_body.h"
#include "work/internal.h"
#include "work/schema_sql.h"

namespace kesh::work {
namespace {

constexpr std::chrono::milliseconds kReadOnlyBusy{1000};

Options WithDefaults(Options o) {
  if (!o.Now) o.Now = [] { return kesh::Now(); };
  if (o.Lease <= Duration::zero()) o.Lease = kDefaultLease;
  if (o.WorkerSlots <= 0) o.WorkerSlots = kDefaultWorkerSlots;
  if (!o.Sponsor) o.Sponsor = machineAccount;
  if (o.PileUp == PileUpRule{}) o.PileUp = DefaultPileUp;
  return o;
}

}  // namespace

std::pair<std::string, std::string> machineAccount() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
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

std::unique_ptr<SQLite> SQLiteAccess::Make(std::string path, std::unique_ptr<store::Pool> pool,
                                           const Options& opts, bool read_only, const Seams& seams) {
  return std::unique_ptr<SQLite>(new SQLite(std::move(path), std::move(pool), opts, read_only, seams));
}

Result<std::unique_ptr<SQLite>> OpenWith(const std::string& path, Options opts, const Seams& seams) {
  opts = WithDefaults(std::move(opts));
  store::StoreSpec spec = WorkStoreSpec();
  spec.prepare_pool = [&](store::Pool& pool) -> Status {
    // A brand-new file's journal, schema and additive tables commit without
    // a sync each, all on the connection the pool hands back each time here;
    // the first commit after them, or the checkpoint at close, syncs the
    // whole log at once (see QuickCreation).
    std::optional<store::QuickCreation> creation;
    {
      auto lease = pool.Acquire();
      if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), fmt::format("work: opening {}", path)));
      creation.emplace(**lease);
      if (auto st = journal::BackupBeforeFirst(**lease, path); !st)
        return ::kesh::Fail(Wrap(std::move(st).error(), "work"));
    }
    StageTimer migrating("    work migrate");
    KESH_TRY(migrate(pool, path, opts.Now));
    migrating.Stop();
    auto lease = pool.Acquire();
    if (!lease) return ::kesh::Fail(std::move(lease).error());
    StageTimer adding("    work additive");
    KESH_TRY(ensureAdditive(**lease, seams));
    adding.Stop();
    if (auto st = creation->Settle(); !st)
      return ::kesh::Fail(Wrap(std::move(st).error(), fmt::format("work: syncing {} again", path)));
    // Prepared once here and kept in the connection's statement cache;
    // every other pooled connection prepares it at its first use.
    if (auto st = (*lease)->Prepare(internal::kDeclaredRead); !st)
      return ::kesh::Fail(Wrap(std::move(st).error(), "work: preparing the declared-capacity read"));
    return Ok();
  };
  StageTimer opening("    work pool open");
  auto pool = store::OpenPooledStore(path, false, spec, kPoolSize);
  opening.Stop();
  if (!pool) return ::kesh::Fail(std::move(pool).error());
  std::unique_ptr<SQLite> s = SQLiteAccess::Make(path, std::move(*pool), opts, false, seams);
  SQLiteAccess::SetDeclaredPrepared(*s);
  const Context bg = Context::Background();
  StageTimer sweeping("    work sweep");
  if (auto swept = s->sweep(bg, s->now(), false); !swept) {
    (void)s->Close();
    return ::kesh::Fail(std::move(swept).error());
  }
  sweeping.Stop();
  StageTimer planning("    work plan sweep");
  if (seams.planSweep) {
    if (auto settled = seams.planSweep(*s, bg, s->now()); !settled)
      s->warnf(fmt::format("kesh: the plan sweep at open could not run: {}\n", settled.error().text()));
  }
  return s;
}

}  // namespace internal

SQLite::SQLite(std::string path, std::unique_ptr<store::Pool> pool, const Options& opts,
               bool read_only, const internal::Seams& seams)
    : db_(std::move(pool)),
      path_(std::move(path)),
      now_(opts.Now),
      lease_(opts.Lease),
      sponsor_(opts.Sponsor),
      declared_(opts.Declared),
      capped_(opts.ObservedCapped),
      logf_(opts.Logf),
      ended_(opts.SessionEnded),
      live_(opts.SessionLive),
      quiet_(opts.SessionQuiet),
      seen_(opts.SessionSeen),
      ruleFor_(opts.RuleFor),
      pileUp_(opts.PileUp),
      startedSince_(opts.SessionStartedSince),
      judge_(opts.Judge),
      verdicts_(opts.SessionVerdicts),
      helperVerdicts_(opts.HelperVerdicts),
      workerSlots_(opts.WorkerSlots),
      readOnly_(read_only),
      seams_(std::make_unique<internal::Seams>(seams)) {}

SQLite::~SQLite() { (void)Close(); }

Result<std::unique_ptr<SQLite>> SQLite::Open(const std::string& path, Options opts) {
  internal::Seams seams;
  seams.issueMarkerRepository = issueMarkerRepository;
  seams.settleDrafts = [](SQLite& s, const Context& ctx, Time now) { return s.settleDrafts(ctx, now); };
  // The launches that started while no store was open end before Open
  // returns; a failure is only warned about.
  seams.planSweep = [](SQLite& s, const Context& ctx, Time now) -> Result<std::vector<std::string>> {
    SweptLaunches swept = s.PlanSweep(ctx, now);
    if (swept.Err) return ::kesh::Fail(std::move(*swept.Err));
    return std::move(swept.Ended);
  };
  // The owner's "add it to T-n" on a draft's question folds the draft
  // through the app's or the terminal's door, in the answer's transaction.
  seams.foldDraft = [](SQLite& s, const Context& ctx, store::Db& tx, std::string_view into, const Task& draft,
                       std::string_view via, std::string_view words) -> Status {
    foldReq r;
    r.door = std::string(via);
    r.words = std::string(words);
    r.req.Into = std::string(into);
    r.req.Tasks = {draft.ID};
    r.req.Via = r.door;
    r.req.Instruction = r.words;
    KESH_ASSIGN_OR_RETURN(Folded done, s.foldInTx(ctx, tx, into, r.req.Tasks, r));
    (void)done;
    return Ok();
  };
  return internal::OpenWith(path, std::move(opts), seams);
}

Result<std::unique_ptr<SQLite>> SQLite::OpenReadOnly(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ::kesh::Fail(MakeRefusal("there is no work database at " + path));
    return ::kesh::Fail(Wrap(PathError("stat", path, errno), fmt::format("work: opening {} read-only", path)));
  }
  store::StoreSpec spec = internal::WorkStoreSpec();
  spec.read_only.busy_timeout = kReadOnlyBusy;
  // An older file opens as it is (a file without versions at zero); only a
  // newer one is refused.
  spec.check = [](store::Db& db, const std::string& at) -> Status {
    auto v = db.QueryInt64("SELECT COALESCE(MAX(version), 0) FROM schema_version");
    if (!v) {
      if (store::IsMissingTable(v.error())) return Ok();
      return ::kesh::Fail(Wrap(std::move(v).error(), fmt::format("work: reading {}'s schema version", at)));
    }
    if (*v > internal::kSchemaVersion) return ::kesh::Fail(internal::NewerFileRefusal(*v));
    return Ok();
  };
  auto pool = store::OpenPooledStore(path, true, spec, kPoolSize);
  if (!pool) return ::kesh::Fail(std::move(pool).error());
  return internal::SQLiteAccess::Make(path, std::move(*pool), WithDefaults(Options{}), true,
                                      internal::Seams{});
}

Status SQLite::Close() {
  if (!db_) return Ok();
  // Prepared statements live in the connections' caches and go with them.
  declaredStmt_ = false;
  Status st = db_->Close();
  db_.reset();
  return st;
}

Result<store::Pool::Lease> SQLite::conn() {
  if (!db_) return ::kesh::Fail(Code::kFailedPrecondition, "work: the store is closed");
  return db_->Acquire();
}

void SQLite::warnf(std::string_view line) const {
  if (logf_) {
    logf_(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Status SQLite::withTxOn(const Context& ctx, std::string_view kind, std::string_view entity,
                        const TxBody& body) {
  auto begin_failed = [](Error e) { return ::kesh::Fail(Wrap(std::move(e), "work: beginning a transaction")); };
  if (auto err = ctx.Err(); !err) return begin_failed(std::move(err).error());
  auto lease = conn();
  if (!lease) return begin_failed(std::move(lease).error());
  store::Db& db = **lease;
  auto tx = readOnly_ ? db.BeginRead() : db.BeginImmediate();
  if (!tx) return begin_failed(std::move(tx).error());

  const Time at = now();
  journal::Pending* pending = journal::PendingOf(ctx);
  journal::Exec ex = journal::Exec::Prepared(db);
  auto step = [&]() -> Result<journal::Change> {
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

Result<journal::Change> SQLite::journalChange(const Context&, store::Db& tx, std::string_view kind,
                                              std::string_view entity, int64_t lastEvent) {
  journal::Change ch;
  ch.kind = std::string(kind);
  ch.entity = std::string(entity);
  std::vector<std::pair<std::string, int64_t>> tasks;
  {
    auto fail = [](Error e) { return ::kesh::Fail(Wrap(std::move(e), "work: reading this write's events")); };
    auto st = tx.Prepare(
        "SELECT task_id, MAX(id) AS newest FROM events WHERE id > ? GROUP BY task_id ORDER BY newest");
    if (!st) return fail(std::move(st).error());
    st->Bind(1, lastEvent);
    for (;;) {
      auto row = st->Step();
      if (!row) return fail(std::move(row).error());
      if (!*row) break;
      tasks.emplace_back(st->Text(0), st->Int64(1));
    }
  }
  constexpr size_t kNamed = 20;
  if (tasks.size() == 1) {
    ch.entity = tasks[0].first;
    ch.rev = tasks[0].second;
  } else if (tasks.size() > 1) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < tasks.size() && i < kNamed; ++i) ids.push_back(tasks[i].first);
    ch.detail["tasks"] = std::move(ids);
    if (tasks.size() > kNamed) ch.detail["tasks_count"] = static_cast<int64_t>(tasks.size());
  } else if (!entity.empty()) {
    auto rev = tx.QueryInt64("SELECT COALESCE(MAX(id),0) FROM events WHERE task_id = ?", entity);
    if (!rev) return ::kesh::Fail(Wrap(std::move(rev).error(), fmt::format("work: reading {}'s newest event", entity)));
    ch.rev = *rev;
  }
  return ch;
}

Result<std::vector<std::string>> SQLite::sweep(const Context& ctx, Time now, bool judging) {
  std::vector<std::string> ended;
  if (judging && judge_ && seams_->judgeHolds) {
    KESH_ASSIGN_OR_RETURN(ended, seams_->judgeHolds(*this, ctx, now));
  } else if (judging && judge_) {
    JudgeResult r = judgePass(ctx, now, Duration::zero());
    if (r.Err) return ::kesh::Fail(std::move(*r.Err));
    ended = std::move(r.Ended);
  }
  KESH_TRY(Housekeep(ctx, now));
  return ended;
}

Status SQLite::Housekeep(const Context& ctx, Time now) {
  if (seams_->settleDrafts) KESH_TRY(seams_->settleDrafts(*this, ctx, now));
  auto lease = conn();
  if (!lease) return Ok();  // the ageing's outcome is not reported
  (void)journal::Prune(**lease, now, "work.pruned");
  return Ok();
}

}  // namespace kesh::work
