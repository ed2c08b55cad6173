// The flowcharts topic's rows over real git checkouts (two clones of one
// repository, a linked worktree), real declarations files, committed and
// broken charts, charters with and without front matter, a rulebook plugin
// folder and a registry snapshot; and through ScanRepos on a real engine.
#include "places/flowchart_rows.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/path.h"
#include "base/time.h"
#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "flowchart/chart.h"
#include "hooks/checkouts.h"
#include "onboard/selection.h"
#include "onboard/selection_file.h"
#include "places/icon_memory.h"
#include "places/repos_scan.h"
#include "places/state.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "registry/store.h"
#include "repos/checkout_resolver.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::places {
namespace {

using kesh::testing::TempDir;

// A charter template in which {NAME} stands wherever the agent's name goes. The numbered bold
// steps are what a chart can be extracted from, and the description supplies the purpose once the
// leading name and dash are dropped: "alpha — builds the thing" becomes "builds the thing".
constexpr char kFlowStepsCharter[] =
    "---\nname: {NAME}\ndescription: {NAME} — builds the thing\n---\n"
    "# {NAME}\n\n## The flow\n\n"
    "**1 · Read the ticket.** Read it whole.\n"
    "**2 · Build** Write the code.\n"
    "**3 · Check** Run the tests.\n";

// One path only, so the expected mark is exactly its d attribute, "M1 1 L15 15".
constexpr char kFlowGlyph[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><path fill="#123" d="M1 1 L15 15"/></svg>)";

// Each search starts again at the front of the text, so the name must not itself contain {NAME},
// or the loop would never end.
std::string FlowCharter(const std::string& name) {
  std::string s = kFlowStepsCharter;
  for (size_t at = s.find("{NAME}"); at != std::string::npos; at = s.find("{NAME}")) {
    s.replace(at, 6, name);
  }
  return s;
}

// Makes the missing parent folders and replaces earlier content. The stream is a temporary, so the
// file is flushed and closed before the function returns and a scan right after it reads the whole
// text. A failed write is not reported here.
void FlowPut(const std::string& file, const std::string& text) {
  std::filesystem::create_directories(path::Dir(file));
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Sets access and modification time alike. The tick count is taken as nanoseconds since 1970 and
// split into seconds and remainder: 1500000000 becomes 1 s and 500000000 ns. Times before 1970
// would give a negative remainder, which the call does not accept. The assertion ends only this
// helper, not the calling test.
void FlowSetModTime(const std::string& file, Time t) {
  const int64_t ns = t.time_since_epoch().count();
  struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Compares the agent name exactly, case included, and returns the first match or null. The pointer
// leads into the caller's vector, so it must be looked up again after that vector is assigned
// anew.
const wire::FlowchartRow* FlowRowOf(const std::vector<wire::FlowchartRow>& rows, std::string_view agent) {
  for (const wire::FlowchartRow& r : rows) {
    if (r.agent == agent) return &r;
  }
  return nullptr;
}

// Text that does not parse yields the epoch rather than a failure, so a mistyped time shows up
// only in later expectations.
Time FlowAt(std::string_view rfc3339) {
  Result<Time> t = ParseRFC3339(rfc3339);
  return t ? *t : Time{};
}

// Checkouts live under /var/tmp: /tmp is scratch.
class FlowchartRows : public ::testing::Test {
 protected:
  // HOME points at an empty temporary folder while a test runs, which keeps the user's own
  // settings, git's included, out of the results.
  FlowchartRows() : repos_("/var/tmp"), home_("HOME", home_dir_.path()) {}

  // Two folders given the same origin become clones of one repository: "a-clone" and "b-clone"
  // with origin "shared" both point at acme/shared. Without an origin the folder name is used,
  // which makes each folder a repository of its own.
  std::string Repo(const std::string& name, const std::string& origin = "") {
    const std::string dir = repos_.Sub(name);
    kesh::testing::InitRepo(dir);
    kesh::testing::Git(dir, {"remote", "add", "origin",
                             "https://github.com/acme/" + (origin.empty() ? name : origin) + ".git"});
    return dir;
  }
  // Works out the scope from the folder's resolved repository, so tests can compute the row ids
  // they expect instead of spelling them out. A folder that resolves to no repository passes null.
  std::string Scope(const std::string& folder) {
    std::optional<wire::RepositoryRef> ref = outputs::ResolveWorkingRepository(folder);
    return registry::AgentScope(ref ? &*ref : nullptr);
  }
  // Every call gets a fresh standing pass but the same state folder and the same time. What one
  // scan saves, such as the icon memory, is therefore there for the next scan in the same test,
  // while nothing held by the pass carries over.
  std::vector<wire::FlowchartRow> Scan(const std::vector<std::string>& repos,
                                       const FlowchartSeams& seams = {},
                                       builtInRows* built_ins = nullptr,
                                       const std::function<bool(std::string_view)>& declined = nullptr) {
    hooks::StandingPass pass;
    return scanFlowcharts(repos, state_.path(), now_, declined, &pass, built_ins, seams);
  }

  TempDir state_;
  TempDir repos_;
  TempDir home_dir_;
  // Must stay declared after home_dir_: members are built in declaration order and this one needs
  // that folder's path. Destruction runs the other way, so the variable is released before the
  // folder goes.
  kesh::testing::ScopedEnv home_;
  // The half second shows that check times are cut to whole seconds: 10:20:30.5 is expected as
  // 10:20:30Z.
  Time now_ = FlowAt("2026-03-05T10:20:30.5Z");
};

// The declaration and an extractable charter stay the same in every case and only the chart file
// changes. A broken chart file still gives an "authored" row with an empty chart and a stale
// reason; the scan does not fall back to the charter.
TEST_F(FlowchartRows, ACommittedChartWinsOverTheCharterAndABrokenOneIsStale) {
  const std::string repo = Repo("app");
  FlowPut(repo + "/.kesh/agent.toml",
      "[[agent]]\nname = \"builder\"\npurpose = \"builder: builds\"\n"
      "[agent.charter]\npath = \"agents/builder.md\"\n");
  FlowPut(repo + "/agents/builder.md", FlowCharter("builder"));
  const std::string chart_file = repo + "/.kesh/agents/builder/flowchart.json";
  const std::string good =
      "{\"agent\":\"builder\",\"title\":\"Builder\",\"nodes\":[{\"id\":\"s\",\"kind\":\"start\","
      "\"label\":\"Start\"}],\"edges\":[]}";
  struct Case {
    std::string name;
    std::function<void()> make;
    // The reason is compared as a prefix, because the text after a read failure comes from the
    // system and may differ.
    std::string chart, because;
    bool stale;
  } cases[] = {
      {"valid", [&] { FlowPut(chart_file, good); }, good, "", false},
      {"invalid json", [&] { FlowPut(chart_file, "{not json"); },
       "{\"agent\":\"builder\",\"title\":\"builder\",\"nodes\":[],\"edges\":[]}",
       "the committed flowchart.json does not parse", true},
      {"blank agent", [&] { FlowPut(chart_file, "{\"agent\":\" \",\"nodes\":[],\"edges\":[]}"); },
       "{\"agent\":\"builder\",\"title\":\"builder\",\"nodes\":[],\"edges\":[]}",
       "the committed flowchart.json does not parse", true},
      {"a folder", [&] {
         // A folder in the file's place makes the chart exist but fail to read, which is a
         // different case from a chart that is missing.
         std::filesystem::remove_all(chart_file);
         std::filesystem::create_directories(chart_file);
       },
       "{\"agent\":\"builder\",\"title\":\"builder\",\"nodes\":[],\"edges\":[]}",
       "the committed flowchart.json could not be read: read " + chart_file, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous case left, file or folder, so that each case starts without a
    // chart.
    std::filesystem::remove_all(chart_file);
    c.make();
    const std::vector<wire::FlowchartRow> rows = Scan({repo});
    ASSERT_EQ(rows.size(), 1u);
    const wire::FlowchartRow& r = rows[0];
    EXPECT_EQ(r.tier, "authored");
    EXPECT_EQ(r.chart.bytes, c.chart);
    EXPECT_EQ(r.source_path, ".kesh/agents/builder/flowchart.json");
    // The declared purpose is "builder: builds"; the agent's own name and the colon are dropped
    // from the front.
    EXPECT_EQ(r.purpose, "builds");
    EXPECT_EQ(r.stale, c.stale);
    if (c.stale) {
      EXPECT_EQ(r.stale_because.substr(0, c.because.size()), c.because);
    } else {
      EXPECT_EQ(r.stale_because, "");
    }
    EXPECT_FALSE(r.absent);
  }
}

TEST_F(FlowchartRows, ADeclaredAgentWithNeitherChartNorCharterSaysHowToAddOne) {
  const std::string repo = Repo("plain");
  // A single agent may be declared by top-level keys, without an [[agent]] table. Its purpose
  // starts with "Scout" while the name is "scout", so the name is dropped from the front whatever
  // its case.
  FlowPut(repo + "/.kesh/agent.toml", "name = \"scout\"\npurpose = \"Scout — looks around\"\n");
  const std::vector<wire::FlowchartRow> rows = Scan({repo});
  ASSERT_EQ(rows.size(), 1u);
  const wire::FlowchartRow& r = rows[0];
  EXPECT_EQ(r.tier, "none");
  EXPECT_EQ(r.purpose, "looks around");
  EXPECT_TRUE(r.chart.empty());
  ASSERT_TRUE(r.absent);
  EXPECT_EQ(r.absent->repo, repo);
  EXPECT_EQ(r.absent->authored_path, ".kesh/agents/scout/flowchart.json");
  EXPECT_EQ(r.absent->charter_path, "");
  EXPECT_EQ(r.absent->charter_why,
            "the declaration names no charter — add one with `kesh agent add scout --charter "
            "<path>`, or write the chart with `kesh flowchart author`");
  EXPECT_EQ(r.absent->checked_at, "2026-03-05T10:20:30Z");
}

// Three charters reach three outcomes: alpha is extracted, beta is extracted but fails to encode,
// and gamma has no steps to extract.
TEST_F(FlowchartRows, AnExtractedChartIsShownAndOneThatCannotBeWrittenDropsItsAgent) {
  const std::string repo = Repo("extract");
  FlowPut(repo + "/.kesh/agent.toml",
      "[[agent]]\nname = \"alpha\"\n[agent.charter]\npath = \"agents/alpha.md\"\n"
      "[[agent]]\nname = \"beta\"\n[agent.charter]\npath = \"agents/beta.md\"\n"
      "[[agent]]\nname = \"gamma\"\n[agent.charter]\npath = \"agents/gamma.md\"\n");
  FlowPut(repo + "/agents/alpha.md", FlowCharter("alpha"));
  FlowPut(repo + "/agents/beta.md", FlowCharter("beta"));
  FlowPut(repo + "/agents/gamma.md", "# gamma\n\nJust talks.\n");
  FlowchartSeams seams;
  // Replaces only the encoding step. It fails for beta and does the ordinary encoding for the
  // others, so one agent's failure can be seen to leave its neighbours alone.
  seams.encode = [](const flowchart::Chart& c) -> Result<std::string> {
    if (c.Agent == "beta") return std::unexpected(Error(Code::kInternal, "encoder broke"));
    return flowchart::MarshalIndent(c);
  };
  const std::vector<wire::FlowchartRow> rows = Scan({repo}, seams);
  // Beta has no row at all, not even one of tier "none". Gamma keeps its row, because a charter
  // with nothing to extract is an absence with a reason, not a failure.
  ASSERT_EQ(rows.size(), 2u);
  const wire::FlowchartRow* alpha = FlowRowOf(rows, "alpha");
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->tier, "extracted");
  EXPECT_EQ(alpha->source_path, "agents/alpha.md");
  EXPECT_EQ(alpha->purpose, "builds the thing");  // from the charter's description
  Result<flowchart::Chart> chart = flowchart::Parse(alpha->chart.bytes);
  ASSERT_TRUE(chart);
  EXPECT_EQ(chart->Agent, "alpha");
  EXPECT_FALSE(chart->Nodes.empty());
  EXPECT_EQ(FlowRowOf(rows, "beta"), nullptr);
  const wire::FlowchartRow* gamma = FlowRowOf(rows, "gamma");
  ASSERT_NE(gamma, nullptr);
  EXPECT_EQ(gamma->tier, "none");
  ASSERT_TRUE(gamma->absent);
  EXPECT_EQ(gamma->absent->charter_path, "agents/gamma.md");
  EXPECT_NE(gamma->absent->charter_why.find("nothing to extract"), std::string::npos);
}

class BuiltInFlowchartRows : public FlowchartRows {
 protected:
  // The plugin folder starts with a charter and no chart file, so by default the built-in's chart
  // is extracted; a test that wants a shipped chart writes one. The scope must be known before
  // Hold is called, since the agent ids are made from it.
  void SetUp() override {
    repo_ = Repo("home-of-mirel");
    plugin_ = repos_.Sub("rulebook/kesh-protocol");
    FlowPut(plugin_ + "/agents/mirel.md", FlowCharter("mirel"));
    scope_ = Scope(repo_);
    ASSERT_FALSE(scope_.empty());
  }
  // Puts a declared agent into the registry snapshot. The file it is declared in matters as much
  // as its name: a charter in a plugin folder makes it a present built-in, while a repository's
  // agent.toml does not. Holding the same name twice replaces the first entry, as the id is the
  // same.
  void Hold(const std::string& name, const std::string& declared_in) {
    registry::Agent a;
    a.ID = registry::AgentID(scope_, name);
    a.Name = name;
    a.Declared = true;
    a.DeclaredIn = declared_in;
    st_->Agents[a.ID] = std::make_shared<const registry::Agent>(a);
  }
  // Each context starts with an empty chart cache, so shipped files changed between scans are read
  // again only through a new context.
  builtInRows Context(const std::string& plugin) {
    return builtInRows{.st = st_, .pluginDir = plugin, .known = GroupByRepository({repo_}).byID};
  }

  std::string repo_, plugin_, scope_;
  std::shared_ptr<registry::State> st_ = std::make_shared<registry::State>();
};

// The repository declares its own "mirel", so the built-in of that name is held as "kesh-mirel".
// Both rows must appear, and only the second may name a built-in.
TEST_F(BuiltInFlowchartRows, ABuiltInWhoseNameIsTakenShowsUnderItsLocalName) {
  FlowPut(repo_ + "/.kesh/agent.toml", "name = \"mirel\"\npurpose = \"our own mirel\"\n");
  FlowPut(plugin_ + "/agents/mirel/flowchart.json",
      "{\"agent\":\"mirel\",\"title\":\"mirel\",\"nodes\":[],\"edges\":[]}");
  Hold("mirel", repo_ + "/.kesh/agent.toml");
  // The local name and the charter's file name differ here. The row is listed under the local
  // name, and built_in still gives "mirel".
  Hold("kesh-mirel", plugin_ + "/agents/mirel.md");
  builtInRows ctx = Context(plugin_);
  const std::vector<wire::FlowchartRow> rows = Scan({repo_}, {}, &ctx);
  ASSERT_EQ(rows.size(), 2u);
  const wire::FlowchartRow* own = FlowRowOf(rows, "mirel");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->built_in, "");
  const wire::FlowchartRow* b = FlowRowOf(rows, "kesh-mirel");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->built_in, "mirel");
  EXPECT_EQ(b->tier, "authored");
  EXPECT_EQ(b->source_path, plugin_ + "/agents/mirel/flowchart.json");
  EXPECT_EQ(b->id, registry::AgentID(scope_, "kesh-mirel"));
  Result<flowchart::Chart> chart = flowchart::Parse(b->chart.bytes);
  ASSERT_TRUE(chart);
  EXPECT_EQ(chart->Agent, "kesh-mirel");
  // The shipped title equals the built-in's name, so it is re-labelled along with the agent.
  EXPECT_EQ(chart->Title, "kesh-mirel");
  // The cache is keyed by the built-in's name, not the local one, and only the built-in that is
  // held has been read.
  EXPECT_EQ(ctx.charts.size(), 1u);
}

TEST_F(BuiltInFlowchartRows, WithoutAPluginFolderTheBuiltInHasNoChartAndSaysWhy) {
  // The agent is declared in a plugin folder unrelated to the context's, which is empty. It still
  // counts as present, so the row stays and says why it has no chart.
  Hold("mirel", "/elsewhere/kesh-protocol/agents/mirel.md");
  builtInRows ctx = Context("");
  const std::vector<wire::FlowchartRow> rows = Scan({repo_}, {}, &ctx);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].agent, "mirel");
  EXPECT_EQ(rows[0].built_in, "mirel");
  EXPECT_EQ(rows[0].tier, "none");
  ASSERT_TRUE(rows[0].absent);
  EXPECT_EQ(rows[0].absent->charter_why, "the rulebook plugin folder was not found");
}

