#pragma once
// The transcript index: for every transcript file the engine has read, how
// far it was read and what was learned from it (FileState), so a scan reads
// only what was appended since and the usage and session views are built
// without rereading files.
//
// The index lives in memory, one immutable state per path, and is made
// durable through a Backend (the registry's transcript tables). Changes are
// collected as dirty and dropped paths and written in chunks by Flush, which
// the engine calls after each scan; only states that differ from what the
// backend holds are written. When the backend cannot be loaded the store runs
// detached (seeded from the legacy index file, if there is one), keeps every
// change in memory and tries to attach again at most once per reattach
// interval (60 s), from Flush.
//
// Thread safety: every method is safe for concurrent use. Scans, topic
// builders and Flush may run on different threads. Lock order, outermost
// first: the flush mutex; one entry's change mutex (held through an Update's
// function, so changes of one path never overlap); then either the store's
// map lock or one entry's state lock (never both at once, each held only to
// read or swap a pointer); the writer mutex (dirty and dropped sets, sample
// horizon) is innermost. The backend is only called under the flush mutex.
// Readers never wait for an Update's function: they see the state before it
// until it returns. Functions passed to Update and Each run with no store
// lock held.
//
// Lifetime: a borrowed Backend must outlive the Store.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/sync/adaptive_mutex.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/line_sink.h"
#include "base/time.h"
#include "txindex/backend.h"
#include "txindex/state.h"

namespace kesh::txindex {

// How often a detached store tries its backend again.
inline constexpr Duration kReattachEvery = 60 * kSecond;
// A flush chunk holds at most this many files ...
inline constexpr size_t kChunkFiles = 4096;
// ... and stops taking more once its estimated rows reach this. A first
// scan of a few thousand files is one chunk: each chunk is a commit of its
// own, with a sync of the log and its own rewrite of the tables' upper pages.
inline constexpr int64_t kChunkRows = 32768;
// The legacy index file's mode.
inline constexpr mode_t kLegacyMode = 0600;

struct StoreOptions {
  // The clock of the reattach schedule; SystemClock() when null. Borrowed.
  const Clock* clock = nullptr;
  // Where "kesh: the transcript index ..." lines go (each ending in "\n");
  // standard error when null.
  LineSink notice;
  Duration reattach_every = kReattachEvery;
};

struct Stats {
  int64_t Files = 0;
  int64_t Samples = 0;
  int64_t Unparsed = 0;  // the sum over all files
  Time LastAt{};         // the latest ModTime
};

// The legacy index file as read: its version and, when the version is
// kParserVersion, every file's state by path.
struct LegacyIndex {
  int64_t Version = 0;
  std::map<std::string, FileState> Files;
};

// Reads the legacy file. Errors: the read's PathError (kNotFound when
// missing); "txindex: <path>: <decode error>" (kCorruption) for a file that
// is not a legacy index. A file of another version reads without error, with
// its version and no files.
[[nodiscard]] Result<LegacyIndex> ReadLegacyIndex(const std::string& path);

// The line the engine writes when Open returned an error.
std::string OpenNotice(const Error& err);

class Store {
 public:
  struct Opened;

  // Opens the index. With no backend the store is in memory only (Save is
  // its only way to disk). Otherwise the backend's LoadIndex decides: on
  // success every stored state becomes current and persisted and the backend
  // is attached; on failure the store starts from the legacy file (when it
  // holds at least one file), waits to reattach, and Opened.error carries
  // the failure (the store is usable all the same).
  static Opened Open(std::string legacy_path, Backend* backend, StoreOptions options = {});

  // A store read from the legacy file, in memory only, with that file as its
  // legacy path. A file of another version gives the notice
  // "kesh: the transcript index was written by parser v<n> and this is v2 —
  // re-indexing once, ..." and an empty store; a missing or unreadable file
  // gives an empty store silently.
  static std::unique_ptr<Store> Load(const std::string& path, StoreOptions options = {});

