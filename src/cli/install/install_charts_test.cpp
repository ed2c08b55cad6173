// The install's chart steps over real repositories named by a real
// registry.db: seeding's lines per declared agent, the dry run's count of the
// same agents, and re-stamping of charts stamped the older way.

#include "cli/install/install_charts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "flowchart/chart.h"
#include "flowchart/extract.h"
#include "flowchart/stamp.h"
#include "cli/install/install_driver.h"
#include "onboard/selection_file.h"
#include "places/flowchart_rows.h"
#include "registry/discover.h"
#include "registry/store.h"
#include "testing/captured_file.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace charts_test {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

using kesh::testing::Drain;

// A charter whose flow section has six numbered steps.
constexpr std::string_view kStepsCharter =
    "# wren\n\n## The flow\n**1 · Read** the ticket\n**2 · Plan** the change\n"
    "**3 · Build** it\n**4 · Check** the tests\n**5 · Review** the diff\n**6 · Land** it\n";

// A committed chart with one node and nothing it was made from.
constexpr std::string_view kCommittedChart =
    R"({"agent":"ostra","title":"ostra","nodes":[{"id":"a","label":"A"}],"edges":[]})";

// Each test gets its own temporary folder, with the registry under "state" and the repositories
// beside it, so tests share no sessions or charts.
class ChartSteps : public ::testing::Test {
 protected:
  std::string State() const { return d_.Sub("state"); }
  std::string Repo(const std::string& name) const { return d_.Sub(name); }
  // Sessions recorded in the registry.db of the state folder, one per folder.
  void Sessions(const std::vector<std::string>& cwds) {
    // The registry is a local of this helper, so the writer is gone before Seed or KnownRepos
    // opens a reader on the same folder.
    std::unique_ptr<registry::Registry> reg = registry::Registry::New(State());
    std::vector<registry::Discovered> found;
    int i = 0;
    for (const std::string& c : cwds)
      found.push_back({.Runtime = "codex", .NativeID = "n" + std::to_string(++i), .Cwd = c});
    // A failed ASSERT in a helper leaves only the helper; the test that called it runs on.
    ASSERT_TRUE(reg->Model().Update(
        [&](registry::State& st) { registry::ApplyTranscripts(st, found, FromUnix(1000)); }));
  }
  // The selection ticks selected and declines declined.
  onboard::Selection Picked(const std::vector<std::string>& selected, const std::vector<std::string>& declined = {}) {
    // Confirm and Decline are called only for lists with something in them, so Picked({}) is a
    // selection nobody has touched.
    onboard::Selection sel;
    if (!selected.empty()) sel.Confirm(selected, "flag", Now());
    if (!declined.empty()) sel.Decline(declined, Now());
    return sel;
  }
  std::string Seed(const std::vector<std::string>& selected = {}, const std::vector<std::string>& declined = {}) {
    // The step prints to a FILE, so a temporary one catches the lines and Drain turns them into a
    // string to compare.
    std::FILE* out = std::tmpfile();
    SeedFlowcharts(State(), Picked(selected, declined), Now(), out);
    std::string s = Drain(out);
    std::fclose(out);
    return s;
  }
  TempDir d_;
};

