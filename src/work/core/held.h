#pragma once
// What the engine asks the work store beside the verbs: which tasks
// sessions held and when, each session's last declared capacity, and task
// events flattened for export; with the pure helpers that pick the task a
// session held at an instant. Plain data and pure functions, safe for
// concurrent use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace kesh::work {

// One attempt of a session on a task.
struct HeldAttempt {
  std::string TaskID;
  std::string Title;
  std::string Agent;
  std::string TaskState;
  std::string Repository;
  Time StartedAt;
  std::optional<Time> EndedAt;  // absent while open

  // Open at the instant; both ends count as inside.
  bool covers(Time at) const;
  friend bool operator==(const HeldAttempt&, const HeldAttempt&) = default;
};

// A session's last declared capacity and the time of the event that carried it.
struct Declaration {
  std::string Capacity;
  Time At;
  friend bool operator==(const Declaration&, const Declaration&) = default;
};

// One task event flattened for export.
struct ExportEvent {
  int64_t ID = 0;
  Time At;
  std::string Kind;
  std::string TaskID;
  std::string Actor;
  int64_t Attempt = 0;
  std::string Via;         // only one of ViaWords
  std::string EventAgent;  // claimed: agent; rerouted: to; task_created: assignment
  std::string Assignment;
  std::string RepositoryKey;
  std::string State;
  std::string AskedBySession;  // answered: the asker of the question answered
  bool Unreadable = false;     // data or time unreadable: only ID, Kind and TaskID
};

// "app", "cli", "relay", "event", "rule", "sort".
const std::vector<std::string>& ViaWords();

// The bare agent name: "agt_" dropped, cut at the last "@".
std::string agentNameHalf(std::string_view agent);
// (n, true) for "T-" and a decimal number.
std::optional<int64_t> taskNumber(std::string_view id);
// Whether a comes after b (an absent b comes first): later start, then
// higher task number, then later id text.
bool startedAfter(const HeldAttempt& a, const HeldAttempt* b);

struct HeldTask {
  std::string id, title;
  friend bool operator==(const HeldTask&, const HeldTask&) = default;
};
// The task the agent's session held at the instant, else the nearest
// within 6 hours.
std::optional<HeldTask> HeldAt(const std::vector<HeldAttempt>& attempts, Time at,
                               std::string_view agent);
// The tasks one agent held at the instant; none when two agents did.
std::vector<std::string> OpenedFor(const std::vector<HeldAttempt>& attempts, Time at,
                                   std::string_view agent);

}  // namespace kesh::work
