#include "cli/common/daemon_reads.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/stand_in_daemon.h"

namespace kesh::cli {
namespace {

using e2e::Home;
using e2e::StandInDaemon;

// Serves both as the wait that a silent connection sits out in full and as the limit within which
// good replies must arrive. Raising it slows each row that ends by deadline; lowering it too far
// makes rows with good replies fail on a loaded machine.
constexpr Duration kShort = 300 * kMillisecond;

// Leaves line_cap at 0, so lines of any length are read unless a test sets a cap on the result.
ReadBounds Shortened() {
  ReadBounds b;
  b.dial = 500 * kMillisecond;
  b.work = kShort;
  b.runs = kShort;
  return b;
}

// Pastes data in as it stands, without escaping or checking it, which lets callers build repeated
// keys, arrays or invalid bytes. The line feed at the end matters: without it the text is an
// unfinished line and never counts as a reply.
std::string SnapshotLineOf(std::string_view data) {
  return R"({"type":"snapshot","at":"2026-08-19T00:00:00Z","data":)" + std::string(data) + "}\n";
}

// Pins down which line and which member win. The first line that settles the topic ends the read,
// so an update with "early" beats a later snapshot with "late", while other topics and unreadable
// lines are skipped.
TEST(TopicFromDaemon, TakesTheTopicFromWhatTheDaemonSends) {
  using End = StandInDaemon::End;
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // What follows the scripted lines: the connection is held open, closed, or kept busy with
    // heartbeats. It decides whether a read without a value ends by deadline or by end of stream.
    End end;
    // In each row exactly one of value and reason is empty, which is the contract of TopicRead.
    std::string value;
    std::string reason;
  };
  // Within one line the last of a repeated key counts, and the line is judged only when complete.
  // In the row whose type changes, "snapshot" is replaced by "update" with topic "work", so the
  // value is the whole data object {"work":{"note":"s"}} and not the member inside it. A null last
  // topic likewise cancels the earlier value, and the result is no answer.
  const Case cases[] = {
      {"silent", {}, End::kHold, "", std::string(kDaemonNoAnswer)},
      {"closes at once", {}, End::kClose, "", std::string(kDaemonNoAnswer)},
      {"lines that are not JSON, then the snapshot",
       {"hello\n", "{\"type\":\n", SnapshotLineOf(R"({"work":{"note":"n"}})")},
       End::kHold,
       R"({"note":"n"})",
       ""},
      {"the topic's line before the snapshot",
       {R"({"type":"update","topic":"work","rev":3,"data":{"note":"early"}})" "\n",
        SnapshotLineOf(R"({"work":{"note":"late"}})")},
       End::kHold,
       R"({"note":"early"})",
       ""},
      {"another topic's line is passed over",
       {R"({"type":"update","topic":"runs","data":{}})" "\n", SnapshotLineOf(R"({"work":{"note":"w"}})")},
       End::kHold,
       R"({"note":"w"})",
       ""},
      {"the snapshot lacks the topic", {SnapshotLineOf(R"({"runs":{}})")}, End::kHold, "",
       std::string(kDaemonNoAnswer)},
      {"the topic is null", {SnapshotLineOf(R"({"work":null})")}, End::kHold, "",
       std::string(kDaemonNoAnswer)},
      {"the snapshot's data is no object", {SnapshotLineOf(R"([1,2])")}, End::kHold, "",
       std::string(kDaemonNoAnswer)},
      // Members in any order, repeated or escaped, as the general reader
      // takes them: the last of a repeated key counts.
      {"a type that is not a string is passed over",
       {R"({"type":1,"data":{"work":{"note":"no"}}})" "\n", SnapshotLineOf(R"({"work":{"note":"w"}})")},
       End::kHold, R"({"note":"w"})", ""},
      {"data before the type", {R"({"data":{"work":{"note":"d"}},"type":"snapshot"})" "\n"}, End::kHold,
       R"({"note":"d"})", ""},
      {"the type changed after the data",
       {R"({"type":"snapshot","data":{"work":{"note":"s"}},"type":"update","topic":"work"})" "\n"}, End::kHold,
       R"({"work":{"note":"s"}})", ""},
      {"data repeated", {R"({"type":"snapshot","data":{"work":{"note":"a"}},"data":{"work":{"note":"b"}}})" "\n"},
       End::kHold, R"({"note":"b"})", ""},
      {"the topic repeated, the last null", {SnapshotLineOf(R"({"work":{"note":"a"},"work":null})")}, End::kHold,
       "", std::string(kDaemonNoAnswer)},
      {"an escaped key is the key", {SnapshotLineOf(R"({"w\u006frk":{"note":"e"}})")}, End::kHold,
       R"({"note":"e"})", ""},
      {"a snapshot's topic under a case-blind key only", {SnapshotLineOf(R"({"Work":{"note":"c"}})")}, End::kHold,
       "", std::string(kDaemonNoAnswer)},
      {"a last fragment without a line feed", {R"({"type":"snapshot","data":{"work":{}}})"},
       End::kClose, "", std::string(kDaemonNoAnswer)},
      {"heartbeats do not stretch the deadline", {}, End::kHeartbeat, "",
       std::string(kDaemonNoAnswer)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInDaemon d(c.lines, c.end);
    // The deadline is its own argument here; the work and runs bounds in the last argument belong
    // to the typed reads.
    const TopicRead got = TopicFromDaemon(d.path(), "work", kShort, Shortened());
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.reason, c.reason);
    // A verb asks for the state as of now, not the last publication.
    EXPECT_EQ(d.request(), R"({"topics":["work"],"type":"subscribe","current":true})" "\n");
  }
}

// Covers a reply far larger than one socket read returns: 8 << 20 is 8388608 bytes of note. It
// passes only while the default line_cap of 0 means no bound.
TEST(TopicFromDaemon, ReadsASnapshotLineOfEightMiBWhole) {
  const std::string note(8 << 20, 'x');
  StandInDaemon d({SnapshotLineOf(R"({"work":{"note":")" + note + R"("}})")}, StandInDaemon::End::kHold);
  const WorkRead got = WorkTopicSnapshotWhy(d.path(), [] {
    ReadBounds b = Shortened();
    b.work = 20 * kSecond;  // the size is the point, not the wait
    return b;
  }());
  ASSERT_TRUE(got.work.has_value()) << got.reason;
  // Comparing lengths keeps a failure message to two numbers instead of two texts of 8 MiB.
  EXPECT_EQ(got.work->note.size(), note.size());
  EXPECT_EQ(got.reason, "");
}

// While the reply is awaited the buffer's room is faulted in; a line that
// arrives in pieces, with waits before and between them, still reads back
// byte for byte.
TEST(TopicFromDaemon, ALineThatArrivesInPiecesAfterWaitsReadsWhole) {
  // Declared before the socket and the thread, so the folder that holds the socket outlives both.
  testing::TempDir dir;
  const std::string path = dir.path() + "/kesh.sock";
  const int listen = e2e::standin::Listen(path, 1);
  ASSERT_GE(listen, 0);
  std::string note;
  // Counting up ("0,1,2,...") makes the text differ from place to place, so a piece lost, doubled
  // or put at the wrong offset changes the value. A run of one letter would hide a swap. The loop
  // stops at the first length of 3145728 bytes or more.
  for (int i = 0; note.size() < (3u << 20); ++i) note += std::to_string(i) + ",";
  const std::string line = SnapshotLineOf(R"({"work":{"note":")" + note + R"("}})");
  // The thread uses listen and line by reference, so it must be joined before either goes out of
  // scope.
  std::thread server([&] {
    const int fd = ::accept(listen, nullptr, nullptr);
    if (fd < 0) return;
    (void)e2e::standin::ReadLine(fd);
    // Pauses only order the pieces after the reader's waits; nothing is timed.
    const size_t pieces[] = {0, 4096, 1 << 20, line.size() - 10, line.size()};
    // Five offsets make four pieces: bytes 0 to 4095, then up to 1 MiB, then up to ten bytes
    // before the end, then the last ten with the line feed. The line is over 3 MiB, so the offsets
    // always rise. Until the last piece arrives the reader holds no complete line.
    for (size_t i = 0; i + 1 < std::size(pieces); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)e2e::standin::SendAll(fd, std::string_view(line).substr(pieces[i], pieces[i + 1] - pieces[i]));
    }
    char c;
    // Blocks until the reader closes its end, so the read finishes because the line is whole and
    // not because the stream ended.
    while (::read(fd, &c, 1) > 0) {
    }
    ::close(fd);
  });
  ReadBounds b = Shortened();
  b.work = 20 * kSecond;  // the pieces are the point, not the wait
  const TopicRead got = TopicFromDaemon(path, "work", b.work, b);
  // These are EXPECT and not ASSERT because an ASSERT returns at once, and destroying a thread
  // that was not joined terminates the process.
  EXPECT_EQ(got.reason, "");
  EXPECT_EQ(got.value, R"({"note":")" + note + R"("})");
  ::shutdown(listen, SHUT_RDWR);
  // On Linux the shutdown above makes an accept that is still waiting return with an error, so the
  // join ends even if the reader never connected.
  server.join();
  ::close(listen);
}

