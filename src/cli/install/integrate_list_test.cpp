// `kesh integrate list`: each hook target's paragraph from what the
// installer found, the charters notice, and the whole listing over a temp
// HOME with faked runtimes.

#include "cli/install/integrate_list.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_read.h"
#include "integrate/charters.h"
#include "integrate/testing/plugin_runtimes.h"
#include "testing/captured_file.h"
#include "cli/common/testing/e2e_home.h"
#include "onboard/canonical.h"
#include "onboard/selection_file.h"
#include "testing/process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using integrate::Entry;
using integrate::HookStatus;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;
using Captured = ::kesh::testing::CapturedFile;
namespace fs = std::filesystem;

// The starting point of every case below: runtime here, file found, no error and no entries. Each
// case changes only what its paragraph depends on, and the path, folder and note given here come
// back in the expected texts.
HookStatus Codex() {
  HookStatus s;
  s.target = {.id = "codex", .label = "Codex", .runtime = "codex", .path = "/h/.codex/hooks.json",
              .dir = "/h/.codex", .note = "Trust the hooks once."};
  s.present = true;
  s.file_found = true;
  return s;
}

TEST(IntegrateList, EachHookTargetParagraph) {
  const std::string head = "Codex\n  /h/.codex/hooks.json\n";
  // Kept in the order in which the "incomplete" line names them, as the expected texts of the
  // guards-only and partial cases show.
  const std::vector<std::string> codex_events = {"SessionStart", "SessionEnd", "Stop",
                                                 "PreToolUse", "PostToolUse", "SubagentStop",
                                                 "UserPromptSubmit"};
  HookStatus absent = Codex();
  absent.present = false;
  absent.file_found = false;
  // file_found stays true here, because the paragraph reports an error only for a file that was
  // found.
  HookStatus unread = Codex();
  unread.err = Error(Code::kInvalidArgument, "not a JSON object");
  HookStatus no_file = Codex();
  no_file.file_found = false;
  HookStatus foreign = Codex();
  foreign.foreign = 2;
  // No plain entry at all: all seven events still count as missing, although guards sit on two of
  // them, and the command shown falls back to the first guard's.
  HookStatus guards = Codex();
  for (const char* ev : {"PreToolUse", "PreToolUse", "PostToolUse"})
    guards.ours.push_back({.event = ev, .command = std::string("guard ") + ev, .guard = true});
  HookStatus complete = Codex();
  for (const std::string& ev : codex_events) complete.ours.push_back({.event = ev, .command = "kesh hook " + ev});
  complete.ours.push_back({.event = "PreToolUse", .command = "guard", .guard = true});
  complete.foreign = 1;
  // The guard comes first on purpose of the check: the paragraph must pass over it and show the
  // plain hook's command, and Stop must not be listed as missing.
  HookStatus partial = Codex();
  partial.ours = {{.event = "Stop", .command = "guard", .guard = true},
                  {.event = "Stop", .command = "kesh hook stop"}};

  struct Case {
    std::string name;
    HookStatus s;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"absent", absent, "  not installed on this machine (/h/.codex does not exist)\n"},
      {"unreadable", unread, "  unreadable: not a JSON object\n"},
      {"no file", no_file, "  no settings file yet — `kesh integrate install` will create one\n"},
      // No entry of ours: no note either.
      {"others only", foreign, "  kesh: not installed\n  other tools' hooks here: 2 (untouched)\n"},
      {"guards only", guards,
       "  kesh: 3 hooks (0 + 3 guard hooks) — PreToolUse, PreToolUse, PostToolUse\n"
       "  incomplete: SessionStart, SessionEnd, Stop, PreToolUse, PostToolUse, SubagentStop, "
       "UserPromptSubmit missing\n"
       "  guard PreToolUse\n  other tools' hooks here: 0 (untouched)\n"
       "  NOTE: Trust the hooks once.\n"},
      // Codex fires no Notification, so seven plain entries are complete.
      {"complete", complete,
       "  kesh: 8 hooks (7 + 1 guard hooks) — SessionStart, SessionEnd, Stop, PreToolUse, "
       "PostToolUse, SubagentStop, UserPromptSubmit, PreToolUse\n"
       "  kesh hook SessionStart\n  other tools' hooks here: 1 (untouched)\n"
       "  NOTE: Trust the hooks once.\n"},
      {"partial", partial,
       "  kesh: 2 hooks (1 + 1 guard hooks) — Stop, Stop\n"
       "  incomplete: SessionStart, SessionEnd, PreToolUse, PostToolUse, SubagentStop, "
       "UserPromptSubmit missing\n"
       "  kesh hook stop\n  other tools' hooks here: 0 (untouched)\n"
       "  NOTE: Trust the hooks once.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each body ends with one line end, and the one added here is the blank line that closes a
    // paragraph.
    EXPECT_EQ(HookTargetParagraph(c.s), head + c.body + "\n");
  }
}

