/*
 * Orders, ages out and repairs the records held in a State, reads the legacy JSON form of it, and
 * takes a file lock that keeps processes apart. Loading goes from LoadJSON through DecodeDocument
 * and Ensure to RepairLoaded, which relocates ids before it raises the version. Forget and
 * SweepSteps work on a State in memory and record removals through Mark. The operations on State
 * take no lock themselves. Messages for the person go through the replaceable writer that
 * StateNotes returns.
 */
#include "outputs/state_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/files.h"
#include "base/hash.h"
#include "outputs/pr_records.h"
#include "outputs/references.h"

namespace kesh::outputs {
namespace state_internal {

// The legacy file held every record in one document; well past any real
// one, small enough to refuse a runaway file.
constexpr size_t kLegacyMaxBytes = size_t{1} << 30;

// A table that is not there gives an empty list, and null entries are left out, so callers may
// dereference every Ref they get.
template <class R>
std::vector<Ref<R>> SortedNewerFirst(const Table<Ref<R>>& t) {
  std::vector<Ref<R>> out;
  if (!t) return out;
  for (const auto& [id, r] : *t) {
    if (r) out.push_back(r);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Ref<R>& a, const Ref<R>& b) { return NewerFirst(a->At, a->ID, b->At, b->ID); });
  return out;
}

void Note(std::string_view line) { StateNotes()(line); }

}  // namespace state_internal

std::string ID(std::string_view ref) { return "out_" + ShortHash(Normalise(ref), 12); }

// Hashes session and location together, so one file announced from two sessions has two of these
// ids but a single ID(). The session goes in as given; only ref is normalised.
std::string LegacyID(std::string_view session, std::string_view ref) {
  return "out_" + ShortHash(std::string(session) + "|" + Normalise(ref), 12);
}

// Equal times fall back to the id in ascending order: out_b at 5, out_a at 5 and out_c at 9 come
// out as out_c, out_a, out_b.
bool NewerFirst(Time at_a, std::string_view id_a, Time at_b, std::string_view id_b) {
  if (at_a != at_b) return at_a > at_b;
  return id_a < id_b;
}

std::vector<Ref<outputs::Announced>> AnnouncedSorted(const State& s) {
  return state_internal::SortedNewerFirst(s.Announced);
}

std::vector<Ref<outputs::Detected>> DetectedSorted(const State& s) {
  return state_internal::SortedNewerFirst(s.Detected);
}

// A missing record is not a withdrawal; it takes a record that is present and whose At is zero.
bool Withdrawn(const std::optional<ETARecord>& eta) { return eta && IsZero(eta->At); }

bool Empty(const StepRecord& step) {
  return step.Text.empty() && step.Part.empty() && step.Done.empty() && !step.Plan && !step.ETA &&
         step.Serving.empty();
}

Time LastAt(const StepRecord& step) {
  Time latest = step.At;
  auto consider = [&](Time t) {
    if (t > latest) latest = t;
  };
  if (step.Plan) {
    consider(step.Plan->At);
    consider(step.Plan->ChangedAt);
  }
  // Only the last entry of Done is consulted, so a completion counts here only when it is at the
  // back.
  if (!step.Done.empty()) consider(step.Done.back().At);
  if (step.ETA) consider(step.ETA->StatedAt);
  return latest;
}

// Null entries go whatever their name. Other steps go when their latest activity lies before
// cutoff, unless named accepts the key. A step exactly at cutoff stays, and a null named protects
// nothing.
bool SweepSteps(State& s, Time cutoff, const std::function<bool(const std::string&)>& named) {
  if (!s.Steps) return false;
  const size_t before = s.Steps->size();
  for (auto it = s.Steps->begin(); it != s.Steps->end();) {
    const bool gone = !it->second || ((!named || !named(it->first)) && LastAt(*it->second) < cutoff);
    if (!gone) {
      ++it;
      continue;
    }
    // The key is marked first because erase destroys the string that it->first refers to.
    s.Mark("steps", it->first);
    it = s.Steps->erase(it);
  }
  return s.Steps->size() != before;
}

