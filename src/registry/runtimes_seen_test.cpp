/*
 * Fills a State with complete sessions, makes some of them unfit for a runtime choice, and checks
 * which ones SeenRuntimes returns and which executable runtimes::Resolve picks from them. Both the
 * sessions and the marks in Ours have to be in the State before SeenRuntimes reads it.
 */
#include "registry/runtimes_seen.h"

#include <gtest/gtest.h>

#include "registry/testing/store_util.h"

namespace kesh::registry {
namespace {

TEST(SeenRuntimes, OnlySessionsAChoiceMayPick) {
  State st = State::Fresh("machine", "/state");
  Session a = testutil::FullSession("ses_00000000000a");
  Session b = testutil::FullSession("ses_00000000000b");
  Session c = testutil::FullSession("ses_00000000000c");
  Session d = testutil::FullSession("ses_00000000000d");
  Session e = testutil::FullSession("ses_00000000000e");
  d.RuntimeExe.clear();  // no executable recorded
  e.Runtime = "codex";
  e.RuntimeExe = "/usr/bin/codex";
  for (const Session& s : {a, b, c, d, e}) st.PutSession(s);
  // The key has to equal the native id FullSession gives b, or b would stay in the result and the
  // size below would be 3.
  st.Ours["native-ses_00000000000b"] = true;  // by native id
  st.Ours["ses_00000000000c"] = true;         // by session id

  runtimes::SeenSessions seen = SeenRuntimes(st);
  // Of five sessions, b and c are ours and d has no executable, which leaves a and e. The
  // assertion also guards the two indexes used below.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].ID, a.ID);
  EXPECT_EQ(seen[0].NativeID, a.NativeID);
  EXPECT_EQ(seen[0].Runtime, "claude_code");
  EXPECT_EQ(seen[0].Exe, a.RuntimeExe);
  EXPECT_EQ(seen[0].Env, a.Rare->RuntimeEnv);
  EXPECT_EQ(seen[0].StartedAt, a.StartedAt);
  EXPECT_FALSE(seen[0].Ours);
  EXPECT_EQ(seen[1].ID, e.ID);
  EXPECT_EQ(seen[1].Runtime, "codex");
  EXPECT_EQ(seen[1].Exe, "/usr/bin/codex");
}

// What the choice makes of the sessions is the same with the ones left out
// as with all of them.
TEST(SeenRuntimes, ChoiceUnchangedByWhatIsLeftOut) {
  State st = State::Fresh("machine", "/state");
  Session ours = testutil::FullSession("ses_00000000000a");
  ours.RuntimeExe = "/opt/ours/claude";
  // Ours starts an hour after theirs and bare two hours after, so neither is left out merely for
  // being older.
  ours.StartedAt = ours.StartedAt + std::chrono::hours(1);
  Session bare = testutil::FullSession("ses_00000000000b");
  bare.RuntimeExe.clear();
  bare.StartedAt = bare.StartedAt + std::chrono::hours(2);
  Session theirs = testutil::FullSession("ses_00000000000c");
  for (const Session& s : {ours, bare, theirs}) st.PutSession(s);
  st.Ours["ses_00000000000a"] = true;

  runtimes::Options opts;
  // The stubs cut the choice off from the machine the test runs on: no variable is set, every path
  // passes Exists and Safe, and no directory exists.
  opts.Env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  opts.Home = "/home/none";
  opts.Exists = [](const std::string&) { return true; };
  opts.Safe = [](const std::string&) { return true; };
  opts.DirExists = [](const std::string&) { return false; };
  runtimes::SeenSessions seen = SeenRuntimes(st);
  runtimes::Choice c = runtimes::Resolve("claude", &seen, opts);
  EXPECT_EQ(c.Exe, theirs.RuntimeExe);
}

}  // namespace
}  // namespace kesh::registry
