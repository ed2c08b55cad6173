/*
 * Holds the texts in a map of teams, each with a map of machines, under one mutex, and keeps held_
 * equal to the sum of their sizes wherever a text is added, replaced or dropped. Keep and Retain
 * move a team's read mark forward; Find does not. Only Keep can raise the total, so only Keep
 * sheds.
 */
#include "teamsvc/board_texts.h"

#include <utility>
#include <vector>

namespace kesh::teamsvc {

BoardTexts::Text BoardTexts::Find(const std::string& team, const std::string& machine,
                                  const std::string& received_at) const {
  kesh::MutexLock lock(mu_);
  const auto t = teams_.find(team);
  if (t == teams_.end()) return nullptr;
  const auto m = t->second.machines.find(machine);
  if (m == t->second.machines.end() || m->second.received_at != received_at) return nullptr;
  return m->second.text;
}

BoardTexts::Text BoardTexts::Keep(const std::string& team, const std::string& machine,
                                  const std::string& received_at, std::string text) {
  Text kept = std::make_shared<const std::string>(std::move(text));
  kesh::MutexLock lock(mu_);
  Team& t = teams_[team];
  t.read = ++reads_;
  Held& h = t.machines[machine];
  // A new entry has no text yet. Replacing 4 bytes with 5 takes the total from 4 to 0 to 5.
  if (h.text) held_ -= static_cast<int64_t>(h.text->size());
  h = Held{received_at, kept};
  held_ += static_cast<int64_t>(kept->size());
  shedLocked(team);
  return kept;
}

void BoardTexts::Forget(const std::string& team, const std::string& machine) {
  kesh::MutexLock lock(mu_);
  const auto t = teams_.find(team);
  if (t == teams_.end()) return;
  const auto m = t->second.machines.find(machine);
  if (m == t->second.machines.end()) return;
  held_ -= static_cast<int64_t>(m->second.text->size());
  t->second.machines.erase(m);
}

void BoardTexts::Retain(const std::string& team, const std::set<std::string>& present) {
  kesh::MutexLock lock(mu_);
  const auto t = teams_.find(team);
  if (t == teams_.end()) return;
  t->second.read = ++reads_;
  std::map<std::string, Held>& machines = t->second.machines;
  for (auto it = machines.begin(); it != machines.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    held_ -= static_cast<int64_t>(it->second.text->size());
    it = machines.erase(it);
  }
}

// Only hands the lock out: the caller waits on it after mu_ is released, so a slow fill does not
// block the other methods. Team entries are never erased, so callers for one team get the same
// lock.
std::shared_ptr<std::timed_mutex> BoardTexts::FillLock(const std::string& team) {
  kesh::MutexLock lock(mu_);
  return teams_[team].fill;
}

int64_t BoardTexts::held_bytes() const {
  kesh::MutexLock lock(mu_);
  return held_;
}

void BoardTexts::shedLocked(const std::string& keep) {
  while (held_ > budget_) {
    auto oldest = teams_.end();
    for (auto it = teams_.begin(); it != teams_.end(); ++it) {
      // Emptied teams stay in the map and must be skipped, or the loop could pick one again and
      // again without lowering held_.
      if (it->first == keep || it->second.machines.empty()) continue;
      if (oldest == teams_.end() || it->second.read < oldest->second.read) oldest = it;
    }
    if (oldest == teams_.end()) return;
    for (const auto& [machine, h] : oldest->second.machines) held_ -= static_cast<int64_t>(h.text->size());
    oldest->second.machines.clear();
  }
}

}  // namespace kesh::teamsvc
