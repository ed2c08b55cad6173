// The workspace requests over a real engine and real workspaces.json files
// in a temp state folder: each edit's success and its one-sentence
// refusals, the unkeep rule, and the generation rule against a scan.
#include "places/workspace_verbs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "base/path.h"
#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "engine/assembly/fast_inputs.h"
#include "places/repos_scan.h"
#include "places/state.h"
#include "testing/temp_dir.h"
#include "wire/topics_flowcharts.h"

namespace kesh::places {
namespace {

using kesh::testing::TempDir;

// The first two ids share a host and differ only in the repository name; kLab is on GitLab, so a
// github mirror aimed at it has to be refused.
const std::string kApp = "remote:github.com/acme/app";
const std::string kApi = "remote:github.com/acme/api";
const std::string kLab = "remote:gitlab.com/acme/lab";

// Gives an empty string for each reply that is not a WorkspaceRefused, a FolderChecked with its
// own sentence included. An empty result therefore does not prove success; tests of success check
// for std::monostate as well.
std::string Sentence(const wire::VerbReply& r) {
  const auto* w = std::get_if<wire::WorkspaceRefused>(&r);
  return w ? w->sentence : "";
}

// Each test gets a new engine over its own temp state folder. An edit can be checked on both
// sides: Bytes and FirstKey read the file itself, while Copy reads the store the engine has
// published.
class WorkspaceVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    e_ = engine::Engine::New(kesh::testing::StateConfig(dir_.path()));
    ASSERT_TRUE(e_);
  }

  std::string File() const { return path::Join(dir_.path(), "workspaces.json"); }
  // A missing file reads as an empty string, because nothing is inserted from a stream that failed
  // to open.
  std::string Bytes() const {
    std::ifstream in(File());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Goes around the engine, so its copy and generation do not move. The temporary stream closes at
  // the end of the statement, which puts the text on disk before the next request reads it.
  void Write(const std::string& text) { std::ofstream(File()) << text; }

  wire::VerbReply Do(wire::WorkspaceRequest r) { return Workspace(*e_, r); }
  // With the key left empty the request makes a new workspace instead of editing one, and the
  // saved store gets a minted key that FirstKey can fetch.
  wire::VerbReply Save(std::string name, std::vector<std::string> ids, std::string key = "") {
    return Do({.type = "workspace_save", .key = std::move(key), .name = std::move(name),
               .repositories = std::move(ids)});
  }
  std::string FirstKey() {
    Result<workspaces::Store> s = workspaces::Load(dir_.path());
    return s && !s->Workspaces.empty() ? s->Workspaces[0].Key : "";
  }
  // Takes the main mutex only to copy the pointer. Comparing two results with EXPECT_EQ compares
  // addresses, so it fails even when an equal store was published in between.
  std::shared_ptr<const workspaces::Store> Copy() {
    return e_->WithLock([&] { return StateOf(*e_).workspaceStore; });
  }

  // Declared before the engine so that it is destroyed after it: the folder still exists while the
  // engine shuts down.
  TempDir dir_;
  std::unique_ptr<engine::Engine> e_;
};

TEST_F(WorkspaceVerbs, UnknownKindsAreRefusedByName) {
  wire::VerbReply r = Do({.type = "Workspace_Save"});
  ASSERT_TRUE(std::holds_alternative<wire::WorkspaceRefused>(r));
  EXPECT_EQ(std::get<wire::WorkspaceRefused>(r).request, "Workspace_Save");
  EXPECT_EQ(Sentence(r), "Kesh does not know the request Workspace_Save.");
  // The folder check reached through the requests answers as the check does.
  wire::VerbReply check = Do({.type = "folder_check"});
  ASSERT_TRUE(std::holds_alternative<wire::FolderChecked>(check));
  EXPECT_EQ(std::get<wire::FolderChecked>(check).sentence, "Type the path of a git checkout.");
}

TEST_F(WorkspaceVerbs, NoStateFolderMakesNothing) {
  config::Config c = kesh::testing::StateConfig(dir_.path());
  c.StateDir.clear();
  auto e = engine::Engine::New(c);
  ASSERT_TRUE(e);
  EXPECT_EQ(Sentence(Workspace(*e, {.type = "workspace_keep", .repository = kApp})),
            "This daemon has nowhere to keep your workspaces, so it cannot make one.");
  // An unknown kind is still refused by its name here, so the missing state folder does not hide a
  // misspelt request.
  EXPECT_EQ(Sentence(Workspace(*e, {.type = "nope"})), "Kesh does not know the request nope.");
}

TEST_F(WorkspaceVerbs, SaveWritesTheFileAndTheEngineCopy) {
  wire::VerbReply r = Save("Platform", {kApp, kApi});
  ASSERT_TRUE(std::holds_alternative<std::monostate>(r)) << Sentence(r);
  Result<workspaces::Store> s = workspaces::Load(dir_.path());
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Workspaces.size(), 1u);
  EXPECT_TRUE(s->Workspaces[0].Key.starts_with("ws:"));
  EXPECT_EQ(s->Workspaces[0].Repositories, (std::vector<std::string>{kApp, kApi}));
  ASSERT_TRUE(Copy());
  // Compares by value: the store read back from disk must equal the one published, so nothing may
  // be lost or changed on the way through the file.
  EXPECT_EQ(*Copy(), *s);
  EXPECT_EQ(WorkspaceGenerationNow(*e_), 1u);
  // No scan has run in this test, so the save alone has to mark the workspaces as read; otherwise
  // they would look unread until the first scan.
  e_->WithLock([&] {
    EXPECT_TRUE(StateOf(*e_).workspacesRead);
    EXPECT_FALSE(StateOf(*e_).workspacesReadFailed);
  });
}

