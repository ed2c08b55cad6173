/*
 * Keeps an in-memory State in step with the database rows and hands readers immutable snapshots of
 * it. A load fills work_ from the rows, or from a copy file whose stamp matches, and indexes a
 * fingerprint per record; the write path compares against those prints to write just what moved.
 * Update runs a mutation on work_ inside a transaction, writes the marked records, and collects
 * their ids so the next snapshot can be republished from them. Methods ending in Locked expect the
 * connection's mutex to be held. A failed mutation discards work_, so memory is rebuilt from the
 * rolled-back rows.
 */
#include "registry/model_tables.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/scope_exit.h"
#include "base/stages.h"
#include "registry/state_picture.h"
#include "registry/legacy.h"
#include "registry/store.h"
#include "registry/txindex_picture.h"
#include "store/db.h"
#include "store/rows.h"
#include "store/stamp.h"

namespace kesh::registry {

// ---- loading ----

Result<State> ModelTables::LoadAllLocked(bool with_waits) {
  State st;
  st.Version = kStateVersion;
  st.dir = conn_.Dir();
  KESH_TRY(EachRow(conn_.DbLocked(), "meta", "SELECT key, value FROM meta", [&](store::Stmt& q) -> Status {
    std::string_view key = q.TextView(0);
    std::string_view value = q.TextView(1);
    // Other keys are passed over. A version counts only if the whole text parses: "7" is taken,
    // while "7x" stops before the end and leaves kStateVersion in place.
    if (key == "machine_id") {
      st.MachineID = std::string(value);
    } else if (key == "state_version") {
      int v = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), v);
      if (r.ec == std::errc() && r.ptr == value.data() + value.size()) st.Version = v;
    }
    return Ok();
  }));
  if (st.MachineID.empty()) st.MachineID = conn_.MachineIDOf();

  AgentRows agents;
  KESH_TRY(ScanAgents(conn_.DbLocked(), agents));
  SessionRows sessions;
  KESH_TRY(ScanSessions(conn_.DbLocked(), sessions));
  // Waits come from waits_, which outlives a reload, and not from the queries here. An id in
  // waits_ with no session row is skipped.
  if (with_waits) {
    for (const auto& [id, waits] : waits_) {
      auto it = sessions.find(id);
      if (it != sessions.end()) it->second->waits.Edit() = waits;
    }
  }
  // The end hint affects speed only: ids arriving in ascending order go in without a search, and
  // any other order still lands correctly.
  for (auto& [id, a] : agents) st.Agents.emplace_hint(st.Agents.end(), id, std::move(a));
  for (auto& [id, s] : sessions) st.Sessions.emplace_hint(st.Sessions.end(), id, std::move(s));

  KESH_TRY(
      EachRow(conn_.DbLocked(), "ours", "SELECT native_id, at FROM ours", [&](store::Stmt& q) -> Status {
        std::string native = q.Text(0);
        Time at = q.TimeAt(1);
        st.Ours[native] = true;
        // A zero time leaves the mark undated, and WriteOurLocked then falls back to its default
        // stamp.
        if (!IsZero(at)) st.DateMark(native, at);
        return Ok();
      }));
  return st;
}

void ModelTables::LoadedLocked(State st, int64_t data_version,
                               PrintMap* prints,
                               bool prints_own) {
  // work_ must be in place first, because IndexLocked reads it. Dropping published_ and the
  // pending ids makes the next snapshot start from the new model; last_shown_ is left alone as the
  // fallback for a failed read.
  work_ = std::make_unique<State>(std::move(st));
  data_version_ = data_version;
  IndexLocked(prints, prints_own);
  published_.reset();
  DropHoldLocked();
  pub_dirty_.clear();
  pub_ours_.clear();
}

