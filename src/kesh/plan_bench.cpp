// The whole `kesh plan show` process over a plan of 40 steps with 30
// documents (10 task steps, 30 supplied handoffs), with a real daemon
// serving the state folder, beside `kesh plan list` of the same store and
// the plan tool's `show` of that plan as one round trip through a running
// `kesh mcp`; and the plan tool's `start` of a plan of twenty task steps
// beside twenty `work create` calls, each through one `kesh mcp`.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "cli/common/testing/mcp_session.h"
#include "cli/common/testing/process_time.h"
#include "registry/store.h"
#include "testing/background.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "work/plans/plans.h"
#include "work/store.h"

namespace {

using namespace kesh;

constexpr const char* kRepo = "remote:github.com/acme/ledger";

// Writes the store straight through the library, with no kesh process involved, in an order the
// plan depends on: steps and edges, the request to start, its approval, the start itself, then the
// supplied handoffs. Any failure aborts, so no benchmark runs on a half-built plan.
void PlantBenchPlan(const std::string& state) {
  std::filesystem::create_directories(state);
  work::Options o;
  o.Sponsor = [] { return std::pair<std::string, std::string>{"Ada", "bench"}; };
  auto w = work::SQLite::Open(state + "/work.db", std::move(o));
  if (!w) std::abort();
  work::SQLite& s = **w;
  const Context ctx = Context::Background();
  auto p = s.Capabilities().plans->CreatePlan(ctx, work::CreatePlanReq{.Title = "A plan of forty steps", .Repository = kRepo,
                                                 .Session = "ses_m", .Agent = "mirel"});
  if (!p) std::abort();
  for (int i = 0; i < 40; ++i) {
    // Steps s0 to s9 are tasks and s10 to s39 are handoffs. The edge loop and the supply loop
    // below repeat this boundary of 10, so the three must change together.
    const bool task = i < 10;
    work::PutStepReq r{.Plan = p->ID, .Key = "s" + std::to_string(i), .Kind = task ? "task" : "handoff",
                       .Title = "Step " + std::to_string(i) + " of the plan",
                       .Brief = "What step " + std::to_string(i) + " brings."};
    // A task names who does it through its lane, size and roster; a handoff instead says what it
    // expects to receive.
    if (task) {
      r.Lane = "fenlow";
      r.Size = "M";
      r.Roster = std::vector<std::string>{"fenlow"};
    } else {
      r.Expected = "the notes of step " + std::to_string(i);
    }
    r.Session = "ses_m";
    if (!s.Capabilities().plans->PutStep(ctx, r)) std::abort();
  }
  // Starts at 1 because s0 waits for nothing: s1 comes after s0, s2 after s1, up to s9 after s8.
  // That makes nine edges in one chain, and the handoffs stay outside it.
  for (int i = 1; i < 10; ++i)
    if (!s.Capabilities().plans->PutEdge(ctx, work::PutEdgeReq{.Plan = p->ID, .Step = "s" + std::to_string(i),
                                         .After = {"s" + std::to_string(i - 1)}, .Session = "ses_m"}))
      std::abort();
  // AskToStart fills this in, and its ID picks out the one row that the UPDATE below approves.
  work::HumanRequest q;
  if (!s.Capabilities().plans->AskToStart(ctx, work::AskToStartReq{p->ID, "ses_m", "mirel"}, q)) std::abort();
  {
    // The approval is written directly into the row as a finished answer: the value, the time, the
    // channel and the options. The enclosing block ends the life of this connection handle before
    // StartPlan uses the store.
    auto c = s.core().conn();
    if (!c || !(*c)->Run("UPDATE human_requests SET answer = 'approve', answered_at = ?, answered_via = 'cli', "
                         "answer_options = '[\"approve\"]' WHERE id = ?",
                         FormatRFC3339Nano9(Now()), q.ID))
      std::abort();
  }
  work::Started started;
  // StartPlan does not create work items on its own here: it is handed a callback that files each
  // draft through this same store. The callback holds the store by reference, so the store has to
  // stay open for the whole call.
  if (!s.Capabilities().plans->StartPlan(ctx,
                   work::StartPlanReq{p->ID, "ses_m", "mirel", std::vector<std::string>{"fenlow"},
                                      [&s](const Context& c, work::Draft d) { return s.Create(c, std::move(d)); }},
                   started))
    std::abort();
  // Runs over exactly the handoff keys, s10 to s39, giving each a reference of its own, so the
  // plan shown carries 30 documents.
  for (int i = 10; i < 40; ++i)
    if (!s.Capabilities().plans->SupplyStep(ctx, work::SupplyStepReq{.Plan = p->ID, .Key = "s" + std::to_string(i),
                                               .Ref = "https://example.com/notes/" + std::to_string(i),
                                               .By = "Ada", .Via = "cli"}))
      std::abort();
  // Closed before the caller starts a daemon on the same folder; a failed close aborts like any
  // other failed step.
  if (!s.core().Close()) std::abort();
}

// mirel's session, working in cwd, as the registry records it; with a
// checkout, fenlow declared in it too.
void RecordMirel(const std::string& state, const std::string& cwd, const std::string& checkout = "") {
  std::unique_ptr<registry::Registry> reg = registry::Registry::New(state);
  // All records go in within a single update, and each one put in the state is followed by a Touch
  // with its ID. A record added here should keep that pairing.
  if (!reg->Model().Update([&](registry::State& st) {
        // Served passes no checkout and gets mirel alone; Checkout passes its repository and gets
        // fenlow as well, declared in that repository's agent.toml.
        if (!checkout.empty()) {
          auto f = std::make_shared<registry::Agent>();
          f->ID = "agt_fenlow";
          f->Name = "fenlow";
          f->Declared = true;
          f->DeclaredIn = checkout + "/.kesh/agent.toml";
          st.Agents[f->ID] = f;
          st.Touch(f->ID);
        }
        auto a = std::make_shared<registry::Agent>();
        a->ID = "agt_mirel";
        a->Name = "mirel";
        st.Agents[a->ID] = a;
        st.Touch(a->ID);
        auto ses = std::make_shared<registry::Session>();
        // The benchmarks hand this same ID to `kesh mcp` in KESH_SESSION, which is how the
        // server's caller is tied to mirel. Change it in every place or in none.
        ses->ID = "ses_00000000m001";
        ses->Runtime = "codex";
        ses->NativeID = "native-m";
        ses->AgentID = a->ID;
        ses->Cwd = cwd;
        ses->StartedAt = Now();
        ses->LastEventAt = Now();
        st.Sessions[ses->ID] = ses;
        st.Touch(ses->ID);
      }))
    std::abort();
  if (!reg->Close()) std::abort();
}

// Member order matters: state is built from home, and the daemon is declared last so that it is
// destroyed first, while the folder it serves is still held.
struct Served {
  kesh::testing::TempDir home;
  std::string state = home.Sub("state");
  std::vector<std::string> env;
  std::unique_ptr<kesh::testing::Background> daemon;

