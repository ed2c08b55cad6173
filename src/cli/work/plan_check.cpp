/*
 * Tests a plan's branch at the commit origin holds, in a throwaway git worktree, and keeps the
 * answer on disk for later calls. A run takes a file lock for the plan, fetches the branch, makes
 * the tree, runs either the given command or a dry-run push that sets off the pre-push hook, and
 * then removes the tree and stores the answer. The processes share four files per plan: the lock
 * says whether a check runs, the state says who runs it and how it ended, the log holds the
 * children's output, and the stop mark asks for an end. A status or stop call that gets the lock
 * knows that no check is running, so a state without an answer was left by one that died, and
 * planCheckEnd closes it. The stop mark must be written before any signal is sent, and the commit
 * must be stored before its tree is made, or the clean-up could not do its work.
 */
#include "cli/work/plan_check.h"

#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <tuple>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/path.h"
#include "base/os/remove_tree.h"
#include "base/strings.h"
#include "config/config.h"
#include "gitenv/gitenv.h"
#include "hooks/liveness.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "platform/words.h"
#include "plantool/doors.h"
#include "procs/table.h"
#include "repos/worktrees.h"
#include "work/core/ids.h"
#include "work/core/plan_model.h"
#include "work/core/repository.h"
#include "work/core/words.h"
#include "work/plans/plans.h"
#include "workbridge/repository_index.h"
#include "worktool/checkpoint.h"

extern char** environ;

