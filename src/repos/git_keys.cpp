#include "repos/git_keys.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/files.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "gitkey/gitkey.h"

namespace kesh::outputs {
namespace {

enum class KeyLook { kMissing, kPresent, kFailed };

KeyLook KeyStat(const std::string& p, struct stat& st, bool follow) {
  const int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc == 0) return KeyLook::kPresent;
  return errno == ENOENT ? KeyLook::kMissing : KeyLook::kFailed;
}

// The sorted entry names of a folder; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> KeyListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const bool failed = errno != 0;
  ::closedir(d);
  if (failed) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

// The sorted names of a folder's subfolders (links not followed), from the
// listing's entry types where the file system gives them: a folder of a
// thousand tags costs one listing, not a thousand status reads.
std::optional<std::vector<std::string>> KeySubfolders(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  errno = 0;
  bool failed = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::lstat(path::Join(dir, n).c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // gone while listed
        failed = true;
        break;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) names.emplace_back(n);
    errno = 0;
  }
  failed = failed || errno != 0;
  ::closedir(d);
  if (failed) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

// The sorted entries of a folder element ("d": its subfolders only):
// "<tag> <root> -" and none when it is missing, "<tag> <root>" (with the
// folder's identity for "d") when it is a folder that lists; anything else
// spoils the key and gives none.
std::optional<std::vector<std::string>> KeyFolder(KeyBuf& k, const std::string& root,
                                                  std::string_view tag, bool follow,
                                                  struct stat& st) {
  switch (KeyStat(root, st, follow)) {
    case KeyLook::kMissing: k.Add(std::string(tag) + " " + root + " -"); return std::nullopt;
    case KeyLook::kFailed: k.Spoil(); return std::nullopt;
    case KeyLook::kPresent: break;
  }
  std::optional<std::vector<std::string>> names;
  if (S_ISDIR(st.st_mode)) names = tag == "d" ? KeySubfolders(root) : KeyListDir(root);
  if (!names) {
    k.Spoil();
    return std::nullopt;
  }
  k.Add(std::string(tag) + " " + root + (tag == "d" ? " " + gitkey::Identity(st) : std::string()));
  return names;
}

// The entry names of a common folder's "worktrees": "w -" and none when it
// is missing; nullopt when it cannot be looked at or listed.
std::optional<std::vector<std::string>> KeyWorktrees(KeyBuf& k, const std::string& wts,
                                                     bool identity) {
  struct stat st{};
  switch (KeyStat(wts, st, true)) {
    case KeyLook::kMissing: k.Add("w -"); return std::vector<std::string>{};
    case KeyLook::kFailed: return std::nullopt;
    case KeyLook::kPresent: break;
  }
  if (identity) k.Add("w " + gitkey::Identity(st));
  return KeyListDir(wts);
}

std::string KeyHome() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? std::string(h) : std::string();
}

}  // namespace

void KeyBuf::Add(std::string_view element) {
  b_.append(element);
  b_.push_back('|');
}

void KeyBuf::Stat(const std::string& p) {
  struct stat st{};
  switch (KeyStat(p, st, true)) {
    case KeyLook::kMissing: Add("s " + p + " -"); return;
    case KeyLook::kPresent: Add("s " + p + " " + gitkey::Identity(st)); return;
    case KeyLook::kFailed: Spoil(); return;
  }
}

void KeyBuf::Kind(const std::string& p) {
  struct stat st{};
  switch (KeyStat(p, st, false)) {
    case KeyLook::kMissing: Add("k " + p + " -"); return;
    case KeyLook::kFailed: Spoil(); return;
    case KeyLook::kPresent: break;
  }
  if (S_ISDIR(st.st_mode)) {
    Add("k " + p + " d");
  } else if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    if (n < 0) {
      Spoil();
      return;
    }
    Add("k " + p + " l " + std::string(buf, static_cast<size_t>(n)));
  } else {
    Add("k " + p + " f");
  }
}

std::string KeyBuf::Content(const std::string& p) {
  Result<std::string> got = ReadFileBounded(p, kMaxFileBytes);
  if (!got) {
    if (got.error().code() == Code::kNotFound) {
      Add("c " + p + " -");
    } else {
      Spoil();
    }
    return "";
  }
  Add("c " + p + " " + Quote(*got));
  return std::move(*got);
}

