#pragma once
// `kesh plan check <P-n>`: tests a plan's recorded branch at its head on
// origin in a detached worktree of its own (the check tree) — by default
// the repository's pre-push hook through a dry-run push, or one shell
// command given with --run — and records passed, FAILED or not checked in
// its own files under <state>/plan-checks. One check of a plan runs on this
// machine at a time (an exclusive flock held for the whole run); --status
// reads the running check or the last answer, --stop stops it.
//
// One thread per run, but for --stop's wait for the lock. The seams below
// are process-wide; tests replace them before a run, never during one.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "gitenv/gitenv.h"

namespace re2 {
class RE2;
}

namespace kesh::cli {

// The files of one plan's check.
struct planCheckPaths {
  std::string plan;   // P-n
  std::string dir;    // <state>/plan-checks
  std::string lock;   // P-n.lock, never removed
  std::string state;  // P-n.json
  std::string log;    // P-n.log, truncated at each check's start
  std::string stop;   // P-n.stop, the stop mark
  // The check tree of a commit: dir/P-n-<12 hex>. Empty unless sha is 40
  // or 64 hex digits, so a state file holding anything else never names a
  // folder to delete.
  std::string tree(std::string_view sha) const;
};
planCheckPaths planCheckPathsFor(const std::string& state_dir, std::string_view plan);

// The state file, written with two-space indentation.
struct planCheckState {
  int64_t PID = 0;
  Time Started{};  // the checking process's start; zero when unknown
  int64_t Group = 0;
  std::string SHA;
  std::string Ran;
  std::string Answer;  // "passed", "FAILED", "not checked"; empty while running
  std::string Reason;
  Time Ended{};
};

// What one child run gave.
struct planCheckResult {
  int code = 0;
  std::string signal;
  bool network = false;
  std::string last;
};

// Keeps the last max bytes written; compacts once it passes twice max.
class tailBuffer {
 public:
  explicit tailBuffer(size_t max) : max_(max) {}
  void Write(std::string_view bytes);
  std::string text() const;
  size_t held() const { return b_.size(); }

 private:
  size_t max_;
  std::string b_;
};

// The plan's repository and branch, or one refusal sentence.
struct planCheckTarget {
  std::string repository;
  std::string branch;
  std::string refusal;
};

// Process-wide seams.
std::function<std::string()>& planCheckStateDir();
std::function<planCheckTarget(const std::string& plan)>& planCheckLookup();
std::function<void(Duration)>& planCheckSleep();
std::vector<Duration>& planCheckWaits();
Duration& planCheckStopWait();
// The case-insensitive pattern of a git network failure.
std::shared_ptr<const re2::RE2>& planCheckNetworkRE();
bool planCheckNetworkFailure(std::string_view tail);

// The verb over the words after `check`: 0 passed, 1 FAILED, 2 usage or
// refusal, 3 not checked, 4 a check runs.
int runPlanCheck(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
int planCheckRun(const std::string& command, std::FILE* out, std::FILE* err, const planCheckPaths& p);
int planCheckStatus(std::FILE* out, const planCheckPaths& p);
int planCheckStop(std::FILE* out, std::FILE* err, const planCheckPaths& p);

// An open lock file; closing it releases the lock.
class planCheckLockFile {
 public:
  planCheckLockFile() = default;
  explicit planCheckLockFile(int fd) : fd_(fd) {}
  planCheckLockFile(planCheckLockFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  planCheckLockFile& operator=(planCheckLockFile&& o) noexcept;
  ~planCheckLockFile();
  void Release();

 private:
  int fd_ = -1;
};
struct planCheckLocked {
  planCheckLockFile file;
  bool taken = false;
};
// Without waiting, a lock held elsewhere is not taken and no error.
[[nodiscard]] Result<planCheckLocked> planCheckLock(bool wait, const planCheckPaths& p);

// The state and whether it was read and parsed.
std::pair<planCheckState, bool> readPlanCheckState(const planCheckPaths& p);
// Writes state.tmp (0644) and renames it over the state file.
Status writePlanCheckState(const planCheckPaths& p, const planCheckState& st);
std::string encodePlanCheckState(const planCheckState& st);
// Closes a check left without an answer: its last group signalled (only
// when that group's leader is alive and started after the check did), its
// tree removed, not checked with reason. Gives the state as it stands.
planCheckState planCheckEnd(std::string_view reason, const planCheckPaths& p);
void printPlanCheckAnswer(std::FILE* out, const planCheckPaths& p, const planCheckState& st);

// Runs program (looked up on PATH) in dir as the leader of a new process
// group, its output to log_fd and a tail; retries git network failures
// when retry is set. group is told the child's pid, then 0. A git child
// runs behind the checkout guard, keeping what allow lets it.
planCheckResult planCheckTry(const std::string& dir, const std::vector<std::string>& env, int log_fd, bool retry,
                             const std::function<void(int64_t)>& group, const std::string& program,
                             const std::vector<std::string>& args, gitenv::Allow allow = gitenv::Allow::kNothing);
// git args in dir behind the checkout guard: the combined output, trimmed,
// and the error.
std::pair<std::string, Status> checkGitIn(const std::string& dir, const std::vector<std::string>& env,
                                          const std::vector<std::string>& args,
                                          gitenv::Allow allow = gitenv::Allow::kNothing);
std::string planCheckDefaultBranch(const std::string& main_checkout, const std::vector<std::string>& env);
std::vector<std::string> planCheckEnv();
void planCheckRemoveTree(const std::string& tree, const std::vector<std::string>& env);
// pid followed by every descendant, breadth first.
std::vector<int64_t> processTree(int64_t pid);
std::string fileTail(const std::string& path, size_t max);
std::vector<std::string> lastLines(std::string_view text, size_t n);
std::string checkLastLine(std::string_view text);
// From a spawn error (0 when it started) and a wait status.
int exitCode(int spawn_error, int wait_status);
std::string killedBy(int wait_status);

}  // namespace kesh::cli
