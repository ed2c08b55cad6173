/*
 * Drives a registry handle from its first use to its close. The constructor only hands the
 * connection an opener, so an operation that needs the store reaches OpenLocked through conn_.
 * There the file is probed, opened, attached to the connection and, on a writable handle, filled
 * from older data if it lacks its "imported" mark. Reads and writes then run on that connection
 * under its one mutex, which methods ending in Locked expect to be held already. Close and the
 * destructor let the model keep its picture before the connection is detached, then join the copy
 * writers.
 */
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

#include "base/log.h"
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

// The daemon's log, so each line carries its time.
void WriteStderr(std::string_view line) { kesh::Log(line); }

// Anything but unset, "" and "0" turns verifying on, so "false" or "no" does too. Read only when
// the options leave verify unset.
bool VerifyFromEnv() {
  auto v = Getenv(kVerifyEnv);
  return v && !v->empty() && *v != "0";
}

// lstat does not follow a symbolic link, so a dangling link still counts as there. A failure of
// any kind, a folder that may not be searched included, reads as absent.
bool StoreLexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// ---- construction ----

Error UnreadableError(const std::string& path, const Error& err) {
  // Keeps the cause's code and wraps the cause itself, so a caller can branch on either while a
  // person reads the longer text.
  return WrapAll(err.code(),
                 fmt::format("registry {} is unreadable ({}); refusing to overwrite it with an "
                             "empty state",
                             path, err.text()),
                 {err});
}

Registry::Registry(std::string dir, bool read_only, RegistryOptions opts)
    : families_(std::move(opts.families)),
      conn_(ConnSetting{.dir = std::move(dir),
                        .read_only = read_only,
                        .verify = opts.verify ? *opts.verify : VerifyFromEnv(),
                        .clock = opts.clock ? opts.clock : &SystemClock(),
                        .notice = opts.notice ? std::move(opts.notice) : WriteStderr}) {
  // The connection calls it under its lock.
  conn_.SetOpener([this] {
    // A lambda carries no lock annotation of its own, so this states the fact that OpenLocked
    // requires.
    conn_.Mu().AssertHeld();
    return OpenLocked();
  });
}

Registry::~Registry() {
  MutexLock lock(conn_.Mu());
  model_.Mu().AssertHeld();  // the same lock, reached through the part
  // Comes before the connection is detached, as in Close; the handle may be destroyed without
  // Close having been called.
  model_.KeepPictureLocked();
  CloseDBLocked();
  conn_.JoinCopyWritersLocked();
}

std::unique_ptr<Registry> Registry::New(std::string state_dir, RegistryOptions opts) {
  return std::unique_ptr<Registry>(new Registry(std::move(state_dir), false, std::move(opts)));
}

std::unique_ptr<Registry> Registry::NewReader(std::string state_dir, RegistryOptions opts) {
  return std::unique_ptr<Registry>(new Registry(std::move(state_dir), true, std::move(opts)));
}

// Uses a writable handle, so the read can create the folder and fill a new store. The shared
// pointer keeps the state alive after the handle is gone.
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
  // OpenLocked wraps kErrNoStore in a longer message, so the test is Is, not a comparison of
  // texts. That one error falls through to the state returned beside it; other errors are passed
  // on.
  if (!st.status && !Is(st.status.error(), kErrNoStore)) return Fail(std::move(st.status).error());
  return std::move(st.state);
}

void Registry::SetScopeOf(ScopeResolver scope_of) { conn_.SetScopeOf(std::move(scope_of)); }

void Registry::SetStatementTrace(LineSink fn) { conn_.SetStatementTrace(std::move(fn)); }

int64_t Registry::RowsWritten() { return conn_.RowsWritten(); }

std::unique_ptr<txindex::Backend> Registry::TranscriptIndex() { return transcripts_.TranscriptIndex(); }

Result<TranscriptCounts> Registry::TranscriptStats() { return transcripts_.TranscriptStats(); }

// ---- opening ----

