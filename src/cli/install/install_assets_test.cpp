// The install's icons-and-charts step over a real checkout, with the
// terminal test, the answers and the runtime played by the test.

#include "cli/install/install_assets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "assets/progress.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/time.h"
#include "cli/install/install_charts.h"
#include "cli/install/install_finish.h"
#include "cli/install/integrate_draw.h"
#include "cli/install/repos_question.h"
#include "cli/common/testing/line_chart.h"
#include "onboard/selection.h"
#include "onboard/selection_file.h"
#include "testing/captured_file.h"
#include "testing/scoped_env.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace install_assets_test {
namespace {

using kesh::testing::WriteFile;

// Serves twice: as ava's committed icon and as the played runtime's good answer to an icon prompt.
constexpr std::string_view kGlyph =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path fill="#111" d="M12 3 L21 12 L12 21 Z"/></svg>)";

using kesh::testing::Drain;

// The output with the note wrapper's line breaks undone.
std::string Flat(std::string out) {
  // Each pass swaps one nine-character match, a newline and eight spaces, for a single space, so
  // the text shrinks and the loop ends. Lines indented by two spaces keep their breaks, which lets
  // the tests still check where an output line starts.
  for (size_t at; (at = out.find("\n        ")) != std::string::npos;) out.replace(at, 9, " ");
  return out;
}

// Each test gets a fresh checkout with three agents: ava has an icon and no charter, bo has
// neither, cy has a charter and no icon. An untouched run therefore finds 2 icons to draw, 3
// charts missing and 1 chart that can be re-authored, and the expected counts in the tests rest on
// that.
class InstallAssets : public ::testing::Test {
 protected:
  InstallAssets() {
    saved_terminal_ = TerminalCanAskFn();
    // The hook is shared by the whole process and this lambda holds the fixture's address, so the
    // destructor has to put the saved one back. It reads terminal at call time, so a test can
    // switch it between runs.
    TerminalCanAskFn() = [this](int) { return terminal; };
    kesh::testing::InitRepo(repo);
    Declare("");
    WriteFile(repo + "/.claude/agents/cy.md", "---\nname: cy\ndescription: checks\n---\nCheck.\n");
    WriteFile(repo + "/.kesh/agents/ava/icon.svg", std::string(kGlyph));
    // Makes the checkout one of the writable repositories; Run passes sel.Writable() to the step,
    // which would otherwise stop at "no repository was selected".
    sel.Confirm({repo}, "repos add", Now());
  }
  ~InstallAssets() override {
    TerminalCanAskFn() = saved_terminal_;
    for (std::FILE* f : files_) std::fclose(f);
  }
  // Rewrites the whole file. The extra text lands after cy's charter table, so it must open a
  // table of its own, as "[[agent]]" does; a bare key would become part of that charter.
  void Declare(const std::string& more) {
    WriteFile(repo + "/.kesh/agent.toml",
              "[[agent]]\nname = \"ava\"\n[[agent]]\nname = \"bo\"\n[[agent]]\nname = \"cy\"\n"
              "[agent.charter]\npath = \".claude/agents/cy.md\"\n" + more);
  }
  // Rewound so that reading starts at the first byte; empty text gives end of input at once. The
  // file stays open until the destructor, because a test can look at its output after Run's
  // options are gone.
  std::FILE* File(const std::string& text = "") {
    std::FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    files_.push_back(f);
    return f;
  }
  // One install's step with the answer typed (when a terminal is played).
  std::string Run(const std::string& typed = "") {
    // Copies base_opts, so flags that a test sets hold for its later runs until it resets them.
    // The selection and the checkout carry over as well, which makes two calls in one test behave
    // like two installs in a row.
    InstallOpts opts = base_opts;
    opts.stateDir = state;
    opts.out = File();
    opts.in = File(typed);
    opts.now = now;
    opts.iconRuntime = [this](std::string_view, std::string_view) {
      runtimechoice::Resolved r;
      r.choice.Name = "claude";
      r.choice.Exe = "/opt/claude";
      r.choice.How = "on PATH";
      r.runner = [this](const std::string& prompt) -> Result<std::string> {
        // Counted before the prompt is looked at, so a refused icon counts as a run too.
        ++runs;
        // Icon prompts are told by their opening words; any other prompt gets a chart for cy, the
        // one agent here with a charter.
        if (prompt.starts_with("You are drawing the icon")) {
          // A reply without an SVG is what makes bo's drawing fail while cy's succeeds.
          if (Contains(prompt, "the AI agent \"bo") && refuse_bo) return std::string("no glyph today");
          return std::string(kGlyph);
        }
        return charttest::LineChart("cy");
      };
      return r;
    };
    result = installAssets(opts, sel, sel.Writable(), first);
    return Flat(Drain(opts.out));
  }
  std::string Json() { return json::Encode(sel).value_or(""); }

