/*
 * Pins the exact JSON of the runs and messages topics, built from small records with fixed times.
 * The runs tests fill a Runs by hand, call Tally and compare the text, the change key and the
 * tally. The messages test builds two contrasting threads in OneThread, compares their text and
 * decodes it again to show that nothing is lost. The strings are compared whole, so a reordered,
 * renamed or newly written key in the tables shows up here.
 */
#include "wire/topics_runs.h"

#include <gtest/gtest.h>

#include "wire/testing/topic_util.h"

namespace kesh::wire {
namespace {

const Time kTopicsRunsT = FromCivil(2026, 5, 1, 9, 30, 0);
const Time kTopicsRunsT2 = FromCivil(2026, 5, 1, 10, 0, 0);

// The three provenance words are the input that the tally tests vary; an empty one stands for a
// link that is not known. ended_at stays unset, which is why the expected text has it as null
// although the state is done.
Run MakeRun(std::string id, std::string agent_by, std::string step_by, std::string mission_by) {
  Run r;
  r.id = std::move(id);
  r.agent_by = std::move(agent_by);
  r.step_by = std::move(step_by);
  r.mission_by = std::move(mission_by);
  r.started_at = kTopicsRunsT;
  r.state = "done";
  r.last_seen = kTopicsRunsT2;
  return r;
}

TEST(RunsTest, WritesTheGoldenRecordWithItsTally) {
  Runs t;
  t.runs = {MakeRun("run_1", "binding", "stated", ""), MakeRun("run_2", "claim", "", "lineage")};
  // The mission is set through lineage, yet the expected JSON has it as a plain key of the run.
  // run_1 has none and so gets no mission key.
  t.runs[1].lineage.Edit().mission = "M-1";
  t.total = 9;
  t.rows = 2;
  t.window = 50;
  t.rule = "the newest runs of the last day";
  // Holding a tree here shows that it is not written: the expected text below has no key for it.
  t.tree = std::make_shared<const std::vector<wire::Run>>(t.runs);
  t.Tally();
  ASSERT_TRUE(t.authority);
  // Two runs give six words. binding and stated are the 2 declared, claim and lineage make up the
  // 1 observed and 1 derived, and the two empty words are the 2 unknown. The ratio 0.5 is 3 of 6,
  // so it counts more than the declared words alone.
  EXPECT_EQ(*t.authority, (Authority{2, 1, 1, 2, 0.5}));
  const std::string run = R"("started_at":"2026-05-01T09:30:00Z","ended_at":null,"state":"done",)"
                          R"("live":false,"last_seen":"2026-05-01T10:00:00Z","tokens":{"input":0,)"
                          R"("output":0,"cache_read":0,"cache_write":0},"tokens_known":false})";
  // Both runs end in the same text, since MakeRun gives them the same times and state; they differ
  // in id, mission and provenance words.
  EXPECT_EQ(MustJSON(t),
            R"({"runs":[{"id":"run_1","agent_by":"binding","mission_by":"",)"
            R"("step_by":"stated",)" + run +
                R"(,{"id":"run_2","agent_by":"claim","mission":"M-1","mission_by":"lineage",)"
                R"("step_by":"",)" + run +
                R"(],"authority":{"declared":2,"observed":1,"derived":1,"unknown":2,"ratio":0.5},)"
                R"("total":9,"rows":2,"window":50,"rule":"the newest runs of the last day"})");

  // The change key is the JSON: its list is the one patches are made from.
  EXPECT_EQ(MustKey(t), MustJSON(t));
  // Patches key the rows by id, so the ids must be found in the change key under the same name as
  // the list, in list order.
  EXPECT_EQ(IdsUnder(MustKey(t), "runs"), (std::vector<std::string>{"run_1", "run_2"}));
  EXPECT_EQ(Runs::kPatchLevel, 2);
}

TEST(RunsTest, EmptyRecordLeavesItsCountsOut) {
  // A default record keeps just its list, as null; the unset authority, the zero counts and the
  // empty rule all drop out.
  EXPECT_EQ(MustJSON(Runs{}), R"({"runs":null})");
  Runs one;
  one.runs = {MakeRun("run_1", "binding", "stated", "")};
  one.Tally();
  std::string got = MustJSON(one);
  // One run with binding, stated and an empty word gives 2 declared of 3, hence 0.666. The two
  // closing braces matter: they show that authority ends the record, with no zero total, rows or
  // window after it.
  EXPECT_NE(got.find(R"("authority":{"declared":2,"observed":0,"derived":0,"unknown":1,)"
                     R"("ratio":0.6666666666666666}})"),
            std::string::npos)
      << got;
}

// The first thread fills nearly every optional field and the second leaves most of them empty, so
// one record covers both the written and the omitted form of many keys.
Messages OneThread() {
  MessageParty session{"", "ses_0123456789ab", "", "", 0};
  Message ask;
  ask.id = "msg_1";
  ask.at = kTopicsRunsT;
  ask.from = "owner";
  ask.mode = "ask";
  ask.text = "Is <it> done?";
  ask.refs = {MessageRef{"path", "/w/r/a.md", ""}};
  ask.to = MessageParty{"agt_reviewer", "ses_0123456789ab", "n-1", "reviewer", 4242};
  ask.channel = "socket";
  ask.state = "answered";
  ask.state_because = "the session answered";
  ask.evidence = "transcript seq 52";
  ask.receipts = {MessageReceipt{kTopicsRunsT, "runtime", "delivered", "delivered to the session", "", true,
                                 ""}};
  ask.answer = MessageAnswer{kTopicsRunsT2, session, "yes", false, 0, 52, "the next reply"};
  // The follow-up is the truncated case: truncated and full_bytes appear for it, while the answer
  // above, with false and 0, writes neither.
  ask.follow_ups = {MessageAnswer{kTopicsRunsT2, session, "more", true, 9000, 60, "a later reply"}};
  ask.read = true;

  Message note;
  note.id = "msg_2";
  note.at = kTopicsRunsT2;
  note.from = "owner";
  note.mode = "send";
  note.text = "FYI";
  note.to = session;
  note.channel = "queue";
  note.state = "delivered";
  note.state_because = "queued";

  MessageThread live;
  live.agent_id = "agt_reviewer";
  live.agent = "reviewer";
  live.title = "reviewer";
  live.omitted_messages = 3;
  live.unread = 1;
  live.last_activity_at = kTopicsRunsT2;
  live.messages = {ask, note};
  live.partial = MessagePartial{4096, "the first 4 KiB of the file were skipped"};

  MessageThread old;
  old.agent = "old";
  old.archived = true;
  old.archived_because = "the agent is gone";
  old.unanswered = 1;
  old.oldest_unanswered_at = kTopicsRunsT;
  old.last_activity_at = kTopicsRunsT;

  Messages m;
  m.threads = {live, old};
  // Set by hand to agree with the threads: 2 messages and 1 unread from the first, 1 unanswered
  // from the second. The 3 omitted messages and the unreadable thread are not in these counts.
  m.counts = MessageCounts{2, 2, 1, 1};
  m.rule = "threads of the last 30 days";
  m.unreadable = {MessageThreadError{"agt_x", "", "", "the thread file is not JSON lines"}};
  return m;
}

TEST(MessagesTest, WritesTheGoldenRecord) {
  Messages m = OneThread();
  EXPECT_EQ(MustJSON(m),
            R"({"threads":[{"agent_id":"agt_reviewer","agent":"reviewer","title":"reviewer",)"
            R"("archived":false,"omitted_messages":3,"unread":1,"unanswered":0,)"
            R"("last_activity_at":"2026-05-01T10:00:00Z","messages":[{"mission":"","id":"msg_1",)"
            R"("at":"2026-05-01T09:30:00Z","from":"owner","mode":"ask",)"
            R"("text":"Is \u003cit\u003e done?","refs":[{"kind":"path","path":"/w/r/a.md"}],)"
            R"("to":{"agent":"agt_reviewer","session":"ses_0123456789ab",)"
            R"("native_session_id":"n-1","agent_name":"reviewer","pid":4242},"channel":"socket",)"
            R"("state":"answered","state_because":"the session answered",)"
            R"("evidence":"transcript seq 52","receipts":[{"at":"2026-05-01T09:30:00Z",)"
            R"("source":"runtime","state":"delivered","sentence":"delivered to the session",)"
            R"("understood":true}],"answer":{"at":"2026-05-01T10:00:00Z",)"
            R"("by":{"session":"ses_0123456789ab"},"text":"yes","seq":52,)"
            R"("evidence":"the next reply"},"follow_ups":[{"at":"2026-05-01T10:00:00Z",)"
            R"("by":{"session":"ses_0123456789ab"},"text":"more","truncated":true,)"
            R"("full_bytes":9000,"seq":60,"evidence":"a later reply"}],"read":true},)"
            R"({"mission":"","id":"msg_2","at":"2026-05-01T10:00:00Z","from":"owner",)"
            R"("mode":"send","text":"FYI","to":{"session":"ses_0123456789ab"},"channel":"queue",)"
            R"("state":"delivered","state_because":"queued","read":false}],)"
            R"("partial":{"bytes":4096,"detail":"the first 4 KiB of the file were skipped"}},)"
            R"({"agent":"old","archived":true,"archived_because":"the agent is gone","unread":0,)"
            R"("unanswered":1,"oldest_unanswered_at":"2026-05-01T09:30:00Z",)"
            R"("last_activity_at":"2026-05-01T09:30:00Z","messages":null}],)"
            R"("counts":{"threads":2,"messages":2,"unread":1,"unanswered":1},)"
            R"("rule":"threads of the last 30 days","unreadable":[{"agent_id":"agt_x",)"
            R"("because":"the thread file is not JSON lines"}]})");
  // Decoding has to turn missing keys back into defaults and the null messages of the second
  // thread back into an empty list, or the comparison fails.
  Result<Messages> back = json::Decode<Messages>(MustJSON(m));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace kesh::wire
