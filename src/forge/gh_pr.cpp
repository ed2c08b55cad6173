/*
 * Asks gh about one pull request, turns its JSON into the state's own words, and picks which known
 * pull requests need asking again. Both kinds of question go through GHPRViewContext, which owns
 * the deadline, the arguments and the order in which failures are judged. AskForgeContext then
 * fills a PRState with the word helpers, and stamps its sections with a version and a headings
 * key. SectionsDue later compares that stamp, so PRCandidates can have a merged pull request read
 * again when the headings change.
 */
#include "forge/gh_pr.h"

#include "base/strings.h"
#include "forge/gh_resolve.h"
#include "forge/gh_run.h"
#include "forge/pr_address.h"
#include "forge/pr_sections.h"
#include "supervise/errors.h"

namespace kesh::outputs {

namespace {

constexpr Duration kPRViewDeadline = 4 * kSecond;
constexpr Duration kFreshFor = 60 * kSecond;
constexpr Duration kSectionsWindow = 21 * 24 * kHour;

// A requested reviewer may carry a login, a slug or just a name; fields absent from the JSON stay
// empty, and AskForgeContext takes the first that is filled.
struct GHReviewRequest {
  std::string Login;
  std::string Slug;
  std::string Name;
};
KESH_JSON_RECORD(GHReviewRequest, KESH_F(Login, "login"), KESH_F(Slug, "slug"), KESH_F(Name, "name"));

struct GHOid {
  std::string Oid;
};
KESH_JSON_RECORD(GHOid, KESH_F(Oid, "oid"));

// The raw answer before any trimming or translation. StatusCheckRollup is optional because a
// missing roll-up leaves Checks empty, while an empty list becomes "none".
struct GHPRView {
  std::string State;
  std::string Body;
  std::vector<GHReviewRequest> ReviewRequests;
  std::optional<GHOid> MergeCommit;
  std::string MergedAt;
  std::string ClosedAt;
  std::string Title;
  std::string Mergeable;
  std::string HeadRefOid;
  std::optional<bool> IsDraft;
  std::optional<std::vector<CheckEntry>> StatusCheckRollup;
  std::string HeadRefName;
  std::optional<GHHeadRepository> HeadRepository;
  std::optional<GHLogin> HeadRepositoryOwner;
  std::string CreatedAt;
  std::optional<GHLogin> Author;
};
KESH_JSON_RECORD(GHPRView, KESH_F(State, "state"), KESH_F(Body, "body"), KESH_F(ReviewRequests, "reviewRequests"),
                 KESH_F(MergeCommit, "mergeCommit"), KESH_F(MergedAt, "mergedAt"), KESH_F(ClosedAt, "closedAt"),
                 KESH_F(Title, "title"), KESH_F(Mergeable, "mergeable"), KESH_F(HeadRefOid, "headRefOid"),
                 KESH_F(IsDraft, "isDraft"), KESH_F(StatusCheckRollup, "statusCheckRollup"),
                 KESH_F(HeadRefName, "headRefName"), KESH_F(HeadRepository, "headRepository"),
                 KESH_F(HeadRepositoryOwner, "headRepositoryOwner"), KESH_F(CreatedAt, "createdAt"),
                 KESH_F(Author, "author"));

// These names must match the JSON names of GHPRView, or a field stays empty without an error. The
// check roll-up is left out because AskForgeContext adds it on request.
constexpr std::string_view kViewFields =
    "state,reviewRequests,body,mergeCommit,mergedAt,closedAt,title,mergeable,headRefOid,isDraft,headRefName,"
    "headRepository,headRepositoryOwner,createdAt,author";

std::string Upper(std::string_view s) { return ToUpper(TrimSpace(s)); }

// The result may refer into holder, so the caller must keep holder alive for as long as it uses
// the list.
const std::vector<std::string>& HeadingsFor(const Headings& h, const std::string& url,
                                            std::optional<std::vector<std::string>>& holder) {
  if (h.For) holder = h.For(url);
  return holder ? *holder : DefaultPRSectionHeadings();
}

std::pair<PRState, Status> DefaultAskPR(const Context& ctx, const std::string& url, const Headings& headings,
                                        bool checks) {
  std::optional<std::vector<std::string>> holder;
  return AskForgeContext(ctx, url, HeadingsFor(headings, url, holder), checks);
}

Status DefaultAskBranchPRContext(const Context& ctx, const std::string& dir, const std::string& head,
                                 const std::string& repo, BranchPR& dst) {
  // Decoding goes into a local so that dst is written once, after the outcome is known.
  BranchPR got;
  Status s = GHPRViewContext(ctx, dir, head, repo, "url,state,createdAt,headRefName,mergeable,headRefOid",
                             [&got](std::string_view j) { return json::DecodeInto(j, got); });
  if (!s) {
    const auto* x = As<supervise::ExitError>(s.error());
    // gh exits with a failure when a branch has no pull request, so its message is the one sign
    // that tells this from real trouble.
    if (x && Contains(ToLower(x->stderr_text), "no pull requests found")) {
      dst = BranchPR{};
      return Ok();
    }
  }
  // Other failures also overwrite dst, so the status must be checked before dst is read.
  dst = std::move(got);
  return s;
}

}  // namespace

Status GHPRViewContext(const Context& parent, const std::string& dir, const std::string& ref,
                       const std::string& repo, const std::string& fields, const GHJSONDecoder& decode) {
  auto [ctx, cancel] = WithTimeout(parent, kPRViewDeadline);
  // Cancels the timeout context on each way out, including the early return when gh cannot be
  // found.
  struct Canceller {
    CancelFunc& f;
    ~Canceller() { f(); }
  } canceller{cancel};
  // Finding gh runs under the same context, so a slow search uses up part of the 4 seconds.
  KESH_ASSIGN_OR_RETURN(const std::string path, ResolveGH(ctx));
  std::vector<std::string> args = {"pr", "view", ref};
  if (!repo.empty()) {
    args.push_back("--repo");
    args.push_back(repo);
  }
  args.push_back("--json");
  args.push_back(fields);
  GHRunResult r = RunGH(ctx, path, dir, args, {"GH_PROMPT_DISABLED=1", "NO_COLOR=1"}, kGHViewMaxOutput);
  // Checked before gh's own status: a run cut short by the deadline would otherwise look like an
  // ordinary gh failure.
  if (ctx.IsDone()) return Fail(ctx.Err().error());
  if (!r.status) return r.status;
  // The decoder's own error is replaced by the sentinel, which AskForgeContext recognizes with Is.
  if (!decode(r.out)) return Fail(Error(kErrForgeShape));
  return Ok();
}

std::pair<PRState, Status> AskForgeContext(const Context& ctx, const std::string& url,
                                           const std::vector<std::string>& headings, bool checks) {
  PRState k;
  k.URL = url;
  // Set before asking, so that a failure or an unsupported state claims nothing about the pull
  // request.
  k.State = "unknown";
  std::string fields(kViewFields);
  if (checks) fields += ",statusCheckRollup";
  GHPRView v;
  Status s = GHPRViewContext(ctx, "", url, "", fields, [&v](std::string_view j) { return json::DecodeInto(j, v); });
  if (!s) {
    if (Is(s.error(), kErrForgeShape)) k.Detail = s.error().text();
    else
      k.Detail = "the forge could not be asked whether this is still open (" + ForgeReason(s.error()) +
                 "), so Kesh does not claim either way";
    return {std::move(k), std::move(s)};
  }
  for (const GHReviewRequest& r : v.ReviewRequests) {
    // The "@" marks a reviewer known by slug: {"slug":"core","name":"Core team"} becomes "@core".
    // An entry with nothing filled is dropped.
    if (!r.Login.empty()) k.Reviewers.push_back(r.Login);
    else if (!r.Slug.empty()) k.Reviewers.push_back("@" + r.Slug);
    else if (!r.Name.empty()) k.Reviewers.push_back(r.Name);
  }
  k.ReviewersKnown = true;
  k.Mission = MissionTrailer(v.Body);
  k.Title = std::string(TrimSpace(v.Title));
  k.Sections = ParsePRSections(v.Body, headings);
  // The version and key record how the sections were read; without them SectionsDue could not tell
  // that they are outdated.
  k.SectionsVersion = kPRSectionsVersion;
  k.SectionsKey = HeadingsKey(headings);
  const std::string state = Upper(v.State);
  if (state == "OPEN") {
    k.State = "open";
    k.Detail = "the forge reports this pull request is open";
  } else if (state == "CLOSED") {
    k.State = "closed";
    k.Detail = "the forge reports this pull request is closed — it is not work pending";
    k.ChangedAt = ForgeTime(v.ClosedAt);
  } else if (state == "MERGED") {
    k.State = "merged";
    k.Detail = "the forge reports this pull request is merged — it is not work pending";
    if (v.MergeCommit) k.MergeCommit = std::string(TrimSpace(v.MergeCommit->Oid));
    k.ChangedAt = ForgeTime(v.MergedAt);
  } else {
    // State stays "unknown", but the title, reviewers, mission and sections read above are still
    // returned with the error.
    k.Detail = "the forge reported an unsupported pull request state";
    return {std::move(k), Fail(Error(kErrForgeShape))};
  }
  k.Mergeable = MergeableWord(v.Mergeable);
  k.HeadSHA = std::string(TrimSpace(v.HeadRefOid));
  k.Draft = v.IsDraft;
  if (v.StatusCheckRollup) k.Checks = CheckRollup(*v.StatusCheckRollup);
  k.Head = std::string(TrimSpace(v.HeadRefName));
  k.HeadRepositoryID = HeadRepositoryID(v.HeadRepository, v.HeadRepositoryOwner);
  k.CreatedAt = ForgeTime(v.CreatedAt);
  if (v.Author) k.Author = std::string(TrimSpace(v.Author->Login));
  return {std::move(k), Ok()};
}

AskPRFn& AskPR() {
  // Allocated once and never freed, so the function stays usable while other statics are being
  // destroyed. The first call is thread-safe; replacing the function later is not synchronized.
  static AskPRFn* f = new AskPRFn(DefaultAskPR);
  return *f;
}

AskBranchPRContextFn& AskBranchPRContext() {
  static AskBranchPRContextFn* f = new AskBranchPRContextFn(DefaultAskBranchPRContext);
  return *f;
}

void ResetAskPRForTests() {
  AskPR() = DefaultAskPR;
  AskBranchPRContext() = DefaultAskBranchPRContext;
}

std::string MergeableWord(std::string_view github) {
  const std::string w = Upper(github);
  if (w == "MERGEABLE") return "mergeable";
  if (w == "CONFLICTING") return "conflicting";
  return "unknown";
}

// Sorts one check into passing, failing or pending. An entry counts as a status context by its
// type, or when state is the only one of the three result fields filled. An unfamiliar conclusion
// stays pending instead of being taken as a pass.
std::string CheckWord(const CheckEntry& e) {
  const std::string type = Upper(e.TypeName), status = Upper(e.Status), conclusion = Upper(e.Conclusion),
                    state = Upper(e.State);
  if (type == "STATUSCONTEXT" || (!state.empty() && status.empty() && conclusion.empty())) {
    if (state == "ERROR" || state == "FAILURE") return "failing";
    if (state == "SUCCESS") return "passing";
    return "pending";
  }
  if (status != "COMPLETED") return "pending";
  for (std::string_view w : {"SUCCESS", "NEUTRAL", "SKIPPED"})
    if (conclusion == w) return "passing";
  for (std::string_view w : {"FAILURE", "CANCELLED", "TIMED_OUT", "ACTION_REQUIRED", "STARTUP_FAILURE"})
    if (conclusion == w) return "failing";
  return "pending";
}

// One failing entry decides the whole at once; otherwise one pending entry outweighs any number of
// passing ones.
std::string CheckRollup(const std::vector<CheckEntry>& entries) {
  if (entries.empty()) return "none";
  bool pending = false;
  for (const CheckEntry& e : entries) {
    const std::string w = CheckWord(e);
    if (w == "failing") return "failing";
    pending = pending || w == "pending";
  }
  return pending ? "pending" : "passing";
}

// Builds a lower-case id from "owner/name": "Octo/App" gives "remote:github.com/octo/app". Without
// exactly one slash and text on both sides, as in "a/b/c" or "/b", the id is empty.
std::string HeadRepositoryID(const std::optional<GHHeadRepository>& repo, const std::optional<GHLogin>& owner) {
  if (!repo) return {};
  std::string full(TrimSpace(repo->NameWithOwner));
  // When the full name is blank it is joined from owner and name, and both are needed.
  if (full.empty()) {
    const std::string_view login = owner ? TrimSpace(owner->Login) : std::string_view();
    const std::string_view name = TrimSpace(repo->Name);
    if (!login.empty() && !name.empty()) full = std::string(login) + "/" + std::string(name);
  }
  full = ToLower(full);
  const CutResult c = Cut(full, "/");
  if (!c.found || c.before.empty() || c.after.empty() || Contains(c.after, "/")) return {};
  return "remote:" + std::string(GitHubHost) + "/" + std::string(c.before) + "/" + std::string(c.after);
}

// Text that is not a valid time gives the zero time, which SectionsDue treats as unknown.
Time ForgeTime(std::string_view v) {
  Result<Time> t = ParseRFC3339(TrimSpace(v));
  return t ? *t : Time{};
}

std::string MissionTrailer(std::string_view body) {
  for (const std::string& line : Split(body, "\n")) {
    const std::string_view t = TrimSpace(line);
    // The first matching line wins, even if its value is empty. The match is case-sensitive, and
    // 13 is the length of "Kesh-Mission:".
    if (HasPrefix(t, "Kesh-Mission:")) return std::string(TrimSpace(t.substr(13)));
  }
  return {};
}

// Merged and closed answers do not age. An open one needs both its answer and its checks to be
// under 60 seconds old, so 59 seconds is fresh and 60 is not; checks never stamped count as stale.
bool StillFresh(const PRState* k, Time now) {
  if (k == nullptr || k->State == "unknown") return false;
  if (k->State == "merged" || k->State == "closed") return true;
  return now - k->At < kFreshFor && !IsZero(k->ChecksAt) && now - k->ChecksAt < kFreshFor;
}

bool SectionsDue(const PRState* k, Time now, std::string_view key) {
  if (k == nullptr || k->State != "merged" || key.empty()) return false;
  // Sections read at version 3 under the same key are current. An older version or another key
  // makes them due.
  if (k->SectionsVersion > 2 && k->SectionsKey == key) return false;
  // The window includes its last instant, 21 days after the merge; a merge without a known time is
  // never due.
  return !IsZero(k->ChangedAt) && now - k->ChangedAt <= kSectionsWindow;
}

// Puts an address in at most one list per appearance in urls. Fresh answers with nothing due
// appear in none, and a repeated address is listed again.
PRCandidateLists PRCandidates(const PRAnswers& known, const std::vector<std::string>& urls, Time now,
                              const Headings& headings, const std::set<std::string, std::less<>>& declared) {
  PRCandidateLists out;
  std::vector<std::string> sections;
  for (const std::string& url : urls) {
    auto it = known.find(url);
    if (it == known.end() || it->second == nullptr) {
      out.unknown.push_back(url);
      continue;
    }
    const PRState* k = it->second.get();
    if (!StillFresh(k, now)) {
      out.refresh.push_back(url);
      continue;
    }
    // A declared pull request that is still open is set apart even though its answer is fresh.
    if (declared.contains(url) && k->State != "merged" && k->State != "closed") {
      out.waiting.push_back(url);
      continue;
    }
    // Without readable headings the key cannot be trusted to show a change, so sections are not
    // compared.
    if (headings.Unread) continue;
    std::optional<std::vector<std::string>> holder;
    if (SectionsDue(k, now, HeadingsKey(HeadingsFor(headings, url, holder)))) sections.push_back(url);
  }
  // Section re-reads go last, so stale states come first for a caller that works from the front.
  out.refresh.insert(out.refresh.end(), sections.begin(), sections.end());
  return out;
}

}  // namespace kesh::outputs
