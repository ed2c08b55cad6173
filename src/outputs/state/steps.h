#pragma once
// A run's step statements as the outputs store keeps them on its steps
// shelf: the step's words or part, the parts stated done, the ETA and the
// plan stated with it, and the state and plan it serves.
//
// Plain data; copy freely.

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace kesh::outputs {

// One part stated done.
struct DoneRecord {
  std::string Key;
  std::string Note;
  // A commit SHA or prefix tying the part to a commit; empty for a part that
  // makes no commit of its own.
  std::string Commit;
  Time At;
  std::string By;  // the run itself or its launcher
  friend bool operator==(const DoneRecord&, const DoneRecord&) = default;
};

// The ETA stated for a step.
struct ETARecord {
  Time At;        // zero when withdrawn
  Time StatedAt;
  Time First;     // the first ETA of the step; zero when never revised
  std::string By;
  std::string For;  // the part key it is for; empty for the step's words
  friend bool operator==(const ETARecord&, const ETARecord&) = default;
};

// A plan stated with a step.
struct PlanRecord {
  std::string Text;
  Time At;         // first stated
  Time ChangedAt;  // last changed
  std::string By;
  friend bool operator==(const PlanRecord&, const PlanRecord&) = default;
};

// A run's step statement.
struct StepRecord {
  std::string Text;  // the step's words
  Time At;           // when last stated
  std::string Part;  // the part key it names; empty for none
  std::vector<DoneRecord> Done;
  std::optional<PlanRecord> Plan;
  Time Since;  // when the current step began; zero until its words or part change
  std::string By;  // "stated" or "launcher"
  std::optional<ETARecord> ETA;
  std::string State;      // a state word stated with the step
  std::string Milestone;  // the milestone that state leads to
  std::string Serving;    // the plan the run serves; "none" for no plan
  friend bool operator==(const StepRecord&, const StepRecord&) = default;
};

}  // namespace kesh::outputs
