/*
 * Remembers, under one mutex, which rule each bad row last broke, and logs a row only when that
 * changes. ReportBadRow asks Note first and writes its line on true alone; Sound forgets the row,
 * so its next fault counts as new.
 */
#include "wire/sound_rows.h"

#include "base/log.h"
#include "base/strconv.h"

namespace kesh::wire {

std::string BadRowLog::KeyOf(std::string_view topic, std::string_view id) {
  std::string key;
  key.reserve(topic.size() + 1 + id.size());
  key.append(topic);
  // The NUL marks where the topic ends: without it ("ab", "c") and ("a", "bc") would share one
  // key.
  key.push_back('\0');
  key.append(id);
  return key;
}

bool BadRowLog::Note(std::string_view topic, std::string_view id, StatusRule rule) {
  std::string key = KeyOf(topic, id);
  std::lock_guard lock(mu_);
  auto [it, added] = noted_.try_emplace(std::move(key), rule);
  if (added) {
    size_.store(noted_.size(), std::memory_order_relaxed);
    return true;
  }
  if (it->second == rule) return false;
  // Only the latest rule is kept, so a row alternating between two rules returns true at each
  // switch.
  it->second = rule;
  return true;
}

void BadRowLog::Sound(std::string_view topic, std::string_view id) {
  // Rows are sound almost always; skip the lock while nothing is noted.
  if (size_.load(std::memory_order_relaxed) == 0) return;
  std::string key = KeyOf(topic, id);
  std::lock_guard lock(mu_);
  if (noted_.erase(key) > 0) size_.store(noted_.size(), std::memory_order_relaxed);
}

BadRowLog& DefaultBadRowLog() {
  static BadRowLog* log = new BadRowLog();  // never destroyed: builders may run at exit
  return *log;
}

namespace internal {

void ReportBadRow(std::string_view topic, std::string_view id, StatusRule rule, BadRowLog& log) {
  if (!log.Note(topic, id, rule)) return;
  std::string line = "kesh: ";
  line.append(topic);
  line.append(": row ");
  AppendQuote(line, id);
  line.append(" left out: ");
  line.append(StatusRuleText(rule));
  Log(line);
}

}  // namespace internal

}  // namespace kesh::wire
