// The workspaces topic over one build's inputs: the five kinds of entry in
// their order, what each record part waits for, and the next change.
#include "places/workspaces_topic.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

#include "wire/plans/topics_plans.h"

namespace kesh::places {
namespace topic_test {
namespace {

const Time kNow = FromUnix(1767225600);
constexpr Duration kDay = 24 * kHour;
const std::string kApp = "remote:github.com/acme/app";
const std::string kApi = "remote:github.com/acme/api";
const std::string kWeb = "remote:github.com/acme/web";
const std::string kLab = "remote:gitlab.com/other/lab";
const std::string kLocal = "git:/home/o/notes/.git";

RowsPtr Rows(std::vector<std::string> rail, std::vector<std::string> known = {}) {
  return std::make_shared<RowRepositories>(RowRepositoriesFrom(nullptr, rail, known));
}

WorkspaceInputs ReadInputs() {
  WorkspaceInputs in;
  in.Now = kNow;
  in.WorkspacesRead = true;
  in.RailRead = true;
  return in;
}

struct Shape {
  std::string key, kind, section, name, line2;
  bool editable = false, kept_by_hand = false;
  size_t members = 0;
};

std::vector<Shape> Shapes(const wire::Workspaces& t) {
  std::vector<Shape> out;
  for (const wire::WorkspaceEntry& e : t.entries) {
    out.push_back({e.key, e.kind, e.section, e.name, e.line2, e.editable, e.kept_by_hand,
                   e.repositories.size()});
  }
  return out;
}

void ExpectShapes(const wire::Workspaces& t, const std::vector<Shape>& want) {
  std::vector<Shape> got = Shapes(t);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].key, want[i].key);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].section, want[i].section);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].line2, want[i].line2);
    EXPECT_EQ(got[i].editable, want[i].editable);
    EXPECT_EQ(got[i].kept_by_hand, want[i].kept_by_hand);
    EXPECT_EQ(got[i].members, want[i].members);
  }
}

const Shape kLoose{"loose", "loose", "loose", "Loose work", "no repository"};

TEST(WorkspacesTopic, NothingGivesOnlyTheLooseEntryAndEmptyParts) {
  WorkspacesBuilt b = BuildWorkspacesAt(WorkspaceInputs{});
  ExpectShapes(b.Topic, {kLoose});
  EXPECT_TRUE(b.Topic.suggestions.empty());
  EXPECT_EQ(b.Topic.needs_you, wire::NeedsYou{});
  ASSERT_TRUE(b.Topic.setup);
  EXPECT_EQ(b.Topic.setup->state, "reading");
  EXPECT_FALSE(b.Topic.unplaced);
  EXPECT_FALSE(b.Topic.seen);
  EXPECT_EQ(b.Topic.edit_lead, "");
  EXPECT_TRUE(IsZero(b.Next));
}

TEST(WorkspacesTopic, KeptWorkspacesThenRailThenTeammatesThenLoose) {
  WorkspaceInputs in = ReadInputs();
  in.Rows = Rows({kApi, kWeb, kLocal, " Remote:github.com/acme/WEB ", kApp});
  in.Workspaces = {{"ws:00000001", "Platform", {kApp, kApi}, std::nullopt},
                   {"ws:00000002", "Empty", {}, std::nullopt},
                   {"ws:00000003", "Solo", {kApp}, std::nullopt}};
  in.KeptByHand = {"Remote:github.com/acme/WEB"};
  in.Teams = {{"t1", "Core", {kLab, "remote:gitlab.com/zeta/aaa", kApp}},
              {"t2", "Ops", {kLab}}};
  WorkspacesBuilt b = BuildWorkspacesAt(in);
  ExpectShapes(b.Topic,
               {{"ws:00000001", "workspace", "kept", "Platform", "2 repositories", true, false, 2},
                {"ws:00000002", "workspace", "kept", "Empty", "0 repositories", true, false, 0},
                // Drawn again, although the first workspace has it.
                {"ws:00000003", "workspace", "kept", "Solo", "1 repository", true, false, 1},
                // The rail's second spelling of web is not drawn again.
                {kLocal, "repository", "kept", "notes", "no remote", false, false, 1},
                {kWeb, "repository", "kept", "web", "acme", false, true, 1},
                {"remote:gitlab.com/zeta/aaa", "repository", "not_here", "aaa",
                 "not on this machine", false, false, 1},
                {kLab, "repository", "not_here", "lab", "not on this machine", false, false, 1},
                kLoose});
  const wire::WorkspaceEntry& lab = b.Topic.entries[6];
  EXPECT_EQ(lab.teams, (std::vector<wire::WorkspaceTeam>{{"t1", "Core"}, {"t2", "Ops"}}));
  EXPECT_FALSE(lab.last);
  EXPECT_TRUE(lab.repositories[0].not_here);
  EXPECT_EQ(lab.repositories[0].fact, "");
  for (const wire::WorkspaceEntry& e : b.Topic.entries) EXPECT_FALSE(e.mirel) << e.key;
  EXPECT_EQ(b.Topic.entries[0].repositories[0].fact, "kept");
  // Only the landing workspace's member says where it moves from.
  EXPECT_EQ(b.Topic.entries[0].repositories[0].moves_here_from,
            (std::vector<std::string>{"ws:00000003"}));
  EXPECT_TRUE(b.Topic.entries[2].repositories[0].moves_here_from.empty());
  EXPECT_EQ(b.Topic.edit_lead, "Your 3 workspaces. Nothing changes until you save.");
}

