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
  KeepPictureLocked();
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
  auto st = r->Snapshot();
  (void)r->Close();
  return st;
}

std::shared_ptr<const State> Registry::ReadSnapshotOf(std::string state_dir) {
  auto r = NewReader(std::move(state_dir));
  auto st = r->Snapshot();
  (void)r->Close();
  return st;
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
  retired_.reset();
  if (trace_) db_->SetTrace(trace_);

  if (read_only_) return Ok();
  auto imported = MetaHasLocked("imported");
  if (!imported) {
    CloseDBLocked();
    return Fail(std::move(imported).error());
  }
  if (!*imported) {
    fp_.clear();
    fp_whole_ = false;
    fp_own_.clear();
    fp_ours_.clear();
    agent_of_.clear();
    auto adopted = AdoptPreMarkStoreLocked();
    Status filled = adopted ? Ok() : Status(Fail(std::move(adopted).error()));
    if (filled && !*adopted) filled = ImportLocked();
    if (!filled) {
      CloseDBLocked();
      DiscardWorkLocked();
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
  std::optional<std::string> value;
  KESH_TRY(store::FirstRow(
      *db_, {"SELECT value FROM meta WHERE key = ?", fmt::format("registry: reading meta {}", key)},
      [&](const store::Stmt& st) { value = st.Text(0); }, key));
  return value;
}

Result<bool> Registry::MetaHasLocked(const std::string& key) {
  KESH_ASSIGN_OR_RETURN(auto v, MetaGetLocked(key));
  return v.has_value();
}

Status Registry::Close() {
  std::lock_guard lock(mu_);
  ScopeExit written([this] { JoinCopyWritersLocked(); });
  if (!db_) return Ok();
  KeepPictureLocked();
  StageTimer closing("    registry store close");
  stmts_.reset();
  Status st = db_->Close();
  db_.reset();
  closing.Stop();
  StageTimer dropping("    registry drop");
  // The working copy is taken apart with the handle or at the next open,
  // not here: a one-shot verb closes and then leaves its memory to the
  // process's exit.
  retired_ = std::move(work_);
  DiscardWorkLocked();
  return st;
}

// ---- loading ----

Result<int64_t> Registry::DataVersionLocked() {
  store::Stmt& st = stmts_->data_version;
  st.Reset();
  int64_t v = 0;  // no row reads as 0
  KESH_TRY(store::FirstRow(
      st, [&](const store::Stmt& row) { v = row.Int64(0); }, "registry: reading data_version"));
  st.Reset();
  return v;
}

Result<State> Registry::LoadAllLocked(bool with_waits) {
  State st;
  st.Version = kStateVersion;
  st.dir = dir_;
  KESH_TRY(EachRow(*db_, "meta", "SELECT key, value FROM meta", [&](store::Stmt& q) -> Status {
    std::string_view key = q.TextView(0);
    std::string_view value = q.TextView(1);
    if (key == "machine_id") {
      st.MachineID = std::string(value);
    } else if (key == "state_version") {
      int v = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), v);
      if (r.ec == std::errc() && r.ptr == value.data() + value.size()) st.Version = v;
    }
    return Ok();
  }));
  if (st.MachineID.empty()) st.MachineID = MachineIDLocked();

  AgentRows agents;
  KESH_TRY(ScanAgents(*db_, agents));
  SessionRows sessions;
  KESH_TRY(ScanSessions(*db_, sessions));
  if (with_waits) {
    for (const auto& [id, waits] : waits_) {
      auto it = sessions.find(id);
      if (it != sessions.end()) it->second->waits = waits;
    }
  }
  for (auto& [id, a] : agents) st.Agents.emplace_hint(st.Agents.end(), id, std::move(a));
  for (auto& [id, s] : sessions) st.Sessions.emplace_hint(st.Sessions.end(), id, std::move(s));

  KESH_TRY(EachRow(*db_, "ours", "SELECT native_id, at FROM ours", [&](store::Stmt& q) -> Status {
    std::string native = q.Text(0);
    Time at = q.TimeAt(1);
    st.Ours[native] = true;
    if (!IsZero(at)) st.DateMark(native, at);
    return Ok();
  }));
  return st;
}

