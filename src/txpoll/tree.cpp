#include "txpoll/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/bytes.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/thread.h"

namespace kesh::txpoll {
namespace {

bool NotExist(const Error& e) { return HasCode(e, Code::kNotFound); }

int64_t CtimeNs(const struct stat& sb) {
  return static_cast<int64_t>(sb.st_ctim.tv_sec) * 1000000000 + sb.st_ctim.tv_nsec;
}

// The wall clock, as the file system's timestamps count: the listings kept
// for another process are compared with folders' change times.
int64_t WallNs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The kept listings' bytes: a header, then little pieces in host order (the
// file never leaves the machine), then the FNV-1a 64 of all before it.
constexpr std::string_view kListingsMagic = "kesh transcript folder listings 1\n";

// Entries of b not in a; both sorted.
std::vector<std::string> Minus(const std::vector<std::string>& a,
                               const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

struct Listing {
  Result<std::vector<fs::DirEntry>> entries;
  DIR* dir = nullptr;  // the open folder, or null
  Listing(Result<std::vector<fs::DirEntry>>&& e, DIR* d) : entries(std::move(e)), dir(d) {}
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  ~Listing() {
    if (dir != nullptr) ::closedir(dir);
  }
  int fd() const { return dir != nullptr ? ::dirfd(dir) : -1; }
};

// The real folder's entries as the real file system lists them, with the
// folder left open for stats through it. Any failure is left to the file
// system's own listing, which words it.
std::unique_ptr<Listing> ListReal(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return std::make_unique<Listing>(fs::Real().List(path), nullptr);
  std::vector<fs::DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno == 0) break;
      ::closedir(d);
      return std::make_unique<Listing>(fs::Real().List(path), nullptr);
    }
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(fs::DirEntry{name, is_dir});
  }
  return std::make_unique<Listing>(std::move(out), d);
}

// Below this many files a poll states them on its own thread.
constexpr size_t kStatsPerThread = 256;
constexpr size_t kStatThreads = 8;

// Threads to state n names on: no more than the cores this process may run
// on, for a thread that holds a folder and loses its core stalls the
// listing waiting for that folder.
size_t StatThreads(size_t n) { return std::min({kStatThreads, UsableCores(), n / kStatsPerThread}); }

// A tree whose root holds fewer folders than this is read ahead on one
// thread: the helpers would cost more than they share.
constexpr size_t kAheadFolders = 4;

// Runs work on this thread and up to threads - 1 more, and waits for all.
void WorkOn(std::string_view what, size_t threads, const std::function<void()>& work) {
  std::vector<std::thread> started;
  for (size_t t = 1; t < threads; ++t) {
    Result<std::thread> th = StartThread(what, work);
    if (!th) break;  // this thread and the ones running share the rest
    started.push_back(std::move(*th));
  }
  work();
  for (std::thread& t : started) t.join();
}

// Calls one(i) for every i below n, on this thread and up to threads - 1
// more; an item a failed thread left is left undone.
void ForEachOn(size_t n, size_t threads, const std::function<void(size_t)>& one) {
  std::atomic<size_t> next{0};
  WorkOn("a transcript folder poller", threads, [&] {
    try {
      for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) one(i);
    } catch (const std::exception& e) {
      Log(std::string("kesh: stating transcripts failed: ") + e.what());
    }
  });
}

// The status of every path, in order. The real file system is stateless, so
// a long list (the first poll of a large tree) is stated on a few threads;
// any other (a test's fake) is asked on this thread only.
std::vector<Result<fs::FileInfo>> StatAll(fs::FileSystem* fs, const std::vector<std::string>& paths) {
  const size_t n = paths.size();
  // A path left unstated (a thread that failed) is looked at again next poll.
  std::vector<Result<fs::FileInfo>> out(n, Fail(Code::kUnavailable, "not stated in this poll"));
  const size_t want = fs == &fs::Real() ? StatThreads(n) : 0;
  ForEachOn(n, want, [&](size_t i) { out[i] = fs->Stat(paths[i]); });
  return out;
}

}  // namespace

