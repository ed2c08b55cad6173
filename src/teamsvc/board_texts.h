#pragma once
// The summary texts of the boards this process serves, one shared copy per
// machine's summary and version (its received_at stamp), so that every
// reply carrying a board holds the same texts instead of copies of its own,
// and a reply reads from the database only the texts that changed since the
// last one. The stamp is read without the text (on SQLite a text's length
// would read the whole text); a summary this process stores drops its old
// text at once, so only two processes storing one machine's summary within
// one nanosecond could show a stale text. The texts of the teams read
// longest ago are let go past a budget; a reply still holding one keeps it.
//
// Safe for concurrent use.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include "base/sync/mutex.h"

namespace kesh::teamsvc {

class BoardTexts {
 public:
  using Text = std::shared_ptr<const std::string>;

  // budget: the most bytes held over every team before the teams read
  // longest ago are let go (the team being read is never let go).
  explicit BoardTexts(int64_t budget) : budget_(budget) {}

  // The held text of the machine's summary on the team as received at that
  // stamp; null when none is held.
  Text Find(const std::string& team, const std::string& machine, const std::string& received_at) const;
  // Holds text as the machine's summary on the team received at that
  // stamp, in place of any other; gives the held copy.
  Text Keep(const std::string& team, const std::string& machine, const std::string& received_at, std::string text);
  // Lets go of the machine's text on the team: it stored another.
  void Forget(const std::string& team, const std::string& machine);
  // Lets go of the team's texts of every machine not in present, and marks
  // the team read now.
  void Retain(const std::string& team, const std::set<std::string>& present);
  // Held while the texts not yet held are read from the database, so that
  // replies made at once read each text once.
  std::shared_ptr<std::timed_mutex> FillLock(const std::string& team);

  int64_t held_bytes() const;

 private:
  struct Held {
    std::string received_at;
    Text text;
  };
  struct Team {
    std::map<std::string, Held> machines;
    uint64_t read = 0;  // the read counter when the team was last read
    std::shared_ptr<std::timed_mutex> fill = std::make_shared<std::timed_mutex>();
  };
  // Caller holds mu_. Lets go of the teams read longest ago, other than
  // keep, until the texts held fit the budget.
  void shedLocked(const std::string& keep) KESH_REQUIRES(mu_);

  const int64_t budget_;
  mutable kesh::Mutex mu_;
  std::map<std::string, Team> teams_ KESH_GUARDED_BY(mu_);
  int64_t held_ KESH_GUARDED_BY(mu_) = 0;  // bytes of every text held
  uint64_t reads_ KESH_GUARDED_BY(mu_) = 0;
};

}  // namespace kesh::teamsvc
