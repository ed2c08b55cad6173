#include "team/sender.h"

#include "base/hash.h"
#include "base/json_record.h"
#include "platform/words.h"
#include "team/mode.h"
#include "team/sent_panel.h"
#include "wire/steady.h"

namespace kesh::team {

bool cadenceDue(Duration since, Duration interval) { return since >= interval - kCadenceSlack; }

Result<std::string> SteadyKey(const Summary& s) {
  Summary c = s;
  c.root_tasks = wire::Steadied(s.root_tasks, [](SummaryTask& t) { t.since = Time{}; });
  c.agents = wire::Steadied(s.agents, [](SummaryAgent& a) {
    a.last_active = Time{};
    a.state_since = Time{};
  });
  c.questions = wire::Steadied(s.questions, [](SummaryQuestion& q) { q.asked_at = Time{}; });
  c.completed = wire::Steadied(s.completed, [](SummaryCompleted& r) { r.completed_at = Time{}; });
  c.deliverables = wire::Steadied(s.deliverables, [](SummaryDeliverable& d) { d.at = Time{}; });
  c.untaken_mirrored =
      wire::Steadied(s.untaken_mirrored, [](SummaryUntaken& u) { u.since = Time{}; });
  KESH_ASSIGN_OR_RETURN(const std::string wire_json, json::Encode(c));
  return Sha256Hex(wire_json);
}

dueDecision Sender::Due(std::string_view team, const Summary& s, std::string_view mode,
                        bool has_key, Time now) const {
  const std::string_view here = platform::kWords.this_machine;
  if (mode == kModeSolo) {
    return {false, "", std::string("the switch says Solo, so nothing leaves ") + std::string(here)};
  }
  if (!has_key) {
    return {false, "", std::string(here) + " holds no key, so it has nothing to check in with"};
  }
  Result<std::string> key = SteadyKey(s);
  if (!key) {
    return {false, "",
            "this summary could not be compared with the last one: " + key.error().text()};
  }
  kesh::MutexLock lock(mu_);
  auto it = last_.find(team);
  if (it == last_.end()) {
    return {true, *key, std::string(here) + " has not checked in to this team yet"};
  }
  if (it->second.key == *key) {
    if (cadenceDue(now - it->second.at, kHeartbeat)) {
      return {true, *key, "the heartbeat — so the ages on your teammates' screens stay honest"};
    }
    return {false, *key, "nothing changed, and the heartbeat is not due"};
  }
  return {true, *key, "something about " + std::string(here) + "'s work changed"};
}

void Sender::Sent(std::string_view team, const Summary& s, std::string key, Time at) {
  if (key.empty()) {
    Result<std::string> k = SteadyKey(s);
    if (!k) return;
    key = std::move(*k);
  }
  kesh::MutexLock lock(mu_);
  last_.insert_or_assign(std::string(team), sendRecord{std::move(key), at, s, sentPanel(s, at)});
}

Sender::lastSend Sender::LastSent(std::string_view team) const {
  kesh::MutexLock lock(mu_);
  auto it = last_.find(team);
  if (it == last_.end()) return {};
  return {it->second.sent, it->second.at, true};
}

wire::TeamSent Sender::LastPanel(std::string_view team) const {
  {
    kesh::MutexLock lock(mu_);
    if (auto it = last_.find(team); it != last_.end()) return it->second.panel;
  }
  return sentPanel(Summary{}, Time{});
}

void Sender::Forget(std::string_view team) {
  kesh::MutexLock lock(mu_);
  if (auto it = last_.find(team); it != last_.end()) last_.erase(it);
}

}  // namespace kesh::team
