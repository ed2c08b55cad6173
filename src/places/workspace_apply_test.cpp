// The whole-arrangement check and apply, the folder check and the
// onboarding grouping over a real engine, real workspaces.json files and
// real git checkouts under a temp home folder.
#include "places/workspace_apply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/path.h"
#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "onboard/typed_paths.h"
#include "outputs/store.h"
#include "places/state.h"
#include "places/walk_grouping.h"
#include "places/workspace_verbs.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "places/testdata/worked.h"

namespace kesh::places {
namespace {

using kesh::testing::Git;
using kesh::testing::InitRepo;
using kesh::testing::TempDir;

const std::string kSetApp = "remote:github.com/acme/app";
const std::string kSetApi = "remote:github.com/acme/api";
const std::string kSetWeb = "remote:github.com/acme/web";

// SetAt(0) would be the zero time, which PickForWalk takes as no recorded work, so a dated case
// needs a positive number.
Time SetAt(int64_t s) { return Time{} + s * kSecond; }

TEST(PickForWalk, PicksByPresenceCountAndRecency) {
  // web is left out, so cases can list a member that is not on this machine.
  const Keys here = {"remote:github.com/acme/app", "remote:github.com/acme/api"};
  const std::map<std::string, Time, std::less<>> last = {
      {"remote:github.com/acme/api", SetAt(200)}, {"remote:github.com/acme/app", SetAt(100)}};
  const std::map<std::string, Time, std::less<>> tie = {
      {"remote:github.com/acme/api", SetAt(100)}, {"remote:github.com/acme/app", SetAt(100)}};
  // app has no entry here and so counts as undated: api must win with its time of 50 although app
  // is listed first.
  const std::map<std::string, Time, std::less<>> one_dated = {
      {"remote:github.com/acme/api", SetAt(50)}};
  struct Case {
    std::string name;
    std::vector<std::string> members;
    std::map<std::string, Time, std::less<>> last;
    WalkPick want;
  };
  // The one-member case spells the owner "Acme" while the key set has "acme": the match goes by
  // key, and the member's own spelling must come back. In "no times", web is listed first but is
  // elsewhere, so app is the first one that counts.
  const std::vector<Case> cases = {
      {"all elsewhere", {kSetWeb}, last, {}},
      {"one member", {"remote:github.com/Acme/App"}, {}, {"remote:github.com/Acme/App", "its only repository"}},
      {"no times", {kSetWeb, kSetApp, kSetApi}, {}, {kSetApp, "Kesh picked the first one"}},
      {"latest work", {kSetApp, kSetApi}, last, {kSetApi, "Kesh picked the one with the most recent work"}},
      {"equal times keep order", {kSetApp, kSetApi}, tie, {kSetApp, "Kesh picked the one with the most recent work"}},
      {"undated go last", {kSetApp, kSetApi}, one_dated, {kSetApi, "Kesh picked the one with the most recent work"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalkPick got = PickForWalk(c.members, here, c.last);
    EXPECT_EQ(got.ID, c.want.ID);
    EXPECT_EQ(got.Reason, c.want.Reason);
  }
}

// The pick must pass two tests, present here and a member, and the cases fail them separately and
// together.
TEST(PersonsPick, HonoursOnlyAMemberOnThisMachine) {
  const Keys here = {"remote:github.com/acme/app", "remote:github.com/acme/api"};
  const std::vector<std::string> members = {"remote:github.com/Acme/App", kSetApi};
  struct Case {
    std::string pick, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {kSetWeb, ""},                                 // not here
      {"remote:github.com/other/x", ""},          // neither
      {" remote:github.com/acme/app ", "remote:github.com/Acme/App"},  // spelled as the member
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pick);
    EXPECT_EQ(PersonsPick(c.pick, members, here), c.want);
  }
  // The same pick refused above is honoured once the key set holds it, which shows that presence
  // decided that case.
  EXPECT_EQ(PersonsPick(kSetWeb, {kSetWeb}, {"remote:github.com/acme/web"}), kSetWeb);
  EXPECT_EQ(PersonsPick(kSetApp, {kSetApi}, here), "");  // here, but no member
}

TEST(RepositoryIDShaped, KnowsTheThreeKinds) {
  // A capital letter and a leading space still give a key that begins "remote:". The bare
  // "github.com/acme/app" further down does not, so OnboardGrouping would treat it as a folder.
  EXPECT_TRUE(RepositoryIDShaped(" Remote:github.com/acme/app"));
  EXPECT_TRUE(RepositoryIDShaped("git:/src/app/.git"));
  EXPECT_TRUE(RepositoryIDShaped("path:/src/app"));
  EXPECT_FALSE(RepositoryIDShaped("/home/me/src/app"));
  EXPECT_FALSE(RepositoryIDShaped("github.com/acme/app"));
  EXPECT_FALSE(RepositoryIDShaped(""));
}

// Builds evidence as an editor workspace file would give it. The order of ids matters, since the
// narrowed suggestion keeps it.
wire::WorkspaceSuggestion WalkEditorFile(std::string name, std::vector<std::string> ids) {
  wire::WorkspaceSuggestion s{.id = "sg:x", .evidence = "editor_file", .name = std::move(name)};
  for (std::string& id : ids) s.repositories.push_back({.id = std::move(id)});
  return s;
}

TEST(GroupForWalk, NarrowsEvidenceToTheFoundRepositories) {
  // An empty name for each repository, so the group name expected below must come from the
  // evidence.
  const auto name = [](std::string_view) { return std::string(); };
  // web is not ticked: the file still groups app and api.
  std::vector<WalkGroup> got = GroupForWalkOf(
      {kSetApp, "remote:github.com/ACME/app", kSetApi, ""}, {WalkEditorFile("team", {kSetWeb, kSetApi, kSetApp})}, name);
  ASSERT_EQ(got.size(), 1u);
  // api comes before app because the group follows the evidence, although app was sent first. The
  // second spelling of app and the empty id add no members.
  EXPECT_EQ(got[0], (WalkGroup{"team", "editor_file", "team", {kSetApi, kSetApp}}));
  // Evidence naming none of them leaves each one alone.
  got = GroupForWalkOf({kSetApp, kSetApi}, {WalkEditorFile("other", {kSetWeb})}, name);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Evidence, "single");
  EXPECT_EQ(got[1].Repositories, std::vector<std::string>{kSetApi});
  // Evidence alone proposes nothing: with no repository sent, there is no group.
  EXPECT_TRUE(GroupForWalkOf({}, {WalkEditorFile("team", {kSetApp, kSetApi})}, name).empty());
}

// A real engine on a temp state folder, with HOME a temp folder holding
// the checkouts.
class WorkspaceSetApply : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is made canonical because git reports a checkout's top folder with symbolic links
    // resolved, and the tests compare paths as exact strings.
    home_ = std::filesystem::canonical(home_dir_.path()).string();
    // Typed paths such as "~/src/app" are resolved against the home folder, so HOME has to point
    // at the temp folder before a test makes its first request.
    env_.Set("HOME", home_);
    e_ = engine::Engine::New(kesh::testing::StateConfig(dir_.path()));
    ASSERT_TRUE(e_);
  }

