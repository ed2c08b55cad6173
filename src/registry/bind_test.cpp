/*
 * Checks session binding, agent declarations, the crediting of sub-agent types and the built-in
 * tests against State objects held in memory. Most binding cases enter through ApplyHook with an
 * event made by Start and B; others call BindAnnounce, RecordBinding or Declare directly, then
 * read sessions back by kBindSid and agents by ids such as "agt_rev@acme". The tests share
 * constants but no State, so they may run in any order. Inside a test the calls build on one
 * another: counts, first-seen times and filled fields depend on what earlier calls left.
 */
#include "registry/bind.h"

#include <gtest/gtest.h>

#include "registry/apply_hooks.h"
#include "registry/ids.h"
#include "testing/temp_dir.h"

namespace kesh::registry {
namespace {

using hooks::Event;

const Time kBindT0 = FromCivil(2026, 5, 1, 9, 0, 0);
// Goes into both kBindSid and the State of BindFresh. The two must agree, or looking up kBindSid
// would miss the session that a hook created.
const std::string kBindMachine = "mac_3f2a1b";
// BindFresh maps this folder to the scope "acme", which is why an agent bound from an event here
// gets an id ending in "@acme".
const std::string kCwd = "/w/acme";
// A declaring file or charter at this path marks a record as descending from the built-in "mirel",
// whatever the record's own name. The tests contrast it with the repository's own
// /w/acme/.kesh/agent.toml.
const std::string kPluginCharter = "/p/kesh-protocol/agents/mirel.md";

Time BindAt(int sec) { return kBindT0 + sec * kSecond; }

// Must stay below kBindMachine: namespace-scope objects in one source file are initialized in
// order of definition, and this one reads the machine id while being built.
const std::string kBindSid = SessionID(kBindMachine, "claude_code", "n1");

// The scope table has to be set before the first event is applied, since agent ids are formed from
// the scope of the event's folder.
State BindFresh() {
  State st = State::Fresh(kBindMachine, "/state");
  st.SetScopes({{kCwd, "acme"}});
  return st;
}

// Fills the three common fields and leaves Plan, ConfigPath, Env, Wrapper and the rest at their
// defaults, for a test to set when it needs them.
hooks::Bind B(std::string rule, std::string name, std::string note = "") {
  hooks::Bind b;
  b.Rule = std::move(rule);
  b.Name = std::move(name);
  b.Note = std::move(note);
  return b;
}

// Events with the same native id reach the same session, so a second Start with the default "n1"
// rebinds rather than creates. A nullopt bind stands for an event with no binding block. The
// source is left unset; the /clear test fills it in.
Event Start(int sec, std::optional<hooks::Bind> bind, int64_t pid = 0, std::string native = "n1") {
  Event ev;
  ev.event = "SessionStart";
  ev.runtime = "claude_code";
  ev.session_id = std::move(native);
  ev.at = BindAt(sec);
  ev.cwd = kCwd;
  ev.pid = pid;
  ev.bind = std::move(bind);
  return ev;
}

// Gives -1 when there is no record, to tell "no agent was created" from an agent that exists with
// a count of 0.
int64_t BindCount(const State& st, const std::string& id) {
  const Agent* a = st.FindAgent(id);
  return a ? a->SessionCount : -1;
}

TEST(BindingTest, PrecedenceTable) {
  struct Case {
    std::string name;
    std::function<void(State&)> before;  // leaves ses bound to "old" or unbound
    std::function<void(State&)> act;
    std::string agent, bound_by, bound_was;
    // Expected results of BindCount, so -1 means that the row must leave no such agent record.
    int64_t old_count, new_count;
  };
  // Leaves the session bound to "old" by the rule "explicit" with a count of 1: the hook creates
  // the agent and counts the session, then RecordBinding changes the rule without counting again.
  auto bound_old = [](State& st) {
    ApplyHook(st, Start(0, B("runtime", "old")));
    RecordBinding(st, kBindSid, "agt_old@acme", "explicit", BindAt(1));
    // Planted by hand so that a row can show whether the earlier name was kept, cleared or
    // replaced. It has to come last, because RecordBinding to the agent already bound clears
    // BoundWas.
    st.EditSession(kBindSid)->Rare.Edit().BoundWas = "earlier";
  };
  auto unbound = [](State& st) { ApplyHook(st, Start(0, std::nullopt)); };
  Case cases[] = {
      {"a named SessionStart binding replaces an explicit one", bound_old,
       [](State& st) { ApplyHook(st, Start(10, B("runtime", "new"))); }, "agt_new@acme", "runtime",
       "earlier", 1, 1},
      {"a transcript binding leaves a bound session", bound_old,
       [](State& st) { ApplyHook(st, Start(10, B("transcript", "new"))); }, "agt_old@acme",
       "explicit", "earlier", 1, -1},
      {"a transcript binding binds an unbound session", unbound,
       [](State& st) { ApplyHook(st, Start(10, B("transcript", "new"))); }, "agt_new@acme",
       "transcript", "", -1, 1},
      {"a binding without a name keeps the agent", bound_old,
       [](State& st) { ApplyHook(st, Start(10, B("adhoc", ""))); }, "agt_old@acme", "explicit",
       "earlier", 1, -1},
      {"an unbound session without a name reads adhoc", unbound,
       [](State& st) { ApplyHook(st, Start(10, B("runtime", ""))); }, "", "adhoc", "", -1, -1},
      {"an announcement leaves a session bound to another agent", bound_old,
       [](State& st) { BindAnnounce(st, "claude_code", "n1", "new", kCwd, BindAt(10)); },
       "agt_old@acme", "explicit", "earlier", 1, -1},
      {"an announcement binds an unbound session", unbound,
       [](State& st) { BindAnnounce(st, "claude_code", "n1", "new", kCwd, BindAt(10)); },
       "agt_new@acme", "announce", "", -1, 1},
      {"a sub-agent's announcement binds nothing", unbound,
       [](State& st) {
         // Supplies the claims directly, so the announcement is taken as a sub-agent's without any
         // note on disk.
         st.SetSubagentClaims({"n1"});
         BindAnnounce(st, "claude_code", "n1", "new", kCwd, BindAt(10));
       },
       "", "adhoc", "", -1, -1},
      {"an explicit binding replaces and remembers the old name", bound_old,
       [](State& st) {
         // RecordBinding creates no agent, so the record is put here first. It supplies the count
         // of 0 that the row expects; without it BindCount would give -1.
         st.PutAgent(Agent{.ID = "agt_new@acme", .Name = "new"});
         RecordBinding(st, kBindSid, "agt_new@acme", "explicit", BindAt(10));
       },
       "agt_new@acme", "explicit", "old", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State st = BindFresh();
    c.before(st);
    c.act(st);
    const Session* s = st.FindSession(kBindSid);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->AgentID, c.agent);
    EXPECT_EQ(s->BoundBy, c.bound_by);
    // Some rows have no box here, and reading through Rare must then give empty fields rather than
    // fail.
    EXPECT_EQ(s->Rare->BoundWas, c.bound_was);
    // A cleared earlier agent lets the rare parts' box go.
    EXPECT_EQ(s->Rare.has_value(), !c.bound_was.empty());
    // Counts do not go down when a session moves away: after "new" replaces "old" in the first
    // row, both agents read 1.
    EXPECT_EQ(BindCount(st, "agt_old@acme"), c.old_count);
    EXPECT_EQ(BindCount(st, "agt_new@acme"), c.new_count);
  }
}

TEST(BindingTest, TranscriptBindingTakesOnlyADifferingPlan) {
  State st = BindFresh();
  ApplyHook(st, Start(0, B("runtime", "old")));
  hooks::Bind b = B("transcript", "new");
  b.Plan = "P-7";
  b.ConfigPath = "/w/acme/.kesh/agent.toml";
  // The session is already bound, so of this block just the plan gets through; the config path and
  // the agent name are left out.
  ApplyHook(st, Start(5, b));
  EXPECT_EQ(st.FindSession(kBindSid)->Rare->Plan, "P-7");
  EXPECT_EQ(st.FindSession(kBindSid)->Rare->ConfigPath, "");
  EXPECT_EQ(st.FindSession(kBindSid)->AgentID, "agt_old@acme");

  State fresh = BindFresh();
  // The same block on a new session binds it, and now the config path is stored as well.
  ApplyHook(fresh, Start(0, b));
  EXPECT_EQ(fresh.FindSession(kBindSid)->Rare->ConfigPath, "/w/acme/.kesh/agent.toml");
}

// The earlier agent is kept in the rare parts' box only while there is one.
TEST(BindingTest, RebindingToTheSameAgentLetsTheEarlierOneGo) {
  State st = BindFresh();
  ApplyHook(st, Start(0, std::nullopt));
  // The session had no agent before, so there is no earlier one to remember and no box is made.
  RecordBinding(st, kBindSid, "agt_old@acme", "explicit", BindAt(1));
  EXPECT_FALSE(st.FindSession(kBindSid)->Rare.has_value());
  // No record exists for agt_old@acme, so BoundWas falls back to the agent's id. With a record it
  // would hold the name, as the last row of the precedence table shows.
  RecordBinding(st, kBindSid, "agt_new@acme", "explicit", BindAt(2));
  EXPECT_EQ(st.FindSession(kBindSid)->Rare->BoundWas, "agt_old@acme");
  // The agent is the same and just the rule differs, which is enough to clear BoundWas; with
  // nothing else in it, the box goes too.
  RecordBinding(st, kBindSid, "agt_new@acme", "identified", BindAt(3));
  EXPECT_EQ(st.FindSession(kBindSid)->Rare->BoundWas, "");
  EXPECT_FALSE(st.FindSession(kBindSid)->Rare.has_value());
}

TEST(BindingTest, BindingAgainMovesTimesButNotTheCount) {
  State st = BindFresh();
  hooks::Bind b = B("runtime", "rev", "first");
  b.Purpose = "reviews";
  b.OwnerDisplay = "Ana";
  b.Wrapper = hooks::BindWrapper{"reported", "hourly", "2026-05-01T10:00:00Z"};
  ApplyHook(st, Start(0, b));
  // Assigning a new block drops Purpose and OwnerDisplay, so the second event carries neither and
  // the values from the first must survive.
  b = B("env", "rev", "second");
  // The bad time affects its own field alone: the schedule still changes from "hourly" to "daily"
  // while the wake time stays at 10:00.
  b.Wrapper = hooks::BindWrapper{"reported", "daily", "not a time"};
  ApplyHook(st, Start(30, b));
  const Session* s = st.FindSession(kBindSid);
  const Agent* a = st.FindAgent("agt_rev@acme");
  ASSERT_NE(a, nullptr);
  // Two events bound one session to one agent. The count rises when a session gains an agent, not
  // with each event that confirms it.
  EXPECT_EQ(a->SessionCount, 1);
  EXPECT_EQ(s->BoundAt, BindAt(30));
  EXPECT_EQ(s->BoundBy, "env");
  EXPECT_EQ(s->Rare->BindNote, "second");
  EXPECT_EQ(a->BoundBy, "env");
  EXPECT_EQ(a->FirstSeenAt, BindAt(0));
  EXPECT_EQ(a->LastSeenAt, BindAt(30));
  EXPECT_EQ(a->Purpose, "reviews") << "only fields the binding carries change";
  EXPECT_EQ(a->OwnerDisplay, "Ana");
  EXPECT_EQ(a->OwnerType, "");
  EXPECT_EQ(a->WrapperSchedule, "daily");
  EXPECT_EQ(a->WrapperNextWakeAt, FromCivil(2026, 5, 1, 10, 0, 0)) << "an unparsable time stays";
}

TEST(BindingTest, AnnouncementCreatesAndRefreshes) {
  State st = BindFresh();
  // No hook has run, so the announcement itself creates the session and its time becomes the start
  // time.
  BindAnnounce(st, "claude_code", "n1", "rev", kCwd, BindAt(5));
  const Session* s = st.FindSession(kBindSid);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Discovery, "announce");
  EXPECT_EQ(s->Cwd, kCwd);
  EXPECT_EQ(s->LastEventKind, "announce");
  EXPECT_EQ(s->StartedAt, BindAt(5));
  BindAnnounce(st, "claude_code", "n1", "rev", kCwd, BindAt(50));
  EXPECT_EQ(BindCount(st, "agt_rev@acme"), 1) << "a repeated announcement changes no count";
  EXPECT_EQ(st.FindAgent("agt_rev@acme")->LastSeenAt, BindAt(50));
  BindAnnounce(st, "claude_code", "", "rev", kCwd, BindAt(60));
  // Uses the unseen id "n2", so the size check below would read 2 if a session were created before
  // the blank name was noticed.
  BindAnnounce(st, "claude_code", "n2", "", kCwd, BindAt(60));
  EXPECT_EQ(st.Sessions.size(), 1u);
  // Without supplied claims, the notes are asked (none exist here).
  State fresh = BindFresh();
  BindAnnounce(fresh, "claude_code", "n1", "rev", kCwd, BindAt(5));
  EXPECT_EQ(fresh.FindSession(kBindSid)->AgentID, "agt_rev@acme");
}

TEST(BindingTest, AnnouncementFromASubAgentNoteOnDisk) {
  testing::TempDir dir;
  // The State must be rooted in the directory where the note is written below, as that is where
  // the announcement looks for claims when none were supplied.
  State st = State::Fresh(kBindMachine, dir.path());
  st.SetScopes({{kCwd, "acme"}});
  hooks::SubagentClaim claim;
  claim.session_id = "n1";
  claim.thread_id = "agent-7";
  claim.tool = "announce";
  // The announcements below come 2 and 20 seconds after this time. The first is close enough to be
  // put down to the sub-agent; the second is not.
  claim.at = BindAt(10);
  Result<std::string> note = json::Encode(claim);
  ASSERT_TRUE(note);
  testing::WriteFile(hooks::ClaimNotePath(dir.path(), "n1"), *note);
  BindAnnounce(st, "claude_code", "n1", "rev", kCwd, BindAt(12));
  // The session itself is still created and is found here without an agent.
  EXPECT_EQ(st.FindSession(kBindSid)->AgentID, "") << "the sub-agent's call binds nothing";
  BindAnnounce(st, "claude_code", "n1", "rev", kCwd, BindAt(30));  // the note is stale now
  EXPECT_EQ(st.FindSession(kBindSid)->AgentID, "agt_rev@acme");
}

TEST(BindingTest, PluginFormIsCreditedToTheBuiltIn) {
  State st = BindFresh();
  hooks::Declaration mirel;
  mirel.Name = "mirel";
  mirel.Scope = "acme";
  // The plugin path makes the record count as the built-in. That is what lets the plugin form
  // "kesh-protocol:mirel" be credited to it below.
  mirel.DeclaredIn = kPluginCharter;
  mirel.CharterRef = kPluginCharter;
  Declare(st, std::span(&mirel, 1), BindAt(0));
  ApplyHook(st, Start(5, B("runtime", "kesh-protocol:mirel")));
  const Session* s = st.FindSession(kBindSid);
  EXPECT_EQ(s->AgentID, "agt_mirel@acme");
  EXPECT_EQ(s->Rare->BindNote,
            "bound as mirel: the runtime reported kesh-protocol:mirel, the plugin's name for "
            "Kesh's mirel");
  EXPECT_EQ(BindCount(st, "agt_mirel@acme"), 1);

  // Not declared in this scope: recorded under that very name, no note.
  State bare = BindFresh();
  ApplyHook(bare, Start(5, B("runtime", "kesh-protocol:mirel")));
  // The slug drops the colon, giving "kesh-protocolmirel", while the record's Name keeps the
  // reported text unchanged.
  EXPECT_EQ(bare.FindSession(kBindSid)->AgentID, "agt_kesh-protocolmirel@acme");
  EXPECT_EQ(bare.FindSession(kBindSid)->Rare->BindNote, "");
  EXPECT_EQ(bare.FindAgent("agt_kesh-protocolmirel@acme")->Name, "kesh-protocol:mirel");
}

TEST(BindingTest, PluginBindNoteForms) {
  hooks::Bind runtime = B("runtime", "kesh-protocol:mirel");
  hooks::Bind noted = B("env", "kesh-protocol:mirel", "from KESH_AGENT");
  hooks::Bind env_agrees = noted;
  // Env names the same agent, case aside. The note then takes the runtime wording and the block's
  // own "from KESH_AGENT" is left out, whereas the block without Env keeps its text and has the
  // explanation added after a semicolon.
  env_agrees.Env = "MIREL";
  hooks::Bind plain = B("repo_config", "kesh-protocol:mirel");
  EXPECT_EQ(PluginBindNote(runtime, "mirel", "mirel"),
            "bound as mirel: the runtime reported kesh-protocol:mirel, the plugin's name for "
            "Kesh's mirel");
  EXPECT_EQ(PluginBindNote(env_agrees, "mirel", "mirel"),
            "bound as mirel: the runtime reported kesh-protocol:mirel, the plugin's name for "
            "Kesh's mirel");
  EXPECT_EQ(PluginBindNote(noted, "mirel", "mirel"),
            "from KESH_AGENT; kesh-protocol:mirel is the plugin's name for Kesh's mirel");
  // The record is named "kesh-mirel", yet this form of the note speaks of the built-in's name.
  EXPECT_EQ(PluginBindNote(plain, "mirel", "kesh-mirel"),
            "kesh-protocol:mirel is the plugin's name for Kesh's mirel");
}

TEST(BindingTest, ClearInheritsThePredecessorsBinding) {
  State st = BindFresh();
  hooks::Bind b = B("runtime", "rev");
  b.ConfigPath = "/w/acme/.kesh/agent.toml";
  b.Plan = "P-3";
  ApplyHook(st, Start(0, b, 100, "old"));
  const std::string old_id = SessionID(kBindMachine, "claude_code", "old");
  // Same pid 100 as the session "old" but a new native id and no binding block: together with the
  // source "clear", this is what makes "old" the predecessor.
  Event clear = Start(60, std::nullopt, 100, "n1");
  clear.source = "clear";
  ApplyHook(st, clear);
  const Session* s = st.FindSession(kBindSid);
  EXPECT_EQ(s->AgentID, "agt_rev@acme");
  EXPECT_EQ(s->BoundBy, "runtime");
  EXPECT_EQ(s->Rare->InheritedFrom, old_id);
  EXPECT_EQ(s->Rare->BindNote, "inherited from " + old_id + " across /clear");
  EXPECT_EQ(s->Rare->ConfigPath, "/w/acme/.kesh/agent.toml");
  EXPECT_EQ(s->Rare->Plan, "P-3");
  // An inherited binding counts as one more session for the agent, so the old and the new session
  // make 2.
  EXPECT_EQ(BindCount(st, "agt_rev@acme"), 2);

  // Another process, an ad-hoc predecessor, or a start that is no /clear
  // inherits nothing.
  for (auto [pid, source, rule] :
       {std::tuple{101, "clear", "runtime"}, std::tuple{100, "startup", "runtime"},
        std::tuple{100, "clear", "adhoc"}}) {
    SCOPED_TRACE(std::string(source) + " " + rule + " " + std::to_string(pid));
    State other = BindFresh();
    ApplyHook(other, Start(0, B(rule, std::string(rule) == "adhoc" ? "" : "rev"), 100, "old"));
    Event ev = Start(60, std::nullopt, pid, "n1");
    ev.source = source;
    ApplyHook(other, ev);
    EXPECT_EQ(other.FindSession(kBindSid)->AgentID, "");
    EXPECT_EQ(other.FindSession(kBindSid)->Rare->InheritedFrom, "");
  }
}

TEST(DeclareTest, CreatesFillsAndKeepsBindingValues) {
  State st = BindFresh();
  hooks::Bind b = B("runtime", "rev");
  b.Purpose = "from the binding";
  ApplyHook(st, Start(0, b));
  hooks::Declaration d;
  d.Name = "rev";
  d.Scope = "acme";
  d.Purpose = "from the file";
  d.Kind = "conversational";
  d.OwnerDisplay = "Ana";
  d.DeclaredIn = "/w/acme/.kesh/agent.toml";
  d.MissionName = "m1";
  d.WrapperSchedule = "hourly";
  d.WrapperNextWakeAt = "2026-05-02T00:00:00Z";
  d.AlsoDeclaredIn = {"/w/acme2/.kesh/agent.toml"};
  hooks::Declaration fresh_d = d;
  // The space becomes a hyphen in the slug, so "new one" is found as agt_new-one@acme and keeps
  // its name as written.
  fresh_d.Name = "new one";
  std::vector<hooks::Declaration> decls{d, fresh_d};
  // Forgets the marks left by the hook, so the size check below counts just the two agents that
  // Declare touches.
  st.ClearDirty();
  Declare(st, decls, BindAt(100));
  const Agent* a = st.FindAgent("agt_rev@acme");
  EXPECT_TRUE(a->Declared);
  // A declaration from the repository's file fills blanks: Purpose already came from the binding
  // and stays, while Kind was empty and is taken.
  EXPECT_EQ(a->Purpose, "from the binding");
  EXPECT_EQ(a->Kind, "conversational");
  EXPECT_EQ(a->OwnerDisplay, "Ana");
  EXPECT_EQ(a->MissionName, "m1");
  EXPECT_EQ(a->WrapperProvenance, "reported");
  EXPECT_EQ(a->WrapperNextWakeAt, FromCivil(2026, 5, 2));
  EXPECT_EQ(a->AlsoDeclaredIn, d.AlsoDeclaredIn);
  const Agent* n = st.FindAgent("agt_new-one@acme");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->FirstSeenAt, BindAt(100));
  EXPECT_EQ(n->Name, "new one");
  EXPECT_EQ(st.dirty.size(), 2u);