// A topic that arrives but does not decode is reported just like silence, so a caller cannot tell
// the two apart by the reason. RunsFromDaemon gives no reason at all, only an empty optional.
TEST(TypedTopicReads, AValueThatIsNotTheTopicGivesNone) {
  {
    SCOPED_TRACE("work null");
    StandInDaemon d({SnapshotLineOf(R"({"work":null})")}, StandInDaemon::End::kHold);
    const WorkRead got = WorkTopicSnapshotWhy(d.path(), Shortened());
    EXPECT_FALSE(got.work.has_value());
    EXPECT_EQ(got.reason, kDaemonNoAnswer);
  }
  {
    SCOPED_TRACE("work that does not decode");
    StandInDaemon d({SnapshotLineOf(R"({"work":{"agents":"many"}})")}, StandInDaemon::End::kHold);
    const WorkRead got = WorkTopicSnapshotWhy(d.path(), Shortened());
    EXPECT_FALSE(got.work.has_value());
    EXPECT_EQ(got.reason, kDaemonNoAnswer);
  }
  {
    SCOPED_TRACE("runs that do not decode");
    StandInDaemon d({SnapshotLineOf(R"({"runs":{"runs":"nope"}})")}, StandInDaemon::End::kHold);
    EXPECT_FALSE(RunsFromDaemon(d.path(), Shortened()).has_value());
  }
  {
    SCOPED_TRACE("runs");
    // The list is empty while total is 4, which shows that total is taken from the reply and not
    // counted from the list.
    StandInDaemon d({SnapshotLineOf(R"({"runs":{"runs":[],"total":4}})")}, StandInDaemon::End::kHold);
    std::optional<wire::Runs> runs = RunsFromDaemon(d.path(), Shortened());
    ASSERT_TRUE(runs.has_value());
    EXPECT_EQ(runs->total, 4);
  }
  {
    SCOPED_TRACE("no daemon");
    // The folder exists but holds no socket, so the dial itself fails and the reason is
    // kDaemonNotRunning, unlike the blocks above where a connection was made.
    testing::TempDir dir;
    EXPECT_FALSE(RunsFromDaemon(dir.path() + "/kesh.sock", Shortened()).has_value());
    const WorkRead got = WorkTopicSnapshotWhy(dir.path() + "/kesh.sock", Shortened());
    EXPECT_FALSE(got.work.has_value());
    EXPECT_EQ(got.reason, kDaemonNotRunning);
  }
}

