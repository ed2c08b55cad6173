// Transcript pages, fetches and follows through a real socket, served by a
// real transcript reader over fixture transcripts.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json_read.h"
#include "base/json_record.h"
#include "server/server.h"
#include "server/testing/util.h"
#include "testing/socket_client.h"
#include "txread/txread.h"
#include "wire/transcript.h"

namespace kesh::server {
namespace {

namespace fs = std::filesystem;
using testing::SocketClient;
// The longest wait for a single line, not for a whole test.
constexpr Duration kTxWait = 3 * kSecond;

const std::string kTxData = std::string(KESH_SERVER_TXREAD_TESTDATA);

// Gives an empty string for a line that does not parse or has no string type, so a comparison
// simply fails. The value is copied out because the document it was read from dies with the call.
std::string TypeOf(const std::string& line) {
  Result<json::Document> doc = json::Document::Parse(line);
  if (!doc) return "";
  std::optional<std::string_view> t = doc->root().GetExact("type").String();
  return t ? std::string(*t) : "";
}

template <class T>
T As(const std::string& line) {
  // A line that does not decode is recorded as a failure together with its first 300 bytes, and
  // the test goes on with a default record instead of reading a missing value.
  Result<T> r = json::Decode<T>(line);
  EXPECT_TRUE(r) << (r ? "" : r.error().text()) << "\n" << line.substr(0, 300);
  return r ? *r : T{};
}

// What the engine will do with the reader, in small: a page, a fetch and a
// tail over one Claude Code session with a sub-agent file.
class TxServed {
 public:
  explicit TxServed(Settings s = FastSettings()) : served_(std::move(s)) {
    // The fixtures are copied into the server's temp folder because tests append to the
    // transcript; the shared originals stay as they are.
    fs::copy(kTxData, served_.dir().Sub("tx"), fs::copy_options::recursive);
    reader_ = std::make_unique<txread::Reader>(txread::Roots({served_.dir().Sub("tx")}));
    main_ = served_.dir().Sub("tx/claude/sess-1.jsonl");
    sub_ = served_.dir().Sub("tx/claude/sess-1/subagents/agent-a1.jsonl");
    Server& srv = served_.server();
    // The callbacks are set before any test calls Start, so the server never runs a request
    // without them. They capture this fixture, which therefore has to outlive the serving threads.
    srv.OnTranscript = [this](const wire::TranscriptRequest& r) { return Page(r); };
    srv.OnFetch = [this](const wire::TranscriptRequest& r) { return Fetch(r); };
    srv.OnTail = [this](const std::string& s, int64_t from) { return TailOf(s, from); };
  }

  // The server goes first: its follows call into this fixture.
  ~TxServed() { served_.Stop(); }

  Served& served() { return served_; }
  const std::string& main_file() const { return main_; }
  // Atomic, like the counters below, because the test's thread and the server's threads use them
  // at the same time.
  std::atomic<bool> ended{false};
  // Counts every look, including those that fail on an unknown session, so a test can tell whether
  // anything is still polling.
  std::atomic<int> tails{0};
  std::atomic<int> tails_answered{0};  // tails that returned their events
  void SetState(std::string s) {
    std::lock_guard l(mu_);
    state_ = std::move(s);
  }

