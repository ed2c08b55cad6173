/*
 * Decides whether a folder may be used for a run, and copies a state folder. Refuse asks Within
 * about each protected folder, and Within climbs from the candidate towards the root, comparing
 * file identity and canonical path at each level. CopyState walks the source recursively through
 * CopyTree, which makes folders, rewrites links and hands regular files to CopyFile. The first
 * error ends the copy, and what was already written stays in the destination.
 */
#include "bench/guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "base/files.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"

namespace kesh::bench {
namespace {

// When p cannot be made absolute it is cleaned as given, so callers get a path and never an error.
std::string AbsClean(const std::string& p) {
  kesh::Result<std::string> abs = path::Abs(p);
  return path::Clean(abs ? *abs : p);
}

// An empty string means failure; realpath needs every component to exist, so a path not made yet
// ends up here.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return "";
  return buf;
}

Status CopyFile(const std::string& from, const std::string& to, mode_t perm) {
  // CopyTree judged this path with lstat; O_NOFOLLOW makes the open fail if a link has taken the
  // file's place since.
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return Fail(PathError("open", from, errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
  if (out < 0) {
    // Closing in may change errno, so the error of the failed open is saved first.
    const int e = errno;
    ::close(in);
    return Fail(PathError("open", to, e));
  }
  char buf[1 << 16];
  Status st = Ok();
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Fail(PathError("read", from, errno));
      break;
    }
    if (n == 0) break;
    if (int e = WriteAll(out, std::string_view(buf, static_cast<size_t>(n))); e != 0) {
      st = Fail(PathError("write", to, e));
      break;
    }
  }
  ::close(in);
  // The close runs even after a failed copy, but its error is reported only when nothing failed
  // earlier, so the first cause is kept.
  if (::close(out) != 0 && st) st = Fail(PathError("close", to, errno));
  // The mask may have taken bits the source has.
  if (st && ::chmod(to.c_str(), perm) != 0) st = Fail(PathError("chmod", to, errno));
  return st;
}

// src_root stays the same through the recursion, as the boundary for links, while src and dst
// descend together one name at a time.
Status CopyTree(const std::string& src_root, const std::string& src, const std::string& dst) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return Fail(PathError("lstat", src, errno));
  if (S_ISDIR(st.st_mode)) {
    // The owner's bits are added because entries must be created inside the new folder: a source
    // of 0500 becomes 0700. The chmod below restores bits that the umask took from mkdir.
    const mode_t perm = (st.st_mode & 07777) | 0700;
    if (::mkdir(dst.c_str(), perm) != 0) return Fail(PathError("mkdir", dst, errno));
    if (::chmod(dst.c_str(), perm) != 0) return Fail(PathError("chmod", dst, errno));
    KESH_ASSIGN_OR_RETURN(std::vector<fs::DirEntry> entries, fs::Real().List(src));
    std::vector<std::string> names;
    for (fs::DirEntry& e : entries) names.push_back(std::move(e.name));
    // Sorting fixes the order of the copy, and so which entry's error is reported when several
    // would fail.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names)
      KESH_TRY(CopyTree(src_root, path::Join(src, n), path::Join(dst, n)));
    return Ok();
  }
  // This comes after the folder branch, so a folder of this name is still copied, while a file or
  // link of this name is skipped at any depth.
  if (path::Base(src) == "kesh-daemon.lock") return Ok();
  if (S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(src.c_str(), buf, sizeof(buf) - 1);
    if (n < 0) return Fail(PathError("readlink", src, errno));
    const std::string text(buf, static_cast<size_t>(n));
    // Where the link points, with the links above it resolved: it must stay
    // inside the source, and its copy points at the same place in the copy.
    const std::string target =
        path::Clean(path::IsAbs(text) ? text : path::Join(path::Dir(src), text));
    std::string resolved = RealPath(target);
    // A dangling link has no real path, so its cleaned target text is judged instead.
    if (resolved.empty()) resolved = target;
    const std::string root = RealPath(src_root);
    const std::string dir = RealPath(path::Dir(src));
    if (root.empty() || dir.empty() || !path::IsWithin(resolved, root))
      return Fail(Error(Code::kPermissionDenied,
                        fmt::format("bench: {} is a link out of the state folder (to {}); the bench "
                                    "copies a state folder only when nothing in it reaches outside",
                                    src, text)));
    // The relative path starts at the link's real parent. A link /s/a/l to /s/b/f becomes ../b/f,
    // which leads to the matching file when the same tree stands under another root.
    kesh::Result<std::string> rel = path::Rel(dir, resolved);
    if (!rel) return Fail(rel.error());
    if (::symlink(rel->c_str(), dst.c_str()) != 0) return Fail(PathError("symlink", dst, errno));
    return Ok();
  }
  if (S_ISREG(st.st_mode)) return CopyFile(src, dst, st.st_mode & 07777);
  return Ok();  // sockets, pipes, devices
}

}  // namespace

std::vector<std::string> Protected(const std::string& default_state_dir,
                                   const std::string& state_dir_env) {
  std::vector<std::string> out = {default_state_dir};
  if (!state_dir_env.empty()) out.push_back(state_dir_env);
  return out;
}

// Tries the whole path, then only its parent with the last name put back, then the cleaned text. A
// folder not made yet in an existing parent thus still gets that parent's real path.
std::string Canon(const std::string& p) {
  const std::string clean = AbsClean(p);
  if (std::string r = RealPath(clean); !r.empty()) return r;
  if (std::string r = RealPath(path::Dir(clean)); !r.empty()) return path::Join(r, path::Base(clean));
  return clean;
}

bool Within(const std::string& dir, const std::string& protected_dir) {
  struct stat pst;
  // The identity test needs an existing protected folder; when there is none, only the canonical
  // paths are compared.
  const bool exists = ::stat(protected_dir.c_str(), &pst) == 0;
  const std::string pcanon = Canon(protected_dir);
  std::string cur = AbsClean(dir);
  for (;;) {
    struct stat cst;
    if (exists && ::stat(cur.c_str(), &cst) == 0 && cst.st_dev == pst.st_dev &&
        cst.st_ino == pst.st_ino)
      return true;
    if (EqualFold(Canon(cur), pcanon)) return true;
    const std::string parent = path::Dir(cur);
    // The root is its own parent, which ends the climb.
    if (parent == cur) return false;
    cur = parent;
  }
}

std::string Refuse(const std::string& src, const std::vector<std::string>& protected_dirs,
                   bool i_mean_it) {
  // The override is tested first, so no folder is looked at when it is given.
  if (i_mean_it) return "";
  for (const std::string& p : protected_dirs) {
    if (p.empty() || !Within(src, p)) continue;
    return fmt::format(
        "{} is, or is inside, a state directory in use (the owner's own, or this shell's "
        "KESH_STATE_DIR) — the bench marks {} outputs reviewed (by default) and starts a daemon on "
        "it. Run it on a fixture (kesh bench fixture --out DIR) or a copy; pass --i-mean-it only if "
        "you mean this folder.",
        src, kDefaultClicks);
  }
  return "";
}

// The source is passed twice, as the fixed boundary for links and as the first entry to copy. Both
// are made absolute so that link targets can be compared with the root.
Status CopyState(const std::string& src, const std::string& dst) {
  return CopyTree(AbsClean(src), AbsClean(src), AbsClean(dst));
}

}  // namespace kesh::bench
