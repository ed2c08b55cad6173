#pragma once
// One prompt in, one text or JSON answer out, from whichever runtime the
// Choice names: the runner of goal summaries, judges, maps and overviews.
// Bounded by the caller's deadline (else kAuthoringTimeout), the model
// kind's ceiling and an accepted-output cap. Safe for concurrent use.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "runtimes/children.h"
#include "runtimes/choice.h"
#include "runtimes/purposes.h"

namespace kesh::runtimes {

inline constexpr Duration kAuthoringTimeout = 120 * kSecond;
inline constexpr int64_t kAuthoringMaxOutputBytes = 256 * 1024;

struct AuthoringOpts {
  std::string claudeModel, codexModel, claudeEffort, claudeSystem, claudeSchema;
  Children* children = nullptr;
  Duration timeout = kAuthoringTimeout;  // for a context without a deadline
};
using AuthoringOpt = std::function<void(AuthoringOpts&)>;

AuthoringOpt WithModel(std::string claude_model, std::string codex_model);
AuthoringOpt WithEffort(std::string level);
AuthoringOpt WithSystemPrompt(std::string instructions);
AuthoringOpt WithJSONSchema(std::string schema);
// Borrowed for the call.
AuthoringOpt WithChildren(Children* children);
// The bound of a call whose context has no deadline (tests shorten it).
AuthoringOpt WithTimeout(Duration bound);

struct Authored {
  std::string Text;
  std::string SessionID;
  runtimes::Usage Usage;
  int64_t DurationMS = 0;
  int64_t DurationAPIMS = 0;
  std::string Structured;  // raw JSON of a structured answer; empty when none
};

struct AuthoringCall {
  Authored Answer;  // Claude Code's session, usage and durations also on failure
  Status Err;
};

// Errors name the runtime and where it was found: "<name> (<Where>): ...";
// a child killed at the bound wraps kErrTimedOut.
AuthoringCall RunAuthoring(const Context& ctx, const Choice& c, std::string_view purpose,
                           std::string_view prompt, const std::vector<AuthoringOpt>& opts = {});

}  // namespace kesh::runtimes
