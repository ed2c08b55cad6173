#pragma once
// The life of a `gh pr create` whose pull request's address was not learnt
// when the call returned (run in the background, a Codex process still
// running, a wrapper that printed nothing): how a record is made from the
// call, how two sightings merge, which later call reads its output, how its
// end is applied, when it is due for the one branch question and how the
// forge's answer becomes an outcome. Record operations are plain functions
// over one record; the State operations work on an outputs State inside an
// update. Safe from any thread; the git seams are set before use.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "repos/worktrees.h"
#include "base/json.h"
#include "base/time.h"
#include "forge/gh_pr.h"
#include "outputs/state/records.h"
#include "outputs/state/shelves.h"
#include "wire/transcript.h"

namespace kesh::outputs {

// Outcome sentences.
inline constexpr std::string_view kMintedByReadDetail =
    "the `gh pr create` call in this session returned before it finished; this URL came back when the session "
    "read that call's own output";
inline constexpr std::string_view kMintedByBackstopDetail =
    "the `gh pr create` call in this session ran in the background and no URL was read from it; asked once "
    "afterwards about the branch it ran on, the forge named this pull request, opened while that call was running";
inline constexpr std::string_view kMintedNoURLDetail =
    "the forge found a pull request for the observed branch; its creating session is not proven";
inline constexpr std::string_view kCrossRepositoryDetail = "a cross-repository head is not asked about";

// The shell tools whose calls detection reads as commands, by exact name:
// "Bash", "exec", "shell", "local_shell", "run_command", "exec_command",
// "container.exec" (byte for byte; no trimming, case matters). The hooks'
// IsShell is this list too.
bool IsShellTool(std::string_view name);

// Session + "|" + the tool-call id (with "#kesh-inner-<n>" for an inner call).
std::string PendingKey(const PendingPRCreate& p);
bool PendingOpen(const PendingPRCreate* p, Time now, Duration horizon);
bool PendingExpired(const PendingPRCreate* p, Time now, Duration horizon);
bool DueForBackstop(const PendingPRCreate* p, Time now, Duration horizon);
bool NoURLBackstopDue(const PendingPRCreate* p, Time now);

// The folder's current branch (empty when detached or unknown); the default
// is Branch of repos/git_queries.h. Tests replace it.
using CreateBranchFn = std::function<std::string(const std::string& folder)>;
CreateBranchFn& CreateBranch();

// A new record from a lone shell create whose output held no address.
PendingPRCreate PendingFromCreate(std::string_view session, std::string_view thread, std::string_view session_cwd,
                                  const wire::TxEvent& event, std::string_view command, std::string_view output);
void FreezeNoURLContext(PendingPRCreate& p, std::string_view command);
// A new sighting merged into the held record; "minted" is never replaced.
PendingPRCreate MergePending(const PendingPRCreate* old_rec, const PendingPRCreate* new_rec);

using PendingTable = std::map<std::string, PendingPRCreate, std::less<>>;
// The key of the one correlatable create whose output the call reads;
// empty when none or several are hit.
std::string MatchRead(const PendingTable& pend, std::string_view base, const json::Raw& input, std::string_view cmd);
void ApplyNotice(PendingPRCreate& p, bool finished, std::string_view status, std::string_view output_file,
                 std::string_view task_id, Time at);

// One background call's end, as detection reports it.
struct DetectSpawnEnd {
  std::string Receipt;
  std::string Thread;  // the background task id
  Time At;
  bool Finished = false;
  std::string Status;
  std::string OutputFile;
  friend bool operator==(const DetectSpawnEnd&, const DetectSpawnEnd&) = default;
};
void FillPendingEnd(PendingPRCreate* p, const DetectSpawnEnd& end);

// One worktree of a listing, as HeadFor reads it.
using HeadWorktree = Worktree;
using HeadWorktreeLister = std::function<Result<std::vector<HeadWorktree>>(const std::string& folder)>;
// The branch to ask about, or why none is known (exactly one is set).
std::pair<std::string, std::string> HeadFor(const PendingPRCreate& p, const HeadWorktreeLister& list = nullptr);

// (outcome, detail) of the branch question's answer.
std::pair<std::string, std::string> BackstopVerdict(const PendingPRCreate& p, std::string_view head,
                                                    const BranchPR& pr, const Error* err);
std::pair<std::string, std::string> NoURLBackstopVerdict(const PendingPRCreate& p, std::string_view head,
                                                         const BranchPR& pr, const Error* err, Time request_at);

Detected PendingRow(const PendingPRCreate& p, std::string_view url, std::string_view detail, std::string_view rule);
// Every pull-request address in order of first appearance, one per normal
// form, in its first spelling.
std::vector<std::string> DistinctPRURLs(std::string_view text);

// State operations.
std::vector<PendingPRCreate> OpenPendingFor(const State& s, std::string_view session, Time now, Duration horizon);
void PutPending(State& s, const PendingPRCreate& p);
void SortPending(std::vector<PendingPRCreate>& list);

// Whether the file holds "gh pr create", read through one fixed buffer.
Result<bool> FileMentionsPRCreate(const std::string& path);

}  // namespace kesh::outputs
