// Making a handle and opening outputs.db: the probe, the move aside of a file
// that is not a database, the schema, the one-time import of outputs.json
// and its rename, the leftovers sweep and the ageing of the journal.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/log.h"
#include "base/os/env.h"
#include "base/files.h"
#include "base/strconv.h"
#include "journal/receipts.h"
#include "leftovers/leftovers.h"
#include "outputs/internal/store_parts.h"
#include "outputs/state/state_ops.h"
#include "outputs/state_repair.h"
#include "store/db.h"
#include "store/files.h"
#include "store/open.h"
#include "store/rows.h"
#include "store/schema.h"

namespace kesh::outputs {
namespace {

// Goes up together with a new entry in StoreMigrations, whose one migration carries the same
// number.
constexpr int64_t kSchemaVersion = 1;

// The daemon's log, so each line carries its time.
void StoreStderr(std::string_view line) { kesh::Log(line); }

// Unset, empty and "0" mean off. Every other text turns the check on, "false" included.
bool StoreVerifyFromEnv() {
  auto v = Getenv(kVerifyEnv);
  return v && !v->empty() && *v != "0";
}

// Does not follow links, so a symlink counts as present even when its target is gone. Any lstat
// failure counts as absent.
bool StoreLexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Keeps the cause's code and wraps the cause itself, so callers can still test for it. It is used
// for the database and for outputs.json alike, where going on would put an empty state in place of
// data that merely could not be read.
Error UnreadableStore(const std::string& path, const Error& err) {
  return WrapAll(err.code(),
                 fmt::format("outputs: {} is unreadable ({}); refusing to overwrite it with an "
                             "empty state",
                             path, err.text()),
                 {err});
}

// Never returns zero: a failed or short read is reset to zero and drawn again, as is a genuine
// draw of zero.
uint64_t RandomSeed() {
  uint64_t seed = 0;
  while (seed == 0) {
    if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) seed = 0;
  }
  return seed;
}

// Built on first use and never freed, so it stays valid while other statics are being destroyed.
// The entries table has no rowid and is stored by its primary key, which keeps one shelf's rows
// together in key order and makes reading a single shelf a range scan.
const std::vector<store::Migration>& StoreMigrations() {
  static const auto* m = new std::vector<store::Migration>{{
      1,
      "outputs as rows",
      {"CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
       "CREATE TABLE IF NOT EXISTS entries(shelf TEXT NOT NULL, key TEXT NOT NULL, value TEXT "
       "NOT NULL, PRIMARY KEY(shelf, key)) WITHOUT ROWID"},
      {},
  }};
  return *m;
}

}  // namespace

// The option is partial even when the list is empty: Shelves({}) gives a handle that holds no
// shelf, while passing no option at all gives one that holds them all.
OpenOption Shelves(std::vector<std::string> names) { return OpenOption{std::move(names), true}; }

