#pragma once
// Run-plan blocks: the grammar of a "<kesh-plan>" block and its refusals,
// finding a block on its own line outside code in an announced page, whether
// a run declared a plan, the part in hand, and the value of a part trailer.
//
// Pure functions of their arguments; safe to call from any thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "outputs/state/steps.h"

namespace kesh::runplan {

inline constexpr std::string_view kOpenTag = "<kesh-plan>";
inline constexpr std::string_view kCloseTag = "</kesh-plan>";
inline constexpr size_t kMaxParts = 40;
inline constexpr size_t kMaxKeyBytes = 24;
inline constexpr size_t kPageBlockBytes = 16384;

// Having no block is an answer, not a fault: callers tell it from the other
// failures with Is(err, ErrNoBlock).
inline constexpr Sentinel ErrNoBlock{"no plan block", Code::kNotFound};

struct Part {
  std::string Key;
  std::string Title;  // may be empty
  friend bool operator==(const Part&, const Part&) = default;
};

// 1 to 40 parts in body order, keys unique.
struct Plan {
  std::vector<Part> Parts;
  friend bool operator==(const Plan&, const Plan&) = default;
};

// Every failure but ErrNoBlock reads "plan not read: <sentence>" and wraps
// the bare sentence as its one cause, which the announce verb shows alone.
[[nodiscard]] Result<Plan> ParseBlock(std::string_view text);
// ParseBlock when the text holds the opening tag anywhere, else ParseBody of
// the whole text (a plan given without tags).
[[nodiscard]] Result<Plan> ParseText(std::string_view text);
[[nodiscard]] Result<Plan> ParseBody(std::string_view body);
// The key sentences without the "plan not read: " prefix; an empty key passes.
[[nodiscard]] Status CheckKey(std::string_view key);

// The page's block from its opening line (alone on its line, outside fenced
// code and "pre"/"code" elements) through its closing line; found is false
// when no opening line exists.
struct PageBlock {
  std::string text;
  bool found = false;
};
PageBlock BlockAtLineStart(std::string_view page);

// The block bounded to 16 KiB: cut after its last newline within the bound,
// or at the bound moved back to a character's start.
struct CutBlock {
  std::string_view text;  // a prefix of the argument
  bool cut = false;
};
CutBlock CutPageBlock(std::string_view text);
// A cut block is refused whatever it holds; otherwise ParseBlock.
[[nodiscard]] Result<Plan> ParsePageBlock(std::string_view text, bool cut);

// Step records as the store lists them; a null entry is an absent record.
using Steps = std::vector<const outputs::StepRecord*>;

// brief_failure is the failure of parsing the brief, null for none.
bool Declared(const Error* brief_failure, const Steps& steps);
// The index of the newest present record the predicate keeps (a later one
// wins a tie); -1 for none.
int Newest(const Steps& steps, const std::function<bool(const outputs::StepRecord&)>& keep);

struct Hand {
  std::string Key;  // empty for none
  Time At;
  friend bool operator==(const Hand&, const Hand&) = default;
};
Hand InHand(const Steps& steps, const std::vector<Part>& parts);
// The one key the text's words name; empty when none or two differ.
std::string KeyInText(std::string_view text, const std::vector<Part>& parts);

struct PartLine {
  std::string Key;  // empty when the value has no field
  bool Wip = false;
  friend bool operator==(const PartLine&, const PartLine&) = default;
};
PartLine ParsePartLine(std::string_view value);

}  // namespace kesh::runplan