Time NextColdLook(std::string_view path, Duration every, Time now) {
  const int64_t period = every.count();
  if (period <= 0) return now;
  const int64_t phase = static_cast<int64_t>(Fnv1a64(path) % static_cast<uint64_t>(period));
  const int64_t r = UnixNano(now) % period;  // signed remainder
  // phase and r are both within (-period, period): no overflow for periods
  // up to a quarter of the int64 range.
  int64_t wait = ((phase + period - r) % period + period) % period;
  if (wait == 0) wait = period;
  return now + Duration(wait);
}

Tree::Tree(std::string root, MatchFn match, Duration hot_age, Duration cold_every,
           fs::FileSystem* fs)
    : root_(std::move(root)),
      match_(std::move(match)),
      hot_age_(hot_age),
      cold_every_(cold_every),
      fs_(fs ? fs : &fs::Real()) {}

void Tree::SetFS(fs::FileSystem* fs) {
  fs_ = fs ? fs : &fs::Real();
}

void Tree::Touch(std::string_view p) {
  if (TrimSpace(p).empty()) return;
  touched_.insert(path::Clean(p));
}

void Tree::Alive(std::unordered_set<std::string>* out) const {
  for (const auto& [p, rec] : files_) out->insert(p);
}

void Tree::Reset() {
  if (!dirs_.empty() || !files_.empty()) ++gen_;
  dirs_.clear();
  queue_.clear();
  files_.clear();
  touched_.clear();
  bad_.clear();
}

Tree::FileMap::iterator Tree::AddFile(const std::string& p) {
  auto [it, added] = files_.try_emplace(p);
  if (!added) return it;
  // Not queued yet: a new file is due at this poll, which queues it.
  changed_ = true;
  return it;
}

void Tree::RemoveFile(const std::string& p) {
  auto it = files_.find(p);
  if (it == files_.end()) return;
  if (it->second.queued) queue_.erase({it->second.next_look, std::string_view(it->first)});
  files_.erase(it);
  changed_ = true;
}

void Tree::MarkDue(const std::string& p) {
  auto it = files_.find(p);
  if (it != files_.end()) MarkDue(it);
}

void Tree::MarkDue(FileMap::iterator it) {
  if (it->second.due_mark == poll_no_) return;
  it->second.due_mark = poll_no_;
  due_.push_back(it->first);
}

void Tree::Requeue(FileMap::iterator it, Time next) {
  FileRec& rec = it->second;
  if (rec.queued && rec.next_look == next) return;
  const std::string_view key(it->first);
  if (rec.queued) queue_.erase({rec.next_look, key});
  rec.next_look = next;
  rec.queued = true;
  queue_.emplace(next, key);
}

void Tree::DropFolder(const std::string& dir) {
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) return;
  DirRec rec = std::move(it->second);
  dirs_.erase(it);
  bad_.erase(dir);
  for (const std::string& f : rec.files) RemoveFile(f);
  for (const std::string& s : rec.subs) DropFolder(s);
  if (dir == root_) return;
  auto parent = dirs_.find(path::Dir(dir));
  if (parent != dirs_.end()) {
    auto& subs = parent->second.subs;
    auto pos = std::lower_bound(subs.begin(), subs.end(), dir);
    if (pos != subs.end() && *pos == dir) subs.erase(pos);
  }
}

std::optional<Tree::DirStat> Tree::StatDirReal(const std::string& dir) const {
  struct stat sb {};
  if (fs_ != &fs::Real() || ::stat(dir.c_str(), &sb) != 0) return std::nullopt;
  return DirStat{fs::InfoOf(sb), CtimeNs(sb)};
}

std::optional<Tree::Kept> Tree::TakeKept(const std::string& dir, const DirStat& st) {
  if (kept_.empty() || st.ctime_ns < 0) return std::nullopt;
  auto it = kept_.find(dir);
  if (it == kept_.end()) return std::nullopt;
  Kept& k = it->second;
  const bool same = k.dev == st.info.dev && k.ino == st.info.ino &&
                    k.mtime_ns == UnixNano(st.info.mod) && k.ctime_ns == st.ctime_ns;
  // A change in the tick the listing was read in may have left the status
  // as it was: only a listing read well after the last change is trusted.
  const bool settled = k.listed_ns - std::max(k.mtime_ns, k.ctime_ns) > racy_margin_.count();
  if (!same || !settled) {
    kept_.erase(it);
    return std::nullopt;
  }
  Kept out = std::move(k);
  kept_.erase(it);
  return out;
}