// Touches no file; the database is opened by OpenLocked. Seams left unset get their defaults here,
// so the other methods call them without checking. The verify switch is read once and holds for
// the life of the handle.
Store::Store(std::string dir, bool read_only, StoreSeams seams)
    : dir_(std::move(dir)),
      json_path_(dir_ + "/" + std::string(kLegacyFile)),
      db_path_(dir_ + "/" + std::string(kDBFile)),
      read_only_(read_only),
      verify_(StoreVerifyFromEnv()),
      clock_(seams.clock ? seams.clock : &SystemClock()),
      seams_(std::move(seams)),
      seed_(RandomSeed()),
      c_(std::make_unique<Copies>()) {
  if (!seams_.notice) seams_.notice = StoreStderr;
  if (!seams_.rename)
    seams_.rename = [](const std::string& from, const std::string& to) {
      // The seam returns 0 or an errno value, which FinishRenameLocked turns into text for its
      // notice.
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
  if (!seams_.move_aside) seams_.move_aside = store::MoveAside;
}

Store::~Store() {
  // CloseDBLocked expects mu_ to be held, here as everywhere else.
  std::lock_guard lock(mu_);
  CloseDBLocked();
}

// Only settles which shelves the handle holds and leaves the disk alone, so an unreadable database
// shows up at first use and not here. The one error is an unknown shelf name. Several options add
// up: their names are merged, and one partial option makes the handle partial.
Result<std::unique_ptr<Store>> Store::Open(std::string dir, std::vector<OpenOption> options,
                                           StoreSeams seams) {
  std::vector<std::string> names;
  bool partial = false;
  for (auto& o : options) {
    partial = partial || o.partial;
    for (auto& n : o.shelves) names.push_back(std::move(n));
  }
  std::unique_ptr<Store> s(new Store(std::move(dir), false, std::move(seams)));
  if (!partial) {
    for (const Shelf* sh : outputs::Shelves()) {
      s->loaded_.push_back(sh);
      s->is_loaded_.emplace(sh->Name());
    }
    return s;
  }
  s->full_ = false;
  for (const std::string& n : names) {
    const Shelf* sh = ShelfByName(n);
    if (!sh) return Fail(Code::kInvalidArgument, fmt::format("outputs: there is no shelf {}", Quote(n)));
    // A shelf named twice is taken once: the second emplace reports that it is already there, so
    // loaded_ holds no duplicates and its size can be compared with the number of shelves below.
    if (s->is_loaded_.emplace(sh->Name()).second) s->loaded_.push_back(sh);
  }
  // A handle over every shelf, named one by one, is a full handle all the same.
  s->full_ = s->loaded_.size() == kShelfCount;
  return s;
}

// Cannot fail, as it looks up no names and opens nothing. A missing database is reported by
// OpenLocked, which never creates one for a reader.
std::unique_ptr<Store> Store::NewReader(std::string dir, StoreSeams seams) {
  std::unique_ptr<Store> s(new Store(std::move(dir), true, std::move(seams)));
  for (const Shelf* sh : outputs::Shelves()) {
    s->loaded_.push_back(sh);
    s->is_loaded_.emplace(sh->Name());
  }
  return s;
}

void Store::Notice(std::string_view line) const { seams_.notice(line); }

// ---- opening ----

Status Store::OpenLocked() {
  // Makes repeated calls cheap. Failures further down leave db_ empty, so the next call starts
  // over from the probe.
  if (db_) return Ok();
  // The state folder holds the owner's sessions: only the owner may list it.
  if (!read_only_) KESH_TRY(MkdirAll(dir_, 0700));

  // There are three outcomes: an error for a file that may exist but cannot be used, false for no
  // file, and true. The error must not be treated as absence, or a new empty store would stand in
  // for the old one.
  auto existed = store::Probe(db_path_, O_RDWR);
  if (!existed) return Fail(UnreadableStore(db_path_, existed.error()));
  if (!*existed) {
    if (read_only_)
      return Fail(WrapAll(Code::kNotFound, fmt::format("{} ({})", kErrNoStore.text, db_path_),
                          {Error(kErrNoStore)}));
    // Checked before ConnectLocked can create outputs.db, so an unreadable outputs.json leaves no
    // new, empty database behind.
    if (auto legacy = store::Probe(json_path_, O_RDONLY); !legacy) {
      reset_ = "outputs.json could not be read";
      return Fail(UnreadableStore(json_path_, legacy.error()));
    }
  }

  // A failed connection moves the file aside only after every reason to keep it is ruled out. A
  // newer schema, a file that was not there before and a reader return the error as it is; a file
  // that still looks like a database is kept; and a process without permission to quarantine
  // leaves it alone.
  if (auto st = ConnectLocked(read_only_); !st) {
    Error e = std::move(st).error();
    if (Is(e, kErrSchemaFromTheFuture) || !*existed || read_only_) return Fail(std::move(e));
    if (!store::NotADatabase(db_path_))
      return Fail(WrapAll(e.code(),
                          fmt::format("outputs: {} could not be opened ({}); it looks like a "
                                      "database, so it is being kept as it is",
                                      db_path_, e.text()),
                          {e}));
    if (!store::QuarantineAllowed())
      return Fail(WrapAll(e.code(),
                          fmt::format("outputs: {} is not a readable outputs store ({}); it is "
                                      "left as it is, since only the Kesh daemon moves a store "
                                      "aside",
                                      db_path_, e.text()),
                          {e}));
    Notice(fmt::format(
        "kesh: {} is not a readable outputs store ({}); moving it aside to {}.corrupt and "
        "starting a new one\n",
        db_path_, e.text(), db_path_));
    // That file is the former outputs.json, renamed by FinishRenameLocked once its contents had
    // been imported.
    if (StoreLexists(json_path_ + ".premigration"))
      Notice(fmt::format("kesh: {}{} is still here — it is this store as it stood at the "
                         "migration, and restoring from it is a rename\n",
                         json_path_, ".premigration"));
    // A move that did not happen must not be reported as done: the new open
    // would fail on the same file anyway.
    KESH_ASSIGN_OR_RETURN(std::string aside, seams_.move_aside(db_path_, clock_->Now()));
    Notice(fmt::format("kesh: the old file is at {}\n", aside));
    reset_ = "outputs.db was not a database and was rebuilt";
    // The path is free now, so this creates a fresh database. It has no "imported" row, so the
    // import below runs again and takes in outputs.json if one is still in the folder.
    KESH_TRY(ConnectLocked(false));
  }

  // Pairs a member of Statements with its SQL, so that one loop can prepare them all; the
  // description is used only in error messages.
  struct StmtSpec {
    store::Stmt Statements::*field;
    const char* what;
    const char* sql;
  };
  // In the query for one parent's spawns, json_extract raises an error on text that is not JSON.
  // The CASE makes sure json_valid is tested first, an order that a plain AND would not promise;
  // for a row that is not JSON it yields NULL, which equals no parent.
  static const StmtSpec kSpecs[] = {
      {&Statements::data_version, "the data_version pragma", "PRAGMA data_version"},
      {&Statements::meta_upsert, "the meta upsert",
       "INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = "
       "excluded.value"},
      {&Statements::meta_get, "the meta lookup", "SELECT value FROM meta WHERE key = ?"},
      {&Statements::meta_del, "the meta delete", "DELETE FROM meta WHERE key = ?"},
      {&Statements::entry_upsert, "the entry upsert",
       "INSERT INTO entries(shelf, key, value) VALUES(?, ?, ?) ON CONFLICT(shelf, key) DO "
       "UPDATE SET value = excluded.value"},
      {&Statements::entry_del, "the entry delete",
       "DELETE FROM entries WHERE shelf = ? AND key = ?"},
      {&Statements::sel_meta, "the meta read", "SELECT key, value FROM meta"},
      {&Statements::sel_all, "the whole read", "SELECT shelf, key, value FROM entries"},
      {&Statements::sel_shelf, "the shelf read", "SELECT key, value FROM entries WHERE shelf = ?"},
      {&Statements::sel_spawns_of, "one parent's spawns",
       "SELECT key, value FROM entries WHERE shelf = ? AND CASE WHEN json_valid(value) THEN "
       "json_extract(value, '$.parent') END = ?"},
  };
  // Collected in a local object and handed to stmts_ only when all have been prepared, so no other
  // method meets a half-filled set.
  auto stmts = std::make_unique<Statements>();
  for (const StmtSpec& spec : kSpecs) {
    auto st = db_->Prepare(spec.sql);
    if (!st) {
      // Statements belong to their connection and have to be finalized before it closes.
      // CloseDBLocked clears only stmts_, not this local set.
      stmts.reset();
      CloseDBLocked();
      return Fail(Wrap(std::move(st).error(), fmt::format("outputs: preparing {}", spec.what)));
    }
    (*stmts).*spec.field = std::move(*st);
  }
  if (!read_only_) {
    // The journal's own calls prepare these through the connection's cache;
    // preparing them here finds a broken file now and leaves them cached.
    static const char* kJournalSql[] = {
        "SELECT total_changes()",
        "INSERT INTO journal(at, kind, entity, entity_rev, by, detail) VALUES(?,?,?,?,?,?)",
        "SELECT command_id, client_id, verb, request_hash, outcome, at, result FROM receipts "
        "WHERE command_id = ?",
        "INSERT INTO receipts(command_id, client_id, verb, request_hash, outcome, at, result) "
        "VALUES(?,?,?,?,?,?,?) ON CONFLICT(command_id) DO NOTHING",
    };
    for (const char* sql : kJournalSql) {
      auto st = db_->Prepare(sql);
      if (!st) {
        stmts.reset();
        CloseDBLocked();
        return Fail(Wrap(std::move(st).error(), "outputs: preparing the journal's statements"));
      }
    }
  }
  stmts_ = std::move(stmts);
  // A reader stops here, as everything below may write.
  if (read_only_) return Ok();

  // Goes through the prepared meta lookup, so it has to come after stmts_ is set. The row is
  // written in the same transaction as the imported entries, so its presence means that the import
  // was completed.
  auto imported = MetaGetLocked("imported");
  if (!imported) {
    CloseDBLocked();
    return Fail(std::move(imported).error());
  }
  if (!*imported) {
    // A failed import closes the database again, so the handle is never left open over a store
    // without its data; the next open retries it.
    if (auto st = ImportLocked(); !st) {
      CloseDBLocked();
      ForgetLocked();
      return st;
    }
  }
  // The sweep waits until the rename is settled, so it does not run while outputs.json is still
  // waiting to be moved. Neither a failed rename nor a failed prune makes the open fail.
  if (FinishRenameLocked())
    leftovers::Sweep(dir_, "outputs", clock_->Now(), [this](std::string_view l) { Notice(l); });
  (void)journal::Prune(*db_, clock_->Now(), "outputs.pruned");
  return Ok();
}

// Opens or creates the file and brings its schema up to date in the prepare step. That step has to
// work on the connection it is handed, because db_ is assigned only after OpenStore has succeeded;
// on failure db_ stays empty.
Status Store::ConnectLocked(bool read_only) {
  store::StoreSpec spec{.component = "outputs", .version = kSchemaVersion, .future = &kErrSchemaFromTheFuture};
  spec.prepare = [this](store::Db& db) -> Status {
    // A new file's journal and schema commit without a sync each; the first
    // write after them syncs the whole log (see QuickCreation).
    store::QuickCreation creation(db);
    // Comes first, so the backup shows the file before the migration and the journal tables change
    // it.
    if (auto st = journal::BackupBeforeFirst(db, db_path_); !st)
      return Fail(Wrap(std::move(st).error(), "outputs"));
    store::MigrateOptions mo;
    mo.prefix = "outputs";
    mo.clock = clock_;
    mo.trimmed_applied_at = true;
    mo.too_new = [](int64_t found, int64_t understood) {
      return store::FromTheFuture(kErrSchemaFromTheFuture, found, understood);
    };
    if (auto m = store::Migrate(db, StoreMigrations(), mo); !m) return Fail(std::move(m).error());
    if (auto st = journal::Ensure(db); !st)
      return Fail(Wrap(std::move(st).error(), fmt::format("outputs: {}", db_path_)));
    // Comes last, after all the schema commits made without a sync; a failure here fails the whole
    // open.
    if (auto st = creation.Settle(); !st)
      return Fail(Wrap(std::move(st).error(), fmt::format("outputs: syncing {} again", db_path_)));
    return Ok();
  };
  KESH_ASSIGN_OR_RETURN(db_, store::OpenStore(db_path_, read_only, spec));
  return Ok();
}

// Statements go before the connection they belong to. It can be called with nothing open, and a
// failing close is ignored.
void Store::CloseDBLocked() {
  stmts_.reset();
  if (db_) (void)db_->Close();
  db_.reset();
}

// Tells a missing row from a failed read: the first is an empty optional, the second an error. A
// row holding empty text still counts as present. Needs stmts_ to be set.
Result<std::optional<std::string>> Store::MetaGetLocked(std::string_view key) {
  store_internal::Using st(stmts_->meta_get);
  st->Bind(1, key);
  std::optional<std::string> value;
  KESH_TRY(store::FirstRow(
      *st, [&](const store::Stmt& row) { value = row.Text(0); },
      fmt::format("outputs: reading meta {}", key)));
  return value;
}

// Opens no transaction of its own, so the calls from ImportLocked commit or roll back together
// with the entries.
Status Store::UpsertMetaLocked(const std::string& key, const std::string& value) {
  store_internal::Using st(stmts_->meta_upsert);
  st->Bind(1, key).Bind(2, value);
  if (auto r = st->Run(); !r)
    return Fail(Wrap(std::move(r).error(), fmt::format("outputs: writing meta {}", key)));
  return Ok();
}

// Copies the old JSON state into rows in a single transaction. Every early return leaves it
// uncommitted and so rolls it back, which means that an interrupted import leaves no trace and can
// simply be run again.
Status Store::ImportLocked() {
  // Takes the write lock at once. The caller looked for "imported" without that lock, so it is
  // looked up again below, where no other process can get in between.
  auto tx = db_->BeginImmediate();
  if (!tx) return Fail(Wrap(std::move(tx).error(), "outputs: beginning the import"));
  KESH_ASSIGN_OR_RETURN(auto again, MetaGetLocked("imported"));
  if (again) return Ok();  // another process imported meanwhile; the Tx rolls back

  LegacyLoad legacy = LoadJSON(json_path_);
  if (legacy.error) {
    reset_ = legacy.note.empty() ? "outputs.json could not be read" : legacy.note;
    return Fail(UnreadableStore(json_path_, *legacy.error));
  }
  // A note without an error does not stop the import; it is only kept as the reason for a reset.
  if (!legacy.note.empty()) reset_ = legacy.note;
  State s = legacy.state ? std::move(*legacy.state) : NewState();

  for (const auto& [k, v] : MetaOf(s)) KESH_TRY(UpsertMetaLocked(k, v));
  // Every shelf gets a revision, also one without entries, so that later changes count up from 1.
  for (const Shelf* sh : outputs::Shelves())
    KESH_TRY(UpsertMetaLocked("rev:" + std::string(sh->Name()), "1"));
  KESH_TRY(UpsertMetaLocked("imported", FormatRFC3339Nano(clock_->Now())));
  // Committed with the data, since the file can only be renamed after the commit. If the process
  // dies in between, the next open finds this row and finishes the rename.
  if (StoreLexists(json_path_)) KESH_TRY(UpsertMetaLocked("rename_pending", "1"));

  for (const Shelf* sh : outputs::Shelves()) {
    // The callback returns a status for each entry, and the first failure ends the import with the
    // shelf's name in its message.
    auto st = sh->Each(s, [&](const std::string& key, const ShelfValue& v) -> Status {
      auto text = EncodeValue(v);
      if (!text)
        return Fail(Wrap(std::move(text).error(),
                         fmt::format("outputs: encoding {} {}", sh->Name(), Quote(key))));
      store_internal::Using up(stmts_->entry_upsert);
      up->Bind(1, sh->Name()).Bind(2, key).Bind(3, *text);
      return up->Run();
    });
    if (!st)
      return Fail(Wrap(std::move(st).error(), fmt::format("outputs: importing {}", sh->Name())));
  }
  if (auto st = tx->Commit(); !st)
    return Fail(Wrap(std::move(st).error(), "outputs: committing the import"));
  ForgetLocked();
  return Ok();
}

// Returns true when no rename is outstanding any more, and only then may the caller sweep. If the
// lookup, the rename or the removal of the mark fails, it returns false and the next open tries
// again.
bool Store::FinishRenameLocked() {
  auto pending = MetaGetLocked("rename_pending");
  if (!pending) return false;
  if (!*pending) return true;
  // The file can be gone although the mark is still set, if an earlier run moved it and stopped
  // before clearing the mark. Then only the mark is left to remove.
  if (StoreLexists(json_path_)) {
    std::string to = json_path_ + ".premigration";
    if (int err = seams_.rename(json_path_, to); err != 0) {
      Notice(fmt::format("kesh: imported {} but could not rename it to {} ({}); it is kept as it "
                         "is and the rename is tried again at the next open\n",
                         json_path_, to,
                         fmt::format("rename {} {}: {}", json_path_, to, ErrnoText(err))));
      return false;
    }
    // The sweep removes the moved file a week after the move, not after the
    // file's own last change.
    int64_t ns = UnixNano(clock_->Now());
    // Splits nanoseconds into seconds and remainder: 1700000000123456789 becomes 1700000000 and
    // 123456789. Both the access and the modification time get this value, and a failure to set
    // them is ignored.
    struct timespec ts[2];
    ts[0].tv_sec = ns / 1000000000;
    ts[0].tv_nsec = ns % 1000000000;
    ts[1] = ts[0];
    (void)::utimensat(AT_FDCWD, to.c_str(), ts, 0);
  }
  // Cleared only after the move, so a crash before this point repeats the step instead of losing
  // it.
  store_internal::Using del(stmts_->meta_del);
  del->Bind(1, "rename_pending");
  return del->Run().has_value();
}

}  // namespace kesh::outputs
