// The strips pass and the strips file as the plans view reads them, over a
// real work.db and state folder; the drawing is the test's own walk and
// Codex a small script the test writes, but for one pass of the job's own
// walk.
#include "topics/work/strips.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_record.h"
#include "base/path.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "fullfeatures/testing/work_engine.h"
#include "daemon/testing/engine_features.h"
#include "registry/store.h"
#include "supervise/errors.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "topics/work/detail_reads.h"
#include "topics/work/plan_request.h"
#include "topics/runtimes/limits.h"
#include "wire/snapshot.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::topics::work {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::ScopedEnv;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// Puts a state where the pass and the plans view look for it, replacing any earlier one. Tests
// call it before or after the engine is made, and that order decides what the engine knows at its
// start.
void WriteState(const std::string& state_dir, const strips::State& st) {
  Result<std::string> js = json::Encode(st);
  ASSERT_TRUE(js);
  WriteFile(strips::StatePath(state_dir), *js + "\n");
}

// A codex that records its arguments, leaves a picture in its home's
// generated images under the session it reports, and answers.
std::string WriteFakeCodex(const std::string& dir) {
  const std::string exe = dir + "/bin/codex";
  // The script starts right after the opening bracket because #! must be the file's first two
  // bytes. The loop keeps the previous argument, so the word after --output-last-message becomes
  // the answer's path. Everything else goes under CODEX_HOME, which the caller's environment has
  // to set.
  WriteFile(exe, R"(#!/bin/sh
out=""
prev=""
for a in "$@"; do
  if [ "$prev" = "--output-last-message" ]; then out="$a"; fi
  prev="$a"
done
printf '%s\n' "$@" > "$CODEX_HOME/args"
cat > "$CODEX_HOME/stdin"
mkdir -p "$CODEX_HOME/generated_images/th-strip-1"
printf 'JPEG' > "$CODEX_HOME/generated_images/th-strip-1/ig_1.jpg"
printf 'drawn' > "$out"
echo '{"type":"thread.started","thread_id":"th-strip-1"}'
)");
  ::chmod(exe.c_str(), 0700);
  return exe;
}

