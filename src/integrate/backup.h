#pragma once
// Writing the runtimes' files, and the copy kept of what each held before.
// Safe for concurrent use: backups are created exclusively, so two writers
// never share one.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace kesh::integrate {

// The most the installer reads of a runtime's settings file or its own memo.
inline constexpr size_t kMaxSettingsBytes = 16 << 20;

// Refuses path when it, or the folder it is in, is an existing entry whose
// owner write bit is off: the owner made it read-only on purpose, and a
// rename (or root) would get past that. Looks at mode bits, never at access,
// so it holds for root too.
[[nodiscard]] kesh::Status RefuseReadOnly(const std::string& path);

// The file path names once its symbolic links are followed (relative ones
// from the link's folder); path itself when it is no link. The file need
// not exist (a dangling link names the file it would make).
std::string FollowLinks(const std::string& path);

// Replaces the file path names (links followed) with bytes. An existing
// file keeps its mode, and, when it has other hard links, is written in
// place so they keep seeing it; otherwise the write goes through a synced
// temporary file. A new file is made 0600, its folder (0755) first.
// Errors: read-only, not a regular file, or the file system's, with the path.
[[nodiscard]] kesh::Status WriteFile(const std::string& path, std::string_view bytes);

// Removes the file path names (links followed; the link stays). A missing
// file is no error.
[[nodiscard]] kesh::Status RemoveFile(const std::string& path);

// Rewrites one of the owner's text files (a charter, CLAUDE.md) in place:
// an existing file keeps its mode, owner and links; a new one is made 0644.
// Errors: the file system's, with the path.
[[nodiscard]] kesh::Status RewriteOwnersFile(const std::string& path, std::string_view bytes);

// "20250102T030405Z": t in UTC to the second.
std::string BackupStamp(Time t);

// The name the next backup of path would take now: path + ".kesh-backup-" +
// the stamp, or when that is taken (a backup within the same second), the
// same with "-2", "-3", … after it.
std::string BackupPath(std::string_view path, const Clock& clock);

// Copies content to a new backup file (mode 0600) named as BackupPath says,
// never over an existing file, and gives its path; when a backup of path
// (a regular file of ours) already holds exactly content, gives the newest
// such one instead, so repeated rounds do not pile copies up. Empty content
// makes no backup and gives "". Errors: the file system's, with the
// backup's path.
[[nodiscard]] kesh::Result<std::string> Backup(std::string_view path, std::string_view content,
                                               const Clock& clock);

// The backups Kesh made in dir (regular files of this user named
// <file>.kesh-backup-<stamp>[-n]), as full paths in name order; none when
// dir cannot be read.
std::vector<std::string> BackupsIn(std::string_view dir);
// The file a backup path is a copy of: the path before ".kesh-backup-".
std::string BackedUpFile(std::string_view backup);

}  // namespace kesh::integrate