TEST_F(WorkspaceVerbs, RefusalsLeaveTheFileAndTheCopyAsTheyWere) {
  ASSERT_TRUE(std::holds_alternative<std::monostate>(Save("Platform", {kApp, kLab})));
  // The key is minted by the save, so the mirror case below has to read it back from the file.
  const std::string key = FirstKey();
  struct Case {
    const char* what;
    wire::WorkspaceRequest req;
    std::string sentence;
  };
  // The clash differs from the saved name only in case, and the request has no key, so it cannot
  // pass as a rename of that workspace. In the mirror case kLab is a member of the workspace, so
  // absence from it cannot be the reason. The empty sentence there means that only some sentence
  // is required, not its wording.
  const std::vector<Case> cases = {
      {"name clash", {.type = "workspace_save", .name = "platform", .repositories = {kApi}},
       "Two workspaces are named platform."},
      {"gone key", {.type = "workspace_delete", .key = "ws:00000000"},
       "That workspace is no longer here."},
      {"gitlab mirror", {.type = "workspace_mirror", .store = "github", .target = kLab, .key = key},
       ""},
  };
  const std::string before = Bytes();
  const auto copy = Copy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wire::VerbReply r = Do(c.req);
    ASSERT_TRUE(std::holds_alternative<wire::WorkspaceRefused>(r));
    if (!c.sentence.empty()) {
      EXPECT_EQ(Sentence(r), c.sentence);
    }
    EXPECT_FALSE(Sentence(r).empty());
    EXPECT_EQ(Bytes(), before);
    // The same pointer, not just an equal store: a refusal must not publish at all.
    EXPECT_EQ(Copy(), copy);
  }
  // Still the 1 from the opening save; three refusals add nothing, so a scan running meanwhile
  // could still adopt.
  EXPECT_EQ(WorkspaceGenerationNow(*e_), 1u);
}

TEST_F(WorkspaceVerbs, AnUnreadableFileIsNeverWritten) {
  Write("{not json");
  EXPECT_EQ(Sentence(Save("Platform", {kApp})),
            "Kesh could not read your workspaces, so it has changed nothing.");
  EXPECT_EQ(Bytes(), "{not json");
  // No store was ever published to this engine, so its copy is still null, not an empty store.
  EXPECT_FALSE(Copy());
}

