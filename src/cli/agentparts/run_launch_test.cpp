// The pure parts of `kesh run`: its words, the runtime evidence, the
// extra words' meaning, the charter readings, the inline definition, the
// search path and the executable look-up.

#include "cli/agentparts/run_launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json_read.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "cli/agentparts/run_target.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace run_launch_test {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// Rows that leave out the last members get empty strings and no extra words. The third row has
// --runtime gpt after the --, so the pair lands in extra unjudged, while the same pair before a --
// is refused further down.
TEST(ParseRunArgs, ReadsTheAgentPlanRuntimeAndExtraWords) {
  using V = std::vector<std::string>;
  struct Case {
    V words;
    bool ok;
    std::string agent, plan, runtime;
    V extra;
  } cases[] = {
      {{"ostra"}, true, "ostra", "", "", {}},
      {{"coordinator", "P-3", "--runtime", "codex"}, true, "coordinator", "P-3", "codex", {}},
      {{"--runtime=claude", "ostra", "--", "-x", "--runtime", "gpt", "a b"}, true, "ostra", "",
       "claude", {"-x", "--runtime", "gpt", "a b"}},
      {{"ostra", "--"}, true, "ostra", "", "", {}},
      {{}, false},
      {{"--runtime", "codex"}, false},
      {{"ostra", "--runtime"}, false},
      {{"ostra", "--runtime", ""}, false},
      {{"ostra", "--runtime="}, false},
      {{"ostra", "--runtime", "gpt"}, false},
      {{"ostra", "-x"}, false},
      {{"ostra", "-"}, false},
      {{"a", "b", "c"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.words, " "));
    const RunArgs a = parseRunArgs(c.words);
    EXPECT_EQ(a.ok, c.ok);
    // A refused row is checked for ok alone, because the parser fills its fields as it goes: ostra
    // --runtime gpt is refused yet leaves agent and runtime set.
    if (!c.ok) continue;
    EXPECT_EQ(a.agent, c.agent);
    EXPECT_EQ(a.plan, c.plan);
    EXPECT_EQ(a.runtime, c.runtime);
    EXPECT_EQ(a.extra, c.extra);
  }
}

// Only the first, third and last lines are pinned by text, so the others can be reworded as long
// as the count stays the same.
TEST(RunUsage, IsTwelveLinesTheThirdEmpty) {
  const std::vector<std::string> lines = Split(RunUsage(), "\n");
  ASSERT_EQ(lines.size(), 13u);  // the last line end leaves an empty part
  EXPECT_EQ(lines[0], "kesh run <agent> [--runtime claude|codex] [-- extra args]");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[11], "Without --runtime, use the calling runtime; a plain terminal defaults to Claude.");
}

// The rows go from weak to strong evidence. With no ancestor the environment decides, a blank
// value counts as unset, and hints for both runtimes are a refusal. A known ancestor settles it
// even against the other runtime's variable, while an unknown one such as gemini leaves the choice
// to the environment. The last row needs the whole variable name to match, not just its end.
TEST(RunRuntimeFromEvidence, TheCallingSessionElseTheEnvironment) {
  using V = std::vector<std::string>;
  const std::string both =
      "both Claude and Codex session hints are present; choose --runtime claude or --runtime codex";
  struct Case {
    std::string ancestor;
    V env;
    std::string word, refusal;
  } cases[] = {
      {"", {"HOME=/h", "PATH=/bin"}, "claude", ""},
      {"", {"CODEX_THREAD_ID=t1"}, "codex", ""},
      {"", {"CODEX_CONVERSATION_ID=c"}, "codex", ""},
      {"", {"CODEX_THREAD_ID=   "}, "claude", ""},
      {"", {"CODEX_THREAD_ID=t1", "CLAUDE_CODE_SESSION_ID=s"}, "", both},
      {"", {"CLAUDE_SESSION_ID=s", "CODEX_SESSION_ID=c"}, "", both},
      {"codex", {"CLAUDE_CODE_SESSION_ID=s"}, "codex", ""},
      {"claude_code", {"CODEX_THREAD_ID=t1"}, "claude", ""},
      {"gemini", {"CODEX_THREAD_ID=t1"}, "codex", ""},
      {"", {"XCODEX_THREAD_ID=t1"}, "claude", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ancestor + " " + Join(c.env, " "));
    const RuntimeWord w = runRuntimeFromEvidence(c.ancestor, c.env);
    EXPECT_EQ(w.word, c.word);
    EXPECT_EQ(w.refusal, c.refusal);
  }
}

