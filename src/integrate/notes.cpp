/*
 * Both helpers split the text with Fields, so white space at the ends and in runs vanishes;
 * WrapNote then fills each line greedily while FlatLine only joins.
 */
#include "integrate/notes.h"

#include <vector>

#include "base/strings.h"

namespace kesh::integrate {

std::string WrapNote(std::string_view s) {
  std::vector<std::string> lines;
  std::string cur;
  for (std::string& word : Fields(s)) {
    // The 1 below is the joining space: after 71 bytes a 2-byte word still fits, a 3-byte word
    // starts a new line.
    if (cur.empty()) {
      cur = std::move(word);
    } else if (cur.size() + 1 + word.size() > kNoteWidth) {
      lines.push_back(std::move(cur));
      cur = std::move(word);
    } else {
      cur += ' ';
      cur += word;
    }
  }
  if (!cur.empty()) lines.push_back(std::move(cur));
  return Join(std::span<const std::string>(lines), "\n        ");
}

std::string FlatLine(std::string_view s) {
  const std::vector<std::string> words = Fields(s);
  return Join(std::span<const std::string>(words), " ");
}

}  // namespace kesh::integrate
