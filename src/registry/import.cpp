// The first fill of a new store: adopting a store an earlier build filled,
// importing the legacy registry.json once, and renaming that file aside.

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/path.h"
#include "base/time.h"
#include "registry/ids.h"
#include "registry/legacy.h"
#include "registry/store.h"
#include "store/db.h"
#include "store/stamp.h"

namespace kesh::registry {
namespace {

// The legacy file is the whole registry of an older build; far larger than
// any real one, small enough that a stray file cannot exhaust memory.
constexpr size_t kMaxLegacyBytes = size_t{1} << 30;

// The meta value of rename_pending for a legacy file that did not decode:
// it is kept under a name the leftovers sweep never removes.
constexpr std::string_view kPendingUndecodable = "undecodable";

// For 09:00:00 on 4 March 2026 this gives ".20260304T090000Z".
std::string TimeSuffix(Time now) { return "." + FormatLayout(now, "20060102T150405Z"); }

// Uses lstat, so a dangling symbolic link counts as existing. Any failure, not only a missing
// file, reads as absent.
bool Lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes null records and gives a record without an ID the key it is filed under. Records are
// shared as const, so the repair is made on a copy that replaces the pointer.
template <class T>
void DropNull(std::map<std::string, std::shared_ptr<const T>, std::less<>>& m) {
  for (auto it = m.begin(); it != m.end();) {
    if (!it->second) {
      it = m.erase(it);
      continue;
    }
    if (it->second->ID.empty()) {
      auto fixed = std::make_shared<T>(*it->second);
      fixed->ID = it->first;
      it->second = std::move(fixed);
    }
    ++it;
  }
}

}  // namespace

// Gives agents the id made from their name and the scope of the folder that declares them, then
// points sessions at the new ids. With a resolver that answers "acme", "Reviewer" becomes
// "agt_reviewer@acme"; an agent with no DeclaredIn gets an id without "@".
void MigrateToScopedAgentIDs(State& st, const ScopeResolver& scope_of) {
  if (st.Agents.empty()) return;
  AgentTable moved;
  std::map<std::string, std::string> renamed;
  for (const auto& [old_id, a] : st.Agents) {
    std::string scope;
    if (!a->DeclaredIn.empty() && scope_of) scope = scope_of(path::Dir(a->DeclaredIn));
    std::string id = AgentID(scope, a->Name);
    if (id.empty()) id = old_id;
    if (moved.contains(id)) {
      moved[old_id] = a;
      continue;
    }
    if (id == a->ID) {
      moved[id] = a;
    } else {
      auto copy = std::make_shared<Agent>(*a);
      copy->ID = id;
      moved[id] = std::move(copy);
    }
    if (id != old_id) renamed[old_id] = id;
  }
  st.Agents = std::move(moved);
  if (renamed.empty()) return;
  // Each session is looked up once by its old agent id, so renames of a to b and b to c in one
  // pass do not chain. The copies are put back after the walk, because Put would change the table
  // being walked.
  std::vector<std::shared_ptr<const Session>> moved_sessions;
  for (const auto& [sid, s] : st.Sessions) {
    auto it = renamed.find(s->AgentID);
    if (it == renamed.end()) continue;
    auto copy = std::make_shared<Session>(*s);
    copy->AgentID = it->second;
    moved_sessions.push_back(std::move(copy));
  }
  for (auto& s : moved_sessions) st.Sessions.Put(std::move(s));
}

Result<State> DecodeLegacy(std::string_view text) {
  KESH_ASSIGN_OR_RETURN(State st, json::Decode<State>(text));
  // The sessions' table already holds no null and files each under its key.
  DropNull(st.Agents);
  // The old file writes zero times for a session's rare parts, which read
  // as a box of defaults: each would hold a box for nothing.
  std::vector<std::shared_ptr<const Session>> unboxed;
  for (const auto& [id, s] : st.Sessions) {
    if (!s->Rare.has_value() || *s->Rare != SessionRare{}) continue;
    auto copy = std::make_shared<Session>(*s);
    copy->Rare.reset();
    unboxed.push_back(std::move(copy));
  }
  for (auto& s : unboxed) st.Sessions.Put(std::move(s));
  // Leaves a key in Ours only where the file held true for it.
  std::erase_if(st.Ours, [](const auto& kv) { return !kv.second; });
  return st;
}

// No file gives an empty optional and an undecodable one gives an empty state with the flag set,
// but a file that cannot be read is an error. Were that taken as absent, the import would mark an
// empty registry as imported and the file's content would not be read again.
Result<std::optional<LegacyRead>> ReadLegacyLocked(Conn& conn) {
  const std::string& legacy_path_ = conn.LegacyPath();
  auto text = ReadFileBoundedNoFollow(legacy_path_, kMaxLegacyBytes);
  if (!text) {
    if (HasCode(text.error(), Code::kNotFound)) return std::optional<LegacyRead>();
    return Fail(UnreadableError(legacy_path_, text.error()));
  }
  LegacyRead out;
  if (auto st = DecodeLegacy(*text)) {
    out.state = std::move(*st);
  } else {
    out.undecodable = true;
    if (!conn.ReadOnly())
      conn.Notice(fmt::format("kesh: {} does not decode as a registry ({}); the registry starts empty "
                         "and the file is kept aside as {}.{}\n",
                         legacy_path_, st.error().text(), legacy_path_, kPendingUndecodable));
  }
  State& st = out.state;
  if (st.MachineID.empty()) st.MachineID = conn.MachineIDOf();
  // Older states are moved to scoped ids before the version is raised below. Without a resolver
  // each scope is empty, so the ids are still rebuilt from the names.
  if (st.Version < kStateVersion) {
    const ScopeResolver& scope_of = conn.ScopeOfLocked();
    ScopeResolver scope = scope_of ? scope_of : ScopeResolver([](const std::string&) { return std::string(); });
    MigrateToScopedAgentIDs(st, scope);
  }
  st.Version = kStateVersion;
  st.dir = conn.Dir();
  return std::optional<LegacyRead>(std::move(out));
}

// Tells whether the store is already filled, and must run inside the caller's write transaction so
// that the answer holds until the commit. An "imported" mark settles it; "machine_id" without that
// mark means an earlier build filled the store, which is then marked. False means the store is
// empty and nothing was written.
Result<bool> Registry::AdoptInTxLocked(SetWriter& w) {
  KESH_ASSIGN_OR_RETURN(bool imported, MetaHasLocked("imported"));
  if (imported) return true;
  KESH_ASSIGN_OR_RETURN(bool filled, MetaHasLocked("machine_id"));
  if (!filled) return false;
  auto mark = [&]() -> Status {
    conn_.Mu().AssertHeld();
    KESH_TRY(conn_.PutMetaLocked(w, "imported", "adopted " + store::Stamp(conn_.Now())));
    // A legacy file still lying beside a filled store is not read, only queued for
    // FinishRenameLocked.
    if (Lexists(conn_.LegacyPath())) KESH_TRY(conn_.PutMetaLocked(w, "rename_pending", "1"));
    return Ok();
  };
  if (auto st = mark(); !st) return Fail(Wrap(std::move(st).error(), "registry: marking an imported store"));
  return true;
}

// True when the store was filled already, whether or not the mark had to be added here.
Result<bool> Registry::AdoptPreMarkStoreLocked() {
  model_.Mu().AssertHeld();  // the same lock, reached through the part
  auto tx = conn_.DbLocked().BeginImmediate();
  if (!tx) return Fail(Wrap(std::move(tx).error(), "registry: beginning the adoption"));
  SetWriter w(conn_.DbLocked(), conn_.SharedLocked(), conn_.WrittenLocked());
  KESH_ASSIGN_OR_RETURN(bool adopted, AdoptInTxLocked(w));
  if (!adopted) return false;  // the transaction rolls back
  if (auto st = tx->Commit(); !st)
    return Fail(Wrap(std::move(st).error(), "registry: marking an imported store"));
  model_.DiscardWorkLocked();
  return true;
}

Status Registry::ImportLocked() {
  model_.Mu().AssertHeld();  // the same lock, reached through the part
  // Read and decoded before the transaction, so a large file does not hold the database's write
  // lock meanwhile. If another process imports and renames the file in between, the adoption check
  // below notices and this result is dropped.
  KESH_ASSIGN_OR_RETURN(std::optional<LegacyRead> legacy, ReadLegacyLocked(conn_));
  auto tx = conn_.DbLocked().BeginImmediate();
  if (!tx) return Fail(Wrap(std::move(tx).error(), "registry: beginning the import"));
  SetWriter w(conn_.DbLocked(), conn_.SharedLocked(), conn_.WrittenLocked());
  KESH_ASSIGN_OR_RETURN(bool adopted, AdoptInTxLocked(w));
  if (adopted) {
    // Another process filled the store first.
    if (auto st = tx->Commit(); !st)
      return Fail(Wrap(std::move(st).error(), "registry: marking an imported store"));
    model_.DiscardWorkLocked();
    return Ok();
  }
  State st;
  if (legacy) {
    // The mark commits together with the imported rows. A crash before the commit leaves neither,
    // and one after it leaves the mark, from which a later open can finish the rename.
    std::string pending = legacy->undecodable ? std::string(kPendingUndecodable) : "1";
    if (auto m = conn_.PutMetaLocked(w, "rename_pending", pending); !m)
      return Fail(Wrap(std::move(m).error(), "registry: marking the import"));
    st = std::move(legacy->state);
  } else {
    st = State::Fresh(conn_.MachineIDOf(), conn_.Dir());
  }
  // Every record counts as changed, so the fill writes the whole state and not just a difference.
  st.TouchAll();
  st.MarksComplete();
  KESH_TRY(model_.FillLocked(st));
  if (auto m = conn_.PutMetaLocked(w, "imported", store::Stamp(conn_.Now())); !m)
    return Fail(Wrap(std::move(m).error(), "registry: marking the import"));
  if (auto c = tx->Commit(); !c)
    return Fail(Wrap(std::move(c).error(), "registry: committing the import"));
  // Cleared only after the commit, when the file really holds these records.
  st.ClearDirty();
  auto dv = conn_.DataVersionLocked();
  model_.LoadedLocked(std::move(st), dv ? *dv : 0);
  return Ok();
}

// False means the work is unfinished and the mark may still be there; true means nothing is
// pending any more.
bool Registry::FinishRenameLocked() {
  const std::string& legacy_path_ = conn_.LegacyPath();
  auto pending = MetaGetLocked("rename_pending");
  if (!pending) return false;
  if (!*pending) return true;
  struct stat info;
  // A file already gone is no failure: after a crash between the rename and the removal of the
  // mark, only the mark is left to delete. Any other lstat error keeps the mark.
  if (::lstat(legacy_path_.c_str(), &info) != 0) {
    if (errno != ENOENT) return false;
  } else {
    bool undecodable = **pending == kPendingUndecodable;
    std::string target = legacy_path_ + (undecodable ? ".undecodable" : ".premigration");
    Time now = conn_.Now();
    // rename replaces an existing target without asking, so an earlier kept file is spared by
    // adding the time to the new name.
    if (Lexists(target)) target += TimeSuffix(now);
    if (::rename(legacy_path_.c_str(), target.c_str()) != 0) {
      Error e = PathError("rename", legacy_path_, errno);
      conn_.Notice(fmt::format("kesh: imported {} but could not rename it to {} ({}); it is kept as it "
                         "is and the rename is tried again at the next open\n",
                         legacy_path_, target, e.text()));
      return false;
    }
    // The leftovers sweep counts the file's age from its rename.
    struct timespec times[2];
    times[0].tv_sec = UnixSeconds(now);
    times[0].tv_nsec = static_cast<long>(UnixNano(now) % 1000000000);
    times[1] = times[0];
    (void)::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  if (!conn_.DbLocked().Run("DELETE FROM meta WHERE key = ?", std::string("rename_pending"))) return false;
  return true;
}

}  // namespace kesh::registry