 private:
  // Knows a single session. Every callback loads anew, which is how lines appended during a test
  // reach the next page or tail. The main file has an empty thread name, and the sub-agent's file
  // is thread a1.
  Result<std::shared_ptr<txread::Transcript>> Load(const std::string& session) {
    if (session != "sess-1") return Fail(Code::kNotFound, "no session " + session);
    return reader_->Load(session, "claude_code",
                         {{0, main_, "claude_code", "", ""}, {0, sub_, "claude_code", "a1", "scan the tree"}});
  }
  Result<wire::TranscriptPage> Page(const wire::TranscriptRequest& r) {
    KESH_ASSIGN_OR_RETURN(auto t, Load(r.session));
    wire::TranscriptPage p;
    p.at = Now();
    p.session = r.session;
    p.from_seq = r.From().first;
    p.events = t->Page(p.from_seq, r.limit > 0 ? r.limit : 200, 0, r.session);
    p.total = static_cast<int64_t>(t->Len());
    p.threads = t->Threads();
    p.files = t->Files();
    p.complete = t->Complete();
    // Counted from the events really returned, not from the limit: from 10 with one event gives
    // 11, where the next page starts.
    p.next_seq = p.from_seq + static_cast<int64_t>(p.events.size());
    return p;
  }
  Result<wire::FetchResult> Fetch(const wire::TranscriptRequest& r) {
    std::optional<txread::FetchRef> ref = txread::ParseRef(r.ref);
    if (!ref) {
      return Fail(Code::kInvalidArgument,
                  "fetch: ref must look like tx:<session>:<seq>:<input|result|text>");
    }
    KESH_ASSIGN_OR_RETURN(auto t, Load(ref->Session));
    KESH_ASSIGN_OR_RETURN(std::string whole, t->Full(ref->Seq, ref->Part));
    wire::FetchResult f;
    f.ref = r.ref;
    f.at = Now();
    // The clamp keeps substr from throwing, which it does for a start past the end. An offset
    // equal to the size is allowed and yields empty content.
    f.offset = std::clamp<int64_t>(r.offset, 0, static_cast<int64_t>(whole.size()));
    f.content = whole.substr(static_cast<size_t>(f.offset), r.limit > 0 ? r.limit : 262144);
    f.bytes = static_cast<int64_t>(f.content.size());
    f.total_bytes = static_cast<int64_t>(whole.size());
    // For the 20014-byte input fetched below with no offset or limit, 0 + 20014 is not less than
    // 20014, so the result is marked whole.
    f.truncated = f.offset + f.bytes < f.total_bytes;
    return f;
  }
  Result<wire::Tail> TailOf(const std::string& session, int64_t from) {
    tails.fetch_add(1);
    KESH_ASSIGN_OR_RETURN(auto t, Load(session));
    wire::Tail tail;
    tail.events = t->Since(from, 2000, 0, session);
    tail.total = static_cast<int64_t>(t->Len());
    // From 10 with two events and a total of 12 this gives 12. A start past the end, such as 50,
    // is brought back to the total.
    tail.next_seq = std::min(from + static_cast<int64_t>(tail.events.size()), tail.total);
    // Counts when the function returns, on either path below. It is declared after the load and
    // the read, so a session that fails to load adds to tails but not to tails_answered.
    struct answered {
      std::atomic<int>& n;
      ~answered() { n.fetch_add(1); }
    } counted{tails_answered};
    // The events read above go out with the end, so a follow that meets an ended session still
    // delivers the remainder. This path does not read state_ and needs no lock.
    if (ended.load()) {
      tail.state = "stopped";
      tail.ended = true;
      tail.end_reason = "session_ended";
      tail.detail = "this session has ended";
      return tail;
    }
    // SetState runs on the test's thread while a follow polls on another.
    std::lock_guard l(mu_);
    tail.state = state_;
    tail.detail = state_ == "live" ? "the stream has everything the transcript file has" : "behind";
    tail.behind_s = state_ == "live" ? 0 : 4;
    return tail;
  }

