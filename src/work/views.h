#pragma once
// The least view of an exploration that an answer carries to the notices
// telling its asker what happens next. Plain values.

#include <cstdint>
#include <string>

#include "base/json_record.h"

namespace kesh::work {

// One exploration as it stands after a round's answer.
struct ExplorationView {
  std::string ID;  // E-n
  int64_t RoundsTotal = 0;
  std::string StateSentence;  // where it stands, in words
  friend bool operator==(const ExplorationView&, const ExplorationView&) = default;
};

}  // namespace kesh::work