// Held names are compared without regard to case: Mirel in the repository pushes the built-in to
// kesh-mirel, and KESH-MIREL beside it leaves no name at all, which is the empty answer.
TEST(BuiltInNames, ARepositoryNameMovesTheBuiltInToItsPrefixedName) {
  const builtins::Agent& mirel = *builtins::Named("mirel");
  EXPECT_EQ(builtInNameAmong({"ostra"}, mirel), "mirel");
  EXPECT_EQ(builtInNameAmong({"Mirel"}, mirel), "kesh-mirel");
  EXPECT_EQ(builtInNameAmong({"mirel", "KESH-MIREL"}, mirel), "");

  TempDir t;
  // The same call is made before and after the skill file is written, so the order of these lines
  // matters: the sentence may appear only once the file exists.
  EXPECT_EQ(builtInPreamble("mirel", t.path(), mirel), "");
  WriteFile(t.Sub(".claude/skills/mirel-here/SKILL.md"), "x");
  EXPECT_EQ(builtInPreamble("mirel", t.path(), mirel),
            "After your process skill, load this repository's skill "
            ".claude/skills/mirel-here/SKILL.md.");
  // The skill file is still there, but under the prefixed name the preamble explains the name
  // instead and does not mention the skill.
  EXPECT_EQ(builtInPreamble("kesh-mirel", t.path(), mirel),
            "In this repository you are named kesh-mirel, because this repository's own agent is "
            "called mirel; that agent is not you.");
}

// Each row asks both runtimes about the same words, since a word can be a mere setting for one and
// a message for the other: -c with a model key is a setting for Codex but counts as a message for
// Claude. A flag whose value is missing or blank counts as a message for both, and so does a -c
// key that does not choose the model.
TEST(WordsGiveAMessage, OnlyWordsThatChooseHowTheSessionRunsDoNot) {
  using V = std::vector<std::string>;
  struct Case {
    V words;
    bool claude, codex;
  } cases[] = {
      {{}, false, false},
      {{"  ", ""}, false, false},
      {{"--permission-mode", "plan"}, false, false},
      {{"--model", "opus", "--permission-mode=auto"}, false, false},
      {{"--model"}, true, true},
      {{"--model", " "}, true, true},
      {{"--model="}, true, true},
      {{"fix the build"}, true, true},
      {{"--model", "opus", "fix it"}, true, true},
      {{"-c", "model=\"o3\""}, true, false},
      {{"-c", "approval=never"}, true, true},
      {{"--config=model_provider = x"}, true, false},
      {{"-m", "o3", "--oss", "-p=work", "--profile", "p", "-mo4"}, true, false},
      {{"-m"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.words, "|"));
    EXPECT_EQ(wordsGiveAMessage(c.words, "claude"), c.claude);
    EXPECT_EQ(wordsGiveAMessage(c.words, "codex"), c.codex);
  }
}

// A key must match as a whole after spaces around its dots are dropped: setting
// mcp_servers.kesh.command does not count, while setting one of its parent tables,
// mcp_servers.kesh or mcp_servers, does. The same goes for the model: profile counts and models
// does not. A bare -m or -p is already a model choice here, though it has no value.
TEST(CodexWords, KeysAndModelChoices) {
  using V = std::vector<std::string>;
  const std::vector<std::string_view> tools = {"mcp_servers.kesh.default_tools_approval_mode",
                                               "mcp_servers.kesh", "mcp_servers"};
  struct Case {
    V words;
    bool sets_tools, chooses_model;
  } cases[] = {
      {{}, false, false},
      {{"-c", "mcp_servers.kesh.command = \"k\""}, false, false},
      {{"-c", "mcp_servers.kesh = {}"}, true, false},
      {{"--config=mcp_servers={}"}, true, false},
      {{"-c=mcp_servers . kesh . default_tools_approval_mode=\"ask\""}, true, false},
      {{"-c", "-c", "mcp_servers={}"}, true, false},
      {{"-c", "profile=work"}, false, true},
      {{"--model=o3"}, false, true},
      {{"-m"}, false, true},
      {{"--oss"}, false, true},
      {{"-p"}, false, true},
      {{"--profile"}, false, true},
      {{"-c", "models=x"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.words, "|"));
    EXPECT_EQ(setsCodexKey(c.words, tools), c.sets_tools);
    EXPECT_EQ(choosesCodexModel(c.words), c.chooses_model);
  }
}