TEST_F(WorkspaceVerbs, AFailedSaveKeepsTheOldFileAndCopy) {
  ASSERT_TRUE(std::holds_alternative<std::monostate>(Save("Platform", {kApp})));
  const std::string before = Bytes();
  const auto copy = Copy();
  // Replaces the step that writes the file with one that always fails. The second save clashes
  // with nothing, so it gets as far as this step, and the checks below show that the copy and the
  // generation move only after a successful write.
  StateOf(*e_).saveWorkspaceFile = [](const std::string&, const workspaces::Store&) -> Status {
    return std::unexpected(Error("disk full"));
  };
  EXPECT_EQ(Sentence(Save("Other", {kApi})), "Kesh could not save your workspaces.");
  EXPECT_EQ(Bytes(), before);
  EXPECT_EQ(Copy(), copy);
  EXPECT_EQ(WorkspaceGenerationNow(*e_), 1u);
}

TEST_F(WorkspaceVerbs, UnkeepObjectsOnlyForWhatTheOwnerDidNotKeep) {
  const std::string kLib = "remote:github.com/acme/lib";
  // All three repositories are on the rail, and only kApi is the definition repository of a
  // flowchart. That gives one repository for each outcome: api declares agents, app is merely on
  // the rail, and lib is later kept by hand.
  e_->WithLock([&] {
    PlacesState& st = StateOf(*e_);
    st.repositoryMaps = std::make_shared<const std::vector<MapCheckout>>(
        std::vector<MapCheckout>{{kApi, "/src/api"}, {kApp, "/src/app"}, {kLib, "/src/lib"}});
    StartRowsBuildLocked(*e_, {});
    auto fast = std::make_shared<engine::FastInputs>();
    wire::Flowcharts charts;
    wire::FlowchartRow row;
    row.definition_repository = wire::RepositoryName{.id = kApi, .name = "api"};
    charts.flowcharts.push_back(row);
    fast->Hold(std::make_shared<const wire::Flowcharts>(charts));
    e_->SetFastLocked(fast);
  });
  ASSERT_TRUE(std::holds_alternative<std::monostate>(
      Do({.type = "workspace_keep", .repository = kLib})));
  EXPECT_EQ(Sentence(Do({.type = "workspace_unkeep", .repository = kApi})),
            "api is kept because it declares agents; it cannot be removed here.");
  EXPECT_EQ(Sentence(Do({.type = "workspace_unkeep", .repository = kApp})),
            "app is kept because you chose it when you set Kesh up; it cannot be removed here.");
  // Kept by hand: always unkept, rail or not.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      Do({.type = "workspace_unkeep", .repository = kLib})));
  EXPECT_TRUE(workspaces::Load(dir_.path())->Kept.empty());
  // Kept by hand and declaring agents: still unkept.
  ASSERT_TRUE(std::holds_alternative<std::monostate>(
      Do({.type = "workspace_keep", .repository = kApi})));
  // The leading space and the changed letter case still match the kept entry, so ids are compared
  // in normalized form. An empty answer means unkeeping is allowed.
  EXPECT_EQ(WhyItCannotBeUnkept(*e_, *Copy(), " Remote:github.com/acme/API"), "");
}

TEST_F(WorkspaceVerbs, ASaveDuringAScanWinsAndTheNextScanAdopts) {
  // Read before the save, as a scan does when it starts. The save then moves the count from 0 to
  // 1, so the adoption that still carries 0 is turned away.
  const uint64_t gen = WorkspaceGenerationNow(*e_);
  workspaces::Store scanned;  // what the scan read before the save
  ASSERT_TRUE(std::holds_alternative<std::monostate>(Save("Platform", {kApp})));
  EXPECT_FALSE(AdoptWorkspaces(*e_, gen, scanned, {}, {}, std::nullopt));
  ASSERT_TRUE(Copy());
  EXPECT_EQ(Copy()->Workspaces.size(), 1u);
  // This scan starts after the save and reads the saved file, so the workspace stays.
  ScanRepos(*e_, SystemClock().Now());
  EXPECT_EQ(Copy()->Workspaces.size(), 1u);
  // With a current generation the adoption goes through even with a read error: the empty store
  // replaces the copy and the failure is flagged.
  EXPECT_TRUE(AdoptWorkspaces(*e_, WorkspaceGenerationNow(*e_), scanned, {}, {},
                              Error("unreadable")));
  EXPECT_TRUE(Copy()->Workspaces.empty());
  e_->WithLock([&] { EXPECT_TRUE(StateOf(*e_).workspacesReadFailed); });
}

