/*
 * Runs install, dry run and removal of the "kesh" registration against shell scripts that stand in
 * for claude and codex, then checks each MCPResult and often the exact command lines the scripts
 * logged. A test first places the answers, then makes the call, then reads the log. Answers are
 * fixed files, so `list` keeps saying the same thing after a remove or an add; what an install did
 * shows only in the log and the result. HOME points into a temporary folder for each test, so the
 * paths in the sentences are predictable.
 */
#include "integrate/mcp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "testing/scoped_env.h"
#include "integrate/testing/files.h"
#include "testing/temp_dir.h"

namespace kesh::integrate::mcp_test {
namespace {

using testing::ReadFile;
using testing::TempDir;
using integrate::fixture::ErrText;

// A stand-in for claude or codex: logs each call's argv as one line of
// bracketed words, then answers a subcommand (its second word: list, get,
// add, remove) from <sub>.out, <sub>.err and <sub>.rc in its folder.
class FakeRuntime {
 public:
  // The script picks its answer by "$2" because both runtimes are called as `<exe> mcp <sub> …`. A
  // subcommand with no answer files prints nothing and exits 0, so a test only has to describe the
  // steps whose output or failure matters.
  explicit FakeRuntime(const std::string& name) {
    choice_.Name = name;
    choice_.Exe = dir_.Sub(name);
    // The log is opened with >> so that calls add up, while the environment dump uses > and keeps
    // just the latest call of that subcommand. The .rc file is read last, after output and
    // environment are written, so a failing call still leaves its traces.
    testing::WriteFile(choice_.Exe,
                       "#!/bin/sh\n"
                       "d='" + dir_.path() + "'\n"
                       "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> \"$d/log\"\n"
                       "[ -f \"$d/$2.out\" ] && cat \"$d/$2.out\"\n"
                       "[ -f \"$d/$2.err\" ] && cat \"$d/$2.err\" >&2\n"
                       "env > \"$d/$2.env\"\n"
                       "exit $(cat \"$d/$2.rc\" 2>/dev/null || echo 0)\n");
    ::chmod(choice_.Exe.c_str(), 0755);
  }

