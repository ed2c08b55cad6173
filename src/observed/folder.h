#pragma once
// Which folder a run works in, as far as its shell commands and its
// checkout's ".git" entry tell. Pure functions of their input and the file
// system; safe for concurrent use.

#include <string>
#include <string_view>

namespace kesh::observed {

// The absolute folder a command's leading "cd" or "git -C" names, cleaned;
// empty when the first command names none, the folder is relative or it
// holds shell expansion ("$", "`", "*", "?").
std::string FolderOf(std::string_view command);

// Whether the nearest ".git" above folder (climbing from folder itself) is a
// regular file pointing into a repository's worktrees folder.
bool InLinkedWorktree(const std::string& folder);

}  // namespace kesh::observed
