#pragma once
// A question declared answered by a pull request's merge: checking the
// declaration and the canonical form of a pull request's link. Pure
// functions, safe for concurrent use.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "work/records.h"

namespace kesh::work {


// The canonical link of a pull request's link and its ref; none when the
// link is not a pull request's.
struct canonicalLink {
  std::string url;
  Ref ref;
};
std::optional<canonicalLink> canonicalPR(std::string_view raw);

// The checked declaration and its pull request, none when nothing was
// declared; a Refusal for the task otherwise.
struct checkedSatisfiedBy {
  SatisfiedBy declared;
  Ref ref;
};
[[nodiscard]] Result<std::optional<checkedSatisfiedBy>> normalizeSatisfiedBy(std::string_view task,
                                                                             const std::optional<SatisfiedBy>& given,
                                                                             std::string_view kind);

}  // namespace kesh::work
