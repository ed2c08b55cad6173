/*
 * Checks sending, lane lookup and repository naming over a registry built in memory, with
 * deliveries recorded instead of made. World supplies agents, sessions and a folder-to-repository
 * rule, and its Registry() hands the same state to each TellRegistry. The naming test also
 * replaces the process's folder resolver, because that path does not use the rule given to
 * TellRegistry.
 */
#include "selfreport/tell_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "registry/ids.h"
#include "registry/model.h"
#include "selfreport/testing/tell_world.h"
#include "workbridge/repository_index.h"

namespace kesh::selfreport {
namespace {

constexpr const char* kTellMachine = "mac_tell";
constexpr const char* kRepoA = "remote:github.com/acme/widgets";
// Shares the short name widgets with kRepoA, so the owner is needed to tell them apart once both
// are declared.
constexpr const char* kRepoB = "remote:github.com/other/widgets";

using testing::RecordedSends;

// The world of these tests, with its own machine id.
struct World : testing::TellWorld {
  World() : TellWorld(kTellMachine, kRepoA, kRepoB) {}
};

TEST(SendToSessionIn, AnUnknownSessionStartsNoDeliveryAndAKnownOneCarriesItsRecord) {
  // Must exist before the first send, since its constructor swaps the delivery hook; its
  // destructor puts the old one back.
  RecordedSends fake;
  World w;
  const std::string id = w.Session("", "/a");
  messaging::AutomatedResult r = SendToSessionIn(w.cfg, *w.st, "ses_000000000000", "hello");
  EXPECT_FALSE(r.Sent);
  EXPECT_EQ(r.Why, "Kesh has no record of that session");
  // The refusal comes before the hook is called, so nothing is recorded.
  EXPECT_TRUE(fake.got.empty());

  r = SendToSessionIn(w.cfg, *w.st, id, "hello");
  EXPECT_TRUE(r.Sent);
  EXPECT_EQ(r.Channel, "socket");
  ASSERT_EQ(fake.got.size(), 1u);
  EXPECT_EQ(fake.got[0].Session, id);
  // The native id is the machine id plus a running number, and this is the first session of this
  // World.
  EXPECT_EQ(fake.got[0].Native, std::string(kTellMachine) + "-native-1");
  EXPECT_EQ(fake.got[0].Runtime, "claude_code");
  EXPECT_EQ(fake.got[0].Ask, "hello");
  EXPECT_FALSE(fake.got[0].Ended);
}

TEST(LiveOfLane, TheLaneIsTheAgentsLiveSessionsInTheRepository) {
  World w;
  const std::string mirel = w.Agent("acme-widgets", "mirel");
  const std::string fenlow = w.Agent("acme-widgets", "Fenlow");
  const std::string m1 = w.Session(mirel, "/a/checkout");
  const std::string m2 = w.Session(mirel, "/a/other-worktree");
  w.Session(mirel, "/b/checkout");                           // another repository
  w.Session(mirel, "/a/checkout", Duration{0}, true);        // ended
  // The world's EndAfter is 3600 seconds, so two hours of quiet is well beyond it.
  w.Session(mirel, "/a/checkout", 2 * 3600 * kSecond);       // quiet past EndAfter
  w.Session(mirel, "/elsewhere");                            // in no repository
  const std::string f1 = w.Session(fenlow, "/a/checkout");

  struct Case {
    const char* name;
    std::string agent, built_in, repo, left_out;
    std::vector<std::string> want;
    bool left;
  };
  const std::vector<Case> cases = {
      {"built-in lane", "mirel", "mirel", kRepoA, "", {m1, m2}, false},
      {"caller left out", "mirel", "mirel", kRepoA, m1, {m2}, true},
      {"repository key in another case", "mirel", "mirel", "REMOTE:github.com/acme/widgets", "",
       {m1, m2}, false},
      {"named lane, any case", "fenlow", "", kRepoA, "", {f1}, false},
      {"blank repository", "mirel", "mirel", " ", "", {}, false},
      {"blank agent", "", "", kRepoA, "", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each row keeps liveness answers and folder ids from carrying over.
    TellRegistry tr = w.Registry();
    LaneLive got = LiveOfLane(tr, c.agent, c.built_in, c.repo, c.left_out);
    // Sessions come in the snapshot's table order, not the order they were added, so both sides
    // are sorted before comparing.
    std::vector<std::string> ids = got.sessions, want = c.want;
    std::sort(ids.begin(), ids.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
    EXPECT_EQ(got.left_out, c.left);
  }
}

// The process's checkout resolver sees the world's folders for its lifetime.
struct WorldResolver {
  // Initialised before the constructor body runs, so it holds the previous resolver and not the
  // replacement.
  workbridge::ResolveRepositoryFn saved = workbridge::resolveRepository();
  explicit WorldResolver(const World& w) {
    // Copies both ids, so the resolver does not depend on the World staying alive.
    workbridge::resolveRepository() = [a = w.repo_a, b = w.repo_b](const std::string& folder)
        -> std::optional<workbridge::RepositoryRef> {
      if (folder.starts_with("/a")) return workbridge::RepositoryRef{a, "widgets", "acme", "/a"};
      if (folder.starts_with("/b")) return workbridge::RepositoryRef{b, "widgets", "other", "/b"};
      return std::nullopt;
    };
  }
  ~WorldResolver() { workbridge::resolveRepository() = saved; }
  // A copy would restore the saved resolver a second time, perhaps while another is in place.
  WorldResolver(const WorldResolver&) = delete;
  WorldResolver& operator=(const WorldResolver&) = delete;
};

TEST(RepositoryWords, ShortNameAmongTheDeclaringRepositories) {
  World w;
  // RepositoryWords passes only the state to the repository index, and RepositoryIDOf takes only a
  // folder, so neither sees the rule inside World's Registry().
  WorldResolver resolver(w);
  TellRegistry alone = w.Registry();
  // Checked before the second declaration is added, because both registries point at the same
  // state and the name would then need its owner: widgets becomes acme/widgets.
  EXPECT_EQ(RepositoryWords(alone, kRepoA), "widgets");
  EXPECT_EQ(RepositoryWords(alone, ""), "its repository");
  // A declaration in a second repository of the same short name.
  w.Agent("other-widgets", "scout", "/b/checkout/.kesh/agents.toml");
  TellRegistry both = w.Registry();
  EXPECT_EQ(RepositoryWords(both, kRepoA), "acme/widgets");
  EXPECT_EQ(RepositoryIDOf("/b/checkout"), kRepoB);
  // A folder of blanks gives an empty id rather than an error.
  EXPECT_EQ(RepositoryIDOf("   "), "");
}

}  // namespace
}  // namespace kesh::selfreport