Status Registry::OpenLocked() {
  if (conn_.IsOpenLocked()) return Ok();
  model_.Mu().AssertHeld();  // the same lock, reached through the part
  const std::string& dir_ = conn_.Dir();
  const std::string& db_path_ = conn_.DBPath();
  const std::string& legacy_path_ = conn_.LegacyPath();
  const bool read_only_ = conn_.ReadOnly();
  StageTimer t("  registry open (in the first use)");
  // The state folder holds the owner's sessions and settings: only the owner
  // may list it.
  if (!read_only_) KESH_TRY(MkdirAll(dir_, 0700));

  // Three outcomes: an error, false for no file, true for a file. An error must stop here, since
  // taking it for "no file" would lead on to a new, empty store.
  auto existed = store::Probe(db_path_, O_RDWR);
  if (!existed) return Fail(UnreadableError(db_path_, existed.error()));
  // With no database the legacy file is what a first fill would draw on, so it is probed before
  // OpenDBLocked can create anything. Once a database exists, an unreadable legacy file does not
  // block the open.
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
    // Returned as it is: a store with a newer schema is never moved aside, and a file that was not
    // there before this open has nothing to preserve.
    if (Is(e, kErrSchemaFromTheFuture) || !*existed) return Fail(std::move(e));
    if (read_only_)
      return Fail(WrapAll(e.code(),
                          fmt::format("registry {} could not be opened ({}); a read-only handle "
                                      "leaves it as it is",
                                      db_path_, e.text()),
                          {e}));
    // The checks run from here to the move, and each one passed narrows the case. A real database
    // that fails to open stops here and stays in place; a file that is no database goes on, and is
    // moved only if this process may quarantine.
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
    // Followed by one more open and no loop: if that fails too, its error is returned.
    MoveAsideLocked(e);
    db = OpenDBLocked();
    if (!db) return Fail(std::move(db).error());
  }
  StageTimer prep_time("    registry statements");
  Status attached = conn_.AttachLocked(std::move(*db));
  prep_time.Stop();
  KESH_TRY(attached);
  model_.OpenedLocked();

  // What follows can write to the store or the folder, so a reader is done once it is attached.
  if (read_only_) return Ok();
  auto imported = MetaHasLocked("imported");
  if (!imported) {
    // Without the close, IsOpenLocked would stay true and the next operation would return early
    // above, using a store whose fill was never settled. Closed, it starts again from the top.
    CloseDBLocked();
    return Fail(std::move(imported).error());
  }
  if (!*imported) {
    model_.ForgetPrintsLocked();
    // True means an existing store was adopted and needs no import, false that ImportLocked must
    // fill it, and an error skips the import. For example, a brand new file that yields false goes
    // on to ImportLocked.
    auto adopted = AdoptPreMarkStoreLocked();
    Status filled = adopted ? Ok() : Status(Fail(std::move(adopted).error()));
    if (filled && !*adopted) filled = ImportLocked();
    if (!filled) {
      CloseDBLocked();
      model_.DiscardWorkLocked();
      return filled;
    }
  }
  // Reached on each successful writable open, not just the first, so a rename left unfinished
  // earlier gets another try. The sweep waits until that reports true.
  if (FinishRenameLocked())
    leftovers::Sweep(dir_, "registry", conn_.Now(), [this](std::string_view l) { conn_.Notice(l); });
  return Ok();
}

Result<std::unique_ptr<store::Db>> Registry::OpenDBLocked() {
  store::StoreSpec spec = StoreSpec();
  spec.prepare = [this](store::Db& db) -> Status {
    // A schema failure fails the preparation, while the result of the copy started after it is
    // dropped, as the open does not depend on it.
    KESH_TRY(PrepareSchema(db, conn_.DBPath(), conn_.ClockOf(), families_));
    // A first scan's index write fills the log past the mark; its copy into
    // the file need not hold up the verb that waits on the scan.
    (void)db.CheckpointBeside();
    return Ok();
  };
  // A hook event's commit reaches the log in one write instead of two a
  // frame; the bytes and the sync are the same.
  store::GatheredOpens gathered;
  // gathered is a local that is destroyed only after this call has returned, so it covers the
  // whole open.
  return store::OpenStore(conn_.DBPath(), conn_.ReadOnly(), spec);
}