// The repository has no agent.toml on disk, so every row of these scans comes from the built-ins.
TEST_F(BuiltInFlowchartRows, APluginCharterIsExtractedAndOnlyHeldBuiltInsShow) {
  Hold("mirel", plugin_ + "/agents/mirel.md");
  // Held by name but declared in a repository file: no built-in row.
  Hold("wrenfold", repo_ + "/.kesh/agent.toml");
  builtInRows ctx = Context(plugin_);
  std::vector<wire::FlowchartRow> rows = Scan({repo_}, {}, &ctx);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].agent, "mirel");
  EXPECT_EQ(rows[0].tier, "extracted");
  EXPECT_EQ(rows[0].source_path, plugin_ + "/agents/mirel.md");

  // A snapshot and a known repository are both needed: leaving out either gives no rows, although
  // the plugin folder and its charter are there.
  builtInRows no_snapshot{.pluginDir = plugin_, .known = ctx.known};
  EXPECT_TRUE(Scan({repo_}, {}, &no_snapshot).empty());
  builtInRows unknown{.st = st_, .pluginDir = plugin_};
  EXPECT_TRUE(Scan({repo_}, {}, &unknown).empty());
}

// The here skill is reported in both cases. What changes is whether the repository's committed
// chart is used: it must name the skill's path among its sources, otherwise the row falls back to
// the chart extracted from the plugin's charter.
TEST_F(BuiltInFlowchartRows, AHereSkillsCommittedChartCountsOnlyWhenItNamesTheSkill) {
  Hold("mirel", plugin_ + "/agents/mirel.md");
  FlowPut(repo_ + "/.claude/skills/mirel-here/SKILL.md", "# mirel here\n");
  const std::string chart = repo_ + "/.kesh/agents/mirel/flowchart.json";
  struct Case {
    std::string source, tier;
    bool here_chart;
  } cases[] = {
      {".claude/skills/mirel-here/SKILL.md", "authored", true},
      {"docs/other.md", "extracted", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // The digest plays no part in whether the chart counts: the first case is accepted with "00"
    // because its path matches.
    FlowPut(chart, "{\"agent\":\"mirel\",\"title\":\"mirel\",\"sources\":[{\"path\":\"" + c.source +
                       "\",\"sha256\":\"00\"}],\"nodes\":[],\"edges\":[]}");
    builtInRows ctx = Context(plugin_);
    const std::vector<wire::FlowchartRow> rows = Scan({repo_}, {}, &ctx);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].here_skill, ".claude/skills/mirel-here/SKILL.md");
    EXPECT_EQ(rows[0].here_chart, c.here_chart);
    EXPECT_EQ(rows[0].tier, c.tier);
  }
}

