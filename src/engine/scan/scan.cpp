// The walk of the two transcript trees: polling, reading the due files
// (on a bounded pool of workers), the forget step, and the scan's outer
// steps around the registry write (discover.cpp).
#include "engine/scan/scan.h"
#include "ownerwords/intake.h"
#include "engine/constants.h"
#include "engine/scan/scan_steps.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/sync/adaptive_mutex.h"
#include "base/memory/heap_ahead.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/stages.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/time.h"
#include "claudetx/scanner.h"
#include "codextx/rollout.h"
#include "procs/watcher.h"
#include "registry/state_picture.h"
#include "registry/store.h"
#include "registry/txindex_picture.h"
#include "txindex/store.h"
#include "txpoll/read.h"
#include "txpoll/tree.h"
#include "txread/safefile.h"
#include "base/sync/mutex.h"

namespace kesh::engine {

ScanState::ScanState() = default;
ScanState::~ScanState() = default;

std::string ThreadIDFromPath(std::string_view p) {
  std::string_view base = p;
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  if (base.size() >= 6 && base.ends_with(".jsonl")) base.remove_suffix(6);
  if (base.size() >= 6 && base.starts_with("agent-")) base.remove_prefix(6);
  return std::string(base);
}

std::string UnreadableDetail(std::string_view label, std::string_view root) {
  return fmt::format("I cannot see {} sessions right now: {} cannot be read", label, root);
}

std::optional<Error> RootErr(const std::string& root, const std::optional<Error>& walk_err) {
  struct stat sb {};
  if (::stat(root.c_str(), &sb) != 0) {
    const int e = errno;
    return Error(e == ENOENT || e == ENOTDIR ? Code::kNotFound : Code::kIoError,
                 fmt::format("stat {}: {}", root, std::strerror(e)));
  }
  if (!S_ISDIR(sb.st_mode)) return Error(Code::kInvalidArgument, root + " is not a directory");
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return Error(e == EACCES || e == EPERM ? Code::kPermissionDenied : Code::kIoError,
                 fmt::format("open {}: {}", root, std::strerror(e)));
  }
  ::close(fd);
  return walk_err;
}

int ScanWorkers(int configured) {
  if (configured > 0) return configured;
  return static_cast<int>(std::min<size_t>(8, UsableCores()));
}

