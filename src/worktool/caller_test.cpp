/*
 * Checks caller resolution, built-in recognition, refusals, definition words and index folders.
 * The resolution tests run against real files: CallerWorld makes a temporary state folder with a
 * registry and a git checkout, Put stores agents and sessions, and Seams fixes the folder and
 * environment the resolver sees. The other tests mostly build a WorkCaller or registry state by
 * hand and need no stored registry. Some tests swap process-wide hooks, which have to be set back
 * before the next test relies on them.
 */
#include "worktool/caller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "builtins/builtins.h"
#include "hooks/claims.h"
#include "platform/dirs.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "registry/store.h"
#include "selfreport/notes.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "workbridge/repository_index.h"

namespace kesh::worktool {
namespace {

using testing::TempDir;

// A state folder with a real registry and one real checkout whose origin
// is on GitHub.
struct CallerWorld {
  // Must stay the first member: the initialisers of state and checkout call tmp.Sub, and members
  // are initialised in order of declaration.
  TempDir tmp;
  std::string state = tmp.Sub("state");
  std::string checkout = tmp.Sub("widgets");
  std::string machine;

  // The origin remote gives the checkout a repository id that can be named. The registry is opened
  // once to learn the machine id, which NewSession needs for session ids, and closed again so that
  // Put can open it afresh.
  CallerWorld() {
    testing::InitRepo(checkout);
    testing::Git(checkout, {"remote", "add", "origin", "https://github.com/acme/widgets.git"});
    std::filesystem::create_directories(checkout + "/src");
    std::filesystem::create_directories(state);
    auto r = registry::Registry::New(state);
    machine = r->Model().Snapshot()->MachineID;
    (void)r->Close();
  }

  std::string Scope() const { return selfreport::ScopeFor(checkout); }

  // Builds a session without storing it; Put does that. The id is derived from machine, runtime
  // and native id, so a test can reach the session through its native id alone, as the Codex
  // helper test does.
  registry::Session NewSession(const std::string& runtime, const std::string& native,
                               const std::string& agent_id, const std::string& cwd) const {
    registry::Session s =
        registry::ObservedSession(registry::SessionID(machine, runtime, native), runtime, native, Now());
    s.AgentID = agent_id;
    s.Cwd = cwd;
    return s;
  }

  // Writes everything in one update and closes the registry, because the resolver reads its own
  // snapshot from the state folder and not from this handle. A failed ASSERT here returns from Put
  // only; the calling test goes on.
  void Put(const std::vector<registry::Agent>& agents, const std::vector<registry::Session>& sessions) {
    auto r = registry::Registry::New(state);
    Status st = r->Model().Update([&](registry::State& s) {
      for (const registry::Agent& a : agents) {
        s.PutAgent(a);
        s.Touch(a.ID);
      }
      for (const registry::Session& x : sessions) {
        s.PutSession(x);
        s.Touch(x.ID);
      }
    });
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(r->Close());
  }

  // The id is made from the checkout's scope and the name as spelled. DeclaredIn lies inside the
  // checkout, which is what makes definitionOf answer "repository"; the file itself is never
  // written, as its path is enough.
  registry::Agent Declared(const std::string& name) const {
    registry::Agent a;
    a.ID = registry::AgentID(Scope(), name);
    a.Name = name;
    a.Declared = true;
    a.DeclaredIn = checkout + "/.kesh/agent.toml";
    return a;
  }

  config::Config Cfg() const {
    config::Config cfg;
    cfg.StateDir = state;
    // Points into the temporary folder, so rollout files of the user's own Codex sessions play no
    // part.
    cfg.CodexSessions = tmp.Sub("codex");
    return cfg;
  }

