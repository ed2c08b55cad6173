#pragma once
// The stay-out guard: while the process-wide switch is on (the one-shot
// report verbs turn it on), paths inside a privacy-protected folder are not
// read, so a listing never makes the system ask the owner for access. The
// protected-folder check is ProtectedFolderCheck() of repo_evidence.h; this
// platform protects no folder, so the guard keeps nothing out unless a test
// replaces the check. Safe for concurrent use.

#include <string>
#include <string_view>

namespace kesh::outputs {

// The process-wide stay-out switch; off until a caller turns it on.
void SetStayOut(bool on);
bool StayOut();

// True only while the switch is on and path (made absolute and cleaned) lies
// in a protected folder, resolves into one, or belongs to a checkout whose
// git folder lies in one. The first time a folder keeps a path out it says
// so once on standard error. Never fails.
bool KeepOut(std::string_view path);

struct PrivateFolder {
  std::string folder;  // "Documents", "Desktop" or "Downloads"
  bool in = false;
};
// The protected folder path lies in, by name alone (made absolute and
// cleaned first); not in for an empty path or an unknown home folder.
PrivateFolder InPrivateFolder(std::string_view path);

// For folder walks: scratch or temporary paths (IsScratch) and paths
// KeepOut keeps out.
bool SkipFolder(std::string_view path);

// Whether git must not be asked for the worktrees of folder's repository.
// With no protected folder on this platform, no linked worktree can lie in
// one, so this is KeepOut of the folder.
bool KeepOutOfWorktrees(std::string_view folder);

}  // namespace kesh::outputs
