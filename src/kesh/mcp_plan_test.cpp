// The `plan` tool over the real `kesh mcp` for a session in a checkout of
// github.com/octo/app declaring fenlow and scribe: drafting replies, the
// reads, the listed schema, one poke per successful write only, and a
// start and an amendment whose task's holder is told over its Codex queue.
#include "kesh/mcp_plan.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/mcp_session.h"
#include "cli/common/testing/poke_tap.h"
#include "cli/common/testing/work_sessions.h"
#include "testing/temp_dir.h"
#include "work/store.h"

namespace kesh::cli::mcp_plan_test {
namespace {

using e2e::Home;

// Follows one draft from an empty store. The counts given to WaitPokes are running totals: 1 after
// create, 2 after the gate step, and still 2 after two refusals and a read.
TEST(PlanToolE2E, ADraftThroughThePlanToolPokesOncePerWrite) {
  Home h;
  const std::string repo = testing_work::OctoAppCheckout(h, {"fenlow", "scribe"});
  // The session has to be on record before the server starts, since the server is told who it
  // serves by nothing but this id in KESH_SESSION.
  testing_work::RecordBoundSessions(h, repo, {{.agent = "mirel", .session = "ses_00000000m001"}});
  testing::TempDir logs;
  testing_work::PokeTap tap(logs.Sub("tap.sock"), logs.Sub("no-daemon.sock"));
  // KESH_SOCKET points the server at the tap, so the pokes it sends arrive here to be counted.
  testing_mcp::MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000m001", "KESH_SOCKET=" + tap.path()}),
                            logs.Sub("stderr"), repo);
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(logs.Sub("stderr"));

  testing_mcp::ToolReply r = s.Call("plan", R"({"action":"list"})");
  ASSERT_FALSE(r.isError) << r.line;
  // An empty list is a success with a hint, not an error.
  EXPECT_EQ(r.text, "there are no project plans here yet — make one with `create`.");
  r = s.Call("plan", R"({"action":"create","title":"Faster imports"})");
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_EQ(r.text,
            "created P-1 \"Faster imports\" in app, in draft. Add its steps with `step` (and their order with "
            "`after`), route every task step to an agent, then `ask-to-start` — your owner answers P-1/set-in-motion, "
            "and `start` files the tasks.");
  EXPECT_TRUE(tap.WaitPokes(1));
  r = s.Call("plan", R"({"action":"step","plan":"P-1","key":"ok","kind":"gate","title":"Owner's look",)"
                     R"("question":"Ship it?"})");
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_EQ(r.text, "P-1/ok is a gate step: \"Owner's look\".");
  EXPECT_TRUE(tap.WaitPokes(2));
  // Refused by the store (a lane the repository does not declare) and by
  // the tool (no list): no poke.
  r = s.Call("plan", R"({"action":"step","plan":"P-1","key":"design","kind":"task","lane":"nobody",)"
                     R"("title":"Design","brief":"Imports take a second."})");
  EXPECT_TRUE(r.isError) << r.line;
  r = s.Call("plan", R"({"action":"after","plan":"P-1","step":"ok"})");
  EXPECT_TRUE(r.isError) << r.line;
  r = s.Call("plan", R"({"action":"show","plan":"P-1"})");
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_TRUE(r.text.starts_with("P-1  Faster imports  draft")) << r.text;
  EXPECT_NE(r.text.find("  1  ok  gate  you"), std::string::npos) << r.text;
  // The total is unchanged from the gate step: the refused `step`, the refused `after` and the
  // `show` in between must add nothing to it.
  EXPECT_TRUE(tap.WaitPokes(2));

