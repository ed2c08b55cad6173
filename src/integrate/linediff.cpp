/*
 * Splits two texts into lines, fills a table of longest common subsequences from their ends
 * backwards, then walks it forwards to list what was removed and added.
 */
#include "integrate/linediff.h"

#include <algorithm>
#include <cstdint>

#include "base/strings.h"

namespace kesh::integrate {

std::vector<std::string> SplitLines(std::string_view text) {
  std::string s = ReplaceAll(text, "\r\n", "\n");
  if (s.empty()) return {};
  if (s.back() == '\n') s.pop_back();
  return Split(s, "\n");
}

std::string LineDiff(std::string_view from, std::string_view to, int max) {
  const std::vector<std::string> a = SplitLines(from);
  const std::vector<std::string> b = SplitLines(to);
  const size_t n = a.size();
  const size_t m = b.size();
  const size_t w = m + 1;
  // lcs[i*w + j]: the longest common subsequence of a[i:] and b[j:].
  std::vector<uint32_t> lcs((n + 1) * w, 0);
  // Each cell reads the row below and the column to its right, hence the descending loops; the
  // extra zero row and column stand for an exhausted text.
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      lcs[i * w + j] = a[i] == b[j] ? lcs[(i + 1) * w + j + 1] + 1
                                    : std::max(lcs[(i + 1) * w + j], lcs[i * w + j + 1]);
    }
  }

  std::vector<std::string> out;
  size_t i = 0;
  size_t j = 0;
  // j == m is tested before the table is read, as column m + 1 would fall into the next row. From
  // a,b,c to a,c,d, dropping b keeps one match and skipping c none, so "- b" comes first.
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      ++i;
      ++j;
    } else if (i < n && (j == m || lcs[(i + 1) * w + j] >= lcs[i * w + j + 1])) {
      out.push_back("- " + a[i++]);
    } else {
      out.push_back("+ " + b[j++]);
    }
  }

  if (max > 0 && out.size() > static_cast<size_t>(max)) {
    const size_t dropped = out.size() - static_cast<size_t>(max);
    out.resize(static_cast<size_t>(max));
    out.push_back("…and " + std::to_string(dropped) + " more " + (dropped == 1 ? "line" : "lines"));
  }
  return Join(std::span<const std::string>(out), "\n");
}

}  // namespace kesh::integrate
