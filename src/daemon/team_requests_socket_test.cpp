// The app's team requests through the socket of a daemon over a real
// engine, whose state folder holds a signed-in team.json with the switch
// on Solo: every service request is refused before any call, an invitation
// answers invite_result, the local requests write team.json, and a
// teammate's plan the machine holds no board for is not found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/testing/daemon_harness.h"
#include "engine/engine.h"
#include "team/state.h"
#include "testing/temp_dir.h"

namespace kesh::daemon {
namespace {

using kesh::testing::DaemonHarness;

// Writes a solo team state to disk before the daemon serves, then sends a table of request lines
// over one client connection and compares the replies as whole lines. The rows share that state
// and run in order, so a row that writes changes what later rows meet. At the end the state is
// loaded from disk again, which shows that the accepted requests were saved and not just
// acknowledged.
TEST(TeamRequestsSocket, SoloRefusesTheServiceAndTheLocalRequestsWrite) {
  kesh::testing::DaemonHarnessOptions opts;
  opts.engine_ready = [](engine::Engine& e) {
    team::State st;
    st.service = "http://127.0.0.1:9";
    st.key = Secret("kesh0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    st.login = "octo";
    st.mode = "solo";
    st.teams = std::vector<team::Membership>{{"t_1", "Core", "owner", {"github.com/acme/app"}}};
    // ASSERT_TRUE leaves the enclosing function with a bare return, so it fits this void lambda;
    // ask below returns a string and has to use EXPECT_TRUE.
    ASSERT_TRUE(team::Save(e.Config().StateDir, st));
  };
  auto d = DaemonHarness::StartEngine(std::move(opts));
  ASSERT_TRUE(d) << d.error().text();
  auto c = (*d)->Connect();
  ASSERT_TRUE(c) << c.error().text();
  // Pairs one request with the next line read, so an extra line from the daemon would shift the
  // replies that follow. A wait of 30 seconds without a line yields a text that matches no row.
  auto ask = [&](const std::string& line) {
    EXPECT_TRUE(c->Send(line));
    std::optional<std::string> got = c->ReadLine(30 * kSecond);
    return got.value_or("(no answer)");
  };
  // Spliced between raw literals as JSON text, so it must stay free of quotes and backslashes.
  const std::string solo =
      "nothing leaves this machine while the switch says Solo, and this needs the team service. "
      "Turn Team back on to do it.";
  struct socketCase {
    std::string send, want;
  };
  // Field order counts: command_result carries id before verb, team_refused carries it last. The
  // team_mode row stays at the end because it turns off the Solo switch that the refusals above
  // rely on.
  const std::vector<socketCase> cases = {
      {R"({"type":"team_join","code":"abc","id":"j1"})",
       R"({"type":"team_refused","request":"team_join","sentence":")" + solo + R"(","id":"j1"})"},
      {R"({"type":"team_repos_add","team":"t_1","repos":["github.com/acme/x"],"id":"a1"})",
       R"({"type":"team_refused","request":"team_repos_add","sentence":")" + solo + R"(","id":"a1"})"},
      {R"({"type":"team_invite","team":"t_1","login":"Cleo","id":"i1"})",
       R"({"type":"invite_result","ok":false,"login":"Cleo","sentence":")" + solo + R"(","id":"i1"})"},
      {R"({"type":"team_plan_hide","team":"t_1","row":"cleo/c1/P-1","id":"h1"})",
       R"({"type":"team_refused","request":"team_plan_hide","sentence":"team_plan_hide needs hide: true or false","id":"h1"})"},
      {R"({"type":"team_plans_filter","id":"f1"})",
       R"({"type":"team_refused","request":"team_plans_filter","sentence":"team_plans_filter needs on: true or false","id":"f1"})"},
      {R"({"type":"team_plans_filter","on":true,"id":"f2"})",
       R"({"type":"command_result","id":"f2","verb":"team_plans_filter","ok":true})"},
      {R"({"type":"team_select","team":"t_1","id":"s1"})",
       R"({"type":"command_result","id":"s1","verb":"team_select","ok":true})"},
      {R"({"type":"team_plan_detail","request_id":"p1","row":"cleo/c1/P-1"})",
       R"({"type":"team_plan_detail_result","request_id":"p1","row":"cleo/c1/P-1","status":"not_found","message":"That plan is not on any team board this machine holds."})"},
      {R"({"type":"team_mode","mode":"team","id":"m1"})",
       R"({"type":"command_result","id":"m1","verb":"team_mode","ok":true})"},
  };
  for (const socketCase& sc : cases) {
    SCOPED_TRACE(sc.send);
    EXPECT_EQ(ask(sc.send), sc.want);
  }
  Result<team::State> st = team::Load((*d)->state());
  ASSERT_TRUE(st) << st.error().text();
  // Set by row f2; f1 carried no "on" value and was refused.
  EXPECT_TRUE(st->plans_mine);
  EXPECT_EQ(st->selected, "t_1");
  EXPECT_EQ(st->mode, "team");
}

}  // namespace
}  // namespace kesh::daemon