TEST(CharterIdentity, FrontMatterThenTheFirstBodyParagraphThenTheFileName) {
  TempDir d;
  // In a.md the description is given twice and the last one wins. In b.md, with CRLF line ends,
  // the body supplies it: the heading and the fence line are skipped, and lines are joined by a
  // space until the blank one. In c.md there is no front matter, so the name comes from the file,
  // indentation is trimmed and the next heading ends the paragraph. In d.md a blank description
  // with no body stays empty.
  struct Case {
    std::string file, text, name, description;
  } cases[] = {
      {"a.md", "---\nname: alpha\ndescription: first\ndescription: Alpha — reads\n---\n# A\nBody.\n",
       "alpha", "Alpha — reads"},
      {"b.md", "---\r\nname: beta\r\n---\r\n\r\n# Beta\r\n```\r\nBeta writes\r\nand checks.\r\n\r\nLater.\r\n",
       "beta", "Beta writes and checks."},
      {"c.md", "\n\n# Gamma\nGamma keeps\n  the notes\n# Next\nno\n", "c", "Gamma keeps the notes"},
      {"d.md", "---\nname: delta\ndescription:   \n---\n", "delta", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FlowPut(d.Sub(c.file), c.text);
    const charterID id = charterIdentity(d.Sub(c.file));
    EXPECT_EQ(id.name, c.name);
    EXPECT_EQ(id.description, c.description);
  }
  // A folder cannot be read as a charter, so the name falls back to the file name without its
  // extension and the description is empty.
  std::filesystem::create_directories(d.Sub("folder.md"));
  EXPECT_EQ(charterIdentity(d.Sub("folder.md")).name, "folder");
  EXPECT_EQ(charterIdentity(d.Sub("folder.md")).description, "");
}

TEST_F(FlowchartRows, UncoveredChartersAreDiscoveredWithTheirRenameCandidate) {
  const std::string repo = Repo("crew");
  // Of the three charters under .claude/agents only delta is left to discover. Alpha is covered by
  // its declaration although that names another path, and gamma is ignored although the list
  // spells it "Gamma".
  FlowPut(repo + "/.kesh/agent.toml",
      "ignore = [\"Gamma\"]\n"
      "[[agent]]\nname = \"alpha\"\n[agent.charter]\npath = \"agents/alpha.md\"\n"
      "[[agent]]\nname = \"beta\"\n[agent.charter]\npath = \"agents/beta.md\"\n");
  FlowPut(repo + "/agents/alpha.md", "# alpha\n");
  FlowPut(repo + "/.claude/agents/alpha.md", "---\nname: alpha\n---\n");
  FlowPut(repo + "/.claude/agents/gamma.md", "---\nname: gamma\n---\n");
  FlowPut(repo + "/.claude/agents/delta.md", "---\nname: delta\ndescription: delta — does things\n---\n");
  std::vector<wire::FlowchartRow> rows = Scan({repo});
  // Alpha and beta are declared and delta is discovered. Beta's charter is never written, which
  // makes beta the one declared agent with a missing charter.
  ASSERT_EQ(rows.size(), 3u);
  const wire::FlowchartRow* delta = FlowRowOf(rows, "delta");
  ASSERT_NE(delta, nullptr);
  EXPECT_EQ(delta->tier, "none");
  EXPECT_EQ(delta->state, "discovered");
  EXPECT_EQ(delta->charter_path, ".claude/agents/delta.md");
  EXPECT_EQ(delta->purpose, "does things");
  // Beta alone lacks its charter, so an undeclared charter may be beta's under a new name.
  EXPECT_EQ(delta->rename_candidate, "beta");
  EXPECT_EQ(delta->mark_source, "placeholder");
  EXPECT_FALSE(delta->mark.empty());
  EXPECT_EQ(delta->id, registry::AgentID(Scope(repo), "delta"));
  const wire::FlowchartRow* beta = FlowRowOf(rows, "beta");
  ASSERT_NE(beta, nullptr);
  EXPECT_TRUE(beta->charter_missing);
  EXPECT_EQ(beta->charter_path, "agents/beta.md");

  // Now alpha and beta both lack their charters. With two possible answers no rename candidate is
  // given.
  std::filesystem::remove(repo + "/agents/alpha.md");
  rows = Scan({repo});
  // The scan above replaced the vector, so the earlier pointer is no longer valid.
  delta = FlowRowOf(rows, "delta");
  ASSERT_NE(delta, nullptr);
  EXPECT_EQ(delta->rename_candidate, "");
}

TEST_F(FlowchartRows, ANewCharterWithin48HoursOfADeclaredOneIsItsSplitCandidate) {
  const std::string repo = Repo("split");
  FlowPut(repo + "/.kesh/agent.toml",
      "[[agent]]\nname = \"one\"\n[agent.charter]\npath = \"agents/one.md\"\n"
      "[[agent]]\nname = \"two\"\n[agent.charter]\npath = \"agents/two.md\"\n");
  FlowPut(repo + "/agents/one.md", "# one\n");
  FlowPut(repo + "/agents/two.md", "# two\n");
  const std::string fresh = repo + "/.claude/agents/fresh.md";
  FlowPut(fresh, "# fresh\n\nFresh splits off.\n");
  const Time base = FlowAt("2026-01-10T00:00:00Z");
  FlowSetModTime(repo + "/agents/one.md", base);
  // Far enough back to stay outside the 48 hours in every case below: the nearest, fresh at 47
  // hours before base, is still 153 hours away.
  FlowSetModTime(repo + "/agents/two.md", base - 200 * kHour);
  // The offset runs from the time of one's charter to the time of the fresh one. The window
  // reaches both ways, so -47 hours matches as 47 does, and 49 is past the limit.
  struct Case {
    Duration after;
    std::string want;
  } cases[] = {{47 * kHour, "one"}, {49 * kHour, ""}, {-47 * kHour, "one"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.count());
    // Only the modification time changes between cases. Writing the file again would set it to the
    // present, so the time has to be set after the last write.
    FlowSetModTime(fresh, base + c.after);
    const std::vector<wire::FlowchartRow> rows = Scan({repo});
    const wire::FlowchartRow* r = FlowRowOf(rows, "fresh");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->split_candidate, c.want);
    EXPECT_EQ(r->purpose, "Fresh splits off.");
  }
  // A tie goes to the earlier name.
  FlowSetModTime(repo + "/agents/two.md", base);
  // Both declared charters are now exactly one hour from the fresh one.
  FlowSetModTime(fresh, base + kHour);
  EXPECT_EQ(splitCandidate(repo, fresh), "one");
  // A discovered charter that does not exist has no modification time to compare, so there is no
  // candidate.
  EXPECT_EQ(splitCandidate(repo, repo + "/.claude/agents/gone.md"), "");
}

