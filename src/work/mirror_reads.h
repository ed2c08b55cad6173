#pragma once
// The issue mirror's reads that filing intake needs: issue ids, the hidden
// task marker of an issue body, and a repository's mirror switch. Pure
// functions apart from mirrorTargetTx, which reads through the caller's
// transaction or connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

// n for "gh#" and decimal digits without a leading zero that fit.
std::optional<int64_t> ParseIssueID(std::string_view id);

// The fields of the last "<!-- kesh:task key=" ... "-->" of a body.
struct issueMarker {
  std::string key;
  std::string repo;
  std::string cap;
  std::string raw;  // "<!--" through "-->"
};
// Nothing when the body has no marker, or a field is repeated, empty or
// without "=", or repo and cap do not come together.
std::optional<issueMarker> parseIssueMarker(std::string_view body);

// The target key of the repository's switch when it is "github" and may
// file; empty for a blank repository, no switch or no table. Error: "work:
// reading the mirror switch: %w".
[[nodiscard]] Result<std::string> mirrorTargetTx(store::Db& q, std::string_view repository);

}  // namespace kesh::work
