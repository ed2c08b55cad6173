#pragma once
// Cheap fingerprints of a checkout's git state, made only from file-system
// metadata (no git child), used as memo keys: while the key of a folder is
// unchanged, what was learned about its repository still holds. Replacing
// the .git folder or file, or changing its commondir, changes the key;
// editing the working tree does not. Safe for concurrent use.

#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace kesh::gitkey {

// The result of a checkout walk.
struct Loc {
  std::string GitDir;  // the git folder found; empty when the walk met none
  std::string Common;  // its common folder
  std::string Key;     // the fingerprint
  int Met = 0;         // .git entries met, including the one that ended the walk
};

// "<device>:<inode>", or "?" without file information.
std::string Inode(const struct stat* st);
// "<device>:<inode> <size> <mtime ns> <ctime ns>".
std::string Identity(const struct stat& st);
// Inode(&st) and Identity(st) appended to out, for callers that look at
// many files and keep one buffer.
void AppendInode(std::string& out, const struct stat& st);
void AppendIdentity(std::string& out, const struct stat& st);
// The identity of what path names (links followed), or "-".
std::string Stamp(const std::string& path);

// Whether a HEAD file is a valid head: a link into refs/, "ref: refs/...",
// or at least 40 hexadecimal digits.
bool ValidHead(const std::string& head_path);

struct GitFile {
  std::string git_dir;
  bool ok = false;
};
// Reads a ".git" file ("gitdir: <path>", relative to checkout when not
// absolute); ok is false when it is no such file.
GitFile ResolveGitFile(const std::string& git_file, const std::string& checkout);

struct Common {
  std::string dir;   // the common folder
  std::string raw;   // the commondir file's content as read
  bool has_file = false;
};
// The common folder of a git folder: its commondir file's target, or the
// git folder itself when there is none. Fails on any other read failure.
[[nodiscard]] Result<Common> CommonDir(const std::string& git_dir);

// Walks from folder upward to the first accepted git folder (or a .git
// file), building the key as it goes. nullopt when the walk fails; callers
// then have no usable key and look again later.
std::optional<Loc> Walk(const std::string& folder);

}  // namespace kesh::gitkey
