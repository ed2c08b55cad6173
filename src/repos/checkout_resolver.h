#pragma once
// Which repository holds a folder: git answers once per checkout root,
// then the answer is served from memory for 5 minutes. A failing root backs
// off on a ladder (15 s, 30 s, 1 min, 2 min, 5 min) while its last good
// answer is served; a failure that says git cannot work on this machine at
// all (no git, or git running into its deadline) opens a machine-wide
// outage during which no root runs git until the outage's next attempt.
//
// Locks: each root has its own lock, held across its whole resolution, git
// included; the outage lock is taken inside a root's lock, never the
// reverse; the table's own mutex is a leaf, never held while git runs.
// Safe for concurrent use.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "repos/git_runner.h"
#include "wire/topics_flowcharts.h"

namespace kesh::outputs {

using RepoRef = wire::RepositoryRef;

struct CheckoutPlace {
  std::optional<RepoRef> repo;
  bool placed = false;  // the answer is git's, not a failure's stand-in
};

// A checkout git could not place, for the health topic.
struct UnplacedCheckout {
  std::string Path;   // the checkout root
  std::string Cmd;    // "git <args>" of the failing call; empty for no git failure
  std::string Cause;
  Time Since{};
  Time NextAttempt{};
  bool HasLastGood = false;
};

// A git call that failed: "git <args>: <err>[: <stderr>]", wrapping err.
struct GitFailure : ErrorDetail {
  GitArgs args;
  std::string stderr_text;  // trimmed
  std::string cause;        // stderr, else err's text, white space collapsed
};
Error MakeGitFailure(GitArgs args, Error err, std::string stderr_text);

// Every run of white space as one space, ends trimmed.
std::string CleanWhat(std::string_view s);

// The n-th failure in a row waits the n-th step; from the fifth on 5 min.
Duration RetryStep(int failures);

// A passed deadline, or a git executable missing from the search path.
bool IsGlobalGitFailure(const Error& err);

// The nearest folder at or above folder that holds ".git" (links
// followed); empty for a relative or kept-out folder, or none.
std::string CheckoutRoot(const std::string& folder);

// While one is alive, CheckoutRoot on the thread that made it answers a
// folder it walked already from that walk: one build asks for the same
// folders step after step, and each walk is a stat per folder up to the
// root. An inner one on the same thread adds nothing; other threads walk
// as before. A checkout made while one is alive is seen once it is gone.
class CheckoutRootMemo {
 public:
  CheckoutRootMemo();
  ~CheckoutRootMemo();
  CheckoutRootMemo(const CheckoutRootMemo&) = delete;
  CheckoutRootMemo& operator=(const CheckoutRootMemo&) = delete;

 private:
  std::unordered_map<std::string, std::string> roots_;
  bool active_ = false;
};
// The main checkout's folder for a folder in a checkout or a linked
// worktree; empty outside every checkout. The .git file and commondir are
// read only as bounded regular files.
std::string MainCheckoutRoot(const std::string& folder);

struct NameOwner {
  std::string name;
  std::string owner;  // the parts between host and name; empty for two parts or fewer
};
NameOwner OriginNameOwner(std::string_view origin);

// A repository id as compared: trimmed, lower-cased.
std::string RepositoryKey(std::string_view id);

class CheckoutResolver {
 public:
  using LogFn = std::function<void(std::string_view line)>;

  // git empty: the component's Git() at each call. clock borrowed (nullptr:
  // the system clock). log empty: the process logger.
  explicit CheckoutResolver(GitFn git = {}, const Clock* clock = nullptr, LogFn log = {});

  // The repository of the checkout holding folder; none outside every
  // checkout, when kept out, or while git has never answered for it.
  std::optional<RepoRef> ResolveWorkingRepository(const std::string& folder);
  // A kept-out folder: none, not placed; a folder in no checkout: none,
  // placed; else PlaceCheckout of its root.
  CheckoutPlace PlaceWorkingRepository(const std::string& folder);
  // The root's repository and true, or none and placed exactly when the
  // root's entry holds no failure.
  CheckoutPlace PlaceCheckout(const std::string& root);
  // Kept out, or the folder's root holds a failure.
  bool Unplaced(const std::string& folder);
  // Every folder (at least one) lies in a checkout still backing off at now.
  bool RetryPending(const std::vector<std::string>& folders, Time now);
  // The root's failure was machine-wide.
  bool FailedForTheMachine(const std::string& root);
  // The failing roots, by path; a root whose retry was due more than 5 min
  // ago is forgotten instead (with its last good answer).
  std::vector<UnplacedCheckout> UnplacedCheckouts();

 private:
  struct Entry {
    Time at{};
    std::optional<RepoRef> repo;
    bool answered = false;
    std::optional<Error> err;
    Time failed_at{};
    int failures = 0;
    Time next{};
    bool global = false;
  };
  struct Outage {
    std::mutex mu;
    std::optional<Error> err;  // guarded by mu, as the rest
    Time since{};
    int failures = 0;
    Time next{};
  };

  std::optional<RepoRef> ResolveCheckout(const std::string& root);
  Result<std::optional<RepoRef>> Ask(const std::string& root);
  std::shared_ptr<std::mutex> DirLock(const std::string& root);
  std::optional<Entry> Read(const std::string& root);
  void Write(const std::string& root, Entry e);
  bool BackingOff(const Entry& e, Time now, Time* next);
  // The outage's error and next time while active at now.
  std::optional<std::pair<Error, Time>> OutageActive(Time now);
  std::pair<Time, bool> OutageFail(const Error& err, Time now);
  void OutageClear();
  Result<std::string> RunGitIn(const std::string& root, const GitArgs& args);
  void Say(std::string line);

  GitFn git_;
  const Clock* clock_;
  LogFn log_;
  std::mutex mu_;  // leaf; guards entries_ and locks_
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks_;
  Outage outage_;
};

// The process-wide resolver behind the free functions.
CheckoutResolver& ProcessResolver();

std::optional<RepoRef> ResolveWorkingRepository(const std::string& folder);
CheckoutPlace PlaceWorkingRepository(const std::string& folder);
CheckoutPlace PlaceCheckout(const std::string& root);
bool Unplaced(const std::string& folder);
bool RetryPending(const std::vector<std::string>& folders, Time now);
bool FailedForTheMachine(const std::string& root);
std::vector<UnplacedCheckout> UnplacedCheckouts();

}  // namespace kesh::outputs
