/*
 * Takes a folder from the text of a command and, separately, climbs from a folder to its nearest
 * .git entry to tell whether it lies in a linked worktree.
 */
#include "observed/folder.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"

namespace kesh::observed {

namespace {

// A quoted word loses its quotes and may hold spaces; one whose quote never closes comes back
// empty, which FolderOf answers with no folder.
std::string_view FirstWord(std::string_view rest) {
  rest = TrimLeft(rest, " \t");
  if (rest.empty()) return {};
  if (rest[0] == '\'' || rest[0] == '"') {
    size_t end = rest.find(rest[0], 1);
    if (end == std::string_view::npos) return {};
    return rest.substr(1, end - 1);
  }
  return rest.substr(0, rest.find_first_of(" \t\n;&|)"));
}

}  // namespace

std::string FolderOf(std::string_view command) {
  std::string_view s = TrimLeft(command, " \t\n");
  std::string_view rest;
  if (HasPrefix(s, "cd ") || HasPrefix(s, "cd\t")) {
    rest = s.substr(3);
  } else if (HasPrefix(s, "git -C ")) {
    rest = s.substr(7);
  } else {
    return "";
  }
  std::string_view word = FirstWord(rest);
  if (word.empty() || word[0] != '/' || word.find_first_of("$`*?") != std::string_view::npos) {
    return "";
  }
  return path::Clean(word);
}

bool InLinkedWorktree(const std::string& folder) {
  if (folder.empty() || !path::IsAbs(folder)) return false;
  std::string dir = path::Clean(folder);
  for (;;) {
    const std::string entry = path::Join(dir, ".git");
    struct stat st{};
    if (lstat(entry.c_str(), &st) == 0) {
      // The first .git met settles the answer: a directory, as in an ordinary clone, ends the
      // climb without looking further out.
      if (!S_ISREG(st.st_mode)) return false;
      Result<std::string> text = ReadFileBounded(entry, 64 << 10);
      if (!text) return false;
      return HasPrefix(*text, "gitdir:") && Contains(*text, "/worktrees/");
    }
    std::string parent = path::Dir(dir);
    // The root is its own parent, which ends the climb.
    if (parent == dir) return false;
    dir = parent;
  }
}

}  // namespace kesh::observed
