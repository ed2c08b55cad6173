#include "engine/assembly/fast_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/engine.h"
#include "engine/testing/tree_home.h"
#include "hooks/spool.h"
#include "registry/ids.h"
#include "registry/store.h"

namespace kesh::engine {
namespace {

class FastPathTest : public TreeHomeTest {};

hooks::Event Prompt(const std::string& native, Time at) {
  hooks::Event e;
  e.event = "UserPromptSubmit";
  e.runtime = "claude_code";
  e.at = at;
  e.session_id = native;
  e.cwd = "/w";
  return e;
}

// A flood of hook events is applied a bounded slice at a time, each its own
// registry write and its own applied callback, until the spool is empty:
// every session arrives, and no slice holds more than the bound.
TEST_F(FastPathTest, AFloodIsAppliedInBoundedSlices) {
  std::unique_ptr<Engine> e = Engine::New(Cfg());
  std::vector<int64_t> slices;
  e->FastPath().SetOnHooksApplied([&](int64_t n, bool) { slices.push_back(n); });
  e->FastPath().SetBatchBounds(4, 1 << 20);
  hooks::Spool spool(tmp_.Sub("state/hooks.spool"));
  const Time at = SystemClock().Now();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(spool.Append(Prompt("f-" + std::to_string(i), at)));
  EXPECT_EQ(e->FastPath().ApplyHooks(at), 10);
  EXPECT_EQ(slices, (std::vector<int64_t>{4, 4, 2}));
  e->Reg()->Model().Invalidate();
  std::shared_ptr<const registry::State> st = e->Reg()->Model().Snapshot();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(st->FindSession(registry::SessionID(st->MachineID, "claude_code", "f-" + std::to_string(i))),
              nullptr);
  }
  // Nothing is left behind for the next call.
  slices.clear();
  EXPECT_EQ(e->FastPath().ApplyHooks(at), 0);
  EXPECT_TRUE(slices.empty());
}

}  // namespace
}  // namespace kesh::engine