// Every entry with members carries the project manager's line over them;
// none without the project manager's topic, none on the loose entry.
TEST(WorkspacesTopic, EntriesWithMembersCarryTheProjectManagersLine) {
  WorkspaceInputs in = ReadInputs();
  in.Workspaces = {{"ws:00000001", "Platform", {kApp, kApi}, std::nullopt},
                   {"ws:00000002", "Web", {kWeb}, std::nullopt},
                   {"ws:00000003", "Empty", {}, std::nullopt}};
  EXPECT_FALSE(BuildWorkspacesAt(in).Topic.entries[0].mirel);

  auto topic = std::make_shared<wire::Mirel>();
  topic->folds = {{.repository = "Remote:github.com/acme/API", .tier = "idle", .line = "mirel last ran at 09:00",
                   .at = kNow - kHour},
                  {.repository = kApp, .tier = "idle", .line = "mirel last ran yesterday", .at = kNow - kDay}};
  in.Mirel = topic;
  WorkspacesBuilt b = BuildWorkspacesAt(in);
  ASSERT_EQ(b.Topic.entries.size(), 4u);
  std::map<std::string, std::optional<wire::WorkspaceMirel>> got;
  for (const wire::WorkspaceEntry& e : b.Topic.entries) got[e.key] = e.mirel;
  EXPECT_EQ(got["ws:00000001"], (wire::WorkspaceMirel{"idle", "mirel last ran at 09:00", kNow - kHour}));
  EXPECT_EQ(got["ws:00000002"], (wire::WorkspaceMirel{"never", "Mirel has not run here yet.", std::nullopt}));
  EXPECT_FALSE(got["ws:00000003"]);
  EXPECT_FALSE(got["loose"]);
}

TEST(WorkspacesTopic, MirrorOnlyForGithubWithATarget) {
  struct Case {
    std::optional<workspaces::Mirror> mirror;
    bool shown;
  };
  const std::vector<Case> cases = {
      {workspaces::Mirror{"github", kApp}, true},
      {workspaces::Mirror{"GitHub", kApp}, false},
      {workspaces::Mirror{"github ", kApp}, false},
      {workspaces::Mirror{"github", ""}, false},
      {workspaces::Mirror{"off", ""}, false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    WorkspaceInputs in = ReadInputs();
    in.Workspaces = {{"ws:00000001", "P", {kApp}, c.mirror}};
    WorkspacesBuilt b = BuildWorkspacesAt(in);
    const auto& m = b.Topic.entries[0].mirror;
    EXPECT_EQ(m.has_value(), c.shown) << (c.mirror ? c.mirror->Store : "none");
    if (c.shown) {
      EXPECT_EQ(m->store, "github");
      EXPECT_EQ(m->target, kApp);
    }
  }
}

wire::Scope RepoScope(std::string id, std::optional<bool> kept) {
  wire::Scope s;
  s.key = std::move(id);
  s.kind = "repository";
  s.kept = kept;
  return s;
}

TEST(WorkspacesTopic, RecentEntriesAreCappedAndNeedAClock) {
  WorkspaceInputs in = ReadInputs();
  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) {
    const std::string id = "remote:github.com/acme/r" + std::to_string(i);
    ids.push_back(id);
    in.Scopes.scopes.push_back(RepoScope(id, false));
    in.LastWork[id] = kNow - (i + 1) * kHour;
  }
  // Kept scopes, unsaid ones and old work are never recent.
  in.Scopes.scopes.push_back(RepoScope(kApi, true));
  in.Scopes.scopes.push_back(RepoScope(kWeb, std::nullopt));
  in.Scopes.scopes.push_back(RepoScope(kLab, false));
  in.LastWork[kApi] = in.LastWork[kWeb] = kNow - kMinute;
  in.LastWork[kLab] = kNow - 25 * kHour;
  in.Rows = Rows({}, ids);
  WorkspacesBuilt b = BuildWorkspacesAt(in);
  ASSERT_EQ(b.Topic.entries.size(), 6u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(b.Topic.entries[i].key, ids[i]);
    EXPECT_EQ(b.Topic.entries[i].section, "recent");
    EXPECT_EQ(b.Topic.entries[i].line2, "acme");
    EXPECT_TRUE(b.Topic.entries[i].last);
  }
  in.Now = Time{};
  EXPECT_EQ(BuildWorkspacesAt(in).Topic.entries.size(), 1u);
}