class ListHere : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same canonical spelling goes into HOME and into the expected texts, so that paths can be
    // compared as plain strings.
    home_ = onboard::Canonical(tmp_.path());
    env_.Set("HOME", home_);
    // Values inherited from the shell that runs the tests could point the listing at folders
    // outside the temp HOME, or make it skip the runtimes.
    env_.Set("CODEX_HOME", "");
    env_.Set("CLAUDE_CONFIG_DIR", "");
    env_.Set("KESH_SKIP_RUNTIMES", "");
  }
  InstallOpts Opts(Captured& out) {
    InstallOpts o;
    o.stateDir = home_ + "/state";
    o.out = out.file();
    o.rulebookRunner = fake_.runner();
    // The callback holds a pointer to the fixture and reads home_ when it is called, so the
    // options must not outlive the test.
    o.rulebookFolder = [this] {
      return daemon::RulebookRead{{.dir = home_ + "/m", .from_install = true, .version = "0.1.0",
                                   .tree = "t"},
                                  Ok()};
    };
    o.mcpRuntime = [](std::string_view name) {
      return runtimes::Choice{.Name = std::string(name), .Exe = "/bin/" + std::string(name)};
    };
    return o;
  }
  TempDir tmp_;
  std::string home_;
  testing::ScopedEnv env_;
  integrate::fixture::PluginRuntimes fake_;
};

TEST_F(ListHere, AMachineWithoutCodexStillListsTheRulebookAndRoles) {
  // Writing this file also creates the .claude folder, while .codex is never made. One listing
  // thus covers a runtime that is here and one that is not.
  WriteFile(home_ + "/.claude/settings.json",
            R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"other-tool"}]}]}})");
  Captured out;
  EXPECT_EQ(IntegrateList(Opts(out)), 0);
  const std::string text = out.text();
  const std::string claude = "Claude Code\n  " + home_ +
                             "/.claude/settings.json\n  kesh: not installed\n"
                             "  other tools' hooks here: 1 (untouched)\n\n";
  // This has to stop the test on failure: the substr below starts at claude.size() and throws if
  // the text is shorter than that.
  ASSERT_TRUE(text.starts_with(claude)) << text;
  const std::string codex = "Codex\n  " + home_ + "/.codex/hooks.json\n  not installed on this "
                            "machine (" + home_ + "/.codex does not exist)\n\n";
  // Comparing at a fixed position proves that the Codex paragraph follows directly, with nothing
  // in between.
  EXPECT_EQ(text.substr(claude.size(), codex.size()), codex);
  EXPECT_NE(text.find("\nKesh rulebook (the kesh-protocol plugin)\n"), std::string::npos) << text;
  // Without an older charter the listing ends with the roles paragraph.
  EXPECT_TRUE(text.ends_with("Codex roles — " + home_ + "/.codex/config.toml: 0 by Kesh\n"
                             "  instructions: " + home_ + "/state/codex-roles\n\n"))
      << text;
}