  // Sent as a raw line because s.Call wraps its arguments in a call to a named tool, and
  // tools/list is a method of its own.
  s.child().Send(R"({"jsonrpc":"2.0","id":99,"method":"tools/list"})");
  std::optional<std::string> listed = s.child().Line(10 * kSecond);
  ASSERT_TRUE(listed);
  auto doc = json::Document::Parse(*listed);
  ASSERT_TRUE(doc);
  bool found = false;
  // The callback returns true to go on to the next tool and false to stop. Were `plan` missing
  // from the list, the schema check inside would not run at all, so `found` makes that case fail
  // too.
  doc->root().Get("result").Get("tools").ForEachElement([&](json::Value t) {
    if (t.Get("name").String() != std::optional<std::string_view>("plan")) return true;
    found = true;
    // Index 10 is the eleventh action, so this pins the order of the enum as well as its content.
    // An action put in before `list` moves it and fails here.
    EXPECT_EQ(t.Get("inputSchema").Get("properties").Get("action").Get("enum").At(10).String(),
              std::optional<std::string_view>("list"));
    return false;
  });
  EXPECT_TRUE(found) << *listed;
}

// P-1 drafted over stdio as mirel: three task steps a, b, c for fenlow (c
// after b) and the start gate, approved through the store's Answer.
void DraftThreeSteps(testing_mcp::MCPSession& s, const e2e::Home& h) {
  // The helper returns void because a failing ASSERT_ macro returns from the function it stands
  // in. The plan is taken to be P-1 from here on, which holds as long as the store had no plan
  // before.
  ASSERT_FALSE(s.Call("plan", R"({"action":"create","title":"Faster imports"})").isError);
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"a", R"("title":"Read the file in chunks","brief":"Large files stop stalling the importer.")"},
      {"b", R"("title":"Parse dates once","brief":"Each row's dates are read a single time.")"},
      {"c", R"("title":"Report progress","brief":"The owner sees how far an import has got.")"}};
  for (const auto& [key, words] : steps) {
    // The arguments are joined as text: the raw literal ends inside the opened key string, and the
    // next piece closes it. For a this gives ..."key":"a","title":"Read the file in
    // chunks","brief":"..."}. Keys and words are not escaped, so they must not hold quotes or
    // backslashes.
    testing_mcp::ToolReply r = s.Call(
        "plan", R"({"action":"step","plan":"P-1","kind":"task","lane":"fenlow","key":")" + key + "\"," + words + "}");
    ASSERT_FALSE(r.isError) << r.line;
  }
  ASSERT_FALSE(s.Call("plan", R"({"action":"after","plan":"P-1","step":"c","after":["b"]})").isError);
  // Asking comes after the steps and their order are in place. It raises the question
  // P-1/set-in-motion, which the Answer below needs in order to have something to approve.
  ASSERT_FALSE(s.Call("plan", R"({"action":"ask-to-start","plan":"P-1"})").isError);
  // A second connection to the database that the running server also uses. The approval is written
  // through it directly, not through a tool call, so it is no part of the pokes the caller counts.
  auto w = work::SQLite::Open(h.state() + "/work.db");
  ASSERT_TRUE(w) << w.error().text();
  work::AnswerReq approve;
  approve.Step = "P-1/set-in-motion";
  approve.Options = {"approve"};
  approve.Via = "app";
  auto approved = (*w)->Answer(Context::Background(), approve);
  ASSERT_TRUE(approved) << approved.error().text();
  // Closed explicitly, and checked, before control goes back to the test and the server's next
  // writes.
  ASSERT_TRUE((*w)->core().Close());
}

