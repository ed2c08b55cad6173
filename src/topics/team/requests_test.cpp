// The app's team requests against a runner over a team.json in a temp
// folder, as one table: what needs no service, and what the Solo switch,
// a missing runner or an unusable address refuse before any call.
#include "topics/team/requests.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "team/runner.h"
#include "team/state.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::topics::team {
namespace {

namespace kt = ::kesh::team;

// Two teams with t_1 selected, so choosing t_2 is a visible change and t_9 is an id on no team.
// The caller gives the mode, because the switch decides whether service requests are refused.
kt::State signedIn(std::string mode) {
  kt::State s;
  s.service = "http://127.0.0.1:9";
  s.key = Secret("kesh0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  s.login = "octo";
  s.mode = std::move(mode);
  s.teams = std::vector<kt::Membership>{{"t_1", "Core", "owner", {"github.com/acme/app"}},
                                        {"t_2", "Ops", "member", {"github.com/acme/ops"}}};
  s.selected = "t_1";
  return s;
}

// "done", "refused: <sentence>" or "invite ok|not ok <login>: <sentence>".
std::string said(const wire::VerbReply& r) {
  if (std::holds_alternative<std::monostate>(r)) return "done";
  // The request's type is part of the text, so each comparison also checks that the refusal names
  // the request it answers.
  if (const auto* t = std::get_if<wire::TeamRefused>(&r)) return "refused " + t->request + ": " + t->sentence;
  if (const auto* i = std::get_if<wire::TeamInviteResult>(&r)) {
    return std::string("invite ") + (i->ok ? "ok " : "not ok ") + i->login + ": " + i->sentence;
  }
  return "other";
}

wire::TeamRequest req(std::string type) {
  wire::TeamRequest r;
  r.type = std::move(type);
  return r;
}

// Saves a state and opens a runner over the same folder, so a test can load the folder again to
// see what its requests wrote.
struct fixture {
  // Declared first and so destroyed last: the folder outlives the runner that works in it.
  kesh::testing::TempDir dir;
  testing::FakeClock clock;
  loginWorker worker;
  std::unique_ptr<kt::Runner> runner;
  explicit fixture(const kt::State& st) {
    // Must come before the runner is made, which starts from what the folder holds.
    EXPECT_TRUE(kt::Save(dir.path(), st));
    kt::RunnerOptions o;
    o.log = [](std::string_view) {};
    o.mo.present = [](const std::vector<std::string>&) { return mobridge::Presence{false, "none"}; };
    auto r = kt::NewRunner(dir.path(), o);
    EXPECT_TRUE(r);
    runner = std::move(*r);
  }
  std::string ask(const wire::TeamRequest& r) { return said(TeamWith(runner.get(), clock, worker, r)); }
};

// A local type, a service type and an unknown one all get the same sentence, since the runner is
// tested before the type.
TEST(TeamRequests, WithoutARunnerEveryRequestIsRefused) {
  testing::FakeClock clock;
  loginWorker worker;
  for (const char* type : {"team_mode", "team_join", "team_frobnicate"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(said(TeamWith(nullptr, clock, worker, req(type))),
              std::string("refused ") + type + ": " + std::string(kNoTeamStateDir));
  }
}

TEST(TeamRequests, UnderSoloTheServiceIsNeverAskedAndTheLocalRequestsWork) {
  fixture f(signedIn("solo"));
  const std::string solo(kSoloRefusal);
  // These nine service types answer with a plain refusal. The tenth, team_invite, answers with an
  // invite result and is asked separately below.
  for (const char* type : {"team_join", "team_leave", "team_create", "team_delete", "team_rename",
                           "team_person", "team_repos_add", "team_repos_remove", "team_candidates"}) {
    SCOPED_TRACE(type);
    wire::TeamRequest r = req(type);
    r.team = "t_1";
    r.repos = {"github.com/acme/x"};
    EXPECT_EQ(f.ask(r), std::string("refused ") + type + ": " + solo);
  }
  wire::TeamRequest invite = req("team_invite");
  invite.team = "t_1";
  invite.login = "Cleo";
  EXPECT_EQ(f.ask(invite), "invite not ok Cleo: " + solo);
  // Refused as unknown and not with the Solo sentence, because the switch is tested only on the
  // way to the service.
  EXPECT_EQ(f.ask(req("team_frobnicate")),
            "refused team_frobnicate: this daemon does not know the request team_frobnicate");

  struct localCase {
    const char* name;
    wire::TeamRequest r;
    std::string want;
  };
  // Builds a request in place for the table; set is a lambda that fills in just the fields the
  // case needs.
  auto with = [](std::string type, auto set) {
    wire::TeamRequest r = req(std::move(type));
    set(r);
    return r;
  };
  // The cases share one runner and run in order, so the order decides the state checked
  // afterwards. The refused t_9 leaves t_2 selected, and the filter goes off and then on, ending
  // true. The switch to Team comes last, so the cases before it run while the switch says Solo.
  const std::vector<localCase> cases = {
      {"select", with("team_select", [](auto& r) { r.team = "t_2"; }), "done"},
      {"select unknown", with("team_select", [](auto& r) { r.team = "t_9"; }),
       "refused team_select: this machine is not on a team called \"t_9\". It is on: Core, Ops"},
      {"hide without hide", with("team_plan_hide", [](auto& r) { r.team = "t_1"; r.row = "cleo/c1/P-1"; }),
       "refused team_plan_hide: team_plan_hide needs hide: true or false"},
      {"show what is not hidden", with("team_plan_hide", [](auto& r) { r.team = "t_1"; r.row = "cleo/c1/P-1"; r.hide = false; }),
       "done"},
      {"hide off the board", with("team_plan_hide", [](auto& r) { r.team = "t_1"; r.row = "cleo/c1/P-1"; r.hide = true; }),
       "refused team_plan_hide: That plan is not on this team's board, so there is nothing to hide."},
      {"filter without on", req("team_plans_filter"), "refused team_plans_filter: team_plans_filter needs on: true or false"},
      {"filter off", with("team_plans_filter", [](auto& r) { r.on = false; }), "done"},
      {"filter on", with("team_plans_filter", [](auto& r) { r.on = true; }), "done"},
      {"cancel with no sign-in", req("team_login_cancel"), "done"},
      {"mode neither", with("team_mode", [](auto& r) { r.mode = "Team"; }),
       "refused team_mode: the switch has two positions, Solo and Team; Team is neither"},
      {"mode team", with("team_mode", [](auto& r) { r.mode = "team"; }), "done"},
  };
  for (const localCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.ask(c.r), c.want);
  }
  // Loaded from the folder and not asked of the runner, which shows that the changes were written
  // out.
  Result<kt::State> st = kt::Load(f.dir.path());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->selected, "t_2");
  EXPECT_TRUE(st->plans_mine);
  EXPECT_EQ(st->mode, "team");
  // Of the three hide requests, one lacked its flag, one showed a plan that was not hidden and one
  // was refused, so nothing was added.
  EXPECT_TRUE(st->hidden_plans.empty());
}

TEST(TeamRequests, AnAddressWithoutSchemeIsRefusedWithTheClientsSentence) {
  kt::State st = signedIn("team");
  st.service = "127.0.0.1:7788";
  fixture f(st);
  // Dial is asked directly for its error, so the checks follow the client's own wording and do not
  // fix it here.
  Result<kt::Client> c = kt::Client::Dial(st.service, "");
  ASSERT_FALSE(c);
  const std::string sentence = AsRefusal(c.error())->sentence;
  // A sign-in that could not start says so instead of a silent success.
  EXPECT_EQ(f.ask(req("team_login")), "refused team_login: " + sentence);
  // Still idle, because the client failed before the worker was given anything to run.
  EXPECT_EQ(f.runner->Login().Read().state, "idle");
  // The state is on Team, so these requests pass the Solo check and stop at making the client.
  EXPECT_EQ(f.ask(req("team_candidates")), "refused team_candidates: " + sentence);
  wire::TeamRequest invite = req("team_invite");
  invite.login = "cleo";
  EXPECT_EQ(f.ask(invite), "invite not ok cleo: " + sentence);
  // No remotes to add: nothing is called.
  fixture g(signedIn("team"));
  // repos stays empty, so the adding loop has no turns and the answer is done. The client is still
  // made first, which is why this needs a second fixture whose address has a scheme.
  wire::TeamRequest add = req("team_repos_add");
  add.team = "t_1";
  EXPECT_EQ(g.ask(add), "done");
}

}  // namespace
}  // namespace kesh::topics::team
