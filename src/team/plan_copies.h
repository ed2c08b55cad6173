#pragma once
// Keeping the team service supplied with this machine's plan copies: after
// each successful check-in of a team, the copies its summary carries are
// sent when the service does not hold them in their current form (an
// unchanged copy at most once an hour), in byte order of plan id, within
// 10 s per pass. Refused copies are held an hour per hash (one log line
// per new refusal), a service without plan-copy routes is left alone an
// hour, and an unreachable one waits 1, 2, 4 ... minutes up to an hour.
// The client's two plan-copy calls are declared in client.h.
//
// Memory only: after a restart every copy is sent again. Threads: one
// mutex guards the maps and is never held during a request; upload runs on
// the team pass, serviceOld and refused from any thread. A leaf lock.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "team/client.h"
#include "team/state.h"
#include "team/summary.h"
#include "base/sync/mutex.h"

namespace kesh::team {

inline constexpr Sentinel kErrServiceKeepsNoCopies{"the team service keeps no plan copies yet",
                                                   Code::kNotFound};
inline constexpr Sentinel kErrNoCopy{"the team service holds no copy of that plan",
                                     Code::kNotFound};

// Reply bodies read: a copy, an error sentence.
inline constexpr size_t kMaxCopyReplyBytes = 266240;
inline constexpr size_t kMaxCopyErrorBytes = 8192;
// One upload pass's budget for a team.
inline constexpr Duration planCopiesPassBudget = std::chrono::seconds(10);
// A sent copy goes again, a refused copy is held, a service without copies
// is left alone this long.
inline constexpr Duration kCopyResend = std::chrono::hours(1);
// The wait after an unreachable service: from the first to the longest.
inline constexpr Duration kCopyDownFirst = std::chrono::minutes(1);
inline constexpr Duration kCopyDownLongest = std::chrono::hours(1);

// "/v1/teams/<team>/plans" and "/" with each part, each escaped as one
// path segment.
std::string planCopyPath(std::string_view team, std::initializer_list<std::string_view> parts);

class planCopies {
 public:
  // One pass for the team just checked in with this summary; the lines to
  // print (new refusals), possibly none.
  std::vector<std::string> upload(const Context& ctx, const Client& client, Time now,
                                  const Membership& m, const Summary& s);
  // The team's service was found to keep no plan copies within the hour.
  bool serviceOld(std::string_view team, Time now) const;
  // The team's copies refused within the hour.
  int64_t refused(std::string_view team, Time now) const;

 private:
  struct acceptedCopy {
    std::string hash;
    Time at;
  };
  using byPlan = std::map<std::string, acceptedCopy, std::less<>>;
  mutable kesh::Mutex mu_;
  std::map<std::string, byPlan, std::less<>> sent_ KESH_GUARDED_BY(mu_);
  std::map<std::string, byPlan, std::less<>> refused_by_ KESH_GUARDED_BY(mu_);
  std::map<std::string, Time, std::less<>> old_until_ KESH_GUARDED_BY(mu_);
  std::map<std::string, Time, std::less<>> down_until_ KESH_GUARDED_BY(mu_);
  std::map<std::string, Duration, std::less<>> down_for_ KESH_GUARDED_BY(mu_);
};

}  // namespace kesh::team