  bool terminal = false;
  bool refuse_bo = false;
  int runs = 0;
  Time now = Time(std::chrono::seconds(1767225600));  // 2026-01-01
  // Must stay above repo and state: members are initialised in order of declaration, and both
  // paths are built from it.
  kesh::testing::TempDir base;
  const std::string repo = base.Sub("team");
  const std::string state = base.Sub("state");
  InstallOpts base_opts;
  onboard::Selection sel;
  setupFirstNote first;
  assetsResult result;

 private:
  std::function<bool(int)> saved_terminal_;
  std::vector<std::FILE*> files_;
};

// The typed " YES " shows that capitals and surrounding blanks do not spoil a yes. The status line
// reports 3 missing charts while the question offers 1, since ava and bo have no charter to work
// from.
TEST_F(InstallAssets, TheQuestionCountsBothHalvesAndAYesDrawsBoth) {
  terminal = true;
  const std::string out = Run(" YES \n");
  EXPECT_TRUE(Contains(out, "Agent icons and flow charts (the icon is the agent's picture; the chart is its process)\n  " + repo +
                                "   3 agents declared · 1 have an icon · 3 charts missing\n"))
      << out;
  EXPECT_TRUE(Contains(out, "  Draw 2 icons and re-author 1 flow chart now with /opt/claude (on PATH), under two "
                            "minutes? [y/N] "))
      << out;
  EXPECT_TRUE(Contains(out, "  bo · drawn — .kesh/agents/bo/icon.svg\n")) << out;
  EXPECT_TRUE(Contains(out, "  cy · chart re-authored — .kesh/agents/cy/flowchart.json\n")) << out;
  EXPECT_TRUE(Contains(out, "  the icons and the charts are in your working tree, uncommitted")) << out;
  EXPECT_TRUE(std::filesystem::exists(repo + "/.kesh/agents/cy/icon.svg"));
  EXPECT_TRUE(std::filesystem::exists(repo + "/.kesh/agents/cy/flowchart.json"));
  EXPECT_TRUE(result.recorded);
  EXPECT_EQ(result.rc, 0);
  ASSERT_TRUE(sel.IconsFor(repo));
  EXPECT_EQ(sel.IconsFor(repo)->answer, "yes");
  EXPECT_EQ(sel.IconsFor(repo)->covered, (std::vector<std::string>{"bo", "cy"}));
  ASSERT_TRUE(sel.ChartsFor(repo));
  EXPECT_EQ(sel.ChartsFor(repo)->answer, "yes");
  ASSERT_EQ(sel.ChartsFor(repo)->covered.size(), 1u);
  // Only the prefix is checked, because the part after the @ depends on the chart's sources.
  EXPECT_TRUE(sel.ChartsFor(repo)->covered[0].starts_with("cy@")) << sel.ChartsFor(repo)->covered[0];
}

// An agent with its icon and no charter has no chart and nothing to
// re-author it from: the line counts it missing, as kesh health does, and
// nothing is asked.
TEST_F(InstallAssets, AMissingChartWithNoCharterIsCountedAndNotOffered) {
  // With a terminal that could ask, the missing prompt can only come from there being nothing to
  // offer.
  terminal = true;
  // Leaves ava alone declared; her icon is already there from the fixture, so the icon half is
  // complete and just her chart is missing.
  WriteFile(repo + "/.kesh/agent.toml", "[[agent]]\nname = \"ava\"\n");
  const std::string out = Run();
  EXPECT_TRUE(Contains(out, "  " + repo + "   1 agent declared · 1 have an icon · 1 chart missing\n")) << out;
  EXPECT_TRUE(Contains(out, "every declared agent already has a committed icon, and no stale or missing chart has a "
                            "charter to re-author it from — nothing asked"))
      << out;
  EXPECT_FALSE(Contains(out, "[y/N]")) << out;
  EXPECT_EQ(runs, 0);
}