// The stages depend on each other: records go first, then the review marks of the dropped ids,
// then pull requests that no remaining record refers to, and last the merge-conflict notices that
// hang on those rows. A stage moved forward would judge by records that are about to go.
void Forget(State& s, Time before, const std::set<std::string, std::less<>>& sessions,
            const std::function<bool(const std::string&)>& keep_pr) {
  auto gone = [&](std::string_view session) {
    return !sessions.empty() && !sessions.contains(session);
  };
  auto drop_keys = [&](auto& table, std::string_view shelf, auto&& pred) {
    if (!table) return;
    for (auto it = table->begin(); it != table->end();) {
      if (!pred(it->first, it->second)) {
        ++it;
        continue;
      }
      s.Mark(shelf, it->first);
      it = table->erase(it);
    }
  };
  auto gone_key = [&](const std::string& key, const auto&) { return gone(key); };
  drop_keys(s.WorkingRepositories, "working_repositories", gone_key);
  drop_keys(s.RepositoryCounted, "repository_counted", gone_key);
  drop_keys(s.SubagentCounted, "subagent_counted", gone_key);
  drop_keys(s.ClaimCounted, "claim_counted", gone_key);
  drop_keys(s.SpawnCounted, "spawn_counted", gone_key);
  drop_keys(s.RepositoryEntriesVersion, "repository_entries_version", gone_key);
  drop_keys(s.Scanned, "scanned", gone_key);

  // A review mark stays while a discovered pull request has the same id.
  std::set<std::string, std::less<>> discovered_ids;
  if (s.PRDiscoveries) {
    for (const auto& [key, d] : *s.PRDiscoveries) discovered_ids.insert(ID(key));
  }
  auto forget_review = [&](const std::string& id) {
    if (discovered_ids.contains(id) || !s.Reviewed) return;
    if (auto it = s.Reviewed->find(id); it != s.Reviewed->end()) {
      s.Reviewed->erase(it);
      s.Mark("reviewed", id);
    }
  };
  // Holds copies of the ids, since the keys they come from are erased by the time the marks are
  // looked up.
  std::vector<std::string> unreviewed;
  drop_keys(s.Detected, "detected", [&](const std::string& id, const Ref<outputs::Detected>& d) {
    const bool drop = !d || d->At < before || gone(d->Session);
    if (drop) unreviewed.push_back(id);
    return drop;
  });
  // Unlike detections, announcements are not tested for their session; they go by age alone.
  drop_keys(s.Announced, "announced", [&](const std::string& id, const Ref<outputs::Announced>& a) {
    const bool drop = !a || a->At < before;
    if (drop) unreviewed.push_back(id);
    return drop;
  });
  for (const std::string& id : unreviewed) forget_review(id);

  drop_keys(s.PendingPRCreates, "pending_pr_creates",
            [&](const std::string&, const Ref<PendingPRCreate>& p) {
              if (!p) return true;
              const bool no_url = p->ResultKind == "no_url";
              // A create that ended without a URL can be saved by its ResultAt. With a cutoff of
              // 09:00:00, one made at 08:59:55 stays if its result came at 09:00:00 and goes if it
              // came at 08:59:59.
              if (p->At < before && !(no_url && !IsZero(p->ResultAt) && p->ResultAt >= before)) {
                return true;
              }
              return !no_url && gone(p->Session);
            });
  drop_keys(s.Receipts, "receipts", [&](const std::string&, const Ref<AnnounceCall>& r) {
    return !r || r->At < before || gone(r->Session);
  });

  std::set<std::string, std::less<>> referred;
  if (s.PRDiscoveries) {
    for (const auto& [key, d] : *s.PRDiscoveries) referred.insert(key);
  }
  if (s.Detected) {
    for (const auto& [id, d] : *s.Detected) {
      if (d) referred.insert(Normalise(d->Ref));
    }
  }
  if (s.Announced) {
    for (const auto& [id, a] : *s.Announced) {
      if (!a) continue;
      std::string n = Normalise(a->Ref);
      // An announcement written as #2 also holds the row of the URL its alias points to. The
      // lookup has to come before n is moved from.
      if (s.PRAlias) {
        if (auto it = s.PRAlias->find(n); it != s.PRAlias->end()) referred.insert(it->second);
      }
      referred.insert(std::move(n));
    }
  }
  const size_t prs_before = s.PRs ? s.PRs->size() : 0;
  drop_keys(s.PRs, "prs", [&](const std::string& key, const auto&) {
    return !referred.contains(key) && !(keep_pr && keep_pr(key));
  });
  // Entries are only removed above, never added, so comparing sizes is enough to tell whether
  // pr_keys and pr_twins must be cleared.
  if ((s.PRs ? s.PRs->size() : 0) != prs_before) {
    s.pr_keys.reset();
    s.pr_twins.reset();
  }
  PruneMergeConflictsWithoutRow(s);
}