TEST_F(ChartSteps, SeedingReportsEachDeclaredNameOnceForTheFirstRepository) {
  // b before c in path order; both declare ostra, b commits its chart.
  WriteFile(Repo("b/.kesh/agent.toml"),
            "[[agent]]\nname = \"ostra\"\n[agent.charter]\npath = \".claude/agents/ostra.md\"\n"
            "[[agent]]\nname = \"plain\"\n");
  WriteFile(Repo("b/.claude/agents/ostra.md"), "# ostra\n");
  WriteFile(Repo("b/.kesh/agents/ostra/flowchart.json"), std::string(kCommittedChart));
  // For ostra, c has neither the charter file nor a chart, so a row taken from c instead of b
  // would change the expected ostra line.
  WriteFile(Repo("c/.kesh/agent.toml"),
            "[[agent]]\nname = \"ostra\"\n[agent.charter]\npath = \".claude/agents/ostra.md\"\n"
            "[[agent]]\nname = \"wren\"\n[agent.charter]\npath = \".kesh/agents/wren/charter.md\"\n"
            "[[agent]]\nname = \"mute\"\n[agent.charter]\npath = \"missing.md\"\n");
  WriteFile(Repo("c/.kesh/agents/wren/charter.md"), std::string(kStepsCharter));
  // A session in a subfolder does not make its repository known.
  WriteFile(Repo("d/.kesh/agent.toml"), "[[agent]]\nname = \"sub\"\n[agent.charter]\npath = \"s.md\"\n");
  std::filesystem::create_directories(Repo("d/inner"));
  // Given out of order and with b twice, to show that the folders come out sorted and without
  // repeats.
  Sessions({Repo("c"), Repo("b"), Repo("d/inner"), Repo("b")});
  // The two repositories make five declarations but four names: ostra and plain from b, then wren
  // and mute from c. Two of the four have no chart, which gives "2 charts missing of 4 declared".
  const std::string out = Seed();
  // An agent declared without a charter is declared all the same, and has
  // no chart: it is counted missing, as kesh health counts it.
  EXPECT_EQ(out,
            "  ostra: declared chart committed in b\n"
            "  plain: no chart — " + places::NoCharterWhy("plain") + "\n"
            "  wren: extracted 6 nodes from its charter's sources — the app shows it as "
            "`extracted`, refreshed with the skill\n"
            "  mute: no chart — " + flowchart::Extract("mute", Repo("c/missing.md")).reason + "\n"
            "  2 charts missing of 4 declared: plain, mute\n");
  // The six nodes reported for wren were worked out in memory; reporting must not leave a chart
  // file behind.
  EXPECT_FALSE(std::filesystem::exists(Repo("c/.kesh/agents/wren/flowchart.json")));
  EXPECT_EQ(KnownRepos(State()), (std::vector<std::string>{Repo("b"), Repo("c")}));
  // The dry run shows the real step's lines: neither writes anything.
  EXPECT_EQ(DescribeFlowcharts(State(), Picked({}), Now()), out);
}

TEST_F(ChartSteps, NoRepositoriesNoDeclarationsAndASelectedRepository) {
  const std::string none =
      "  no repositories known yet — charts appear after the first agent session runs "
      "anywhere (the daemon derives them on its scan)\n";
  // No session has been recorded and nothing is selected, so the folder list is empty and this
  // text is the whole output.
  EXPECT_EQ(Seed(), none);
  EXPECT_EQ(DescribeFlowcharts(State(), Picked({}), Now()), none);
  std::filesystem::create_directories(Repo("a"));
  Sessions({Repo("a")});
  // Folder a has a session but no agent.toml, so it is not a known repository. Folder e has the
  // file but declares nobody, so there is a folder to report on and no agent in it.
  WriteFile(Repo("e/.kesh/agent.toml"), "# nobody yet\n");
  EXPECT_EQ(Seed({Repo("e")}), "  no declared agents found (.kesh/agent.toml) in the known repositories\n");
  // A repository selected but never seen in a session is reported too, as
  // the daemon's charts cover it.
  WriteFile(Repo("s/.kesh/agent.toml"), "[[agent]]\nname = \"plain\"\n");
  // One agent without a chart also checks the singular: "1 chart missing", not "1 charts".
  EXPECT_EQ(Seed({Repo("s")}), "  plain: no chart — " + places::NoCharterWhy("plain") +
                                   "\n  1 chart missing of 1 declared: plain\n");
  // A known repository the owner declined is left out, as the daemon's
  // charts leave it out.
  WriteFile(Repo("a/.kesh/agent.toml"), "[[agent]]\nname = \"gone\"\n");
  // The session in a was recorded earlier; adding agent.toml is enough to make it known, since the
  // file is looked up on each run. Finding "gone" here proves that its absence in the next check
  // comes from the decline.
  EXPECT_NE(Seed({Repo("s")}).find("gone"), std::string::npos);
  EXPECT_EQ(Seed({Repo("s")}, {Repo("a")}).find("gone"), std::string::npos);
}