  // The backend's load as Open makes it, for a store opened without a
  // backend that attaches later (AttachLoaded): the load may run on
  // another thread while the store is in use.
  static Result<std::map<std::string, Persisted>> LoadFrom(Backend& backend,
                                                           const std::string& legacy_path);
  // Attaches a backend to a store opened without one, from its LoadFrom.
  // An empty load joins what the store learned since as a fresh backend
  // would; a load that found rows is made again whole and joined as a
  // reattach does (a state the store holds stays current). Either way every
  // path is written at the next flush. A failed load leaves the store
  // waiting to reattach, as Open does after a failure, and is returned.
  std::optional<Error> AttachLoaded(Backend* backend,
                                    Result<std::map<std::string, Persisted>> loaded);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The current state, or null. Never changed once returned. A state
  // opened from a backend that keeps seen ids apart (Backend::SeenLater)
  // holds no SeenIDs until the first Update or Put of its path, which fill
  // them in first; nothing but the transcript readers inside Update needs them.
  StatePtr Get(const std::string& path) const;
  // Calls fn for every file, in no fixed order, with no lock held.
  void Each(const std::function<void(const std::string& path, const StatePtr& state)>& fn) const;

  // fn changes a copy of the current state (a new state holding only the
  // path when the file is unknown); the copy becomes the state and the path
  // is marked dirty. Updates of one path run one at a time, so fn may read
  // the file (txpoll::Read); it may Get any path, but must not Update or Put
  // this path, nor call Flush, Prune or Delete (they may wait for it). When the file
  // is deleted or forgotten while fn runs, or a flush's conflict hands it
  // the backend's state meanwhile, that wins and the change is dropped.
  // Returns the state fn made.
  StatePtr Update(const std::string& path, const std::function<void(FileState&)>& fn);
  // Replaces the current state (its Path is kept as given) and marks the
  // path dirty.
  void Put(const std::string& path, FileState state);
  // Forgets the file at once, in the backend too when one is attached (a
  // failure there is reported and retried at the next flush).
  void Delete(const std::string& path);
  // Forgets every file under a readable root (the root itself, or a path
  // beginning with the root and "/") that is not in present. Files under
  // roots that could not be read are kept.
  void Forget(const std::unordered_set<std::string>& present,
              const std::vector<std::string>& readable_roots);
  // The same, with present asked of each file under a readable root (under
  // the store's lock: it must not call back into the store).
  void ForgetAbsent(const std::function<bool(const std::string&)>& present,
                    const std::vector<std::string>& readable_roots);
  // Drops from every file the samples at or before t, and schedules the same
  // in the backend at the next flush. aged: samples at or before t were
  // already dropped from states made since the last flush (a reader that
  // dropped them from a file new to the index), so the backend ages its rows
  // at the next flush even when no file here holds such a sample any more.
  void Prune(Time t, bool aged = false);
  // What Prune(t, true) does when no file holds a sample at or before t
  // (every state was made by a reader that dropped its own): the backend
  // ages its rows at the next flush, and no file is looked at.
  void PrunedByReads(Time t);

  // All samples of all files, oldest first (equal times in no fixed order).
  std::vector<Sample> Samples() const;
  txindex::Stats Stats() const;
  size_t Len() const;
  // All paths, in byte order.
  std::vector<std::string> Paths() const;

  // Increased by every change to any state.
  uint64_t Gen() const { return gen_.load(std::memory_order_acquire); }
  // Increased when a change may move a file to another session or thread.
  uint64_t OwnerGen() const { return owner_gen_.load(std::memory_order_acquire); }
  // Increased by every change of a state pointer (whatever its content) and
  // every removal: with Len, unchanged only while every state Each walks is.
  uint64_t StatesGen() const { return states_gen_.load(std::memory_order_acquire); }

  // Writes what changed to the backend: ages samples, drops forgotten paths,
  // then writes every dirty file whose state differs from the persisted one,
  // in chunks (kChunkFiles, about kChunkRows). A detached store first tries
  // to attach (at most once per reattach interval). One flush at a time.
  // Nothing is lost on a failure: what failed is retried at the next flush.
  // Failures are reported once per failing streak on the notice writer, so
  // callers need not report the returned error; it is the first failure of
  // this flush ("txindex: could not record 3 files: <cause>"), or Ok.
  Status Flush();
  // Whether a Flush now has anything to do: samples to age, paths to drop
  // or dirty, or a backend waiting to be attached. False means a Flush
  // would write nothing and return Ok.
  bool FlushOwes();
  // At the close, after the last Flush: hands the backend what it holds
  // for every path (Backend::KeepCopy), unless a forgotten path's row may
  // still be stored.
  void KeepCopy();

