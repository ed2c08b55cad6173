#pragma once
// Polling of one transcript tree (Claude Code's projects folder or Codex's
// sessions folder). A Tree remembers the folders and matching files it has
// seen and, at each Poll, answers with the files due for a look, cheaply:
//   - a folder is listed again only when its modification time or inode
//     changed, when it could not be read last time, or when a touched path
//     points into it; unchanged folders cost one stat each;
//   - a file is stated only when due: hot files (modified or touched within
//     the hot age) at every poll, cold files once per cold period, each at
//     its own phase of the period (NextColdLook), so cold looks spread over
//     the period instead of falling on one poll;
//   - every matching file of a folder that was listed is due, so a new file
//     is seen at the first poll after its folder changed.
// The first poll lists the whole tree (on the real file system its folders
// are read ahead on a few threads) and every matching file is due; with
// listings kept from another process (SeedListings), a folder whose status
// is the one kept with its listing is not read again at that poll.
//
// Typical use by the scan (one Tree per runtime):
//   txpoll::Tree tree(root, match, cfg.TailHotAge, cfg.TailColdEvery);
//   tree.Touch(path_from_a_hook);              // any time between polls
//   txpoll::Poll p = tree.Poll(scan_time);
//   for (const txpoll::Seen& s : p.Due) {
//     if (txpoll::Fresh(index.Get(s.Path).get(), s.Ino, s.Size, s.Mod)) continue;
//     txpoll::ReadResult r;
//     index.Update(s.Path, [&](txindex::FileState& st) {
//       r = txpoll::Read(st, [&](std::string_view line) { /* parse one line */ });
//     });
//     if (!r.status) { /* the file could not be read this time; Offset kept */ }
//   }
//   if (p.Gen != last_gen)
//     index.ForgetAbsent([&](const std::string& f) { return tree.Knows(f); }, readable_roots);
//
// Thread safety: none. A Tree is used by one thread at a time (the engine's
// scan); Touch must be called from that thread too.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "base/fs.h"

namespace kesh::txpoll {

// A due file, from the stat made during the poll.
struct Seen {
  std::string Path;
  uint64_t Ino = 0;
  int64_t Size = 0;
  Time Mod{};
  // Handed to the first poll's feed already, with these very values.
  bool Fed = false;
};

// What one poll found.
struct Poll {
  std::vector<Seen> Due;  // sorted by path (byte order)
  size_t Files = 0;       // files known after the poll
  uint64_t Gen = 0;       // the generation after the poll
  // The root's failure ("<root> is not a directory", or its stat error), or
  // "<n> subtree(s) could not be read; the list is incomplete" when some
  // folders could not be read (Due then covers the rest of the tree).
  std::optional<Error> Err;
};

// Which files of the tree are transcripts; called with full paths.
using MatchFn = std::function<bool(std::string_view path)>;

// Takes a batch of files the first poll will give as due, as it finds them.
using FeedFn = std::function<void(std::vector<Seen>&& batch)>;

// The time of a cold file's next look: the first instant after now whose
// nanoseconds since 1970 are congruent, modulo every, to the FNV-1a 64 hash
// of the path. Always after now and at most `every` later; the same answer
// for every now before it. every <= 0 gives now.
Time NextColdLook(std::string_view path, Duration every, Time now);

class Tree {
 public:
  // match must not be null.
  // hot_age: a file modified or touched within it is looked at every poll.
  // cold_every: how often other files are looked at; zero or negative means
  // every known file is looked at on every poll. fs (borrowed, outliving
  // the tree) defaults to the real file system.
  Tree(std::string root, MatchFn match, Duration hot_age, Duration cold_every,
       fs::FileSystem* fs = nullptr);

  const std::string& Root() const { return root_; }
  // Replaces the file system (borrowed; null: the real one).
  void SetFS(fs::FileSystem* fs);

  // Names a path a file was written at (a hook event, an open file of a
  // runtime process). A known file is due at the next poll and stays hot for
  // the hot age from then; for an unknown path, the nearest known folder
  // above it is listed at the next poll. Blank paths are ignored. Paths
  // touched before the first poll count from the second.
  void Touch(std::string_view path);