// Gives one entry per line without its newline, and an empty list when the file cannot be opened.
// An argument that itself holds a newline would show up as several entries.
std::vector<std::string> LinesOfFile(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Runs a real engine over the plan fixture's store, with the fake codex in place of the runtime. A
// test makes a plan with Reached, sets the walk to Drawing or leaves the job's own, calls
// DrawStrips, and reads the result back through Detail.
class StripsReal : public kesh::work::testdata::PlanDraftFixture {
 public:
  std::unique_ptr<engine::Engine> e;
  std::string codex_home;

  void SetUp() override {
    PlanDraftFixture::SetUp();
    e = engine::WithRealWork(dir.path(), &now);
    codex_home = dir.Sub("codexhome");
    ASSERT_TRUE(MkdirAll(codex_home, 0700));
    const std::string exe = WriteFakeCodex(dir.path());
    // Answers every runtime name with the fake program. The path is captured by value because it
    // is a local of SetUp, and CODEX_HOME travels in the choice's environment, so the script's
    // files land in this test's folder.
    topics::runtimes::SetRuntimeResolver(*e, [this, exe](std::string_view name, const auto*, Time) {
      return kesh::runtimes::Choice{.Name = std::string(name), .Exe = exe, .Env = {"CODEX_HOME=" + codex_home},
                                    .How = "test"};
    });
  }
  // The engine may be missing when SetUp stopped early, hence the check.
  void TearDown() override {
    if (e) (void)e->Close();
  }

  // A plan in motion whose first milestone is reached as it starts, a gate
  // after it still open.
  std::string Reached() {
    // m1 waits on nothing and so is reached by the start itself, while g waits on m1 and keeps the
    // plan open. The count makes sure there is exactly one reached event before a test builds on
    // it.
    const std::string p = Draft();
    Put(p, "m1", "milestone");
    Put(p, "g", "gate", "", "Ship it?");
    After(p, "g", {"m1"});
    Approve(p);
    Start(p);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE kind = 'reached'"), 1);
    // The fixture's writes are done here, so the lease is let go before the engine works on the
    // same store.
    lease.reset();
    return p;
  }

  // The drawing the job would make: one picture call in its work folder,
  // the picture kept under the plan's folder and a row written.
  strips::WalkFn Drawing(const std::string& plan, std::string* work_dir, Status* run_err) {
    // The flag is shared because the walk is a copyable function: a bool captured by value would
    // be a separate one in each copy, and read-only inside this lambda.
    auto drew = std::make_shared<bool>(false);
    // The two out pointers are copied, not what they point to, so the caller's variables must live
    // as long as the walk may be called. True reports that something moved, and DrawStrips passes
    // that on.
    return [=, this](strips::Job& job, const Context& ctx) {
      // One milestone, drawn once.
      if (*drew) return false;
      *drew = true;
      *work_dir = path::Join(dir.path(), "strips", "work", "d1");
      EXPECT_TRUE(MkdirAll(*work_dir, 0700));
      kesh::runtimes::CodexRun req{.Stdin = "draw the strip", .Purpose = "comic_strip",
                                   .Sandbox = "workspace-write", .KeepSession = true, .Dir = *work_dir};
      // The run goes through the job's own runner, so the environment switch and the registry
      // record are tested too. Its status is handed out, since the walk returns true on success
      // and failure alike.
      kesh::runtimes::CodexCall call = job.Run(ctx, req);
      *run_err = call.Err;
      if (call.Err) {
        // The picture is looked up by the session the call reported: generated_images, then
        // th-strip-1, then ig_1.jpg. A wrong session would leave nothing to copy.
        const std::string picture = path::Join(job.GeneratedImages(), call.Result.SessionID, "ig_1.jpg");
        const std::string kept = path::Join(strips::PlanFolder(job.StateDir, plan), "m1.jpg");
        WriteFile(kept, ReadFile(picture));
        // The 12 seconds are made up, not measured. They come back in the detail as "12 s", next
        // to the session and the kept path.
        job.St().rows.push_back(strips::Row{.plan = plan, .step = "m1", .k = 1, .file = kept, .seconds = 12,
                                            .session = call.Result.SessionID, .at = now});
        job.St().last_draw = "last draw: " + plan + "/m1 drawn as " + plan + "/m1.jpg in 12 s";
      } else {
        job.St().last_draw = "last draw failed: " + call.Err.error().text();
      }
      // The state is written after a failed run as well, so its last_draw line is not lost.
      WriteState(job.StateDir, job.St());
      return true;
    };
  }

  topics::work::PlanDetailResult Detail(const std::string& plan) {
    // A fixed UTC zone keeps the dates in the detail's words the same on every machine.
    const TimeZone utc = TimeZone::UTC();
    return planDetailAt(Context::Background(), {"plan_detail", "r1", plan}, now, utc, planRequestInputsOf(*e));
  }
};

TEST_F(StripsReal, AReachedMilestoneIsDrawnAndMarkedTheDaemonsOwn) {
  // The runner starts nothing in a test program unless this is 1. What it then starts is the
  // script, not a real Codex.
  ScopedEnv live("KESH_LIVE_RUNTIMES", "1");
  const std::string p = Reached();
  // The file has to be there before the first detail, because a plan read without one has no
  // strips section at all.
  WriteState(dir.path(), strips::State{.cursor = 0});

  // Before the draw: the section says a milestone was reached, nothing listed.
  topics::work::PlanDetailResult before = Detail(p);
  ASSERT_EQ(before.status, "ok") << before.message;
  ASSERT_TRUE(before.detail && before.detail->strips);
  EXPECT_TRUE(before.detail->strips->milestones.empty());

  std::string work_dir;
  Status run_err;
  StripsOf(*e).walk = Drawing(p, &work_dir, &run_err);
  ASSERT_TRUE(DrawStrips(*e, Context::Background(), now));
  ASSERT_TRUE(run_err) << run_err.error().text();

  // The write sandbox ran in the job's work folder, never elsewhere.
  const std::vector<std::string> args = LinesOfFile(codex_home + "/args");
  // The script wrote one argument per line, so the value of -C is the entry right after it. Both
  // ends are checked before it is read.
  auto c = std::find(args.begin(), args.end(), "-C");
  ASSERT_NE(c, args.end());
  ASSERT_NE(c + 1, args.end());
  EXPECT_EQ(*(c + 1), work_dir);
  EXPECT_NE(std::find(args.begin(), args.end(), "workspace-write"), args.end());
  EXPECT_EQ(ReadFile(codex_home + "/stdin"), "draw the strip");

  std::shared_ptr<const registry::State> reg = e->Reg()->Model().Snapshot();
  ASSERT_TRUE(reg);
  // The session id comes from the script's thread.started line, so this shows that the runner read
  // the output and recorded the session as the daemon's own.
  EXPECT_TRUE(reg->Ours.contains("th-strip-1"));
  EXPECT_EQ(stripsGeneratedImages(*e), codex_home + "/generated_images");
  // Members ending in Locked are called here inside WithLock, as the engine lock guards the
  // reported line.
  EXPECT_EQ(e->WithLock([&] { return e->Reported().StripsLastLocked(); }),
            "last draw: " + p + "/m1 drawn as " + p + "/m1.jpg in 12 s");

  // The health card shows the line.
  {
    wire::Snapshot snap = e->Snapshot(now);
    Result<std::string> js = json::Encode(snap);
    ASSERT_TRUE(js);
    EXPECT_NE(js->find("\"last_draw\":\"last draw: " + p + "/m1 drawn as " + p + "/m1.jpg in 12 s\""),
              std::string::npos);
  }

  topics::work::PlanDetailResult after = Detail(p);
  ASSERT_EQ(after.status, "ok") << after.message;
  ASSERT_TRUE(after.detail && after.detail->strips);
  const wire::PlanStrips& s = *after.detail->strips;
  EXPECT_EQ(s.folder, dir.Sub("strips"));
  EXPECT_EQ(s.count, "1 of 6 drawn");
  ASSERT_EQ(s.milestones.size(), 1u);
  EXPECT_TRUE(s.milestones[0].latest);
  ASSERT_TRUE(s.milestones[0].picture);
  EXPECT_EQ(s.milestones[0].picture->path, dir.Sub("strips/" + p + "/m1.jpg"));
  EXPECT_EQ(s.milestones[0].picture->reached, "· reached 4 Jun");
  EXPECT_EQ(s.milestones[0].picture->drawn, "drawn by Codex · 12 s");
  EXPECT_EQ(s.milestones[0].picture->session, "th-strip-1");

  // The next pass moves nothing: no change.
  EXPECT_FALSE(DrawStrips(*e, Context::Background(), now));
}

TEST_F(StripsReal, TheRunnerRefusesInATestProgramUnlessAllowed) {
  ScopedEnv off("KESH_LIVE_RUNTIMES", "0");
  const std::string p = Reached();
  WriteState(dir.path(), strips::State{.cursor = 0});
  std::string work_dir;
  Status run_err;
  StripsOf(*e).walk = Drawing(p, &work_dir, &run_err);
  ASSERT_TRUE(DrawStrips(*e, Context::Background(), now));
  // DrawStrips was true because the walk moved the state, not because the run worked. The refusal
  // shows in the status.
  ASSERT_FALSE(run_err);
  EXPECT_TRUE(Is(run_err.error(), supervise::kErrNotStarted)) << run_err.error().text();
  // rfind with position 0 can match nowhere but at the start, so this checks a prefix and lets
  // more words follow.
  EXPECT_EQ(run_err.error().text().rfind(std::string(kStripsNotStartedInTests), 0), 0u) << run_err.error().text();
  EXPECT_FALSE(std::ifstream(codex_home + "/args").good());  // nothing was started
  std::shared_ptr<const registry::State> reg = e->Reg()->Model().Snapshot();
  // No registry snapshot at all is fine here too; what matters is that the session was not
  // recorded.
  EXPECT_TRUE(!reg || !reg->Ours.contains("th-strip-1"));
}

TEST_F(StripsReal, TheJobsOwnPassKeepsAMissThePlanDetailShows) {
  // The first pass, without a file, starts after every event there is.
  EXPECT_FALSE(DrawStrips(*e, Context::Background(), now));
  // The pass reports no change and yet leaves its file, from which the next pass goes on.
  ASSERT_TRUE(std::ifstream(strips::StatePath(dir.path())).good());
  // The milestone has to be reached after that first pass. Reached earlier, it would lie before
  // the pass's starting point and give neither a picture nor a miss.
  const std::string p = Reached();
  lease.reset();
  // Turned off before the pass, so the job settles m1 as a miss without starting a runtime.
  ASSERT_TRUE(store->Capabilities().strips->SetStripSettings(Context::Background(), kesh::work::StripSettingsSet{false, std::nullopt}));
  ASSERT_TRUE(DrawStrips(*e, Context::Background(), now));
  EXPECT_EQ(e->WithLock([&] { return e->Reported().StripsLastLocked(); }),
            "last draw: " + p + "/m1 not drawn — the switch is off");
  topics::work::PlanDetailResult d = Detail(p);
  ASSERT_EQ(d.status, "ok") << d.message;
  ASSERT_TRUE(d.detail && d.detail->strips);
  ASSERT_EQ(d.detail->strips->milestones.size(), 1u);
  EXPECT_FALSE(d.detail->strips->milestones[0].picture);
  // The same miss has two wordings: the reported line says the switch is off, the plan detail says
  // why there is no strip.
  EXPECT_EQ(d.detail->strips->milestones[0].no_strip, "no strip — comic strips were turned off");
  // Settled once: the next pass changes nothing.
  EXPECT_FALSE(DrawStrips(*e, Context::Background(), now));
}

TEST_F(StripsReal, ThePlansTopicRowsTakeInTheStripFacts) {
  const std::string p = Reached();
  // The snapshot comes first because it publishes the plans that are then searched. The bracketed
  // words are far shorter than 64 characters, so they fail the size check and name the reason in
  // its message.
  auto rowHash = [&]() -> std::string {
    wire::Snapshot snap = e->Snapshot(now);
    std::shared_ptr<const wire::Plans> plans = PlansPublished(*e);
    if (!plans || !plans->plans) return "<no plans>";
    for (const wire::PlanRow& r : *plans->plans)
      if (r.id == p) return r.hash;
    return "<no row>";
  };
  const std::string plain = rowHash();
  ASSERT_EQ(plain.size(), 64u) << plain;
  // Without a file, the row's own hash and no section.
  topics::work::PlanDetailResult none = Detail(p);
  ASSERT_EQ(none.status, "ok");
  EXPECT_FALSE(none.detail->strips);

  // The time and the plan stay as they were, so a different hash can come from the strips file
  // alone. The picture's path need not exist.
  WriteState(dir.path(), strips::State{.rows = {{.plan = p, .step = "m1", .k = 1, .file = "/x/m1.jpg"}}});
  const std::string with = rowHash();
  EXPECT_NE(with, plain);
  EXPECT_EQ(with.size(), 64u);
}

TEST(StripsPass, WithoutAStripStoreNothingIsDrawnAndTheLineStays) {
  TempDir dir;
  engine::FakeWork* fw = nullptr;
  std::unique_ptr<engine::Engine> e = engine::WithWork(dir.path(), &fw);
  WriteState(dir.path(), strips::State{.last_draw = "last draw: P-1/m drawn"});
  // This line differs from the one in the file, so a pass that wrongly took the file's line would
  // be noticed.
  e->WithLock([&] { e->Reported().SetStripsLastLocked("kept line"); });
  int walks = 0;
  // Would report a change if it were called, so a wrong walk shows both in the count and in the
  // outcome.
  StripsOf(*e).walk = [&](strips::Job&, const Context&) { return ++walks > 0; };
  passes::PassList list = StripsPasses(*e);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "strips");
  EXPECT_EQ(list[0].period, 10 * kSecond);
  EXPECT_EQ(list[0].flight, passes::Flight::kSingle);
  const Context ctx = Context::Background();
  // Two runs, so that a job made late, on the second pass, would be caught as well.
  for (int i = 0; i < 2; ++i) {
    passes::Outcome out = list[0].body(passes::Run{.ctx = ctx, .clock = e->clock(), .now = Time{}});
    EXPECT_FALSE(out.changed);
  }
  EXPECT_EQ(walks, 0);
  EXPECT_FALSE(StripsOf(*e).job);
  EXPECT_EQ(e->WithLock([&] { return e->Reported().StripsLastLocked(); }), "kept line");
  (void)e->Close();
}

