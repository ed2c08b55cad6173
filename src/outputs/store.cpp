// Loading, refreshing, publishing and writing the outputs store's copies,
// the verify mode, the export, and the journal, receipt and spawn reads.

#include "outputs/store.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>

#include "base/hash.h"
#include "base/strconv.h"
#include "forge/pr_records.h"
#include "journal/receipts.h"
#include "outputs/internal/store_parts.h"
#include "outputs/state/state_ops.h"
#include "store/db.h"
#include "store/rows.h"
#include "tail/tail.h"

namespace kesh::outputs {
namespace {

using store_internal::Using;

// Allocated once and not deleted, so it stays usable while other statics are being destroyed at
// exit. It guards the list below, which the stores of the process share, and is separate from each
// store's own mu_.
std::mutex& VerifyMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Hold VerifyMu while using the returned reference. VerifyFailures returns a copy for that reason.
std::vector<std::string>& VerifyFailed() {
  static auto* v = new std::vector<std::string>;
  return *v;
}

// LoadLocked rebuilds these shelves of the published copy after RepairLoaded has changed the
// working one, and puts their names in carry so that the next update writes the repaired entries.
constexpr std::array<std::string_view, 4> kRepairShelves = {"announced", "reviewed", "verdicts",
                                                            "scanned"};

// Revisions are decimal text. "7" gives "8"; an absent or empty revision, or text that is not
// wholly a number such as "7x", starts again at "1".
std::string NextRev(std::string_view text) {
  uint64_t n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return "1";
  return std::to_string(n + 1);
}

// A missing key and an empty value read the same, so comparisons made through this treat a row
// that is absent as equal to one holding "".
std::string MetaAt(const std::map<std::string, std::string, std::less<>>& m, std::string_view k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

// Leaves the shelves alone. A reload calls this before applying the meta rows, so that a scalar
// whose row has gone falls back to its default instead of keeping the old value.
void ResetScalars(State& s) {
  State fresh = NewState();
  s.Version = fresh.Version;
  s.PRRefsRepaired = fresh.PRRefsRepaired;
  s.PRBackfilledAt = fresh.PRBackfilledAt;
  s.PRBackfillFrom = fresh.PRBackfillFrom;
}

// Brings a published copy's scalars in line with the working copy, where repairs and change
// functions act.
void CopyScalars(State& dst, const State& src) {
  dst.Version = src.Version;
  dst.PRRefsRepaired = src.PRRefsRepaired;
  dst.PRBackfilledAt = src.PRBackfilledAt;
  dst.PRBackfillFrom = src.PRBackfillFrom;
}

using RowVisitor = std::function<Status(std::string_view shelf, std::string_view key,
                                        std::string_view value)>;

// Runs a row read and hands each row to visit; `what` names a failed query.
Status StoreEachRow(store::Stmt& st, std::string_view shelf_bound, const std::string& what,
                    const RowVisitor& visit) {
  Using q(st);
  // An empty shelf_bound means the statement yields shelf, key and value. Otherwise the shelf is
  // bound as its parameter and the rows hold just key and value, so the visitor is given the bound
  // name instead.
  if (!shelf_bound.empty()) q->Bind(1, shelf_bound);
  return store::EachRow(
      *q,
      [&](const store::Stmt& row) {
        if (shelf_bound.empty()) return visit(row.TextView(0), row.TextView(1), row.TextView(2));
        return visit(shelf_bound, row.TextView(0), row.TextView(1));
      },
      what);
}

Status ReadMeta(store::Stmt& st, const std::function<Status(std::string_view, std::string_view)>& v) {
  Using q(st);
  return store::EachRow(
      *q, [&](const store::Stmt& row) { return v(row.TextView(0), row.TextView(1)); },
      "outputs: reading meta");
}

}  // namespace

// Hashes the eight seed bytes, lowest first, and then the text. Shifting fixes the byte order
// whatever the machine: a seed of 0x0102 feeds 02, 01 and six zero bytes. WriteKeyLocked takes
// equal hashes to mean unchanged text.
uint64_t Store::HashOf(std::string_view text) const {
  char key[8];
  for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(seed_ >> (8 * i));
  return Fnv1a64Update(Fnv1a64Update(kFnv64Offset, std::string_view(key, 8)), text);
}

// Names the loaded shelves for the refusal messages, separated by commas.
std::string Store::HoldsText() const {
  std::string out;
  for (const Shelf* sh : loaded_) {
    if (!out.empty()) out += ", ";
    out += sh->Name();
  }
  return out;
}

std::vector<std::string> Store::VerifyFailures() {
  std::lock_guard lock(VerifyMu());
  return VerifyFailed();
}

LoadStats Store::Loads() {
  std::lock_guard lock(mu_);
  return loads_;
}

// ---- loading ----

Result<int64_t> Store::DataVersionLocked() {
  Using q(stmts_->data_version);
  int64_t version = 0;
  // No row reads as version 0.
  KESH_TRY(store::FirstRow(
      *q, [&](const store::Stmt& row) { version = row.Int64(0); },
      "outputs: reading data_version"));
  return version;
}

// Leaves dv as it is: the null working copy alone makes the next read or update load again, even
// if the data version has not moved. last_good_ also stays, so StandInLocked can still serve it.
void Store::ForgetLocked() {
  Copies& c = *c_;
  c.work.reset();
  c.pub.reset();
  c.hashes.clear();
  c.meta.clear();
  c.carry.clear();
  c.pub_rows.clear();
  c.pub_stale = false;
  c.handed.clear();
  c.handed_now.clear();
}

// Reads everything into locals and installs it at the end, so a failed row leaves the current
// copies untouched. Each value is decoded twice, once per copy, because the working copy will be
// changed in place while readers hold the published one.
Status Store::LoadLocked() {
  auto work = std::make_unique<State>(NewState());
  auto pub = std::make_shared<State>(NewState());
  std::map<std::string, std::string, std::less<>> meta;
  KESH_TRY(ReadMeta(stmts_->sel_meta, [&](std::string_view k, std::string_view v) -> Status {
    meta.emplace(std::string(k), std::string(v));
    KESH_TRY(SetMeta(*work, k, v));
    return SetMeta(*pub, k, v);
  }));
  decltype(c_->hashes) hashes;
  // Makes an entry for each loaded shelf, even one without rows. The visitor below uses the result
  // of find without checking it and depends on this.
  for (const Shelf* sh : loaded_) hashes[std::string(sh->Name())];
  auto visit = [&](std::string_view shelf, std::string_view key, std::string_view value) -> Status {
    const Shelf* sh = ShelfByName(shelf);
    // Rows of a shelf that is unknown or that this handle does not cover are skipped and stay in
    // the file.
    if (!sh || !is_loaded_.contains(shelf)) return Ok();
    KESH_TRY(sh->Put(*work, key, value));
    KESH_TRY(sh->Put(*pub, key, value));
    hashes.find(shelf)->second[std::string(key)] = HashOf(value);
    return Ok();
  };
  // A full handle reads the rows in one query; a partial one runs one query per shelf and so does
  // not read the others.
  if (full_) {
    KESH_TRY(StoreEachRow(stmts_->sel_all, {}, "outputs: reading rows", visit));
  } else {
    for (const Shelf* sh : loaded_)
      KESH_TRY(StoreEachRow(stmts_->sel_shelf, sh->Name(),
                            fmt::format("outputs: reading {}", sh->Name()), visit));
  }
  std::vector<std::string> carry;
  // The hashes were taken from the file's text, before the repair. They must stay that way: the
  // difference is what makes the next update write the repaired entries.
  if (full_ && RepairLoaded(*work)) {
    for (std::string_view name : kRepairShelves) {
      carry.emplace_back(name);
      const Shelf* sh = ShelfByName(name);
      sh->Clear(*pub);
      // Goes through the encoded text, so the published copy gets its own objects rather than
      // sharing those of the working copy.
      KESH_TRY(sh->Each(*work, [&](const std::string& key, const ShelfValue& v) -> Status {
        KESH_ASSIGN_OR_RETURN(std::string text, EncodeValue(v));
        return sh->Put(*pub, key, text);
      }));
      // Put does not run for a shelf without entries, so Ensure covers that case after the Clear.
      sh->Ensure(*pub);
    }
    // The published scalars came straight from the meta rows, before the repair ran on the working
    // copy.
    CopyScalars(*pub, *work);
  }
  // Publish takes a mutable state, so it comes before Freeze. The same order holds wherever a
  // published copy is built.
  Publish(*pub);
  pub->Freeze();
  Copies& c = *c_;
  c.work = std::move(work);
  c.pub = std::move(pub);
  c.hashes = std::move(hashes);
  c.meta = std::move(meta);
  c.carry = std::move(carry);
  // Rows waiting to be published belonged to the copies just replaced and must not be laid over
  // the new ones.
  c.pub_rows.clear();
  c.handed.clear();
  c.handed_now.clear();
  c.pub_stale = false;
  ++loads_.full;
  return Ok();
}

// Compares the stored revision of each shelf with the remembered one and reloads those that moved,
// or loads in full when the revisions cannot settle it. Both callers run it inside a transaction,
// so the meta rows and the shelf rows agree.
Status Store::RefreshLocked() {
  Copies& c = *c_;
  // While carry is not empty the working copy holds repairs the file lacks. Reloading single
  // shelves would bring unrepaired rows back, so the full load, which repairs again, is used.
  if (!c.work || !c.pub || !c.carry.empty()) return LoadLocked();
  std::map<std::string, std::string, std::less<>> meta;
  KESH_TRY(ReadMeta(stmts_->sel_meta, [&](std::string_view k, std::string_view v) -> Status {
    meta.emplace(std::string(k), std::string(v));
    return Ok();
  }));
  bool moved = false;
  std::vector<const Shelf*> stale;
  for (const Shelf* sh : outputs::Shelves()) {
    std::string key = "rev:" + std::string(sh->Name());
    auto o = c.meta.find(key);
    auto n = meta.find(key);
    bool loaded = is_loaded_.contains(sh->Name());
    // Without a revision on both sides there is no telling whether a loaded shelf changed.
    if (loaded && (o == c.meta.end() || n == meta.end())) return LoadLocked();
    // Also counts shelves this handle does not cover. If one of those goes from "4" to "5", moved
    // is set and stale stays empty, so the reload just takes over the new meta rows and avoids a
    // full load.
    bool differs = (o == c.meta.end()) != (n == meta.end()) ||
                   (o != c.meta.end() && o->second != n->second);
    if (!differs) continue;
    moved = true;
    if (loaded) stale.push_back(sh);
  }
  bool scalars = false;
  for (std::string_view k : kMetaNames) scalars = scalars || MetaAt(c.meta, k) != MetaAt(meta, k);
  // A moved data version with nothing to show for it (the journal or the
  // receipts aged elsewhere) cannot be told apart from a write this handle
  // does not understand: load everything.
  if (!moved && !scalars) return LoadLocked();
  std::map<std::string, std::string> m(meta.begin(), meta.end());
  return ReloadShelvesLocked(std::move(m), stale);
}

// Changes the working copy in place, so an error can leave it half reloaded. The callers answer an
// error with ForgetLocked. The published copy is built aside and swapped in at the end.
Status Store::ReloadShelvesLocked(std::map<std::string, std::string> meta,
                                  const std::vector<const Shelf*>& stale) {
  Copies& c = *c_;
  // Shares every table of the state before; only the stale ones are replaced.
  auto np = std::make_shared<State>(*c.pub);
  np->marks.reset();
  bool prs = false;
  for (const Shelf* sh : stale) {
    std::string name(sh->Name());
    sh->Clear(*c.work);
    sh->Clear(*np);
    c.hashes[name].clear();
    // Values queued by earlier updates are older than the rows about to be read, and
    // RepublishLocked would lay them over these. Queued rows of the other shelves are kept, and
    // pub_stale with them, so they still reach the next snapshot.
    c.pub_rows.erase(name);
    c.handed.erase(name);
    c.handed_now.erase(name);
    prs = prs || name == "prs";
  }
  for (const Shelf* sh : stale) {
    auto& h = c.hashes[std::string(sh->Name())];
    KESH_TRY(StoreEachRow(stmts_->sel_shelf, sh->Name(),
                          fmt::format("outputs: reading {}", sh->Name()),
                          [&](std::string_view, std::string_view key, std::string_view value) -> Status {
                            KESH_TRY(sh->Put(*c.work, key, value));
                            KESH_TRY(sh->Put(*np, key, value));
                            h[std::string(key)] = HashOf(value);
                            return Ok();
                          }));
  }
  // A shelf that was cleared and has no rows left would otherwise stay unmade.
  for (std::string_view name : kAlwaysMade) {
    ShelfByName(name)->Ensure(*c.work);
    ShelfByName(name)->Ensure(*np);
  }
  ResetScalars(*c.work);
  for (std::string_view k : kMetaNames) {
    auto it = meta.find(std::string(k));
    if (it != meta.end()) KESH_TRY(SetMeta(*c.work, k, it->second));
  }
  CopyScalars(*np, *c.work);
  // Publish is run again only when the prs shelf was reloaded; RepublishLocked follows the same
  // rule.
  if (prs) Publish(*np);
  np->Freeze();
  c.pub = std::move(np);
  c.meta = decltype(c.meta)(meta.begin(), meta.end());
  for (const Shelf* sh : stale) loads_.shelves.emplace_back(sh->Name());
  return Ok();
}

// The version is checked first without a transaction, which is the cheap path when nothing moved.
// It is read again inside the read transaction because another writer may commit in between, and
// the version remembered must be that of the rows loaded.
Status Store::EnsureLoadedLocked() {
  auto dv = DataVersionLocked();
  if (!dv) return Fail(std::move(dv).error());
  if (c_->work && *dv == c_->dv) return Ok();
  auto tx = db_->BeginRead();
  if (!tx) return Fail(Wrap(std::move(tx).error(), "outputs: beginning a read"));
  auto inside = DataVersionLocked();
  Status st = inside ? RefreshLocked() : Status(Fail(inside.error()));
  (void)tx->Rollback();
  if (!st) {
    // The refresh may have stopped halfway through a shelf, so the copies are dropped and the next
    // call loads in full.
    ForgetLocked();
    return st;
  }
  c_->dv = *inside;
  return Ok();
}

// Keeps the error for ReadFailed and Degraded. The fresh state is not stored as last_good_, so it
// cannot later pass for something that was read from the file.
std::shared_ptr<const State> Store::StandInLocked(Error err) {
  read_failed_ = std::move(err);
  if (last_good_) return last_good_;
  auto fresh = std::make_shared<State>(NewState());
  Publish(*fresh);
  fresh->Freeze();
  return fresh;
}

// Lays the queued rows over a new copy of the published state; states already handed to readers
// are left alone. It runs from Snapshot, not per update, so a key written by three updates between
// two snapshots is applied once, with its last value.
void Store::RepublishLocked() {
  Copies& c = *c_;
  // Shares every table of the state before; a changed one is copied once.
  auto np = std::make_shared<State>(*c.pub);
  np->marks.reset();
  CopyScalars(*np, *c.work);
  bool prs = false;
  for (auto& [name, rows] : c.pub_rows) {
    const Shelf* sh = ShelfByName(name);
    if (!sh) continue;
    sh->Ensure(*np);
    for (auto& [key, e] : rows) {
      if (e.gone) {
        sh->Del(*np, key);
      } else {
        sh->Set(*np, key, e.v);
      }
    }
    // When deletions emptied the shelf and it is nil in the working copy, it is made nil here too.
    // Ensure above would otherwise leave an empty shelf where the working copy has none.
    if (sh->Size(*np) == 0 && sh->IsNil(*c.work)) sh->Clear(*np);
    prs = prs || name == "prs";
  }
  if (prs) Publish(*np);
  np->Freeze();
  c.pub = std::move(np);
  c.pub_rows.clear();
  c.pub_stale = false;
}

std::shared_ptr<const State> Store::Snapshot() {
  std::lock_guard lock(mu_);
  if (auto st = OpenLocked(); !st) {
    unreadable_ = st.error();
    Notice(fmt::format("kesh: {}\n", st.error().text()));
    return StandInLocked(std::move(st).error());
  }
  unreadable_.reset();
  Status st = Ok();
  // Taken after the file was opened, so a failing open leaves an injected fault for a later call.
  // It replaces the load and is cleared at once.
  if (read_fault_) {
    st = Fail(std::move(*read_fault_));
    read_fault_.reset();
  } else {
    st = EnsureLoadedLocked();
  }
  if (!st) {
    Notice(fmt::format("kesh: {}\n", st.error().text()));
    return StandInLocked(std::move(st).error());
  }
  // Must follow the load, which may have dropped queued rows of the shelves it reloaded.
  if (c_->pub_stale) RepublishLocked();
  read_failed_.reset();
  last_good_ = c_->pub;
  return c_->pub;
}

// Does not open the file or make the first load; without both it answers false, as it does when
// the version cannot be read. True means that the version moved, even if the reload then failed
// and left just a notice.
bool Store::ReloadIfChangedOnDisk() {
  std::lock_guard lock(mu_);
  if (!db_ || !c_->work) return false;
  auto dv = DataVersionLocked();
  if (!dv || *dv == c_->dv) return false;
  if (auto st = EnsureLoadedLocked(); !st) Notice(fmt::format("kesh: {}\n", st.error().text()));
  return true;
}

void Store::Reload() {
  std::lock_guard lock(mu_);
  ForgetLocked();
}

std::string Store::ReadFailed() {
  std::lock_guard lock(mu_);
  return read_failed_ ? read_failed_->text() : std::string();
}

std::string Store::Degraded() {
  std::lock_guard lock(mu_);
  if (!reset_.empty()) return reset_;
  if (unreadable_) return unreadable_->text();
  if (read_failed_) return read_failed_->text();
  return {};
}

void Store::InjectReadFault(Error err) {
  std::lock_guard lock(mu_);
  read_fault_ = std::move(err);
}

// Unlike Reload, this drops the last good state too. The statements go before the connection they
// were prepared on, and db_ is released even when closing fails, so the next operation opens anew.
Status Store::Close() {
  std::lock_guard lock(mu_);
  ForgetLocked();
  last_good_.reset();
  stmts_.reset();
  if (!db_) return Ok();
  Status st = db_->Close();
  db_.reset();
  return st;
}

// ---- writing ----

Status Store::UpdateFor(journal::Pending* receipt, const ChangeFn& fn) {
  // read_only_ is const, so it can be read before taking the lock.
  if (read_only_) return Fail(Error(kErrReadOnly));
  std::lock_guard lock(mu_);
  if (auto st = OpenLocked(); !st) {
    unreadable_ = st.error();
    return st;
  }
  unreadable_.reset();

  // Set once the change function starts. From then on the working copy may hold changes that a
  // rollback takes out of the file, so a failure must forget the copies; a failure before that
  // keeps them.
  bool ran = false;
  std::optional<Error> verify_err;
  auto fail = [&](Error e) -> Status {
    if (receipt) receipt->Discard();
    if (ran) ForgetLocked();
    if (c_->work) c_->work->marks.reset();
    return Fail(std::move(e));
  };
  // An immediate transaction takes the write lock at the start, so no other writer can commit
  // between the version check, the change and the commit.
  auto tx = db_->BeginImmediate();
  if (!tx) return fail(Wrap(std::move(tx).error(), "outputs: beginning a transaction"));
  journal::Exec ex = journal::Exec::Prepared(*db_);
  Time at = clock_->Now();
  auto appended = journal::InTx(ex, at, "outputs.update", [&]() -> Result<journal::Change> {
    journal::Change change;
    KESH_TRY(UpdateInTxLocked(fn, change, ran));
    return change;
  });
  if (!appended) return fail(std::move(appended).error());
  // The receipt is written in the same transaction as the change, so both are kept or neither is.
  // It is marked committed only after the commit succeeded.
  if (*appended && receipt) {
    if (auto st = journal::WritePending(*db_, receipt, clock_->Now()); !st)
      return fail(std::move(st).error());
  }
  // Runs before the commit, so it sees this transaction's rows. A mismatch does not roll back: the
  // update is committed and settled first, and then the error is returned, so a caller who gets it
  // must not assume that nothing was written.
  if (verify_) verify_err = VerifyLocked(*c_->work);
  if (auto st = tx->Commit(); !st) return fail(Wrap(std::move(st).error(), "outputs: committing"));
  if (*appended && receipt) receipt->Committed("outputs");

  c_->work->marks.reset();
  // WriteLocked has compared the carried shelves with the file, by name or as part of all loaded
  // shelves. Clearing waits for the commit.
  c_->carry.clear();
  if (auto st = SettleHandedLocked(); !st) return st;
  if (verify_err) {
    {
      std::lock_guard vl(VerifyMu());
      VerifyFailed().push_back(verify_err->text());
    }
    return Fail(std::move(*verify_err));
  }
  return Ok();
}

// The result goes out through change, which stays untouched when no row was written; the number
// returned is always 0 on success. ran tells the caller whether the working copy may have been
// altered.
Result<int64_t> Store::UpdateInTxLocked(const ChangeFn& fn, journal::Change& change, bool& ran) {
  KESH_ASSIGN_OR_RETURN(int64_t dv, DataVersionLocked());
  if (!c_->work || dv != c_->dv) {
    if (auto st = RefreshLocked(); !st) {
      ForgetLocked();
      return Fail(std::move(st).error());
    }
    c_->dv = dv;
  }
  State& work = *c_->work;
  // Marks left from earlier would be taken for those of this change.
  work.marks.reset();
  ran = true;
  fn(work);
  KESH_TRY(WriteLocked(work));
  if (c_->touched.Empty()) return 0;
  change = c_->touched.ToChange("outputs");
  // With a kind of "outputs.prs" the rest is "prs", and the revision comes from "rev:prs".
  // WriteLocked has already raised it, so 7 before the update is journaled as 8. When the rest is
  // not a shelf name, rev is left as it was.
  std::string_view rest = std::string_view(change.kind).substr(std::string_view("outputs.").size());
  if (ShelfByName(rest)) {
    std::string rev = MetaAt(c_->meta, "rev:" + std::string(rest));
    int64_t n = 0;
    auto r = std::from_chars(rev.data(), rev.data() + rev.size(), n);
    if (r.ec == std::errc() && r.ptr == rev.data() + rev.size()) change.rev = n;
  }
  return 0;
}

// Runs before the first write. WriteLocked relies on it when it dereferences ShelfByName for
// marked names.
Status Store::RefuseUnloadedLocked(const State& s) {
  if (s.marks) {
    for (const auto& [name, mark] : *s.marks) {
      if (!ShelfByName(name))
        return Fail(Code::kInvalidArgument,
                    fmt::format("outputs: a mutation marked {}, which is not a shelf", Quote(name)));
      if (!is_loaded_.contains(name))
        return Fail(Code::kFailedPrecondition,
                    fmt::format("outputs: a mutation marked shelf {}, which this store was not "
                                "opened for (it holds {})",
                                Quote(name), HoldsText()));
    }
  }
  if (full_) return Ok();
  // Shelves the handle did not load are empty in the working copy, so an entry found there was put
  // in by the change function without a mark.
  for (const Shelf* sh : outputs::Shelves()) {
    if (is_loaded_.contains(sh->Name()) || sh->Size(s) == 0) continue;
    return Fail(Code::kFailedPrecondition,
                fmt::format("outputs: a mutation wrote shelf {}, which this store was not opened "
                            "for (it holds {}) — it cannot know what that write would overwrite",
                            Quote(sh->Name()), HoldsText()));
  }
  return Ok();
}

// Writes in a fixed order: the scalars, the shelf entries, then the revisions, which depend on
// what the first two touched. The remembered meta and hashes move along with each write, before
// the commit, which is why a later failure has to forget them.
Status Store::WriteLocked(State& s) {
  KESH_TRY(RefuseUnloadedLocked(s));
  Copies& c = *c_;
  c.touched = journal::Touched();
  for (const auto& [k, v] : MetaOf(s)) {
    if (MetaAt(c.meta, k) == v) continue;
    KESH_TRY(UpsertMetaLocked(k, v));
    c.meta[k] = v;
    c.touched.Add("meta", k);
    c.pub_stale = true;
  }
  if (s.marks) {
    // Repairs made while loading set no marks for this change, so the carried shelves are compared
    // in full. If one is also marked below, the second pass finds equal hashes and writes nothing
    // more.
    for (const std::string& name : std::vector<std::string>(c.carry))
      KESH_TRY(ReconcileShelfLocked(*ShelfByName(name), s));
    // Copied: writing a key hands it on, which never touches the marks.
    auto marks = *s.marks;
    for (const auto& [name, mark] : marks) {
      const Shelf& sh = *ShelfByName(name);
      if (mark.whole) {
        KESH_TRY(ReconcileShelfLocked(sh, s));
      } else {
        for (const std::string& key : mark.keys) KESH_TRY(WriteKeyLocked(sh, s, key));
      }
    }
  } else {
    // Without marks there is no hint of what changed, so each loaded shelf is encoded and
    // compared.
    for (const Shelf* sh : loaded_) KESH_TRY(ReconcileShelfLocked(*sh, s));
  }
  // One step per shelf, however many keys were written: three changed keys in one shelf take it
  // from "7" to "8". Other handles detect the change by this in RefreshLocked.
  for (const std::string& name : c.touched.Categories()) {
    if (name == "meta") continue;
    std::string key = "rev:" + name;
    std::string next = NextRev(MetaAt(c.meta, key));
    KESH_TRY(UpsertMetaLocked(key, next));
    c.meta[key] = next;
  }
  return Ok();
}

// Collects the keys first because WriteKeyLocked changes both the shelf and the hash table. If the
// file has a and b and the state b and c, the keys are b, c and a: b is skipped when its text is
// the same, c is written and a is deleted.
Status Store::ReconcileShelfLocked(const Shelf& shelf, State& s) {
  std::vector<std::string> keys;
  KESH_TRY(shelf.Each(s, [&](const std::string& key, const ShelfValue&) -> Status {
    keys.push_back(key);
    return Ok();
  }));
  auto& h = c_->hashes[std::string(shelf.Name())];
  for (const auto& [key, hash] : h) {
    if (!shelf.Get(s, key).second) keys.push_back(key);
  }
  for (const std::string& key : keys) KESH_TRY(WriteKeyLocked(shelf, s, key));
  return Ok();
}

// Makes one row of the file match the state. The stored hash stands for the row: held with another
// hash or none means write, not held but hashed means delete, and the remaining cases write
// nothing.
Status Store::WriteKeyLocked(const Shelf& shelf, State& s, const std::string& key) {
  Copies& c = *c_;
  std::string name(shelf.Name());
  auto& h = c.hashes[name];
  auto [value, held] = shelf.Get(s, key);
  auto it = h.find(key);
  if (held) {
    auto text = EncodeValue(value);
    if (!text)
      return Fail(Wrap(std::move(text).error(),
                       fmt::format("outputs: encoding {} {}", name, Quote(key))));
    uint64_t hash = HashOf(*text);
    if (it != h.end() && it->second == hash) return Ok();
    {
      Using up(stmts_->entry_upsert);
      up->Bind(1, name).Bind(2, key).Bind(3, *text);
      if (auto r = up->Run(); !r)
        return Fail(Wrap(std::move(r).error(), fmt::format("outputs: writing {} {}", name, Quote(key))));
    }
    h[key] = hash;
    c.touched.Add(name, key);
    // The built object goes to readers; the working copy keeps its own.
    KESH_TRY(shelf.Put(s, key, *text));
    c.pub_rows[name][key] = PubEntry{std::move(value), false};
    c.pub_stale = true;
    // The text is kept so that SettleHandedLocked can later decode a separate object for readers.
    c.handed_now[name][key] = std::move(*text);
    return Ok();
  }
  // Neither held nor stored, as when a change adds a key and removes it again.
  if (it == h.end()) return Ok();
  {
    Using del(stmts_->entry_del);
    del->Bind(1, name).Bind(2, key);
    if (auto r = del->Run(); !r)
      return Fail(Wrap(std::move(r).error(), fmt::format("outputs: deleting {} {}", name, Quote(key))));
  }
  h.erase(it);
  c.touched.Add(name, key);
  // A queued deletion: RepublishLocked removes the key from the published copy when gone is set.
  c.pub_rows[name][key] = PubEntry{ShelfValue{}, true};
  c.pub_stale = true;
  return Ok();
}

// Objects built by a change function are published for the time being; the next successful update
// replaces them with ones decoded from the stored text. If one update writes k and the next writes
// j, the second queues a decoded k and leaves j in handed for its own successor.
Status Store::SettleHandedLocked() {
  Copies& c = *c_;
  for (const auto& [name, keys] : c.handed) {
    const Shelf* sh = ShelfByName(name);
    auto now_it = c.handed_now.find(name);
    for (const auto& [key, text] : keys) {
      // This update wrote the key again, so the older text must not replace the newer value.
      if (now_it != c.handed_now.end() && now_it->second.contains(key)) continue;
      // A key deleted since has its deletion queued in pub_rows, and queueing a value here would
      // bring it back for readers.
      if (!sh || !sh->Get(*c.work, key).second) continue;
      auto v = sh->Decode(text);
      if (!v) continue;
      c.pub_rows[name][key] = PubEntry{std::move(*v), false};
      c.pub_stale = true;
    }
  }
  c.handed = std::move(c.handed_now);
  c.handed_now.clear();
  return Ok();
}

// Reads the loaded shelves back and compares them with the state as text, both ways. Nothing is
// returned when they match; a failed read is returned as the error.
std::optional<Error> Store::VerifyLocked(const State& s) {
  std::vector<std::string> lines;
  std::map<std::string, std::map<std::string, std::string>> stored;
  for (const Shelf* sh : loaded_) {
    auto& rows = stored[std::string(sh->Name())];
    auto st = StoreEachRow(stmts_->sel_shelf, sh->Name(), fmt::format("outputs: reading {}", sh->Name()),
                           [&](std::string_view, std::string_view k, std::string_view v) -> Status {
                             rows.emplace(std::string(k), std::string(v));
                             return Ok();
                           });
    if (!st) return st.error();
  }
  std::map<std::string, std::string, std::less<>> meta;
  auto mst = ReadMeta(stmts_->sel_meta, [&](std::string_view k, std::string_view v) -> Status {
    meta.emplace(std::string(k), std::string(v));
    return Ok();
  });
  if (!mst) return mst.error();
  for (const Shelf* sh : loaded_) {
    auto& rows = stored[std::string(sh->Name())];
    (void)sh->Each(s, [&](const std::string& key, const ShelfValue& v) -> Status {
      auto text = EncodeValue(v);
      // A value that cannot be encoded counts as empty text here, so it shows up as a difference
      // from a stored row that has text.
      std::string mine = text ? *text : std::string();
      auto it = rows.find(key);
      if (it == rows.end()) {
        lines.push_back(fmt::format("  {} {} is in the state and not in the store", sh->Name(), Quote(key)));
      } else {
        if (it->second != mine)
          lines.push_back(fmt::format("  {} {} differs:\n    state: {}\n    store: {}", sh->Name(),
                                      Quote(key), mine, it->second));
        // Matched rows are removed, so what remains afterwards is exactly what the state lacks.
        rows.erase(it);
      }
      return Ok();
    });
  }
  for (const Shelf* sh : loaded_)
    for (const auto& [key, text] : stored[std::string(sh->Name())])
      lines.push_back(fmt::format("  {} {} is in the store and not in the state", sh->Name(), Quote(key)));
  for (const auto& [k, v] : MetaOf(s)) {
    std::string theirs = MetaAt(meta, k);
    if (theirs != v) lines.push_back(fmt::format("  meta {}: state {}, store {}", k, v, theirs));
  }
  if (lines.empty()) return std::nullopt;
  // Sorted before cutting, so the same differences give the same message. With 15 lines, 12 are
  // shown, followed by "…and 3 more".
  std::sort(lines.begin(), lines.end());
  size_t more = 0;
  if (lines.size() > 12) {
    more = lines.size() - 12;
    lines.resize(12);
    lines.push_back(fmt::format("  …and {} more", more));
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += "\n";
    joined += lines[i];
  }
  return Error(Code::kInternal,
               fmt::format("{}=1: the store does not match the state after this Update — a "
                           "mutation changed an entry without marking it (outputs/marks):\n{}",
                           kVerifyEnv, joined));
}

// ---- the export ----

Result<std::string> Store::ExportJSON() {
  std::lock_guard lock(mu_);
  KESH_TRY(OpenLocked());
  KESH_ASSIGN_OR_RETURN(store::Tx tx, db_->BeginRead());
  // Built from the file alone: the copies in memory are neither used nor changed, and a partial
  // handle exports the shelves it did not load as well. One read transaction keeps the meta rows
  // and the entries consistent.
  State s = NewState();
  KESH_TRY(ReadMeta(stmts_->sel_meta, [&](std::string_view k, std::string_view v) {
    return SetMeta(s, k, v);
  }));
  KESH_TRY(StoreEachRow(stmts_->sel_all, {}, "outputs: reading rows",
                        [&](std::string_view shelf, std::string_view key, std::string_view value) -> Status {
                          const Shelf* sh = ShelfByName(shelf);
                          // Rows of a shelf this code does not know are left out of the document.
                          if (!sh) return Ok();
                          return sh->Put(s, key, value);
                        }));
  (void)tx.Rollback();
  return EncodeDocument(s, json::Options::Indented("", "  "));
}

// ---- the journal, receipts and spawns ----

Result<std::vector<journal::Row>> Store::Journal(int64_t after, int limit) {
  std::lock_guard lock(mu_);
  KESH_TRY(OpenLocked());
  return journal::Read(*db_, after, limit);
}

Result<int64_t> Store::LastJournalSeq() {
  std::lock_guard lock(mu_);
  KESH_TRY(OpenLocked());
  return journal::Last(*db_);
}

Result<std::optional<journal::Receipt>> Store::Receipt(std::string_view command_id) {
  std::lock_guard lock(mu_);
  KESH_TRY(OpenLocked());
  return journal::GetReceipt(*db_, command_id);
}

Result<std::vector<journal::Receipt>> Store::Receipts(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  KESH_TRY(OpenLocked());
  return journal::Receipts(*db_, ids);
}

Result<journal::PruneCounts> Store::PruneReceipts(Time now) {
  if (read_only_) return Fail(Error(kErrReadOnly));
  std::lock_guard lock(mu_);
  KESH_TRY(OpenLocked());
  return journal::PruneReceipts(*db_, now);
}

// Uses nothing but the constant path, so there is no shared state to lock.
Result<std::unique_ptr<tail::Tail>> Store::OpenJournalTail() { return tail::OpenTail(db_path_); }

Result<std::vector<Ref<SpawnRecord>>> Store::SpawnsOf(std::string_view parent) {
  std::lock_guard lock(mu_);
  if (auto st = OpenLocked(); !st) {
    unreadable_ = st.error();
    return Fail(std::move(st).error());
  }
  unreadable_.reset();
  // Decodes straight from the file, so it also works on a handle that was not opened for this
  // shelf.
  const Shelf* spawns = ShelfByName("spawns");
  std::vector<Ref<SpawnRecord>> out;
  Using q(stmts_->sel_spawns_of);
  q->Bind(1, "spawns").Bind(2, parent);
  KESH_TRY(store::EachRow(
      *q,
      [&](const store::Stmt& row) -> Status {
        auto v = spawns->Decode(row.TextView(1));
        if (!v) {
          Error e = std::move(v).error();
          // Adds the row's key to the decode error, so the broken record can be found. One such
          // row fails the whole call.
          std::string text = fmt::format("{} (row {})", e.text(), row.TextView(0));
          return Fail(WrapAll(e.code(), std::move(text), {e}));
        }
        const auto* rec = std::get_if<Ref<SpawnRecord>>(&*v);
        // A value of another type becomes a null entry, so callers must check each element.
        out.push_back(rec ? *rec : nullptr);
        return Ok();
      },
      fmt::format("outputs: reading the spawns of {}", parent)));
  // Null entries sort as Time{}, and records with equal times keep the order in which the query
  // gave them.
  std::stable_sort(out.begin(), out.end(), [](const Ref<SpawnRecord>& a, const Ref<SpawnRecord>& b) {
    Time ta = a ? a->At : Time{};
    Time tb = b ? b->At : Time{};
    return ta < tb;
  });
  return out;
}

}  // namespace kesh::outputs
