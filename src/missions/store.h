#pragma once
// The retired mission and goal records a repository keeps committed under
// `.kesh/missions/` in each of its checkouts, read and written as plain
// files. A record is one JSON file; each line appended to it is a file of
// its own beside it. Every key a record file holds survives a rewrite, also
// the ones these records do not know. Only the one-time migration into goals
// writes them now.
//
// A GitStore holds no records: every operation reads them afresh from disk.
// Update and Append hold the repository's lock file (flock) for their whole
// read-change-write; the listings and the goal writes take no lock. A store
// is safe for concurrent use as far as the files are.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kesh {
class Context;
}

namespace kesh::missions {

// The folder under a checkout that holds the records.
inline constexpr std::string_view kMissionsDir = ".kesh/missions";
// The mission folder of goals that belong to no mission.
inline constexpr std::string_view kUnknownMission = "_unknown";

struct Mission {
  // Not stored: the lines folder exists but could not be read, or one of its
  // line files could not.
  bool LinesMissing = false;
  std::string ID;
  std::string Title;
  std::string Description;
  std::string Status;  // "open", "in_progress", "completed" or "closed"
  int64_t Priority = 0;
  std::string IssueType;
  std::string Assignee;  // read, never written: the key goes on every write
  std::string Creator;
  std::string CreatedAt;
  // The newest modification time of the record file and its line files, in
  // UTC; never read from the file, written empty.
  std::string UpdatedAt;
  std::string ClosedAt;
  std::string PolicyTitle;
  // The line files' texts in file-name order; never written by the record.
  std::vector<std::string> Lines;
  std::string Repo;  // not stored: the checkout it was read from
};

struct Goal {
  std::string ID;       // "kg-" and six lower-case hexadecimal digits
  std::string Mission;  // the mission folder it lies in; "" for _unknown
  std::string Objective;
  std::string Outcome;
  std::string Status;  // "open"; "reached" and "abandoned" end it
  std::string Creator;
  std::string Assignee;  // always written
  std::string CreatedAt;
  std::string UpdatedAt;  // as for missions
  std::string EndedAt;
  std::vector<std::string> Lines;
  std::string Repo;
};

// A change of a mission; an absent member leaves its field as it is.
struct Patch {
  std::optional<std::string> Status;
  std::optional<std::string> Assignee;
  std::optional<std::string> Title;
  std::optional<std::string> PolicyTitle;
};

struct GoalDraft {
  std::string Mission;
  std::string Objective;
  std::string Outcome;
  std::string Creator;
  std::vector<std::string> Lines;
};

struct GoalPatch {
  std::optional<std::string> Status;
  std::optional<std::string> Assignee;
  std::optional<std::string> Mission;
  std::optional<std::string> Outcome;
  std::optional<std::string> Objective;
};

// The folders of every checkout of a repository, the main one first.
using CheckoutLister = std::function<std::vector<std::string>()>;

class GitStore {
 public:
  // repo: the repository's own folder, the key of its lock and where new
  // goals are written. Without a lister the repository folder is the only
  // checkout; without a clock, the system clock.
  explicit GitStore(std::string repo, CheckoutLister worktrees = {}, const Clock* clock = nullptr);

  const std::string& repo() const { return repo_; }

  // Every mission of every checkout, one per id, sorted by id; a missing
  // folder or an unreadable record is passed over.
  std::vector<Mission> List(const Context& ctx) const;
  // Errors: a bad id, "no mission <id> in <repo>", the lock's and the
  // write's file-system errors.
  [[nodiscard]] Status Update(const Context& ctx, std::string_view id, const Patch& patch) const;
  // Adds the line unless the mission has exactly that line already.
  [[nodiscard]] Status Append(const Context& ctx, std::string_view id, std::string_view line) const;

  std::vector<Goal> ListGoals(const Context& ctx) const;
  // Validates the draft, mints an id and writes the goal and its lines into
  // the repository folder. What was written before a failure stays.
  [[nodiscard]] Result<Goal> CreateGoal(const Context& ctx, const GoalDraft& draft) const;
  // A refusal, or a failure before the folder moves, leaves the goal as it
  // was. Errors: a bad id, "no goal <id> in <repo>", the validation texts.
  [[nodiscard]] Status UpdateGoal(const Context& ctx, std::string_view id,
                                  const GoalPatch& patch) const;

  // The lock file Update and Append hold: <repo>/.git/kesh-missions.lock when
  // .git is a folder, else kesh-missions-<16 hex>.lock in TMPDIR (or /tmp).
  std::string LockPath() const;

 private:
  std::vector<std::string> Checkouts() const;
  Time NowTime() const;

  std::string repo_;
  CheckoutLister worktrees_;
  const Clock* clock_;
};

GitStore NewGitStore(std::string repo, CheckoutLister worktrees = {});

[[nodiscard]] Status ValidTitle(std::string_view title);
[[nodiscard]] Status ValidGoal(const GoalDraft& draft);
// The status, trimmed and lower-cased, is "reached" or "abandoned".
bool GoalEnded(std::string_view status);

// The description, then a newline and the lines joined by newlines when
// there are lines: the text standing-agent markers are sought in.
std::string MarkerText(const Mission& m);
// The agent named by the first complete standing-agent marker line of the
// text ("[kesh-policy: standing cart for agent <name>]"); "" when none.
std::string StandingAgent(std::string_view text);

// The name of the line file for text appended at t (UTC).
std::string LineFileName(Time t, std::string_view text);

}  // namespace kesh::missions
