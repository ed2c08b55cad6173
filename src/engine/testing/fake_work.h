#pragma once
// A work store for the engine's build tests: its board read can block until
// the read's context ends, fail, or answer; and the state config they use.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/testing/util.h"

namespace kesh::engine {

inline config::Config ConfigIn(const std::string& dir) {
  config::Config c = kesh::testing::StateConfig(dir);
  c.ClaudeProjects = dir + "/claude/projects";
  c.CodexSessions = dir + "/codex/sessions";
  return c;
}

// A work store whose board read blocks until its context ends (or the test
// lets it go), with the optional capabilities the test asks for.
class FakeWork : public WorkHandle, public WorkSnapshotter, public WorkJournalSeq {
 public:
  bool block = false;
  std::optional<Error> fail;
  WorkTopic topic;
  Signal released;

  WorkCapabilities Capabilities() override { return {.board = this, .seq = this}; }
  Result<WorkTopic> Snapshot(const Context& ctx) override {
    if (block) {
      while (!ctx.IsDone() && !released.IsClosed()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      KESH_TRY(ctx.Err());
    }
    if (fail) return Fail(*fail);
    return topic;
  }
  Result<int64_t> LastJournalSeq(const Context&) override { return 42; }
};


}  // namespace kesh::engine