  d.MissionName = "";  // missions always follow the file
  // Later than the stored wake time, but that field is already filled, so the first date stays.
  d.WrapperNextWakeAt = "2026-06-01T00:00:00Z";
  Declare(st, std::span(&d, 1), BindAt(200));
  EXPECT_EQ(st.FindAgent("agt_rev@acme")->MissionName, "");
  EXPECT_EQ(st.FindAgent("agt_rev@acme")->WrapperNextWakeAt, FromCivil(2026, 5, 2));
}

TEST(DeclareTest, PluginCharterOverwritesUntilTheRepositoryTakesOver) {
  State st = BindFresh();
  hooks::Declaration plugin;
  plugin.Name = "mirel";
  plugin.Scope = "acme";
  plugin.DeclaredIn = kPluginCharter;
  plugin.Purpose = "v1";
  plugin.CharterRef = kPluginCharter;
  Declare(st, std::span(&plugin, 1), BindAt(0));
  // The same plugin file declares again with other text. Unlike a repository's file, it replaces
  // values that are already filled, so "v1" becomes "v2".
  plugin.Purpose = "v2";
  Declare(st, std::span(&plugin, 1), BindAt(1));
  EXPECT_EQ(st.FindAgent("agt_mirel@acme")->Purpose, "v2");

  hooks::Declaration own = plugin;
  // The change of declaring file from the plugin's to the repository's is what lets this one call
  // overwrite filled fields.
  own.DeclaredIn = "/w/acme/.kesh/agent.toml";
  own.Purpose = "ours";
  own.CharterRef = "docs/mirel.md";
  Declare(st, std::span(&own, 1), BindAt(2));  // switched from the plugin
  EXPECT_EQ(st.FindAgent("agt_mirel@acme")->Purpose, "ours");
  EXPECT_EQ(st.FindAgent("agt_mirel@acme")->CharterRef, "docs/mirel.md");
  own.Purpose = "changed";
  Declare(st, std::span(&own, 1), BindAt(3));  // now only fills
  EXPECT_EQ(st.FindAgent("agt_mirel@acme")->Purpose, "ours");
}