// "yep" begins like a yes and must still count as a no. The empty case is end of input, and there
// the message is expected on a new line, as no typed newline ended the prompt.
TEST_F(InstallAssets, AnythingButYesIsARememberedNo) {
  struct Case {
    const char* typed;
    const char* after_prompt;
  };
  for (const Case c : {Case{"yep\n", "  not drawn."}, Case{"", "\n  not drawn."}}) {
    SCOPED_TRACE(c.typed);
    // Starts from an empty memory; the refusal stored by the first case would settle both halves
    // and the second case would never reach the prompt.
    sel = onboard::Selection{};
    sel.Confirm({repo}, "repos add", Now());
    terminal = true;
    const std::string out = Run(c.typed);
    EXPECT_TRUE(Contains(out, std::string("minutes? [y/N] ") + c.after_prompt)) << out;
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(result.recorded);
    ASSERT_TRUE(sel.IconsFor(repo));
    EXPECT_EQ(sel.IconsFor(repo)->answer, "no");
    ASSERT_TRUE(sel.ChartsFor(repo));
    EXPECT_EQ(sel.ChartsFor(repo)->answer, "no");
  }
}

// Each row sets the flags, then checks the wording, the number of runtime calls and what is
// remembered for each half. No terminal is played, so a half without a flag is skipped and leaves
// no answer behind.
TEST_F(InstallAssets, FlagsAnswerWithoutAsking) {
  struct Case {
    const char* name;
    std::optional<bool> icons, charts;
    bool dry;
    std::vector<std::string> says;
    const char* icons_answer;  // "" for none remembered
    const char* charts_answer;
    int runs;
  };
  // The run counts add up from 2 missing icons and 1 chart with a charter: both flags give 3,
  // --icons on its own 2. A bare --no-charts stores a no for the charts only, since the icons' no
  // is merely implied. The dry run stores neither, though --no-icons was given outright.
  const Case cases[] = {
      {"--no-charts alone", std::nullopt, false, false,
       {"  skipped: --no-charts. The 2 agent(s) without one keep their placeholder",
        "  skipped: --no-charts. The 1 chart(s) that are stale or missing"},
       "", "no", 0},
      {"--icons --no-charts", true, false, false,
       {"  --icons: drawing the 2 missing icon(s) with claude.\n", "  bo · drawn — "}, "yes", "no", 2},
      {"--icons --charts", true, true, false,
       {"  --icons: drawing the 2 missing icon(s) with claude.\n",
        "  --charts: re-authoring the 1 flow chart(s) with claude.\n"},
       "yes", "yes", 3},
      {"no terminal, only --icons", true, std::nullopt, false,
       {"  skipped: there is no terminal to ask on and neither --charts nor --no-charts was given, and 1 run(s) on"},
       "yes", "", 2},
      {"--dry-run --no-icons", false, std::nullopt, true,
       {"  skipped: --no-icons. The 2 agent(s)", "  " + repo + ": would re-author 1\n",
        "    would write " + repo + "/.kesh/agents/cy/flowchart.json — no committed chart yet\n",
        "The real run would take under two minutes."},
       "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what an earlier row drew, so that 2 icons and 1 chart are missing again. ava's
    // directory stays, because her icon has to remain in place.
    std::filesystem::remove_all(repo + "/.kesh/agents/bo");
    std::filesystem::remove_all(repo + "/.kesh/agents/cy");
    sel = onboard::Selection{};
    sel.Confirm({repo}, "repos add", Now());
    // Taken after Confirm, so the comparison in the dry row covers exactly what the step itself
    // would change.
    const std::string before = Json();
    runs = 0;
    base_opts.icons = c.icons;
    base_opts.charts = c.charts;
    base_opts.dryRun = c.dry;
    const std::string out = Run();
    for (const std::string& s : c.says) EXPECT_TRUE(Contains(out, s)) << s << "\n" << out;
    EXPECT_FALSE(Contains(out, "[y/N]")) << out;
    EXPECT_EQ(runs, c.runs);
    // Folds a missing record into "", which is how the table writes "none remembered".
    auto answer = [](const std::optional<onboard::IconsAnswer>& a) { return a ? a->answer : std::string(); };
    EXPECT_EQ(answer(sel.IconsFor(repo)), c.icons_answer);
    EXPECT_EQ(answer(sel.ChartsFor(repo)), c.charts_answer);
    if (c.dry) {
      EXPECT_EQ(Json(), before);
      EXPECT_FALSE(result.recorded);
    }
  }
}

// Plays three installs on one selection: a no by flag for both halves, a run with nothing new, and
// a run after another agent is declared.
TEST_F(InstallAssets, AcrossInstallsANoHoldsUntilSomethingNewIsMissing) {
  base_opts.icons = false;
  base_opts.charts = false;
  Run();
  // The flags must go, or the second run would be answered by them and the memory would not be put
  // to the test.
  base_opts.icons.reset();
  base_opts.charts.reset();
  terminal = true;
  std::string out = Run();
  EXPECT_TRUE(Contains(out, "  team: you said no on 2026-01-01, and nothing has been declared since — not asked again.\n"))
      << out;
  EXPECT_FALSE(Contains(out, "[y/N]")) << out;
  EXPECT_FALSE(result.recorded);

  // dee comes without a charter, so only the icon half reopens: the question offers 1 icon and no
  // chart, while bo and cy stay covered by the first no.
  Declare("[[agent]]\nname = \"dee\"\n");
  out = Run("no\n");
  EXPECT_TRUE(Contains(out, "  team: new since you said no — dee.\n")) << out;
  EXPECT_TRUE(Contains(out, "  Draw 1 icon now with /opt/claude")) << out;
  // The second refusal keeps the agents covered earlier and adds dee; if it stored dee alone, bo
  // and cy would be asked about again.
  EXPECT_EQ(sel.IconsFor(repo)->covered, (std::vector<std::string>{"bo", "cy", "dee"}));
}

// cy's icon is drawn and bo's is refused, so the record is a yes with a failure and one icon is
// still missing. The next run must treat that as unfinished and not as settled.
TEST_F(InstallAssets, AYesWithAFailureAsksAgainAndQuotesIt) {
  refuse_bo = true;
  base_opts.icons = true;
  // Stores a no for the chart half, which keeps it out of the second run's question; that is why
  // the prompt reads "Draw 1 icon now with" and goes on to no chart.
  base_opts.charts = false;
  Run();
  ASSERT_TRUE(sel.IconsFor(repo));
  EXPECT_TRUE(sel.IconsFor(repo)->failure.starts_with("bo: ")) << sel.IconsFor(repo)->failure;
  base_opts.icons.reset();
  base_opts.charts.reset();
  terminal = true;
  const std::string out = Run("n\n");
  EXPECT_TRUE(Contains(out, "  team: the last run did not finish — bo: ")) << out;
  EXPECT_TRUE(Contains(out, "  Draw 1 icon now with")) << out;
}

// Uses the real SetupPlan wording as the hook. The kTerminal row yields a firm note, so both asked
// halves are dropped; a "y" is waiting in the input, so a question put by mistake would show up as
// runtime calls. Nothing is recorded, because no one answered.
TEST_F(InstallAssets, TheSetUpOfferNoteTakesThePlaceOfTheQuestion) {
  terminal = true;
  first = [](bool icons, bool charts) {
    SetupPlan plan;
    plan.row = SetupRow::kTerminal;
    return plan.firstNote(false, icons, charts);
  };
  const std::string out = Run("y\n");
  EXPECT_TRUE(Contains(out, "  not asked now, because this install ends by offering to set up this repository.")) << out;
  EXPECT_TRUE(Contains(out, "`kesh integrate install --charts --icons` draws them now.\n")) << out;
  EXPECT_FALSE(Contains(out, "[y/N]")) << out;
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(result.recorded);
}

// Pins the wording apart from any checkout. When both chart counts are set, the noun comes only
// once: "2 charts stale, 1 missing". The estimate follows the number of runs, here 4 + 1 = 5 for
// "about 3 minutes".
TEST(AssetWords, ChartsPhraseAndQuestion) {
  EXPECT_EQ(chartsPhrase(1, 0), "1 chart stale");
  EXPECT_EQ(chartsPhrase(2, 1), "2 charts stale, 1 missing");
  EXPECT_EQ(chartsPhrase(0, 2), "2 charts missing");
  EXPECT_EQ(chartsPhrase(0, 0), "every chart current");
  EXPECT_EQ(assetsAsk(1, 0), "draw 1 icon");
  EXPECT_EQ(assetsAsk(0, 2), "re-author 2 flow charts");
  runtimes::Choice c;
  c.Exe = "/usr/bin/codex";
  c.How = "on PATH";
  EXPECT_EQ(assetsQuestion(4, 1, c), "Draw 4 icons and re-author 1 flow chart now with /usr/bin/codex (on PATH), about 3 "
                                     "minutes? [y/N]");
}

// The remembered chart answers, compared by agent and sources key.
TEST(RememberAssets, ChartAnswersHoldUntilTheirSourcesChange) {
  const std::string repo = "/work/team";
  // The two needs differ only in the last field, the sources key. Agent and reason are equal, so a
  // comparison that left the key out could not tell the edited charter from the one already
  // refused.
  const assets::ChartNeed stale{"cy", "its charter changed", false, "aaaaaaaaaaaa"};
  const assets::ChartNeed edited{"cy", "its charter changed", false, "bbbbbbbbbbbb"};
  const Time at = Time(std::chrono::seconds(1767225600));
  struct Case {
    const char* name;
    std::optional<onboard::IconsAnswer> answer;
    assets::ChartNeed need;
    int pending;
    std::string note;
  };
  // Only the no whose covered key matches leaves nothing pending. The failed yes has the same key
  // covered and is still pending, because a failure outranks coverage; a first-time need is
  // pending without any note.
  const Case cases[] = {
      {"never asked", std::nullopt, stale, 1, ""},
      {"a no covering it", onboard::IconsAnswer{"no", at, {"cy@aaaaaaaaaaaa"}, "", {}}, stale, 0,
       "team: you said no on 2026-01-01, and nothing has been declared since — not asked again."},
      {"a no, then the charter edited", onboard::IconsAnswer{"no", at, {"cy@aaaaaaaaaaaa"}, "", {}}, edited, 1,
       "team: charts changed since you said no — cy (its charter changed)."},
      {"a yes that failed", onboard::IconsAnswer{"yes", at, {"cy@aaaaaaaaaaaa"}, "cy: refused", {}}, stale, 1,
       "team: the last chart run did not finish — cy: refused. Asking again, because that is the reason to."},
      {"a yes, then edited", onboard::IconsAnswer{"yes", at, {"cy@aaaaaaaaaaaa"}, "", {}}, edited, 1,
       "team: charts changed since the last run — cy (its charter changed)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onboard::Selection sel;
    if (c.answer) sel.NoteCharts(repo, *c.answer);
    std::vector<assetWork> work(1);
    // The work list is filled by hand, so the repository path need not exist. missingIcons stays
    // empty, which skips the icon half and holds mem.icons at 0.
    work[0].repo = repo;
    work[0].declared = {"cy"};
    work[0].charts = {c.need};
    const assetsMemory mem = rememberAssets(sel, work);
    EXPECT_EQ(mem.charts, c.pending);
    EXPECT_EQ(mem.icons, 0);
    // An assertion that ends the test on failure, since the next check reads notes[0].
    ASSERT_EQ(mem.notes.size(), c.note.empty() ? 0u : 1u);
    if (!c.note.empty()) {
      EXPECT_EQ(mem.notes[0].text, c.note);
    }
  }
  // Recording no where nothing is pending records nothing.
  onboard::Selection sel;
  std::vector<assetWork> none(1);
  none[0].repo = repo;
  noteAssetAnswer(sel, none, "icons", "no", "", at);
  EXPECT_TRUE(sel.written.empty());
}

// Checks the note and its hedge mark together. Only the dry run over a declared repository hedges,
// as it cannot know whether a plan exists; the other notes are firm. The note is empty when
// neither half would be asked, and also for the rows that make no set-up offer.
TEST(SetupFirstNote, ByRowAndHalves) {
  struct Case {
    SetupRow row;
    bool dry, icons, charts;
    std::string note;
    bool hedge;
  };
  const std::string how = " An install where setup is not offered asks; `kesh integrate install --icons` draws them now.";
  const Case cases[] = {
      {SetupRow::kTerminal, false, true, false,
       "not asked now, because this install ends by offering to set up this repository." + how, false},
      {SetupRow::kTerminal, true, true, false,
       "would not ask now, because this install would end by offering to set up this repository." + how, false},
      {SetupRow::kDryDeclaredTerminal, true, true, false,
       "would not ask now, because this install would end by offering to set up this repository, unless this "
       "repository already has a plan — a dry run does not read the store." + how,
       true},
      {SetupRow::kTerminal, false, false, false, "", false},
      {SetupRow::kRefused, false, true, true, "", false},
      {SetupRow::kNext, false, true, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.row));
    SetupPlan plan;
    plan.row = c.row;
    EXPECT_EQ(plan.firstNote(c.dry, c.icons, c.charts), std::make_pair(c.note, c.hedge));
  }
  // With both halves the flags are named charts first, in the order the command line is printed.
  EXPECT_EQ(setupFirstHow(true, true),
            " An install where setup is not offered asks; `kesh integrate install --charts --icons` draws them now.");
}

// Both halves are accepted by flag, so no terminal is needed. The step must record each yes with
// its draw list and add up the totals, yet leave the runtime uncalled.
TEST_F(InstallAssets, DrawingLaterHandsTheAnswersToTheBackground) {
  base_opts.icons = true;
  base_opts.charts = true;
  base_opts.drawLater = true;
  // The options are copied in Run, but the copy shares this object, so the totals that the step
  // adds can be read here afterwards. Left null, the step would draw at once.
  base_opts.later = std::make_shared<LaterDraw>();
  const std::string out = Run();
  EXPECT_TRUE(Contains(out, "  --draw-later: the icons and the charts are drawn in the background once install has finished.\n"))
      << out;
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(result.recorded);
  EXPECT_EQ(base_opts.later->icons, 2);
  EXPECT_EQ(base_opts.later->charts, 1);
  EXPECT_EQ(base_opts.later->runtime, "claude");
  EXPECT_EQ(sel.IconsFor(repo)->draw, (std::vector<std::string>{"bo", "cy"}));
  ASSERT_EQ(sel.ChartsFor(repo)->draw.size(), 1u);
  EXPECT_TRUE(sel.ChartsFor(repo)->draw[0].starts_with("cy@"));
  EXPECT_TRUE(std::filesystem::exists(repo + "/.kesh/style.toml"));  // styles settled now
}

TEST_F(InstallAssets, ARunningBackgroundDrawingStopsTheStepBeforeAnyQuestion) {
  terminal = true;
  assets::Progress p;
  // The test's own process is certain to be alive, so the progress record describes a drawing that
  // really counts as running.
  p.pid = ::getpid();
  p.started = Now();
  p.total = 5;
  p.done = 2;
  std::filesystem::create_directories(state);
  ASSERT_TRUE(assets::WriteProgress(state, p));
  // The "y" is there to be read, so zero runs shows that the step stopped before it came to the
  // question.
  const std::string out = Run("y\n");
  EXPECT_TRUE(Contains(out, fmt::format("  a drawing is already running in the background (pid {}, 2 of 5 done)",
                                        ::getpid())))
      << out;
  EXPECT_FALSE(Contains(out, "[y/N]")) << out;
  EXPECT_EQ(runs, 0);
}

// Feeds startLaterDraw each result that the launcher can give. A launch that finds a drawing under
// way is still a success with code 0; any other error gives 1 and prints the command that starts
// the drawing by hand.
TEST(StartLaterDraw, StartsReportsARunningOneAndFailsAStep) {
  kesh::testing::TempDir tmp;
  struct Case {
    const char* name;
    Result<int64_t> started;
    std::string says;
    int code;
  };
  // Never launched: its numbers only travel inside the error and come back in the message as "pid
  // 4242, 1 of 3 done".
  assets::Progress running;
  running.pid = 4242;
  running.total = 3;
  running.done = 1;
  const Case cases[] = {
      {"started", int64_t{77},
       "Drawing icons and charts in the background\n  drawing 2 icons and 1 chart in the background (pid 77); they "
       "appear as each one finishes, and `kesh health` shows how far it is.\n",
       0},
      {"running", Fail(assets::errDrawRunning(running)),
       "  a drawing is already running (pid 4242, 1 of 3 done); `kesh health` shows how far it is.\n", 0},
      {"failed", Fail(Error("refused inside a test program")),
       "  could not start the drawing: refused inside a test program the answers are recorded; this draws them "
       "now: kesh integrate draw --background\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallOpts opts;
    opts.stateDir = tmp.path();
    opts.out = std::tmpfile();
    opts.failed = std::make_shared<FailedSteps>();
    opts.later = std::make_shared<LaterDraw>(LaterDraw{"claude", "", 2, 1});
    std::vector<std::string> seen;
    opts.startDraw = [&](const std::string& dir, const std::string& rt, const std::string&) {
      seen.push_back(dir + " " + rt);
      return c.started;
    };
    EXPECT_EQ(startLaterDraw(opts), c.code);
    const std::string out = Flat(Drain(opts.out));
    EXPECT_TRUE(Contains(out, c.says)) << out;
    EXPECT_EQ(seen, std::vector<std::string>{tmp.path() + " claude"});
    // The same options again as a dry run: even the row whose launch fails must now return 0, and
    // seen staying at one entry shows that the launcher was not called a second time.
    opts.dryRun = true;
    EXPECT_EQ(startLaterDraw(opts), 0);
    EXPECT_EQ(seen.size(), 1u);
    std::fclose(opts.out);
  }
}

// The end of the install with --draw-later: the answers and draw lists are
// saved over the file as it stands, then the drawing starts; a failed save
// starts nothing.
TEST(FinishInstallDrawLater, SavesTheHandOffThenStartsOrStartsNothing) {
  for (const bool save_fails : {false, true}) {
    SCOPED_TRACE(save_fails);
    kesh::testing::TempDir d;
    std::filesystem::create_directories(d.Sub("home"));
    kesh::testing::ScopedEnv env;
    // The home and state variables all point into the temporary directory, so paths resolved from
    // them stay away from the real home.
    env.Set("HOME", d.Sub("home"));
    env.Set("KESH_STATE_DIR", d.Sub("state"));
    env.Set("XDG_STATE_HOME", d.Sub("home/.local/state"));
    const std::string repo = d.Sub("team"), other = d.Sub("other");
    kesh::testing::InitRepo(repo);
    WriteFile(repo + "/.kesh/agent.toml", "[[agent]]\nname = \"ava\"\n[[agent]]\nname = \"bo\"\n");
    // What another process saved before this install's end.
    onboard::Selection file;
    // other is on disk but not in the selection that this install holds. It has to survive the
    // final save, which shows that the answers are merged into the stored file and do not replace
    // it.
    file.Confirm({repo, other}, "repos add", Now());
    ASSERT_TRUE(onboard::SaveSelection(d.Sub("state"), file));
    // Puts a directory at the lock's path by creating a file inside it, which makes the save fail.
    // It must follow the SaveSelection above, as that one has to succeed.
    if (save_fails) WriteFile(d.Sub("state/repos.lock/x"), "");
    onboard::Selection sel;
    sel.Confirm({repo}, "flag", Now());

    InstallOpts opts;
    opts.stateDir = d.Sub("state");
    opts.out = std::tmpfile();
    opts.failed = std::make_shared<FailedSteps>();
    opts.open = std::make_shared<OpenSettings>();
    opts.icons = true;
    // Neither agent has a charter, so no chart is pending and this flag has nothing to decline;
    // that is why no chart answer is expected in the saved file.
    opts.charts = false;
    opts.drawLater = true;
    opts.later = std::make_shared<LaterDraw>();
    opts.iconRuntime = [](std::string_view, std::string_view) {
      runtimechoice::Resolved r;
      r.choice.Name = "claude";
      r.choice.Exe = "/opt/claude";
      r.runner = [](const std::string&) -> Result<std::string> { return std::string("palette: ink"); };
      return r;
    };
    int starts = 0;
    // Stands in for the launcher: it returns a pid without starting a process, and the count shows
    // whether a failed save held the launch back.
    opts.startDraw = [&](const std::string&, const std::string& rt, const std::string&) -> Result<int64_t> {
      ++starts;
      EXPECT_EQ(rt, "claude");
      return int64_t{77};
    };
    const int code = FinishInstall(opts, sel, false, 0);
    const std::string out = Flat(Drain(opts.out));
    std::fclose(opts.out);
    if (save_fails) {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(starts, 0);
      EXPECT_TRUE(Contains(out, "  could not record what was written: ")) << out;
      continue;
    }
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(Contains(out, "Drawing icons and charts in the background\n  drawing 2 icons in the background (pid "
                              "77); they appear as each one finishes"))
        << out;
    // Read back from disk, since the background drawing is handed its work through the saved draw
    // list and not through this process's memory.
    Result<onboard::Selection> saved = onboard::LoadSelection(d.Sub("state"));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->IsWritable(other));
    ASSERT_TRUE(saved->IconsFor(repo));
    EXPECT_EQ(saved->IconsFor(repo)->answer, "yes");
    EXPECT_EQ(saved->IconsFor(repo)->draw, (std::vector<std::string>{"ava", "bo"}));
    EXPECT_TRUE(saved->ChartsFor(repo) == std::nullopt);
  }
}

}  // namespace
}  // namespace install_assets_test
}  // namespace kesh::cli