TEST(StripsPass, TheEngineStartsWithTheFilesLastDrawLine) {
  TempDir dir;
  // Written before the engine is made, since the line is taken from the file at start.
  WriteState(dir.path(), strips::State{.last_draw = "last draw: P-1/m drawn"});
  engine::FakeWork* fw = nullptr;
  std::unique_ptr<engine::Engine> e = engine::WithWork(dir.path(), &fw);
  EXPECT_EQ(e->WithLock([&] { return e->Reported().StripsLastLocked(); }), "last draw: P-1/m drawn");
  (void)e->Close();
}

TEST(StripsFile, ReadsGroupByPlanAndCountKeptPictures) {
  TempDir dir;
  EXPECT_FALSE(readStripsFile("").ok);
  EXPECT_FALSE(readStripsFile(dir.path()).ok);  // no file
  // Cut off in the middle: text that does not parse is as little ok as a missing file.
  WriteFile(strips::StatePath(dir.path()), "{\"rows\": [");
  EXPECT_FALSE(readStripsFile(dir.path()).ok);

  // P-1's rows stand on either side of P-2's, so the grouping has to collect them and keep their
  // order. P-3 has a miss but no row.
  WriteState(dir.path(), strips::State{.rows = {{.plan = "P-1", .step = "a", .k = 1},
                                                {.plan = "P-2", .step = "a", .k = 1},
                                                {.plan = "P-1", .step = "b", .k = 2}},
                                       .missed = {{.plan = "P-3", .step = "a", .kind = "cap", .n = 2},
                                                  {.plan = "P-1", .step = "c", .kind = "failed"}}});
  for (const char* f : {"m1.jpg", "m2.jpg", "m3.jpg"}) WriteFile(strips::PlanFolder(dir.path(), "P-3") + "/" + f, "x");
  const planview::stripsFile got = readStripsFile(dir.path());
  ASSERT_TRUE(got.ok);
  ASSERT_EQ(got.rows.at("P-1").size(), 2u);
  EXPECT_EQ(got.rows.at("P-1")[1].step, "b");
  EXPECT_EQ(got.missed.at("P-1").size(), 1u);
  // P-1 counts 2 and P-2 counts 1 from their rows, with no picture in their folders. P-3 counts 3
  // from its folder alone, and the n of its miss plays no part.
  EXPECT_EQ(got.kept, (std::map<std::string, int64_t>{{"P-1", 2}, {"P-2", 1}, {"P-3", 3}}));
}

