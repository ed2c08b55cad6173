/*
 * Gives outputs ids derived from their normalised refs, orders and ages the records kept under
 * them, and guards files shared between processes. The session-based ids of the older form are
 * recomputed only to carry review marks and verdicts to the present ids. The sweep takes a step's
 * age from LastAt and marks each removal on the state, while the relocation marks nothing and
 * leaves its caller only the returned flag.
 */
#include "outputs/state/state_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/log.h"
#include "base/files.h"
#include "base/hash.h"
#include "outputs/state/references.h"

namespace kesh::outputs {
namespace state_internal {

// Works for any record with At and ID. An absent table gives an empty list, and the result holds
// shared pointers, so the table's own order is untouched.
template <class R>
std::vector<Ref<R>> SortedNewerFirst(const Table<Ref<R>>& t) {
  std::vector<Ref<R>> out;
  if (!t) return out;
  for (const auto& [id, r] : *t) {
    // The comparison dereferences both sides, so null records have to be dropped before sorting.
    if (r) out.push_back(r);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Ref<R>& a, const Ref<R>& b) { return NewerFirst(a->At, a->ID, b->At, b->ID); });
  return out;
}

void Note(std::string_view line) { StateNotes()(line); }

}  // namespace state_internal

std::string ID(std::string_view ref) { return IDOfNormal(Normalise(ref)); }

std::string IDOfNormal(std::string_view normal) { return "out_" + ShortHash(normal, 12); }

// The session is part of the hash, so one ref used in two sessions has two legacy ids but a single
// ID.
std::string LegacyID(std::string_view session, std::string_view ref) {
  return "out_" + ShortHash(std::string(session) + "|" + Normalise(ref), 12);
}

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

bool Withdrawn(const std::optional<ETARecord>& eta) { return eta && IsZero(eta->At); }

// Times, By, State and Milestone do not count: a record with only a state word is still empty.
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
  // Only the last done item is looked at, so the list is expected in the order the parts were
  // stated.
  if (!step.Done.empty()) consider(step.Done.back().At);
  // Uses when the ETA was stated, not the time it predicts: one stated at 09:10 for 12:00 counts
  // as 09:10.
  if (step.ETA) consider(step.ETA->StatedAt);
  return latest;
}

bool SweepSteps(State& s, Time cutoff, const std::function<bool(const std::string&)>& named) {
  if (!s.Steps) return false;
  const size_t before = s.Steps->size();
  for (auto it = s.Steps->begin(); it != s.Steps->end();) {
    // The null test comes first because LastAt needs a record; a null one goes even if its key is
    // named. An empty `named` spares nothing, and a record exactly at the cutoff stays.
    const bool gone = !it->second || ((!named || !named(it->first)) && LastAt(*it->second) < cutoff);
    if (!gone) {
      ++it;
      continue;
    }
    // Mark before erasing, as the key lives in the entry that erase destroys.
    s.Mark("steps", it->first);
    it = s.Steps->erase(it);
  }
  return s.Steps->size() != before;
}

bool RelocateToLocationIDs(State& s) {
  bool changed = false;
  // An entry already under the new id wins. When two sessions' legacy ids lead to one output id,
  // the first one visited is kept.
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
      // The legacy id is taken over the ref as recorded, unlike the announced case above, where
      // both ids use the resolved ref.
      carry(LegacyID(d->Session, d->Ref), ID(Resolve(d->Cwd, d->Ref)));
    }
  }
  return changed;
}

void KeepCorrupt(const std::string& path) {
  const std::string kept = path + ".corrupt";
  // rename replaces an earlier .corrupt file, so only the latest bad copy is kept.
  if (std::rename(path.c_str(), kept.c_str()) != 0) return;
  state_internal::Note(fmt::format("kesh: {} could not be parsed; kept as {}\n", path, kept));
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Releases the lock held so far, which would otherwise leak; the self check keeps an object
    // from closing its own descriptor.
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
  // Makes a second call, such as the destructor's after an explicit Unlock, do nothing.
  fd_ = -1;
}

Result<FileLock> FlockFile(const std::string& folder, const std::string& path) {
  KESH_TRY(MkdirAll(folder, 0700));
  // O_CLOEXEC keeps the descriptor out of programs started later, which could otherwise hold the
  // lock on.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  // From here on the FileLock owns the descriptor, so every early return below closes it.
  FileLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Code::kInvalidArgument, "open " + path + ": not a regular file");
  }
  int rc;
  // Waits without a time limit; a signal that interrupts the wait only starts it again.
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(PathError("flock", path, errno));
  return lock;
}

LineWriter& StateNotes() {
  static LineWriter w = [](std::string_view line) { kesh::Log(line); };
  return w;
}

}  // namespace kesh::outputs
