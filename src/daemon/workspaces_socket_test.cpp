// The workspace requests and the workspaces topic over a real socket
// against a daemon on a real engine and a real workspaces.json.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/path.h"
#include "daemon/testing/daemon_harness.h"
#include "engine/engine.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;
using testing::IsUpdate;
using testing::ReadUntil;

std::string Bytes(const std::string& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Has(std::string_view line, std::string_view part) { return line.find(part) != line.npos; }

TEST(WorkspacesSocket, ASaveIsAnsweredWrittenAndShownInTheTopic) {
  auto d = DaemonHarness::StartEngine();
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE((*d)->server().FullPublished()->WaitFor(10 * kSecond));
  // Subscribed before the save, so the update that the save causes is still ahead in the stream.
  auto sub = (*d)->Subscribe({"workspaces"}, 10 * kSecond);
  ASSERT_TRUE(sub) << sub.error().text();
  auto c = (*d)->Connect();
  ASSERT_TRUE(c);
  c->Send(R"({"type":"workspace_save","id":"ws-1","name":"Platform",)"
          R"("repositories":["remote:github.com/acme/app","remote:github.com/acme/api"]})");
  auto answer = ReadUntil(*c, [](std::string_view l) { return Has(l, "ws-1"); }, 10 * kSecond);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(Has(*answer, R"("type":"command_result")")) << *answer;
  EXPECT_TRUE(Has(*answer, R"("ok":true)")) << *answer;
  const std::string file = path::Join((*d)->state(), "workspaces.json");
  // The request carried no key, so a ws: key in the file was given by the daemon.
  EXPECT_TRUE(Has(Bytes(file), R"("ws:)"));

  // Updates from before the save lack the count, so ReadUntil reads past them to the first that
  // shows both members.
  auto update = ReadUntil(
      *sub,
      [](std::string_view l) { return IsUpdate(l, "workspaces") && Has(l, "2 repositories"); },
      10 * kSecond);
  ASSERT_TRUE(update);
  EXPECT_TRUE(Has(*update, R"("kind":"workspace","section":"kept","name":"Platform")")) << *update;
  EXPECT_TRUE(Has(*update, R"("editable":true)")) << *update;
  EXPECT_TRUE(Has(*update, R"("edit_lead":"Your 1 workspace. Nothing changes until you save.")"))
      << *update;
  EXPECT_TRUE(Has(*update, R"("state":"reading")")) << *update;
  EXPECT_FALSE(Has(*update, R"("seen")")) << *update;
  // The project manager has not run in either member.
  EXPECT_TRUE(Has(*update, R"("mirel":{"tier":"never","line":"Mirel has not run here yet."})")) << *update;
  // Position in the line stands for row order: the kept workspace comes ahead of the loose
  // repositories.
  EXPECT_LT(update->find(R"("kind":"workspace")"), update->find(R"("kind":"loose")"));

  // Refusals name their rule and leave the file byte for byte.
  const std::string before = Bytes(file);
  struct Case {
    std::string request, sentence;
  };
  // r-1 differs from the saved Platform in case alone and is refused all the same; r-2 is well
  // formed but names a key that no workspace is expected to have.
  const std::vector<Case> cases = {
      {R"({"type":"workspace_save","id":"r-1","name":"platform","repositories":["remote:github.com/acme/web"]})",
       "Two workspaces are named platform."},
      {R"({"type":"workspace_delete","id":"r-2","key":"ws:00000000"})",
       "That workspace is no longer here."},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    c->Send(cases[i].request);
    // Ids follow the index, so case 0 must be r-1 and case 1 r-2. An entry out of step would leave
    // the loop waiting for an answer until the time runs out.
    const std::string id = "r-" + std::to_string(i + 1);
    auto r = ReadUntil(*c, [&](std::string_view l) { return Has(l, id); }, 10 * kSecond);
    ASSERT_TRUE(r) << id;
    EXPECT_TRUE(Has(*r, R"("type":"workspace_refused")")) << *r;
    EXPECT_TRUE(Has(*r, cases[i].sentence)) << *r;
    EXPECT_EQ(Bytes(file), before);
  }
}

TEST(WorkspacesSocket, TheAdoptedFileIsServedBeforeAnyRequest) {
  auto d = DaemonHarness::StartEngine();
  ASSERT_TRUE(d) << d.error().text();
  // The file below is written after this first full publish, which therefore cannot have held the
  // workspace.
  ASSERT_TRUE((*d)->server().FullPublished()->WaitFor(10 * kSecond));
  // What an earlier daemon saved.
  std::ofstream(path::Join((*d)->state(), "workspaces.json"))
      << R"({"version":1,"workspaces":[{"key":"ws:0000abcd","name":"Platform",)"
         R"("repositories":["remote:github.com/acme/app"]}]})";
  auto sub = (*d)->Connect();
  ASSERT_TRUE(sub);
  sub->Send(R"({"type":"subscribe","topics":["workspaces"]})");
  // A poke adopts the file as the start-up does.
  auto poker = (*d)->Connect();
  ASSERT_TRUE(poker);
  // The poke goes over a second connection, so whatever it is answered with stays out of the lines
  // read from sub.
  poker->Send(R"({"type":"poke"})");
  // The first topic line may come before the file is adopted, so the key and the count are awaited
  // together.
  auto line = ReadUntil(
      *sub, [](std::string_view l) { return Has(l, "ws:0000abcd") && Has(l, "1 repository"); },
      20 * kSecond);
  ASSERT_TRUE(line);
  EXPECT_TRUE(Has(*line, R"("name":"Platform")")) << *line;
}

}  // namespace
}  // namespace kesh::daemon
