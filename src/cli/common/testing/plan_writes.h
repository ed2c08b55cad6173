#pragma once
// The plans the owner's plan writes are tried on: a real work.db of
// github.com/octo/app written through the plan store's own calls, a
// registry whose sessions have live Codex threads, a fake `codex` that
// keeps each queued message, and a tap counting the pokes on their way to
// a stand-in daemon whose work board is empty.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/stand_in_daemon.h"
#include "cli/common/testing/poke_tap.h"
#include "cli/common/testing/work_sessions.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "work/plans/plans.h"
#include "work/store.h"

namespace kesh::cli::testing_plan {

inline constexpr const char* kAppRepo = "remote:github.com/octo/app";
inline constexpr const char* kMirelSession = "ses_00000000m001";
inline constexpr const char* kScribeSession = "ses_00000000s001";
inline const std::vector<std::string> kRoster = {"fenlow", "scribe"};

// Who makes a plan and asks to start it, for PlanWrites::Draft.
struct Maker {
  std::string session = kMirelSession;
  std::string agent = "mirel";
};

// A step of a plan, for PlanWrites::Draft.
struct StepSpec {
  std::string key;
  std::string kind;
  std::string lane;
  std::vector<std::string> after;
  std::string question;
};

class PlanWrites {
 public:
  PlanWrites() {
    repo_ = testing_work::OctoAppCheckout(h_, {"fenlow", "scribe"});
    testing::WriteFile(h_.home() + "/.gitconfig", "[user]\n\tname = Ada Owner\n");
    // One running process each: a process is taken for one session only.
    const auto pid = static_cast<int64_t>(::getpid());
    const auto parent = static_cast<int64_t>(::getppid());
    testing_work::RecordBoundSessions(
        h_, repo_,
        {{.agent = "mirel", .session = kMirelSession, .native = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a01", .pid = pid},
         {.agent = "scribe", .session = kScribeSession, .native = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a02", .pid = parent,
          .declared = true}});
    codex_ = logs_.Sub("codex");
    testing::WriteFile(codex_, "#!/bin/sh\n[ \"$1\" = queue ] || exit 3\nn=$(ls '" + logs_.Sub("queued") +
                                   "' | wc -l)\nprintf '%s' \"$5\" > '" + logs_.Sub("queued") + "/'$n\n");
    ::chmod(codex_.c_str(), 0755);
    std::filesystem::create_directories(logs_.Sub("queued"));
    tap_ = std::make_unique<testing_work::PokeTap>(logs_.Sub("tap.sock"), daemon_.path());
    std::filesystem::create_directories(h_.state());
  }

  const e2e::Home& home() const { return h_; }
  const std::string& repo() const { return repo_; }
  testing_work::PokeTap& tap() { return *tap_; }
  // The messages queued into sessions so far, oldest first.
  std::vector<std::string> Queued() const {
    std::vector<std::string> out;
    for (int i = 0; std::filesystem::exists(logs_.Sub("queued/" + std::to_string(i))); ++i)
      out.push_back(testing::ReadFile(logs_.Sub("queued/" + std::to_string(i))));
    return out;
  }
  std::vector<std::string> Env() const {
    return h_.Env({"KESH_SOCKET=" + tap_->path(), "KESH_MESSAGING=on", "KESH_CODEX=" + codex_});
  }
  // `kesh <args>` from the folder cwd (the checkout when empty).
  testing::ProgramResult Kesh(std::vector<std::string> args, std::string cwd = "") const {
    std::vector<std::string> argv = {"/usr/bin/env", "-C", cwd.empty() ? repo_ : cwd, KESH_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProgram(argv, Env());
  }

  // Each `kesh <verb…> <args>` refused with its exit code and its line on
  // standard error, nothing on standard output.
  struct Refusal {
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  void ExpectRefused(const std::vector<std::string>& verb, const std::vector<Refusal>& cases) const {
    for (const Refusal& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      std::vector<std::string> args = verb;
      args.insert(args.end(), c.args.begin(), c.args.end());
      const testing::ProgramResult r = Kesh(args);
      EXPECT_EQ(r.exit_code, c.exit);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    }
  }

  // The work store, opened for one use.
  std::unique_ptr<work::SQLite> Store() const {
    work::Options o;
    o.Sponsor = [] { return std::pair<std::string, std::string>{"Ada", "test"}; };
    auto w = work::SQLite::Open(h_.state() + "/work.db", std::move(o));
    EXPECT_TRUE(w) << w.error().text();
    return w ? std::move(*w) : nullptr;
  }

  // A plan drafted by the maker's session (mirel's unless given) with the
  // steps in order, and its start gate asked by that session; its id.
  std::string Draft(const std::string& title, const std::vector<StepSpec>& steps, const Maker& by = {}) const {
    auto s = Store();
    const Context ctx = Context::Background();
    auto p = s->Capabilities().plans->CreatePlan(ctx, work::CreatePlanReq{.Title = title, .Repository = kAppRepo, .Session = by.session,
                                                    .Agent = by.agent});
    EXPECT_TRUE(p) << p.error().text();
    for (const StepSpec& st : steps) {
      work::PutStepReq r{.Plan = p->ID, .Key = st.key, .Kind = st.kind, .Title = "Do " + st.key,
                         .Brief = "The " + st.key + " is done."};
      r.Lane = st.lane;
      r.Question = st.question;
      r.Session = by.session;
      r.Roster = kRoster;
      auto put = s->Capabilities().plans->PutStep(ctx, r);
      EXPECT_TRUE(put) << st.key << ": " << put.error().text();
    }
    for (const StepSpec& st : steps) {
      if (st.after.empty()) continue;
      auto e = s->Capabilities().plans->PutEdge(ctx, work::PutEdgeReq{.Plan = p->ID, .Step = st.key, .After = st.after,
                                                .Session = by.session});
      EXPECT_TRUE(e) << st.key << ": " << e.error().text();
    }
    work::HumanRequest q;
    Status asked = s->Capabilities().plans->AskToStart(ctx, work::AskToStartReq{p->ID, by.session, by.agent}, q);
    EXPECT_TRUE(asked) << asked.error().text();
    EXPECT_TRUE(s->core().Close());
    return p->ID;
  }

  // Draft, then approved in the app and started, its task steps filed.
  std::string InMotion(const std::string& title, const std::vector<StepSpec>& steps, const Maker& by = {}) const {
    const std::string id = Draft(title, steps, by);
    auto s = Store();
    const Context ctx = Context::Background();
    auto approved = s->Answer(ctx, work::AnswerReq{.Step = id + "/set-in-motion", .Via = "app",
                                                   .Options = {"approve"}});
    EXPECT_TRUE(approved) << approved.error().text();
    work::Started out;
    Status started = s->Capabilities().plans->StartPlan(
        ctx,
        work::StartPlanReq{id, by.session, by.agent, kRoster,
                           [&s](const Context& c, work::Draft d) { return s->Create(c, std::move(d)); }},
        out);
    EXPECT_TRUE(started) << started.error().text();
    EXPECT_TRUE(out.Stopped.empty()) << out.Stopped;
    EXPECT_TRUE(s->core().Close());
    return id;
  }

  // The plan as the store reads it now.
  work::PlanView Plan(const std::string& id) const {
    auto s = Store();
    auto v = s->Capabilities().plans->GetPlan(Context::Background(), id);
    EXPECT_TRUE(v) << v.error().text();
    EXPECT_TRUE(s->core().Close());
    return v ? *v : work::PlanView{};
  }

 private:
  // The stand-in answers the work topic with an empty board and the
  // sessions and runs topics with none; a poke gets no answer.
  static std::vector<std::string> daemonAnswer(const std::string& req) {
    if (req.find("\"work\"") != std::string::npos)
      return {R"({"type":"snapshot","at":"2026-08-19T00:00:00Z","data":{"work":{"agents":[]}}})" "\n"};
    if (req.find("\"sessions\"") != std::string::npos)
      return {R"({"type":"snapshot","at":"2026-08-19T00:00:00Z","data":{"sessions":{"sessions":[]},"runs":{"runs":[]}}})"
              "\n"};
    return {};
  }

  e2e::Home h_;
  testing::TempDir logs_;
  e2e::StandInDaemonByRequest daemon_{daemonAnswer};
  std::string repo_;
  std::string codex_;
  std::unique_ptr<testing_work::PokeTap> tap_;
};

}  // namespace kesh::cli::testing_plan