void Registry::MoveAsideLocked(const Error& why) {
  const std::string& db_path_ = conn_.DBPath();
  const std::string& legacy_path_ = conn_.LegacyPath();
  auto Notice = [this](std::string_view line) { conn_.Notice(line); };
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
  // The notices above go out first, so they are given even if the move fails; the new path is
  // announced only when there is one.
  auto moved = store::MoveAside(db_path_, conn_.Now());
  if (moved) Notice(fmt::format("kesh: the old file is at {}\n", *moved));
}

void Registry::CloseDBLocked() { (void)conn_.DetachLocked(); }

Result<std::optional<std::string>> Registry::MetaGetLocked(const std::string& key) {
  return store::FirstValue<std::string>(
      conn_.DbLocked(), {"SELECT value FROM meta WHERE key = ?", fmt::format("registry: reading meta {}", key)},
      key);
}

Result<bool> Registry::MetaHasLocked(const std::string& key) {
  KESH_ASSIGN_OR_RETURN(auto v, MetaGetLocked(key));
  // Only the row's presence counts: a key stored with an empty value is still there.
  return v.has_value();
}

Status Registry::Close() {
  MutexLock lock(conn_.Mu());
  model_.Mu().AssertHeld();  // the same lock, reached through the part
  // Declared after the lock, so it runs before the lock is released, and on both returns: copy
  // writers are joined even when the store was already closed.
  ScopeExit written([this] {
    conn_.Mu().AssertHeld();
    conn_.JoinCopyWritersLocked();
  });
  if (!conn_.IsOpenLocked()) return Ok();
  model_.KeepPictureLocked();
  StageTimer closing("    registry store close");
  Status st = conn_.DetachLocked();
  closing.Stop();
  StageTimer dropping("    registry drop");
  // The working copy is taken apart with the handle or at the next open,
  // not here: a one-shot verb closes and then leaves its memory to the
  // process's exit.
  model_.RetireWorkLocked();
  return st;
}

// ---- the connection ----

bool Registry::CheckpointSoon() {
  MutexLock lock(conn_.Mu());
  // The open test comes first because DbLocked is meant for an attached store; a closed handle
  // answers false and is not opened for this.
  return conn_.IsOpenLocked() && conn_.DbLocked().CheckpointSoon();
}

bool Registry::CheckpointEachCommit() {
  MutexLock lock(conn_.Mu());
  return conn_.IsOpenLocked() && conn_.DbLocked().CheckpointEachCommit();
}

std::optional<Error> Registry::Unreadable() { return conn_.Unreadable(); }

Status Registry::WithStore(const std::function<Status(store::Db& db)>& fn) {
  MutexLock lock(conn_.Mu());
  // Opens the store if needed, and a failed open returns before fn runs. fn runs with the mutex
  // held, so it should work through the db it is given, not through handle operations that take
  // the same lock.
  KESH_TRY(conn_.OpenLocked());
  return fn(conn_.DbLocked());
}

Status Registry::TableTx(journal::Change c, std::string_view what, const Conn::TableFn& fn) {
  return conn_.TableTx(std::move(c), what, fn);
}

Status Registry::TableRead(std::string_view table, const Conn::TableFn& fn) {
  return conn_.TableRead(table, fn);
}

// ---- writing ----

Status Registry::WriteTx(std::string_view what, const TxBody& body) {
  // Tested before the lock and the open, so a reader is refused at once, even where no database
  // exists.
  if (conn_.ReadOnly()) return Fail(kErrReadOnly);
  MutexLock lock(conn_.Mu());
  model_.Mu().AssertHeld();  // the same lock, reached through the part
  model_.DropHoldLocked();
  KESH_TRY(conn_.OpenLocked());
  return conn_.WriteTxLocked(what, false, body, nullptr);
}

}  // namespace kesh::registry