  // The environment holds KESH_SESSION or nothing at all, so variables of the process running the
  // tests cannot pick a session. With an empty session the resolver has to use the callers or the
  // folder. The clock stays unset, which means system time unless a test sets it.
  CallerSeams Seams(const std::string& session, const std::string& cwd = "/tmp") const {
    CallerSeams s;
    s.cwd = cwd;
    std::map<std::string, std::string> env;
    if (!session.empty()) env["KESH_SESSION"] = session;
    s.env = platform::MapEnv(env);
    return s;
  }
};

// The note the hook intake files for a helper's tool call.
void FileHelperNote(const std::string& state, const std::string& native, const std::string& type,
                    const std::string& tool_use, Time at) {
  hooks::SubagentClaim c;
  c.session_id = native;
  c.thread_id = "helper-1";
  // The type is the name that gets credited, so it has to match a declared agent.
  c.thread_type = type;
  c.tool = "work";
  c.at = at;
  c.tool_use_id = tool_use;
  c.exact = true;
  auto text = json::Encode(c);
  ASSERT_TRUE(text);
  // The path is made from the native session id, the tool, the tool use and the time. The caller
  // under test must carry the same tool use id, or the note is not found.
  testing::WriteFile(hooks::CallNotePath(state, native, "work", tool_use, 1, at), *text);
}

// The parent session is bound to lead while the note names Scout, so the two possible answers
// differ and the result shows which source won.
TEST(ResolveWorkCaller, AHelperCreditedToADeclaredAgentActsAsItInsideItsParentSession) {
  CallerWorld w;
  registry::Agent scout = w.Declared("Scout");
  registry::Agent lead = w.Declared("lead");
  registry::Session parent = w.NewSession("claude_code", "cc-parent", lead.ID, w.checkout);
  w.Put({scout, lead}, {parent});
  const Time now = Now();
  // Filed one second before the fixed clock below, so the note's age does not depend on how fast
  // the test runs.
  FileHelperNote(w.state, "cc-parent", "Scout", "toolu_W", now - kSecond);

  CallerSeams seams = w.Seams(parent.ID);
  seams.now = [now] { return now; };
  // Carries only a tool use id, no native session or thread; the session itself comes from
  // KESH_SESSION.
  const selfreport::RuntimeCaller helper{"", "", "toolu_W", true};
  WorkCaller c = resolveWorkCallerAt(w.Cfg(), "work", {helper}, seams);
  EXPECT_EQ(c.Session, parent.ID);
  // Declared as "Scout": the caller holds the lower-case form.
  EXPECT_EQ(c.Agent, "scout");
  EXPECT_TRUE(c.Credited);
  // The homes are those of the credited agent, not of lead, whose session this is.
  EXPECT_EQ(c.Homes, workbridge::AgentHomes(registry::Registry::ReadSnapshotOf(w.state).get(), scout.ID));

  // Without the note the session's own binding acts.
  WorkCaller own = resolveWorkCallerAt(w.Cfg(), "work", {helper}, seams);
  // Arguments and clock are the same as in the first call. The note is gone because that call used
  // it up.
  EXPECT_EQ(own.Agent, "lead");
  EXPECT_FALSE(own.Credited);
}

// Here no note is filed: the helper's type comes from the rollout file of its own thread. The
// parent session is bound to nobody, so "scout" can only come from crediting.
TEST(ResolveWorkCaller, ACodexHelperThreadCreditedToADeclaredAgent) {
  CallerWorld w;
  const std::string native = "0199a213-81c0-4800-8aa1-bbab2a035a53";
  const std::string thread = "0199a213-81c0-4800-8aa1-bbab2a035a54";
  registry::Agent scout = w.Declared("scout");
  registry::Session parent = w.NewSession("codex", native, "", w.checkout);
  w.Put({scout}, {parent});
  // One session_meta line. The payload's id is the helper's thread, parent_thread_id is the
  // parent's native id, and agent_role names the declared agent.
  testing::WriteFile(
      w.Cfg().CodexSessions + "/2024/01/05/rollout-x-" + thread + ".jsonl",
      R"({"timestamp":"2025-10-01T10:00:00.000Z","type":"session_meta","payload":{"id":")" + thread +
          R"(","cwd":"/w","timestamp":"2025-10-01T10:00:00.000Z","source":{"subagent":{"thread_spawn":{"parent_thread_id":")" +
          native + R"(","depth":1,"agent_role":"scout"}}}}})" + "\n");
  // Thread types are remembered across calls in the process. They are dropped before the call so
  // that the new file is read, and after it so that nothing carries over into other tests.
  selfreport::ForgetCodexThreadTypesForTests();
  const selfreport::RuntimeCaller helper{native, thread, "", true};
  // No KESH_SESSION is given, so the parent is found through the native id in helper.
  WorkCaller c = resolveWorkCallerAt(w.Cfg(), "work", {helper}, w.Seams(""));
  selfreport::ForgetCodexThreadTypesForTests();
  EXPECT_EQ(c.Session, parent.ID);
  EXPECT_EQ(c.Agent, "scout");
  EXPECT_TRUE(c.Credited);
  EXPECT_EQ(c.Filer.Runtime, "codex");
  // Taken from the credited agent's DeclaredIn, since the session has no agent to take it from.
  EXPECT_EQ(c.Filer.Definition, "repository");
  // Without a door nothing is credited, and the unbound session has no agent.
  WorkCaller bare = resolveWorkCallerAt(w.Cfg(), "", {helper}, w.Seams(""));
  EXPECT_EQ(bare.Session, parent.ID);
  EXPECT_EQ(bare.Agent, "");
  EXPECT_FALSE(bare.Credited);
}