namespace {

bool SameStatus(const fs::FileInfo& a, int64_t a_ctime_ns, const fs::FileInfo& b,
                int64_t b_ctime_ns) {
  return a.dev == b.dev && a.ino == b.ino && a.mod == b.mod && a_ctime_ns == b_ctime_ns;
}

// States one kept folder through the folder opened once, for its status and
// as the base its names are stated from: one name to look up instead of the
// whole path.
template <class KeptT, class DirStatT>
void StatOneKept(const std::string& dir, KeptT& k) {
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat sb {};
  if (::fstat(fd, &sb) == 0) {
    k.now = DirStatT{fs::InfoOf(sb), CtimeNs(sb)};
    const bool same = k.dev == k.now->info.dev && k.ino == k.now->info.ino &&
                      k.mtime_ns == UnixNano(k.now->info.mod) && k.ctime_ns == k.now->ctime_ns;
    // A folder that moved is read again, and its names stated then.
    if (same) {
      for (size_t j = 0; j < k.names.size(); ++j) {
        if (::fstatat(fd, k.names[j].name.c_str(), &sb, 0) == 0)
          k.stats[j] = DirStatT{fs::InfoOf(sb), CtimeNs(sb)};
      }
    }
  }
  ::close(fd);
}

// States folder i of the kept stats unless another thread has begun it.
template <class KeptT, class DirStatT, class StatsT>
void TakeKeptFolder(StatsT& ks, size_t i) {
  int none = 0;
  if (!ks.state[i].compare_exchange_strong(none, 1)) return;
  StatOneKept<KeptT, DirStatT>(*ks.folders[i].first, *ks.folders[i].second);
  ks.state[i].store(2);
  ks.state[i].notify_all();
}

}  // namespace

Tree::KeptStats::~KeptStats() {
  for (std::thread& t : helpers) t.join();
}

void Tree::StatKept() {
  auto ks = std::make_unique<KeptStats>();
  // The order the listing will reach the folders in: depth first, the last
  // subfolder first (its work stack's order), then any it will not reach.
  std::vector<std::string> stack = {root_};
  const bool root_clean = path::Clean(root_) == root_;
  size_t names = 0;
  auto add = [&](const std::string& dir, Kept& k) {
    k.slot = ks->folders.size();
    ks->folders.emplace_back(&dir, &k);
    names += k.names.size();
    // Sized here: a new thread's first allocation would cost it an arena.
    k.stats.resize(k.names.size());
  };
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    auto it = kept_.find(dir);
    if (it == kept_.end() || it->second.slot != SIZE_MAX) continue;
    add(it->first, it->second);
    std::vector<std::string> subs;
    for (const fs::DirEntry& e : it->second.names)
      if (e.dir) subs.push_back(JoinIn(dir, e.name, root_clean));  // as the listing joins
    std::sort(subs.begin(), subs.end());
    for (std::string& sub : subs) stack.push_back(std::move(sub));
  }
  for (auto& [dir, k] : kept_)
    if (k.slot == SIZE_MAX) add(dir, k);
  ks->state = std::make_unique<std::atomic<int>[]>(ks->folders.size());
  const size_t want = StatThreads(names);
  KeptStats* raw = ks.get();
  auto work = [raw] {
    const size_t n = raw->folders.size();
    for (size_t i = raw->next.fetch_add(1); i < n; i = raw->next.fetch_add(1))
      TakeKeptFolder<Kept, DirStat>(*raw, i);
  };
  for (size_t t = 1; t < want; ++t) {
    Result<std::thread> th = StartThread("a transcript folder poller", work);
    if (!th) break;  // the listing states what no helper took
    ks->helpers.push_back(std::move(*th));
  }
  kept_stats_ = std::move(ks);
}