  // Must come before the call it is meant for. A later Answer for the same subcommand replaces the
  // output and exit status, but an empty err leaves an earlier .err file as it was.
  void Answer(const std::string& sub, const std::string& out, int rc = 0,
              const std::string& err = "") {
    testing::WriteFile(dir_.Sub(sub + ".out"), out);
    testing::WriteFile(dir_.Sub(sub + ".rc"), std::to_string(rc) + "\n");
    if (!err.empty()) testing::WriteFile(dir_.Sub(sub + ".err"), err);
  }
  // Every call so far, one line each.
  std::vector<std::string> Calls() const {
    // The log ends in a line break, so the split leaves an empty last piece: "[mcp][list]\n" gives
    // "[mcp][list]" and "". Dropping it makes the size equal to the number of calls.
    std::vector<std::string> out = Split(ReadFile(dir_.Sub("log")), "\n");
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  std::string EnvOf(const std::string& sub) const { return ReadFile(dir_.Sub(sub + ".env")); }
  const runtimes::Choice& choice() const { return choice_; }
  // The bracketed part of a failure message for a choice that names no account.
  std::string Where() const { return choice_.Exe + " as the default account"; }

 private:
  TempDir dir_;
  runtimes::Choice choice_;
};

// Writes arguments the way the script logs them, so {"mcp", "list"} becomes "[mcp][list]" and a
// command built by McpAdd can be compared with a log line.
std::string Call(const Args& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

constexpr char kProgram[] = "/new/kesh";

// Text in the layout of `claude mcp get`. env goes in right after the Args line and has to bring
// its own indentation and line ends, as in "  Environment:\n    A=1\n\n".
std::string ClaudeGet(const std::string& scope, const std::string& command,
                      const std::string& args, const std::string& env = "") {
  return "kesh:\n  Scope: " + scope + "\n  Status: connected\n  Type: stdio\n  Command: " +
         command + "\n  Args: " + args + "\n" + env +
         "\nTo remove this server, run: claude mcp remove \"kesh\" -s user\n";
}

// GoogleTest builds a new fixture for each test, so both logs start out empty.
class McpTest : public ::testing::Test {
 protected:
  // home_ is declared before home_env_ and so is built first; its path has to exist before HOME
  // can be set to it.
  McpTest() : home_env_("HOME", home_.path()) {}
  TempDir home_;
  testing::ScopedEnv home_env_;
  FakeRuntime claude_{"claude"};
  FakeRuntime codex_{"codex"};
};

TEST_F(McpTest, ClaudeRegistrationOfAnotherProgramIsRepointed) {
  claude_.Answer("list", "Checking MCP server health...\n\nkesh: /old/kesh mcp - connected\n");
  // The "Environment:" heading with nothing below it still counts as no environment, so this
  // registration is plain and may be re-pointed.
  claude_.Answer("get", ClaudeGet("User config (available in all your projects)", "/old/kesh",
                                  "mcp", "  Environment:\n\n"));
  claude_.Answer("remove", "Removed MCP server kesh\n");
  claude_.Answer("add", "Added stdio MCP server kesh\n");
  MCPResult r = InstallMCP(kProgram, claude_.choice());
  ASSERT_FALSE(r.err) << ErrText(r.err);
  EXPECT_EQ(r.runtime, "claude_code");
  EXPECT_TRUE(r.available);
  EXPECT_TRUE(r.already);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.repointed, "/old/kesh");
  EXPECT_EQ(r.detail, "re-pointed `kesh` from /old/kesh to /new/kesh");
  // The order matters: list finds the name, get shows that it is plain and names another program,
  // and the old entry is removed before the new one is added.
  EXPECT_EQ(claude_.Calls(),
            (std::vector<std::string>{"[mcp][list]", "[mcp][get][kesh]",
                                      "[mcp][remove][-s][user][kesh]",
                                      "[mcp][add][-s][user][kesh][--][/new/kesh][mcp]"}));
}

// Each case breaks one condition for re-pointing: a different program, user scope, arguments
// exactly "mcp", no environment, an absolute path. The install must then leave the registration
// alone and still succeed.
TEST_F(McpTest, ClaudeRegistrationThatIsNotPlainIsKept) {
  TempDir bin;
  const std::string program = bin.Sub("kesh");
  testing::WriteFile(program, "#!/bin/sh\n");
  // Real files are needed here because a path that merely looks different may be the same binary.
  // The symbolic link resolves to program's path; the hard link resolves to its own path, so it
  // can be recognised only by comparing the files themselves.
  ASSERT_EQ(::symlink(program.c_str(), bin.Sub("via-link").c_str()), 0);
  ASSERT_EQ(::link(program.c_str(), bin.Sub("hard-link").c_str()), 0);
  const std::string user = "User config (available in all your projects)";
  struct Case {
    std::string name;
    std::string get;
  } cases[] = {
      {"the same program through a link", ClaudeGet(user, bin.Sub("via-link"), "mcp")},
      {"the same program by a second hard link", ClaudeGet(user, bin.Sub("hard-link"), "mcp")},
      {"project scope", ClaudeGet("Project config (shared via .mcp.json)", "/old/kesh", "mcp")},
      {"other arguments", ClaudeGet(user, "/old/kesh", "mcp --quiet")},
      {"an environment", ClaudeGet(user, "/old/kesh", "mcp", "  Environment:\n    A=1\n\n")},
      {"a bare command", ClaudeGet(user, "kesh", "mcp")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime claude("claude");
    // The text after "kesh:" is not parsed for the program; it is only repeated in detail, while
    // the decision rests on the `get` answer.
    claude.Answer("list", "kesh: whatever\n");
    claude.Answer("get", c.get);
    MCPResult r = InstallMCP(program, claude.choice());
    ASSERT_FALSE(r.err) << ErrText(r.err);
    EXPECT_TRUE(r.already);
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.repointed, "");
    EXPECT_EQ(r.detail, "already registered: kesh: whatever");
    // Just list and get: neither remove nor add may run.
    EXPECT_EQ(claude.Calls().size(), 2u);
  }
}

// A line counts when, after leading blanks, it starts with exactly "kesh:". That rules out the
// longer name "keshy:" and "kesh :" with a blank before the colon, while "kesh:" with nothing
// after it is enough.
TEST_F(McpTest, ClaudeListLinesThatCountAsTheRegistration) {
  struct Case {
    std::string list;
    bool registered;
  } cases[] = {
      {"   kesh: /x/kesh mcp\n", true},
      {"kesh:\n", true},
      {"keshy: /x mcp\n", false},
      {"kesh : /x mcp\n", false},
      {"No MCP servers configured.\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    FakeRuntime claude("claude");
    claude.Answer("list", c.list);
    Result<std::string> line = ClaudeMCPRegistered(claude.choice());
    ASSERT_TRUE(line.has_value()) << line.error().text();
    EXPECT_EQ(!line->empty(), c.registered) << *line;
  }
}

TEST_F(McpTest, ClaudeWithoutRegistrationGetsTheAdd) {
  claude_.Answer("list", "No MCP servers configured.\n");
  MCPResult r = InstallMCP(kProgram, claude_.choice());
  ASSERT_FALSE(r.err) << ErrText(r.err);
  EXPECT_FALSE(r.already);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.detail,
            "registered `kesh` for every project on this machine — agents can now call `announce` "
            "as a tool rather than a shell command");
  // No `get` in between: without a list line there is nothing to inspect, so the add follows
  // directly.
  EXPECT_EQ(claude_.Calls(), (std::vector<std::string>{"[mcp][list]", Call(claude::McpAdd(kProgram))}));
}

TEST_F(McpTest, FailuresCarryTheirCommandsWords) {
  {
    FakeRuntime claude("claude");
    claude.Answer("list", "", 2, "boom\n  twice\n");
    MCPResult r = InstallMCP(kProgram, claude.choice());
    // The two stderr lines "boom" and "  twice" are folded into "boom twice", which keeps the
    // message on one line. available stays true because the executable was found, even though its
    // command failed.
    EXPECT_EQ(ErrText(r.err),
              "`claude mcp list` failed [" + claude.Where() + "]: exit status 2 · stderr: boom twice");
    EXPECT_TRUE(r.available);
  }
  {
    FakeRuntime claude("claude");
    // Empty output with status 0 means not registered, not a failure, so the install goes on to
    // the add that fails here.
    claude.Answer("list", "");
    claude.Answer("add", "", 1, "no permission\n");
    MCPResult r = InstallMCP(kProgram, claude.choice());
    EXPECT_EQ(ErrText(r.err),
              "`claude mcp add` failed [" + claude.Where() + "]: exit status 1: no permission");
    EXPECT_FALSE(r.changed);
  }
}

// The worst point to fail: the old registration is gone and the new one is not in place. The error
// therefore names the removed program and gives the full command to finish by hand, and changed
// stays false although the remove succeeded.
TEST_F(McpTest, FailedAddAfterRemoveSaysHowToRestore) {
  claude_.Answer("list", "kesh: /old/kesh mcp\n");
  claude_.Answer("get", ClaudeGet("User config", "/old/kesh", "mcp"));
  claude_.Answer("add", "", 1, "disk full\n");
  MCPResult r = InstallMCP(kProgram, claude_.choice());
  EXPECT_EQ(ErrText(r.err),
            "`claude mcp add` failed [" + claude_.Where() +
                "] after removing the registration for /old/kesh — run `claude mcp add -s user "
                "kesh -- /new/kesh mcp`: exit status 1: disk full");
  EXPECT_FALSE(r.changed);

  codex_.Answer("list", R"([{"name":"kesh","transport":{"type":"stdio","command":"/old/kesh","args":["mcp"]}}])");
  codex_.Answer("add", "", 3, "nope\n");
  MCPResult c = InstallCodexMCP(kProgram, codex_.choice());
  EXPECT_EQ(ErrText(c.err),
            "`codex mcp add` failed [" + codex_.Where() +
                "] after removing the registration for /old/kesh — run `codex mcp add kesh -- "
                "/new/kesh mcp`: exit status 3: nope");
  // Codex needs no `get`, because the JSON list already carries the command, arguments and the
  // rest of what decides whether an entry is plain.
  EXPECT_EQ(codex_.Calls(), (std::vector<std::string>{"[mcp][list][--json]", "[mcp][remove][kesh]",
                                                      "[mcp][add][kesh][--][/new/kesh][mcp]"}));
}

// Covers the three outcomes of a Codex install: an unusable list stops it after one call, a
// missing or plain old entry leads to an add, and anything else is preserved.
TEST_F(McpTest, CodexListAnswers) {
  // Has no "enabled" key, and the cases built on it are re-pointed, so an absent key counts as
  // enabled.
  const std::string plain_old =
      R"({"name":"kesh","transport":{"type":"stdio","command":"/old/kesh","args":["mcp"]}})";
  // The search stops at the first "kesh", so a nameless server is an error before it and goes
  // unnoticed after it. Key names match in any letter case, and an entry without "type" still
  // passes as stdio. A null list is an error, unlike the empty list, which leads to a plain add.
  struct Case {
    std::string name;
    std::string list;
    std::string err;   // expected error, or empty
    bool added;        // the add ran
    bool repointed;
  } cases[] = {
      {"an empty list", "[]", "", true, false},
      {"null", "null", "`codex mcp list --json` returned null instead of a server list", false,
       false},
      {"not JSON", "oops", "could not read `codex mcp list --json`: ", false, false},
      {"a nameless server first", R"([{"name":""},)" + plain_old + "]",
       "`codex mcp list --json` returned a server without a name", false, false},
      {"a nameless server after kesh", "[" + plain_old + R"(,{"name":""}])", "", true, true},
      {"keys in another case, unknown keys", R"([{"NAME":"kesh","extra":1,"Transport":{"Command":"/old/kesh","args":["mcp"]}}])",
       "", true, true},
      {"disabled", R"([{"name":"kesh","enabled":false,"transport":{"command":"/old/kesh","args":["mcp"]}}])",
       "", false, false},
      {"a working folder", R"([{"name":"kesh","transport":{"command":"/old/kesh","args":["mcp"],"cwd":"/w"}}])",
       "", false, false},
      {"an environment", R"([{"name":"kesh","transport":{"command":"/old/kesh","args":["mcp"],"env":{"A":"1"}}}])",
       "", false, false},
      {"a time-out", R"([{"name":"kesh","tool_timeout_sec":5,"transport":{"command":"/old/kesh","args":["mcp"]}}])",
       "", false, false},
      {"the running program", R"([{"name":"kesh","transport":{"command":"/new/kesh","args":["mcp"]}}])",
       "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime codex("codex");
    codex.Answer("list", c.list);
    MCPResult r = InstallCodexMCP(kProgram, codex.choice());
    EXPECT_EQ(r.runtime, "codex");
    if (!c.err.empty()) {
      // Compared as a prefix because for "oops" the JSON parser's own words follow the colon.
      EXPECT_TRUE(HasPrefix(ErrText(r.err), c.err)) << ErrText(r.err);
      EXPECT_EQ(codex.Calls().size(), 1u);
      continue;
    }
    ASSERT_FALSE(r.err) << ErrText(r.err);
    const std::vector<std::string> calls = codex.Calls();
    // The add is looked for as the last call, since a re-pointing runs a remove before it and a
    // first registration does not.
    EXPECT_EQ(!calls.empty() && calls.back() == Call(codex::McpAdd(kProgram)), c.added);
    EXPECT_EQ(r.changed, c.added);
    if (c.repointed) {
      EXPECT_EQ(r.repointed, "/old/kesh");
      EXPECT_EQ(r.detail,
                "re-pointed `kesh` from /old/kesh to /new/kesh — start a new session to load it");
    } else if (c.added) {
      EXPECT_EQ(r.detail, "registered `kesh` for Codex — start a new session to load its tools");
    } else {
      EXPECT_EQ(r.detail, "already registered: kesh (existing registration preserved)");
      EXPECT_EQ(calls.size(), 1u);
    }
  }
}

TEST_F(McpTest, CodexCommandsGetTheScrubbedEnvironment) {
  testing::ScopedEnv env("CMUX_WORKSPACE_ID", "w1");
  env.Set("CMUX_SURFACE_ID", "s1");
  // A third variable shows that the two ids are taken out singly and the rest of the environment
  // gets through.
  env.Set("KESH_KEPT", "yes");
  codex_.Answer("list", "[]");
  ASSERT_FALSE(InstallCodexMCP(kProgram, codex_.choice()).err);
  const std::string seen = codex_.EnvOf("list");
  EXPECT_TRUE(Contains(seen, "KESH_KEPT=yes"));
  EXPECT_FALSE(Contains(seen, "CMUX_WORKSPACE_ID"));
  EXPECT_FALSE(Contains(seen, "CMUX_SURFACE_ID"));
  // Claude Code's inherit everything.
  claude_.Answer("list", "");
  ASSERT_FALSE(InstallMCP(kProgram, claude_.choice()).err);
  EXPECT_TRUE(Contains(claude_.EnvOf("list"), "CMUX_WORKSPACE_ID=w1"));
}

// Neither choice has an Exe, only the folders searched. That is reported in detail or would and is
// not an error, so a machine with just one runtime can still be set up.
TEST_F(McpTest, AbsentRuntimeRunsNothingAndSaysSo) {
  runtimes::Choice claude{.Name = "claude", .Searched = {"/usr/bin"}};
  runtimes::Choice codex{.Name = "codex", .Searched = {"/usr/bin"}};
  std::vector<MCPResult> in = InstallMCPs(kProgram, claude, codex);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].detail, runtimes::Absent(claude) +
                              ". The announce tool was not registered — agents can still announce "
                              "with `/new/kesh announce`");
  EXPECT_EQ(in[1].detail, runtimes::Absent(codex) + ". Kesh tools were not registered");
  std::vector<MCPResult> out = UninstallMCPs(claude, codex);
  EXPECT_EQ(out[0].detail, runtimes::Absent(claude) + "; nothing to remove");
  EXPECT_EQ(out[1].detail, runtimes::Absent(codex) + "; nothing to remove");
  std::vector<MCPResult> dry = DescribeMCPs(kProgram, claude, codex);
  EXPECT_EQ(dry[0].would, "would skip the announce tool: " + runtimes::Absent(claude) +
                              " — agents can still announce with `/new/kesh announce`");
  EXPECT_EQ(dry[1].would, "would skip Kesh tools: " + runtimes::Absent(codex));
  for (const auto* list : {&in, &out, &dry})
    for (const MCPResult& r : *list) {
      EXPECT_FALSE(r.available);
      EXPECT_FALSE(r.err);
    }
}

TEST_F(McpTest, DescribeRunsNoCommand) {
  // An empty CODEX_HOME counts as unset, so the sentence names .codex under the temporary HOME
  // whatever the surrounding environment holds.
  testing::ScopedEnv env("CODEX_HOME", "");
  std::vector<MCPResult> dry = DescribeMCPs(kProgram, claude_.choice(), codex_.choice());
  EXPECT_EQ(dry[0].would,
            "would register the announce tool in " + home_.Sub(".claude.json") +
                " (user scope, through `claude mcp add`) unless it is registered there already; a "
                "plain registration naming a different kesh binary is re-pointed to /new/kesh");
  EXPECT_EQ(dry[1].would,
            "would register Kesh tools in " + home_.Sub(".codex/config.toml") +
                " (through `codex mcp add`) unless already registered; existing registrations are "
                "preserved, except a plain one naming a different kesh binary, which is re-pointed "
                "to /new/kesh");
  EXPECT_TRUE(dry[0].available && dry[1].available);
  // available is true for both, yet the logs are empty: finding the executable is enough for a dry
  // run.
  EXPECT_TRUE(claude_.Calls().empty());
  EXPECT_TRUE(codex_.Calls().empty());
}

// Removal has no plainness check. The Claude entry names a foreign path and the Codex one is
// disabled with no arguments, and both go.
TEST_F(McpTest, UninstallRemovesWhateverItNames) {
  claude_.Answer("list", "kesh: /elsewhere/kesh mcp\n");
  claude_.Answer("remove", "  Removed MCP server kesh from user config\n");
  codex_.Answer("list", R"([{"name":"kesh","enabled":false,"transport":{"command":"x"}}])");
  codex_.Answer("remove", "Removed global MCP server 'kesh'.\n");
  std::vector<MCPResult> out = UninstallMCPs(claude_.choice(), codex_.choice());
  ASSERT_FALSE(out[0].err) << ErrText(out[0].err);
  ASSERT_FALSE(out[1].err) << ErrText(out[1].err);
  // detail is the command's own output with the surrounding blanks trimmed.
  EXPECT_EQ(out[0].detail, "Removed MCP server kesh from user config");
  EXPECT_EQ(out[1].detail, "Removed global MCP server 'kesh'.");
  EXPECT_TRUE(out[0].changed && out[1].changed);
  EXPECT_EQ(claude_.Calls().back(), "[mcp][remove][-s][user][kesh]");
  EXPECT_EQ(codex_.Calls().back(), "[mcp][remove][kesh]");

  FakeRuntime claude("claude"), codex("codex");
  claude.Answer("list", "");
  codex.Answer("list", "[]");
  out = UninstallMCPs(claude.choice(), codex.choice());
  EXPECT_EQ(out[0].detail, "not registered");
  EXPECT_EQ(out[1].detail, "not registered");
  EXPECT_FALSE(out[0].changed || out[1].changed);

  codex.Answer("list", "[{\"name\":\"kesh\"}]");
  codex.Answer("remove", "", 4, "locked\n");
  MCPResult failed = UninstallCodexMCP(codex.choice());
  EXPECT_EQ(ErrText(failed.err),
            "`codex mcp remove` failed [" + codex.Where() + "]: exit status 4: locked");
}

TEST_F(McpTest, CodexMCPFileFollowsCodexHome) {
  {
    testing::ScopedEnv env("CODEX_HOME", "/elsewhere/codex");
    EXPECT_EQ(CodexMCPFile(), "/elsewhere/codex/config.toml");
  }
  {
    testing::ScopedEnv env("CODEX_HOME", "");
    EXPECT_EQ(CodexMCPFile(), home_.Sub(".codex/config.toml"));
  }
  // Here the folder comes from the choice's own environment entry, and the blanks around the value
  // are dropped: "CODEX_HOME= /acct/two " gives /acct/two.
  runtimes::Choice c{.Name = "codex", .Env = {"CODEX_HOME= /acct/two "}};
  EXPECT_EQ(CodexConfigFile(c), "/acct/two/config.toml");
  EXPECT_EQ(MCPFile(), home_.Sub(".claude.json"));
}

// A file that does not exist yet means not configured, while one that cannot be parsed is an
// error, so a broken config is not mistaken for an empty one.
TEST_F(McpTest, CodexMCPConfiguredReadsTheServersTable) {
  const std::string file = home_.Sub("config.toml");
  Result<bool> missing = CodexMCPConfigured(file);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  struct Case {
    std::string text;
    bool configured;
  } cases[] = {
      {"[mcp_servers.kesh]\ncommand = \"/k\"\n", true},
      {"[mcp_servers.other]\ncommand = \"/o\"\n", false},
      {"model = \"o3\"\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::WriteFile(file, c.text);
    Result<bool> got = CodexMCPConfigured(file);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.configured);
  }
  // The table header is never closed, which is not valid TOML. Only the start of the message is
  // checked, as the parser's own words follow it.
  testing::WriteFile(file, "[mcp_servers\n");
  Result<bool> bad = CodexMCPConfigured(file);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(HasPrefix(bad.error().text(), "reading " + file + ": ")) << bad.error().text();
}

}  // namespace
}  // namespace kesh::integrate::mcp_test
