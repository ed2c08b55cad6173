#pragma once
// What a board overview is made from: the overview writer builds the facts
// from a summary, and ComposeOverview (words.h) words them when no runtime
// writes the overview. Plain data.

#include <cstdint>
#include <string>
#include <vector>

#include "team/summary.h"

namespace kesh::team {

struct overviewAgent {
  std::string name;
  std::string goal;  // its current line of work; may be empty
};

struct overviewTask {
  std::string id;
  std::string state;
  std::string text;  // the task's summary line, else its title
};

struct overviewDone {
  std::string id;
  std::string text;  // as for a task
};

struct overviewFacts {
  std::vector<overviewAgent> agents;  // sorted by name
  std::vector<overviewTask> tasks;    // sorted by id
  std::vector<overviewDone> done;     // work completed today, sorted by id
  SummaryCounts counts;
  int64_t summaries = 0;  // how many summary lines the facts came from
};

}  // namespace kesh::team
