#include "txpoll/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/thread.h"

namespace kesh::txpoll {
namespace {

bool NotExist(const Error& e) { return HasCode(e, Code::kNotFound); }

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

// The status of every path, in order. The real file system is stateless, so
// a long list (the first poll of a large tree) is stated on a few threads;
// any other (a test's fake) is asked on this thread only.
std::vector<Result<fs::FileInfo>> StatAll(fs::FileSystem* fs, const std::vector<std::string>& paths) {
  const size_t n = paths.size();
  // A path left unstated (a thread that failed) is looked at again next poll.
  std::vector<Result<fs::FileInfo>> out(n, Fail(Code::kUnavailable, "not stated in this poll"));
  const size_t want = fs == &fs::Real() ? std::min(kStatThreads, n / kStatsPerThread) : 0;
  std::atomic<size_t> next{0};
  auto work = [&] {
    try {
      for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) out[i] = fs->Stat(paths[i]);
    } catch (const std::exception& e) {
      Log(std::string("kesh: stating transcripts failed: ") + e.what());
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 1; t < want; ++t) {
    Result<std::thread> started = StartThread("a transcript folder poller", work);
    if (!started) break;  // this thread and the ones running share the rest
    threads.push_back(std::move(*started));
  }
  work();
  for (std::thread& t : threads) t.join();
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
  queue_.emplace(it->second.next_look, std::string_view(it->first));
  changed_ = true;
  return it;
}

void Tree::RemoveFile(const std::string& p) {
  auto it = files_.find(p);
  if (it == files_.end()) return;
  queue_.erase({it->second.next_look, std::string_view(it->first)});
  files_.erase(it);
  changed_ = true;
}

void Tree::MarkDue(const std::string& p) {
  auto it = files_.find(p);
  if (it == files_.end() || it->second.due_mark == poll_no_) return;
  it->second.due_mark = poll_no_;
  due_.push_back(it->first);
}

void Tree::Requeue(FileMap::iterator it, Time next) {
  if (it->second.next_look == next) return;
  const std::string_view key(it->first);
  queue_.erase({it->second.next_look, key});
  it->second.next_look = next;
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

void Tree::List(const std::string& top, const fs::FileInfo& top_info) {
  std::vector<std::pair<std::string, fs::FileInfo>> work = {{top, top_info}};
  while (!work.empty()) {
    auto [dir, info] = std::move(work.back());
    work.pop_back();

    auto [it, created] = dirs_.try_emplace(dir);
    if (created) it->second.born = poll_no_;
    // On the real file system the folder stays open while its files and new
    // folders are stated through it: one name to look up instead of the
    // whole path, for every file of the tree at the first poll.
    std::unique_ptr<Listing> listing = fs_ == &fs::Real()
                                           ? ListReal(dir)
                                           : std::make_unique<Listing>(fs_->List(dir), nullptr);
    Result<std::vector<fs::DirEntry>>& entries = listing->entries;
    if (!entries) {
      bad_.insert_or_assign(dir, std::move(entries).error());
      continue;
    }
    // Stats through the open folder; nullopt when there is none or it
    // failed (the caller then asks the seam, which words the error).
    auto stat_in = [&](const std::string& name) -> std::optional<fs::FileInfo> {
      struct stat sb {};
      if (listing->fd() < 0 || ::fstatat(listing->fd(), name.c_str(), &sb, 0) != 0)
        return std::nullopt;
      return fs::InfoOf(sb);
    };
    bad_.erase(dir);
    DirRec& rec = it->second;
    rec.mod = info.mod;
    rec.ino = info.ino;
    rec.stale = false;

    // Each name with the stat taken through the open folder, if any.
    using Stated = std::pair<std::string, std::optional<fs::FileInfo>>;
    std::vector<Stated> file_list, sub_list;
    for (const fs::DirEntry& e : *entries) {
      std::string p = path::Join(dir, e.name);
      if (e.dir) {
        const bool known = dirs_.contains(p);
        sub_list.emplace_back(std::move(p), known ? std::nullopt : stat_in(e.name));
      } else if (match_(p)) {
        file_list.emplace_back(std::move(p), stat_in(e.name));
      }
    }
    listing.reset();
    auto by_path = [](const Stated& a, const Stated& b) { return a.first < b.first; };
    std::sort(file_list.begin(), file_list.end(), by_path);
    std::sort(sub_list.begin(), sub_list.end(), by_path);
    std::vector<std::string> files, subs;
    files.reserve(file_list.size());
    subs.reserve(sub_list.size());
    for (const Stated& f : file_list) files.push_back(f.first);
    std::map<std::string_view, fs::FileInfo> sub_stats;
    for (const Stated& d : sub_list) {
      subs.push_back(d.first);
      if (d.second) sub_stats.emplace(d.first, *d.second);
    }

    for (const std::string& f : Minus(rec.files, files)) RemoveFile(f);
    for (const Stated& f : file_list) {
      auto fit = AddFile(f.first);
      if (f.second) {
        FileRec& fr = fit->second;
        fr.stat_mark = poll_no_;
        fr.ino = f.second->ino;
        fr.size = f.second->size;
        fr.mod = f.second->mod;
      }
      MarkDue(f.first);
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
      Result<fs::FileInfo> st =
          known != sub_stats.end() ? Result<fs::FileInfo>(known->second) : fs_->Stat(s);
      if (!st) {
        if (!NotExist(st.error())) {
          dirs_[s].born = poll_no_;
          bad_.insert_or_assign(s, std::move(st).error());
        }
        continue;
      }
      if (st->dir) work.emplace_back(s, *st);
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
      List(key, *st);
    } else {
      DropFolder(key);
    }
    it = dirs_.upper_bound(key);
  }
}

txpoll::Poll Tree::Poll(Time now) {
  ++poll_no_;
  now_ = now;
  changed_ = false;
  due_.clear();
  touched_now_.clear();
  txpoll::Poll out;

  Result<fs::FileInfo> root = fs_->Stat(root_);
  if (!root || !root->dir) {
    Reset();
    out.Gen = gen_;
    out.Err = root ? Error(Code::kFailedPrecondition, root_ + " is not a directory")
                   : std::move(root).error();
    return out;
  }

  if (dirs_.empty()) {
    List(root_, *root);
  } else {
    ApplyTouched();
    // The root's own record is checked with the stat made above.
    const DirRec& rec = dirs_[root_];
    if (rec.stale || bad_.contains(root_) || rec.mod != root->mod || rec.ino != root->ino) {
      List(root_, *root);
    }
    CheckFolders();
  }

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
  std::vector<std::string> unstated;
  std::vector<size_t> stat_of(due_.size(), SIZE_MAX);
  for (size_t i = 0; i < due_.size(); ++i) {
    auto it = files_.find(due_[i]);
    if (it == files_.end() || it->second.stat_mark == poll_no_) continue;
    stat_of[i] = unstated.size();
    unstated.push_back(due_[i]);
  }
  std::vector<Result<fs::FileInfo>> stats = StatAll(fs_, unstated);
  for (size_t i = 0; i < due_.size(); ++i) {
    const std::string& p = due_[i];
    auto it = files_.find(p);
    if (it == files_.end()) continue;
    FileRec& rec = it->second;
    Seen seen{p, rec.ino, rec.size, rec.mod};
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

}  // namespace kesh::txpoll
