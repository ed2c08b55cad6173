/*
 * Checks the outbox either by looking at the waiting entries through Pending() and Held() while no
 * writer runs, or by running WriteLoop on its own thread and reading the other end of a socket
 * pair. In the first kind, time offsets drive the age and merge rules; in the second, full socket
 * buffers and adjusted limits bring about stalls, partial sends and drops. A test changes limits_
 * before its first Box() or StartWriter(), since the outbox is built then and keeps its own copy.
 */
#include "server/outbox.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "server/conn.h"
#include "server/testing/util.h"
#include "testing/socket_client.h"

namespace kesh::server {
namespace {

// The base keeps the times non-zero, so the age check applies; the tests depend on the differences
// in seconds.
Time At(int s) { return FromUnix(1700000000 + s); }

Outbound Update(std::string topic, int s, std::string line, bool caused = false) {
  Outbound e;
  e.topic = std::move(topic);
  e.at = At(s);
  e.line = MakeBytes(std::move(line) + "\n");
  e.caused = caused;
  return e;
}

// No topic and no time: Enqueue skips the age check, holding and merging and appends it.
Outbound Reply(std::string line) {
  Outbound e;
  e.line = MakeBytes(std::move(line) + "\n");
  return e;
}

// Shows just the line field, not tail or more. The last character is dropped as the newline, so
// each line must be non-empty.
std::vector<std::string> Lines(const std::vector<Outbound>& es) {
  std::vector<std::string> out;
  for (const Outbound& e : es) {
    std::string s = *e.line;
    s.pop_back();
    out.push_back(s);
  }
  return out;
}

// An outbox over one end of a socket pair, with no writer running unless a
// test starts one: entries stay where the test can look at them.
class OutboxTest : public ::testing::Test {
 protected:
  OutboxTest() {
    int sv[2];
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and a
    // constructor does not allow that.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    conn_ = std::make_unique<Conn>(sv[0]);
    peer_ = sv[1];
    limits_ = FastSettings().outbox;
  }
  ~OutboxTest() override {
    if (writer_.joinable()) {
      // Close ends a writer waiting for lines, Shutdown is for one busy on the socket. The join
      // has to come before the members go: the loop still uses box_, and destroying a joinable
      // std::thread terminates the program.
      box_->Close();
      conn_->Shutdown();
      writer_.join();
    }
    ::close(peer_);
  }
  Outbox& Box() {
    if (!box_) box_ = std::make_unique<Outbox>(*conn_, proto_, limits_);
    return *box_;
  }
  void StartWriter() {
    Outbox& box = Box();
    writer_ = std::thread([&box] { box.WriteLoop(); });
  }
  // The next line the peer reads, within the time-out.
  std::optional<std::string> PeerLine(Duration timeout = 3 * kSecond) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t scanned = 0;  // a huge line must not be rescanned on every read
    for (;;) {
      if (size_t lf = peer_buf_.find('\n', scanned); lf != std::string::npos) {
        std::string line = peer_buf_.substr(0, lf);
        peer_buf_.erase(0, lf + 1);
        return line;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      char buf[1 << 16];
      // Non-blocking, so the deadline is checked between reads; an error is treated as nothing to
      // read yet. The end of the stream returns nullopt, as a time-out does.
      ssize_t n = ::recv(peer_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        scanned = peer_buf_.size();
        peer_buf_.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }

  // Declared before box_, which refers to conn_ and proto_ and so has to be destroyed first.
  std::unique_ptr<Conn> conn_;
  int peer_ = -1;
  std::string peer_buf_;
  std::atomic<int> proto_{0};
  OutboxLimits limits_;
  std::unique_ptr<Outbox> box_;
  std::thread writer_;
};

TEST_F(OutboxTest, UpdatesOfATopicCoalesceInPlace) {
  Outbox& box = Box();
  box.Enqueue(Update("agents", 1, "a1"));
  box.Enqueue(Reply("r1"));
  // Takes a1's place ahead of r1; s2 has another topic and is appended.
  box.Enqueue(Update("agents", 2, "a2"));
  box.Enqueue(Update("sessions", 2, "s2"));
  EXPECT_EQ(Lines(box.Pending()), (std::vector<std::string>{"a2", "r1", "s2"}));
}

TEST_F(OutboxTest, CauseLineIsNeverMergedAndTheUpdateItPassedGoesAfterIt) {
  Outbox& box = Box();
  box.Enqueue(Update("outputs", 1, "u1"));
  box.Enqueue(Update("outputs", 2, "c1", /*caused=*/true));
  // c1 has passed u1, so u1 is removed and u2 goes behind c1. c2 then passes u2, and c3 with the
  // same time 4 is still accepted, as only a strictly earlier time is older.
  box.Enqueue(Update("outputs", 3, "u2"));
  box.Enqueue(Update("outputs", 4, "c2", /*caused=*/true));
  box.Enqueue(Update("outputs", 4, "c3", /*caused=*/true));
  EXPECT_EQ(Lines(box.Pending()), (std::vector<std::string>{"c1", "u2", "c2", "c3"}));
}

TEST_F(OutboxTest, OlderReadingThanTheQueuedOneIsDropped) {
  Outbox& box = Box();
  box.Enqueue(Update("agents", 5, "new"));
  box.Enqueue(Update("agents", 4, "old"));
  box.QueueSnapshot(At(10), {{"sessions", At(10)}}, MakeBytes("snap\n"), {});
  // The snapshot has just removed the waiting agents update. health is not in its topic map, yet 9
  // is below the snapshot's own time 10, so this line is dropped; 11 passes.
  box.Enqueue(Update("health", 9, "before the snapshot"));
  box.Enqueue(Update("health", 11, "after"));
  EXPECT_EQ(Lines(box.Pending()), (std::vector<std::string>{"snap", "after"}));
}

TEST_F(OutboxTest, SnapshotDropsTheUpdatesItSupersedesButKeepsRepliesAndCauses) {
  Outbox& box = Box();
  box.Enqueue(Update("agents", 1, "a1"));
  box.Enqueue(Reply("r1"));
  box.Enqueue(Update("outputs", 1, "c1", true));
  // a1 goes because it is a plain topic line; the reply has no topic and c1 is caused, so both
  // stay, in order, ahead of the snapshot.
  box.QueueSnapshot(At(1), {{"agents", At(1)}}, MakeBytes("snap\n"), {});
  EXPECT_EQ(Lines(box.Pending()), (std::vector<std::string>{"r1", "c1", "snap"}));
}

TEST_F(OutboxTest, HeldLinesSortInWhenTheSnapshotSettles) {
  Outbox& box = Box();
  box.SnapshotAsked();
  box.Enqueue(Update("agents", 5, "agents old"));
  box.Enqueue(Update("outputs", 5, "cause old", true));
  box.Enqueue(Update("sessions", 20, "sessions new"));
  box.Enqueue(Reply("reply"));  // replies are never held
  EXPECT_EQ(Lines(box.Held()),
            (std::vector<std::string>{"agents old", "cause old", "sessions new"}));
  // Queued before the request settles, so its times are known when the held lines are compared.
  // Against 10, the agents line at 5 is dropped, the cause at 5 is put in front of the snapshot,
  // and the sessions line at 20 goes behind it.
  box.QueueSnapshot(At(10), {{"agents", At(10)}, {"outputs", At(10)}, {"sessions", At(10)}},
                    MakeBytes("snap\n"), {});
  box.SnapshotSettled();
  EXPECT_EQ(Lines(box.Pending()),
            (std::vector<std::string>{"reply", "cause old", "snap", "sessions new"}));
  EXPECT_TRUE(box.Held().empty());
}

TEST_F(OutboxTest, HeldUpdatesCoalesceAndACauseMarksThemPassed) {
  Outbox& box = Box();
  box.SnapshotAsked();
  box.Enqueue(Update("outputs", 1, "u1"));
  box.Enqueue(Update("outputs", 2, "u2"));
  box.Enqueue(Update("outputs", 3, "c1", true));
  box.Enqueue(Update("outputs", 4, "u3"));
  // u2 was passed by c1, so u3 replaces it after the cause.
  EXPECT_EQ(Lines(box.Held()), (std::vector<std::string>{"c1", "u3"}));
}

TEST_F(OutboxTest, OverflowAtThe513thUncausedLine) {
  LogCapture log;
  Outbox& box = Box();
  // Replies have no topic, so nothing merges and the count reaches 512, which is still within the
  // bound; the next one exceeds it.
  for (int i = 0; i < 512; ++i) box.Enqueue(Reply("r"));
  EXPECT_FALSE(box.dead());
  box.Enqueue(Reply("r"));
  EXPECT_TRUE(box.dead());
  EXPECT_TRUE(box.Pending().empty());
  EXPECT_TRUE(log.Contains("kesh: dropping client: outbound queue overflowed: the client is not "
                           "reading"));
  // The socket was shut: the peer sees the end.
  char b;
  // A blocking read: it returns 0 at the end of the stream, and would wait if the socket were
  // still open.
  EXPECT_EQ(::recv(peer_, &b, 1, 0), 0);
  box.Enqueue(Reply("after"));
  EXPECT_TRUE(box.Pending().empty());
}

TEST_F(OutboxTest, CausedLinesHaveTheirOwnBound) {
  LogCapture log;
  Outbox& box = Box();
  // Same topic and same time throughout: caused lines are not merged and an equal time is not
  // older, so all 4096 stay. The 512 replies then fill the other count to its bound, and the one
  // extra caused line is what drops the connection.
  for (int i = 0; i < 4096; ++i) box.Enqueue(Update("outputs", 1, "c", true));
  for (int i = 0; i < 512; ++i) box.Enqueue(Reply("r"));
  EXPECT_FALSE(box.dead());
  box.Enqueue(Update("outputs", 1, "c", true));
  EXPECT_TRUE(box.dead());
}

TEST_F(OutboxTest, WriterWritesLineAndTailInOrder) {
  StartWriter();
  Outbox& box = Box();
  // close_tail stays false, so the tail has to bring the closing brace and newline itself.
  Outbound e = Update("outputs", 1, "");
  e.line = MakeBytes(R"({"type":"update","cause":"k1","data":)");
  e.tail = MakeBytes("{\"x\":1}}\n");
  box.Enqueue(std::move(e));
  box.Enqueue(Reply("r1"));
  EXPECT_EQ(PeerLine(), R"({"type":"update","cause":"k1","data":{"x":1}})");
  EXPECT_EQ(PeerLine(), "r1");
}

// A topic's kept data goes out after the line's head and the writer closes
// the line, whatever entry the queue merged it with or held it behind; a
// chosen patch and a whole line are written as they stand.
TEST_F(OutboxTest, KeptDataIsClosedByTheWriterThroughMergesHoldsAndPatches) {
  auto closed = [](int s, std::string data) {
    Outbound e = Update("work", s, "");
    e.line = MakeBytes(R"({"type":"update","at":)" + std::to_string(s) + R"(,"data":)");
    e.tail = MakeBytes(std::move(data));
    e.close_tail = true;
    e.rev = s;
    e.base = s - 1;
    return e;
  };
  auto patched = [&](int s, std::string data) {
    Outbound e = closed(s, std::move(data));
    e.patch = MakeBytes(R"({"type":"patch","at":)" + std::to_string(s) + R"(,"ops":)");
    e.patch_tail = MakeBytes("[1]}\n");
    return e;
  };
  struct Case {
    std::string name;
    bool hold;  // queued while a snapshot is asked, sorted in when it settles
    int proto;
    std::vector<std::function<Outbound()>> queued;
    std::vector<std::string> want;
  };
  // If a merge kept the old tail, "whole2" would be followed by leftover data; if it did not take
  // the new close_tail, the closing brace would be missing. The hold cases run the same check on
  // the merge in HoldLocked.
  const std::vector<Case> cases = {
      {"alone", false, 0, {[&] { return closed(1, R"({"a":1})"); }}, {R"({"type":"update","at":1,"data":{"a":1}})"}},
      {"merged over a whole line",
       false,
       0,
       {[&] { return Update("work", 1, "whole1"); }, [&] { return closed(2, R"({"a":2})"); }},
       {R"({"type":"update","at":2,"data":{"a":2}})"}},
      {"a whole line merged over it",
       false,
       0,
       {[&] { return closed(1, R"({"a":1})"); }, [&] { return Update("work", 2, "whole2"); }},
       {"whole2"}},
      {"held, a whole line held over it",
       true,
       0,
       {[&] { return closed(1, R"({"a":1})"); }, [&] { return Update("work", 2, "whole2"); }},
       {"whole2"}},
      {"held over a whole line",
       true,
       0,
       {[&] { return Update("work", 1, "whole1"); }, [&] { return closed(2, R"({"a":2})"); }},
       {R"({"type":"update","at":2,"data":{"a":2}})"}},
      {"a patch after the full line",
       false,
       2,
       {[&] { return closed(1, R"({"a":1})"); }, [&] { return patched(2, R"({"a":2})"); }},
       {R"({"type":"update","at":1,"data":{"a":1}})", R"({"type":"patch","at":2,"ops":[1]})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Conn conn(sv[0]);
    std::atomic<int> proto{c.proto};
    Outbox box(conn, proto, limits_);
    // Level 2 for every topic lets the proto 2 case take patches; at proto 0 the level is not
    // asked and full lines go out.
    box.set_patch_level([](std::string_view) { return 2; });
    std::thread writer;
    if (c.hold) box.SnapshotAsked();
    for (size_t i = 0; i < c.queued.size(); ++i) {
      box.Enqueue(c.queued[i]());
      // The patch case needs its full line written before the patch is queued.
      if (c.proto > 0 && i == 0) {
        // Had the first entry still been waiting, the second would have merged into it and gone
        // out as a full line. Unwritten() stays true until the write has returned, and by then
        // revision 1 is recorded as held.
        writer = std::thread([&box] { box.WriteLoop(); });
        while (box.Unwritten()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (c.hold) box.SnapshotSettled();
    // In the other cases the writer starts only now, so the merge is finished before an entry can
    // be taken.
    if (!writer.joinable()) writer = std::thread([&box] { box.WriteLoop(); });
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    size_t lines = 0;
    while (lines < c.want.size() && std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      const ssize_t n = ::recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        lines = static_cast<size_t>(std::count(got.begin(), got.end(), '\n'));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    // Nothing more follows the wanted lines.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char buf[4096];
    const ssize_t extra = ::recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT);
    if (extra > 0) got.append(buf, static_cast<size_t>(extra));
    std::string want;
    for (const std::string& w : c.want) want += w + "\n";
    EXPECT_EQ(got, want);
    // The writer uses box and conn, which end with this pass of the loop, so it is joined first.
    box.Close();
    conn.Shutdown();
    writer.join();
    ::close(sv[1]);
  }
}

// The peer does not read, so once the socket buffers are full the write makes no progress,
// WriteAll fails after the window, and WriteLoop marks the box dead and logs the error.
TEST_F(OutboxTest, ReaderThatNeverReadsIsDroppedAfterTheWindow) {
  LogCapture log;
  StartWriter();
  Outbox& box = Box();
  // Far more than the socket buffers hold.
  box.Enqueue(Reply(std::string(8 << 20, 'x')));
  const std::string_view dropped =
      "kesh: dropping client: no byte accepted for 400ms — the client is not reading";
  auto start = std::chrono::steady_clock::now();
  // The writer marks the box dead before it logs why (outside the box's lock).
  while (!(box.dead() && log.Contains(dropped)) &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(box.dead());
  EXPECT_GE(std::chrono::steady_clock::now() - start, limits_.dead_reader_window);
  EXPECT_TRUE(log.Contains(dropped)) << ::testing::PrintToString(log.Messages());
}

TEST_F(OutboxTest, SlowReaderThatKeepsTakingBytesIsKept) {
  limits_.dead_reader_window = 300 * kMillisecond;
  StartWriter();
  Outbox& box = Box();
  // At least eight bites of 256 KB, 100 ms apart: the whole transfer takes longer than the 300 ms
  // window, so what must count is the gap between accepted bytes and not the total time.
  std::string big(2 << 20, 'y');
  box.Enqueue(Reply(big));
  box.Enqueue(Reply("end"));
  // Take a little every 100 ms, well inside the window.
  std::string got;
  auto start = std::chrono::steady_clock::now();
  // The 5 extra bytes are the newline after big and "end" with its own.
  while (got.size() < big.size() + 5 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    char buf[256 << 10];
    ssize_t n = ::recv(peer_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(box.dead());
  EXPECT_EQ(got, big + "\nend\n");
}

TEST_F(OutboxTest, HugeLineIsWrittenWholeAndLogged) {
  LogCapture log;
  // A reader paused by a loaded machine is not the dead reader this test
  // is not about.
  limits_.dead_reader_window = 60 * kSecond;
  StartWriter();
  Outbox& box = Box();
  // 5 << 20 is 5242880 bytes; the newline makes the 5242881 in the message.
  std::string big(5 << 20, 'z');
  box.QueueSnapshot(At(1), {}, MakeBytes(big + "\n"), {});
  EXPECT_EQ(PeerLine(60 * kSecond), big);
  // The writer logs before it writes, so the message is there once the peer has the line.
  EXPECT_TRUE(log.Contains("kesh: a 5242881-byte snapshot line went to a client; the app refuses "
                           "lines over 8 MB"))
      << ::testing::PrintToString(log.Messages());
}

// A snapshot in pieces bigger than the socket buffers, read in small bites,
// goes out byte for byte in order: a send that stops inside a piece, at a
// piece's edge, or past several short ones resumes where it stopped.
TEST_F(OutboxTest, SnapshotPiecesAreWrittenInOrderThroughPartialSends) {
  limits_.dead_reader_window = 60 * kSecond;
  StartWriter();
  Outbox& box = Box();
  std::vector<Bytes> more;
  std::string want = "head:";
  // More pieces than one gathered send takes, of every size: empty, one
  // byte, a few KB, and every tenth 300 KB.
  for (int i = 0; i < 150; ++i) {
    // For example, piece 9 has 300,000 bytes, piece 12 none, piece 13 one and piece 14 has 4110.
    const size_t size = i % 10 == 9 ? 300'000 : i % 3 == 0 ? 0 : i % 3 == 1 ? 1 : 4096 + static_cast<size_t>(i);
    std::string piece(size, static_cast<char>('a' + i % 26));
    if (!piece.empty()) piece.back() = static_cast<char>('0' + i % 10);
    want += piece;
    more.push_back(MakeBytes(std::move(piece)));
  }
  more.push_back(MakeBytes("\n"));
  want += "\n";
  box.QueueSnapshot(At(1), {}, MakeBytes("head:"), {}, std::move(more));
  box.Enqueue(Reply("after"));
  std::string got;
  const auto start = std::chrono::steady_clock::now();
  while (got.size() < want.size() + 6 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    char buf[7000];  // an odd bite, so reads end inside pieces
    const ssize_t n = ::recv(peer_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_EQ(got.size(), want.size() + 6);
  // Compared as a bool so that a failure does not print megabytes of data.
  EXPECT_TRUE(got == want + "after\n") << "the bytes differ from the queued pieces";
  EXPECT_FALSE(box.dead());
}

TEST_F(OutboxTest, HangUpClosesOnceTheQueueIsWritten) {
  StartWriter();
  Outbox& box = Box();
  box.Enqueue(Reply("first"));
  Outbound err = Reply("the error");
  box.EnqueueAndHangUp(std::move(err));
  EXPECT_EQ(PeerLine(), "first");
  EXPECT_EQ(PeerLine(), "the error");
  EXPECT_EQ(PeerLine(), std::nullopt);  // end of stream
  // WriteLoop sets closed_ before it shuts the socket, so the flag is already visible when the
  // peer sees the end.
  EXPECT_TRUE(box.closed());
}

}  // namespace
}  // namespace kesh::server
