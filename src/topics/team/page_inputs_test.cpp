/*
 * Checks the scopes, remotes and pull-request states on small hand-made values, with a stub
 * resolver in place of an engine.
 */
#include "topics/team/page_inputs.h"

#include <gtest/gtest.h>

#include "outputs/state/shelves.h"
#include "registry/model.h"

namespace kesh::topics::team {
namespace {

using ::kesh::team::WorkspaceScope;

TEST(TeamPageInputs, ScopesForWorkspacesAndUnheldTeamRepositories) {
  // The keyless workspace and the second "w-app" yield no scope, yet the repositories they list
  // still count as held.
  const std::vector<places::WorkspaceDef> ws = {
      {"w-app", "App", {" Remote:GitHub.com/Acme/App "}, std::nullopt},
      {"", "Unkeyed", {"remote:github.com/acme/tools"}, std::nullopt},
      {"w-app", "Again", {"remote:github.com/acme/other"}, std::nullopt},
  };
  // Core's app is held despite the other spelling's capitals and spaces, and "w-app" is already a
  // scope key. Ops repeats lib, and tools is held by the keyless workspace. That leaves lib, once.
  const std::vector<places::WorkspaceTeamDef> teams = {
      {"t1", "Core", {"remote:github.com/acme/app", "remote:github.com/acme/lib", "w-app"}},
      {"t2", "Ops", {"remote:github.com/acme/lib", "remote:github.com/acme/tools"}},
  };
  EXPECT_EQ(teamWorkspaces(ws, teams),
            (std::vector<WorkspaceScope>{{"w-app", {" Remote:GitHub.com/Acme/App "}},
                                         {"remote:github.com/acme/lib", {"remote:github.com/acme/lib"}}}));
  EXPECT_TRUE(teamWorkspaces({}, {}).empty());
}

TEST(TeamPageInputs, RemotesAndPullRequests) {
  auto reg = std::make_shared<registry::State>();
  // Two sessions share /a, one folder resolves to nothing and one session has no folder.
  for (auto [id, cwd] : {std::pair{"s1", "/a"}, {"s2", "/a"}, {"s3", "/b"}, {"s4", "/none"}, {"s5", ""}}) {
    auto s = std::make_shared<registry::Session>();
    s->ID = id;
    s->Cwd = cwd;
    reg->Sessions[id] = s;
  }
  dirRemotes memo([](const std::string& f) -> std::optional<wire::RepositoryRef> {
    if (f == "/a") return wire::RepositoryRef{"remote:github.com/acme/app", "", "", "/a"};
    if (f == "/b") return wire::RepositoryRef{"git:/b", "", "", "/b"};
    return std::nullopt;
  });
  // /b resolves to a "git:" id, which names no remote, so app alone remains.
  EXPECT_EQ(remotesSet(reg, memo), (std::set<std::string>{"github.com/acme/app"}));
  // Five sessions cost three lookups: /a once for both its sessions, /b and /none; the empty
  // folder is not looked up.
  EXPECT_EQ(memo.Asked(), 3u);
  EXPECT_TRUE(remotesSet(nullptr, memo).empty());

  ::kesh::outputs::State st = ::kesh::outputs::NewState();
  const Time at = FromUnix(1'800'000'000);
  // The trailing slash is there to be normalised away in the map's key.
  st.PRs->emplace("https://github.com/acme/app/pull/7/",
                  std::make_shared<const ::kesh::outputs::PRState>(::kesh::outputs::PRState{.URL = "u", .State = "merged", .At = at}));
  const ::kesh::team::PRStates prs = prStatesOf(&st);
  ASSERT_EQ(prs.size(), 1u);
  EXPECT_EQ(prs.begin()->first, "https://github.com/acme/app/pull/7");
  EXPECT_EQ(prs.begin()->second, (::kesh::team::TopicPR{"merged", at}));
  EXPECT_TRUE(prStatesOf(nullptr).empty());
}

}  // namespace
}  // namespace kesh::topics::team
