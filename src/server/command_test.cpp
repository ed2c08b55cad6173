/*
 * Drives the server through socket clients and checks the JSON lines that team, workspace and ask
 * requests get back. Each test builds a Served, registers stub handlers on its server, calls Start
 * and only then connects. The handlers capture the test's locals by reference and can run while
 * the test thread goes on, so what they change is an atomic or sits behind a mutex. Replies are
 * compared as whole lines where they are fixed, which pins field order and left-out fields too,
 * and by a prefix, suffix or fragment elsewhere.
 */
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/server.h"
#include "server/socket_verbs.h"
#include "server/testing/util.h"
#include "testing/socket_client.h"

namespace kesh::server {
namespace {

// The team requests these tests send; the team family declares the rest.
constexpr TeamVerb kTeamVerbs[] = {{"team_join"}, {"team_mode"}, {"team_leave"}, {"team_rename"},
                                   {"team_invite", true}};

using testing::SocketClient;
// Upper bound on waiting for something that should happen, so a slow machine still passes.
constexpr Duration kWait = 3 * kSecond;
// How long nothing must happen before a test accepts that nothing will. A passing test spends this
// time in full, so it is kept short.
constexpr Duration kQuiet = 150 * kMillisecond;

// Takes the next line on the connection, whichever request it belongs to, so earlier replies must
// be read before calling this. A timeout records a failure and returns an empty string, which then
// also fails the caller's comparison instead of dereferencing an empty optional.
std::string Ask(SocketClient& c, std::string_view line) {
  EXPECT_TRUE(c.Send(line));
  std::optional<std::string> got = c.ReadLine(kWait);
  EXPECT_TRUE(got) << "no answer to " << line;
  return got.value_or("");
}

TEST(Commands, TeamAndWorkspaceRepliesFollowWhatTheHandlerGave) {
  Served s;
  // Keyed by verb and only read once the server has started, so it needs no lock. A verb that is
  // not listed makes at() throw inside the handler.
  std::map<std::string, wire::VerbReply> team = {
      {"team_leave", std::monostate{}},
      {"team_join", wire::TeamRefused{.request = "team_join", .sentence = "solo"}},
      {"team_invite", wire::TeamInviteResult{.ok = true, .login = "ana", .sentence = "sent"}},
  };
  std::map<std::string, wire::VerbReply> ws = {
      {"workspace_apply", wire::WorkspaceApplied{.keys = {"w1", "w2"}}},
      {"workspace_save", wire::WorkspaceRefused{.request = "workspace_save",
                                                .sentence = "Kesh could not save your workspaces."}},
      {"folder_check", wire::FolderChecked{.ok = false, .sentence = "/x is not a git repository."}},
      {"suggestion_dismiss", std::monostate{}},
      {"workspace_keep", std::monostate{}},
  };
  std::atomic<int> dismissed{0};
  AddTeamCommands(s.server(), kTeamVerbs, [&](const wire::TeamRequest& r) { return team.at(r.type); });
  HandleWorkspaces(s.server(), [&](const wire::WorkspaceRequest& r) {
    if (r.type == "suggestion_dismiss") {
      // The id of a suggestion_dismiss names the suggestion, and the handler must receive it as
      // sent.
      EXPECT_EQ(r.id, wire::RequestID("sg:1"));
      dismissed.fetch_add(1);
    }
    return ws.at(r.type);
  }, nullptr);
  s.Start();
  SocketClient c = s.Connect();
  struct Case {
    const char* line;
    const char* want;
  };
  // Three reply shapes are covered. A monostate becomes a bare command_result with ok true,
  // WorkspaceApplied becomes a command_result that also carries the keys, and the other records go
  // out under their own type with the request id added last.
  const Case cases[] = {
      {R"({"type":"team_leave","team":"t1","id":"q1"})",
       R"({"type":"command_result","id":"q1","verb":"team_leave","ok":true})"},
      {R"({"type":"team_join","code":"c","id":"q2"})",
       R"({"type":"team_refused","request":"team_join","sentence":"solo","id":"q2"})"},
      {R"({"type":"team_invite","login":"ana","id":"q3"})",
       R"({"type":"invite_result","ok":true,"login":"ana","sentence":"sent","id":"q3"})"},
      {R"({"type":"workspace_apply","workspaces":[{"name":"W","repositories":["git:/a"]}],"id":"q4"})",
       R"({"type":"command_result","id":"q4","verb":"workspace_apply","ok":true,"keys":["w1","w2"]})"},
      {R"({"type":"workspace_save","key":"w1","id":"q5"})",
       R"({"type":"workspace_refused","request":"workspace_save","sentence":"Kesh could not save your workspaces.","id":"q5"})"},
      // Without a check handler the folder check is a command like the rest.
      {R"({"type":"folder_check","path":"/x","id":"q6"})",
       R"({"type":"folder_checked","ok":false,"sentence":"/x is not a git repository.","id":"q6"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.line);
    EXPECT_EQ(Ask(c, tc.line), tc.want);
  }
  // No request id: the rows answered by a command result send nothing, and
  // a suggestion_dismiss never counts its id as one, so both copies run.
  for (const char* line : {R"({"type":"team_leave","team":"t1"})",
                           R"({"type":"workspace_keep","repository":"git:/a"})",
                           R"({"type":"workspace_apply","workspaces":[]})",
                           R"({"type":"suggestion_dismiss","id":"sg:1"})",
                           R"({"type":"suggestion_dismiss","id":"sg:1"})"}) {
    c.Send(line);
  }
  // One read covers all five lines sent above, since an answer to any of them would be the next
  // line. The wait also gives both dismissals time to run before the count is read.
  EXPECT_FALSE(c.ReadLine(kQuiet));
  // Two identical dismissals count as two runs; folding them together by id would leave 1.
  EXPECT_EQ(dismissed.load(), 2);
  // Without an id a record of its own still goes back, with no id.
  EXPECT_EQ(Ask(c, R"({"type":"team_join","code":"c"})"),
            R"({"type":"team_refused","request":"team_join","sentence":"solo"})");
}

TEST(Commands, ChecksGoToTheCheckHandlerAndAppliesStayCommands) {
  Served s;
  std::atomic<int> checks{0}, commands{0};
  HandleWorkspaces(s.server(), nullptr, [&](const wire::WorkspaceRequest& r) -> wire::CheckReply {
    checks.fetch_add(1);
    if (r.type == "folder_check") {
      return wire::FolderChecked{.ok = true, .sentence = "ok",
                                 .repository = wire::WorkspaceRepository{.id = "git:/a", .name = "a"}};
    }
    return wire::WorkspaceChecked{.sentence = "nothing would be refused"};
  });
  // This second registration passes no check handler, and the counts below hold only if that
  // leaves the one registered above in place.
  HandleWorkspaces(s.server(), [&](const wire::WorkspaceRequest&) -> wire::VerbReply {
    commands.fetch_add(1);
    return wire::WorkspaceApplied{.keys = {"w9"}};
  }, nullptr);
  s.Start();
  SocketClient c = s.Connect();
  // The check flag turns an apply into a check, while the folder_check below is one by its verb
  // alone. The empty refusals list is still written, as [].
  EXPECT_EQ(Ask(c, R"({"type":"workspace_apply","check":true,"id":"c1"})"),
            R"({"type":"workspace_checked","refusals":[],"sentence":"nothing would be refused","id":"c1"})");
  EXPECT_EQ(Ask(c, R"({"type":"folder_check","path":"/a","id":"c2"})"),
            R"({"type":"folder_checked","ok":true,"sentence":"ok","repository":{"id":"git:/a","name":"a"},"id":"c2"})");
  EXPECT_EQ(checks.load(), 2);
  EXPECT_EQ(commands.load(), 0);
  // An explicit false counts as no check, so this request reaches the command handler.
  EXPECT_EQ(Ask(c, R"({"type":"workspace_apply","check":false,"id":"c3"})"),
            R"({"type":"command_result","id":"c3","verb":"workspace_apply","ok":true,"keys":["w9"]})");
  EXPECT_EQ(commands.load(), 1);
}

TEST(Commands, OneRequestIdRunsOneAtATimeAcrossConnections) {
  Served s;
  Gate gate;
  std::mutex mu;
  // Handlers running now and the highest number seen at once, both per request id. Two overlapping
  // runs of one id would raise active to 2 and leave most at 2 even after both end.
  std::map<std::string, int> active, most;
  AddTeamCommands(s.server(), kTeamVerbs, [&](const wire::TeamRequest& r) -> wire::VerbReply {
    const std::string id = r.correlated.id.value;
    {
      std::lock_guard l(mu);
      most[id] = std::max(most[id], ++active[id]);
    }
    // Passed without holding mu; a handler waiting here with the lock would keep the other id from
    // entering, and the wait for two entries would fail.
    gate.Pass();
    {
      std::lock_guard l(mu);
      --active[id];
    }
    return std::monostate{};
  });
  s.Start();
  SocketClient a = s.Connect(), b = s.Connect(), other = s.Connect();
  a.Send(R"({"type":"team_leave","team":"t","id":"same"})");
  // The first request must be inside its handler before the second connection sends the same id,
  // otherwise either could be the one that runs first.
  ASSERT_TRUE(gate.AwaitEntered(1));
  b.Send(R"({"type":"team_leave","team":"t","id":"same"})");
  other.Send(R"({"type":"team_leave","team":"t","id":"another"})");
  ASSERT_TRUE(gate.AwaitEntered(2));  // another id runs meanwhile
  // The third entry would be the second "same" request overlapping the first.
  EXPECT_FALSE(gate.AwaitEntered(3, kQuiet));
  // The first connection's reader is free while its team command waits.
  EXPECT_TRUE(Ask(a, R"({"type":"ping"})").starts_with(R"({"type":"pong")"));
  gate.Open();
  const std::string want = R"({"type":"command_result","id":"same","verb":"team_leave","ok":true})";
  EXPECT_EQ(a.ReadLine(kWait).value_or(""), want);
  EXPECT_EQ(b.ReadLine(kWait).value_or(""), want);
  EXPECT_TRUE(other.ReadLine(kWait));
  std::lock_guard l(mu);
  EXPECT_EQ(most["same"], 1);
  // Three entries show that the second "same" request ran by itself later and was not answered
  // from the first one's result.
  EXPECT_EQ(gate.entered, 3);
}

TEST(Commands, TeamCommandsOfOneConnectionRunInOrder) {
  Served s;
  std::mutex mu;
  std::vector<std::string> order;
  AddTeamCommands(s.server(), kTeamVerbs, [&](const wire::TeamRequest& r) -> wire::VerbReply {
    // The first rename takes 80 ms and the second none, so running them side by side would record
    // "fast" first. The sleep comes before the lock, because holding mu through it could hide such
    // an overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(r.name == "slow" ? 80 : 0));
    std::lock_guard l(mu);
    order.push_back(r.name);
    return std::monostate{};
  });
  s.Start();
  SocketClient c = s.Connect();
  c.Send(R"({"type":"team_rename","team":"t","name":"slow","id":"r1"})");
  c.Send(R"({"type":"team_rename","team":"t","name":"fast","id":"r2"})");
  EXPECT_NE(c.ReadLine(kWait).value_or("").find(R"("id":"r1")"), std::string::npos);
  EXPECT_NE(c.ReadLine(kWait).value_or("").find(R"("id":"r2")"), std::string::npos);
  std::lock_guard l(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"slow", "fast"}));
}

TEST(Commands, WhileStoppingEachCommandGetsItsOwnRefusal) {
  Served s;
  // Shared by all four handlers, so a single zero at the end shows that none of them ran.
  std::atomic<int> ran{0};
  s.server().HandleOnce("ask", AskAction([&](const wire::Ask&) {
    ran.fetch_add(1);
    return wire::AskResult{};
  }));
  AddTeamCommands(s.server(), kTeamVerbs, [&](const wire::TeamRequest&) -> wire::VerbReply {
    ran.fetch_add(1);
    return std::monostate{};
  });
  HandleWorkspaces(s.server(), [&](const wire::WorkspaceRequest&) -> wire::VerbReply {
    ran.fetch_add(1);
    return std::monostate{};
  }, nullptr);
  HandleWorkspaces(s.server(), nullptr, [&](const wire::WorkspaceRequest&) -> wire::CheckReply {
    ran.fetch_add(1);
    return wire::FolderChecked{};
  });
  s.Start();
  // Nothing runs yet, so the drain closes the work counter at once, as a
  // stopping daemon's does.
  ASSERT_EQ(s.server().DrainWork(Context::Background()), 0);
  // Connects after the drain: requests are still read and answered then, only their work is
  // refused.
  SocketClient c = s.Connect();
  const std::string sentence =
      "Kesh is shutting down, so this was not done. Send it again once Kesh is back.";
  struct Case {
    const char* line;
    std::string want;
  };
  // The refusal keeps the shape its sender waits for: an invite gets invite_result with its login,
  // other team verbs team_refused, workspace verbs workspace_refused. The dismissal is answered
  // without an id, since "sg:4" belongs to the suggestion.
  const Case cases[] = {
      {R"({"type":"team_invite","login":"ana","email":"a@b","id":"s1"})",
       R"({"type":"invite_result","ok":false,"login":"ana","sentence":")" + sentence + R"(","id":"s1"})"},
      {R"({"type":"team_mode","mode":"solo","id":"s2"})",
       R"({"type":"team_refused","request":"team_mode","sentence":")" + sentence + R"(","id":"s2"})"},
      {R"({"type":"suggestion_dismiss","id":"sg:4"})",
       R"({"type":"workspace_refused","request":"suggestion_dismiss","sentence":")" + sentence + R"("})"},
      {R"({"type":"folder_check","path":"/a","id":"s3"})",
       R"({"type":"workspace_refused","request":"folder_check","sentence":")" + sentence + R"(","id":"s3"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.line);
    EXPECT_EQ(Ask(c, tc.line), tc.want);
  }
  std::string ask = Ask(c, R"({"type":"ask","agent":"solo","agent_id":"agt_solo","mission":"m","text":"hi","id":"s4"})");
  // The time in "at" varies, so only the text around it is compared. The opening quote still
  // requires a string here, not null.
  EXPECT_TRUE(ask.starts_with(R"({"type":"ask_result","at":")")) << ask;
  EXPECT_TRUE(ask.ends_with(R"("ok":false,"mission":"m","agent":"solo","agent_id":"agt_solo",)"
                            R"("delivered":false,"error":")" + sentence + R"(","id":"s4"})"))
      << ask;
  EXPECT_EQ(ran.load(), 0);
}

TEST(Commands, AskRepliesWithTheHandlersResultAndTheRequestId) {
  Served s;
  s.server().HandleOnce("ask", AskAction([&](const wire::Ask& r) {
    wire::AskResult out;
    out.ok = true;
    out.agent = r.agent;
    // The text is returned as the thread so that each reply shows which request reached the
    // handler. The time is left unset and goes out as null.
    out.thread = r.text;
    return out;
  }));
  s.Start();
  SocketClient c = s.Connect();
  EXPECT_EQ(Ask(c, R"({"type":"ask","agent":"solo","text":"t1","mode":"ask","id":"a1"})"),
            R"({"type":"ask_result","at":null,"ok":true,"mission":"","agent":"solo",)"
            R"("delivered":false,"thread":"t1","id":"a1"})");
  EXPECT_EQ(Ask(c, R"({"type":"ask","agent":"solo","text":"t2"})"),
            R"({"type":"ask_result","at":null,"ok":true,"mission":"","agent":"solo",)"
            R"("delivered":false,"thread":"t2"})");
  // A string in refs does not decode, and the error comes back in the reply; the handler above
  // never sets one.
  EXPECT_NE(Ask(c, R"({"type":"ask","refs":"x"})").find(R"("error":"bad request: json: cannot unmarshal string)"),
            std::string::npos);
}

TEST(Commands, AHandlerThatThrowsAnswersAnInternalErrorAndTheConnectionStays) {
  Served s;
  AddTeamCommands(s.server(), kTeamVerbs, [&](const wire::TeamRequest&) -> wire::VerbReply {
    throw std::runtime_error("boom");
  });
  s.Start();
  SocketClient c = s.Connect();
  // The closing quote in the pattern matters: the error is exactly "internal error", with nothing
  // of the exception's "boom" added.
  EXPECT_NE(Ask(c, R"({"type":"team_leave","id":"x1"})").find(R"("error":"internal error")"),
            std::string::npos);
  // The id was given back: the same id runs again.
  EXPECT_NE(Ask(c, R"({"type":"team_leave","id":"x1"})").find(R"("error":"internal error")"),
            std::string::npos);
  EXPECT_TRUE(Ask(c, R"({"type":"ping"})").starts_with(R"({"type":"pong")"));
}

}  // namespace
}  // namespace kesh::server
