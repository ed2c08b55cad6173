#pragma once
// Operations on a whole outputs State: output ids, the newest-first views of
// announced and detected records, step records and their sweep, forgetting
// old and orphaned records, and the legacy outputs.json file with its
// repair; with the exclusive lock file and the keeping aside of a bad file.
//
// The changing operations run on a working state under the store's update
// and mark their own removals where they say so; the reading ones also run
// on published states. Nothing here locks, but FileLock across processes.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "outputs/state/shelves.h"

namespace kesh::outputs {

// "out_" + 12 digits of ShortHash(Normalise(ref)) (base/hash.h).
std::string ID(std::string_view ref);
// ID of a ref already in its normal form (Normalise(ref) == normal).
std::string IDOfNormal(std::string_view normal);
// The older id form: over session + "|" + Normalise(ref).
std::string LegacyID(std::string_view session, std::string_view ref);

// Whether (at_a, id_a) comes before (at_b, id_b): later first, equal times
// by id ascending.
bool NewerFirst(Time at_a, std::string_view id_a, Time at_b, std::string_view id_b);
std::vector<Ref<outputs::Announced>> AnnouncedSorted(const State& s);
std::vector<Ref<outputs::Detected>> DetectedSorted(const State& s);

// A present ETA whose At is the zero time.
bool Withdrawn(const std::optional<ETARecord>& eta);
// No text, part, done items, plan, ETA or serving word.
bool Empty(const StepRecord& step);
// The latest of At, the plan's times, the last done item's and the ETA's
// statement.
Time LastAt(const StepRecord& step);
// Removes absent step records and those that `named` does not accept whose
// LastAt is before cutoff, marking each; answers whether any went.
bool SweepSteps(State& s, Time cutoff, const std::function<bool(const std::string&)>& named);

// Carries review marks and verdicts from legacy ids to output ids; never
// removes. Answers whether anything was copied. Marks nothing.
bool RelocateToLocationIDs(State& s);
// Moves path to path + ".corrupt" and says so on standard error; silent
// when the move fails.
void KeepCorrupt(const std::string& path);

// An exclusive advisory lock on a lock file, released on destruction or by
// Unlock. Move-only.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Unlock(); }
  void Unlock();

 private:
  int fd_ = -1;
};
// Makes folder (0700, with its parents), opens the lock file (O_NOFOLLOW,
// created 0600), refuses anything but a regular file, and waits for the
// exclusive lock.
[[nodiscard]] Result<FileLock> FlockFile(const std::string& folder, const std::string& path);

// Where the "kesh: ..." lines of these operations go; standard error by
// default, tests replace it.
using LineWriter = std::function<void(std::string_view line)>;
LineWriter& StateNotes();

}  // namespace kesh::outputs