void ForEachOnPool(size_t n, int workers, const std::function<void(size_t)>& one) {
  const size_t pool = std::min(static_cast<size_t>(std::max(1, workers)), n);
  if (pool == 0) return;
  if (pool == 1) {
    for (size_t k = 0; k < n; ++k) one(k);
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    try {
      for (size_t k = next.fetch_add(1); k < n; k = next.fetch_add(1)) one(k);
    } catch (const std::exception& e) {
      kesh::Log(fmt::format("kesh: transcript read failed: {}", e.what()));
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(pool);
  for (size_t t = 0; t < pool; ++t) {
    Result<std::thread> started = StartThread("a transcript reader", work);
    if (!started) {
      // Fewer readers: the ones running, and this thread, share the rest.
      Log("kesh: " + started.error().text() + "; reading with " + std::to_string(threads.size() + 1) +
          " threads");
      break;
    }
    threads.push_back(std::move(*started));
  }
  if (threads.size() < pool) work();
  for (std::thread& t : threads) t.join();
}

namespace {

// A transcript path named by a hook lies under root only when its cleaned
// form does, so ".." cannot climb out.
bool UnderRoot(const std::string& root, const std::string& cleaned) {
  return !root.empty() && cleaned.size() > root.size() + 1 && cleaned.starts_with(root) &&
         cleaned[root.size()] == '/';
}

// The most fresh heap a side thread faults in ahead of its work.
constexpr size_t kHeapAheadMost = size_t{16} << 20;

// The listings a tree keeps for the next process, in the state folder.
std::string ListingsFile(const config::Config& cfg, std::string_view runtime) {
  return path::Join(cfg.StateDir, fmt::format("transcript-folders.{}", runtime));
}

// Seeds a new tree's first poll from the listings the last process kept;
// false when none are kept here (no state folder, or a test's file system).
bool SeedTree(txpoll::Tree& tree, const config::Config& cfg, std::string_view runtime,
              const ScanSeams& seams) {
  if (cfg.StateDir.empty() || seams.fs != nullptr) return false;
  if (seams.listing_margin) tree.SetRacyMargin(*seams.listing_margin);
  std::optional<registry::txpicture::CopyBytes> got =
      registry::txpicture::ReadCopy(ListingsFile(cfg, runtime));
  tree.SeedListings(got ? got->view() : std::string_view());
  return true;
}

// After the first poll: the listings are kept again when they moved. A
// failed write only costs the next process its listings. release: the
// tree lets go of them after (a daemon's tree lives on without them).
void KeepListings(txpoll::Tree& tree, const config::Config& cfg, std::string_view runtime,
                  bool& seeded, bool release = true) {
  if (!seeded) return;
  if (tree.ListingsMoved())
    (void)registry::txpicture::Save(ListingsFile(cfg, runtime), tree.SaveListings());
  seeded = false;
  if (release) tree.ReleaseListings();
}

// KeepListings on a thread of its own, so the walk's read need not wait on
// the write (a first run's whole tree, 0.8 ms on a large home); nothing to
// join when there was nothing to keep or no thread started (then it is kept
// here). The tree must not be used again until the thread is joined.
std::thread KeepListingsBeside(txpoll::Tree& tree, const config::Config& cfg,
                               std::string_view runtime, bool& seeded) {
  if (!seeded) return {};
  Result<std::thread> t =
      StartThread("keeping the transcript folders' listings", [&tree, &cfg, runtime] {
        try {
          bool kept = true;
          KeepListings(tree, cfg, runtime, kept);
        } catch (const std::exception& e) {
          // Only the next process's listings are lost.
          Log(std::string("kesh: keeping the transcript folders' listings failed: ") + e.what());
        }
      });
  if (!t) {
    KeepListings(tree, cfg, runtime, seeded);
    return {};
  }
  seeded = false;
  return std::move(*t);
}

}  // namespace

class PollAhead::FirstFiles {
 public:
  // From any thread; the whole batch is taken, or none of it when this throws.
  void Feed(std::vector<txpoll::Seen>&& batch) {
    AdaptiveMutexLock lock(mu_);
    // Reserved first, so the pushes below cannot throw half way.
    heap_.reserve(heap_.size() + batch.size());
    for (txpoll::Seen& s : batch) {
      heap_.push_back(std::move(s));
      std::push_heap(heap_.begin(), heap_.end(), Smaller);
    }
    cv_.notify_all();
  }
  // The largest file waiting, once there is one; nullopt once closed and
  // empty.
  std::optional<txpoll::Seen> Next() {
    AdaptiveMutexLock lock(mu_);
    while (heap_.empty() && !closed_) cv_.wait(mu_);
    if (heap_.empty()) return std::nullopt;
    std::pop_heap(heap_.begin(), heap_.end(), Smaller);
    txpoll::Seen s = std::move(heap_.back());
    heap_.pop_back();
    return s;
  }
  // No more files come: Next gives what is left, then nullopt.
  void Close() {
    AdaptiveMutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  static bool Smaller(const txpoll::Seen& a, const txpoll::Seen& b) { return a.Size < b.Size; }
  // Every reader takes it for each file: a waiter spins before it sleeps.
  AdaptiveMutex mu_;
  std::condition_variable_any cv_;
  std::vector<txpoll::Seen> heap_ KESH_GUARDED_BY(mu_);  // a max-heap by size
  bool closed_ KESH_GUARDED_BY(mu_) = false;
};

PollAhead::PollAhead(const config::Config& cfg, Time now)
    : claude_root_(cfg.ClaudeProjects),
      codex_root_(cfg.CodexSessions),
      files_(std::make_shared<FirstFiles>()),
      poll_("the first transcript poll", true,
            [cfg, now, files = files_]() -> std::optional<std::unique_ptr<Found>> {
              try {
                // The trees it makes of the kept listings fault their fresh
                // heap in as they are written: populating it first held the
                // process's memory map while the one-shot's own start
                // faulted in its heap and opened the stores.
                auto found = std::make_unique<Found>();
                const ScanSeams none;
                // The listings are kept again here when the state folder is
                // there, else by the walk, once the engine has made it.
                struct stat sb {};
                const bool state_there =
                    ::stat(cfg.StateDir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
                auto poll = [&](std::unique_ptr<txpoll::Tree>& tree, txpoll::Poll& out,
                                bool& seeded, const std::string& root, txpoll::MatchFn match,
                                std::string_view runtime, bool feed) {
                  tree = std::make_unique<txpoll::Tree>(root, match, cfg.TailHotAge,
                                                        cfg.TailColdEvery, nullptr);
                  seeded = SeedTree(*tree, cfg, runtime, none);
                  if (feed) {
                    tree->FeedFirstPoll([files](std::vector<txpoll::Seen>&& batch) {
                      files->Feed(std::move(batch));
                    });
                  }
                  out = tree->Poll(now);
                  // A one-shot's tree lives no longer than the process:
                  // freeing its listings here would only hold up the walk.
                  if (state_there) KeepListings(*tree, cfg, runtime, seeded, false);
                };
                poll(found->claude_tree, found->claude, found->claude_seeded, cfg.ClaudeProjects,
                     claudetx::Match, "claude", true);
                poll(found->codex_tree, found->codex, found->codex_seeded, cfg.CodexSessions,
                     codextx::Match, "codex", false);
                return found;
              } catch (const std::exception& e) {
                // The walk polls for itself.
                Log(std::string("kesh: the first transcript poll failed: ") + e.what());
                return std::nullopt;
              }
            }) {}

PollAhead::~PollAhead() = default;

std::unique_ptr<PollAhead> PollAhead::Start(const config::Config& cfg, Time now) {
  std::unique_ptr<PollAhead> ahead(new PollAhead(cfg, now));
  if (!ahead->poll_.Started()) return nullptr;
  return ahead;
}

std::unique_ptr<PollAhead::Found> PollAhead::Take() {
  std::optional<std::unique_ptr<Found>> got = poll_.Take();
  return got ? std::move(*got) : nullptr;
}

namespace {

// What reading one file or more did: sums and ORs, the same in any order.
struct FileRead {
  int64_t added = 0;
  int64_t created = 0;
  bool moved = false;
  bool read = false;
  bool fresh_new = false;
  bool aged = false;
};

using ScanFn = std::function<Status(txindex::FileState&, int64_t*)>;

// Reads one due file into the index; fresh_new: the index had no entry.
// Adds what the read did to r.
void ReadInto(txindex::Store& index, const std::string& path, bool fresh_new, const ScanFn& scan,
              std::optional<Time> aged_to, FileRead& r) {
  r.fresh_new = r.fresh_new || fresh_new;
  if (fresh_new) ++r.created;
  index.Update(path, [&](txindex::FileState& st) {
    const int64_t offset = st.Offset;
    const uint64_t ino = st.Inode;
    int64_t added = 0;
    Status err = scan(st, &added);
    if (err || HasCode(err.error(), Code::kNotFound)) r.added += added;
    if (st.Offset != offset || st.Inode != ino) r.moved = true;
    if (aged_to && fresh_new &&
        std::erase_if(st.Samples, [&](const txindex::Sample& s) { return s.At <= *aged_to; }) > 0)
      r.aged = true;
  });
  r.read = true;
}

void AddRead(FileRead& sum, const FileRead& r) {
  sum.added += r.added;
  sum.created += r.created;
  sum.moved = sum.moved || r.moved;
  sum.read = sum.read || r.read;
  sum.fresh_new = sum.fresh_new || r.fresh_new;
  sum.aged = sum.aged || r.aged;
}

// The first poll's Claude files, read on a pool of workers as the poll
// hands them on (the largest of those waiting first) rather than after it
// ends. Each file is read as ReadDue reads one, and what the reads did is
// summed as ReadDue sums it, which the order does not change.
class ReadAsFound {
 public:
  ReadAsFound(txindex::Store& index, std::shared_ptr<PollAhead::FirstFiles> files, ScanFn scan,
              std::optional<Time> aged_to, int workers)
      : index_(index), files_(std::move(files)), scan_(std::move(scan)), aged_to_(aged_to) {
    for (int t = 0; t < workers; ++t) {
      Result<std::thread> started = StartThread("a transcript reader", [this] { Work(); });
      if (!started) {
        // The ones running read it all; with none, Finish's thread does.
        Log("kesh: " + started.error().text() + "; reading with " +
            std::to_string(std::max<size_t>(1, threads_.size())) + " threads");
        break;
      }
      threads_.push_back(std::move(*started));
    }
  }
  ~ReadAsFound() { (void)Finish(); }
  ReadAsFound(const ReadAsFound&) = delete;
  ReadAsFound& operator=(const ReadAsFound&) = delete;

  // Ends the feed, waits for every file fed to be read, and gives what the
  // reads did.
  FileRead Finish() {
    if (!finished_) {
      finished_ = true;
      files_->Close();
      if (threads_.empty()) Work();
      for (std::thread& t : threads_) t.join();
    }
    kesh::MutexLock lock(mu_);  // uncontended: the workers are joined
    return sum_;
  }

 private:
  void Work() {
    FileRead mine;
    try {
      for (std::optional<txpoll::Seen> s = files_->Next(); s; s = files_->Next()) {
        txindex::StatePtr cur = index_.Get(s->Path);
        if (txpoll::Fresh(cur.get(), s->Ino, s->Size, s->Mod)) continue;
        ReadInto(index_, s->Path, cur == nullptr, scan_, aged_to_, mine);
      }
    } catch (const std::exception& e) {
      kesh::Log(fmt::format("kesh: transcript read failed: {}", e.what()));
    }
    kesh::MutexLock lock(mu_);
    AddRead(sum_, mine);
  }

  txindex::Store& index_;
  std::shared_ptr<PollAhead::FirstFiles> files_;
  const ScanFn scan_;
  const std::optional<Time> aged_to_;
  std::vector<std::thread> threads_;
  bool finished_ = false;
  kesh::Mutex mu_;
  FileRead sum_ KESH_GUARDED_BY(mu_);  // read without it once the workers are joined
};

void AddTo(Walked& w, const FileRead& r) {
  w.added += r.added;
  w.created += r.created;
  w.moved = w.moved || r.moved;
  w.new_file = w.new_file || r.fresh_new;
  w.aged = w.aged || r.aged;
}

}  // namespace

// Reads the due files in list order, or from the end when reverse; files on
// a pool of workers when more than one is set. Per-file results are merged
// in that order so a parallel read leaves what a sequential one does.
// With aged_to, a file new to the index keeps none of the samples at or
// before it: the prune after the walk would drop them, and there it copies
// the whole state of every file once more on one thread. A file the index
// held is left to that prune, which ages the backend's rows with it.
// indexed: increased by the due files the index held as this thread looked,
// left unchanged when a pause has the workers look.
static bool ReadDue(txindex::Store& index, const std::vector<txpoll::Seen>& due, bool reverse,
                    const ScanFn& scan, const std::function<void(const std::string&)>& pause,
                    int workers, std::optional<Time> aged_to, Walked& w, size_t& indexed) {
  const size_t n = due.size();
  if (n == 0) return false;
  std::vector<FileRead> out(n);
  // The files still as the index has them are passed over here, on this
  // thread, so a rescan with little to read costs no pool of workers taking
  // turns at the index. A test's pause comes before each look instead, so
  // with one installed every file goes to the workers as it is.
  std::vector<size_t> todo;
  std::vector<txindex::StatePtr> looked;
  todo.reserve(n);
  if (!pause) looked.resize(n);
  for (size_t k = 0; k < n; ++k) {
    if (!pause) {
      const txpoll::Seen& s = due[reverse ? n - 1 - k : k];
      looked[k] = index.Get(s.Path);
      if (looked[k] != nullptr) ++indexed;
      if (txpoll::Fresh(looked[k].get(), s.Ino, s.Size, s.Mod)) continue;
    }
    todo.push_back(k);
  }
  // The largest files first, so that no large one is left to the end of
  // the read while the other workers have nothing more to take. Each
  // file's result is still merged in list order below.
  if (!pause && workers > 1 && todo.size() > 1) {
    std::stable_sort(todo.begin(), todo.end(), [&](size_t a, size_t b) {
      return due[reverse ? n - 1 - a : a].Size > due[reverse ? n - 1 - b : b].Size;
    });
  }
  auto one = [&](size_t k) {
    const txpoll::Seen& s = due[reverse ? n - 1 - k : k];
    txindex::StatePtr cur;
    if (pause) {
      pause(s.Path);
      cur = index.Get(s.Path);
      if (txpoll::Fresh(cur.get(), s.Ino, s.Size, s.Mod)) return;
    } else {
      cur = std::move(looked[k]);
    }
    ReadInto(index, s.Path, cur == nullptr, scan, aged_to, out[k]);
  };
  ForEachOnPool(todo.size(), workers, [&](size_t i) { one(todo[i]); });
  bool any = false;
  for (const FileRead& r : out) {
    AddTo(w, r);
    any = any || r.read;
  }
  return any;
}

Walked EngineScan::WalkTail(Time now) {
  ScanState& sc = s_;
  const std::string& claude_root = n_.cfg->ClaudeProjects;
  const std::string& codex_root = n_.cfg->CodexSessions;
  const int workers = ScanWorkers(sc.workers);
  Walked w;
  txindex::Store& index = *n_.index;
  const size_t held = index.Len();  // before any read of this walk
  // A file just read still lacks the metadata its two ends give; taking it
  // now, while its pages are warm, spares the discovery step a second read
  // of the whole file later (capped per scan, so a large first scan took
  // several). It is the discovery step's own backfill, on the same terms:
  // files older than the horizon are left as discovery leaves them.
  const Time horizon = now - n_.cfg->Retention;
  const std::optional<Time> aged_to = PruneDue(now) ? std::optional<Time>(horizon) : std::nullopt;
  std::optional<claudetx::OwnerSink> owner_sink;
  if (sc.owner_words) owner_sink = sc.owner_words->Words().Sink();
  const claudetx::OwnerSink* sink = owner_sink ? &*owner_sink : nullptr;
  auto claude_scan = [horizon, sink](const claudetx::Scanner& cs) -> ScanFn {
    return [&cs, horizon, sink](txindex::FileState& st, int64_t* added) {
      claudetx::HeadNotes notes{.Horizon = horizon};
      claudetx::ScanResult r = cs.Scan(st, sink, &notes);
      *added = r.Added;
      if (r.Err && st.MetaVersion < txindex::kMetaVersion && st.ModTime >= horizon)
        cs.Backfill(st, &notes);
      return r.Err;
    };
  };

  std::optional<txpoll::Poll> claude_polled, codex_polled;
  std::shared_ptr<PollAhead::FirstFiles> first_files;
  std::optional<ReadAsFound> reading;
  if (std::unique_ptr<PollAhead> ahead = std::move(sc.ahead)) {
    // Polled on the real file system with the trees' own margin, at these
    // roots: a walk set up otherwise polls for itself.
    const bool takes = !sc.claude_tree && !sc.codex_tree && sc.seams.fs == nullptr &&
                       !sc.seams.listing_margin && ahead->claude_root_ == claude_root &&
                       ahead->codex_root_ == codex_root;
    if (takes) {
      sc.claude_scan = std::make_unique<claudetx::Scanner>(
          txread::Roots(std::vector<std::string>{claude_root}), *n_.clock);
      // The files the poll hands on are read while it goes on. A test's
      // pause orders the reads itself, and a single reader keeps list order.
      // An index that knows files already makes a warm walk, with few files
      // due: its readers cost more to start (one thread a core) than they
      // read, so it reads after the poll as before.
      if (!sc.seams.walk_pause && workers > 1 && index.Len() == 0) {
        first_files = ahead->files_;
        StageTimer starting("      first reads start");
        reading.emplace(index, first_files, claude_scan(*sc.claude_scan), aged_to, workers);
      }
    }
    StageTimer waiting("      poll ahead wait");
    std::unique_ptr<PollAhead::Found> found = ahead->Take();
    if (found && takes) {
      sc.claude_tree = std::move(found->claude_tree);
      sc.codex_tree = std::move(found->codex_tree);
      sc.codex_scan = std::make_unique<codextx::Scanner>(
          txread::Roots(std::vector<std::string>{codex_root}));
      sc.claude_listings = found->claude_seeded;
      sc.codex_listings = found->codex_seeded;
      claude_polled = std::move(found->claude);
      codex_polled = std::move(found->codex);
    } else if (reading) {
      // The poll failed: what was read stays read, and the walk's own poll
      // finds those files as the index now has them.
      AddTo(w, reading->Finish());
      reading.reset();
    }
  }
  if (!sc.claude_tree || sc.claude_tree->Root() != claude_root) {
    sc.claude_tree = std::make_unique<txpoll::Tree>(claude_root, claudetx::Match, n_.cfg->TailHotAge,
                                                    n_.cfg->TailColdEvery, sc.seams.fs);
    sc.claude_scan = std::make_unique<claudetx::Scanner>(
        txread::Roots(std::vector<std::string>{claude_root}), *n_.clock);
    sc.claude_listings = SeedTree(*sc.claude_tree, *n_.cfg, "claude", sc.seams);
  }
  if (!sc.codex_tree || sc.codex_tree->Root() != codex_root) {
    sc.codex_tree = std::make_unique<txpoll::Tree>(codex_root, codextx::Match, n_.cfg->TailHotAge,
                                                   n_.cfg->TailColdEvery, sc.seams.fs);
    sc.codex_scan = std::make_unique<codextx::Scanner>(
        txread::Roots(std::vector<std::string>{codex_root}));
    sc.codex_listings = SeedTree(*sc.codex_tree, *n_.cfg, "codex", sc.seams);
  }

  std::vector<std::string> touched = n_.take_hook_paths();
  {
    MutexLock lock(*n_.mu);
    for (const auto& [p, pid] : sc.open_pids) touched.push_back(p);
  }
  for (const std::string& p : touched) {
    if (p.empty()) continue;
    const std::string cleaned = path::Clean(p);
    if (UnderRoot(claude_root, cleaned)) {
      sc.claude_tree->Touch(cleaned);
    } else if (UnderRoot(codex_root, cleaned)) {
      sc.codex_tree->Touch(cleaned);
    }
  }

  StageTimer cpoll("      claude poll");
  txpoll::Poll cp = claude_polled ? std::move(*claude_polled) : sc.claude_tree->Poll(now);
  cpoll.Stop();
  StageTimer ckeep("      claude listings kept");
  // The read does not touch the tree; the listings are written beside it.
  std::thread keeping = KeepListingsBeside(*sc.claude_tree, *n_.cfg, "claude", sc.claude_listings);
  ScopeExit join_keeping([&keeping] {
    if (keeping.joinable()) keeping.join();
  });
  ckeep.Stop();
  w.claude_root_err = RootErr(claude_root, cp.Err);
  w.claude_files = static_cast<int64_t>(cp.Files);
  StageTimer cread("      claude read");
  // Before this walk's reads look at the index: see the forget below.
  const uint64_t states_before = index.StatesGen();
  size_t held_seen = 0;
  const bool looks_counted = !reading && !sc.seams.walk_pause;
  if (reading) {
    // The due files the poll did not hand on (its listing did not state
    // them) go the same way; the ones it did are not in the list twice.
    std::vector<txpoll::Seen> rest;
    for (txpoll::Seen& s : cp.Due)
      if (!s.Fed) rest.push_back(std::move(s));
    first_files->Feed(std::move(rest));
    AddTo(w, reading->Finish());
  } else {
    ReadDue(index, cp.Due, false, claude_scan(*sc.claude_scan), sc.seams.walk_pause, workers,
            aged_to, w, held_seen);
  }
  cread.Stop();
  if (keeping.joinable()) keeping.join();
  StageTimer rest("      codex read");

  txpoll::Poll xp = codex_polled ? std::move(*codex_polled) : sc.codex_tree->Poll(now);
  KeepListings(*sc.codex_tree, *n_.cfg, "codex", sc.codex_listings);
  w.codex_root_err = RootErr(codex_root, xp.Err);
  w.codex_files = static_cast<int64_t>(xp.Files);
  const codextx::Scanner& xs = *sc.codex_scan;
  w.codex_read = ReadDue(
      index, xp.Due, true,
      [&xs, horizon](txindex::FileState& st, int64_t* added) {
        codextx::ScanResult r = xs.Scan(st);
        *added = r.Added;
        if (r.Err && st.MetaVersion < txindex::kMetaVersion && st.ModTime >= horizon)
          xs.Backfill(st);
        return r.Err;
      },
      sc.seams.walk_pause, workers, aged_to, w, held_seen);

  std::vector<std::string> readable;
  if (!w.claude_root_err) readable.push_back(claude_root);
  if (!w.codex_root_err) readable.push_back(codex_root);
  std::string key;
  for (size_t i = 0; i < readable.size(); ++i) {
    if (i > 0) key.push_back('\0');
    key += readable[i];
  }
  rest.Stop();
  // A walk that began on an empty index, and whose reads made every entry
  // it holds now, has only files the trees know, each read once by this
  // walk. Any other writer makes the counts differ.
  const bool only_read = held == 0 && index.Len() == static_cast<size_t>(w.created);
  // A walk whose reads found every entry the index holds among the due
  // files of the two polls (distinct while neither root holds the other),
  // with no state made, changed or removed since they looked, has no entry
  // a tree does not know: a warm walk over an unchanged tree.
  const bool all_listed =
      looks_counted && !UnderRoot(claude_root, codex_root) &&
      !UnderRoot(codex_root, claude_root) && claude_root != codex_root &&
      index.StatesGen() == states_before && index.Len() == held_seen;
  StageTimer forget("      forget absent");
  const std::pair<uint64_t, uint64_t> gens{sc.claude_tree->Generation(),
                                           sc.codex_tree->Generation()};
  if (!sc.forgot_gen || *sc.forgot_gen != gens || sc.forgot_roots != key) {
    // Asked of the trees in place: no set of every path is built. For a
    // walk that only read, the whole look would forget nothing (a first
    // run's whole tree, under the index's lock).
    const txpoll::Tree& ct = *sc.claude_tree;
    const txpoll::Tree& xt = *sc.codex_tree;
    if (!only_read && !all_listed) {
      ++sc.forget_looks;
      index.ForgetAbsent([&](const std::string& p) { return ct.Knows(p) || xt.Knows(p); },
                         readable);
    }
    sc.forgot_gen = gens;
    sc.forgot_roots = std::move(key);
    w.moved = true;
  }
  forget.Stop();
  StageTimer prune("      samples prune");
  // Each of those reads dropped its file's samples up to the prune's
  // horizon already (aged_to): the prune's look at every file finds none.
  PruneSamplesIfDue(now, w.aged, only_read && aged_to.has_value());
  return w;
}

bool EngineScan::PruneDue(Time now) const {
  const ScanState& sc = s_;
  return !sc.samples_pruned_at || now < *sc.samples_pruned_at ||
         now >= *sc.samples_pruned_at + kSamplesPruneEvery;
}

void EngineScan::PruneSamplesIfDue(Time now, bool aged, bool by_reads) {
  ScanState& sc = s_;
  if (!PruneDue(now)) return;
  sc.samples_pruned_at = now;
  if (!by_reads) {
    n_.index->Prune(now - n_.cfg->Retention, aged);
  } else if (aged) {
    n_.index->PrunedByReads(now - n_.cfg->Retention);
  }
  MutexLock lock(*n_.mu);
  sc.scan_reconcile_due = true;
}

namespace {

// The transcript index and reader as the owed read of the owner's words
// uses them; both outlive the read.
ownerwords::OwedFiles OwedFilesIn(txindex::Store& index, const claudetx::Scanner& cs) {
  ownerwords::OwedFiles f;
  f.get = [&index](const std::string& p) { return index.Get(p); };
  f.update = [&index](const std::string& p, const std::function<void(txindex::FileState&)>& fn) {
    (void)index.Update(p, fn);
  };
  f.owed = [&cs](const txindex::FileState& st) { return cs.OwnerWordsOwed(st); };
  f.onlyOptions = [&cs](const txindex::FileState& st) { return cs.OwesOnlyTheOptions(st); };
  f.roots = cs.Roots();
  f.max_files = kOwnerWordsFilesPerScan;
  f.max_bytes = kOwnerWordsBytesPerScan;
  return f;
}

}  // namespace

EngineScans::EngineScans() : scan_(std::make_unique<ScanState>()) {}
EngineScans::~EngineScans() = default;

void EngineScans::Open(ScanNeeds needs) {
  n_ = std::move(needs);
  scan_->codex_names = CodexNames(n_.notice);
}

void EngineScans::SetOwnerWords(std::unique_ptr<ownerwords::Intake> words) {
  scan_->owner_words = std::move(words);
}

ownerwords::Intake* EngineScans::OwnerWords() const { return scan_->owner_words.get(); }

std::vector<integrate::HookStatus> EngineScans::HooksLocked() const { return scan_->integ; }

bool EngineScans::Moved() const { return scan_->moved.load(); }

void EngineScans::LeaveIndexFlush(bool leave) { scan_->leave_index_flush.store(leave); }

void EngineScans::AdoptPollAhead(std::unique_ptr<PollAhead> ahead) {
  kesh::MutexLock lock(*n_.scan_mu);
  scan_->ahead = std::move(ahead);
}

void EngineScans::KeepRegistryBeforeFirstScan() {
  kesh::MutexLock lock(*n_.scan_mu);
  scan_->keep_before_first = true;
}

void EngineScans::KeepDiscoveryForNextScan() {
  MutexLock lock(*n_.mu);
  scan_->keep_discovery = true;
}

std::shared_ptr<const registry::State> EngineScans::TakeRegistryBeforeFirstScan() {
  kesh::MutexLock lock(*n_.scan_mu);
  return std::move(scan_->before_first);
}

int64_t EngineScans::ScanAt(Time now) {
  kesh::MutexLock scan_lock(*n_.scan_mu);
  ScanState& sc = *scan_;
  const int64_t added = EngineScan(n_, sc).ScanBody(now);
  if (ownerwords::Intake* words = sc.owner_words.get()) {
    const claudetx::Scanner* cs = sc.claude_scan.get();
    std::optional<ownerwords::OwedFiles> files;
    if (cs != nullptr) files = OwedFilesIn(*n_.index, *cs);
    words->AfterScanOwnerWords(
        now,
        [this, &sc] {
          MutexLock lock(*n_.mu);
          return sc.owner_words_owed;
        },
        files ? &*files : nullptr);
  }
  if (!sc.leave_index_flush.load()) {
    StageTimer flush("  index write");
    (void)n_.index->Flush();
  }
  if (n_.probe_held_pids() > 0) sc.moved.store(true);
  return added;
}

registry::Inputs EngineScans::StatusInputsLocked(Time now, const registry::State& st) const {
  registry::Inputs in;
  in.Now = now;
  in.Sources = scan_->sources;
  in.WorkingGapS = n_.cfg->WorkingGap / kSecond;
  in.StallAfterS = n_.cfg->StallAfter / kSecond;
  in.EndAfterS = n_.cfg->EndAfter / kSecond;
  if (!scan_->open_pids.empty()) {
    EngineScan step(n_, *scan_);
    step.AssertHeld();  // the step borrows this part's n_.mu, held here
    in.RecoveredPID = step.RecoveredFromLocked(st, scan_->open_pids);
  }
  return in;
}

std::string EngineScans::BuiltInHome(const std::string& agent_id) const {
  kesh::MutexLock lock(scan_->homes_mu);
  auto it = scan_->built_in_homes.find(agent_id);
  return it == scan_->built_in_homes.end() ? std::string() : it->second;
}

DeclarationScan EngineScans::ScanDeclarations(hooks::StandingPass& pass) {
  return EngineScan(n_, *scan_).ScanDeclarations(pass);
}

// Its first reader was the declarations step after the walk.
std::unique_ptr<Beside<bool>> EngineScan::LoadRegistryBeside() {
  ScanState& sc = s_;
  registry::Registry* reg = n_.registry;
  if (std::exchange(sc.walked_once, true) || reg == nullptr) return nullptr;
  // The reader runs before this scan's writes, which wait for it.
  std::shared_ptr<const registry::State>* keep = sc.keep_before_first ? &sc.before_first : nullptr;
  // A registry still being made is read once it is, as it would have been.
  Signal* made = n_.registry_being_made();
  // The state decoded from the registry's copy takes about three times the
  // copy's bytes, in a heap that starts empty on the reader's own thread.
  const size_t ahead =
      n_.cfg->StateDir.empty()
          ? 0
          : HeapAheadForFiles({path::Join(n_.cfg->StateDir, registry::statepicture::kFileName)}, 3,
                              kHeapAheadMost);
  auto b = std::make_unique<Beside<bool>>("a registry reader", true,
                                          [reg, keep, made, ahead]() -> std::optional<bool> {
                                            if (made != nullptr) made->Wait();
                                            FaultInHeapAhead(ahead);
                                            std::shared_ptr<const registry::State> st =
                                                reg->Model().Snapshot();
                                            if (keep != nullptr) *keep = std::move(st);
                                            return true;
                                          });
  return b->Started() ? std::move(b) : nullptr;
}

int64_t EngineScan::ScanBody(Time now) {
  const auto wall = std::chrono::steady_clock::now();
  n_.walk_began(now);
  ListProcessesEarly();
  // Dropped untaken on a throw: the destructor waits for a begun load.
  std::unique_ptr<Beside<bool>> loading = LoadRegistryBeside();
  StageTimer walk("  walk and read");
  Walked w = WalkTail(now);
  walk.Stop();
  if (loading != nullptr) {
    DiscoverAhead(now);
    StageTimer reader("  registry reader wait");
    (void)loading->Take();
  }
  n_.settle_registry();
  n_.walk_ended(now + std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - wall));
  StageTimer probe("  process probe");
  auto [pids, changed] = ProbePIDs(now, w.new_file, w.codex_read);
  probe.Stop();
  s_.moved.store(w.moved || w.new_file || w.added > 0 || changed);
  StageTimer hook_time("  hooks");
  if (n_.apply_hooks(now) > 0) s_.moved.store(true);
  hook_time.Stop();
  StageTimer decls("  declarations");
  ScanReads reads = ReadForScan();
  decls.Stop();
  {
    MutexLock lock(*n_.mu);
    ScanState& sc = s_;
    sc.claude_root_err = w.claude_root_err;
    sc.codex_root_err = w.codex_root_err;
    sc.claude_files = w.claude_files;
    sc.codex_files = w.codex_files;
    sc.trees_watched = (w.claude_root_err ? 0 : 1) + (w.codex_root_err ? 0 : 1);
    ScanRegistryWithLocked(now, pids, changed, reads);
  }
  FlushPIDMoves();
  return w.added;
}

void EngineScans::SetSeams(ScanSeams s) { scan_->seams = std::move(s); }
void EngineScans::SetWorkers(int n) { scan_->workers = n; }
int EngineScans::ForgetLooks() const {
  kesh::MutexLock lock(*n_.scan_mu);
  return scan_->forget_looks;
}
int EngineScans::DiscoveriesTaken() const {
  MutexLock lock(*n_.mu);
  return scan_->discoveries_taken;
}
int EngineScans::AheadDiscoveriesTaken() const {
  MutexLock lock(*n_.mu);
  return scan_->ahead_taken;
}

const ScanLeft& EngineScans::ScanLeftLocked() const { return *scan_; }

// ---- The Codex thread names ----------------------------------------------

Result<std::map<std::string, std::string>> ReadCodexNames(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    return Fail(Error(e == ENOENT ? Code::kNotFound : Code::kIoError,
                      fmt::format("open {}: {}", file, std::strerror(e))));
  }
  struct Named {
    std::string name;
    Time at{};
  };
  std::map<std::string, Named> got;
  std::string line;
  bool skipping = false;
  auto take = [&](std::string_view ln) {
    Result<json::Document> doc = json::Document::Parse(ln);
    if (!doc || !doc->root().IsObject()) return;
    auto str = [&](const char* k) -> std::string {
      return std::string(doc->root().Get(k).String().value_or(""));
    };
    const std::string id = str("id");
    const std::string name = str("thread_name");
    if (id.empty() || TrimSpace(name).empty()) return;
    Result<Time> at = ParseRFC3339(str("updated_at"));
    const Time when = at ? *at : Time{};
    auto it = got.find(id);
    if (it != got.end() && it->second.at > when) return;
    got[id] = Named{claudetx::ClipName(name), when};
  };
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Fail(Error(Code::kIoError, fmt::format("read {}: {}", file, std::strerror(e))));
    }
    if (r == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(r));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        line.append(part);
        if (line.size() > kCodexIndexLineMax) {
          skipping = true;
          line.clear();
        }
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) take(line);
      line.clear();
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  ::close(fd);
  if (!skipping && !line.empty()) take(line);
  std::map<std::string, std::string> out;
  for (auto& [id, n] : got) out.emplace(id, std::move(n.name));
  return out;
}