// A committed chart whose sources changed since it was made is counted
// stale, with the check's reason.
TEST_F(ChartSteps, AStaleCommittedChartIsCountedStale) {
  WriteFile(Repo("a/.kesh/agent.toml"),
            "[[agent]]\nname = \"x\"\n[agent.charter]\npath = \".kesh/agents/x/charter.md\"\n");
  WriteFile(Repo("a/.kesh/agents/x/charter.md"), std::string(kStepsCharter));
  flowchart::Extraction ex = flowchart::Extract("x", Repo("a/.kesh/agents/x/charter.md"));
  ASSERT_TRUE(ex.chart) << ex.reason;
  const std::vector<std::string> sources = {Repo("a/.kesh/agents/x/charter.md")};
  // Stamped against the charter as it now stands, so the first report finds the chart current.
  flowchart::Stamp(*ex.chart, Repo("a"), sources, Now());
  Result<std::string> bytes = flowchart::MarshalIndent(*ex.chart);
  ASSERT_TRUE(bytes);
  WriteFile(Repo("a/.kesh/agents/x/flowchart.json"), *bytes);
  // No session is recorded here; the selection alone brings the repository in. With nothing stale
  // or missing, no count line follows.
  EXPECT_EQ(Seed({Repo("a")}), "  x: declared chart committed in a\n");
  // Adds a seventh step to the source and leaves the committed chart alone, so the stamp no longer
  // matches.
  WriteFile(Repo("a/.kesh/agents/x/charter.md"), std::string(kStepsCharter) + "**7 · Ship** it\n");
  const std::string out = Seed({Repo("a")});
  // Only the start and the end are compared, which leaves the wording of the reason to the check
  // that gives it.
  EXPECT_TRUE(out.starts_with("  x: the chart committed in a is stale — ")) << out;
  EXPECT_TRUE(out.ends_with("\n  1 chart stale of 1 declared: x\n")) << out;
}

