/*
 * Decides whether a path must stay unread because it leads into a protected folder. KeepOut does
 * nothing unless the switch is on and a check is set; it then tests the path's name, its resolved
 * form and the git folder of its checkout, and logs each protected folder once per process.
 * InPrivateFolder ignores the switch and tests the name alone.
 */
#include "repos/keep_out.h"

#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "repos/repo_evidence.h"
#include "repos/scratch.h"

namespace kesh::outputs {
namespace {

// Relaxed access is enough because the flag publishes no other data.
std::atomic<bool> g_stay_out{false};

struct KeptFolders {
  std::mutex mu;
  std::set<std::string> said;  // guarded by mu
};

KeptFolders& Kept() {
  static KeptFolders* k = new KeptFolders();
  return *k;
}

// Empty when the path cannot be resolved, for instance because it does not exist; callers then go
// on with the unresolved name.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return "";
  return buf;
}

// The git folder named by the nearest ".git" at or above dir: the folder
// itself, or the "gitdir:" line of a worktree's .git file.
std::string GitFolderAbove(std::string dir) {
  for (int i = 0; i < 256; ++i) {
    const std::string dot_git = path::Join(dir, ".git");
    struct stat st;
    if (::lstat(dot_git.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return dot_git;
      // The nearest ".git" decides: a symlink or other special file ends the search instead of
      // letting it climb further.
      if (!S_ISREG(st.st_mode)) return "";
      Result<std::string> text = ReadFileBoundedNoFollow(dot_git, 4096);
      if (!text) return "";
      std::string_view line = TrimSpace(*text);
      if (!HasPrefix(line, "gitdir:")) return "";
      std::string target(TrimSpace(line.substr(7)));
      if (target.empty()) return "";
      // A relative target counts from the folder holding the .git file, not from the process's
      // working directory.
      return path::IsAbs(target) ? path::Clean(target) : path::Join(dir, target);
    }
    std::string parent = path::Dir(dir);
    if (parent == dir) return "";
    dir = std::move(parent);
  }
  return "";
}

// The protected folder that keeps abs out, or empty; asked only while a
// check is set.
std::string ProtectedFolderOf(const std::string& abs) {
  const ProtectedFolderFn& check = ProtectedFolderCheck();
  // The name is tested first, before this function touches the file system, so a path plainly
  // inside a protected folder is not resolved.
  if (std::string f = check(abs); !f.empty()) return f;
  const std::string real = RealPath(abs);
  if (!real.empty() && real != abs) {
    if (std::string f = check(real); !f.empty()) return f;
  }
  std::string gitdir = GitFolderAbove(real.empty() ? abs : real);
  if (gitdir.empty()) return "";
  if (std::string f = check(gitdir); !f.empty()) return f;
  const std::string real_git = RealPath(gitdir);
  if (!real_git.empty() && real_git != gitdir) return check(real_git);
  return "";
}

}  // namespace

void SetStayOut(bool on) { g_stay_out.store(on, std::memory_order_relaxed); }

bool StayOut() { return g_stay_out.load(std::memory_order_relaxed); }

bool KeepOut(std::string_view path) {
  if (!StayOut() || !ProtectedFolderCheck()) return false;
  Result<std::string> abs = path::Abs(path);
  const std::string clean = abs ? *abs : path::Clean(path);
  const std::string folder = ProtectedFolderOf(clean);
  if (folder.empty()) return false;
  KeptFolders& kept = Kept();
  bool first;
  {
    // insert reports true to one thread only, so concurrent callers log a folder once; the lock is
    // released before logging.
    std::lock_guard lock(kept.mu);
    first = kept.said.insert(folder).second;
  }
  if (first) {
    std::string line = "kesh: not reading inside your " + folder + " folder (" + clean +
                       ", and any others) \u2014 a listing does not ask the system for access to it.\n";
    kesh::Log(line);
  }
  return true;
}

PrivateFolder InPrivateFolder(std::string_view path) {
  const char* home = std::getenv("HOME");
  if (path.empty() || home == nullptr || *home == '\0' || !ProtectedFolderCheck()) return {};
  Result<std::string> abs = path::Abs(path);
  const std::string clean = abs ? *abs : path::Clean(path);
  std::string folder = ProtectedFolderCheck()(clean);
  // Read before folder is moved into the result, since a moved-from string no longer tells whether
  // one was found.
  const bool in = !folder.empty();
  return {std::move(folder), in};
}

// Scratch paths are settled first, so they never cause KeepOut's message.
bool SkipFolder(std::string_view path) { return IsScratch(path) || KeepOut(path); }

bool KeepOutOfWorktrees(std::string_view folder) { return KeepOut(folder); }

}  // namespace kesh::outputs
