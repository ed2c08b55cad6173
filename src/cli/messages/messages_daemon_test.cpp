// The messages topic as a subscriber of the real daemon sees it, and the
// verb reading it from that daemon.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "messaging/threads.h"
#include "poke/poke.h"

namespace kesh::cli::e2e {
namespace {

// The thread is chosen by agent_id and agent, which a caller may overwrite; the addressee inside
// the ask stays fenlow.
messaging::Entry AskOf(const std::string& id, Time at) {
  messaging::Entry e{.kind = "ask", .agent_id = "agt_fenlow", .agent = "fenlow", .id = id, .at = at};
  e.ask = messaging::AskEntry{.from = "owner",
                              .mode = "ask",
                              .text = "is the release cut?",
                              .to = {.session = "ses_fen", .agent_name = "fenlow"},
                              .channel = "socket"};
  return e;
}

// The questions are on disk before the daemon starts, so its first topic must hold them; the
// answer is appended while it runs.
TEST(MessagesTopic, AnAnswerAppendedByAnotherProcessIsPublishedAfterAPoke) {
  Home h;
  const messaging::Threads threads = messaging::NewThreads(h.state());
  const Time asked = Now() - 10 * kMinute;
  ASSERT_TRUE(threads.Append(AskOf("m-1", asked)));
  // A second thread, long enough to be trimmed.
  for (int i = 0; i < 250; ++i) {
    messaging::Entry e = AskOf("b-" + std::to_string(i), asked);
    e.agent_id = "agt_ostra";
    e.agent = "ostra";
    ASSERT_TRUE(threads.Append(e));
  }

  auto d = h.Daemon();
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();
  auto c = SocketClient::Connect(h.socket());
  ASSERT_TRUE(c) << c.error().text();
  c->Send(R"({"type":"subscribe","topics":["messages"],"client":"e2e"})");
  auto first = WaitTopic<wire::Messages>(
      *c, [](const wire::Messages& m) { return m.counts.threads == 2; }, 20 * kSecond);
  ASSERT_TRUE(first) << d->Err();
  // 1 + 250: the counts include messages trimmed from the thread, which carries 200 and reports
  // the other 50 as omitted.
  EXPECT_EQ(first->counts.messages, 251);
  // A question alone is not unread; an answer makes it so.
  EXPECT_EQ(first->counts.unread, 0);
  for (const wire::MessageThread& t : first->threads) {
    if (t.agent != "ostra") continue;
    EXPECT_EQ(t.messages.size(), 200u);
    EXPECT_EQ(t.omitted_messages, 50);
  }

  // The id ties the answer to its question.
  messaging::Entry ans{.kind = "answer", .agent_id = "agt_fenlow", .id = "m-1", .at = Now()};
  ans.answer = wire::MessageAnswer{.at = Now(),
                                   .by = {.session = "ses_fen", .agent_name = "fenlow"},
                                   .text = "yes",
                                   .evidence = "declared"};
  ASSERT_TRUE(threads.Append(ans));
  // Poked after the append, so the record is already in the file when the daemon looks.
  poke::Poke(h.socket());
  // Waits for the count, not for the next topic, which could still show the state before the
  // answer.
  auto after = WaitTopic<wire::Messages>(
      *c, [](const wire::Messages& m) { return m.counts.unread == 1; }, 20 * kSecond);
  ASSERT_TRUE(after) << "the answer was not published: " << d->Err();

  // The verb reads the daemon's topic.
  testing::ProgramResult list = h.Kesh({"messages"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // The leading blank rules out a longer number ending in 1, and the newline shows that no
  // unanswered count follows.
  EXPECT_TRUE(Contains(list.out, " 1 message(s) · 1 unread\n")) << list.out;
  StopAndExpectDrain(*d);
}

}  // namespace
}  // namespace kesh::cli::e2e
