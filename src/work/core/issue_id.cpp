/*
 * Reads and builds the text keys of an issue number, accepting one spelling for each number.
 */
#include "work/core/issue_id.h"

#include <charconv>

#include <fmt/format.h>

#include "work/core/repository.h"

namespace kesh::work {

std::optional<int64_t> ParseIssueID(std::string_view id) {
  if (!id.starts_with("gh#")) return std::nullopt;
  const std::string_view digits = id.substr(3);
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Digits alone can still fail: gh#9223372036854775808 is one past the signed maximum and gives
  // nothing.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string ImportKey(std::string_view target, int64_t number) {
  return fmt::format("issue|{}|{}", RepositoryKey(target), number);
}

}  // namespace kesh::work