void Tree::SettleKept(const std::string& dir) {
  if (!kept_stats_) return;
  auto it = kept_.find(dir);
  if (it == kept_.end() || it->second.slot == SIZE_MAX) return;
  KeptStats& ks = *kept_stats_;
  std::atomic<int>& st = ks.state[it->second.slot];
  TakeKeptFolder<Kept, DirStat>(ks, it->second.slot);
  // Begun by a helper: this thread states folders none has begun meanwhile,
  // and waits only when there are none left.
  while (st.load() != 2) {
    const size_t i = ks.next.fetch_add(1);
    if (i >= ks.folders.size()) break;
    TakeKeptFolder<Kept, DirStat>(ks, i);
  }
  for (int now = st.load(); now != 2; now = st.load()) st.wait(now);
}

void Tree::EndKeptStats() { kept_stats_.reset(); }

std::string Tree::JoinIn(const std::string& dir, const std::string& name, bool root_clean) const {
  // Folders below the root are clean joins already, and listed names hold
  // no slash and are never "." or "..": their joins need no cleaning.
  if (dir == "/" || (dir == root_ && !root_clean) || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos) {
    return path::Join(dir, name);
  }
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p += dir;
  p += '/';
  p += name;
  return p;
}

void Tree::ReadAhead(const DirStat& root, const FeedFn* feed) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> queue;  // guarded by mu
    size_t busy = 0;                 // folders being read; guarded by mu
    std::unordered_map<std::string, Ahead> done;  // guarded by mu
  } sh;
  if (!root.info.dir) return;
  // Paths as List makes them, so that it finds each folder read here and
  // the files fed are the ones it makes due.
  const bool root_clean = path::Clean(root_) == root_;
  // The folder's files List will make due with the stats taken here: not
  // folders by their entry, stated, and matching.
  auto feed_files = [&](const std::string& dir, Ahead& a) {
    std::vector<Seen> batch;
    for (size_t i = 0; i < a.stats.size(); ++i) {
      const fs::DirEntry& e = (*a.entries)[i];
      if (e.dir || !a.stats[i]) continue;
      std::string p = JoinIn(dir, e.name, root_clean);
      if (!match_(p)) continue;
      const fs::FileInfo& info = a.stats[i]->info;
      batch.push_back(Seen{std::move(p), info.ino, info.size, info.mod});
    }
    try {
      if (!batch.empty()) (*feed)(std::move(batch));
      a.fed = true;
    } catch (const std::exception& e) {
      // Its files are read after the poll as the rest are.
      Log(std::string("kesh: handing on a transcript folder's files failed: ") + e.what());
    }
  };
  // One folder: listed and its names stated through it, as List would.
  auto read = [&](const std::string& dir, std::vector<std::string>* subs) {
    Ahead a;
    a.listed_ns = WallNs();
    std::unique_ptr<Listing> listing = ListReal(dir);
    a.entries = std::move(listing->entries);
    if (!a.entries || listing->fd() < 0) return a;
    a.stats.resize(a.entries->size());
    for (size_t i = 0; i < a.entries->size(); ++i) {
      const fs::DirEntry& e = (*a.entries)[i];
      struct stat sb {};
      if (::fstatat(listing->fd(), e.name.c_str(), &sb, 0) != 0) continue;
      a.stats[i] = DirStat{fs::InfoOf(sb), CtimeNs(sb)};
      // Below the folder only once its status for it was taken.
      if (e.dir && S_ISDIR(sb.st_mode)) subs->push_back(JoinIn(dir, e.name, root_clean));
    }
    if (feed != nullptr && *feed) feed_files(dir, a);
    return a;
  };
  auto work = [&] {
    std::unique_lock lock(sh.mu);
    for (;;) {
      sh.cv.wait(lock, [&] { return !sh.queue.empty() || sh.busy == 0; });
      if (sh.queue.empty()) return;
      std::string dir = std::move(sh.queue.back());
      sh.queue.pop_back();
      ++sh.busy;
      lock.unlock();
      std::vector<std::string> subs;
      std::optional<Ahead> a;
      try {
        a = read(dir, &subs);
      } catch (const std::exception& e) {
        // The listing reads this folder itself.
        Log(std::string("kesh: reading a transcript folder ahead failed: ") + e.what());
        subs.clear();
      }
      lock.lock();
      try {
        if (a) sh.done.emplace(std::move(dir), std::move(*a));
        for (std::string& s : subs) sh.queue.push_back(std::move(s));
      } catch (const std::exception& e) {
        Log(std::string("kesh: reading a transcript folder ahead failed: ") + e.what());
      }
      --sh.busy;
      sh.cv.notify_all();
    }
  };
  std::vector<std::string> top;
  sh.done.emplace(root_, read(root_, &top));
  sh.queue = std::move(top);
  const size_t want = sh.queue.size() < kAheadFolders
                          ? 1
                          : std::min({kStatThreads, UsableCores(), sh.queue.size()});
  WorkOn("a transcript folder reader", want, work);
  ahead_ = std::move(sh.done);
}