// The board's reading gives what the whole topic's reading gives, cut to
// the board's members.
TEST(WorkBoardFromDaemon, AgreesWithTheWholeTopicRead) {
  using End = StandInDaemon::End;
  // One flag serves both reads, since each row must give a value to both or to neither.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    End end;
    bool board;  // a board is read
  };
  const std::string task = R"({"id":"T-1","title":"Tidy","state":"active","age_s":4,)"
                           R"("created_at":"2026-08-18T23:00:00Z","standing":{"word":"in hand","line":"on it"}})";
  // Keys inside the work value match without regard to case ("Note", "Agent"), although the
  // topic's own key in a snapshot does not. An age of 1.5 fails the whole value in both reads,
  // because age_s takes integers only.
  const Case cases[] = {
      {"a snapshot", {SnapshotLineOf(R"({"work":{"agents":[{"agent":"fenlow","tasks":[)" + task + "]}]}}")},
       End::kHold, true},
      {"lines that are not JSON, then the snapshot",
       {"hello\n", "{\"type\":\n", SnapshotLineOf(R"({"work":{"note":"n"}})")}, End::kHold, true},
      {"the topic's line before the snapshot",
       {R"({"type":"update","topic":"work","rev":3,"data":{"note":"early"}})" "\n",
        SnapshotLineOf(R"({"work":{"note":"late"}})")},
       End::kHold, true},
      {"a key only a case-blind match takes",
       {SnapshotLineOf(R"({"work":{"Note":"folded","agents":[{"Agent":"fenlow","tasks":[)" + task + "]}]}}")},
       End::kHold, true},
      {"a byte that is not UTF-8", {SnapshotLineOf("{\"work\":{\"note\":\"bad \xff byte\"}}")}, End::kHold, true},
      {"an age that is not an integer",
       {SnapshotLineOf(R"({"work":{"agents":[{"agent":"a","tasks":[{"id":"T-1","age_s":1.5}]}]}})")}, End::kHold,
       false},
      {"work that does not decode", {SnapshotLineOf(R"({"work":{"agents":"many"}})")}, End::kHold, false},
      {"the snapshot lacks the topic", {SnapshotLineOf(R"({"runs":{}})")}, End::kHold, false},
      {"closes at once", {}, End::kClose, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInDaemon whole(c.lines, c.end), board(c.lines, c.end);
    const WorkRead want = WorkTopicSnapshotWhy(whole.path(), Shortened());
    const BoardRead got = WorkBoardFromDaemon(board.path(), Shortened());
    // Both values are asserted before the comparison below dereferences them; a mere EXPECT would
    // let the test read an empty optional.
    ASSERT_EQ(got.board.has_value(), c.board) << got.reason;
    ASSERT_EQ(want.work.has_value(), c.board) << want.reason;
    EXPECT_EQ(got.reason, want.reason);
    if (c.board) {
      // BoardOf cuts the decoded whole topic down to the board's members. A member added to one
      // path but not the other shows up here, provided a row carries it.
      EXPECT_EQ(*got.board, boardread::BoardOf(*want.work));
    }
    EXPECT_EQ(board.request(), R"({"topics":["work"],"type":"subscribe","current":true})" "\n");
  }
  testing::TempDir dir;
  EXPECT_EQ(WorkBoardFromDaemon(dir.path() + "/kesh.sock", Shortened()).reason, kDaemonNotRunning);
}

