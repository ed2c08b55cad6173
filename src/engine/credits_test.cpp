/*
 * Checks which agent gets the credit for launched work and Codex threads. The tests plant sessions
 * and agents in the registry, threads in the transcript index and launch records in the outputs
 * store or a local state, then ask the engine's Seams and Needs for scopes, credits and thread
 * facts. A name earns credit only through the scope of its session's folder, which the fixture's
 * resolver derives from the path. Where credits are asked for, EnsureCreditScopes runs after the
 * planting and before WithLock.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/scan/owners.h"
#include "engine/stores.h"
#include "engine/testing/tree_home.h"
#include "engine/family_needs.h"
#include "outputs/state/shelves.h"
#include "outputs/store.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "txindex/store.h"

namespace kesh::engine {
namespace {

namespace out = kesh::outputs;

// An engine whose folders under /w are checkouts of github.com/acme/<name>,
// with a registry and a transcript index the tests plant.
class CreditsTest : public TreeHomeTest {
 protected:
  void SetUp() override {
    TreeHomeTest::SetUp();
    EngineOptions o;
    o.resolve_repository = [](const std::string& folder) -> std::optional<RepositoryRef> {
      // The three characters of /w/ are cut off, so /w/app gives the name app under the owner
      // acme, whose agent scope is acme-app. A folder elsewhere has no repository.
      if (!folder.starts_with("/w/")) return std::nullopt;
      const std::string name = folder.substr(3);
      return RepositoryRef{.id = "remote:github.com/acme/" + name, .name = name, .owner = "acme", .path = folder};
    };
    e_ = Engine::New(Cfg(), std::move(o));
    // Session ids are derived from the machine id, so it must be read before a test calls ID or
    // Session.
    machine_ = e_->Reg()->Model().Snapshot()->MachineID;
  }
  std::string ID(std::string_view runtime, std::string_view native) const {
    return registry::SessionID(machine_, runtime, native);
  }
  // A session by its own id, working in cwd, ended or not.
  void Session(std::string_view runtime, const std::string& native, const std::string& cwd, bool ended) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(e_->Reg()->Model().Update([&](registry::State& st) {
      registry::Session s;
      s.ID = ID(runtime, native);
      s.Runtime = std::string(runtime);
      s.NativeID = native;
      s.Cwd = cwd;
      s.StartedAt = Now() - kHour;
      if (ended) s.EndedAt = Now() - kMinute;
      st.Touch(s.ID);
      st.PutSession(s);
    }));
  }
  // builder, declared in github.com/acme/app.
  std::string DeclareBuilder() {
    // The scope acme-app is the one /w/app resolves to, so this id matches the role builder only
    // for sessions working there.
    const std::string id = registry::AgentID("acme-app", "builder");
    EXPECT_TRUE(e_->Reg()->Model().Update([&](registry::State& st) {
      registry::Agent a;
      a.ID = id;
      a.Name = "builder";
      a.Declared = true;
      a.DeclaredIn = "/w/app/.kesh/agent.toml";
      st.Touch(a.ID);
      st.PutAgent(a);
    }));
    return id;
  }
  // parent is a session's native id or another thread's id, not an id made by ID(). name only
  // gives the rollout file its own path, so two calls with one name would write the same index
  // entry.
  void Thread(const std::string& name, const std::string& parent, const std::string& thread,
              const std::string& role) {
    txindex::FileState f;
    f.SessionID = parent;
    f.ThreadID = thread;
    f.ThreadType = role;
    e_->Index().Put(codex_ + "/2026/03/01/rollout-" + name + ".jsonl", f);
  }
  static out::Ref<out::SpawnRecord> Spawn(out::SpawnRecord r) {
    return std::make_shared<const out::SpawnRecord>(std::move(r));
  }
  void StoreSpawns(const std::vector<out::SpawnRecord>& recs) {
    auto* o = OutputsDb(e_->Outputs());
    ASSERT_NE(o, nullptr);
    ASSERT_TRUE(o->Update([&](out::State& st) {
      // Spawns is optional and must exist before a record is stored through it.
      if (!st.Spawns) st.Spawns.emplace();
      for (const out::SpawnRecord& r : recs) {
        (*st.Spawns)[r.Receipt] = Spawn(r);
        st.Mark("spawns", r.Receipt);
      }
    }));
  }
  std::shared_ptr<const registry::State> Reg() { return e_->Reg()->Model().Snapshot(); }

  std::string machine_;
};

// Each session differs in one condition: c2 lacks the thread that c1 has, and q launched only a
// generic and a blank type where p launched builder. A blank folder is left out, while /elsewhere
// is listed with an empty scope.
TEST_F(CreditsTest, ScopesAreThoseOfSessionsThatMayLaunchCreditedWork) {
  Session("claude_code", "live", "/w/live", false);
  Session("codex", "c1", "/w/c1", true);
  Thread("c1-t", "c1", "c1-t", "builder");
  Session("codex", "c2", "/w/c2", true);
  Session("claude_code", "p", "/w/p", true);
  Session("claude_code", "q", "/w/q", true);
  Session("claude_code", "blank", "  ", false);
  Session("claude_code", "out", "/elsewhere", false);
  StoreSpawns({{.Receipt = "toolu_1", .Parent = ID("claude_code", "p"), .Type = "builder"},
               {.Receipt = "toolu_2", .Parent = ID("claude_code", "q"), .Type = "general-purpose"},
               {.Receipt = "toolu_3", .Parent = ID("claude_code", "q"), .Type = " "}});

  const creditScopes want = {{"/w/live", "acme-live"}, {"/w/c1", "acme-c1"}, {"/w/p", "acme-p"}, {"/elsewhere", ""}};
  EXPECT_EQ(e_->Seams().CreditScopesFrom(Reg().get()), want)
      << "not the ended Codex session without threads, nor the ended parent of a generic launch";
  EXPECT_EQ(e_->Seams().CreditScopesFor(), want);
  EXPECT_TRUE(e_->Seams().CreditScopesFrom(nullptr).empty());
}

TEST_F(CreditsTest, LaunchesAndThreadsAreCreditedToTheDeclaredAgent) {
  const std::string builder = DeclareBuilder();
  Session("codex", "s", "/w/app", false);
  const std::string s = ID("codex", "s");
  Thread("t", "s", "T", "builder");
  Thread("g", "s", "G", "general-purpose");
  Thread("e", "s", "E", "");
  // U hangs from thread T, not from a session, so its fact is filed under the top of the chain, s.
  // Its role names no declared agent, which leaves the credit empty.
  Thread("u", "T", "U", "kesh-protocol:nobody");
  // A thread whose chain has no top makes no fact.
  Thread("a", "B", "A", "builder");
  Thread("b", "A", "B", "builder");
  e_->Needs().EnsureCreditScopes();

  out::State os;
  os.Spawns.emplace();
  // The records cover a named thread, a thread whose own role is generic, no thread at all, a
  // generic type, a blank type and an unknown parent. The blank one names T and must not wipe the
  // credit T already has.
  for (const out::SpawnRecord& r : std::vector<out::SpawnRecord>{
           {.Receipt = "call_1", .Parent = s, .Type = "builder", .Thread = "T", .Codex = true},
           {.Receipt = "toolu_2", .Parent = s, .Type = "builder", .Thread = "G"},
           {.Receipt = "toolu_3", .Parent = s, .Type = "builder"},
           {.Receipt = "toolu_4", .Parent = s, .Type = "general-purpose", .Thread = "E"},
           {.Receipt = "toolu_5", .Parent = s, .Type = "", .Thread = "T"},
           {.Receipt = "toolu_6", .Parent = "ses_nobody", .Type = "builder", .Thread = "X"},
       }) {
    (*os.Spawns)[r.Receipt] = Spawn(r);
  }
  // Only toolu_3, the credited launch that names no thread, finds one here, so H can enter the
  // result by no other way.
  const RunThreadFn plans = [](const std::string& run) { return run == "toolu_3" ? "H" : ""; };

  // The snapshot Reg() returns is a temporary that lives until the call has returned, which keeps
  // the raw pointer valid.
  childCredits got = e_->WithLock([&] { return e_->Needs().ChildCreditsLocked(Reg().get(), &os, plans); });
  EXPECT_EQ(got.spawn, (std::map<std::string, std::string>{
                           {"call_1", builder}, {"toolu_2", builder}, {"toolu_3", builder}}));
  EXPECT_EQ(got.thread, (std::map<std::string, std::string>{
                            {s + "|T", builder},
                            {s + "|G", builder},  // the launch's credit replaces the role's
                            {s + "|E", ""},
                            {s + "|U", ""},
                            {s + "|H", builder},  // the thread its run plan recorded
                        }));

  // Without an outputs state only the threads; without a registry state
  // nothing.
  got = e_->WithLock([&] { return e_->Needs().ChildCreditsLocked(Reg().get(), nullptr, plans); });
  EXPECT_TRUE(got.spawn.empty());
  EXPECT_EQ(got.thread.at(s + "|T"), builder);
  // With no launch records to override it, G falls back to its generic role and loses the credit
  // it had above.
  EXPECT_EQ(got.thread.at(s + "|G"), "");
  got = e_->WithLock([&] { return e_->Needs().ChildCreditsLocked(nullptr, &os, plans); });
  EXPECT_EQ(got, childCredits{});
}

// The role matches the declared name, but the session's folder has no scope. The thread still gets
// an entry, with an empty credit.
TEST_F(CreditsTest, AFolderWithoutAScopeCreditsNobody) {
  DeclareBuilder();
  Session("codex", "s", "/elsewhere", false);
  Thread("t", "s", "T", "builder");
  e_->Needs().EnsureCreditScopes();
  childCredits got = e_->WithLock([&] { return e_->Needs().ChildCreditsLocked(Reg().get(), nullptr, {}); });
  EXPECT_EQ(got.thread, (std::map<std::string, std::string>{{ID("codex", "s") + "|T", ""}}));
}

// No session is planted: the facts come from the index alone, and the session id is computed from
// the machine id and the parent's native id.
TEST_F(CreditsTest, TheThreadFactsAndParentsAreKeptUntilTheOwnersMove) {
  Thread("t", "s", "T", "builder");
  std::shared_ptr<const codexThreadFacts> facts =
      e_->Seams().CodexThreadFacts(machine_);
  ASSERT_EQ(facts->list.size(), 1u);
  EXPECT_EQ(facts->list[0], (codexThreadFact{ID("codex", "s"), "T", "builder"}));
  std::shared_ptr<const codexParents> parents = e_->Seams().CodexThreadParents();
  EXPECT_EQ(parents->set, (IDSet{"s"}));

  // These compare shared pointers, so they prove that the same object came back, not merely an
  // equal one.
  EXPECT_EQ(e_->Seams().CodexThreadFacts(machine_), facts);
  EXPECT_EQ(e_->Seams().CodexThreadParents(), parents);
  EXPECT_NE(e_->Seams().CodexThreadFacts("other"), facts)
      << "another machine id";

  // A new index entry must make the next call build both answers again; T now counts as a parent
  // because U names it.
  Thread("u", "T", "U", "");
  facts = e_->Seams().CodexThreadFacts(machine_);
  EXPECT_EQ(facts->list.size(), 2u);
  EXPECT_EQ(e_->Seams().CodexThreadParents()->set, (IDSet{"s", "T"}));
}

}  // namespace
}  // namespace kesh::engine