TEST(DeclareTest, RetiresTheUnscopedTwin) {
  auto setup = [](bool bound) {
    State st = BindFresh();
    // Carries a purpose and an owner that the scoped record lacks, so the test can see whether
    // they are handed over.
    st.PutAgent(Agent{.ID = "agt_rev",
                      .Name = "rev",
                      .Purpose = "old purpose",
                      .OwnerDisplay = "Ana",
                      .Declared = true});
    st.PutAgent(Agent{.ID = "agt_rev@acme",
                      .Name = "rev",
                      .Purpose = "",
                      .Declared = true,
                      .DeclaredIn = "/w/acme/.kesh/agent.toml"});
    // A session that still points at the unscoped id keeps that record from being removed.
    if (bound) {
      Session s;
      s.ID = "ses_x";
      s.AgentID = "agt_rev";
      st.PutSession(s);
    }
    return st;
  };
  // Scope is left blank, so the declaration addresses the unscoped id agt_rev and not the scoped
  // record.
  hooks::Declaration d;
  d.Name = "rev";
  d.DeclaredIn = "/w/acme/.kesh/agent.toml";

  State st = setup(false);
  Declare(st, std::span(&d, 1), BindAt(0));
  EXPECT_EQ(st.FindAgent("agt_rev"), nullptr);
  EXPECT_TRUE(st.dirty.contains("agt_rev")) << "marked so the store deletes its row";
  // The scoped record's purpose was blank, so it takes the retired twin's value.
  EXPECT_EQ(st.FindAgent("agt_rev@acme")->Purpose, "old purpose");
  EXPECT_EQ(st.FindAgent("agt_rev@acme")->OwnerDisplay, "Ana");

  State kept = setup(true);
  Declare(kept, std::span(&d, 1), BindAt(0));
  ASSERT_NE(kept.FindAgent("agt_rev"), nullptr);
  // The bound twin stays so that its session still finds a record, but it no longer reads as
  // declared, and nothing is copied to the scoped record.
  EXPECT_FALSE(kept.FindAgent("agt_rev")->Declared);
  EXPECT_EQ(kept.FindAgent("agt_rev@acme")->Purpose, "");

  State alone = BindFresh();
  alone.PutAgent(Agent{.ID = "agt_rev@acme", .Name = "rev"});
  Declare(alone, std::span(&d, 1), BindAt(0));
  EXPECT_EQ(alone.Agents.size(), 1u) << "no unscoped record, nothing made";
}