  // Declared first, it would be destroyed last, after the reader and mutex that the callbacks use.
  // That is why the destructor stops the server explicitly before any member goes.
  Served served_;
  std::unique_ptr<txread::Reader> reader_;
  std::string main_, sub_;
  std::mutex mu_;
  std::string state_ = "live";  // guarded by mu_
};

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file when
// the call returns.
void Append(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::app | std::ios::binary) << bytes;
}

// Spreads the count over minutes and seconds of one hour: 1987 becomes 11:33:07. JSONString
// supplies the quotes around the text, so the format string has none there.
std::string UserLine(const std::string& text, int second) {
  return fmt::format(
      R"({{"type":"user","timestamp":"2026-01-01T11:{:02d}:{:02d}Z","message":{{"role":"user","content":{}}}}})",
      second / 60 % 60, second % 60, txread::JSONString(text)) + "\n";
}

// Reads lines until one has the type, collecting what came before.
std::optional<std::string> ReadUntil(SocketClient& c, std::string_view type,
                                     std::vector<std::string>* before = nullptr) {
  // The time limit applies to each line, so a steady flow of other lines keeps the loop going.
  // Those lines are dropped unless the caller passes a vector for them.
  for (;;) {
    std::optional<std::string> line = c.ReadLine(kTxWait);
    if (!line) return std::nullopt;
    if (TypeOf(*line) == type) return line;
    if (before) before->push_back(*line);
  }
}

TEST(TranscriptRequests, PageFromZeroCarriesTheStreamsThreadsAndFiles) {
  TxServed tx;
  tx.served().Start();
  SocketClient c = tx.served().Connect();
  c.Send(R"({"type":"transcript","session":"sess-1","from_seq":0,"limit":200})");
  std::optional<std::string> line = c.ReadLine(kTxWait);
  ASSERT_TRUE(line);
  auto page = As<wire::TranscriptPage>(*line);
  EXPECT_EQ(page.type, "transcript_page");
  EXPECT_EQ(page.total, 12);
  EXPECT_EQ(page.next_seq, 12);
  ASSERT_EQ(page.events.size(), 12u);
  // The sub-agent's events share one numbering with the main file's: the event at place 7 has seq
  // 7 and belongs to thread a1.
  EXPECT_EQ(page.events[7].seq, 7);
  EXPECT_EQ(page.events[7].thread, "a1");
  ASSERT_EQ(page.threads.size(), 1u);
  EXPECT_EQ(page.threads[0].brief, "scan the tree");
  ASSERT_EQ(page.files.size(), 2u);
  EXPECT_EQ(page.files[1].thread, "a1");
  EXPECT_TRUE(page.complete);

  c.Send(R"({"type":"transcript","session":"sess-1","from_seq":10,"limit":1})");
  page = As<wire::TranscriptPage>(c.ReadLine(kTxWait).value_or(""));
  EXPECT_EQ(page.from_seq, 10);
  EXPECT_EQ(page.next_seq, 11);

  // Load's failure travels through the page callback into an error line whose topic is the
  // request's type.
  c.Send(R"({"type":"transcript","session":"nope"})");
  line = c.ReadLine(kTxWait);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("topic":"transcript","error":"no session nope")"), std::string::npos) << *line;
}

TEST(TranscriptRequests, ACutToolInputIsFetchedWhole) {
  TxServed tx;
  // The value is 20014 bytes: 12 for the opening, 20000 of filler and 2 for the close. That is
  // long enough for the reader to cut it in a page.
  const std::string input = R"({"content":")" + std::string(20000, 'q') + R"("})";
  Append(tx.main_file(),
         R"({"type":"assistant","timestamp":"2026-01-01T10:01:00Z","message":{"id":"m9","role":"assistant","content":[{"type":"tool_use","id":"tu_9","name":"Write","input":)" +
             input + "}]}}\n");
  tx.served().Start();
  SocketClient c = tx.served().Connect();
  // The fixture holds events 0 to 11, so the appended one is number 12 and the only one on this
  // page. The same number appears in its full_ref.
  c.Send(R"({"type":"transcript","session":"sess-1","from_seq":12})");
  auto page = As<wire::TranscriptPage>(c.ReadLine(kTxWait).value_or(""));
  ASSERT_EQ(page.events.size(), 1u);
  ASSERT_TRUE(page.events[0].tool);
  const wire::TxTool& tool = *page.events[0].tool;
  EXPECT_TRUE(tool.truncated);
  EXPECT_EQ(tool.full_ref, "tx:sess-1:12:input");
  EXPECT_EQ(tool.full_bytes, static_cast<int64_t>(input.size()));
  ASSERT_FALSE(tool.input.bytes.empty());
  EXPECT_EQ(tool.input.bytes[0], '"');  // a JSON string holding the cut text

  c.Send(R"({"type":"fetch","ref":"tx:sess-1:12:input"})");
  auto got = As<wire::FetchResult>(c.ReadLine(kTxWait).value_or(""));
  EXPECT_EQ(got.type, "fetch_result");
  EXPECT_EQ(got.content, input);
  EXPECT_EQ(got.total_bytes, static_cast<int64_t>(input.size()));
  EXPECT_FALSE(got.truncated);

  // The first ref has a word where the sequence number belongs, the second lacks the tx prefix.
  // Both are refused before any session is loaded.
  for (const std::string ref : {"tx:sess-1:twelve:input", "sess-1:12:input"}) {
    SCOPED_TRACE(ref);
    c.Send(R"({"type":"fetch","ref":")" + ref + R"("})");
    std::optional<std::string> line = c.ReadLine(kTxWait);
    ASSERT_TRUE(line);
    // The search runs over the raw line, where the encoder has written the angle brackets as
    // escapes, so the expected text must hold the escapes too.
    EXPECT_NE(line->find(
                  R"("topic":"fetch","error":"fetch: ref must look like tx:\u003csession\u003e:\u003cseq\u003e:\u003cinput|result|text\u003e")"),
              std::string::npos)
        << *line;
  }
}

// Looks every 10 ms rather than the default 500, so that tests can wait for several polls, or for
// their absence, in a fraction of a second.
Settings QuickTail() {
  Settings s = FastSettings();
  s.tail_interval = 10 * kMillisecond;
  return s;
}

TEST(TranscriptFollow, StartsAtTheEndAndPushesWhatIsAppendedWithAStatusPerChange) {
  TxServed tx(QuickTail());
  tx.served().Start();
  SocketClient c = tx.served().Connect();
  c.Send(R"({"type":"transcript_follow","session":"sess-1"})");
  std::optional<std::string> line = c.ReadLine(kTxWait);
  ASSERT_TRUE(line);
  // With no from_seq the 12 existing events are skipped, so the very first line is the status,
  // already standing at the end.
  auto st = As<wire::TranscriptFollowStatus>(*line);
  EXPECT_EQ(st.type, "transcript_follow_status");
  EXPECT_EQ(st.state, "live");
  EXPECT_EQ(st.next_seq, 12);
  EXPECT_EQ(st.total, 12);
  EXPECT_EQ(st.poll_s, 0.01);

  // Both lines arrive in one append, but the reads below hold whether one look finds them or two.
  // The state stays live throughout, so no status may come between or after them.
  Append(tx.main_file(), UserLine("first", 1) + UserLine("second", 2));
  std::vector<std::string> events;
  for (int i = 0; i < 2; ++i) {
    line = c.ReadLine(kTxWait);
    ASSERT_TRUE(line);
    events.push_back(*line);
  }
  auto e0 = As<wire::TranscriptEvent>(events[0]);
  auto e1 = As<wire::TranscriptEvent>(events[1]);
  EXPECT_EQ(e0.type, "transcript_event");
  EXPECT_EQ(e0.event.seq, 12);
  EXPECT_EQ(e0.event.text->value, "first");
  EXPECT_EQ(e0.state, "live");
  EXPECT_EQ(e1.event.seq, 13);

  // live -> behind -> live: one status line per change, none in between.
  tx.SetState("behind");
  line = c.ReadLine(kTxWait);
  ASSERT_TRUE(line);
  st = As<wire::TranscriptFollowStatus>(*line);
  EXPECT_EQ(st.state, "behind");
  EXPECT_EQ(st.behind_s, 4);
  // The two appended events have moved the position from 12 to 14, and the status reports it
  // although this look brought no events.
  EXPECT_EQ(st.next_seq, 14);
  tx.SetState("live");
  line = c.ReadLine(kTxWait);
  ASSERT_TRUE(line);
  EXPECT_EQ(As<wire::TranscriptFollowStatus>(*line).state, "live");
  // Five more looks in an unchanged state must send nothing. A repeated status would be read below
  // in place of the end line and fail the test.
  const int seen = tx.tails.load();
  while (tx.tails.load() < seen + 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  c.Send(R"({"type":"transcript_unfollow","session":"sess-1"})");
  line = c.ReadLine(kTxWait);
  ASSERT_TRUE(line);
  auto end = As<wire::TranscriptFollowEnded>(*line);
  EXPECT_EQ(end.reason, "unsubscribed");
  EXPECT_EQ(end.detail,
            "you asked to stop following this session; nothing is broken and the transcript is still there");
  EXPECT_EQ(end.next_seq, 14);
}

TEST(TranscriptFollow, AnEndedSessionEndsAtOnceWithItsEvents) {
  TxServed tx(QuickTail());
  // Set before the server starts, so the follow's very first look already finds the session over
  // and StartFollow ends it without making a thread.
  tx.ended = true;
  tx.served().Start();
  SocketClient c = tx.served().Connect();
  c.Send(R"({"type":"transcript_follow","session":"sess-1","from_seq":10})");
  std::vector<std::string> before;
  std::optional<std::string> line = ReadUntil(c, "transcript_follow_ended", &before);
  ASSERT_TRUE(line);
  ASSERT_EQ(before.size(), 2u);  // events 10 and 11, no status line
  EXPECT_EQ(As<wire::TranscriptEvent>(before[1]).event.seq, 11);
  auto end = As<wire::TranscriptFollowEnded>(*line);
  EXPECT_EQ(end.reason, "session_ended");
  EXPECT_EQ(end.detail, "this session has ended");
  EXPECT_EQ(end.next_seq, 12);
  // The single look is the one made on the request queue; a polling thread would add more.
  EXPECT_EQ(tx.tails.load(), 1);
}

TEST(TranscriptFollow, ASecondFollowOfTheSessionEndsTheFirst) {
  TxServed tx(QuickTail());
  tx.served().Start();
  SocketClient c = tx.served().Connect();
  c.Send(R"({"type":"transcript_follow","session":"sess-1"})");
  ASSERT_TRUE(ReadUntil(c, "transcript_follow_status"));
  c.Send(R"({"type":"transcript_follow","session":"sess-1"})");
  // The new follow's status, and the old one's end, in either order.
  std::vector<std::string> lines;
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> line = c.ReadLine(kTxWait);
    ASSERT_TRUE(line);
    lines.push_back(*line);
  }
  // The replaced follow must report its end exactly once, and the new one must not report any. The
  // order is left open because the old follow's thread writes its line independently of the
  // request queue.
  int ends = 0;
  for (const std::string& l : lines) {
    if (TypeOf(l) != "transcript_follow_ended") continue;
    ++ends;
    EXPECT_EQ(As<wire::TranscriptFollowEnded>(l).reason, "unsubscribed");
  }
  EXPECT_EQ(ends, 1);
  // The second goes on.
  Append(tx.main_file(), UserLine("later", 5));
  std::optional<std::string> ev = ReadUntil(c, "transcript_event");
  ASSERT_TRUE(ev);
  // Both follows began at the end of the 12 fixture events, so the appended line is number 12 for
  // the one that remains.
  EXPECT_EQ(As<wire::TranscriptEvent>(*ev).event.seq, 12);
  // An unfollow of a session nobody follows says nothing.
  c.Send(R"({"type":"transcript_unfollow","session":"other"})");
  // The pong has to be the very next line, so an answer to the unfollow that came ahead of it
  // would fail the check.
  c.Send(R"({"type":"ping"})");
  std::optional<std::string> pong = c.ReadLine(kTxWait);
  ASSERT_TRUE(pong);
  EXPECT_EQ(TypeOf(*pong), "pong");
}

TEST(TranscriptFollow, ClosingTheConnectionEndsTheFollow) {
  TxServed tx(QuickTail());
  tx.served().Start();
  {
    SocketClient c = tx.served().Connect();
    c.Send(R"({"type":"transcript_follow","session":"sess-1"})");
    ASSERT_TRUE(ReadUntil(c, "transcript_follow_status"));
    // Waiting for three further looks proves that the thread is polling before the client goes out
    // of scope and closes the connection.
    const int seen = tx.tails.load();
    while (tx.tails.load() < seen + 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The teardown stops and joins the follow thread: polling stops for good
  // (a live follow would poll every 10 ms).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Teardown takes an unknown time, so the loop waits for two equal counts 60 ms apart, a span in
  // which a live follow would look about six times. The longer pause after it confirms that the
  // count has settled.
  int before = tx.tails.load();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const int now = tx.tails.load();
    if (now == before) break;
    before = now;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the follow still polls";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(tx.tails.load(), before);
}

TEST(TranscriptFollow, ATailErrorAtTheStartIsAnErrorLineAndNoFollow) {
  TxServed tx(QuickTail());
  tx.served().Start();
  SocketClient c = tx.served().Connect();
  c.Send(R"({"type":"transcript_follow","session":"nope","from_seq":0})");
  std::optional<std::string> line = c.ReadLine(kTxWait);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("topic":"transcript_follow","error":"no session nope")"), std::string::npos)
      << *line;
  // Failed looks are counted too, so a follow wrongly left running would show up here: 50 ms is
  // room for about five polls.
  const int tails = tx.tails.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(tx.tails.load(), tails);
}

// 2000 events of about 2 KB each: far more than the socket holds, so the
// writer drains slowly while the follow pushes.
TEST(TranscriptFollow, AFollowFromZeroOfTwoThousandEventsReachesASlowReaderWhole) {
  Settings s = QuickTail();
  // FastSettings allows 400 ms, too close to this test's silence of 300 ms and its later pauses.
  // The wider window keeps the slow reader from being taken for a dead one.
  s.outbox.dead_reader_window = 5 * kSecond;
  TxServed tx(s);
  std::string body;
  // 1988 lines on top of the fixture's 12 make 2000 events, exactly the limit TailOf passes to
  // Since, so one look carries them all.
  for (int i = 0; i < 1988; ++i) body += UserLine(fmt::format("{:04d} ", i) + std::string(2000, 'w'), i);
  Append(tx.main_file(), body);
  tx.served().Start();
  SocketClient c = tx.served().Connect();
  c.Send(R"({"type":"transcript_follow","session":"sess-1","from_seq":0})");
  // Reading the 4 MB transcript is the follow's own work, however long it
  // takes; the reader waits for it, then reads nothing for a while (the
  // socket fills), then slowly.
  while (tx.tails_answered.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int64_t want = 0;
  for (;;) {
    std::optional<std::string> line = c.ReadLine(kTxWait);
    ASSERT_TRUE(line) << "connection lost after " << want << " events";
    // The status is sent after the last event of the look, so the first line of another type marks
    // the end of the backlog.
    if (TypeOf(*line) != "transcript_event") {
      EXPECT_EQ(TypeOf(*line), "transcript_follow_status");
      break;
    }
    // Comparing each seq with a running count catches a lost, repeated or reordered event at the
    // place where it happens.
    EXPECT_EQ(As<wire::TranscriptEvent>(*line).event.seq, want);
    ++want;
    if (want % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(want, 2000);
  // An answered ping shows that the connection outlived the whole push instead of being dropped
  // for a full output queue.
  c.Send(R"({"type":"ping"})");
  std::optional<std::string> pong = c.ReadLine(kTxWait);
  ASSERT_TRUE(pong);
  EXPECT_EQ(TypeOf(*pong), "pong");
}

}  // namespace
}  // namespace kesh::server