TEST(WorkspacesTopic, SeenWaitsForTheRailAndTheFile) {
  struct Case {
    bool rail, read, failed;
    bool seen, lead;
    std::string setup;
  };
  const std::vector<Case> cases = {
      {false, false, false, false, false, "reading"},
      {false, true, false, false, true, "reading"},
      {true, false, false, false, false, "reading"},
      {true, true, true, false, false, "none"},
      {true, true, false, true, true, "none"},
  };
  for (const Case& c : cases) {
    WorkspaceInputs in;
    in.Now = kNow;
    in.RailRead = c.rail;
    in.WorkspacesRead = c.read;
    in.WorkspacesReadFailed = c.failed;
    in.Workspaces = {{"ws:00000001", "P", {kApp}, std::nullopt}};
    WorkspacesBuilt b = BuildWorkspacesAt(in);
    SCOPED_TRACE(::testing::Message() << c.rail << c.read << c.failed);
    EXPECT_EQ(b.Topic.seen.has_value(), c.seen);
    EXPECT_EQ(!b.Topic.edit_lead.empty(), c.lead);
    EXPECT_EQ(b.Topic.setup->state, c.setup);
  }
}

TEST(WorkspacesTopic, TheNextChangeFollowsTheKeptMembersFacts) {
  WorkspaceInputs in = ReadInputs();
  in.Rows = Rows({}, {kApp});
  in.Workspaces = {{"ws:00000001", "P", {kApp}, std::nullopt}};
  in.KeptByHand = {kApp};
  const Time last = kNow - (23 * kHour + 59 * kMinute);
  in.LastWork = {{kApp, last}};
  WorkspacesBuilt b = BuildWorkspacesAt(in);
  EXPECT_EQ(b.Topic.entries[0].repositories[0].fact, "work 23 h ago");
  EXPECT_EQ(b.Next, last + kDay);
  in.Now = b.Next;
  b = BuildWorkspacesAt(in);
  EXPECT_EQ(b.Topic.entries[0].repositories[0].fact, "work 1 day ago");
  EXPECT_EQ(b.Next, last + kDay + kNanosecond);
  in.Now = b.Next;
  b = BuildWorkspacesAt(in);
  EXPECT_EQ(b.Topic.entries[0].repositories[0].fact, "kept");
  EXPECT_TRUE(IsZero(b.Next));
}

TEST(WorkspacesTopic, DirectoriesAndFences) {
  EXPECT_TRUE(DirectoriesByRepository({}).empty());
  auto d = DirectoriesByRepository({{"/a", kApp}, {"/b", " Remote:github.com/acme/APP"}, {"/c", " "}});
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d.begin()->second.size(), 2u);
  auto [fence, ok] = SessionRowRepositories(kApp, {kApi}, {kApi});
  EXPECT_TRUE(ok);
  EXPECT_FALSE(fence.empty());
  auto [none, no] = SessionRowRepositories(kApp, {kApi}, {kWeb});
  EXPECT_FALSE(no);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace topic_test
}  // namespace kesh::places