void Registry::LoadedLocked(State st, int64_t data_version,
                            std::unordered_map<std::string, RecordPrint>* prints, bool prints_own) {
  work_ = std::make_unique<State>(std::move(st));
  data_version_ = data_version;
  IndexLocked(prints, prints_own);
  published_.reset();
  DropHoldLocked();
  pub_dirty_.clear();
  pub_ours_.clear();
}

Status Registry::EnsureWorkLocked() {
  KESH_ASSIGN_OR_RETURN(int64_t dv, DataVersionLocked());
  if (work_ && dv == data_version_) return Ok();
  auto tx = db_->BeginRead();
  if (!tx) return Fail(Wrap(std::move(tx).error(), "registry: beginning a read"));
  KESH_ASSIGN_OR_RETURN(int64_t version, DataVersionLocked());
  // The stamp and the rows come from one read, so a copy never pairs one
  // writer's stamp with another's rows. A reader leaves the folder as it is,
  // and only a handle's first load uses the copy: a long-lived handle
  // reloading after every other process's commit would rewrite it each time.
  std::optional<statepicture::Stamp> stamp;
  const bool first = !loaded_once_;
  loaded_once_ = true;
  const std::string pic_file = read_only_ || dir_.empty() || !first
                                   ? std::string()
                                   : path::Join(dir_, statepicture::kFileName);
  if (!pic_file.empty()) {
    pic_file_ = pic_file;
    StageTimer looking("    registry picture");
    StageTimer stamping("      registry stamp");
    if (std::string build = PictureBuildLocked(); !build.empty()) {
      if (auto got = statepicture::ReadStamp(*db_, std::move(build)); got) stamp = std::move(*got);
    }
    stamping.Stop();
    if (stamp) {
      StageTimer reading("      registry picture read");
      std::optional<txpicture::CopyBytes> bytes = txpicture::ReadCopy(pic_file);
      reading.Stop();
      StageTimer decoding("      registry picture decode");
      if (bytes) {
        if (std::optional<statepicture::Kept> kept = statepicture::Decode(bytes->view(), *stamp, dir_)) {
          decoding.Stop();
          (void)tx->Rollback();
          pic_stamp_ = *stamp;
          for (const auto& [id, waits] : waits_)
            if (Session* s = kept->state.EditSession(id)) s->waits = waits;
          StageTimer indexing("      registry prints");
          LoadedLocked(std::move(kept->state), version, &kept->prints, kept->prints_own);
          return Ok();
        }
      }
    }
  }
  KESH_ASSIGN_OR_RETURN(State st, LoadAllLocked(true));
  (void)tx->Rollback();
  LoadedLocked(std::move(st), version);
  // The copy is made at the close, of the rows as this handle's own writes
  // leave them: made now, those writes would stale it at once.
  return Ok();
}

void Registry::KeepPictureLocked() {
  if (pic_file_.empty() || !work_ || !db_) return;
  auto tx = db_->BeginRead();
  if (!tx) return;
  // Another connection's commit since the load: the model may not be the rows.
  std::optional<statepicture::Stamp> stamp;
  if (Result<int64_t> dv = DataVersionLocked(); dv && *dv == data_version_) {
    if (std::string build = PictureBuildLocked(); !build.empty())
      if (auto got = statepicture::ReadStamp(*db_, std::move(build)); got) stamp = std::move(*got);
  }
  (void)tx->Rollback();
  if (!stamp || stamp == pic_stamp_) return;
  pic_stamp_ = stamp;
  // The model outlives the writer: the close keeps it until the next open,
  // and waits for the writer first.
  WriteCopyLocked("the registry copy",
                  [file = pic_file_, at = std::move(*stamp), model = work_.get(), prints = fp_] {
                    // A copy that cannot be written is only a slower next start.
                    (void)txpicture::Save(file, statepicture::Encode(at, *model, prints));
                  });
}

void Registry::WriteCopyLocked(std::string_view what, const std::function<void()>& write) {
  Result<std::thread> t = StartThread(what, write);
  if (t) {
    copy_writers_.push_back(std::move(*t));
  } else {
    write();
  }
}

std::string Registry::PictureBuildLocked() const {
  // The file's own identity too: a store moved aside and begun again may
  // come back to the same counts.
  struct stat sb {};
  std::string build = txpicture::BuildMark();
  if (build.empty() || ::stat(db_path_.c_str(), &sb) != 0) return "";
  return fmt::format("{}|{}:{}", build, sb.st_dev, sb.st_ino);
}

