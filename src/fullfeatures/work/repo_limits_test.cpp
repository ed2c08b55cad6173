// The repository slot limits the work-board family gathers for coordinator
// sessions, from real checkouts' .kesh/workers.toml files.
#include "topics/work/repo_limits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "engine/engine.h"
#include "fullfeatures/testing/work_engine.h"
#include "daemon/testing/engine_features.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "testing/temp_dir.h"

namespace kesh::engine {
namespace {

using kesh::testing::TempDir;
using topics::work::repoLimitCache;
using kesh::testing::WriteFile;

// Sets both file times to a whole second, so the test decides whether the file seems to have
// moved, not the speed of its writes. A failed ASSERT here returns from this helper alone; the
// calling test runs on.
void limitsMtime(const std::string& p, int64_t sec) {
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

// A checkout top with a .git folder and, when limit is set, a workers file.
std::string limitsCheckout(const TempDir& d, const std::string& name, const std::string& workers) {
  const std::string top = d.Sub(name);
  ::mkdir(top.c_str(), 0700);
  ::mkdir((top + "/.git").c_str(), 0700);
  ::mkdir((top + "/src").c_str(), 0700);
  // An empty text makes no .kesh folder at all, which is the case of a checkout without a limit.
  if (!workers.empty()) {
    ::mkdir((top + "/.kesh").c_str(), 0700);
    WriteFile(top + "/.kesh/workers.toml", workers);
  }
  return top;
}

TEST(RepoLimitCache, ReadsOnceAndAgainOnlyWhenTheFileMoves) {
  TempDir d;
  const std::string top = limitsCheckout(d, "shop", "limit = 2\n");
  const std::string file = top + "/.kesh/workers.toml";
  limitsMtime(file, 1'700'000'000);
  repoLimitCache cache;
  int reads = 0;
  // Counts and then calls the real reader, so reads tells how often the cache went past its kept
  // value while the limits stay true.
  cache.slotLimitAt = [&](const std::string& t) {
    ++reads;
    return slotlimit::LimitAt(t);
  };
  EXPECT_EQ(cache.of(top), 2);
  EXPECT_EQ(cache.of(top), 2);
  EXPECT_EQ(reads, 1);
  // Both texts are 10 bytes long, so the size cannot give the change away and the modification
  // time alone decides.
  WriteFile(file, "limit = 3\n");
  limitsMtime(file, 1'700'000'000);  // same size and time: the kept limit stands
  EXPECT_EQ(cache.of(top), 2);
  limitsMtime(file, 1'700'000'005);
  EXPECT_EQ(cache.of(top), 3);
  EXPECT_EQ(reads, 2);
  // Zero, a string, broken TOML and a file without a limit key all come out as 0.
  for (const std::string bad : {"limit = 0\n", "limit = \"four\"\n", "not toml [\n", "prefer = \"sooner\"\n"}) {
    WriteFile(file, bad);
    // The lengths 10, 15, 11 and 18 give four different seconds, so each text has a stamp of its
    // own and is not taken for the one before.
    limitsMtime(file, 1'700'000'100 + static_cast<int64_t>(bad.size()));
    EXPECT_EQ(cache.of(top), 0) << bad;
  }
  ASSERT_EQ(::unlink(file.c_str()), 0);
  EXPECT_EQ(cache.of(top), 0);
  // A folder in place of the file gives 0 and is never read.
  ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
  const int before = reads;
  EXPECT_EQ(cache.of(top), 0);
  EXPECT_EQ(reads, before);
}

TEST(CoordinatorRepoLimits, GatheredForLiveCoordinatorsOnly) {
  TempDir dir;
  TempDir work;
  auto e = Engine::New(ConfigIn(dir.path()), WithFeatures());
  ASSERT_NE(e->Reg(), nullptr);
  const std::string shop = limitsCheckout(work, "shop", "limit = 2\n");
  const std::string bare = limitsCheckout(work, "bare", "");
  const std::string loose = work.Sub("loose");
  ::mkdir(loose.c_str(), 0700);
  struct Put {
    std::string native, agent, cwd;
    bool ended;
  };
  // c1 sits in a subfolder of its checkout, c2 has no workers file, c3 has no .git folder, c4 has
  // ended and b1 is live but another agent.
  const std::vector<Put> puts = {
      {"c1", "kesh-coordinator", shop + "/src", false}, {"c2", "kesh-coordinator", bare, false},
      {"c3", "kesh-coordinator", loose, false},         {"c4", "kesh-coordinator", work.Sub("gone"), true},
      {"b1", "builder", shop, false},
  };
  Status st = e->Reg()->Model().Update([&](registry::State& s) {
    for (const Put& p : puts) {
      registry::Session rs;
      rs.Runtime = "claude_code";
      rs.NativeID = p.native;
      rs.ID = registry::SessionID(s.MachineID, rs.Runtime, rs.NativeID);
      rs.AgentID = registry::AgentIDUnscoped(p.agent);
      rs.Cwd = p.cwd;
      rs.StartedAt = Now() - kHour;
      if (p.ended) rs.EndedAt = Now();
      s.PutSession(rs);
      s.Touch(rs.ID);
    }
  });
  ASSERT_TRUE(st) << st.error().text();
  // Each call gathers afresh, so two calls share nothing but what the engine itself keeps.
  auto gather = [&] {
    Lap lap(e->clock());
    wire::BuildTiming t;
    return e->Inputs().Gather(Now(), t, lap).coordinator_limits;
  };
  // The key is the session's own folder, not the checkout's top: c1 gets shop's 2 under shop/src.
  // c4 and b1 have no entry, while a live coordinator without a limit keeps one with 0.
  EXPECT_EQ(gather(), (std::map<std::string, int>{{shop + "/src", 2}, {bare, 0}, {loose, 0}}));
  const std::string file = shop + "/.kesh/workers.toml";
  WriteFile(file, "limit = 3\n");
  // The size is unchanged again, so the new time is what makes the engine read 3.
  limitsMtime(file, 1'700'000'009);
  EXPECT_EQ(gather().at(shop + "/src"), 3);
  ASSERT_EQ(::unlink(file.c_str()), 0);
  EXPECT_EQ(gather().at(shop + "/src"), 0);
  ASSERT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh::engine