TEST_F(FlowchartRows, OneRowPerAgentOfARepositoryAndNoneFromADeclinedFolder) {
  const std::string first = Repo("a-clone", "shared");
  const std::string second = Repo("b-clone", "shared");
  const std::string other = Repo("other");
  for (const std::string& r : {first, second, other}) {
    // The purpose names the folder, so a row shows which clone its declaration was read from.
    FlowPut(r + "/.kesh/agent.toml",
        "[[agent]]\nname = \"Builder\"\npurpose = \"from " + path::Base(r) +
            "\"\n[[agent]]\nname = \"painter\"\n");
  }
  FlowPut(first + "/.kesh/agents/painter/icon.svg", kFlowGlyph);
  // The clones are passed in reverse order, yet a-clone must win: the folders are sorted before
  // they are read, so the result does not depend on the caller's order.
  const std::vector<wire::FlowchartRow> rows =
      Scan({second, first, other}, {}, nullptr,
           [&](std::string_view f) { return f == other; });
  // Three folders declare two agents each. The second clone's two repeat agents of the same
  // repository, and the other folder is declined, which leaves two of six.
  ASSERT_EQ(rows.size(), 2u);
  for (const wire::FlowchartRow& r : rows) {
    SCOPED_TRACE(r.agent);
    EXPECT_EQ(r.repo, first);
    EXPECT_EQ(r.id, registry::AgentID(Scope(first), r.agent));
    ASSERT_TRUE(r.definition_repository);
    // The id comes from the remote without its scheme and .git ending, so it is the same for both
    // clones.
    EXPECT_EQ(r.definition_repository->id, "remote:github.com/acme/shared");
    ASSERT_TRUE(r.definition_ref);
    EXPECT_EQ(r.definition_ref->path, first);
  }
  const wire::FlowchartRow* builder = FlowRowOf(rows, "Builder");
  ASSERT_NE(builder, nullptr);
  EXPECT_EQ(builder->purpose, "from a-clone");
  EXPECT_EQ(builder->mark_source, "placeholder");
  const wire::FlowchartRow* painter = FlowRowOf(rows, "painter");
  ASSERT_NE(painter, nullptr);
  EXPECT_EQ(painter->mark_source, "icon");
  EXPECT_EQ(painter->mark, "M1 1 L15 15");
  EXPECT_EQ(painter->icon_svg, kFlowGlyph);
  EXPECT_EQ(painter->mark_note, "");

  // The icon memory was saved: the painter's icon is now remembered, and
  // a scan that finds it gone says so.
  std::filesystem::remove(first + "/.kesh/agents/painter/icon.svg");
  const std::vector<wire::FlowchartRow> again = Scan({first});
  painter = FlowRowOf(again, "painter");
  ASSERT_NE(painter, nullptr);
  EXPECT_EQ(painter->mark_source, "placeholder");
  EXPECT_NE(painter->mark_note.find("gone from this checkout"), std::string::npos);
}