// The count is the memo key's input: a scan that finds what is held must not
// move it, or every pass rebuilds the topics that read the workspaces.
TEST_F(WorkspaceVerbs, AScanThatFindsWhatIsHeldMovesNoKey) {
  auto adoptions = [&] {
    uint64_t n = 0;
    e_->WithLock([&] { n = StateOf(*e_).workspaceAdoptions; });
    return n;
  };
  workspaces::Store one;
  one.Workspaces.push_back({.Key = "w1", .Name = "Platform"});
  const wire::WorkspaceSuggestion sugg{.id = "sg:single:aaaa", .evidence = "single", .name = "x"};
  struct Step {
    const char* what;
    workspaces::Store store;
    std::vector<wire::WorkspaceSuggestion> suggestions;
    std::optional<Error> err;
    bool moves;
  };
  // The steps build on each other, each compared with what the one before left. The failed read
  // moves the count though store and suggestions are unchanged, because the failure flag flips;
  // the same failure again does not, and a good read flips it back. The last step changes only the
  // store.
  const std::vector<Step> steps = {
      {"the first scan", one, {}, std::nullopt, true},
      {"the same again", one, {}, std::nullopt, false},
      {"a new suggestion", one, {sugg}, std::nullopt, true},
      {"the same again", one, {sugg}, std::nullopt, false},
      {"a failed read", one, {sugg}, Error("unreadable"), true},
      {"the same failure", one, {sugg}, Error("unreadable"), false},
      {"read again", one, {sugg}, std::nullopt, true},
      {"another file", workspaces::Store{}, {sugg}, std::nullopt, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const uint64_t before = adoptions();
    // True even when nothing moves: the result tells whether the generation was current, not
    // whether anything changed.
    EXPECT_TRUE(AdoptWorkspaces(*e_, WorkspaceGenerationNow(*e_), s.store, s.suggestions, {}, s.err));
    EXPECT_EQ(adoptions() != before, s.moves);
    EXPECT_EQ(*Copy(), s.store);
  }
}

TEST_F(WorkspaceVerbs, SavedAndDismissedSuggestionsGoAtOnce) {
  auto sugg = [](std::string id, std::vector<std::string> ids) {
    wire::WorkspaceSuggestion s{.id = std::move(id), .evidence = "editor_file", .name = "x"};
    for (std::string& r : ids) s.repositories.push_back({.id = std::move(r)});
    return s;
  };
  const std::string kWeb = "remote:github.com/acme/web";
  e_->WithLock([&] {
    // Three pairs out of three repositories, one for each outcome: bbbb goes by dismissal, aaaa by
    // the save below, and cccc stays because no saved workspace holds both api and web.
    StateOf(*e_).workspaceSuggestions = {sugg("sg:editor_file:aaaa", {kApp, kApi}),
                                         sugg("sg:editor_file:bbbb", {kApp, kWeb}),
                                         sugg("sg:editor_file:cccc", {kApi, kWeb})};
  });
  wire::VerbReply r = Do({.type = "suggestion_dismiss", .id = "sg:editor_file:bbbb"});
  ASSERT_TRUE(std::holds_alternative<std::monostate>(r)) << Sentence(r);
  EXPECT_TRUE(workspaces::Load(dir_.path())->IsDismissed("sg:editor_file:bbbb"));
  // The two repositories are in the opposite order to suggestion aaaa, so the match must not
  // depend on order.
  ASSERT_TRUE(std::holds_alternative<std::monostate>(Save("Platform", {kApi, kApp})));
  e_->WithLock([&] {
    const auto& left = StateOf(*e_).workspaceSuggestions;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, "sg:editor_file:cccc");
  });
}

}  // namespace
}  // namespace kesh::places
