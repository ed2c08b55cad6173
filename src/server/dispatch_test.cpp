/*
 * Checks what a running server answers to lines sent over a socket connection, and how its queued
 * work is merged, replaced or refused. Each test builds a server, registers any handlers it needs
 * before Start, connects one client, sends JSON lines and compares the reply text. Where timing
 * matters, a gate holds the first handler run so that later lines pile up behind it. Some tests
 * end with a ping as a marker: once its pong is read, the lines sent before it have been read too.
 * Silence can only be shown by waiting, so those checks use short fixed delays.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/server.h"
#include "server/socket_verbs.h"
#include "server/testing/util.h"
#include "testing/socket_client.h"

namespace kesh::server {
namespace {

using testing::SocketClient;
// Upper bound for a reply that should come. A passing test goes on as soon as the line arrives, so
// a generous value costs time only on failure.
constexpr Duration kDispatchWait = 3 * kSecond;
// How long the line must stay silent when no reply is expected. A passing check spends this whole
// time, so it is kept far below kDispatchWait.
constexpr Duration kDispatchQuiet = 150 * kMillisecond;

TEST(Dispatch, PingGetsPongWithoutTheId) {
  Served s;
  s.Start();
  SocketClient c = s.Connect();
  c.Send(R"({"type":"ping","id":"req-1"})");
  std::optional<std::string> line = c.ReadLine(kDispatchWait);
  ASSERT_TRUE(line);
  // The prefix stops at the opening quote of the time, because the value after it changes from run
  // to run.
  EXPECT_TRUE(line->starts_with(R"({"type":"pong","at":")")) << *line;
  EXPECT_EQ(line->find("req-1"), std::string::npos);
}

// Four pokes go out in all: one that blocks in the gate and three that arrive while it is blocked.
// The three must merge into a single further run, which makes two runs rather than four.
TEST(Dispatch, PokesWhileTheWorkerIsBusyCoalesceIntoOneMoreRun) {
  Served s;
  Gate gate;
  std::atomic<int> pokes{0}, hooks{0};
  HandlePoke(
      s.server(), [&] { hooks.fetch_add(1); },
      [&] {
        // fetch_add returns the count before the increment, so only the first run sees 0 and
        // blocks. The later run passes straight through.
        if (pokes.fetch_add(1) == 0) gate.Pass();
      });
  s.Start();
  SocketClient c = s.Connect();
  c.Send(R"({"type":"poke"})");
  // The first run must already be inside the handler before more pokes are sent. Otherwise they
  // could merge with the first one and the count would end at 1.
  gate.AwaitEntered(1);
  for (int i = 0; i < 3; ++i) c.Send(R"({"type":"poke"})");
  c.Send(R"({"type":"ping"})");
  ASSERT_TRUE(c.ReadLine(kDispatchWait));  // every poke was read
  gate.Open();
  // Leaves time for the merged run to happen, and for an unwanted third run to show itself before
  // the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(pokes.load(), 2);
  // The hook is checked by range, not by an exact count: at least one call, and no more than one
  // for each of the four pokes sent.
  EXPECT_GE(hooks.load(), 1);
  EXPECT_LE(hooks.load(), 4);
}

// Unlike pokes, these requests carry a list, so waiting ones can't simply be merged. The newest
// list replaces the one still waiting, and the replaced list is never run.
TEST(Dispatch, LatestWinsRunsOnlyTheNewestWaitingList) {
  Served s;
  Gate gate;
  std::mutex mu;
  std::vector<std::vector<std::string>> runs;
  // The onboard family's nudge, as the family declares it.
  ASSERT_TRUE(s.server().verbs().Add(OnboardNudge("onboard_assets", [&](const std::vector<std::string>& repos) {
    {
      // The lock covers only the recording. It ends before gate.Pass, so the mutex is not held
      // while the first run is blocked.
      std::lock_guard l(mu);
      runs.push_back(repos);
    }
    // Only the list D blocks. Each list is recorded before this point, so D is in runs even while
    // its handler is still held.
    if (repos == std::vector<std::string>{"D"}) gate.Pass();
  })));
  s.Start();
  SocketClient c = s.Connect();
  c.Send(R"({"type":"onboard_assets","repos":["D"]})");
  gate.AwaitEntered(1);
  for (const char* r : {"A", "B", "C"}) {
    // The raw string ends just after the opening quote of the list item, so r = "A" gives
    // "repos":["A"] once the tail is added.
    c.Send(std::string(R"({"type":"onboard_assets","repos":[")") + r + "\"]}");
  }
  c.Send(R"({"type":"ping"})");
  // The pong shows that A, B and C were all read while D still held the worker. Opening the gate
  // earlier could let A or B run.
  ASSERT_TRUE(c.ReadLine(kDispatchWait));
  gate.Open();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard l(mu);
  // D had already started and can't be replaced. A gave way to B and B to C while waiting, which
  // leaves exactly D, then C.
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"D"}, {"C"}}));
}

// Team requests the tests send; the team family declares them all.
constexpr TeamVerb kDispatchTeamVerbs[] = {{"team_join"}, {"team_invite", true}, {"team_plan_hide"}};

// The family commands are added without an action, so that they too give their fallback answer
// instead of being unknown types.
TEST(Dispatch, CommandsWithoutHandlersGetTheirFallbackAnswer) {
  Served s;
  AddTeamCommands(s.server(), kDispatchTeamVerbs, nullptr);  // the team family's, without an action
  ASSERT_TRUE(s.server().verbs().Add(ScratchpadCommand()));  // the scratchpad family's, likewise
  ASSERT_TRUE(s.server().verbs().Add(ReviewOutputCommand()));  // and the outputs family's
  s.Start();
  SocketClient c = s.Connect();
  struct Case {
    const char* line;
    // Fragments that must all occur in the one reply line. They are searched separately, so their
    // order relative to each other is not checked.
    std::vector<const char*> want;
    const char* absent = nullptr;
  };
  // Replies that carry a time are cut at the opening quote of "at", or split into fragments around
  // it. Where a fragment runs to the closing brace, it also proves that no further member follows:
  // the suggestion_dismiss reply ends after its sentence, so the id sent with it is not echoed.
  const Case cases[] = {
      {R"({"type":"ask","mission":"m1","id":"q1"})",
       {R"({"type":"ask_result","at":")", R"("mission":"m1")",
        R"("error":"this daemon does not deliver messages","id":"q1"})"}},
      {R"({"type":"rules","verb":"make","offer":"O3","id":"q2"})",
       {R"({"type":"rules_result","ok":false,"verb":"make","offer":"O3","detail":"this daemon keeps no standing rules","id":"q2"})"}},
      {R"({"type":"looked","id":"q3"})",
       {R"({"type":"looked_result","ok":false,"mark":null,"detail":"this daemon keeps no mark","id":"q3"})"}},
      {R"({"type":"untrack_agent","name":"scout"})",
       {R"({"type":"track_agent_result","ok":false,"name":"scout","created":false,"agent_id":null,"detail":"this daemon does not edit agent declarations","at":")"}},
      {R"({"type":"work_fold","suggestion":4})",
       {R"({"type":"work_fold_result","ok":false,"suggestion":4,"sentence":"this daemon keeps no work store — nothing was changed"})"}},
      {R"({"type":"scratchpad","verb":"pin","item":"i1","id":"q4"})",
       {R"({"type":"scratchpad_result","ok":false,"verb":"pin","item":"i1","detail":"this daemon keeps no scratchpad","id":"q4"})"}},
      {R"({"type":"team_join","code":"x","id":"q5"})",
       {R"({"type":"team_refused","request":"team_join","sentence":"this daemon does not do teams","id":"q5"})"}},
      {R"({"type":"team_invite","login":"ana","id":"q6"})",
       {R"({"type":"team_refused","request":"team_invite","sentence":"this daemon does not do teams","id":"q6"})"}},
      {R"({"type":"workspace_apply","check":true,"id":"q7"})",
       {R"({"type":"workspace_refused","request":"workspace_apply","sentence":"This version of Kesh does not do workspaces.","id":"q7"})"}},
      {R"({"type":"suggestion_dismiss","id":"sg:1"})",
       {R"({"type":"workspace_refused","request":"suggestion_dismiss","sentence":"This version of Kesh does not do workspaces."})"}},
      {R"({"type":"assign_mission","session":"s1","title":"t"})",
       {R"({"type":"assign_mission_result","ok":false,"session":"s1","title":"t","detail":"this daemon does not assign missions","at":")"}},
      {R"({"type":"accept_loss"})", {R"({"forgot":0,"type":"accept_loss_result"})"}},
      {R"({"type":"ask","text":5})", {R"("error":"bad request: json: cannot unmarshal number)"}},
      {R"({"type":"transcript","session":"s1"})",
       {R"("topic":"transcript","error":"this daemon does not serve transcripts")"}},
      {R"({"type":"transcript_follow","session":"s1"})",
       {R"("topic":"transcript_follow","error":"this daemon does not serve a live tail")"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.line);
    ASSERT_TRUE(c.Send(tc.line));
    // Exactly one line is read for each line sent. A request that gave two replies or none would
    // shift or stall the cases after it.
    std::optional<std::string> line = c.ReadLine(kDispatchWait);
    ASSERT_TRUE(line);
    for (const char* w : tc.want) EXPECT_NE(line->find(w), std::string::npos) << *line;
  }
}

// Two rules are checked for each command: a member the record doesn't know is skipped, while a
// known member of the wrong JSON kind makes the whole line a bad request. The second rule also
// holds for members that the fallback never echoes, such as words in a scratchpad request.
TEST(Dispatch, EveryCommandIgnoresUnknownMembersAndRefusesAMemberOfTheWrongKind) {
  Served s;
  AddTeamCommands(s.server(), kDispatchTeamVerbs, nullptr);  // the team family's, without an action
  ASSERT_TRUE(s.server().verbs().Add(ScratchpadCommand()));  // the scratchpad family's, likewise
  ASSERT_TRUE(s.server().verbs().Add(ReviewOutputCommand()));  // and the outputs family's
  s.Start();
  SocketClient c = s.Connect();
  struct Case {
    const char* fits;   // with a member the record lacks
    const char* reply;  // the whole fallback reply, or its head
    const char* wrong;  // a member of the wrong kind
  };
  // The reply column is compared as a prefix, so a reply with a time stops at the opening quote of
  // "at" and whatever follows is left unchecked.
  const Case cases[] = {
      {R"({"type":"looked","at":"2026-05-01T09:30:00Z","seen":1,"id":"d1"})",
       R"({"type":"looked_result","ok":false,"mark":null,"detail":"this daemon keeps no mark","id":"d1"})",
       R"({"type":"looked","at":5})"},
      {R"({"type":"track_agent","name":"scout","repo":"/r","x":{},"id":"d2"})",
       R"({"type":"track_agent_result","ok":false,"name":"scout","created":false,"agent_id":null,"detail":"this daemon does not write agent declarations","at":")",
       R"({"type":"track_agent","repo":[]})"},
      {R"({"type":"untrack_agent","name":"scout","x":1,"id":"d3"})",
       R"({"type":"track_agent_result","ok":false,"name":"scout","created":false,"agent_id":null,"detail":"this daemon does not edit agent declarations","at":")",
       R"({"type":"untrack_agent","name":true})"},
      {R"({"type":"review_output","ids":["o1"],"x":1,"id":"d4"})",
       R"({"type":"review_output_result","ok":false,"count":0,"detail":"this daemon does not record reviews","at":")",
       R"({"type":"review_output","ids":"o1"})"},
      {R"({"type":"mark_read","agent":"solo","through":"2026-05-01T09:30:00Z","x":1,"id":"d5"})",
       R"({"type":"mark_read_result","at":")", R"({"type":"mark_read","through":7})"},
      {R"({"type":"rules","verb":"decline","offer":"O2","x":1,"id":"d6"})",
       R"({"type":"rules_result","ok":false,"verb":"decline","offer":"O2","detail":"this daemon keeps no standing rules","id":"d6"})",
       R"({"type":"rules","offer":1})"},
      {R"({"type":"scratchpad","verb":"pin","repository":"git:/a","item":"i1","words":"w","x":1,"id":"d7"})",
       R"({"type":"scratchpad_result","ok":false,"verb":"pin","item":"i1","detail":"this daemon keeps no scratchpad","id":"d7"})",
       R"({"type":"scratchpad","words":[]})"},
      {R"({"type":"work_fold","suggestion":3,"into":"t1","tasks":["t2"],"x":1,"id":"d8"})",
       R"({"type":"work_fold_result","ok":false,"suggestion":3,"sentence":"this daemon keeps no work store — nothing was changed","id":"d8"})",
       R"({"type":"work_fold","tasks":"t2"})"},
      {R"({"type":"work_fold_dismiss","suggestion":3,"x":1,"id":"d9"})",
       R"({"type":"work_fold_dismiss_result","ok":false,"suggestion":3,"sentence":"this daemon keeps no work store — nothing was changed","id":"d9"})",
       R"({"type":"work_fold_dismiss","suggestion":"3"})"},
      {R"({"type":"assign_mission","session":"s1","title":"t","x":1,"id":"d10"})",
       R"({"type":"assign_mission_result","ok":false,"session":"s1","title":"t","detail":"this daemon does not assign missions","at":")",
       R"({"type":"assign_mission","title":2})"},
      {R"({"type":"ask","agent":"solo","text":"hi","x":1,"id":"d11"})",
       R"({"type":"ask_result","at":")", R"({"type":"ask","session":1})"},
      {R"({"type":"team_plan_hide","team":"t","row":"r","hide":true,"x":1,"id":"d12"})",
       R"({"type":"team_refused","request":"team_plan_hide","sentence":"this daemon does not do teams","id":"d12"})",
       R"({"type":"team_plan_hide","hide":"yes"})"},
      {R"({"type":"workspace_save","key":"w","name":"W","x":1,"id":"d13"})",
       R"({"type":"workspace_refused","request":"workspace_save","sentence":"This version of Kesh does not do workspaces.","id":"d13"})",
       R"({"type":"workspace_save","repositories":"a"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.fits);
    ASSERT_TRUE(c.Send(tc.fits));
    // A missing line becomes an empty string, which fails the prefix check below with a readable
    // message instead of dereferencing an empty optional.
    std::string got = c.ReadLine(kDispatchWait).value_or("");
    EXPECT_TRUE(got.starts_with(tc.reply)) << got;
    ASSERT_TRUE(c.Send(tc.wrong));
    got = c.ReadLine(kDispatchWait).value_or("");
    EXPECT_TRUE(got.starts_with(R"({"type":"error","at":")")) << got;
    // Only the start of the decoding message is compared, since the rest depends on the member and
    // kind that failed.
    EXPECT_NE(got.find(R"(,"error":"bad request: json: cannot unmarshal )"), std::string::npos)
        << got;
  }
  // The onboarding reads answer only a line that does not fit.
  ASSERT_TRUE(c.Send(R"({"type":"onboard_grouping","repos":"a"})"));
  EXPECT_NE(c.ReadLine(kDispatchWait).value_or("").find("bad request: "), std::string::npos);
}

TEST(Dispatch, RequestsWithoutAnAnswerSendNothing) {
  Served s;
  std::atomic<int> upkeep{0};
  // Of the three upkeep lines below, only the last may reach the callback. The empty map is not
  // passed on, and the string in place of a map does not decode. Had the empty map been passed on,
  // at("m") would throw.
  s.server().Handle("upkeep_spent", UpkeepHandler([&](const wire::UpkeepSpent& u) {
                      EXPECT_EQ(u.spent.at("m").output_tokens, 7);
                      upkeep.fetch_add(1);
                    }));
  s.Start();
  SocketClient c = s.Connect();
  for (const char* line : {R"({"type":"transcript_unfollow","session":"s1"})",
                           R"({"type":"upkeep_spent","session":"s","spent":{}})",
                           R"({"type":"upkeep_spent","session":"s","spent":"x"})",
                           R"({"type":"upkeep_spent","session":"s","spent":{"m":{"output_tokens":7}}})",
                           R"({"type":"draw_assets"})", R"({"type":"refresh_limits"})"}) {
    c.Send(line);
  }
  c.Send(R"({"type":"ping"})");
  std::optional<std::string> line = c.ReadLine(kDispatchWait);
  ASSERT_TRUE(line);
  // Replies come back on the same connection, so a pong as the very first line means that none of
  // the earlier requests was answered before it.
  EXPECT_TRUE(line->starts_with(R"({"type":"pong")")) << *line;
  EXPECT_EQ(upkeep.load(), 1);
  // Catches an answer that is sent late, after the pong.
  EXPECT_FALSE(c.ReadLine(kDispatchQuiet));
}

// A connection holds sixteen waiting transcript requests; one more is
// refused at once, naming its type, and the ones queued still come in order.
TEST(Dispatch, TheSeventeenthWaitingTranscriptRequestIsRefused) {
  Served s;
  Gate gate;
  // Each page echoes the session it was asked for, which lets the test tell the replies apart and
  // check their order.
  s.server().OnTranscript = [&](const wire::TranscriptRequest& req) -> Result<wire::TranscriptPage> {
    gate.Pass();
    wire::TranscriptPage page;
    page.session = req.session;
    return page;
  };
  s.Start();
  SocketClient c = s.Connect();
  c.Send(R"({"type":"transcript","session":"s0"})");
  // Session s0 must have left the queue and be running before the rest is sent. If it still
  // counted as waiting, s16 would already be the seventeenth and be refused in place of the fetch.
  ASSERT_TRUE(gate.AwaitEntered(1));
  // The doubled braces are fmt's escape for a literal brace, so i = 3 gives
  // {"type":"transcript","session":"s3"}. These sixteen fill the queue exactly.
  for (int i = 1; i <= 16; ++i) c.Send(fmt::format(R"({{"type":"transcript","session":"s{}"}})", i));
  c.Send(R"({"type":"fetch","session":"s17"})");
  // The gate is still closed, so no page can be ready and the first line to arrive has to be the
  // refusal. A fetch shares the limit with transcript requests, and the topic names the refused
  // type.
  std::optional<std::string> refused = c.ReadLine(kDispatchWait);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with(R"({"type":"error")")) << *refused;
  EXPECT_NE(refused->find(R"("topic":"fetch")"), std::string::npos) << *refused;
  EXPECT_NE(refused->find("than this daemon will hold for it, so fetch was not taken; the ones already "
                          "queued are still coming — ask again"),
            std::string::npos)
      << *refused;
  gate.Open();
  // Seventeen pages are due: s0, which was running, and the sixteen that waited. The closing quote
  // in the searched text keeps s1 from matching s10.
  for (int i = 0; i <= 16; ++i) {
    std::optional<std::string> line = c.ReadLine(kDispatchWait);
    ASSERT_TRUE(line) << i;
    EXPECT_NE(line->find(fmt::format(R"("session":"s{}")", i)), std::string::npos) << *line;
  }
  // The refused fetch was dropped, not postponed, so no page for s17 may follow.
  EXPECT_FALSE(c.ReadLine(kDispatchQuiet));
}

}  // namespace
}  // namespace kesh::server