TEST_F(FlowchartRows, ALinkedWorktreeReadsTheMainCheckoutsDeclarations) {
  const std::string main = Repo("main-co");
  FlowPut(main + "/.kesh/agent.toml", "name = \"keeper\"\n");
  // Committed first, so the linked worktree is checked out with its own copy of agent.toml.
  kesh::testing::Git(main, {"add", "-A"});
  kesh::testing::Git(main, {"commit", "-q", "-m", "agents"});
  const std::string wt = repos_.Sub("main-co-wt");
  kesh::testing::Git(main, {"worktree", "add", "-q", "-b", "side", wt});
  // The worktree's copy now disagrees with the main checkout's, so the agent's name tells which
  // one was read.
  FlowPut(wt + "/.kesh/agent.toml", "name = \"stray\"\n");
  const std::vector<wire::FlowchartRow> rows = Scan({wt});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].agent, "keeper");
  // Compared as paths, not as text, since one folder can be spelled in more than one way.
  EXPECT_TRUE(hooks::SamePath(rows[0].repo, main));
}

TEST(FlowchartRowsKey, TheClockAloneMovesNoKey) {
  wire::FlowchartRow none{.agent = "a", .tier = "none"};
  none.absent = wire::FlowchartAbsence{.checked_at = "2026-01-01T00:00:00Z"};
  wire::FlowchartRow extracted{.agent = "b", .tier = "extracted"};
  extracted.chart = json::Raw{
      "{\"agent\":\"b\",\"title\":\"b\",\"generated_at\":\"2026-01-01T00:00:00Z\",\"nodes\":[],"
      "\"edges\":[]}"};
  const uint64_t key = FlowchartRowsKey({none, extracted});
  none.absent->checked_at = "2026-01-02T00:00:00Z";
  // The first "01T" is the day in generated_at, so only the generation time moves, from January 1
  // to January 2.
  extracted.chart.bytes.replace(extracted.chart.bytes.find("01T"), 3, "02T");
  EXPECT_EQ(FlowchartRowsKey({none, extracted}), key);
  // The search text matches only the title's "b", since the agent's is followed by the title key.
  // A changed title is real content and must move the key.
  extracted.chart.bytes.replace(extracted.chart.bytes.find("\"b\",\"gen"), 3, "\"c\"");
  EXPECT_NE(FlowchartRowsKey({none, extracted}), key);
  // An empty list has a key of its own, so losing all rows counts as a change.
  EXPECT_NE(FlowchartRowsKey({}), key);
}