  // True when a backend is attached (writes reach it at each flush).
  bool Attached() const;

  // Writes every file's current state to the legacy file atomically (mode
  // 0600, creating its folder with 0755). Error "store: no path" when the
  // store has no legacy path; else the write's error.
  [[nodiscard]] Status Save() const;

  struct Entry;  // internal

 private:
  Store(std::string legacy_path, StoreOptions options);

  std::shared_ptr<Entry> Find(const std::string& path) const;
  std::shared_ptr<Entry> FindOrCreate(const std::string& path);
  std::shared_ptr<const std::vector<std::shared_ptr<Entry>>> List() const;
  // Caller holds mu_.
  const std::shared_ptr<const std::vector<std::shared_ptr<Entry>>>& ListLocked() const;
  // Caller holds e's lock, having just changed its current state or marked
  // it gone: the walk Each keeps is made again at its next call.
  void StatesMoved() { states_gen_.fetch_add(1, std::memory_order_acq_rel); }
  // Caller holds e's lock. Installs next as e's current state and counts
  // the change.
  void ReplaceLocked(Entry& e, StatePtr next);
  // e, when given, is the path's entry as the caller holds it: the next
  // flush takes it without a look-up while it has not left the map.
  void MarkDirty(const std::string& path, std::shared_ptr<Entry> e = nullptr);
  // Caller holds writer_mu_. Takes the path's mark out of the dirty set.
  void EraseMarkLocked(const std::string& path);
  // Adds a path to the dirty set when it still has an entry.
  void MarkDirtyIfLive(const std::string& path);
  void MarkDropped(const std::vector<std::string>& paths);
  void Seed(std::map<std::string, FileState> files);
  // Whether e's seen ids are still in the backend only.
  static bool SeenOwed(Entry& e);
  // Whether e is gone, read under its lock.
  static bool Gone(Entry& e);
  // Caller holds flush_mu_ and e's change mutex. Fills e's current and
  // persisted states with the seen ids the backend holds; false (reported)
  // when the backend could not give them.
  bool FillSeenLocked(Entry& e);

  // Caller holds flush_mu_.
  bool TryAttachLocked(std::optional<Error>* first);
  // Caller holds flush_mu_. Joins the backend's rows to the entries,
  // marks every path for the next flush and attaches the backend.
  void AdoptLocked(Backend* backend, std::map<std::string, Persisted> loaded);
  void ReportFailureLocked(const std::string& what, const Error& err,
                           std::optional<Error>* first);
  void EndStreakLocked();
  void Notice(std::string_view line) const;
  Time Now() const;

  const std::string legacy_path_;
  const StoreOptions options_;

  // Over entries_ and list_. Exclusive, and held only briefly: a
  // reader-writer lock let the scan workers that add files starve behind
  // the workers that look them up.
  mutable AdaptiveMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
  mutable std::shared_ptr<const std::vector<std::shared_ptr<Entry>>> list_;
  // What Each walks while no state moves: the live entries' paths and
  // states as of list_ and states_gen_, kept since a topic build walks the
  // index several times over with nothing changed in between. Over mu_.
  struct Walk;
  mutable std::shared_ptr<const Walk> walk_;
  // Increased after every change of an entry's state pointer (whatever its
  // content) and every removal, under the entry's lock.
  std::atomic<uint64_t> states_gen_{0};

  std::atomic<uint64_t> gen_{0};
  std::atomic<uint64_t> owner_gen_{0};

  // The writer.
  std::mutex flush_mu_;         // one flush (or backend call) at a time
  Backend* backend_ = nullptr;  // attached; guarded by flush_mu_
  std::atomic<bool> attached_{false};  // backend_ != nullptr, for Attached()
  Backend* waiting_ = nullptr;  // to attach; guarded by flush_mu_
  Time next_attempt_{};         // guarded by flush_mu_
  std::atomic<bool> failing_{false};

  mutable AdaptiveMutex writer_mu_;  // over the three below
  // Each dirty path with the entry that marked it (null: looked up).
  std::map<std::string, std::shared_ptr<Entry>> dirty_;
  std::set<std::string> dropped_;
  std::optional<Time> horizon_;
};

struct Store::Opened {
  std::unique_ptr<Store> store;  // never null
  std::optional<Error> error;    // the backend's load failure, if any
};

}  // namespace kesh::txindex
