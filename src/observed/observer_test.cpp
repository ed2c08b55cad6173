/*
 * Runs the observer against real git repositories, transcripts and kept files in temporary
 * folders, with a fake clock where time matters. World builds the common scene, and its tests then
 * change one thing at a time, such as moving the checkout away, and compare the next Read.
 * Counting git calls shows which answers came from the round or the memo. The Compose and Kept
 * tests need no Observer: they check exact texts, exact bytes on disk and which files survive a
 * load.
 */
#include "observed/observer.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "testing/fake_clock.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::observed {
namespace {

namespace fs = std::filesystem;
using kesh::testing::FakeClock;
using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// A name of its own, because plain Git in this namespace is the observed::Git type.
std::string RunGit(const std::string& dir, const std::vector<std::string>& args) {
  return kesh::testing::Git(dir, args);
}

// Returns the quotes as well, so the JSON pieces around it leave them out.
std::string JText(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

// The message is passed whole, so a blank line in it sets off a last paragraph such as "Kesh-Part:
// step-1".
void Commit(const std::string& dir, const std::string& file, const std::string& message) {
  WriteFile(dir + "/" + file, file + "\n");
  RunGit(dir, {"add", file});
  RunGit(dir, {"commit", "-q", "-m", message});
}

const TimeZone UTC = TimeZone::UTC();

// A main repository, a linked worktree two commits ahead with one changed
// tracked file, and a Claude Code session whose sub-agent ran a passing
// go test there and handed back.
struct World {
  TempDir tmp;
  // Canonical, because a temporary folder may lie behind a symlink while git reports resolved
  // paths, and the tests compare folders as strings.
  std::string root = fs::canonical(tmp.path()).string();
  std::string projects = root + "/projects";
  std::string repo = root + "/repo";
  std::string wt = root + "/wt";
  std::string parent = projects + "/p/sess.jsonl";
  std::string child = projects + "/p/sess/subagents/agent-a1b2.jsonl";
  FakeClock clock;
  // Must come after projects and clock, since members are initialised in order of declaration.
  // Only projects is a root, so the repository lies outside what transcripts may be read from.
  Observer obs{txread::Roots({projects}), [this] { return clock.Now(); }};

  World() {
    kesh::testing::InitRepo(repo);
    RunGit(repo, {"worktree", "add", "-q", "-b", "feat/x", wt});
    // The two commits spell the trailer key in different case, and both must be found.
    Commit(wt, "one.txt", "one\n\nKesh-Part: step-1");
    Commit(wt, "two.txt", "two\n\nKESH-PART: step-2");
    // Changes a tracked file without committing it, which makes the one dirty file.
    WriteFile(wt + "/one.txt", "changed\n");
    const char* p = std::getenv("PATH");
    // A fixed environment keeps the user's and the system's git configuration out of the results.
    // PATH is passed on so that git can be found.
    obs.Git.Env = {std::string("PATH=") + (p ? p : "/usr/bin:/bin"), "HOME=" + root,
                   "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
    obs.Loc = UTC;
    WriteFile(parent, "{}\n");
    WriteFile(projects + "/p/sess/subagents/agent-a1b2.meta.json",
              R"({"agentType":"general","toolUseId":"toolu_1"})");
    // A description that does not parse must be passed over without spoiling the lookup of its
    // neighbour.
    WriteFile(projects + "/p/sess/subagents/agent-zz.meta.json", "not json");
    // Three lines: the command at 14:00, its result at 14:05:30, and the hand-back call. The "ok"
    // output makes the test a passed one, and the text shows 14:05, the time of the result and not
    // of the command.
    WriteFile(child,
              R"({"timestamp":"2026-03-01T14:00:00Z","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":)" +
                  JText("cd " + wt + " && go test ./...") + "}}]}}\n" +
                  R"({"timestamp":"2026-03-01T14:05:30Z","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok  \texample/pkg\t0.1s"}]}})" "\n"
                  R"({"message":{"content":[{"type":"tool_use","id":"h1","name":"SubagentHandback","input":{}}]}})" "\n");
  }
  Source ChildSource() const {
    // The hook folder is root, which is no checkout. The right folder can therefore come only from
    // the cd in the transcript.
    return Source{"claude-child:a1b2", "claude_code", false, child, "", root};
  }
};

TEST(Observer, SubagentRunEndToEnd) {
  World w;
  Observer::Child c = w.obs.ChildTranscript(w.parent, "toolu_1");
  EXPECT_EQ(c.path, w.child);
  EXPECT_EQ(c.thread, "a1b2");
  EXPECT_EQ(w.obs.ChildTranscript(w.parent, "toolu_unknown").path, "");
  // An empty parent could not be listed, so this answer proves that the id came from children_.
  EXPECT_EQ(w.obs.ChildTranscript("", "toolu_1").path, w.child);  // remembered
  EXPECT_EQ(ChildLaunch(w.parent, "a1b2", txread::Roots({w.projects})), "toolu_1");
  EXPECT_EQ(ChildLaunch(w.parent, "../a1b2", txread::Roots({w.projects})), "");
  EXPECT_EQ(ChildLaunch(w.parent, "a\\b", txread::Roots({w.projects})), "");
  // The description exists, but outside the given roots, so it is not read.
  EXPECT_EQ(ChildLaunch(w.parent, "a1b2", txread::Roots({w.root + "/elsewhere"})), "");

  w.obs.BeginRound();
  Observer::Reading r = w.obs.Read(Context::Background(), w.ChildSource(), w.clock.Now());
  const wire::Observed& o = r.observed;
  EXPECT_EQ(o.why, "");
  EXPECT_EQ(o.dir, w.wt);
  EXPECT_EQ(o.dir_by, "command");
  EXPECT_EQ(o.branch, "feat/x");
  EXPECT_EQ(o.ahead_count, 2);
  EXPECT_EQ(o.dirty_files, 1);
  EXPECT_EQ(o.short_, "2 ↑ · dirty · ✓ tests");
  EXPECT_EQ(o.line,
            "2 commits ahead of main on feat/x · 1 file not committed · last test passed 14:05 · "
            "handed back");
  EXPECT_TRUE(HasSuffix(o.line, "handed back"));
  ASSERT_TRUE(o.last_test);
  EXPECT_EQ(o.last_test->command, "cd " + w.wt + " && go test ./...");
  ASSERT_EQ(r.parts.size(), 2u);
  // Parts come newest commit first, so step-2 leads.
  EXPECT_EQ(r.parts[0].Values, std::vector<std::string>{"step-2"});
  EXPECT_EQ(r.parts[1].Values, std::vector<std::string>{"step-1"});

  // The checkout goes away: the good observation again, marked stale, and
  // the one after it the same.
  fs::rename(w.wt, w.root + "/wt-gone");
  // The clock moves on each time, yet want keeps the read_at of the good reading. The second turn
  // shows that a stale answer does not use up the stored one.
  for (int i = 0; i < 2; ++i) {
    w.clock.Advance(std::chrono::minutes(1));
    w.obs.BeginRound();
    Observer::Reading s = w.obs.Read(Context::Background(), w.ChildSource(), w.clock.Now());
    wire::Observed want = o;
    want.stale = true;
    EXPECT_EQ(s.observed, want);
    EXPECT_TRUE(s.parts.empty());
  }
  // Takes away the stored reading too, so the next failure has nothing to fall back on and must
  // give a reason.
  w.obs.Forget(w.ChildSource().Run);
  EXPECT_EQ(w.obs.Cursors(), 0u);
  // No new round was begun, so the failed git answer of the last one is used again. The transcript
  // is still there and names the same folder.
  Observer::Reading f = w.obs.Read(Context::Background(), w.ChildSource(), w.clock.Now());
  EXPECT_EQ(f.observed.why, "could not read the folder");
  EXPECT_EQ(f.observed.short_, "");
}

TEST(Observer, SubagentTranscriptsAreForgottenPastTheCap) {
  TempDir tmp;
  const std::string root = fs::canonical(tmp.path()).string();
  const std::string parent = root + "/s.jsonl";
  const std::string dir = root + "/s/subagents";
  // Note the <=: this makes 4097 descriptions, one more than maxChildPaths, so the first listing
  // already passes the cap.
  for (size_t i = 0; i <= maxChildPaths; ++i) {
    WriteFile(dir + "/agent-" + std::to_string(i) + ".meta.json",
              R"({"toolUseId":"u)" + std::to_string(i) + R"("})");
  }
  Observer obs(txread::Roots({root}));
  EXPECT_EQ(obs.ChildTranscript(parent, "u0").path, dir + "/agent-0.jsonl");
  // With the file gone, only the remembered entry can still answer for u0.
  fs::remove(dir + "/agent-0.meta.json");
  EXPECT_EQ(obs.ChildTranscript(parent, "u0").thread, "0");  // remembered
  // An unknown id past the cap forgets everything and lists afresh.
  EXPECT_EQ(obs.ChildTranscript(parent, "nope").path, "");
  // The fresh listing found 4096 files, which is not above the cap, so this miss clears nothing
  // and u7 is still known below.
  EXPECT_EQ(obs.ChildTranscript(parent, "u0").path, "");
  EXPECT_EQ(obs.ChildTranscript(parent, "u7").thread, "7");
}

TEST(Observer, OneGitReadingPerFolderAndRound) {
  World w;
  int calls = 0;
  // Raises the count for each git command, so an unchanged count means git was not run.
  w.obs.Git.Before = [&](const std::vector<std::string>&) { ++calls; };
  Source a = w.ChildSource();
  // Reaches the same worktree by another way, the session folder. Answers are shared by folder,
  // not by run.
  Source b{"claude_code:root", "claude_code", true, "", w.wt, ""};
  w.obs.BeginRound();
  EXPECT_EQ(w.obs.Read(Context::Background(), a, w.clock.Now()).observed.dir_by, "command");
  const int first = calls;
  // Without this check the comparisons below would also pass if the hook were never called.
  EXPECT_GT(first, 0);
  Observer::Reading rb = w.obs.Read(Context::Background(), b, w.clock.Now());
  EXPECT_EQ(rb.observed.dir_by, "cwd");
  EXPECT_EQ(rb.observed.handed_back, "");
  EXPECT_EQ(calls, first);
  // A new round of an unchanged checkout: the memo answers.
  w.obs.BeginRound();
  // BeginRound emptied the round's answers, so only the memo can have spared git this time.
  w.obs.Read(Context::Background(), b, w.clock.Now());
  EXPECT_EQ(calls, first);
}

TEST(Observer, ATranscriptNotThereYetHoldsNothingAndIsReadOnceItAppears) {
  World w;
  const std::string later = w.projects + "/p/later.jsonl";
  // A root session whose hooks name a main checkout and whose transcript
  // is not written yet.
  const Source src{"claude_code:later", "claude_code", true, later, "", w.repo};
  w.obs.BeginRound();
  wire::Observed first = w.obs.Read(Context::Background(), src, w.clock.Now()).observed;
  // With no evidence and no session folder, the hook folder is what remains.
  EXPECT_EQ(first.dir_by, "hook");
  EXPECT_EQ(w.obs.Cursors(), 0u);
  // An existing but empty file folds nothing, so the cursor made for it is dropped as well.
  WriteFile(later, "");
  w.obs.Read(Context::Background(), src, w.clock.Now());
  EXPECT_EQ(w.obs.Cursors(), 0u) << "an empty transcript holds nothing either";

  WriteFile(later,
            R"({"timestamp":"2026-03-01T14:00:00Z","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":)" +
                JText("cd " + w.wt + " && make") + "}}]}}\n");
  w.clock.Advance(std::chrono::minutes(1));
  w.obs.BeginRound();
  wire::Observed o = w.obs.Read(Context::Background(), src, w.clock.Now()).observed;
  // The command outranks the hook folder, which is still set in src.
  EXPECT_EQ(o.dir, w.wt);
  EXPECT_EQ(o.dir_by, "command");
  EXPECT_EQ(w.obs.Cursors(), 1u);
  // Read from where the fold stopped: the folder stays the one found.
  w.obs.BeginRound();
  // Nothing was appended since. The evidence must live on in the cursor, or the answer would fall
  // back to "hook".
  EXPECT_EQ(w.obs.Read(Context::Background(), src, w.clock.Now()).observed.dir_by, "command");
}

TEST(Observer, OnlyAGoodReadingIsGivenAgainWhenTheFolderCannotBeRead) {
  World w;
  const std::string gone = w.root + "/gone";
  // The steps share the run "r" and build on each other, so their order matters: each expects the
  // stored reading that the steps before it left behind.
  struct Step {
    std::string name;
    std::string hook;  // the folder the hooks name
    std::string why;
    bool stale;
  } steps[] = {
      {"never read", gone, "could not read the folder", false},
      {"still unreadable: nothing to give again", gone, "could not read the folder", false},
      {"read", w.wt, "", false},
      {"unreadable after a good reading", gone, "", true},
      {"nothing seen after a good reading", "", "no worktree seen", false},
      {"unreadable once the good reading was replaced", gone, "could not read the folder", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    w.clock.Advance(std::chrono::minutes(1));
    w.obs.BeginRound();
    wire::Observed o =
        w.obs.Read(Context::Background(), {"r", "claude_code", true, "", "", s.hook}, w.clock.Now()).observed;
    EXPECT_EQ(o.why, s.why);
    EXPECT_EQ(o.stale, s.stale);
    if (s.stale) {
      // The hook now names the missing folder, but the observation given again is still that of
      // the worktree.
      EXPECT_EQ(o.dir, w.wt);
    }
  }
}

TEST(Observer, FoldersFoundWithoutCommands) {
  World w;
  // The main checkout stands as session folder in the first and last case. It never counts as
  // "cwd": the first falls back to its hook, the last finds no folder.
  struct Case {
    std::string name;
    Source src;
    std::string dir_by, why, handed;
  } cases[] = {
      {"root in a main checkout falls back to its hook",
       {"r1", "claude_code", true, "", w.repo, w.repo}, "hook", "", ""},
      {"sub-agent without transcript", {"c1", "claude_code", false, "", "", w.wt}, "launcher", "", "no"},
      {"codex sub-agent", {"c2", "codex", false, "", w.wt, ""}, "cwd", "", "not_readable"},
      {"nothing known", {"r2", "claude_code", true, "", w.repo, ""}, "", "no worktree seen", ""},
  };
  // One round serves all cases. Each has a run id of its own, so no reading can leak from one into
  // the next.
  w.obs.BeginRound();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Observed o = w.obs.Read(Context::Background(), c.src, w.clock.Now()).observed;
    EXPECT_EQ(o.dir_by, c.dir_by);
    EXPECT_EQ(o.why, c.why);
    EXPECT_EQ(o.handed_back, c.handed);
    if (c.handed == "not_readable") {
      EXPECT_TRUE(HasSuffix(o.line, " · handed back: not readable for Codex")) << o.line;
    }
  }

  const std::string bare = w.root + "/trunk";
  kesh::testing::InitRepo(bare);
  // Leaves a readable repository without a main branch, which has a reason of its own, apart from
  // a folder that cannot be read.
  RunGit(bare, {"branch", "-m", "trunk"});
  wire::Observed o =
      w.obs.Read(Context::Background(), {"r3", "claude_code", true, "", "", bare}, w.clock.Now())
          .observed;
  EXPECT_EQ(o.why, "no main branch to count commits from");
  EXPECT_EQ(o.short_, "");
  EXPECT_EQ(o.line, "");
}

TEST(Compose, Table) {
  auto test = [](std::string result, int h, int m) {
    return wire::ObservedTest{"go test", FromCivil(2026, 3, 1, h, m), std::move(result)};
  };
  // The rows take the counts through none, one and several, because each has its own wording. The
  // row at 09:05 also checks the leading zeros.
  struct Case {
    int64_t ahead, dirty_files;
    std::optional<wire::ObservedTest> t;
    std::string handed, want_short, want_line;
  } cases[] = {
      {0, 0, std::nullopt, "", "0 ↑ · clean · no tests",
       "nothing ahead of main on b · tree clean · no test run seen"},
      {1, 1, test("failed", 23, 59), "no", "1 ↑ · dirty · ✗ tests",
       "1 commit ahead of main on b · 1 file not committed · last test failed 23:59 · not handed back"},
      {3, 4, test("ran", 9, 5), "not_readable", "3 ↑ · dirty · tests ran",
       "3 commits ahead of main on b · 4 files not committed · a test ran 09:05, the result was "
       "cut off · handed back: not readable for Codex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_line);
    wire::Observed o;
    o.branch = "b";
    o.ahead_count = c.ahead;
    o.dirty_files = c.dirty_files;
    // Derived as Read derives it, so that the flag and the count agree.
    o.dirty = c.dirty_files > 0;
    o.last_test = c.t;
    o.handed_back = c.handed;
    Compose(o, UTC);
    EXPECT_EQ(o.short_, c.want_short);
    EXPECT_EQ(o.line, c.want_line);
  }
  // The zone moves the clock time.
  wire::Observed o;
  o.last_test = test("passed", 23, 30);
  Result<TimeZone> berlin = TimeZone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value()) << berlin.error().text();
  Compose(o, *berlin);
  // Berlin is one hour ahead of UTC on 1 March, so 23:30 becomes 00:30 of the next day. Only the
  // time of day is shown.
  EXPECT_TRUE(Contains(o.line, "last test passed 00:30")) << o.line;
  // o still holds the texts of the call above, so this shows that they are cleared and not merely
  // left unset.
  o.why = "no worktree seen";
  Compose(o, UTC);
  EXPECT_EQ(o.short_, "");
  EXPECT_EQ(o.line, "");
}

TEST(Kept, SaveLoadAndTheFourteenDayCut) {
  TempDir state;
  const Time now = FromCivil(2026, 3, 20, 12);
  EXPECT_EQ(fileFor(state.path(), "codex-child:019a.x/y"),
            state.path() + "/observed/codex-child_019a_xy.json");
  EXPECT_EQ(fileFor(state.path(), "/?!"), "");
  // 300 letters are cut to 160 before the extension is added.
  EXPECT_EQ(fs::path(fileFor(state.path(), std::string(300, 'a'))).filename().string(),
            std::string(160, 'a') + ".json");
  // No character of this id survives, yet saving succeeds, and not even the folder is made.
  ASSERT_TRUE(SaveKept(state.path(), Kept{"/?!", {}, {}}));
  EXPECT_FALSE(fs::exists(Dir(state.path())));

  Kept old{"codex-child:019a.x/y", {}, {}};
  // One second past the limit: 14 days and a second before 20 March 12:00 is 6 March 11:59:59, the
  // read_at expected in the file below.
  old.Observed.read_at = now - KeepFor - std::chrono::seconds(1);
  old.Observed.why = "no worktree seen";
  Kept young{"claude-child:b", {}, wire::RunPlan{}};
  young.Observed.read_at = now - std::chrono::hours(24 * 13);
  young.Observed.dir = "/w";
  young.Plan->by = "brief";
  ASSERT_TRUE(SaveKept(state.path(), old));
  ASSERT_TRUE(SaveKept(state.path(), young));
  const std::string old_file = state.path() + "/observed/codex-child_019a_xy.json";
  ASSERT_TRUE(fs::exists(old_file));
  // The mask leaves the nine permission bits, so only those are compared.
  EXPECT_EQ(fs::status(Dir(state.path())).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(old_file).permissions() & fs::perms::all,
            fs::perms(0644) & fs::perms::all);
  // Compares the whole text, so it also shows that the missing plan and the unset fields of the
  // observation are left out.
  EXPECT_EQ(ReadFile(old_file),
            R"({"run":"codex-child:019a.x/y","observed":{"read_at":"2026-03-06T11:59:59Z","why":"no worktree seen"}})");
  // Three files that are no kept runs: one does not decode, one has an empty run, and one lacks
  // the ".json" ending. The first two must be deleted, the last left alone.
  WriteFile(state.path() + "/observed/broken.json", "{");
  WriteFile(state.path() + "/observed/norun.json", R"({"run":"","observed":{}})");
  WriteFile(state.path() + "/observed/other.txt", "kept");

  std::map<std::string, Kept> got = LoadKept(state.path(), now);
  ASSERT_EQ(got.size(), 1u);
  const Kept& k = got.at("claude-child:b");
  // young was saved without this mark, so it comes from loading.
  EXPECT_TRUE(k.Observed.final);
  EXPECT_EQ(k.Observed.dir, "/w");
  ASSERT_TRUE(k.Plan);
  EXPECT_TRUE(k.Plan->final);
  EXPECT_EQ(k.Plan->by, "brief");
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_FALSE(fs::exists(state.path() + "/observed/broken.json"));
  EXPECT_FALSE(fs::exists(state.path() + "/observed/norun.json"));
  EXPECT_TRUE(fs::exists(state.path() + "/observed/other.txt"));
  // A state folder that does not exist gives an empty map, not an error.
  EXPECT_TRUE(LoadKept(state.Sub("missing"), now).empty());
}

TEST(Kept, EveryCutOfAKeptFileLoadsWholeOrGoes) {
  TempDir state;
  const Time now = FromCivil(2026, 3, 20, 12);
  Kept k{"run-1", {}, std::nullopt};
  // One hour old, so age cannot be why a cut file is deleted below.
  k.Observed.read_at = now - std::chrono::hours(1);
  k.Observed.dir = "/w";
  k.Observed.last_test = wire::ObservedTest{"go test", now, "passed"};
  ASSERT_TRUE(SaveKept(state.path(), k));
  const std::string file = fileFor(state.path(), k.Run);
  const std::string whole = ReadFile(file);
  // Runs from the empty file to one byte short of the whole. No prefix may decode as a record, and
  // each must be removed.
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    // Written anew each time, because the load before deleted the file.
    WriteFile(file, whole.substr(0, n));
    EXPECT_TRUE(LoadKept(state.path(), now).empty());
    EXPECT_FALSE(fs::exists(file));
  }
  // The counterpart: the uncut text loads, so the cuts alone made the loads above fail.
  WriteFile(file, whole);
  std::map<std::string, Kept> got = LoadKept(state.path(), now);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.at("run-1").Observed.last_test, k.Observed.last_test);
}

}  // namespace
}  // namespace kesh::observed