// Copies review marks and verdicts from session-based ids to location-based ones. The old entries
// stay, and an entry already under the new id wins, so a second run changes nothing.
bool RelocateToLocationIDs(State& s) {
  bool changed = false;
  auto carry = [&](const std::string& old_id, const std::string& new_id) {
    if (old_id.empty() || new_id.empty() || old_id == new_id) return;
    if (s.Reviewed && s.Reviewed->contains(old_id) && !s.Reviewed->contains(new_id)) {
      const Time at = s.Reviewed->at(old_id);
      s.Reviewed->emplace(new_id, at);
      changed = true;
    }
    if (s.Verdicts) {
      auto it = s.Verdicts->find(old_id);
      if (it != s.Verdicts->end() && it->second && !s.Verdicts->contains(new_id)) {
        // The Ref is copied out first so that the insertion does not read through an iterator into
        // the table it is changing.
        const Ref<Verdict> copy = it->second;
        s.Verdicts->emplace(new_id, copy);
        changed = true;
      }
    }
  };
  if (s.Announced) {
    for (const auto& [id, a] : *s.Announced) {
      if (!a) continue;
      const std::string resolved = Resolve(a->Cwd, a->Ref);
      carry(LegacyID(a->Session, resolved), ID(resolved));
    }
  }
  if (s.Detected) {
    for (const auto& [id, d] : *s.Detected) {
      if (!d) continue;
      // The old id is computed from Ref as it stands and only the new one from the resolved path,
      // whereas announcements use the resolved path for both.
      carry(LegacyID(d->Session, d->Ref), ID(Resolve(d->Cwd, d->Ref)));
    }
  }
  return changed;
}

bool RepairLoaded(State& s) {
  bool changed = RelocateToLocationIDs(s);
  if (!s.PRRefsRepaired) {
    RepairBareNumberPRs(s);
    changed = true;
  }
  if (s.Version < kStateVersion && s.Scanned && !s.Scanned->empty()) {
    state_internal::Note(fmt::format(
        "kesh: state was written at v{} and this is v{} — re-reading {} transcript cursor(s) "
        "once, because the facts a new version adds live in events the old cursors had already "
        "passed\n",
        s.Version, kStateVersion, s.Scanned->size()));
    s.Scanned.emplace();
    changed = true;
  }
  if (s.Version != kStateVersion) {
    s.Version = kStateVersion;
    changed = true;
  }
  return changed;
}

LegacyLoad LoadJSON(const std::string& path) {
  LegacyLoad out;
  Result<std::string> text = ReadFileBoundedNoFollow(path, state_internal::kLegacyMaxBytes);
  if (!text) {
    if (text.error().code() == Code::kNotFound) return out;
    out.note = "outputs.json could not be read";
    out.error = std::move(text.error());
    return out;
  }
  State s = NewState();
  if (!DecodeDocument(*text, s)) {
    KeepCorrupt(path);
    state_internal::Note(
        fmt::format("kesh: starting a new outputs store (announcements in {} are lost)\n", path));
    // A failed decode may have filled part of s, so the rebuild starts from a fresh state.
    s = NewState();
    out.note = "outputs.json could not be parsed and was rebuilt";
  }
  for (std::string_view n : kAlwaysMade) ShelfByName(n)->Ensure(s);
  RepairLoaded(s);
  out.state = std::move(s);
  return out;
}

// The rename replaces an earlier .corrupt file of the same name. If it fails, no line is written.
void KeepCorrupt(const std::string& path) {
  const std::string kept = path + ".corrupt";
  if (std::rename(path.c_str(), kept.c_str()) != 0) return;
  state_internal::Note(fmt::format("kesh: {} could not be parsed; kept as {}\n", path, kept));
}

// Releases its own lock before taking over the descriptor, and leaves o at -1 so that only one
// object releases it. Without the self check, assigning an object to itself would drop the lock.
FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Unlock();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void FileLock::Unlock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Result<FileLock> FlockFile(const std::string& folder, const std::string& path) {
  KESH_TRY(MkdirAll(folder, 0700));
  // O_NOFOLLOW makes a symbolic link in the last part of the path fail here, and O_CLOEXEC keeps a
  // program started later from inheriting the descriptor, which would prolong the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  // The descriptor is handed over before the checks; the failure returns below do no closing of
  // their own.
  FileLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Code::kInvalidArgument, "open " + path + ": not a regular file");
  }
  int rc;
  // A signal can interrupt the blocking wait; only that case is retried.
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(PathError("flock", path, errno));
  return lock;
}

// Returned by reference, so assigning to the result redirects all later notes.
LineWriter& StateNotes() {
  static LineWriter w = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
  return w;
}

}  // namespace kesh::outputs
