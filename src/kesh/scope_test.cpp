// Agents bound by a hook carry their checkout's repository scope, the same
// in the daemon and in a verb's own engine, and a git that cannot answer
// binds unscoped without holding the hook up.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "testing/git_repo.h"

namespace kesh::cli {
namespace {

using e2e::Home;

std::string AgentOf(const std::optional<e2e::SessionsWatcher::Seen>& seen) {
  return seen ? seen->row.agent.value_or("").str() : "<none>";
}

// Each session starts with the same agent name and differs in its folder, so a difference between
// the bound ids can come only from the scope.
TEST(HookScope, AgentsCarryTheirCheckoutsScopeInTheDaemonAndAVerb) {
  Home h;
  // Symbolic links are resolved once here, so every path built below and handed to the hook is
  // already the real one.
  const std::string home = std::filesystem::canonical(h.home()).string();
  const std::string octo = home + "/octo";
  testing::InitRepo(octo);
  testing::Git(octo, {"remote", "add", "origin", "git@github.com:Octo/App.git"});
  std::filesystem::create_directories(octo + "/src");
  testing::InitRepo(home + "/bare-origin");
  std::filesystem::create_directories(home + "/plain");

  e2e::DaemonWithSession d;
  d.daemon = h.Daemon();
  ASSERT_TRUE(d.daemon->WaitErr(e2e::kServing, e2e::kStartWithin)) << d.daemon->Err();
  // The watcher has its snapshot before the first hook runs, so the rows awaited below arrive as
  // changes after it.
  e2e::SessionsWatcher w(h.socket());
  ASSERT_TRUE(w.WaitSnapshot(10 * kSecond));
  auto start = [&](const std::string& native, const std::string& cwd) {
    testing::ProgramResult r = h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"},
                                      e2e::StartPayload(native, cwd), {"KESH_AGENT=ostra"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  };
  // The hook's exit does not show that the row is bound, so this waits up to 10 seconds for a row
  // that has an agent; one without an agent does not end the wait.
  auto bound = [&](const std::string& native) {
    return AgentOf(w.WaitSession(
        native, [](const wire::Session& s) { return s.agent.has_value(); }, 10 * kSecond));
  };
  start("scope-1", octo + "/src");
  // The session started in src, yet the scope comes from the checkout's origin: Octo/App.git
  // becomes octo-app, in lower case, joined by a hyphen and without the suffix.
  EXPECT_EQ(bound("scope-1"), "agt_ostra@octo-app") << d.daemon->Err();
  start("scope-2", home + "/bare-origin");
  // This checkout has no remote to name it, so the scope is eight hex digits; the test fixes their
  // form and leaves their value open.
  EXPECT_TRUE(std::regex_match(bound("scope-2"), std::regex("agt_ostra@[0-9a-f]{8}")))
      << d.daemon->Err();
  // A folder outside any checkout gives the bare id, with no @ part.
  start("scope-3", home + "/plain");
  EXPECT_EQ(bound("scope-3"), "agt_ostra") << d.daemon->Err();
  // The daemon has to be gone before scope-4 starts, or it could take the hook's event and the
  // verb's own engine would go untested.
  e2e::StopAndExpectDrain(*d.daemon);

  // No daemon: the hook spools, a verb's own engine folds it.
  start("scope-4", octo);
  testing::ProgramResult r = h.Kesh({"sessions", "--no-refresh", "--json", "--shown-and-hidden"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The row's agent comes before its key.
  const size_t at = r.out.find("\"native_session_id\": \"scope-4\"");
  ASSERT_NE(at, std::string::npos) << r.out;
  // Searching backwards from the key finds the agent of this very row. scope-1 is bound to the
  // same id, so looking for the id anywhere in the output could match the wrong session.
  const size_t agent = r.out.rfind("\"agent\": ", at);
  ASSERT_NE(agent, std::string::npos) << r.out;
  const std::string want = "\"agent\": \"agt_ostra@octo-app\",";
  EXPECT_EQ(r.out.substr(agent, want.size()), want) << r.out;
}

// A git that sleeps past the deadline: the first session binds unscoped,
// the machine-wide line is said once, and a second checkout's hook during
// the outage starts no git.
TEST(HookScope, AGitOutageBindsUnscopedAtOnce) {
  // line is the text that the daemon's error output must hold for that cause; with_git decides
  // whether a fake git is put on PATH.
  struct Case {
    const char* what;
    bool with_git;
    const char* line;
  };
  const Case cases[] = {
      {"git past its deadline", true, "git cannot answer on this machine (first seen at checkout "},
      {"no git at all", false, "exec: git: start: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    const std::string home = std::filesystem::canonical(h.home()).string();
    testing::InitRepo(home + "/one");
    testing::InitRepo(home + "/two");
    const std::string bin = home + "/bin";
    std::filesystem::create_directories(bin);
    if (c.with_git) {
      // Each call leaves its arguments in git.log, which is how the test later tells whether git
      // was started. The sleep of 30 seconds far outlasts the 300ms deadline set below, and exec
      // makes it take the shell's place, so no separate child is left holding on.
      testing::WriteFile(bin + "/git", "#!/bin/sh\necho \"$@\" >> " + home + "/git.log\nexec sleep 30\n");
      ::chmod((bin + "/git").c_str(), 0755);
    }
    // Only the test's folder and the shell's tools: no real git.
    const std::string tools = home + "/tools";
    std::filesystem::create_directories(tools);
    for (const char* tool : {"sh", "sleep", "cat", "env"}) {
      // The error code keeps a link that cannot be made from throwing.
      std::error_code ec;
      std::filesystem::create_symlink(std::string("/bin/") + tool, tools + "/" + tool, ec);
    }
    // The daemon and the hooks get the same PATH and deadline, so neither side can find a git that
    // the other lacks.
    const std::vector<std::string> env = {"PATH=" + bin + ":" + tools, "KESH_TEST_GIT_DEADLINE=300ms"};
    std::unique_ptr<testing::Background> daemon = h.Daemon({}, env);
    ASSERT_TRUE(daemon->WaitErr(e2e::kServing, e2e::kStartWithin)) << daemon->Err();
    e2e::SessionsWatcher w(h.socket());
    ASSERT_TRUE(w.WaitSnapshot(10 * kSecond));
    std::vector<std::string> hook_env = env;
    hook_env.push_back("KESH_AGENT=ostra");
    testing::ProgramResult r = h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"},
                                      e2e::StartPayload("out-1", home + "/one"), hook_env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(AgentOf(w.WaitSession("out-1", [](const wire::Session& s) { return s.agent.has_value(); },
                                    10 * kSecond)),
              "agt_ostra")
        << daemon->Err();
    // Read only after out-1 is bound, so the log already holds what the first checkout caused; an
    // equal log later means out-2 added no call.
    const std::string log_before = testing::ReadFile(home + "/git.log");
    r = h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"},
               e2e::StartPayload("out-2", home + "/two"), hook_env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The wait comes before the log is compared, since a git started for out-2 could otherwise be
    // missed.
    std::optional<e2e::SessionsWatcher::Seen> two = w.WaitSession(
        "out-2", [](const wire::Session& s) { return s.agent.has_value(); }, 10 * kSecond);
    EXPECT_EQ(AgentOf(two), "agt_ostra");
    EXPECT_EQ(testing::ReadFile(home + "/git.log"), log_before) << "no git during the outage";
    EXPECT_TRUE(daemon->WaitErr("git cannot answer on this machine", 5 * kSecond)) << daemon->Err();
    const std::string err = daemon->Err();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    // Two checkouts met the outage, so a line said per checkout would count 2 here.
    EXPECT_EQ(Count(err, "git cannot answer on this machine"), 1u) << err;
    e2e::StopAndExpectDrain(*daemon);
  }
}

}  // namespace
}  // namespace kesh::cli