  // With an empty origin the repository gets an id that begins "git:" instead of "remote:". The
  // folder check test also relies on InitRepo leaving a commit, because it asks for the last
  // commit's time.
  std::string Checkout(const std::string& rel, const std::string& origin) {
    const std::string dir = path::Join(home_, rel);
    InitRepo(dir);
    if (!origin.empty()) Git(dir, {"remote", "add", "origin", origin});
    return dir;
  }
  std::string File() const { return path::Join(dir_.path(), "workspaces.json"); }
  // Gives an empty string when the file does not exist, so tests that compare before and after
  // first make sure that it has content.
  std::string Bytes() const {
    std::ifstream in(File());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Write(const std::string& text) { std::ofstream(File()) << text; }
  void Worked(const std::string& session, const std::string& id, Time at) {
    testdata::RecordWorked(*e_, session, id, at);
  }

  // Takes the request by value to set its type and check flag, so callers fill in just the parts
  // they test. On a reply of another kind the expectation fails and an empty answer is returned,
  // which lets the test go on without reading a missing value.
  wire::WorkspaceChecked Check(wire::WorkspaceRequest req) {
    req.type = "workspace_apply";
    req.check = true;
    wire::CheckReply r = WorkspaceCheck(*e_, req);
    EXPECT_TRUE(std::holds_alternative<wire::WorkspaceChecked>(r));
    auto* c = std::get_if<wire::WorkspaceChecked>(&r);
    return c ? *c : wire::WorkspaceChecked{};
  }

  TempDir dir_;
  TempDir home_dir_;
  std::string home_;
  kesh::testing::ScopedEnv env_;
  // Declared last and so destroyed first, while the temp folders and the HOME setting are still in
  // place.
  std::unique_ptr<engine::Engine> e_;
};

TEST_F(WorkspaceSetApply, TheFolderCheckNeverFails) {
  const std::string app = Checkout("src/app", "git@github.com:acme/app.git");
  const std::string local = Checkout("src/local", "");
  std::filesystem::create_directories(path::Join(home_, "tmp/notes"));
  std::optional<Time> commit = onboard::LastCommitAt(app);
  ASSERT_TRUE(commit);
  // 90 seconds after the commit, so the sentence must say "1 min ago": the half minute is dropped.
  // Deriving it from the real commit time keeps the wording fixed whenever the test runs.
  const Time now = *commit + 90 * kSecond;

  struct Case {
    std::string typed;
    bool refused;
    std::string sentence;
  };
  // The refusals show a path under the home folder with "~", even when it was typed in full, as in
  // the "missing" case. The last case also has a trailing slash, which must not stop the folder
  // from resolving.
  const std::vector<Case> cases = {
      {"   ", true, "Type the path of a git checkout."},
      {"~/tmp/notes", true, "~/tmp/notes is not a git repository."},
      {path::Join(home_, "missing"), true, "~/missing is not a git repository."},
      {"~", true, "~ is not a git repository."},
      {"~/src/app/", false, "a git checkout · origin acme/app · last commit 1 min ago"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    FolderCheck got = CheckFolderAt(c.typed, home_, now);
    EXPECT_EQ(got.Refused, c.refused);
    EXPECT_EQ(got.Sentence, c.sentence);
  }
  FolderCheck ok = CheckFolderAt("~/src/app", home_, now);
  EXPECT_EQ(ok.ID, kSetApp);
  EXPECT_EQ(ok.Path, app);
  EXPECT_EQ(ok.LastCommit, *commit);
  FolderCheck no_origin = CheckFolderAt(local, home_, now);
  EXPECT_FALSE(no_origin.Refused);
  // Without an origin the sentence goes straight from "a git checkout" to the last commit, with no
  // part between them.
  EXPECT_TRUE(no_origin.ID.starts_with("git:")) << no_origin.ID;
  EXPECT_TRUE(no_origin.Sentence.starts_with("a git checkout · last commit ")) << no_origin.Sentence;

  // This goes through the engine's own clock, so the test looks at the record's fixed fields and
  // not at the age in the sentence.
  wire::FolderChecked reply = FolderChecked(*e_, "~/src/local");
  EXPECT_TRUE(reply.ok);
  ASSERT_TRUE(reply.repository);
  EXPECT_EQ(reply.repository->display, "~/src/local");
  EXPECT_EQ(reply.repository->line2, "no remote");
  EXPECT_EQ(reply.repository->tag, "added by you");
  // A refused folder still gets a reply, but one without a repository record.
  EXPECT_FALSE(FolderChecked(*e_, "~/tmp/notes").repository);
}

TEST_F(WorkspaceSetApply, AddedFoldersAreRefusedAtTheirPosition) {
  Checkout("src/app", "git@github.com:acme/app.git");
  std::filesystem::create_directories(path::Join(home_, "tmp/notes"));
  wire::WorkspaceRequest req{.type = "workspace_apply"};
  req.workspaces = {{.name = "Platform", .repositories = {kSetApp}}};
  // Entry 0 has no id and takes what the folder holds. Entry 1 names api for a checkout of app,
  // and entry 2 is no checkout. Entry 3 differs from the real id just in letter case, so it is
  // accepted.
  req.added = {{.id = "", .path = "~/src/app"},
               {.id = kSetApi, .path = "~/src/app"},
               {.id = kSetApp, .path = "~/tmp/notes"},
               {.id = "remote:github.com/ACME/app", .path = path::Join(home_, "src/app")}};
  auto [change, refusals] = ApplyChange(req);
  EXPECT_EQ(refusals, (std::vector<wire::WorkspaceRefusal>{
                          {"added", 1, "other", "~/src/app is no longer api."},
                          {"added", 2, "other", "~/tmp/notes is not a git repository."}}));
  // Entries 0 and 3 remain. The refusals above still carry 1 and 2, their positions in the
  // request.
  ASSERT_EQ(change.Added.size(), 2u);
  EXPECT_EQ(change.Added[0].ID, kSetApp);
  EXPECT_EQ(change.Added[0].Path, path::Join(home_, "src/app"));

  // The apply refuses the whole set and writes nothing.
  const std::string before = R"({"version":1})";
  // The file gets known content first, so the comparison at the end shows that the refused apply
  // left it alone.
  Write(before);
  wire::VerbReply r = WorkspaceApply(*e_, req);
  ASSERT_TRUE(std::holds_alternative<wire::WorkspaceRefused>(r));
  EXPECT_EQ(std::get<wire::WorkspaceRefused>(r).sentence, "Nothing was saved.");
  EXPECT_EQ(std::get<wire::WorkspaceRefused>(r).refusals, refusals);
  EXPECT_EQ(Bytes(), before);
}

TEST_F(WorkspaceSetApply, TheCheckPlacesRefusalsAndNeverWrites) {
  const std::string stored =
      R"({"version":1,"workspaces":[{"key":"ws:0000abcd","name":"Platform",)"
      R"("repositories":["remote:github.com/acme/app"]}]})";
  Write(stored);
  // Removing the only workspace: a refusal about no edited workspace.
  wire::WorkspaceChecked c = Check({.remove = {"ws:0000abcd"}});
  // A refusal about the whole set has no position, so it must arrive as the sentence and not in
  // the list.
  EXPECT_TRUE(c.refusals.empty());
  EXPECT_EQ(c.sentence, "Select at least one repository.");
  // A new workspace repeating the stored name with other members: only the
  // located refusal is shown.
  c = Check({.workspaces = {{.name = " platform ", .repositories = {kSetApi}}}});
  // The sentence stays empty because workspace 0 has a refusal of its own. The clash is found
  // between " platform " and the stored "Platform", so neither case nor outer spaces make a name
  // different.
  EXPECT_EQ(c.sentence, "");
  EXPECT_EQ(c.refusals, (std::vector<wire::WorkspaceRefusal>{
                            {"workspaces", 0, "name", "Two workspaces are named platform."}}));
  // A clean check answers no refusal and no sentence.
  c = Check({.workspaces = {{.key = "ws:0000abcd", .name = "Platform", .repositories = {kSetApp, kSetApi}}}});
  EXPECT_TRUE(c.refusals.empty());
  EXPECT_EQ(c.sentence, "");
  // The request did not ask for picks, so none are worked out.
  EXPECT_TRUE(c.picks.empty());
  // Compared after all three checks, refused and accepted alike: none of them may write the file.
  EXPECT_EQ(Bytes(), stored);
}

TEST_F(WorkspaceSetApply, PicksNameTheRepositoryForEachWorkspace) {
  const std::string lab = "remote:github.com/acme/lab", doc = "remote:github.com/acme/doc";
  const std::string far = "remote:github.com/acme/far", one = "remote:github.com/acme/one";
  // Recorded work is what puts these repositories on this machine for the test. far and x/y get
  // none and so count as elsewhere.
  Worked("s1", kSetApp, SetAt(100));
  Worked("s2", kSetApi, SetAt(200));
  Worked("s3", kSetWeb, SetAt(50));
  Worked("s4", lab, SetAt(10));
  Worked("s5", doc, SetAt(20));
  Worked("s6", one, SetAt(30));
  wire::WorkspaceRequest req;
  req.picks = true;
  // In "Mine", doc has the later work, 20 against 10, so lab can win just by being the owner's
  // pick. In "Not here" the owner picks far, which is elsewhere, so the computed pick, one, has to
  // stand.
  req.workspaces = {{.name = "Web", .repositories = {kSetWeb}},
                    {.name = "Platform", .repositories = {kSetApp, kSetApi}},
                    {.name = "Mine", .repositories = {doc, lab}, .pick = lab},
                    {.name = "Elsewhere", .repositories = {"remote:github.com/x/y"}},
                    {.name = "Not here", .repositories = {far, one}, .pick = far}};
  wire::WorkspaceChecked c = Check(req);
  // No refusal is expected. Should one appear, its index and sentence are printed to show which
  // workspace caused it.
  for (const wire::WorkspaceRefusal& r : c.refusals) ADD_FAILURE() << r.index << " " << r.sentence;
  // Index 3 is missing because "Elsewhere" has no member on this machine. The paths are empty
  // because no map or added folder gives one for these repositories.
  std::vector<wire::WorkspacePick> want = {
      {"workspaces", 0, kSetWeb, "its only repository", ""},
      {"workspaces", 1, kSetApi, "Kesh picked the one with the most recent work", ""},
      {"workspaces", 2, lab, "you picked it", ""},
      {"workspaces", 4, one, "Kesh picked the one with the most recent work", ""},
  };
  EXPECT_EQ(c.picks, want);
  // The names follow the order of the picks and are the short ones, without the owner.
  EXPECT_EQ(c.receipt, "writes workspaces.json, and the instructions to web, api, lab and one");
  // An added folder is on this machine and gives its path.
  const std::string app = Checkout("src/app", "git@github.com:acme/app.git");
  // app is spelled with a capital owner in the workspace and in lower case in the added folder, so
  // finding the path depends on matching by key.
  wire::WorkspaceRequest added;
  added.picks = true;
  added.workspaces = {{.name = "App", .repositories = {"remote:github.com/ACME/app"}}};
  added.added = {{.id = kSetApp, .path = "~/src/app"}};
  // No repository map knows app's folder: the added folder gives it.
  c = Check(added);
  ASSERT_EQ(c.picks.size(), 1u);
  // The path is the checkout's full top folder, not the "~/src/app" that was typed.
  EXPECT_EQ(c.picks[0].path, app);
  EXPECT_EQ(c.picks[0].reason, "its only repository");
}

TEST_F(WorkspaceSetApply, TheApplySavesOnceAndScansAfterAddedFolders) {
  Checkout("src/app", "git@github.com:acme/app.git");
  int scans = 0;
  // Replaces the scan with a counter, so the test sees whether AfterWorkspace called it and no
  // real scan runs.
  e_->WithLock([&] { StateOf(*e_).scanRepos = [&scans] { ++scans; }; });
  wire::WorkspaceRequest req{.type = "workspace_apply"};
  req.workspaces = {{.name = "Platform", .repositories = {kSetApp, kSetApi}}, {.name = "Web", .repositories = {kSetWeb}}};
  wire::VerbReply r = Workspace(*e_, req);
  ASSERT_TRUE(std::holds_alternative<wire::WorkspaceApplied>(r));
  const std::vector<std::string> keys = std::get<wire::WorkspaceApplied>(r).keys;
  ASSERT_EQ(keys.size(), 2u);
  Result<workspaces::Store> saved = workspaces::Load(dir_.path());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Workspaces.size(), 2u);
  // The keys in the reply follow the order of the request, which the second apply below relies on
  // when it names keys[0] and keys[1].
  EXPECT_EQ(saved->Workspaces[0].Key, keys[0]);
  // The engine's copy must equal what was just read back from the file: the save and the publish
  // carry the same set.
  EXPECT_EQ(e_->WithLock([&] { return *StateOf(*e_).workspaceStore; }), *saved);
  // The apply succeeded but had no added folders, so there is nothing new to scan for.
  EXPECT_FALSE(AfterWorkspace(*e_, req, r, SetAt(1)));
  EXPECT_EQ(scans, 0);

  // Moving api into a new workspace with an added folder.
  wire::WorkspaceRequest move{.type = "workspace_apply"};
  // Platform keeps its key and gives up api, which goes to a new workspace without a key. Web is
  // removed in the same request, so two workspaces are left after the save.
  move.workspaces = {{.key = keys[0], .name = "Platform", .repositories = {kSetApp}},
                     {.name = "Api", .repositories = {kSetApi}}};
  move.remove = {keys[1]};
  move.added = {{.id = kSetApp, .path = "~/src/app"}};
  r = Workspace(*e_, move);
  ASSERT_TRUE(std::holds_alternative<wire::WorkspaceApplied>(r));
  EXPECT_TRUE(AfterWorkspace(*e_, move, r, SetAt(1)));
  EXPECT_EQ(scans, 1);
  saved = workspaces::Load(dir_.path());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Workspaces.size(), 2u);
  EXPECT_EQ(saved->Workspaces[1].Repositories, std::vector<std::string>{kSetApi});
  EXPECT_EQ(saved->AddedIDs(), std::vector<std::string>{kSetApp});