// The daemon marks a snapshot it served past its catch-up's bound; every
// reading carries the mark, and only a snapshot's counts.
TEST(TopicFromDaemon, TellsASnapshotServedBehindItsWrites) {
  struct Case {
    const char* name;
    std::string line;
    bool behind;
  };
  // Only the JSON value true on a snapshot line sets the mark. The string "yes" counts as unmarked
  // and does not fail the read, and an update line carrying true still gives false.
  const Case cases[] = {
      {"marked", R"({"type":"snapshot","behind":true,"at":"2026-08-19T00:00:00Z","data":{"work":{"note":"n"}}})" "\n",
       true},
      {"unmarked", SnapshotLineOf(R"({"work":{"note":"n"}})"), false},
      {"marked false", R"({"type":"snapshot","behind":false,"data":{"work":{"note":"n"}}})" "\n", false},
      {"a mark of another kind", R"({"type":"snapshot","behind":"yes","data":{"work":{"note":"n"}}})" "\n", false},
      {"an update line", R"({"type":"update","topic":"work","behind":true,"data":{"note":"n"}})" "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInDaemon raw({c.line}, StandInDaemon::End::kHold), whole({c.line}, StandInDaemon::End::kHold),
        board({c.line}, StandInDaemon::End::kHold);
    const TopicRead r = TopicFromDaemon(raw.path(), "work", kShort, Shortened());
    // The same for all five rows: the mark never changes the value or turns it into a failure.
    EXPECT_EQ(r.value, R"({"note":"n"})");
    EXPECT_EQ(r.behind, c.behind);
    const WorkRead w = WorkTopicSnapshotWhy(whole.path(), Shortened());
    ASSERT_TRUE(w.work.has_value()) << w.reason;
    EXPECT_EQ(w.behind, c.behind);
    const BoardRead b = WorkBoardFromDaemon(board.path(), Shortened());
    ASSERT_TRUE(b.board.has_value()) << b.reason;
    EXPECT_EQ(b.behind, c.behind);
  }
}

// A member the board does not show is not decoded: of the wrong kind, it
// fails the whole topic's reading but not the board's.
TEST(WorkBoardFromDaemon, PassesOverAnUnshownMemberOfTheWrongKind) {
  // "ready" holds a string here, which the full decoder refuses; the task beside it is well formed
  // and must still reach the board.
  const std::vector<std::string> lines = {
      SnapshotLineOf(R"({"work":{"agents":[{"agent":"a","ready":"many","tasks":[{"id":"T-1","title":"t"}]}]}})")};
  StandInDaemon whole(lines, StandInDaemon::End::kHold), board(lines, StandInDaemon::End::kHold);
  EXPECT_EQ(WorkTopicSnapshotWhy(whole.path(), Shortened()).reason, kDaemonNoAnswer);
  const BoardRead got = WorkBoardFromDaemon(board.path(), Shortened());
  ASSERT_TRUE(got.board.has_value()) << got.reason;
  // The sizes are asserted first because the lines after them index into the vectors.
  ASSERT_EQ(got.board->agents.size(), 1u);
  ASSERT_EQ(got.board->agents[0].tasks.size(), 1u);
  EXPECT_EQ(got.board->agents[0].tasks[0].title, "t");
}

// A second request on the board's connection: its answer may come before
// or after the board, and a board stands when its answer never comes.
TEST(WorkBoardFromDaemon, TakesTheAsidesAnswerBesideTheBoard) {
  using End = StandInDaemon::End;
  const std::string board_line = SnapshotLineOf(R"({"work":{"note":"n"}})");
  const std::string answer = R"({"type":"aside_result","n":1})" "\n";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    End end;
    bool board, taken;
  };
  // With the board in hand, a missing answer costs only time: the held connection is read until
  // the 300 ms deadline and the board is still given. The last row is the reverse: the answer is
  // taken, but a snapshot without the work topic leaves no board.
  const Case cases[] = {
      {"the board, then the answer", {board_line, answer}, End::kHold, true, true},
      {"the answer, then the board", {answer, board_line}, End::kHold, true, true},
      {"no answer, and the stream ends", {board_line}, End::kClose, true, false},
      {"no answer within the bound", {board_line}, End::kHold, true, false},
      {"an answer and no board", {answer, SnapshotLineOf(R"({"runs":{}})")}, End::kHold, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInDaemon d(c.lines, c.end);
    // A count and not a flag, so an answer handed to take twice would show as 2.
    int taken = 0;
    BoardAside aside{R"({"type":"aside"})", [&](std::string_view line) {
                       // Returning false leaves the line to the reader, which then looks for the
                       // board in it.
                       if (!line.starts_with(R"({"type":"aside_result")")) return false;
                       ++taken;
                       return true;
                     }};
    const BoardRead got = WorkBoardFromDaemon(d.path(), Shortened(), &aside);
    ASSERT_EQ(got.board.has_value(), c.board) << got.reason;
    if (c.board) {
      EXPECT_EQ(got.board->note, "n");
    }
    EXPECT_EQ(taken, c.taken ? 1 : 0);
    // The subscription goes out first and unchanged by the aside, which follows as a line of its
    // own.
    EXPECT_EQ(d.request(), R"({"topics":["work"],"type":"subscribe","current":true})" "\n");
  }
}

// The members are encoded in the order listed in the record, which the exact request text checked
// below depends on.
struct Ask {
  std::string type = "work_detail";
  std::string task;
};
KESH_JSON_RECORD(Ask, KESH_F(type, "type"), KESH_F(task, "task"));

// A double can hold NaN, which JSON cannot express, so this record can be made to fail its
// encoding.
struct Bad {
  double v = 0;
};
KESH_JSON_RECORD(Bad, KESH_F(v, "v"));

// Done on the first line whose type is "work_detail_result"; a line saying
// "refuse" ends the exchange with an error.
Result<bool> MatchResult(std::vector<std::string>* seen, std::string_view line) {
  // Recorded before it is judged, so the line that ends or refuses the exchange is in the list
  // too. The text is copied, so the list does not depend on how long the view stays valid.
  seen->emplace_back(line);
  if (Contains(line, "refuse")) return Fail(Code::kFailedPrecondition, "refused by the match");
  return Contains(line, R"("type":"work_detail_result")");
}

// Lines are passed on without being parsed, so "not json" reaches the match as well. The fourth
// line, "after", must not, because the match was done at the third.
TEST(SocketRequest, GivesEachWholeLineToTheMatchUntilItIsDone) {
  const std::string result = R"({"type":"work_detail_result","task":"T-1"})" "\n";
  StandInDaemon d({"not json\n", R"({"type":"heartbeat"})" "\n", result, "after\n"},
               StandInDaemon::End::kHold);
  std::vector<std::string> seen;
  Status st = SocketRequest(d.path(), Ask{"work_detail", "T-1"}, kShort,
                            [&](std::string_view l) { return MatchResult(&seen, l); },
                            Shortened());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(seen, (std::vector<std::string>{"not json\n", R"({"type":"heartbeat"})" "\n", result}));
  EXPECT_EQ(d.request(), R"({"type":"work_detail","task":"T-1"})" "\n");
}

// Once connected, silence, a close, endless heartbeats and a cut-off line all end in
// kErrSocketUnanswered. The fragment would satisfy the match by its text, but without a line feed
// it is never offered.
TEST(SocketRequest, FailuresCarryTheirSentinel) {
  using End = StandInDaemon::End;
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    End end;
  };
  const Case cases[] = {
      {"silent", {}, End::kHold},
      {"closes at once", {}, End::kClose},
      {"heartbeats only", {}, End::kHeartbeat},
      {"a last fragment", {R"({"type":"work_detail_result"})"}, End::kClose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInDaemon d(c.lines, c.end);
    std::vector<std::string> seen;
    Status st = SocketRequest(d.path(), Ask{}, kShort,
                              [&](std::string_view l) { return MatchResult(&seen, l); },
                              Shortened());
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrSocketUnanswered)) << st.error().text();
    EXPECT_TRUE(st.error().text().starts_with("daemon socket unanswered\n")) << st.error().text();
    // Heartbeats are whole lines and do reach the match, so the list may be filled in that row;
    // only the fragment row requires it to be empty.
    for (const std::string& l : seen) EXPECT_NE(l, "") << "a fragment reached the match";
    if (std::string_view(c.name) == "a last fragment") {
      EXPECT_TRUE(seen.empty());
    }
  }
}

