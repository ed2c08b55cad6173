/*
 * Decides when a repository's open pull requests are asked for, fetches them page by page through
 * gh, and stores them in State. PageDue picks the newest page or the next continuation from the
 * repository's scan record, and AskPRPage fetches it, by default with DecodePRPage checking the
 * answer. ApplyDiscoveryPage then stores the rows and moves the cursor, or DiscoveryPageFailed
 * sets a retry time. Request failures have their own counters in the same record, and PageDue
 * waits for both retry times. TryPollLock offers a file lock that reports a busy holder without
 * waiting.
 */
#include "forge/pr_discovery.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/json_read.h"
#include "base/path.h"
#include "base/strings.h"
#include "forge/gh_pr.h"
#include "forge/gh_run.h"
#include "forge/pr_address.h"
#include "forge/pr_filing.h"
#include "forge/pr_retention.h"
#include "supervise/errors.h"

namespace kesh::outputs {

// DecodePRPage reads these fields by name and refuses more than 100 nodes, so a change to `first`
// or to a field must be matched there. Leaving $cursor out asks for the first page.
const std::string_view kPRPageQuery =
    "query($owner:String!,$name:String!,$cursor:String){viewer{login} repository(owner:$owner,name:$name)"
    "{nameWithOwner pullRequests(first:100,states:OPEN,orderBy:{field:CREATED_AT,direction:DESC},after:$cursor)"
    "{totalCount pageInfo{hasNextPage endCursor} nodes{number url title state mergeable headRefOid isDraft "
    "createdAt headRefName headRepository{nameWithOwner} repository{nameWithOwner} author{login}}}}}";

namespace {

constexpr size_t kMaxPageNodes = 100;
constexpr Duration kDefaultPassInterval = 20 * kSecond;
constexpr Duration kFirstRetry = 20 * kSecond;
constexpr Duration kMaxRetry = 300 * kSecond;
constexpr std::string_view kScans = "pr_discovery_scans";

Error ShapeError() { return Error(kErrForgeShape); }

// Lower-cased so that `Acme/Widgets` gives the same id that PRRepositoryID makes from an address;
// DecodePRPage compares the two forms as plain strings.
std::string RepoIDOf(std::string_view name_with_owner) {
  return "remote:" + std::string(GitHubHost) + "/" + ToLower(name_with_owner);
}

std::string StringAt(const json::Value& v, std::string_view key) {
  const std::optional<std::string_view> s = v.Get(key).String();
  return s ? std::string(*s) : std::string();
}

// Puts a fresh copy in the slot before handing it out, so a holder of the old record does not see
// the changes. Another ScanFor for the same repository replaces the copy, so do not keep the
// reference across one.
PRDiscoveryScan& ScanFor(State& s, const std::string& repository) {
  if (!s.PRDiscoveryScans) s.PRDiscoveryScans.emplace();
  Ref<PRDiscoveryScan>& slot = (*s.PRDiscoveryScans)[repository];
  auto copy = std::make_shared<PRDiscoveryScan>(slot ? *slot : PRDiscoveryScan{});
  if (copy->Repository.empty()) copy->Repository = repository;
  slot = copy;
  return *copy;  // the shelf holds the only reference until it is published
}

}  // namespace

// An unknown head repository has an empty id and counts as not the repository's own.
bool FromOwnRepository(const PRDiscovery* d) {
  return d != nullptr && !d->HeadRepositoryID.empty() && d->HeadRepositoryID == d->RepositoryID;
}

// All or nothing: one node of the wrong shape fails the page, so no part of it is stored and the
// cursor does not move past unread rows.
Result<PRPage> DecodePRPage(std::string_view repository, std::string_view body) {
  Result<json::Document> doc = json::Document::Parse(body);
  if (!doc || !doc->root().IsObject()) return Fail(ShapeError());
  const json::Value root = doc->root();
  // Looked at before data, since a GraphQL answer can hold errors and partial data together.
  if (const json::Value errors = root.Get("errors"); errors.IsArray() && errors.size() > 0) {
    const std::string message = StringAt(errors.At(0), "message");
    return Fail(Error("forge query failed: " + SafeForgeError(Error(message))));
  }
  const json::Value data = root.Get("data");
  const json::Value repo = data.IsObject() ? data.Get("repository") : json::Value();
  const json::Value prs = repo.IsObject() ? repo.Get("pullRequests") : json::Value();
  if (!prs.IsObject()) return Fail(ShapeError());
  // The answer must name the repository that was asked for, or its rows would be filed under the
  // wrong id.
  if (RepoIDOf(StringAt(repo, "nameWithOwner")) != repository) return Fail(ShapeError());
  const json::Value info = prs.Get("pageInfo");
  const json::Value has_next = info.IsObject() ? info.Get("hasNextPage") : json::Value();
  const std::optional<int64_t> total = prs.Get("totalCount").Int();
  const json::Value nodes = prs.Get("nodes");
  if (!has_next.IsBool() || !total || *total < 0 || !nodes.IsArray() || nodes.size() > kMaxPageNodes)
    return Fail(ShapeError());
  PRPage page;
  page.HasNext = *has_next.Bool();
  page.EndCursor = StringAt(info, "endCursor");
  page.TotalCount = *total;
  // A next page without a cursor could not be asked for, as PageDue continues just from a
  // non-empty one.
  if (page.HasNext && (page.EndCursor.empty() || nodes.size() == 0)) return Fail(ShapeError());
  if (const json::Value viewer = data.Get("viewer"); viewer.IsObject())
    page.Viewer = std::string(TrimSpace(StringAt(viewer, "login")));

  for (size_t i = 0; i < nodes.size(); ++i) {
    const json::Value n = nodes.At(i);
    if (!n.IsObject()) return Fail(ShapeError());
    const std::string url = CanonicalPRURL(StringAt(n, "url"));
    const json::Value node_repo = n.Get("repository");
    if (url.empty() || PRRepositoryID(url) != repository || !node_repo.IsObject() ||
        RepoIDOf(StringAt(node_repo, "nameWithOwner")) != repository)
      return Fail(ShapeError());
    const std::optional<int64_t> number = n.Get("number").Int();
    // The slash in the suffix keeps number 42 from matching an address that ends in /142.
    if (!number || *number <= 0 || !HasSuffix(url, "/" + std::to_string(*number))) return Fail(ShapeError());
    const Result<Time> created = ParseRFC3339(StringAt(n, "createdAt"));
    const std::string head = StringAt(n, "headRefName");
    if (!created || IsZero(*created) || head.empty()) return Fail(ShapeError());
    const std::string state = ToLower(StringAt(n, "state"));
    if (state != "open" && state != "merged" && state != "closed") return Fail(ShapeError());

    DiscoveredPR pr;
    pr.URL = url;
    pr.State = state;
    // Absent stays empty: storing then keeps the mergeable verdict it had.
    if (const std::string m = StringAt(n, "mergeable"); !m.empty()) pr.Mergeable = MergeableWord(m);
    pr.HeadSHA = std::string(TrimSpace(StringAt(n, "headRefOid")));
    if (const json::Value draft = n.Get("isDraft"); draft.IsBool()) pr.Draft = *draft.Bool();
    PRDiscovery& d = pr.Discovery;
    d.RepositoryID = std::string(repository);
    d.Head = head;
    d.Title = StringAt(n, "title");
    d.CreatedAt = *created;
    if (const json::Value hr = n.Get("headRepository"); hr.IsObject())
      d.HeadRepositoryID = RepoIDOf(StringAt(hr, "nameWithOwner"));
    if (const json::Value author = n.Get("author"); author.IsObject()) d.Author = StringAt(author, "login");
    d.Source = "repository_sweep";
    page.PRs.push_back(std::move(pr));
  }
  return page;
}

Result<PRPage> AskPRPageThroughGH(const Context& ctx, const std::string& repository, const std::string& cursor) {
  const GitHubRepo repo = GitHubRepository(repository);
  if (!repo.ok) return Fail(Code::kInvalidArgument, "repository has no supported GitHub origin");
  std::vector<std::string> args = {"api",
                                   "graphql",
                                   "--include",
                                   "--hostname",
                                   std::string(GitHubHost),
                                   "-f",
                                   "query=" + std::string(kPRPageQuery),
                                   "-f",
                                   "owner=" + repo.owner,
                                   "-f",
                                   "name=" + repo.repo};
  if (!cursor.empty()) {
    args.push_back("-f");
    args.push_back("cursor=" + cursor);
  }
  GHCallResult r = GHCall(ctx, args);
  if (!r.status) return Fail(std::move(r.status).error());
  Result<PRPage> page = DecodePRPage(repository, r.body);
  // Keeps the retry time with the decoding error, so the backoff can take it into account.
  if (!page && !IsZero(r.retry_at)) return Fail(MakeForgeRetry(std::move(page).error(), r.retry_at));
  return page;
}

AskPRPageFn& AskPRPage() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static AskPRPageFn* f = new AskPRPageFn(AskPRPageThroughGH);
  return *f;
}