  // A refused set and a failed save leave the file and the engine's copy.
  const std::string before = Bytes();
  wire::WorkspaceRequest clash{.type = "workspace_apply"};
  // Without a key this asks for a new workspace, and its name differs from the stored "Api" just
  // in case, so it is refused by name.
  clash.workspaces = {{.name = "api", .repositories = {kSetWeb}}};
  r = WorkspaceApply(*e_, clash);
  ASSERT_TRUE(std::holds_alternative<wire::WorkspaceRefused>(r));
  EXPECT_EQ(std::get<wire::WorkspaceRefused>(r).sentence, "Nothing was saved.");
  ASSERT_EQ(std::get<wire::WorkspaceRefused>(r).refusals.size(), 1u);
  EXPECT_EQ(std::get<wire::WorkspaceRefused>(r).refusals[0].kind, "name");
  // move does have added folders, so it is the refused reply that must hold the scan back here.
  EXPECT_FALSE(AfterWorkspace(*e_, move, r, SetAt(1)));
  e_->WithLock([&] {
    // Stands in for the real file write. The error is a plain one that carries no refusal, so the
    // reply must use the general sentence and not show "disk full".
    StateOf(*e_).saveWorkspaceFile = [](const std::string&, const workspaces::Store&) -> Status {
      return std::unexpected(Error("disk full"));
    };
  });
  r = WorkspaceApply(*e_, {.type = "workspace_apply",
                           .workspaces = {{.name = "Solo", .repositories = {kSetWeb}}}});
  ASSERT_TRUE(std::holds_alternative<wire::WorkspaceRefused>(r));
  EXPECT_EQ(std::get<wire::WorkspaceRefused>(r).sentence, "Kesh could not save your workspaces.");
  EXPECT_EQ(Bytes(), before);
  // The set itself was valid and failed at the write, so this shows that the engine's copy is not
  // replaced before the file is saved.
  EXPECT_EQ(e_->WithLock([&] { return *StateOf(*e_).workspaceStore; }), *saved);
}