CodexNames::CodexNames(std::function<void(std::string_view)> notice)
    : notice_(std::move(notice)) {}

const std::map<std::string, std::string>& CodexNames::NamesFor(const std::string& file) {
  static const std::map<std::string, std::string> kNone;
  if (file.empty()) return kNone;
  struct stat sb {};
  if (::stat(file.c_str(), &sb) != 0) {
    const int e = errno;
    Fail(file, Error(e == ENOENT || e == ENOTDIR ? Code::kNotFound : Code::kIoError,
                     fmt::format("stat {}: {}", file, std::strerror(e))));
    return kNone;
  }
  const Time mod = FromUnix(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
  if (loaded_ && path_ == file && mod_time_ == mod && size_ == sb.st_size) return names_;
  Result<std::map<std::string, std::string>> got = ReadCodexNames(file);
  if (!got) {
    Fail(file, got.error());
    return kNone;
  }
  path_ = file;
  mod_time_ = mod;
  size_ = sb.st_size;
  names_ = std::move(*got);
  loaded_ = true;
  last_err_.clear();
  return names_;
}

void CodexNames::Fail(const std::string& file, const Error& err) {
  loaded_ = false;
  names_.clear();
  const std::string text = err.text();
  if (text == last_err_) return;
  last_err_ = text;
  if (HasCode(err, Code::kNotFound)) return;
  const std::string line = fmt::format(
      "kesh: Codex thread names are not being read: {} ({}); Codex sessions show their first "
      "prompt instead\n",
      file, text);
  if (notice_) {
    notice_(line);
  } else {
    kesh::Log(line);
  }
}

}  // namespace kesh::engine
