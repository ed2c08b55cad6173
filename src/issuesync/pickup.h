#pragma once
// Issue pickup, the issue pass's last step: per target whose mirror is on,
// an open issue of the copy that carries exactly one agent label for an
// agent declared in a repository mirrored here becomes a task linked to the
// issue, and every linked issue whose copy changed has its claim read
// back, ending this machine's claim when the issue was assigned away. Also
// the pieces other steps share: this machine's mirror identity, the notice
// to a session whose task changed on GitHub, the pickup lines of the
// health card, the mirrored tasks' facts for team sync and the rules that
// say which switches judge a repository's agent labels.
//
// pickupMemory is safe for concurrent use (its mutex guards every method);
// a pickup and its declaredMemo belong to one target within one pass.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "work/mirror/issue_facts.h"
#include "work/mirror/issue_mirror.h"

namespace kesh::issuesync {

class Host;
class MirrorSteps;

// How long a hold here stands before an assignment away from this machine
// ends it: the assignment may not have reached the copy yet.
inline constexpr Duration kLostClaimAfter = 120 * kSecond;
// Team sync's read of the mirrored tasks waits no longer.
inline constexpr Duration kTeamFactsWait = 2 * kSecond;

// What the last import of one target passed over, by reason.
struct pickupSkips {
  int64_t older = 0;
  int64_t unmirrored = 0;
  int64_t undeclared = 0;
  friend bool operator==(const pickupSkips&, const pickupSkips&) = default;
};

// The pickup lines the health card shows; in memory only.
class pickupMemory {
 public:
  // Replaces the target's counts.
  void set(const std::string& target, pickupSkips s);
  void setLogin(std::string line);
  // The summed counts of the targets given (those whose mirror is on) as
  // lines, then the login line while at least one target is given.
  std::vector<std::string> lines(const std::set<std::string>& targets);

 private:
  std::mutex mu;
  std::map<std::string, pickupSkips, std::less<>> skips;
  std::string loginLine;
};

// The agents declared in each repository's main checkout, read once per
// repository key.
struct declaredMemo {
  std::map<std::string, std::set<std::string>, std::less<>> m;
  std::map<std::string, bool, std::less<>> said;
  // Empty for a row without a main checkout or an unreadable declaration.
  const std::set<std::string>& of(const work::MirrorRepo& row);
  // The same, read through the steps' judge the first time.
  const std::set<std::string>& of(MirrorSteps& steps, const work::MirrorRepo& row);
  // Logs once per pass and judging key that it declares nothing.
  void sayEmpty(Host& host, std::string_view key, std::string_view judge);
};

// The agents the row's main checkout declares; empty without one.
std::set<std::string> declaredInCheckout(const work::MirrorRepo& row);

// The login of the owner's verified team sign-in, or empty; tests replace it.
std::function<std::string()>& keshSignInLogin();

// One target's pickup within one pass.
struct pickup {
  Host& e;
  work::IssueMirror& st;
  work::MirrorRepo target;
  std::map<std::string, work::MirrorRepo> members;  // by repository key
  int64_t budget = 0;
  Time now;
  std::string me;     // this machine's team id
  std::string login;  // this machine's recorded GitHub login; empty when unknown
  declaredMemo declared;

  // Whether a task was made and linked. Stores the counts of what it passed
  // over only when it ran to its end.
  bool importIssues(const Context& ctx);
  // Whether a claim ended here or a standing claim changed.
  bool readClaims(const Context& ctx);
};

// Every target that is on, in target order, sharing the budget; whether
// anything was written.
bool pickUp(Host& e, const Context& ctx, work::IssueMirror& st, const std::vector<work::MirrorRepo>& rows,
            int64_t budget, Time now);

// After a gate was found open: records this machine's GitHub login under
// its machine id and sets the login line.
void recordIdentity(Host& e, const Context& ctx, work::IssueMirror& st, Time now);

// Tells the session what changed on its task; an unknown session or a
// notice that did not go is said on standard error and forgotten.
void tellIssueChange(Host& e, std::string_view task, const std::string& session, std::string_view words, Time now);

// Per open linked task, what team sync weighs; nothing without a mirror
// store or when the read fails or takes longer than kTeamFactsWait.
std::optional<std::map<std::string, work::TeamMirrorFact>> teamMirrorFacts(Host& e);

// Whether the row mirrors into the target on GitHub, gate aside.
bool memberOf(std::string_view target, const work::MirrorRepo& row);
// The rows that mirror into the target, by repository key; a later row
// replaces an earlier one of the same key.
std::map<std::string, work::MirrorRepo> membersOf(const std::vector<work::MirrorRepo>& rows, std::string_view target);
// The task repository's switch, when it judges the agent labels of an issue
// of the issue repository: both switches mirror to GitHub without a file
// reason, and the task's mirrors into the issue repository's target. An
// empty own repository is the issue's.
std::pair<work::MirrorRepo, bool> judgedBy(const std::vector<work::MirrorRepo>& rows, std::string_view own,
                                           std::string_view issue);

}  // namespace kesh::issuesync