void Registry::DiscardWorkLocked() {
  work_.reset();
  published_.reset();
  DropHoldLocked();
  pub_dirty_.clear();
  pub_ours_.clear();
  fp_.clear();
  fp_whole_ = false;
  fp_own_.clear();
  fp_ours_.clear();
  agent_of_.clear();
  meta_.reset();
}

void Registry::IndexLocked(std::unordered_map<std::string, RecordPrint>* prints, bool prints_own) {
  const State& w = *work_;
  meta_ = MetaRow{w.MachineID, w.Version};
  fp_.clear();
  fp_whole_ = true;
  fp_own_.clear();
  agent_of_.clear();
  fp_ours_.clear();
  if (prints != nullptr) {
    fp_ = std::move(*prints);
  } else {
    fp_.reserve(w.Agents.size() + w.Sessions.size());
    for (const auto& [id, a] : w.Agents) fp_[id] = AgentFingerprint(*a);
    for (const auto& [id, s] : w.Sessions) fp_[id] = SessionFingerprint(*s);
    prints_own = true;
  }
  if (prints_own) {
    fp_own_.reserve(w.Agents.size() + w.Sessions.size());
    for (const auto& [id, a] : w.Agents) fp_own_.emplace(id, a);
    for (const auto& [id, s] : w.Sessions) fp_own_.emplace(id, s);
  }
  for (const auto& [id, s] : w.Sessions) {
    if (!s->AgentID.empty()) agent_of_[id] = s->AgentID;
  }
  for (const auto& [native, on] : w.Ours)
    if (on) fp_ours_.insert(native);
}

void Registry::KeepWaitsLocked(const State& st, bool all) {
  auto keep = [&](const std::string& id) {
    const Session* s = st.FindSession(id);
    if (s && !s->waits.empty()) {
      waits_[id] = s->waits;
    } else {
      waits_.erase(id);
    }
  };
  if (all) {
    waits_.clear();
    for (const auto& [id, s] : st.Sessions)
      if (!s->waits.empty()) waits_[id] = s->waits;
    return;
  }
  // A wait opens only with a change to its session, which marks it; a wait
  // that already exists may change unmarked and is looked at by its id.
  std::vector<std::string> held;
  held.reserve(waits_.size());
  for (const auto& [id, w] : waits_) held.push_back(id);
  for (const std::string& id : held) keep(id);
  for (const auto& [id, m] : st.dirty) keep(id);
}

std::shared_ptr<const State> Registry::EmptyStateLocked() {
  return std::make_shared<const State>(State::Fresh(MachineIDLocked(), dir_));
}

CheckedSnapshot Registry::SnapshotLocked() {
  if (auto open = OpenLocked(); !open) {
    Error err = std::move(open).error();
    unreadable_ = err;
    if (!published_) published_ = last_shown_;
    if (!published_ && read_only_ && Is(err, kErrNoStore)) {
      if (auto legacy = LoadJSONLocked(); legacy && *legacy)
        published_ = (*legacy)->state.Clone();
    }
    if (!published_) published_ = EmptyStateLocked();
    last_shown_ = published_;
    return {published_, Fail(std::move(err))};
  }
  unreadable_.reset();
  if (auto st = EnsureWorkLocked(); !st) {
    // The state last handed out stays what readers see: an agent list that
    // empties on one failed read would look like every agent vanished.
    if (!last_shown_) last_shown_ = EmptyStateLocked();
    return {last_shown_, std::move(st)};
  }
  if (published_ && pub_dirty_.empty() && pub_ours_.empty()) return {published_, Ok()};
  StageTimer publishing("    registry publish");
  published_ = Republish(published_, *work_, pub_dirty_, pub_ours_);
  publishing.Stop();
  pub_dirty_.clear();
  pub_ours_.clear();
  last_shown_ = published_;
  return {published_, Ok()};
}

std::shared_ptr<const State> Registry::Snapshot() {
  if (std::shared_ptr<const State> held = Held()) return held;
  std::lock_guard lock(mu_);
  return SnapshotLocked().state;
}

