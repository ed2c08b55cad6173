// A daemon started on a generated fixture finds it as a machine that has
// been working: its transcripts indexed, its sessions, agents and outputs.

#include <signal.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "base/json_read.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "statefixture/generate.h"
#include "statefixture/testdata/small_shape.h"
#include "testing/background.h"
#include "testing/process.h"
#include "testing/scoped_env.h"
#include "testing/socket_client.h"
#include "testing/temp_dir.h"

namespace kesh::statefixture {
namespace {

// Awaited in the daemon's stderr before anything is asked of it. By its wording signals are
// handled from then on, which the SIGTERM at the end of the test relies on.
constexpr std::string_view kServing = "kesh daemon serving: shutdown signals are handled";

// The daemon and the commands run against it get this same list, so both work on the fixture's
// folders. The two agent programs are set to /usr/bin/false, which does nothing but fail.
std::vector<std::string> DaemonEnv(const Layout& l) {
  return {"HOME=" + l.Home,
          "PATH=/usr/bin:/bin",
          "KESH_STATE_DIR=" + l.StateDir,
          "KESH_CLAUDE_PROJECTS=" + l.ClaudeProjects,
          "KESH_CODEX_SESSIONS=" + l.CodexSessions,
          "KESH_CODEX_INDEX=" + l.CodexIndex,
          "KESH_CLAUDE_JSON=" + l.ClaudeJSON,
          "KESH_CLAUDE=/usr/bin/false",
          "KESH_CODEX=/usr/bin/false",
          "KESH_MESSAGING=off",
          "KESH_GOALS=off"};
}

// The exact counts below belong to the small shape with seed 11; a change to that shape has to be
// carried over here.
TEST(FixtureDaemon, FindsTheMachineTheFixtureDescribes) {
  testing::TempDir home, dir;
  // Generate runs inside this process, so its HOME is pointed at a temp folder as well, apart from
  // the fixture's own Home.
  testing::ScopedEnv env("HOME", home.path());
  const std::string root = dir.Sub("fx");
  kesh::Result<Result> res = Generate(root, Now(), testdata::Small(11));
  ASSERT_TRUE(res) << res.error().text();
  const Layout l = Of(root);
  const std::vector<std::string> daemon_env = DaemonEnv(l);

  testing::Background d({KESH_BINARY, "daemon"}, daemon_env);
  ASSERT_TRUE(d.WaitErr(kServing, 30 * kSecond)) << d.Err();
  // Everything was indexed already: the first scan reads nothing new.
  ASSERT_TRUE(d.WaitErr("initial scan: ", 30 * kSecond)) << d.Err();
  // The wait above matches only the start of the line. A scan that did read records therefore
  // fails here, with the daemon's log, and not by running into the timeout.
  EXPECT_NE(d.Err().find("initial scan: 0 usage records read in "), std::string::npos) << d.Err();
  auto c = testing::SocketClient::Connect(path::Join(l.StateDir, "kesh.sock"));
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->Send(R"({"type":"ping"})"));
  // Any line within ten seconds will do; what it says is not checked.
  EXPECT_TRUE(c->ReadLine(10 * kSecond));

  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. After a failed command the test goes on with whatever was printed, and the parse checks
  // below catch output that is not JSON.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KESH_BINARY);
    testing::ProgramResult r = testing::RunProgram(args, daemon_env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  const std::string reg = run({"registry", "export", "--json"});
  const std::string sessions = run({"sessions", "--json", "--all"});
  const std::string outputs = run({"outputs", "export", "--json"});
  // The registry: the 60 sessions with their native ids, the bound ones
  // on agents the repositories declare.
  kesh::Result<json::Document> rdoc = json::Document::Parse(reg);
  ASSERT_TRUE(rdoc) << reg.substr(0, 500);
  std::set<std::string> declared, natives;
  rdoc->root().Get("agents").ForEachMember([&](std::string_view id, json::Value a) {
    // A missing or non-boolean flag counts as not declared.
    if (a.Get("declared").Bool().value_or(false)) declared.insert(std::string(id));
    return true;
  });
  EXPECT_GE(declared.size(), 7u);
  for (const char* name : {"boran", "calen", "damor", "fesik", "gatun", "hivel", "kodax"})
    EXPECT_TRUE(std::any_of(declared.begin(), declared.end(), [&](const std::string& id) {
      // Only the start of the id is compared; what follows the last dash is left open.
      return HasPrefix(id, std::string("agt_") + name + "@kesh-fixture-fixture-");
    })) << name;
  size_t bound = 0;
  rdoc->root().Get("sessions").ForEachMember([&](std::string_view, json::Value x) {
    // A session without a native id puts an empty string in the set, which is looked for below.
    natives.insert(std::string(x.Get("native_id").String().value_or("")));
    const std::string agent(x.Get("agent_id").String().value_or(""));
    if (!agent.empty()) {
      ++bound;
      EXPECT_TRUE(declared.count(agent)) << agent;
      EXPECT_EQ(x.Get("bound_by").String().value_or(""), "env");
    }
    return true;
  });
  EXPECT_EQ(rdoc->root().Get("sessions").size(), 60u);
  // A set drops repeats, so two sessions sharing a native id would give 59 here although the
  // registry still lists 60.
  EXPECT_EQ(natives.size(), 60u);
  EXPECT_FALSE(natives.count(""));
  // A lower bound only; the exact number is compared with the sessions verb's own count further
  // down.
  EXPECT_GE(bound, 4u);

  // The sessions verb shows the same sessions and bindings.
  kesh::Result<json::Document> sdoc = json::Document::Parse(sessions);
  ASSERT_TRUE(sdoc) << sessions.substr(0, 500);
  json::Value data = sdoc->root().Get("data");
  EXPECT_EQ(data.Get("total").Int(), 60);
  EXPECT_EQ(data.Get("live").Int(), 4);
  size_t shown_bound = 0;
  data.Get("sessions").ForEachElement([&](json::Value x) {
    const std::string native(x.Get("key").Get("native_session_id").String().value_or(""));
    EXPECT_TRUE(natives.count(native)) << native;
    if (!x.Get("agent").String().value_or("").empty()) ++shown_bound;
    return true;
  });
  EXPECT_EQ(data.Get("sessions").size(), 60u);
  EXPECT_EQ(shown_bound, bound);

  // The outputs: 40 announced, the 20 reviewed among them.
  kesh::Result<json::Document> odoc = json::Document::Parse(outputs);
  ASSERT_TRUE(odoc) << outputs.substr(0, 500);
  json::Value announced = odoc->root().Get("announced");
  EXPECT_EQ(announced.size(), 40u);
  EXPECT_EQ(odoc->root().Get("reviewed").size(), 20u);
  // Together with the sizes this means 20 outputs are announced and reviewed, and the other 20
  // announced only.
  odoc->root().Get("reviewed").ForEachMember([&](std::string_view id, json::Value) {
    EXPECT_TRUE(announced.GetExact(id).valid()) << id;
    return true;
  });
  d.Kill(SIGTERM);
  // Checks that the daemon ends within 20 seconds of the signal; its exit status is not looked at.
  EXPECT_TRUE(d.Wait(20 * kSecond));
}

}  // namespace
}  // namespace kesh::statefixture
