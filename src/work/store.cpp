#include "work/store.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "base/files.h"
#include "base/stages.h"
#include "journal/journal.h"
#include "store/db.h"
#include "store/open.h"
#include "store/pool.h"
#include "store/schema.h"
#include "work/internal.h"
#include "work/mirror/issue_body.h"
#include "work/plans/plan_arm.h"

namespace kesh::work {
namespace {

constexpr std::chrono::milliseconds kReadOnlyBusy{1000};

}  // namespace

namespace internal {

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
    KESH_TRY(ensureAdditive(**lease, seams.issueMarkerRepository));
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
  if (auto swept = SQLiteAccess::TasksOf(*s).sweep(bg, s->core().now(), false); !swept) {
    (void)s->core().Close();
    return ::kesh::Fail(std::move(swept).error());
  }
  sweeping.Stop();
  StageTimer planning("    work plan sweep");
  if (seams.planSweep) {
    if (auto settled = seams.planSweep(*s, bg, s->core().now()); !settled)
      s->core().warnf(fmt::format("kesh: the plan sweep at open could not run: {}\n", settled.error().text()));
  }
  return s;
}

}  // namespace internal

// The rooms are built bottom up, each over the core and the rooms below it;
// the hooks then hand the steps a room cannot reach up to the room above.
SQLite::SQLite(std::string path, std::unique_ptr<store::Pool> pool, const Options& opts, bool read_only,
               const internal::Seams& seams)
    : core_(std::make_unique<Core>(std::move(path), std::move(pool), opts, read_only)),
      mirror_(std::make_unique<Mirror>(*core_)),
      plans_(std::make_unique<Plans>(*core_)),
      explorations_(std::make_unique<Explorations>(*core_)),
      asks_(std::make_unique<Asks>(*core_)),
      tasks_(std::make_unique<Tasks>(*core_, *asks_)),
      board_(std::make_unique<Board>(*core_, *plans_, *asks_, *tasks_)),
      seams_(std::make_unique<internal::Seams>(seams)) {
  Hooks h;
  h.armSuccessors = [this](store::Db& tx, std::string_view plan, std::string_view key, Time at) {
    return armSuccessors(*core_, tx, plan, key, at);
  };
  if (seams.settleDrafts) {
    h.settleDrafts = [this](const Context& ctx, Time now) { return seams_->settleDrafts(*this, ctx, now); };
  }
  // The owner's "add it to T-n" on a draft's question folds the draft
  // through the app's or the terminal's door, in the answer's transaction.
  h.foldDraft = [this](const Context& ctx, store::Db& tx, std::string_view into, const Task& draft,
                       std::string_view via, std::string_view words) -> Status {
    if (seams_->foldDraft) return seams_->foldDraft(*this, ctx, tx, into, draft, via, words);
    foldReq r;
    r.door = std::string(via);
    r.words = std::string(words);
    r.req.Into = std::string(into);
    r.req.Tasks = {draft.ID};
    r.req.Via = r.door;
    r.req.Instruction = r.words;
    KESH_ASSIGN_OR_RETURN(Folded done, tasks_->foldInTx(ctx, tx, into, r.req.Tasks, r));
    (void)done;
    return Ok();
  };
  if (seams.judgeHolds) {
    h.judgeHolds = [this](const Context& ctx, Time now) { return seams_->judgeHolds(*this, ctx, now); };
  }
  h.queueIssueFold = seams.queueIssueFold;
  core_->SetHooks(std::move(h));
}

StoreCapabilities SQLite::Capabilities() {
  StoreCapabilities c;
  c.mirror = mirror_.get();
  c.slots = tasks_.get();
  c.event_answerer = asks_.get();
  c.rule_firer = asks_.get();
  c.draft_decider = asks_.get();
  c.draft_foreseer = tasks_.get();
  c.related_checker = tasks_.get();
  c.mirel_carrier = asks_.get();
  c.plans = plans_.get();
  c.strips = plans_.get();
  c.plan_task_facter = plans_.get();
  c.explorations = explorations_.get();
  c.plan_existence = plans_.get();
  c.left_removals = plans_.get();
  c.plan_steps = plans_.get();
  c.rule_streaker = asks_.get();
  c.declared_prs = asks_.get();
  c.repository_filler = tasks_.get();
  c.summary_filler = tasks_.get();
  c.task_starts = tasks_.get();
  c.groups = tasks_.get();
  c.sweep = tasks_.get();
  c.ref_ledger = tasks_.get();
  c.pr_inspector = tasks_.get();
  c.merges = tasks_.get();
  c.judge = tasks_.get();
  c.suggestions = tasks_.get();
  c.recent = board_.get();
  c.repository_tasks = board_.get();
  return c;
}

SQLite::~SQLite() { (void)core_->Close(); }

Result<std::unique_ptr<SQLite>> SQLite::Open(const std::string& path, Options opts) {
  internal::Seams seams;
  seams.issueMarkerRepository = issueMarkerRepository;
  seams.settleDrafts = [](SQLite& s, const Context& ctx, Time now) { return internal::SQLiteAccess::AsksOf(s).settleDrafts(ctx, now); };
  // The launches that started while no store was open end before Open
  // returns; a failure is only warned about.
  seams.planSweep = [](SQLite& s, const Context& ctx, Time now) -> Result<std::vector<std::string>> {
    SweptLaunches swept = s.Capabilities().plans->PlanSweep(ctx, now);
    if (swept.Err) return ::kesh::Fail(std::move(*swept.Err));
    return std::move(swept.Ended);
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

}  // namespace kesh::work
