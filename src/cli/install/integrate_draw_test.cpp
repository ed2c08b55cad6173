// `kesh integrate draw` over a real checkout and a real repos.json, with a
// runtime the test plays through the picker seam.

#include "cli/install/integrate_draw.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "assets/progress.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/memo.h"
#include "onboard/selection.h"
#include "onboard/selection_file.h"
#include "testing/captured_file.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace integrate_draw_test {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::WriteFile;

// The runner's good answer: a small SVG that the icon loop accepts and writes to the agent's icon
// file.
constexpr std::string_view kGlyph =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path fill="#111" d="M12 3 L21 12 L12 21 Z"/></svg>)";

using kesh::testing::Drain;

// A checkout with three agents and no icons, an empty state folder, output captured in temporary
// files, and a picker that plays the runtime. A test calls Answer first, then integrateDraw(opts),
// then reads the streams, the progress record and Saved().
class IntegrateDraw : public ::testing::Test {
 protected:
  IntegrateDraw() : out_(std::tmpfile()), err_(std::tmpfile()) {
    kesh::testing::InitRepo(repo);
    WriteFile(repo + "/.kesh/agent.toml",
              "[[agent]]\nname = \"ava\"\n[[agent]]\nname = \"bo\"\n[[agent]]\nname = \"cy\"\n");
    opts.stateDir = state;
    opts.out = out_;
    opts.err = err_;
    // A fixed clock for the drawing's own times; the answers written by the tests still use the
    // real Now().
    opts.now = [] { return Time(std::chrono::seconds(1767225600)); };
    // refusal is read when the picker is called, not when it is built, so a test can set it after
    // the fixture exists. A refused result carries no runner.
    opts.iconRuntime = [this](std::string_view, std::string_view) {
      runtimechoice::Resolved r;
      r.choice.Name = "claude";
      r.choice.Exe = "/opt/claude";
      r.choice.How = "on PATH";
      if (!refusal.empty()) {
        r.refusal = refusal;
        return r;
      }
      // Keeps each prompt so tests can count the calls. bo gets plain words every time, so its
      // icon fails on the retry as well; the other agents get the glyph.
      r.runner = [this](const std::string& prompt) -> Result<std::string> {
        prompts.push_back(prompt);
        if (Contains(prompt, "the AI agent \"bo\"")) return std::string("words, not a glyph");
        return std::string(kGlyph);
      };
      return r;
    };
  }
  ~IntegrateDraw() override {
    std::fclose(out_);
    std::fclose(err_);
  }

  // repos.json selecting the checkout, its icons answered yes with draw.
  void Answer(std::vector<std::string> draw) {
    // Charts get no answer here, so pendingDraw finds none and the tests count icons alone.
    onboard::Selection sel;
    sel.Confirm({repo}, "repos add", Now());
    sel.NoteIcons(repo, onboard::IconsAnswer{"yes", Now(), draw, "", draw});
    ASSERT_TRUE(onboard::SaveSelection(state, sel));
  }
  onboard::Selection Saved() {
    Result<onboard::Selection> s = onboard::LoadSelection(state);
    // Not fatal, because a function that returns a value can't use ASSERT. On a failed load the
    // caller gets an empty selection and its own checks fail in turn.
    EXPECT_TRUE(s);
    return s ? *s : onboard::Selection{};
  }

  // Must stay above repo and state: members are initialised in the order they are declared, and
  // both paths come from base.
  kesh::testing::TempDir base;
  const std::string repo = base.Sub("team");
  const std::string state = base.Sub("state");
  drawOpts opts;
  std::FILE* out_;
  std::FILE* err_;
  std::string refusal;
  std::vector<std::string> prompts;
};

// All three icons are missing, but the draw list is empty, so nothing is pending. A missing file
// alone does not cause a drawing.
TEST_F(IntegrateDraw, NothingPendingWritesOneFinishedRecordOfNothing) {
  Answer({});
  EXPECT_EQ(integrateDraw(opts), 0);
  EXPECT_EQ(Drain(out_), "Agent icons and flow charts, drawn after install\n"
                         "  nothing to draw: no icon or chart that install was told yes for is missing\n"
                         "        or stale.\n");
  std::optional<assets::Progress> p = assets::ReadProgress(state);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->total, 0);
  EXPECT_EQ(p->pid, ::getpid());
  EXPECT_TRUE(p->finished);
  EXPECT_TRUE(prompts.empty());
}