std::string KeyBuf::RefFile(const std::string& p) {
  struct stat st{};
  switch (KeyStat(p, st, true)) {
    case KeyLook::kMissing: Add("c " + p + " -"); return "";
    case KeyLook::kFailed: Spoil(); return "";
    case KeyLook::kPresent: break;
  }
  Result<std::string> got = ReadFileBounded(p, kMaxFileBytes);
  if (!got) {
    Spoil();
    return "";
  }
  Add("c " + p + " " + Quote(*got) + " " + gitkey::Identity(st));
  return std::move(*got);
}

void KeyBuf::Dirs(const std::string& root) {
  struct stat st{};
  std::optional<std::vector<std::string>> subs = KeyFolder(*this, root, "d", false, st);
  if (!subs) return;
  for (const std::string& n : *subs) {
    Dirs(path::Join(root, n));
    if (spoiled_) return;
  }
}

void KeyBuf::Refs(const std::string& root) {
  struct stat st{};
  std::optional<std::vector<std::string>> names = KeyFolder(*this, root, "R", true, st);
  if (!names) return;
  for (const std::string& n : *names) {
    const std::string sub = path::Join(root, n);
    struct stat sst{};
    const KeyLook look = KeyStat(sub, sst, true);
    if (look == KeyLook::kMissing) {
      Add("x " + sub);
    } else if (look == KeyLook::kFailed) {
      Spoil();
    } else if (S_ISDIR(sst.st_mode)) {
      Refs(sub);
    } else {
      RefFile(sub);
    }
    if (spoiled_) return;
  }
}

void KeyBuf::GlobalConfig() {
  const std::string home = KeyHome();
  if (!home.empty()) Stat(path::Join(home, ".gitconfig"));
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    Stat(path::Join(xdg, "git", "config"));
  } else if (!home.empty()) {
    Stat(path::Join(home, ".config", "git", "config"));
  }
}

void KeyBuf::RepoConfig(const std::string& git_dir, const std::string& common) {
  Content(path::Join(common, "config"));
  Content(path::Join(common, "config.worktree"));
  if (git_dir != common) Content(path::Join(git_dir, "config.worktree"));
  GlobalConfig();
}

void KeyBuf::History(const std::string& common) {
  Stat(path::Join(common, "shallow"));
  Stat(path::Join(common, "info", "grafts"));
  Refs(path::Join(common, "refs", "replace"));
}

GitDirsResult GitDirs(const std::string& folder) {
  const std::string dot_git = path::Join(folder, ".git");
  struct stat st{};
  if (::stat(dot_git.c_str(), &st) != 0) return {};
  std::string git_dir;
  if (S_ISDIR(st.st_mode)) {
    git_dir = dot_git;
  } else {
    gitkey::GitFile gf = gitkey::ResolveGitFile(dot_git, folder);
    if (!gf.ok) return {};
    git_dir = gf.git_dir;
  }
  Result<gitkey::Common> common = gitkey::CommonDir(git_dir);
  if (!common) return {};
  struct stat rst{};
  if (::lstat(path::Join(common->dir, "reftable").c_str(), &rst) == 0) return {};
  if (::stat(path::Join(common->dir, "refs").c_str(), &rst) != 0 || !S_ISDIR(rst.st_mode))
    return {};
  return {git_dir, common->dir, true};
}

bool RefStoreIsFiles(const std::vector<std::string>& folders) {
  for (const std::string& f : folders) {
    struct stat st{};
    if (::lstat(path::Join(f, "reftable").c_str(), &st) == 0 || errno != ENOENT) return false;
  }
  return true;
}

RepoKeyStart OpenRepoKey(std::string_view tag, const std::string& folder) {
  std::optional<gitkey::Loc> loc = gitkey::Walk(folder);
  if (!loc || loc->GitDir.empty()) return {};
  if (!RefStoreIsFiles({loc->GitDir, loc->Common})) return {};
  RepoKeyStart s;
  s.buf.Add(std::string(tag) + " " + loc->Key);
  s.git_dir = loc->GitDir;
  s.common = loc->Common;
  s.ok = true;
  return s;
}

HeadTargetResult HeadTarget(std::string_view head, std::string_view prefix) {
  head = TrimSpace(head);
  if (!HasPrefix(head, "ref:")) return {"", true, !head.empty()};
  std::string ref(TrimSpace(head.substr(4)));
  const bool ok = HasPrefix(ref, prefix) && !Contains(ref, "..");
  return {std::move(ref), false, ok};
}

