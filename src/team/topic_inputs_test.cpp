/*
 * Checks that repository matching ignores case and outer spaces, and that results keep the team's
 * own spelling.
 */
#include "team/topic_inputs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh::team {
namespace {

TEST(ScopeFor, TakesEachTeamRepositoryOnceInTheTeamsSpelling) {
  const Membership m{.id = "t1", .repos = {"GitHub.com/Acme/App", "github.com/acme/lib"}};
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> want;
  };
  // In the first row three ids name two repositories, because the first two differ only in prefix,
  // case and spaces. The second row shows that unknown and empty ids are passed over.
  for (const Case& c : std::vector<Case>{
           {{"remote:github.com/acme/app", " github.com/ACME/app ", "github.com/acme/lib"},
            {"GitHub.com/Acme/App", "github.com/acme/lib"}},
           {{"github.com/acme/lib", "github.com/other/x", ""}, {"github.com/acme/lib"}},
           {{"github.com/other/x"}, {}},
           {{}, {}},
       }) {
    auto [scope, any] = scopeFor(m, c.ids);
    EXPECT_EQ(scope.remotes, c.want);
    EXPECT_EQ(any, !c.want.empty());
    EXPECT_FALSE(scope.all);
  }
  auto [scope, any] = scopeFor(m, {"github.com/acme/app"});
  EXPECT_TRUE(scope.Has(" GITHUB.com/acme/app"));
  EXPECT_FALSE(scope.Has("github.com/acme/lib"));
  EXPECT_FALSE(scope.Has(""));
  // With all set, Has answers before it looks at the keys, which are empty here.
  repoScope all{.all = true};
  EXPECT_TRUE(all.Has("anything"));
}

TEST(SeenHere, TrimmedLowerCasedAndFalseWithoutHere) {
  TopicInputs in;
  // An unset optional reaches seenIn as a null pointer.
  EXPECT_FALSE(seenHere(in, "github.com/acme/app"));
  in.here = HereRemotes{{"github.com/acme/app", true}};
  EXPECT_TRUE(seenHere(in, "  GitHub.com/Acme/App "));
  EXPECT_FALSE(seenHere(in, "github.com/acme/lib"));
}

}  // namespace
}  // namespace kesh::team
