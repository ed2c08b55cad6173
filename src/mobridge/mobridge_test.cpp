/*
 * Builds ledgers in a temporary folder and small shell scripts named mo, then checks the scan, the
 * judgments and the process runs against them. The Ledgers fixture points HOME and KESH_MO_LEDGERS
 * into that folder, and its helpers write pointers and spell out plan paths. The scripts log what
 * they were given, fail, or leave a process behind, and RunMo is judged by its result, its timing
 * and what still runs afterwards. IsDecisionRecord needs no files and is tested from a plain
 * table.
 */
#include "mobridge/mobridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "testing/fake_clock.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::mobridge {
namespace {

using testing::WriteFile;

// Writing to the same path again gives mo a new behaviour. The mode is needed because a script
// without execute permission cannot be run by name.
void Exe(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

class Ledgers : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", tmp_.Sub("home"));
    // The blanks are there to be trimmed: LedgerRoot must return the bare path.
    env_.Set("KESH_MO_LEDGERS", "  " + tmp_.Sub("ledgers") + "  ");
  }
  // Takes the id without its dot, as RepoID returns it. The file is empty because its name alone
  // counts.
  void Pointer(const std::string& repo, const std::string& id) {
    WriteFile(repo + "/.morvik/." + id, "");
  }
  std::string PlanDir(const std::string& id, const std::string& name) {
    return tmp_.Sub("ledgers/" + id + "/data/plans/" + name);
  }
  // Declared before env_ and so destroyed after it: the folder still exists while the environment
  // guard is torn down.
  testing::TempDir tmp_;
  testing::ScopedEnv env_;
};

// Folder a has two pointers and goes by repo_a, the first by name. a2 points to the same ledger,
// whose plans must then appear once and under a.
TEST_F(Ledgers, RepoIDAndScan) {
  const std::string a = tmp_.Sub("a"), a2 = tmp_.Sub("a2"), none = tmp_.Sub("none");
  Pointer(a, "repo_b");
  Pointer(a, "repo_a");
  Pointer(a2, "repo_a");
  std::filesystem::create_directories(none);
  EXPECT_EQ(RepoID(a), "repo_a");
  EXPECT_EQ(RepoID(none), "");

  WriteFile(PlanDir("repo_a", "p1") + "/meta.json",
            R"({"Topic":"one","slug":"s-b","created_at":"2026-01-02T03:04:05Z","status":"open",)"
            R"("authors":["x"],"provenance":{"agent_id":"agt_1","agent_type":"builder"}})");
  // Has the same time as p1 but the smaller slug, so it must come before p1 although its folder is
  // read later.
  WriteFile(PlanDir("repo_a", "p2") + "/meta.json",
            R"({"topic":"two","slug":"s-a","created_at":"2026-01-02T03:04:05Z"})");
  // Without a slug the folder's name takes its place, and the unreadable time sends the plan to
  // the end.
  WriteFile(PlanDir("repo_a", "named-by-folder") + "/meta.json",
            R"({"topic":"three","created_at":"not a time"})");
  WriteFile(PlanDir("repo_a", "newest") + "/meta.json",
            R"({"topic":"four","created_at":"2026-03-01T00:00:00Z"})");
  WriteFile(PlanDir("repo_a", "no-names") + "/meta.json", R"({"status":"open"})");
  WriteFile(PlanDir("repo_a", "bad-json") + "/meta.json", "{nope");
  std::filesystem::create_directories(PlanDir("repo_a", "meta-folder") + "/meta.json");
  std::filesystem::create_directories(PlanDir("repo_a", "fifo"));
  // Opening a fifo for reading normally blocks until a writer comes, so a scan that did not insist
  // on regular files would hang here.
  ASSERT_EQ(::mkfifo((PlanDir("repo_a", "fifo") + "/meta.json").c_str(), 0600), 0);

  std::vector<Plan> plans = Scan({none, a, a2}, tmp_.Sub("home"));
  std::vector<std::string> slugs;
  for (const Plan& p : plans) slugs.push_back(p.Slug);
  EXPECT_EQ(slugs, (std::vector<std::string>{"newest", "s-a", "s-b", "named-by-folder"}));
  for (const Plan& p : plans) EXPECT_EQ(p.Repo, a);
  EXPECT_EQ(plans[2].AgentID, "agt_1");
  // The file spells this key Topic, so decoding has to match names without regard to case.
  EXPECT_EQ(plans[2].Topic, "one");
  EXPECT_EQ(plans[2].Authors, std::vector<std::string>{"x"});
  EXPECT_EQ(plans[2].Path, PlanDir("repo_a", "p1") + "/plan.md");
  EXPECT_TRUE(IsZero(plans[3].CreatedAt));
}