TEST(StripsFile, TheCacheReadsAgainOnlyWhenTheStampMoves) {
  TempDir dir;
  engine::FakeWork* fw = nullptr;
  std::unique_ptr<engine::Engine> e = engine::WithWork(dir.path(), &fw);
  // Without a file there is still an object to look at, with ok false, so callers need no null
  // check here.
  EXPECT_FALSE(stripsFileNow(*e)->ok);
  WriteState(dir.path(), strips::State{.rows = {{.plan = "P-1", .step = "a", .k = 1}}});
  const std::string path = strips::StatePath(dir.path());
  struct stat st {};
  // The stamp is taken before the rewrite below, which has to be given exactly this time back.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::shared_ptr<const planview::stripsFile> first = stripsFileNow(*e);
  ASSERT_TRUE(first->ok);
  EXPECT_EQ(first->rows.at("P-1")[0].step, "a");
  // Comparing shared pointers compares addresses: the very same object came back, not an equal
  // one.
  EXPECT_EQ(stripsFileNow(*e), first);

  // The same size and modification time: not noticed.
  WriteState(dir.path(), strips::State{.rows = {{.plan = "P-1", .step = "b", .k = 1}}});
  // utimensat takes nanoseconds, so the old time is restored in full. Step "a" became "b", which
  // leaves the size alone, and the stamp is the same as before.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(stripsFileNow(*e), first);

  // Another size: read again.
  WriteState(dir.path(), strips::State{.rows = {{.plan = "P-1", .step = "bb", .k = 1}}});
  std::shared_ptr<const planview::stripsFile> next = stripsFileNow(*e);
  ASSERT_TRUE(next->ok);
  EXPECT_EQ(next->rows.at("P-1")[0].step, "bb");
  (void)e->Close();
}

}  // namespace
}  // namespace kesh::topics::work
