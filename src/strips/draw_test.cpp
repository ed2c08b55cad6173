// The whole draw of a strip over a real work.db, with the real Codex runner
// against the compiled fake codex (its script, its session and the picture
// it leaves, per call), the real record reader against a fake kesh, and
// the picture's search and keeping on their own.
#include "strips/draw.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/path.h"
#include "runtimes/choice.h"
#include "runtimes/codex.h"
#include "runtimes/testing/fake_runtime.h"
#include "strips/band.h"
#include "strips/job.h"
#include "strips/prompts.h"
#include "strips/script_check.h"
#include "strips/walk.h"
#include "testing/fake_clock.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "work/plans/plan_arm.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::strips {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::WriteFile;

// The owner's words stand in a «…» span and the builder's do not. That difference lets a failure
// case quote "with 4 fixes" as the owner and be refused, though the words are in the text.
const std::string kRecordText =
    "P-1 · Ship the beta · in motion · 2 steps\n"
    "The owner asked: «please ship the beta to the testers»\n"
    "Agent builder said: the beta is out with 4 fixes\n";
// Passes CheckScript against kRecordText: the owner's line is the start of the quoted span and the
// agent's is the start of the builder's sentence. Change the two texts together.
const std::string kGoodScript =
    "PANEL 1: Kesh at a desk with a clipboard.\n"
    "KESH: A PLAN.\n"
    "OWNER: «please ship the beta»\n"
    "PANEL 2: Boxes.\n"
    "AGENT builder: «the beta is out»\n"
    "PANEL 3: The owner reads.\n"
    "CAPTION: 4 FIXES. TO BE CONTINUED\n";