// Returns the cursor to ask with, whether it is a continuation, and whether a page is due at all.
std::tuple<std::string, bool, bool> PageDue(const PRDiscoveryScan* s, Time now, Duration interval) {
  if (interval <= Duration::zero()) interval = kDefaultPassInterval;
  if (s == nullptr || now < s->RetryAt || now < s->RequestRetryAt) return {"", false, false};
  const bool front = IsZero(s->LastFrontAt) || now - s->LastFrontAt >= interval;
  // Front pages and continuations take turns when both are due. With a 20 s interval and a front
  // page at 0 s, continuations run at 5 s and 10 s because no front is due; at 20 s NextKind is
  // "front", so the newest page goes first.
  if (s->NeedContinuation && !s->Cursor.empty() && (!front || s->NextKind == "continuation"))
    return {s->Cursor, true, true};
  if (front) return {"", false, true};
  return {"", false, false};
}

Time DiscoveryRetryAt(int64_t failures, const Error& err, Time at) {
  const int64_t n = std::max<int64_t>(failures, 1);
  // The delay doubles from 20 s: 20, 40, 80, 160, then 320 cut to 300. Above 5 failures the shift
  // is skipped, so a large count cannot overflow it. A later time carried by the error wins.
  const Duration delay = n > 5 ? kMaxRetry : std::min(kMaxRetry, kFirstRetry * (int64_t{1} << (n - 1)));
  return std::max(at + delay, ForgeRetryAt(err, at));
}