// git failing for the session's own checkout only: create says git could
// not place it, with git's reason, and writes nothing; a session in a
// checkout git reads still creates.
TEST(PlanToolE2E, CreateInACheckoutGitCannotReadIsRefusedWithGitsReason) {
  // Both sessions share one home and one store but work in different checkouts, so the broken git
  // config is what sets the refused create apart from the accepted one.
  Home h;
  const std::string repo = testing_work::OctoAppCheckout(h, {"fenlow"});
  const std::string broken = h.home() + "/broken";
  // A real repository is made first and its config overwritten afterwards. The section header
  // written there lacks its closing bracket, which is enough to make git reject the file.
  testing::InitRepo(broken);
  // A config line git cannot parse: every git command in the checkout fails.
  testing::WriteFile(broken + "/.git/config", "[core\n\tbare = nope\n");
  testing_work::RecordBoundSessions(h, repo,
                                    {{.agent = "mirel", .session = "ses_00000000m001"}});
  testing_work::RecordBoundSessions(h, broken,
                                    {{.agent = "mirel", .session = "ses_00000000m002"}});
  testing::TempDir logs;
  testing_mcp::MCPSession bad(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000m002"}), logs.Sub("bad"), broken);
  ASSERT_TRUE(bad.initialized()) << testing::ReadFile(logs.Sub("bad"));
  testing_mcp::ToolReply r = bad.Call("plan", R"({"action":"create","title":"Faster imports"})");
  EXPECT_TRUE(r.isError) << r.line;
  // The expected text stops at the opening parenthesis and the next check takes up again at the
  // closing one. What git itself says in between can differ from one installation to another, so
  // it is not pinned.
  const std::string head = "Kesh could not tell which repository " + broken + ", where this session works, belongs to (";
  EXPECT_TRUE(r.text.starts_with(head)) << r.text;
  EXPECT_NE(r.text.find("), so it cannot tell where the plan belongs — nothing was written"), std::string::npos)
      << r.text;
  // The read still answers in the broken checkout, and its empty list is the evidence that the
  // refused create left no plan behind.
  r = bad.Call("plan", R"({"action":"list"})");
  EXPECT_EQ(r.text, "there are no project plans here yet — make one with `create`.") << r.line;
  testing_mcp::MCPSession good(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000m001"}), logs.Sub("good"), repo);
  ASSERT_TRUE(good.initialized()) << testing::ReadFile(logs.Sub("good"));
  // Run after the refusal on the same home: the first plan that is really written is still
  // numbered P-1.
  r = good.Call("plan", R"({"action":"create","title":"Faster imports"})");
  EXPECT_FALSE(r.isError) << r.line;
  EXPECT_TRUE(r.text.starts_with("created P-1 \"Faster imports\" in app")) << r.text;
}

// Runs a plan from draft to amendment: start files the tasks, a second start replays, a claim
// gives T-2 a holder, and the amendment reaches that holder. Each stage relies on the records the
// one before it left in the store.
TEST(PlanToolE2E, StartFilesTheStepsOnceAndAmendTellsTheHolder) {
  Home h;
  const std::string repo = testing_work::OctoAppCheckout(h, {"fenlow", "scribe"});
  const std::string thread = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  // mirel is the session that calls the tool and fenlow the one to be told. fenlow's row carries a
  // Codex thread id and this test's own pid, which belongs to a process sure to be alive for the
  // whole test.
  testing_work::RecordBoundSessions(
      h, repo,
      {{.agent = "mirel", .session = "ses_00000000m001"},
       {.agent = "fenlow", .session = "ses_00000000f001", .native = thread, .pid = static_cast<int64_t>(::getpid()),
        .declared = true}});
  testing::TempDir logs;
  // fenlow's Codex thread: each queued message is kept whole, one file each.
  const std::string codex = logs.Sub("codex");
  // The script exits with 3 unless its first argument is `queue`. It then counts the files already
  // in the folder and writes its fifth argument to a file named by that count, so the first
  // message lands in 0 and the second in 1.
  testing::WriteFile(codex, "#!/bin/sh\n[ \"$1\" = queue ] || exit 3\nn=$(ls '" + logs.Sub("queued") +
                                "' | wc -l)\nprintf '%s' \"$5\" > '" + logs.Sub("queued") + "/'$n\n");
  ::chmod(codex.c_str(), 0755);
  // The folder must exist before the first message, because the script's redirection creates a
  // file but no directory.
  std::filesystem::create_directories(logs.Sub("queued"));
  testing_work::PokeTap tap(logs.Sub("tap.sock"), logs.Sub("no-daemon.sock"));
  testing_mcp::MCPSession s(KESH_BINARY,
                            h.Env({"KESH_SESSION=ses_00000000m001", "KESH_SOCKET=" + tap.path(),
                                   "KESH_MESSAGING=on", "KESH_CODEX=" + codex}),
                            logs.Sub("stderr"), repo);
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(logs.Sub("stderr"));
  DraftThreeSteps(s, h);
  // create, three steps, the order and the gate's question: a poke each.
  const int drafted = 6;
  // All six drafting pokes are waited for before the start, so that the next total can be put down
  // to the start alone.
  ASSERT_TRUE(tap.WaitPokes(drafted));

  testing_mcp::ToolReply r = s.Call("plan", R"({"action":"start","plan":"P-1"})");
  ASSERT_FALSE(r.isError) << r.line;
  // Tasks are numbered in the order of the steps, a, b, c, and the later checks on T-2 and T-3
  // rest on this mapping.
  EXPECT_TRUE(r.text.starts_with("P-1 is in motion. Filed 3 of 3 task steps; new: P-1/a → T-1, P-1/b → T-2, "
                                 "P-1/c → T-3."))
      << r.text;
  // The start is one write however many tasks it files: the total goes from 6 to 7, not to 9.
  EXPECT_TRUE(tap.WaitPokes(drafted + 1));
  // Starting again is a success, not an error. It still counts 3 of 3 but reports the same three
  // ids as already filed.
  r = s.Call("plan", R"({"action":"start","plan":"P-1"})");
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_TRUE(r.text.starts_with("P-1 is in motion. Filed 3 of 3 task steps; already filed (replayed, no twin): "
                                 "P-1/a → T-1, P-1/b → T-2, P-1/c → T-3."))
      << r.text;
  {
    // The store is opened in its own block and closed at its end, so this connection is gone
    // before the amendment goes through the server.
    auto w = work::SQLite::Open(h.state() + "/work.db");
    ASSERT_TRUE(w) << w.error().text();
    for (const char* id : {"T-1", "T-2", "T-3"}) {
      work::TaskDetail d;
      ASSERT_TRUE((*w)->Get(Context::Background(), id, d)) << id;
      EXPECT_EQ(d.Task.Assignment, "fenlow") << id;
      // Step c was put after b, so T-3 has one blocker and the other two have none.
      EXPECT_EQ(d.Blockers.size(), std::string_view(id) == "T-3" ? 1u : 0u) << id;
    }
    // No twin was filed by the second start.
    work::TaskDetail none;
    EXPECT_FALSE((*w)->Get(Context::Background(), "T-4", none));
    // The amendment has somebody to tell only if the task is held. T-2 is claimed because it comes
    // from step b, the one amended below, and it has no blocker of its own.
    work::ClaimReq claim{.Task = "T-2", .Repository = "remote:github.com/octo/app", .Session = "ses_00000000f001",
                         .Agent = "fenlow"};
    auto claimed = (*w)->Claim(Context::Background(), claim);
    ASSERT_TRUE(claimed) << claimed.error().text();
    ASSERT_TRUE((*w)->core().Close());
  }

  const std::string amend =
      R"({"action":"amend","plan":"P-1","key":"b","acceptance":"done when a year of dates parses in 1 s","words":"tighten b"})";
  r = s.Call("plan", amend);
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_TRUE(r.text.starts_with("P-1: changed P-1/b; T-2 carries the new words, on your owner's words, recorded "
                                 "verbatim as a RELAY carried by ses_00000000m001. ses_00000000f001, which holds it, "
                                 "was told."))
      << r.text << testing::ReadFile(logs.Sub("stderr"));
  // File 0 is the first message queued in the whole test. Had the start or the claim queued one as
  // well, the amendment would be in file 1 and this check would fail.
  const std::string queued = testing::ReadFile(logs.Sub("queued") + "/0");
  EXPECT_NE(queued.find("T-2 (P-1/b), which you hold, was amended by its plan on your owner's words: «tighten b». "
                        "Its done-when line changed. Its done-when line now reads: «done when a year of dates parses "
                        "in 1 s». Hold the rest of your work to the new words; `kesh work show T-2` prints them in "
                        "full."),
            std::string::npos)
      << queued;
  // The very same arguments a second time: the step already has this done-when line, so the reply
  // is a success that reports no change.
  r = s.Call("plan", amend);
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_EQ(r.text, "nothing changed on P-1/b — it already says that.");
}

}  // namespace
}  // namespace kesh::cli::mcp_plan_test
