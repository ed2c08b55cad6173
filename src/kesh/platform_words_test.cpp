// The texts a new user meets first, through the real binary in a temp HOME:
// each says the Linux truth about this machine, its folders and its
// mechanisms.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"

namespace kesh::cli {
namespace {

using e2e::Home;

// What scripts/check-platform-words looks for, in short.
const std::regex kMacWords(
    R"(\bMacs?\b|macOS|~/Library|LaunchAgent|launchctl|launchd|brew install|Finder|System Settings|Rosetta|phases 1)"
    R"(|\b(Usage|Team|Health|Onboarding) page\b|Housekeeping|title bar)");

std::string Between(const std::string& s, std::string_view from, std::string_view to) {
  const size_t a = s.find(from);
  if (a == std::string::npos) return "";
  const size_t b = s.find(to, a);
  return s.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

TEST(PlatformWords, HelpNamesTheProgramAndTheLinuxDefaults) {
  Home h;
  testing::ProgramResult r = h.Kesh({"help"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string text = r.out + r.err;
  EXPECT_TRUE(text.starts_with("kesh — the Kesh daemon and its command line\n\n")) << text;
  EXPECT_EQ(
      Between(text, "Environment:\n", "  KESH_WORKING_GAP"),
      "Environment:\n"
      "  KESH_SOCKET              the daemon's socket (kesh.sock in the state folder)\n"
      "  KESH_STATE_DIR           the state folder (~/.local/state/kesh)\n"
      "  KESH_CLAUDE_PROJECTS     Claude Code's transcript folder (~/.claude/projects)\n"
      "  KESH_CODEX_SESSIONS      Codex's session folder (~/.codex/sessions)\n"
      "  KESH_CLAUDE_JSON         Claude Code's settings file (~/.claude.json; read-only, never "
      "written)\n"
      "  KESH_PRICES              the price table (prices.toml beside kesh, else near the working "
      "folder)\n"
      "  KESH_FRESHNESS_BUDGET    how stale a reading may be (15m)\n"
      "  KESH_AGENT               the agent name (read by the hook; unset)\n"
      "  KESH_SESSION             the calling session's ses_… id, where Kesh cannot work it out (unset)\n");
  // Every variable the help lists gives its default.
  for (const std::string& line : Split(Between(text, "Environment:\n", "\n\n"), "\n")) {
    if (!line.starts_with("  KESH_")) continue;
    EXPECT_TRUE(line.ends_with(")")) << line;
  }
  EXPECT_FALSE(std::regex_search(text, kMacWords)) << text;

  // The state folder is the one XDG_STATE_HOME names when it is set.
  testing::ProgramResult x = h.Kesh({"help"}, "", {"XDG_STATE_HOME=" + h.home() + "/xdg"});
  ASSERT_EQ(x.exit_code, 0) << x.err;
  EXPECT_NE((x.out + x.err).find("  KESH_STATE_DIR           the state folder (~/xdg/kesh)\n"),
            std::string::npos);
}

TEST(PlatformWords, DaemonUsageNamesTheLinuxLogFolder) {
  Home h;
  testing::ProgramResult r = h.Kesh({"daemon", "-h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with(
            "\nflags:\n"
            "  --at-login\n"
            "    \tstarted at login by a service that gives no PATH: read PATH from the state "
            "folder's daemon-env.json and write to ~/.local/state/kesh/log/daemon.log\n"
            "  --quiet\n"
            "    \tlog only errors\n")) << r.out;
  // The desktop app's launcher spells the login start the macOS way; it is
  // still taken, in every form a flag takes.
  for (const char* peer : {"-launchd", "--launchd", "--launchd=true"}) {
    SCOPED_TRACE(peer);
    testing::ProgramResult p = h.Kesh({"daemon", peer, "-h"});
    EXPECT_EQ(p.exit_code, 0) << p.err;
    EXPECT_EQ(p.err, "");
  }
}

TEST(PlatformWords, FirstTextsSayThisMachine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string says;
    bool claude = false;  // a claude executable is installed
  };
  const Case cases[] = {
      {"catch-up with no daemon",
       {"catch-up"},
       "no daemon is running, so Kesh cannot say what your sessions carry.\n"
       "start it with `kesh integrate install` (it installs a systemd user unit) or run `kesh "
       "daemon`.\n"},
      // No gh and no codex on PATH=/usr/bin:/bin in the temp HOME.
      {"health with gh and codex absent",
       {"health", "--no-refresh"},
       "\n[ok]   Codex           not found on this machine\n"},
      // Claude Code installed, no usage cache: the blocked card says where
      // the percentages show.
      {"health without Claude's limits",
       {"health", "--no-refresh"},
       "   meanwhile:    every Claude percentage in `kesh usage` reads \"unavailable\"\n", true},
      {"solo mode",
       {"team", "solo"},
       "  Solo: nothing leaves this machine. `kesh team` shows the last board, with its time.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    std::vector<std::string> env;
    if (c.claude) {
      const std::string claude = h.home() + "/bin/claude";
      testing::WriteFile(claude, "#!/bin/sh\nexit 1\n");
      ::chmod(claude.c_str(), 0755);
      env.push_back("KESH_CLAUDE=" + claude);
    }
    testing::ProgramResult r = h.Kesh(c.args, "", env);
    const std::string text = r.out + r.err;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_FALSE(std::regex_search(text, kMacWords)) << text;
  }
}

}  // namespace
}  // namespace kesh::cli
