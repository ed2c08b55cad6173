/*
 * Writes settings files through their symbolic links and keeps stamped copies of what they held
 * before. A write resolves the links first, then checks mode bits, and only then picks between a
 * new file, a write in place and a replacement. A backup's name carries its origin and time, so
 * finding, ordering and mapping copies back needs no index besides the folder itself. No state is
 * shared in memory: exclusive creation decides which of two writers gets a name.
 */
#include "integrate/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/path.h"

namespace kesh::integrate {

namespace {

// Backups of one file within one second are rare; this bounds a folder
// that somehow holds thousands.
constexpr int kMaxBackupTries = 1000;
// Candidate and SameBackup spell this same text out themselves, so a change here has to be made
// there too, or new backups are no longer found.
constexpr std::string_view kBackupMark = ".kesh-backup-";

// The first copy in a second has no number: n = 1 gives "a.json.kesh-backup-20250102T030405Z" and
// n = 2 adds "-2".
std::string Candidate(std::string_view path, const std::string& stamp, int n) {
  std::string out = fmt::format("{}.kesh-backup-{}", path, stamp);
  if (n > 1) out += fmt::format("-{}", n);
  return out;
}

// lstat makes a dangling link count as taken, which agrees with the exclusive create in Backup:
// that fails on a link too.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The descriptor stays the caller's to close, on failure as well. fchmod sets the mode to exactly
// 0600 whatever the umask took away at creation, and the sync comes last so that it follows both
// changes.
kesh::Status WriteAllSynced(int fd, std::string_view data, const std::string& p) {
  if (int err = kesh::WriteAll(fd, data)) return Fail(PathError("write", p, err));
  if (::fchmod(fd, 0600) != 0) return Fail(PathError("chmod", p, errno));
  if (::fsync(fd) != 0) return Fail(PathError("sync", p, errno));
  return Ok();
}

// The newest backup of path that holds exactly content, or "": a round of
// install and uninstall backs up the same bytes each time, and one copy of
// them is enough.
std::string SameBackup(std::string_view path, std::string_view content) {
  const std::string file(path);
  const std::string dir = path::Dir(file);
  const std::string prefix = path::Base(file) + ".kesh-backup-";
  DIR* d = ::opendir(dir.c_str());
  // An unreadable folder counts as holding no match, so Backup goes on and tries to make a new
  // copy.
  if (d == nullptr) return "";
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.starts_with(prefix)) names.emplace_back(name);
  }
  ::closedir(d);
  // Newest first: by stamp, then by the "-n" of the same second's copies.
  const auto order = [&](const std::string& name) {
    const std::string rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    // The number is compared as a number, so "-10" ranks above "-9", which text order would
    // reverse. A name without a dash is the first copy of its second and counts as 1.
    long n = 1;
    if (dash != std::string::npos) n = std::strtol(rest.c_str() + dash + 1, nullptr, 10);
    return std::pair<std::string, long>(rest.substr(0, dash), n);
  };
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) { return order(a) > order(b); });
  for (const std::string& name : names) {
    const std::string p = path::Join(dir, name);
    struct stat st {};
    // The size check spares reading files that cannot match. Links, other users' files and special
    // files are passed over, as they are not copies made here.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        static_cast<size_t>(st.st_size) != content.size())
      continue;
    // The size seen by lstat may be out of date by now, so the bytes themselves decide. A failed
    // read only moves the search on to the next older copy.
    Result<std::string> held = ReadFileBoundedNoFollow(p, content.size() + 1);
    if (held && *held == content) return p;
  }
  return "";
}

}  // namespace

kesh::Status RefuseReadOnly(const std::string& path) {
  for (const std::string& p : {path, path::Dir(path)}) {
    struct stat st {};
    // An entry that cannot be examined is passed over, so a file that does not exist yet is not
    // refused here. Mode 0444 has no owner write bit and is refused; 0644 passes.
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IWUSR) != 0) continue;
    return Fail(Code::kPermissionDenied,
                fmt::format("{} is read-only — Kesh leaves it as it is; make it writable and run "
                            "install again",
                            p));
  }
  return Ok();
}

std::string FollowLinks(const std::string& path) {
  std::string p = path;
  // A chain longer than the kernel's own limit is a loop; the open fails.
  for (int hops = 0; hops < 40; ++hops) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    // readlink fails both on a plain file and on a missing one, and in either case p is the final
    // name.
    if (n < 0) return p;
    // readlink writes no terminating zero, so the length has to come from n.
    std::string next(buf, static_cast<size_t>(n));
    // A relative link is read from the folder of the link itself: /h/a/s holding "t" leads to
    // /h/a/t.
    p = path::IsAbs(next) ? path::Clean(next) : path::Join(path::Dir(p), next);
  }
  return p;
}

