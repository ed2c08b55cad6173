#pragma once
// Health inputs for tests: a machine where every fixed card reads "ok".

#include "health/inputs.h"

namespace kesh::health {

// The instant the health tests build at.
inline const Time kT = FromUnix(1'790'000'000);

}  // namespace kesh::health

namespace kesh::health::testing {

inline Inputs Healthy(Time now) {
  Inputs in;
  in.Now = now;
  in.TreesWatched = 2;
  in.ClaudeRoot = "/h/.claude/projects";
  in.CodexRoot = "/h/.codex/sessions";
  in.Stats = IndexStats{10, 20, 0, now - kMinute};
  in.CacheBudget = 10 * kHour;
  in.Claude = limits::Claude{};
  in.Claude->ObservedAt = now - kMinute;
  in.Codex = limits::Codex{};
  in.RefreshEvery = 2 * kMinute;
  in.GoalInterval = 5 * kMinute;
  return in;
}

}  // namespace kesh::health::testing
