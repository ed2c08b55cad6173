/*
 * Builds the health summary in one pass over three shelves of the state, then asks the GitHub
 * CLI's breaker and health words. Repositories and reasons gather in sets, so two creates that
 * fail the same way give one sentence but still add two to Unresolved. Possible change times are
 * folded into NextFlip as they turn up.
 */
#include "forge/discovery_status.h"

#include <algorithm>
#include <set>

#include "base/error.h"
#include "base/strings.h"
#include "forge/gh_run.h"
#include "forge/pr_address.h"
#include "supervise/breaker.h"
#include "wire/scalars.h"

namespace kesh::outputs {

namespace {

constexpr Duration kCreateWindow = 24 * kHour;
constexpr Duration kEndedGrace = 5 * kMinute;
constexpr std::string_view kCouldNotAsk = "The forge could not be asked: ";

// Turns "remote:github.com/octo/app" into "octo/app"; an id without that prefix comes back whole.
std::string OwnerName(const std::string& repository_id) {
  const std::string prefix = "remote:" + std::string(GitHubHost) + "/";
  return HasPrefix(repository_id, prefix) ? repository_id.substr(prefix.size()) : repository_id;
}

}  // namespace

PRDiscoveryStatus DiscoveryStatus(const State& s, Time now, bool disabled) {
  PRDiscoveryStatus st;
  st.Disabled = disabled;
  std::set<std::string> repos;
  std::set<std::string> reasons;
  auto asked = [&](const std::string& why) { reasons.insert(std::string(kCouldNotAsk) + why); };

  if (s.PendingPRCreates) {
    for (const auto& [key, p] : *s.PendingPRCreates) {
      if (!p || p->Outcome == "minted" || p->Outcome == "expired") continue;
      const bool no_url = p->ResultKind == "no_url";
      const bool ended = !IsZero(p->EndedAt);
      // The result's time dates the create, unless it ended without a no_url result, when the end
      // does; the start is the fallback.
      Time ref = p->ResultAt;
      if (!no_url && ended) ref = p->EndedAt;
      if (IsZero(ref)) ref = p->At;
      if (IsZero(ref) || now - ref > kCreateWindow) continue;
      // At exactly 24 hours the create is still inside the window, so the summary changes one tick
      // later.
      st.NextFlip = wire::Sooner(st.NextFlip, ref + kCreateWindow + Duration(1), now);
      if (!no_url && ended) st.NextFlip = wire::Sooner(st.NextFlip, p->EndedAt + kEndedGrace, now);
      // A create still running, or one that ended otherwise, may yet report
      // its address: only a completed one past its grace is a gap.
      const bool gap = no_url || (p->EndStatus == "completed" && ended && now - p->EndedAt >= kEndedGrace);
      if (!gap) continue;
      ++st.Unresolved;
      if (!p->RepositoryID.empty()) repos.insert(p->RepositoryID);
      if (!p->OutcomeDetail.empty()) reasons.insert(p->OutcomeDetail);
    }
  }

  if (s.PRDiscoveryScans) {
    for (const auto& [repo, scan] : *s.PRDiscoveryScans) {
      if (!scan || (scan->CoverageReason.empty() && scan->LastError.empty() && scan->RequestLastError.empty()))
        continue;
      repos.insert(repo);
      if (!scan->RequestLastError.empty()) asked(scan->RequestLastError);
      // A scan error hides the coverage reason; a request error is reported beside either.
      if (!scan->LastError.empty())
        asked(scan->LastError);
      else if (!scan->CoverageReason.empty())
        reasons.insert(scan->CoverageReason);
    }
  }

  if (s.PRPollSchedules) {
    if (auto it = s.PRPollSchedules->find("global"); it != s.PRPollSchedules->end() && it->second) {
      if (!it->second->CoverageReason.empty()) reasons.insert(it->second->CoverageReason);
      if (!it->second->LastError.empty()) asked(it->second->LastError);
    }
  }

  if (std::optional<Error> open = GHBreakerOpen()) {
    asked(SafeForgeError(*open));
    if (const auto* o = As<supervise::OpenError>(*open)) st.NextFlip = wire::Sooner(st.NextFlip, o->until, now);
  }
  // Polling switched off silences the health words but not an open breaker.
  if (const std::string words = GHHealthWords(); !words.empty() && !disabled) asked(words);

  for (const std::string& r : repos) st.Repositories.push_back(OwnerName(r));
  // Sorted again because cutting the prefix can change the order: "remote:github.com/zed/z" comes
  // before "remote:host/a/b", but "zed/z" comes after it.
  std::sort(st.Repositories.begin(), st.Repositories.end());
  st.Reasons.assign(reasons.begin(), reasons.end());
  return st;
}

}  // namespace kesh::outputs
