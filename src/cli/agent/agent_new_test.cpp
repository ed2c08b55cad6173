// `kesh agent new` through the real binary under a temp HOME, in a real
// checkout, answered by flags or by piped lines; and its two helpers.

#include "cli/agent/agent_new.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/strings.h"
#include "base/time.h"
#include "integrate/charters.h"
#include "cli/agentparts/chart_home.h"
#include "cli/common/testing/e2e_home.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace agent_new_test {
namespace {

using e2e::Home;
using kesh::testing::ProgramResult;
using kesh::testing::ReadFile;
using kesh::testing::WriteFile;

// Each test builds its own temp HOME with a fresh checkout inside it, so a declaration or charter
// written by one test is not there for the next.
class AgentNew : public ::testing::Test {
 protected:
  // The members below are initialized before this body runs, so repo already holds its path when
  // InitRepo receives it.
  AgentNew() { kesh::testing::InitRepo(repo); }
  // Runs the real binary and returns its exit code and both streams. The input arrives through a
  // pipe, never a terminal, so questions that need a terminal are not put.
  ProgramResult New(std::vector<std::string> args, const std::string& input = "",
                    std::vector<std::string> env = {}) {
    // `env -C` switches to the checkout in the child process alone; the test program's own working
    // folder stays as it was. The prefix goes in front so the test's words follow `agent new`.
    args.insert(args.begin(), {"/usr/bin/env", "-C", repo, KESH_BINARY, "agent", "new"});
    // A test program: no real runtime is ever found.
    env.push_back("KESH_TEST_PROGRAM=1");
    return kesh::testing::RunProgram(args, h.Env(std::move(env)), input);
  }
  std::string Charter(const std::string& name) const {
    return repo + "/.claude/agents/" + name + ".md";
  }
  // The order of these three matters: repo is built from h and file from repo, and members are
  // initialized in the order they are declared.
  Home h;
  const std::string repo = h.home() + "/repo";
  const std::string file = repo + "/.kesh/agent.toml";
};

TEST_F(AgentNew, AllFlagsGivenWriteTheCharterWithoutReadingInput) {
  // The purpose holds a double space and a line break on purpose. The front matter and the
  // declaration must get it folded to "keeps the docs", while the charter's body keeps it as
  // typed.
  ProgramResult r = New({"ostra", "--purpose", "keeps  the\ndocs", "--copy-rules", "none",
                         "--chart", "no", "--icon", "no"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(Charter("ostra")),
            "---\nname: ostra\ndescription: keeps the docs\n---\n\n# Ostra\n\nkeeps  the\ndocs\n\n" +
                integrate::CharterBody());
  // The whole output is compared, so a question that slipped through would show up here. It also
  // pins where the no-icon line goes: once, at the very end, and not straight after the charter
  // line where `kesh agent add` prints it.
  EXPECT_EQ(r.out, "wrote .claude/agents/ostra.md (charter, kesh contract v9 included)\n"
                   "no " + file + " yet — creating it.\n"
                   "wrote " + file +
                       "\n"
                       "  1 agent(s) declared here: [ostra]\n"
                       "  \"ostra\" now appears in Kesh, and will read `declared` until its first "
                       "session.\n"
                       "  Any session started under this folder binds to it automatically.\n"
                       "  `kesh run ostra` starts it with its charter .claude/agents/ostra.md.\n"
                       "hooks are NOT installed — run `kesh integrate install` so sessions report "
                       "to Kesh.\n"
                       "Commit the new files with your work — the charter, .kesh/agent.toml, and "
                       "whatever chart or icon was written.\n" +
                       noIconLine(repo, "ostra") + "\n");
  EXPECT_EQ(r.err, "");
  // The comparison starts at the first `name =`, so whatever precedes it is not pinned. If there
  // were none, find would give npos and substr would throw, which fails the test.
  EXPECT_EQ(ReadFile(file).substr(ReadFile(file).find("name =")),
            "name = \"ostra\"\npurpose = \"keeps the docs\"\n\n[charter]\npath = "
            "\".claude/agents/ostra.md\"\n");

  // A second interview for the name stops at the charter.
  ProgramResult again = New({"ostra", "--purpose", "x"});
  // Exit code 1 marks a clash with what the repository already holds; words that cannot be used
  // exit with 2, as RefusalsWriteNothing checks.
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err,
            "kesh agent new: .claude/agents/ostra.md already exists.\n"
            "  A charter that exists is adopted, not re-created: the app's adopt sheet,\n"
            "  or `kesh agent add ostra --charter .claude/agents/ostra.md`.\n");
}

TEST_F(AgentNew, PipedLinesAnswerTheQuestionsInOrder) {
  // Four lines for four questions: "scout" is the name, "what it does" the purpose, the empty line
  // takes the chart offer and "n" turns the icon down. No agent is declared yet, so no question
  // about copying rules comes between.
  ProgramResult r = New({}, "scout\nwhat it does\n\nn\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Piped answers are not echoed and the prompts end without a newline, so consecutive prompts and
  // the first result run together on one line.
  EXPECT_TRUE(r.out.starts_with("name? one line: what does it do? wrote .claude/agents/scout.md"))
      << r.out;
  // Both offers are put before either step runs: the icon question stands ahead of the chart's
  // result.
  EXPECT_TRUE(Contains(r.out, "author its flow chart now with your coding agent? [Y/n] "
                              "draw its icon too? style comes from .kesh/style.toml [Y/n] "
                              "skipping the chart: no claude or codex found: "))
      << r.out;
  // An offer that was turned down passes silently; a "skipping" line belongs to one that was taken
  // and could not be carried out.
  EXPECT_FALSE(Contains(r.out, "skipping the icon")) << r.out;
  EXPECT_TRUE(Contains(ReadFile(Charter("scout")), "description: what it does\n"));
  EXPECT_TRUE(Contains(ReadFile(file), "name = \"scout\"\npurpose = \"what it does\"\n"));
}

TEST_F(AgentNew, ATakenOfferWhoseRunFailsWritesNoChartOrIcon) {
  // KESH_CLAUDE names a runtime, so this run gets past the "no claude or codex found" of the piped
  // test and fails later, inside the steps. The exit code is still 0, because the charter and
  // declaration are already written.
  ProgramResult r = New({"ostra", "--purpose", "x", "--chart", "yes", "--icon", "true"}, "",
                        {"KESH_CLAUDE=" + h.home() + "/bin/claude"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A test program never reaches a live runtime: the authoring and drawing
  // runs fail. With no terminal the style is not asked, and nothing
  // nobody answered is committed.
  EXPECT_TRUE(Contains(r.out,
                       "claude is writing ostra's first flow chart — a minute or two, on your plan…\n"
                       "No .kesh/style.toml yet, and no terminal to ask its three style answers in — this icon is "
                       "drawn in one quiet, neutral color; give --palette, --feel and --tone to commit a style.\n"
                       "claude is drawing ostra's icon — a moment, on your plan…\n"
                       "Commit the new files with your work"))
      << r.out;
  EXPECT_TRUE(r.err.starts_with("the chart was not written: claude failed: ")) << r.err;
  EXPECT_TRUE(Contains(r.err, "\nthe icon was not written: claude failed: ")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(repo + "/.kesh/style.toml"));
  EXPECT_FALSE(std::filesystem::exists(repo + "/.kesh/agents"));

  // Input that ends before the question is a no.
  ProgramResult closed = New({"scout", "--purpose", "x", "--icon", "no"});
  ASSERT_EQ(closed.exit_code, 0) << closed.err;
  EXPECT_TRUE(Contains(closed.out, "[Y/n] nothing answered — skipping.\nCommit")) << closed.out;
}

TEST_F(AgentNew, RefusalsWriteNothing) {
  // Declared as "Docs" while a case below asks for "docs": the refusal it expects shows that the
  // letter case of a name does not make it a different agent.
  WriteFile(file, "[[agent]]\nname = \"Docs\"\n");
  const std::string declared = ReadFile(file);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string err;
  } cases[] = {
      // With no terminal nothing is asked: the refusal names the flag.
      {{}, "", 2,
       "kesh agent new: an agent needs a name, and Kesh will not invent one: give --name <name>\n"
       "Run \"kesh agent new --help\" for the usage.\n"},
      {{"my agent"}, "", 2,
       "kesh agent new: \"my agent\" cannot be an agent name — it becomes a file name "
       "(.claude/agents/my agent.md), so letters, digits, dots, dashes and underscores only.\n"},
      {{"--name", "../x", "--purpose", "p"}, "", 2,
       "kesh agent new: \"../x\" cannot be an agent name — it becomes a file name "
       "(.claude/agents/../x.md), so letters, digits, dots, dashes and underscores only.\n"},
      {{"docs"}, "", 1, "kesh agent new: \"docs\" is already declared in " + file + ".\n"},
      {{"ostra"}, "   \n", 2,
       "kesh agent new: the purpose is the one line every row and page shows — Kesh will not leave it blank. "
       "Say what the agent does with --purpose \"<one line>\"\nRun \"kesh agent new --help\" for the usage.\n"},
      {{"ostra", "--bogus"}, "", 2, ""},
  };
  // The cases share one checkout, which works because each must leave it untouched; a case that
  // wrote something would fail its own checks below.
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    ProgramResult r = New(c.args, c.input);
    EXPECT_EQ(r.exit_code, c.code);
    // An empty err means the message is not compared. For --bogus the exit code and the untouched
    // files are what count.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(std::filesystem::exists(repo + "/.claude"));
    EXPECT_EQ(ReadFile(file), declared);
  }
  // The counterpart of the refusals: dots and dashes inside a name are accepted, so "../x" is not
  // turned down merely for containing dots.
  ProgramResult dotted = New({"my.agent-2", "--purpose", "p", "--chart", "n", "--icon", "n"});
  EXPECT_EQ(dotted.exit_code, 0) << dotted.err;
  EXPECT_TRUE(std::filesystem::exists(Charter("my.agent-2")));
}

TEST_F(AgentNew, CopiedRulesKeepOnlyTheSourceCharterBody) {
  // "docs" names a charter and "bare" has none, so "bare" is missing from the choices and asking
  // for it is refused although it is declared.
  WriteFile(file,
            "[[agent]]\nname = \"docs\"\n[agent.charter]\npath = \".claude/agents/docs.md\"\n\n"
            "[[agent]]\nname = \"bare\"\n");
  // The CRLF line ends check that the front matter's closing line is still recognized and that the
  // copied rules come out with plain newlines.
  WriteFile(Charter("docs"), "---\r\nname: docs\r\n---\r\n\r\n# Docs\r\n\r\nWrite plainly.\r\n");
  // Gives the source charter a contract block of its own, without which the check for a single
  // block at the end would prove nothing.
  ASSERT_TRUE(integrate::InstallCharter(Charter("docs"), {}).wrote);
  WriteFile(repo + "/.mo", "");

  ProgramResult none = New({"scribe", "--copy-rules", "bare", "--purpose", "p"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err,
            "kesh agent new: no declared agent \"bare\" to copy rules from — the choices here are "
            "[docs, none].\n");

  ProgramResult r = New({"scribe", "--purpose", "writes", "--chart", "no", "--icon", "no"}, "docs\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("copy the working rules of an existing agent? [docs, none] wrote "
                                ".claude/agents/scribe.md (charter, kesh contract v9 included)\n"
                                "  working rules copied verbatim from docs's charter, attributed "
                                "in place.\n"))
      << r.out;
  const std::string text = ReadFile(Charter("scribe"));
  EXPECT_TRUE(Contains(text, "\n## Team context\n\nRun `mo agent prime` at session start")) << text;
  EXPECT_TRUE(Contains(text, "\n## Working rules\n\ncopied from docs, " + FormatDate(Now()) +
                                 "\n\n# Docs\n\nWrite plainly.\n\n<!-- kesh:contract:begin -->"))
      << text;
  // Exactly one contract block: the source's was left out.
  EXPECT_EQ(Count(text, "<!-- kesh:contract:begin -->"), 1u) << text;
}

TEST(SharedRules, DropsFrontMatterAndContractBlock) {
  const std::string block = integrate::CharterBody();
  // Front matter that is never closed counts as body and is kept whole. Text after the contract
  // block survives too: "No front matter.", a blank line, the block and "After." come out as two
  // adjacent lines.
  struct Case {
    std::string text, rules;
  } cases[] = {
      {"---\nname: a\n---\n\nBody.\n", "Body."},
      {"---\r\nname: a\r\n---\r\nBody.\r\n\r\n" + block, "Body."},
      {"---\nname: a\nno closing line\n", "---\nname: a\nno closing line"},
      {"No front matter.\n\n" + block + "After.\n", "No front matter.\nAfter."},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sharedRules(c.text), c.rules);
  }
}

TEST(AnswerYes, TheFlagDecidesElseTheTypedLine) {
  // The flag is read without regard to case or outer spaces, and "maybe" counts as no flag, so the
  // question is asked. "true" is a yes as a flag but a no when typed.
  struct Case {
    std::string flag, input;
    bool yes;
    std::string shown;
  } cases[] = {
      {"YES", "", true, ""},
      {" n ", "", false, ""},
      {"false", "y\n", false, ""},
      {"", "Y\n", true, "q? "},
      {"", "\n", true, "q? "},
      {"", "true\n", false, "q? "},
      {"maybe", "yes\n", true, "q? "},
      {"", "", false, "q? nothing answered — skipping.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag + "|" + c.input);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The input is far smaller than a pipe's buffer, so the write finishes with nobody reading
    // yet. Closing the write end afterwards lets the reader meet the end of input; left open, the
    // empty case would block.
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()),
              static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    LineReader in(fds[0]);
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(answerYes(c.flag, in, out, "q? "), c.yes);
    ::close(fds[0]);
    // A stream opened for update needs repositioning between writing and reading; this also
    // flushes what answerYes printed.
    std::rewind(out);
    char buf[256] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buf, n), c.shown);
  }
}

}  // namespace
}  // namespace agent_new_test
}  // namespace kesh::cli
