#pragma once
// One item the project-manager agent must sort: a filed draft or a folded
// plan step. The work topic holds a list of them beside the board, never
// writes them, and folds these four texts into its change key; the intake
// fills the rest.
//
// Plain data; copy freely.

#include <string>

#include "base/time.h"

namespace kesh::wire {

struct MirelItem {
  std::string assignment;       // to whom the item is assigned
  std::string repository;       // the item's repository id
  std::string id;               // the item's id
  std::string plan_repository;  // the repository of its plan; empty when none
  // Not in the change key: what the project manager is told of the item.
  std::string kind;            // "filed" or "folded_step"
  std::string title;
  std::string filed_by_agent;  // empty for an ad-hoc session
  std::string from;            // the step id, P-n/key
  std::string key;             // the step key
  Time created_at{};           // a folded step: when it was folded
  std::string folded_into;
  friend bool operator==(const MirelItem&, const MirelItem&) = default;
};

}  // namespace kesh::wire