// Makes work_ match the rows, reloading only when there is no model or the data version has moved.
// On success data_version_ names the version the model was loaded at.
Status ModelTables::EnsureWorkLocked() {
  KESH_ASSIGN_OR_RETURN(int64_t dv, conn_.DataVersionLocked());
  if (work_ && dv == data_version_) return Ok();
  auto tx = conn_.DbLocked().BeginRead();
  if (!tx) return Fail(Wrap(std::move(tx).error(), "registry: beginning a read"));
  // Asked again inside the read: a commit may land between the check above and BeginRead, and the
  // version kept must belong to the rows loaded here.
  KESH_ASSIGN_OR_RETURN(int64_t version, conn_.DataVersionLocked());
  // The stamp and the rows come from one read, so a copy never pairs one
  // writer's stamp with another's rows. A reader leaves the folder as it is,
  // and only a handle's first load uses the copy: a long-lived handle
  // reloading after every other process's commit would rewrite it each time.
  std::optional<statepicture::Stamp> stamp;
  const bool first = !loaded_once_;
  // Set before the load has succeeded, so a first load that fails also uses up the one try at the
  // copy.
  loaded_once_ = true;
  const std::string pic_file = conn_.ReadOnly() || conn_.Dir().empty() || !first
                                   ? std::string()
                                   : path::Join(conn_.Dir(), statepicture::kFileName);
  if (!pic_file.empty()) {
    // KeepPictureLocked does nothing while this is empty, so a load that may not use the copy does
    // not cause one to be written either.
    pic_file_ = pic_file;
    StageTimer looking("    registry picture");
    StageTimer stamping("      registry stamp");
    if (std::string build = PictureBuildLocked(); !build.empty()) {
      if (auto got = statepicture::ReadStamp(conn_.DbLocked(), std::move(build)); got)
        stamp = std::move(*got);
    }
    stamping.Stop();
    if (stamp) {
      StageTimer reading("      registry picture read");
      std::optional<txpicture::CopyBytes> bytes = txpicture::ReadCopy(pic_file);
      reading.Stop();
      StageTimer decoding("      registry picture decode");
      if (bytes) {
        if (std::optional<statepicture::Kept> kept =
                statepicture::Decode(bytes->view(), *stamp, conn_.Dir())) {
          decoding.Stop();
          (void)tx->Rollback();
          // Remembering the stamp lets KeepPictureLocked skip the write when the rows still carry
          // the same stamp at the close.
          pic_stamp_ = *stamp;
          for (const auto& [id, waits] : waits_)
            if (Session* s = kept->state.EditSession(id)) s->waits.Edit() = waits;
          StageTimer indexing("      registry prints");
          // Handing over the stored prints spares IndexLocked from fingerprinting every record.
          LoadedLocked(std::move(kept->state), version, &kept->prints, kept->prints_own);
          return Ok();
        }
      }
    }
  }
  // Reached whenever the copy could not serve: no file allowed, no build mark, no stamp, no bytes
  // or a failed decode. None of these is an error, as the rows alone are enough.
  KESH_ASSIGN_OR_RETURN(State st, LoadAllLocked(true));
  (void)tx->Rollback();
  LoadedLocked(std::move(st), version);
  // The copy is made at the close, of the rows as this handle's own writes
  // leave them: made now, those writes would stale it at once.
  return Ok();
}

void ModelTables::KeepPictureLocked() {
  // Without an open connection there is no stamp to read, and without work_ there is nothing to
  // encode.
  if (pic_file_.empty() || !work_ || !conn_.IsOpenLocked()) return;
  auto tx = conn_.DbLocked().BeginRead();
  if (!tx) return;
  // Another connection's commit since the load: the model may not be the rows.
  std::optional<statepicture::Stamp> stamp;
  if (Result<int64_t> dv = conn_.DataVersionLocked(); dv && *dv == data_version_) {
    if (std::string build = PictureBuildLocked(); !build.empty())
      if (auto got = statepicture::ReadStamp(conn_.DbLocked(), std::move(build)); got)
        stamp = std::move(*got);
  }
  (void)tx->Rollback();
  if (!stamp || stamp == pic_stamp_) return;
  pic_stamp_ = stamp;
  // The model outlives the writer: the close keeps it until the next open,
  // and waits for the writer first.
  conn_.WriteCopyLocked("the registry copy", [file = pic_file_, at = std::move(*stamp),
                                             model = work_.get(), prints = fp_] {
    // A copy that cannot be written is only a slower next start.
    (void)txpicture::Save(file, statepicture::Encode(at, *model, prints));
  });
}

