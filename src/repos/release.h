#pragma once
// What reached a repository's default branch since its newest release
// (the newest version tag merged into it), and how recently each worktree
// got a commit: from local git, remembered while the repository's git
// files hold still. Safe for concurrent use.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "repos/git_runner.h"

namespace kesh::outputs {

struct Merge {
  std::string SHA;      // full commit id
  std::string Subject;  // first line of the message
  Time At{};            // committer time, UTC; zero when unreadable
};
// The JSON forms of these three, which the Scratchpad's inputs key is
// written from.
KESH_JSON_RECORD(Merge,
    KESH_F(SHA, "sha"),
    KESH_F(Subject, "subject"),
    KESH_F(At, "at", json::kTimeNano));

struct Release {
  std::string Branch;   // short name: origin/main, main
  std::string Tag;      // empty when there is no release
  std::string Source;   // "tag", "forge", or empty
  std::vector<Merge> Merges;  // first-parent commits after the release, newest first
  Time FetchedAt{};     // last fetch of a remote-tracking default; zero otherwise
};
KESH_JSON_RECORD(Release,
    KESH_F(Branch, "branch"),
    KESH_F(Tag, "tag"),
    KESH_F(Source, "source"),
    KESH_F(Merges, "merges"),
    KESH_F(FetchedAt, "fetched_at", json::kTimeNano));

struct WorktreeAge {
  std::string Path;
  std::string Branch;   // short form; empty when detached
  bool Primary = false;
  Time NewestCommit{};  // zero when unknown
};
KESH_JSON_RECORD(WorktreeAge,
    KESH_F(Path, "path"),
    KESH_F(Branch, "branch"),
    KESH_F(Primary, "primary"),
    KESH_F(NewestCommit, "newest_commit", json::kTimeNano));

inline constexpr Sentinel kErrShallow{
    "this checkout is a shallow clone; its history is incomplete", Code::kFailedPrecondition};
inline constexpr Sentinel kErrNoDefaultBranch{
    "the repository names no default branch this checkout can count on", Code::kNotFound};

// A forge's newest release of folder's repository, as a tag name; empty
// for none.
class ReleaseForge {
 public:
  virtual ~ReleaseForge() = default;
  virtual Result<std::string> LatestRelease(const Context& ctx, const std::string& folder) = 0;
};
// Names no release, ever; the one forge this system has.
class NoReleaseForge : public ReleaseForge {
 public:
  Result<std::string> LatestRelease(const Context&, const std::string&) override {
    return std::string();
  }
};

// The runner every git call here goes through; GitContext by default.
using ReleaseGitFn =
    std::function<Result<std::string>(const Context& ctx, const std::string& folder, const GitArgs&)>;
ReleaseGitFn& ReleaseGit();

// The newest release and the first-parent commits after it on the default
// branch, under a 10 s deadline derived from ctx. forge may be null (no
// release forge, memoised by ReleaseKeys); another forge is asked unmemoised.
// Errors: kErrShallow, kErrNoDefaultBranch, git's failures wrapped.
[[nodiscard]] Result<Release> MergedSinceRelease(const Context& ctx, const std::string& folder,
                                                 ReleaseForge* forge);

// Each worktree's newest commit time, the primary first; bare entries left
// out. A worktree without commits has a zero time.
[[nodiscard]] Result<std::vector<WorktreeAge>> WorktreeAges(const Context& ctx,
                                                            const std::string& folder);

// The newest version tag among names; empty when none is one.
std::string NewestVersionTag(const std::vector<std::string>& names);
// Semantic Versioning's pre-release precedence: -1, 0 or 1. Numeric
// identifiers compare as digit strings of any length.
int ComparePrerelease(std::string_view a, std::string_view b);

}  // namespace kesh::outputs
