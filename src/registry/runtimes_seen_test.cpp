#include "registry/runtimes_seen.h"

#include <gtest/gtest.h>

#include "registry/testing/store_util.h"

namespace kesh::registry {
namespace {

TEST(SeenRuntimes, EverySessionWithItsOwnMark) {
  State st = State::Fresh("machine", "/state");
  Session a = testutil::FullSession("ses_00000000000a");
  Session b = testutil::FullSession("ses_00000000000b");
  Session c = testutil::FullSession("ses_00000000000c");
  st.PutSession(a);
  st.PutSession(b);
  st.PutSession(c);
  st.Ours["native-ses_00000000000b"] = true;  // by native id
  st.Ours["ses_00000000000c"] = true;         // by session id

  runtimes::SeenSessions seen = SeenRuntimes(st);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].ID, a.ID);
  EXPECT_EQ(seen[0].NativeID, a.NativeID);
  EXPECT_EQ(seen[0].Runtime, "claude_code");
  EXPECT_EQ(seen[0].Exe, a.RuntimeExe);
  EXPECT_EQ(seen[0].Env, a.Rare->RuntimeEnv);
  EXPECT_EQ(seen[0].StartedAt, a.StartedAt);
  EXPECT_FALSE(seen[0].Ours);
  EXPECT_TRUE(seen[1].Ours);
  EXPECT_TRUE(seen[2].Ours);
}

}  // namespace
}  // namespace kesh::registry