// Names the build and the database file together: mark "b1" on device 5, inode 77 gives "b1|5:77".
// An empty result means no identity could be made, and both callers then go without a stamp, hence
// without a copy.
std::string ModelTables::PictureBuildLocked() const {
  // The file's own identity too: a store moved aside and begun again may
  // come back to the same counts.
  struct stat sb {};
  std::string build = txpicture::BuildMark();
  if (build.empty() || ::stat(conn_.DBPath().c_str(), &sb) != 0) return "";
  return fmt::format("{}|{}:{}", build, sb.st_dev, sb.st_ino);
}

void ModelTables::OpenedLocked() { retired_.reset(); }

void ModelTables::ForgetPrintsLocked() {
  // With fp_whole_ false, a missing print no longer proves a missing row, so sessions without a
  // print are not written as new ones.
  fp_.clear();
  fp_whole_ = false;
  fp_own_.clear();
  fp_ours_.clear();
  agent_of_.clear();
}

void ModelTables::RetireWorkLocked() {
  // The move has to come first: DiscardWorkLocked resets work_, which would destroy the model a
  // pending copy still reads through a raw pointer. OpenedLocked frees the retired model.
  retired_ = std::move(work_);
  DiscardWorkLocked();
}

Status ModelTables::FillLocked(State& st) {
  // Forgetting meta_ forces the meta rows to be written even if this handle wrote the same values
  // before. The null passed below means the write has no Touched to fill.
  meta_.reset();
  return WriteDirtyLocked(st, nullptr);
}

// Returns null when the load fails; the error itself is dropped. The pointer lasts only until the
// next reload, discard or retirement of work_.
const State* ModelTables::WorkLocked() {
  if (!EnsureWorkLocked()) return nullptr;
  return work_.get();
}

