// `kesh bench fixture` and `kesh bench` through the real binary under a
// temporary HOME, state folder and TMPDIR, listed afterwards: nothing of the
// bench may be left there.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/dev/bench.h"
#include "statefixture/read.h"
#include "statefixture/shape.h"
#include "statefixture/testdata/small_shape.h"
#include "testing/background.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

namespace fs = std::filesystem;

// The flags a form's help lists under "flags:", as --name.
std::vector<std::string> HelpFlags(const std::string& help) {
  std::vector<std::string> out;
  const size_t at = help.find("\nflags:\n");
  if (at == std::string::npos) return out;
  std::istringstream lines(help.substr(at + 8));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  --")) break;
    out.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return out;
}

class BenchVerb : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.Sub("state"));
    fs::create_directories(home_.Sub("tmp"));
    Result<std::string> shape = json::Encode(statefixture::testdata::Small(), json::Options::Indented("", "  "));
    ASSERT_TRUE(shape) << shape.error().text();
    testing::WriteFile(dir_.Sub("small.json"), *shape);
  }
  testing::ProgramResult Kesh(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    args.insert(args.begin(), KESH_BINARY);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home_.path(),
                                    "KESH_STATE_DIR=" + home_.Sub("state"), "TMPDIR=" + Tmp()};
    // An extra entry replaces the base one of its name: the first of two
    // would be the one the program reads.
    std::erase_if(env, [&](const std::string& base) {
      const std::string name = base.substr(0, base.find('=') + 1);
      return std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& e) { return e.starts_with(name); });
    });
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return testing::RunProgram(args, env);
  }
  std::string Tmp() { return home_.Sub("tmp"); }
  std::vector<std::string> TmpEntries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Tmp())) out.push_back(e.path().filename().string());
    return out;
  }
  // Every file under root with its bytes.
  static std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out[e.path().string()] = testing::ReadFile(e.path().string());
    return out;
  }
  testing::TempDir home_;
  testing::TempDir dir_;
};

