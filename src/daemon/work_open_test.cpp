// The daemon opens the machine's work board at start and tails its journal
// with the other stores.
#include <gtest/gtest.h>

#include "base/context.h"
#include "daemon/testing/daemon_harness.h"
#include "engine/engine.h"
#include "work/store.h"
#include "workbridge/store_bridge.h"
#include "config/testing/state_config.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;

TEST(WorkOpen, TheDaemonOpensWorkDbAndTailsAnotherWritersRows) {
  auto d = DaemonHarness::StartEngine();
  ASSERT_TRUE(d) << d.error().text();
  engine::Engine* e = (*d)->engine();
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->Work(), nullptr);
  EXPECT_FALSE(e->WorkErr());

  auto other = workbridge::OpenWorkStore(kesh::testing::StateConfig((*d)->state()), {});
  ASSERT_TRUE(other && *other);
  // This write goes through a second store opened on the same state folder, so the row comes from
  // a writer other than the engine's own.
  ASSERT_TRUE((*other)->Capabilities().strips->SetStripSettings(Context::Background(), work::StripSettingsSet{.On = false}));
  Result<int64_t> last = (*other)->core().LastJournalSeq(Context::Background());
  ASSERT_TRUE(last);
  // last is read before Close, and the store is closed before the engine looks, so this writer
  // adds nothing between the number it read and the look that must reach it.
  ASSERT_TRUE((*other)->core().Close());
  engine::StoreSeqs seqs = e->Tail().SeqsAfterALook();
  ASSERT_TRUE(seqs.contains("work"));
  EXPECT_EQ(seqs["work"], *last);
}

}  // namespace
}  // namespace kesh::daemon
