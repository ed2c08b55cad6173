// `kesh migrate3` through the real binary over two real checkouts (one with
// a linked worktree) holding retired mission records, a real registry.db
// whose sessions worked in them and a real outputs.db of claims; and its
// row rules as pure functions.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/agent/migrate3.h"
#include "cli/common/testing/mission_records.h"

namespace kesh::cli::migrate3_test {
namespace {

using e2e::Home;
using testing_missions::MissionRepos;
using testing_missions::PutMission;
using testing_missions::TreeOf;

// Stops inside an open JSON string; the caller adds the agent's name, the bracket and the closing
// quote.
constexpr const char* kMarker = R"("description":"[kesh-policy: standing cart for agent )";

// An unreadable record gives a word that no status uses, so a failed comparison shows whether the
// file or its status was at fault.
std::string StatusOf(const std::string& checkout, const std::string& id) {
  auto doc = json::Document::Parse(
      testing::ReadFile(checkout + "/.kesh/missions/" + id + "/mission.json"));
  return doc ? std::string(doc->root().Get("status").String().value_or("")) : "<unreadable>";
}

// The ids of the goals under one mission folder.
std::vector<std::string> GoalsUnder(const std::string& checkout, const std::string& mission) {
  // A mission without a goals folder gives an empty list, not an error. The names are sorted
  // because a directory iterator promises no order.
  std::vector<std::string> ids;
  const std::string dir = checkout + "/.kesh/missions/" + mission + "/goals";
  if (!std::filesystem::exists(dir)) return ids;
  for (const auto& e : std::filesystem::directory_iterator(dir)) ids.push_back(e.path().filename());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Three runs over the same records: a dry one that must leave the tree alone, one that applies the
// plan, and a repeat that must find nothing to do. Each run depends on what the one before left on
// disk.
TEST(Migrate3, DryThenAppliedOnceOverTwoRepositories) {
  Home h;
  MissionRepos r;
  // Gives the fields of a remit without a title, which is why the title column of the remit rows
  // below is 42 blanks.
  const auto remit = [](const std::string& agent, const std::string& status,
                        const std::string& created) {
    return std::string(kMarker) + agent + R"(]","status":")" + status + R"(","created_at":")" +
           created + "\"";
  };
  // Three remits of one agent try each rule of the choice. The 2024 one is live but newer, the
  // 2020 one is oldest but closed, so the goals must go under m-remit0 from 2023.
  PutMission(r.alpha, "m-remit", remit("ostra", "open", "2024-02-01T00:00:00Z"));
  PutMission(r.alpha, "m-remit0", remit("ostra", "in_progress", "2023-01-01T00:00:00Z"));
  PutMission(r.alpha, "m-remit9", remit("ostra", "closed", "2020-01-01T00:00:00Z"));
  // In a raw string the \n reaches the file as a JSON escape, so the outcome sits on a second,
  // indented line. Its mixed case and trailing blanks check the matching and the trimming.
  PutMission(r.alpha, "m-goal",
             R"("title":"Ship the importer","description":"Import the files.\n  Done When: the importer runs  ","status":"open","creator":"ana")");
  PutMission(r.alpha, "m-two", R"("title":"Shared work","description":"done when: both agree","status":"open")");
  PutMission(r.alpha, "m-none", R"("title":"Nobody's","description":"done when: it is done","status":"open")");
  PutMission(r.alpha, "m-left", R"("title":"Just a note","description":"no outcome here","status":"open")");
  testing::WriteFile(r.alpha + "/.kesh/missions/m-left/lines/20240101T000000-00000000.line",
                     "done when: a line does not count\n");
  // Already completed, so its goal must end as reached rather than open.
  PutMission(r.alpha, "m-done", R"("title":"Finished work","description":"done when: finished","status":"completed")");
  // Lives in the linked worktree. Its row appears among those of alpha and its goal goes to
  // alpha's folder, but the record itself is closed where it lies.
  PutMission(r.alpha_wt, "w-1", R"("title":"Worktree work","description":"done when: merged","status":"open")");
  // The only remit of fenlow is closed, which leaves the goal from b-1 without a parent even
  // though exactly one agent claimed it.
  PutMission(r.beta, "b-remit", remit("fenlow", "closed", "2022-01-01T00:00:00Z"));
  PutMission(r.beta, "b-1", R"("title":"Beta one","description":"done when: beta ships","status":"open")");
  PutMission(r.beta, "b-2", R"("title":"Beta two","description":"done when: two ships","status":"open")");
  PutMission(r.beta, "b-3", R"("title":"Beta three","description":"done when: three","status":"open")");
  // b-3 became a goal in an earlier run whose retiring failed.
  const std::string old_goal = r.beta + "/.kesh/missions/_unknown/goals/kg-00b003";
  // The marker line added next, and not the matching objective, is what ties this goal to b-3.
  testing::WriteFile(old_goal + "/goal.json", R"({"id":"kg-00b003","objective":"Beta three","outcome":"three"})");
  testing::WriteFile(old_goal + "/lines/20240101T000000-00000000.line",
                     "[kesh-migrate3: from mission b-3]\n");

  // The session in beta's subfolder must count for beta itself and not as a third repository. The
  // one under /tmp must add no repository at all.
  testing_missions::SeedRegistry(
      h.state(), {{"agt_ostra", "ostra"}, {"agt_fenlow", "fenlow"}},
      {{"ses-o1", r.alpha, "agt_ostra"},
       {"ses-o2", r.alpha_wt, "agt_ostra"},
       {"ses-f1", r.beta, "agt_fenlow"},
       {"ses-o3", r.beta + "/sub", "agt_ostra"},
       {"ses-x", "/tmp/scratch-work", "agt_fenlow"}});
  std::filesystem::create_directories(r.beta + "/sub");
  // m-two has claimants of two names, so no parent follows. The session ses-gone is not in the
  // registry, so m-none counts as unclaimed. b-2 is claimed by ostra, whose remits are all in
  // alpha.
  testing_missions::SeedClaims(h.state(), {{"m-goal", "ses-o1"},
                                          {"m-two", "ses-o1"},
                                          {"m-two", "ses-f1"},
                                          {"m-done", "ses-o2"},
                                          {"b-1", "ses-f1"},
                                          {"b-2", "ses-o3"},
                                          {"m-none", "ses-gone"}});

  // A picture of the whole tree, so that a stray write anywhere in either checkout shows up and
  // not just a change to the records named here.
  const std::string before = TreeOf(r.root.path());
  testing::ProgramResult dry = h.Kesh({"migrate3"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(TreeOf(r.root.path()), before) << "a dry run writes nothing";
  const std::string pad = std::string(42 - 17, ' ');  // after "Ship the importer"
  // The 13 records are nine of alpha, with its worktree, and four of beta: 7 goals + 1 retire + 4
  // remits + 1 left. The full output is compared, so column widths and row order are fixed too.
  const std::vector<std::string> want = {
      "MIGRATION 3 · 13 record(s) · 7 → goal · 1 source(s) to retire · 4 stay missions · 1 left as they are",
      "",
      "  goal     m-done       Finished work" + std::string(42 - 13, ' ') + " → m-remit0",
      "  goal     m-goal       Ship the importer" + pad + " → m-remit0",
      "  left     m-left       Just a note" + std::string(42 - 11, ' ') +
          "   no stated outcome — nothing could ever say it was reached",
      "  goal     m-none       Nobody's" + std::string(42 - 8, ' ') +
          " → MISSION UNKNOWN — no agent claimed it, so no remit follows from it",
      "  mission  m-remit      " + std::string(42, ' ') + "   a remit — it was already the ongoing work",
      "  mission  m-remit0     " + std::string(42, ' ') + "   a remit — it was already the ongoing work",
      "  mission  m-remit9     " + std::string(42, ' ') + "   a remit — it was already the ongoing work",
      "  goal     m-two        Shared work" + std::string(42 - 11, ' ') +
          " → MISSION UNKNOWN — claimed by fenlow and ostra — not Kesh's pick to make",
      "  goal     w-1          Worktree work" + std::string(42 - 13, ' ') +
          " → MISSION UNKNOWN — no agent claimed it, so no remit follows from it",
      "  goal     b-1          Beta one" + std::string(42 - 8, ' ') +
          " → MISSION UNKNOWN — fenlow's remit (b-remit) is retired — a live goal does not go under it",
      "  goal     b-2          Beta two" + std::string(42 - 8, ' ') +
          " → MISSION UNKNOWN — ostra has no remit in this repository",
      "  retire   b-3          Beta three" + std::string(42 - 10, ' ') +
          "   already migrated to kg-00b003; retiring the record it came from",
      "  mission  b-remit      " + std::string(42, ' ') + "   a remit — it was already the ongoing work",
      "",
      "DRY RUN — nothing written. `kesh migrate3 --apply` to do it.",
  };
  EXPECT_EQ(dry.out, Join(want, "\n") + "\n");

  // Giving the flag twice must mean the same as giving it once.
  testing::ProgramResult applied = h.Kesh({"migrate3", "--apply", "--apply"});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  // New goal ids cannot be known beforehand, so they are read from the output. The whole line must
  // match, which keeps failure lines and the b-3 line out of the map.
  static const std::regex kMoved(R"(  (\S+) → (kg-[0-9a-f]{6}) \(source retired\))");
  std::map<std::string, std::string> goal_of;
  for (const std::string& line : Split(applied.out, "\n")) {
    std::smatch m;
    if (std::regex_match(line, m, kMoved)) goal_of[m[1]] = m[2];
  }
  EXPECT_EQ(goal_of.size(), 7u) << applied.out;
  EXPECT_NE(applied.out.find("\n  b-3 retired — its goal kg-00b003 already exists\n"), std::string::npos)
      << applied.out;
  // Eight changes are the seven new goals and the retiring of b-3, whose goal was there before.
  EXPECT_TRUE(applied.out.ends_with(
      "\n8 change(s), 0 failed. NOTHING was deleted: every original record is still\n"
      "on disk, RETIRED rather than removed, naming the goal its work continues as.\n"))
      << applied.out;

  // Goals go in the repository's own folder, under the live remit when one
  // follows; the sources stay, closed, naming their goal.
  EXPECT_EQ(GoalsUnder(r.alpha, "m-remit0"),
            (std::vector<std::string>{std::min(goal_of["m-done"], goal_of["m-goal"]),
                                      std::max(goal_of["m-done"], goal_of["m-goal"])}));
  EXPECT_EQ(GoalsUnder(r.alpha, "_unknown").size(), 3u);  // m-none, m-two, w-1
  // The goal of w-1 is one of the three just counted in alpha, so none may appear in the worktree.
  EXPECT_TRUE(GoalsUnder(r.alpha_wt, "_unknown").empty());
  const std::string done_goal =
      testing::ReadFile(r.alpha + "/.kesh/missions/m-remit0/goals/" + goal_of["m-done"] + "/goal.json");
  // The blank after the colon is part of the match: the file is written with one, unlike the JSON
  // that this test puts in.
  EXPECT_NE(done_goal.find(R"("status": "reached")"), std::string::npos) << done_goal;
  const std::string goal =
      testing::ReadFile(r.alpha + "/.kesh/missions/m-remit0/goals/" + goal_of["m-goal"] + "/goal.json");
  // The outcome arrives trimmed and without its "Done When:" prefix, and the creator is carried
  // over from the mission.
  EXPECT_NE(goal.find(R"("outcome": "the importer runs")"), std::string::npos) << goal;
  EXPECT_NE(goal.find(R"("creator": "ana")"), std::string::npos) << goal;
  // One record for each way of being retired: open with a remit, already completed, in the linked
  // worktree, and converted by an earlier run.
  for (const auto& [checkout, id] : std::vector<std::pair<std::string, std::string>>{
           {r.alpha, "m-goal"}, {r.alpha, "m-done"}, {r.alpha_wt, "w-1"}, {r.beta, "b-3"}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(StatusOf(checkout, id), "closed");
    const std::string folder = checkout + "/.kesh/missions/" + id;
    EXPECT_TRUE(std::filesystem::exists(folder + "/mission.json"));
    const std::string lines = TreeOf(folder + "/lines");
    // The id for b-3 is spelt out because no new goal was made for it, so it is missing from the
    // map.
    const std::string goal_id = id == "b-3" ? "kg-00b003" : goal_of[id];
    EXPECT_NE(lines.find("[kesh-migrate3: retired — this work continues as goal " + goal_id + "]"),
              std::string::npos)
        << lines;
  }
  // Records whose rows are not goal or retire must keep their status, live remits included.
  EXPECT_EQ(StatusOf(r.alpha, "m-left"), "open");
  EXPECT_EQ(StatusOf(r.alpha, "m-remit0"), "in_progress");

  // Again: everything converted reads as already retired; nothing changes.
  const std::string after = TreeOf(r.root.path());
  testing::ProgramResult again = h.Kesh({"migrate3", "--apply"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The nine left are the seven missions just converted, b-3, and m-left, which was left before as
  // well.
  EXPECT_TRUE(again.out.starts_with("MIGRATION 3 · 13 record(s) · 0 → goal · 0 source(s) to retire · "
                                    "4 stay missions · 9 left as they are\n"))
      << again.out;
  EXPECT_NE(again.out.find("  left     m-goal       Ship the importer" + pad + "   already migrated to " +
                           goal_of["m-goal"] + " and already retired\n"),
            std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find("\n0 change(s), 0 failed."), std::string::npos) << again.out;
  // The repeat also had --apply, so an unchanged tree shows that no second goal was made and no
  // second retirement line was appended.
  EXPECT_EQ(TreeOf(r.root.path()), after);
}

TEST(Migrate3, ArgumentsAndAGoalThatCannotBeWritten) {
  Home h;
  MissionRepos r;
  // The title looks like a flag, which makes the goal store refuse it. That gives a failing row
  // without touching file permissions.
  PutMission(r.beta, "m-flag", R"("title":"--apply","description":"done when: never","status":"open")");
  // The session has no agent, yet its folder is enough for the repository to be visited.
  testing_missions::SeedRegistry(h.state(), {}, {{"ses-1", r.beta, ""}});
  const std::string before = TreeOf(r.root.path());

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string help =
      "kesh migrate3 [--apply]\n"
      "  Turn the retired mission records into goal records. Dry by default.\n"
      "  Guesses no parents and deletes nothing.\n";
  // kesh's help of the verb, in its one shape, the verb's own text in it.
  const std::string shaped =
      "  kesh migrate3 [--apply]\n"
      "        Turn the retired mission records into goal records; dry by default.\n\n"
      "        kesh migrate3 [--apply]\n"
      "          Turn the retired mission records into goal records. Dry by default.\n"
      "          Guesses no parents and deletes nothing.\n\n"
      "flags:\n  --apply\n";
  // An unknown flag is answered in words other than those of RunMigrate3, so it is refused before
  // that function runs. Help wins over a flag beside it, even an unknown one that follows.
  const Case cases[] = {
      {{"--now"}, 2, "", "kesh migrate3: flag provided but not defined: --now\nRun \"kesh migrate3 --help\" for the usage.\n"},
      {{"--apply", "-h"}, 0, shaped, ""},
      // "help" as the word after the verb is its help, as --help is.
      {{"help"}, 0, shaped, ""},
      {{"--help", "--bogus"}, 0, shaped, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    // The lambda is called on the spot to put the verb in front of the case's own arguments.
    testing::ProgramResult res = h.Kesh([&] {
      std::vector<std::string> a = {"migrate3"};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }());
    EXPECT_EQ(res.exit_code, c.code);
    EXPECT_EQ(res.out, c.out);
    EXPECT_EQ(res.err, c.err);
  }
  // One of the cases had --apply beside a help flag, so this also checks that asking for help
  // applies nothing.
  EXPECT_EQ(TreeOf(r.root.path()), before);

  testing::ProgramResult res = h.Kesh({"migrate3", "--apply"});
  // A row that fails does not change the exit code; the failure shows in the output alone.
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_NE(res.out.find("\n  ! m-flag: \"--apply\" looks like a flag, not a piece of work — if you "
                         "were asking for usage, run `kesh mission` with no arguments\n"),
            std::string::npos)
      << res.out;
  EXPECT_NE(res.out.find("\n0 change(s), 1 failed."), std::string::npos) << res.out;
  EXPECT_EQ(TreeOf(r.root.path()), before) << "a refused goal leaves the mission as it was";

  // No sessions in the registry: no repositories, no rows.
  Home empty;
  res = empty.Kesh({"migrate3"});
  // Three newlines in a row: one ends the header, one is the blank line after it, and one opens
  // the dry-run notice, with no rows between them.
  EXPECT_EQ(res.out,
            "MIGRATION 3 · 0 record(s) · 0 → goal · 0 source(s) to retire · 0 stay missions · 0 "
            "left as they are\n\n\nDRY RUN — nothing written. `kesh migrate3 --apply` to do it.\n");
}

TEST(Migrate3Rows, OutcomesAndTitleWidths) {
  struct Case {
    const char* description;
    const char* want;
  };
  // The first matching line wins over a later one, an empty rest gives an empty outcome, and the
  // words count only at the start of a line.
  const Case cases[] = {
      {"intro\n  DONE when:  it ships  \ndone when: later", "it ships"},
      {"done when:", ""},
      {"not done when: inside", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    missions::Mission m;
    m.Description = c.description;
    // Set in every case, so that an outcome taken from the mission's lines instead of its
    // description would fail the test.
    m.Lines = {"done when: lines are not read"};
    EXPECT_EQ(outcomeOf(m), c.want);
  }

  // One title exactly at the limit and one a byte over. The first stays whole; the second keeps 41
  // letters and gets "…", so both fill 42 columns.
  const std::string t42(42, 't'), t43(43, 't');
  missions::Mission m;
  m.ID = "m-1";
  m.Title = t42;
  std::string text = migrationText({{m, "left", "", "why"}});
  EXPECT_NE(text.find("  left     m-1          " + t42 + "   why\n"), std::string::npos) << text;
  m.Title = t43;
  text = migrationText({{m, "left", "", "why"}});
  EXPECT_NE(text.find("  left     m-1          " + std::string(41, 't') + "…   why\n"), std::string::npos)
      << text;
  // A cut never splits a character.
  m.Title = std::string(40, 't') + "éé";
  // The title has 44 bytes, and a cut at 41 would fall inside the first é, so only the 40 letters
  // stay. With "…" that makes 41 columns, hence one blank of padding before the usual three.
  text = migrationText({{m, "left", "", "why"}});
  EXPECT_NE(text.find("  left     m-1          " + std::string(40, 't') + "…    why\n"),
            std::string::npos)
      << text;
  // A record's words carry no control character to the terminal.
  m.ID = "m-\x1b[2J";
  m.Title = "a\rb\a";
  // Widths are measured after the control characters are made visible: the title becomes the six
  // characters a\rb\a and needs 36 blanks to reach 42. The parent of a goal row and the id and
  // title of both rows go through the same step.
  text = migrationText({{m, "goal", "", "why\x1b]0;x"}, {m, "retire", "g-\x1b", "why"}});
  EXPECT_NE(text.find("  goal     m-\\x1b[2J    a\\rb\\a" + std::string(36, ' ') +
                      " → MISSION UNKNOWN — why\\x1b]0;x\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  retire   m-\\x1b[2J    a\\rb\\a"), std::string::npos) << text;
  // Newline is not in this list because every row ends with one.
  for (const char c : {'\x1b', '\r', '\a'}) EXPECT_EQ(text.find(c), std::string::npos) << text;
}

}  // namespace
}  // namespace kesh::cli::migrate3_test
