#include "onboard/repo_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "onboard/candidates.h"
#include "onboard/canonical.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::onboard {
namespace {

using testing::TempDir;

const Time kNow = FromCivil(2026, 3, 4, 12);

std::vector<Candidate> Rows() {
  return {
      {.Path = "/home/me/src/app", .Sessions = 12, .LastActivity = kNow - kHour, .Declared = 2,
       .Preselected = true},
      {.Path = "/home/me/w/lib", .Sessions = 1, .LastActivity = FromCivil(2025, 11, 2, 12)},
      {.Path = "/opt/añadido", .Added = true},
      {.Path = "/tmp/a", .Sessions = 2, .Excluded = "temporary directory"},
      {.Path = "/tmp/b", .Sessions = 1234, .Excluded = "temporary directory"},
      {.Path = "/home/me/notes", .Excluded = "not a repository"},
  };
}

TEST(RepoList, RendersTheGolden) {
  AddState add;
  std::vector<std::string> lines = RenderList(Rows(), {true, false}, 1, &add, "/home/me", kNow);
  const std::vector<std::string> want = {
      "Kesh has seen sessions in 3 places. It will write only where you say.",
      "Ticked: repositories that already declare agents.",
      "",
      "  [x] ~/src/app       2 agents declared · 12 sessions · last today",
      "> [ ] ~/w/lib         no agents · 1 session · last Nov 2 2025",
      // The width counts bytes and the padding characters.
      "  [ ] /opt/añadido    no agents · no sessions yet",
      "  not listed: 1,236 sessions in temporary directories · 1 place in directories that are "
      "not repositories",
      "",
      "  [+] add a repository by path…",
      "",
      "Kesh writes a small contract block into the charters of the repositories",
      "you select. Nothing else is touched. Change this later with `kesh repos`.",
  };
  EXPECT_EQ(lines, want);

  add.Editing = true;
  add.Text = "~/pr";
  add.Message = "no such directory: /home/me/pr";
  lines = RenderList({}, {}, 0, &add, "/home/me", kNow);
  EXPECT_EQ(lines[0], "Kesh has seen sessions in 0 places. It will write only where you say.");
  EXPECT_EQ(lines[4], "> [+] path: ~/pr");
  EXPECT_EQ(lines[5], "      no such directory: /home/me/pr");
  // Printed without a cursor or add row.
  lines = RenderList({Rows()[0]}, {}, -1, nullptr, "/home/me", kNow);
  EXPECT_EQ(lines[0], "Kesh has seen sessions in 1 place. It will write only where you say.");
  EXPECT_EQ(lines[3], "  [ ] ~/src/app   2 agents declared · 12 sessions · last today");
  EXPECT_EQ(lines[4], "");
}

TEST(RepoList, Keys) {
  struct Case {
    std::string name;
    std::string key;
    int cursor;
    bool editing;
    std::string text;
    KeyResult want;
    int cursor_after;
    std::vector<bool> ticks_after;
    std::string text_after;
  };
  const std::string up = "\x1b[A", down = "\x1b[B";
  const std::vector<bool> start = {true, false};
  const std::vector<Case> cases = {
      {"up on the first row", up, 0, false, "", KeyResult::kMoved, 0, start, ""},
      {"down onto the add row", down, 1, false, "", KeyResult::kMoved, 2, start, ""},
      {"down on the add row", down, 2, false, "", KeyResult::kMoved, 2, start, ""},
      {"space toggles", " ", 1, false, "", KeyResult::kMoved, 1, {true, true}, ""},
      {"only the first key of a read", " q", 0, false, "", KeyResult::kMoved, 0, {false, false}, ""},
      {"all", "a", 0, false, "", KeyResult::kMoved, 0, {true, true}, ""},
      {"none", "N", 0, false, "", KeyResult::kMoved, 0, {false, false}, ""},
      {"enter confirms", "\r", 0, false, "", KeyResult::kConfirm, 0, start, ""},
      {"ctrl-c quits", "\x03", 0, false, "", KeyResult::kQuit, 0, start, ""},
      {"q quits", "Q", 0, false, "", KeyResult::kQuit, 0, start, ""},
      {"other keys do nothing", "x", 0, false, "", KeyResult::kIgnored, 0, start, ""},
      {"typing", "ab\x01" "c", 2, true, "~/", KeyResult::kMoved, 2, start, "~/abc"},
      {"backspace takes a whole character", "\x7f", 2, true, "añ", KeyResult::kMoved, 2, start, "a"},
      {"backspace on nothing", "\x08", 2, true, "", KeyResult::kMoved, 2, start, ""},
      {"an arrow while editing", up, 2, true, "x", KeyResult::kIgnored, 2, start, "x"},
      {"a lone escape leaves editing", "\x1b", 2, true, "x", KeyResult::kMoved, 2, start, ""},
      {"ctrl-c while editing", "\x03", 2, true, "x", KeyResult::kQuit, 2, start, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int cursor = c.cursor;
    Ticks ticks = start;
    AddState add;
    add.Editing = c.editing;
    add.Text = c.text;
    EXPECT_EQ(PromptKey(c.key, 2, cursor, ticks, &add), c.want);
    EXPECT_EQ(cursor, c.cursor_after);
    EXPECT_EQ(ticks, c.ticks_after);
    EXPECT_EQ(add.Text, c.text_after);
  }
  // Enter and space on the add row start editing.
  for (const std::string key : {"\r", " "}) {
    int cursor = 2;
    Ticks ticks = start;
    AddState add;
    add.Message = "old";
    EXPECT_EQ(PromptKey(key, 2, cursor, ticks, &add), KeyResult::kMoved);
    EXPECT_TRUE(add.Editing);
    EXPECT_EQ(add.Message, "");
  }
}

TEST(RepoList, AddingByPath) {
  TempDir tmp;
  const std::string home = Canonical(tmp.path());
  testing::InitRepo(home + "/listed");
  testing::InitRepo(home + "/project");
  std::filesystem::create_directories(home + "/project/sub");

  AddState add;
  add.Home = home;
  add.Editing = true;
  add.Text = "~/nowhere";
  EXPECT_FALSE(add.Submit());
  EXPECT_TRUE(add.Editing);
  EXPECT_EQ(add.Message, "no such directory: " + home + "/nowhere");
  add.Text = "~/project/sub";
  ASSERT_TRUE(add.Submit());
  EXPECT_FALSE(add.Editing);
  EXPECT_EQ(add.Added, home + "/project");
  EXPECT_EQ(add.Message, "added the checkout at ~/project");

  ListState s;
  s.all = {{.Path = home + "/listed", .Sessions = 1}, {.Path = "/gone", .Excluded = "no longer on disk"}};
  s.rows = Offered(s.all);
  s.ticks = {false};
  s.cursor = 1;
  ListState again = AcceptAdded(s, home + "/listed");
  EXPECT_EQ(again.ticks, (Ticks{true}));
  EXPECT_EQ(again.cursor, 0);
  EXPECT_EQ(again.all.size(), 2u);
  ListState more = AcceptAdded(s, home + "/project");
  ASSERT_EQ(more.rows.size(), 2u);
  EXPECT_EQ(more.ticks, (Ticks{false, true}));
  EXPECT_EQ(more.cursor, 1);
  EXPECT_EQ(Evidence(more.rows[1], kNow), "no agents · no sessions yet");
}

}  // namespace
}  // namespace kesh::onboard