void ApplyDiscoveryPage(State& s, const std::string& repository, const PRPage& page, bool continuation,
                        Time request_at, Time now, const HandoffHeads* handed) {
  PRDiscoveryScan& scan = ScanFor(s, repository);
  scan.LastAttemptAt = request_at;
  scan.LastSuccessAt = now;
  // Just the page failure state is cleared here; the Request fields wait for
  // DiscoveryRequestSucceeded.
  scan.LastError.clear();
  scan.FailureCount = 0;
  scan.RetryAt = Time{};
  scan.CursorReset = false;
  scan.TotalCount = page.TotalCount;
  // A front page taken while a continuation is pending leaves the cursor,
  // so the walk goes on where it stopped.
  if (continuation || !scan.NeedContinuation) {
    scan.Cursor = page.EndCursor;
    scan.NeedContinuation = page.HasNext;
  }
  if (continuation) {
    scan.NextKind = "front";
  } else {
    scan.LastFrontAt = request_at;
    scan.NextKind = "continuation";
  }
  if (scan.NeedContinuation) {
    scan.CoverageReason = std::string(kCoverageMoreToCheck);
  } else {
    // No page follows, so the walk is complete and the next one starts from the front.
    scan.FullScanAt = now;
    scan.Cursor.clear();
    scan.CoverageReason.clear();
  }
  // Comes after the branch above so that omitted rows replace either reason set there.
  if (scan.Omitted > 0) scan.CoverageReason = std::string(kCoverageRetainedLimit);
  s.Mark(kScans, repository);
  NoteOwnerLogin(s, page.Viewer);

  // Built once and shared by the page's rows, not rebuilt for each.
  OwnPRURLs own(s);
  ForgeRowDropper dropper(s);
  const FilingIndex filing = BuildFilingIndex(s);
  PRKeyLookup answers(s);
  for (const DiscoveredPR& pr : page.PRs)
    PutPRDiscovery(s, pr, request_at, now,
                   {.own = &own, .handed = handed, .dropper = &dropper, .filing = &filing, .answers = &answers});
  PrunePRDiscoveries(s, now, handed);
}