TEST_F(Ledgers, ReadChecks) {
  const std::string dir = PlanDir("repo_a", "p");
  struct Case {
    const char* what;
    // nullopt means that no file is written, which differs from a file with unusable text: just
    // the latter sets Read.
    std::optional<std::string> file;
    bool read, judged;
    size_t aligns, conflicts;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false, false, 0, 0},
      {"bad json", "[{", true, false, 0, 0},
      {"a list",
       R"([{"kind":" Judgment ","type":"Aligns","source_url":"https://h/o/r/blob/x/docs/adr/1.md"},)"
       R"({"kind":"judgment","type":"conflicts","ref":"notes/rfc-3-cache.md"},{"kind":"note"}])",
       true, true, 1, 1},
      {"an object", R"({"annotations":[{"kind":"JUDGMENT","type":"noted"}]})", true, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one folder, so a file left by an earlier one must go. When there is none, as
    // in the first round, remove returns false and does not throw.
    std::filesystem::remove(dir + "/annotations.json");
    if (c.file) WriteFile(dir + "/annotations.json", *c.file);
    // plan.md itself is never written; ReadChecks uses the path just to find its folder.
    PlanChecks got = ReadChecks(dir + "/plan.md");
    EXPECT_EQ(got.Read, c.read);
    EXPECT_EQ(got.Judged, c.judged);
    EXPECT_EQ(got.Aligns.size(), c.aligns);
    EXPECT_EQ(got.Conflicts.size(), c.conflicts);
    if (c.aligns == 1) {
      EXPECT_EQ(got.Aligns[0].Type, "aligns");
      EXPECT_TRUE(got.Aligns[0].Decision);
      EXPECT_EQ(got.Conflicts[0].Source, "notes/rfc-3-cache.md");
      // ref takes the place of the absent source_url, and the rfc- that begins the file name makes
      // it a decision record.
      EXPECT_TRUE(got.Conflicts[0].Decision);
    }
  }
}

TEST(IsDecisionRecord, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"https://github.com/o/r/blob/main/docs/adr/0001-x.md", true},
      {"docs/decisions/use-sqlite.md", true},
      {"./ADR-12.md", true},
      {"notes/rfc-3-cache.md", true},
      {"team/custom/x.md", false},
      {"docs/adrs/x.md", false},
      {"madr-1.md", false},
      {"", false},
  };
  for (const auto& [src, want] : cases) {
    SCOPED_TRACE(src);
    EXPECT_EQ(IsDecisionRecord(src), want);
  }
  // The table refuses this very path, so the extra folder alone turns the answer, once its blanks,
  // outer slashes and capitals are gone.
  EXPECT_TRUE(IsDecisionRecord("team/custom/x.md", {" /Team/Custom/ "}));
}

TEST_F(Ledgers, LedgerRootAndPresence) {
  EXPECT_EQ(LedgerRoot("/h"), tmp_.Sub("ledgers"));
  {
    testing::ScopedEnv unset("KESH_MO_LEDGERS", "");
    EXPECT_EQ(LedgerRoot("/h"), "") << "no domain folder is guessed";
    EXPECT_TRUE(Scan({tmp_.Sub("a")}, "/h").empty());
  }
  const std::string bin = tmp_.Sub("bin");
  std::filesystem::create_directories(bin);
  // PATH holds nothing but an empty folder, so a mo installed on the machine cannot change the
  // result.
  testing::ScopedEnv path("PATH", bin);
  Presence p = MoPresent({tmp_.Sub("a")});
  EXPECT_FALSE(p.usable);
  EXPECT_EQ(p.reason, "no work substrate — `mo` is not on PATH; install mo to get missions");
  Exe(bin + "/mo", "exit 0\n");
  p = MoPresent({tmp_.Sub("a")});
  EXPECT_FALSE(p.usable);
  EXPECT_NE(p.reason.find("no known repo carries a .morvik pointer"), std::string::npos);
  Pointer(tmp_.Sub("a"), "repo_a");
  EXPECT_TRUE(MoPresent({tmp_.Sub("a")}).usable);
}