TEST(SocketRequest, ALineOverTheCapFailsTheRead) {
  // 32 bytes with the line feed: within a cap of 32, over one of 31.
  const std::string line = std::string(R"({"type":"x","pad":")") + std::string(10, 'p') + "\"}\n";
  // 19 bytes up to the padding, 10 of padding and 3 to close make 32. The assertion guards the two
  // caps, which test the boundary only at this exact length.
  ASSERT_EQ(line.size(), 32u);
  for (size_t cap : {size_t{32}, size_t{31}}) {
    SCOPED_TRACE(cap);
    StandInDaemon d({line}, StandInDaemon::End::kHold);
    ReadBounds b = Shortened();
    b.line_cap = cap;
    std::vector<std::string> seen;
    // The match accepts the first line whatever it holds, so the cap alone decides the outcome.
    Status st = SocketRequestLine(d.path(), "{}", kShort,
                                  [&](std::string_view l) -> Result<bool> {
                                    seen.emplace_back(l);
                                    return true;
                                  },
                                  b);
    if (cap == 32) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(seen, std::vector<std::string>{line});
    } else {
      ASSERT_FALSE(st);
      // A line over the cap is classed as unanswered, with the cause in the text after the
      // sentinel, and no part of it reaches the match.
      EXPECT_TRUE(Is(st.error(), kErrSocketUnanswered)) << st.error().text();
      EXPECT_TRUE(Contains(st.error().text(), "line too long")) << st.error().text();
      EXPECT_TRUE(seen.empty());
    }
  }
}