std::string TreeAgeKey(const std::string& worktree) {
  GitDirsResult d = GitDirs(worktree);
  if (!d.ok) return "";
  KeyBuf k;
  k.Add("tree " + worktree + " " + d.git_dir + " " + d.common);
  HeadTargetResult head = HeadTarget(k.Content(path::Join(d.git_dir, "HEAD")), "refs/heads/");
  if (k.Spoiled() || !head.ok) return "";
  if (!head.detached) {
    const std::string ref = k.Content(path::Join(d.common, head.ref));
    if (HasPrefix(ref, "ref:")) return "";
    if (TrimSpace(ref).empty()) k.Stat(path::Join(d.common, "packed-refs"));
  }
  return k.Key();
}

std::string WorktreeListKey(const std::string& folder) {
  GitDirsResult d = GitDirs(folder);
  if (!d.ok) return "";
  KeyBuf k;
  k.Add("list " + folder + " " + d.common);
  k.Kind(path::Join(folder, ".git"));
  k.Content(path::Join(d.common, "HEAD"));
  k.Stat(path::Join(d.common, "config"));
  k.Stat(path::Join(d.common, "config.worktree"));
  k.GlobalConfig();
  const std::string wts = path::Join(d.common, "worktrees");
  std::optional<std::vector<std::string>> names = KeyWorktrees(k, wts, true);
  if (!names) return "";
  for (const std::string& n : *names) {
    k.Content(path::Join(wts, n, "gitdir"));
    k.Content(path::Join(wts, n, "HEAD"));
  }
  return k.Key();
}

ReleaseKeysResult ReleaseKeys(const std::string& folder) {
  GitDirsResult d = GitDirs(folder);
  if (!d.ok) return {};
  KeyBuf k;
  k.Add("release " + folder + " " + d.git_dir + " " + d.common);
  k.Content(path::Join(d.git_dir, "HEAD"));
  k.Stat(path::Join(d.common, "config"));
  k.Stat(path::Join(d.common, "config.worktree"));
  if (d.git_dir != d.common) k.Stat(path::Join(d.git_dir, "config.worktree"));
  k.GlobalConfig();
  k.Stat(path::Join(d.common, "shallow"));
  k.Stat(path::Join(d.common, "FETCH_HEAD"));
  k.Stat(path::Join(d.common, "packed-refs"));
  k.Dirs(path::Join(d.common, "refs", "tags"));
  k.Dirs(path::Join(d.common, "refs", "remotes"));
  if (k.Spoiled()) return {};
  ReleaseKeysResult r;
  r.narrow = k.Key();
  k.Add("heads");
  k.Dirs(path::Join(d.common, "refs", "heads"));
  r.full = k.Key();
  return r;
}

std::string HeadLogKey(const std::string& folder) {
  RepoKeyStart s = OpenRepoKey("headlog", folder);
  if (!s.ok) return "";
  KeyBuf& k = s.buf;
  HeadTargetResult head = HeadTarget(k.RefFile(path::Join(s.git_dir, "HEAD")), "refs/");
  if (k.Spoiled() || !head.ok) return "";
  if (!head.detached) {
    std::vector<std::string> dirs = {s.git_dir};
    if (s.common != s.git_dir) dirs.push_back(s.common);
    for (const std::string& dir : dirs) {
      if (HasPrefix(k.RefFile(path::Join(dir, head.ref)), "ref:")) return "";
    }
  }
  k.Stat(path::Join(s.common, "packed-refs"));
  k.History(s.common);
  k.RepoConfig(s.git_dir, s.common);
  return k.Key();
}

std::string HandoffsKey(const std::string& repo) {
  RepoKeyStart s = OpenRepoKey("handoffs", repo);
  if (!s.ok) return "";
  KeyBuf& k = s.buf;
  std::vector<std::string> dirs = {s.git_dir};
  if (s.common != s.git_dir) dirs.push_back(s.common);
  for (const std::string& dir : dirs) {
    k.RefFile(path::Join(dir, "HEAD"));
    k.Refs(path::Join(dir, "refs"));
  }
  k.Stat(path::Join(s.common, "packed-refs"));
  const std::string wts = path::Join(s.common, "worktrees");
  std::optional<std::vector<std::string>> names = KeyWorktrees(k, wts, false);
  if (!names) return "";
  for (const std::string& n : *names) {
    const std::string entry = path::Join(wts, n);
    k.Add("w " + n);
    if (entry == s.git_dir) continue;
    k.RefFile(path::Join(entry, "HEAD"));
    k.Refs(path::Join(entry, "refs"));
  }
  k.History(s.common);
  k.RepoConfig(s.git_dir, s.common);
  return k.Key();
}

}  // namespace kesh::outputs
