#pragma once
// Check-in pacing: per team, the last summary this machine sent, when, its
// change key and the sent panel made of it, and whether a send is due now
// (the summary changed in a way that matters, or its heartbeat is due).
// The change key is taken with the times that only age set to zero, so a
// summary that merely grew older does not count as changed.
//
// One Sender per team runner, in memory only. Every method takes the
// sender's own mutex around its map; records hold copies, never the
// caller's summary. Safe for concurrent use.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "team/summary.h"
#include "wire/team_sections.h"
#include "base/sync/mutex.h"

namespace kesh::team {

// A summary unchanged since it was sent goes again after this.
inline constexpr Duration kHeartbeat = std::chrono::seconds(30);
// A cadence counts as due this much early, half of a 5 s pass.
inline constexpr Duration kCadenceSlack = std::chrono::milliseconds(2500);

// At least the interval less the slack has passed.
bool cadenceDue(Duration since, Duration interval);

// SHA-256 (64 hex digits) of the summary's wire JSON with the aging times
// zeroed: root tasks' since, agents' last_active and state_since,
// questions' asked_at, completed_at, deliverables' at, untaken rows' since.
[[nodiscard]] Result<std::string> SteadyKey(const Summary& s);

struct dueDecision {
  bool due = false;
  std::string key;  // the SteadyKey decided on; empty when none was taken
  std::string why;  // one clause saying why
};

class Sender {
 public:
  // mode: the state's TopicMode; has_key: its SignedIn.
  dueDecision Due(std::string_view team, const Summary& s, std::string_view mode, bool has_key,
                  Time now) const;
  // Records a send at `at`; an empty key is taken from the summary, and a
  // summary that cannot be keyed is not recorded.
  void Sent(std::string_view team, const Summary& s, std::string key, Time at);

  struct lastSend {
    Summary summary;
    Time at;
    bool found = false;
  };
  lastSend LastSent(std::string_view team) const;
  // The stored panel; for a team never sent to, the panel of nothing sent.
  wire::TeamSent LastPanel(std::string_view team) const;
  void Forget(std::string_view team);

 private:
  struct sendRecord {
    std::string key;
    Time at;
    Summary sent;
    wire::TeamSent panel;
  };
  mutable kesh::Mutex mu_;
  std::map<std::string, sendRecord, std::less<>> last_ KESH_GUARDED_BY(mu_);
};

}  // namespace kesh::team