void Tree::List(const std::string& top, const DirStat& top_info) {
  const bool root_clean = path::Clean(root_) == root_;
  auto join = [&](const std::string& dir, const std::string& name) {
    return JoinIn(dir, name, root_clean);
  };
  std::vector<std::pair<std::string, DirStat>> work = {{top, top_info}};
  while (!work.empty()) {
    auto [dir, ds] = std::move(work.back());
    work.pop_back();
    const fs::FileInfo& info = ds.info;

    auto [it, created] = dirs_.try_emplace(dir);
    if (created) it->second.born = poll_no_;
    // On the real file system the folder stays open while its files and new
    // folders are stated through it: one name to look up instead of the
    // whole path, for every file of the tree at the first poll. A kept
    // listing opens nothing; its files are stated with the due ones.
    SettleKept(dir);
    std::optional<Kept> kept = TakeKept(dir, ds);
    int64_t listed_ns = 0;
    std::unique_ptr<Listing> listing;
    // The names' stats StatKept took, used only when the folder it opened
    // had the status this listing was trusted on.
    std::vector<std::optional<DirStat>> pre;
    bool fed = false;  // the files stated in pre went to the feed
    if (kept) {
      if (kept->now && kept->stats.size() == kept->names.size() &&
          SameStatus(kept->now->info, kept->now->ctime_ns, info, ds.ctime_ns)) {
        pre = std::move(kept->stats);
      }
      listed_ns = kept->listed_ns;
      listing = std::make_unique<Listing>(std::move(kept->names), nullptr);
    } else if (auto ahead = ahead_.find(dir); ahead != ahead_.end()) {
      ++folders_read_;
      listed_ns = ahead->second.listed_ns;
      pre = std::move(ahead->second.stats);
      fed = ahead->second.fed;
      listing = std::make_unique<Listing>(std::move(ahead->second.entries), nullptr);
      ahead_.erase(ahead);
    } else {
      ++folders_read_;
      listed_ns = WallNs();
      listing = fs_ == &fs::Real() ? ListReal(dir)
                                   : std::make_unique<Listing>(fs_->List(dir), nullptr);
    }
    Result<std::vector<fs::DirEntry>>& entries = listing->entries;
    if (!entries) {
      bad_.insert_or_assign(dir, std::move(entries).error());
      continue;
    }
    // Stats through the open folder; nullopt when there is none or it
    // failed (the caller then asks the seam, which words the error).
    auto stat_in = [&](const std::string& name) -> std::optional<DirStat> {
      struct stat sb {};
      if (listing->fd() < 0 || ::fstatat(listing->fd(), name.c_str(), &sb, 0) != 0)
        return std::nullopt;
      return DirStat{fs::InfoOf(sb), CtimeNs(sb)};
    };
    bad_.erase(dir);
    DirRec& rec = it->second;
    rec.mod = info.mod;
    rec.ino = info.ino;
    rec.dev = info.dev;
    rec.ctime_ns = ds.ctime_ns;
    rec.listed_ns = listed_ns;
    rec.stale = false;

    // Each name with the stat taken through the open folder, if any.
    using Stated = std::pair<std::string, std::optional<DirStat>>;
    std::vector<Stated> file_list, sub_list;
    for (size_t i = 0; i < entries->size(); ++i) {
      const fs::DirEntry& e = (*entries)[i];
      std::string p = join(dir, e.name);
      auto stat_of = [&] { return pre.empty() ? stat_in(e.name) : pre[i]; };
      if (e.dir) {
        const bool known = dirs_.contains(p);
        sub_list.emplace_back(std::move(p), known ? std::nullopt : stat_of());
      } else if (match_(p)) {
        file_list.emplace_back(std::move(p), stat_of());
      }
    }
    // Only the first poll's listings are ever kept for another process.
    if (poll_no_ == 1) {
      rec.names = std::move(*entries);
    } else {
      rec.ctime_ns = -1;
      rec.names.clear();
    }
    listing.reset();
    auto by_path = [](const Stated& a, const Stated& b) { return a.first < b.first; };
    std::sort(file_list.begin(), file_list.end(), by_path);
    std::sort(sub_list.begin(), sub_list.end(), by_path);
    std::vector<std::string> files, subs;
    files.reserve(file_list.size());
    subs.reserve(sub_list.size());
    std::map<std::string_view, DirStat> sub_stats;
    for (const Stated& d : sub_list) {
      subs.push_back(d.first);
      if (d.second) sub_stats.emplace(d.first, *d.second);
    }

    // The files gone since the last listing: both lists are sorted by path.
    {
      size_t at = 0;
      for (const std::string& f : rec.files) {
        while (at < file_list.size() && file_list[at].first < f) ++at;
        if (at == file_list.size() || file_list[at].first != f) RemoveFile(f);
      }
    }
    for (Stated& f : file_list) {
      auto fit = AddFile(f.first);
      if (f.second) {
        FileRec& fr = fit->second;
        fr.stat_mark = poll_no_;
        fr.ino = f.second->info.ino;
        fr.size = f.second->info.size;
        fr.mod = f.second->info.mod;
        // An ahead listing has no folder open: its stats are all from pre.
        if (fed) fr.fed_mark = poll_no_;
      }
      MarkDue(fit);
      // The record and the due list hold copies of their own.
      files.push_back(std::move(f.first));
    }
    std::vector<std::string> gone_subs = Minus(rec.subs, subs);
    std::vector<std::string> new_subs = Minus(subs, rec.subs);
    rec.files = std::move(files);
    rec.subs = std::move(subs);
    // Dropping may reach this record's parent chain, never the record
    // itself; it is done after the last use of rec.
    for (const std::string& s : gone_subs) DropFolder(s);

    for (const std::string& s : new_subs) {
      if (dirs_.contains(s)) continue;
      auto known = sub_stats.find(s);
      if (known != sub_stats.end()) {
        if (known->second.info.dir) work.emplace_back(s, known->second);
        continue;
      }
      if (std::optional<DirStat> real = StatDirReal(s)) {
        if (real->info.dir) work.emplace_back(s, *real);
        continue;
      }
      Result<fs::FileInfo> st = fs_->Stat(s);
      if (!st) {
        if (!NotExist(st.error())) {
          dirs_[s].born = poll_no_;
          bad_.insert_or_assign(s, std::move(st).error());
        }
        continue;
      }
      if (st->dir) work.emplace_back(s, DirStat{*st, -1});
    }
  }
}

