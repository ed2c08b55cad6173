#pragma once
// Pull-request discovery through the forge: the page query for one GitHub
// repository's open pull requests (one GraphQL call per page of 100), its
// strict decoding, when a repository's next page is due, the back-off after
// failed pages and questions, and the poll lock that keeps one forge poller
// per machine. The State operations change a working State inside one
// outputs store update and mark what they change; they are not safe for
// concurrent use on one State. The rest is safe from any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "outputs/state/records.h"
#include "forge/own_prs.h"
#include "outputs/state/shelves.h"

namespace kesh::outputs {

// The page query, byte for byte.
extern const std::string_view kPRPageQuery;

inline constexpr std::string_view kCoverageMoreToCheck = "More open pull requests remain to be checked";
inline constexpr std::string_view kCoverageForgeFailed = "The forge could not be asked";
inline constexpr std::string_view kCoverageRetainedLimit = "The retained pull request discovery limit was reached";

// One pull request of a page.
struct DiscoveredPR {
  std::string URL;  // canonical
  std::string State;
  std::string Mergeable;
  std::string HeadSHA;
  std::optional<bool> Draft;
  PRDiscovery Discovery;
  friend bool operator==(const DiscoveredPR&, const DiscoveredPR&) = default;
};

struct PRPage {
  std::vector<DiscoveredPR> PRs;
  bool HasNext = false;
  std::string EndCursor;
  int64_t TotalCount = 0;
  std::string Viewer;
};

// The head branch lives in the scanned repository itself.
bool FromOwnRepository(const PRDiscovery* d);

// Strict: a body of another shape, a node failing a test, more than 100
// nodes, or a next page without a cursor or nodes give kErrForgeShape; GraphQL
// errors give "forge query failed: <safe words of the first message>".
Result<PRPage> DecodePRPage(std::string_view repository, std::string_view body);

// Asks for the page after cursor (the front page when empty) through gh.
using AskPRPageFn = std::function<Result<PRPage>(const Context& ctx, const std::string& repository,
                                                 const std::string& cursor)>;
AskPRPageFn& AskPRPage();
Result<PRPage> AskPRPageThroughGH(const Context& ctx, const std::string& repository, const std::string& cursor);

// (cursor, continuation, due) of a repository's scan at now.
std::tuple<std::string, bool, bool> PageDue(const PRDiscoveryScan* s, Time now, Duration interval);

// The retry time after the n-th failure in a row: 20 s × 2^(n−1), at most
// 300 s, moved later to what the failure itself asks.
Time DiscoveryRetryAt(int64_t failures, const Error& err, Time at);

// Files an answered page: the scan's walk and coverage, the viewer as the
// owner's login, every pull request in page order (the own set computed once
// for the page), then the retention rules.
void ApplyDiscoveryPage(State& s, const std::string& repository, const PRPage& page, bool continuation,
                        Time request_at, Time now, const HandoffHeads* handed);
void DiscoveryPageFailed(State& s, const std::string& repository, const Error& err, Time at);
void DiscoveryRequestFailed(State& s, const std::string& repository, const Error& err, Time at);
void DiscoveryRequestSucceeded(State& s, const std::string& repository, Time at);

// An exclusive, non-blocking lock on <dir>/<name> (the folder made 0700, the
// file 0600, a regular file only). Held elsewhere: none, and no error.
class PollLock {
 public:
  PollLock() = default;
  explicit PollLock(int fd) : fd_(fd) {}
  PollLock(PollLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  PollLock& operator=(PollLock&&) = delete;
  PollLock(const PollLock&) = delete;
  ~PollLock() { Unlock(); }
  void Unlock();

 private:
  int fd_ = -1;
};
[[nodiscard]] Result<std::optional<PollLock>> TryPollLock(const std::string& dir, const std::string& name);

}  // namespace kesh::outputs