// Re-stamping through a repository declaring agents whose charts were stamped
// with absolute source paths.
class Restamping : public ::testing::Test {
 protected:
  // The clock is fixed, so the time noted for a written file can be compared exactly. It is later
  // than the 1'600'000'000 that Legacy stamps its charts with.
  void SetUp() override {
    out_ = std::tmpfile();
    opts_.stateDir = d_.Sub("state");
    opts_.out = out_;
    opts_.now = FromUnix(1'700'000'000);
  }
  void TearDown() override { std::fclose(out_); }
  std::string Repo() const { return d_.Sub("repo"); }
  std::string ChartOf(const std::string& repo, const std::string& agent) const {
    return repo + "/.kesh/agents/" + agent + "/flowchart.json";
  }
  // A chart of agent stamped the older way (the charter by its absolute
  // path); gives the file's bytes.
  std::string Legacy(const std::string& repo, const std::string& agent) {
    const std::string charter = repo + "/.claude/agents/" + agent + ".md";
    WriteFile(charter, "# " + agent + "\n\nDoes things.\n");
    flowchart::Chart c;
    c.Agent = agent;
    c.Title = agent;
    c.Nodes = {{.ID = "s", .Kind = "start", .Label = "Start"}};
    const std::vector<std::string> paths = {charter};
    // Stamp records the charter as it is on disk, and the next line changes only the path to the
    // absolute one. The chart is then old in form while its source is unchanged, which is the case
    // re-stamping accepts.
    flowchart::Stamp(c, repo, paths, FromUnix(1'600'000'000));
    c.Sources[0].Path = charter;
    Result<std::string> bytes = flowchart::MarshalIndent(c);
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_TRUE(bytes.has_value());
    WriteFile(ChartOf(repo, agent), *bytes);
    return *bytes;
  }
  // No charter is declared: re-stamping takes only the names from this file and finds the sources
  // in the chart itself.
  void Declare(const std::string& repo, const std::vector<std::string>& agents) {
    std::string toml;
    for (const std::string& a : agents) toml += "[[agent]]\nname = \"" + a + "\"\n";
    WriteFile(repo + "/.kesh/agent.toml", toml);
  }
  int Run(onboard::Selection& sel, const std::vector<std::string>& repos, std::string* printed) {
    const int n = RestampLegacyCharts(opts_, sel, repos);
    *printed = Drain(out_);
    // Each run gets a new file, so printed holds the output of one run only. opts_.out must
    // follow, since the FILE it pointed to has just been closed.
    std::fclose(out_);
    out_ = std::tmpfile();
    opts_.out = out_;
    return n;
  }
  TempDir d_;
  InstallOpts opts_;
  std::FILE* out_ = nullptr;
};

TEST_F(Restamping, AnUnchangedLegacyChartIsRestampedOnceInItsSourcesAlone) {
  Declare(Repo(), {"ostra"});
  const std::string before = Legacy(Repo(), "ostra");
  onboard::Selection sel;
  // Makes the repository writable; without it the chart would pass the earlier checks and then be
  // passed over before the write.
  sel.Confirm({Repo()}, "flag", opts_.now);
  std::string printed;
  ASSERT_EQ(Run(sel, {Repo()}, &printed), 1);
  EXPECT_EQ(printed,
            "  re-stamped 1 flow chart to the new fingerprint (their content did not\n"
            "        change) — commit them with your work\n");
  Result<flowchart::Chart> was = flowchart::Parse(before);
  Result<flowchart::Chart> now = flowchart::Parse(ReadFile(ChartOf(Repo(), "ostra")));
  ASSERT_TRUE(was && now);
  EXPECT_EQ(now->Sources[0].Path, ".claude/agents/ostra.md");
  // Puts the new sources into the old chart, so that comparing the bytes below shows a change in
  // any other field, such as the title or the nodes.
  was->Sources = now->Sources;
  EXPECT_EQ(*flowchart::MarshalIndent(*was), ReadFile(ChartOf(Repo(), "ostra")))
      << "only the sources change";
  struct stat st;
  ASSERT_EQ(::stat(ChartOf(Repo(), "ostra").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be those passed to
  // the write.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const onboard::WrittenRepo* w = sel.WrittenIn(Repo());
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->files.size(), 1u);
  EXPECT_EQ(w->files[0].path, ".kesh/agents/ostra/flowchart.json");
  EXPECT_EQ(w->files[0].by, "install-restamp");
  EXPECT_EQ(w->files[0].at, opts_.now);
  // A second pass finds it current.
  const std::string after = ReadFile(ChartOf(Repo(), "ostra"));
  // The path is now relative to the repository, so the chart no longer counts as legacy: nothing
  // is counted, printed or written.
  EXPECT_EQ(Run(sel, {Repo()}, &printed), 0);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(ReadFile(ChartOf(Repo(), "ostra")), after);
}

TEST_F(Restamping, ARealChangeAHandEditAnUnselectedRepositoryOrABadFileAreLeftAlone) {
  // Each name stops at a different check: "changed" at the stale test, "indented" at the
  // comparison of bytes, "broken" at parsing and "absent" at reading, as it has no chart file.
  Declare(Repo(), {"changed", "indented", "broken", "absent"});
  const std::string changed = Legacy(Repo(), "changed");
  WriteFile(Repo() + "/.claude/agents/changed.md", "# changed\n\nDoes other things.\n");
  std::string indented = Legacy(Repo(), "indented");
  // A line break after the first brace leaves the JSON meaning the same, but the bytes are no
  // longer what MarshalIndent gives, so the file counts as edited by hand.
  indented.insert(indented.find('{') + 1, "\n");
  WriteFile(ChartOf(Repo(), "indented"), indented);
  WriteFile(ChartOf(Repo(), "broken"), "{not json");
  const std::string other = d_.Sub("other");
  Declare(other, {"ostra"});
  const std::string theirs = Legacy(other, "ostra");
  onboard::Selection sel;
  sel.Confirm({Repo()}, "flag", opts_.now);
  // These checks come before the dry run branches off, so both modes must give 0 and print
  // nothing.
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry);
    opts_.dryRun = dry;
    std::string printed;
    EXPECT_EQ(Run(sel, {Repo()}, &printed), 0);
    EXPECT_EQ(printed, "");
  }
  EXPECT_EQ(ReadFile(ChartOf(Repo(), "changed")), changed);
  EXPECT_EQ(ReadFile(ChartOf(Repo(), "indented")), indented);
  EXPECT_EQ(ReadFile(ChartOf(Repo(), "broken")), "{not json");
  EXPECT_EQ(ReadFile(ChartOf(other, "ostra")), theirs);
  // No entry at all is expected for the repository, not an entry with an empty list of files.
  EXPECT_EQ(sel.WrittenIn(Repo()), nullptr);
  // Given, but not writable in the selection: passed over without a line.
  opts_.dryRun = false;
  std::string printed;
  // This chart is a sound legacy one that passes every earlier check, so the selection alone holds
  // it back.
  EXPECT_EQ(Run(sel, {other}, &printed), 0);
  EXPECT_EQ(ReadFile(ChartOf(other, "ostra")), theirs);
}

TEST_F(Restamping, ADryRunCountsAndListsAndWritesNothing) {
  Declare(Repo(), {"a", "b"});
  const std::string a = Legacy(Repo(), "a"), b = Legacy(Repo(), "b");
  // Nothing is confirmed on purpose: the dry run counts a chart before the selection is asked, so
  // both are still listed.
  onboard::Selection sel;
  opts_.dryRun = true;
  std::string printed;
  EXPECT_EQ(Run(sel, {Repo()}, &printed), 2);
  // The note is wrapped, but each path follows whole on its own line, in the order the agents are
  // declared.
  EXPECT_EQ(printed, "  would re-stamp 2 flow charts to the new fingerprint (their content did not\n"
                     "        change)\n    " +
                         ChartOf(Repo(), "a") + "\n    " + ChartOf(Repo(), "b") + "\n");
  EXPECT_EQ(ReadFile(ChartOf(Repo(), "a")), a);
  EXPECT_EQ(ReadFile(ChartOf(Repo(), "b")), b);
  // The selection must stay as untouched as the files, since a dry run leaves the loop before
  // anything is noted.
  EXPECT_TRUE(sel.written.empty());
}

TEST_F(Restamping, AFailedWriteSaysSoAndKeepsTheOldFileWhole) {
  // Root is not held back by the folder's mode, so the write would succeed and there would be no
  // failure to check.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes in a read-only folder";
  Declare(Repo(), {"ostra"});
  const std::string before = Legacy(Repo(), "ostra");
  onboard::Selection sel;
  sel.Confirm({Repo()}, "flag", opts_.now);
  const std::string folder = Repo() + "/.kesh/agents/ostra";
  // In a folder without write permission no file can be created or renamed, while the chart in it
  // can still be read, so the run gets as far as the write and fails there.
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  std::string printed;
  // The count is kept and checked later, so that the mode is put back first; files in a folder
  // closed to writing cannot be deleted.
  const int n = Run(sel, {Repo()}, &printed);
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(n, 0);
  // The line names the chart relative to its repository, and the error text after the colon is
  // left open because it comes from the system.
  EXPECT_TRUE(printed.starts_with("  ostra: could not re-stamp .kesh/agents/ostra/flowchart.json: "))
      << printed;
  // The old bytes must still be there in full, with no cut or half-written chart in their place.
  EXPECT_EQ(ReadFile(ChartOf(Repo(), "ostra")), before);
  EXPECT_EQ(sel.WrittenIn(Repo()), nullptr);
}

}  // namespace
}  // namespace charts_test
}  // namespace kesh::cli
