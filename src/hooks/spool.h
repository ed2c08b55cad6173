#pragma once
// The hook spool: the one file through which short-lived hook processes hand
// their events to the daemon. Each hook call appends one JSON line to the
// live file. The daemon reads the live file in place, up to the size it
// had when the drain looked, and only when its caller commits empties it
// (so a drain makes and removes no file). Lines appended after that look,
// or left by a drain's bounds, are kept instead: the commit renames the
// live file to a claimed batch name that carries the offset its unread
// lines start at, and appenders then start a new live file. Claimed
// batches (those, and any a crash left) are read before the live file,
// and removed (or their offset moved) when the commit comes. Appends, the
// drain's look and the commit's emptying or rename share one exclusive
// flock, held only for that moment, and each side checks after locking
// that it still holds the live file, so no line is torn, lost, or written
// into a batch already claimed. A crash between read and commit makes the
// next drain return the same events again: consumers must tolerate an
// event seen twice.
//
// A drain holds the live file it read by an open-file lock on a byte far
// past its data (which flock does not see) until its commit or until the
// drain is dropped, and each claimed batch it read by a non-blocking flock;
// another drainer passes over what one holds, so two processes draining
// one spool never both apply a line. Appenders never wait on those locks.
// An appender that opened the live file just before a commit renamed it
// does not wait on it: its wait gives up as soon as the file is marked
// claimed, and it appends to the new live file.
//
// Every file-system step goes through SpoolSteps so tests can force each
// race. Append may run from any number of processes and threads at once;
// Drain must not run twice at once on one spool (the engine serialises it).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/time.h"
#include "hooks/event.h"

namespace kesh::hooks {

// The live spool's file name in the state folder.
inline constexpr std::string_view kSpoolName = "hooks.spool";
// The extended attribute (in the user namespace) that marks a claimed batch.
inline constexpr std::string_view kClaimMark = "com.skeld.spool-claimed";
// An append gives up after this many refusals, pausing between tries.
inline constexpr int kAppendTries = 100;

// What the spool needs to know of a file: the same file has the same device
// and inode numbers.
struct SpoolFileStat {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool regular = false;
  int64_t size = 0;
};

// The replaceable file-system steps. Descriptors are owned by the spool,
// which closes them (closing also drops the lock).
struct SpoolSteps {
  // Open for appending, creating the file 0600 when missing.
  std::function<Result<int>(const std::string& path)> open_spool;
  // Open a claimed batch for reading.
  std::function<Result<int>(const std::string& path)> open_claim;
  // Open the live file for a drain: reading and emptying, never creating.
  std::function<Result<int>(const std::string& path)> open_live;
  std::function<Result<SpoolFileStat>(int fd)> stat_file;
  // The stat of a path (following links), the folder's listing and the
  // claim's rename. Borrowed; it must outlive the spool.
  ::kesh::fs::FileSystem* fs = &::kesh::fs::Real();
  // Exclusive whole-file flock, waiting until granted; it may give up early,
  // unlocked, once the file carries the claim mark (the caller's live check
  // then refuses it).
  std::function<Status(int fd)> lock_spool;
  // Exclusive whole-file flock without waiting: false when another holds it.
  std::function<Result<bool>(int fd)> try_lock_batch;
  // The drainers' lock on the live file without waiting (an open-file lock,
  // apart from the appenders' flock): false when another drainer holds it.
  std::function<Result<bool>(int fd)> try_lock_drain;
  // Between append tries: 1 ms.
  std::function<void()> pause;
  // Set the claim mark (create or replace).
  std::function<Status(int fd)> mark_claimed;
  // Whether the open file carries the claim mark.
  std::function<bool(int fd)> is_claimed;
  std::function<Time()> claim_now;
};
SpoolSteps DefaultSpoolSteps();

// How much one drain takes at most: it stops before the line that would
// pass either bound (a first line is always taken, whatever its size), and
// what is left stays on disk for the next drain. A claimed batch read in
// part is renamed by the commit to carry the offset its rest starts at
// ("<batch>@<offset>"), so a flood of hook events is taken a slice at a
// time and never held in memory at once.
struct DrainBounds {
  size_t events = SIZE_MAX;
  size_t bytes = SIZE_MAX;
};

// The events of one drain and the function that removes the lines they came
// from. Call commit after the events were applied, while the Spool lives;
// it never fails. The live file and batches read stay locked while the
// Drained lives and until commit; a commit made after its Drained was
// dropped removes nothing (the lines may be another drainer's by then).
struct Drained {
  std::vector<Event> events;
  std::function<void()> commit;
  std::shared_ptr<void> held;  // the batch locks
  // Batches passed over because another drainer held them.
  int skipped = 0;
  // Lines that did not decode (a torn fragment, say); each is logged.
  int dropped = 0;
  // The drain stopped at its bounds with lines left in the batches.
  bool more = false;
};

class Spool {
 public:
  explicit Spool(std::string path, SpoolSteps steps = DefaultSpoolSteps());

  const std::string& path() const { return path_; }
  SpoolSteps& steps() { return steps_; }

  // Adds the event as one line, after a line end when the file's last line
  // was left torn. Creates the folder (0700) when missing.
  // Errors: the folder, encoding, open, lock, status and write errors, or
  // "hooks: <path> refused all 100 tries; the last: <refusal>".
  [[nodiscard]] Status Append(const Event& event);
  // Adds one line of already encoded JSON (no line end); the same rules.
  [[nodiscard]] Status AppendLine(std::string_view json);

  // Returns the events of the claimed batches in the folder, older batch
  // names first, then of the live file, up to the bounds, with the commit
  // that removes what was read (empties the live file, or moves what it
  // holds past what was read into a batch; for a batch read in part, moves
  // its offset past it). A missing folder gives no events.
  // Fails only when the folder cannot be listed for another reason.
  // Unreadable batches stay for the next drain; undecodable lines are
  // dropped with a logged line.
  [[nodiscard]] Result<Drained> Drain(DrainBounds bounds = {});

  // The live file's size in bytes; 0 when missing or unreadable. Claimed
  // batches do not count; lines a drain read count until its commit.
  int64_t Pending() const;

  // When something other than a regular file sits at the live path (a
  // symbolic link, say), which appends and claims refuse: the sentence
  // "hooks: <path> is a symbolic link, not the spool; hook events are lost
  // until it is moved away" (or "is not a regular file"). Else "".
  std::string Planted() const;

 private:
  Result<SpoolFileStat> StatPath(const std::string& p) const;
  // "" when the held file is the live spool, else the refusal.
  Result<std::string> CheckLive(int fd) const;
  // "" on success, else the refusal.
  Result<std::string> AppendOnce(std::string_view line);
  // The live file a drain reads in place: its descriptor, holding the
  // drain lock, and the size its lines end at.
  struct Live {
    int fd;
    int64_t end;
  };
  std::optional<Live> TakeLive(int& skipped);
  // At a drain's commit, under the live file's flock: empties it when
  // nothing follows `read`, else renames it to a claimed batch whose rest
  // starts at `read`.
  void Finish(int fd, int64_t read);
  // Renames the held live file to a batch whose unread lines start at
  // `from` (0: all of it) and marks it claimed; false when it did not move.
  bool MoveToBatch(int fd, int64_t from);

  std::string path_;
  SpoolSteps steps_;
};

}  // namespace kesh::hooks