void ModelTables::DiscardWorkLocked() {
  // waits_ and last_shown_ are kept on purpose of their use: the next load merges the waits back
  // in, and a failed read still has a state to show.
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

void ModelTables::IndexLocked(PrintMap* prints,
                              bool prints_own) {
  const State& w = *work_;
  meta_ = MetaRow{w.MachineID, w.Version};
  fp_.clear();
  // From here fp_ covers every stored record, so a session id absent from it has no row. The
  // choice of WriteNewSession rests on this.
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
    // Prints made just above come from these very objects, whatever the caller passed.
    prints_own = true;
  }
  if (prints_own) {
    // fp_own_ shares ownership of each record as well as noting its address. While it is held the
    // address cannot be reused, so equal pointers in ReconcileLocked really mean the same object.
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

// Copies the session waits from st into waits_, where they survive a reload. With all set the map
// is rebuilt from every session; otherwise only ids already held or marked are looked at, and an
// id whose session is gone or has no waits is erased.
void ModelTables::KeepWaitsLocked(const State& st, bool all) {
  auto keep = [&](const std::string& id) {
    conn_.Mu().AssertHeld();
    const Session* s = st.FindSession(id);
    if (s && !s->waits->empty()) {
      waits_[id] = *s->waits;
    } else {
      waits_.erase(id);
    }
  };
  if (all) {
    waits_.clear();
    for (const auto& [id, s] : st.Sessions)
      if (!s->waits->empty()) waits_[id] = *s->waits;
    return;
  }
  // A wait opens only with a change to its session, which marks it; a wait
  // that already exists may change unmarked and is looked at by its id.
  std::vector<std::string> held;
  // The ids are copied out first because keep may erase from waits_, which would break a loop
  // running over it.
  held.reserve(waits_.size());
  for (const auto& [id, w] : waits_) held.push_back(id);
  for (const std::string& id : held) keep(id);
  for (const auto& [id, m] : st.dirty) keep(id);
}

// ---- publishing ----

std::shared_ptr<const State> ModelTables::EmptyStateLocked() {
  return std::make_shared<const State>(State::Fresh(conn_.MachineIDOf(), conn_.Dir()));
}

// Returns a state together with a status, and the state is never null, even on failure. If the
// store cannot be opened, the choice falls in order to published_, last_shown_, a legacy file
// (read-only handles with no store) and an empty state.
CheckedSnapshot ModelTables::SnapshotLocked() {
  if (auto open = conn_.OpenLocked(); !open) {
    Error err = std::move(open).error();
    conn_.SetUnreadableLocked(err);
    if (!published_) published_ = last_shown_;
    if (!published_ && conn_.ReadOnly() && Is(err, kErrNoStore)) {
      auto legacy = ReadLegacyLocked(conn_);
      if (legacy && *legacy) {
        published_ = (*legacy)->state.Clone();
      } else if (!legacy) {
        // No store, and an old file there that cannot be read: no store is
        // not the answer, or a checked read would hear "nobody is declared".
        err = std::move(legacy).error();
        conn_.SetUnreadableLocked(err);
      }
    }
    if (!published_) published_ = EmptyStateLocked();
    last_shown_ = published_;
    return {published_, Fail(std::move(err))};
  }
  conn_.SetUnreadableLocked(std::nullopt);
  if (auto st = EnsureWorkLocked(); !st) {
    // The state last handed out stays what readers see: an agent list that
    // empties on one failed read would look like every agent vanished.
    if (!last_shown_) last_shown_ = EmptyStateLocked();
    return {last_shown_, std::move(st)};
  }
  // Nothing has moved since the last publish, so readers share the same object. LoadedLocked
  // clears published_, so a reload never stops here.
  if (published_ && pub_dirty_.empty() && pub_ours_.empty()) return {published_, Ok()};
  StageTimer publishing("    registry publish");
  published_ = Republish(published_, *work_, pub_dirty_, pub_ours_);
  publishing.Stop();
  pub_dirty_.clear();
  pub_ours_.clear();
  last_shown_ = published_;
  return {published_, Ok()};
}

std::shared_ptr<const State> ModelTables::Snapshot() {
  // A held state is returned without taking the connection's mutex, so such a reader does not wait
  // behind a running write.
  if (std::shared_ptr<const State> held = Held()) return held;
  MutexLock lock(conn_.Mu());
  return SnapshotLocked().state;
}

CheckedSnapshot ModelTables::SnapshotChecked() {
  if (std::shared_ptr<const State> held = Held()) return {std::move(held), Ok()};
  MutexLock lock(conn_.Mu());
  return SnapshotLocked();
}

void ModelTables::HoldSnapshot() {
  MutexLock lock(conn_.Mu());
  // Dropped first for two reasons: a failure below leaves no hold at all, and an old hold cannot
  // outlast a new attempt.
  DropHoldLocked();
  CheckedSnapshot now = SnapshotLocked();
  if (!now.status) return;
  Result<int64_t> version = conn_.DataVersionLocked();
  Result<int64_t> seq = journal::Last(conn_.DbLocked());
  if (!version || !seq) return;
  // The state goes in after its two numbers, and DropHoldLocked takes it out before resetting them
  // to -1, so a held state appears only once its numbers are set.
  held_version_.store(*version);
  held_seq_.store(*seq);
  SetHeld(std::move(now.state));
}

std::shared_ptr<const State> ModelTables::Held() const {
  MutexLock lock(held_mu_);
  return held_;
}

void ModelTables::SetHeld(std::shared_ptr<const State> state) {
  {
    MutexLock lock(held_mu_);
    held_.swap(state);
  }
  // The state given up is released outside the lock.
}

void ModelTables::DropHoldLocked() {
  SetHeld(nullptr);
  held_version_.store(-1);
  held_seq_.store(-1);
}

void ModelTables::Invalidate() {
  MutexLock lock(conn_.Mu());
  DiscardWorkLocked();
}

Result<std::string> ModelTables::ExportJSON() {
  MutexLock lock(conn_.Mu());
  KESH_TRY(conn_.OpenLocked());
  auto tx = conn_.DbLocked().BeginRead();
  if (!tx) return Fail(Wrap(std::move(tx).error(), "registry: beginning a read"));
  // Reads the rows afresh and leaves work_ untouched; false keeps the in-memory waits out of the
  // export.
  KESH_ASSIGN_OR_RETURN(State st, LoadAllLocked(false));
  (void)tx->Rollback();
  return json::Encode(st, json::Options::Indented("", "  "));
}

// ---- writing ----

Status ModelTables::Update(const Mutation& fn) {
  if (conn_.ReadOnly()) return Fail(kErrReadOnly);
  MutexLock lock(conn_.Mu());
  // Readers must stop getting the held state before the write, or they would go on seeing the
  // model from before it.
  DropHoldLocked();
  if (auto open = conn_.OpenLocked(); !open) {
    conn_.SetUnreadableLocked(open.error());
    return open;
  }
  conn_.SetUnreadableLocked(std::nullopt);

  // Stays null until the mutation is about to run. A failure before that point has not altered the
  // model, so work_ need not be discarded.
  State* ran = nullptr;
  Status verified = Ok();
  Conn::TxCheck check;
  if (conn_.Verify())
    check = [&](store::Db&) {
      conn_.Mu().AssertHeld();
      verified = VerifyLocked(*ran);
    };
  reconciled_ = false;
  Status st = conn_.WriteTxLocked(
      "a transaction", true,
      [&](store::Db&) {
        conn_.Mu().AssertHeld();
        return UpdateInTxLocked(fn, &ran);
      },
      check);
  if (!st) {
    // The rollback undid the rows; dropping the copy undoes the memory.
    if (ran) DiscardWorkLocked();
    return st;
  }
  // ReconcileLocked touches each record it writes or forgets, so rows changed without a mark also
  // reach the next publish through these sets.
  for (const auto& [id, m] : ran->dirty) pub_dirty_.insert(id);
  pub_ours_.insert(ran->dirty_ours.begin(), ran->dirty_ours.end());
  KeepWaitsLocked(*ran, reconciled_);
  // The transaction has succeeded by now, so an error from the check reports on rows that were
  // kept, not on a write that was undone.
  return verified;
}

Result<journal::Change> ModelTables::UpdateInTxLocked(const Mutation& fn, State** ran) {
  KESH_ASSIGN_OR_RETURN(int64_t dv, conn_.DataVersionLocked());
  // Checked inside the transaction, so the mutation starts from the current rows even if another
  // connection committed since the last load.
  if (!work_ || dv != data_version_) {
    KESH_ASSIGN_OR_RETURN(State st, LoadAllLocked(true));
    LoadedLocked(std::move(st), dv);
  }
  State& w = *work_;
  // Marks, scopes and claims belong to one mutation; left over, the old marks would be taken for
  // changes made by this one.
  w.ClearDirty();
  w.scopes.clear();
  w.claims.clear();
  w.claims_resolved = false;
  w.resolve = conn_.ScopeOfLocked() ? conn_.ScopeOfLocked()
                             : ScopeResolver([](const std::string&) { return std::string(); });
  *ran = &w;
  try {
    fn(w);
  } catch (const std::exception& e) {
    // The mutation may have stopped halfway through its edits. Returning a failure undoes the
    // rows, and Update, seeing ran set, throws the half-edited model away.
    return Fail(Code::kInternal, fmt::format("registry: the mutation failed: {}", e.what()));
  } catch (...) {
    return Fail(Code::kInternal, "registry: the mutation failed");
  }
  journal::Touched touched;
  KESH_TRY(WriteDirtyLocked(w, &touched));
  if (touched.Empty()) return journal::Change{};
  return touched.ToChange("registry");
}

// Writes st to the rows by one of three routes: a full comparison when reconcile_all is set or
// when nothing is marked and the marks are not known to be complete, nothing beyond meta when they
// are complete and empty, and otherwise the marked ids alone.
Status ModelTables::WriteDirtyLocked(State& st, journal::Touched* touched) {
  RowWriter w(conn_.DbLocked(), StmtsLocked(), touched, conn_.WrittenLocked());
  if (!meta_ || meta_->machine_id != st.MachineID || meta_->version != st.Version) {
    const std::pair<std::string, std::string> rows[] = {
        {"machine_id", st.MachineID}, {"state_version", std::to_string(st.Version)}};
    for (const auto& [key, value] : rows) {
      auto n = conn_.PutMetaLocked(w, key, value);
      if (!n) return Fail(Wrap(std::move(n).error(), "registry: writing meta"));
      // Noted only if a row really changed, so writing an equal value leaves no trace in the
      // journal.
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
    // A loaded record replaced or removed since is no longer the object its
    // print was made from: held on, it would only keep the old record alive
    // beside its successor until the next whole comparison.
    if (auto own = fp_own_.find(id); own != fp_own_.end()) {
      const void* now = st.FindAgent(id);
      if (now == nullptr) now = st.FindSession(id);
      if (own->second.get() != now) fp_own_.erase(own);
    }
    auto have = fp_.find(id);
    if (const Agent* a = st.FindAgent(id)) {
      RecordPrint p = AgentFingerprint(*a);
      if (have != fp_.end() && have->second == p) continue;
      KESH_TRY(w.WriteAgent(*a));
      // The row is written in both cases; only the note differs. A stored agent whose seen part
      // matches the old print is noted as "agent_seen", a new one or any other change as "agent".
      w.Note(have != fp_.end() && have->second.seen() == p.seen ? "agent_seen" : "agent", id);
      fp_[id] = p;
    } else if (const Session* s = st.FindSession(id)) {
      // A session the store holds no print for is written whole; when the
      // prints are whole, it has no row, so no child rows either.
      Mark marks = have == fp_.end() ? Mark() : mark;
      const std::optional<RecordPrint> was =
          have == fp_.end() ? std::nullopt : std::optional<RecordPrint>(have->second.get());
      RecordPrint p = SessionPrintWith(*s, was ? &*was : nullptr, marks);
      if (have != fp_.end() && have->second == p) continue;
      // Both halves are needed. After ForgetPrintsLocked a missing print says nothing about the
      // row, so the session goes through WriteSessionDelta, which gets the whole-session mark set
      // above.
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
      // Marked, yet neither an agent nor a session now: the record was removed, so its rows go
      // too.
      KESH_TRY(ForgetLocked(w, id));
    }
  }
  std::string now = store::Stamp(conn_.Now());
  for (const std::string& native : st.dirty_ours) KESH_TRY(WriteOurLocked(w, st, native, now));
  return Ok();
}

Status ModelTables::ForgetLocked(RowWriter& w, const std::string& id) {
  // The id alone does not tell which kind of record it was, so both deletes run; one that matches
  // no row removes nothing.
  auto del = [&]() -> Status {
    conn_.Mu().AssertHeld();
    KESH_TRY(w.Exec(StmtsLocked().agent_del, {id}));
    return w.Exec(StmtsLocked().session_del, {id});
  };
  if (auto st = del(); !st)
    return Fail(Wrap(std::move(st).error(), fmt::format("registry: forgetting {}", id)));
  w.NoteForget(id);
  NoteAgentLocked(w, id, "");
  fp_.erase(id);
  return Ok();
}

// Tracks which agent each session belongs to and notes the agent it leaves, once per writer. If s1
// and s2 both move from agt_a to agt_b, agt_a is noted for s1 and found in prev_agents for s2. An
// empty agent_id ends the link.
void ModelTables::NoteAgentLocked(RowWriter& w, const std::string& session_id,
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

Status ModelTables::WriteOurLocked(RowWriter& w, const State& st, const std::string& native,
                                   const std::string& default_stamp) {
  auto fail = [](Error e) { return Fail(Wrap(std::move(e), "registry: writing ours")); };
  auto mark = st.Ours.find(native);
  // A mark that is absent and one that is present but false mean the same here: the row is
  // deleted.
  if (mark != st.Ours.end() && mark->second) {
    auto dated = st.ours_at.find(native);
    std::string at = dated != st.ours_at.end() && !IsZero(dated->second)
                         ? store::Stamp(dated->second)
                         : default_stamp;
    auto n = w.ExecN(StmtsLocked().our_ins, {native, at});
    if (!n) return fail(std::move(n).error());
    if (*n > 0) w.Note("ours", native);
    fp_ours_.insert(native);
  } else {
    auto n = w.ExecN(StmtsLocked().our_del, {native});
    if (!n) return fail(std::move(n).error());
    if (*n > 0) w.Note("ours", native);
    fp_ours_.erase(native);
  }
  return Ok();
}

// Compares every record with its print and writes whatever differs, marked or not. It also finds
// stored ids and ours marks that the model no longer has, which no walk over the records alone
// would show.
Status ModelTables::ReconcileLocked(RowWriter& w, State& st) {
  ++reconciles_;
  reconciled_ = true;
  // A record still the very object whose print fp_ holds compares equal
  // without printing it again; every other record is printed.
  const auto own =
      std::exchange(fp_own_, {});
  auto as_printed = [&own](const std::string& id, const void* rec) {
    auto it = own.find(id);
    return it != own.end() && it->second.get() == rec;
  };
  std::set<std::string> marked;
  for (const auto& [id, m] : st.dirty) marked.insert(id);
  // The prefix keeps a native id from being mistaken for a record id in the shared set.
  for (const std::string& native : st.dirty_ours) marked.insert("ours:" + native);
  std::vector<std::string> unmarked;
  auto unmarked_key = [&](std::string key) {
    if (!marked.contains(key)) unmarked.push_back(std::move(key));
  };
  // Runs on every way out, an early failure included. The count covers all unmarked rows but the
  // names stop at ten: 12 rows are reported as 12 with the first 10 in sorted order.
  ScopeExit report([&] {
    if (unmarked.empty()) return;
    unmarked_ += unmarked.size();
    std::sort(unmarked.begin(), unmarked.end());
    std::string first;
    for (size_t i = 0; i < unmarked.size() && i < 10; ++i) {
      if (i) first += ", ";
      first += unmarked[i];
    }
    conn_.Notice(fmt::format(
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
    // marked was filled before the loops, so this touch cannot make an unmarked row look marked in
    // the report.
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
  // Collected before any deletion, because ForgetLocked erases from fp_ and would upset the loop
  // over it.
  std::vector<std::string> gone;
  if (fp_.size() != held) {
    for (const auto& [key, p] : fp_) {
      std::string id = key.str();
      if (!st.Agents.contains(id) && !st.Sessions.contains(id)) gone.push_back(std::move(id));
    }
  }
  std::sort(gone.begin(), gone.end());
  for (const std::string& id : gone) {
    KESH_TRY(ForgetLocked(w, id));
    unmarked_key(id);
    st.Touch(id);
  }

  std::string now = store::Stamp(conn_.Now());
  // Holds differences in both directions, gathered first because WriteOurLocked changes fp_ours_.
  // With Ours {a: true, b: false} and fp_ours_ {b, c}, the list is a, b, c: a is inserted, b and c
  // are deleted.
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
