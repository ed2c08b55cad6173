/*
 * Runs the looked verb on an engine from the JSON request line to the decoded reply. The first
 * test follows the mark, the look window and the plans topic over a series of looks, and checks
 * the mode of the mark file. The second covers an engine with no owner identity and one with no
 * state folder.
 */
#include "topics/arrival/arrival.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "config/testing/state_config.h"
#include "engine/maintain/doors.h"
#include "engine/engine.h"
#include "engine/family_needs.h"
#include "testing/temp_dir.h"
#include "wire/commands/agents.h"

namespace kesh::topics::arrival {
namespace {

// An engine owned by "amy" over a temp state folder, and its looked verb.
struct Owned {
  // An empty login empties the display name too, leaving nothing to form a mark key from. An empty
  // state_dir clears StateDir, whatever StateConfig filled in.
  explicit Owned(std::string login, std::string state_dir) {
    engine::EngineOptions o;
    o.identity = [login] { return identity::Identity{.Display = login.empty() ? "" : "Amy", .Login = login}; };
    config::Config c = kesh::testing::StateConfig(state_dir);
    if (state_dir.empty()) c.StateDir.clear();
    e = engine::Engine::New(c, std::move(o));
    for (auto& v : Declare().verbs(*e)) {
      if (v.name == "looked") looked = v;
    }
  }
  // A failed reply is recorded as a test failure and comes back as an empty result, so the
  // caller's checks still run.
  wire::LookedResult Look(const std::string& line) {
    auto reply = looked.handler(line);
    EXPECT_TRUE(reply) << reply.error().text();
    auto r = wire::DecodeLine<wire::LookedResult>(reply && *reply ? **reply : "");
    EXPECT_TRUE(r);
    return r ? *r : wire::LookedResult{};
  }
  std::unique_ptr<engine::Engine> e;
  verbs::Entry looked;
};

std::string At(Time t) { return R"({"type":"looked","id":"r1","at":")" + FormatRFC3339(t) + R"("})"; }

TEST(ArrivalLooked, TheVerbMovesTheMarkAndOpensAWindowForThePlans) {
  testing::TempDir dir;
  Owned o("amy", dir.path());
  ASSERT_TRUE(o.looked.handler);
  Time now = o.e->clock().Now();
  // Cut to whole seconds, so the time passes through its text form unchanged and can be compared
  // with the mark.
  Time first = FromUnix(UnixSeconds(now)) - 2 * kHour;
  auto r = o.Look(At(first));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.mark, first);
  EXPECT_EQ(r.correlated.id, "r1");
  EXPECT_FALSE(o.e->Needs().InteractiveNow().contains("plans"));
  struct stat st{};
  ASSERT_EQ(stat(dir.Sub("lastlook.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  r = o.Look(At(first + 10 * kMinute));
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(o.e->Needs().InteractiveNow().contains("plans"));
  // This look comes 35 minutes after the one at +10 and opens the plans, which that one did not.
  // The window then holds the time of the look before, first + 10 minutes.
  r = o.Look(At(first + 45 * kMinute));
  EXPECT_EQ(r.mark, first + 45 * kMinute);
  EXPECT_TRUE(o.e->Needs().InteractiveNow().contains("plans"));
  EXPECT_EQ(o.e->WithLock([&] { return lookWindowLocked(LooksOf(*o.e), OwnerKey(*o.e)); }), first + 10 * kMinute);

  // A stamp that does not parse is refused and moves nothing.
  auto bad = o.looked.handler(R"({"type":"looked","id":"r2","at":"yesterday"})");
  EXPECT_FALSE(bad);
  // Repeating the last good stamp shows that the refused one left the mark alone; an equal stamp
  // does not move it either.
  r = o.Look(At(first + 45 * kMinute));
  EXPECT_EQ(r.mark, first + 45 * kMinute);
  EXPECT_EQ(r.detail, "the mark is already later");
}

TEST(ArrivalLooked, NoIdentityKeepsNoMarkAndNoFolderWritesNothing) {
  testing::TempDir dir;
  Owned nobody("", dir.path());
  auto r = nobody.Look(R"({"type":"looked","id":"r1"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.detail, "this machine has no identity to keep a mark for");

  // Without a folder the look still succeeds with an empty detail, and the missing "at" gives a
  // mark of now.
  Owned memory("amy", "");
  r = memory.Look(R"({"type":"looked","id":"r1"})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.detail, "");
  EXPECT_FALSE(IsZero(r.mark));
}

}  // namespace
}  // namespace kesh::topics::arrival