TEST(CreditTest, Table) {
  State st = BindFresh();
  st.PutAgent(Agent{.ID = "agt_reviewer@acme",
                    .Name = "reviewer",
                    .Declared = true,
                    .DeclaredIn = "/w/acme/.kesh/agent.toml"});
  st.PutAgent(Agent{.ID = "agt_other-pluginx@acme",
                    .Name = "other-plugin:x",
                    .Declared = true,
                    .DeclaredIn = "/w/acme/.kesh/agent.toml"});
  // With the next record this gives a repository that uses "mirel" for its own agent, so the
  // built-in is present just under its "kesh-" name.
  st.PutAgent(Agent{.ID = "agt_kesh-mirel@acme",
                    .Name = "kesh-mirel",
                    .Declared = true,
                    .DeclaredIn = kPluginCharter});
  st.PutAgent(Agent{.ID = "agt_mirel@acme",
                    .Name = "mirel",
                    .Declared = true,
                    .DeclaredIn = "/w/acme/.kesh/agent.toml"});
  // An empty want means that no agent is credited. name_of is then the plugin form's name part, as
  // "nobody" for "kesh-protocol:nobody", or else the type exactly as given, so " Task " keeps its
  // spaces.
  struct Case {
    std::string scope, type, want, name_of;
  } cases[] = {
      {"acme", "general-purpose", "", "general-purpose"},
      {"acme", " Task ", "", " Task "},
      {"acme", "", "", ""},
      {"acme", "reviewer", "agt_reviewer@acme", "reviewer"},
      {"", "reviewer", "", "reviewer"},
      {"acme", "other-plugin:x", "agt_other-pluginx@acme", "other-plugin:x"},
      // The repository's own "mirel" is not the built-in; its kesh- name is.
      {"acme", "kesh-protocol:mirel", "agt_kesh-mirel@acme", "kesh-mirel"},
      {"acme", "KESH-PROTOCOL:wrenfold", "", "wrenfold"},
      {"acme", "kesh-protocol:nobody", "", "nobody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const Agent* a = CreditFor(&st, c.scope, c.type);
    EXPECT_EQ(a ? a->ID : "", c.want);
    EXPECT_EQ(NameOfType(&st, c.scope, c.type), c.name_of);
  }
  EXPECT_TRUE(TypeNamesAgent(" Reviewer ", "reviewer"));
  EXPECT_TRUE(TypeNamesAgent("kesh-protocol:mirel", "Mirel"));
  EXPECT_TRUE(TypeNamesAgent("kesh-protocol:mirel", "kesh-mirel"));
  // The "kesh-" form is accepted for names of built-ins, and "nobody" is not one.
  EXPECT_FALSE(TypeNamesAgent("kesh-protocol:nobody", "kesh-nobody"));
  EXPECT_FALSE(TypeNamesAgent("other:mirel", "mirel"));
}

TEST(BuiltInTest, Predicates) {
  State st = BindFresh();
  // Has the built-in's name but the repository's own declaring file, so the name must not make it
  // a built-in.
  Agent own{.ID = "agt_mirel@acme",
            .Name = "mirel",
            .Declared = true,
            .DeclaredIn = "/w/acme/.kesh/agent.toml"};
  // Without a declaring file or charter the name decides, ignoring case, so "Mirel" passes for
  // "mirel".
  Agent bare{.ID = "agt_mirel", .Name = "Mirel"};
  Agent plugin{.ID = "agt_kesh-mirel@acme",
               .Name = "kesh-mirel",
               .Declared = true,
               .DeclaredIn = kPluginCharter};
  // Shows that a charter alone is enough for the lineage: neither the name "x" nor a declaring
  // file points to the built-in.
  Agent by_ref{.ID = "agt_x", .Name = "x", .CharterRef = kPluginCharter};
  EXPECT_FALSE(IsBuiltIn(&own, "mirel"));
  EXPECT_TRUE(IsBuiltIn(&bare, "mirel"));
  EXPECT_TRUE(IsBuiltIn(&plugin, "mirel"));
  EXPECT_FALSE(IsBuiltIn(&plugin, "Mirel")) << "lineage compares case";
  EXPECT_TRUE(IsBuiltIn(&by_ref, "mirel"));
  EXPECT_FALSE(IsBuiltIn(nullptr, "mirel"));
  EXPECT_EQ(BuiltInOf(&plugin), "mirel");
  EXPECT_EQ(BuiltInOf(&own), "");
  EXPECT_TRUE(DeclaredByKesh(&plugin));
  EXPECT_TRUE(DeclaredByKesh(&bare));
  EXPECT_FALSE(DeclaredByKesh(&own));

  st.PutAgent(own);
  EXPECT_FALSE(BoundToBuiltIn(st, "agt_mirel@acme", "mirel"));
  // No record has this id, so the slug "mirel" is compared instead. The comparison is exact, which
  // is why "Mirel" fails on the next line.
  EXPECT_TRUE(BoundToBuiltIn(st, "agt_mirel@elsewhere", "mirel"));
  EXPECT_FALSE(BoundToBuiltIn(st, "agt_Mirel@elsewhere", "mirel"));
  EXPECT_FALSE(BoundToBuiltIn(st, " ", "mirel"));

  // The repository declares its own mirel, so it sees the built-in as
  // kesh-mirel; declaring both names hides it.
  EXPECT_EQ(LocalBuiltIn(&st, "acme", "mirel"), (std::pair<std::string, bool>{"kesh-mirel", true}));
  EXPECT_EQ(LocalBuiltIn(&st, "other", "mirel"), (std::pair<std::string, bool>{"mirel", true}));
  // Now both "mirel" and "kesh-mirel" are the repository's own, which leaves no name under which
  // this scope could see the built-in.
  st.PutAgent(Agent{.ID = "agt_kesh-mirel@acme",
                    .Name = "kesh-mirel",
                    .Declared = true,
                    .DeclaredIn = "/w/acme/.kesh/agent.toml"});
  EXPECT_FALSE(LocalBuiltIn(&st, "acme", "mirel").second);
  EXPECT_FALSE(LocalBuiltIn(&st, "acme", "nobody").second);

  // Names are trimmed and slugged, so " Rev " holds agt_rev, and the blank entry is skipped. The
  // ids are unscoped, so agt_rev@acme is not held.
  IDPredicate held = NamesHeld({" Rev ", "", "x"});
  EXPECT_TRUE(held("agt_rev"));
  EXPECT_TRUE(held("agt_x"));
  EXPECT_FALSE(held("agt_rev@acme"));
  // A null State gives a usable predicate that answers false.
  EXPECT_FALSE(FileHolds(nullptr)("agt_mirel@acme"));
  // The name is turned into the id agt_mirel@acme, which holds because that record is declared in
  // the repository's own file.
  EXPECT_TRUE(BuiltInsHere("acme", FileHolds(&st))("mirel"));
}

}  // namespace
}  // namespace kesh::registry
