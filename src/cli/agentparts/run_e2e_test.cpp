// `kesh run` through the real binary under a temp HOME, in a real checkout:
// it replaces itself with fake claude and codex scripts that record their
// arguments, environment, folder and process id; the refusals start
// nothing; the default runtime follows the calling session.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_read.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/fake_runtime.h"
#include "cli/agentparts/run_target.h"
#include "testing/background.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace run_e2e_test {
namespace {

using e2e::Home;
using kesh::testing::ProgramResult;
using kesh::testing::ReadFile;
using kesh::testing::WriteFile;

// What one recording runtime saw.
struct Seen {
  std::vector<std::string> args;  // after argv[0]
  std::vector<std::string> env;
  std::string dir;
  // The shell's own process id, equal to that of the started kesh when kesh replaced itself.
  std::string pid;
  bool ran = false;

  bool HasEnv(std::string_view entry) const {
    return std::find(env.begin(), env.end(), entry) != env.end();
  }
  bool HasVar(std::string_view name) const {
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) {
      return e.starts_with(std::string(name) + "=");
    });
  }
};

std::vector<std::string> SplitNul(const std::string& s) {
  // The length is given because a view built from the literal alone would stop at the NUL and be
  // empty.
  std::vector<std::string> out = Split(s, std::string_view("\0", 1));
  // The scripts end every entry with a NUL, so "a NUL b NUL" splits into a, b and an empty piece.
  // Just that one piece is removed: an empty last argument, as in "a NUL NUL", is kept.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Sets up a home with a checkout, two recording runtimes and a recording cmux. Run starts the real
// binary; Recorded and CmuxCalls read back what the scripts wrote.
class RunVerb : public ::testing::Test {
 protected:
  RunVerb() {
    kesh::testing::InitRepo(repo);
    for (const char* name : {"claude", "codex"}) {
      const std::string rec = h.home() + "/rec-" + name;
      const std::string script = rt + "/" + name;
      // Recordings are numbered by counting the entries already in rec: the first call finds none
      // and writes to 0, the next to 1. The inner mkdir has no -p, so two calls that counted the
      // same number cannot share a folder; the later one exits with 9. The pid file is written
      // last and so marks a recording as complete. NUL separators keep arguments and variables
      // that contain line breaks whole.
      WriteFile(script, "#!/bin/sh\nd=$(pwd -P)\nrec='" + rec +
                            "'\nmkdir -p \"$rec\"\nn=$(ls \"$rec\" | wc -l)\n"
                            "mkdir \"$rec/$n\" || exit 9\n"
                            "printf '%s\\0' \"$@\" > \"$rec/$n/args\"\n"
                            "/usr/bin/env -0 > \"$rec/$n/env\"\n"
                            "echo \"$d\" > \"$rec/$n/dir\"\necho $$ > \"$rec/$n/pid\"\n");
      // lookIn passes over a file without an execute bit, so without this the scripts would not be
      // found as runtimes.
      std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    // The run gives both cmux calls one short limit, so this fake starts
    // nothing more than its shell: one line per call, with builtins only.
    WriteFile(rt + "/cmux", "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" + cmux_calls +
                                "'\necho >> '" + cmux_calls + "'\n");
    std::filesystem::permissions(rt + "/cmux", std::filesystem::perms::owner_all);
    WriteFile(repo + "/.kesh/agent.toml",
              "[[agent]]\nname = \"ostra\"\npurpose = \"keeps the docs\"\n"
              "[agent.charter]\npath = \".claude/agents/ostra.md\"\n");
    WriteFile(repo + "/.claude/agents/ostra.md",
              "---\nname: ostra\ndescription: keeps the docs\n---\n\nKeep the R&D <notes> tidy.\n");
  }
  // The folder with the fakes comes first, so a claude or codex installed in a system folder is
  // not reached. /usr/bin and /bin must stay, because the scripts call ls, wc and mkdir.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    extra.push_back("PATH=" + rt + ":/usr/bin:/bin");
    return h.Env(std::move(extra));
  }
  // An empty folder means the top of the checkout. env -C changes the folder and then replaces
  // itself with kesh, so the process id in the result is the one kesh runs under.
  ProgramResult Run(std::vector<std::string> words, std::vector<std::string> extra = {},
                    const std::string& folder = "") {
    words.insert(words.begin(), {"/usr/bin/env", "-C", folder.empty() ? repo : folder, KESH_BINARY,
                                 "run"});
    return kesh::testing::RunProgram(words, Env(std::move(extra)));
  }
  // The n-th call (from 0) the named runtime recorded.
  Seen Recorded(const std::string& name, int n = 0) const {
    Seen s;
    const std::string dir = h.home() + "/rec-" + name + "/" + std::to_string(n);
    // No pid file means the script did not run to its end, and the caller gets ran as false
    // instead of a half-written recording.
    if (!std::filesystem::exists(dir + "/pid")) return s;
    s.ran = true;
    s.args = SplitNul(ReadFile(dir + "/args"));
    s.env = SplitNul(ReadFile(dir + "/env"));
    s.dir = std::string(TrimSpace(ReadFile(dir + "/dir")));
    s.pid = std::string(TrimSpace(ReadFile(dir + "/pid")));
    return s;
  }
  // The arguments of every cmux call, in order.
  std::vector<std::vector<std::string>> CmuxCalls() const {
    // A line break ends a call and a NUL ends an argument, which works as long as no argument
    // holds a line break. A missing file means cmux was not called.
    std::vector<std::vector<std::string>> calls;
    if (!std::filesystem::exists(cmux_calls)) return calls;
    for (const std::string& line : Split(ReadFile(cmux_calls), "\n")) {
      if (!line.empty()) calls.push_back(SplitNul(line));
    }
    return calls;
  }
  // Declared before the paths below because members are set up in this order and each path is
  // built from h.home().
  Home h;
  const std::string repo = h.home() + "/repo";
  const std::string rt = h.home() + "/rt";
  const std::string cmux_calls = h.home() + "/cmux-calls";
};

// The one key of an inline definition, and its prompt.
struct Definition {
  std::string key, prompt, description;
};
// Text that is not JSON gives an empty Definition, so the checks on key and prompt fail with a
// message.
Definition Decoded(const std::string& json) {
  Definition d;
  auto doc = json::Document::Parse(json);
  if (!doc) return d;
  doc->root().ForEachMember([&](std::string_view key, json::Value value) {
    d.key = std::string(key);
    d.prompt = std::string(value.Get("prompt").String().value_or(""));
    d.description = std::string(value.Get("description").String().value_or(""));
    return true;
  });
  return d;
}

TEST_F(RunVerb, ReplacesItselfWithTheRuntimeBoundToTheAgent) {
  // These variables belong to the caller's session and agent and must not reach the runtime.
  // CODEX_THREAD_ID holds just blanks and must not count as a sign of a Codex session, so the
  // default stays claude.
  ProgramResult r = Run({"ostra"}, {"KESH_SESSION=ses_x", "CLAUDE_PID=42", "KESH_AGENT=other",
                                    "KESH_PLAN=P-9", "CODEX_THREAD_ID=  "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "kesh: starting claude as ostra in " + repo + "\n");
  const Seen s = Recorded("claude");
  ASSERT_TRUE(s.ran);
  EXPECT_EQ(s.pid, std::to_string(r.pid));  // the same process: replaced, not forked
  EXPECT_EQ(s.args, (std::vector<std::string>{"--agent", "ostra", "Start."}));
  EXPECT_EQ(s.dir, repo);
  EXPECT_TRUE(s.HasEnv("KESH_AGENT=ostra"));
  EXPECT_TRUE(s.HasEnv("HOME=" + h.home()));
  for (const char* gone : {"KESH_SESSION", "CLAUDE_PID", "KESH_PLAN", "CODEX_THREAD_ID"}) {
    EXPECT_FALSE(s.HasVar(gone)) << gone;
  }
  // The caller's PATH keeps its order and comes first, then the three folders under the home, then
  // the program folders. A folder already listed is not added again.
  const std::string path =
      "PATH=" + rt + ":/usr/bin:/bin:" + h.home() + "/.claude/local:" + h.home() + "/.local/bin:" +
      h.home() + "/bin:/usr/local/bin";
  EXPECT_TRUE(s.HasEnv(path));
  EXPECT_EQ(std::count(s.env.begin(), s.env.end(), "KESH_AGENT=ostra"), 1);
}

TEST_F(RunVerb, TheCommandLineForEachRuntimeAndKindOfRun) {
  // The runs start in this subfolder, yet the recorded folder has to be the top of the checkout.
  std::filesystem::create_directories(repo + "/sub");
  // Without a kesh server in this file the coordinator on Codex would be refused, unless its extra
  // words set the server themselves.
  WriteFile(h.home() + "/.codex/config.toml", "[mcp_servers.kesh]\ncommand = \"kesh\"\n");
  const std::string plugin = std::string(KESH_SOURCE_DIR) + "/plugins/kesh-protocol";
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string runtime;
    // The arguments, with "<def>" and "<dev>" standing for the definition
    // and the developer instructions, which are checked apart.
    std::vector<std::string> args;
    // An empty plan means that KESH_PLAN must be absent, not that it is empty.
    std::string agent, plan;
    // For Codex these are compared with the text as it stands on the command line, so line breaks
    // and special characters are in escaped form. A field left out is empty, and an empty prefix
    // matches whatever was recorded.
    std::string prompt_starts, dev_starts, dev_has;
  } cases[] = {
      {"declared on claude", {"ostra"}, "claude", {"--agent", "ostra", "Start."}, "ostra", ""},
      {"the coordinator on a plan",
       {"coordinator", "P-3"},
       "claude",
       {"--agents", "<def>", "--agent", "kesh-coordinator", "--permission-mode", "auto",
        "Run plan P-3."},
       "kesh-coordinator",
       "P-3",
       "Your plan is P-3.\n\n# kesh-coordinator"},
      {"a mode chosen after --",
       {"coordinator", "P-3", "--", "--permission-mode", "plan"},
       "claude",
       {"--agents", "<def>", "--agent", "kesh-coordinator", "--permission-mode", "plan",
        "Run plan P-3."},
       "kesh-coordinator",
       "P-3"},
      {"words after -- replace the first message",
       {"ostra", "--", "fix", "the build"},
       "claude",
       {"--agent", "ostra", "fix", "the build"},
       "ostra",
       ""},
      {"blank words are dropped", {"ostra", "--", " ", ""}, "claude", {"--agent", "ostra", "Start."},
       "ostra", ""},
      {"declared on codex",
       {"ostra", "--runtime", "codex"},
       "codex",
       {"-c", "<dev>", "Start."},
       "ostra",
       "",
       "",
       "You are the Kesh agent ostra. Your canonical charter is " + repo +
           "/.claude/agents/ostra.md. Load its referenced protocol and skills from this "
           "repository.\\n\\nKeep the R\\u0026D \\u003cnotes\\u003e tidy.",
       "\\u0026"},
      {"mirel on codex",
       {"mirel", "--runtime=codex"},
       "codex",
       {"-c", "<dev>", "-c", "model=\"gpt-6.1-sol\"", "Start."},
       "mirel",
       "",
       "",
       "You are the Kesh agent mirel, built into Kesh. Your charter is " + plugin +
           "/agents/mirel.md; its protocol and skills are in the kesh-protocol plugin — `kesh "
           "integrate list` prints where.\\n\\n# mirel",
       "\\u003cpath\\u003e"},
      {"mirel on codex with a model chosen",
       {"mirel", "--runtime", "codex", "--", "-c", "model=o3"},
       "codex",
       {"-c", "<dev>", "-c", "model=o3", "Start."},
       "mirel",
       ""},
      {"the coordinator on codex",
       {"coordinator", "--runtime", "codex"},
       "codex",
       {"-c", "<dev>", "-c", "mcp_servers.kesh.default_tools_approval_mode=\"approve\"", "Start."},
       "kesh-coordinator",
       "",
       "",
       "",
       "\\nYou run on Codex. Your process skill, plan-coordination,"},
  };
  // How many recordings of claude and of codex have been read, since the scripts number their
  // calls separately. The first codex case follows five claude cases and still reads recording 0.
  int calls[2] = {0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramResult r = Run(c.words, {}, repo + "/sub");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    int& n = calls[c.runtime == "codex" ? 1 : 0];
    const Seen s = Recorded(c.runtime, n++);
    ASSERT_TRUE(s.ran);
    EXPECT_EQ(s.dir, repo);
    ASSERT_EQ(s.args.size(), c.args.size()) << Join(s.args, "|");
    for (size_t i = 0; i < c.args.size(); ++i) {
      if (c.args[i] == "<def>") {
        const Definition d = Decoded(s.args[i]);
        EXPECT_EQ(d.key, c.agent);
        EXPECT_TRUE(d.prompt.starts_with(c.prompt_starts)) << d.prompt;
        EXPECT_FALSE(d.description.empty());
      } else if (c.args[i] == "<dev>") {
        EXPECT_TRUE(s.args[i].starts_with("developer_instructions=\"")) << s.args[i];
        const std::string dev = s.args[i].substr(std::string("developer_instructions=\"").size());
        EXPECT_TRUE(dev.starts_with(c.dev_starts)) << dev;
        EXPECT_TRUE(Contains(dev, c.dev_has)) << dev;
        EXPECT_FALSE(ContainsAny(dev, "<>&\n")) << dev;
        // Cut one character earlier than dev, so the value keeps both its quotes and is tested as
        // a complete JSON string.
        EXPECT_TRUE(json::Valid(s.args[i].substr(std::string("developer_instructions=").size())));
      } else {
        EXPECT_EQ(s.args[i], c.args[i]) << i;
      }
    }
    EXPECT_TRUE(s.HasEnv("KESH_AGENT=" + c.agent));
    if (c.plan.empty()) {
      EXPECT_FALSE(s.HasVar("KESH_PLAN"));
    } else {
      EXPECT_TRUE(s.HasEnv("KESH_PLAN=" + c.plan));
    }
  }
}

TEST_F(RunVerb, RefusalsStartNothing) {
  const std::string usage(RunUsage());
  const std::string builtins = "mirel, wrenfold, ravnmark, kesh-setup, kesh-coordinator";
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> env;
    // 2 for words that do not parse, 1 for a run refused after parsing or at its start.
    int code;
    std::string err;
  } cases[] = {
      {{}, {}, 2, "kesh run: missing the agent to run\nRun \"kesh run --help\" for the usage.\n"},
      {{"ostra", "--runtime"}, {}, 2, "kesh run: flag needs an argument: --runtime\nRun \"kesh run --help\" for the usage.\n"},
      {{"ostra", "--runtime="}, {}, 2, "kesh run: flag needs an argument: --runtime\nRun \"kesh run --help\" for the usage.\n"},
      {{"ostra", "--runtime", "gpt"}, {}, 2, "kesh run: --runtime is claude or codex, not \"gpt\"\nRun \"kesh run --help\" for the usage.\n"},
      {{"-x", "ostra"}, {}, 2, "kesh run: flag provided but not defined: -x\nRun \"kesh run --help\" for the usage.\n"},
      {{"a", "b", "c"}, {}, 2, "kesh run: one agent and, for the coordinator, one plan; \"c\" is extra\nRun \"kesh run --help\" for the usage.\n"},
      {{"ghost"}, {}, 1,
       "kesh run: \"ghost\" is not declared here — declared agents: ostra; built in: " + builtins +
           "\n"},
      {{"coordinator", "P-03"}, {}, 1,
       "kesh run: \"P-03\" is not a plan id — write it as P-<number>\n"},
      {{"coordinator", "p-3"}, {}, 1, "kesh run: \"p-3\" is not a plan id — write it as P-<number>\n"},
      {{"coordinator", " P-3"}, {}, 1,
       "kesh run: \" P-3\" is not a plan id — write it as P-<number>\n"},
      {{"ostra", "P-3"}, {}, 1,
       "kesh run: only the coordinator takes a plan: kesh run ostra takes one name\n"},
      {{"ostra"}, {"CODEX_THREAD_ID=t1", "CLAUDE_CODE_SESSION_ID=s1"}, 1,
       "kesh run: both Claude and Codex session hints are present; choose --runtime claude or "
       "--runtime codex\n"},
      {{"coordinator", "--runtime", "codex"}, {}, 1,
       "kesh run: the coordinator on Codex needs Kesh's tools, and Codex on this machine does not "
       "have them (" + h.home() +
           "/.codex/config.toml names no kesh server): run kesh integrate install, then start the "
           "coordinator again\n"},
      {{"ostra"}, {"KESH_SKIP_RUN_EXEC=1"}, 1,
       "kesh: starting claude as ostra in " + repo + "\nkesh run: exec " + rt +
           "/claude: exec skipped: KESH_SKIP_RUN_EXEC is set under a test HOME\n"},
  };
  // No Codex settings file is written in this test, so the coordinator finds no kesh server there.
  // The last case gets as far as the exec step, so its starting line is printed before the skip is
  // reported.
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.words, " ") + " " + Join(c.env, " "));
    ProgramResult r = Run(c.words, c.env);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(Recorded("claude").ran);
  EXPECT_FALSE(Recorded("codex").ran);
  // Nothing was written: not even a registry.
  EXPECT_FALSE(std::filesystem::exists(h.state() + "/registry.db"));

  // With the Codex tool server set after --, the check and the approval
  // line both give way.
  ProgramResult set = Run({"coordinator", "--runtime", "codex", "--", "-c", "mcp_servers.kesh={}"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  // The instructions are compared with themselves, which leaves the words after them as the real
  // check. No "Start." follows: wordsGiveAMessage steps over -c with a model key, but
  // mcp_servers.kesh={} is not one, so the words count as carrying their own message.
  EXPECT_EQ(Recorded("codex").args,
            (std::vector<std::string>{"-c", Recorded("codex").args.at(1), "-c",
                                      "mcp_servers.kesh={}"}));
}

TEST_F(RunVerb, ACharterThatCannotBeUsedIsRefusedByItsPath) {
  // The three paths stay inside the checkout, so each run gets as far as its charter: one without
  // a closing line, one without a body and one that does not exist, since gone.md is not written.
  WriteFile(repo + "/.kesh/agent.toml",
            "[[agent]]\nname = \"open\"\n[agent.charter]\npath = \"open.md\"\n\n"
            "[[agent]]\nname = \"empty\"\n[agent.charter]\npath = \"empty.md\"\n\n"
            "[[agent]]\nname = \"gone\"\n[agent.charter]\npath = \"gone.md\"\n");
  WriteFile(repo + "/open.md", "---\nname: open\nno closing line\n");
  WriteFile(repo + "/empty.md", "---\nname: empty\n---\n\n");
  struct Case {
    std::string agent, err;
  } cases[] = {
      {"open", repo + "/open.md: charter frontmatter has no closing --- line"},
      {"empty", repo + "/empty.md: charter has no instructions"},
      {"gone", "cannot load charter " + repo + "/gone.md: open " + repo +
                   "/gone.md: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    // Codex is named because for a declared agent the launch reads the charter text just there; on
    // claude it hands over the agent's name.
    ProgramResult r = Run({c.agent, "--runtime", "codex"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "kesh run: " + c.err + "\n");
  }
  EXPECT_FALSE(Recorded("codex").ran);
}

TEST_F(RunVerb, ARepositoryAgentWinsABuiltInsName) {
  // Three names that Kesh also has built in, two with a charter and one without. The repository's
  // coordinator takes no plan. Its Mirel is asked for as MIREL below: names match regardless of
  // case, and the runtime gets the declared spelling.
  WriteFile(repo + "/.kesh/agent.toml",
            "[[agent]]\nname = \"coordinator\"\n[agent.charter]\npath = \".claude/agents/c.md\"\n\n"
            "[[agent]]\nname = \"Mirel\"\n[agent.charter]\npath = \".claude/agents/m.md\"\n\n"
            "[[agent]]\nname = \"wrenfold\"\n");
  WriteFile(repo + "/.claude/agents/c.md", "---\nname: coordinator\n---\nCoordinate.\n");
  WriteFile(repo + "/.claude/agents/m.md", "---\nname: Mirel\n---\nOur planner.\n");
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err_has;
    std::vector<std::string> args;
  } cases[] = {
      {{"coordinator"}, 0, "", {"--agent", "coordinator", "Start."}},
      {{"coordinator", "P-3"}, 1,
       "kesh run: coordinator here is this repository's own agent and takes one name; Kesh's "
       "coordinator is kesh run kesh-coordinator P-3\n",
       {}},
      {{"coordinator", "p3"}, 1, "Kesh's coordinator is kesh run kesh-coordinator P-<number>\n", {}},
      {{"MIREL"}, 0, "", {"--agent", "Mirel", "Start."}},
      {{"kesh-mirel"}, 0, "", {"--agents", "<def>", "--agent", "kesh-mirel", "Start."}},
      {{"wrenfold"}, 1,
       "kesh run: " + repo + "/.kesh/agent.toml declares \"wrenfold\" but names no charter — write its "
       "instructions in a file of this repository and add `charter = { path = \".claude/agents/wrenfold.md\" }` "
       "(that file's path) to its declaration in that file\n",
       {}},
  };
  // Counts the runs that started. A refused one leaves no recording, so counting it would make the
  // next read miss.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.words, " "));
    ProgramResult r = Run(c.words);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    if (c.code != 0) {
      EXPECT_TRUE(r.err.ends_with(c.err_has)) << r.err;
      continue;
    }
    const Seen s = Recorded("claude", n++);
    ASSERT_EQ(s.args.size(), c.args.size()) << Join(s.args, "|");
    // "<def>" is a placeholder, so the prompt is checked on its own: the built-in mirel is told
    // its name here and that the repository's agent is another one.
    if (c.args[0] == "--agents") {
      EXPECT_TRUE(Decoded(s.args[1]).prompt.starts_with(
          "In this repository you are named kesh-mirel, because this repository's own agent is "
          "called mirel; that agent is not you.\n\n# mirel"))
          << s.args[1];
      EXPECT_EQ(s.args[3], "kesh-mirel");
    } else {
      EXPECT_EQ(s.args, c.args);
    }
  }

  // Two declarations that differ in case alone clash when that name is asked for. An agent with
  // another name, here kesh-setup, still starts.
  WriteFile(repo + "/.kesh/agent.toml", "[[agent]]\nname = \"ostra\"\n\n[[agent]]\nname = \"Ostra\"\n");
  ProgramResult clash = Run({"kesh-setup"});
  EXPECT_EQ(clash.exit_code, 0) << clash.err;
  ProgramResult refused = Run({"OSTRA"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(Contains(refused.err, "declares \"ostra\" and \"Ostra\"")) << refused.err;
}

TEST_F(RunVerb, OnCodexTheTerminalWorkspaceIsNamedAfterTheAgent) {
  ProgramResult r = Run({"ostra", "--runtime", "codex"},
                        {"CMUX_WORKSPACE_ID=w1", "CMUX_SURFACE_ID=s1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The workspace comes first, then the tab. The -- ahead of the name keeps a name that starts
  // with a dash from being taken as a flag.
  const std::vector<std::vector<std::string>> renames = {
      {"rename-workspace", "--workspace", "w1", "--", "ostra"},
      {"rename-tab", "--workspace", "w1", "--surface", "s1", "--", "ostra"}};
  EXPECT_EQ(CmuxCalls(), renames) << r.err;
  EXPECT_TRUE(Recorded("codex").ran);
  // Not on Claude Code, and not without a workspace.
  ASSERT_EQ(Run({"ostra"}, {"CMUX_WORKSPACE_ID=w1"}).exit_code, 0);
  ASSERT_EQ(Run({"ostra", "--runtime", "codex"}, {"CMUX_SURFACE_ID=s1"}).exit_code, 0);
  // The call file is appended to over the whole test, so an unchanged list shows that neither
  // later run called cmux.
  EXPECT_EQ(CmuxCalls(), renames);
}

// Called from a session, the run takes that session's runtime.
TEST_F(RunVerb, TheDefaultRuntimeIsTheCallingSessions) {
  e2e::Serving serving = e2e::StartServing(h);
  ASSERT_TRUE(serving);
  // The last argument is what this codex session runs: the real binary without a --runtime flag,
  // so the choice rests on the session it is called from.
  const e2e::FakeRuntime codex = e2e::WriteFakeRuntime(
      h, "codex", "cx-caller", repo, "'" KESH_BINARY "' run ostra\n");
  kesh::testing::Background fake({codex.path}, Env());
  ASSERT_TRUE(serving.watcher->WaitSession("cx-caller", nullptr, 10 * kSecond))
      << fake.Err() << serving.daemon->Err();
  // Released after the session has been seen; earlier, the inner run could start before its
  // caller's session was known.
  codex.Go();
  ASSERT_EQ(fake.Wait(20 * kSecond), 0) << fake.Err();
  const Seen s = Recorded("codex");
  ASSERT_TRUE(s.ran) << fake.Err();
  EXPECT_EQ(s.args.size(), 3u);
  EXPECT_EQ(s.args[0], "-c");
  EXPECT_FALSE(Recorded("claude").ran);
  e2e::StopAndExpectDrain(*serving.daemon);
}

// A committed declaration names the charter Kesh reads and hands the
// runtime: only a file inside the repository that declares it, whichever
// way the path or a link on it leads.
TEST_F(RunVerb, ACharterOutsideItsRepositoryIsRefused) {
  const std::string secret = h.home() + "/secret.md";
  WriteFile(secret, "---\nname: key\n---\nPRIVATE KEY\n");
  std::filesystem::create_directories(h.home() + "/elsewhere");
  WriteFile(h.home() + "/elsewhere/x.md", "---\nname: x\n---\nPRIVATE KEY\n");
  // A link to a file and a link to a folder. Both declared paths look as if they stay inside the
  // checkout, so their spelling alone would not show that they leave it.
  std::filesystem::create_symlink(secret, repo + "/linked.md");
  std::filesystem::create_symlink(h.home() + "/elsewhere", repo + "/docs");
  // abs and inside both give absolute paths; what separates them is where the path leads. reviewer
  // names no charter.
  WriteFile(repo + "/.kesh/agent.toml",
            "[[agent]]\nname = \"up\"\n[agent.charter]\npath = \"../secret.md\"\n\n"
            "[[agent]]\nname = \"abs\"\n[agent.charter]\npath = \"" + secret + "\"\n\n"
            "[[agent]]\nname = \"linked\"\n[agent.charter]\npath = \"linked.md\"\n\n"
            "[[agent]]\nname = \"dirlink\"\n[agent.charter]\npath = \"docs/x.md\"\n\n"
            "[[agent]]\nname = \"inside\"\n[agent.charter]\npath = \"" + repo + "/.claude/agents/ostra.md\"\n\n"
            "[[agent]]\nname = \"reviewer\"\n");
  auto outside = [&](const std::string& charter, const std::string& agent) {
    return "kesh run: the charter " + charter + " declared for " + agent + " leads outside " + repo +
           " (through \"..\", a link or an absolute path) — a charter must be a file inside the repository "
           "that declares it\n";
  };
  struct Case {
    std::string agent;
    std::string err;
  } cases[] = {
      {"up", outside("\"../secret.md\"", "up")},
      {"abs", outside("\"" + secret + "\"", "abs")},
      {"linked", outside("\"linked.md\"", "linked")},
      {"dirlink", outside("\"docs/x.md\"", "dirlink")},
      {"reviewer", "kesh run: " + repo + "/.kesh/agent.toml declares \"reviewer\" but names no charter — write "
                   "its instructions in a file of this repository and add `charter = { path = "
                   "\".claude/agents/reviewer.md\" }` (that file's path) to its declaration in that file\n"},
  };
  // On claude the launch does not read a declared charter, so the refusal has to come from
  // resolving the target, ahead of the split between the runtimes.
  for (const char* runtime : {"claude", "codex"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(runtime) + " " + c.agent);
      ProgramResult r = Run({c.agent, "--runtime", runtime});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, c.err);
    }
  }
  EXPECT_FALSE(Recorded("claude").ran);
  EXPECT_FALSE(Recorded("codex").ran);
  // An absolute path inside the repository is the charter it names.
  ProgramResult r = Run({"inside", "--runtime", "codex"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(Recorded("codex").ran);
  // The match ends before the &, which is escaped on the command line.
  EXPECT_TRUE(Contains(Join(Recorded("codex").args, " "), "Keep the R"));
}

// The agent's name and folder come from a committed file and the file
// system: what the run prints of them shows their control characters.
TEST_F(RunVerb, TheStartingLineShowsControlCharacters) {
  // The TOML escapes become a real ESC and BEL in the name, which together form a sequence that
  // sets a terminal's title.
  WriteFile(repo + "/.kesh/agent.toml",
            "[[agent]]\nname = \"os\\u001b]0;owned\\u0007tra\"\n[agent.charter]\npath = \".claude/agents/ostra.md\"\n");
  ProgramResult r = Run({"os\x1b]0;owned\atra"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\a'), std::string::npos) << r.err;
  // The expected text stops at the first control character, so the form in which it is shown is
  // not fixed here.
  EXPECT_TRUE(r.err.starts_with("kesh: starting claude as os")) << r.err;
}

}  // namespace
}  // namespace run_e2e_test
}  // namespace kesh::cli
