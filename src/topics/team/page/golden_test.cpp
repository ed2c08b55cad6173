// One team page finished end to end from a hand-written board of seven
// people (ann signed in) over two repositories whose last path parts are
// both "api", in the page builder's order, compared byte for byte with a
// checked-in page. KESH_UPDATE_GOLDENS=1 rewrites it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/time.h"
#include "topics/team/page/finish.h"
#include "team/pulled/order.h"
#include "team/pulled/merge.h"
#include "topics/team/page/strip.h"
#include "team/words.h"
#include "testing/temp_dir.h"

namespace kesh::team {
namespace {

// Ages and start times in the fixture hang on this fixed instant; reading the real clock would
// change the page on every run and break the byte comparison.
const Time kPageNow = FromCivil(2026, 3, 5, 12, 0, 0);
const std::string kRepoA = "github.com/a/api";
// With two remotes tagRows does write tags, and the shared last part forces the owner into them:
// "a/api" and "b/api".
const std::string kRepoB = "github.com/b/api";

wire::TeamPerson goldenPerson(std::string login, std::string name, std::string presence,
                              int64_t age_s) {
  // Sets only what every person here needs; agents, questions, tasks and macs are added by the
  // caller, and the cells and lines by the finishing steps.
  wire::TeamPerson p;
  p.login = std::move(login);
  p.name = std::move(name);
  p.presence = std::move(presence);
  p.age_s = age_s;
  return p;
}

// The board as pulled: ann reports from "studio" (this machine, m-studio)
// and from "laptop".
Board goldenBoard() {
  Board b;
  b.team_id = "t-core";
  b.team = "Core";
  // ann is deliberately not first, as in the people list of goldenRows, where a sort moves her to
  // the front.
  for (const char* login : {"bob", "ann", "cy", "dee", "eli", "fay", "gus"}) {
    BoardPerson p;
    p.login = login;
    // These ids have the same form as the machine fields of the agents and questions in
    // goldenRows, such as "m-bob", and have to be changed together with them.
    p.machines = {{.id = std::string("m-") + login, .name = "mac"}};
    if (p.login == "ann") {
      // Two machines under one login mean that the id "m-studio", passed later to thisMacOn, has
      // to pick between them.
      p.machines = {{.id = "m-studio", .name = "studio"}, {.id = "m-laptop", .name = "laptop"}};
    }
    b.people.push_back(p);
  }
  return b;
}

// What this machine last sent: one working agent, a question for ann and
// two ready tasks.
Summary goldenMine() {
  Summary s;
  s.person = {"ann", "Ann Lee", "studio", "v1"};
  // The same agent as ann's "m-studio" row on the page. Her "laptop" agent, scribe, is absent
  // because this summary speaks for one machine.
  s.agents = {{.name = "builder", .repo = kRepoA, .goal = "tidy the lexer", .state = "working"}};
  s.questions = {{.task = "T-9", .asked_at = kPageNow - 10 * kMinute, .text = "Keep it?"}};
  // Both tasks are ready, so each can be one side of a queued conflict, and goldenOverlaps names
  // them both by id.
  s.root_tasks = {
      {.id = "T-9", .title = "Lexer cleanup", .state = "ready", .repo = kRepoA,
       .since = kPageNow - 400 * kSecond},
      {.id = "T-10", .title = "Docs pass", .summary = "The docs match the lexer", .state = "ready",
       .repo = kRepoB, .since = kPageNow - 2 * kHour},
  };
  return s;
}

// The page as the row builders leave it, before any finishing operation.
wire::Team goldenRows() {
  wire::Team t;
  t.id = "t-core";
  t.name = "Core";

  wire::TeamPerson bob = goldenPerson("bob", "Bob Ray", "online", 30);
  bob.agents = {{.name = "fixer", .repo = kRepoA, .goal = "raw strings", .state = "working",
                 .machine = "m-bob"}};
  // Addressed to ann, so it also appears under waiting_on_you below. cy's T-7 question has no
  // addressee and appears there too, while fay's, addressed to gus, goes under asked_elsewhere.
  bob.questions = {{.task = "T-4", .agent = "fixer", .text = "Keep the old escapes?", .repo = kRepoA,
                    .age_s = 90, .addressee = "ann", .machine = "m-bob"}};
  // One active and one ready task: the work cell counts both, but only T-5 can become a queued
  // conflict.
  bob.root_tasks = {{.id = "T-4", .title = "Lex raw strings", .agent = "fixer", .state = "active",
                     .age_s = 600, .repo = kRepoA},
                    {.id = "T-5", .title = "Raw string tests", .agent = "fixer", .state = "ready",
                     .age_s = 500, .repo = kRepoA}};
  bob.overview = wire::TeamOverview{"Bob is lexing raw strings.", "composed", 2, 120};
  bob.macs = {{"bob-mbp", std::nullopt}};

  wire::TeamPerson ann = goldenPerson("ann", "Ann Lee", "online", 0);
  ann.me = true;
  ann.agents = {{.name = "builder", .repo = kRepoA, .goal = "tidy the lexer", .state = "working",
                 .machine = "m-studio"},
                {.name = "scribe", .repo = kRepoB, .goal = "write the docs", .state = "working",
                 .machine = "m-laptop"}};
  // One mac with a number and one without, so MacLine has to handle a mix within one person; bob
  // has only the empty kind and dee only the numbered one.
  ann.macs = {{"laptop", 20 * 60}, {"studio", std::nullopt}};

  wire::TeamPerson cy = goldenPerson("cy", "Cy Park", "away", 900);
  cy.questions = {{.task = "T-7", .agent = "scout", .text = "Which parser?", .repo = kRepoB,
                   .age_s = 2 * 3600, .addressee = "", .machine = "m-cy"}};
  cy.root_tasks = {{.id = "T-7", .title = "Pick a parser", .agent = "scout", .state = "ready",
                    .age_s = 3 * 86400, .repo = kRepoB}};
  cy.macs = {{"cy-air", std::nullopt}, {"cy-mini", 3 * 3600}};

  wire::TeamPerson dee = goldenPerson("dee", "Dee Ole", "offline", 7200);
  dee.macs = {{"dee-mac", 7200}};
  wire::TeamPerson eli = goldenPerson("eli", "Eli Moss", "online", 60);
  eli.agents = {{.name = "porter", .repo = kRepoB, .goal = "port the api", .state = "working",
                 .machine = "m-eli"}};
  eli.overview = wire::TeamOverview{"", "written", 1, 60};
  wire::TeamPerson fay = goldenPerson("fay", "Fay Wu", "suspended", 0);
  fay.questions = {{.task = "T-20", .agent = "coach", .text = "Ship it?", .repo = kRepoA,
                    .age_s = 300, .addressee = "gus", .machine = "m-fay"}};
  wire::TeamPerson gus = goldenPerson("gus", "", "away", 10);
  // Tasks T-30 to T-50, with ages one second apart. No overlap names them, so they feed gus's
  // ready count of 21 and add no conflict.
  for (int i = 0; i < 21; ++i) {
    gus.root_tasks.push_back({.id = "T-" + std::to_string(30 + i), .title = "Backlog item",
                              .state = "ready", .age_s = 86400 + i, .repo = kRepoB});
  }

  // The board's order, with the signed-in person moved first (rule 1).
  t.people = {bob, ann, cy, dee, eli, fay, gus};
  // The sort must be stable: the others compare equal and have to keep the board's order, giving
  // ann, bob, cy, dee, eli, fay, gus. gus being last matters to the strip test below.
  std::stable_sort(t.people.begin(), t.people.end(), signedInFirst);

  // The third row has no repository, so its tag must stay empty even though the scope has two
  // remotes.
  t.waiting_on_you = {
      {.task = "T-4", .agent = "fixer", .login = "bob", .name = "Bob Ray", .repo = kRepoA,
       .text = "Keep the old escapes?", .age_s = 90, .addressee = "ann"},
      {.task = "T-7", .agent = "scout", .login = "cy", .name = "Cy Park", .repo = kRepoB,
       .text = "Which parser?", .age_s = 7200},
      {.task = "T-8", .agent = "scout", .login = "cy", .name = "Cy Park", .repo = "",
       .text = "Which lexer?", .age_s = 60},
  };
  // finishGolden pairs these rows with its lists of addresses by position, so a row added or moved
  // here needs the same change there.
  t.landed = {
      {.task = "T-3", .agent = "fixer", .login = "bob", .name = "Bob Ray", .repo = kRepoA,
       .summary = "Numbers lex", .age_s = 3600},
      {.task = "T-6", .agent = "scout", .login = "cy", .name = "Cy Park", .repo = kRepoB,
       .summary = "Parser picked", .age_s = 2 * 3600},
  };
  t.in_motion = {
      {.agent = "fixer", .login = "bob", .name = "Bob Ray", .repo = kRepoA, .doing = "Lex raw strings"},
      {.agent = "porter", .login = "eli", .name = "Eli Moss", .repo = kRepoB, .doing = "Port the api"},
  };
  t.asked_elsewhere = {{.agent = "coach", .login = "fay", .name = "Fay Wu", .repo = kRepoA,
                        .doing = "Release notes",
                        .question = wire::TeamMotionQuestion{"Ship it?", "gus", 300, ""}}};
  // Three rows for dee and one for eli give the folds "3 idle" and "1 idle", and "4 idle" for the
  // page. The row without a repository still counts.
  t.idle = {
      {.agent = "a1", .login = "dee", .name = "Dee Ole", .repo = kRepoA, .idle_s = 600},
      {.agent = "a2", .login = "dee", .name = "Dee Ole", .repo = kRepoB, .idle_s = 700},
      {.agent = "a3", .login = "dee", .name = "Dee Ole", .repo = "", .idle_s = 800},
      {.agent = "a4", .login = "eli", .name = "Eli Moss", .repo = kRepoB, .idle_s = 900},
  };
  wire::TeamNotTaken nt;
  nt.key = "k-14";
  nt.issue = wire::TeamIssue{14, "https://github.com/b/api/issues/14", kRepoB};
  nt.title = "Unicode identifiers";
  nt.agent = "scout";
  nt.author = {"cy", "scout", "cy-air"};
  nt.age_s = 2 * 86400;
  nt.repo = kRepoB;
  t.not_taken = {nt};
  return t;
}

// The overlaps as found and ordered (rule 3): bob's same files with both
// tasks ready, cy's with only this side naming a path, dee's weak one.
std::vector<Overlap> goldenOverlaps() {
  Overlap bob;
  bob.with = "bob";
  bob.kind = "same_files";
  bob.strength = "strong";
  bob.yours = {.agent = "builder", .task = "T-9", .path = "lexer.go"};
  bob.theirs = {.agent = "fixer", .task = "T-5", .path = "lexer.go"};
  Overlap cy;
  cy.with = "cy";
  cy.kind = "same_files";
  cy.strength = "likely";
  cy.yours = {.agent = "scribe", .task = "T-10", .path = "docs/parser.md"};
  // No path on this side, so the conflict has to take ours, docs/parser.md. Both T-10 and T-7 are
  // ready, which is what lets it through.
  cy.theirs = {.agent = "scout", .task = "T-7"};
  Overlap dee;
  // This overlap names no task or path on either side, so it yields no queued conflict.
  dee.with = "dee";
  dee.kind = "same_repo";
  dee.strength = "weak";
  // Listed weakest first to leave the ordering to the sort. It shows on the page, because
  // queuedConflicts returns its results in the order of the overlaps.
  std::vector<Overlap> out = {dee, cy, bob};
  std::stable_sort(out.begin(), out.end(), byStrength);
  return out;
}

// The page builder's finishing order, then the workspace view's tags.
wire::Team finishGolden() {
  wire::Team t = goldenRows();
  const PRStates prs = {{"https://github.com/a/api/pull/30", {"merged", kPageNow - 50 * kMinute}}};
  // One list per landed row, matched by index; with fewer lists than rows the loop below would
  // read past the end. In the first, pull/29 is not among the known states and pull/30/ matches
  // once its slash is dropped. The second is empty, so that row stays without a merge.
  const std::vector<std::vector<std::string>> landed_urls = {
      {"https://github.com/a/api/pull/29", "https://github.com/a/api/pull/30/"}, {}};
  for (size_t i = 0; i < t.landed.size(); ++i) {
    wire::TeamLanded& row = t.landed[i];
    const MergedPR m = mergedHere(landed_urls[i], prs, kPageNow);
    // Written for both rows, merged or not, so it must stay outside the condition below. The row's
    // age is multiplied by kSecond because LandedMeta is given durations.
    row.meta = LandedMeta(m.label, m.merged, m.age, row.age_s * kSecond);
    if (m.merged) {
      row.ref = m.url;
      row.ref_label = m.label;
      // Dividing one duration by another leaves a plain count: 50 minutes over one second is 3000.
      row.merged_age_s = m.age / kSecond;
    }
  }
  for (wire::TeamPerson& p : t.people) {
    int64_t active = 0, ready = 0, blocked = 0, draining = 0;
    for (const wire::TeamRootTask& r : p.root_tasks) {
      // Each comparison adds 0 or 1. bob ends with 1 active and 1 ready, gus with 21 ready; a task
      // in some other state is not counted.
      active += r.state == "active";
      ready += r.state == "ready";
      blocked += r.state == "blocked";
    }
    // No agent in the fixture is draining, so this comes out as 0 for each person.
    for (const wire::TeamAgent& a : p.agents) draining += a.state == "draining";
    p.work = WorkCell(active, ready, blocked);
    p.agents_line = AgentsCell(static_cast<int64_t>(p.agents.size()), draining);
    p.mac_line = MacLine(p.macs);
  }
  t.asked_elsewhere_label = AskedElsewhereLabel(static_cast<int64_t>(t.asked_elsewhere.size()));
  for (wire::TeamMotion& m : t.asked_elsewhere) {
    // The question is optional, so its presence has to be tested before the addressee is read.
    // fay's question to gus gets the note; one addressed to ann would not.
    if (m.question && m.question->addressee != "ann") {
      m.question->note = QuestionElsewhere(m.question->addressee);
    }
  }
  for (wire::TeamNotTaken& n : t.not_taken) {
    n.byline = NotTakenByline(n.agent, n.author.login, n.author.agent, n.author.mac);
    // The row holds an age rather than a filing time, so the time is worked back from the page's
    // instant, here two days earlier. A row without an issue passes an empty repository.
    n.filed = NotTakenFiled(n.author.login, n.author.agent, n.author.mac, n.issue ? n.issue->repo : "",
                            kPageNow - n.age_s * kSecond, kPageNow, 0);
  }

  idleFolds(t);
  const Summary mine = goldenMine();
  // Gives two conflicts, T-9 with T-5 on lexer.go and T-10 with T-7 on docs/parser.md, which the
  // next line puts into words.
  t.queued_conflicts = queuedConflicts(t, goldenOverlaps(), kPageNow, mine);
  t.queued_conflicts_line = QueuedConflictsLine(static_cast<int64_t>(t.queued_conflicts.size()));
  const Board board = goldenBoard();
  const std::optional<MachineSet> this_mac = thisMacOn(&board, "ann", "m-studio", mine);
  strip(t, "ann", kPageNow, this_mac, mine);
  t.lead_sentence = LeadSentence(static_cast<int64_t>(t.waiting_on_you.size()),
                                 static_cast<int64_t>(t.in_motion.size()),
                                 static_cast<int64_t>(t.landed.size()), false, Time{}, 0);
  filtered(t, "ann");
  tagRows(t, {kRepoA, kRepoB});
  return t;
}

TEST(GoldenPage, FinishedPageMatchesTheCheckedInOne) {
  const wire::Team t = finishGolden();
  Result<std::string> text = json::Encode(t, json::Options::Indented("", "  "));
  // The text is dereferenced below, so a failed encoding has to end the test here and show its
  // error.
  ASSERT_TRUE(text.has_value()) << text.error().text();
  const std::string file = std::string(KESH_TEAM_TESTDATA) + "/page_core.json";
  // The variable only has to be set; its value is not looked at. The temporary stream closes at
  // the end of this statement, so the comparison below reads the file just written and passes.
  // After a rewrite, only a look at the changed file shows whether the page is right.
  if (std::getenv("KESH_UPDATE_GOLDENS") != nullptr) std::ofstream(file) << *text << "\n";
  EXPECT_EQ(*text + "\n", testing::ReadFile(file));
}

// Pins a few results in the code itself, so a step that stops working still fails here after the
// checked-in page has been rewritten.
TEST(GoldenPage, TheStepsLeaveTheirMarks) {
  const wire::Team t = finishGolden();
  EXPECT_EQ(t.idle_fold, "4 idle");
  EXPECT_EQ(t.people[0].login, "ann");
  std::map<std::string, std::string> folds;
  for (const wire::TeamPerson& p : t.people) folds[p.login] = p.idle_fold;
  EXPECT_EQ(folds["dee"], "3 idle");
  EXPECT_EQ(folds["eli"], "1 idle");
  EXPECT_EQ(folds["bob"], "");
  EXPECT_EQ(t.landed[0].tag, "a/api");
  EXPECT_EQ(t.landed[1].tag, "b/api");
  EXPECT_EQ(t.waiting_on_you[2].tag, "");
  EXPECT_EQ(t.landed[0].ref_label, "#30");
  EXPECT_EQ(t.queued_conflicts_line, "your queue overlaps theirs in two places");
  // All seven people keep a cell in the strip; the remainder only sums up those after the sixth.
  // The size is asserted because index 6 is read next.
  ASSERT_EQ(t.strip.size(), 7u);
  // The seventh cell alone is summed up: gus, away.
  EXPECT_EQ(t.strip[6].login, "gus");
  EXPECT_EQ(t.strip_remainder, "1 more · 1 away");

  // Six people leave no remainder.
  wire::Team six = goldenRows();
  // Removes gus, who is last after the sort, leaving exactly six, the largest number that needs no
  // remainder.
  six.people.pop_back();
  strip(six, "ann", kPageNow, std::nullopt, goldenMine());
  EXPECT_EQ(six.strip.size(), 6u);
  EXPECT_EQ(six.strip_remainder, "");
}

}  // namespace
}  // namespace kesh::team