CheckedSnapshot Registry::SnapshotChecked() {
  if (std::shared_ptr<const State> held = Held()) return {std::move(held), Ok()};
  std::lock_guard lock(mu_);
  return SnapshotLocked();
}

void Registry::HoldSnapshot() {
  std::lock_guard lock(mu_);
  DropHoldLocked();
  CheckedSnapshot now = SnapshotLocked();
  if (!now.status) return;
  Result<int64_t> version = DataVersionLocked();
  Result<int64_t> seq = journal::Last(*db_);
  if (!version || !seq) return;
  held_version_.store(*version);
  held_seq_.store(*seq);
  SetHeld(std::move(now.state));
}

bool Registry::CheckpointSoon() {
  std::lock_guard lock(mu_);
  return db_ && db_->CheckpointSoon();
}

bool Registry::CheckpointEachCommit() {
  std::lock_guard lock(mu_);
  return db_ && db_->CheckpointEachCommit();
}

std::shared_ptr<const State> Registry::Held() const {
  std::lock_guard lock(held_mu_);
  return held_;
}

void Registry::SetHeld(std::shared_ptr<const State> state) {
  {
    std::lock_guard lock(held_mu_);
    held_.swap(state);
  }
  // The state given up is released outside the lock.
}

void Registry::DropHoldLocked() {
  SetHeld(nullptr);
  held_version_.store(-1);
  held_seq_.store(-1);
}

void Registry::Invalidate() {
  std::lock_guard lock(mu_);
  DiscardWorkLocked();
}

std::optional<Error> Registry::Unreadable() {
  std::lock_guard lock(mu_);
  return unreadable_;
}

