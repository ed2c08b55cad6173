#pragma once
// How strong a finding of related or overlapping work is, as a rank both
// the board's related-work scorer and the team page's overlaps sort by.
// Pure; safe for concurrent use.

#include <string_view>

namespace kesh::work {

// "strong" 0, "likely" 1, any other word (also "weak" and "") 2; a lower
// rank is stronger.
constexpr int StrengthRank(std::string_view strength) {
  if (strength == "strong") return 0;
  if (strength == "likely") return 1;
  return 2;
}

}  // namespace kesh::work