// The ASSERT returns from this helper only; a test whose picture could not be made is marked
// failed but runs on.
void MakePicture(const std::vector<std::string>& argv) {
  kesh::testing::ProgramResult r = kesh::testing::RunProgram(argv, {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// With an error code passed, a folder that cannot be opened gives an empty list instead of an
// exception.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// A job wired to the fixture's store, with the real runner started on a fake codex program and
// time taken from a fake clock. Tests set up what the n-th Codex call answers, reach a milestone,
// run a pass, and then read the state file, the log lines and the folders.
class StripDraw : public work::testdata::PlanFixture {
 public:
  kesh::testing::FakeClock clock{work::testdata::PlanStart() + kHour};
  std::vector<std::string> lines;
  kesh::testing::TempDir tools;
  std::unique_ptr<runtimes::testing::FakeRuntime> codex;
  runtimes::Choice choice;
  std::unique_ptr<Job> job;
  // Runs after each Codex call returns, with its number (1 the first).
  std::function<void(int)> after_call;
  int calls = 0;

  void SetUp() override {
    PlanFixture::SetUp();
    codex = std::make_unique<runtimes::testing::FakeRuntime>(tools.Sub("bin"), "codex");
    // The fake's home lies in the test's own folder; Generated() must stay under it, since the job
    // is told to look there.
    choice = runtimes::Choice{.Name = "codex", .Exe = codex->path(), .Env = {"CODEX_HOME=" + CodexHome()}};
    // Answers for P-1 alone and exits 3 on other arguments, so tests that draw other plans set
    // job->Record instead.
    WriteFile(tools.Sub("kesh"), "#!/bin/sh\n[ \"$1 $2 $3\" = \"plan show P-1\" ] || { echo \"wrong: $*\" >&2; exit 3; }\n"
                                 "cat " + tools.Sub("record") + "\n");
    ::chmod(tools.Sub("kesh").c_str(), 0755);
    WriteFile(tools.Sub("record"), kRecordText);
    MakePicture({"convert", "-size", "1536x1024", "xc:#f7f2e7", "-fill", "#4d5a8c", "-draw", "rectangle 100,100 400,400",
            tools.Sub("wide.png")});
    job = NewJob();
  }

  std::string CodexHome() const { return tools.Sub("codex-home"); }
  std::string Generated() const { return tools.Sub("codex-home/generated_images"); }
  std::string WorkDir() const { return path::Join(dir.path(), "strips", "work"); }

  std::unique_ptr<Job> NewJob() {
    auto j = std::make_unique<Job>();
    const work::StoreCapabilities caps = store->Capabilities();
    j->Store = {caps.strips, caps.plans};
    j->StateDir = dir.path();
    j->Now = [this] { return clock.Now(); };
    j->Logf = [this](std::string_view l) { lines.emplace_back(l); };
    // The account given here is the one expected in the drawn row.
    j->CheckCodex = [](const Context&) {
      return std::optional(codexrec::Record{.State = codexrec::StateSignedIn, .Account = "chatgpt"});
    };
    j->RecordExe = tools.Sub("kesh");
    j->Run = [this](const Context& ctx, const runtimes::CodexRun& r) {
      runtimes::CodexCall c = runtimes::RunCodex(ctx, choice, r);
      // Each call costs 40 s on the fake clock, so a draw of two calls lasts 80 s whatever the
      // machine's speed.
      clock.Advance(40 * kSecond);
      ++calls;
      // Runs before draw sees the answer, so a change made in the hook falls between the script
      // call and the checks that follow it.
      if (after_call) after_call(calls);
      return c;
    };
    j->GeneratedImages = [this] { return Generated(); };
    return j;
  }

  std::pair<std::string, bool> Pass(const Context& ctx = Context::Background()) {
    // The fixture's lease is dropped before a pass, as it is before the tests' own calls on the
    // strips store.
    lease.reset();
    return job->Pass(ctx);
  }
  // Read from disk and not from job->St(), so the tests check what a pass really wrote.
  State File() {
    Result<ReadAnswer> r = ReadState(dir.path());
    EXPECT_TRUE(r && r->exists);
    return r ? r->state : State{};
  }
  // A first pass with nothing to draw. It leaves a state file behind, whose cursor later passes
  // are measured against.
  void Start() {
    EXPECT_EQ(Pass(), (std::pair<std::string, bool>{"", false}));
  }
  // Makes the plan on first use, adds the milestone and arms it. The id returned is that of the
  // newest reached event, where the cursor must stand once the milestone is settled.
  int64_t Reached(const std::string& plan, const std::string& key = "beta-out", int64_t position = 1) {
    if (Count("SELECT COUNT(*) FROM plans WHERE id = '" + plan + "'") == 0) Plan(plan, "in_motion", now);
    Step(plan, key, "milestone", position);
    auto moved = work::armReady(store->core(), db(), plan, "ses_m", now);
    EXPECT_TRUE(moved) << moved.error().text();
    return Count("SELECT MAX(id) FROM plan_events WHERE kind = 'reached'");
  }
  void Settings(bool on, int cap) {
    lease.reset();
    auto s = store->Capabilities().strips->SetStripSettings(Context::Background(), work::StripSettingsSet{on, cap});
    ASSERT_TRUE(s) << s.error().text();
  }
  // The n-th Codex call answers with this script.
  void Script(int n, const std::string& script) { codex->Set("last_message." + std::to_string(n), script); }
  // The n-th call is the picture call of session id, leaving file there.
  void Picture(int n, const std::string& id, const std::string& where, const std::string& file) {
    // n counts Codex calls over the whole test, not within one pass: after one draw of two calls,
    // the next script is call 3. Without a file the session exists but leaves no picture.
    codex->Set("thread." + std::to_string(n), id + "\n");
    if (!file.empty()) codex->Set("picture." + std::to_string(n), where + " " + file + "\n");
  }
  int Logged(const std::string& part) const {
    // Counts lines that contain the text, so an expected 1 also rules out a second report.
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  std::string Lines() const {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
  }
  // The work folder itself may stay, but nothing in it. The plan's folder may hold kept strips,
  // but no temporary of keep's.
  void NothingLeftBehind(const std::string& plan) {
    EXPECT_TRUE(Entries(WorkDir()).empty()) << WorkDir();
    for (const std::string& n : Entries(PlanFolder(dir.path(), plan))) EXPECT_FALSE(n.starts_with(".strip-")) << n;
  }
};

TEST_F(StripDraw, TheWholeDrawKeepsTheStampedStripAndItsRow) {
  Start();
  // Three failures behind it and a hold that has passed.
  job->St().fails_in_row = 3;
  // A hold one second in the past must not stop the pass, and the success has to clear both it and
  // the count of failures.
  job->St().hold_until = clock.Now() - kSecond;
  Reached("P-1");
  // The extra newlines check that a script with blank lines around it is still accepted.
  Script(1, "\n" + kGoodScript + "\n");
  Picture(2, "thr-42", "session", tools.Sub("wide.png"));

  auto [line, changed] = Pass();
  EXPECT_TRUE(changed);
  EXPECT_EQ(line, "last draw: P-1/beta-out drawn as P-1/m1.jpg in 1m 20s") << Lines();

  const std::vector<runtimes::testing::FakeCall> got = codex->Calls();
  ASSERT_EQ(got.size(), 2u);
  // Looks for the arguments as one unbroken run, so a flag counts only with its value right after
  // it.
  const auto has = [](const std::vector<std::string>& argv, std::initializer_list<std::string> run) {
    return std::search(argv.begin(), argv.end(), run.begin(), run.end()) != argv.end();
  };
  // The script call: read-only and ephemeral, in no folder of its own.
  EXPECT_TRUE(has(got[0].argv, {"--sandbox", "read-only"}));
  EXPECT_TRUE(has(got[0].argv, {"--ephemeral"}));
  EXPECT_FALSE(has(got[0].argv, {"-C"}));
  EXPECT_TRUE(has(got[0].argv, {"-c", "model_reasoning_effort=\"medium\"", "-"}));
  // Its only milestone reached, the plan is done.
  EXPECT_EQ(got[0].stdin_data, ScriptPrompt(kRecordText, true, ""));
  // The picture call: in the work folder, the sheet attached, its session kept.
  EXPECT_TRUE(has(got[1].argv, {"--sandbox", "workspace-write"}));
  EXPECT_TRUE(has(got[1].argv, {"--json"}));
  auto c = std::find(got[1].argv.begin(), got[1].argv.end(), "-C");
  // Must be an ASSERT: the next line reads the element after c.
  ASSERT_NE(c, got[1].argv.end());
  const std::string work = *(c + 1);
  EXPECT_EQ(path::Dir(work), WorkDir());
  EXPECT_TRUE(path::Base(work).starts_with("P-1-beta-out-")) << work;
  EXPECT_TRUE(has(got[1].argv, {"-i", path::Join(work, "kesh-sheet.jpg")}));
  EXPECT_EQ(got[1].cwd, work);
  EXPECT_EQ(got[1].stdin_data, PicturePrompt(Unquote(kGoodScript)));

  const std::string kept = path::Join(dir.path(), "strips", "P-1", "m1.jpg");
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  kesh::testing::ProgramResult id =
      kesh::testing::RunProgram({"identify", "-format", "%m %w %h", kept}, {"PATH=/usr/bin:/bin"});
  // The width is unchanged and the height grows from 1024 to 1070: the band is added below the
  // picture, not painted over it.
  EXPECT_EQ(id.out, "JPEG 1536 1070") << id.err;

  const State s = File();
  ASSERT_EQ(s.rows.size(), 1u);
  // Compares the whole row. The clock stands still after the second call, so its time now is still
  // the draw's end, and 80 is twice 40 s.
  EXPECT_EQ(s.rows[0], (Row{.plan = "P-1",
                            .step = "beta-out",
                            .k = 1,
                            .file = kept,
                            .seconds = 80,
                            .session = "thr-42",
                            .at = clock.Now(),
                            .account = "chatgpt"}));
  EXPECT_EQ(s.fails_in_row, 0);
  EXPECT_TRUE(IsZero(s.hold_until));
  EXPECT_EQ(s.attempts.size(), 1u);
  // Looks at the raw text: a zero count is written out, while a hold that is not set is left out
  // of the file.
  EXPECT_NE(ReadFile(StatePath(dir.path())).find("\"fails_in_row\": 0"), std::string::npos);
  EXPECT_EQ(ReadFile(StatePath(dir.path())).find("hold_until"), std::string::npos);
  EXPECT_EQ(Logged("strips: last draw: P-1/beta-out drawn as P-1/m1.jpg in 1m 20s (session thr-42)"), 1) << Lines();
  NothingLeftBehind("P-1");
}

// Runs the failure cases one after another on the same job, so the count of failures grows by one
// each round and the hold has to be there at the end.
TEST_F(StripDraw, EachFailureKeepsItsReasonAndCountsTowardsTheHold) {
  Start();
  MakePicture({"convert", "-size", "300x200", "xc:white", tools.Sub("cut-source.png")});
  const std::string whole = ReadFile(tools.Sub("cut-source.png"));
  // Half a PNG keeps its name and so is found by the search; it fails only when decoded.
  WriteFile(tools.Sub("cut.png"), whole.substr(0, whole.size() / 2));

  struct Case {
    std::string name;
    // Gets the number its script call will have; a case that reaches the picture call sets that
    // one up as first_call + 1.
    std::function<void(StripDraw&, int first_call)> set;
    std::string first;   // the kept miss's detail, from its start
    std::string logged;  // in the log line's parentheses, from its start
  };
  const std::string nothing_under = "no PNG or JPEG under ";
  const std::vector<Case> cases = {
      {"the script call exits 1",
       [](StripDraw& t, int n) {
         t.codex->Set("exit." + std::to_string(n), "1");
       },
       "", "the script call"},
      {"panels 1, 2, 4",
       [](StripDraw& t, int n) { t.Script(n, "PANEL 1: a\nPANEL 2: b\nPANEL 4: c\n"); },
       "the script was not three panels", "PANEL 1: a"},
      {"the owner quoted outside every span",
       [](StripDraw& t, int n) { t.Script(n, "PANEL 1: a\nOWNER: «with 4 fixes»\nPANEL 2: b\nPANEL 3: c\n"); },
       "script did not match the record", "script did not match the record: OWNER «with 4 fixes» is not in the record"},
      {"the picture call fails",
       [](StripDraw& t, int n) {
         t.Script(n, kGoodScript);
         // The picture is left in place although the call exits 1: the failed call decides, not
         // the file.
         t.Picture(n + 1, "thr-f", "session", t.tools.Sub("wide.png"));
         t.codex->Set("exit." + std::to_string(n + 1), "1");
       },
       "", "the picture call, session thr-f"},
      {"no picture anywhere",
       [](StripDraw& t, int n) {
         t.Script(n, kGoodScript);
         t.Picture(n + 1, "thr-none", "session", "");
       },
       "no picture came back", "no PNG or JPEG under "},
      {"a cut PNG",
       [](StripDraw& t, int n) {
         t.Script(n, kGoodScript);
         // Left in the work folder, so this case also goes through the second place findPicture
         // looks.
         t.Picture(n + 1, "thr-cut", "dir", t.tools.Sub("cut.png"));
       },
       "no picture came back", ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // i is raised first, so the six cases use P-2 to P-7, each with a milestone of its own.
    const std::string plan = "P-" + std::to_string(++i + 1);
    // The record reader answers for any plan here.
    job->Record = [](const Context&, const std::string&) -> Result<std::string> { return kRecordText; };
    // Cleared each round, or a hold set by the failures before could keep this case from being
    // drawn.
    job->St().hold_until = Time{};
    const int64_t id = Reached(plan);
    // The first three cases make one call each and the others two, so the script calls are numbers
    // 1, 2, 3, 4, 6 and 8.
    c.set(*this, static_cast<int>(codex->Calls().size()) + 1);
    lines.clear();
    Pass();
    const State st = File();
    // A failed draw is settled: the cursor moves on to this milestone, so it is not taken up again
    // from there.
    EXPECT_EQ(st.cursor, id);
    EXPECT_EQ(st.fails_in_row, i);
    const std::optional<Miss> m = MissOf(st, plan, "beta-out");
    ASSERT_TRUE(m) << Lines();
    EXPECT_EQ(m->kind, "failed");
    EXPECT_FALSE(m->detail.empty());
    EXPECT_EQ(m->detail.rfind(c.first, 0), 0u) << m->detail;
    EXPECT_EQ(st.last_draw, "last draw failed: " + m->detail);
    const std::string head = "strips: " + plan + "/beta-out: last draw failed: " + m->detail + " (" + c.logged;
    EXPECT_EQ(Logged(head), 1) << Lines();
    if (c.name == "no picture anywhere") {
      // The message names both folders searched, the session's first; the work folder's name ends
      // in a start time, so only its beginning is compared.
      EXPECT_EQ(Logged(nothing_under + Generated() + "/thr-none or " + WorkDir() + "/" + plan + "-beta-out-"), 1)
          << Lines();
    }
    if (c.name == "a cut PNG") {
      EXPECT_EQ(Logged("cut.png does not decode: png: "), 1) << Lines();
    }
    NothingLeftBehind(plan);
  }
  EXPECT_FALSE(IsZero(File().hold_until));
  EXPECT_TRUE(File().rows.empty());
}

// Runs one pass on a thread and cancels it once the n-th Codex call has
// started; the pass's answer.
std::pair<std::string, bool> CancelDuringCall(StripDraw& t, size_t n) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  t.lease.reset();
  std::pair<std::string, bool> out;
  std::thread pass([&] { out = t.job->Pass(ctx); });
  // The caller must have set hold.<n>, or the call could end before the cancel arrives. Waiting
  // for the call to show up makes sure the cancel lands during it, not ahead of it.
  EXPECT_TRUE(t.codex->WaitForCalls(n));
  cancel();
  // out is written on the other thread and may be read only after this join.
  pass.join();
  return out;
}

// The pass's context is done when the script call returns, so notRun is true and draw gives the
// milestone back: cursor and attempts are as if it had not been tried.
TEST_F(StripDraw, CancelledDuringTheScriptCallTheAttemptIsGivenBack) {
  Start();
  const int64_t before = File().cursor;
  Reached("P-1");
  codex->Set("hold.1", "");
  CancelDuringCall(*this, 1);
  const State st = File();
  EXPECT_EQ(st.cursor, before);
  EXPECT_TRUE(st.attempts.empty());
  EXPECT_TRUE(st.missed.empty());
  EXPECT_EQ(st.fails_in_row, 0);
  EXPECT_EQ(Logged("strips: P-1/beta-out: not started, tried again next pass: "), 1) << Lines();
  // The picture call was not reached.
  EXPECT_EQ(codex->Calls().size(), 1u);
}

// The same cancel one call later has the opposite result: a picture may exist by then, so the
// attempt stays counted and the milestone is settled as failed.
TEST_F(StripDraw, CancelledDuringThePictureCallTheDrawFailed) {
  Start();
  const int64_t id = Reached("P-1");
  Script(1, kGoodScript);
  Picture(2, "thr-held", "session", tools.Sub("wide.png"));
  // Holds the second call only; the script call has to finish normally first.
  codex->Set("hold.2", "");
  CancelDuringCall(*this, 2);
  const State st = File();
  EXPECT_EQ(st.cursor, id);
  EXPECT_EQ(st.attempts.size(), 1u);
  EXPECT_EQ(st.fails_in_row, 1);
  ASSERT_TRUE(MissOf(st, "P-1", "beta-out"));
  EXPECT_EQ(MissOf(st, "P-1", "beta-out")->kind, "failed");
  EXPECT_EQ(Logged("(the picture call, session "), 1) << Lines();
  NothingLeftBehind("P-1");
}

TEST_F(StripDraw, BetweenTheCallsAStoppedPlanIsSkippedAndStripsSwitchedOffAreMissed) {
  Start();
  const int64_t id = Reached("P-1");
  Script(1, kGoodScript);
  after_call = [this](int n) {
    if (n == 1) {
      // Changed directly in the table, so that the job can learn of it only by reading the plan
      // again after the script call.
      Run("UPDATE plans SET state = 'stopped' WHERE id = 'P-1'");
      lease.reset();
    }
  };
  EXPECT_EQ(Pass().first, "last draw: P-1/beta-out not drawn — the plan is stopped");
  EXPECT_EQ(File().cursor, id);
  // One call: the script was asked for, the picture was not.
  EXPECT_EQ(codex->Calls().size(), 1u);
  NothingLeftBehind("P-1");

  // A catch-up whose strips are switched off during the script call: kept
  // at once, not left waiting on the queue.
  Reached("P-2");
  Settings(false, 6);
  // Settles the milestone without a Codex call, so the catch-up entry added below is what gets
  // drawn, and its script is call 2.
  Pass();  // the milestone is kept as switched off
  Settings(true, 6);
  lease.reset();
  ASSERT_TRUE(store->Capabilities().strips->AddCatchUps(Context::Background(), {{"P-2", "beta-out", false}}));
  job->Record = [](const Context&, const std::string&) -> Result<std::string> { return kRecordText; };
  Script(2, kGoodScript);
  after_call = [this](int n) {
    // Switched off once the script has been answered, when the gates before the draw have already
    // been passed.
    if (n == 2) Settings(false, 6);
  };
  lines.clear();
  Pass();
  EXPECT_EQ(File().last_draw, "last draw: P-2/beta-out not drawn — the switch is off (catch-up)") << Lines();
  EXPECT_EQ(Logged("waits on the catch-up list"), 0) << Lines();
  lease.reset();
  EXPECT_TRUE(store->Capabilities().strips->CatchUps(Context::Background())->empty());
  EXPECT_EQ(codex->Calls().size(), 2u);
  // Both attempts stay counted although neither ended in a strip; a give-back would have taken
  // them off.
  EXPECT_EQ(File().attempts.size(), 2u);
}

// The three sources differ in width, 30, 40 and 50, so the width of the answer tells which file
// was chosen.
TEST(StripPicture, TheNewestPictureOfTheSessionElseOfTheWorkFolder) {
  kesh::testing::TempDir t;
  const std::string gen = t.Sub("gen"), work = t.Sub("work");
  MakePicture({"convert", "-size", "30x20", "xc:white", t.Sub("a.png")});
  MakePicture({"convert", "-size", "40x20", "xc:white", t.Sub("b.jpg")});
  MakePicture({"convert", "-size", "50x20", "xc:white", t.Sub("c.png")});
  // Sets the modification time by hand, in whole seconds, so that order and ties do not depend on
  // how fast the files are written.
  const auto put = [](const std::string& from, const std::string& to, int64_t sec) {
    WriteFile(to, ReadFile(from));
    const struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
  };
  // The character sheet alone is no picture.
  WriteFile(work + "/kesh-sheet.jpg", std::string(CharacterSheet()));
  Result<Raster> none = findPicture(gen, "s1", work);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no PNG or JPEG under " + gen + "/s1 or " + work);

  // In the work folder, a sheet one level down is a picture like any.
  put(t.Sub("a.png"), work + "/out/kesh-sheet.jpg", 1000);
  // An empty session id is no plain element, so the work folder is the only one searched.
  EXPECT_EQ(findPicture(gen, "", work)->width, 30);

  // The session's folder first; its newer picture wins, the first on a tie.
  put(t.Sub("b.jpg"), gen + "/s1/x/older.JPG", 2000);
  put(t.Sub("c.png"), gen + "/s1/newer.PNG", 3000);
  // The newest file here and a real PNG inside, yet passed over, since the name decides what
  // counts as a picture.
  put(t.Sub("a.png"), gen + "/s1/notes.txt", 9000);
  EXPECT_EQ(findPicture(gen, "s1", work)->width, 50);
  put(t.Sub("b.jpg"), gen + "/s2/a.jpeg", 5000);
  put(t.Sub("c.png"), gen + "/s2/b.png", 5000);
  // Both files are from second 5000, and a.jpeg sorts before b.png, so the 40 wide one is kept.
  EXPECT_EQ(findPicture(gen, "s2", work)->width, 40);

  // An id that would climb out of the folder is not joined under it.
  put(t.Sub("c.png"), t.Sub("x/escape.png"), 9000);
  for (const std::string& bad : {std::string("../x"), std::string(".."), std::string("."), std::string("a/b"),
                                 std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    Result<Raster> got = findPicture(gen, bad, work);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->width, 30);
  }
  // A FIFO named like a picture is passed over, never opened.
  std::filesystem::create_directories(gen + "/s3");
  // Opening a FIFO to read waits for a writer, so a search that opened it would hang here. With no
  // picture in s3, the work folder answers.
  ASSERT_EQ(::mkfifo((gen + "/s3/p.png").c_str(), 0600), 0);
  EXPECT_EQ(findPicture(gen, "s3", work)->width, 30);
}

TEST(StripKeep, NumbersFromTheKeptCountAndStepsPastATakenName) {
  kesh::testing::TempDir t;
  const std::string folder = PlanFolder(t.path(), "P-1");
  State st;
  Result<KeptStrip> first = keep(t.path(), "P-1", st, "jpeg one");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->k, 1);
  EXPECT_EQ(first->file, folder + "/m1.jpg");
  struct stat fs {}, ds {};
  ASSERT_EQ(::stat(first->file.c_str(), &fs), 0);
  EXPECT_EQ(fs.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(folder.c_str(), &ds), 0);
  EXPECT_EQ(ds.st_mode & 07777, 0700u);

  // m1 and m2 on disk, one row: the next is m3, unless m3 is made between
  // the count and the link.
  WriteFile(folder + "/m2.jpg", "x");
  // One row against two files: the next number takes the files on disk into account, or it would
  // start at 2.
  st.rows.push_back(Row{.plan = "P-1", .step = "a", .k = 1});
  std::vector<int64_t> tried;
  // The hook makes m3.jpg just before the link to it, so that link fails with EEXIST and the loop
  // goes on to 4.
  Result<KeptStrip> next = keep(t.path(), "P-1", st, "jpeg two", [&](int64_t k) {
    tried.push_back(k);
    if (k == 3) WriteFile(folder + "/m3.jpg", "someone else's");
  });
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->k, 4);
  EXPECT_EQ(tried, (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(ReadFile(folder + "/m4.jpg"), "jpeg two");
  // The file that took the number first keeps its content.
  EXPECT_EQ(ReadFile(folder + "/m3.jpg"), "someone else's");
  for (const std::string& n : Entries(folder)) EXPECT_FALSE(n.starts_with(".strip-")) << n;

  // A plan id that would name another folder is refused.
  EXPECT_FALSE(keep(t.path(), "../P-1", st, "x"));
  EXPECT_FALSE(keep(t.path(), "", st, "x"));
}

TEST(StripRecord, TheProgramsOutputOrItsFirstErrorLine) {
  kesh::testing::TempDir t;
  // Prints its arguments back, which shows the program is started with exactly plan, show and the
  // id.
  WriteFile(t.Sub("ok"), "#!/bin/sh\nprintf 'args: %s\\n' \"$*\"\n");
  // Three lines on standard error, of which the error must end with the second: the warning ahead
  // of it is passed over.
  WriteFile(t.Sub("fails"), "#!/bin/sh\necho 'WARNING: noise' >&2\necho 'kesh: plan is not built yet' >&2\n"
                            "echo 'second line' >&2\nexit 2\n");
  ::chmod(t.Sub("ok").c_str(), 0755);
  ::chmod(t.Sub("fails").c_str(), 0755);
  Result<std::string> ok = DefaultRecord(Context::Background(), t.Sub("ok"), "P-7");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, "args: plan show P-7\n");

  Result<std::string> failed = DefaultRecord(Context::Background(), t.Sub("fails"), "P-7");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().ends_with(": kesh: plan is not built yet")) << failed.error().text();
  // A program that ran and failed must stay apart from one that never started, as notRun rests on
  // that difference.
  EXPECT_FALSE(Is(failed.error(), supervise::kErrNotStarted));

  // This test program never runs itself as the record reader.
  Result<std::string> self = DefaultRecord(Context::Background(), "", "P-7");
  ASSERT_FALSE(self);
  EXPECT_TRUE(Is(self.error(), supervise::kErrNotStarted));
}

}  // namespace
}  // namespace kesh::strips
