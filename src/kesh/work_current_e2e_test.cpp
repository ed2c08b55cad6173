// A write an agent or the owner just made shows in the very next `kesh
// work`, through the real daemon: the board is read at or past every write
// committed before the verb started, never from a publication that trails
// the store by the daemon's coalescing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/mcp_session.h"
#include "cli/common/testing/work_sessions.h"
#include "testing/temp_dir.h"
#include "work/store.h"

namespace kesh::cli {
namespace {

using e2e::Home;

// A board that trails the store may still be right now and then, so each write is followed by a
// read this many times. Going past nine also brings in ids such as T-1 and T-10, which share a
// prefix.
constexpr int kRounds = 20;

// The line of `kesh work` that names the task, or "" when none does.
std::string BoardLine(const std::string& board, const std::string& id) {
  for (std::string_view line : Split(board, "\n")) {
    // An id stands alone: T-1 must not match T-10.
    const size_t at = line.find(id);
    if (at == std::string_view::npos) continue;
    const size_t end = at + id.size();
    // For T-1 in a line with T-10, end lands on the 0 and the line is passed over. The size check
    // comes first because the id may close the line.
    if (end < line.size() && line[end] >= '0' && line[end] <= '9') continue;
    return std::string(line);
  }
  return "";
}

// Runs the real daemon over one checkout, with two sessions already bound to their agents. Writes
// go through tool servers, the command line or the store itself, while the board is always read by
// a new `kesh work` process.
class WorkCurrentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = testing_work::OctoAppCheckout(h_, {"fenlow", "scribe"});
    serving_ = e2e::StartServing(h_);
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
    // serving daemon.
    ASSERT_TRUE(serving_);
    testing_work::RecordBoundSessions(h_, repo_,
                                      {{.agent = "mirel", .session = "ses_00000000m001"},
                                       {.agent = "fenlow", .session = "ses_00000000f001", .declared = true}});
  }

  // The board as `kesh work` prints it now.
  std::string Board() {
    const testing::ProgramResult r = h_.Kesh({"work"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  // Starts a tool server for a recorded session, whose id also names its log. A function that
  // returns a value cannot use ASSERT, so a failed start is only reported here and the callers
  // assert initialized() themselves.
  std::unique_ptr<testing_mcp::MCPSession> Agent(const std::string& session) {
    auto s = std::make_unique<testing_mcp::MCPSession>(KESH_BINARY, h_.Env({"KESH_SESSION=" + session}),
                                                       logs_.Sub(session), repo_);
    EXPECT_TRUE(s->initialized()) << testing::ReadFile(logs_.Sub(session));
    return s;
  }

  // Members are destroyed in reverse order, so the home directory outlives the daemon that works
  // in it.
  Home h_;
  std::string repo_;
  e2e::Serving serving_;
  testing::TempDir logs_;
};

TEST_F(WorkCurrentE2E, ACreatedTaskAndAnAnswerShowInTheNextBoard) {
  auto mirel = Agent("ses_00000000m001");
  auto fenlow = Agent("ses_00000000f001");
  ASSERT_TRUE(mirel->initialized() && fenlow->initialized());
  for (int i = 1; i <= kRounds; ++i) {
    // Ids count up from 1 in a new store and nothing else files tasks, so round i gets T-i.
    const std::string id = "T-" + std::to_string(i);
    SCOPED_TRACE(id);
    testing_mcp::ToolReply r =
        mirel->Call("work", R"({"action":"create","for":"fenlow","title":"Probe )" + std::to_string(i) +
                                R"(","summary":"A probe of the board.","instruction":"file it"})");
    ASSERT_FALSE(r.isError) << r.line;
    ASSERT_TRUE(r.text.starts_with("created " + id + " for fenlow")) << r.text;
    // One read with no wait or retry: polling would hide the very delay this test looks for.
    const std::string board = Board();
    EXPECT_NE(BoardLine(board, id), "") << "the create answered, the board did not show it:\n" << board;
  }
  // fenlow asks about each task; the owner answers it, and the next board
  // no longer has it waiting.
  for (int i = 1; i <= kRounds; ++i) {
    const std::string id = "T-" + std::to_string(i);
    SCOPED_TRACE(id);
    ASSERT_FALSE(fenlow->Call("work", R"({"action":"claim","task":")" + id + "\"}").isError);
    testing_mcp::ToolReply r = fenlow->Call(
        "work", R"({"action":"ask-human","task":")" + id + R"(","question":"Which date format?","prepared":null})");
    ASSERT_FALSE(r.isError) << r.line;
    // The question has to show as waiting first, or its absence after the answer would prove
    // nothing.
    std::string board = Board();
    EXPECT_NE(BoardLine(board, id).find("waiting on you"), std::string::npos) << board;
    const testing::ProgramResult answered = h_.Kesh({"work", "answer", id, "ISO dates"});
    ASSERT_EQ(answered.exit_code, 0) << answered.out << answered.err;
    board = Board();
    const std::string line = BoardLine(board, id);
    // Checked before the next line because a search in an empty string also finds nothing, so a
    // task missing from the board would pass as answered.
    EXPECT_NE(line, "") << board;
    EXPECT_EQ(line.find("waiting on you"), std::string::npos) << board;
  }
}

TEST_F(WorkCurrentE2E, TasksAPlanStartFiledShowInTheNextBoard) {
  auto mirel = Agent("ses_00000000m001");
  ASSERT_TRUE(mirel->initialized());
  for (int i = 1; i <= kRounds; ++i) {
    const std::string plan = "P-" + std::to_string(i);
    const std::string id = "T-" + std::to_string(i);
    SCOPED_TRACE(plan);
    // Each round makes one plan with one task step, which keeps the numbers in step: P-3 files
    // T-3.
    ASSERT_FALSE(mirel->Call("plan", R"({"action":"create","title":"Plan )" + std::to_string(i) + "\"}").isError);
    testing_mcp::ToolReply r = mirel->Call(
        "plan", R"({"action":"step","plan":")" + plan +
                    R"(","key":"a","kind":"task","lane":"fenlow","title":"Read in chunks","brief":"Large files stop stalling."})");
    ASSERT_FALSE(r.isError) << r.line;
    ASSERT_FALSE(mirel->Call("plan", R"({"action":"ask-to-start","plan":")" + plan + "\"}").isError);
    {
      // The approval is written through a store handle of the test's own, as an answer to the
      // plan's set-in-motion step. The handle is closed before the start is called.
      auto w = work::SQLite::Open(h_.state() + "/work.db");
      ASSERT_TRUE(w) << w.error().text();
      work::AnswerReq approve;
      approve.Step = plan + "/set-in-motion";
      approve.Options = {"approve"};
      approve.Via = "app";
      auto approved = (*w)->Answer(Context::Background(), approve);
      ASSERT_TRUE(approved) << approved.error().text();
      ASSERT_TRUE((*w)->core().Close());
    }
    r = mirel->Call("plan", R"({"action":"start","plan":")" + plan + "\"}");
    ASSERT_FALSE(r.isError) << r.line;
    // The start's reply maps the step key to the task it filed, for example P-3/a → T-3. This
    // confirms the id before the board is searched for it.
    ASSERT_NE(r.text.find(plan + "/a → " + id), std::string::npos) << r.text;
    EXPECT_NE(BoardLine(Board(), id), "") << "the start answered, the board did not show " << id;
  }
}

}  // namespace
}  // namespace kesh::cli