// The process folder is /tmp and the session records a subfolder of the checkout. Cwd must keep
// that subfolder exactly, while Repository must equal the id of the checkout's root.
TEST(ResolveWorkCaller, TheSessionsRecordedFolderGivesCwdAndRepository) {
  CallerWorld w;
  registry::Session s = w.NewSession("claude_code", "cc-1", "", w.checkout + "/src");
  w.Put({}, {s});
  WorkCaller c = resolveWorkCallerAt(w.Cfg(), "work", {}, w.Seams(s.ID, "/tmp"));
  EXPECT_EQ(c.Session, s.ID);
  EXPECT_EQ(c.Cwd, w.checkout + "/src");
  EXPECT_FALSE(c.Repository.empty());
  EXPECT_EQ(c.Repository, workbridge::RepositoryIDOf(w.checkout));
  EXPECT_EQ(c.Agent, "");
  EXPECT_TRUE(c.Homes.empty());
}

// git failing for the session's checkout only: its repository is unknown,
// and why is kept; a folder in no checkout keeps no reason.
TEST(ResolveWorkCaller, AFolderGitCouldNotPlaceKeepsGitsReason) {
  // Two sessions go through the same replaced hooks: one inside the checkout, where git is made to
  // fail, and one in a plain folder as the control.
  CallerWorld w;
  const std::string loose = w.tmp.Sub("loose");
  std::filesystem::create_directories(loose);
  registry::Session in_checkout = w.NewSession("claude_code", "cc-1", "", w.checkout + "/src");
  registry::Session outside = w.NewSession("claude_code", "cc-2", "", loose);
  w.Put({}, {in_checkout, outside});
  // The originals are saved first, because the hooks are process-wide and the replacements capture
  // locals of this test by reference. They have to be restored before those locals go out of
  // scope.
  const workbridge::ResolveRepositoryFn real_resolve = workbridge::resolveRepository();
  const workbridge::PlacingFailureFn real_failure = workbridge::placingFailure();
  const std::string root = w.checkout;
  workbridge::resolveRepository() = [&](const std::string& folder) -> std::optional<wire::RepositoryRef> {
    // Only folders under the checkout fail; the loose folder still goes through the real resolver.
    if (folder.starts_with(root)) return std::nullopt;
    return real_resolve(folder);
  };
  workbridge::placingFailure() = [&](const std::string& folder) -> std::optional<std::string> {
    if (folder.starts_with(root)) return std::string("git rev-parse: killed");
    return std::nullopt;
  };
  WorkCaller c = resolveWorkCallerAt(w.Cfg(), "work", {}, w.Seams(in_checkout.ID, "/tmp"));
  WorkCaller other = resolveWorkCallerAt(w.Cfg(), "work", {}, w.Seams(outside.ID, "/tmp"));
  workbridge::resolveRepository() = real_resolve;
  workbridge::placingFailure() = real_failure;
  EXPECT_EQ(c.Repository, "");
  EXPECT_EQ(c.RepositoryUnplaced, std::optional<std::string>("git rev-parse: killed"));
  EXPECT_EQ(other.Repository, "");
  // Both callers have an empty Repository. Only RepositoryUnplaced tells unknown from absent.
  EXPECT_EQ(other.RepositoryUnplaced, std::nullopt);
}

