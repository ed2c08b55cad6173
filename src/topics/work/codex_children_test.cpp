/*
 * Checks the child-run build, the runs topic that carries its rows and the agent pages that show
 * them, against states filled in by hand. A fixture holds the index, registry, outputs, credits
 * and plan states at a fixed clock; tests add files and launches to it, then build and read the
 * rows, paths and plan keys. A second fixture wraps the first as runs-topic inputs, where edits to
 * the registry or the launches are seen after the next publish. The page tests need no stores and
 * make their runs and rows directly.
 */
#include "topics/work/codex_children.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "base/zone.h"
#include "config/config.h"
#include "registry/ids.h"
#include "topics/work/runs.h"
#include "txindex/store.h"

// Named apart: the family's tests are compiled together.
namespace kesh::topics::work::codex_children_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Noon is fixed and the fixture's clock stands thirty seconds after it, so the ages in these tests
// do not depend on when they run.
const Time kNoon = *ParseRFC3339("2026-03-10T12:00:00Z");
constexpr const char* kCodex = "/tx/codex";
// Made the way the build makes an owner's root id. The machine id has to agree with the one the
// fixture gives the registry, or the threads would find no run.
const std::string kS = registry::SessionID("m1", "codex", "S");
const std::string kOther = registry::SessionID("m1", "codex", "S2");

// A Codex rollout as the index holds it once read.
struct File {
  std::string name;
  std::string session;  // the parent thread's id for a child thread
  std::string thread;
  std::string role;
  std::string path;  // its agent path
  Time first, mod;
  std::vector<int64_t> samples;  // each one sample of that many input tokens
};

// One world per test: two root sessions, S bound to the Builder agent and S2 with no agent, over a
// 24-hour Retention and a 2-minute WorkingGap. Tests change its members and then build.
struct Fixture {
  config::Config cfg;
  std::unique_ptr<txindex::Store> index = txindex::Store::Open("", nullptr).store;
  registry::State reg;
  outputs::State outs;
  std::map<std::string, outputs::Ref<outputs::SpawnRecord>, std::less<>> spawns;
  std::map<std::string, outputs::Ref<outputs::StepRecord>, std::less<>> steps;
  engine::childCredits credits;
  runPlanStates plans;
  std::vector<wire::Run> rootRows;
  Time now = kNoon + seconds(30);

  Fixture() {
    cfg.ClaudeProjects = "/tx/claude";
    cfg.CodexSessions = kCodex;
    cfg.Retention = 24 * kHour;
    cfg.WorkingGap = 2 * kMinute;
    reg.MachineID = "m1";
    root(kS, "binding", "Builder", "agt_builder");
    root(kOther, "unknown", "", "");
  }
  void root(const std::string& id, std::string by, std::string agent, std::string agent_id) {
    wire::Run r;
    r.id = id;
    r.agent_by = std::move(by);
    r.agent = std::move(agent);
    r.agent_id = std::move(agent_id);
    rootRows.push_back(r);
    auto s = std::make_shared<registry::Session>();
    s->ID = id;
    s->Runtime = "codex";
    reg.Sessions[id] = s;
  }
  // Puts a fresh copy in the registry before handing it out, so a state published earlier, which
  // shares the old session, does not change under its holder.
  registry::Session& session(const std::string& id) {
    auto s = std::make_shared<registry::Session>(*reg.Sessions[id]);
    reg.Sessions[id] = s;
    return *s;
  }
  void file(const File& f, const std::string& root_dir = kCodex) {
    txindex::FileState st;
    st.SessionID = f.session;
    st.ThreadID = f.thread;
    st.ThreadType = f.role;
    st.ThreadPath = f.path;
    st.FirstAt = f.first;
    st.ModTime = IsZero(f.mod) ? now : f.mod;
    for (int64_t n : f.samples) st.Samples.push_back(txindex::Sample{.Runtime = "codex", .Input = n, .Output = 1});
    // Writing the same name again replaces the file's facts, and another root_dir makes it a file
    // of another runtime, which the build passes over.
    index->Put(root_dir + "/" + f.name, st);
  }
  // A thread under S at the agent path, changed a while ago.
  void thread(const std::string& id, Time first, const std::string& path = "/root/w",
              const std::string& role = "reviewer") {
    // Ten minutes of quiet is past the 2-minute WorkingGap and well inside the 24-hour Retention,
    // so the thread makes a row that does not read as running by its age.
    file({.name = id + ".jsonl", .session = "S", .thread = id, .role = role, .path = path, .first = first,
          .mod = now - 10 * kMinute, .samples = {5}});
  }
  // Returns the stored record so that the caller can set Thread or ChildPath, which decide how the
  // launch binds. With neither set, it gets a row of its own.
  outputs::SpawnRecord& launch(std::string receipt, Time at, std::string parent = kS,
                               std::string type = "reviewer") {
    auto sp = std::make_shared<outputs::SpawnRecord>();
    sp->Receipt = receipt;
    sp->Parent = std::move(parent);
    sp->Type = std::move(type);
    sp->Brief = "review the parser";
    sp->Step = "reading the diff";
    sp->At = at;
    sp->Codex = true;
    spawns[receipt] = sp;
    return *sp;
  }
  void step(std::string key, std::string text) {
    auto r = std::make_shared<outputs::StepRecord>();
    r->Text = std::move(text);
    steps[key] = r;
  }
  // The owner rule over the index: up the chain of parent threads to the
  // first id that is no thread of any file.
  std::string owner(const std::string&, const txindex::FileState& fs) const {
    std::map<std::string, std::string> parent;
    index->Each([&](const std::string&, const txindex::StatePtr& p) {
      if (p && !p->ThreadID.empty()) parent.emplace(p->ThreadID, p->SessionID);
    });
    std::string x = fs.SessionID;
    // For U under T under S the walk goes from T to S and stops, because no file has S as its
    // thread. The limit of ten steps ends it if the parents form a loop.
    for (int i = 0; i < 10 && parent.contains(x); i++) x = parent[x];
    return x;
  }
  codexChildBuild build() {
    outs.Spawns = spawns;
    outs.Steps = steps;
    RootRuns roots;
    // The map holds views of the ids and pointers to the rows, so rootRows must not grow until the
    // build returns.
    for (const wire::Run& r : rootRows) roots.emplace(r.id, &r);
    codexChildInputs in;
    in.cfg = &cfg;
    in.index = index.get();
    in.owner = [this](const std::string& p, const txindex::FileState& fs) { return owner(p, fs); };
    in.credits = &credits;
    in.plans = &plans;
    return codexChildRunsWith(now, &reg, &outs, roots, in);
  }
};

