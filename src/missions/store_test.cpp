/*
 * Drives GitStore against real files in temporary folders and checks both what it returns and what
 * it leaves on disk. The tests write records by hand or through the store, run an operation, then
 * read single keys back with KeyOf or count line files with LineFiles, so a wrong layout fails as
 * surely as a wrong result. Expected stamps stay exact because they come from a fake clock or from
 * modification times set by SetMtime. Missions come first, then goals, then the marker search,
 * which needs no disk.
 */
#include "missions/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "base/time.h"
#include "testing/fake_clock.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::missions {
namespace {

namespace sfs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Built on the first call and then shared by the tests; the store takes its context by const
// reference, so one object can serve them all.
const Context& Ctx() {
  static const Context c = Context::Background();
  return c;
}

// Spells the path out instead of asking the store, so the tests pin the folder layout as well.
std::string MissionPath(const std::string& co, const std::string& id) {
  return co + "/.kesh/missions/" + id + "/mission.json";
}

// Sets access and modification time to a whole second, so a formatted UpdatedAt can be compared
// exactly. ASSERT_EQ returns from this helper alone: a failure marks the test as failed, but the
// caller runs on.
void SetMtime(const std::string& path, Time t) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = UnixSeconds(t);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// The value of one key of a record file, as compact JSON text; "" when the
// key is absent.
std::string KeyOf(const std::string& path, std::string_view key) {
  // A file that cannot be parsed yields a text that no expectation uses, so a damaged record
  // cannot pass for an absent key.
  auto doc = json::Document::Parse(ReadFile(path));
  if (!doc) return "<unreadable>";
  // Dump keeps the JSON quotes: a stored empty string comes back as two quote characters, while an
  // absent key gives a text of length zero.
  json::Value v = doc->root().GetExact(key);
  return v.valid() ? v.Dump() : std::string();
}

// Counts regular files of any name, not just line files. The existence test comes first because
// directory_iterator throws on a missing folder.
size_t LineFiles(const std::string& folder) {
  if (!sfs::exists(folder + "/lines")) return 0;
  size_t n = 0;
  for (const auto& e : sfs::directory_iterator(folder + "/lines")) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// Takes one record through two updates, first closing and then reopening it. x_extra is a key that
// Mission has no field for, and the lines array is one that Mission fills from elsewhere; both
// must come through the rewrite unchanged.
TEST(MissionStore, UpdateKeepsUnknownKeysAndDropsTheAssignee) {
  TempDir repo;
  testing::FakeClock clock;
  const std::string p = MissionPath(repo.path(), "m-1");
  WriteFile(p, R"({"id":"m-1","title":"Old","status":"open","assignee":"ana",)"
               R"("x_extra":{"deep":[1,2,{"k":"v"}]},"lines":["kept as it was"],)"
               R"("updated_at":"2020-01-01T00:00:00Z","priority":3})");
  GitStore s(repo.path(), {}, &clock);

  Patch patch;
  // This status is what brings closed_at into the record, which had no such key, stamped with the
  // fake clock's 2024-01-02T03:04:05Z.
  patch.Status = "completed";
  patch.Assignee = "bo";  // setting one still leaves no key behind
  patch.Title = "  New title  ";
  ASSERT_TRUE(s.Update(Ctx(), "m-1", patch));
  const std::string text = ReadFile(p);
  EXPECT_TRUE(text.starts_with("{\n \"closed_at\": ")) << text;  // sorted keys, one blank a level
  EXPECT_TRUE(text.ends_with("}\n")) << text;
  EXPECT_EQ(KeyOf(p, "x_extra"), R"({"deep":[1,2,{"k":"v"}]})");
  EXPECT_EQ(KeyOf(p, "lines"), R"(["kept as it was"])");
  EXPECT_EQ(KeyOf(p, "assignee"), "");
  EXPECT_EQ(KeyOf(p, "title"), R"("New title")");
  EXPECT_EQ(KeyOf(p, "priority"), "3");
  EXPECT_EQ(KeyOf(p, "closed_at"), "\"2024-01-02T03:04:05Z\"");
  EXPECT_EQ(KeyOf(p, "updated_at"), "\"\"");

  // Read back, updated_at is the file's modification time, not what it holds.
  SetMtime(p, FromUnix(1700000000));
  std::vector<Mission> list = s.List(Ctx());
  ASSERT_EQ(list.size(), 1u);
  // 1700000000 seconds after the epoch is this moment. A date in 2020 would mean the stored key
  // was used, one in 2024 the clock.
  EXPECT_EQ(list[0].UpdatedAt, "2023-11-14T22:13:20Z");
  EXPECT_EQ(list[0].Repo, repo.path());
  EXPECT_TRUE(list[0].Lines.empty());  // lines come from line files only

  patch = {};
  patch.Status = "open";
  patch.Title = "   ";  // a blank title keeps the one there is
  ASSERT_TRUE(s.Update(Ctx(), "m-1", patch));
  // Reopening empties the stamp but keeps the key, hence a quoted empty string and not an absent
  // value.
  EXPECT_EQ(KeyOf(p, "closed_at"), "\"\"");
  EXPECT_EQ(KeyOf(p, "title"), R"("New title")");
  EXPECT_EQ(KeyOf(p, "x_extra"), R"({"deep":[1,2,{"k":"v"}]})");
}

TEST(MissionStore, AppendWritesEachLineOnceAndReadsItBackWithoutItsNewlines) {
  TempDir repo;
  testing::FakeClock clock;
  WriteFile(MissionPath(repo.path(), "m-1"), R"({"id":"m-1"})");
  const std::string folder = repo.Sub(".kesh/missions/m-1");
  GitStore s(repo.path(), {}, &clock);

  ASSERT_TRUE(s.Append(Ctx(), "m-1", "first"));
  // Repeating a line is a success that adds no file, so a caller may retry without checking first.
  ASSERT_TRUE(s.Append(Ctx(), "m-1", "first"));
  EXPECT_EQ(LineFiles(folder), 1u);
  ASSERT_TRUE(s.Append(Ctx(), "m-1", "second"));  // the same second, another hash
  EXPECT_EQ(LineFiles(folder), 2u);
  EXPECT_TRUE(sfs::exists(folder + "/lines/" + LineFileName(clock.Now(), "first")));
  EXPECT_TRUE(LineFileName(clock.Now(), "first").starts_with("20240102T030405-"));
  // Thirteen characters follow the dash, the same length as aaaaaaaa.line in the hand-made name
  // below.
  EXPECT_EQ(LineFileName(clock.Now(), "first").size(), std::string("20240102T030405-").size() + 13);

  // A line file ending in several newlines; a folder and a file of another
  // kind among them are not lines.
  WriteFile(folder + "/lines/00000000T000000-aaaaaaaa.line", "zeroth\n\n\n");
  WriteFile(folder + "/lines/notes.txt", "not a line");
  sfs::create_directories(folder + "/lines/dir.line");
  std::vector<Mission> list = s.List(Ctx());
  ASSERT_EQ(list.size(), 1u);
  // Within one second the digest orders them.
  const bool first_first = LineFileName(clock.Now(), "first") < LineFileName(clock.Now(), "second");
  // The all-zero stamp sorts before 2024, so zeroth leads in both orders; just the two lines of
  // the same second can trade places.
  const std::vector<std::string> want = first_first
                                            ? std::vector<std::string>{"zeroth", "first", "second"}
                                            : std::vector<std::string>{"zeroth", "second", "first"};
  EXPECT_EQ(list[0].Lines, want);
  EXPECT_FALSE(list[0].LinesMissing);
  // The mission has no description, so the text begins with the newline that would separate it
  // from the lines.
  EXPECT_EQ(MarkerText(list[0]), "\n" + Join(want, "\n"));
}

// Each id tests one rule of the listing: for "both" the repository's copy wins although it is
// older, for "wts" the newer copy wins, and for "tie", with equal times, the checkout listed
// first.
TEST(MissionStore, ListsARecordOncePreferringTheRepositoryThenTheNewest) {
  TempDir root;
  const std::string repo = root.Sub("repo"), wt1 = root.Sub("wt1"), wt2 = root.Sub("wt2");
  const Time older = FromUnix(1600000000), newer = FromUnix(1700000000);
  auto put = [&](const std::string& co, const std::string& id, const std::string& title, Time t) {
    WriteFile(MissionPath(co, id), R"({"id":")" + id + R"(","title":")" + title + R"("})");
    // Must follow the write, which would otherwise set the modification time anew.
    SetMtime(MissionPath(co, id), t);
  };
  put(repo, "both", "from repo", older);
  put(wt1, "both", "from wt1", newer);
  put(wt1, "wts", "wt1 older", older);
  put(wt2, "wts", "wt2 newer", newer);
  put(wt1, "tie", "wt1 first", newer);
  put(wt2, "tie", "wt2 second", newer);
  // Neither of these two may appear, one for want of an id and one for bad JSON, which leaves
  // three results from five folder names.
  WriteFile(MissionPath(wt2, "noid"), R"({"title":"no id"})");
  WriteFile(MissionPath(wt2, "bad"), "{not json");

  // The lister names the worktrees first; the repository still goes first.
  GitStore s(repo, [&] { return std::vector<std::string>{wt1, wt2, repo}; });
  std::vector<Mission> list = s.List(Ctx());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, "both");
  EXPECT_EQ(list[0].Title, "from repo");
  EXPECT_EQ(list[0].Repo, repo);
  EXPECT_EQ(list[1].ID, "tie");
  EXPECT_EQ(list[1].Title, "wt1 first");
  EXPECT_EQ(list[2].ID, "wts");
  EXPECT_EQ(list[2].Title, "wt2 newer");
  EXPECT_EQ(list[2].Repo, wt2);

  // Changes go to the first checkout, in the lister's order, that holds it.
  Patch p;
  p.Status = "closed";
  ASSERT_TRUE(s.Update(Ctx(), "both", p));
  // The lister names wt1 before the repository, so Update changes the wt1 copy, while List showed
  // the repository's. The repository's copy never had a status key and must not gain one.
  EXPECT_EQ(KeyOf(MissionPath(wt1, "both"), "status"), "\"closed\"");
  EXPECT_EQ(KeyOf(MissionPath(repo, "both"), "status"), "");

  // A record without an id is no target for Update either, although its folder has the name asked
  // for. The error names the repository folder, not wt2 where the file lies.
  Result<void> none = s.Update(Ctx(), "noid", p);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no mission noid in " + repo);
}

TEST(MissionStore, AnIdThatIsNotOnePlainNameTouchesNothing) {
  TempDir root;
  const std::string repo = root.Sub("repo");
  // With .git a folder, the lock would be created inside it, so its absence at the end shows that
  // the ids were refused before any locking.
  sfs::create_directories(repo + "/.git");
  WriteFile(root.Sub("x/mission.json"), R"({"id":"x"})");
  WriteFile(repo + "/.kesh/missions/a/b/mission.json", R"({"id":"b"})");
  GitStore s(repo);
  const std::string before_x = ReadFile(root.Sub("x/mission.json"));

  for (const char* id : {"../x", "a/b", "..", ".", ""}) {
    SCOPED_TRACE(id);
    Patch p;
    p.Status = "closed";
    Status up = s.Update(Ctx(), id, p);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().code(), Code::kInvalidArgument);
    EXPECT_TRUE(Contains(up.error().text(), "one plain folder name")) << up.error().text();
    EXPECT_FALSE(s.Append(Ctx(), id, "line"));
    // The braces make an empty GoalPatch: a bad id is refused even when nothing is to change.
    EXPECT_FALSE(s.UpdateGoal(Ctx(), id, {}));
  }
  // Apart from its mission the draft is valid, so the refusal must come from the folder name.
  GoalDraft d{"../x", "Ship it", "it ships", "ana", {}};
  Result<Goal> g = s.CreateGoal(Ctx(), d);
  ASSERT_FALSE(g);
  EXPECT_TRUE(Contains(g.error().text(), "one plain folder name"));