// The session points to an agent that was never stored. The caller stays bound under the
// lower-cased id, but with no agent record the filer's definition is "unknown".
TEST(ResolveWorkCaller, ABindingTheRegistryLacksGivesItsIdLowerCasedAndNoHomes) {
  CallerWorld w;
  registry::Session s = w.NewSession("claude_code", "cc-2", "agt_Ghost@Far", w.checkout);
  w.Put({}, {s});
  WorkCaller c = resolveWorkCallerAt(w.Cfg(), "work", {}, w.Seams(s.ID));
  EXPECT_EQ(c.Agent, "agt_ghost@far");
  EXPECT_FALSE(c.Credited);
  EXPECT_TRUE(c.Homes.empty());
  EXPECT_EQ(c.Filer.Definition, "unknown");
}

TEST(ResolveWorkCaller, TheFilerOfAClaudeSessionInARepository) {
  CallerWorld w;
  registry::Agent fenlow = w.Declared("fenlow");
  registry::Session s = w.NewSession("claude_code", "cc-3", fenlow.ID, w.checkout);
  w.Put({fenlow}, {s});
  // Builds the id from the length of the folder it is given, so a path of 20 bytes gives "m_20".
  // This proves that the state folder is what reaches the hook.
  machineIDOf() = [](const std::string& dir) { return "m_" + std::to_string(dir.size()); };
  WorkCaller c = resolveWorkCallerAt(w.Cfg(), "work", {}, w.Seams(s.ID));
  machineIDOf() = [](const std::string&) { return std::string(); };
  EXPECT_EQ(c.Agent, "fenlow");
  EXPECT_EQ(c.Filer.Repository, c.Repository);
  EXPECT_EQ(c.Filer.Runtime, "claude");
  EXPECT_EQ(c.Filer.Definition, "repository");
  EXPECT_EQ(c.Filer.Machine, "m_" + std::to_string(w.state.size()));
}

TEST(ResolveWorkCaller, NoSessionAndAnEndedTransportSessionLeaveEverythingEmpty) {
  CallerWorld w;
  const std::string native = "0199a213-81c0-7800-8aa1-bbab2a035a53";
  registry::Session ended = w.NewSession("codex", native, "", w.checkout);
  ended.EndedAt = Now();
  ended.EndReason = "completed";
  w.Put({}, {ended});
  // The first round has no caller at all; in the second the runtime names a session that has
  // ended. Neither may fall back to a live session, and the folder /nonexistent matches none.
  for (const selfreport::Callers& callers :
       {selfreport::Callers{}, selfreport::Callers{{native, "", "", true}}}) {
    WorkCaller c = resolveWorkCallerAt(w.Cfg(), "work", callers, w.Seams("", "/nonexistent"));
    EXPECT_EQ(c.Session, "");
    EXPECT_EQ(c.Agent, "");
    EXPECT_EQ(c.Cwd, "");
    EXPECT_EQ(c.Repository, "");
    EXPECT_TRUE(c.Filer.Runtime.empty());
    // "available" needs no agent, so a refusal here can only come from the missing session.
    ASSERT_TRUE(workCallerRefusal(c, R"({"action":"available"})"));
  }
}

// Builds a caller by hand with a stub index in which the given repositories declare their own
// mirel. The list is captured by copy, so the callers can be copied into a table and asked later.
WorkCaller InRepository(const std::string& agent, const std::string& repo,
                        std::vector<std::string> declaring_mirel) {
  WorkCaller c;
  c.Session = "ses_000000000001";
  c.Agent = agent;
  c.Repository = repo;
  c.repos = [declaring_mirel] {
    workbridge::RepositoryIndex idx;
    idx.Declaring["mirel"] = declaring_mirel;
    idx.Known = declaring_mirel;
    return idx;
  };
  return c;
}

