/*
 * Splits text into whitespace-separated words and refills them into lines counted in code points;
 * the indented form adds a two-space margin, so 78 wrapped columns come to 80 at most unless one
 * word is longer.
 */
#include "cli/install/onboard_text.h"

#include <utility>

#include "base/strings.h"
#include "base/utf8.h"

namespace kesh::cli {

std::vector<std::string> OnboardWrap(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string cur;
  size_t cur_len = 0;
  for (const std::string& w : Fields(text)) {
    const size_t n = RuneCount(w);
    if (cur.empty()) {
      cur = w;
      cur_len = n;
    } else if (cur_len + 1 + n > width) {
      lines.push_back(std::move(cur));
      cur = w;
      cur_len = n;
    } else {
      cur += ' ';
      cur += w;
      cur_len += 1 + n;
    }
  }
  // Text without words still gives one empty line here, which OnboardIndent turns into two bare
  // spaces.
  if (!cur.empty() || lines.empty()) lines.push_back(std::move(cur));
  return lines;
}

std::string OnboardIndent(std::string_view text) {
  std::string out;
  for (const std::string& l : OnboardWrap(text, 78)) {
    if (!out.empty()) out += '\n';
    out += "  " + l;
  }
  return out;
}

}  // namespace kesh::cli
