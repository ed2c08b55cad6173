// The workspace builder: member records, recency order, teams, and the
// set-up offer, unplaced and seen lists worked out over one build's inputs.
#include "places/workspace_builder.h"

#include <gtest/gtest.h>

namespace kesh::places {
namespace builder_test {
namespace {

// A fixed instant, so that ages and flip moments below can be compared exactly and do not hang on
// the clock of the test run.
const Time kNow = FromUnix(1767225600);
const std::string kApp = "remote:github.com/acme/app";
const std::string kApi = "remote:github.com/acme/api";
const std::string kWeb = "remote:github.com/acme/web";
const std::string kLocal = "git:/home/o/notes/.git";

// The first list is the rail, the second the repositories that are known without being on it. The
// tests need both, as a member on the rail reads as kept once its work is over a day old.
RowsPtr Rows(std::vector<std::string> rail, std::vector<std::string> known = {}) {
  return std::make_shared<RowRepositories>(RowRepositoriesFrom(nullptr, rail, known));
}

wire::WorkspaceSuggestion Sugg(std::string evidence, std::string name,
                               std::vector<std::string> ids) {
  // Braced initializers run left to right, so the id is built from name before name is moved out.
  // Swapping the two fields would leave the id without its name.
  wire::WorkspaceSuggestion s{.id = "sg:" + name, .evidence = std::move(evidence),
                              .name = std::move(name)};
  for (std::string& id : ids) s.repositories.push_back({.id = std::move(id)});
  return s;
}

std::vector<std::string> IDs(const std::vector<wire::WorkspaceRepository>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.id);
  return out;
}

TEST(WorkspaceBuilder, MembersOpenTheNewestFirstOnTies) {
  WorkspaceInputs in;
  in.Rows = Rows({kApp, kApi, kLocal});
  in.LastWork = {{kApp, kNow - kHour}, {kApi, kNow - kHour}};
  WorkspaceBuilder b(in);
  // The blank id is dropped and the rest keep the order given, newest or not. App and api tie at
  // one hour, and app opens because it comes first; web has no work time and cannot win.
  std::vector<wire::WorkspaceRepository> ms = b.Members({" ", kWeb, kApp, kApi});
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_FALSE(ms[0].open);
  EXPECT_TRUE(ms[1].open);
  EXPECT_FALSE(ms[2].open);
  EXPECT_EQ(ms[1].name, "app");
  EXPECT_TRUE(ms[0].not_here);
  EXPECT_EQ(ms[0].line2, "not on this machine");
  EXPECT_EQ(ms[1].line2, "acme");
  // A git: id names a local folder, so there is no owner such as acme to show on the second line.
  EXPECT_EQ(b.Members({kLocal})[0].line2, "no remote");
  // Neither member has a work time, and without one no member is opened, not even the first.
  for (const auto& m : b.Members({kWeb, kLocal})) EXPECT_FALSE(m.open);
}

TEST(WorkspaceBuilder, ByRecencyPutsUntimedLastThenNameThenKey) {
  WorkspaceInputs in;
  in.Rows = Rows({"remote:h.com/b/Zed", "remote:h.com/a/zed", kApp, kApi, kWeb});
  in.LastWork = {{kWeb, kNow - kHour}, {kApi, kNow - 2 * kHour}};
  WorkspaceBuilder b(in);
  std::vector<std::string> ids{"remote:h.com/b/Zed", kApp, kApi, "remote:h.com/a/zed", kWeb};
  // Web (1 h) and api (2 h) have times and lead. The other three have none and fall back to their
  // names.
  b.ByRecency(ids);
  // The two zeds are told apart by owner, so a/zed sorts before app.
  EXPECT_EQ(ids, (std::vector<std::string>{kWeb, kApi, "remote:h.com/a/zed", kApp,
                                           "remote:h.com/b/Zed"}));
  // Without names, the keys decide.
  WorkspaceBuilder bare(WorkspaceInputs{});
  // The builder has no rows and no times, so plain key order is left: github.com before h.com,
  // then a/zed before b/Zed.
  ids = {"remote:h.com/b/Zed", kApp, "remote:h.com/a/zed"};
  bare.ByRecency(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{kApp, "remote:h.com/a/zed", "remote:h.com/b/Zed"}));
}

TEST(WorkspaceBuilder, TeamsFinishAndNames) {
  std::vector<WorkspaceTeamDef> teams{{"t0", "", {kApp}}, {"t1", " Core ", {kApp, kApi}},
                                      {"t2", "Other", {kWeb}}};
  // App is listed by t0 first, but a team with a blank name does not claim it, so it goes to t1.
  // The name is trimmed on the way, from " Core " to "Core".
  TeamOf of = TeamsByRepository(teams);
  EXPECT_EQ(of.at(kApp), "Core");
  EXPECT_EQ(of.at(kApi), "Core");
  WorkspaceInputs in;
  in.Teams = teams;
  in.Rows = Rows({kApp});
  in.LastWork = {{kApi, kNow}};
  WorkspaceBuilder b(in);
  EXPECT_TRUE(b.TeamsOf({}).empty());
  wire::WorkspaceEntry e;
  // The id is written with ACME while the team, the work time and the drawn set use acme. The
  // checks below hold only if these are matched by key and not by spelling.
  e.repositories = b.Members({"remote:github.com/ACME/api"});
  // Finish fills in the entry's teams and last work and adds it to the builder, so Entries and
  // Drawn are read after it.
  b.Finish(e);
  ASSERT_EQ(b.Entries().size(), 1u);
  ASSERT_EQ(b.Entries()[0].teams.size(), 1u);
  EXPECT_EQ(b.Entries()[0].teams[0].id, "t1");
  EXPECT_EQ(b.Entries()[0].last, kNow);
  EXPECT_TRUE(b.Drawn().contains(kApi));

  // Web is in a team's list but not among the rows, and it still gets its short name.
  std::vector<wire::WorkspaceSuggestion> named = b.Named({Sugg("team", "x", {kApp, kWeb})});
  EXPECT_EQ(named[0].repositories[0].name, "app");
  EXPECT_EQ(named[0].repositories[1].name, "web");
  // Without short names a member keeps the name it came with, else its id.
  WorkspaceBuilder bare(WorkspaceInputs{});
  named = bare.Named({Sugg("team", "y", {kWeb, kApp})});
  // One member now has a name set by hand and the other still has its id as its name. Passing the
  // list through Named again must leave both as they are.
  named[0].repositories[1].name = "kept";
  named = bare.Named(named);
  EXPECT_EQ(named[0].repositories[0].name, kWeb);
  EXPECT_EQ(named[0].repositories[1].name, "kept");
}

TEST(WorkspaceSetup, UniqueNamesNeverTakeAnotherGroupsName) {
  std::vector<SetupGroup> gs{{"App", "single", {}, ""}, {"App", "single", {}, ""},
                             {"App 2", "single", {}, ""}, {"app", "single", {}, ""}};
  // The second App cannot become "App 2", since a later group already has that name, so it takes
  // 3. Names a group came with are set aside before new numbers are given out.
  UniqueSetupNames(gs);
  EXPECT_EQ(gs[0].Name, "App");
  EXPECT_EQ(gs[1].Name, "App 3");
  EXPECT_EQ(gs[2].Name, "App 2");
  // Names clash without regard to case: app meets App, and 2 and 3 are gone by then, so it becomes
  // "app 4" in its own spelling.
  EXPECT_EQ(gs[3].Name, "app 4");
}

TEST(WorkspaceSetup, PartitionNeedsOneFoundMemberAndTwoMembers) {
  // For an id without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole id is the
  // name.
  auto name = [](std::string_view id) { return std::string(id.substr(id.rfind('/') + 1)); };
  // Only app and solo are found here. The team takes app although the editor file is listed before
  // it, FAR1 folds into far1 as the same repository, and the last suggestion makes no group
  // because neither of its members was found.
  std::vector<SetupGroup> gs = PartitionSetup(
      {kApp, "remote:h.com/o/solo"},
      {Sugg("editor_file", "ed", {kApp, "remote:h.com/o/solo"}),
       Sugg("team", "three", {kApp, "remote:h.com/o/far1", "remote:h.com/o/FAR1", "remote:h.com/o/far2"}),
       Sugg("team", "none", {"remote:h.com/o/x", "remote:h.com/o/y"})},
      name);
  ASSERT_EQ(gs.size(), 2u);
  EXPECT_EQ(gs[0].Evidence, "team");
  // far1 and far2 were not found on their own. They come in because app, in the same team
  // suggestion, was.
  EXPECT_EQ(gs[0].Repositories,
            (std::vector<std::string>{kApp, "remote:h.com/o/far1", "remote:h.com/o/far2"}));
  // The editor file lost app to the team, so solo stands alone.
  EXPECT_EQ(gs[1].Evidence, "single");
  EXPECT_EQ(gs[1].Name, "solo");
}

// Inputs that lead to the "needed" state. The state cases each change one thing in them, so a new
// condition for setup has to be met here too.
WorkspaceInputs Ready() {
  WorkspaceInputs in;
  in.Now = kNow;
  in.RailRead = true;
  in.WorkspacesRead = true;
  in.Rows = Rows({kApp, kApi, kWeb});
  // Whole hours, one apart, put app, api and web in a known order and make their words change at
  // the same moment, one hour after kNow.
  in.LastWork = {{kApp, kNow - kHour}, {kApi, kNow - 2 * kHour}, {kWeb, kNow - 3 * kHour}};
  in.Evidence = {Sugg("editor_file", "  ", {kApi, kWeb})};
  return in;
}

TEST(WorkspaceSetup, TheSetupStates) {
  // A read that is still to come gives "reading", as the answer may change. A failed read gives
  // "none", even with the read flag set, so setup is not offered over workspaces that could not be
  // seen.
  const struct {
    std::string name;
    std::function<void(WorkspaceInputs&)> change;
    std::string state;
  } cases[] = {
      {"before adoption", [](WorkspaceInputs& in) { in.WorkspacesRead = false; }, "reading"},
      {"before the rail", [](WorkspaceInputs& in) { in.RailRead = false; }, "reading"},
      {"failed read", [](WorkspaceInputs& in) { in.WorkspacesReadFailed = true; }, "none"},
      {"failed rail", [](WorkspaceInputs& in) { in.RailReadFailed = true; }, "none"},
      {"one kept", [](WorkspaceInputs& in) { in.Workspaces = {{"ws:1", "W", {kWeb}, {}}}; },
       "none"},
      {"nothing found", [](WorkspaceInputs& in) { in.Rows.reset(); }, "none"},
      {"needed", [](WorkspaceInputs&) {}, "needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh inputs for each case, so one change does not carry over into the next. The change is
    // made before the builder gets them.
    WorkspaceInputs in = Ready();
    c.change(in);
    WorkspaceBuilder b(in);
    EXPECT_EQ(b.Setup().State, c.state);
  }
}

TEST(WorkspaceSetup, NeededGroupsEditorFirstAndTheReceipt) {
  WorkspaceInputs in = Ready();
  const std::string home = "/home/o";
  // The state folder lies under the home folder, so the receipt shows it as ~/state and not as
  // /home/o/state.
  in.WorkspacesFile = WorkspacesFileShown(home + "/state", {home});
  // A kept repository that is a teammate's and not here is not offered.
  in.KeptByHand = {"remote:github.com/team/far"};
  in.Teams = {{"t", "T", {"remote:github.com/team/far"}}};
  WorkspaceBuilder b(in);
  SetupState s = b.Setup();
  ASSERT_EQ(s.State, "needed");
  // Api and web form the editor group and app stands alone. A third group here would mean that the
  // teammate's repository had been offered.
  ASSERT_EQ(s.Groups.size(), 2u);
  EXPECT_EQ(s.Groups[0].Name, "api");  // the blank name takes the first member's
  EXPECT_EQ(s.Groups[0].Evidence, "editor_file");
  // App has the newest work, yet its single group comes after the editor group.
  EXPECT_EQ(s.Groups[1].Repositories, (std::vector<std::string>{kApp}));
  wire::WorkspaceSetup w = b.SetupWire(s);
  EXPECT_EQ(w.receipt,
            "writes ~/state/workspaces.json · on this machine only · Edit workspaces… in the "
            "switcher changes them later");
  // These 29 characters hold the count, 2 + 1 over the two groups. The rest of the sentence is
  // checked with SetupLine.
  EXPECT_EQ(w.line.substr(0, 29), "Kesh found 3 repositories and");
  ASSERT_EQ(w.groups[1].repositories.size(), 1u);
  EXPECT_EQ(w.groups[1].repositories[0].fact, "work 1 h ago");
  EXPECT_EQ(w.groups[0].sentence, "");
  // App is at 1 h, api at 2 h and web at 3 h, so the next full hour for all three is kNow + 1 h.
  EXPECT_EQ(b.Flip(), kNow + kHour);
}

TEST(WorkspaceSetup, HorizonUnplacedAndSeen) {
  const std::string kFuture = "remote:github.com/acme/future";
  const std::string kOld = "remote:github.com/acme/old";
  const std::string kBusy = "remote:github.com/acme/busy";
  WorkspaceInputs in;
  in.Now = kNow;
  in.WorkspacesRead = true;
  in.Rows = Rows({}, {kApp, kOld, kBusy});
  // The edges of the horizon: app at exactly 24 h is inside, old is one nanosecond past it, and
  // future has work ten seconds ahead of the build time.
  in.LastWork = {{kApp, kNow - 24 * kHour},
                 {kOld, kNow - 24 * kHour - kNanosecond},
                 {kFuture, kNow + 10 * kSecond}};
  // Web is held by a workspace, so its four waiting questions must not show up in the unplaced
  // counts.
  in.Workspaces = {{"ws:1", "W", {kWeb}, {}}};
  in.Scopes.scopes = {{.key = "machine", .kind = "machine"},
                      {.key = kApp, .kind = "repository"},
                      {.key = "remote:github.com/ACME/app", .kind = "repository"},
                      {.key = kOld, .kind = "repository"},
                      {.key = kBusy, .kind = "repository", .counts = {.waiting = 2, .reviews = 1}},
                      {.key = kFuture, .kind = "repository"},
                      {.key = kWeb, .kind = "repository", .counts = {.waiting = 4}},
                      {.key = "git:/tmp/scratch/.git", .kind = "repository"}};
  in.Folders = {{"git:/home/o/notes/.git", Folder{kLocal, "~/notes"}}};
  WorkspaceBuilder b(in);
  // Eight scopes come down to app, old, busy, future and web. The machine scope is of another
  // kind, and ACME/app is app again.
  EXPECT_EQ(b.ScopeRepositories().size(), 5u);  // app once, no scratch
  EXPECT_TRUE(b.WithinHorizon(kApp));
  EXPECT_FALSE(b.WithinHorizon(kOld));
  // Flip gathers moments as questions are asked, so the order of these lines matters. App and old
  // add none; asking about future adds the moment its work time is reached.
  EXPECT_EQ(b.Flip(), Time{});
  EXPECT_FALSE(b.WithinHorizon(kFuture));
  EXPECT_EQ(b.Flip(), kNow + 10 * kSecond);

  UnplacedList u = b.Unplaced();
  ASSERT_TRUE(u.Known);
  // App is in by its recent work and busy by its counts alone, as it has no work time. Old and
  // future are outside the horizon with nothing waiting, and web is already placed.
  ASSERT_EQ(u.Rows.size(), 2u);
  EXPECT_EQ(u.Rows[0].ID, kApp);
  EXPECT_EQ(u.Rows[1].ID, kBusy);
  // Waiting and reviews are added together: 2 + 1.
  EXPECT_EQ(u.Rows[1].Things, 3);
  EXPECT_EQ(u.Line, "2 repositories with work are not in a workspace");
  std::optional<wire::WorkspaceUnplaced> uw = b.UnplacedWire(u);
  ASSERT_TRUE(uw);
  EXPECT_EQ(uw->waiting_line, "3 wait on you");
  EXPECT_EQ(IDs(uw->repositories), (std::vector<std::string>{kApp, kBusy}));

  SeenList s = b.Seen();
  ASSERT_TRUE(s.Known);
  // The seen list ignores the horizon, so old and future are in it. Timed ones come newest first,
  // then busy and notes by name; notes is known only from its folder.
  EXPECT_EQ(s.IDs, (std::vector<std::string>{kFuture, kApp, kOld, kBusy, kLocal}));
  EXPECT_EQ(b.SeenWire(s)->line, "5 repositories Kesh has seen are not in a workspace");

  // When the workspaces could not be read, nobody can tell what is unplaced, so the lists are
  // marked as not known and nothing is sent.
  in.WorkspacesReadFailed = true;
  WorkspaceBuilder failed(in);
  EXPECT_FALSE(failed.Unplaced().Known);
  EXPECT_EQ(failed.SeenWire(failed.Seen()), std::nullopt);
  in.WorkspacesReadFailed = false;
  // The rows still know app, old and busy. The empty answers below show that the lists are drawn
  // from scopes and folders and not from the rows.
  in.Scopes = {};
  in.Folders = {};
  WorkspaceBuilder empty(in);
  EXPECT_EQ(empty.UnplacedWire(empty.Unplaced()), std::nullopt);
  // Here an empty list that is known still sends a line, whereas the unplaced list sends nothing.
  EXPECT_EQ(empty.SeenWire(empty.Seen())->line, "Kesh has seen no other repository on this machine.");
}

TEST(WorkspaceFacts, MemberFactsAndTags) {
  WorkspaceInputs in;
  in.Now = kNow;
  in.Rows = Rows({kApp}, {kApi});
  in.KeptByHand = {kApi};
  in.AddedIDs = {kLocal};
  in.Teams = {{"t", "Core", {kApi}}};
  // Both are three days old, past the one day in which work is shown for a kept repository. App is
  // kept and notes is not, so the same age gives different facts.
  in.LastWork = {{kApp, kNow - 3 * 24 * kHour}, {kLocal, kNow - 3 * 24 * kHour}};
  in.Folders = {{kApp, Folder{kApp, "~/src/app"}}, {kLocal, Folder{kLocal, "~/notes"}}};
  WorkspaceBuilder b(in);
  wire::WorkspaceRepository app = b.Member(kApp);
  EXPECT_EQ(app.display, "~/src/app");
  EXPECT_EQ(app.fact, "kept");  // on the rail
  EXPECT_EQ(app.tag, "");
  wire::WorkspaceRepository api = b.Member(kApi);
  EXPECT_EQ(api.fact, "kept");
  EXPECT_EQ(api.tag, "team Core");
  wire::WorkspaceRepository notes = b.Member(kLocal);
  EXPECT_EQ(notes.name, "notes");
  // Added by hand is not the same as kept: notes goes on showing its age.
  EXPECT_EQ(notes.fact, "work 3 days ago");
  EXPECT_EQ(notes.tag, "added by you");
  wire::WorkspaceRepository far = b.Member(kWeb);
  EXPECT_TRUE(far.not_here);
  EXPECT_EQ(far.fact, "not on this machine");
  EXPECT_EQ(far.display, "");
  // Only notes can change by the clock, from 3 to 4 days in 24 hours. App stays "kept", api has no
  // work time and web is not here.
  EXPECT_EQ(b.Flip(), kNow + 24 * kHour);
}

}  // namespace
}  // namespace builder_test
}  // namespace kesh::places
