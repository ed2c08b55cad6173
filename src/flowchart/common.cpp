/*
 * Runs RE2 patterns over a text and reports each match as byte offsets plus its groups. Both
 * search functions go through one helper, which takes the position to start from. Groups are views
 * into the searched text, so that text has to outlive the hits and stay unchanged.
 */
#include "flowchart/internal/common.h"

#include <re2/re2.h>

namespace kesh::flowchart::internal {

const re2::RE2& DescriptionRe() {
  static const re2::RE2 re(R"((?m)^description:\s*(.+)$)");
  return re;
}

namespace {

// The match of re in text at or after pos, if any.
std::optional<Hit> HitFrom(const re2::RE2& re, std::string_view text, size_t pos) {
  // One more than the groups, because slot 0 holds the whole match.
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> m(static_cast<size_t>(n));
  // After an empty match at the very end, the next position is size + 1; this check then ends the
  // search.
  if (pos > text.size() ||
      !re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, m.data(), n)) {
    return std::nullopt;
  }
  Hit h;
  h.start = static_cast<size_t>(m[0].data() - text.data());
  h.end = h.start + m[0].size();
  for (int i = 1; i < n; ++i) {
    const re2::StringPiece& g = m[static_cast<size_t>(i)];
    // A group that took no part in the match stays an empty optional, distinct from one that
    // matched no characters, and later groups keep their numbers.
    if (g.data() == nullptr) {
      h.groups.emplace_back();
    } else {
      h.groups.emplace_back(std::string_view(g.data(), g.size()));
    }
  }
  return h;
}

}  // namespace

std::vector<Hit> AllHits(const re2::RE2& re, std::string_view text) {
  std::vector<Hit> out;
  size_t pos = 0;
  while (std::optional<Hit> h = HitFrom(re, text, pos)) {
    // An empty match moves the search on by one byte.
    pos = h->end > h->start ? h->end : h->end + 1;
    out.push_back(std::move(*h));
  }
  return out;
}

std::optional<Hit> FirstHit(const re2::RE2& re, std::string_view text) {
  return HitFrom(re, text, 0);
}

}  // namespace kesh::flowchart::internal