TEST_F(IntegrateDraw, SecondIconRefusedTwiceIsLeftAloneToDraw) {
  Answer({"ava", "bo", "cy"});
  EXPECT_EQ(integrateDraw(opts), 1);
  const std::string out = Drain(out_);
  EXPECT_TRUE(Contains(out, "  runtime: ")) << out;
  EXPECT_TRUE(Contains(out, "  ava · drawn — .kesh/agents/ava/icon.svg\n")) << out;
  EXPECT_TRUE(Contains(out, "  cy · drawn — .kesh/agents/cy/icon.svg\n")) << out;
  EXPECT_TRUE(Contains(out, "what was drawn is in your working tree, uncommitted")) << out;
  // One prompt each for ava and cy and two for bo make four.
  EXPECT_EQ(prompts.size(), 4u);  // bo was sent back once

  std::optional<assets::Progress> p = assets::ReadProgress(state);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->total, 3);
  // done reaches 3 although only two icons were drawn, since a failed item counts as done.
  EXPECT_EQ(p->done, 3);
  ASSERT_EQ(p->failures.size(), 1u);
  EXPECT_EQ(p->failures[0].agent, "bo");
  EXPECT_EQ(p->failures[0].kind, "icon");
  EXPECT_TRUE(p->finished);
  EXPECT_FALSE(p->current);
  EXPECT_EQ(p->State(false), "failed");

  const onboard::Selection sel = Saved();
  const std::optional<onboard::IconsAnswer> a = sel.IconsFor(repo);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->answer, "yes");
  // Only the failed key stays, so the next run tries bo alone.
  EXPECT_EQ(a->draw, std::vector<std::string>{"bo"});
  EXPECT_TRUE(a->failure.starts_with("bo: ")) << a->failure;
  const onboard::WrittenRepo* w = sel.WrittenIn(repo);
  ASSERT_NE(w, nullptr);
  std::vector<std::string> files;
  for (const onboard::WrittenFile& f : w->files) files.push_back(f.path + " " + f.by);
  // The hook hands over absolute paths; the saved record holds them relative to the checkout.
  EXPECT_EQ(files, (std::vector<std::string>{".kesh/agents/ava/icon.svg install-icons",
                                             ".kesh/agents/cy/icon.svg install-icons"}));
}

TEST_F(IntegrateDraw, SkippedRuntimesUnderATestHomeDrawNothingAndWriteNoRecord) {
  Answer({"ava"});
  kesh::testing::ScopedEnv skip("KESH_SKIP_RUNTIMES", "1");
  kesh::testing::ScopedEnv home("HOME", base.path());
  // The guard is asked only when no picker is set, so the fixture's picker has to go. HOME points
  // at the temporary folder so that it is not the machine's real home.
  opts.iconRuntime = nullptr;
  EXPECT_EQ(integrateDraw(opts), 0);
  EXPECT_TRUE(Contains(Drain(out_), "  skipped: KESH_SKIP_RUNTIMES is set and this is not"));
  EXPECT_FALSE(assets::ReadProgress(state));
}

TEST_F(IntegrateDraw, RefusedRuntimeFailsEveryItemAndRemembersNothing) {
  Answer({"ava", "cy"});
  // The whole file is compared, which shows that a refused runtime leaves the recorded answers and
  // draw lists exactly as they were.
  const std::string before = ReadFile(state + "/repos.json");
  refusal = "no coding runtime is installed";
  EXPECT_EQ(integrateDraw(opts), 1);
  EXPECT_TRUE(Contains(Drain(out_), "  could not draw: no coding runtime is installed.\n"));
  std::optional<assets::Progress> p = assets::ReadProgress(state);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->done, 2);
  ASSERT_EQ(p->failures.size(), 2u);
  // Index 1 is cy: failures follow the order of the pending icons, each with the picker's refusal
  // as its reason.
  EXPECT_EQ(p->failures[1].reason, "no coding runtime is installed");
  EXPECT_EQ(ReadFile(state + "/repos.json"), before);
}

TEST_F(IntegrateDraw, HeldLockNamesTheRunningDrawing) {
  Answer({"ava"});
  // Held by this same process, which is enough to make integrateDraw's own attempt fail. The pid
  // and counts in the message come from the progress record written below, not from the lock.
  Result<assets::DrawLock> held = assets::drawLock(state);
  ASSERT_TRUE(held);
  assets::Progress p;
  p.pid = 4242;
  p.total = 3;
  p.done = 1;
  ASSERT_TRUE(assets::WriteProgress(state, p));
  EXPECT_EQ(integrateDraw(opts), 1);
  EXPECT_EQ(Drain(err_), "kesh integrate draw: a drawing is already running (pid 4242, 1 of 3 done); `kesh health` shows how far it is\n");
  EXPECT_EQ(Drain(out_), "");
  EXPECT_TRUE(prompts.empty());
}

TEST_F(IntegrateDraw, AnswerSavedMeanwhileByAnotherProcessIsKept) {
  Answer({"ava"});
  const std::string other = base.Sub("other");
  // Runs after the icon is drawn and before the results are recorded, where another process could
  // save. Had integrateDraw saved the selection it loaded at the start, both changes made here
  // would be lost.
  opts.beforeRecord = [&] {
    ASSERT_TRUE(onboard::UpdateSelection(state, [&](onboard::Selection& s) -> Status {
      s.Confirm({other}, "repos add", Now());
      s.NoteCharts(repo, onboard::IconsAnswer{"no", Now(), {"ava@abc"}, "", {}});
      return Ok();
    }));
  };
  EXPECT_EQ(integrateDraw(opts), 0);
  const onboard::Selection sel = Saved();
  EXPECT_TRUE(sel.IsWritable(other));
  ASSERT_TRUE(sel.ChartsFor(repo));
  // No chart was pending in this run, so the recording step passes over charts and the "no" stays.
  EXPECT_EQ(sel.ChartsFor(repo)->answer, "no");
  ASSERT_TRUE(sel.IconsFor(repo));
  // ava was drawn, so its key leaves the list even though the file changed in between.
  EXPECT_TRUE(sel.IconsFor(repo)->draw.empty());
  ASSERT_NE(sel.WrittenIn(repo), nullptr);
  EXPECT_EQ(sel.WrittenIn(repo)->files.size(), 1u);
}

