// `kesh agent icon` through the real binary, answered by the compiled
// stand-in for claude; and the style file, the prompt and the element cut.

#include "cli/agentparts/agent_icon.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/os/lookpath.h"
#include "base/strings.h"
#include "cli/agentparts/chart_home.h"
#include "cli/common/testing/e2e_home.h"
#include "runtimes/testing/fake_runtime.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace agent_icon_test {
namespace {

using e2e::Home;
using kesh::testing::ProgramResult;
using kesh::testing::ReadFile;
using kesh::testing::WriteFile;

// Meets the contract the prompt states: one path, a flat fill attribute and a viewBox. Tests
// compare the written icon with it byte for byte.
constexpr std::string_view kGlyph =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path fill="#1d4ed8" d="M12 3 L21 12 L12 21 L3 12 Z"/></svg>)";
// Keeps the viewBox and flat fills and breaks only the one-path rule, so the refusal it provokes
// is predictable.
constexpr std::string_view kTwoPaths =
    R"(<svg viewBox="0 0 24 24"><path fill="#000" d="M1 1 L2 2"/><path fill="#000" d="M3 3 L4 4"/></svg>)";
// The validator's full wording for kTwoPaths, with the count of 2 in it. It is expected both in
// the corrective prompt and in the final error line.
constexpr std::string_view kTwoPathsRefusal = "the SVG has 2 <path> elements — the contract is exactly one";
// Must match the text writeStyle produces, comment lines included. Other tests cut it at "palette"
// to get the expected file header and append their own keys.
constexpr std::string_view kStyle =
    "# Kesh team style — read by `kesh agent icon` and every future visual\n"
    "# asset generator. Committed, so the whole team draws the same way.\n"
    "\n"
    "[icons]\n"
    "palette = \"ink blue\"\n"
    "feel = \"geometric\"\n"
    "tone = \"calm\"\n";

std::string ClaudeSays(const std::string& text) {
  return nlohmann::json{{"type", "result"}, {"result", text}, {"is_error", false}, {"session_id", "ses-1"}}.dump();
}

