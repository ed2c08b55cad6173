/*
 * Finds the rules version that a skill names in its front matter. The text is cut into lines, the
 * part between the two fences is kept, and the first metadata block in it is searched by
 * indentation for a version line, whose value is then freed of comment and quotes. It is a small
 * line scan, not a YAML parser. A missing piece at any stage ends in an empty string.
 */
#include "flowchart/skill.h"

#include "base/files.h"
#include "base/strings.h"

namespace kesh::flowchart {
namespace {

// A tab counts as one character, the same as a blank.
size_t Indentation(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

// A YAML comment ends a plain value at a "#" that starts it or follows a
// blank; inside a leading quoted part a "#" is text.
std::string_view StripYAMLComment(std::string_view v) {
  // For "1.#2" # c with its quotes, the closing quote is at 5 and the search starts at 6, so the
  // first "#" survives and the one at 7 ends the value. Without a closing quote the search starts
  // at 0.
  size_t from = 0;
  if (!v.empty() && IsQuote(v[0])) {
    size_t close = v.find(v[0], 1);
    if (close != std::string_view::npos) from = close + 1;
  }
  for (size_t i = from; i < v.size(); ++i) {
    if (v[i] == '#' && (i == 0 || v[i - 1] == ' ' || v[i - 1] == '\t')) {
      return TrimSpace(v.substr(0, i));
    }
  }
  return v;
}

}  // namespace

Result<std::string> ReadTextFile(const std::string& path) {
  return ReadFileBounded(path, kMaxFileBytes);
}

std::vector<std::string> FrontMatter(std::string_view text) {
  std::vector<std::string> lines = Split(ReplaceAll(text, "\r\n", "\n"), "\n");
  size_t i = 0;
  while (i < lines.size() && TrimSpace(lines[i]).empty()) ++i;
  if (i == lines.size() || TrimSpace(lines[i]) != "---") return {};
  size_t open = i;
  for (size_t j = open + 1; j < lines.size(); ++j) {
    if (TrimSpace(lines[j]) == "---") {
      return std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(open) + 1,
                                      lines.begin() + static_cast<ptrdiff_t>(j));
    }
  }
  return {};
}

std::string SkillVersion(std::string_view text) {
  std::vector<std::string> lines = FrontMatter(text);
  size_t at = 0;
  while (at < lines.size() && TrimSpace(lines[at]) != "metadata:") ++at;
  if (at == lines.size()) return {};
  const size_t parent = Indentation(lines[at]);
  size_t child = std::string::npos;
  for (size_t i = at + 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (TrimSpace(line).empty()) continue;
    size_t indent = Indentation(line);
    // A line no deeper than "metadata:" closes the block, and later metadata blocks are not tried.
    if (indent <= parent) return {};
    // The first non-blank line of the block fixes the depth of its direct children; lines at
    // another depth are skipped.
    if (child == std::string::npos) child = indent;
    if (indent != child) continue;
    std::string_view trimmed = TrimSpace(line);
    if (!HasPrefix(trimmed, "version:")) continue;
    // 8 is the length of "version:".
    std::string_view v = StripYAMLComment(TrimSpace(trimmed.substr(8)));
    // The size test keeps a lone quote character, which is its own front and back, from being
    // stripped to nothing.
    if (v.size() >= 2 && IsQuote(v.front()) && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return std::string(TrimSpace(v));
  }
  return {};
}

std::string SkillVersionOf(const std::string& path) {
  if (path.empty()) return {};
  Result<std::string> text = ReadTextFile(path);
  if (!text) return {};
  return SkillVersion(*text);
}

}  // namespace kesh::flowchart