TEST_F(Ledgers, RunMo) {
  const std::string bin = tmp_.Sub("bin");
  const std::string log = tmp_.Sub("mo.log");
  std::filesystem::create_directories(tmp_.Sub("work"));
  // The system folders stay on PATH because the scripts below call sleep and mv.
  testing::ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  Exe(bin + "/mo", "echo \"$@|$(pwd)|$FEATURE_CARTS\" > " + log + "\nprintf '  {\"a\":1}\\n\\n'\n");
  MoRun ok = RunMo(Context::Background(), tmp_.Sub("work"), {"plan", "enrich", "--json"});
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.out, "{\"a\":1}");
  // canonical resolves links in the temporary path, as the script's pwd may report the resolved
  // folder.
  EXPECT_EQ(testing::ReadFile(log),
            "plan enrich --json|" + std::filesystem::canonical(tmp_.Sub("work")).string() + "|true\n");

  Exe(bin + "/mo", "printf 'first\\nsecond\\n' >&2\nexit 1\n");
  MoRun bad = RunMo(Context::Background(), tmp_.Sub("work"), {});
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.reason, "first");
  EXPECT_EQ(bad.out, "");
  Exe(bin + "/mo", "exit 3\n");
  // Nothing was written to standard error, so the reason falls back to the error's own text.
  EXPECT_EQ(RunMo(Context::Background(), tmp_.Sub("work"), {}).reason, "exit status 3");

  // Something it started holds its output: it returns about 2 s after the exit.
  Exe(bin + "/mo", "sleep 20 &\necho done\n");
  auto start = std::chrono::steady_clock::now();
  MoRun held = RunMo(Context::Background(), tmp_.Sub("work"), {});
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 100 ms of slack under the 2 s wait; the upper one lies well below the
  // 20 s that the background sleep would take.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(10));
  // The script itself exits with 0, yet a run whose output had to be cut off counts as failed.
  EXPECT_TRUE(held.err);

  // Past the caller's deadline it is killed with its group. The deadline is
  // on a fake clock, passed once the child has named what it started (the
  // name moved into place whole), however slowly a loaded machine starts it.
  const std::string pid_file = tmp_.Sub("child.pid");
  // exec turns the shell itself into a second sleep, so two processes would go on for 20 s unless
  // the whole group is killed.
  Exe(bin + "/mo", "sleep 20 &\necho $! > " + pid_file + ".new\nmv " + pid_file + ".new " + pid_file +
                       "\nexec sleep 20\n");
  testing::FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300), clock);
  MoRun late;
  // RunMo blocks, so it gets a thread of its own while this one moves the clock; late may be read
  // only after the join.
  std::thread run([&] { late = RunMo(ctx, tmp_.Sub("work"), {}); });
  while (!std::filesystem::exists(pid_file)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  clock.Advance(std::chrono::milliseconds(300));
  run.join();
  // Called once the run is over, so the error checked below must stem from the deadline and not
  // from this call.
  cancel();
  ASSERT_TRUE(late.err);
  EXPECT_TRUE(Is(*late.err, kErrDeadlineExceeded)) << late.err->text();
  const std::string child = std::string(TrimSpace(testing::ReadFile(pid_file)));
  // An empty id would turn the path below into /proc//cmdline, the kernel's own command line, and
  // alive would then ask about that.
  ASSERT_FALSE(child.empty());
  // The kill is sent before RunMo returns, but a loaded machine may take a
  // while to end the child: wait for it to be gone (a zombie has an empty
  // command line), up to a bound far past any scheduling delay.
  auto alive = [&] {
    return std::filesystem::exists("/proc/" + child + "/cmdline") &&
           !testing::ReadFile("/proc/" + child + "/cmdline").empty();
  };
  // Gives up after about ten seconds, half of the child's 20, so the test cannot pass merely
  // because the sleep ran out.
  for (int i = 0; i < 1000 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive()) << "the background child lives on";
}

}  // namespace
}  // namespace kesh::mobridge
