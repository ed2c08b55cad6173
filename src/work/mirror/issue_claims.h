#pragma once
// Who works on a mirrored task is decided on GitHub: a machine that claims
// it posts a claim comment, assigns its login and labels the issue, and of
// racing claims the lowest comment id stands. This is the store's side of
// that agreement: the rule that picks the standing claim, who holds a task
// by the claim and the assignees last read, the views that hide tasks held
// elsewhere (or no longer visible here) from this machine's offers, the
// sentences that name the holder, and the queued writes that release a
// claim or swap its labels when the local claim ends or waits.
//
// The pure functions are safe for concurrent use; the *Tx functions run on
// the caller's open transaction or connection.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "forge/issue_calls.h"
#include "wire/topics_work.h"
#include "work/mirror/issue_body.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

// How old an issue copy may be before a view calls it stale.
inline constexpr Duration kMirrorStaleAfter = 15 * kMinute;

// The caller's side of a claim race.
struct ClaimContest {
  int64_t Ours = 0;  // the caller's own claim comment; 0 for none
  Duration Window{};
  std::string Machine;  // the caller's machine id
};

struct StandingResult {
  IssueClaim Claim;  // CommentID 0: no claim stands
  bool Found = false;  // false only when the caller's own comment is not listed
  friend bool operator==(const StandingResult&, const StandingResult&) = default;
};

// The claim that stands on an issue: of the claims written by the login
// they name and not released, the lowest comment id among those racing the
// caller's (within the window of it, either side, the window itself
// included) and those whose login is still assigned. The caller's own older
// claims never count against its newest.
StandingResult StandingClaim(const std::vector<outputs::IssueComment>& comments,
                             const std::vector<std::string>& assignees, const ClaimContest& contest);

// Who holds the task on GitHub by the stored claim and the assignees, seen
// from this machine (me, myLogin); nothing when nobody else does.
std::optional<wire::TakenBy> takenFrom(const IssueClaim& stored, const std::vector<std::string>& assignees,
                                       std::string_view me, std::string_view myLogin);

// "your other machine", or the holders' logins.
std::string Who(const wire::TakenBy& t);
// The one sentence naming who holds task.
std::string Sentence(const wire::TakenBy& t, std::string_view task);
// " — Kesh's copy of its GitHub issue is %d minutes old; the claim checks
// GitHub." with the whole minutes since asOf.
std::string staleSuffix(Time asOf, Time now);
// The reason of an offer list with nothing but hidden tasks.
std::string takenOnlyReason(std::string_view agent, size_t count);
// Why a ready task from an issue this machine no longer mirrors is not offered.
std::string unmirroredSentence(std::string_view task);

// This machine's recorded GitHub identity; both empty when none.
struct mirrorMe {
  std::string machine;
  std::string login;
};

// What the mirror knows of one ready linked task.
struct mirrorView {
  std::optional<wire::TakenBy> taken;
  bool unmirrored = false;
  std::optional<Time> asOf;
  bool stale = false;
  // The sentence and true when the view keeps the task from being offered.
  std::pair<std::string, bool> hidden(std::string_view task) const;
  // When the view turns stale; nothing without a read time or once stale.
  std::optional<Time> staleAt() const;
};

struct mirrorViews {
  std::map<std::string, mirrorView> byTask;
  mirrorMe me;
};

// This machine's identity; a missing table reads as none. Error: "work:
// reading this machine's GitHub identity: %w".
[[nodiscard]] Result<mirrorMe> mirrorMeTx(store::Db& q);

// The views of every ready linked task, or only of task when it is given
// (and ready), at now. A missing table gives none. Errors: the identity
// read's; "work: reading the mirrored tasks: %w".
[[nodiscard]] Result<mirrorViews> mirrorViewsOf(store::Db& q, Time now, std::string_view task = {});

// A task's link as the claim writes need it.
struct claimOf {
  std::string key;  // the link's repository key
  int64_t number = 0;
  bool linked = false;
  IssueClaim stored;
};
// Nothing linked for no link or no table. Error: "work: reading %s's claim: %w".
[[nodiscard]] Result<claimOf> claimOfTx(store::Db& q, std::string_view task);

// The release of this machine's claim on the task's issue, keyed
// "unassign|<task>|<fact>"; nothing without a link or for a claim another
// machine made.
[[nodiscard]] Status queueClaimRelease(store::Db& tx, Time now, std::string_view task, std::string_view fact);

// queueClaimRelease keyed by the task's newest event, so each ending of a
// claim queues its own release once; stamped with that event's time.
[[nodiscard]] Status queueReleaseAfterEvent(store::Db& tx, std::string_view task);

// A change of the linked task's state labels, keyed
// "labels|<task>|<number>|state|e<newest event>"; nothing without a link.
[[nodiscard]] Status queueLabelsSwap(store::Db& tx, std::string_view task, const std::vector<std::string>& add,
                                     const std::vector<std::string>& remove);

// One task whose claims should be read again.
struct ClaimRead {
  std::string Task;
  int64_t Number = 0;
  std::string State;
  std::vector<std::string> Assignees;
  Time UpdatedAt;
  Time SeenAt;
  std::string Holder;  // the newest open attempt's session; empty for none
  Time HolderSince;
  IssueClaim Stored;
  friend bool operator==(const ClaimRead&, const ClaimRead&) = default;
};

// What the outbox sender re-checks before it undoes a claim.
struct ReleaseState {
  IssueClaim Stored;
  bool Held = false;  // the task has an open attempt
  friend bool operator==(const ReleaseState&, const ReleaseState&) = default;
};

// Whether the marker key is one MarkerKey makes: 64 lower-case hex digits.
bool wellFormedMarkerKey(std::string_view key);

}  // namespace kesh::work
