// `kesh agent` through the real binary under a temp HOME: declarations
// written into real checkouts and registered in a real registry.db, the
// list beside the built-ins, the ignore list, retirement against sessions
// that real `kesh hook SessionStart` calls recorded, and untracking.

#include "cli/agent/agent_verb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json_read.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/fake_runtime.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "registry/store.h"
#include "selfreport/notes.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "wire/topics_sessions.h"

namespace kesh::cli {
namespace agent_verb_test {
namespace {

using e2e::Home;
using kesh::testing::ProgramResult;
using kesh::testing::ReadFile;
using kesh::testing::WriteFile;

// The closing lines init prints when the agent has neither icon nor flow chart. The name ostra is
// baked into the text, so this constant fits only an agent of that name.
constexpr std::string_view kNoIcon =
    "  no icon yet — a placeholder stands in. `kesh agent icon ostra` draws one, or the next "
    "install will offer to. No flow chart either — `kesh flowchart author ostra` writes one.\n";

// The real binary run in folder.
ProgramResult In(const Home& h, const std::string& folder, std::vector<std::string> args,
                 std::vector<std::string> env = {}, const std::string& input = "") {
  // env -C changes into folder before it starts the binary, because the verb picks its repository
  // from the working folder. Inserted at the front, so {"agent", "list"} becomes /usr/bin/env -C
  // folder, the binary, agent list.
  args.insert(args.begin(), {"/usr/bin/env", "-C", folder, KESH_BINARY});
  return kesh::testing::RunProgram(args, h.Env(std::move(env)), input);
}

// Gives each test its own home and an initialised repository. GoogleTest builds a new fixture
// object per test, so a declaration written in one test is not there in the next, and each test
// starts without an agent.toml.
class AgentVerb : public ::testing::Test {
 protected:
  // The body runs after the members below are initialised, so repo already holds its path here.
  AgentVerb() { kesh::testing::InitRepo(repo); }
  ProgramResult Agent(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), "agent");
    return In(h, repo, std::move(args), std::move(env));
  }
  // The order of these three members matters: repo is built from h, and file from repo, and C++
  // initialises members in the order they are declared.
  Home h;
  const std::string repo = h.home() + "/repo";
  const std::string file = repo + "/.kesh/agent.toml";
};

// Follows one declarations file through its growth: init creates it, a charter line is appended by
// hand, a second init is refused, and add appends further agents. Each step relies on what the
// previous one left in the file.
TEST_F(AgentVerb, InitDeclaresAndRegistersAtOnce) {
  ProgramResult r = Agent({"init", "ostra", "--purpose", "keeps the docs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Compared as a whole, so an extra, missing or reordered line fails too. No charter was given,
  // which is why the output explains how to add one.
  EXPECT_EQ(r.out, "wrote " + file +
                       "\n"
                       "  1 agent(s) declared here: [ostra]\n"
                       "  \"ostra\" now appears in Kesh, and will read `declared` until its first "
                       "session.\n"
                       "  Any session started under this folder binds to it automatically.\n"
                       "  `kesh run ostra` needs a charter to start it: write its instructions in a file of this "
                       "repository\n"
                       "  (for example .claude/agents/ostra.md) and add `charter = { path = "
                       "\".claude/agents/ostra.md\" }` (that\n"
                       "  file's path) to its declaration in " + file + ".\n" +
                       std::string(kNoIcon));
  EXPECT_EQ(r.err, "");
  // The first agent is written with top-level keys, not in an [[agent]] table, and fields that
  // were not given leave no empty keys behind.
  EXPECT_EQ(ReadFile(file),
            "# Kesh agent declarations. See `kesh agent init --help`.\n"
            "# Every agent named here appears in Kesh even before it has ever run.\n\n"
            "name = \"ostra\"\npurpose = \"keeps the docs\"\n");

  // In the registry straight away, before any session ran.
  std::shared_ptr<const registry::State> st = registry::Registry::ReadSnapshotOf(h.state());
  // No daemon has been started in this test, so the record can only come from the init process
  // itself. The id is made from the repository's scope and the name, the same way the program's
  // own code makes it.
  const registry::Agent* a =
      st->FindAgent(registry::AgentID(selfreport::ScopeFor(repo), "ostra"));
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->Declared);
  EXPECT_EQ(a->DeclaredIn, file);
  ProgramResult agents = h.Kesh({"agents"});
  EXPECT_TRUE(Contains(agents.out, "\n  ostra ")) << agents.out;

  // The step it names is the one kesh run takes: written as said, the
  // agent's charter is found.
  WriteFile(repo + "/.claude/agents/ostra.md", "---\nname: ostra\n---\nKeep the docs.\n");
  // Appending to the end works because the file has no table header yet. After an [[agent]]
  // header, the same line would belong to that agent instead of ostra.
  WriteFile(file, ReadFile(file) + "charter = { path = \".claude/agents/ostra.md\" }\n");
  // The PATH holds no claude, so run gets past the charter check and then stops at the runtime
  // lookup without starting anything.
  ProgramResult run = In(h, repo, {"run", "ostra", "--runtime", "claude"}, {"PATH=/nonexistent"});
  // The two checks belong together: the missing charter complaint could also be absent because run
  // failed earlier, and the PATH error proves that it got as far as the runtime.
  EXPECT_EQ(run.err.find("names no charter"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("no \"claude\" on PATH"), std::string::npos) << run.err;

  // init refuses as soon as the file exists, whichever name is given, and points to add with that
  // name filled in.
  ProgramResult again = Agent({"init", "ostra"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "kesh agent init: " + file +
                           " already exists.\n  Use `kesh agent add --name ostra` to add another "
                           "agent to it.\n");

  // The kind is normalised before it is written: Panel-Only goes in, and panel_only is what the
  // file must hold.
  ProgramResult second = Agent({"add", "foo", "--purpose", "x", "--kind", "Panel-Only",
                                "--split-from", "ostra"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(Contains(ReadFile(file), "[[agent]]\nname = \"foo\"\npurpose = \"x\"\n"
                                       "kind = \"panel_only\"\nsplit_from = \"ostra\"\n"))
      << ReadFile(file);
  EXPECT_TRUE(Contains(second.out, "  lineage recorded: split from \"ostra\". History never moves "
                                   "— ostra's records stay its own.\n"
                                   "  2 agent(s) declared here: [ostra foo]\n"))
      << second.out;
  EXPECT_TRUE(Contains(second.out, "  `kesh run foo` needs a charter to start it")) << second.out;
  // A charter named: what run starts it with, and whether it is there yet.
  for (const auto& [charter, says] :
       {std::pair<std::string, std::string>{".claude/agents/ostra.md", "  `kesh run bar` starts it with its charter "
                                                                        ".claude/agents/ostra.md.\n"},
        {"docs/bar.md", "  `kesh run bar` starts it with its charter docs/bar.md, which is not there yet: write its "
                        "instructions in it first.\n"}}) {
    SCOPED_TRACE(charter);
    // The file is saved here and put back at the end of each round. Otherwise the second round
    // would be refused, because bar would already be declared.
    std::string text = ReadFile(file);
    // The first charter exists, since it was written above; docs/bar.md does not. A missing
    // charter is no error: the exit code stays 0 and only the advice changes.
    ProgramResult named = Agent({"add", "bar", "--charter", charter});
    ASSERT_EQ(named.exit_code, 0) << named.err;
    EXPECT_TRUE(Contains(named.out, says)) << named.out;
    WriteFile(file, text);
  }
  EXPECT_TRUE(Contains(second.out, "  With more than one agent declared, a session must set "
                                   "KESH_AGENT to say\n  which one it is;"))
      << second.out;
}

// Every case here must leave the declarations file as it was. The exit codes follow a pattern: 2
// for a command line that cannot be understood, 1 for a well-formed request that is refused, and 0
// for plain usage or help.
TEST_F(AgentVerb, WordsAndFlagsThatStopIt) {
  ASSERT_EQ(Agent({"init", "ostra"}).exit_code, 0);
  const std::string before = ReadFile(file);
  const std::string help = AgentHelpText();
  // The table holds some fine distinctions. In add --purpose x foo the trailing foo is not taken
  // as the name, so the name counts as missing (2), while a name of three blanks is given but
  // empty (1). Ostra collides with ostra because names are compared without regard to case.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole standard error, or a part of it when partial
    bool partial = false;
  } cases[] = {
      // Bare, the verb shows its usage on standard output.
      {{}, 0, ""},
      {{"bogus"}, 2, "kesh agent: no subcommand \"bogus\"\n\n" + help},
      {{"add", "--purpose", "x", "foo"}, 2,
       "kesh agent add: --name is required; Kesh will not invent one: a name derived from the folder would "
       "call the agent \"repo\"\nRun \"kesh agent add --help\" for the usage.\n"},
      {{"add", "   ", "--purpose", "x"}, 1, "kesh agent add: an agent needs a name\n"},
      {{"add", "Ostra"}, 1, "kesh agent add: \"Ostra\" is already declared in " + file + "\n"},
      {{"add", "foo", "--bogus"}, 2, "kesh agent add: flag provided but not defined: --bogus\nRun \"kesh agent add --help\" for the usage.\n"},
      {{"init", "-h"}, 0, ""},
      {{"ignore"}, 2, "kesh agent ignore: missing the agent's name\nRun \"kesh agent ignore --help\" for the usage.\n"},
      {{"retire"}, 2, "kesh agent retire: missing the agent's name\nRun \"kesh agent retire --help\" for the usage.\n"},
      {{"remove"}, 2, "kesh agent remove: missing the agent's name\nRun \"kesh agent remove --help\" for the usage.\n"},
      {{"icon"}, 2, "kesh agent icon: missing the agent's name\nRun \"kesh agent icon --help\" for the usage.\n"},
      {{"retire", "Mirel"}, 1,
       "kesh agent retire: mirel is built into Kesh for every repository; it cannot be retired or "
       "untracked.\n"},
      {{"untrack", "kesh-mirel"}, 1,
       "kesh agent remove: kesh-mirel is built into Kesh for every repository; it cannot be "
       "retired or untracked.\n"},
      {{"retire", "ghost"}, 1,
       "kesh agent retire: \"ghost\" is not declared in " + file + " — nothing to retire.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    ProgramResult r = Agent(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    if (c.partial) {
      EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    // Checked after each case, so a refusal that had already written something is pinned to the
    // case that did it.
    EXPECT_EQ(ReadFile(file), before);
  }
  // A kind the file does not know is left out; the declaration stands.
  ProgramResult odd = Agent({"add", "bar", "--kind", "sometimes"});
  ASSERT_EQ(odd.exit_code, 0) << odd.err;
  // Ending right after the name line shows that no kind key was written, not even an empty one.
  EXPECT_TRUE(ReadFile(file).ends_with("[[agent]]\nname = \"bar\"\n")) << ReadFile(file);
}

TEST_F(AgentVerb, AddCreatesTheFileAndKeepsItWhenTheRegistryFails) {
  // A plain file where a parent folder is needed: the state directory set below lies beneath it
  // and cannot be created, so registration fails while the repository itself stays writable.
  WriteFile(h.home() + "/not-a-folder", "");
  ProgramResult r = Agent({"add", "ostra"}, {"KESH_STATE_DIR=" + h.home() + "/not-a-folder/state"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "no " + file + " yet — creating it.\n");
  // Just the beginning is compared, as the rest is the reason reported for the failure.
  EXPECT_TRUE(r.err.starts_with("kesh agent add: wrote " + file + " but could not register: "))
      << r.err;
  // The file is written before registration is tried and is not rolled back. Exit code 1 therefore
  // does not mean that nothing changed on disk.
  EXPECT_TRUE(Contains(ReadFile(file), "name = \"ostra\"\n"));
}

TEST_F(AgentVerb, ADeclarationInAWorktreeWaitsForTheMainCheckout) {
  ASSERT_EQ(Agent({"init", "ostra"}).exit_code, 0);
  // The declaration has to be committed, because a new worktree contains only what its commit
  // holds.
  kesh::testing::Git(repo, {"add", "-A"});
  kesh::testing::Git(repo, {"commit", "-q", "-m", "ostra"});
  const std::string wt = h.home() + "/wt";
  // The worktree gets a branch of its own, since git refuses to check out one branch in two
  // worktrees at once.
  kesh::testing::Git(repo, {"worktree", "add", "-q", "-b", "side", wt});
  ProgramResult r = In(h, wt, {"agent", "add", "foo"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "  declared in a worktree: Kesh shows foo once this change reaches "
                              "the main checkout at " + repo + ".\n"))
      << r.out;
  std::shared_ptr<const registry::State> st = registry::Registry::ReadSnapshotOf(h.state());
  // Searches by name through every agent instead of looking up one id, so foo would be found under
  // whatever scope it had been registered.
  for (const auto& [id, a] : st->Agents) EXPECT_NE(a->Name, "foo") << id;
}

// Measured by the program's own clocks, from the registration the verb
// wrote (the agent's first sighting) to the time the daemon put on the
// publication that shows it, both in whole seconds: a loaded machine's
// process starts and the reader's turns are not counted.
TEST_F(AgentVerb, TheDaemonShowsADeclaredAgentWithinTwoSeconds) {
  // The daemon is running before the agent is declared, so it has to pick up the change while
  // serving and cannot simply load it at startup.
  e2e::Serving serving = e2e::StartServing(h);
  ASSERT_TRUE(serving);
  auto c = kesh::testing::SocketClient::Connect(h.socket());
  ASSERT_TRUE(c);
  c->Send(R"({"type":"subscribe","topics":["agents"]})");
  // The first agents line after each read, with its publication time.
  auto next_agents = [&](wire::Agents& agents) -> std::optional<Time> {
    // Each call waits at most about 60 seconds. The short read timeout lets the loop look at the
    // deadline and at a closed connection again even when no line arrives.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until && !c->eof();) {
      std::optional<std::string> line = c->ReadLine(200 * kMillisecond);
      if (!line) continue;
      auto env = wire::DecodeLine<wire::Envelope>(*line);
      if (!env) continue;
      // A line that does not carry a readable agents topic is skipped, so agents keeps its last
      // good value until a new one is decoded.
      auto topic = json::Decode<wire::Agents>(e2e::TopicData(*env, wire::Agents::kTopic));
      if (!topic) continue;
      agents = std::move(*topic);
      return env->at;
    }
    return std::nullopt;
  };
  auto ostra = [](const wire::Agents& agents) -> const wire::Agent* {
    for (const wire::Agent& a : agents.agents)
      if (a.name == "ostra") return &a;
    return nullptr;
  };
  wire::Agents agents;
  // The first line is the baseline. It must arrive and must not show ostra, or the later sighting
  // would prove nothing about init.
  ASSERT_TRUE(next_agents(agents)) << serving.daemon->Err();
  ASSERT_EQ(ostra(agents), nullptr);

  ASSERT_EQ(Agent({"init", "ostra", "--purpose", "keeps the docs"}).exit_code, 0);
  std::optional<Time> shown;
  // Since ostra was absent above, the loop body runs at least once, so shown is set when it is
  // dereferenced below.
  while (ostra(agents) == nullptr) {
    shown = next_agents(agents);
    ASSERT_TRUE(shown) << "the daemon never showed ostra\n" << serving.daemon->Err();
  }
  const Time registered = ostra(agents)->first_seen_at;
  // For example, registered at 12:00:05 and shown at 12:00:07 gives 2 seconds and passes; shown at
  // 12:00:08 fails.
  EXPECT_LE(*shown - registered, 2 * kSecond)
      << "registered " << FormatRFC3339Nano(registered) << ", shown " << FormatRFC3339Nano(*shown);
  e2e::StopAndExpectDrain(*serving.daemon);
}

TEST_F(AgentVerb, IgnoreWritesTheListOnceInAnyCase) {
  ProgramResult first = Agent({"ignore", "Mirel"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "wrote " + file +
                           "\n  \"Mirel\" is ignored: Kesh stops offering it as a discovered "
                           "agent.\n  Commit the file with your work and the answer covers the "
                           "whole team.\n");
  // The name is stored as typed, with its capital, although matching ignores case.
  EXPECT_TRUE(ReadFile(file).ends_with("ignore = [\"Mirel\"]\n")) << ReadFile(file);
  const std::string before = ReadFile(file);
  // The other spelling finds the existing entry, so the file stays byte for byte the same. Unlike
  // in add, the name may follow the flags here.
  ProgramResult again = Agent({"ignore", "--dir", repo, "mirel"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "\"mirel\" is already on the ignore list in " + file + " — nothing to do.\n");
  EXPECT_EQ(ReadFile(file), before);
}

TEST_F(AgentVerb, ListShowsTheNearestFileAndTheBuiltInsAsTheRepositoryNamesThem) {
  // The repository declares a mirel of its own, which clashes with the built-in of that name. In
  // TOML, [agent.wrapper] belongs to the latest [[agent]] above it, so the schedule is mirel's and
  // not ostra's.
  WriteFile(file,
            "[[agent]]\nname = \"mirel\"\npurpose = \"our own planner\"\n"
            "[agent.wrapper]\nschedule = \"every 10m\"\n\n[[agent]]\nname = \"ostra\"\n");
  ProgramResult r = Agent({"list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The built-in gives way to the repository's agent and is listed as kesh-mirel, while wrenfold,
  // which has no clash, keeps its plain name.
  EXPECT_TRUE(r.out.starts_with(file +
                                "\n  mirel — our own planner\n"
                                "      schedule (reported, not run by Kesh): every 10m\n"
                                "  ostra\n"
                                "built into Kesh\n"
                                "  kesh-mirel (Kesh's mirel) — project manager — "))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "\n  wrenfold — product explorer — ")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\n  kesh-coordinator — coordinator — ")) << r.out;
  // The same reading as one JSON document.
  ProgramResult j = Agent({"list", "--json"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  auto doc = json::Document::Parse(j.out);
  ASSERT_TRUE(doc) << j.out;
  EXPECT_EQ(doc->root().Get("file").String(), file);
  ASSERT_EQ(doc->root().Get("declared").size(), 2u) << j.out;
  EXPECT_EQ(doc->root().Get("declared").At(0).Get("schedule").String(), "every 10m");
  EXPECT_EQ(doc->root().Get("declared").At(1).Get("name").String(), "ostra");
  // name is what the built-in is called in this repository, and agent is its own name: here
  // kesh-mirel and mirel.
  EXPECT_EQ(doc->root().Get("built_in").At(0).Get("name").String(), "kesh-mirel");
  EXPECT_EQ(doc->root().Get("built_in").At(0).Get("agent").String(), "mirel");

  // A cloned repository's words reach the terminal with their control
  // characters written visibly.
  WriteFile(file, "[[agent]]\nname = \"bu\\u001b[31mil\\rder\"\npurpose = \"keeps \\u0007\\u001b]0;x\"\n");
  ProgramResult hostile = Agent({"list"});
  ASSERT_EQ(hostile.exit_code, 0) << hostile.err;
  // The file holds TOML escapes, which the parser turns into real control characters. The output
  // must spell them out again: escape as \x1b, carriage return as \r and bell as \a.
  EXPECT_TRUE(hostile.out.starts_with(file + "\n  bu\\x1b[31mil\\rder — keeps \\a\\x1b]0;x\n")) << hostile.out;
  for (const char c : {'\x1b', '\r', '\a'}) EXPECT_EQ(hostile.out.find(c), std::string::npos) << hostile.out;

  WriteFile(file, "name = [broken\n");
  ProgramResult broken = Agent({"list"});
  EXPECT_TRUE(Contains(broken.out, file + "\n  the file could not be read: ")) << broken.out;
  // The names of the built-ins depend on what the repository declares, so with an unreadable file
  // the list says so instead of guessing them.
  EXPECT_TRUE(broken.out.ends_with("built into Kesh\n  could not tell which names they carry here: " +
                                   file + " could not be read\n"))
      << broken.out;

  // A folder beside the repository, not inside it, so no checkout encloses it.
  const std::string plain = h.home() + "/plain";
  std::filesystem::create_directories(plain);
  ProgramResult outside = In(h, plain, {"agent", "list"});
  EXPECT_EQ(outside.out, "no " + plain +
                             "/.kesh/agent.toml\n"
                             "  `kesh agent init --name <name>` creates it.\n"
                             "built into Kesh\n"
                             "  none here: this folder is in no repository, and Kesh declares its "
                             "built-ins for each repository\n");
}

// Sessions come from real hook calls the daemon takes in.
class AgentRetire : public AgentVerb {
 protected:
  // Two agents are declared so that the file outlives the retirement of the first. The charter is
  // named before it exists; a test that needs the file writes it later. A failed assertion here
  // skips the test body, but TearDown still runs.
  void SetUp() override {
    ASSERT_EQ(Agent({"init", "ostra", "--charter", ".claude/agents/ostra.md"}).exit_code, 0);
    ASSERT_EQ(Agent({"add", "foo"}).exit_code, 0);
    serving = e2e::StartServing(h);
    ASSERT_TRUE(serving);
    id = registry::AgentID(selfreport::ScopeFor(repo), "ostra");
  }
  void TearDown() override {
    // serving can be empty when SetUp stopped early, so it is tested before it is dereferenced.
    if (serving) e2e::StopAndExpectDrain(*serving.daemon);
  }
  // Waits until the daemon shows the session bound to ostra.
  std::string BoundSession(const std::string& native) {
    // Waits for the binding as well as for the session, because retire decides by the sessions
    // bound to the agent.
    auto seen = serving.watcher->WaitSession(
        native, [&](const wire::Session& s) { return s.agent == id; }, 10 * kSecond);
    // EXPECT and not ASSERT, since a fatal assertion needs a function returning void. Callers get
    // an empty string on failure and have to check it.
    EXPECT_TRUE(seen) << serving.daemon->Err();
    return seen ? seen->row.id.str() : "";
  }
  e2e::Serving serving;
  std::string id;
};

TEST_F(AgentRetire, ALiveSessionRefusesUntilItsRuntimeExits) {
  const e2e::FakeRuntime claude = e2e::WriteFakeRuntime(h, "claude", "cc-live", repo, "");
  // KESH_AGENT is needed because two agents are declared, so the folder alone does not say which
  // one the session is. The process keeps running until Go is called, which makes the session
  // live.
  kesh::testing::Background fake({claude.path}, h.Env({"KESH_AGENT=ostra"}));
  const std::string ses = BoundSession("cc-live");
  ASSERT_FALSE(ses.empty());

  const std::string before = ReadFile(file);
  ProgramResult refused = Agent({"retire", "ostra"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "kesh agent retire: refused: ostra has a live session (" + ses +
                             ") bound to it — Kesh never retires an agent that is currently "
                             "working. Retire again when the session ends.\n");
  EXPECT_EQ(ReadFile(file), before);

  claude.Go();
  // Retiring again has to wait until the process has really exited; right after Go it might still
  // be alive and cause another refusal.
  ASSERT_EQ(fake.Wait(10 * kSecond), 0) << fake.Err();
  // The charter exists from here on, which is what brings the last paragraph of the output below.
  WriteFile(repo + "/.claude/agents/ostra.md", "---\nname: ostra\n---\n\nkeep the docs\n");
  ProgramResult done = Agent({"retire", "ostra"});
  ASSERT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, "retired: removed ostra's declaration from " + file +
                          ".\n  The records stay: sessions, outputs and spend under ostra remain "
                          "in Kesh history. Retiring removes the row, never the records.\n"
                          "  Commit the changed file with your work — the answer then covers the "
                          "whole team.\n"
                          "  Its charter at " + repo +
                          "/.claude/agents/ostra.md remains; Kesh will list ostra as a discovered "
                          "agent until you delete that file or add ostra to the ignore list.\n");
  EXPECT_FALSE(Contains(ReadFile(file), "ostra"));
  std::shared_ptr<const registry::State> st = registry::Registry::ReadSnapshotOf(h.state());
  const registry::Agent* a = st->FindAgent(id);
  ASSERT_NE(a, nullptr);
  // Retiring keeps the agent's record and clears its declared state, and the session stays on file
  // too. Compare remove, which drops the agent's record.
  EXPECT_FALSE(a->Declared);
  EXPECT_EQ(a->DeclaredIn, "");
  EXPECT_NE(st->FindSession(ses), nullptr);

  // The only declaration left takes the file with it.
  ProgramResult last = Agent({"retire", "foo"});
  ASSERT_EQ(last.exit_code, 0) << last.err;
  EXPECT_TRUE(last.out.starts_with("retired: removed foo's declaration — " + file +
                                   " declared nothing else and was removed.\n"))
      << last.out;
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Covers the case between live and ended: the hook is called directly, with no runtime process
// behind it, so there is no pid whose exit could prove the end.
TEST_F(AgentRetire, ASessionWithoutAPidEndedOnlyBySilenceRefuses) {
  ProgramResult hook = In(h, repo, {"hook", "SessionStart", "--runtime", "claude_code"},
                          {"KESH_AGENT=ostra"}, e2e::StartPayload("cc-quiet", repo));
  ASSERT_EQ(hook.exit_code, 0) << hook.err;
  const std::string ses = BoundSession("cc-quiet");
  ASSERT_FALSE(ses.empty());
  // Sleeps just past the one-second limit given to retire below, so the session counts as ended by
  // silence by then. With a shorter sleep it would still count as live and a different refusal
  // would come.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string before = ReadFile(file);
  // The limit is set for this one process; the daemon was started without it.
  ProgramResult r = Agent({"retire", "ostra"}, {"KESH_END_AFTER=1s"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kesh agent retire: refused: ostra has a session (" + ses +
                       ") bound to it that cannot be confirmed ended — no pid is recorded and its "
                       "end is inferred only from transcript inactivity. Kesh never retires an "
                       "agent on silence alone.\n");
  EXPECT_EQ(ReadFile(file), before);
}

// The checkout lies under /var/tmp: folders under /tmp are scratch, and the
// untracking edits no file of a scratch folder.
TEST(AgentRemove, ForgetsTheAgentAndKeepsItsSessions) {
  Home h;
  kesh::testing::TempDir base("/var/tmp");
  const std::string repo = base.Sub("repo"), file = repo + "/.kesh/agent.toml";
  kesh::testing::InitRepo(repo);
  ASSERT_EQ(In(h, repo, {"agent", "init", "ostra"}).exit_code, 0);
  e2e::Serving serving = e2e::StartServing(h);
  ASSERT_TRUE(serving);
  ProgramResult hook = In(h, repo, {"hook", "SessionStart", "--runtime", "claude_code"},
                          {"KESH_AGENT=ostra"}, e2e::StartPayload("cc-gone", repo));
  ASSERT_EQ(hook.exit_code, 0) << hook.err;
  const std::string id = registry::AgentID(selfreport::ScopeFor(repo), "ostra");
  // Waits until the session is known and bound, so that there is a binding for the untracking to
  // undo. The daemon is stopped only after that.
  auto seen = serving.watcher->WaitSession(
      "cc-gone", [&](const wire::Session& s) { return s.agent == id; }, 10 * kSecond);
  ASSERT_TRUE(seen) << serving.daemon->Err();
  e2e::StopAndExpectDrain(*serving.daemon);

  // untrack is another word for remove. ostra is the sole declaration, so the file is deleted
  // together with it.
  ProgramResult r = In(h, repo, {"agent", "untrack", "ostra"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "stopped tracking \"ostra\" — removed from " + file + " (" + file +
                       " declared nothing else and was deleted). Sessions it was bound to are "
                       "kept and are ad-hoc again — they ran, and deleting the evidence would be "
                       "the worse bargain.\n");
  EXPECT_FALSE(std::filesystem::exists(file));
  ProgramResult agents = h.Kesh({"agents"});
  EXPECT_FALSE(Contains(agents.out, "\n  ostra ")) << agents.out;
  std::shared_ptr<const registry::State> st = registry::Registry::ReadSnapshotOf(h.state());
  const registry::Session* s = st->FindSession(seen->row.id.str());
  ASSERT_NE(s, nullptr);
  // The session outlives the agent with an empty agent id, which is what the message calls ad-hoc,
  // and the agent's own record is gone.
  EXPECT_EQ(s->AgentID, "");
  EXPECT_EQ(st->FindAgent(id), nullptr);
}

}  // namespace
}  // namespace agent_verb_test
}  // namespace kesh::cli