// Renders the file as a picture, where rsvg-convert is installed.
void ExpectRenders(const std::string& svg_file) {
  // Without the converter the check is skipped on a developer's machine, but it counts as a
  // failure where CI is set, so it cannot go missing there unnoticed.
  auto rsvg = LookPath("rsvg-convert", getenv("PATH") ? getenv("PATH") : "");
  if (!rsvg) {
    if (getenv("CI") != nullptr) ADD_FAILURE() << "rsvg-convert is missing: run scripts/install-deps";
    return;
  }
  kesh::testing::TempDir dir;
  const ProgramResult r =
      kesh::testing::RunProgram({*rsvg, "-o", dir.Sub("icon.png"), svg_file}, {"PATH=/usr/bin:/bin", "HOME=" + dir.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

class AgentIcon : public ::testing::Test {
 protected:
  // claude is built from tools, and the paths below from h, so those members must stay declared
  // first. The constructor body can use repo although it is declared last, because all members are
  // initialized before the body runs.
  AgentIcon() : claude(tools.Sub("fake"), "claude") {
    kesh::testing::InitRepo(repo);
    Declare("ostra", "reviews the diffs");
    // The description differs from the purpose declared above, so a test can tell from the prompt
    // which of the two was used.
    WriteFile(repo + "/.claude/agents/ostra.md", "---\nname: ostra\ndescription: the charter's words\n---\nRead.\n");
  }
  // Writes a declaration file holding this one agent. An empty purpose leaves the key out
  // altogether, and the charter path stays ostra.md whatever the name. Bare keys passed in more
  // land in the agent.charter table, since they follow its header.
  void Declare(const std::string& name, const std::string& purpose, const std::string& more = "") {
    WriteFile(repo + "/.kesh/agent.toml", "[[agent]]\nname = \"" + name + "\"\n" +
                                              (purpose.empty() ? "" : "purpose = \"" + purpose + "\"\n") +
                                              "[agent.charter]\npath = \".claude/agents/ostra.md\"\n" + more);
  }
  // Runs the verb from a subfolder, so each call also shows that the declaration is found by
  // walking up. input is piped and is not a terminal, which is why no style question is ever asked
  // through this helper.
  ProgramResult Icon(std::vector<std::string> extra, const std::string& input = "") {
    std::vector<std::string> args = {"/usr/bin/env", "-C", repo + "/sub", KESH_BINARY, "agent", "icon"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::filesystem::create_directories(repo + "/sub");
    return kesh::testing::RunProgram(
        args, h.Env({"KESH_CLAUDE=" + claude.path(), "KESH_LIVE_RUNTIMES=1", "TMPDIR=" + h.home()}), input);
  }
  // Replies are numbered from 1: stdout.1 answers the first run and stdout.2 the corrective one.
  void Says(int n, std::string_view text) { claude.Set("stdout." + std::to_string(n), ClaudeSays(std::string(text))); }
  // n counts from 1 as well. A call that never happened gives an empty string, so the comparison
  // fails with a readable message instead of reading past the end.
  std::string Prompt(size_t n) const {
    const auto calls = claude.Calls();
    return calls.size() >= n ? calls[n - 1].stdin_data : "";
  }

  Home h;
  kesh::testing::TempDir tools;
  runtimes::testing::FakeRuntime claude;
  const std::string repo = h.home() + "/repo";
  const std::string icon = repo + "/.kesh/agents/ostra/icon.svg";
  const std::string style = repo + "/.kesh/style.toml";
};

// The plain successful path: prose and a code fence around the glyph are dropped, one run is
// enough, and the committed style is left as it was.
TEST_F(AgentIcon, AFencedReplyIsWrittenAsTheElementAndOneLineEnd) {
  WriteFile(style, std::string(kStyle));
  Says(1, "Here is the glyph:\n```svg\n" + std::string(kGlyph) + "\n```\nIt reads at 16 px.");
  const ProgramResult r = Icon({"ostra"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The second line of the announcement starts with the executable's path, so the owner can see
  // which runtime is being run.
  EXPECT_TRUE(r.out.starts_with("claude is drawing ostra's icon — a moment, on your plan…\n  " + claude.path()))
      << r.out;
  EXPECT_TRUE(r.out.ends_with(
      "\nwrote .kesh/agents/ostra/icon.svg — commit it with your work; the app draws it beside ostra's name.\n"))
      << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(icon), std::string(kGlyph) + "\n");
  EXPECT_EQ(ReadFile(style), kStyle);
  ASSERT_EQ(claude.Calls().size(), 1u);
  const std::string prompt = Prompt(1);
  EXPECT_TRUE(prompt.starts_with("You are drawing the icon for the AI agent \"ostra — reviews the diffs\"."))
      << prompt.substr(0, 120);
  // The tone line is followed directly by the closing instruction, which shows that a repository
  // without guidance adds no section at all.
  EXPECT_TRUE(Contains(prompt, "\n\nThe team's committed style (.kesh/style.toml):\n- palette: ink blue\n"
                               "- glyph feel: geometric\n- tone: calm\n\nOutput ONLY the <svg> element."))
      << prompt;
  // perms::all also covers the setuid, setgid and sticky bits, so the comparison would fail if one
  // of them were set.
  EXPECT_EQ(std::filesystem::status(icon).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  ExpectRenders(icon);
}

TEST_F(AgentIcon, ARefusedDrawingIsSentBackOnceWithItsReason) {
  WriteFile(style, std::string(kStyle));
  Says(1, kTwoPaths);
  Says(2, kGlyph);
  // The name comes after a flag here, so it is found among the arguments left over from parsing
  // and not as the first word.
  const ProgramResult r = Icon({"--runtime", "claude", "ostra"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(
      "wrote .kesh/agents/ostra/icon.svg — commit it with your work; the app draws it beside ostra's name.\n"));
  ASSERT_EQ(claude.Calls().size(), 2u);
  // Checks the whole second prompt: the first one unchanged, then the reason. The refused drawing
  // is not quoted back.
  EXPECT_EQ(Prompt(2), Prompt(1) + "\n\nYour previous drawing was refused: " + std::string(kTwoPathsRefusal) +
                           "\nFix exactly that and output ONLY the corrected <svg> element.");
  EXPECT_EQ(ReadFile(icon), std::string(kGlyph) + "\n");
  ExpectRenders(icon);
}

// A refusal is tried twice, but a run error ends after one call; the calls field pins that
// difference. In the second case the last reply opens an element and never closes it, which counts
// as having none.
TEST_F(AgentIcon, FailedDrawingsEndWithOneLineAndNoIcon) {
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    bool fail_run;
    std::string err;
    size_t calls;
  } cases[] = {
      {"two refused drawings", {std::string(kTwoPaths), std::string(kTwoPaths)}, false,
       "kesh agent icon: refused: " + std::string(kTwoPathsRefusal) + "\n", 2},
      {"no element twice", {"I cannot draw.", "<svg viewBox=\"0 0 24 24\">"}, false,
       "kesh agent icon: refused: no <svg> element in the reply\n", 2},
      {"a run error", {}, true, "kesh agent icon: claude failed: ", 1},
  };
  WriteFile(style, std::string(kStyle));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with no recorded calls, no replies and no forced exit code, so nothing
    // left by the case before can change its count or its answer.
    std::filesystem::remove_all(claude.dir() + "/calls");
    for (int n = 1; n <= 2; ++n) claude.Remove("stdout." + std::to_string(n));
    claude.Remove("exit");
    for (size_t i = 0; i < c.replies.size(); ++i) Says(static_cast<int>(i + 1), c.replies[i]);
    if (c.fail_run) claude.Set("exit", "3");
    const ProgramResult r = Icon({"ostra"});
    EXPECT_EQ(r.exit_code, 1);
    // Only the start is compared, because the run error goes on with detail after "claude failed:
    // ". The line count below still holds the whole message to one line.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(claude.Calls().size(), c.calls);
    EXPECT_FALSE(std::filesystem::exists(icon));
  }
}

// The blocks share one repository and run in order, and each first puts the style file into the
// state it needs. The recorded calls are cleared between them so that Prompt(1) belongs to the
// current run.
TEST_F(AgentIcon, TheStyleIsReadOrAskedOnceAndCommitted) {
  Says(1, kGlyph);
  {
    SCOPED_TRACE("a committed style wins over the flags and nothing is asked");
    WriteFile(style, std::string(kStyle));
    const ProgramResult r = Icon({"ostra", "--palette", "red"}, "never read\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // All three questions end in a question mark and no other expected output has one, so its
    // absence shows that nothing was asked.
    EXPECT_FALSE(Contains(r.out, "?")) << r.out;
    EXPECT_EQ(ReadFile(style), kStyle);
    EXPECT_TRUE(Contains(Prompt(1), "- palette: ink blue\n")) << Prompt(1);
  }
  {
    SCOPED_TRACE("one flag and no file: nothing asked, the file written with the blanks");
    std::filesystem::remove(style);
    std::filesystem::remove_all(claude.dir() + "/calls");
    // A single dash is accepted as well as two. One answer is enough to skip the questions and to
    // write the file.
    const ProgramResult r = Icon({"ostra", "-tone", "calm"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("wrote .kesh/style.toml — commit it; every later icon reads it instead of asking.\n"
                                  "claude is drawing"))
        << r.out;
    EXPECT_EQ(ReadFile(style), std::string(kStyle.substr(0, kStyle.find("palette"))) +
                                   "palette = \"\"\nfeel = \"\"\ntone = \"calm\"\n");
    EXPECT_TRUE(Contains(Prompt(1), "- palette: (not stated — use one quiet, neutral color)\n"
                                    "- glyph feel: (not stated — use one quiet, neutral color)\n- tone: calm\n"))
        << Prompt(1);
  }
  {
    SCOPED_TRACE("a file that is not TOML, answers piped in: nothing is asked and nothing written");
    // The table header is never closed, so the parser rejects the file and it reads as no style.
    const std::string broken = "[icons\npalette = ";
    WriteFile(style, broken);
    std::filesystem::remove_all(claude.dir() + "/calls");
    // Three usable answers are waiting on the pipe, yet they must be neither read as answers nor
    // committed, because the input is not a terminal.
    const ProgramResult r = Icon({"ostra"}, "ochre\nround\ncalm\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("No .kesh/style.toml yet, and no terminal to ask its three style answers in — this "
                                  "icon is drawn in one quiet, neutral color; give --palette, --feel and --tone to "
                                  "commit a style.\nclaude is drawing"))
        << r.out;
    EXPECT_FALSE(Contains(r.out, "?")) << r.out;
    // The broken file must survive unchanged, since whoever wrote it may still want to repair it.
    EXPECT_EQ(ReadFile(style), broken);
    EXPECT_TRUE(Contains(Prompt(1), "- palette: (not stated — use one quiet, neutral color)\n")) << Prompt(1);
  }
  {
    SCOPED_TRACE("no file and no input at all: nothing asked, nothing written");
    std::filesystem::remove(style);
    std::filesystem::remove_all(claude.dir() + "/calls");
    const ProgramResult r = Icon({"ostra"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(Contains(r.out, "?")) << r.out;
    EXPECT_FALSE(std::filesystem::exists(style));
  }
}

// The icon verb on a terminal: stdin, stdout and stderr on one pseudo
// terminal, the typed lines written before the program reads them. Gives
// what the terminal showed (echo included, line ends as "\n") and the exit
// code.
std::pair<std::string, int> OnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                       const std::string& typed) {
  int master = -1, slave = -1;
  // Both ends are opened before the fork, so the child can inherit the slave side while the parent
  // keeps the master.
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    return {"", -1};
  }
  // These arrays borrow the characters of args and env, which must therefore outlive the fork.
  // execve needs each array to end in a null pointer, and it does not search PATH, so the first
  // argument has to be a full path.
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  // The child starts a session of its own and puts the slave on all three standard streams, so the
  // program finds a terminal when it checks its input. If execve fails, _exit leaves with 127
  // without running the test process's exit handlers.
  if (pid == 0) {
    ::setsid();
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(slave, fd);
    ::close(master);
    ::close(slave);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  // The lines wait in the terminal's input queue until the program reads them, so they can be
  // written before any question appears.
  EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  std::string out;
  char buf[4096];
  // Ends only because the parent has closed its own copy of the slave. With that copy still open,
  // the read would block forever after the program exits.
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program's side is closed
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The terminal sends each line feed as a carriage return and a line feed; dropping the returns
  // lets tests compare with plain "\n".
  std::erase(out, '\r');
  // A program killed by a signal has no exit code and gives -1, which no expected code matches.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(AgentIcon, OnATerminalTheStyleIsAskedAndOnlyRealAnswersAreCommitted) {
  Says(1, kGlyph);
  // Icon() normally makes this folder, but this test bypasses it to run on a terminal, and env -C
  // needs the folder to exist.
  std::filesystem::create_directories(repo + "/sub");
  const std::vector<std::string> args = {"/usr/bin/env", "-C", repo + "/sub", KESH_BINARY, "agent", "icon", "ostra"};
  const std::vector<std::string> env =
      h.Env({"KESH_CLAUDE=" + claude.path(), "KESH_LIVE_RUNTIMES=1", "TMPDIR=" + h.home()});
  {
    SCOPED_TRACE("three blank answers: nothing written");
    // Each empty line answers one question, so all three are asked and answered blank. The input
    // has not ended here.
    auto [out, code] = OnTerminal(args, env, "\n\n\n");
    ASSERT_EQ(code, 0) << out;
    EXPECT_TRUE(Contains(out, "palette (the team's colors, in words)? ")) << out;
    EXPECT_TRUE(Contains(out, "no style answers given — .kesh/style.toml not written; this icon is drawn in one "
                              "quiet, neutral color.\n"))
        << out;
    EXPECT_FALSE(std::filesystem::exists(style));
  }
  {
    SCOPED_TRACE("real answers: committed");
    std::filesystem::remove_all(claude.dir() + "/calls");
    auto [out, code] = OnTerminal(args, env, "ochre \"and\" ink\nround\ncalm\n");
    ASSERT_EQ(code, 0) << out;
    // The question is followed at once by the next message because the echo of the typed lines is
    // expected earlier in the output, from when they were written.
    EXPECT_TRUE(Contains(out, "tone (calm, playful, serious, …)? wrote .kesh/style.toml — commit it;")) << out;
    // The inner quotes are escaped in the file, while the prompt checked below carries them as
    // typed.
    EXPECT_TRUE(ReadFile(style).ends_with("[icons]\npalette = \"ochre \\\"and\\\" ink\"\nfeel = \"round\"\ntone = "
                                          "\"calm\"\n"))
        << ReadFile(style);
    EXPECT_TRUE(Contains(Prompt(1), "- palette: ochre \"and\" ink\n- glyph feel: round\n- tone: calm\n")) << Prompt(1);
  }
}

// Without a runtime nothing can be drawn: nothing is asked and no style is
// written, whatever the flags say.
TEST_F(AgentIcon, WithoutARuntimeNothingIsAskedOrWritten) {
  // The environment names no claude, so resolving the runtime fails. --tone calm alone would be
  // enough to write a style, so the missing file shows that the runtime is resolved first.
  const ProgramResult r = kesh::testing::RunProgram(
      {"/usr/bin/env", "-C", repo, KESH_BINARY, "agent", "icon", "ostra", "--tone", "calm"},
      h.Env(), "ink\nround\ncalm\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("kesh agent icon: no claude or codex found")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(style));
  EXPECT_FALSE(std::filesystem::exists(icon));
}

TEST_F(AgentIcon, TheRepositorysGuidanceAndTheCharterPurposeGoIntoThePrompt) {
  WriteFile(style, std::string(kStyle));
  // Declared again without a purpose, so the charter's description has to take its place in the
  // prompt.
  Declare("ostra", "");
  WriteFile(repo + "/docs/brand.md", "Ink blue on paper, nothing else.");
  // Has the same file name as the real guidance but sits under node_modules, which the scan must
  // leave out.
  WriteFile(repo + "/node_modules/x/brand.md", "not ours");
  Says(1, kGlyph);
  const ProgramResult r = Icon({"--dir", repo, "ostra"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string prompt = Prompt(1);
  EXPECT_TRUE(prompt.starts_with("You are drawing the icon for the AI agent \"ostra — the charter's words\"."))
      << prompt.substr(0, 120);
  // Two blank lines precede the guidance: one line feed ends the tone line, and the section itself
  // starts with two more.
  EXPECT_TRUE(Contains(prompt, "- tone: calm\n\n\nThe team's committed design guidance, from repo:\n\n"
                               "--- docs/brand.md (guidelines) ---\nInk blue on paper, nothing else.\n\n"
                               "Draw in that family — the same weight, the same geometry, the same\n"
                               "restraint. Use its colors; never invent one it does not use.\n\n"
                               "Output ONLY the <svg> element."))
      << prompt;
  EXPECT_FALSE(Contains(prompt, "not ours"));
}

// Covers missing, undeclared and unusable names as well as unknown flags. No words at all and
// flags without a name are both usage errors, but they print different messages. "../x" is
// declared under that very name, so the repository is found and only the folder check can refuse
// it.
TEST_F(AgentIcon, WordsThatCannotNameAnIconAreRefusedBeforeAnyRun) {
  const std::string usage =
      "kesh agent icon <name>\n\nYour coding runtime draws the agent a simple one-color glyph; Kesh validates it "
      "and writes .kesh/agents/<name>/icon.svg for your git flow.\n";
  struct Case {
    std::vector<std::string> args;
    // The name written into agent.toml for this case, which need not be the one on the command
    // line: ghost is asked for while ostra is declared.
    std::string declared;  // empty: ostra
    int code;
    std::string err;
    bool partial = false;
  } cases[] = {
      {{}, "", 2, "kesh agent icon: missing the agent's name\nRun \"kesh agent icon --help\" for the usage.\n"},
      {{"--tone", "calm"}, "", 2, usage},
      {{"ghost"}, "", 1,
       "kesh agent icon: no .kesh/agent.toml between here and / declares \"ghost\" — run this from the agent's "
       "repository\n"},
      {{"../x"}, "../x", 1, "kesh agent icon: ../x cannot name a folder under .kesh/agents — nothing was drawn.\n"},
      // An unknown flag stops the verb before it reads a name.
      {{"--bogus", "ghost"}, "", 2, "kesh agent icon: flag provided but not defined: --bogus\nRun \"kesh agent icon --help\" for the usage.\n"},
      {{"ghost", "--bogus"}, "", 2, "kesh agent icon: flag provided but not defined: --bogus\nRun \"kesh agent icon --help\" for the usage.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    Declare(c.declared.empty() ? "ostra" : c.declared, "x");
    const ProgramResult r = Icon(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    if (c.partial) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(claude.Calls().empty());
    // Not even the parent folder may appear, which shows that the refusal came before any
    // directory was made.
    EXPECT_FALSE(std::filesystem::exists(repo + "/.kesh/agents"));
  }
}

// A committed folder link must not carry the icon or the style file out of
// the repository: refused before anything is drawn, nothing written there.
TEST_F(AgentIcon, AFolderLinkLeadingOutIsRefused) {
  // Stands beside the repository, not in it, and is the place where a write through a link would
  // show up.
  const std::string out = h.home() + "/out";
  struct Case {
    std::string link;  // inside the repository, pointing at out
    std::string err;
  } cases[] = {
      {".kesh/agents/ostra", repo + "/.kesh/agents/ostra leads outside " + repo},
      {".kesh/agents", repo + "/.kesh/agents leads outside " + repo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // Clears what the case before left. remove_all deletes a symbolic link itself and does not
    // follow it, so out has to be emptied separately.
    std::filesystem::remove_all(repo + "/.kesh/agents");
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    // Only the link's parent is created, because the last part of the path must still be free for
    // the link. For .kesh/agents/ostra that parent is .kesh/agents.
    std::filesystem::create_directories(std::filesystem::path(repo + "/" + c.link).parent_path());
    std::filesystem::create_symlink(out, repo + "/" + c.link);
    WriteFile(style, std::string(kStyle));
    Says(1, kGlyph);
    const ProgramResult r = Icon({"ostra"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("kesh agent icon: " + c.err + " (through a link) — nothing was written")) << r.err;
    // No recorded call means the path was refused before a drawing was requested.
    EXPECT_TRUE(claude.Calls().empty());
    EXPECT_TRUE(std::filesystem::is_empty(out));
  }
  // The style file's folder led out: no style.toml is written there.
  std::filesystem::remove_all(repo + "/.kesh/agents");
  std::filesystem::remove(style);
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  // Saved before .kesh is removed, then written into out, so the verb still finds the declaration
  // through the link and gets as far as the style and the icon.
  const std::string toml = ReadFile(repo + "/.kesh/agent.toml");
  std::filesystem::remove_all(repo + "/.kesh");
  std::filesystem::create_symlink(out, repo + "/.kesh");
  WriteFile(out + "/agent.toml", toml);
  Says(1, kGlyph);
  // With three real answers a style would normally be written, so only the outside check keeps it
  // out of the linked folder. settleStyle merely reports that failure and goes on; the exit code
  // of 1 comes from the icon path being refused as well.
  const ProgramResult r = Icon({"ostra", "--palette", "ink", "--feel", "round", "--tone", "calm"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_FALSE(std::filesystem::exists(out + "/style.toml"));
  EXPECT_FALSE(std::filesystem::exists(out + "/agents"));
}

// An agent declared without a charter gets its icon from its declared
// purpose.
TEST_F(AgentIcon, ACharterlessAgentIsDrawn) {
  // Written directly, because Declare always adds a charter table.
  WriteFile(repo + "/.kesh/agent.toml", "[[agent]]\nname = \"reviewer\"\npurpose = \"reads the diffs\"\n");
  WriteFile(style, std::string(kStyle));
  Says(1, kGlyph);
  const ProgramResult r = Icon({"reviewer"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(repo + "/.kesh/agents/reviewer/icon.svg"));
  EXPECT_TRUE(Contains(Prompt(1), "reads the diffs"));
}

// Reaches the same drawing through agent new. The fenced reply, the style written from one flag
// and the icon's path must behave as they do for the icon verb.
TEST_F(AgentIcon, TheNewAgentInterviewDrawsTheIconTheSameWay) {
  Says(1, "```\n" + std::string(kGlyph) + "\n```");
  // Gives the scan a logo to find, so the prompt should gain a guidance excerpt without any style
  // document in the repository.
  WriteFile(repo + "/assets/logo.svg", R"(<svg viewBox="0 0 10 10"><path d="M0 0 L10 10"/></svg>)");
  const ProgramResult r = kesh::testing::RunProgram(
      {"/usr/bin/env", "-C", repo, KESH_BINARY, "agent", "new", "scout", "--purpose", "scouts ahead", "--copy-rules",
       "none", "--chart", "no", "--icon", "yes", "--feel", "rounded"},
      h.Env({"KESH_CLAUDE=" + claude.path(), "KESH_LIVE_RUNTIMES=1", "TMPDIR=" + h.home()}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Here the announcement has no second line with the runtime's path, unlike the icon verb's, so
  // the written icon is reported directly below it.
  EXPECT_TRUE(Contains(r.out, "wrote .kesh/style.toml — commit it; every later icon reads it instead of asking.\n"
                              "claude is drawing scout's icon — a moment, on your plan…\n"
                              "wrote .kesh/agents/scout/icon.svg — commit it with your work; the app draws it "
                              "beside scout's name.\n"))
      << r.out;
  EXPECT_EQ(ReadFile(repo + "/.kesh/agents/scout/icon.svg"), std::string(kGlyph) + "\n");
  ASSERT_EQ(claude.Calls().size(), 1u);
  const std::string prompt = Prompt(1);
  EXPECT_TRUE(prompt.starts_with("You are drawing the icon for the AI agent \"scout — scouts ahead\"."));
  EXPECT_TRUE(Contains(prompt, "- glyph feel: rounded\n"));
  // The logo goes into the prompt as its viewBox and path data, not as the whole file.
  EXPECT_TRUE(Contains(prompt, "--- assets/logo.svg (logo) ---\nviewBox=\"0 0 10 10\"\nd=\"M0 0 L10 10\"\n"))
      << prompt;
}

// Two elements in one reply are kept as one string with the words between them. An opening without
// a closing, and a closing that stands only before the opening, both count as no element.
TEST(ExtractSVG, TakesFromTheFirstOpeningToTheLastClosing) {
  struct Case {
    std::string reply, svg, refusal;
  } cases[] = {
      {"```svg\n<svg a><path/></svg>\n```", "<svg a><path/></svg>", ""},
      {"first <svg>1</svg> then <svg>2</svg>.", "<svg>1</svg> then <svg>2</svg>", ""},
      {"no element", "", "no <svg> element in the reply"},
      {"<svg viewBox='0 0 1 1'>", "", "no <svg> element in the reply"},
      {"</svg> before <svg", "", "no <svg> element in the reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const extractedSVG got = extractSVG(c.reply);
    EXPECT_EQ(got.svg, c.svg);
    EXPECT_EQ(got.refusal, c.refusal);
  }
}

// The blanks are of different kinds on purpose: spaces, a tab, a line feed and empty strings must
// all count as not given. Only the tone holds a real answer.
TEST(IconPrompt, ABlankPurposeNamesTheAgentAloneAndBlankAnswersAskForOneQuietColor) {
  const std::string p = iconPrompt("ostra", "  \t", iconStyle{" ", "", "serious", "", ""}, " \n ");
  // The closing quote comes right after the name, so a blank purpose leaves no dash behind.
  EXPECT_TRUE(p.starts_with("You are drawing the icon for the AI agent \"ostra\". Output only one <svg> element: "
                            "no prose, no code fences, no tools.\n\nThe contract — a glyph, not an illustration:\n- "))
      << p;
  EXPECT_TRUE(p.ends_with("\n\nThe team's committed style (.kesh/style.toml):\n"
                          "- palette: (not stated — use one quiet, neutral color)\n"
                          "- glyph feel: (not stated — use one quiet, neutral color)\n"
                          "- tone: serious\n\nOutput ONLY the <svg> element."))
      << p;
  EXPECT_EQ(orUnstated("  ink "), "ink");
}

// Covers the exact text written, the round trip, and the line between an empty style and none.
TEST(StyleFile, WritesTheWholeFileAndReadsBackOnlyValidTOML) {
  kesh::testing::TempDir repo;
  // Sets all five fields, so the optional guidance and source lines are written too and take part
  // in the round trip.
  const iconStyle full{"ink", "rounded", "calm", "team: docs/brand.md", "team"};
  ASSERT_TRUE(writeStyle(repo.path(), full));
  EXPECT_EQ(ReadFile(styleFile(repo.path())), std::string(kStyle.substr(0, kStyle.find("palette"))) +
                                                  "palette = \"ink\"\nfeel = \"rounded\"\ntone = \"calm\"\n"
                                                  "guidance = \"team: docs/brand.md\"\nsource = \"team\"\n");
  EXPECT_EQ(readStyle(repo.path()), full);
  // extra = 3 is ignored because only known keys are looked up, while palette = 3 rejects the
  // file. A file holding just a comment is valid and gives an empty style, which is not the same
  // as none.
  struct Case {
    std::string text;
    std::optional<iconStyle> want;
  } cases[] = {
      {"[icons]\npalette = \"a\"\nextra = 3\n", iconStyle{"a", "", "", "", ""}},
      {"# nothing yet\n", iconStyle{}},
      {"[icons]\npalette = 3\n", std::nullopt},
      {"icons = \"x\"\n", std::nullopt},
      {"[icons\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(styleFile(repo.path()), c.text);
    EXPECT_EQ(readStyle(repo.path()), c.want);
  }
  std::filesystem::remove(styleFile(repo.path()));
  EXPECT_EQ(readStyle(repo.path()), std::nullopt);
  // A folder in the file's place makes both directions fail: the read gives none, and the write
  // returns an error. The file had to be removed first so that the folder could take its name.
  std::filesystem::create_directories(styleFile(repo.path()));
  EXPECT_EQ(readStyle(repo.path()), std::nullopt);
  EXPECT_FALSE(writeStyle(repo.path(), full));
}

}  // namespace
}  // namespace agent_icon_test
}  // namespace kesh::cli
