/*
 * Turns labelled issues of the stored copy into linked tasks and reads claims back from issue
 * comments. `pickUp` builds one `pickup` per switched-on target, runs the import and then the
 * claim read, and carries what is left of the call budget to the next target. The import leaves
 * that budget untouched; listing comments is what spends it. A failure on one issue or claim is
 * logged or passed over and the loop goes on, so a later pass can try again. `recordIdentity`
 * stores the login that later passes compare with an issue's assignees.
 */
#include "issuesync/pickup.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/log.h"
#include "base/strings.h"
#include "forge/gh_run.h"
#include "forge/issue_calls.h"
#include "hooks/declarations.h"
#include "identity/identity.h"
#include "issuesync/host.h"
#include "issuesync/issue_link.h"
#include "mirror/level.h"
#include "mirror/pickup_lines.h"
#include "platform/team_machine.h"
#include "platform/words.h"
#include "supervise/errors.h"
#include "work/mirror/issue_body.h"
#include "work/mirror/issue_claims.h"
#include "work/core/issue_id.h"
#include "work/mirror/issue_labels.h"
#include "work/core/repository.h"

namespace kesh::issuesync {

namespace {

// Only the start of the marker, so a damaged or unknown marker is still noticed and the issue is
// not mistaken for one written by hand.
constexpr std::string_view kPickupMarkerWord = "<!-- kesh:task";
constexpr std::string_view kPickupAgentPrefix = "agent:";
constexpr int kPickupLevel = 3;  // "pickup"

// Compares without regard to case, because GitHub logins are case-insensitive.
bool PickupLoginAssigned(const std::vector<std::string>& assignees, std::string_view login) {
  for (const std::string& a : assignees) {
    if (EqualFold(a, login)) return true;
  }
  return false;
}

// The daemon's log, so each line carries its time.
void PickupStderr(const std::string& line) { kesh::Log(line); }

}  // namespace

void pickupMemory::set(const std::string& target, pickupSkips s) {
  std::lock_guard lock(mu);
  // Replacing instead of adding keeps an issue that is passed over on every pass from being
  // counted again each time.
  skips[target] = s;
}

void pickupMemory::setLogin(std::string line) {
  std::lock_guard lock(mu);
  loginLine = std::move(line);
}

// Sums over targets before making lines: two targets with 2 and 1 older issues give a single line
// for 3, and a reason with a sum of 0 gives none. Targets without a finished import add nothing.
std::vector<std::string> pickupMemory::lines(const std::set<std::string>& targets) {
  std::lock_guard lock(mu);
  pickupSkips sum;
  for (const std::string& t : targets) {
    auto it = skips.find(t);
    if (it == skips.end()) continue;
    sum.older += it->second.older;
    sum.unmirrored += it->second.unmirrored;
    sum.undeclared += it->second.undeclared;
  }
  std::vector<std::string> out;
  if (sum.older > 0) out.push_back(mirror::PickupOlderLine(sum.older));
  if (sum.unmirrored > 0) out.push_back(mirror::PickupUnmirroredLine(sum.unmirrored));
  if (sum.undeclared > 0) out.push_back(mirror::PickupUndeclaredLine(sum.undeclared));
  if (!loginLine.empty() && !targets.empty()) out.push_back(loginLine);
  return out;
}

std::set<std::string> declaredInCheckout(const work::MirrorRepo& row) {
  if (row.MainCheckout.empty()) return {};
  return hooks::DeclaredAndIgnored(row.MainCheckout).declared;
}

// An empty result is remembered as well, so a checkout that declares nothing is read once too. The
// returned reference stays valid while other repositories are added, since map entries do not
// move.
const std::set<std::string>& declaredMemo::of(const work::MirrorRepo& row) {
  const std::string key = work::RepositoryKey(row.Key);
  auto it = m.find(key);
  if (it != m.end()) return it->second;
  return m.emplace(key, declaredInCheckout(row)).first->second;
}

// Returns a reference to the one stored function, so assigning through it changes what later
// callers run.
std::function<std::string()>& keshSignInLogin() {
  static std::function<std::string()> fn = [] {
    std::optional<identity::Identity> v = identity::Verified();
    return v ? v->Login : std::string();
  };
  return fn;
}

// Walks the copied issues through a chain of filters, from label count to a queued create, and
// makes a task only for what passes them all. Some filters count what they drop for the health
// card; issues without exactly one agent label, or already linked, are dropped uncounted.
bool pickup::importIssues(const Context& ctx) {
  const std::string key = work::RepositoryKey(target.Key);
  auto issues = st.CachedIssues(ctx, key, true);
  if (!issues) {
    e.Log(fmt::format("issues: {}: reading the copy for pickup: {}", key, issues.error().text()));
    return false;
  }
  pickupSkips counts;
  bool wrote = false;
  for (const outputs::CachedIssue& issue : *issues) {
    // Leaving here skips storing the counts, so a cut-off walk does not replace the last complete
    // ones with figures that are too low.
    if (ctx.IsDone()) return wrote;
    const std::vector<std::string> labels = work::AgentLabelsOf(issue.Labels);
    // Two agent labels name two agents and nothing here could choose between them.
    if (labels.size() != 1) continue;
    // Drops the six characters of the prefix: "agent:builder" becomes "builder", the form the
    // declarations are compared with.
    const std::string agent = labels[0].substr(kPickupAgentPrefix.size());

    auto linked = st.TaskOfIssue(ctx, key, issue.Number);
    // A failed lookup is treated like an existing link, because going on without knowing could
    // give one issue two tasks.
    if (!linked || !linked->empty()) continue;

    // An issue without a marker belongs to the target itself; a marker may name another repository
    // that mirrors into the same target.
    std::string repository = key;
    std::optional<work::issueMarker> marker;
    if (Contains(issue.Body, kPickupMarkerWord)) {
      marker = work::parseIssueMarker(issue.Body);
      if (!marker) {
        ++counts.older;
        continue;
      }
      const auto [level, ok] = mirror::ParseLevel(marker->cap);
      // A marker that parses must also carry a known level of at least 3 and name a repository, or
      // the issue counts as older.
      if (!ok || level < kPickupLevel || marker->repo.empty()) {
        ++counts.older;
        continue;
      }
      repository = work::RepositoryKey(marker->repo);
    }

    // The marker is text from the issue, so the repository it names counts only if a row here
    // mirrors it into this target.
    auto member = members.find(repository);
    if (member == members.end()) {
      ++counts.unmirrored;
      continue;
    }
    // Comes after the membership check because it needs that row's main checkout; for a marked
    // issue this is the marker's repository, not the target.
    if (!declared.of(member->second).contains(agent)) {
      ++counts.undeclared;
      continue;
    }
    if (marker) {
      // This machine filed it and links it itself once its create is sent.
      auto queued = st.QueuedCreateFor(ctx, marker->key);
      // A failed look skips the issue as a queued create does, and a later pass asks again.
      if (!queued || *queued) continue;
    }

    // The import key is built from the target and the issue number alone, so an issue whose
    // linking failed comes back with the same key on the next pass.
    auto task = st.CreateFromIssue(ctx, member->second.Key, issue, agent, work::ImportKey(key, issue.Number));
    if (!task) {
      e.Log(fmt::format("issues: {}: making a task of #{}: {}", key, issue.Number, task.error().text()));
      continue;
    }
    work::IssueLink link = linkToIssue(key, issue, now);
    link.AgentLabels = labels;
    link.AgentLabelsSeen = true;
    // The footer is the issue's own words, which anyone who can edit it
    // may write: kept as said, never as proof of who filed it.
    if (std::optional<work::IssueFooter> f = work::ParseIssueFooter(issue.Body)) {
      link.FilerAgent = f->Agent;
      link.FilerMac = f->Mac;
    }
    if (Status s = st.LinkIssue(ctx, task->ID, link); !s) {
      e.Log(fmt::format("issues: {}: linking {} to #{}: {}", key, task->ID, issue.Number, s.error().text()));
      continue;
    }
    e.Log(fmt::format("issues: {}: #{} is {} now, for {}", key, issue.Number, task->ID, agent));
    wrote = true;
  }
  e.Mem().pickupMem.set(key, counts);
  return wrote;
}

// Handles each row in two steps: first it ends this machine's own claim if the issue went to
// someone else, then it records the claim the comments show. Without assignees the second step
// needs no call.
bool pickup::readClaims(const Context& ctx) {
  const std::string key = work::RepositoryKey(target.Key);
  auto reads = st.ClaimReads(ctx, key);
  if (!reads) {
    e.Log(fmt::format("issues: {}: reading the claims to read: {}", key, reads.error().text()));
    return false;
  }
  bool wrote = false;
  for (const work::ClaimRead& row : *reads) {
    if (ctx.IsDone()) break;
    // An unknown login rules a loss out, since its absence from the assignees would prove nothing.
    // With a known login, an issue with no assignees at all also counts as lost.
    const bool lost = !row.Holder.empty() && row.State == "active" && row.Stored.Machine == me &&
                      row.Stored.CommentID != 0 && !login.empty() && !PickupLoginAssigned(row.Assignees, login);
    if (lost) {
      // Both tests must pass. For a hold begun at 09:00:00 and a copy seen at 09:00:30, the claim
      // stays at 09:01:59 and ends from 09:02:00. A copy seen before the hold began never ends it,
      // however long ago that was. Waiting skips the whole row, so the stored claim stays as it
      // is.
      if (now - row.HolderSince < kLostClaimAfter || !(row.SeenAt > row.HolderSince)) continue;
      auto session = st.EndLostClaim(ctx, row.Task);
      if (!session) {
        e.Log(fmt::format("issues: {}: ending the lost claim on {}: {}", key, row.Task, session.error().text()));
        continue;
      }
      // An empty session means there is nobody to tell, and the row then does not count as written
      // on this account.
      if (!session->empty()) {
        tellIssueChange(e, row.Task, *session,
                        fmt::format("{}'s GitHub issue was assigned away from {}, so your claim on it ended — "
                                    "someone else has it now; call `work available`.",
                                    row.Task, platform::kWords.this_machine),
                        now);
        wrote = true;
      }
    }

    // Left at its defaults, this records that no claim stands, which is the result for an issue
    // without assignees.
    work::IssueClaim standing;
    Time claimedAt{};
    if (!row.Assignees.empty()) {
      // Goes on instead of stopping, because later rows without assignees can still be recorded
      // for free and lost claims still ended.
      if (budget < 1) continue;
      --budget;
      outputs::CommentList list = outputs::ListComments()(ctx, key, row.Number);
      // The first page was paid for before the call; further pages are charged once their number
      // is known. A budget of 1 and a list of 3 pages end at -2, which the check above treats as
      // spent.
      if (list.pages > 1) budget -= list.pages - 1;
      if (!list.status) {
        const Error& err = list.status.error();
        // The call never ran, so it cost nothing.
        if (Is(err, supervise::kErrOpen) || Is(err, supervise::kErrNotStarted)) ++budget;
        e.Log(fmt::format("issues: {}: reading the claims on #{}: {}", key, row.Number, outputs::SafeForgeError(err)));
        continue;
      }
      // The claim carries only its comment's number, so its time is looked up in the same list.
      // With no standing claim the time stays zero.
      standing = work::StandingClaim(list.comments, row.Assignees, work::ClaimContest{}).Claim;
      for (const outputs::IssueComment& c : list.comments) {
        if (standing.CommentID != 0 && c.ID == standing.CommentID) claimedAt = c.CreatedAt;
      }
    }

    // What GitHub showed is recorded even once the pass's time is up.
    if (Status s = st.RecordClaimRead(WithoutCancel(ctx), row.Task, standing, claimedAt, row.UpdatedAt, row.Stored);
        !s) {
      e.Log(fmt::format("issues: {}: recording the claim on {}: {}", key, row.Task, s.error().text()));
      continue;
    }
    // The read is recorded even when the claim is unchanged, but only a different claim counts as
    // something written.
    if (standing != row.Stored) wrote = true;
  }
  return wrote;
}

bool pickUp(Host& e, const Context& ctx, work::IssueMirror& st, const std::vector<work::MirrorRepo>& rows,
            int64_t budget, Time now) {
  const std::string me = platform::MachineID(e.StateDir());
  std::string login;
  // A login recorded under another machine's id is not taken over. It then stays empty, and no
  // claim is ended for want of an assignment.
  if (auto id = st.MirrorIdentity(ctx); id && id->first == me) login = id->second;

  auto targets = st.MirrorTargets(ctx);
  if (!targets) {
    e.Log("issues: reading the mirror targets for pickup: " + targets.error().text());
    return false;
  }
  bool wrote = false;
  for (const work::MirrorRepo& t : *targets) {
    if (ctx.IsDone()) break;
    if (!t.On) continue;
    pickup p{.e = e,
             .st = st,
             .target = t,
             .members = membersOf(rows, t.Key),
             .budget = budget,
             .now = now,
             .me = me,
             .login = login,
             .declared = {}};
    // Both results are stored before they are combined; calling them inside the `||` would skip
    // the claim read whenever an earlier step had written something.
    const bool imported = p.importIssues(ctx);
    const bool claimed = p.readClaims(ctx);
    wrote = wrote || imported || claimed;
    // Targets share one budget, so an earlier target with many claims leaves fewer calls to those
    // after it.
    budget = p.budget;
  }
  return wrote;
}

void recordIdentity(Host& e, const Context& ctx, work::IssueMirror& st, Time now) {
  auto login = outputs::ViewerLogin()(ctx);
  // A failed or empty answer leaves the recorded login and the login line as they were.
  if (!login || login->empty()) return;
  if (Status s = st.RecordMirrorIdentity(ctx, platform::MachineID(e.StateDir()), *login, now); !s) {
    e.Log(fmt::format("issues: recording {}'s GitHub identity: {}", platform::kWords.this_machine,
                      s.error().text()));
  }
  const std::string signIn = keshSignInLogin()();
  // An empty line is set on purpose when the logins agree or there is no sign-in: it clears a
  // mismatch reported earlier.
  e.Mem().pickupMem.setLogin(!signIn.empty() && !EqualFold(signIn, *login) ? mirror::LoginLine(*login, signIn)
                                                                           : std::string());
}

void tellIssueChange(Host& e, std::string_view task, const std::string& session, std::string_view words,
                     Time now) {
  auto [q, known] = e.automatedQueryFor(session);
  if (!known) {
    PickupStderr(fmt::format("kesh: {} changed on GitHub; Kesh has no record of {} to tell\n", task, session));
    return;
  }
  q.Ask = std::string(words);
  const messaging::AutomatedResult r = e.sendAutomated(e.StateDir(), q, now);
  if (!r.Sent) PickupStderr(fmt::format("kesh: {} changed on GitHub; could not tell {}: {}\n", task, session, r.Why));
}

std::optional<std::map<std::string, work::TeamMirrorFact>> teamMirrorFacts(Host& e) {
  work::IssueMirror* st = nullptr;
  // Only the pointer is fetched under the host's lock. The read below may take up to two seconds
  // and would otherwise hold up everyone else who needs that lock.
  e.Locked([&] { st = e.Mirror(); });
  if (st == nullptr) return std::nullopt;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kTeamFactsWait);
  auto facts = st->TeamMirrorFacts(ctx);
  cancel();
  if (!facts) {
    e.Log("team: reading the mirrored tasks: " + facts.error().text());
    // Nothing, as opposed to an empty map, tells the caller that the facts are unknown and not
    // that there are no mirrored tasks.
    return std::nullopt;
  }
  return std::move(*facts);
}

