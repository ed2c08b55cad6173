/*
 * Gives a folder's git reading from memory while file-system evidence says nothing has moved, and
 * runs git for the rest. A read locates the repository, then builds a key from ref contents and
 * file stamps; a match within its time limit reuses the refs reading. The changed-file count has a
 * second key, which adds the index stamp and a fingerprint of the tracked files. Refs are held per
 * folder and counts per checkout, so folders of one checkout share a count. An empty key means
 * "cannot tell" and sends the read to git.
 */
#include "observed/memo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <unordered_set>

#include "base/files.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "gitkey/gitkey.h"

namespace kesh::observed {

namespace {

// Ref files and HEAD are a line; anything bigger is not one.
constexpr size_t kRefFileMax = 64 << 10;

// The places git looks for a short ref name: "origin/main" is found as "refs/remotes/origin/main",
// the fifth entry.
std::vector<std::string> RefPaths(std::string_view name) {
  std::string n(name);
  return {n, "refs/" + n, "refs/tags/" + n, "refs/heads/" + n, "refs/remotes/" + n,
          "refs/remotes/" + n + "/HEAD"};
}

// Anything but "does not exist" counts as existing.
bool Exists(const std::string& p) {
  struct stat st{};
  // lstat does not follow a link, so a dangling symlink exists too. A permission error also gives
  // true, which makes lacksRef answer the cautious false.
  return lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

void AppendOctal(std::string& out, unsigned v) {
  char buf[16];
  // Sixteen bytes hold the 11 octal digits of the largest 32-bit value, so ec needs no check.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 8);
  out.append(buf, end);
}

}  // namespace

Result<std::optional<repoLoc>> locateRepo(const std::string& folder) {
  struct stat st{};
  if (stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Fail(Wrap(Error(errNoRepository), folder));
    // Other stat failures, such as a denied permission, prove nothing about a repository, so git
    // is left to decide.
    return std::optional<repoLoc>{};
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Wrap(Error(errNoRepository), folder));
  std::optional<gitkey::Loc> loc = gitkey::Walk(folder);
  if (!loc) return std::optional<repoLoc>{};
  if (!loc->GitDir.empty()) {
    return std::optional<repoLoc>{
        repoLoc{folder + " " + gitkey::Inode(&st) + loc->Key, loc->GitDir, loc->Common}};
  }
  if (loc->Met > 0) return std::optional<repoLoc>{};
  return Fail(Wrap(Error(errNoRepository), folder));
}

std::string refContent(const std::string& base, const std::string& ref) {
  Result<std::string> text = ReadFileBounded(path::Join(base, ref), kRefFileMax);
  if (!text) return "-";
  return Quote(TrimSpace(*text));
}

std::string repoLoc::refsKey() const {
  Result<std::string> head = ReadFileBounded(path::Join(gitDir, "HEAD"), kRefFileMax);
  if (!head) return "";
  // The walk must come first: readLocked cuts walk.size() characters off the front to get the part
  // that folders of one checkout share.
  std::string key = walk;
  key += "|HEAD ";
  key += Quote(*head);
  std::string_view trimmed = TrimSpace(*head);
  if (HasPrefix(trimmed, "ref:")) {
    std::string name(TrimSpace(trimmed.substr(4)));
    // "ref: refs/heads/work" gives "refs/heads/work". A linked worktree has its branches in common
    // but some refs in its own gitDir, so both are read. A detached HEAD holds a hash, already in
    // the key, and skips this.
    key += "|r " + refContent(gitDir, name) + " " + refContent(common, name);
  }
  for (std::string_view base : baseNames) {
    // An unreadable or absent form adds "-", so a ref that appears later changes the key as well.
    for (const std::string& p : RefPaths(base)) key += "|b " + refContent(common, p);
  }
  for (const std::string& f : {path::Join(common, "packed-refs"),
                               path::Join(common, "reftable", "tables.list"),
                               path::Join(common, "shallow"), path::Join(common, "config"),
                               path::Join(gitDir, "config.worktree")}) {
    key += "|s " + gitkey::Stamp(f);
  }
  return key;
}

bool repoLoc::lacksRef(std::string_view name) const {
  std::vector<std::string> paths = RefPaths(name);
  for (const std::string& p : paths) {
    if (Exists(path::Join(common, p))) return false;
  }
  if (Exists(path::Join(common, "reftable"))) return false;
  const std::string packed = path::Join(common, "packed-refs");
  if (!Exists(packed)) return true;
  Result<std::string> text = ReadFileBounded(packed, size_t{1} << 30);
  // An unreadable packed-refs cannot prove the ref absent.
  if (!text) return false;
  for (const std::string& line : Split(*text, "\n")) {
    std::string_view l = TrimSpace(line);
    size_t blank = l.find(' ');
    // Entries read "<hash> <name>". Peeled lines ("^<hash>") have no blank and are skipped here;
    // the "# pack-refs" header has one but its rest matches no path.
    if (blank == std::string_view::npos) continue;
    std::string_view after = l.substr(blank + 1);
    for (const std::string& p : paths) {
      if (after == p) return false;
    }
  }
  return true;
}

std::string fingerprint(const std::string& top, const std::vector<std::string>& tracked,
                        uint64_t* looks) {
  Fnv1a64Hasher h;
  // These views, like last_parent and dir_open, point into the strings of tracked, which must stay
  // unchanged during the call.
  std::unordered_set<std::string_view> dirs_seen;
  // Looks go relative to open folders: on a large tree the kernel's walk of
  // every path's leading folders costs more than the look itself.
  const int top_fd = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int base_fd = top_fd >= 0 ? top_fd : AT_FDCWD;
  const std::string prefix = top_fd >= 0 ? "" : top + "/";
  int dir_fd = base_fd;
  std::string_view dir_open;  // the folder dir_fd is open on ("" is top)
  // A path beside the one before has had its folders hashed already.
  std::string_view last_parent;
  bool any_before = false;
  std::string rel;
  std::string item;
  struct stat st{};
  auto look = [&](int at, std::string_view name) {
    if (looks != nullptr) ++*looks;
    rel.assign(prefix);
    rel.append(name);
    // Fills the shared st that add reads next, so each look must be followed by its own add before
    // another look. Links are judged as themselves, not by their target.
    return fstatat(at, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  };
  // The hash runs over the bytes of each item in turn, so the name goes in
  // whole and only the file's own part is built.
  auto add = [&](std::string_view name, char tail, bool seen, bool whole_mode) {
    h.Update(name);
    item.clear();
    if (tail != '\0') item += tail;
    item += '\0';
    if (seen) {
      if (whole_mode) {
        gitkey::AppendIdentity(item, st);
      } else {
        gitkey::AppendInode(item, st);
      }
      item += ' ';
      // A regular file may give "100644", a folder just its type, "40000", so a chmod on a folder
      // leaves the fingerprint alone. The NUL bytes keep neighbouring items from running together,
      // since no path contains one.
      AppendOctal(item, whole_mode ? st.st_mode : st.st_mode & S_IFMT);
    } else {
      item += '-';
    }
    item += '\0';
    h.Update(item);
  };
  for (const std::string& p : tracked) {
    const size_t slash = p.rfind('/');
    const std::string_view parent =
        slash == std::string::npos ? std::string_view() : std::string_view(p).substr(0, slash);
    if (!any_before || parent != last_parent) {
      std::string_view rest = p;
      for (size_t up = rest.rfind('/'); up != std::string_view::npos && up > 0;
           up = rest.rfind('/')) {
        rest = rest.substr(0, up);
        if (rest == "." || rest == "/") continue;
        // For "a/b/c.txt" this adds "a/b", then "a". A later "a/e/f.txt" adds "a/e" and stops at
        // "a": a folder already seen had its own ancestors added with it.
        if (!dirs_seen.insert(rest).second) break;
        add(rest, '/', look(base_fd, rest), false);
      }
      last_parent = parent;
      any_before = true;
    }

    if (top_fd >= 0 && parent != dir_open) {
      if (dir_fd != base_fd) close(dir_fd);
      dir_fd = parent.empty() ? base_fd
                              : openat(top_fd, std::string(parent).c_str(),
                                       O_PATH | O_DIRECTORY | O_CLOEXEC);
      // Set even when openat failed, so the failed open is not repeated for each neighbour; those
      // paths are looked up from base_fd instead.
      dir_open = parent;
    }
    bool seen;
    if (top_fd >= 0 && dir_fd >= 0) {
      if (looks != nullptr) ++*looks;
      const char* name = p.c_str() + (slash == std::string::npos ? 0 : slash + 1);
      seen = fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    } else {
      seen = look(base_fd, p);
    }
    add(p, '\0', seen, true);
  }
  if (dir_fd >= 0 && dir_fd != base_fd) close(dir_fd);
  if (top_fd >= 0) close(top_fd);
  char hex[32];
  snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(h.Sum()));
  return std::to_string(tracked.size()) + ":" + hex;
}

gitMemo::gitMemo(std::function<Time()> now) : now_(std::move(now)) {}

Git::ReadResult gitMemo::read(const Context& ctx, const Git& git, const std::string& folder) {
  const Time now = now_();
  // Runs after the read on every return path, when the entries just used already carry a fresh
  // seen time.
  ScopeExit swept([this] { sweep(); });
  return readLocked(ctx, git, folder, now);
}

Git::ReadResult gitMemo::readLocked(const Context& ctx, const Git& git,
                                    const std::string& folder, Time now) {
  Git::ReadResult r;
  Result<std::optional<repoLoc>> loc = locateRepo(folder);
  if (!loc) {
    entries_.erase(folder);
    r.status = Fail(loc.error());
    return r;
  }
  std::string key = *loc ? (*loc)->refsKey() : "";
  // A reference into the map, dead once entries_.erase(folder) runs; r.reading has its own copy by
  // then.
  memoEntry& e = entries_[folder];
  e.seen = now;
  // A hit does not move refsAt, so age counts from the last git read: one made at 14:00 serves at
  // 14:14 but not at 14:15.
  if (!key.empty() && key == e.refsKey && now - e.refsAt < refsMemoTTL) {
    r.reading = e.refs;
  } else {
    Result<std::string> base = git.readRefs(ctx, folder, r.reading);
    if (!base) {
      entries_.erase(folder);
      r.status = Fail(base.error());
      return r;
    }
    // If git chose another base though origin/main may exist in some form, the reading is not
    // kept. A non-empty key implies *loc holds a value.
    if (!key.empty() && *base != "origin/main" && !(*loc)->lacksRef("origin/main")) key.clear();
    e.refs = r.reading;
    // The key was built before git ran, so a ref moved during the reading makes the next key
    // differ.
    e.refsKey = key;
    e.refsAt = now;
  }
  if (key.empty()) {
    entries_.erase(folder);
    Result<int64_t> dirty = git.readStatus(ctx, r.reading.Top);
    if (!dirty) {
      r.status = Fail(dirty.error());
    } else {
      r.reading.DirtyFiles = *dirty;
    }
    return r;
  }

  const repoLoc& where = **loc;
  // NUL cannot occur in a path, so two different pairs never join into the same key.
  const std::string ckey = where.gitDir + std::string(1, '\0') + r.reading.Top;
  checkoutEntry& c = checkouts_[ckey];
  c.seen = now;
  const std::string index = gitkey::Stamp(path::Join(where.gitDir, "index"));
  std::string status_key;
  if (index != "-") {
    if (index != c.trackedIndex) {
      Git::Tracked t = git.lsFiles(ctx, r.reading.Top);
      c.tracked = std::move(t.paths);
      c.trackedOK = t.complete;
      c.trackedIndex = index;
      // A new tracked list makes the old fingerprint useless, even within the same round.
      c.fpRound = 0;
    }
    if (c.trackedOK) {
      // In a numbered round, reads of one checkout share one fingerprint; a file edited after it
      // was taken shows in the next round.
      if (round == 0 || c.fpRound != round) {
        c.fp = fingerprint(r.reading.Top, c.tracked, &looks_);
        c.fpRound = round;
      }
      struct stat st{};
      status_key = stat(where.gitDir.c_str(), &st) == 0 ? gitkey::Inode(&st) : "-";
      // The git folder's inode stands in for the walk, which names the folder read, so two
      // subfolders of one checkout get equal keys.
      status_key += std::string_view(key).substr(where.walk.size());
      status_key += "|i " + index + "|w " + c.fp;
    }
  }
  // Without an index stamp or a complete tracked list the key is empty, and the count comes from
  // git each time.
  if (!status_key.empty() && status_key == c.statusKey && now - c.statusAt < statusMemoTTL) {
    r.reading.DirtyFiles = c.dirty;
    return r;
  }
  Result<int64_t> dirty = git.readStatus(ctx, r.reading.Top);
  if (!dirty) {
    entries_.erase(folder);
    checkouts_.erase(ckey);
    r.status = Fail(dirty.error());
    return r;
  }
  c.dirty = *dirty;
  // Built before readStatus, so an edit made while git was counting changes the next fingerprint
  // and forces a recount.
  c.statusKey = status_key;
  c.statusAt = now;
  r.reading.DirtyFiles = *dirty;
  return r;
}

void gitMemo::sweep() {
  const Time now = now_();
  if (now - sweptAt_ < memoSweepEvery) return;
  sweptAt_ = now;
  // Entries can outlive memoForget until a sweep is due: one last used at 14:00 survives a sweep
  // at 14:25 (25 minutes) and goes at 14:40.
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.seen > memoForget; });
  std::erase_if(checkouts_, [&](const auto& kv) { return now - kv.second.seen > memoForget; });
}

}  // namespace kesh::observed