const wire::Run* find(const codexChildBuild& b, std::string_view id) {
  for (const auto& r : b.runs) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// The launch at 12:00:00.5 less one second sets the bar at 11:59:59.5. t1 started 0.1 seconds
// before the bar, t2 0.1 seconds after it and t3 later still, so t2 is the earliest that qualifies
// and takes the brief and step.
TEST(CodexChildRuns, ALaunchWithoutThreadBindsTheFirstThreadStartedAtItsPathNoEarlierThanItLessASecond) {
  Fixture f;
  f.thread("t1", kNoon - milliseconds(600));
  f.thread("t2", kNoon - milliseconds(400));
  f.thread("t3", kNoon + seconds(3));
  f.launch("call_1", kNoon + milliseconds(500)).ChildPath = "/root/w";
  // A key left from before, so that the build has something to clear on t1.
  f.plans["codex-child:t1"].pathKey = "codex-path:" + kS + ":/root/w";
  const codexChildBuild b = f.build();

  ASSERT_EQ(b.runs.size(), 3u) << "the bound launch makes no row of its own";
  const wire::Run* t2 = find(b, "codex-child:t2");
  ASSERT_NE(t2, nullptr);
  EXPECT_EQ(t2->agent, "reviewer");
  EXPECT_EQ(t2->agent_by, "spawn_call");
  EXPECT_EQ(t2->lineage->brief, "review the parser");
  EXPECT_EQ(t2->step, "reading the diff");
  EXPECT_EQ(t2->step_by, "spawn_call");
  for (const char* id : {"codex-child:t1", "codex-child:t3"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(find(b, id)->agent_by, "declared_edge");
    EXPECT_EQ(find(b, id)->lineage->brief, "");
  }
  // The newest thread is current: it alone holds the path's key.
  const std::string key = "codex-path:" + kS + ":/root/w";
  EXPECT_EQ(f.plans["codex-child:t3"].pathKey, key);
  EXPECT_EQ(f.plans["codex-child:t1"].pathKey, "");
  // contains() makes no entry; indexing the map here would create the very state whose absence is
  // checked.
  EXPECT_FALSE(f.plans.contains("codex-child:t2")) << "no state is made to clear";
  ASSERT_TRUE(b.paths.contains(key));
  EXPECT_EQ(b.paths.at(key), (workbridge::codexPathThread{"t3", kNoon + seconds(3)}));
  // Newest first.
  EXPECT_EQ(b.runs[0].id, "codex-child:t3");
  EXPECT_EQ(b.runs[1].id, "codex-child:t2");
  EXPECT_EQ(b.runs[2].id, "codex-child:t1");
}

// The launch names thread tx, and a launch that names a thread is not matched by path instead.
// Each case leaves it without a usable row in a different way, so it falls back to a row under its
// own key.
TEST(CodexChildRuns, ALaunchWhoseThreadMakesNoRowUnderItsParentHasARowOfItsOwn) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> plant;
  };
  const std::vector<Case> cases = {
      {"no file", [](Fixture&) {}},
      {"a file older than the retention",
       [](Fixture& f) {
         f.file({.name = "tx.jsonl", .session = "S", .thread = "tx", .role = "reviewer", .first = kNoon,
                 .mod = f.now - 25 * kHour, .samples = {9}});
       }},
      {"a file under another root session",
       [](Fixture& f) {
         // The row exists but its root is S2, while the launch's parent is S, so boundRow() turns
         // it down.
         f.file({.name = "tx.jsonl", .session = "S2", .thread = "tx", .role = "reviewer", .first = kNoon,
                 .samples = {9}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.plant(f);
    f.launch("call_9", kNoon).Thread = "tx";
    const codexChildBuild b = f.build();
    const wire::Run* l = find(b, "codex-launch:" + kS + ":call_9");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->lineage->parent, kS);
    EXPECT_EQ(l->agent, "reviewer");
    EXPECT_EQ(l->agent_by, "spawn_call");
    EXPECT_EQ(l->agent_id, "agt_builder") << "no credit: the parent's agent";
    EXPECT_EQ(l->state, "unknown");
    EXPECT_FALSE(l->live);
    EXPECT_EQ(l->live_by, "the child transcript has not been linked");
    EXPECT_EQ(l->lineage->transcript_because, "transcript not found yet — Kesh has not seen this sub-agent's file");
    EXPECT_EQ(l->lineage->tokens_unknown_because, "no spend records read yet for this sub-agent");
    EXPECT_EQ(l->runtime, "codex");
    EXPECT_EQ(l->started_at, kNoon);
    ASSERT_TRUE(l->lineage->parent_agent.has_value());
    EXPECT_EQ(*l->lineage->parent_agent, "Builder");
    EXPECT_EQ(find(b, "codex-child:tx") != nullptr, c.name == "a file under another root session")
        << "a thread of another root keeps its own row, unbound";
    if (const wire::Run* other = find(b, "codex-child:tx")) {
      EXPECT_EQ(other->lineage->brief, "");
    }
  }
}

// A case gives the role in the thread's file, the launches that name the thread, and the agent
// that should come out. The comparison is exact, an empty role accepts the launch's name, and a
// matching launch does not remove an earlier disagreement.
TEST(CodexChildRuns, TheAgentOfALaunchAndItsThread) {
  struct Case {
    std::string name, role;
    std::vector<std::string> launches;  // the types of the launches naming the thread, in order
    std::string agent, by, fix;
  };
  const std::string fix = "the launch and child metadata disagree about the agent";
  const std::vector<Case> cases = {
      {"names that differ only in case disagree", "Reviewer", {"reviewer"}, "Reviewer", "unknown", fix},
      {"an empty role takes the launch's name", "", {"reviewer"}, "reviewer", "spawn_call", ""},
      {"the same name", "reviewer", {"reviewer"}, "reviewer", "spawn_call", ""},
      {"a disagreement stays for a later launch", "reviewer", {"builder", "reviewer"}, "reviewer", "unknown",
       fix},
      {"a generic role unbound", "general-purpose", {}, "general-purpose", "unknown", ""},
      {"no role unbound", "", {}, "", "unknown", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.thread("t1", kNoon, "/root/w", c.role);
    for (size_t i = 0; i < c.launches.size(); i++) {
      // The receipts count up, call_0 and then call_1, and they are the keys of an ordered map, so
      // the listed order is also the order in which the launches bind.
      f.launch("call_" + std::to_string(i), kNoon, kS, c.launches[i]).Thread = "t1";
    }
    const codexChildBuild b = f.build();
    ASSERT_EQ(b.runs.size(), 1u);
    EXPECT_EQ(b.runs[0].agent, c.agent);
    EXPECT_EQ(b.runs[0].agent_by, c.by);
    EXPECT_EQ(b.runs[0].fix, c.fix);
  }
}

// In seconds from noon, t1 starts at -5 and t2 at -1.5. call_early at -3 has its bar at -4, so it
// binds t2. call_late at 0 has its bar at -1, which neither thread passes, so it makes a row. It
// is also the latest launch at the path, and t2, the newest thread, lies before its bar, so the
// launch gets the key.
TEST(CodexChildRuns, ALaterLaunchAtAPathTakesItsKeyFromThreadsThatStartedMoreThanASecondBefore) {
  Fixture f;
  f.thread("t1", kNoon - seconds(5));
  f.thread("t2", kNoon - milliseconds(1500));
  f.launch("call_old", kNoon - seconds(6)).Thread = "t1";
  f.launch("call_early", kNoon - seconds(3)).ChildPath = "/root/w";
  f.launch("call_late", kNoon).ChildPath = "/root/w";
  f.plans["codex-child:t2"].pathKey = "codex-path:" + kS + ":/root/w";
  // Within the slack a thread started before the launch is still current.
  f.thread("tv", kNoon - milliseconds(500), "/root/v");
  // Half a second before the launch is inside the one-second slack, so tv both takes this launch
  // and keeps the key.
  f.launch("call_v", kNoon).ChildPath = "/root/v";
  const codexChildBuild b = f.build();
  EXPECT_EQ(f.plans["codex-child:tv"].pathKey, "codex-path:" + kS + ":/root/v");
  EXPECT_EQ(find(b, "codex-launch:" + kS + ":call_v"), nullptr);

  const std::string key = "codex-path:" + kS + ":/root/w";
  // Indexing a missing plan state makes an empty one, so these checks accept a cleared key as well
  // as no state at all.
  EXPECT_EQ(f.plans["codex-child:t1"].pathKey, "");
  EXPECT_EQ(f.plans["codex-child:t2"].pathKey, "") << "held before, cleared now";
  EXPECT_EQ(f.plans["codex-launch:" + kS + ":call_late"].pathKey, key);
  ASSERT_NE(find(b, "codex-launch:" + kS + ":call_late"), nullptr) << "no thread started after it";
  EXPECT_EQ(f.plans["codex-launch:" + kS + ":call_early"].pathKey, "") << "not the latest launch there";
  // call_early binds t2, which started after it.
  EXPECT_EQ(find(b, "codex-launch:" + kS + ":call_early"), nullptr);
  EXPECT_EQ(find(b, "codex-child:t2")->agent_by, "spawn_call");
  ASSERT_TRUE(b.paths.contains(key));
  EXPECT_EQ(b.paths.at(key).thread, "t2") << "the newest thread, though not current";
}

// T is built from t-a and t-c: input 10 + 20 + 3 = 33, output one per sample, so 3, the start nine
// seconds before noon and the last change thirty seconds before now. t-b is past Retention, so
// neither its 1000 tokens nor its earlier start count.
TEST(CodexChildRuns, ThreadRowsOverTheirFilesAndTheirRootSession) {
  Fixture f;
  // T under S: two files, one too old to count.
  f.file({.name = "t-a.jsonl", .session = "S", .thread = "T", .role = "builder", .path = "/root/t",
          .first = kNoon, .mod = f.now - seconds(30), .samples = {10, 20}});
  f.file({.name = "t-b.jsonl", .session = "S", .thread = "T", .role = "builder", .first = kNoon - kHour,
          .mod = f.now - 25 * kHour, .samples = {1000}});
  f.file({.name = "t-c.jsonl", .session = "S", .thread = "T", .role = "builder", .first = kNoon - seconds(9),
          .mod = f.now - kHour, .samples = {3}});
  // U under T: nested.
  f.file({.name = "u.jsonl", .session = "T", .thread = "U", .role = "tester", .first = kNoon + seconds(1),
          .mod = f.now - kHour});
  // V under S2, whose run was bound by no rule.
  f.file({.name = "v.jsonl", .session = "S2", .thread = "V", .role = "writer", .first = kNoon, .samples = {1}});
  // Files that make no row: an owner with no run, an empty owner, a
  // Claude Code file, a main session's own rollout.
  f.file({.name = "w.jsonl", .session = "S9", .thread = "W", .role = "x", .first = kNoon, .samples = {1}});
  f.file({.name = "y.jsonl", .session = "", .thread = "Y", .role = "x", .first = kNoon, .samples = {1}});
  f.file({.name = "z.jsonl", .session = "S", .thread = "Z", .role = "x", .first = kNoon}, "/tx/claude");
  f.file({.name = "s.jsonl", .session = "S", .first = kNoon, .samples = {1}});
  f.credits.thread[kS + "|T"] = "agt_credited";
  // An empty credit is treated as none, so U falls back to the agent of its root's run.
  f.credits.thread[kS + "|U"] = "";
  const codexChildBuild b = f.build();

  ASSERT_EQ(b.runs.size(), 3u);
  const wire::Run& t = *find(b, "codex-child:T");
  EXPECT_EQ(t.lineage->parent, kS);
  EXPECT_EQ(t.lineage->transcript_session, "codex-child:T");
  EXPECT_EQ(t.agent_id, "agt_credited");
  EXPECT_EQ(t.agent, "builder");
  EXPECT_EQ(t.agent_by, "declared_edge");
  EXPECT_EQ(t.runtime, "codex");
  EXPECT_EQ(t.tokens.input, 33) << "the old file's samples are left out";
  EXPECT_EQ(t.tokens.output, 3);
  EXPECT_TRUE(t.tokens_known);
  EXPECT_EQ(t.started_at, kNoon - seconds(9));
  EXPECT_EQ(t.last_seen, f.now - seconds(30));
  EXPECT_EQ(t.state, "running");
  EXPECT_TRUE(t.live);
  EXPECT_EQ(t.live_by, "this child's transcript has recent activity");
  ASSERT_TRUE(t.lineage->parent_agent.has_value());
  EXPECT_EQ(*t.lineage->parent_agent, "Builder");

  const wire::Run& u = *find(b, "codex-child:U");
  EXPECT_EQ(u.lineage->parent, "codex-child:T");
  // The parent is another child thread, so no root run is looked up and the field stays unset.
  EXPECT_FALSE(u.lineage->parent_agent.has_value());
  EXPECT_EQ(u.agent_id, "agt_builder") << "credited to nobody: the root's agent";
  EXPECT_EQ(u.state, "unknown");
  EXPECT_FALSE(u.live);
  EXPECT_EQ(u.live_by, "no completion or recent child activity recorded");
  EXPECT_FALSE(u.tokens_known);
  EXPECT_EQ(u.lineage->tokens_unknown_because, "no spend records read yet for this sub-agent");
  EXPECT_EQ(u.lineage->transcript_because, "");

  const wire::Run& v = *find(b, "codex-child:V");
  // Unlike U, V sits directly under a root that has a run; that run's agent is not bound, so the
  // field is present and empty.
  ASSERT_TRUE(v.lineage->parent_agent.has_value()) << "present";
  EXPECT_EQ(*v.lineage->parent_agent, "");
  EXPECT_EQ(v.agent_id, "");

  // Only T's file has a path.
  EXPECT_EQ(b.paths.size(), 1u);
  EXPECT_EQ(f.plans["codex-child:T"].pathKey, "codex-path:" + kS + ":/root/t");
  // Running until its quiet passes the working gap.
  EXPECT_EQ(b.until, t.last_seen + f.cfg.WorkingGap + kNanosecond);
}

// The quiet is set against the 2-minute WorkingGap: ten minutes is past it, five seconds within
// it. A recorded end wins over a tool call and recent activity, a call in flight wins over quiet,
// and a type in the registry replaces the role in the file.
TEST(CodexChildRuns, TheRegistryTellsWhetherAThreadRunsOrEnded) {
  struct Case {
    std::string name;
    std::function<void(registry::Session&)> record;
    Duration quiet;
    std::string state, live_by, agent;
    bool live;
  };
  const std::vector<Case> cases = {
      {"quiet and unrecorded", [](registry::Session&) {}, 10 * kMinute, "unknown",
       "no completion or recent child activity recorded", "reviewer", false},
      {"quiet with a tool call in flight",
       [](registry::Session& s) {
         s.InFlight["c1"] = registry::ToolCall{.ID = "c1", .Tool = "shell", .ThreadID = "t1"};
         s.InFlight["c2"] = registry::ToolCall{.ID = "c2", .Tool = "shell", .ThreadID = "t9"};
       },
       10 * kMinute, "running", "this child has a tool call in progress", "reviewer", true},
      {"ended while active",
       [](registry::Session& s) {
         // The end is ten seconds before now and the file changed five seconds before now, so
         // after the end, yet the row still has to read done.
         s.Threads["t1"] = registry::Thread{.ID = "t1", .Type = "checker", .EndedAt = kNoon + seconds(20)};
         s.InFlight["c1"] = registry::ToolCall{.ID = "c1", .Tool = "shell", .ThreadID = "t1"};
       },
       seconds(5), "done", "the runtime reported this child finished", "checker", false},
      {"recorded, not ended, active",
       [](registry::Session& s) { s.Threads["t1"] = registry::Thread{.ID = "t1"}; }, seconds(5), "running",
       "this child's transcript has recent activity", "reviewer", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.file({.name = "t1.jsonl", .session = "S", .thread = "t1", .role = "reviewer", .first = kNoon,
            .mod = f.now - c.quiet, .samples = {1}});
    c.record(f.session(kS));
    const codexChildBuild b = f.build();
    ASSERT_EQ(b.runs.size(), 1u);
    EXPECT_EQ(b.runs[0].state, c.state);
    EXPECT_EQ(b.runs[0].live_by, c.live_by);
    EXPECT_EQ(b.runs[0].live, c.live);
    EXPECT_EQ(b.runs[0].agent, c.agent);
    EXPECT_EQ(IsZero(b.runs[0].ended_at), c.state != "done");
  }
}

// ta, tb and call_2 all start at noon, so the run id decides their order. call_2 names a thread
// without a file and gets its own row; call_3 has a parent with no run and makes none.
TEST(CodexChildRuns, CreditsStatedStepsAndOrder) {
  Fixture f;
  f.thread("ta", kNoon);
  f.thread("tb", kNoon, "/root/x");
  f.launch("call_2", kNoon).Thread = "gone";
  f.launch("call_3", kNoon, "ses_unknown").Thread = "gone";  // no run for its parent
  f.credits.spawn["call_2"] = "agt_reviewer";
  // A step of blanks does not count as stated, so the one under the bare thread id is used.
  f.step("codex-child:ta", "  ");
  f.step("ta", "stated under its thread");
  f.step("codex-launch:" + kS + ":call_2", "stated under its run");
  const codexChildBuild b = f.build();
  ASSERT_EQ(b.runs.size(), 3u);
  EXPECT_EQ(b.runs[0].id, "codex-child:ta") << "equal starts by run id";
  EXPECT_EQ(b.runs[1].id, "codex-child:tb");
  EXPECT_EQ(b.runs[2].id, "codex-launch:" + kS + ":call_2");
  EXPECT_EQ(b.runs[0].step, "stated under its thread");
  EXPECT_EQ(b.runs[0].step_by, "stated");
  EXPECT_EQ(b.runs[1].step_by, "unknown");
  EXPECT_EQ(b.runs[2].step, "stated under its run");
  EXPECT_EQ(b.runs[2].agent_id, "agt_reviewer");
}

// The first call has no config and returns before reading the thread or the launch. The second has
// a config but no index, registry or outputs, so the thread walk and the launch steps each return
// without a row.
TEST(CodexChildRuns, NothingWithoutTheInputs) {
  Fixture f;
  f.thread("t1", kNoon);
  f.launch("call_1", kNoon).Thread = "t1";
  codexChildInputs none;
  EXPECT_TRUE(codexChildRunsWith(f.now, &f.reg, &f.outs, {}, none).runs.empty());
  RootRuns roots;
  for (const wire::Run& r : f.rootRows) roots.emplace(r.id, &r);
  codexChildInputs in;
  in.cfg = &f.cfg;
  const codexChildBuild b = codexChildRunsWith(f.now, nullptr, nullptr, roots, in);
  EXPECT_TRUE(b.runs.empty());
  EXPECT_TRUE(b.paths.empty());
}

TEST(CodexFilesOf, MovesWithACodexThreadFileOnly) {
  Fixture f;
  f.thread("t1", kNoon);
  const codexFilesRead before = codexFilesOf(f.cfg, *f.index);
  EXPECT_EQ(before.files, 1u);
  // Neither this file nor the next passes CodexThreadFile: this one lies under another runtime's
  // root, and the next has no thread id.
  f.file({.name = "claude.jsonl", .session = "c", .thread = "x", .first = kNoon}, "/tx/claude");
  f.file({.name = "main.jsonl", .session = "S", .first = kNoon, .samples = {4}});
  EXPECT_EQ(codexFilesOf(f.cfg, *f.index), before);
  // The same path, so still one file; the start one second earlier is enough to change the hash.
  f.thread("t1", kNoon - kSecond);
  EXPECT_NE(codexFilesOf(f.cfg, *f.index), before);
}

// ---- In the runs topic ----

// The runs topic's inputs over the fixture: S and S2 as Codex sessions, S
// bound to the builder, with a Claude Code launch from S.
struct RunsFixture : Fixture {
  wire::Sessions ses;
  // Points at this fixture's own members, and its owner captures this, so a RunsFixture has to
  // stay where it was made.
  codexChildInputs codex;
  std::shared_ptr<const registry::State> regNow;
  std::shared_ptr<const outputs::State> outsNow;

  RunsFixture() {
    for (const std::string& id : {kS, kOther}) {
      wire::Session s;
      s.id = id;
      s.key.runtime = "codex";
      s.key.native_session_id = id == kS ? "S" : "S2";
      s.status.state = "idle";
      s.status.evidence.pid_alive = true;
      s.started_at = kNoon - kHour;
      if (id == kS) s.agent = "agt_builder";
      ses.sessions.push_back(s);
    }
    auto a = std::make_shared<registry::Agent>();
    a->ID = "agt_builder";
    a->Name = "Builder";
    reg.Agents[a->ID] = a;
    auto sp = std::make_shared<outputs::SpawnRecord>();
    sp->Receipt = "toolu_1";
    sp->Parent = kS;
    sp->Type = "tester";
    sp->At = kNoon;
    // Codex is left unset on this launch, so the Codex build passes it over and the runs topic
    // makes its row.
    spawns[sp->Receipt] = sp;
    codex.cfg = &cfg;
    codex.index = index.get();
    codex.owner = [this](const std::string& p, const txindex::FileState& fs) { return owner(p, fs); };
    codex.credits = &credits;
    codex.plans = &plans;
    publish();
  }
  // New store states, as the stores hand out after a change.
  void publish() {
    // inputs() reads these snapshots and not reg or spawns, so edits to those wait for the next
    // call here. The index, the credits, cfg and the clock are reached directly and need no
    // publish.
    regNow = std::make_shared<const registry::State>(reg);
    outs.Spawns = spawns;
    outs.Steps = steps;
    outsNow = std::make_shared<const outputs::State>(outs);
  }
  RunsInputs inputs(codexChildBuild* out = nullptr) {
    RunsInputs in;
    in.now = now;
    in.sessions = &ses;
    in.reg = regNow.get();
    in.outs = outsNow.get();
    in.stall_after = 10 * kMinute;
    in.window = 200;
    in.codex = &codex;
    in.codex_out = out;
    return in;
  }
};

std::vector<std::string> ids(const wire::Runs& r) {
  std::vector<std::string> out;
  for (const wire::Run& row : r.runs) out.push_back(row.id.str());
  return out;
}

// The starts run t_late a minute after noon, toolu_1 and t_same both at noon, and t_early a minute
// before, so the tie at noon shows where a Codex row goes beside another launch.
TEST(CodexChildRunsInTheRunsTopic, TakeTheirPlacesAmongTheChildrenByStart) {
  RunsFixture f;
  f.thread("t_early", kNoon - kMinute);
  f.thread("t_same", kNoon, "/root/x");
  f.thread("t_late", kNoon + kMinute, "/root/y");
  codexChildBuild out;
  const wire::Runs r = runsWith(f.inputs(&out));
  EXPECT_EQ(ids(r), (std::vector<std::string>{kS, kOther, "codex-child:t_late", "toolu_1", "codex-child:t_same",
                                              "codex-child:t_early"}))
      << "roots first; a Codex row after a launch of the same start";
  EXPECT_EQ(r.total, 6);
  const wire::Run& late = r.runs[2];
  EXPECT_EQ(late.lineage->parent, kS);
  EXPECT_EQ(late.agent_id, "agt_builder");
  ASSERT_TRUE(late.lineage->parent_agent.has_value());
  EXPECT_EQ(*late.lineage->parent_agent, "Builder");
  ASSERT_TRUE(r.authority.has_value());
  EXPECT_EQ(r.authority->declared + r.authority->observed + r.authority->derived + r.authority->unknown, 18)
      << "three words a row, the Codex rows' too";
  EXPECT_TRUE(out.made);
  EXPECT_EQ(out.paths.size(), 3u);
  EXPECT_TRUE(out.runs.empty()) << "moved into the topic";
}

TEST(CodexChildRunsInTheRunsTopic, AKeptTopicMovesWithTheCodexFilesAndThreadsOnly) {
  RunsFixture f;
  f.thread("t1", kNoon);
  RunsRead read;
  codexChildBuild out;
  std::shared_ptr<const wire::Runs> first = runsOverRead(f.inputs(&out), nullptr, read, f.regNow, f.outsNow);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(out.made);
  const auto again = [&] {
    // Cleared before the call, so out.made afterwards tells whether this call ran a build.
    out = codexChildBuild{};
    return runsOverRead(f.inputs(&out), first, read, f.regNow, f.outsNow);
  };
  // Compares pointers: the same object has to come back, not merely an equal one.
  EXPECT_EQ(again(), first);
  EXPECT_FALSE(out.made) << "nothing moved: no build";

  // Another runtime's file and a main rollout move the index, not the rows.
  f.file({.name = "c.jsonl", .session = "c1", .first = kNoon, .samples = {7}}, "/tx/claude");
  f.file({.name = "s.jsonl", .session = "S", .first = kNoon, .samples = {7}});
  EXPECT_EQ(again(), first);
  EXPECT_FALSE(out.made);

  // A new thread file is a new row.
  f.thread("t2", kNoon + kSecond);
  std::shared_ptr<const wire::Runs> second = again();
  ASSERT_NE(second, first);
  // Positions 0 and 1 are the roots. t2 starts a second after both t1 and toolu_1, so it leads the
  // children.
  EXPECT_EQ(ids(*second)[2], "codex-child:t2");
  first = second;
  EXPECT_EQ(again(), first);

  // The thread's end, in a new registry state.
  f.session(kS).Threads["t2"] = registry::Thread{.ID = "t2", .EndedAt = f.now};
  f.publish();
  second = again();
  ASSERT_NE(second, first);
  EXPECT_EQ(second->runs[2].state, "done");
  first = second;

  // A thread goes quiet past the working gap with the clock alone.
  f.file({.name = "t3.jsonl", .session = "S", .thread = "t3", .role = "reviewer", .first = kNoon,
          .mod = f.now});
  first = again();
  EXPECT_EQ(again(), first);
  // t3 changed at the old now, so its quiet is exactly the gap here, and the build's test is less
  // than or equal. The nanosecond added next reaches the flip that the build noted.
  f.now += f.cfg.WorkingGap;
  EXPECT_EQ(again(), first) << "at the gap it still runs";
  f.now += kNanosecond;
  second = again();
  ASSERT_NE(second, first);
  for (const wire::Run& r : second->runs) {
    if (r.id == "codex-child:t3") {
      EXPECT_EQ(r.state, "unknown");
    }
  }

  // A credit that moves.
  first = second;
  // No publish is needed: the credits are read through the pointer in codex, so the next call
  // already sees the new value.
  f.credits.thread[kS + "|t3"] = "agt_reviewer";
  second = again();
  ASSERT_NE(second, first);
}

// Kept builds against fresh ones over random moves of the Codex files, the
// registry's threads, the credits and the clock.
TEST(CodexChildRunsInTheRunsTopic, KeptBuildsEqualFreshBuildsOverRandomMoves) {
  std::mt19937 rng(238);
  // Takes the remainder of the generator's output, whose sequence the standard fixes for a given
  // seed, instead of a library distribution, whose results may differ between implementations.
  const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  RunsFixture f;
  // Shorter than the fixture's 24 hours, so that the clock moves, up to 199 seconds each, can
  // carry files past it within the run.
  f.cfg.Retention = 30 * kMinute;
  RunsRead read;
  std::shared_ptr<const wire::Runs> before;
  int kept = 0;
  for (int step = 0; step < 1500; step++) {
    SCOPED_TRACE(step);
    const std::string t = "t" + std::to_string(pick(8));
    switch (pick(9)) {
      case 0: f.now += seconds(pick(200)); break;
      case 1:
        // About one write in three goes to S2, so writing the same name again can move a thread
        // from one root to the other.
        f.file({.name = t + ".jsonl", .session = pick(3) == 0 ? "S2" : "S", .thread = t, .role = "reviewer",
                .path = "/root/" + std::to_string(pick(2)), .first = f.now - seconds(pick(60)),
                .mod = f.now - seconds(pick(300)), .samples = {pick(5)}});
        break;
      case 2: f.file({.name = "c.jsonl", .session = "c", .first = f.now, .samples = {pick(9)}}, "/tx/claude"); break;
      case 3:
        // A zero EndedAt records the thread as not ended, which can also take back an end recorded
        // before.
        f.session(kS).Threads[t] = registry::Thread{.ID = t, .EndedAt = pick(2) == 0 ? Time{} : f.now};
        f.publish();
        break;
      case 4:
        f.session(kS).InFlight["c"] = registry::ToolCall{.ID = "c", .Tool = "shell", .ThreadID = t};
        f.publish();
        break;
      case 5: f.credits.thread[kS + "|" + t] = pick(2) == 0 ? "" : "agt_x"; break;
      case 6:
        f.launch("call_" + std::to_string(pick(3)), f.now - seconds(pick(30))).ChildPath = "/root/" + std::to_string(pick(2));
        f.publish();
        break;
      // Picks 7 and 8 change nothing, which gives the kept result a chance to come back as it was.
      default: break;
    }
    std::shared_ptr<const wire::Runs> got = runsOverRead(f.inputs(), before, read, f.regNow, f.outsNow);
    if (got == before) kept++;
    before = got;
    const wire::Runs fresh = runsWith(f.inputs());
    ASSERT_EQ(*got, fresh);
    ASSERT_EQ(got->tree == nullptr, fresh.tree == nullptr);
    ASSERT_EQ(got->All(), fresh.All());
  }
  // Guards against a topic that rebuilds at every step, which would pass all the comparisons
  // above.
  EXPECT_GT(kept, 100);
}

// ---- Agent pages ----

wire::FlowchartRow pageRow(std::string id, std::string agent, std::string state) {
  wire::FlowchartRow row;
  row.id = std::move(id);
  row.agent = std::move(agent);
  row.page.emplace();
  row.page->state = std::move(state);
  return row;
}

// The defaults pass the filters of childRunsOf for agt_reviewer: a parent, a known agent and a
// matching id. where is set so that its clearing can be seen.
wire::Run childRun(std::string id, std::string runtime, bool live, Time ended = Time{}) {
  wire::Run r;
  r.id = std::move(id);
  r.lineage.Edit().parent = "ses_root";
  r.agent = "reviewer";
  r.agent_by = "spawn_call";
  r.agent_id = "agt_reviewer";
  r.runtime = std::move(runtime);
  r.live = live;
  r.ended_at = ended;
  r.where = wire::RowWhere{};
  return r;
}

// Built from the machine's zone, because sameLocalDay compares in local time and a fixed UTC noon
// can fall on another local date.
Time LocalNoon() { return TimeZone::Local().Midnight(2026, 3, 10) + 12 * kHour; }

// Of the seven runs in the tree, yesterday's drops out for its end date and g for its unknown
// agent. Five remain for the reviewer row: a, b, c, today and u. Four of them are live, all but
// today, and four are Codex runs, all but c.
TEST(AttachChildRuns, PagesTakeTheirCodexChildRunsAndWorkWhileAnyChildIsLive) {
  const Time now = LocalNoon();
  const Time midnight = TimeZone::Local().Midnight(2026, 3, 10);
  wire::Runs runs;
  auto tree = std::make_shared<std::vector<wire::Run>>();
  tree->push_back(childRun("codex-child:a", "codex", true));
  tree->push_back(childRun("codex-child:b", "codex", true));
  tree->push_back(childRun("toolu_c", "claude_code", true));
  tree->push_back(childRun("codex-child:today", "codex", false, midnight + kHour));
  tree->push_back(childRun("codex-child:yesterday", "codex", false, midnight - kHour));
  wire::Run generic = childRun("codex-child:g", "codex", true);
  generic.agent = "general-purpose";
  generic.agent_by = "unknown";
  tree->push_back(generic);
  wire::Run unbound = childRun("codex-child:u", "codex", true);
  unbound.agent_id = "";
  // Without an agent id of its own, this run is matched through bound, which ties ses_bound to
  // agt_reviewer.
  unbound.lineage.Edit().parent = "ses_bound";
  tree->push_back(unbound);
  runs.tree = tree;
  runs.runs = {(*tree)[0]};  // the tree, not the window, is read

  std::vector<wire::FlowchartRow> rows = {
      pageRow("agt_reviewer", "Reviewer", "idle"),
      pageRow("agt_reviewer", "reviewer", "waiting_on_you"),
      pageRow("agt_general", "general-purpose", "idle"),
      pageRow("agt_other", "reviewer", "idle"),
  };
  wire::FlowchartRow no_page;
  no_page.id = "agt_reviewer";
  no_page.agent = "reviewer";
  rows.push_back(no_page);
  const boundSessions bound = {{"ses_bound", "agt_reviewer"}};
  attachChildRuns(rows, runs, bound, now);

  const wire::AgentPage& idle = *rows[0].page;
  std::vector<std::string> ids;
  for (const wire::Run& r : idle.child_runs) ids.push_back(r.id.str());
  EXPECT_EQ(ids, (std::vector<std::string>{"codex-child:a", "codex-child:b", "codex-child:today",
                                           "codex-child:u"}));
  for (const wire::Run& r : idle.child_runs) EXPECT_FALSE(r.where.has_value()) << r.id;
  EXPECT_EQ(idle.state, "working");
  EXPECT_EQ(idle.state_because, "Reviewer is in 4 sub-agent sessions and they are producing")
      << "the Claude Code run counts as live";
  // Live runs do not override a page that waits on the user, though its child runs are still
  // added.
  EXPECT_EQ(rows[1].page->state, "waiting_on_you");
  EXPECT_EQ(rows[1].page->state_because, "");
  EXPECT_EQ(rows[1].page->child_runs.size(), 4u);
  EXPECT_TRUE(rows[2].page->child_runs.empty()) << "a generic run is nobody's child";
  EXPECT_EQ(rows[2].page->state, "idle");
  EXPECT_TRUE(rows[3].page->child_runs.empty());
  EXPECT_FALSE(rows[4].page.has_value());

  auto [children, live] = childRunsOf(rows[0], runs, bound, now);
  EXPECT_EQ(children.size(), 5u) << "every runtime's";
  EXPECT_EQ(live, 4);
}

TEST(AttachChildRuns, AnIdlePageWithTwoLiveChildRunsWorksThroughThem) {
  wire::Runs runs;
  // No tree is set, so the runs themselves are read.
  runs.runs = {childRun("codex-child:a", "codex", true), childRun("codex-child:b", "codex", true)};
  std::vector<wire::FlowchartRow> rows = {pageRow("agt_reviewer", "reviewer", "idle")};
  attachChildRuns(rows, runs, {}, LocalNoon());
  EXPECT_EQ(rows[0].page->state, "working");
  EXPECT_EQ(rows[0].page->state_because, "reviewer is in 2 sub-agent sessions and they are producing");
  EXPECT_EQ(rows[0].page->child_runs.size(), 2u);
}

TEST(LaunchNameIsRow, NamesAndThePluginForm) {
  wire::FlowchartRow row;
  row.agent = "Reviewer";
  row.built_in = "mirel";
  struct Case {
    std::string typ;
    bool want;
  };
  // Names match after a trim and without regard to case. The built-in mirel matches behind the
  // plugin prefix but not on its own, and another prefix or a partial name does not match.
  const std::vector<Case> cases = {
      {" reviewer ", true},          {"REVIEWER", true},       {"kesh-protocol:Mirel", true},
      {"KESH-PROTOCOL:mirel", true}, {"kesh-protocol:", false}, {"other:mirel", false},
      {"mirel", false},              {"review", false},         {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typ);
    EXPECT_EQ(launchNameIsRow(c.typ, row), c.want);
  }
  // With no built-in on the row, the empty name after the colon must not count as equal to it.
  row.built_in.clear();
  EXPECT_FALSE(launchNameIsRow("kesh-protocol:", row));
}

// Covers both edges of a day: one nanosecond before midnight is the day before, and 23:59 after
// midnight is still the same day.
TEST(SameLocalDay, ByTheLocalCalendar) {
  const Time midnight = TimeZone::Local().Midnight(2026, 3, 10);
  EXPECT_TRUE(sameLocalDay(midnight, midnight + 23 * kHour + 59 * kMinute));
  EXPECT_FALSE(sameLocalDay(midnight - kNanosecond, midnight));
  EXPECT_FALSE(sameLocalDay(midnight, midnight + 24 * kHour));
}

}  // namespace
}  // namespace kesh::topics::work::codex_children_test