TEST_F(ListHere, TheChartersNotice) {
  const std::string state = home_ + "/state";
  // Each call captures into a new file, so the text of one step cannot turn up in the next.
  auto notice = [&] {
    Captured out;
    ListCharterNotice(Opts(out));
    return out.text();
  };
  // No receipt exists yet, and that counts as having no older charters, not as a failed read.
  EXPECT_EQ(notice(), "");
  WriteFile(state + "/repos.json", "{not json");
  EXPECT_TRUE(notice().starts_with("Agent charters\n  could not read Kesh's receipt: ")) << notice();

  // Two charters written under an older block.
  constexpr char kV3[] =
      "<!-- kesh:contract:begin -->\n## Working with Kesh\n\nSay who you are.\n"
      "<!-- kesh:contract:v3 -->\n<!-- kesh:contract:end -->\n";
  // Has to be in scope while the notice is taken, so that the v3 text in the two charters below is
  // recognised as an older block.
  integrate::internal::ScopedExtraShipped older(
      std::vector<integrate::internal::ShippedBlock>{{"v3", kV3}});
  const std::string repo = home_ + "/r";
  WriteFile(repo + "/a.md", kV3);
  WriteFile(repo + "/b.md", kV3);
  onboard::Selection sel;
  sel.written.push_back({.path = repo, .charters = {"a.md", "b.md"}});
  // Saving also replaces the broken receipt from the step before; otherwise the next notice would
  // still be the read error.
  ASSERT_TRUE(onboard::SaveSelection(state, sel));
  // Two charters take the plural sentence. It is too long for one line, so it breaks after
  // "integrate" and goes on under a deeper indent.
  EXPECT_EQ(notice(), "Agent charters\n  2 charters still carry an older Kesh block — run `kesh "
                      "integrate\n        install` in a terminal to bring them up to date\n\n");
}

TEST(IntegrateListVerb, StatusIsTheSameListAndChangesNothing) {
  e2e::Home h;
  const testing::ProgramResult r =
      h.Kesh({"integrate", "status"}, "", {"KESH_SKIP_RUNTIMES=1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A word past the verb's is refused, not dropped.
  EXPECT_EQ(h.Kesh({"integrate", "status", "extra"}, "", {"KESH_SKIP_RUNTIMES=1"}).exit_code, 2);
  EXPECT_TRUE(r.out.starts_with("Claude Code\n  " + h.home() + "/.claude/settings.json\n  not "
                                "installed on this machine ("))
      << r.out;
  EXPECT_NE(r.out.find("\n  not checked — skipped: KESH_SKIP_RUNTIMES is set"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nCodex roles — "), std::string::npos) << r.out;
  // Listing must not create the folders it looks for, or the next run would take the runtimes as
  // installed.
  EXPECT_FALSE(fs::exists(h.home() + "/.claude"));
  EXPECT_FALSE(fs::exists(h.home() + "/.codex"));

  // The same facts as one JSON document; --json is no longer ignored.
  const testing::ProgramResult j = h.Kesh({"integrate", "list", "--json"}, "", {"KESH_SKIP_RUNTIMES=1"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  auto doc = json::Document::Parse(j.out);
  ASSERT_TRUE(doc) << j.out;
  const json::Value hooks = doc->root().Get("hooks");
  // Stops the test on an empty array, because the checks below read element 0.
  ASSERT_GE(hooks.size(), 1u) << j.out;
  EXPECT_EQ(hooks.At(0).Get("label").String(), "Claude Code");
  EXPECT_EQ(hooks.At(0).Get("path").String(), h.home() + "/.claude/settings.json");
  EXPECT_EQ(hooks.At(0).Get("runtime_here").Bool(), false);
  EXPECT_EQ(hooks.At(0).Get("kesh").size(), 0u);
  // The line is searched for through the whole array, so the test does not depend on where in the
  // rulebook paragraph it stands.
  bool skipped = false;
  for (size_t i = 0; i < doc->root().Get("rulebook").size(); ++i) {
    skipped = skipped || doc->root().Get("rulebook").At(i).String()->contains("KESH_SKIP_RUNTIMES is set");
  }
  EXPECT_TRUE(skipped) << j.out;
  // The roles paragraph is a heading and an instructions line. Its closing blank line is dropped
  // in the capture, which leaves two elements.
  ASSERT_EQ(doc->root().Get("codex_roles").size(), 2u) << j.out;
  EXPECT_TRUE(doc->root().Get("codex_roles").At(0).String()->starts_with("Codex roles — ")) << j.out;
  EXPECT_FALSE(fs::exists(h.home() + "/.claude"));
}

}  // namespace
}  // namespace kesh::cli
