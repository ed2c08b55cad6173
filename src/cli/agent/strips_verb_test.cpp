// `kesh strips` through the real binary under a temp HOME: the status
// without work.db, the refusals that write nothing, the settings, and the
// catch-ups and backfills queued over a real work.db whose plans reached
// their milestones through the plan store's own arming.
#include "cli/agent/strips_verb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/json_record.h"
#include "strips/state.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "work/plans/plan_arm.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::cli::strips_verb_test {
namespace {

using kesh::testing::ProgramResult;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

const std::string kUsage(kStripsUsage);

// An entry that cannot be examined for whatever reason counts as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Gives the binary its own HOME and state folder, so a run works on the test's files and not on
// those of whoever runs the tests.
ProgramResult Kesh(const std::string& home, const std::string& state, std::vector<std::string> args) {
  args.insert(args.begin(), {KESH_BINARY, "strips"});
  return kesh::testing::RunProgram(args, {"HOME=" + home, "KESH_STATE_DIR=" + state, "PATH=/usr/bin:/bin"});
}

// Written out by hand and not built with stripsText, so that a change to the wording or to the
// daily cap of 10 makes the tests fail. A given `kept` replaces the whole block and must end in a
// newline, while `last` comes without one.
std::string Status(const std::string& state, bool on = true, int cap = 6, const std::string& kept = "",
                   const std::string& last = "last draw: none yet") {
  return std::string("comic strips: ") + (on ? "on" : "off") +
         " — a strip of a plan when it reaches a milestone, drawn by Codex under your login\n" +
         "cap per plan: " + std::to_string(cap) + " strips\n" +
         "daily cap: 10 draws in 24 hours on this machine, failed draws counted\n" +
         (kept.empty() ? "strips kept: none, in " + state + "/strips\n" : kept) + last + "\n";
}

TEST(StripsVerb, WithoutAWorkStoreItShowsTheDefaultsAndRefusalsWriteNothing) {
  TempDir home;
  const std::string state = home.Sub("state");
  ProgramResult r = Kesh(home.path(), state, {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Status(state));
  EXPECT_EQ(r.err, "");

  struct Case {
    std::vector<std::string> args;
    std::string refusal;
  };
  // A misuse is refused in kesh's one shape: the problem, then where the
  // usage is.
  auto Refused = [](std::string problem, std::string sub = "") {
    // `sub` starts with a blank and goes in twice, since the problem and the usage hint both name
    // the subcommand.
    return "kesh strips" + sub + ": " + problem + "\nRun \"kesh strips" + sub + " --help\" for the usage.\n";
  };
  const std::vector<Case> cases = {
      // A word past the switch is refused before the verb runs.
      {{"on", "off"}, Refused("unexpected \"off\": it takes no words, only flags", " on")},
      {{"--catch-up", "on"}, Refused("--catch-up and --draw are said alone, without on, off or --cap.")},
      {{"--catch-up", "--draw", "P-3"}, Refused("--catch-up and --draw are said alone, not together.")},
      {{"--draw"}, Refused("--draw needs a value.")},
      {{"--draw", " "}, Refused("--draw names one plan, as in --draw P-12.")},
      {{"--draw", "P-1", "--draw=P-2"}, Refused("--draw is said once.")},
      {{"--catch-up", "x"}, Refused("kesh strips does not take \"x\".")},
      {{"--cap", "x"}, Refused("\"x\" is not a number: --cap takes one from 1 to 50.")},
      {{"--cap"}, Refused("--cap needs a value.")},
      {{"backfill", "3"}, Refused("backfill takes one plan at most, as in backfill P-12; not \"3\"", " backfill")},
      {{"backfill", "P-1", "P-2"},
       Refused("backfill takes one plan at most, as in backfill P-12; not \"P-1 P-2\"", " backfill")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    ProgramResult got = Kesh(home.path(), state, c.args);
    EXPECT_EQ(got.exit_code, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.refusal);
  }
  // Checked after the first status and all the refusals, so one of them creating the store or the
  // folder would show up here.
  EXPECT_FALSE(Exists(state + "/work.db"));
  EXPECT_FALSE(Exists(state + "/strips"));

  for (const char* help : {"-h", "--help", "help"}) {
    SCOPED_TRACE(help);
    // A valid setting stands before the help word, which shows that help wins wherever it is said.
    ProgramResult got = Kesh(home.path(), state, {"--cap", "3", help});
    EXPECT_EQ(got.exit_code, 0);
    // The flags are kesh's usage entries; the word "help" is the verb's own.
    EXPECT_NE(got.out.find("kesh strips backfill [P-n]"), std::string::npos) << got.out;
    EXPECT_EQ(got.err, "");
  }
}

// Plans are prepared through the fixture's store in this process, and the binary then runs on the
// same folder as its state folder.
class StripsVerbStore : public work::testdata::PlanFixture {
 public:
  TempDir home;

  ProgramResult Strips(std::vector<std::string> args) {
    // Let go before another process opens the same work.db; Queue does the same before it reads.
    lease.reset();
    return Kesh(home.path(), dir.path(), std::move(args));
  }
  // Milestone `key` of the plan (in motion) reached at the fixture's time.
  void Reached(const std::string& plan, const std::string& key, int64_t position) {
    // The plan is made on the first call only, so further calls add milestones to the same plan.
    if (Count("SELECT COUNT(*) FROM plans WHERE id = '" + plan + "'") == 0) Plan(plan, "in_motion", now);
    Step(plan, key, "milestone", position);
    auto moved = work::armReady(store->core(), db(), plan, "ses_m", now);
    ASSERT_TRUE(moved) << moved.error().text();
    // Each milestone is reached an hour after the one before, which makes "latest" and "oldest
    // first" unambiguous.
    now += kHour;
  }
  // The queue as one string to compare: a blank after each entry and a "+" on backfill entries, as
  // in "P-1/m1+ ".
  std::string Queue() {
    lease.reset();
    auto q = store->Capabilities().strips->CatchUps(Context::Background());
    EXPECT_TRUE(q);
    std::string out;
    for (const work::CatchUp& c : q ? *q : std::vector<work::CatchUp>{})
      out += c.Plan + "/" + c.Step + (c.Backfill ? "+" : "") + " ";
    return out;
  }
  void State(const strips::State& st) {
    Result<std::string> js = json::Encode(st);
    // In a helper this ends only the helper. The test itself goes on, with the failure recorded.
    ASSERT_TRUE(js);
    WriteFile(strips::StatePath(dir.path()), *js);
  }
};

TEST_F(StripsVerbStore, TheSettingsChangeThroughTheStoreWhichChecksTheCap) {
  // The switch follows the flag's value here, so this also covers finding "off" once --cap and its
  // number are taken out.
  ProgramResult r = Strips({"--cap", "12", "off"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Status(dir.path(), false, 12));
  r = Strips({"--cap=0"});
  // Refused by the store and not by the parser, so the message has no usage hint but the code is
  // still that of a misuse.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kesh strips: The cap of comic strips per plan is a number from 1 to 50; 0 is not. Nothing was "
                   "changed.\n");
  r = Strips({"on"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The cap is still 12: the refused 0 changed nothing, and "on" alone leaves the cap as it was.
  EXPECT_EQ(r.out, Status(dir.path(), true, 12));

  // A state file that does not read: said, and the status shown without it.
  WriteFile(strips::StatePath(dir.path()), "{");
  r = Strips({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, Status(dir.path(), true, 12));
  // rfind from position 0 tests for a prefix. The rest is the reader's own reason, which is left
  // open.
  EXPECT_EQ(r.err.rfind("kesh strips: strips: " + strips::StatePath(dir.path()) + " does not read: ", 0), 0u)
      << r.err;
}

TEST_F(StripsVerbStore, TheStripsKeptAreListedWithTheirDraw) {
  const std::string file = dir.path() + "/strips/P-1/m1.jpg";
  strips::State st;
  // The 80 seconds must appear as "1m 20s" in the listing.
  st.rows.push_back(strips::Row{.plan = "P-1", .step = "beta-out", .k = 1, .file = file, .seconds = 80,
                                .session = "thr-42", .at = now, .account = "chatgpt"});
  st.last_draw = "last draw: P-1/beta-out drawn as P-1/m1.jpg in 1m 20s";
  State(st);
  ProgramResult r = Strips({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Status(dir.path(), true, 6, "strips kept: 1\n  P-1 m1 · beta-out · 1m 20s · session thr-42 · " + file + "\n",
                          st.last_draw));
}

TEST_F(StripsVerbStore, JsonShowsTheSameSettingsAndStripsAndRefusesAChange) {
  strips::State st;
  st.rows.push_back(strips::Row{.plan = "P-1", .step = "beta-out", .k = 1, .file = "/x/m1.jpg", .seconds = 80,
                                .session = "thr-42", .at = now, .account = "chatgpt"});
  st.last_draw = "last draw: P-1/beta-out";
  State(st);
  ProgramResult r = Strips({"--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Looks for single pieces and not the whole record, so a new field does not break the test.
  for (const std::string want : {R"("on":true)", R"("cap_per_plan":6)", R"("plan":"P-1")", R"("seconds":80)",
                                 R"("session":"thr-42")", R"("last_draw":"last draw: P-1/beta-out")"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << " in " << r.out;
  }
  // Each kind of change beside --json is tried: the switch, the cap and a catch-up.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--json", "on"}, {"--json", "--cap", "3"}, {"--catch-up", "--json"}}) {
    r = Strips(args);
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(StripsVerbStore, ADrawQueuesThePlansLatestMilestoneOnce) {
  Reached("P-3", "m1", 1);
  Reached("P-3", "m2", 2);
  Plan("P-4", "draft");
  // Blanks and lower case are accepted, and of the two milestones reached only the later one, m2,
  // is queued.
  ProgramResult r = Strips({"--draw", " p-3 "});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "queued 1 strip, one for each plan's latest milestone — Kesh draws them one at a time, about a minute "
            "each:\n  P-3 m2\neach counts against the cap per plan and the 10 draws a day; `kesh strips` shows each "
            "one kept.\n" +
                Status(dir.path()));
  EXPECT_EQ(Queue(), "P-3/m2 ");
  // The same request again is no error: it adds nothing and says so. The other spelling of the
  // flag is covered along the way.
  r = Strips({"--draw=P-3"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "P-3 is already queued\n" + Status(dir.path()));

  struct Case {
    std::string plan, err;
  } refusals[] = {
      {"P-9", "kesh strips: no plan P-9.\n"},
      {"P-4", "kesh strips: P-4 is not in motion; only a plan in motion is drawn.\n"},
  };
  for (const Case& c : refusals) {
    r = Strips({"--draw", c.plan});
    // The arguments are well formed and it is the plan that does not fit, so the code is 1 and not
    // 2.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  Plan("P-5", "in_motion", now);
  r = Strips({"--draw", "P-5"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kesh strips: P-5 has reached no milestone.\n");
  // Only a file, with no row in the state, and for m1 while m2 is the latest. That is enough for
  // the plan to count as having a strip.
  WriteFile(strips::PlanFolder(dir.path(), "P-3") + "/m1.jpg", "x");
  r = Strips({"--draw", "P-3"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kesh strips: P-3 already has a strip.\n");

  // --catch-up passes over the plan keeping a strip without a line.
  Reached("P-6", "m1", 1);
  // Switched off first, so that the reminder must appear although the queueing itself still works.
  Strips({"off"});
  r = Strips({"--catch-up"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "queued 1 strip, one for each plan's latest milestone — Kesh draws them one at a time, about a minute "
            "each:\n  P-6 m1\neach counts against the cap per plan and the 10 draws a day; `kesh strips` shows each "
            "one kept.\nstrips are off: nothing is drawn until `kesh strips on`\n" +
                Status(dir.path(), false));
  // P-3/m2 is left from the draw above. The draft P-4 and P-5, which has reached no milestone, add
  // neither an entry nor a line.
  EXPECT_EQ(Queue(), "P-3/m2 P-6/m1 ");
}

TEST_F(StripsVerbStore, ABackfillQueuesWithinTheCapAndSaysWhatWaits) {
  Reached("P-1", "m1", 1);
  Reached("P-1", "m2", 2);
  Reached("P-1", "m3", 3);
  // The file uses one of the two places the cap allows. It is not recorded as drawn for m1, so m1
  // itself still takes the second place.
  WriteFile(strips::PlanFolder(dir.path(), "P-1") + "/m1.jpg", "x");
  Strips({"--cap", "2"});
  ProgramResult r = Strips({"backfill", "p-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "queued 1 strip, one for each milestone reached that has none, oldest first — Kesh draws them one at a "
            "time, about a minute each:\n  P-1 m1\neach counts against the cap per plan and the 10 draws a day, of "
            "which the backfill leaves two to milestones reached meanwhile; the rest wait and go on by themselves "
            "when the 24-hour window has room. `kesh strips` shows each one kept.\n"
            "P-1/m2 not queued — the cap of 2 strips per plan is reached.\n"
            "P-1/m3 not queued — the cap of 2 strips per plan is reached.\n" +
                Status(dir.path(), true, 2));
  EXPECT_EQ(Queue(), "P-1/m1+ ");
  // Now the kept file and the queued entry fill the cap of 2, so the room is 0 and m2 and m3 stay
  // out again.
  r = Strips({"backfill"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "P-1/m1 is already queued.\nP-1/m2 not queued — the cap of 2 strips per plan is reached.\n"
            "P-1/m3 not queued — the cap of 2 strips per plan is reached.\n" +
                Status(dir.path(), true, 2));

  // Eight draws in the window and three entries before it: the backfill waits behind them.
  Strips({"--cap", "6"});
  Reached("P-2", "m1", 1);
  Reached("P-2", "m2", 2);
  strips::State st;
  // Uses the real clock and not the fixture's time, because the binary measures the 24-hour window
  // from its own present.
  for (int i = 0; i < 8; ++i) st.attempts.push_back(kesh::Now() - kHour);
  // The recorded miss keeps m2 out, so m1 is the only entry the next run can add.
  st.missed.push_back(strips::Miss{.plan = "P-2", .step = "m2", .kind = "switch_off", .at = kesh::Now()});
  State(st);
  Queue();
  lease.reset();
  // With P-1/m1 still waiting from the first part, these two bring the queue to three entries.
  ASSERT_TRUE(store->Capabilities().strips->AddCatchUps(Context::Background(), {{"P-7", "a", false}, {"P-8", "a", false}}));
  r = Strips({"backfill", "P-2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  P-2 m1\n"), std::string::npos) << r.out;
  // Eight of the 10 draws are used and the remaining 2 are reserved, which leaves 0. Three entries
  // before and one new need 4, but only the 1 new entry can be said to wait.
  EXPECT_NE(r.out.find("the backfill may use 0 of the 24-hour window's draws now (2 are kept for milestones reached "
                       "meanwhile), and 3 strips queued before go first, so about 1 of these wait until the window "
                       "has room.\nP-2/m2 skipped — the switch is off (switch_off).\n"),
            std::string::npos)
      << r.out;
  r = Strips({"backfill", "P-2"});
  // Nothing was added this time, so both the queue text and the notice about the window must be
  // missing.
  EXPECT_EQ(r.out, "P-2/m1 is already queued.\nP-2/m2 skipped — the switch is off (switch_off).\n" +
                       Status(dir.path(), true, 6, "", "last draw: none yet"));
}

}  // namespace
}  // namespace kesh::cli::strips_verb_test
