#pragma once
// A claim of a task mirrored to a GitHub issue is confirmed on GitHub before
// the store records it, so two machines never work one task: this machine
// posts a claim comment, reads every claim back, and the earliest standing
// claim wins. The winner releases its login's older claims, assigns itself,
// checks the assignment held and labels the issue before claiming locally;
// a loser deletes its comment and is told who holds the task. Whatever was
// written on GitHub before a failure is queued to be undone.
//
// Stateless; runs on the caller's thread. The GitHub calls are the
// replaceable issue calls of forge/issue_calls.h.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "work/mirror/issue_body.h"
#include "work/verbs.h"

namespace kesh::work {
class IssueMirror;
class Store;
}  // namespace kesh::work

namespace kesh::worktool {

// All GitHub calls of one claim share this deadline.
inline constexpr Duration kClaimGitHubDeadline = 10 * kSecond;
// Claims this close to ours race it; older ones stand only while assigned.
inline constexpr Duration kClaimRaceWindow = 60 * kSecond;
inline constexpr std::string_view kInProgressLabel = "kesh:in-progress";

// The outcome of claimMirrored. Not handled: nothing was written anywhere,
// and the caller runs the store's Claim itself. Handled: exactly one of
// claimed and err is the whole outcome (err is usually a Refusal).
struct mirroredClaim {
  bool handled = false;
  std::optional<work::Claimed> claimed;
  std::optional<Error> err;
};

mirroredClaim claimMirrored(const Context& ctx, const std::string& state_dir, work::Store& store,
                            const work::ClaimReq& req);

// Queues the undoing of claim on GitHub, never cancelled with ctx; a
// failure to queue is logged and otherwise ignored.
void queueRelease(const Context& ctx, work::IssueMirror& mirror, std::string_view task,
                  const work::IssueClaim& claim, bool assigned);

// The refusal of a claim GitHub could not confirm, noted on the task;
// cause is told only in SafeForgeError's words.
Error unconfirmed(const Context& ctx, work::IssueMirror& mirror, std::string_view task, Time polledAt,
                  const Error& cause);

// This machine's name as claim comments give it, for a state folder; the
// host's name by default. Tests give each state folder its own.
std::function<std::string(const std::string& state_dir)>& machineNameOf();

}  // namespace kesh::worktool