TEST(IsKeshBuiltIn, TheCallersOwnRepositoryDecidesUnlessThePrefixIsSpelledOut) {
  const std::string repo = "remote:github.com/acme/widgets";
  struct Case {
    const char* name;
    WorkCaller caller;
    bool want;
  };
  // The second row pins that repository ids are compared without regard to case, the third that
  // the prefix wins over a local declaration. The last two must be false whatever the index says:
  // the caller's name does not lead to the built-in called mirel.
  const std::vector<Case> cases = {
      {"mirel where the repository declares its own", InRepository("mirel", repo, {repo}), false},
      {"the same repository in another case", InRepository("mirel", "REMOTE:github.com/Acme/Widgets", {repo}), false},
      {"Kesh-Mirel there", InRepository("Kesh-Mirel", repo, {repo}), true},
      {"mirel elsewhere", InRepository("mirel", "remote:github.com/other/thing", {repo}), true},
      {"mirel with no repository", InRepository("mirel", "", {repo}), true},
      {"fenlow", InRepository("fenlow", repo, {}), false},
      {"a built-in of another name", InRepository("wrenfold", repo, {}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isKeshBuiltIn("mirel", c.caller), c.want);
  }
}

// Two known repositories end in widgets, so that name needs its owner: acme/widgets. Only one ends
// in gears, so the last element is enough. "plain" has no name part to cut out and comes back
// whole.
TEST(WorkCaller, ShortNamesAndTheIndexBuiltOnce) {
  int built = 0;
  WorkCaller c;
  c.repos = [&built] {
    ++built;
    workbridge::RepositoryIndex idx;
    idx.Known = {"remote:github.com/acme/widgets", "remote:github.com/other/widgets",
                 "remote:github.com/acme/gears"};
    return idx;
  };
  EXPECT_EQ(c.shortRepositoryName("  "), "");
  EXPECT_EQ(c.shortRepositoryName("remote:github.com/acme/gears"), "gears");
  EXPECT_EQ(c.shortRepositoryName("remote:github.com/acme/widgets"), "acme/widgets");
  EXPECT_EQ(c.shortRepositoryName("plain"), "plain");
  // Three lookups share a single build, and the blank id returned before reaching the index.
  EXPECT_EQ(built, 1);
  // A caller without an index function must give an empty index rather than throw.
  EXPECT_TRUE(WorkCaller{}.repositories().Known.empty());
}

// The sentences are spelled out in full, so any change of wording in workCallerRefusalFor has to
// be repeated here.
TEST(WorkCallerRefusal, TheSentencesBeforeAnyAction) {
  const std::string none =
      "Kesh could not work out which session this call came from, so it has nothing to record the "
      "work against. Start the session with `kesh run <agent>`, or set KESH_SESSION to its ses_… id "
      "(`kesh sessions` lists them) where the tool server starts.";
  const std::string tail = " Or name yourself with the `identify` tool. You may still create work for another agent from here.";
  WorkCaller nobody;
  WorkCaller unbound;
  unbound.Session = "ses_000000000001";
  // Differs from unbound in its agent alone, so the claim that passes for bound and not for
  // unbound isolates that requirement.
  WorkCaller bound = unbound;
  bound.Agent = "fenlow";
  struct Case {
    const char* name;
    const WorkCaller* caller;
    std::string args;
    std::optional<std::string> want;
  };
  // The rows that do not decode show the order of the checks: with no session "[" is still refused
  // for the session, while {"action":7} from an unbound session passes, because an action that
  // can't be read is none of the three that need an agent.
  const std::vector<Case> cases = {
      {"no session", &nobody, R"({"action":"available"})", none},
      {"no session, undecodable", &nobody, "[", none},
      {"unbound claim, spaced and capitalised", &unbound, R"({"action":" Claim "})",
       "a claim needs an agent to be FOR, and this session is not bound to one — start it with "
       "`kesh run <agent>` or --agent." + tail},
      {"unbound reroute, key in another case", &unbound, R"({"ACTION":"reroute"})",
       "a reroute needs an agent to relay it, and this session is not bound to one — start it with "
       "`kesh run <agent>` or --agent. Nothing was moved." + tail},
      {"unbound fold", &unbound, R"({"action":"fold"})",
       "a fold needs an agent to act for, and this session is not bound to one — start it with "
       "`kesh run <agent>` or --agent. Nothing was folded." + tail},
      {"unbound create", &unbound, R"({"action":"create"})", std::nullopt},
      {"unbound, undecodable", &unbound, R"({"action":7})", std::nullopt},
      {"bound claim", &bound, R"({"action":"claim"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(workCallerRefusal(*c.caller, c.args), c.want);
  }
}

TEST(DefinitionOf, WhereAnAgentsDefinitionComesFrom) {
  TempDir tmp;
  const std::string repo = tmp.Sub("repo");
  testing::InitRepo(repo);
  testing::Git(repo, {"remote", "add", "origin", "https://github.com/acme/widgets.git"});
  // Read from the platform, so the home row works under whatever user runs the tests. It needs a
  // home folder that is in no nameable repository, since definitionOf asks about repositories
  // first.
  const std::string home = platform::HomeDir();
  auto agent = [](bool declared, std::string in) {
    registry::Agent a;
    a.Name = "x";
    a.Declared = declared;
    a.DeclaredIn = std::move(in);
    return a;
  };
  struct Case {
    const char* name;
    // An empty optional stands for the null agent and is turned into a null pointer in the loop.
    std::optional<registry::Agent> agent;
    std::string want;
  };
  // The charter row has no plugins element in its path, so its "plugin" must come from the
  // built-in check. The repository row contains "/./" to show that the path is cleaned first.
  const std::vector<Case> cases = {
      {"no agent", std::nullopt, "unknown"},
      {"ad hoc", agent(false, ""), "session"},
      {"declared without a file", agent(true, ""), "unknown"},
      {"a built-in charter", agent(true, "/opt/kesh-protocol/agents/mirel.md"), "plugin"},
      {"under a plugins folder", agent(true, "/x/plugins/y/agent.toml"), "plugin"},
      {"in a repository", agent(true, repo + "/.kesh/./agent.toml"), "repository"},
      {"under the home folder", agent(true, home + "/notes/agent.toml"), "user"},
      {"anywhere else", agent(true, "/nowhere/agent.toml"), "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(definitionOf(c.agent ? &*c.agent : nullptr), c.want);
  }
}

// Trimming comes before the comparison, so " claude_code " still becomes "claude". A runtime
// without a short word passes through trimmed.
TEST(RuntimeWord, ShortWords) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"  ", ""}, {"codex", "codex"}, {" claude_code ", "claude"}, {" gemini ", "gemini"}}) {
    EXPECT_EQ(runtimeWord(in), want) << in;
  }
}

