#pragma once
// Running the rulebook plugin's planned steps (rulebook_plan.h) and keeping
// what was installed: the default runner, which starts a runtime child for
// the plan's account under a time limit; the guard that refuses every such
// child while KESH_SKIP_RUNTIMES is set under a home that is not the
// account's own; the record file <state>/rulebook.json; and the lock file
// <state>/rulebook.lock that lets one process at a time (the install
// command or the daemon's upgrade at start) change the installed rulebook.
// Safe for concurrent use; SaveRulebookRecord takes no lock of its own and
// is called while the caller holds LockRulebook's.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "integrate/rulebook_plan.h"
#include "runtimes/choice.h"

namespace kesh::integrate {

// The limit of one child the default runner starts.
inline constexpr Duration kRulebookCommandTimeout = 120 * kSecond;

inline constexpr Sentinel kErrRulebookGuarded{
    "refused: KESH_SKIP_RUNTIMES is set and this is not the machine's real home, so no `claude "
    "plugin` or `codex plugin` command was run",
    Code::kFailedPrecondition};
inline constexpr Sentinel kErrRulebookLockHeld{"another kesh is updating the rulebook right now",
                                               Code::kUnavailable};

inline constexpr std::string_view kRulebookFile = "rulebook.json";
inline constexpr std::string_view kRulebookLockFile = "rulebook.lock";

// Starts the choice's executable with the arguments, without a shell, in
// RulebookChildEnv, killed after kRulebookCommandTimeout; both outputs are
// captured apart. Refuses without starting anything when RuntimesGuarded,
// and inside a test program unless KESH_LIVE_RUNTIMES=1.
RunOutput DefaultRunner(const runtimes::Choice& choice, const std::vector<std::string>& args);
// The scrubbed environment without any CLAUDE_CONFIG_DIR or CODEX_HOME,
// then the choice's Env: a step acts on the choice's account, never on one
// inherited from this process.
std::vector<std::string> RulebookChildEnv(const runtimes::Choice& choice);

// KESH_SKIP_RUNTIMES is non-empty and NotTheRealHome.
bool RuntimesGuarded();
// The system's user record gives no home, or HOME differs from it.
bool NotTheRealHome();

// Carried by the error of a failed step: which step, and its error.
struct RulebookStepError : ErrorDetail {
  RulebookStep Step;
  Error Err{""};
};
// The step error of err or of any error it wraps; null when none.
inline const RulebookStepError* AsRulebookStepError(const Error& err) {
  return As<RulebookStepError>(err);
}

// Runs each step in order through run and stops at the first failure,
// giving an error with the text of CommandError and a RulebookStepError
// detail. A step that exits 0 with a refusing JSON answer fails too. Steps
// already run are not undone.
[[nodiscard]] Status RunRulebookSteps(const runtimes::Choice& choice,
                                      const std::vector<RulebookStep>& steps, const Runner& run);
// "outcome \"<outcome>\": <message>" when out is a JSON object whose
// "outcome" is neither empty nor "ok"; none otherwise.
std::optional<Error> ClaudeJSONRefused(std::string_view out);

// What identifies an install.
struct RulebookKey {
  std::string Version;
  std::string Tree;
  std::string Dir;
  std::string Home;
  // Equal texts, and SameDir of the folders.
  bool Same(const RulebookKey& other) const;
};

struct RulebookRecord {
  std::string Version;
  std::string Tree;
  std::string Dir;
  std::string Home;  // CLAUDE_CONFIG_DIR or CODEX_HOME; empty for the default account
  Time At{};
  std::string State;  // "installed", "removed"

  RulebookKey Key() const { return {Version, Tree, Dir, Home}; }
};
KESH_JSON_RECORD(RulebookRecord, KESH_F(Version, "version"), KESH_F(Tree, "tree"),
                 KESH_F(Dir, "dir"), KESH_F(Home, "home"), KESH_F(At, "at", json::kTimeNano),
                 KESH_F(State, "state"));

// Runtime name ("claude", "codex") → home → record.
struct RulebookRecords : std::map<std::string, std::map<std::string, RulebookRecord>> {
  // The runtime's record with the latest time.
  std::optional<RulebookRecord> Latest(std::string_view runtime) const;
  // The homes with records, sorted; one empty home (the default account)
  // when there is none.
  std::vector<std::string> Homes(std::string_view runtime) const;
  std::optional<RulebookRecord> Get(std::string_view runtime, std::string_view home) const;
};

struct RulebookFile {
  RulebookRecords records;
  std::map<std::string, json::Raw> members;  // the file's top-level members as written
};
// A missing or blank file gives nothing. Errors: a read failure as it is;
// "cannot read rulebook.json: …" for a file that is no JSON object.
[[nodiscard]] Result<RulebookFile> LoadRulebookFile(const std::string& state_dir);
// Only the records.
[[nodiscard]] Result<RulebookRecords> LoadRulebookRecords(const std::string& state_dir);
// Puts record under runtime and its Home, keeping every other member; a file
// that cannot be read is replaced with this record alone. Written indented
// by two spaces with a final line feed, atomically, mode 0644; the state
// folder is made 0700 when missing.
[[nodiscard]] Status SaveRulebookRecord(const std::string& state_dir, std::string_view runtime,
                                        const RulebookRecord& record);

// The held rulebook lock; released by Unlock or when destroyed.
class RulebookLock {
 public:
  RulebookLock() = default;
  explicit RulebookLock(int fd) : fd_(fd) {}
  RulebookLock(RulebookLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RulebookLock& operator=(RulebookLock&& o) noexcept;
  RulebookLock(const RulebookLock&) = delete;
  RulebookLock& operator=(const RulebookLock&) = delete;
  ~RulebookLock() { Unlock(); }
  void Unlock();

 private:
  int fd_ = -1;
};
// An exclusive flock on <state>/rulebook.lock (made 0644, never deleted),
// tried every 100 ms until wait has passed; a wait of 0 tries once. The
// lock file is opened without following links and refused unless it is a
// regular file. Errors: kErrRulebookLockHeld; the folder's, open's or
// flock's failure.
[[nodiscard]] Result<RulebookLock> LockRulebook(const std::string& state_dir, Duration wait);

}  // namespace kesh::integrate