void Tree::ApplyTouched() {
  std::set<std::string> touched;
  touched.swap(touched_);
  for (const std::string& t : touched) {
    if (files_.contains(t)) {
      MarkDue(t);
      continue;
    }
    std::string dir = path::Dir(t);
    while (dir.starts_with(root_)) {
      auto it = dirs_.find(dir);
      if (it != dirs_.end()) {
        it->second.stale = true;
        break;
      }
      if (dir == root_) break;
      std::string parent = path::Dir(dir);
      if (parent == dir) break;
      dir = std::move(parent);
    }
  }
  touched_now_ = std::move(touched);
}

void Tree::CheckFolders() {
  // In path order of the folders known when the step begins: folders made
  // by a listing in this step were just listed, and dropped ones are gone.
  auto it = dirs_.begin();
  while (it != dirs_.end()) {
    if (it->second.born == poll_no_) {
      ++it;
      continue;
    }
    const std::string& dir = it->first;
    if (dir == root_) {
      ++it;
      continue;
    }
    Result<fs::FileInfo> st = fs_->Stat(dir);
    if (st && st->dir) {
      const DirRec& rec = it->second;
      if (!rec.stale && rec.mod == st->mod && rec.ino == st->ino && !bad_.contains(dir)) {
        ++it;  // the common case: unchanged, and the map is untouched
        continue;
      }
    } else if (!st && !NotExist(st.error())) {
      bad_.insert_or_assign(dir, std::move(st).error());
      ++it;
      continue;
    }
    // Listing or dropping changes the map: carry on after this folder's
    // path, whatever became of it.
    const std::string key = dir;
    if (st) {
      List(key, DirStat{*st, -1});
    } else {
      DropFolder(key);
    }
    it = dirs_.upper_bound(key);
  }
}

