#pragma once
// Keeps one bad row from taking its whole topic down. A status that breaks a
// rule (wire/records.h) fails the encoding of whatever holds it; a topic
// builder therefore runs its rows through KeepSoundRows before the topic is
// handed on, so the row is gone from the topic's JSON, its change key and the
// records a patch is made from alike, and all three agree in number and
// order. Each dropped row is logged once while it stays bad:
//   kesh: sessions: row "ses_0123456789ab" left out: wire: a "stalled" status ...
//
//   wire::KeepSoundRows("sessions", topic.sessions, &Session::status, &Session::id);

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wire/records.h"

namespace kesh::wire {

// Which bad rows were already logged. Safe for concurrent use.
class BadRowLog {
 public:
  // True the first time (topic, id, rule) is noted since the row was last
  // sound (or ever).
  bool Note(std::string_view topic, std::string_view id, StatusRule rule);
  // The row is sound again: a later fault of it is logged anew.
  void Sound(std::string_view topic, std::string_view id);

 private:
  static std::string KeyOf(std::string_view topic, std::string_view id);

  std::mutex mu_;
  std::unordered_map<std::string, StatusRule> noted_;  // guarded by mu_
  std::atomic<size_t> size_{0};  // noted_.size(), read without the lock
};

// The process-wide log the topic builders share.
BadRowLog& DefaultBadRowLog();

namespace internal {
// Logs the left-out row when the log has not noted it yet.
void ReportBadRow(std::string_view topic, std::string_view id, StatusRule rule, BadRowLog& log);
}  // namespace internal

// Removes, in place and keeping the order of the rest, every row whose status
// breaks a rule; gives the number removed. status_of and id_of project a row
// to its Status and its id (member pointers or callables).
template <class Row, class StatusOf, class IdOf>
size_t KeepSoundRows(std::string_view topic, std::vector<Row>& rows, StatusOf status_of,
                     IdOf id_of, BadRowLog& log = DefaultBadRowLog()) {
  auto bad = [&](const Row& row) {
    const Status& s = std::invoke(status_of, row);
    std::optional<StatusRule> rule = BrokenRule(s);
    std::string_view id = std::invoke(id_of, row);
    if (rule) {
      internal::ReportBadRow(topic, id, *rule, log);
      return true;
    }
    log.Sound(topic, id);
    return false;
  };
  auto gone = std::remove_if(rows.begin(), rows.end(), bad);
  size_t removed = static_cast<size_t>(rows.end() - gone);
  rows.erase(gone, rows.end());
  return removed;
}

}  // namespace kesh::wire
