#include "registry/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <utility>
#include <vector>

#include "base/os/env.h"
#include "base/files.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/stages.h"
#include "base/thread.h"
#include "journal/receipts.h"
#include "leftovers/leftovers.h"
#include "registry/ids.h"
#include "registry/schema.h"
#include "registry/state_picture.h"
#include "registry/txindex_picture.h"
#include "store/db.h"
#include "store/files.h"
#include "store/open.h"
#include "store/rows.h"
#include "store/stamp.h"
#include "store/wal_gather.h"

namespace kesh::registry {
namespace {

void WriteStderr(std::string_view line) { (void)WriteAll(STDERR_FILENO, line); }

bool VerifyFromEnv() {
  auto v = Getenv(kVerifyEnv);
  return v && !v->empty() && *v != "0";
}

bool StoreLexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// ---- construction ----

Error Registry::UnreadableError(const std::string& path, const Error& err) {
  return WrapAll(err.code(),
                 fmt::format("registry {} is unreadable ({}); refusing to overwrite it with an "
                             "empty state",
                             path, err.text()),
                 {err});
}

Registry::Registry(std::string dir, bool read_only, RegistryOptions opts)
    : dir_(std::move(dir)),
      legacy_path_(dir_ + "/" + std::string(kLegacyFile)),
      db_path_(dir_ + "/" + std::string(kDBFile)),
      read_only_(read_only),
      verify_(opts.verify ? *opts.verify : VerifyFromEnv()),
      clock_(opts.clock ? opts.clock : &SystemClock()),
      notice_(opts.notice ? std::move(opts.notice) : WriteStderr) {}

Registry::~Registry() {
  std::lock_guard lock(mu_);
  model_.KeepPictureLocked();
  CloseDBLocked();
  JoinCopyWritersLocked();
}

std::unique_ptr<Registry> Registry::New(std::string state_dir, RegistryOptions opts) {
  return std::unique_ptr<Registry>(new Registry(std::move(state_dir), false, std::move(opts)));
}

std::unique_ptr<Registry> Registry::NewReader(std::string state_dir, RegistryOptions opts) {
  return std::unique_ptr<Registry>(new Registry(std::move(state_dir), true, std::move(opts)));
}

std::shared_ptr<const State> Registry::SnapshotOf(std::string state_dir) {
  auto r = New(std::move(state_dir));
  auto st = r->Model().Snapshot();
  (void)r->Close();
  return st;
}

std::shared_ptr<const State> Registry::ReadSnapshotOf(std::string state_dir) {
  auto r = NewReader(std::move(state_dir));
  auto st = r->Model().Snapshot();
  (void)r->Close();
  return st;
}

Result<std::shared_ptr<const State>> Registry::ReadSnapshotOfChecked(std::string state_dir) {
  auto r = NewReader(std::move(state_dir));
  CheckedSnapshot st = r->Model().SnapshotChecked();
  (void)r->Close();
  if (!st.status && !Is(st.status.error(), kErrNoStore)) return Fail(std::move(st.status).error());
  return std::move(st.state);
}

void Registry::SetScopeOf(ScopeResolver scope_of) {
  std::lock_guard lock(mu_);
  scope_of_ = std::move(scope_of);
}

void Registry::SetStatementTrace(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(mu_);
  trace_ = std::move(fn);
  if (db_) db_->SetTrace(trace_);
}

int64_t Registry::RowsWritten() {
  std::lock_guard lock(mu_);
  return written_;
}

std::string Registry::MachineIDLocked() const { return MachineID(dir_, read_only_); }

void Registry::Notice(std::string_view line) const { notice_(line); }

// ---- opening ----

Status Registry::OpenLocked() {
  if (db_) return Ok();
  StageTimer t("  registry open (in the first use)");
  // The state folder holds the owner's sessions and settings: only the owner
  // may list it.
  if (!read_only_) KESH_TRY(MkdirAll(dir_, 0700));

  auto existed = store::Probe(db_path_, O_RDWR);
  if (!existed) return Fail(UnreadableError(db_path_, existed.error()));
  if (!*existed) {
    if (auto legacy = store::Probe(legacy_path_, O_RDONLY); !legacy)
      return Fail(UnreadableError(legacy_path_, legacy.error()));
  }
  if (read_only_ && !*existed)
    return Fail(WrapAll(Code::kNotFound, fmt::format("{} ({})", kErrNoStore.text, db_path_),
                        {Error(kErrNoStore)}));

  StageTimer db_time("    registry store open");
  auto db = OpenDBLocked();
  db_time.Stop();
  if (!db) {
    Error e = std::move(db).error();
    if (Is(e, kErrSchemaFromTheFuture) || !*existed) return Fail(std::move(e));
    if (read_only_)
      return Fail(WrapAll(e.code(),
                          fmt::format("registry {} could not be opened ({}); a read-only handle "
                                      "leaves it as it is",
                                      db_path_, e.text()),
                          {e}));
    if (!store::NotADatabase(db_path_))
      return Fail(WrapAll(e.code(),
                          fmt::format("registry {} could not be opened ({}); it looks like a "
                                      "database, so it is being kept as it is",
                                      db_path_, e.text()),
                          {e}));
    if (!store::QuarantineAllowed())
      return Fail(WrapAll(e.code(),
                          fmt::format("registry {} is not a readable registry ({}); it is left "
                                      "as it is, since only the Kesh daemon moves a store aside",
                                      db_path_, e.text()),
                          {e}));
    MoveAsideLocked(e);
    db = OpenDBLocked();
    if (!db) return Fail(std::move(db).error());
  }
  StageTimer prep_time("    registry statements");
  auto stmts = PrepareStatements(**db, read_only_);
  prep_time.Stop();
  if (!stmts) {
    (void)(*db)->Close();
    return Fail(std::move(stmts).error());
  }
  db_ = std::move(*db);
  ++db_opens_;
  stmts_ = std::move(*stmts);
  model_.retired_.reset();
  if (trace_) db_->SetTrace(trace_);

  if (read_only_) return Ok();
  auto imported = MetaHasLocked("imported");
  if (!imported) {
    CloseDBLocked();
    return Fail(std::move(imported).error());
  }
  if (!*imported) {
    model_.fp_.clear();
    model_.fp_whole_ = false;
    model_.fp_own_.clear();
    model_.fp_ours_.clear();
    model_.agent_of_.clear();
    auto adopted = AdoptPreMarkStoreLocked();
    Status filled = adopted ? Ok() : Status(Fail(std::move(adopted).error()));
    if (filled && !*adopted) filled = ImportLocked();
    if (!filled) {
      CloseDBLocked();
      model_.DiscardWorkLocked();
      return filled;
    }
  }
  if (FinishRenameLocked())
    leftovers::Sweep(dir_, "registry", clock_->Now(), [this](std::string_view l) { Notice(l); });
  return Ok();
}

Result<std::unique_ptr<store::Db>> Registry::OpenDBLocked() {
  store::StoreSpec spec = StoreSpec();
  spec.prepare = [this](store::Db& db) -> Status {
    KESH_TRY(PrepareSchema(db, db_path_, *clock_));
    // A first scan's index write fills the log past the mark; its copy into
    // the file need not hold up the verb that waits on the scan.
    (void)db.CheckpointBeside();
    return Ok();
  };
  // A hook event's commit reaches the log in one write instead of two a
  // frame; the bytes and the sync are the same.
  store::GatheredOpens gathered;
  return store::OpenStore(db_path_, read_only_, spec);
}

void Registry::MoveAsideLocked(const Error& why) {
  Notice(fmt::format(
      "kesh: {} is not a readable registry ({}); moving it aside to {}.corrupt and starting a "
      "new one\n",
      db_path_, why.text(), db_path_));
  if (StoreLexists(legacy_path_ + ".premigration"))
    Notice(fmt::format("kesh: {}{} is still here — it is this registry as it stood at the "
                       "migration, and restoring from it is a rename\n",
                       legacy_path_, ".premigration"));
  if (StoreLexists(legacy_path_))
    Notice(fmt::format("kesh: {} is beside it and the new registry starts from it\n", legacy_path_));
  auto moved = store::MoveAside(db_path_, clock_->Now());
  if (moved) Notice(fmt::format("kesh: the old file is at {}\n", *moved));
}

void Registry::CloseDBLocked() {
  stmts_.reset();
  if (db_) (void)db_->Close();
  db_.reset();
}

Result<std::optional<std::string>> Registry::MetaGetLocked(const std::string& key) {
  return store::FirstValue<std::string>(
      *db_, {"SELECT value FROM meta WHERE key = ?", fmt::format("registry: reading meta {}", key)},
      key);
}

Result<bool> Registry::MetaHasLocked(const std::string& key) {
  KESH_ASSIGN_OR_RETURN(auto v, MetaGetLocked(key));
  return v.has_value();
}

Status Registry::Close() {
  std::lock_guard lock(mu_);
  ScopeExit written([this] { JoinCopyWritersLocked(); });
  if (!db_) return Ok();
  model_.KeepPictureLocked();
  StageTimer closing("    registry store close");
  stmts_.reset();
  Status st = db_->Close();
  db_.reset();
  closing.Stop();
  StageTimer dropping("    registry drop");
  // The working copy is taken apart with the handle or at the next open,
  // not here: a one-shot verb closes and then leaves its memory to the
  // process's exit.
  model_.retired_ = std::move(model_.work_);
  model_.DiscardWorkLocked();
  return st;
}

// ---- the connection ----

Result<int64_t> Registry::DataVersionLocked() {
  store::Stmt& st = stmts_->data_version;
  st.Reset();
  int64_t v = 0;  // no row reads as 0
  KESH_TRY(store::FirstRow(
      st, [&](const store::Stmt& row) { v = row.Int64(0); }, "registry: reading data_version"));
  st.Reset();
  return v;
}

void Registry::WriteCopyLocked(std::string_view what, const std::function<void()>& write) {
  Result<std::thread> t = StartThread(what, write);
  if (t) {
    copy_writers_.push_back(std::move(*t));
  } else {
    write();
  }
}

bool Registry::CheckpointSoon() {
  std::lock_guard lock(mu_);
  return db_ && db_->CheckpointSoon();
}

bool Registry::CheckpointEachCommit() {
  std::lock_guard lock(mu_);
  return db_ && db_->CheckpointEachCommit();
}

std::optional<Error> Registry::Unreadable() {
  std::lock_guard lock(mu_);
  return unreadable_;
}

Status Registry::WithStore(const std::function<Status(store::Db& db)>& fn) {
  std::lock_guard lock(mu_);
  KESH_TRY(OpenLocked());
  return fn(*db_);
}

// ---- writing ----

Status Registry::WriteTx(std::string_view what, const TxBody& body) {
  if (read_only_) return Fail(kErrReadOnly);
  std::lock_guard lock(mu_);
  model_.DropHoldLocked();
  KESH_TRY(OpenLocked());
  return WriteTxLocked(what, false, body, nullptr);
}

Status Registry::WriteTxLocked(std::string_view what, bool counted, const TxBody& body,
                               const TxCheck& check) {
  auto tx = db_->BeginImmediate();
  if (!tx) return Fail(Wrap(std::move(tx).error(), fmt::format("registry: beginning {}", what)));
  journal::Exec ex = counted ? journal::Exec::Counted(*db_, [this]() -> Result<int64_t> { return written_; })
                             : journal::Exec::Prepared(*db_);
  journal::Change change;
  KESH_ASSIGN_OR_RETURN(bool wrote, journal::InTx(ex, clock_->Now(), "registry.update",
                                                  [&] { return body(*db_); }, &change));
  journal::Pending* receipt = wrote ? change.receipt : nullptr;
  if (receipt) {
    if (auto st = journal::WritePending(*db_, receipt, clock_->Now()); !st) {
      receipt->Discard();
      return st;
    }
  }
  if (check) check(*db_);
  StageTimer committing("    registry commits");
  if (auto st = tx->Commit(); !st) {
    if (receipt) receipt->Discard();
    return Fail(Wrap(std::move(st).error(), fmt::format("registry: committing {}", what)));
  }
  if (receipt) receipt->Committed("registry");
  return Ok();
}

}  // namespace kesh::registry