  // One polling round at `now` (the caller's clock). Never fails as a call:
  // failures come back in Poll::Err.
  txpoll::Poll Poll(Time now);

  // Adds the path of every known file to *out.
  void Alive(std::unordered_set<std::string>* out) const;
  // Whether path is a known file (what Alive would add).
  bool Knows(std::string_view path) const { return files_.find(path) != files_.end(); }

  // Counts only moves when the set of known files changes (a file or folder
  // appeared or went away), never backwards.
  uint64_t Generation() const { return gen_; }
  size_t Files() const { return files_.size(); }
  // Folders that could not be stated or listed at the last look.
  const std::map<std::string, Error>& Errors() const { return bad_; }

  // The listings of the real file system's folders, as bytes another
  // process's tree can seed from: every folder's device, inode, modification
  // and change times, the instant it was read, and its entries. A cache:
  // bytes that are damaged, cut short or of another format are ignored.
  // Only the first poll's listings are kept: a later one's are not.
  std::string SaveListings() const;
  // Lets go of the kept listings (a long-lived tree past its first save);
  // SaveListings then gives no folder.
  void ReleaseListings();
  // Before the first poll, on the real file system only (ignored otherwise):
  // that poll takes a kept listing instead of reading a folder when the
  // folder's status still equals the one kept with it and the listing was
  // read more than the racy margin after the folder's last change (a change
  // within the same tick of a coarse clock would not show in its status).
  // Its files are still stated, each once. Bytes that do not decode, or are
  // of another root, seed nothing.
  void SeedListings(std::string_view bytes);
  // Before the first poll, on the real file system with nothing seeded: as
  // that poll reads each folder ahead of its listing, the folder's due files
  // whose stat the listing will use are handed to feed, a folder at a time,
  // possibly from several of the poll's threads at once (feed must be safe
  // for that), so a caller can begin reading them before the poll ends.
  // Each file fed is due at that poll with the values fed and is marked
  // Fed there; a batch whose feed threw is not marked. Dropped after it.
  void FeedFirstPoll(FeedFn feed) { feed_ = std::move(feed); }
  // Default two seconds: wider than any file system's timestamp tick.
  void SetRacyMargin(Duration d) { racy_margin_ = d; }
  // Folders read from the file system at the last poll (kept ones not).
  size_t FoldersRead() const { return folders_read_; }
  // After the first poll: whether SaveListings would differ from the seed,
  // without making the bytes (true when nothing was seeded).
  bool ListingsMoved() const { return listings_moved_; }

 private:
  struct DirRec {
    Time mod{};
    uint64_t ino = 0;
    // Of the real file system's status at the listing: kept for the next
    // process. ctime_ns < 0: not known, so the listing is not saved.
    uint64_t dev = 0;
    int64_t ctime_ns = -1;
    int64_t listed_ns = 0;            // the wall clock just before the listing
    std::vector<fs::DirEntry> names;  // the listing as read
    bool stale = false;              // a touched path pointed here: list again
    uint64_t born = 0;               // the poll that made the record
    std::vector<std::string> files;  // matching files directly inside, sorted
    std::vector<std::string> subs;   // subfolders directly inside, sorted
  };
  struct FileRec {
    Time next_look{};  // the zero time: looked at every poll
    bool queued = false;  // in queue_ at next_look (from the first poll that saw it)
    Time hot_until{};
    uint64_t due_mark = 0;  // the poll that made it due
    // The stat the listing took, good for the poll numbered stat_mark.
    uint64_t stat_mark = 0;
    uint64_t fed_mark = 0;  // the poll whose feed took it, with that stat
    uint64_t ino = 0;
    int64_t size = 0;
    Time mod{};
  };
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using FileMap = std::unordered_map<std::string, FileRec, PathHash, std::equal_to<>>;
  // (next look, path) of every known file; the path views the files_ key.
  using Queue = std::set<std::pair<Time, std::string_view>>;