kesh::Status WriteFile(const std::string& path, std::string_view bytes) {
  // A settings file may be a link into a dotfiles folder: the file it names
  // is the one to edit, and the link stays.
  const std::string target = FollowLinks(path);
  // The check is made on the resolved file, because that file and its folder are what the write
  // changes.
  KESH_TRY(RefuseReadOnly(target));
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    // Only a missing file leads to creation; another failure, such as a folder that may not be
    // searched, is reported.
    if (errno != ENOENT) return Fail(PathError("stat", target, errno));
    KESH_TRY(MkdirAll(path::Dir(target), 0755));
    return atomicfile::Write(target, bytes, 0600);
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(Code::kFailedPrecondition,
                fmt::format("{} is not a regular file — Kesh leaves it as it is", target));
  }
  // Another name for the same file would be cut off by a rename: write
  // through it instead.
  if (st.st_nlink > 1) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(PathError("open", target, errno));
    // The first failure is the one returned, and close runs on every path, so the descriptor does
    // not leak.
    kesh::Status w = Ok();
    if (int err = kesh::WriteAll(fd, bytes)) w = Fail(PathError("write", target, err));
    if (w && ::fsync(fd) != 0) w = Fail(PathError("sync", target, errno));
    if (::close(fd) != 0 && w) w = Fail(PathError("close", target, errno));
    return w;
  }
  // The mask keeps the permission bits and drops the file type: 0100644 becomes 0644.
  return atomicfile::Write(target, bytes, st.st_mode & 07777);
}

kesh::Status RemoveFile(const std::string& path) {
  const std::string target = FollowLinks(path);
  if (::unlink(target.c_str()) != 0 && errno != ENOENT)
    return Fail(PathError("remove", target, errno));
  return Ok();
}

kesh::Status RewriteOwnersFile(const std::string& path, std::string_view bytes) {
  KESH_TRY(RefuseReadOnly(path));
  return fs::Real().Write(path, bytes, 0644);
}

std::string BackupStamp(Time t) {
  // Every field has a fixed width with the largest unit first, so for four-digit years text order
  // is time order, which SameBackup relies on.
  const Civil c = ToCivil(t);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// This is a forecast and reserves nothing: another writer may take the name before it is used. The
// last number is returned without a look at the disk.
std::string BackupPath(std::string_view path, const Clock& clock) {
  const std::string stamp = BackupStamp(clock.Now());
  for (int n = 1; n < kMaxBackupTries; ++n) {
    std::string p = Candidate(path, stamp, n);
    if (!Exists(p)) return p;
  }
  return Candidate(path, stamp, kMaxBackupTries);
}

kesh::Result<std::string> Backup(std::string_view path, std::string_view content,
                                 const Clock& clock) {
  KESH_TRY(RefuseReadOnly(std::string(path)));
  if (content.empty()) return std::string();
  if (std::string same = SameBackup(path, content); !same.empty()) return same;
  // The stamp is taken once, so all tries share one second and differ only in their number.
  const std::string stamp = BackupStamp(clock.Now());
  for (int n = 1; n <= kMaxBackupTries; ++n) {
    std::string p = Candidate(path, stamp, n);
    // O_EXCL makes the check and the creation one step. A name that is taken, even by a link,
    // gives EEXIST and the next number is tried.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(PathError("open", p, errno));
    }
    kesh::Status st = WriteAllSynced(fd, content, p);
    if (::close(fd) != 0 && st) st = Fail(PathError("close", p, errno));
    // A partly written copy must not stay behind under a name that BackupsIn would list.
    if (!st) {
      ::unlink(p.c_str());
      return Fail(st.error());
    }
    return p;
  }
  return Fail(Code::kAlreadyExists,
              fmt::format("open {}: {} backups in one second already exist",
                          Candidate(path, stamp, 1), kMaxBackupTries));
}

std::vector<std::string> BackupsIn(std::string_view dir) {
  std::vector<std::string> out;
  const std::string folder(dir);
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // A mark at position 0 leaves no file name before it. Only the length of what follows is
    // tested: with "a" in front, a name needs at least 1 + 13 + 16 = 30 characters.
    const size_t at = name.find(kBackupMark);
    // The stamp is "YYYYMMDDTHHMMSSZ", 16 characters.
    if (at == std::string_view::npos || at == 0 || name.size() < at + kBackupMark.size() + 16)
      continue;
    const std::string p = path::Join(folder, name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    out.push_back(p);
  }
  ::closedir(d);
  // This is plain text order, so among copies of one second "-10" comes before "-2".
  std::sort(out.begin(), out.end());
  return out;
}

std::string BackedUpFile(std::string_view backup) {
  // The last mark is the one cut at, so a backup of a backup leads back one step only. A name
  // without a mark comes back whole.
  const size_t at = backup.rfind(kBackupMark);
  return std::string(at == std::string_view::npos ? backup : backup.substr(0, at));
}

}  // namespace kesh::integrate
