#pragma once
// The reminder notes the daemon stages for sessions to speak through their
// own hooks: the note kinds and their folders, the due set a build collects,
// its hand-over to one background writer, the writer that brings each
// kind's folder in line with the latest due set, and the sweep at start that
// adopts the notes already on disk.
//
// Builds only record keys in a due set; no file work runs under the caller's
// lock. Lock order: the caller's main lock, then planHandover::mu; the writer
// holds planNoteMu (never with planHandover::mu) while it works on files.
// reminderNotes is safe for concurrent use.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "hooks/reminders.h"
#include "base/sync/mutex.h"

namespace kesh::engine {

struct note;

// One kind of reminder note.
struct noteKind {
  std::string_view label;
  std::function<std::string(const std::string& state_dir)> dir;
  std::vector<std::string_view> states;  // the first is the one the daemon writes
  // Writes a note's file: (folder, stem, note, now) -> error.
  std::function<Status(const std::string& dir, const std::string& stem, const note& n, Time now)> put;
  // The signature of a note file's contents; empty for none.
  std::function<std::string(std::string_view contents)> sigOf;
};

const noteKind& planNotes();
// Writes with putETANote; its sweep reads each file's etaNoteSig.
const noteKind& etaNotes();
const noteKind& exploreNotes();

struct noteKey {
  const noteKind* kind = nullptr;
  std::string stem;
  friend bool operator==(const noteKey& a, const noteKey& b) { return a.kind == b.kind && a.stem == b.stem; }
  friend bool operator<(const noteKey& a, const noteKey& b) {
    if (a.kind != b.kind) return std::less<const noteKind*>()(a.kind, b.kind);
    return a.stem < b.stem;
  }
};

struct note {
  std::string sig;  // empty for plan and explore notes
  std::string run;
  std::vector<hooks::ETANote> etas;  // the ETA kind's notes
};

using noteDueSet = std::map<noteKey, note>;

// The stem of a native session id: its allowed characters among its first
// 128 bytes; empty gives no note.
std::string noteStem(std::string_view native_id);

// A kind's folder as a writer works through it.
struct noteFolder {
  std::string dir;
  std::vector<std::string_view> states;

  // Nothing when a later state of the stem exists (checked without
  // following links); else create in the first state.
  [[nodiscard]] Status writeDue(const std::string& stem, std::string_view contents) const;
  // Exclusive, 0644, the folder 0755; an existing file is success, untouched.
  [[nodiscard]] Status create(const std::string& stem, std::string_view state, std::string_view contents) const;
  // Every state in order; a missing file is no error; stops at the first real one.
  [[nodiscard]] Status remove(const std::string& stem) const;
  // Each non-folder entry's stem once, in name order; an unreadable folder
  // gives nothing.
  void sweep(const std::function<void(const std::string& stem, const std::string& path)>& visit) const;
};

// The plan and explore kinds' writer: {"run":…,"due_at":…} written as due.
[[nodiscard]] Status putRunNote(const std::string& dir, const std::string& stem, const note& n, Time now);

// What makes a list of ETA notes the same list: run id "|" Sig per note,
// sorted, joined with line breaks.
std::string etaNoteSig(const std::vector<hooks::ETANote>& notes);

// The file work of putETANote; tests step through it. Paths are whole.
struct etaNoteFiles {
  // Makes the folder (0755) when missing.
  std::function<Status(const std::string& dir)> mkdir;
  // True when the file was there and was moved.
  std::function<bool(const std::string& from, const std::string& to)> rename;
  // The file's bytes; none when it is missing or unreadable.
  std::function<std::optional<std::string>(const std::string& path)> read;
  // Writes a new file, 0644.
  std::function<Status(const std::string& path, std::string_view bytes)> write;
  // A missing file is no error.
  std::function<Status(const std::string& path)> remove;
  // Moves a file that must be there.
  std::function<Status(const std::string& from, const std::string& to)> place;
};
const etaNoteFiles& realETANoteFiles();

// Writes the ETA notes of a stem so that a note the hook already spoke
// stays spoken while the hook renames <stem>.due to <stem>.said on its own:
// the live file is moved aside first and its heard notes counted, the new
// list goes to .said when every note is heard, else to .due, through .tmp.
// A failure removes .tmp and is returned.
[[nodiscard]] Status putETANoteWith(const etaNoteFiles& fs, const std::string& dir, const std::string& stem,
                                    const note& n);
[[nodiscard]] Status putETANote(const std::string& dir, const std::string& stem, const note& n, Time now);

struct planHandover {
  kesh::Mutex mu;
  // Installed by waiters on the writer; broadcast after each application.
  kesh::CondVar* cond KESH_GUARDED_BY(mu) = nullptr;
  std::optional<noteDueSet> pending KESH_GUARDED_BY(mu);
  int64_t handed KESH_GUARDED_BY(mu) = 0;
  int64_t applied KESH_GUARDED_BY(mu) = 0;
};

class reminderNotes {
 public:
  // An empty state folder writes and sweeps nothing. logf gets each log line.
  reminderNotes(std::string state_dir, std::function<Time()> now, std::function<void(std::string_view)> logf);
  ~reminderNotes();
  reminderNotes(const reminderNotes&) = delete;
  reminderNotes& operator=(const reminderNotes&) = delete;

  // A build's due set: it replaces any set not yet written, and wakes the
  // writer (at most one wake stays pending).
  void handOver(noteDueSet due);
  // The writer's work: takes the pending set and writes it.
  void applyPlanNotes();
  void writeNotes(const noteDueSet& due);
  // Adopts the notes on disk as written; the number found.
  int SweepReminders();
  // Starts the writer; the stop function writes once more, stops it and
  // waits; calling it again does nothing.
  std::function<void()> StartPlanNotes();

  planHandover planHand;
  // Whether the key was written or found on disk.
  bool sent(const noteKey& key);

 private:
  std::string state_dir_;
  std::function<Time()> now_;
  std::function<void(std::string_view)> logf_;
  kesh::Mutex planNoteMu_;            // guards the folders and noteSent_
  std::map<noteKey, std::string> noteSent_ KESH_GUARDED_BY(planNoteMu_);
  kesh::Mutex wake_mu_;                // guards planWake_ and stop_
  kesh::CondVar wake_cv_;
  bool planWake_ KESH_GUARDED_BY(wake_mu_) = false;
  bool stop_ KESH_GUARDED_BY(wake_mu_) = false;
  std::thread writer_;
};

// The engine's share: the due set of the build in progress and the
// daemon's note writer.
struct ReminderNotesState {
  // Opened by the runs topic's build, taken at the build's end; absent
  // outside a build, and then no decision records anything. Guarded by the
  // engine's main lock.
  std::optional<noteDueSet> due;

  // The writer, made on first use; mu is a leaf.
  kesh::Mutex mu;
  std::unique_ptr<reminderNotes> writer KESH_GUARDED_BY(mu);  // guarded by mu
  std::function<void()> stop KESH_GUARDED_BY(mu);
  // The engine's way out: the writer writes once more and ends.
  void Stop();
};

}  // namespace kesh::engine