txpoll::Poll Tree::Poll(Time now) {
  ++poll_no_;
  const FeedFn feed = std::exchange(feed_, nullptr);
  now_ = now;
  changed_ = false;
  due_.clear();
  touched_now_.clear();
  txpoll::Poll out;

  folders_read_ = 0;
  // The root's change time too, on the real file system, for a kept listing.
  std::optional<DirStat> root_real = StatDirReal(root_);
  Result<fs::FileInfo> root = root_real ? Result<fs::FileInfo>(root_real->info) : fs_->Stat(root_);
  const DirStat root_stat{root ? *root : fs::FileInfo{}, root_real ? root_real->ctime_ns : -1};
  if (!root || !root->dir) {
    if (poll_no_ == 1) listings_moved_ = !seeded_ || !kept_.empty();
    kept_.clear();
    Reset();
    out.Gen = gen_;
    out.Err = root ? Error(Code::kFailedPrecondition, root_ + " is not a directory")
                   : std::move(root).error();
    return out;
  }

  if (dirs_.empty()) {
    if (!kept_.empty()) {
      StatKept();
    } else if (fs_ == &fs::Real() && root_real) {
      ReadAhead(root_stat, poll_no_ == 1 ? &feed : nullptr);
    }
    List(root_, root_stat);
    EndKeptStats();
    ahead_.clear();
  } else {
    ApplyTouched();
    // The root's own record is checked with the stat made above.
    const DirRec& rec = dirs_[root_];
    if (rec.stale || bad_.contains(root_) || rec.mod != root->mod || rec.ino != root->ino) {
      List(root_, root_stat);
    }
    CheckFolders();
  }
  // A kept listing left over is of a folder gone or unreadable now.
  if (poll_no_ == 1) listings_moved_ = !seeded_ || folders_read_ > 0 || !kept_.empty();
  kept_.clear();

  // Files due by time: the queue is ordered by next look, the zero time
  // (every poll) first.
  for (auto q = queue_.begin(); q != queue_.end() && q->first <= now; ++q) {
    auto it = files_.find(q->second);
    if (it->second.due_mark != poll_no_) {
      it->second.due_mark = poll_no_;
      due_.push_back(it->first);
    }
  }

  std::sort(due_.begin(), due_.end());
  out.Due.reserve(due_.size());
  // A file this poll's listing stated is not looked at twice; the rest are
  // stated together.
  // The records are looked up once: nothing is added or removed from here on.
  std::vector<std::string> unstated;
  std::vector<size_t> stat_of(due_.size(), SIZE_MAX);
  std::vector<FileMap::iterator> recs;
  recs.reserve(due_.size());
  for (size_t i = 0; i < due_.size(); ++i) {
    auto it = files_.find(due_[i]);
    recs.push_back(it);
    if (it == files_.end() || it->second.stat_mark == poll_no_) continue;
    stat_of[i] = unstated.size();
    unstated.push_back(due_[i]);
  }
  std::vector<Result<fs::FileInfo>> stats = StatAll(fs_, unstated);
  for (size_t i = 0; i < due_.size(); ++i) {
    std::string& p = due_[i];
    auto it = recs[i];
    if (it == files_.end()) continue;
    FileRec& rec = it->second;
    Seen seen{{}, rec.ino, rec.size, rec.mod, rec.fed_mark == poll_no_};
    if (stat_of[i] != SIZE_MAX) {
      const Result<fs::FileInfo>& st = stats[stat_of[i]];
      if (!st) {
        Requeue(it, Time{});
        continue;
      }
      seen.Ino = st->ino;
      seen.Size = st->size;
      seen.Mod = st->mod;
    }
    if (touched_now_.contains(p)) rec.hot_until = now + hot_age_;
    const bool cold = cold_every_ > Duration::zero() && now - seen.Mod >= hot_age_ &&
                      now >= rec.hot_until;
    Requeue(it, cold ? NextColdLook(p, cold_every_, now) : Time{});
    seen.Path = std::move(p);  // due_ is cleared below
    out.Due.push_back(std::move(seen));
  }
  due_.clear();
  touched_now_.clear();

  if (changed_) ++gen_;
  out.Files = files_.size();
  out.Gen = gen_;
  if (!bad_.empty()) {
    out.Err = Error(Code::kIoError, Itoa(static_cast<int64_t>(bad_.size())) +
                                        " subtree(s) could not be read; the list is incomplete");
  }
  return out;
}

