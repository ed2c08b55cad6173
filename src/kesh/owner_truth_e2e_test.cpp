// Through the real binary: what kesh tells its owner is true. A spend
// window that cannot be placed reads as unknown beside the spend that can
// be, never as none; a built-in agent is one row and every place is named
// by its repository; a refusal carries the reason already known; and a verb
// with nothing to change says so and exits 1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/mcp_session.h"
#include "cli/common/testing/work_sessions.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli::owner_truth_test {
namespace {

using e2e::Home;
namespace testing_mcp = ::kesh::cli::testing_mcp;
namespace testing_work = ::kesh::cli::testing_work;
namespace fs = std::filesystem;

// The text with its wrapping undone: each run of white space one space.
std::string Unwrapped(const std::string& text) { return Join(Fields(text), " "); }

// One Claude Code assistant turn with its usage, stamped at.
std::string Turn(const std::string& session, const std::string& id, Time at, int64_t in, int64_t out) {
  return fmt::format(
      R"({{"type":"assistant","sessionId":"{}","timestamp":"{}","cwd":"/w/p","message":{{"id":"{}","model":"claude-opus-5","role":"assistant","content":[{{"type":"text","text":"x"}}],"usage":{{"input_tokens":{},"output_tokens":{},"cache_read_input_tokens":0,"cache_creation_input_tokens":0}}}}}})",
      session, FormatRFC3339Nano(at), id, in, out) +
         "\n";
}

// A systemctl with no user manager behind it, first on PATH.
std::string NoManagerPath(const Home& h) {
  const std::string dir = h.home() + "/fakes";
  testing::WriteFile(dir + "/systemctl", "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n");
  ::chmod((dir + "/systemctl").c_str(), 0755);
  return "PATH=" + dir + ":/usr/bin:/bin";
}

// Spend three days ago and none today, with the plans' limits never read:
// the week and the session cannot be placed, so they are unknown, and the
// last seven days' spend is shown for what it is.
TEST(OwnerTruth, AnUnplacedWindowIsUnknownBesideTheLastSevenDays) {
  Home h;
  const Time at = Now() - 3 * 24 * kHour;
  const std::string file = h.home() + "/.claude/projects/-w-p/s1.jsonl";
  testing::WriteFile(file, Turn("s1", "m1", at, 100, 36000) + Turn("s1", "m2", at, 20, 688));
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(72);
  fs::last_write_time(file, old);

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> has;
  } cases[] = {
      {{"usage", "--no-refresh", "--window", "week"},
       {"  claude   TOTAL          last 7 days  120    36,688",
        "  claude: the week window is unknown — its plan limits could not be read",
        "`claude -p \"/usage\"` reads them (zero token cost). Today's spend and the last 7 days', which Kesh can "
        "place, are shown instead.\n"}},
      {{"usage", "--no-refresh", "--window", "session"},
       {"  claude   TOTAL          last 7 days  120    36,688", "  claude: the session window is unknown — "}},
      {{"usage", "--no-refresh"},
       {"  claude   TOTAL          last 7 days  120    36,688",
        "  claude: the session and week windows are unknown — "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    const testing::ProgramResult r = h.Kesh(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& want : c.has) EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    EXPECT_EQ(r.out.find("nothing was spent"), std::string::npos) << r.out;
  }

  // The install report says the week is unknown, not that nothing ran.
  const testing::ProgramResult install =
      h.Kesh({"integrate", "install", "--no-repos", "--no-icons", "--no-charts", "--daemon-path", KESH_BINARY}, "",
             {NoManagerPath(h), "KESH_SKIP_RUNTIMES=1"});
  const std::string report = Unwrapped(install.out);
  EXPECT_NE(report.find("1 · Your spend Kesh cannot place your plan's week yet — its limits have not been read "
                        "(`claude -p \"/usage\"` reads them at no token cost) — so this week's spend is unknown, not "
                        "zero; `kesh usage` shows today's and the last 7 days'."),
            std::string::npos)
      << install.out << install.err;
  EXPECT_EQ(report.find("No agent has run this week"), std::string::npos) << install.out;
}

// Three checkouts (two with a remote, one without) where sessions ran, one
// declaring builder: each built-in agent is one row that names the
// repositories it serves, builder one row in its repository, and no place
// is shown by a hash alone.
TEST(OwnerTruth, ABuiltInAgentIsOneRowAndEveryPlaceIsNamedByItsRepository) {
  Home h;
  testing::TempDir root("/var/tmp");  // a temporary folder reads as scratch work
  std::vector<std::string> repos;
  for (const char* name : {"alpha", "beta", "gamma"}) {
    const std::string repo = root.Sub(name);
    testing::InitRepo(repo);
    if (std::string(name) != "gamma")
      testing::Git(repo, {"remote", "add", "origin", std::string("https://github.com/octo/") + name + ".git"});
    repos.push_back(repo);
  }
  for (int i : {0, 1}) testing::WriteFile(repos[i] + "/.kesh/agent.toml", "[[agent]]\nname = \"builder\"\n");
  for (size_t i = 0; i < repos.size(); ++i) {
    const testing::ProgramResult r = h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"},
                                            e2e::StartPayload("cc-place-" + std::to_string(i), repos[i]));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const testing::ProgramResult r = h.Kesh({"agents", "--no-refresh"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const size_t at = r.out.find("\nAGENTS\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string table = r.out.substr(at, r.out.find("\n\n", at + 1) - at);
  for (const char* built_in : {"mirel", "wrenfold", "ravnmark", "kesh-setup", "kesh-coordinator"}) {
    SCOPED_TRACE(built_in);
    const std::string row = "\n  " + std::string(built_in) + " ";
    const size_t first = table.find(row);
    ASSERT_NE(first, std::string::npos) << table;
    EXPECT_EQ(table.find(row, first + 1), std::string::npos) << "listed more than once:\n" << table;
    const std::string line = table.substr(first + 1, table.find('\n', first + 1) - first - 1);
    for (const char* place : {"alpha", "beta", "gamma"}) EXPECT_NE(line.find(place), std::string::npos) << line;
    EXPECT_NE(line.find("built in · "), std::string::npos) << line;
    // One evidence line for it too.
    const std::string evidence = "\n    " + std::string(built_in) + " ";
    const size_t e = table.find(evidence);
    ASSERT_NE(e, std::string::npos) << table;
    EXPECT_EQ(table.find(evidence, e + 1), std::string::npos) << table;
  }
  // builder is declared in two repositories: a row in each, named by it.
  for (const char* place : {"alpha", "beta"}) {
    const std::string row = "\n  builder           " + std::string(place) + " ";
    const size_t first = table.find(row);
    EXPECT_NE(first, std::string::npos) << row << "\n" << table;
    EXPECT_EQ(table.find(row, first + 1), std::string::npos) << table;
  }
  // Forgetting a name two records bear is the owner's pick, by id.
  const testing::ProgramResult two = h.Kesh({"agents", "forget", "builder"});
  EXPECT_EQ(two.exit_code, 1);
  EXPECT_EQ(two.out,
            "\"builder\" names more than one agent (agt_builder@octo-alpha, agt_builder@octo-beta) — name the one "
            "to forget by its id; nothing was forgotten\n");

  // A built-in cannot be forgotten, and says why.
  const testing::ProgramResult forget = h.Kesh({"agents", "forget", "mirel"});
  EXPECT_EQ(forget.exit_code, 1);
  EXPECT_EQ(forget.out,
            "mirel is built into Kesh for every repository; it cannot be retired or untracked. Nothing was "
            "forgotten.\n");

  // kesh ask names the places by their repositories, from nowhere and from
  // the checkout without a remote.
  struct Ask {
    std::string from;
    std::vector<std::string> places;
  } asks[] = {{root.path(), {"alpha", "beta", "gamma"}}, {repos[2], {"mirel in gamma has no live session"}}};
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.from);
    const testing::ProgramResult ask =
        testing::RunProgram({"/usr/bin/env", "-C", a.from, KESH_BINARY, "ask", "mirel", "is it done?"}, h.Env());
    EXPECT_EQ(ask.exit_code, 1) << ask.out;
    const std::string said = ask.out + ask.err;
    for (const std::string& place : a.places) EXPECT_NE(said.find(place), std::string::npos) << said;
    // Every scope shown is followed by the repository it stands for.
    for (size_t p = said.find("agt_mirel@"); p != std::string::npos; p = said.find("agt_mirel@", p + 1)) {
      const size_t end = said.find_first_of(" ,).", p);
      const std::string id = said.substr(p, end - p);
      EXPECT_TRUE(said.find(id + " (in ") != std::string::npos || said.find("(" + id + ")") != std::string::npos)
          << id << " is shown without its place: " << said;
    }
  }
}

// A work call whose KESH_SESSION names a session that ended is told so, not
// asked to set the variable it set.
TEST(OwnerTruth, AWorkCallFromAnEndedSessionIsToldItEnded) {
  Home h;
  const std::string repo = testing_work::OctoAppCheckout(h, {"fenlow"});
  testing_work::RecordBoundSessions(h, repo, {{.agent = "fenlow", .session = "ses_00000000e001"}});
  {
    std::unique_ptr<registry::Registry> reg = registry::Registry::New(h.state());
    ASSERT_TRUE(reg->Model().Update([&](registry::State& st) {
      registry::Session* s = st.EditSession("ses_00000000e001");
      ASSERT_NE(s, nullptr);
      s->EndedAt = Now() - kMinute;
      s->EndReason = "exit";
      st.Touch(s->ID);
    }));
    ASSERT_TRUE(reg->Close());
  }
  testing::TempDir logs;
  testing_mcp::MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000e001"}), logs.Sub("stderr"), h.home());
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(logs.Sub("stderr"));
  const testing_mcp::ToolReply r = s.Call("work", R"({"action":"available"})");
  EXPECT_TRUE(r.isError) << r.line;
  EXPECT_NE(r.text.find("KESH_SESSION names ses_00000000e001, which ended at "), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("(exit); nothing live continues it."), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("or set KESH_SESSION"), std::string::npos) << r.text;
}

// Claude Code not installed reads as Codex not installed does: not found,
// nothing wrong, nothing to run.
TEST(OwnerTruth, HealthSaysARuntimeThatIsNotInstalledIsNotFoundAlike) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (fs::exists(std::string(dir) + "/claude") || fs::exists(std::string(dir) + "/codex"))
      GTEST_SKIP() << "a runtime is installed on this machine in " << dir;
  Home h;
  const testing::ProgramResult r = h.Kesh({"health", "--no-refresh"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\n[ok]   Claude Code     not found on this machine\n   ok            no claude found: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n[ok]   Codex           not found on this machine\n   ok            no codex found: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("[STOP] Claude Code"), std::string::npos) << r.out;
}

// Each verb whose one job found nothing to do refuses: exit 1, one sentence
// on standard error, nothing on standard output, and nothing changed.
TEST(OwnerTruth, AVerbWithNothingToChangeSaysWhatItFoundAndExitsOne) {
  Home h;
  testing::TempDir root("/var/tmp");
  const std::string repo = root.Sub("shop");
  testing::InitRepo(repo);
  auto in = [&](const std::string& dir, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/env", "-C", dir, KESH_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProgram(argv, h.Env());
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"announce", "document", "/nonexistent.md"},
       "kesh announce: Kesh cannot find /nonexistent.md on disk from " + repo +
           " (it also checked sibling worktrees), so nothing was announced. Announce it once the file exists, with "
           "its absolute path or its URL.\n"},
      {{"repos", "remove", repo},
       "kesh repos remove: Kesh does not write in " + repo +
           " (it was never selected), so there is nothing to remove.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const testing::ProgramResult r = in(repo, c.args);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // No document was published for the outputs to count.
  const testing::ProgramResult outputs = in(repo, {"outputs", "--scan=false"});
  EXPECT_NE(outputs.out.find("0 known"), std::string::npos) << outputs.out;
  EXPECT_NE(outputs.out.find("no documents published this week"), std::string::npos) << outputs.out;

  // Selected, removed once: a second remove finds nothing to stop.
  ASSERT_EQ(in(repo, {"repos", "add", repo}).exit_code, 0);
  testing::ProgramResult r = in(repo, {"repos", "remove", repo});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Kesh will no longer write in " + repo + ".\n");
  r = in(repo, {"repos", "remove", repo});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.err, "kesh repos remove: Kesh does not write in " + repo +
                       " (it was removed before), so there is nothing to remove.\n");
}

}  // namespace
}  // namespace kesh::cli::owner_truth_test