TEST_F(IntegrateDraw, UnwritableRecordsAreReportedAndTheDrawingCompletes) {
  Answer({"ava"});
  // A folder where each file should be: neither can be replaced.
  ASSERT_EQ(::mkdir((state + "/drawing.json").c_str(), 0700), 0);
  WriteFile(state + "/repos.lock/x", "");  // the lock file cannot be opened as a file
  // Neither failure belongs to an item, so the icon still counts as drawn and the code is 0.
  EXPECT_EQ(integrateDraw(opts), 0);
  const std::string out = Drain(out_);
  EXPECT_TRUE(Contains(out, "  could not record how far the drawing is: ")) << out;
  EXPECT_TRUE(Contains(out, "  could not record what was drawn: ")) << out;
  EXPECT_TRUE(Contains(out, "  ava · drawn — .kesh/agents/ava/icon.svg\n")) << out;
}

// The case with --background before a bare --runtime matters most: the flag has been seen, yet
// parsing fails before a process is started.
TEST(IntegrateDrawArgs, UsageErrorsExitTwoAndStartNothing) {
  kesh::testing::TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"--runtime"}, 2, "kesh integrate draw: --runtime needs claude or codex\n"},
      {{"--background", "--runtime"}, 2, "kesh integrate draw: --runtime needs claude or codex\n"},
      {{"--runtime-path"}, 2, "kesh integrate draw: --runtime-path needs the path of a runtime executable\n"},
      {{"--now"}, 2,
       "kesh integrate draw: flag provided but not defined: --now\nRun \"kesh integrate draw --help\" for the usage.\n"},
      {{"--background=yes"}, 2,
       "kesh integrate draw: --background takes no value\nRun \"kesh integrate draw --help\" for the usage.\n"},
      {{"later"}, 2, "kesh integrate draw: unknown flag \"later\"\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runIntegrateDraw(c.args, tmp.path()), c.code);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Compared as a prefix, because the plain word "later" also prints the whole usage text after
    // its error.
    EXPECT_TRUE(err.starts_with(c.err)) << err;
  }
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(runIntegrateDraw({"-h"}, tmp.path()), 0);
  const std::string usage = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(usage.starts_with("kesh integrate draw — draw the icons and charts install was told yes for\n\n"));
  EXPECT_TRUE(usage.ends_with("\nOne drawing runs at a time: a second start while one runs says so and exits.\n"));
  // A drawing would have left a progress record or a log in the state folder; neither file may
  // exist after the refusals and the help.
  EXPECT_EQ(::access((tmp.path() + "/drawing.json").c_str(), F_OK), -1);
  EXPECT_EQ(::access((tmp.path() + "/drawing.log").c_str(), F_OK), -1);
}

TEST(LaterPhrase, CountsEachKindAndLeavesOutZero) {
  EXPECT_EQ(laterPhrase(1, 0), "1 icon");
  EXPECT_EQ(laterPhrase(2, 1), "2 icons and 1 chart");
  EXPECT_EQ(laterPhrase(0, 3), "3 charts");
}

// Writes the record through assets and reads it back through engine, so a change to the file's
// format on one side only fails here.
TEST(DrawingProgressReaders, EngineAndHealthSeeWhatWasWritten) {
  kesh::testing::TempDir tmp;
  assets::Progress p;
  p.pid = ::getpid();
  // The extra 1500 microseconds give the time a fraction of a second, so a reader or writer that
  // cuts to whole seconds or milliseconds fails the comparison of Started.
  p.started = Time(std::chrono::seconds(1767225600)) + std::chrono::microseconds(1500);
  p.total = 3;
  p.done = 1;
  p.current = assets::Item{"ava", "icon"};
  ASSERT_TRUE(assets::WriteProgress(tmp.path(), p));
  auto [read, alive] = engine::DrawingRead(tmp.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->PID, p.pid);
  EXPECT_EQ(read->Started, p.started);
  // An unfinished record must read back as having no finish time, not as some default time.
  EXPECT_FALSE(read->Finished);
  EXPECT_EQ(alive, p.Alive());

  p.finished = p.started + std::chrono::seconds(90);
  p.failures = {{"bo", "icon", "refused"}};
  ASSERT_TRUE(assets::WriteProgress(tmp.path(), p));
  read = engine::ReadDrawingProgress(tmp.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Finished, p.finished);
  // The recorded pid is this test, which still runs, so the false comes from the finish time: a
  // finished drawing is not alive whatever its pid does.
  EXPECT_FALSE(engine::DrawingRead(tmp.path()).second);
}

}  // namespace
}  // namespace integrate_draw_test
}  // namespace kesh::cli
