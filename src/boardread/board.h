#pragma once
// What the owner's board shows of the work topic, and nothing more: the
// members `kesh work` prints, under the topic records' own member names, so
// that the board's text builders read either. A 2,000-task topic decodes to
// some 4 MB of whole records (a task's record is about 2 KB); these hold a
// tenth of that. Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace kesh::wire {
struct Work;
}

namespace kesh::boardread {

struct BoardStanding {
  std::string word;
  std::string line;
  std::optional<Time> since;
  friend bool operator==(const BoardStanding&, const BoardStanding&) = default;
};

struct BoardTask {
  std::string id;
  std::string title;
  std::string state;
  std::string reserved_for;
  int64_t age_s = 0;
  std::optional<Time> created_at;
  std::optional<BoardStanding> standing;
  friend bool operator==(const BoardTask&, const BoardTask&) = default;
};

struct BoardQuestion {
  std::string task;
  std::string question;
  friend bool operator==(const BoardQuestion&, const BoardQuestion&) = default;
};

struct BoardAgent {
  std::string agent;
  std::string queue_summary;
  bool piling_up = false;
  std::string capacity;
  std::string capacity_conflict;
  std::vector<BoardQuestion> questions;
  std::vector<BoardTask> tasks;
  friend bool operator==(const BoardAgent&, const BoardAgent&) = default;
};

struct BoardWork {
  std::vector<BoardAgent> agents;
  std::string note;
  friend bool operator==(const BoardWork&, const BoardWork&) = default;
};

// The board's members of a whole topic value.
BoardWork BoardOf(const wire::Work& w);

}  // namespace kesh::boardread