Result<std::string> Registry::ExportJSON() {
  std::lock_guard lock(mu_);
  KESH_TRY(OpenLocked());
  auto tx = db_->BeginRead();
  if (!tx) return Fail(Wrap(std::move(tx).error(), "registry: beginning a read"));
  KESH_ASSIGN_OR_RETURN(State st, LoadAllLocked(false));
  (void)tx->Rollback();
  return json::Encode(st, json::Options::Indented("", "  "));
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
  DropHoldLocked();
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

Status Registry::Update(const Mutation& fn) {
  if (read_only_) return Fail(kErrReadOnly);
  std::lock_guard lock(mu_);
  DropHoldLocked();
  if (auto open = OpenLocked(); !open) {
    unreadable_ = open.error();
    return open;
  }
  unreadable_.reset();

  State* ran = nullptr;
  Status verified = Ok();
  TxCheck check;
  if (verify_) check = [&](store::Db&) { verified = VerifyLocked(*ran); };
  reconciled_ = false;
  Status st = WriteTxLocked(
      "a transaction", true, [&](store::Db&) { return UpdateInTxLocked(fn, &ran); }, check);
  if (!st) {
    // The rollback undid the rows; dropping the copy undoes the memory.
    if (ran) DiscardWorkLocked();
    return st;
  }
  for (const auto& [id, m] : ran->dirty) pub_dirty_.insert(id);
  pub_ours_.insert(ran->dirty_ours.begin(), ran->dirty_ours.end());
  KeepWaitsLocked(*ran, reconciled_);
  return verified;
}

Result<journal::Change> Registry::UpdateInTxLocked(const Mutation& fn, State** ran) {
  KESH_ASSIGN_OR_RETURN(int64_t dv, DataVersionLocked());
  if (!work_ || dv != data_version_) {
    KESH_ASSIGN_OR_RETURN(State st, LoadAllLocked(true));
    LoadedLocked(std::move(st), dv);
  }
  State& w = *work_;
  w.ClearDirty();
  w.scopes.clear();
  w.claims.clear();
  w.claims_resolved = false;
  w.resolve = scope_of_ ? scope_of_ : ScopeResolver([](const std::string&) { return std::string(); });
  *ran = &w;
  try {
    fn(w);
  } catch (const std::exception& e) {
    return Fail(Code::kInternal, fmt::format("registry: the mutation failed: {}", e.what()));
  } catch (...) {
    return Fail(Code::kInternal, "registry: the mutation failed");
  }
  journal::Touched touched;
  KESH_TRY(WriteDirtyLocked(w, &touched));
  if (touched.Empty()) return journal::Change{};
  return touched.ToChange("registry");
}

Status Registry::WriteDirtyLocked(State& st, journal::Touched* touched) {
  RowWriter w(*db_, *stmts_, touched, &written_);
  if (!meta_ || meta_->machine_id != st.MachineID || meta_->version != st.Version) {
    const std::pair<std::string, std::string> rows[] = {
        {"machine_id", st.MachineID}, {"state_version", std::to_string(st.Version)}};
    for (const auto& [key, value] : rows) {
      auto n = w.ExecN(stmts_->meta, {key, value});
      if (!n) return Fail(Wrap(std::move(n).error(), "registry: writing meta"));
      if (*n > 0) w.Note("meta", key);
    }
    meta_ = MetaRow{st.MachineID, st.Version};
  }
  if (st.reconcile_all) return ReconcileLocked(w, st);
  if (st.dirty.empty() && st.dirty_ours.empty()) {
    if (st.marks_complete) return Ok();
    return ReconcileLocked(w, st);
  }
  // std::map: ascending byte order, so agents ("agt_") come before sessions.
  for (const auto& [id, mark] : st.dirty) {
    auto have = fp_.find(id);
    if (const Agent* a = st.FindAgent(id)) {
      RecordPrint p = AgentFingerprint(*a);
      if (have != fp_.end() && have->second == p) continue;
      KESH_TRY(w.WriteAgent(*a));
      w.Note(have != fp_.end() && have->second.seen == p.seen ? "agent_seen" : "agent", id);
      fp_[id] = p;
    } else if (const Session* s = st.FindSession(id)) {
      // A session the store holds no print for is written whole; when the
      // prints are whole, it has no row, so no child rows either.
      Mark marks = have == fp_.end() ? Mark() : mark;
      RecordPrint p = SessionPrintWith(*s, have == fp_.end() ? nullptr : &have->second, marks);
      if (have != fp_.end() && have->second == p) continue;
      const bool fresh = have == fp_.end() && fp_whole_;
      if (fresh) {
        KESH_TRY(w.WriteNewSession(*s));
      } else if (have != fp_.end()) {
        // A stored row: only what moved is written.
        KESH_TRY(w.WriteSessionChange(*s, marks, have->second.row == p.row));
      } else {
        KESH_TRY(w.WriteSessionDelta(*s, marks));
      }
      w.Note("session", id);
      NoteAgentLocked(w, id, s->AgentID);
      fp_[id] = p;
    } else {
      KESH_TRY(ForgetLocked(w, id));
    }
  }
  std::string now = store::Stamp(clock_->Now());
  for (const std::string& native : st.dirty_ours) KESH_TRY(WriteOurLocked(w, st, native, now));
  return Ok();
}

Status Registry::ForgetLocked(RowWriter& w, const std::string& id) {
  auto del = [&]() -> Status {
    KESH_TRY(w.Exec(stmts_->agent_del, {id}));
    return w.Exec(stmts_->session_del, {id});
  };
  if (auto st = del(); !st)
    return Fail(Wrap(std::move(st).error(), fmt::format("registry: forgetting {}", id)));
  w.NoteForget(id);
  NoteAgentLocked(w, id, "");
  fp_.erase(id);
  return Ok();
}

void Registry::NoteAgentLocked(RowWriter& w, const std::string& session_id,
                               const std::string& agent_id) {
  auto it = agent_of_.find(session_id);
  if (it != agent_of_.end() && it->second != agent_id && !w.prev_agents().contains(it->second)) {
    w.prev_agents().insert(it->second);
    w.Note("prev_agent", it->second);
  }
  if (agent_id.empty()) {
    if (it != agent_of_.end()) agent_of_.erase(it);
  } else if (it != agent_of_.end()) {
    it->second = agent_id;
  } else {
    agent_of_.emplace(session_id, agent_id);
  }
}

Status Registry::WriteOurLocked(RowWriter& w, const State& st, const std::string& native,
                                const std::string& default_stamp) {
  auto fail = [](Error e) { return Fail(Wrap(std::move(e), "registry: writing ours")); };
  auto mark = st.Ours.find(native);
  if (mark != st.Ours.end() && mark->second) {
    auto dated = st.ours_at.find(native);
    std::string at = dated != st.ours_at.end() && !IsZero(dated->second)
                         ? store::Stamp(dated->second)
                         : default_stamp;
    auto n = w.ExecN(stmts_->our_ins, {native, at});
    if (!n) return fail(std::move(n).error());
    if (*n > 0) w.Note("ours", native);
    fp_ours_.insert(native);
  } else {
    auto n = w.ExecN(stmts_->our_del, {native});
    if (!n) return fail(std::move(n).error());
    if (*n > 0) w.Note("ours", native);
    fp_ours_.erase(native);
  }
  return Ok();
}

Status Registry::ReconcileLocked(RowWriter& w, State& st) {
  ++reconciles_;
  reconciled_ = true;
  // A record still the very object whose print fp_ holds compares equal
  // without printing it again; every other record is printed.
  const std::unordered_map<std::string, std::shared_ptr<const void>> own = std::exchange(fp_own_, {});
  auto as_printed = [&own](const std::string& id, const void* rec) {
    auto it = own.find(id);
    return it != own.end() && it->second.get() == rec;
  };
  std::set<std::string> marked;
  for (const auto& [id, m] : st.dirty) marked.insert(id);
  for (const std::string& native : st.dirty_ours) marked.insert("ours:" + native);
  std::vector<std::string> unmarked;
  auto unmarked_key = [&](std::string key) {
    if (!marked.contains(key)) unmarked.push_back(std::move(key));
  };
  ScopeExit report([&] {
    if (unmarked.empty()) return;
    unmarked_ += unmarked.size();
    std::sort(unmarked.begin(), unmarked.end());
    std::string first;
    for (size_t i = 0; i < unmarked.size() && i < 10; ++i) {
      if (i) first += ", ";
      first += unmarked[i];
    }
    Notice(fmt::format(
        "kesh: registry: reconcile ({}) wrote {} unmarked rows: {} — a mutator changed them "
        "without a mark\n",
        st.reconcile_all ? "the scan's hourly backstop" : "a mutation that marked nothing",
        unmarked.size(), first));
  });

  for (const auto& [id, a] : st.Agents) {
    if (as_printed(id, a.get())) continue;
    RecordPrint p = AgentFingerprint(*a);
    auto have = fp_.find(id);
    if (have != fp_.end() && have->second == p) continue;
    KESH_TRY(w.WriteAgent(*a));
    w.Note("agent", id);
    unmarked_key(id);
    fp_[id] = p;
    st.Touch(id);
  }
  SessionRowText printed;  // one buffer for every row
  for (const auto& [id, s] : st.Sessions) {
    if (as_printed(id, s.get())) continue;
    RecordPrint p = SessionFingerprint(*s, &printed);
    auto have = fp_.find(id);
    if (have != fp_.end() && have->second == p) continue;
    KESH_TRY(have == fp_.end() && fp_whole_ ? w.WriteNewSession(*s, &printed)
                                            : w.WriteSession(*s, &printed));
    w.Note("session", id);
    NoteAgentLocked(w, id, s->AgentID);
    unmarked_key(id);
    fp_[id] = p;
    st.Touch(id);
  }
  // Every record's id is in fp_ now, so fp_ holds an id no record has
  // exactly when it holds more ids than the records do.
  size_t held = st.Agents.size() + st.Sessions.size();
  for (const auto& [id, a] : st.Agents)
    if (st.Sessions.contains(id)) --held;
  std::vector<std::string> gone;
  if (fp_.size() != held) {
    for (const auto& [id, p] : fp_)
      if (!st.Agents.contains(id) && !st.Sessions.contains(id)) gone.push_back(id);
  }
  std::sort(gone.begin(), gone.end());
  for (const std::string& id : gone) {
    KESH_TRY(ForgetLocked(w, id));
    unmarked_key(id);
    st.Touch(id);
  }

  std::string now = store::Stamp(clock_->Now());
  std::vector<std::string> ours_moved;
  for (const auto& [native, on] : st.Ours)
    if (on && !fp_ours_.contains(native)) ours_moved.push_back(native);
  for (const std::string& native : fp_ours_) {
    auto mark = st.Ours.find(native);
    if (mark == st.Ours.end() || !mark->second) ours_moved.push_back(native);
  }
  for (const std::string& native : ours_moved) {
    KESH_TRY(WriteOurLocked(w, st, native, now));
    unmarked_key("ours:" + native);
    st.TouchOurs(native);
  }
  return Ok();
}

}  // namespace kesh::registry
