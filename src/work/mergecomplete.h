#pragma once
// Completing a handed-off task on the merge of its own pull request, and
// reading such a completion back: for the refusal to a session that still
// thinks it holds the task, and for the owner's listing.

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

// What a completion on a merge recorded.
struct mergeFact {
  std::string URL;     // the merge's link
  std::string Reason;  // the change's line
  friend bool operator==(const mergeFact&, const mergeFact&) = default;
};

// The merge fact of an ending event's data; none unless it decodes and its
// "completed_on" is "merge".
std::optional<mergeFact> MergeFactOf(std::string_view data);

// The merge fact of the task's newest ending. Error: "work: reading how %s
// ended: %w".
[[nodiscard]] Result<std::optional<mergeFact>> completedOnMerge(const Context& ctx, store::Db& q,
                                                               std::string_view task);

// "%s was completed by Kesh on the merge of %s (%s); nothing is owed on it."
Error mergedRefusal(std::string_view task, std::string_view url, std::string_view reason);

}  // namespace kesh::work
