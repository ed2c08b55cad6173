// The workspace views of one hand-written page over three repositories (two
// whose last path parts are both "api"), compared byte for byte with a
// checked-in set of views. KESH_UPDATE_GOLDENS=1 rewrites it.
//
// The page holds what narrowing has to get right: a task shown from two
// machines of which a view keeps one, questions and completed rows whose
// labels lean on rows outside a view, idle people, a person who has not
// checked in, a ready row a queued conflict finds only in one view, more
// not-taken rows than a view shows, and views of one, two and every
// repository.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/time.h"
#include "topics/team/page/rows.h"
#include "topics/team/page/workspace_views.h"
#include "team/words.h"
#include "testing/temp_dir.h"

namespace kesh::team {
namespace {

// A fixed time keeps the ages and times in the checked-in views the same from run to run.
const Time kViewsNow = FromCivil(2026, 3, 5, 12, 0, 0);
const std::string kA = "github.com/a/api";
const std::string kB = "github.com/b/api";
const std::string kC = "github.com/c/web";

// The team owns all three repositories, so what a view leaves out comes from the workspace's own
// list.
Membership viewsTeam() { return {.id = "t-core", .name = "Core", .role = "member", .repos = {kA, kB, kC}}; }

wire::TeamPerson viewsPerson(std::string login, std::string name, std::string presence) {
  wire::TeamPerson p;
  p.login = std::move(login);
  p.name = std::move(name);
  p.presence = std::move(presence);
  return p;
}

// The page as the person builder leaves it: labels judged over each
// person's whole rows.
wire::Team viewsPage() {
  wire::Team t;
  t.id = "t-core";
  t.name = "Core";

  wire::TeamPerson ann = viewsPerson("ann", "Ann Lee", "online");
  ann.me = true;
  ann.agents = {{.name = "builder", .repo = kA, .goal = "tidy", .state = "working", .machine = "m-ann"}};
  ann.questions = {{.task = "T-90", .agent = "builder", .text = "Own question", .repo = kA}};

  // T-1 shows from two machines, one row in each of a and b.
  wire::TeamPerson bob = viewsPerson("bob", "Bob Ray", "online");
  // Scope a keeps only the first T-1 row, which leaves one machine pair, so its label and machine
  // are both cleared. Scope a with b keeps both rows and both labels. T-2 has a machine but no
  // label, so the view of c clears that machine.
  bob.root_tasks = {
      {.id = "T-1", .title = "Lex raw strings", .agent = "fixer", .state = "active", .age_s = 600, .repo = kA,
       .mac = "bob-one", .machine = "m-b1"},
      {.id = "T-1", .title = "Lex raw strings", .agent = "fixer", .state = "ready", .age_s = 500, .repo = kB,
       .mac = "bob-two", .machine = "m-b2"},
      {.id = "T-2", .title = "Web form", .state = "blocked", .age_s = 50, .repo = kC, .machine = "m-b1"},
  };
  bob.questions = {{.task = "T-1", .agent = "fixer", .text = "Keep the escapes?", .repo = kA, .age_s = 90,
                    .addressee = "ann", .mac = "bob-one", .machine = "m-b1"},
                   {.task = "T-2", .agent = "webber", .text = "Which form?", .repo = kC, .age_s = 4000,
                    .addressee = "", .mac = "", .machine = "m-b1"}};
  bob.agents = {{.name = "fixer", .repo = kA, .goal = "raw strings", .state = "working", .state_since_s = 70,
                 .mac = "bob-one", .machine = "m-b1"},
                {.name = "fixer", .repo = kB, .goal = "raw strings", .state = "idle", .last_active_s = 300,
                 .last_task = wire::TeamLastTask{.id = "T-1", .title = "Lex", .ended = "done"},
                 .mac = "bob-two", .machine = "m-b2"}};
  // The first row's pull request is the one viewsJSON lists as merged 50 minutes before the fixed
  // time. The second row is three days old and has no link.
  bob.completed = {{.id = "T-1", .title = "Lex numbers", .agent = "fixer", .repo = kB, .age_s = 3600,
                    .urls = {"https://github.com/b/api/pull/7"}, .mac = "bob-two", .machine = "m-b2"},
                   {.id = "T-3", .title = "Old work", .repo = kA, .age_s = 3 * 86400, .machine = "m-b1"}};
  bob.overview = wire::TeamOverview{"Bob lexes.", "written", 2, 60};
  // Counts Bob's whole rows, one each of active, ready and blocked. A narrowed view counts again
  // from the rows it keeps, so in a only the active one is left.
  bob.work = WorkCell(1, 1, 1);

  wire::TeamPerson cy = viewsPerson("cy", "Cy Park", "away");
  cy.age_s = 900;
  cy.questions = {{.task = "T-7", .agent = "scout", .text = "Ship it?", .repo = kA, .age_s = 300,
                   .addressee = "dee", .machine = "m-cy"},
                  {.agent = "scout", .text = "Any parser?", .repo = kC, .age_s = 30, .machine = "m-cy"}};
  cy.completed = {{.id = "T-8", .title = "Parser", .summary = "Parser picked", .agent = "scout", .repo = kC,
                   .age_s = 7200, .machine = "m-cy"}};
  cy.root_tasks = {{.id = "T-7", .title = "Release", .state = "ready", .age_s = 86400, .repo = kA}};
  cy.work = WorkCell(0, 1, 0);

  wire::TeamPerson dee = viewsPerson("dee", "Dee Ole", "offline");
  // One idle agent in each repository and one with no repository, so that idle rows and folds can
  // vary with the scope.
  dee.agents = {{.name = "a1", .repo = kA, .state = "idle", .last_active_s = 600},
                {.name = "a2", .repo = kB, .state = "idle", .state_since_s = 700},
                {.name = "a3", .repo = kC, .state = "idle", .last_active_s = 800},
                {.name = "a4", .repo = "", .state = "idle", .last_active_s = 900}};

  wire::TeamPerson eli = viewsPerson("eli", "Eli Moss", "online");
  // Has to equal the text WorkspaceViews compares with, or Eli's cell would be counted from his
  // empty task list instead of being kept.
  eli.work = "has not checked in yet";

  wire::TeamPerson gus = viewsPerson("gus", "", "away");
  for (int i = 0; i < 4; ++i) {
    // Even numbers fall in b and odd ones in c: T-30 and T-32 against T-31 and T-33. The overlap
    // with gus names T-31, so its row is found only where c is in scope.
    gus.root_tasks.push_back({.id = "T-" + std::to_string(30 + i), .title = "Backlog item", .state = "ready",
                              .age_s = 86400 + i, .repo = i % 2 == 0 ? kB : kC, .from = "m-gus"});
  }
  gus.work = WorkCell(0, 4, 0);

  t.people = {ann, bob, cy, dee, eli, gus};
  for (int i = 0; i < 36; ++i) {
    wire::TeamNotTaken n;
    n.key = "k-" + std::to_string(i);
    // Rows 0 to 32 belong to a, 33 and 34 to b, and 35 to c. The view of a therefore has 33 rows
    // to cut to 30, while the rows of b and c all lie beyond the first thirty of the full list.
    const std::string& repo = i < 33 ? kA : i == 35 ? kC : kB;
    n.issue = wire::TeamIssue{i, "https://" + repo + "/issues/" + std::to_string(i), repo};
    n.title = "Issue " + std::to_string(i);
    n.author = {"cy", "scout", "cy-air"};
    n.age_s = 60 * i;
    n.repo = repo;
    t.not_taken.push_back(n);
  }
  return t;
}

// Both overlaps set the viewer's T-9 against a teammate's task. Bob's side names the machine of
// his row in a; the side of gus names none, as his rows have none either.
std::vector<Overlap> viewsOverlaps() {
  Overlap bob;
  bob.with = "bob";
  bob.kind = "same_files";
  bob.strength = "strong";
  bob.yours = {.agent = "builder", .task = "T-9", .path = "lexer.go"};
  bob.theirs = {.agent = "fixer", .task = "T-1", .path = "lexer.go", .machine = "m-b1"};
  Overlap gus;
  gus.with = "gus";
  gus.kind = "same_files";
  gus.strength = "likely";
  gus.yours = {.agent = "builder", .task = "T-9", .path = "docs.md"};
  gus.theirs = {.task = "T-31"};
  return {bob, gus};
}

std::string viewsJSON() {
  TopicInputs in{.now = kViewsNow};
  in.prs = {{"https://github.com/b/api/pull/7", {"merged", kViewsNow - 50 * kMinute}}};
  // w-ab lists its repositories in the opposite order to the team's. w-none names one the team
  // does not hold, and the last entry has a usable repository but an empty key, which
  // WorkspaceViews skips.
  in.workspaces = {
      WorkspaceScope{.key = "w-a", .repositories = {"remote:github.com/a/api"}},
      WorkspaceScope{.key = "w-b", .repositories = {"remote:github.com/b/api"}},
      WorkspaceScope{.key = "w-ab", .repositories = {"remote:github.com/b/api", "remote:github.com/a/api"}},
      WorkspaceScope{.key = "w-all",
                     .repositories = {"remote:github.com/a/api", "remote:github.com/b/api", "remote:github.com/c/web"}},
      WorkspaceScope{.key = "w-c", .repositories = {"remote:github.com/c/web"}},
      WorkspaceScope{.key = "w-none", .repositories = {"remote:github.com/zed/x"}},
      WorkspaceScope{.key = "", .repositories = {"remote:github.com/a/api"}},
  };
  Summary mine;
  // T-9 is the task on the viewer's side of both overlaps, and it is ready rather than active.
  mine.root_tasks = {{.id = "T-9", .title = "Lexer", .state = "ready", .repo = kA, .since = kViewsNow - kHour}};
  // The link is keyed by login, machine and task together, so it belongs to Bob's T-1 on m-b1 and
  // not to the row of the same task on m-b2.
  const std::map<std::string, wire::TeamWaitingPlan> links = {
      {rowKey("bob", "m-b1", "T-1"), {.row = "P-1", .step = "2", .title = "Lexer plan", .repository = kA}}};
  const Membership m = viewsTeam();
  const std::vector<Overlap> overlaps = viewsOverlaps();
  wire::Team whole = viewsPage();
  teamPage(in, whole, mine, overlaps, "ann", links, false, Time{});
  // A fresh page carries the views into the encoder, so the rows of the whole page stay out of the
  // compared text.
  wire::Team views;
  views.by_workspace = WorkspaceViews(in, m, whole, mine, overlaps, "ann", links, false, Time{});
  Result<std::string> text = json::Encode(views, json::Options::Indented("", "  "));
  // The error is read only when the check fails. The check does not stop the function, so a failed
  // encoding returns an empty string and the comparison fails as well.
  EXPECT_TRUE(text.has_value()) << text.error().text();
  return text.value_or("");
}

TEST(WorkspaceViewsGolden, ViewsMatchTheCheckedInOnes) {
  const std::string text = viewsJSON();
  const std::string file = std::string(KESH_TEAM_TESTDATA) + "/workspace_views.json";
  // The temporary stream is closed at the end of this statement, so the read below sees the full
  // file. An update run thus compares the text with what it has just written.
  if (std::getenv("KESH_UPDATE_GOLDENS") != nullptr) std::ofstream(file) << text << "\n";
  EXPECT_EQ(text + "\n", testing::ReadFile(file));
}

}  // namespace
}  // namespace kesh::team

