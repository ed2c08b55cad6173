#include "statefixture/generate.h"
#include "statefixture/testdata/small_shape.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json_read.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "statefixture/read.h"
#include "testing/process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "txindex/state.h"
#include "txindex/store.h"

namespace kesh::statefixture {
namespace {

namespace fs = std::filesystem;

const Time kNow = FromCivil(2026, 10, 2, 12, 0, 0) + std::chrono::milliseconds(750);

Shape Small() { return testdata::Small(); }

// The smallest shape that still runs every step.
Shape Tiny() {
  Shape s = Small();
  s.Name = "tiny";
  s.Repositories = 1;
  s.Agents = 2;
  s.AgentsPerRepository = {};
  s.Sessions = 6;
  s.LiveSessions = 1;
  s.WaitingSessions = 0;
  s.MCPHelpers = 0;
  s.Files = 8;
  s.UsageRecords = 12;
  s.Outputs = 4;
  s.OutputsRecentUnreviewed = 1;
  s.Tasks = 2;
  s.TaskStates = {{"ready", 1}, {"completed", 1}};
  s.ScratchpadItemsPerRepository = 1;
  s.OwnerStatements = 2;
  return s;
}

std::string Git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + std::string(std::getenv("HOME"))};
  testing::ProgramResult r = testing::RunProgram(argv, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return std::string(TrimSpace(r.out));
}

// Every regular file under root, by path relative to it.
std::map<std::string, std::string> FilesUnder(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    out[fs::relative(e.path(), root).string()] = testing::ReadFile(e.path().string());
  }
  return out;
}