  // A folder's status with its change time when the real file system gave it.
  struct DirStat {
    fs::FileInfo info;
    int64_t ctime_ns = -1;
  };
  // A listing seeded from another process.
  struct Kept {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    int64_t listed_ns = 0;
    std::vector<fs::DirEntry> names;
    // Taken by StatKept through the folder opened once: its status then and,
    // when that still matched the kept one, each name's (nullopt: failed).
    std::optional<DirStat> now;
    std::vector<std::optional<DirStat>> stats;
    size_t slot = SIZE_MAX;  // in KeptStats, once StatKept began
  };
  // The kept folders' stats, taken on helper threads while the first poll's
  // listing runs, in the order it reaches them; the listing states a folder
  // none has begun itself, and waits for one begun. Helpers reach the folders
  // through `folders` only, never through kept_.
  struct KeptStats {
    std::vector<std::pair<const std::string*, Kept*>> folders;
    std::unique_ptr<std::atomic<int>[]> state;  // 0 free, 1 begun, 2 done
    std::atomic<size_t> next{0};
    std::vector<std::thread> helpers;
    ~KeptStats();
  };
  // A folder of a tree nothing was kept for, read ahead of the first poll's
  // listing on a few threads: its names as read and each name's status
  // through the open folder (nullopt: failed, or no folder to state from).
  struct Ahead {
    int64_t listed_ns = 0;
    Result<std::vector<fs::DirEntry>> entries;
    std::vector<std::optional<DirStat>> stats;
    bool fed = false;  // its due files went to feed_
  };
  // A name's path in dir as the listing makes it (the root's own clean or
  // not, as root_clean says).
  std::string JoinIn(const std::string& dir, const std::string& name, bool root_clean) const;
  std::optional<DirStat> StatDirReal(const std::string& dir) const;
  // Reads every folder under the root (stated as root) into ahead_, on this
  // thread and a few more, going down into each subfolder only after its
  // parent stated it: the order a listing of one folder at a time keeps, so
  // the answer is the same.
  // With feed, each folder's due files the listing will take the stats of
  // are handed to it as soon as the folder is read.
  void ReadAhead(const DirStat& root, const FeedFn* feed);
  // The kept listing of dir, moved out, when its status still matches and
  // it was read well after the folder's last change.
  std::optional<Kept> TakeKept(const std::string& dir, const DirStat& st);
  // Begins stating every kept folder and the names it lists, on a few
  // threads when there are many: the first poll then makes no stat of its
  // own for them.
  void StatKept();
  // The kept folder's stats are taken (by this thread if none had begun).
  void SettleKept(const std::string& dir);
  // Every helper has ended.
  void EndKeptStats();

  void Reset();
  void ApplyTouched();
  void CheckFolders();
  // Lists one folder (and, depth first, every new subfolder it holds).
  void List(const std::string& dir, const DirStat& info);
  void DropFolder(const std::string& dir);
  // The file's record, made when it is new.
  FileMap::iterator AddFile(const std::string& path);
  void RemoveFile(const std::string& path);
  void MarkDue(const std::string& path);
  void MarkDue(FileMap::iterator it);
  void Requeue(FileMap::iterator it, Time next);

  std::string root_;
  MatchFn match_;
  Duration hot_age_;
  Duration cold_every_;
  fs::FileSystem* fs_;

  std::map<std::string, DirRec> dirs_;
  FileMap files_;
  Queue queue_;
  std::set<std::string> touched_;
  std::map<std::string, Error> bad_;
  uint64_t gen_ = 0;
  std::unordered_map<std::string, Kept> kept_;  // until the first poll ends
  std::unique_ptr<KeptStats> kept_stats_;       // after kept_: ends first
  std::unordered_map<std::string, Ahead> ahead_;  // during the first poll's listing
  FeedFn feed_;                                   // until the first poll
  Duration racy_margin_ = std::chrono::seconds(2);
  size_t folders_read_ = 0;
  bool seeded_ = false;
  bool listings_moved_ = true;

  // Per poll.
  uint64_t poll_no_ = 0;
  Time now_{};
  bool changed_ = false;
  std::set<std::string> touched_now_;
  std::vector<std::string> due_;
};

}  // namespace kesh::txpoll
