#pragma once
// The work topic's top level: one entry per agent and repository that has
// work, and the board's note (why the board cannot be shown, when the work
// store is unavailable or its read failed). The queues' task, question, draft
// and fold records join this record with the work board's reads; until then
// a queue carries its agent, repository and counts only.
//
// Compared by its JSON; takes no heartbeats. Plain data; a topic handed to
// the publisher is immutable and may be shared between threads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/record_codec.h"

namespace kesh::wire {

// One agent's queue in one repository.
struct WorkAgent {
  std::string agent_id;
  std::string agent;
  std::string repository;
  int64_t active = 0;
  int64_t ready = 0;
  friend bool operator==(const WorkAgent&, const WorkAgent&) = default;
};

// The record of topic "work".
struct Work {
  static constexpr std::string_view kTopic = "work";

  std::vector<WorkAgent> agents;
  std::string note;
  friend bool operator==(const Work&, const Work&) = default;
};

}  // namespace kesh::wire

KESH_WIRE_CODEC(WorkAgent);
KESH_WIRE_CODEC(Work);