std::string Tree::SaveListings() const {
  if (fs_ != &fs::Real()) return "";
  ByteWriter w;
  w.Out() = kListingsMagic;
  w.S<uint32_t>(root_);
  size_t n = 0;
  for (const auto& [dir, rec] : dirs_)
    if (rec.ctime_ns >= 0 && !bad_.contains(dir)) ++n;
  w.U(n);
  for (const auto& [dir, rec] : dirs_) {
    if (rec.ctime_ns < 0 || bad_.contains(dir)) continue;
    w.S<uint32_t>(dir);
    w.U(rec.dev);
    w.U(rec.ino);
    w.U(static_cast<uint64_t>(UnixNano(rec.mod)));
    w.U(static_cast<uint64_t>(rec.ctime_ns));
    w.U(static_cast<uint64_t>(rec.listed_ns));
    w.U(rec.names.size());
    for (const fs::DirEntry& e : rec.names) {
      w.Put(static_cast<uint8_t>(e.dir));
      w.S<uint32_t>(e.name);
    }
  }
  w.U(Fnv1a64(w.Out()));
  return std::move(w.Out());
}

void Tree::ReleaseListings() {
  for (auto& [dir, rec] : dirs_) {
    rec.ctime_ns = -1;
    std::vector<fs::DirEntry>().swap(rec.names);
  }
}

void Tree::SeedListings(std::string_view bytes) {
  kept_.clear();
  if (fs_ != &fs::Real() || !dirs_.empty() || bytes.size() < kListingsMagic.size() + 8 ||
      !bytes.starts_with(kListingsMagic)) {
    return;
  }
  uint64_t sum = 0;
  std::memcpy(&sum, bytes.data() + bytes.size() - 8, 8);
  bytes.remove_suffix(8);
  if (sum != Fnv1a64(bytes)) return;
  ByteReader r(bytes.substr(kListingsMagic.size()));
  if (r.View<uint32_t>() != root_ || !r.ok()) return;
  const uint64_t n = r.U();
  std::unordered_map<std::string, Kept> kept;
  for (uint64_t i = 0; r.ok() && i < n; ++i) {
    const std::string_view dir = r.View<uint32_t>();
    Kept k;
    k.dev = r.U();
    k.ino = r.U();
    k.mtime_ns = static_cast<int64_t>(r.U());
    k.ctime_ns = static_cast<int64_t>(r.U());
    k.listed_ns = static_cast<int64_t>(r.U());
    const uint64_t names = r.U();
    // Each entry takes at least five bytes: a count past the rest is damage.
    if (!r.ok() || names > r.Left() / 5) return;
    k.names.reserve(names);
    for (uint64_t j = 0; r.ok() && j < names; ++j) {
      const bool is_dir = r.Get<uint8_t>() != 0;
      const std::string_view name = r.View<uint32_t>();
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        r.Fail();
      k.names.push_back(fs::DirEntry{std::string(name), is_dir});
    }
    const bool inside = dir == root_ || (dir.size() > root_.size() + 1 &&
                                         dir.starts_with(root_) && dir[root_.size()] == '/');
    if (!inside) return;
    kept.emplace(std::string(dir), std::move(k));
  }
  if (!r.AtEnd()) return;
  size_t names = 0;
  for (const auto& [dir, k] : kept) names += k.names.size();
  files_.reserve(names);  // grown once rather than rehashed as the poll adds
  kept_ = std::move(kept);
  // A whole copy of this root counts even when it holds no folder (a root
  // not there): its listings then have not moved while the root stays away.
  seeded_ = true;
}

}  // namespace kesh::txpoll