TEST_F(WorkspaceSetApply, TheOnboardingGroupingKeepsWhatWasSent) {
  const std::string app = Checkout("src/app", "git@github.com:acme/app.git");
  std::filesystem::create_directories(path::Join(home_, "tmp/notes"));
  e_->WithLock([&] { StateOf(*e_).workspaceEvidence = {WalkEditorFile("team", {kSetApp, kSetApi})}; });
  // app is sent twice, the second time with a trailing slash, api is sent as an id with a leading
  // space, and the last folder is no checkout. The groups must hold two repositories, while
  // for_repos keeps all four entries as they were sent.
  const std::vector<std::string> repos = {app, app + "/", " " + kSetApi, path::Join(home_, "tmp/notes")};
  OnboardGrouping(*e_, repos, SetAt(1000));
  std::optional<wire::OnboardGrouping> g = e_->WithLock([&] { return StateOf(*e_).grouping; });
  ASSERT_TRUE(g);
  EXPECT_EQ(g->for_repos, repos);
  ASSERT_EQ(g->groups.size(), 1u);
  EXPECT_EQ(g->groups[0].evidence, "editor_file");
  EXPECT_EQ(g->groups[0].sentence, "from team.code-workspace");
  ASSERT_EQ(g->groups[0].repositories.size(), 2u);
  EXPECT_EQ(g->groups[0].repositories[0].id, kSetApp);
  // Both spellings of the folder resolve to app, and the first one sent, without the slash, is
  // kept as its path.
  EXPECT_EQ(g->groups[0].repositories[0].path, app);
  EXPECT_EQ(g->groups[0].repositories[1].id, kSetApi);
  // api was sent as an id, so there is no folder to show for it.
  EXPECT_EQ(g->groups[0].repositories[1].path, "");

  // An empty list still stores a grouping, one with no groups, and so replaces the earlier answer
  // instead of leaving it in place.
  OnboardGrouping(*e_, {}, SetAt(1000));
  g = e_->WithLock([&] { return StateOf(*e_).grouping; });
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->for_repos.empty());
  EXPECT_TRUE(g->groups.empty());
}

}  // namespace
}  // namespace kesh::places