class Generated : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.path());
    // A caller whose git starts repositories on master.
    testing::WriteFile(home_.Sub(".gitconfig"), "[init]\n\tdefaultBranch = master\n");
    env_.Set("KESH_STATE_DIR", home_.Sub("nostate"));
  }
  testing::TempDir home_;
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(Generated, SmallShapeCountsAndRepositories) {
  const std::string root = dir_.Sub("fx");
  kesh::Result<Result> res = Generate(root, kNow, Small());
  ASSERT_TRUE(res) << res.error().text();
  const Counts& c = res->Counts;
  EXPECT_EQ(res->Shape, "small");
  EXPECT_EQ(res->Now, FromCivil(2026, 10, 2, 12, 0, 0));
  EXPECT_EQ(c.Repositories, 3);
  EXPECT_EQ(c.Agents, 7);
  EXPECT_EQ(c.Sessions, 60);
  EXPECT_EQ(c.LiveSessions, 4);
  EXPECT_EQ(c.WaitingSessions, 1);
  EXPECT_EQ(c.Files, 90);
  EXPECT_EQ(c.UsageRecords, 500);
  EXPECT_EQ(c.Outputs, 40);
  EXPECT_EQ(c.ReviewedOutputs, 20);
  EXPECT_GE(c.MCPOutputs, 4);
  EXPECT_EQ(c.ScratchpadItems, 15);
  EXPECT_EQ(c.OwnerStatements, 20);
  EXPECT_EQ(c.Tasks, 21);
  int64_t states = 0;
  for (const auto& [k, v] : c.TaskStates) states += v;
  EXPECT_EQ(states, 21);
  EXPECT_EQ(c.TaskStates.at("completed"), 3);
  EXPECT_EQ(c.TaskStates.at("failed"), 3);
  EXPECT_EQ(c.TaskStates.at("waiting_for_human"), 3);
  EXPECT_EQ(c.TaskStates.at("active"), 3);
  EXPECT_EQ(c.OpenQuestions, 3);
  EXPECT_GE(c.Attempts, 21 - 3 - 3);  // ready and blocked tasks have none

  // The marker holds what was returned, now in whole seconds with a Z.
  std::optional<Result> marker = ReadMarker(root);
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, *res);
  const std::string text = testing::ReadFile(path::Join(root, "kesh-fixture.json"));
  EXPECT_NE(text.find("\n  \"now\": \"2026-10-02T12:00:00Z\",\n"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');

  const Layout l = Of(root);
  struct stat st;
  ASSERT_EQ(::stat(path::Join(l.StateDir, "machine-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string mid = testing::ReadFile(path::Join(l.StateDir, "machine-id"));
  EXPECT_EQ(mid.size(), 10u);
  EXPECT_TRUE(HasPrefix(mid, "mac_"));

  const char* names[] = {"fixture-alder", "fixture-birch", "fixture-cedar"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string dir = path::Join(l.Repos, name);
    EXPECT_EQ(Git(dir, {"symbolic-ref", "--short", "HEAD"}), "main");
    EXPECT_EQ(Git(dir, {"remote"}), "origin");
    EXPECT_EQ(Git(dir, {"remote", "get-url", "origin"}),
              std::string("https://github.com/kesh-fixture/") + name + ".git");
    const std::string toml = testing::ReadFile(path::Join(dir, ".kesh/agent.toml"));
    EXPECT_TRUE(HasPrefix(toml, "# Synthetic agents written by statefixture. No real agent is named here.\n"));
    std::istringstream lines(toml);
    std::string line;
    int charters = 0, tables = 0;
    while (std::getline(lines, line)) {
      if (line == "[[agent]]") ++tables;
      if (HasPrefix(line, "path = \".claude/agents/")) {
        ++charters;
        const std::string rel = line.substr(8, line.size() - 9);
        EXPECT_TRUE(fs::is_regular_file(path::Join(dir, rel))) << rel;
      }
    }
    EXPECT_EQ(tables, std::string(name) == "fixture-alder" ? 3 : 2);
    EXPECT_EQ(charters, tables);
    EXPECT_EQ(toml.find("kind = \"conversational\"") != std::string::npos, true);
  }

  // Every indexed file is current, so a daemon reads none of them again.
  std::unique_ptr<txindex::Store> index = txindex::Store::Load(path::Join(l.StateDir, "index.gob"));
  EXPECT_EQ(index->Len(), 90u);
  index->Each([](const std::string& p, const txindex::StatePtr& s) {
    EXPECT_EQ(s->MetaVersion, 13) << p;
    EXPECT_EQ(s->OwnerWordsLiveAt, 13) << p;
    EXPECT_TRUE(s->MetaTried) << p;
  });
}

// Lines and token sums of the transcripts as written.
TEST_F(Generated, TranscriptsAsTheRuntimesWriteThem) {
  const std::string root = dir_.Sub("fx");
  Shape s = Small();
  kesh::Result<Result> res = Generate(root, kNow, s);
  ASSERT_TRUE(res) << res.error().text();
  const Layout l = Of(root);
  int64_t files = 0, usage = 0, codex = 0, sidechains = 0;
  for (const auto& e : fs::recursive_directory_iterator(l.CodexSessions)) {
    if (!e.is_regular_file()) continue;
    ++files, ++codex;
    const std::string rel = fs::relative(e.path(), l.CodexSessions).string();
    // yyyy/mm/dd/rollout-yyyy-mm-ddThh-mm-ss-<uuid>.jsonl
    ASSERT_EQ(rel.size(), 11 + 8 + 19 + 1 + 36 + 6) << rel;
    EXPECT_EQ(rel.substr(0, 4), rel.substr(19, 4));
    EXPECT_EQ(rel.substr(5, 2), rel.substr(24, 2));
    EXPECT_EQ(rel.substr(8, 2), rel.substr(27, 2));
    std::ifstream in(e.path());
    std::string line;
    int n = 0;
    int64_t sum = 0, last_total = 0;
    while (std::getline(in, line)) {
      ++n;
      kesh::Result<json::Document> doc = json::Document::Parse(line);
      ASSERT_TRUE(doc) << line;
      EXPECT_EQ(doc->root().Dump(), line);  // compact, keys sorted
      if (n > 3) {
        json::Value info = doc->root().Get("payload").Get("info");
        sum += *info.Get("last_token_usage").Get("total_tokens").Int();
        last_total = *info.Get("total_token_usage").Get("total_tokens").Int();
        EXPECT_LE(*info.Get("last_token_usage").Get("cached_input_tokens").Int(),
                  *info.Get("last_token_usage").Get("input_tokens").Int());
      }
    }
    EXPECT_EQ(last_total, sum);
    usage += n - 3;
  }
  for (const auto& e : fs::recursive_directory_iterator(l.ClaudeProjects)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string rel = fs::relative(e.path(), l.ClaudeProjects).string();
    // The project folder is the working folder with every character but
    // letters and digits made "-" (the temporary root holds "." or "_").
    const std::string project = rel.substr(0, rel.find('/'));
    for (char ch : project) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-') << project;
    const bool side = rel.find("/subagents/agent-") != std::string::npos;
    sidechains += side;
    std::ifstream in(e.path());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      kesh::Result<json::Document> doc = json::Document::Parse(line);
      ASSERT_TRUE(doc) << line;
      EXPECT_EQ(doc->root().Dump(), line);
      EXPECT_EQ(*doc->root().Get("isSidechain").Bool(), side);
      EXPECT_EQ(doc->root().Get("agentId").valid(), side);
    }
    usage += n - 1;
  }
  EXPECT_EQ(files, 90);
  EXPECT_EQ(sidechains, 30);
  EXPECT_GT(codex, 0);
  EXPECT_EQ(usage, 500);
}

// 7 usage records over 3 files: 3, 2 and 2 lines, the files taken in the
// order of their sessions' starts; a Codex rollout lies under its start's
// date, named after the start and the native id.
TEST_F(Generated, UsageRecordsSpreadOverTheFilesInStartOrder) {
  for (const double codex : {0.0, 1.0}) {
    SCOPED_TRACE(codex);
    Shape s = Tiny();
    s.Sessions = 3;
    s.Files = 3;
    s.UsageRecords = 7;
    s.CodexShare = codex;
    const std::string root = dir_.Sub(codex > 0 ? "codex" : "claude");
    kesh::Result<Result> res = Generate(root, kNow, s);
    ASSERT_TRUE(res) << res.error().text();
    const Layout l = Of(root);
    const int header = codex > 0 ? 3 : 1;
    std::vector<std::pair<std::string, int>> byStart;  // (start, usage lines)
    for (const auto& e : fs::recursive_directory_iterator(codex > 0 ? l.CodexSessions : l.ClaudeProjects)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      std::string first, line;
      ASSERT_TRUE(std::getline(in, first));
      int n = 1;
      while (std::getline(in, line)) ++n;
      kesh::Result<json::Document> doc = json::Document::Parse(first);
      ASSERT_TRUE(doc) << first;
      const std::string start(doc->root().Get("timestamp").String().value_or(""));
      byStart.emplace_back(start, n - header);
      if (codex == 0) continue;
      // 2026-10-02T09:05:07Z gives 2026/10/02/rollout-2026-10-02T09-05-07-<id>.jsonl.
      ASSERT_EQ(start.size(), 20u) << start;
      std::string stamp = start.substr(0, 19);
      stamp[13] = stamp[16] = '-';
      const std::string id(doc->root().Get("payload").Get("id").String().value_or(""));
      EXPECT_EQ(fs::relative(e.path(), l.CodexSessions).string(),
                start.substr(0, 4) + "/" + start.substr(5, 2) + "/" + start.substr(8, 2) + "/rollout-" + stamp + "-" +
                    id + ".jsonl");
    }
    std::sort(byStart.begin(), byStart.end());
    ASSERT_EQ(byStart.size(), 3u);
    EXPECT_EQ(byStart[0].second, 3);
    EXPECT_EQ(byStart[1].second, 2);
    EXPECT_EQ(byStart[2].second, 2);
    EXPECT_EQ(res->Counts.UsageRecords, 7);
  }
}

TEST_F(Generated, SameSeedSameFilesWhateverTheWorkers) {
  Shape s = Small();
  const std::string a = dir_.Sub("a"), b = dir_.Sub("bb");
  GenerateOptions one, sixteen;
  one.workers = 1;
  sixteen.workers = 16;
  ASSERT_TRUE(Generate(a, kNow, s, one));
  ASSERT_TRUE(Generate(b, kNow, s, sixteen));
  std::map<std::string, std::string> fa = FilesUnder(a), fb = FilesUnder(b);
  std::vector<std::string> ka, kb;
  for (const auto& [k, v] : fa) ka.push_back(k);
  for (const auto& [k, v] : fb) kb.push_back(k);
  // Folder names carry the root (the Claude project folders), so compare
  // the names with the roots made alike.
  auto alike = [&](std::string text, const std::string& root, std::string_view slug) {
    text = ReplaceAll(text, root, "ROOT");
    return ReplaceAll(text, slug, "SLUG");
  };
  auto slug = [](std::string p) {
    for (char& ch : p)
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
    return p;
  };
  std::map<std::string, std::string> na, nb;
  for (const auto& [k, v] : fa) na[alike(k, a, slug(a))] = alike(v, a, slug(a));
  for (const auto& [k, v] : fb) nb[alike(k, b, slug(b))] = alike(v, b, slug(b));
  ASSERT_EQ(na.size(), nb.size());
  int compared = 0;
  for (const auto& [k, v] : na) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(nb.count(k));
    // Stores hold the roots in pages whose layout follows their length;
    // the workspace key is random; the marker carries the time taken; the
    // index records each file's inode.
    if (k == "state/index.gob" || HasSuffix(k, ".db") || HasSuffix(k, ".db-wal") || HasSuffix(k, ".db-shm") ||
        HasSuffix(k, "workspaces.json") || k == "kesh-fixture.json" || HasSuffix(k, ".lock"))
      continue;
    EXPECT_EQ(v, nb[k]);
    ++compared;
  }
  EXPECT_GT(compared, 90);
  std::optional<Result> ma = ReadMarker(a), mb = ReadMarker(b);
  ASSERT_TRUE(ma && mb);
  EXPECT_EQ(ma->Counts, mb->Counts);

  // Every field but the seed changed: the machine id stays.
  Shape t = Tiny();
  t.Seed = s.Seed;
  t.Name = "other";
  t.SpanDays = 3;
  const std::string c = dir_.Sub("c");
  ASSERT_TRUE(Generate(c, kNow + 48 * kHour, t));
  EXPECT_EQ(testing::ReadFile(path::Join(c, "state/machine-id")),
            testing::ReadFile(path::Join(a, "state/machine-id")));
}

TEST_F(Generated, RefusalsLeaveNothingHalfWritten) {
  // A root with one hidden file is refused and left as it was.
  const std::string busy = dir_.Sub("busy");
  testing::WriteFile(path::Join(busy, ".hidden"), "x");
  kesh::Result<Result> r1 = Generate(busy, kNow, Tiny());
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().text(), "statefixture: " + busy +
                                   " is not empty — a fixture is written into a new folder, never "
                                   "over anything");
  EXPECT_EQ(FilesUnder(busy).size(), 1u);

  // A shape that fails its check writes nothing.
  Shape bad = Tiny();
  bad.SpanDays = 14;
  ASSERT_FALSE(Generate(dir_.Sub("bad"), kNow, bad));
  EXPECT_FALSE(fs::exists(dir_.Sub("bad")));

  // git missing: the root goes, even though it existed (empty) before.
  {
    const std::string empty = dir_.Sub("empty");
    fs::create_directory(empty);
    testing::TempDir nothing;
    testing::ScopedEnv path("PATH", nothing.path());
    kesh::Result<Result> r = Generate(empty, kNow, Tiny());
    ASSERT_FALSE(r);
    EXPECT_TRUE(HasPrefix(r.error().text(), "statefixture: repositories: git init -q in "))
        << r.error().text();
    EXPECT_FALSE(fs::exists(empty));
  }

  // A declaration lost between writing and declaring.
  {
    Shape four = Tiny();
    four.Agents = 4;
    const std::string root = dir_.Sub("lost");
    GenerateOptions o;
    std::string repo;
    o.after_repositories = [&](const Layout& l) -> Status {
      repo = path::Join(l.Repos, "fixture-alder");
      const std::string file = path::Join(repo, ".kesh/agent.toml");
      std::string toml = testing::ReadFile(file);
      toml = toml.substr(0, toml.rfind("\n[[agent]]"));
      testing::WriteFile(file, toml);
      return Ok();
    };
    kesh::Result<Result> r = Generate(root, kNow, four, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "statefixture: registry: " + repo + " declares 3 agents, the fixture wrote 4");
    EXPECT_FALSE(fs::exists(root));
  }

  // All Codex: no session for a sidechain file; equal counts pass.
  {
    Shape codex = Tiny();
    codex.CodexShare = 1;
    kesh::Result<Result> r = Generate(dir_.Sub("codex"), kNow, codex);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "statefixture: sessions: sidechain files need Claude sessions; codex_share leaves none");
    EXPECT_FALSE(fs::exists(dir_.Sub("codex")));
    codex.Files = codex.Sessions;
    codex.UsageRecords = 6;
    kesh::Result<Result> ok = Generate(dir_.Sub("codex2"), kNow, codex);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->Counts.Files, 6);
    EXPECT_EQ(ok->Counts.UsageRecords, 6);
  }

  // No bound session at all: the work step says so at once.
  {
    Shape unbound = Tiny();
    unbound.LiveSessions = 0;
    unbound.BoundShare = 0;
    unbound.TaskStates = {{"ready", 2}};
    kesh::Result<Result> r = Generate(dir_.Sub("unbound"), kNow, unbound);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "statefixture: work: no session of this fixture is bound to an agent, so task 0 "
              "(ready) has nobody to file it; give the shape live sessions or a bound_share "
              "above 0");
    EXPECT_FALSE(fs::exists(dir_.Sub("unbound")));
  }
}