// The first row has CRLF line ends, which must neither hide the closing --- nor stay in the
// instructions. Text without front matter is taken whole, whereas front matter that is opened and
// not closed is refused.
TEST(CharterText, InstructionsFrontMatterAndDescription) {
  struct Case {
    std::string text, instructions, refusal;
  } cases[] = {
      {"---\r\nname: a\r\n---\r\n\r\nDo it.\r\n", "Do it.", ""},
      {"Plain text only.\n", "Plain text only.", ""},
      {"---\nname: a\nno end\n", "", "charter frontmatter has no closing --- line"},
      {"---\nname: a\n---\n \n", "", "charter has no instructions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TextOrRefusal got = codexCharter(c.text);
    EXPECT_EQ(got.text, c.instructions);
    EXPECT_EQ(got.refusal, c.refusal);
  }

  // One text holds the awkward cases together: a blank line before the opening ---, quoted values,
  // an indented line that is no key, a value with its own colon, a repeated key whose last value
  // wins, and a folded description.
  const std::string text =
      "\n---\nname: 'ostra'\nmodel: \"opus\"\n  indented: no\nurl: a:b\nname: ostra2\n"
      "description: >\n  keeps the\n\n  docs\ntools: x\n---\nbody\n";
  EXPECT_EQ(charterFrontMatter(text),
            (std::map<std::string, std::string>{
                {"name", "ostra2"}, {"model", "opus"}, {"url", "a:b"}, {"description", ">"},
                {"tools", "x"}}));
  // The map above keeps only the block mark > for the description; this reading follows the
  // indented lines below it, drops the blank one and joins the rest with single spaces.
  EXPECT_EQ(charterDescription(text), "keeps the docs");
  struct Desc {
    std::string text, description;
  } descs[] = {
      {"---\ndescription: \"quoted: yes\"\n---\n", "quoted: yes"},
      {"---\ndescription:\n---\n", ""},
      {"---\nname: a\n---\n", ""},
      {"no front matter\ndescription: x\n", ""},
      {"---\ndescription: |\n---\n", ""},
  };
  for (const Desc& d : descs) {
    SCOPED_TRACE(d.text);
    EXPECT_EQ(charterDescription(d.text), d.description);
  }
}

// The exact text is compared, so key order, compact form and the escapes for <, > and & are all
// fixed here. The tools value loses its quotes and its empty entry on the way to a list of three.
TEST(InlineAgent, OneSortedObjectUnderTheAgentsName) {
  const std::string charter =
      "---\nname: kesh-coordinator\ndescription: runs <plans> & steps\nmodel: opus\n"
      "tools: Read, \"Bash\", ,'Edit'\n---\n\nDo the work.\n";
  const TextOrRefusal def = inlineAgent("kesh-coordinator", "Your plan is P-3.", charter);
  ASSERT_EQ(def.refusal, "");
  EXPECT_EQ(def.text,
            R"({"kesh-coordinator":{"description":"runs \u003cplans\u003e \u0026 steps",)"
            R"("model":"opus","prompt":"Your plan is P-3.\n\nDo the work.",)"
            R"("tools":["Read","Bash","Edit"]}})");
  // A missing model and a tools value of * leave their keys out, while a missing description stays
  // as an empty string.
  const TextOrRefusal bare = inlineAgent("mirel", "", "---\ntools: *\n---\nGo.\n");
  EXPECT_EQ(bare.text, R"({"mirel":{"description":"","prompt":"Go."}})");
  EXPECT_EQ(inlineAgent("x", "", "---\nopen\n").refusal,
            "charter frontmatter has no closing --- line");
}

// The charter's spelling is kept when it differs from the declared name only in case, so Ostra
// wins over ostra. A charter that names someone else, or a file that is not there, gives the
// declared name back.
TEST(CharterAgentName, TheCharterNameWhenItIsTheDeclaredOne) {
  TempDir t;
  WriteFile(t.Sub("ostra.md"), "---\nname: Ostra\n---\nbody\n");
  WriteFile(t.Sub("other.md"), "---\nname: someone-else\n---\nbody\n");
  EXPECT_EQ(charterAgentName(t.Sub("ostra.md"), "ostra"), "Ostra");
  EXPECT_EQ(charterAgentName(t.Sub("other.md"), "ostra"), "ostra");
  EXPECT_EQ(charterAgentName(t.Sub("missing.md"), "missing"), "missing");
}

// HOME is set to a fixed folder so the expected text can be written out. In the first row the
// empty entry and the second /usr/bin disappear and the rest keep their order; in the second an
// empty PATH is replaced by the default before the runtime folders are added.
TEST(EnrichedPATH, AddsTheRuntimeFoldersOnceInOrder) {
  kesh::testing::ScopedEnv env("HOME", "/h");
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/opt/x/bin:/usr/bin::/usr/bin",
       "/opt/x/bin:/usr/bin:/h/.claude/local:/h/.local/bin:/h/bin:/usr/local/bin"},
      {"", "/usr/bin:/bin:/h/.claude/local:/h/.local/bin:/h/bin:/usr/local/bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    env.Set("PATH", c.path);
    EXPECT_EQ(enrichedPATH(), c.want);
  }
}

TEST(LookIn, TheFirstExecutableFileAlongThePath) {
  TempDir t;
  std::filesystem::create_directories(t.Sub("a/claude"));  // a folder
  WriteFile(t.Sub("b/claude"), "#!/bin/sh\n");              // not executable
  WriteFile(t.Sub("c/claude"), "#!/bin/sh\n");
  ::chmod(t.Sub("c/claude").c_str(), 0750);
  WriteFile(t.Sub("d/claude"), "#!/bin/sh\n");
  ::chmod(t.Sub("d/claude").c_str(), 0755);
  // The folder named claude, the empty entry and the file without execute permission must all be
  // passed over before c is reached, and d shows that the search stops at the first hit.
  const std::string path = t.Sub("a") + "::" + t.Sub("b") + ":" + t.Sub("c") + ":" + t.Sub("d");
  Result<std::string> found = lookIn(path, "claude");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, t.Sub("c/claude"));
  Result<std::string> none = lookIn(t.Sub("a") + ":" + t.Sub("b"), "claude");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no \"claude\" on PATH — is the runtime installed?");
}

}  // namespace
}  // namespace run_launch_test
}  // namespace kesh::cli