namespace kesh::cli {

// An empty answer means the check has not ended, and planCheckEnd and planCheckStop decide by
// that. The group is zero except while a child of planCheckTry runs. The start time goes with the
// pid, since a pid alone may have passed to another process.
KESH_JSON_RECORD(planCheckState, KESH_F(PID, "pid"), KESH_F(Started, "started", json::kTimeNano),
                 KESH_F(Group, "group", json::kOmitEmpty), KESH_F(SHA, "sha", json::kOmitEmpty),
                 KESH_F(Ran, "ran", json::kOmitEmpty), KESH_F(Answer, "answer", json::kOmitEmpty),
                 KESH_F(Reason, "reason", json::kOmitEmpty), KESH_F(Ended, "ended", json::kTimeNano));

namespace {

// Refusals carry this prefix on the terminal; withoutPrefix takes it off again before the sentence
// is stored as a reason.
constexpr std::string_view kPrefix = "kesh plan check: ";
// 64 << 10 is 65536 bytes. The same limit holds for the output kept in memory per try and for the
// part of the log read back when an answer is printed.
constexpr size_t kTail = 64 << 10;
constexpr const char* kPushCheck = "the push check";
constexpr const char* kStale = "the check stopped before its end";
constexpr int kTries = 3;
// How long a child's output is still read after the child itself has exited.
constexpr auto kOutputWait = std::chrono::seconds(5);
constexpr auto kLockPause = std::chrono::milliseconds(200);

std::string usageText() {
  return "kesh plan check <P-n> [--run \"<command>\"]\n"
         "    test the plan's branch at its head; prints passed, FAILED or not checked\n"
         "kesh plan check <P-n> --status\n"
         "    say whether a check runs, or give the last answer and when it ended\n"
         "kesh plan check <P-n> --stop\n"
         "    stop a running check and remove its tree\n"
         "\n"
         "It exits 0 when the check passed, and 1 for anything else: FAILED, not\n"
         "checked, or a check that still runs.\n";
}

// An empty string passes, so a caller has to check the length itself, as planCheckPaths::tree
// does.
bool isHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string shortOr(std::string_view sha) {
  if (TrimSpace(sha).empty()) return "(not known)";
  return VisibleControls(worktool::shortSHA(sha));
}

// To the second, with the zone it is told in: "2027-01-03 04:20:11 UTC".
std::string localSeconds(Time t) {
  // The layouts are written as the reference time 2006-01-02 15:04:05. In the second form the zone
  // label is appended afterwards, and it is taken for the moment t, so a time from the other side
  // of a clock change gets the offset of its own date.
  if (UTCDisplay()) return FormatLayout(t, "2006-01-02 15:04:05 UTC");
  return FormatLayout(t, "2006-01-02 15:04:05 ", LocalOffset(t)) + ZoneLabel(LocalZone(t));
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link whose target is gone still counts as
  // existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes all of bytes to fd, ignoring failures: the log is a record of what
// children said, never a reason to stop a check.
void writeAll(int fd, std::string_view bytes) {
  // A negative fd writes nothing. A short write is carried on from where it stopped, and an
  // interrupted one is tried again.
  while (fd >= 0 && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The recorded group's leader is alive and started no earlier than the
// check: a group id from a check that crashed long ago may since name
// someone else's process.
bool leaderOfThisCheck(int64_t pid, Time started) {
  if (pid <= 0 || !hooks::Alive(pid)) return false;
  // Without a recorded start time there is nothing to compare with, so the decision is left to
  // AliveAt.
  if (IsZero(started)) return hooks::AliveAt(pid, started);
  const std::optional<Time> at = hooks::ProcStartedAt(pid);
  // The leader is a child of the check, so it starts at the same moment or later; an earlier start
  // means the id belongs to another process.
  return at && *at >= started;
}

// The checking process itself: alive, and the process that started then.
bool checkerAlive(int64_t pid, Time started) {
  if (pid <= 0 || !hooks::AliveAt(pid, started)) return false;
  if (IsZero(started)) return true;
  const std::optional<Time> at = hooks::ProcStartedAt(pid);
  // Here the times must be equal, not merely in order: the recorded start was itself read with
  // ProcStartedAt for this very process.
  return at && *at == started;
}

void signalGroup(int64_t group) {
  // A negative pid makes kill address the whole process group. Zero is kept out because it would
  // mean the caller's own group, and a number beyond 32 bits because the cast would turn it into a
  // different id.
  if (group > 0 && group <= INT32_MAX) ::kill(-static_cast<pid_t>(group), SIGTERM);
}

std::string signalName(int sig) {
  const char* desc = ::strsignal(sig);
  std::string s = desc ? desc : "signal " + std::to_string(sig);
  // The description goes into the middle of a sentence, so "Terminated" becomes "terminated".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// When the start failed, pid stays -1 and error is set. Otherwise the holder owns out_fd, which
// awaitChild closes, and has to wait for the child.
struct spawned {
  pid_t pid = -1;
  int out_fd = -1;
  int error = 0;  // the start failure's errno
};

// Starts argv in dir with env; standard output and error on one pipe,
// standard input from /dev/null. A new process group when own_group.
spawned spawnChild(const std::string& dir, const std::vector<std::string>& env, const std::vector<std::string>& argv,
                   bool own_group) {
  spawned s;
  // fds[0] is the reading end and fds[1] the writing end. The parent closes its writing end after
  // the spawn; if it stayed open, the reader would never see the end of the output.
  int fds[2];
  // Both ends close on exec, so the child keeps only the copies made onto its outputs 1 and 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    s.error = errno;
    return s;
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  // An empty dir leaves the child in the caller's directory.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid. This is why planCheckTry can pass
    // s.pid to signalGroup.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, defaults;
  sigemptyset(&none);
  // A child inherits the blocked signals of its parent. The empty mask lets the SIGTERM of a stop
  // reach it.
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, unlike handlers, so these are put back to their
  // default action in the child.
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> av, ev;
  // The arrays only point into the strings of argv and env, which must therefore stay unchanged
  // until the spawn has returned.
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const std::string& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp gives the error number as its result instead of setting errno, so rc is stored
  // directly.
  const int rc = ::posix_spawnp(&pid, av[0], &fa, &attr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    s.error = rc;
    return s;
  }
  s.pid = pid;
  s.out_fd = fds[0];
  return s;
}

// Reads the child's output into sink until it has exited and its output
// closed, or 5 s past its exit; gives the wait status.
int awaitChild(const spawned& s, const std::function<void(std::string_view)>& sink) {
  // The child's exit and the end of its output are followed separately, since either can come
  // first. A child may close its output and go on, or exit while a process it started still holds
  // the pipe.
  int status = 0;
  bool exited = false;
  bool open = true;
  std::chrono::steady_clock::time_point give_up{};
  char buf[16384];
  while (open || !exited) {
    if (!exited) {
      pid_t r;
      do {
        // The wait does not block, so output is still drained while the child runs; a child that
        // fills the pipe would otherwise wait for a reader that is waiting for it.
        r = ::waitpid(s.pid, &status, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r == s.pid || (r < 0 && errno == ECHILD)) {
        exited = true;
        // From the exit on, reading goes on for 5 seconds at most. A background process that keeps
        // the pipe open can then not hold the check for ever.
        give_up = std::chrono::steady_clock::now() + kOutputWait;
      }
    }
    if (!open) {
      // Output closed first: wait for the exit itself.
      pid_t r;
      do {
        r = ::waitpid(s.pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      exited = true;
      break;
    }
    if (exited && std::chrono::steady_clock::now() >= give_up) break;
    pollfd pfd{.fd = s.out_fd, .events = POLLIN, .revents = 0};
    // The poll ends after 50 ms even when the child is silent, so that its exit is noticed; after
    // the exit only the deadline is left to watch, and 100 ms will do.
    const int pr = ::poll(&pfd, 1, exited ? 100 : 50);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    const ssize_t n = ::read(s.out_fd, buf, sizeof buf);
    if (n > 0) {
      sink(std::string_view(buf, static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      // A read of 0 bytes means that every writing end is closed. Another error ends the reading
      // too, while EINTR and EAGAIN just go round again.
      open = false;
    }
  }
  ::close(s.out_fd);
  return status;
}

// The lookup through the read-only plan door; the door's lines are caught.
planCheckTarget lookupPlan(const std::string& plan) {
  // The result carries either a repository with a branch or a refusal to be shown as it stands;
  // callers test the refusal first.
  planCheckTarget got;
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  size_t out_len = 0, err_len = 0;
  // The plan door writes to streams, so memory streams stand in for the terminal and its error
  // text can be turned into a refusal.
  std::FILE* out = ::open_memstream(&out_buf, &out_len);
  std::FILE* err = ::open_memstream(&err_buf, &err_len);
  if (out == nullptr || err == nullptr) {
    if (out) std::fclose(out);
    if (err) std::fclose(err);
    got.refusal = std::string(kPrefix) + "cannot read the plan: out of memory";
    return got;
  }
  const int rc = plantool::withStoreReadOnly<work::PlanStore>(
      plantool::planDoor(), "kesh plan check", out, err,
      [&plan] { return Result<std::string>(Fail(work::NoPlan(plan))); },
      [&](const Context& ctx, const config::Config&, work::Store&, work::PlanStore& plans) -> Result<std::string> {
        KESH_ASSIGN_OR_RETURN(work::PlanView v, plans.GetPlan(ctx, plan));
        // The values leave through the captured result; the string returned is empty because there
        // is no reply to print.
        got.repository = v.Plan.Repository;
        got.branch = std::string(TrimSpace(v.Branch));
        return std::string();
      });
  // The streams are closed before the buffers are read, since a memory stream brings its pointer
  // and length up to date only on a flush or close. The buffers then belong to this function and
  // are freed below.
  std::fclose(out);
  std::fclose(err);
  const std::string err_text(err_buf ? err_buf : "", err_len);
  std::free(out_buf);
  std::free(err_buf);
  if (rc != 0) {
    got.refusal = std::string(TrimSpace(err_text));
    // A failure without any text still gets a sentence, because an empty refusal would be read as
    // success.
    if (got.refusal.empty()) got.refusal = std::string(kPrefix) + "cannot read " + plan + ".";
    return got;
  }
  // A branch of nothing but spaces was trimmed to empty above and counts as not recorded.
  if (got.branch.empty()) {
    got.refusal = fmt::format(
        "kesh plan check: {} has no branch recorded — the coordinator records it with the plan tool's branch "
        "action.",
        plan);
  }
  return got;
}

std::string withoutPrefix(std::string_view s) {
  if (s.starts_with(kPrefix)) s.remove_prefix(kPrefix.size());
  return std::string(s);
}

// Passed is 0; every other answer (FAILED, not checked) is 1, the words on
// standard output saying which.
int answerCode(const planCheckState& st) { return st.Answer == "passed" ? 0 : 1; }

}  // namespace

// ---- paths, state, buffers ----

std::string planCheckPaths::tree(std::string_view sha) const {
  // Only a full id of 40 or 64 hex digits gives a path. Anything else gives an empty one, which
  // planCheckRemoveTree takes as nothing to remove, so text from a damaged state file cannot
  // become part of a path.
  if ((sha.size() != 40 && sha.size() != 64) || !isHex(sha)) return "";
  return dir + "/" + plan + "-" + worktool::shortSHA(sha);
}

// The plan goes into the file names as it is, so it must already have passed IsPlanID, as
// runPlanCheck sees to.
planCheckPaths planCheckPathsFor(const std::string& state_dir, std::string_view plan) {
  planCheckPaths p;
  p.plan = std::string(plan);
  p.dir = state_dir + "/plan-checks";
  p.lock = p.dir + "/" + p.plan + ".lock";
  p.state = p.dir + "/" + p.plan + ".json";
  p.log = p.dir + "/" + p.plan + ".log";
  p.stop = p.dir + "/" + p.plan + ".stop";
  return p;
}

void tailBuffer::Write(std::string_view bytes) {
  b_.append(bytes);
  // Trimming waits until twice the limit is passed, so that not every write has to move the
  // buffer. With a limit of 65536 bytes it grows to 131072, and the first write beyond that cuts
  // it back to the last 65536.
  if (b_.size() > 2 * max_) b_.erase(0, b_.size() - max_);
}

std::string tailBuffer::text() const {
  if (b_.size() <= max_) return b_;
  // The buffer may hold more than the limit between two trims, so the cut is made again on
  // reading.
  return b_.substr(b_.size() - max_);
}

// The functions from here to planCheckNetworkRE return references to static values, so a caller
// can put another value in place and it holds for the rest of the process.
std::function<std::string()>& planCheckStateDir() {
  static std::function<std::string()> f = [] { return config::Load().StateDir; };
  return f;
}

std::function<planCheckTarget(const std::string&)>& planCheckLookup() {
  static std::function<planCheckTarget(const std::string&)> f = lookupPlan;
  return f;
}

std::function<void(Duration)>& planCheckSleep() {
  static std::function<void(Duration)> f = [](Duration d) { std::this_thread::sleep_for(d); };
  return f;
}

std::vector<Duration>& planCheckWaits() {
  // The pause after the first failed try and the one after the second. Three tries have two pauses
  // between them, so a network that stays down costs 40 seconds of waiting.
  static std::vector<Duration> w = {10 * kSecond, 30 * kSecond};
  return w;
}

Duration& planCheckStopWait() {
  static Duration d = 60 * kSecond;
  return d;
}

std::shared_ptr<const re2::RE2>& planCheckNetworkRE() {
  static std::shared_ptr<const re2::RE2> re = [] {
    re2::RE2::Options o;
    // Programs write these messages in differing case, so the match ignores it.
    o.set_case_sensitive(false);
    o.set_log_errors(false);
    return std::make_shared<const re2::RE2>(
        "could not resolve host|no such host|connection timed out|operation timed out|connection refused|"
        "connection reset|network is unreachable|no route to host|the remote end hung up unexpectedly|ssl_error|"
        "tls handshake|early eof",
        o);
  }();
  return re;
}

bool planCheckNetworkFailure(std::string_view tail) {
  // The pointer is copied, so the pattern stays alive during the match even if another is put in
  // its place. A null or invalid pattern matches nothing, which turns the retries off.
  const std::shared_ptr<const re2::RE2> re = planCheckNetworkRE();
  return re && re2::RE2::PartialMatch(re2::StringPiece(tail.data(), tail.size()), *re);
}

planCheckLockFile& planCheckLockFile::operator=(planCheckLockFile&& o) noexcept {
  if (this != &o) {
    // The file held so far is closed before the other one is taken over; the source is left at -1
    // and closes nothing later.
    Release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

planCheckLockFile::~planCheckLockFile() { Release(); }

void planCheckLockFile::Release() {
  // Closing the file also drops its lock, since flock belongs to the open file and no other
  // descriptor of it is left in the children.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// There are three outcomes: taken, held by someone else, which is a success with taken false and
// occurs only without wait, and an error. A caller has to test both the result and the flag.
Result<planCheckLocked> planCheckLock(bool wait, const planCheckPaths& p) {
  KESH_TRY(MkdirAll(p.dir, 0755));
  // Closing on exec matters here: a child that inherited the descriptor would go on holding the
  // lock after the check had ended.
  const int fd = ::open(p.lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(PathError("open", p.lock, errno));
  // The descriptor is handed to its owner at once, so each return below closes it.
  planCheckLocked got{planCheckLockFile(fd), false};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", p.lock, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Code::kFailedPrecondition, "open " + p.lock + ": not a regular file");
  int rc;
  do {
    rc = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    got.taken = true;
    return got;
  }
  if (!wait && errno == EWOULDBLOCK) return got;
  return Fail(PathError("flock", p.lock, errno));
}

std::string encodePlanCheckState(const planCheckState& st) {
  Result<std::string> text = json::Encode(st, json::Options::Indented("", "  "));
  // A failed encoding gives an empty string, which a real state never is because of its final
  // newline; writePlanCheckState tests for this.
  return text ? *text + "\n" : std::string();
}

// A missing, oversized or unreadable state gives false with a default state. Callers that ignore
// the flag then work with pid 0 and an empty answer.
std::pair<planCheckState, bool> readPlanCheckState(const planCheckPaths& p) {
  Result<std::string> text = ReadFileBoundedNoFollow(p.state, 1 << 20);
  if (!text) return {planCheckState{}, false};
  Result<planCheckState> st = json::Decode<planCheckState>(*text);
  if (!st) return {planCheckState{}, false};
  return {std::move(*st), true};
}

Status writePlanCheckState(const planCheckPaths& p, const planCheckState& st) {
  const std::string text = encodePlanCheckState(st);
  if (text.empty()) return Fail(Code::kInternal, "plan check: encoding its state");
  // The text goes to a second file that is then renamed over the state. planCheckStatus and
  // planCheckStop read without the lock while a check runs, and the rename lets them see the old
  // state or the new one but no half of either.
  const std::string tmp = p.state + ".tmp";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(PathError("open", tmp, errno));
  writeAll(fd, text);
  // The bytes are flushed to disk before the rename, so the new name does not come to stand for
  // contents not yet written.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || ::rename(tmp.c_str(), p.state.c_str()) != 0) {
    // errno is saved first, because the unlink may change it.
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", tmp, e));
  }
  return Ok();
}

// ---- helpers ----

std::vector<std::string> planCheckEnv() {
  std::vector<std::string> out;
  for (std::string& e : gitenv::Env())
    if (!e.starts_with("KESH_AGENT=") && !e.starts_with("KESH_PLAN=")) out.push_back(std::move(e));
  return out;
}

// The owner's check command is theirs to run: its git may reach any remote.
std::vector<std::string> planCheckCommandEnv(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& e) { return e.starts_with("GIT_ALLOW_PROTOCOL="); });
  return env;
}

// Where reaching origin is the call's job: its transport only and the
// user's own network programs (in env and the settings), and git's own
// upload-pack or receive-pack. The command is words with the settings put
// before them and the options after its first word; a sentence instead when
// origin cannot be reached safely.
std::pair<std::vector<std::string>, std::string> planCheckReach(const std::string& dir,
                                                                std::vector<std::string>& env, bool push,
                                                                const std::vector<std::string>& words) {
  // On success env is changed in place and the words are returned; on a refusal env stays as it
  // was and the second value holds the reason. The words must not be empty, since the first is
  // read unasked.
  gitenv::Command base;
  base.dir = dir;
  base.env = env;
  base.deadline = std::chrono::seconds(30);
  Result<gitenv::RemoteAccess> access = gitenv::ReachRemote(base, "origin", push, gitenv::ProcessEnv());
  if (!access) return {{}, access.error().text()};
  env = gitenv::WithEntries(std::move(env), access->env);
  std::vector<std::string> args = std::move(access->settings);
  // The order is what git needs: settings before the subcommand, options after it. For the words
  // fetch and origin the result is the settings, fetch, the access options, origin.
  args.push_back(words.front());
  args.insert(args.end(), access->args.begin(), access->args.end());
  args.insert(args.end(), words.begin() + 1, words.end());
  return {std::move(args), ""};
}

// Runs a short git call and gives its trimmed output with the status. The output comes back on
// failure as well, because planCheckRun quotes its last line as the reason.
std::pair<std::string, Status> checkGitIn(const std::string& dir, const std::vector<std::string>& env,
                                          const std::vector<std::string>& args, gitenv::Allow allow) {
  std::vector<std::string> argv = gitenv::CheckoutArgv("", args, "git", allow, dir);
  // These calls stay in the check's own process group and are not recorded as the state's group; a
  // stop reaches them through processTree.
  const spawned s = spawnChild(dir, env, argv, false);
  if (s.pid < 0) return {"", Fail(Code::kUnavailable, std::string("exec: git: ") + std::strerror(s.error))};
  std::string out;
  const int status = awaitChild(s, [&out](std::string_view b) {
    // The limit is 16 MiB. It is tested before the append, so the text can pass it by one read of
    // at most 16384 bytes; the rest is read and dropped, and the child is not held up.
    if (out.size() < (16u << 20)) out.append(b);
  });
  std::string trimmed(TrimSpace(out));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {std::move(trimmed), Ok()};
  const std::string what = WIFSIGNALED(status) ? "signal: " + signalName(WTERMSIG(status))
                                               : "exit status " + std::to_string(WEXITSTATUS(status));
  return {std::move(trimmed), Fail(Code::kUnknown, what)};
}

std::string planCheckDefaultBranch(const std::string& main_checkout, const std::vector<std::string>& env) {
  auto [out, st] = checkGitIn(main_checkout, env, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
  // The answer looks like origin/main, and cutting 7 characters leaves main. The length test
  // refuses a bare origin/, which would give an empty name; that case and a failed call fall back
  // to main.
  if (st && out.starts_with("origin/") && out.size() > 7) return out.substr(7);
  return "main";
}

void planCheckRemoveTree(const std::string& tree, const std::vector<std::string>& env) {
  // An empty path comes from a state without a usable commit, and a tree already gone needs no
  // work, so the function can be called again without harm.
  if (tree.empty() || !exists(tree)) return;
  const outputs::CheckoutResult main = outputs::PrimaryCheckout(tree);
  // The tree must not be its own main checkout, as git is run from there to remove it.
  if (main.found && main.path != tree) {
    // The tree was added with --lock, and git removes a locked worktree only when the force flag
    // is given twice.
    auto [out, st] = checkGitIn(main.path, env, {"worktree", "remove", "-f", "-f", tree});
    if (!st) (void)checkGitIn(main.path, env, {"worktree", "prune"});
  }
  // What git left behind is deleted directly, but only under a plan-checks folder, so a wrong path
  // does not lead to the deletion of some other directory.
  if (tree.find("/plan-checks/") != std::string::npos) (void)RemoveTree(tree);
}

// Gives pid and its descendants, parents before their children. If the process table cannot be
// read, the list holds pid alone, so a stop still reaches the check itself.
std::vector<int64_t> processTree(int64_t pid) {
  std::vector<int64_t> out{pid};
  Result<std::vector<procs::Proc>> table = procs::ListProcs();
  if (!table) return out;
  std::map<int64_t, std::vector<int64_t>> children;
  for (const procs::Proc& p : *table) children[p.PPID].push_back(p.PID);
  // The list grows while it is walked, so it is indexed and its size read again each time;
  // iterators would not survive the push_back.
  for (size_t i = 0; i < out.size(); ++i) {
    auto it = children.find(out[i]);
    if (it == children.end()) continue;
    for (int64_t c : it->second)
      if (c != pid) out.push_back(c);
  }
  return out;
}

std::string fileTail(const std::string& path, size_t max) {
  // O_NONBLOCK keeps the open from hanging if the name is a pipe without a writer; the type check
  // below then turns such a file away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "";
  }
  // For a log of 100000 bytes and a limit of 65536, reading starts at 34464. The cut can fall
  // inside a line, so the first line of the result may be incomplete.
  const off_t from = st.st_size > static_cast<off_t>(max) ? st.st_size - static_cast<off_t>(max) : 0;
  std::string out;
  char buf[16384];
  off_t at = from;
  // The amount is bounded by max and not by the size measured above, since the log may still be
  // growing.
  while (out.size() < max) {
    const ssize_t n = ::pread(fd, buf, std::min(sizeof buf, max - out.size()), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  ::close(fd);
  return out;
}

// Newlines at the end are dropped first, so they do not count as lines: of "a", "b", "c" and a
// blank end, the last two are b and c. Empty lines in the middle do count.
std::vector<std::string> lastLines(std::string_view text, size_t n) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string> lines;
  if (text.empty() || n == 0) return lines;
  std::deque<std::string_view> kept;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    kept.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    // Only the last n lines are held at any time; the oldest goes as soon as one more arrives.
    if (kept.size() > n) kept.pop_front();
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (std::string_view l : kept) lines.emplace_back(l);
  return lines;
}

// Gives a phrase even for silent output, since callers put it straight after a dash in a reason.
std::string checkLastLine(std::string_view text) {
  const std::vector<std::string> last = lastLines(text, 1);
  if (last.empty() || TrimSpace(last.back()).empty()) return "it said nothing";
  return std::string(TrimSpace(last.back()));
}

// A child that never started counts as 127, as a shell reports a missing command. One killed by a
// signal gives -1, which no real exit status can be; planCheckRun looks at the signal's name
// before the code.
int exitCode(int spawn_error, int wait_status) {
  if (spawn_error != 0) return 127;
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return -1;
  return 127;
}

std::string killedBy(int wait_status) {
  if (WIFSIGNALED(wait_status)) return signalName(WTERMSIG(wait_status));
  return "";
}

// Runs one program in its own group, copies its output to the log and sums up the end. With retry,
// a git call that failed on the network is run again, up to three times in all. The group callback
// gets the pid while the child runs and 0 afterwards, which keeps the state file current for a
// stop from another process.
planCheckResult planCheckTry(const std::string& dir, const std::vector<std::string>& env, int log_fd, bool retry,
                             const std::function<void(int64_t)>& group, const std::string& program,
                             const std::vector<std::string>& args, gitenv::Allow allow) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // Git gets its arguments through CheckoutArgv, which is told by allow whether hooks may run; any
  // other program is started as given.
  if (program == "git") argv = gitenv::CheckoutArgv("", args, program, allow, dir);
  for (int attempt = 1;; ++attempt) {
    // Each try has its own tail, so network errors of an earlier try cannot make a later,
    // different failure look like one.
    tailBuffer tail(kTail);
    const spawned s = spawnChild(dir, env, argv, true);
    planCheckResult r;
    if (s.pid < 0) {
      r.code = 127;
      // The failed start is written to the log and the tail as if the program had said it, so it
      // becomes the last line the reason quotes.
      const std::string why = "exec: " + program + ": " + std::strerror(s.error) + "\n";
      writeAll(log_fd, why);
      tail.Write(why);
    } else {
      if (group) group(s.pid);
      const int status = awaitChild(s, [&](std::string_view b) {
        writeAll(log_fd, b);
        tail.Write(b);
      });
      // Whatever the child left running goes with it.
      signalGroup(s.pid);
      // The group is cleared once the child is gone, so a later stop does not signal an id that
      // may have passed to another process.
      if (group) group(0);
      r.code = exitCode(0, status);
      r.signal = killedBy(status);
    }
    const std::string text = tail.text();
    r.last = checkLastLine(text);
    writeAll(log_fd, fmt::format("exit {}\n", r.code));
    // Git ends with 128 on a fatal error. Both this code and a known network message are needed
    // for another try; a hook that fails with 1 is final even if its output speaks of a timeout.
    if (!retry || r.code != 128 || !planCheckNetworkFailure(text)) return r;
    if (attempt >= kTries) {
      // Set only when the last try also failed on the network, which lets the caller answer "not
      // checked" instead of blaming the branch.
      r.network = true;
      return r;
    }
    const std::vector<Duration>& waits = planCheckWaits();
    // Try 1 is followed by the first wait and try 2 by the second. A shorter list repeats its last
    // entry, and an empty one means no pause.
    const Duration wait = waits.empty() ? Duration::zero()
                                        : waits[std::min(static_cast<size_t>(attempt - 1), waits.size() - 1)];
    writeAll(log_fd, fmt::format("the network failed (try {} of {}) — trying again in {}\n", attempt, kTries,
                                 FormatDuration(wait)));
    planCheckSleep()(wait);
  }
}

// ---- the state's ends ----

planCheckState planCheckEnd(std::string_view reason, const planCheckPaths& p) {
  auto [st, ok] = readPlanCheckState(p);
  if (!ok || !st.Answer.empty()) return st;
  // What is left of the command is signalled before its tree goes, and only if the group's leader
  // is still the one this check started.
  if (st.Group > 0 && leaderOfThisCheck(st.Group, st.Started)) signalGroup(st.Group);
  planCheckRemoveTree(p.tree(st.SHA), planCheckEnv());
  st.Group = 0;
  st.Answer = "not checked";
  st.Reason = std::string(reason);
  st.Ended = Now();
  (void)writePlanCheckState(p, st);
  return st;
}

void printPlanCheckAnswer(std::FILE* out, const planCheckPaths& p, const planCheckState& st) {
  std::string text;
  text += "checked " + (TrimSpace(st.SHA).empty() ? std::string("(not known)") : VisibleControls(st.SHA)) + "\n";
  // A check that ended before its command started ran nothing.
  if (st.Ran.empty()) {
    // An empty Ran with another answer than "not checked" does not fit a normal end, so it is
    // shown as not known rather than as nothing.
    text += st.Answer == "not checked" ? "ran nothing\n" : "ran (not known)\n";
  } else {
    text += "ran " + VisibleControls(st.Ran) + "\n";
  }
  if (st.Answer == "not checked") {
    text += "not checked: " + VisibleControls(st.Reason) + "\n";
  } else {
    text += VisibleControls(st.Answer) + "\n";
  }
  // Two limits apply: at most 65536 bytes are read from the end of the log, and of those the last
  // 40 lines are shown. A missing or empty log leaves the section out.
  const std::string tail = fileTail(p.log, kTail);
  if (!tail.empty()) {
    text += "the last lines of its log (" + p.log + "):\n";
    for (const std::string& line : lastLines(tail, 40)) text += "  " + VisibleControls(line) + "\n";
  }
  Put(out, text);
}

// ---- the verbs ----

int planCheckRun(const std::string& command, std::FILE* out, std::FILE* err, const planCheckPaths& p) {
  // The lock is held in this variable until the function returns, so it covers the work and the
  // writing of the answer alike.
  Result<planCheckLocked> locked = planCheckLock(false, p);
  // A status or stop call takes the same lock for a moment. Up to 15 more tries, 200 ms apart,
  // wait about 3 seconds, so such a call is not mistaken for a running check.
  for (int i = 0; locked && !locked->taken && i < 15; ++i) {
    std::this_thread::sleep_for(kLockPause);
    locked = planCheckLock(false, p);
  }
  if (!locked) {
    Put(err, fmt::format("kesh plan check: cannot take the check's lock in {}: {}\n", p.dir, locked.error().text()));
    return 2;
  }
  if (!locked->taken) {
    // The state is read without the lock here; if the other check has only just begun, it may
    // still show the one before.
    const planCheckState st = readPlanCheckState(p).first;
    Put(out, fmt::format("a check of {} runs: at {}, since {} (pid {}) — this is not an answer; read kesh plan "
                         "check {} --status, or wait for it\n",
                         p.plan, shortOr(st.SHA), localSeconds(st.Started), st.PID, p.plan));
    return 1;
  }

  (void)planCheckEnd(kStale, p);
  // Taken after the lock and before the slow steps; a stop mark is later judged old or new against
  // this moment.
  const Time began = Now();
  const std::string ran = command.empty() ? kPushCheck : command;
  const int64_t self = ::getpid();

  // Used for refusals before the log is opened. The sentence goes to standard error, and without
  // its prefix into the state, so a later --status gives the same reason.
  auto refuse = [&](const std::string& sentence) {
    Put(err, sentence + "\n");
    planCheckState st;
    st.PID = self;
    st.Answer = "not checked";
    st.Reason = withoutPrefix(sentence);
    st.Ended = Now();
    (void)writePlanCheckState(p, st);
    // The answer is "not checked" (1), a state of the plan, not a misuse (2).
    return 1;
  };

  const planCheckTarget target = planCheckLookup()(p.plan);
  if (!target.refusal.empty()) return refuse(target.refusal);
  Result<std::string> cwd = path::Getwd();
  if (!cwd) return refuse(std::string(kPrefix) + "cannot read this directory: " + cwd.error().text());
  const std::vector<std::string> env = planCheckEnv();
  // The branch was written by an agent and goes into refspecs: git must
  // accept it as a branch name before it goes near a fetch.
  if (!work::MatchesBranchName(target.branch) || target.branch.starts_with("-") ||
      !checkGitIn(*cwd, env, {"check-ref-format", "--branch", target.branch}).second) {
    return refuse(fmt::format("kesh plan check: the recorded branch {} is not a branch name git accepts",
                              VisibleControls(target.branch)));
  }
  // The directory must belong to the plan's repository, since the branch is fetched into whatever
  // checkout the command runs from.
  const std::optional<workbridge::RepositoryRef> here = workbridge::repositoryRefOf(*cwd);
  if (!here || !work::SameRepository(here->id, target.repository)) {
    return refuse(fmt::format("kesh plan check: run it from a checkout of {}, the repository {} belongs to.",
                              work::ShortRepositoryName(target.repository, {}), p.plan));
  }
  // Fetching and adding the tree are done from the main checkout, so the command can be run from
  // any worktree of the repository.
  const outputs::CheckoutResult main = outputs::PrimaryCheckout(*cwd);
  if (!main.found) return refuse("kesh plan check: Kesh could not find the main checkout of this repository.");
  // The log is emptied for each run; it holds the output of one check only. It is opened after the
  // refusals above, which therefore leave the previous log in place.
  const int log_fd = ::open(p.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (log_fd < 0) {
    return refuse(
        fmt::format("kesh plan check: cannot write its log {}: {}", p.log, PathError("open", p.log, errno).text()));
  }
  // Closes the log on every way out of the function, after finish has done its last work.
  struct closeLog {
    int fd;
    ~closeLog() { ::close(fd); }
  } close_log{log_fd};

  planCheckState st;
  st.PID = self;
  // A start time that cannot be read is stored as zero, which checkerAlive takes as unknown and
  // does not compare.
  st.Started = hooks::ProcStartedAt(self).value_or(Time{});
  st.Ran = ran;
  (void)writePlanCheckState(p, st);
  {
    struct stat mark {};
    // A mark older than this run was left by an earlier stop and would end the check wrongly, so
    // it is removed. One made since the lock was taken is meant for this run and stays for finish
    // to find.
    if (::lstat(p.stop.c_str(), &mark) == 0) {
      const Time marked = FromUnix(mark.st_mtim.tv_sec, mark.st_mtim.tv_nsec);
      if (marked < began) ::unlink(p.stop.c_str());
    }
  }
  const std::function<void(int64_t)> group = [&](int64_t pid) {
    // Each change of the group is written out at once, because a stop from another process can
    // only learn it from the file.
    st.Group = pid;
    (void)writePlanCheckState(p, st);
  };

  // Whether the command, or the push that runs the push check, started.
  bool started = false;
  // Every end from here on goes through this function. The tree goes first, then the answer is
  // stored, and only then is the stop mark removed and the answer printed.
  auto finish = [&](std::string answer, std::string reason) {
    planCheckRemoveTree(p.tree(st.SHA), env);
    // Nothing was run if the check ended during the fetch or while making the tree, and an empty
    // Ran prints as "ran nothing".
    if (!started) st.Ran.clear();
    // The mark outranks the answer passed in. A command killed by a stop would otherwise be put
    // down to load, and one that failed on SIGTERM would count as FAILED.
    if (exists(p.stop)) {
      answer = "not checked";
      reason = "stopped";
    }
    st.Group = 0;
    st.Answer = std::move(answer);
    st.Reason = std::move(reason);
    st.Ended = Now();
    (void)writePlanCheckState(p, st);
    ::unlink(p.stop.c_str());
    printPlanCheckAnswer(out, p, st);
    return answerCode(st);
  };
  auto killedReason = [](const std::string& sig) {
    return "the check was killed by " + sig + " — on a busy " + std::string(platform::kWords.machine) + ", by load";
  };

  const std::string branch = target.branch;
  // The default branch is fetched along with the plan's own, so both names under origin are
  // current when the command or the hook runs.
  const std::string default_branch = planCheckDefaultBranch(main.path, env);
  // The fetch gets its own copy, since planCheckReach adds the access to origin to the environment
  // it is given; the local git calls go on with the plain one.
  std::vector<std::string> fetch_env = env;
  // A submodule's fetch would run git under the submodule's configuration.
  auto [fetch, unreachable] =
      planCheckReach(main.path, fetch_env, false,
                     {"fetch", "--no-recurse-submodules", "origin",
                      "+refs/heads/" + branch + ":refs/remotes/origin/" + branch,
                      "+refs/heads/" + default_branch + ":refs/remotes/origin/" + default_branch});
  if (!unreachable.empty()) return finish("not checked", "git will not fetch from origin — " + unreachable);
  const planCheckResult fetched = planCheckTry(main.path, fetch_env, log_fd, true, group, "git", fetch);
  // This comes before the tests of the exit code, because a fetch that used up its tries also has
  // a code other than 0 and would be reported less exactly.
  if (fetched.network) return finish("not checked", "the network failed three times — " + fetched.last);
  // Git refuses a refspec whose source is missing: that is the branch not
  // being on origin, not a failed fetch.
  if (fetched.code != 0 && fetched.last.find("couldn't find remote ref refs/heads/" + branch) != std::string::npos &&
      fetched.last.ends_with("refs/heads/" + branch))
    return finish("not checked", branch + " is not on origin");
  if (fetched.code != 0) return finish("not checked", "git could not fetch " + branch + " — " + fetched.last);

  // The suffix asks for a commit and the verify option for exactly one object, so the output is a
  // single full id or the call fails.
  auto [sha, parsed] =
      checkGitIn(main.path, env, {"rev-parse", "--verify", "refs/remotes/origin/" + branch + "^{commit}"});
  if (!parsed || sha.empty()) return finish("not checked", branch + " is not on origin");
  // The commit is stored before the tree is made. The path of the tree is derived from it, so if
  // this process dies, planCheckEnd can still find and remove what it left.
  st.SHA = sha;
  (void)writePlanCheckState(p, st);
  writeAll(log_fd, "checked " + sha + "\n");

  // The name holds the plan and the short commit, so trees of different plans do not meet; two
  // checks of one plan are kept apart by the lock.
  const std::string tree = p.tree(sha);
  if (tree.empty()) return finish("not checked", "git could not make the check tree — " + sha + " is not a commit id");
  // Added without files, then checked out inside it: the filters are read
  // with the configuration the check tree itself sees (its own git folder
  // may include settings the main checkout does not).
  auto [added_out, added] =
      checkGitIn(main.path, env, {"worktree", "add", "--no-checkout", "--lock", "--reason", "kesh plan check " + p.plan,
                                  "--detach", tree, sha});
  // The second call writes into the same output and status, so the failure branch below quotes
  // whichever of the two failed.
  if (added) std::tie(added_out, added) = checkGitIn(tree, env, {"reset", "-q", "--hard", sha});
  if (!added) {
    writeAll(log_fd, added_out + "\n");
    return finish("not checked", "git could not make the check tree — " + checkLastLine(added_out));
  }
  auto [head, head_ok] = checkGitIn(tree, env, {"rev-parse", "HEAD"});
  // The commit is compared once more in the tree itself, so an answer is not given for a different
  // one than the state names.
  if (!head_ok || head != sha) return finish("not checked", "the check tree is not at " + worktool::shortSHA(sha));

  if (!command.empty()) {
    // Set before the call, so that finish keeps the command in the state for every end but a
    // failed start.
    started = true;
    const planCheckResult r =
        planCheckTry(tree, planCheckCommandEnv(env), log_fd, false, group, "/bin/sh", {"-c", command});
    // A killed shell says nothing about the branch, so it is "not checked" and not FAILED. It is
    // tested first because the code is then -1 and would fall through to FAILED.
    if (!r.signal.empty()) return finish("not checked", killedReason(r.signal));
    if (r.code == 75) return finish("not checked", "the command ran nothing and asked to be run later (exit 75)");
    if (r.code == 126 || r.code == 127) {
      // The command ran nothing, so started is taken back and finish clears Ran; the reason still
      // names the command. A command that itself ends with 126 or 127 is treated the same way.
      started = false;
      return finish("not checked", fmt::format("the command did not start (exit {}): {}", r.code, command));
    }
    if (r.code != 0) return finish("FAILED", "");
    return finish("passed", "");
  }

  // Running the repository's pre-push hook is this check's job: the hook's
  // path and the push below are the only git calls here that keep the
  // checkout's hooks (the push runs the user's network programs, not the
  // checkout's).
  auto [hook, hook_ok] = checkGitIn(tree, env, {"rev-parse", "--path-format=absolute", "--git-path", "hooks/pre-push"},
                                    gitenv::Allow::kHooks);
  struct stat hs {};
  // stat follows links, so a hook linked from elsewhere counts. One execute bit is enough, and a
  // directory is refused because its execute bits mean something else.
  if (!hook_ok || hook.empty() || ::stat(hook.c_str(), &hs) != 0 || S_ISDIR(hs.st_mode) || (hs.st_mode & 0111) == 0)
    return finish("not checked", "this repository has no push check");
  // Again a copy of its own, here with the access for a push.
  std::vector<std::string> push_env = env;
  auto [push, unpushable] =
      planCheckReach(tree, push_env, true,
                     {"push", "--dry-run", "--no-signed", "--recurse-submodules=no", "origin",
                      "HEAD:refs/heads/" + branch + "-check-" + worktool::shortSHA(sha)});
  if (!unpushable.empty()) return finish("not checked", "git will not push to origin — " + unpushable);
  // Set only after access to origin was granted; an end before this point is reported as having
  // run nothing.
  started = true;
  const planCheckResult pushed = planCheckTry(tree, push_env, log_fd, true, group, "git", push, gitenv::Allow::kHooks);
  if (pushed.network) return finish("not checked", "the network failed three times — " + pushed.last);
  if (!pushed.signal.empty()) return finish("not checked", killedReason(pushed.signal));
  // With network failures and signals dealt with above, any other code is read as the push check's
  // own refusal.
  if (pushed.code != 0) return finish("FAILED", "");
  return finish("passed", "");
}

int planCheckStatus(std::FILE* out, const planCheckPaths& p) {
  Result<planCheckLocked> locked = planCheckLock(false, p);
  // With the lock in hand no check is running. A lock that could not be tried at all is handled
  // the same way, so the last answer can still be shown.
  if (!locked || locked->taken) {
    if (!readPlanCheckState(p).second) {
      Put(out, fmt::format("no check of {} has run on {}\n", p.plan, platform::kWords.this_machine));
      return 1;
    }
    // If the last check died without an answer, this gives it one, "not checked", with the reason
    // that it stopped before its end; a finished check comes back unchanged.
    const planCheckState st = planCheckEnd(kStale, p);
    printPlanCheckAnswer(out, p, st);
    Put(out, "ended " + localSeconds(st.Ended) + "\n");
    return answerCode(st);
  }
  // Someone else holds the lock, so the state is only read and not changed.
  const planCheckState st = readPlanCheckState(p).first;
  Put(out, fmt::format("a check of {} runs: at {}, since {} (pid {}); ran {}; its log is {}\n", p.plan,
                       shortOr(st.SHA), localSeconds(st.Started), st.PID,
                       st.Ran.empty() ? std::string("(not known)") : VisibleControls(st.Ran), p.log));
  // A running check has no answer yet, and only passed gives 0.
  return 1;
}

int planCheckStop(std::FILE* out, std::FILE* err, const planCheckPaths& p) {
  Result<planCheckLocked> locked = planCheckLock(false, p);
  // Nothing runs, so there is nothing to signal. A state left open by a dead check is closed on
  // the way, its tree removed with it.
  if (locked && locked->taken) {
    (void)planCheckEnd(kStale, p);
    locked->file.Release();
    Put(out, fmt::format("no check of {} runs\n", p.plan));
    return 0;
  }
  {
    // The mark is written before any signal. The check may reach finish as soon as its child dies,
    // and has to find the mark there to answer "stopped".
    const int fd = ::open(p.stop.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      Put(err, fmt::format("kesh plan check: cannot mark the stop: {}\n", PathError("open", p.stop, errno).text()));
      return 2;
    }
    // The time in the file is for a reader; planCheckRun goes by the file's modification time.
    writeAll(fd, FormatRFC3339(Now()) + "\n");
    ::close(fd);
  }
  planCheckState seen;
  // 25 looks with 24 pauses of 200 ms make just under 5 seconds. A check that has the lock but has
  // not yet written its state is found on a later look, where a single look would see the old
  // answer and signal nobody.
  for (int i = 0; i < 25; ++i) {
    if (i > 0) std::this_thread::sleep_for(kLockPause);
    auto [st, ok] = readPlanCheckState(p);
    if (!ok) continue;
    seen = st;
    // The state must be open and its process still the one that wrote it, or the signals could go
    // to a stranger that now has the pid.
    if (st.PID > 0 && st.Answer.empty() && checkerAlive(st.PID, st.Started)) {
      for (int64_t pid : processTree(st.PID))
        if (pid > 0 && pid <= INT32_MAX) ::kill(static_cast<pid_t>(pid), SIGTERM);
      // The group is signalled as well, since a process whose parent has died is no longer found
      // under the check in the process tree.
      if (st.Group > 0 && leaderOfThisCheck(st.Group, st.Started)) signalGroup(st.Group);
      break;
    }
  }
  // The lock comes back over a one-slot channel; the thread may outlive a
  // wait that runs out, so what it shares is owned jointly.
  struct slot {
    // The mutex guards done and got; the thread fills both before it wakes the waiter.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Result<planCheckLocked> got = Fail(Code::kCancelled, "not taken");
  };
  auto shared = std::make_shared<slot>();
  // The thread gets its own copy of the paths and a share of the slot, so neither depends on this
  // function still running. It is needed because a blocking flock has no time limit of its own.
  std::thread([shared, p] {
    Result<planCheckLocked> got = planCheckLock(true, p);
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->got = std::move(got);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->mu);
  // The wait tests done itself, so a lock that came before the waiting began is not missed. The
  // default limit is 60 seconds.
  const bool came = shared->cv.wait_for(lock, planCheckStopWait(), [&] { return shared->done; });
  if (!came) {
    // The mutex is given back before printing, so the thread is not kept from storing a lock that
    // arrives late.
    lock.unlock();
    Put(err, fmt::format("kesh plan check: the check of {} still runs {} after the stop; its pid is {} — it will "
                         "answer \"not checked: stopped\" when it ends; run --stop again\n",
                         p.plan, FormatDuration(planCheckStopWait()), seen.PID));
    return 1;
  }
  Result<planCheckLocked> got = std::move(shared->got);
  lock.unlock();
  // If the check got as far as finish, its own answer stands and nothing is changed. If the signal
  // ended it first, the tree is removed and "stopped" is recorded here.
  const planCheckState st = planCheckEnd("stopped", p);
  ::unlink(p.stop.c_str());
  Put(out, fmt::format("stopped the check of {} at {}; its tree is removed\n", p.plan, shortOr(st.SHA)));
  // The lock is released last, so a new check cannot begin while the old tree and the stop mark
  // are still being cleared away.
  if (got) got->file.Release();
  return 0;
}

// Reads the arguments in one pass and tests their combination afterwards, so the order of the
// flags and the plan does not matter. Help is answered as soon as it is met, before any of those
// tests.
int runPlanCheck(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  bool status = false, stop = false, run = false;
  std::string command, plan;
  bool have_plan = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--status") {
      status = true;
    } else if (a == "--stop") {
      stop = true;
    } else if (a == "--run") {
      run = true;
      // With nothing after it the command is empty, and the test further down refuses it; the next
      // argument is otherwise taken whatever it looks like.
      command = i + 1 < args.size() ? args[++i] : "";
    } else if (a.starts_with("--run=")) {
      run = true;
      command = a.substr(6);
    } else if (a == "-h" || a == "help" || a == "-help" || a == "--help") {
      Put(out, usageText());
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      // Only flags with something after the dash come here; a single dash has its own branch
      // below.
      return RefuseFlag(err, "plan check", VisibleControls(a), {"--status", "--stop"});
    } else if (a == "-") {
      Put(err, "kesh plan check: " + VisibleControls(a) + " is not a flag it takes\n" + usageText());
      return 2;
    } else if (have_plan) {
      Put(err, "kesh plan check: one plan at a time — " + VisibleControls(a) + " is extra\n");
      return 2;
    } else {
      plan = std::string(TrimSpace(a));
      have_plan = true;
    }
  }
  // A missing plan is still empty here and fails the same test. It has to come before the paths
  // are built, because the plan becomes part of the file names.
  if (!work::IsPlanID(plan)) {
    Put(err, usageText());
    return 2;
  }
  // Counts the kinds and not the arguments, so --status given twice passes while --status with
  // --stop is refused.
  if (int(status) + int(stop) + int(run) > 1) {
    Put(err, "kesh plan check: --status, --stop and --run go one at a time\n");
    return 2;
  }
  // A command that begins with two dashes is most likely the next flag: in --run --status the word
  // --status was taken as the command and would otherwise be handed to the shell.
  if (run && (TrimSpace(command).empty() || command.starts_with("--"))) {
    Put(err, "kesh plan check: --run needs the command, in one word: --run \"<command>\"\n");
    return 2;
  }
  const planCheckPaths p = planCheckPathsFor(planCheckStateDir()(), plan);
  if (status) return planCheckStatus(out, p);
  if (stop) return planCheckStop(out, err, p);
  // Without --run the command is empty, which planCheckRun takes as the order to run the push
  // check.
  return planCheckRun(command, out, err, p);
}

}  // namespace kesh::cli