class ScanReposRows : public FlowchartRows {
 protected:
  // The engine uses the same state folder as the fixture, which is where the tests save the
  // selection it scans from.
  void SetUp() override {
    e_ = engine::Engine::New(kesh::testing::StateConfig(state_.path()));
    ASSERT_TRUE(e_);
  }
  uint64_t Gen() {
    return e_->WithLock([&] { return StateOf(*e_).scanGen; });
  }
  // The lock is held only while the pointer is fetched. The shared pointer keeps those rows alive,
  // so they can be read afterwards without it.
  std::shared_ptr<const std::vector<wire::FlowchartRow>> Rows() {
    return e_->WithLock([&] { return FlowchartRowsLocked(*e_); });
  }
  std::unique_ptr<engine::Engine> e_;
};

TEST_F(ScanReposRows, TheGenerationMovesOnlyWhenTheRowsDo) {
  EXPECT_TRUE(Rows()->empty());
  const std::string repo = Repo("scanned");
  FlowPut(repo + "/.kesh/agent.toml",
      "[[agent]]\nname = \"alpha\"\n[agent.charter]\npath = \"agents/alpha.md\"\n");
  FlowPut(repo + "/agents/alpha.md", FlowCharter("alpha"));
  // ScanRepos is given no folders, so the confirmed selection has to be on disk before the scan.
  onboard::Selection sel;
  sel.Confirm({repo}, "test", SystemClock().Now());
  ASSERT_TRUE(onboard::SaveSelection(state_.path(), sel));

  ScanRepos(*e_, now_);
  const uint64_t first = Gen();
  ASSERT_EQ(Rows()->size(), 1u);
  EXPECT_EQ(Rows()->at(0).tier, "extracted");
  // A minute later nothing on disk has changed. A newer generation time in the extracted chart
  // must not move the generation by itself.
  ScanRepos(*e_, now_ + kMinute);
  EXPECT_EQ(Gen(), first);

  FlowPut(repo + "/.kesh/agent.toml",
      "[[agent]]\nname = \"alpha\"\n[agent.charter]\npath = \"agents/alpha.md\"\n"
      "[[agent]]\nname = \"beta\"\n");
  ScanRepos(*e_, now_ + 2 * kMinute);
  // One scan with changed rows moves the generation by exactly one, however much of the list is
  // new.
  EXPECT_EQ(Gen(), first + 1);
  std::shared_ptr<const std::vector<wire::FlowchartRow>> rows = Rows();
  ASSERT_EQ(rows->size(), 2u);
  const wire::FlowchartRow* beta = FlowRowOf(*rows, "beta");
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(beta->tier, "none");
  EXPECT_EQ(beta->id, registry::AgentID(Scope(repo), "beta"));
  // Beta's absence is checked at a later time here, which the key does not count either.
  ScanRepos(*e_, now_ + 3 * kMinute);
  EXPECT_EQ(Gen(), first + 1);
}