// The owner-mac outputs over few sessions: the review budget and the
// helpers' share of the recent outputs.
TEST_F(Generated, OwnerMacOutputsOverFewSessions) {
  Shape s = OwnerMac();
  s.Sessions = 40;
  s.Files = 40;
  s.UsageRecords = 40;
  s.Tasks = 1;
  s.TaskStates = {{"ready", 1}};
  s.ScratchpadItemsPerRepository = 1;
  s.OwnerStatements = 1;
  kesh::Result<Result> r = Generate(dir_.Sub("om"), kNow, s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Counts.Outputs, 1300);
  EXPECT_EQ(r->Counts.ReviewedOutputs, 845);
  EXPECT_GE(r->Counts.MCPOutputs, 60);
  EXPECT_EQ(r->Counts.LiveSessions, 12);
  EXPECT_EQ(r->Counts.WaitingSessions, 3);
}

// A work clock that runs past now. 40,000 completed tasks of a one-day span
// are planned 1.98 s apart, but each takes three verbs a second apart
// (create, claim, complete), so the clock falls behind the plan at once and
// gains 3 s a task: 120,000 s where the span leaves 82,800 s, in 120,000
// verb calls. Minutes of work, so only `KESH_HEAVY_TESTS=1 ctest -L heavy`
// runs it.
TEST_F(Generated, HeavyWorkClockThatRunsPastNow) {
  if (std::getenv("KESH_HEAVY_TESTS") == nullptr) GTEST_SKIP() << "run with KESH_HEAVY_TESTS=1 ctest -L heavy";
  Shape s = Tiny();
  s.SpanDays = 1;
  s.SessionMinutes = {4, 60};
  s.MaxAttempts = 1;
  s.Tasks = 40000;
  s.TaskStates = {{"completed", 40000}};
  const std::string root = dir_.Sub("packed");
  kesh::Result<Result> r = Generate(root, kNow, s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().text(), "statefixture: work: the work store's clock ran to "))
      << r.error().text();
  EXPECT_NE(r.error().text().find(", past the fixture's now 2026-10-02 12:00:00 +0000 UTC — the "
                                  "shape packs too much work into its span"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace kesh::statefixture
