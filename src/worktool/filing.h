#pragma once
// Filing new work and merging the same work: the `create` action builds a
// draft from the agent's words and hands it to fileDraft, which asks what
// the filing's key already made, runs the related-work check when it is
// worth a model call, lets the store's Create decide what the filing
// becomes, and turns that into the one reply the agent reads; the `fold`
// action merges tasks and tells the session holding the survivor. Runs on
// the caller's thread; holds no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "work/verbs.h"
#include "worktool/actions.h"
#include "worktool/caller.h"

namespace kesh::worktool {

// What a filing came to, for callers that act on the outcome.
struct filing {
  std::optional<work::Task> Task;  // made, found or added to
  std::optional<work::Judgment> Judged;
  std::optional<work::Pause> Pause;
  std::optional<Error> Err;
};

struct filedDraft {
  filing outcome;
  std::string reply;
  bool failed = false;
};

// Files the filled draft; failed for a refusal or failure.
filedDraft fileDraft(const Context& ctx, const config::Config& cfg, work::Store& store,
                     const WorkCaller& caller, work::Draft draft);

// 512, #512, gh#512 and GH#512 give 512; anything else is refused naming
// the trimmed input.
[[nodiscard]] Result<int64_t> parseIssueNumber(std::string_view raw);

// The `create` and `fold` actions of the work tool.
workReply workCreate(const Context& ctx, const config::Config& cfg, work::Store& store,
                     const WorkCaller& caller, const workArgs& a);
workReply workFold(const Context& ctx, const config::Config& cfg, work::Store& store,
                   const WorkCaller& caller, const workArgs& a);

}  // namespace kesh::worktool
