/*
 * Finds which repository a folder belongs to and remembers the answer per checkout root.
 * CheckoutRoot walks up to the nearest .git, ResolveCheckout returns a remembered answer or has
 * Ask run git, and a failure keeps serving the last good answer while retries are spaced out.
 * Failures that concern one checkout wait on that entry's own timer; those that concern the whole
 * machine share one outage timer, so other checkouts do not run git in vain. The lock of a root is
 * taken before mu_ or the outage lock, and is held while git runs; the other two are held briefly.
 * The free functions at the end share one resolver for the process.
 */
#include "repos/checkout_resolver.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "gitenv/gitenv.h"
#include "gitenv/run.h"
#include "repos/git_queries.h"
#include "repos/keep_out.h"

namespace kesh::outputs {
namespace {

// How long a good answer is reused without asking git, including the answer that the folder is no
// repository.
constexpr Duration kFresh = std::chrono::minutes(5);
// Counted from the time a retry was due, not from the failure; see UnplacedCheckouts.
constexpr Duration kForgetAfter = std::chrono::minutes(5);
// Upper bound when reading a .git file or commondir, which normally hold a single path.
constexpr size_t kMaxGitFileBytes = 64 * 1024;

// Ask reads the output by position: top level, common folder, git folder. The path format applies
// to the options after it, so it has to come before the two git folders. The list is allocated
// once and not freed, so it stays usable during shutdown.
const GitArgs& RevParseArgs() {
  static const GitArgs* a = new GitArgs{"rev-parse", "--show-toplevel", "--path-format=absolute",
                                        "--git-common-dir", "--git-dir"};
  return *a;
}

// git config --get exits with 1 when the key is not set, which Ask takes as "no origin".
const GitArgs& OriginArgs() {
  static const GitArgs* a = new GitArgs{"config", "--get", "remote.origin.url"};
  return *a;
}

// Empty when the error did not come from a git process that exited, such as a timeout.
std::string StderrOf(const Error& err) {
  const gitenv::ExitError* exit = As<gitenv::ExitError>(err);
  return exit ? std::string(TrimSpace(exit->stderr_text)) : std::string();
}

// Uses lstat, so a symlink to a regular file gives false, as does a missing path.
bool IsRegularNoFollow(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A relative target joined to base; cleaned either way.
std::string Against(std::string_view base, std::string_view target) {
  return path::IsAbs(target) ? path::Clean(target) : path::Join({base, target});
}

}  // namespace

// Builds text such as "git config --get remote.origin.url: exit status 128: fatal: ..." and
// attaches the parts as a detail, so UnplacedCheckouts can show command and cause separately. The
// cause is git's stderr when there is any, otherwise the error's own text.
Error MakeGitFailure(GitArgs args, Error err, std::string stderr_text) {
  auto d = std::make_shared<GitFailure>();
  d->args = std::move(args);
  d->stderr_text = std::move(stderr_text);
  d->cause = CleanWhat(d->stderr_text.empty() ? err.text() : d->stderr_text);
  std::string text = "git " + Join(std::span<const std::string>(d->args), " ") + ": " + err.text();
  if (!d->stderr_text.empty()) text += ": " + d->stderr_text;
  // Read before err is moved into the cause below.
  const Code code = err.code();
  return Error(code, std::move(text)).WithCause(std::move(err)).WithDetail(std::move(d));
}

// Turns line breaks and runs of spaces into single spaces, so a multi-line git message fits on one
// line.
std::string CleanWhat(std::string_view s) { return Join(Fields(s), " "); }

// Waits 15 s, 30 s, 1 min, 2 min and then 5 min for the fifth failure and later ones. The clamp
// also keeps zero or negative counts inside the table.
Duration RetryStep(int failures) {
  static constexpr Duration kSteps[] = {std::chrono::seconds(15), std::chrono::seconds(30),
                                        std::chrono::minutes(1), std::chrono::minutes(2),
                                        std::chrono::minutes(5)};
  const int i = std::clamp(failures, 1, 5) - 1;
  return kSteps[i];
}

// A timeout or a missing git executable is taken as a problem of the machine, so it opens the
// shared outage and does not just delay one checkout.
bool IsGlobalGitFailure(const Error& err) {
  return HasCode(err, Code::kDeadlineExceeded) || Is(err, gitenv::kErrNoExecutable);
}

namespace {

// Points at the memo in force on this thread, or is null when there is none. Being per thread, it
// needs no lock.
thread_local std::unordered_map<std::string, std::string>* t_roots = nullptr;

std::string WalkToCheckoutRoot(const std::string& folder) {
  std::string dir = path::Clean(folder);
  for (;;) {
    struct stat st{};
    // stat accepts a folder, a file or a link that resolves, so linked worktrees, whose .git is a
    // file, count as checkouts too.
    if (::stat(path::Join(dir, ".git").c_str(), &st) == 0) return dir;
    std::string parent = path::Dir(dir);
    // The parent of the top folder is itself, which ends the walk without a checkout.
    if (parent == dir) return "";
    dir = std::move(parent);
  }
}

// The walk, ending at a folder walked before; every folder it passes keeps
// the answer, so sibling folders share their parents' stats.
std::string MemoWalkToCheckoutRoot(std::unordered_map<std::string, std::string>& roots,
                                   const std::string& folder) {
  // Looks up the spelling as given, before any cleaning.
  if (auto it = roots.find(folder); it != roots.end()) return it->second;
  std::vector<std::string> passed;
  std::string dir = path::Clean(folder);
  std::string root;
  for (;;) {
    if (auto it = roots.find(dir); it != roots.end()) {
      root = it->second;
      break;
    }
    passed.push_back(dir);
    struct stat st{};
    if (::stat(path::Join(dir, ".git").c_str(), &st) == 0) {
      root = dir;
      break;
    }
    std::string parent = path::Dir(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  // With .git in /a, walking from /a/b/c stores /a for /a/b/c, /a/b and /a. A later /a/b/d then
  // needs one stat before it meets /a/b. An empty root is stored as well, so folders outside
  // checkouts are not walked again.
  for (std::string& p : passed) roots.emplace(std::move(p), root);
  // Also keeps the uncleaned spelling, so the quick lookup at the top finds it next time. When it
  // equals a folder already stored, emplace changes nothing.
  roots.emplace(folder, root);
  return root;
}

}  // namespace

// Installs this memo for the current thread. A memo built while another is in force stays
// inactive, and the outer one goes on collecting. Answers are not refreshed while it lasts, so a
// .git created meanwhile can go unseen.
CheckoutRootMemo::CheckoutRootMemo() {
  if (t_roots != nullptr) return;
  t_roots = &roots_;
  active_ = true;
}

// Just the memo that installed itself removes the pointer; an inner one must not switch off the
// outer. It has to end on the thread that built it.
CheckoutRootMemo::~CheckoutRootMemo() {
  if (active_) t_roots = nullptr;
}

// An empty result can mean no checkout, a relative path or a kept-out folder. Callers that must
// tell these apart ask KeepOut first. That test also comes before the first stat, so a kept-out
// folder is not walked.
std::string CheckoutRoot(const std::string& folder) {
  if (!HasPrefix(folder, "/") || KeepOut(folder)) return "";
  if (t_roots == nullptr) return WalkToCheckoutRoot(folder);
  return MemoWalkToCheckoutRoot(*t_roots, folder);
}

// Follows git's own files without running git. If /w/wt/.git says "gitdir:
// /w/main/.git/worktrees/wt" and the commondir there says "../..", the common folder is
// /w/main/.git and the result is /w/main. Wherever the trail ends early, the checkout's own root
// is returned.
std::string MainCheckoutRoot(const std::string& folder) {
  const std::string root = CheckoutRoot(folder);
  if (root.empty()) return "";
  const std::string dot_git = path::Join(root, ".git");
  struct stat st{};
  if (::lstat(dot_git.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return root;
  if (S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    if (::realpath(dot_git.c_str(), buf) == nullptr) return root;
    const std::string real = buf;
    // A linked .git leads to the checkout holding the real one, but just when the target is also
    // called .git; otherwise its parent need not be a checkout.
    return path::Base(real) == ".git" ? path::Dir(real) : root;
  }
  if (!S_ISREG(st.st_mode)) return root;
  Result<std::string> text = ReadFileBounded(dot_git, kMaxGitFileBytes);
  if (!text) return root;
  std::string_view line = TrimSpace(*text);
  if (!HasPrefix(line, "gitdir:")) return root;
  // A relative gitdir counts from the checkout root, while a relative commondir below counts from
  // the git folder.
  const std::string git_dir = Against(root, TrimSpace(line.substr(7)));
  Result<std::string> common = ReadFileBounded(path::Join(git_dir, "commondir"), kMaxGitFileBytes);
  // Without a commondir file the git folder is not that of a linked worktree, so the root stands.
  if (!common) return root;
  const std::string common_dir = Against(git_dir, TrimSpace(*common));
  return path::Base(common_dir) == ".git" ? path::Dir(common_dir) : root;
}

// Takes a host-first path: "host/group/team/app" gives name "app" and owner "group/team". With two
// parts or fewer the owner stays empty.
NameOwner OriginNameOwner(std::string_view origin) {
  std::vector<std::string> parts = Split(origin, "/");
  NameOwner n;
  n.name = parts.back();
  if (parts.size() > 2) {
    n.owner = Join(std::span<const std::string>(parts).subspan(1, parts.size() - 2), "/");
  }
  return n;
}

// Folds case and outer spaces, so ids that differ just in those compare equal.
std::string RepositoryKey(std::string_view id) { return ToLower(TrimSpace(id)); }

CheckoutResolver::CheckoutResolver(GitFn git, const Clock* clock, LogFn log)
    : git_(std::move(git)), clock_(clock ? clock : &SystemClock()), log_(std::move(log)) {}

void CheckoutResolver::Say(std::string line) {
  if (log_) {
    log_(line);
  } else {
    Log(line);
  }
}

// Without an injected function, Git() is looked up at each call and not kept from construction.
Result<std::string> CheckoutResolver::RunGitIn(const std::string& root, const GitArgs& args) {
  return git_ ? git_(root, args) : Git()(root, args);
}

// Gives the one mutex for a root, creating it on first use. The shared pointer lets the caller
// hold it after mu_ is released, and forgetting an entry leaves its mutex in place, so callers for
// that root keep sharing it.
std::shared_ptr<std::mutex> CheckoutResolver::DirLock(const std::string& root) {
  std::lock_guard lock(mu_);
  std::shared_ptr<std::mutex>& l = locks_[root];
  if (!l) l = std::make_shared<std::mutex>();
  return l;
}

// Returns a copy, so the caller can examine it without holding mu_.
std::optional<CheckoutResolver::Entry> CheckoutResolver::Read(const std::string& root) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(root);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void CheckoutResolver::Write(const std::string& root, Entry e) {
  std::lock_guard lock(mu_);
  entries_[root] = std::move(e);
}

// Gives the outage's error and next attempt while the wait runs. Once the wait is over it returns
// nothing although the failures still count, which lets the next caller try git.
std::optional<std::pair<Error, Time>> CheckoutResolver::OutageActive(Time now) {
  std::lock_guard lock(outage_.mu);
  if (outage_.failures > 0 && now < outage_.next) return std::make_pair(*outage_.err, outage_.next);
  return std::nullopt;
}

// Counts one more machine-wide failure and sets the next attempt from the new count. The flag is
// true just for the failure that opens the outage, so the caller logs it once.
std::pair<Time, bool> CheckoutResolver::OutageFail(const Error& err, Time now) {
  std::lock_guard lock(outage_.mu);
  const bool opened = outage_.failures == 0;
  if (opened) outage_.since = now;
  ++outage_.failures;
  outage_.err = err;
  outage_.next = now + RetryStep(outage_.failures);
  return {outage_.next, opened};
}

void CheckoutResolver::OutageClear() {
  std::string line;
  {
    std::lock_guard lock(outage_.mu);
    if (outage_.failures == 0) return;
    line = "outputs: git answers again after " + std::to_string(outage_.failures) +
           " failed attempt(s) since " + FormatRFC3339(outage_.since);
    outage_.err.reset();
    outage_.since = Time{};
    outage_.failures = 0;
    outage_.next = Time{};
  }
  // Logged after the lock is released, so the log function does not run while holding it.
  Say(std::move(line));
}

// Says whether a failed entry must still wait, and sets next just when it does. An entry of a
// machine-wide failure follows the shared timer, not its own copy, so when one checkout gets
// through and clears the outage, the others may retry at once.
bool CheckoutResolver::BackingOff(const Entry& e, Time now, Time* next) {
  if (!e.err) return false;
  if (!e.global) {
    if (now < e.next) {
      *next = e.next;
      return true;
    }
    return false;
  }
  if (auto active = OutageActive(now)) {
    *next = active->second;
    return true;
  }
  return false;
}

// Runs git for one root and takes no lock of its own. "Not a repository" is passed on unwrapped,
// because ResolveCheckout treats it as an answer; other failures come back as a GitFailure with
// the command.
Result<std::optional<RepoRef>> CheckoutResolver::Ask(const std::string& root) {
  Result<std::string> out = RunGitIn(root, RevParseArgs());
  if (!out) {
    Error err = gitenv::Classify(std::move(out).error());
    if (Is(err, gitenv::kErrNotARepository)) return Fail(std::move(err));
    std::string stderr_text = StderrOf(err);
    return Fail(MakeGitFailure(RevParseArgs(), std::move(err), std::move(stderr_text)));
  }
  const std::string_view trimmed = TrimSpace(*out);
  std::vector<std::string> lines = Split(trimmed, "\n");
  // Three absolute paths are required. A folder name holding a line break would give more lines
  // and is reported as a failure, not misread.
  const bool shaped = lines.size() == 3 && std::all_of(lines.begin(), lines.end(), [](const auto& l) {
                        return HasPrefix(l, "/");
                      });
  if (!shaped) {
    return Fail(MakeGitFailure(RevParseArgs(),
                               Error(Code::kInternal, "unexpected output " + Quote(trimmed)), ""));
  }
  const std::string top = path::Clean(lines[0]);
  const std::string common = path::Clean(lines[1]);
  const std::string git_dir = path::Clean(lines[2]);
  std::string repo_path = top;
  // For a linked worktree the common folder is /w/main/.git, so the repository is placed at
  // /w/main. The exception is a checkout whose .git is a plain file but whose git folder is the
  // common one, as with a separate git folder /store/.git: there the top level is kept, since
  // /store is not the checkout.
  if (path::Base(common) == ".git" &&
      !(git_dir == common && IsRegularNoFollow(path::Join(top, ".git")))) {
    repo_path = path::Dir(common);
  }
  // The common folder serves as the id, so worktrees of one repository share it.
  RepoRef ref{"git:" + common, path::Base(repo_path), "", repo_path};
  Result<std::string> origin = RunGitIn(root, OriginArgs());
  if (!origin) {
    Error err = std::move(origin).error();
    const gitenv::ExitError* exit = As<gitenv::ExitError>(err);
    // No origin is a normal state and keeps the local id. Other failures fail the whole answer, so
    // a passing error does not swap a remote id for a local one.
    if (exit != nullptr && exit->exit_code == 1) return ref;
    std::string stderr_text = StderrOf(err);
    return Fail(MakeGitFailure(OriginArgs(), std::move(err), std::move(stderr_text)));
  }
  const std::string remote = RepositoryRemote(TrimSpace(*origin));
  if (!remote.empty()) {
    NameOwner no = OriginNameOwner(remote);
    // With a usable remote, separate clones of it get the same id, while the path still names the
    // local one.
    ref.id = "remote:" + remote;
    ref.name = no.name;
    ref.owner = no.owner;
  }
  return ref;
}

// Returns the repository for a root, or nothing when it is unknown or not a repository. The steps
// run in order: fresh answer, running wait, machine-wide outage, then git.
std::optional<RepoRef> CheckoutResolver::ResolveCheckout(const std::string& root) {
  std::shared_ptr<std::mutex> dir_lock = DirLock(root);
  // Held through the git call, so callers for the same root wait and then find the new entry
  // instead of starting git again. The entry must be read after this point.
  std::lock_guard root_lock(*dir_lock);
  const std::optional<Entry> old = Read(root);
  const Time now = clock_->Now();
  if (old && !old->err && now - old->at < kFresh) return old->repo;
  if (old) {
    Time next{};
    if (BackingOff(*old, now, &next)) {
      // Another checkout may have moved the shared timer since; the copy is brought up to date so
      // that UnplacedCheckouts reports the current time.
      if (next != old->next) {
        Entry e = *old;
        e.next = next;
        Write(root, std::move(e));
      }
      return old->repo;
    }
  }
  // Starts from the old entry, so a failure keeps the last good repository and its age.
  Entry e = old.value_or(Entry{});
  // The first failure after a good answer records when the row began; later ones just raise the
  // count, which sets the length of the wait.
  auto failed = [&](const Error& err) {
    if (!e.err) {
      e.failed_at = now;
      e.failures = 1;
    } else {
      ++e.failures;
    }
    e.err = err;
  };
  // An outage opened by another checkout applies here as well: the entry is marked failed without
  // running git.
  if (auto active = OutageActive(now)) {
    failed(active->first);
    e.next = active->second;
    e.global = true;
    Write(root, e);
    return e.repo;
  }

  Result<std::optional<RepoRef>> got = Ask(root);
  // Being told that the folder is no repository is a good answer: it is stored with an empty repo,
  // reused while fresh, and ends an outage.
  if (got || Is(got.error(), gitenv::kErrNotARepository)) {
    Entry fresh;
    fresh.at = now;
    fresh.repo = got ? *got : std::nullopt;
    fresh.answered = true;
    Write(root, fresh);
    OutageClear();
    // Recovery from a machine-wide failure was already reported by OutageClear, so just failures
    // of this checkout get their own line.
    if (old && old->err && !old->global) {
      Say("outputs: git places checkout " + root + " again, after " +
          std::to_string(old->failures) + " failed attempt(s) since " +
          FormatRFC3339(old->failed_at));
    }
    return fresh.repo;
  }
  const Error err = std::move(got).error();
  // Taken before failed() sets the error, which would make it false.
  const bool first_in_row = !e.err;
  failed(err);
  if (IsGlobalGitFailure(err)) {
    auto [next, opened] = OutageFail(err, now);
    e.next = next;
    e.global = true;
    Write(root, e);
    if (opened) {
      Say("outputs: git cannot answer on this machine (first seen at checkout " + root +
          "): " + err.text() + "; serving last answers meanwhile, retrying in " +
          FormatDuration(next - now));
    }
  } else {
    const Duration wait = RetryStep(e.failures);
    e.next = now + wait;
    e.global = false;
    Write(root, e);
    // Logged for the first failure of a row; repeats stay quiet until git answers again.
    if (first_in_row) {
      const std::string serving =
          e.repo ? "the last good answer " + e.repo->id : "nothing (no earlier answer)";
      Say("outputs: git cannot place checkout " + root + ": " + err.text() + "; serving " +
          serving + " meanwhile, retrying in " + FormatDuration(wait));
    }
  }
  return e.repo;
}

std::optional<RepoRef> CheckoutResolver::ResolveWorkingRepository(const std::string& folder) {
  const std::string root = CheckoutRoot(folder);
  if (root.empty()) return std::nullopt;
  return ResolveCheckout(root);
}

// The second value tells whether the answer can be relied on. A folder in no checkout gives
// nothing and true; a kept-out one gives nothing and false, because it was not looked at.
CheckoutPlace CheckoutResolver::PlaceWorkingRepository(const std::string& folder) {
  if (KeepOut(folder)) return {std::nullopt, false};
  const std::string root = CheckoutRoot(folder);
  if (root.empty()) return {std::nullopt, true};
  return PlaceCheckout(root);
}

CheckoutPlace CheckoutResolver::PlaceCheckout(const std::string& root) {
  std::optional<RepoRef> repo = ResolveCheckout(root);
  if (repo) return {std::move(repo), true};
  // An empty result is ambiguous, so the entry is read again: with an error stored the place is
  // unknown, without one git said there is no repository. A last good answer served during
  // failures returned above with true.
  const std::optional<Entry> e = Read(root);
  return {std::nullopt, !(e && e->err)};
}

// Reads the stored state without running git, so a root not asked about yet gives false. A failed
// root gives true even while a last good answer is being served.
bool CheckoutResolver::Unplaced(const std::string& folder) {
  if (KeepOut(folder)) return true;
  const std::string root = CheckoutRoot(folder);
  if (root.empty()) return false;
  const std::optional<Entry> e = Read(root);
  return e && e->err;
}

// True when asking now would be pointless for the whole list, because each folder's checkout has
// failed and is still waiting. One folder without a checkout, without an entry or with a retry due
// makes it false, as does an empty list.
bool CheckoutResolver::RetryPending(const std::vector<std::string>& folders, Time now) {
  if (folders.empty()) return false;
  for (const std::string& f : folders) {
    const std::string root = CheckoutRoot(f);
    if (root.empty()) return false;
    const std::optional<Entry> e = Read(root);
    Time next{};
    if (!e || !BackingOff(*e, now, &next)) return false;
  }
  return true;
}

bool CheckoutResolver::FailedForTheMachine(const std::string& root) {
  const std::optional<Entry> e = Read(root);
  return e && e->err && e->global;
}

std::vector<UnplacedCheckout> CheckoutResolver::UnplacedCheckouts() {
  const Time now = clock_->Now();
  std::vector<UnplacedCheckout> out;
  std::vector<std::string> stale;
  {
    std::lock_guard lock(mu_);
    for (const auto& [root, e] : entries_) {
      if (!e.err) continue;
      // Nobody has asked for this checkout in the five minutes since its retry was due, so it is
      // dropped from the report and forgotten.
      if (now - e.next > kForgetAfter) {
        stale.push_back(root);
        continue;
      }
      UnplacedCheckout u;
      u.Path = root;
      u.Cause = CleanWhat(e.err->text());
      // The detail gives git's own message without the command in front; other errors fall back to
      // their full text.
      if (const GitFailure* gf = As<GitFailure>(*e.err)) {
        u.Cmd = "git " + Join(std::span<const std::string>(gf->args), " ");
        u.Cause = gf->cause;
      }
      u.Since = e.failed_at;
      u.NextAttempt = e.next;
      u.HasLastGood = e.answered;
      out.push_back(std::move(u));
    }
  }
  // Done after the scan, because DirLock takes mu_ itself and the root's lock must come first, as
  // in ResolveCheckout. The entry may have been renewed in between, so the condition is tested
  // again before erasing.
  for (const std::string& root : stale) {
    std::shared_ptr<std::mutex> dir_lock = DirLock(root);
    std::lock_guard root_lock(*dir_lock);
    std::lock_guard lock(mu_);
    auto it = entries_.find(root);
    if (it != entries_.end() && it->second.err && now - it->second.next > kForgetAfter)
      entries_.erase(it);
  }
  // Gives callers a steady order, independent of how the entries are stored.
  std::sort(out.begin(), out.end(),
            [](const UnplacedCheckout& a, const UnplacedCheckout& b) { return a.Path < b.Path; });
  return out;
}

// Created on first use and not destroyed, so it can still be called during shutdown. It uses the
// default git, clock and log.
CheckoutResolver& ProcessResolver() {
  static auto* r = new CheckoutResolver();
  return *r;
}

// This and the functions below forward to the shared resolver, so their callers see the same
// remembered answers and the same outage.
std::optional<RepoRef> ResolveWorkingRepository(const std::string& folder) {
  return ProcessResolver().ResolveWorkingRepository(folder);
}
CheckoutPlace PlaceWorkingRepository(const std::string& folder) {
  return ProcessResolver().PlaceWorkingRepository(folder);
}
CheckoutPlace PlaceCheckout(const std::string& root) { return ProcessResolver().PlaceCheckout(root); }
bool Unplaced(const std::string& folder) { return ProcessResolver().Unplaced(folder); }
bool RetryPending(const std::vector<std::string>& folders, Time now) {
  return ProcessResolver().RetryPending(folders, now);
}
bool FailedForTheMachine(const std::string& root) {
  return ProcessResolver().FailedForTheMachine(root);
}
std::vector<UnplacedCheckout> UnplacedCheckouts() { return ProcessResolver().UnplacedCheckouts(); }

}  // namespace kesh::outputs
