#pragma once
// The unread answers of the owner's message threads, counted by the
// messages build and read by the session rows, the instances and the agent
// pages of the same build.
//
// A plain value: shared as shared_ptr<const UnreadCounts> once built.

#include <cstdint>
#include <map>
#include <string>

namespace kesh::engine {

struct UnreadCounts {
  std::map<std::string, int64_t> by_agent;  // agent name or agent id -> unread answers
  // A thread's agent name -> (agent id of its party -> unread answers).
  std::map<std::string, std::map<std::string, int64_t>> by_party;
  std::map<std::string, int64_t> by_session;   // answering session -> unread answers
  std::map<std::string, std::string> speaker;  // answering session -> its party's agent
  friend bool operator==(const UnreadCounts&, const UnreadCounts&) = default;
};

}  // namespace kesh::engine
