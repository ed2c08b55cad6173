#pragma once
// One pull request's state and context as GitHub tells it: gh's
// "pr view --json" turned into a PRState (open, merged or closed, reviewers,
// mergeability, checks, mission, body sections), the words for its parts,
// and which tracked pull requests are due to be asked again on a pass.
// AskPR and AskBranchPRContext are the replaceable variables through which
// the poll and the background creates ask.
//
// Free of shared state beyond the resolver's and the breakers'; safe from
// any thread. The variables are set once, before use (tests replace them).

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"
#include "outputs/state/records.h"
#include "outputs/state/shelves.h"

namespace kesh::outputs {

// The forge answered in a form this system cannot read.
inline constexpr Sentinel kErrForgeShape{"the forge answered in a shape Kesh does not understand",
                                         Code::kCorruption};

// Where the phrases for a pull request's body sections come from. A missing
// function, or one giving no list, means the default list.
struct Headings {
  std::function<std::optional<std::vector<std::string>>(const std::string& url)> For;
  bool Unread = false;
};

// One entry of a pull request's check roll-up.
struct CheckEntry {
  std::string TypeName;
  std::string Status;
  std::string Conclusion;
  std::string State;
};
KESH_JSON_RECORD(CheckEntry, KESH_F(TypeName, "__typename"), KESH_F(Status, "status"),
                 KESH_F(Conclusion, "conclusion"), KESH_F(State, "state"));

struct GHLogin {
  std::string Login;
};
KESH_JSON_RECORD(GHLogin, KESH_F(Login, "login"));

struct GHHeadRepository {
  std::string Name;
  std::string NameWithOwner;
};
KESH_JSON_RECORD(GHHeadRepository, KESH_F(Name, "name"), KESH_F(NameWithOwner, "nameWithOwner"));

// The forge's pull request for a branch.
struct BranchPR {
  std::string URL;
  std::string State;
  std::string CreatedAt;
  std::string HeadRefName;
  std::string Mergeable;
  std::string HeadRefOid;
  friend bool operator==(const BranchPR&, const BranchPR&) = default;
};
KESH_JSON_RECORD(BranchPR, KESH_F(URL, "url"), KESH_F(State, "state"), KESH_F(CreatedAt, "createdAt"),
                 KESH_F(HeadRefName, "headRefName"), KESH_F(Mergeable, "mergeable"),
                 KESH_F(HeadRefOid, "headRefOid"));

// Runs gh "pr view <ref> [--repo <repo>] --json <fields>" in dir under a 4 s
// deadline and hands the output to decode. A deadline or cancel gives the
// context's error whatever gh did; output that does not decode gives
// kErrForgeShape.
using GHJSONDecoder = std::function<Status(std::string_view json)>;
Status GHPRViewContext(const Context& parent, const std::string& dir, const std::string& ref,
                       const std::string& repo, const std::string& fields, const GHJSONDecoder& decode);

// Asks about one pull request; on failure the answer is "unknown" with a
// sentence for the owner, together with the error.
std::pair<PRState, Status> AskForgeContext(const Context& ctx, const std::string& url,
                                           const std::vector<std::string>& headings, bool checks);

using AskPRFn = std::function<std::pair<PRState, Status>(const Context& ctx, const std::string& url,
                                                         const Headings& headings, bool checks)>;
// Default: AskForgeContext with the headings For gives, else the default list.
AskPRFn& AskPR();

using AskBranchPRContextFn = std::function<Status(const Context& ctx, const std::string& dir, const std::string& head,
                                                  const std::string& repo, BranchPR& dst)>;
// Default: gh's view of the branch's pull request; "no pull requests found"
// leaves dst empty and is no error.
AskBranchPRContextFn& AskBranchPRContext();

// Both variables back to their defaults. Tests only.
void ResetAskPRForTests();

// Words.
std::string MergeableWord(std::string_view github);
std::string CheckWord(const CheckEntry& e);
std::string CheckRollup(const std::vector<CheckEntry>& entries);
std::string HeadRepositoryID(const std::optional<GHHeadRepository>& repo, const std::optional<GHLogin>& owner);
Time ForgeTime(std::string_view v);
std::string MissionTrailer(std::string_view body);

// Choosing what to ask.
bool StillFresh(const PRState* k, Time now);
bool SectionsDue(const PRState* k, Time now, std::string_view key);
struct PRCandidateLists {
  std::vector<std::string> unknown;
  std::vector<std::string> refresh;
  std::vector<std::string> waiting;
};
using PRAnswers = std::map<std::string, Ref<PRState>, std::less<>>;
PRCandidateLists PRCandidates(const PRAnswers& known, const std::vector<std::string>& urls, Time now,
                              const Headings& headings, const std::set<std::string, std::less<>>& declared);

}  // namespace kesh::outputs
