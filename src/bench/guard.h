#pragma once
// What keeps the bench off state that matters: the folders it refuses to
// run on (the machine's default state folder and the shell's
// KESH_STATE_DIR) and the copy of a chosen state folder it runs on instead.

#include <string>
#include <vector>

#include "base/error.h"

namespace kesh::bench {

// The clicks a run sends by default, named in the refusal.
inline constexpr int kDefaultClicks = 100;

// The default state folder of this machine, then state_dir_env when set.
std::vector<std::string> Protected(const std::string& default_state_dir,
                                   const std::string& state_dir_env);
// Empty when src may be used; else the one refusal sentence.
std::string Refuse(const std::string& src, const std::vector<std::string>& protected_dirs,
                   bool i_mean_it);
// Whether dir is, or lies inside, the protected folder: the same file (device
// and inode) or the same canonical path under case folding, at any level.
bool Within(const std::string& dir, const std::string& protected_dir);
// Absolute, cleaned, links resolved as far as they exist.
std::string Canon(const std::string& p);

// Copies the tree at src into dst, which must not exist. Folders get their
// bits plus 0700; files keep theirs and are made only where nothing was
// (O_EXCL); the daemon's lock, sockets, pipes and devices are left out. A
// link inside src becomes a relative link inside dst; a link reaching
// outside stops the copy.
Status CopyState(const std::string& src, const std::string& dst);

}  // namespace kesh::bench
