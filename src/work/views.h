#pragma once
// The least views of a plan step and of an exploration that an answer
// carries to the notices telling its asker what happens next. Plain values.

#include <cstdint>
#include <string>

#include "base/json_record.h"

namespace kesh::work {

// One plan step as its plan shows it after an answer.
struct StepView {
  std::string Kind;    // "task", "launch", ...
  std::string State;   // the step's state word; empty when none is known
  bool Ended = false;  // counts as ended for the steps after it
  std::string TaskID;  // the task it filed; empty when none
  friend bool operator==(const StepView&, const StepView&) = default;
};
KESH_JSON_RECORD(StepView, KESH_F(Kind, "kind"), KESH_F(TaskID, "task_id", json::kOmitEmpty),
                 KESH_F(State, "state"), KESH_F(Ended, "ended"));

// One exploration as it stands after a round's answer.
struct ExplorationView {
  std::string ID;  // E-n
  int64_t RoundsTotal = 0;
  std::string StateSentence;  // where it stands, in words
  friend bool operator==(const ExplorationView&, const ExplorationView&) = default;
};

}  // namespace kesh::work