void DiscoveryPageFailed(State& s, const std::string& repository, const Error& err, Time at) {
  PRDiscoveryScan& scan = ScanFor(s, repository);
  // For kErrOpen no failure is counted and the retry time stays as it was.
  if (!Is(err, supervise::kErrOpen)) {
    scan.LastAttemptAt = at;
    ++scan.FailureCount;
    scan.LastError = SafeForgeError(err);
    scan.RetryAt = DiscoveryRetryAt(scan.FailureCount, err, at);
    scan.CoverageReason = std::string(kCoverageForgeFailed);
    // A failure that mentions the cursor drops it, so the walk restarts from the front.
    // CursorReset allows this once until a page succeeds.
    if (Contains(ToLower(ForgeReason(err)), "cursor") && !scan.CursorReset) {
      scan.Cursor.clear();
      scan.NeedContinuation = false;
      scan.CursorReset = true;
    }
  }
  s.Mark(kScans, repository);
}

void DiscoveryRequestFailed(State& s, const std::string& repository, const Error& err, Time at) {
  PRDiscoveryScan& scan = ScanFor(s, repository);
  if (!Is(err, supervise::kErrOpen)) {
    ++scan.RequestFailureCount;
    scan.RequestLastError = SafeForgeError(err);
    // Counted apart from page failures, so a page that succeeds does not shorten this wait.
    scan.RequestRetryAt = DiscoveryRetryAt(scan.RequestFailureCount, err, at);
    if (IsZero(scan.LastLiveAt)) scan.LastAttemptAt = at;
  }
  s.Mark(kScans, repository);
}

void DiscoveryRequestSucceeded(State& s, const std::string& repository, Time at) {
  // ScanFor would create a missing record, and a success has nothing to clear there.
  if (!s.PRDiscoveryScans || !s.PRDiscoveryScans->contains(repository)) return;
  PRDiscoveryScan& scan = ScanFor(s, repository);
  scan.RequestLastError.clear();
  scan.RequestFailureCount = 0;
  scan.RequestRetryAt = Time{};
  if (IsZero(scan.LastLiveAt)) scan.LastAttemptAt = at;
  s.Mark(kScans, repository);
}

void PollLock::Unlock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  // Makes a second Unlock do nothing, so it cannot close a descriptor number that has been reused
  // since.
  fd_ = -1;
}

Result<std::optional<PollLock>> TryPollLock(const std::string& dir, const std::string& name) {
  KESH_TRY(MkdirAll(dir, 0700));
  const std::string p = path::Join(dir, name);
  // O_NOFOLLOW makes a symbolic link at this name fail to open. O_CLOEXEC keeps the descriptor out
  // of programs started later, which would otherwise hold the lock after this process lets go.
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", p, errno));
  PollLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", p, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Code::kInvalidArgument, "open " + p + ": not a regular file");
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Another holder is a normal outcome and gives an empty optional; other failures are errors.
    // Callers must check both layers.
    if (errno == EWOULDBLOCK) return std::optional<PollLock>();
    return Fail(PathError("flock", p, errno));
  }
  return std::optional<PollLock>(std::move(lock));
}

}  // namespace kesh::outputs