  // Not even the lock file was made.
  EXPECT_FALSE(sfs::exists(repo + "/.git/kesh-missions.lock"));
  EXPECT_EQ(ReadFile(root.Sub("x/mission.json")), before_x);
  EXPECT_FALSE(sfs::exists(root.Sub("x/lines")));
  EXPECT_FALSE(sfs::exists(repo + "/.kesh/missions/a/b/lines"));
}

// Covers both places a lock can have. In wt, .git is a file, as git writes it for a linked
// worktree, so the lock goes to the temporary folder.
TEST(MissionStore, TheLockLivesInTheGitFolderOrInTheTemporaryFolder) {
  TempDir root, tmp;
  const std::string repo = root.Sub("repo"), wt = root.Sub("wt");
  sfs::create_directories(repo + "/.git");
  WriteFile(wt + "/.git", "gitdir: " + repo + "/.git/worktrees/wt\n");
  testing::ScopedEnv env("TMPDIR", tmp.path());
  EXPECT_EQ(GitStore(repo).LockPath(), repo + "/.git/kesh-missions.lock");
  const std::string wt_lock = GitStore(wt).LockPath();
  EXPECT_TRUE(wt_lock.starts_with(tmp.path() + "/kesh-missions-")) << wt_lock;
  // Sixteen characters of hash and five for .lock follow the prefix.
  EXPECT_EQ(wt_lock.size(), (tmp.path() + "/kesh-missions-").size() + 16 + 5);

  WriteFile(MissionPath(wt, "m-1"), R"({"id":"m-1"})");
  ASSERT_TRUE(GitStore(wt).Append(Ctx(), "m-1", "x"));
  struct stat st {};
  ASSERT_EQ(::stat(wt_lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted at the lock path is refused, not followed.
  ::unlink(wt_lock.c_str());
  ASSERT_EQ(::symlink(root.Sub("elsewhere").c_str(), wt_lock.c_str()), 0);
  EXPECT_FALSE(GitStore(wt).Append(Ctx(), "m-1", "y"));
  // Opening a dangling link with O_CREAT and without O_EXCL would create its target, so the
  // missing file shows that the link was not followed.
  EXPECT_FALSE(sfs::exists(root.Sub("elsewhere")));
}

// Follows one goal through its life: created without a mission, two changes refused, moved to m-9
// and ended, then reopened in place.
TEST(GoalStore, CreateFilesUnderTheMissionAndUpdateMovesOrRefuses) {
  TempDir repo;
  testing::FakeClock clock;
  GitStore s(repo.path(), {}, &clock);
  Result<Goal> g = s.CreateGoal(Ctx(), {"  ", "  Ship the importer ", " it imports ", "ana",
                                        {"[kesh-migrate3: from mission m-1]"}});
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_TRUE(g->ID.starts_with("kg-"));
  EXPECT_EQ(g->ID.size(), 9u);
  const std::string unknown = repo.Sub(".kesh/missions/_unknown/goals/" + g->ID);
  EXPECT_EQ(KeyOf(unknown + "/goal.json", "objective"), R"("Ship the importer")");
  EXPECT_EQ(KeyOf(unknown + "/goal.json", "assignee"), R"("")");
  EXPECT_EQ(KeyOf(unknown + "/goal.json", "status"), R"("open")");
  EXPECT_EQ(LineFiles(unknown), 1u);

  std::vector<Goal> goals = s.ListGoals(Ctx());
  ASSERT_EQ(goals.size(), 1u);
  // _unknown is just the folder's name; read back, the mission is empty again.
  EXPECT_EQ(goals[0].Mission, "");
  EXPECT_EQ(goals[0].Lines, (std::vector<std::string>{"[kesh-migrate3: from mission m-1]"}));

  // A blank outcome is refused even beside a status change; nothing moves.
  const std::string before = ReadFile(unknown + "/goal.json");
  GoalPatch bad;
  bad.Status = "reached";
  bad.Outcome = "  ";
  Status st = s.UpdateGoal(Ctx(), g->ID, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "a goal cannot be left with no outcome — that is what makes it a goal");
  EXPECT_EQ(ReadFile(unknown + "/goal.json"), before);
  bad = {};
  bad.Objective = " ";
  st = s.UpdateGoal(Ctx(), g->ID, bad);
  ASSERT_FALSE(st);
  // A blank objective gets another text here than from ValidGoal, which says that a goal needs an
  // objective.
  EXPECT_EQ(st.error().text(), "a mission needs a title");

  GoalPatch move;
  // The blanks must not reach the folder name, and the capital in the status must not keep it from
  // counting as an end, which stamps ended_at.
  move.Mission = " m-9 ";
  move.Status = " Reached ";
  ASSERT_TRUE(s.UpdateGoal(Ctx(), g->ID, move));
  const std::string filed = repo.Sub(".kesh/missions/m-9/goals/" + g->ID);
  // The whole folder moves, its line file included, and nothing stays behind under _unknown.
  EXPECT_FALSE(sfs::exists(unknown));
  EXPECT_EQ(KeyOf(filed + "/goal.json", "mission"), R"("m-9")");
  EXPECT_EQ(KeyOf(filed + "/goal.json", "ended_at"), R"("2024-01-02T03:04:05Z")");
  EXPECT_EQ(LineFiles(filed), 1u);

  // The mission it already has, blanks aside: it stays where it is.
  move = {};
  move.Mission = "m-9  ";
  move.Status = "open";
  ASSERT_TRUE(s.UpdateGoal(Ctx(), g->ID, move));
  EXPECT_TRUE(sfs::exists(filed + "/goal.json"));
  EXPECT_EQ(KeyOf(filed + "/goal.json", "ended_at"), R"("")");
  goals = s.ListGoals(Ctx());
  ASSERT_EQ(goals.size(), 1u);
  EXPECT_EQ(goals[0].Mission, "m-9");
}

// Each draft but the last breaks a single rule, so the text shows which check answered.
TEST(GoalStore, ValidationTexts) {
  struct Case {
    GoalDraft draft;
    std::string want;  // "" passes
  };
  const Case cases[] = {
      {{"", "  ", "x", "", {}}, "a goal needs an objective — what the work is, in your own words"},
      {{"", " --apply ", "x", "", {}},
       "\"--apply\" looks like a flag, not a piece of work — if you were asking for usage, run "
       "`kesh mission` with no arguments"},
      {{"", "Ship", " ", "", {}},
       "a goal needs a stated outcome — \"done when …\". Without one nothing can ever say it was "
       "reached, which makes it a note, not a goal"},
      {{"", "Ship", "it ships", "", {}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Status st = ValidGoal(c.draft);
    // Success maps to the empty text, so one comparison covers both outcomes and error() is read
    // on failure alone.
    EXPECT_EQ(st ? std::string() : st.error().text(), c.want);
  }
  EXPECT_TRUE(GoalEnded(" ABANDONED "));
  EXPECT_FALSE(GoalEnded("open"));
}

// A marker has to fill its line, blanks aside, and be closed on it. In the third case the unclosed
// marker ends at its newline and the next line gives b; in the fifth, the word before the bracket
// rules the line out.
TEST(MissionMarkers, StandingAgentTakesTheFirstCompleteMarker) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"intro\n   [kesh-policy: standing cart for agent ostra]  \nrest", "ostra"},
      {"[kesh-policy: standing cart for agent ostra", ""},
      {"[kesh-policy: standing cart for agent broken\n[kesh-policy: standing cart for agent b]", "b"},
      {"[kesh-policy: standing cart for agent a]\n[kesh-policy: standing cart for agent b]", "a"},
      {"see [kesh-policy: standing cart for agent a]", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StandingAgent(c.text), c.want);
  }
}

}  // namespace
}  // namespace kesh::missions