namespace kesh::team {
namespace {

// Sets just the four fields scopedTasks looks at or clears; the others keep their defaults, so
// whole rows can be compared.
wire::TeamRootTask scopedRow(std::string id, std::string repo, std::string mac, std::string machine) {
  return {.id = std::move(id), .repo = std::move(repo), .mac = std::move(mac), .machine = std::move(machine)};
}

TEST(ScopedTasks, KeepALabelAndItsMachineOnlyWhereTheScopeShowsTwoMachines) {
  const repoScope a = scopeFor(viewsTeam(), {"remote:github.com/a/api"}).first;
  const repoScope ab = scopeFor(viewsTeam(), {"remote:github.com/a/api", "remote:github.com/b/api"}).first;
  // Built by hand because scopedTasks returns at once when all is set and looks at nothing else in
  // the scope.
  repoScope all;
  all.all = true;
  struct Case {
    const char* name;
    std::vector<wire::TeamRootTask> rows;
    // Points at one of the scopes above, which outlive the table.
    const repoScope* scope;
    std::vector<wire::TeamRootTask> want;
  };
  // With one machine in scope, T-1 has a single pair and loses both fields. With no label
  // anywhere, the machines are cleared without counting pairs, and T-3 is dropped because its
  // repository is blank. In the unlabelled case T-1 has two pairs, and since the choice is made
  // per task, the third row keeps m3. With every repository the rows come back untouched: a label
  // seen from one machine stays, and so does the row with no repository.
  const std::vector<Case> cases = {
      {"both machines in scope",
       {scopedRow("T-1", kA, "one", "m1"), scopedRow("T-1", kB, "two", "m2")},
       &ab,
       {scopedRow("T-1", kA, "one", "m1"), scopedRow("T-1", kB, "two", "m2")}},
      {"one machine in scope",
       {scopedRow("T-1", kA, "one", "m1"), scopedRow("T-1", kB, "two", "m2")},
       &a,
       {scopedRow("T-1", kA, "", "")}},
      {"no label anywhere",
       {scopedRow("T-1", kA, "", "m1"), scopedRow("T-2", kA, "", "m2"), scopedRow("T-3", "", "", "m3")},
       &a,
       {scopedRow("T-1", kA, "", ""), scopedRow("T-2", kA, "", "")}},
      {"an unlabelled row beside two labelled ones of its task",
       {scopedRow("T-1", kA, "one", "m1"), scopedRow("T-1", kA, "two", "m2"), scopedRow("T-1", kA, "", "m3")},
       &a,
       {scopedRow("T-1", kA, "one", "m1"), scopedRow("T-1", kA, "two", "m2"), scopedRow("T-1", kA, "", "m3")}},
      {"every repository",
       {scopedRow("T-1", kA, "one", "m1"), scopedRow("T-3", "", "", "m3")},
       &all,
       {scopedRow("T-1", kA, "one", "m1"), scopedRow("T-3", "", "", "m3")}},
  };
  for (const Case& c : cases) {
    wire::TeamPerson p;
    p.root_tasks = c.rows;
    // Compares order as well as content, since scopedTasks keeps the rows in the person's order.
    EXPECT_EQ(scopedTasks(p, *c.scope), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kesh::team