// Neither error is joined with a sentinel, so callers can tell a refusal of their own from a
// failure of the socket.
TEST(SocketRequest, TheMatchErrorAndTheEncodingErrorComeBackUnchanged) {
  StandInDaemon d({"refuse\n"}, StandInDaemon::End::kHold);
  std::vector<std::string> seen;
  Status st = SocketRequest(d.path(), Ask{}, kShort,
                            [&](std::string_view l) { return MatchResult(&seen, l); },
                            Shortened());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "refused by the match");
  EXPECT_FALSE(Is(st.error(), kErrSocketUnanswered));

  StandInDaemon quiet({}, StandInDaemon::End::kClose);
  st = SocketRequest(quiet.path(), Bad{std::nan("")}, kShort,
                     [&](std::string_view l) { return MatchResult(&seen, l); }, Shortened());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: unsupported value: NaN");
  EXPECT_FALSE(Is(st.error(), kErrSocketUnavailable));
}

// The real daemon: what a subscribed owner verb reads, and what it is told
// once the daemon has gone.
TEST(DaemonReads, AgainstTheRealDaemon) {
  // Uses the default bounds, not the shortened ones, since a real process answers in its own time.
  Home h;
  e2e::DaemonWithSession d = e2e::StartWithSession(h, "reads-1");
  ASSERT_TRUE(d.seen);

  const TopicRead got = TopicFromDaemon(h.socket(), "sessions", 10 * kSecond);
  ASSERT_EQ(got.reason, "");
  Result<wire::Sessions> sessions = json::Decode<wire::Sessions>(got.value);
  ASSERT_TRUE(sessions) << sessions.error().text();
  bool found = false;
  // Looks through the whole list for the id, without assuming the session's position or that it is
  // the only one.
  for (const wire::Session& s : sessions->sessions) found |= s.key.native_session_id == "reads-1";
  EXPECT_TRUE(found) << got.value;

  // The stop must come before the second read: the same path and the same call then give
  // kDaemonNotRunning, where a daemon still accepting would give a value.
  e2e::StopAndExpectDrain(*d.daemon);
  const TopicRead gone = TopicFromDaemon(h.socket(), "sessions", 10 * kSecond);
  EXPECT_EQ(gone.value, "");
  EXPECT_EQ(gone.reason, kDaemonNotRunning);

  // This match would accept any line, so the failure can only come from the connection.
  Status st = SocketRequest(h.socket(), Ask{}, 5 * kSecond,
                            [](std::string_view) -> Result<bool> { return true; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrSocketUnavailable)) << st.error().text();
  // The joined text has the sentinel on its first line and the network error, which names the
  // socket path, after it.
  EXPECT_EQ(Split(st.error().text(), "\n")[0], "daemon socket unavailable");
  EXPECT_NE(st.error().text().find("dial unix " + h.socket()), std::string::npos)
      << st.error().text();
}

}  // namespace
}  // namespace kesh::cli