  Served() {
    PlantBenchPlan(state);
    // The project manager's session, for the tool server's caller.
    RecordMirel(state, home.path());
    env = {"HOME=" + home.path(), "KESH_STATE_DIR=" + state, "PATH=/usr/bin:/bin"};
    // Started only after both stores are written and closed, so the daemon finds the plan and the
    // session already in place.
    daemon = std::make_unique<kesh::testing::Background>(std::vector<std::string>{KESH_BINARY, "daemon"}, env);
    // Waits up to 30 seconds for the serving line, so that no measurement includes the daemon's
    // start.
    if (!daemon->WaitErr("kesh daemon serving", 30 * kSecond)) std::abort();
  }
  ~Served() {
    // Asks the daemon to stop and gives it up to 15 seconds, before the members and their
    // temporary folder go away.
    daemon->Kill(SIGTERM);
    (void)daemon->Wait(15 * kSecond);
  }
};

// Built on the first call and shared by the three benchmarks that read the plan, however often the
// library re-enters them. Each calls it ahead of its timing loop, so planting and daemon start are
// not measured.
Served& TheServed() {
  static Served s;
  return s;
}

// Runs one whole kesh process and aborts if it does not succeed, so a failing command never passes
// for a fast one.
void RunKesh(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {KESH_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!kesh::cli::testing_bench::TimeProcess(argv, env).ok()) std::abort();
}

void BM_PlanShowFortySteps(benchmark::State& state) {
  Served& s = TheServed();
  for (auto _ : state) RunKesh({"plan", "show", "P-1"}, s.env);
}
// Real time is used because the work happens in a child process, which this process's own CPU time
// would not show.
BENCHMARK(BM_PlanShowFortySteps)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlanListSameStore(benchmark::State& state) {
  Served& s = TheServed();
  for (auto _ : state) RunKesh({"plan", "list"}, s.env);
}
BENCHMARK(BM_PlanListSameStore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlanToolShowRoundTrip(benchmark::State& state) {
  Served& s = TheServed();
  // A copy, so the session variable added next does not reach the environment the other benchmarks
  // share.
  std::vector<std::string> env = s.env;
  env.push_back("KESH_SESSION=ses_00000000m001");
  kesh::testing::TempDir logs;
  // Started once, outside the loop: an iteration is one request and its reply, without process
  // start or handshake.
  cli::testing_mcp::MCPSession mcp(KESH_BINARY, env, logs.Sub("stderr"), s.home.path());
  if (!mcp.initialized()) std::abort();
  for (auto _ : state) {
    cli::testing_mcp::ToolReply r = mcp.Call("plan", R"({"action":"show","plan":"P-1"})");
    if (r.isError || r.text.empty()) std::abort();
  }
}
BENCHMARK(BM_PlanToolShowRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- start of a plan of twenty task steps beside twenty `work create` calls ----

// Twenty titles that share no words, so no filing finds a close item.
const std::vector<std::pair<std::string, std::string>>& TwentyWorks() {
  // The number of entries sets both the steps planted and the create calls made, and the start
  // benchmark expects the reply to say 20 of 20. Titles and briefs are pasted unescaped into JSON,
  // so they must hold no quotes or backslashes.
  static const std::vector<std::pair<std::string, std::string>> w = {
      {"Rotate stale signing keys", "Old keys expire on schedule."},
      {"Compress nightly archives", "Backups shrink by half."},
      {"Translate onboarding emails", "Spanish readers get welcomes."},
      {"Cache avatar thumbnails", "Profiles paint faster."},
      {"Audit vendor invoices", "Overbilling surfaces quickly."},
      {"Retire legacy fax gateway", "Nobody dials that number anymore."},
      {"Chart warehouse humidity", "Damp shelves get noticed."},
      {"Throttle password resets", "Attackers lose their guesses."},
      {"Index shipment barcodes", "Lookups answer instantly."},
      {"Polish keyboard shortcuts", "Power users move quicker."},
      {"Migrate calendar reminders", "Meetings keep their alarms."},
      {"Sandbox plugin uploads", "Untrusted code stays boxed."},
      {"Forecast solar output", "Panels get planned ahead."},
      {"Shorten checkout flow", "Buyers finish sooner."},
      {"Label recycled parts", "Reuse becomes traceable."},
      {"Monitor elevator sensors", "Breakdowns get predicted."},
      {"Archive retired tenants", "Dormant accounts leave storage."},
      {"Verify donor receipts", "Charity filings balance."},
      {"Tune espresso grinder", "Morning shots taste right."},
      {"Sketch festival posters", "Volunteers hang bright art."},
  };
  return w;
}

constexpr const char* kOctoRepo = "remote:github.com/octo/app";

// A home whose checkout of github.com/octo/app declares fenlow, with mirel's
// session working in it.
struct Checkout {
  kesh::testing::TempDir home;
  std::string state = home.Sub("state");
  std::string repo = home.Sub("app");
  std::vector<std::string> env;

  Checkout() {
    kesh::testing::InitRepo(repo);
    if (kesh::testing::RunProgram({"git", "-C", repo, "remote", "add", "origin", "https://github.com/octo/app.git"},
                                  {"PATH=/usr/bin:/bin"})
            .exit_code != 0)
      std::abort();
    kesh::testing::WriteFile(repo + "/.kesh/agent.toml", "[[agent]]\nname = \"fenlow\"\n");
    // The repository is passed twice: as the folder mirel works in and as the checkout that
    // declares fenlow.
    RecordMirel(state, repo, repo);
    // Nothing here listens on this socket path, so these runs measure the tool server without a
    // daemon.
    env = {"HOME=" + home.path(), "KESH_STATE_DIR=" + state, "PATH=/usr/bin:/bin",
           "KESH_SESSION=ses_00000000m001", "KESH_SOCKET=" + home.Sub("no-daemon.sock")};
  }
};

// P-1 of twenty task steps for fenlow, its start gate approved.
void PlantTwentySteps(const std::string& state) {
  work::Options o;
  o.Sponsor = [] { return std::pair<std::string, std::string>{"Ada", "bench"}; };
  auto w = work::SQLite::Open(state + "/work.db", std::move(o));
  if (!w) std::abort();
  work::SQLite& s = **w;
  const Context ctx = Context::Background();
  if (!s.Capabilities().plans->CreatePlan(ctx, work::CreatePlanReq{.Title = "Twenty steps", .Repository = kOctoRepo, .Session = "ses_m",
                                             .Agent = "mirel"}))
    std::abort();
  for (size_t i = 0; i < TwentyWorks().size(); ++i) {
    const auto& [title, brief] = TwentyWorks()[i];
    if (!s.Capabilities().plans->PutStep(ctx, work::PutStepReq{.Plan = "P-1", .Key = "s" + std::to_string(i), .Kind = "task",
                                         .Title = title, .Brief = brief, .Lane = "fenlow", .Session = "ses_m",
                                         .Roster = std::vector<std::string>{"fenlow"}}))
      std::abort();
  }
  work::HumanRequest q;
  if (!s.Capabilities().plans->AskToStart(ctx, work::AskToStartReq{"P-1", "ses_m", "mirel"}, q)) std::abort();
  // Here the gate is answered through the store's own Answer, which finds it by step name, so the
  // request's ID is not needed as it is in PlantBenchPlan.
  work::AnswerReq approve;
  approve.Step = "P-1/set-in-motion";
  approve.Options = {"approve"};
  approve.Via = "app";
  if (!s.Answer(ctx, approve)) std::abort();
  if (!s.core().Close()) std::abort();
}

void BM_PlanToolStartTwentySteps(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      // Every iteration gets a new home and plan, because a start needs a plan that is not yet in
      // motion. The inner block makes the server, logs and home go away while the clock is still
      // paused.
      Checkout c;
      PlantTwentySteps(c.state);
      kesh::testing::TempDir logs;
      cli::testing_mcp::MCPSession mcp(KESH_BINARY, c.env, logs.Sub("stderr"), c.repo);
      if (!mcp.initialized()) std::abort();
      state.ResumeTiming();
      cli::testing_mcp::ToolReply r = mcp.Call("plan", R"({"action":"start","plan":"P-1"})");
      // Stops the clock before the reply is checked, leaving only the call itself in the
      // measurement.
      state.PauseTiming();
      if (r.isError || !r.text.starts_with("P-1 is in motion. Filed 20 of 20 task steps")) {
        std::fprintf(stderr, "start: %s\n", r.line.c_str());
        std::abort();
      }
    }
    // The clock must be running again when the iteration ends, since the next one begins by
    // pausing it.
    state.ResumeTiming();
  }
}
// The count is fixed because the library would otherwise choose it from the timed part alone, and
// the untimed setup of each iteration would be repeated many times over.
BENCHMARK(BM_PlanToolStartTwentySteps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_WorkToolTwentyCreates(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      // A new home each time, so all twenty creates begin from a store without items left by an
      // earlier iteration.
      Checkout c;
      kesh::testing::TempDir logs;
      cli::testing_mcp::MCPSession mcp(KESH_BINARY, c.env, logs.Sub("stderr"), c.repo);
      if (!mcp.initialized()) std::abort();
      state.ResumeTiming();
      // The clock runs across all twenty calls, including building each request and checking its
      // reply, to set their total beside the single start call.
      for (const auto& [title, brief] : TwentyWorks()) {
        cli::testing_mcp::ToolReply r =
            mcp.Call("work", R"({"action":"create","for":"fenlow","title":")" + title + R"(","summary":")" + brief +
                                 R"(","instruction":"file it"})");
        if (r.isError) {
          std::fprintf(stderr, "create: %s\n", r.line.c_str());
          std::abort();
        }
      }
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WorkToolTwentyCreates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