TEST_F(ScanReposRows, TheScanAddsHeldBuiltInsAndLeavesDeclinedFoldersOut) {
  const std::string repo = Repo("kept");
  const std::string declined = Repo("declined");
  FlowPut(repo + "/.kesh/agent.toml", "name = \"keeper\"\n");
  FlowPut(declined + "/.kesh/agent.toml", "name = \"refused\"\n");
  const std::string plugin = repos_.Sub("rulebook/kesh-protocol");
  FlowPut(plugin + "/agents/mirel.md", FlowCharter("mirel"));
  // Has to be set before the scan, as the built-in's charter is looked up in this folder.
  e_->Rulebook().SetBuiltInPluginDir(plugin);
  const std::string scope = Scope(repo);
  Status held = e_->Reg()->Model().Update([&](registry::State& s) {
    registry::Agent a;
    a.ID = registry::AgentID(scope, "mirel");
    a.Name = "mirel";
    a.Declared = true;
    a.DeclaredIn = plugin + "/agents/mirel.md";
    s.Touch(a.ID);
    s.PutAgent(a);
    // A session in the declined folder brings it among the scanned ones.
    registry::Session w;
    w.ID = "ses_declined";
    w.Runtime = "claude_code";
    w.Cwd = declined;
    s.Touch(w.ID);
    s.PutSession(w);
  });
  ASSERT_TRUE(held) << held.error().text();
  onboard::Selection sel;
  // Both folders are confirmed and then one is declined, so the later refusal has to win over the
  // confirmation.
  sel.Confirm({repo, declined}, "test", SystemClock().Now());
  sel.Decline({declined}, SystemClock().Now());
  ASSERT_TRUE(onboard::SaveSelection(state_.path(), sel));

  ScanRepos(*e_, now_);
  std::shared_ptr<const std::vector<wire::FlowchartRow>> rows = Rows();
  // These are keeper and the built-in mirel. The declined folder adds nothing, although it holds a
  // declaration and a session works in it.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(FlowRowOf(*rows, "refused"), nullptr);
  ASSERT_NE(FlowRowOf(*rows, "keeper"), nullptr);
  const wire::FlowchartRow* mirel = FlowRowOf(*rows, "mirel");
  ASSERT_NE(mirel, nullptr);
  EXPECT_EQ(mirel->built_in, "mirel");
  EXPECT_EQ(mirel->tier, "extracted");
  EXPECT_EQ(mirel->repo, repo);
  EXPECT_EQ(mirel->id, registry::AgentID(scope, "mirel"));
}

}  // namespace
}  // namespace kesh::places