TEST(IndexCheckouts, TheSessionsFolderFirstThenHereSkillCheckoutsOnce) {
  CallerWorld w;
  const std::string skilled = w.tmp.Sub("skilled");
  testing::InitRepo(skilled);
  const builtins::Agent* coordinator = nullptr;
  // Any built-in that takes tasks through a here-skill will do; with several, the last is used.
  // The ASSERT below guards the dereference that follows.
  for (const builtins::Agent& b : builtins::Agents())
    if (b.HereTakesTasks) coordinator = &b;
  ASSERT_NE(coordinator, nullptr);
  // Makes skilled the one folder here that keeps a here-skill; the widgets checkout has none.
  testing::WriteFile(coordinator->HereSkillIn(skilled), "skill");

  registry::State st;
  auto put = [&st](const std::string& id, const std::string& cwd, bool ended) {
    registry::Session s;
    s.ID = id;
    s.Cwd = cwd;
    if (ended) s.EndedAt = Now();
    st.PutSession(s);
  };
  put("ses_a", skilled, false);
  // The same folder padded with spaces, which must not be listed a second time.
  put("ses_b", " " + skilled + " ", false);
  put("ses_c", w.checkout, false);  // keeps no here-skill
  put("ses_d", w.tmp.Sub("ended-elsewhere"), true);
  registry::Session own;
  // A session that is passed in but not stored. Its folder keeps no here-skill, so it can appear
  // only as the session's own, and it must come out trimmed.
  own.Cwd = "  " + w.checkout + "  ";

  // No workspace or selection was stored in this state folder, so the candidates come from
  // sessions. With own given, the checkout leads and skilled follows; without it the checkout
  // drops out, since ses_c alone does not get past the here-skill test.
  EXPECT_EQ(indexCheckouts(w.state, &st, &own), (std::vector<std::string>{w.checkout, skilled}));
  EXPECT_EQ(indexCheckouts(w.state, &st, nullptr), (std::vector<std::string>{skilled}));
  // An empty state folder with null state and session is allowed and gives no folders.
  EXPECT_TRUE(indexCheckouts("", nullptr, nullptr).empty());
}

}  // namespace
}  // namespace kesh::worktool
