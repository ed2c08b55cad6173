#pragma once
// A question declared answered by a pull request's merge: checking the
// declaration and the canonical form of a pull request's link. Pure
// functions, safe for concurrent use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"
#include "work/core/questionfacts.h"
#include "work/core/records.h"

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

// An open question that waits on a merge.
struct DeclaredQuestion {
  std::string Task;  // empty for a plan step's or a round's question
  std::string Step;  // P-n/key or E-n/round-k-pr; empty for a task's question
  ::kesh::work::SatisfiedBy SatisfiedBy;
  friend bool operator==(const DeclaredQuestion&, const DeclaredQuestion&) = default;

  // The step subject, else the task.
  std::string Subject() const { return Step.empty() ? Task : Step; }
};

// The pull requests the question's words link to, then its declared one,
// each once; at most six, the declared one always kept.
std::vector<QuestionPR> QuestionPRCandidates(std::string_view question,
                                             const std::optional<SatisfiedBy>& declared);

// s without its leading and trailing slashes.
std::string_view trimSlashes(std::string_view s);

}  // namespace kesh::work