// Both keys go through `RepositoryKey`, so different spellings of one repository still match. The
// row's switch and gate are not looked at.
bool memberOf(std::string_view target, const work::MirrorRepo& row) {
  return row.Store == "github" && row.FileReason.empty() &&
         work::RepositoryKey(row.TargetKey) == work::RepositoryKey(target);
}

std::map<std::string, work::MirrorRepo> membersOf(const std::vector<work::MirrorRepo>& rows,
                                                  std::string_view target) {
  std::map<std::string, work::MirrorRepo> out;
  for (const work::MirrorRepo& r : rows) {
    if (memberOf(target, r)) out[work::RepositoryKey(r.Key)] = r;
  }
  return out;
}

// If api mirrors into web, a task of api on an issue of web is judged by api's row; if api mirrors
// elsewhere, the answer is false. With an empty own repository one row plays both parts and has to
// mirror into its own target.
std::pair<work::MirrorRepo, bool> judgedBy(const std::vector<work::MirrorRepo>& rows, std::string_view own,
                                           std::string_view issue) {
  const std::string issueKey = work::RepositoryKey(issue);
  const std::string ownKey = own.empty() ? issueKey : work::RepositoryKey(own);
  const work::MirrorRepo* issueRow = nullptr;
  const work::MirrorRepo* ownRow = nullptr;
  // No early exit: the last row of a key wins, as in `membersOf`, so both functions agree on
  // duplicates.
  for (const work::MirrorRepo& r : rows) {
    const std::string k = work::RepositoryKey(r.Key);
    if (k == issueKey) issueRow = &r;
    if (k == ownKey) ownRow = &r;
  }
  if (issueRow == nullptr || ownRow == nullptr) return {{}, false};
  if (issueRow->TargetKey.empty() || issueRow->Store != "github" || !issueRow->FileReason.empty()) return {{}, false};
  if (ownRow->Store != "github" || !ownRow->FileReason.empty() || !memberOf(issueRow->TargetKey, *ownRow)) {
    return {{}, false};
  }
  // The row is copied, so the result does not depend on how long the caller keeps its rows.
  return {*ownRow, true};
}

}  // namespace kesh::issuesync
