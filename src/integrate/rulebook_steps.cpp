/*
 * Runs the planned plugin commands for one account and keeps a JSON record of what was installed
 * under which home. DefaultRunner passes two gates, builds the child's environment and folder, and
 * hands the command to supervise::Run; RunRulebookSteps works with any runner and turns the first
 * failure or refusing answer into an error that names the step. Saving a record loads the whole
 * file, changes one member and rewrites it, so two unlocked savers could lose each other's change.
 * LockRulebook prevents that with an flock that lives as long as the RulebookLock owning its
 * descriptor.
 */
#include "integrate/rulebook_steps.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "atomicfile/atomicfile.h"
#include "base/context.h"
#include "base/os/env.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "integrate/backup.h"
#include "integrate/mcp.h"
#include "integrate/runtime_cli.h"
#include "platform/dirs.h"
#include "runtimes/choice.h"
#include "supervise/live_guard.h"
#include "supervise/runner.h"

namespace kesh::integrate {

namespace {

std::string RulebookPath(const std::string& state_dir) {
  return path::Join(state_dir, kRulebookFile);
}

}  // namespace

std::vector<std::string> RulebookChildEnv(const runtimes::Choice& choice) {
  std::vector<std::string> env;
  for (std::string& e : ScrubbedEnv()) {
    // Dropped for both runtimes, and dropped rather than overridden by a later entry: with two
    // entries of one name, which one the child sees is up to the child.
    if (e.starts_with("CLAUDE_CONFIG_DIR=") || e.starts_with("CODEX_HOME=")) continue;
    env.push_back(std::move(e));
  }
  env.insert(env.end(), choice.Env.begin(), choice.Env.end());
  // Codex is told its home outright, the one the plan read its config
  // from, so that adding the marketplace, adding the plugin and listing it
  // all see one home whichever account was chosen.
  if (choice.Name == "codex" && runtimes::EnvValue(choice.Env, "CODEX_HOME").empty())
    env.push_back("CODEX_HOME=" + runtimes::CodexHome(choice));
  return env;
}

// A plain text comparison: with an account home of /home/me, a HOME of /home/me/ or a link to it
// counts as another home, and so does an unset HOME. Each doubt gives true, which keeps the guard
// closed while KESH_SKIP_RUNTIMES is set.
bool NotTheRealHome() {
  const std::string account = platform::AccountHome();
  if (account.empty()) return true;
  return GetenvOr("HOME", "") != account;
}

bool RuntimesGuarded() { return !GetenvOr("KESH_SKIP_RUNTIMES", "").empty() && NotTheRealHome(); }

RunOutput DefaultRunner(const runtimes::Choice& choice, const std::vector<std::string>& args) {
  RunOutput r;
  // Tested before the live-call permission, so KESH_LIVE_RUNTIMES=1 cannot override the skip.
  if (RuntimesGuarded()) {
    r.status = Fail(kErrRulebookGuarded);
    return r;
  }
  if (!supervise::LiveCallAllowed(supervise::kLiveRuntimesEnv)) {
    r.status = Fail(Code::kFailedPrecondition,
                    fmt::format("not started — a test program never starts a real {}; set "
                                "KESH_LIVE_RUNTIMES=1 to allow it",
                                choice.Name));
    return r;
  }
  supervise::Command cmd;
  cmd.argv.push_back(choice.Exe);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = RulebookChildEnv(choice);
  // A project's own Codex settings or marketplaces in this process's
  // working folder must not stand in for the account's.
  if (choice.Name == "codex") {
    const std::string home = runtimes::CodexHome(choice);
    // stat follows links, so a linked home is accepted. When the home is missing or no folder,
    // cmd.dir stays unset instead of naming a place the child cannot enter.
    struct stat st {};
    if (::stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) cmd.dir = home;
  }
  supervise::Limits limits;
  limits.kind = choice.Name + " plugin";
  limits.deadline = kRulebookCommandTimeout;
  // The longest answer is a plugin listing as JSON.
  limits.max_stdout = 4 << 20;
  limits.end_past_max = true;
  supervise::RunResult run =
      supervise::Run(Context::Background(), limits, [&cmd](const Context&) { return cmd; });
  // Taken before the status is looked at, so that a failing child's output can still be quoted in
  // the error. Stderr comes only with an ExitError: it is empty after a success or any other kind
  // of failure, and it must be copied before the status is moved away.
  r.out = std::move(run.output);
  if (!run.status) {
    if (const auto* exit = As<supervise::ExitError>(run.status.error())) r.err_out = exit->stderr_text;
    r.status = std::move(run.status);
  }
  return r;
}

// Text that does not start with a brace, or that RefusingAnswer finds no refusal in, gives none.
// {"outcome":"denied","message":"no"} gives the text: outcome "denied": no.
std::optional<Error> ClaudeJSONRefused(std::string_view out) {
  std::string_view trimmed = TrimSpace(out);
  if (!trimmed.starts_with('{')) return std::nullopt;
  std::optional<Refusing> refusing = RefusingAnswer(trimmed);
  if (!refusing) return std::nullopt;
  return Error(Code::kFailedPrecondition,
               fmt::format("outcome {}: {}", Quote(refusing->outcome), refusing->message));
}

Status RunRulebookSteps(const runtimes::Choice& choice, const std::vector<RulebookStep>& steps,
                        const Runner& run) {
  for (const RulebookStep& step : steps) {
    RunOutput r = run(choice, step.Args);
    std::optional<Error> err;
    if (!r.status) {
      err = r.status.error();
    } else {
      // Applied to each step that exits 0, whichever runtime ran it.
      err = ClaudeJSONRefused(r.out);
    }
    if (!err) continue;
    auto detail = std::make_shared<RulebookStepError>();
    detail->Step = step;
    detail->Err = CommandError(choice, step.Args, *err, r.out, r.err_out);
    // Built from detail->Err before detail is moved into it. Wrapping that error keeps its causes
    // reachable, so a caller can still recognize a sentinel such as kErrRulebookGuarded.
    Error e = WrapAll(detail->Err.code(), detail->Err.text(), {detail->Err});
    e.WithDetail(std::move(detail));
    return Fail(std::move(e));
  }
  return Ok();
}

// SameDir comes last, so the disk is touched only when the texts agree. It is false for a missing
// folder, hence a key whose Dir was deleted does not even match itself.
bool RulebookKey::Same(const RulebookKey& other) const {
  return Version == other.Version && Tree == other.Tree && Home == other.Home &&
         SameDir(Dir, other.Dir);
}

std::optional<RulebookRecord> RulebookRecords::Latest(std::string_view runtime) const {
  auto it = find(std::string(runtime));
  if (it == end()) return std::nullopt;
  std::optional<RulebookRecord> best;
  for (const auto& [home, rec] : it->second) {
    // Strictly later: of two records with the same time, the one whose home sorts first is kept.
    if (!best || rec.At > best->At) best = rec;
  }
  return best;
}

std::vector<std::string> RulebookRecords::Homes(std::string_view runtime) const {
  auto it = find(std::string(runtime));
  if (it == end() || it->second.empty()) return {""};
  std::vector<std::string> homes;
  for (const auto& [home, rec] : it->second) homes.push_back(home);
  return homes;  // a map's keys come sorted
}

std::optional<RulebookRecord> RulebookRecords::Get(std::string_view runtime,
                                                   std::string_view home) const {
  auto it = find(std::string(runtime));
  if (it == end()) return std::nullopt;
  auto rec = it->second.find(std::string(home));
  if (rec == it->second.end()) return std::nullopt;
  return rec->second;
}

// Decodes in two passes: first the top level into raw members, then each member as a map of homes
// to records.
Result<RulebookFile> LoadRulebookFile(const std::string& state_dir) {
  RulebookFile f;
  Result<std::string> bytes = ReadFileBoundedNoFollow(RulebookPath(state_dir), kMaxSettingsBytes);
  if (!bytes) {
    if (bytes.error().code() == Code::kNotFound) return f;
    return Fail(bytes.error());
  }
  if (TrimSpace(*bytes).empty()) return f;
  Result<std::map<std::string, json::Raw>> members =
      json::Decode<std::map<std::string, json::Raw>>(*bytes);
  if (!members) return Fail(Wrap(members.error(), fmt::format("cannot read {}", kRulebookFile)));
  f.members = std::move(*members);
  for (const auto& [runtime, raw] : f.members) {
    Result<std::map<std::string, RulebookRecord>> homes =
        json::Decode<std::map<std::string, RulebookRecord>>(raw.bytes);
    // A member of another shape, such as "zeta": [1,2], is no error. It stays in members only, and
    // a later save writes it back.
    if (homes) f.records[runtime] = std::move(*homes);
  }
  return f;
}

Result<RulebookRecords> LoadRulebookRecords(const std::string& state_dir) {
  KESH_ASSIGN_OR_RETURN(RulebookFile f, LoadRulebookFile(state_dir));
  return std::move(f.records);
}

Status SaveRulebookRecord(const std::string& state_dir, std::string_view runtime,
                          const RulebookRecord& record) {
  RulebookFile f = LoadRulebookFile(state_dir).value_or(RulebookFile{});
  const std::string name(runtime);
  // If this runtime's member could not be decoded, for example "codex": 7, records has no entry
  // for it and the new map replaces that value.
  f.records[name][record.Home] = record;
  // Only this runtime's member is encoded anew; the others go back as the raw JSON that was read.
  // The folder and the file are touched only after both encodings succeed.
  KESH_ASSIGN_OR_RETURN(std::string encoded, json::Encode(f.records[name]));
  f.members[name] = json::Raw{std::move(encoded)};
  KESH_ASSIGN_OR_RETURN(std::string text, json::Encode(f.members, json::Options::Indented("", "  ")));
  text += '\n';
  KESH_TRY(MkdirPrivate(state_dir));
  return atomicfile::Write(RulebookPath(state_dir), text, 0644);
}

RulebookLock& RulebookLock::operator=(RulebookLock&& o) noexcept {
  // Without this test a self-move would release the lock and lose the descriptor.
  if (this != &o) {
    Unlock();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void RulebookLock::Unlock() {
  // Makes a second Unlock, or the destruction of a moved-from object, do nothing. The explicit
  // LOCK_UN below frees the lock even while a forked child still holds a copy of the descriptor,
  // which close alone would not.
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Result<RulebookLock> LockRulebook(const std::string& state_dir, Duration wait) {
  KESH_TRY(MkdirPrivate(state_dir));
  const std::string file = path::Join(state_dir, kRulebookLockFile);
  // O_CLOEXEC keeps started programs from inheriting the descriptor and with it the lock. Nothing
  // is written to the file, and O_CREAT leaves an existing one as it is.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(PathError("open", file, errno));
  // Owns the descriptor from here on, so every early return below closes it.
  RulebookLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", file, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Code::kFailedPrecondition, fmt::format("{} is not a regular file", file));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Tried before the deadline is checked, which is why a wait of 0 still gets one attempt. A
    // wait of 300 ms tries at about 0, 100, 200 and 300 ms. An interrupted call is retried like a
    // held lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail(PathError("flock", file, errno));
    if (std::chrono::steady_clock::now() >= deadline) return Fail(kErrRulebookLockHeld);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace kesh::integrate