TEST_F(BenchVerb, FixtureWritesTheShapeAndSaysWhatItHolds) {
  testing::ProgramResult none = Kesh({"bench", "fixture"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err, "kesh bench fixture: missing --out DIR\nRun \"kesh bench fixture --help\" for the usage.\n");
  EXPECT_EQ(none.out, "");

  const std::string d = dir_.Sub("fx");
  testing::ProgramResult r = Kesh({"bench", "fixture", "--out", d, "--shape", dir_.Sub("small.json")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = Split(TrimSpace(r.out), "\n");
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_TRUE(HasPrefix(lines[0], "wrote the small fixture to " + d + " in ")) << lines[0];
  EXPECT_EQ(lines[1],
            "  3 repositories · 7 agents · 60 sessions (4 live, 1 waiting) · 90 transcript files · 500 usage records");
  EXPECT_TRUE(HasPrefix(lines[2], "  40 outputs (20 reviewed, ")) << lines[2];
  EXPECT_TRUE(Contains(lines[2], " via an MCP helper) · 21 tasks, ")) << lines[2];
  EXPECT_EQ(lines[3], "  state directory: " + d + "/state");

  // --json: the marker, byte for byte; a folder not empty is refused.
  const std::string j = dir_.Sub("fxj");
  testing::ProgramResult js = Kesh({"bench", "fixture", "--out", j, "--shape", dir_.Sub("small.json"), "--json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  EXPECT_EQ(js.out, testing::ReadFile(path::Join(j, "kesh-fixture.json")));
  testing::ProgramResult again = Kesh({"bench", "fixture", "--out", j, "--shape", dir_.Sub("small.json")});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(HasPrefix(again.err, "kesh bench fixture: statefixture: " + j + " is not empty")) << again.err;
  EXPECT_TRUE(TmpEntries().empty());
}

TEST_F(BenchVerb, UsageErrorsAndRefusalsMakeNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  fs::create_directories(dir_.Sub("plain/state"));
  const std::string usage = BenchUsage();
  const std::vector<Case> cases = {
      {{"bench", "--nope"}, 2, "kesh bench: flag provided but not defined: --nope\nRun \"kesh bench --help\" for the usage.\n"},
      {{"bench", "--fixture", dir_.Sub("plain"), "--state", dir_.Sub("plain")},
       2,
       "kesh bench: --fixture and --state name the same thing twice; give one\n"},
      {{"bench", "--fixture", dir_.Sub("plain")},
       1,
       "kesh bench: " + dir_.Sub("plain") +
           " is not a fixture written by 'kesh bench fixture' (no kesh-fixture.json); for any other state "
           "directory use --state\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(std::span<const std::string>(c.args), " "));
    testing::ProgramResult r = Kesh(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(TmpEntries().empty());
  }
  // Each form's help names it; the bench's carries its own text.
  for (const auto& [args, starts] :
       {std::pair<std::vector<std::string>, std::string>{{"bench", "--help"},
                                                         "  kesh bench [--fixture DIR | --state DIR] [--json]\n"},
        {{"bench", "fixture", "-h"}, "  kesh bench fixture --out DIR\n"}}) {
    SCOPED_TRACE(Join(std::span<const std::string>(args), " "));
    testing::ProgramResult r = Kesh(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.starts_with(starts)) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_NE(Kesh({"bench", "--help"}).out.find("\n        " + usage.substr(0, usage.find('\n')) + "\n"), std::string::npos);
  EXPECT_NE(Kesh({"bench", "fixture", "--help"}).out.find("\nflags:\n  --out <value>\n  --shape <value>\n"),
            std::string::npos);
  // This shell's state folder, and one inside it: refused, nothing copied.
  fs::create_directories(home_.Sub("state/inner"));
  for (const std::string& s : {home_.Sub("state"), home_.Sub("state/inner")}) {
    SCOPED_TRACE(s);
    testing::ProgramResult r = Kesh({"bench", "--state", s});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(HasPrefix(r.err, "kesh bench: refused — ")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(TmpEntries().empty());
  }
  // The shared usage names every flag either form's parser takes.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"bench", "--help"}, std::vector<std::string>{"bench", "fixture", "--help"}}) {
    const std::vector<std::string> flags = HelpFlags(Kesh(args).out);
    EXPECT_FALSE(flags.empty()) << args.back();
    for (const std::string& f : flags) EXPECT_NE(usage.find(f), std::string::npos) << f;
  }
  EXPECT_NE(usage.find("/debug/pprof/profile?seconds=N"), std::string::npos);
}

TEST_F(BenchVerb, AMeasurementOfAFixtureLeavesItsStateAsItWas) {
  const std::string d = dir_.Sub("fx");
  testing::ProgramResult w = Kesh({"bench", "fixture", "--out", d, "--shape", dir_.Sub("small.json")});
  ASSERT_EQ(w.exit_code, 0) << w.err;
  const std::map<std::string, std::string> before = Tree(path::Join(d, "state"));
  const std::map<std::string, std::string> whole = Tree(d);

  testing::ProgramResult r = Kesh({"bench", "--fixture", d, "--clicks", "5", "--reconnects", "2", "--idle", "6s",
                                   "--settle", "1s"},
                                  {"KESH_BUILD_TIMING=1"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("clicks: 5 sent, 0 timed out"), std::string::npos) << r.out;
  // The progress lines, in the order the run reaches them.
  size_t at = 0;
  for (const std::string line :
       {"kesh bench: measuring a copy of ", "kesh bench: daemon pid ", "kesh bench: socket open after ",
        "kesh bench: outputs topic: ", "kesh bench: reconnects: 2, snapshot p50 ", "kesh bench: idle: sampling CPU for 6s"}) {
    SCOPED_TRACE(line);
    const size_t found = r.err.find(line, at);
    ASSERT_NE(found, std::string::npos) << r.err;
    at = found + line.size();
  }
  // The table (right-aligned): its header and ten rows, the full builds filled, and no
  // fast-publish row (this daemon publishes only through full builds).
  const std::vector<std::string> out_lines = Split(r.out, "\n");
  size_t header = 0;
  while (header < out_lines.size() && !HasPrefix(TrimSpace(out_lines[header]), "measure ")) ++header;
  ASSERT_LT(header, out_lines.size()) << r.out;
  size_t rows = 0;
  while (header + 1 + rows < out_lines.size() && HasPrefix(TrimSpace(out_lines[header + 1 + rows]), "(")) ++rows;
  EXPECT_EQ(rows, 10u) << r.out;
  EXPECT_EQ(r.out.find("fast publish"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("no `build` lines"), std::string::npos) << r.out;
  // The window asked for, or longer where the machine is busy: the figure
  // is the wall time the readings spanned.
  std::smatch idle;
  ASSERT_TRUE(std::regex_search(r.out, idle, std::regex(R"(\(e\) idle daemon CPU over (\d+)s: )"))) << r.out;
  EXPECT_GE(std::stoll(idle[1].str()), 6) << r.out;
  // The fixture is only read: the log is in the temporary folder, named by
  // the daemon's pid.
  const size_t pid_at = r.err.find("kesh bench: daemon pid ");
  ASSERT_NE(pid_at, std::string::npos) << r.err;
  const std::string daemon_pid = std::to_string(std::stol(r.err.substr(pid_at + 23)));
  const std::string log = "kesh-bench-" + daemon_pid + ".log";
  EXPECT_TRUE(HasSuffix(r.out, "daemon log: " + path::Join(Tmp(), log) + "\n")) << r.out;
  EXPECT_TRUE(HasPrefix(r.err, "kesh bench: measuring a copy of " + d + "/state (in " + Tmp() + "/kesh-bench-"))
      << r.err;
  EXPECT_EQ(Tree(path::Join(d, "state")), before);
  EXPECT_TRUE(Tree(d) == whole) << "the fixture was written to";
  EXPECT_EQ(TmpEntries(), std::vector<std::string>{log});
  fs::remove(path::Join(Tmp(), log));

  // --json: the report, with the fixture note.
  // Parsing stops at the first word that is not a flag: "fixture" after the
  // flags is ignored, and the run measures.
  testing::ProgramResult js = Kesh({"bench", "--fixture", d, "--clicks", "2", "--reconnects", "1", "--idle", "0",
                                    "--settle", "1s", "--json", "fixture"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  std::optional<statefixture::Result> marker = statefixture::ReadMarker(d);
  ASSERT_TRUE(marker);
  EXPECT_NE(js.out.find("\"small, as of " + FormatRFC3339(marker->Now) + " — 60 sessions, 90 files, 500 usage "
                        "records, 40 outputs, 21 tasks, 3 repositories, 7 agents\""),
            std::string::npos)
      << js.out;
  EXPECT_EQ(TmpEntries().size(), 1u);
  EXPECT_TRUE(Tree(d) == whole) << "the fixture was written to";
}

TEST_F(BenchVerb, TooFewOutputsALongTemporaryFolderAndAStubDaemon) {
  const std::string d = dir_.Sub("fx");
  ASSERT_EQ(Kesh({"bench", "fixture", "--out", d, "--shape", dir_.Sub("small.json")}).exit_code, 0);

  // More clicks than unreviewed outputs: the report, then the asked-for line
  // and the log, in the temporary folder.
  testing::ProgramResult few = Kesh({"bench", "--fixture", d, "--clicks", "10000", "--reconnects", "0", "--idle",
                                     "0", "--settle", "1s", "--json"});
  EXPECT_EQ(few.exit_code, 1);
  EXPECT_TRUE(HasPrefix(few.out, "{\n  \"")) << few.out;
  EXPECT_NE(few.err.find("\nkesh bench: bench: asked for 10000 clicks, "), std::string::npos) << few.err;
  EXPECT_NE(few.err.find("\nkesh bench: the daemon's log is " + Tmp() + "/kesh-bench-"), std::string::npos)
      << few.err;
  for (const std::string& e : TmpEntries()) {
    EXPECT_TRUE(HasPrefix(e, "kesh-bench-") && HasSuffix(e, ".log")) << e;
    fs::remove(path::Join(Tmp(), e));
  }

  // A temporary folder long enough that the copy's socket would pass 100
  // bytes (and the 108 a socket address holds): the socket goes beside it.
  std::string tmp = Tmp() + "/";
  tmp += std::string(82 - tmp.size(), 't');
  fs::create_directories(tmp);
  testing::ProgramResult longer = Kesh({"bench", "--fixture", d, "--clicks", "1", "--reconnects", "0", "--idle",
                                        "0", "--settle", "1s"},
                                       {"TMPDIR=" + tmp});
  EXPECT_EQ(longer.exit_code, 0) << longer.err;
  // Only the daemon's log is left there.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(tmp)) {
    ++entries;
    EXPECT_TRUE(HasPrefix(e.path().filename().string(), "kesh-bench-")) << e.path();
    fs::remove(e.path());
  }
  EXPECT_EQ(entries, 1u);

  // A daemon that exits at once, on a fixture the bench writes itself: the
  // fixture goes, its log is moved to the temporary folder and named.
  const std::string stub = dir_.Sub("stub");
  testing::WriteFile(stub, "#!/bin/sh\nexit 3\n");
  ::chmod(stub.c_str(), 0755);
  fs::remove(tmp);
  testing::ProgramResult failed = Kesh({"bench", "--kesh", stub, "--settle", "1s"});
  EXPECT_EQ(failed.exit_code, 1);
  const std::vector<std::string> left = TmpEntries();
  ASSERT_EQ(left.size(), 1u) << failed.err;
  EXPECT_TRUE(HasPrefix(left[0], "kesh-bench-") && HasSuffix(left[0], ".log")) << left[0];
  EXPECT_TRUE(HasSuffix(failed.err, "kesh bench: the daemon's log is " + path::Join(Tmp(), left[0]) + "\n"))
      << failed.err;
  EXPECT_NE(failed.err.find("kesh bench: writing the owner-mac fixture to " + Tmp() + "/kb-"), std::string::npos);
}

TEST_F(BenchVerb, TwoInterruptsDuringTheClicksEndWith130AndNoDaemon) {
  const std::string d = dir_.Sub("fx");
  ASSERT_EQ(Kesh({"bench", "fixture", "--out", d, "--shape", dir_.Sub("small.json")}).exit_code, 0);
  testing::Background b({KESH_BINARY, "bench", "--fixture", d, "--clicks", "10000", "--settle", "1s"},
                        {"PATH=/usr/bin:/bin", "HOME=" + home_.path(), "KESH_STATE_DIR=" + home_.Sub("state"),
                         "TMPDIR=" + Tmp()});
  std::optional<testing::Background::Line> started = b.WaitErr("kesh bench: daemon pid ", 60 * kSecond);
  ASSERT_TRUE(started) << b.Err();
  const pid_t daemon = static_cast<pid_t>(std::stol(started->text.substr(started->text.find("pid ") + 4)));
  ASSERT_TRUE(b.WaitErr("clicking", 60 * kSecond)) << b.Err();
  // Two interrupts at once: an interrupt and a termination, since a second
  // SIGINT sent while the first is still pending merges with it.
  b.Kill(SIGINT);
  b.Kill(SIGTERM);
  std::optional<int> code = b.Wait(20 * kSecond);
  ASSERT_TRUE(code) << b.Err();
  EXPECT_EQ(*code, 130) << b.Err();
  // The daemon was killed with its group; once reaped it is gone.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(daemon, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
  // What is left is the daemon's log, kept as for every named fixture.
  for (const std::string& e : TmpEntries()) EXPECT_TRUE(HasPrefix(e, "kesh-bench-") && HasSuffix(e, ".log")) << e;
  EXPECT_LE(TmpEntries().size(), 1u);
}

// The default run: a fresh owner-mac fixture under the temporary folder,
// measured and removed. Labelled heavy: it writes 83 MB and starts a daemon
// on 5,000 sessions.
TEST(BenchHeavy, TheDefaultRunWritesMeasuresAndRemovesTheOwnerMacFixture) {
  testing::TempDir home;
  fs::create_directories(home.Sub("state"));
  fs::create_directories(home.Sub("tmp"));
  const std::string tmp = home.Sub("tmp");
  testing::ProgramResult r = testing::RunProgram(
      {KESH_BINARY, "bench", "--clicks", "3", "--reconnects", "1", "--idle", "0", "--settle", "1s"},
      {"PATH=/usr/bin:/bin", "HOME=" + home.path(), "KESH_STATE_DIR=" + home.Sub("state"), "TMPDIR=" + tmp});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_TRUE(HasPrefix(r.err, "kesh bench: writing the owner-mac fixture to " + tmp + "/kb-")) << r.err;
  EXPECT_NE(r.err.find("/fx\nkesh bench: fixture written in "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("fixture: owner-mac, as of "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("clicks: 3 sent, 0 timed out"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("daemon log:"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace
}  // namespace kesh::cli
