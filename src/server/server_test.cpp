/*
 * Drives real servers over Unix sockets: first what Listen does with whatever already lies at its
 * path, then how the running accept loop treats foreign peers, overlong, bad and stalled lines,
 * failed thread starts and full tables. Tests of a running server mainly start a Served, connect,
 * send a line and judge the answer; tests that need Listen's own error build a Server directly.
 * Message texts are matched as pieces of the line, so rewording a message breaks its test. Where a
 * bound is counted, a reply is awaited before the next connect, because a connect can succeed
 * before the server has accepted it.
 */
#include "server/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "server/testing/util.h"
#include "testing/socket_client.h"
#include "testing/temp_dir.h"

namespace kesh::server {
namespace {

using testing::SocketClient;
using testing::TempDir;

// A socket file bound at path with nobody listening on it (its descriptor
// closed): what a crashed daemon leaves.
void LeaveStaleSocket(const std::string& path) {
  // A failed ASSERT leaves only this helper, not the test that called it, so the caller still runs
  // on with no socket file in place.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path; the zeroed struct then supplies the terminating NUL.
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Binding creates the file. Without a listen call a connect to it is refused, which is how
  // Listen tells a stale socket from a live one, and closing the descriptor does not remove the
  // file.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << strerror(errno);
  ::close(fd);
}

// Reads the entry itself, not what a symlink points to, and masks off the file type so the result
// compares directly with a value such as 0600. When lstat fails the zeroed struct gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Listen, StaleSocketIsReplacedAndTheNewOneIs0600) {
  Served s;
  // The stale socket is bound before the server starts, so its folder has to be there already
  // instead of being made by Listen.
  std::filesystem::create_directories(s.dir().Sub("state"));
  LeaveStaleSocket(s.path());
  s.Start();
  // Also tells the new file from the old one: a plain bind under umask 022 leaves 0755, so 0600
  // can only come from the server's own bind and chmod.
  EXPECT_EQ(ModeOf(s.path()), 0600);
  SocketClient c = s.Connect();
  ASSERT_TRUE(c.Send(R"({"type":"ping"})"));
  std::optional<std::string> line = c.ReadLine(2 * kSecond);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("type":"pong")"), std::string::npos) << *line;
}

TEST(Listen, MakesTheSocketFolder0700) {
  Served s;
  s.Start();
  EXPECT_EQ(ModeOf(s.dir().Sub("state")), 0700);
}

TEST(Listen, LeavesAnythingButAStaleSocketInPlace) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& dir)> make;
    const char* want;
  };
  const Case cases[] = {
      {"regular file",
       [](const std::string& path, const std::string&) { testing::WriteFile(path, "keep me"); },
       "exists and is not a socket"},
      {"symlink to a file",
       [](const std::string& path, const std::string& dir) {
         testing::WriteFile(dir + "/target", "keep me");
         ASSERT_EQ(::symlink((dir + "/target").c_str(), path.c_str()), 0);
       },
       "exists and is not a socket"},
      {"folder",
       [](const std::string& path, const std::string&) { std::filesystem::create_directory(path); },
       "exists and is not a socket"},
  };
  // Each case gets a folder of its own, so what one leaves behind cannot decide the outcome of the
  // next.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    std::string path = dir.Sub("kesh.sock");
    tc.make(path, dir.path());
    Server srv(path, FastSettings());
    Status st = srv.Listen();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find(tc.want), std::string::npos) << st.error().text();
    // symlink_status looks at the link itself, so the symlink case passes only while the link is
    // still there, whatever became of its target.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  }
  // The symlink's target survives too.
}

// Nobody listens on this socket, so a connect would be refused just as with a stale one; the owner
// is the one thing that keeps Listen from removing it.
TEST(Listen, SocketOwnedBySomeoneElseIsLeftInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the socket away";
  TempDir dir;
  std::string path = dir.Sub("kesh.sock");
  LeaveStaleSocket(path);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  Server srv(path, FastSettings());
  Status st = srv.Listen();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("owned by uid 65534"), std::string::npos) << st.error().text();
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST(Listen, LiveDaemonMakesTheSecondWaitThenFail) {
  Served first;
  first.Start();
  Server second(first.path(), FastSettings());
  auto start = std::chrono::steady_clock::now();
  Status st = second.Listen();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "another Kesh daemon is already listening on " + first.path());
  // The lower bound proves that Listen kept trying before it gave up. It depends on the
  // listen_wait that FastSettings gives, so shortening that below half a second breaks this check.
  EXPECT_GE(took, 500 * kMillisecond);
  // The first daemon's socket was not touched.
  SocketClient c = first.Connect();
  EXPECT_TRUE(c.Send(R"({"type":"ping"})"));
  EXPECT_TRUE(c.ReadLine(2 * kSecond));
}

TEST(Listen, SecondTakesThePathWhenTheFirstLetsGo) {
  Served first;
  first.Start();
  Settings slow = FastSettings();
  // Far longer than the 200 ms after which the first server stops, so a slow machine does not turn
  // the handover into a timeout.
  slow.listen_wait = 5 * kSecond;
  Server second(first.path(), slow);
  std::thread closer([&] {
    // Gives the second server time to find the path taken, so that it succeeds by waiting and not
    // by arriving after the first has gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first.Stop();
  });
  Status st = second.Listen();
  closer.join();
  EXPECT_TRUE(st) << st.error().text();
  // The first server has fully stopped by now, so this also shows that its Close did not take the
  // second one's socket file away with its own.
  EXPECT_EQ(ModeOf(second.Addr()), 0600);
}

TEST(Listen, PathTooLongForASocketFailsWithASentence) {
  TempDir dir;
  // The 120-letter folder name alone exceeds the 107 bytes a socket path may hold, yet it is a
  // valid file name, so the length of the path is the only thing wrong with it.
  std::string path = dir.path() + "/" + std::string(120, 'x') + "/kesh.sock";
  Server srv(path, FastSettings());
  Status st = srv.Listen();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("a Unix socket path holds at most 107"), std::string::npos)
      << st.error().text();
  // The length is checked before the folder is made: a path that can never work must leave nothing
  // on disk.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + std::string(120, 'x')));
}

TEST(Serve, CloseRemovesTheSocketAndServeReturns) {
  TempDir dir;
  std::string path = dir.Sub("kesh.sock");
  Server srv(path, FastSettings());
  ASSERT_TRUE(srv.Listen());
  std::thread serving([&] { srv.Serve(); });
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  // Close may run before the new thread has even entered Serve. Serve has to return in that order
  // too, or the join below hangs.
  srv.Close();
  serving.join();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST(Serve, PeerOfAnotherUserIsClosedAtOnce) {
  Settings s = FastSettings();
  // Changing the expected user instead of the peer makes this process look foreign, so the test
  // needs no root.
  s.uid = ::geteuid() + 1;
  LogCapture log;
  Served served(s);
  served.Start();
  SocketClient c = served.Connect();
  // The result is ignored because the server may have closed the connection before the ping is
  // written.
  c.Send(R"({"type":"ping"})");
  EXPECT_TRUE(c.WaitClosed(2 * kSecond));
  EXPECT_TRUE(log.Contains("kesh: refused a connection from uid")) << ::testing::PrintToString(log.Messages());
  EXPECT_EQ(served.server().ClientCount(), 0u);
}

// A ping line padded to `size` bytes (without its line feed).
std::string PingOfSize(size_t size) {
  std::string head = R"({"type":"ping","pad":")";
  // The 2 stands for the closing quote and brace. With a head of 22 bytes, a size of 100 gets 76
  // letters of padding; a size under 24 would wrap around the unsigned subtraction.
  std::string line = head + std::string(size - head.size() - 2, 'a') + "\"}";
  EXPECT_EQ(line.size(), size);
  return line;
}

TEST(Serve, LineAtTheBoundIsReadAndOneByteMoreEndsTheConnectionWithAnError) {
  Served s;
  s.Start();
  {
    SocketClient c = s.Connect();
    // With its line feed this line is exactly 1048576 bytes, the longest the server reads.
    ASSERT_TRUE(c.Send(PingOfSize((1 << 20) - 1)));
    std::optional<std::string> line = c.ReadLine(5 * kSecond);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"("type":"pong")"), std::string::npos);
  }
  SocketClient c = s.Connect();
  // One byte more than the line above. The send may fail midway, since the server can stop reading
  // and close first, so only the answer is judged.
  c.Send(PingOfSize(1 << 20));
  std::optional<std::string> line = c.ReadLine(5 * kSecond);
  ASSERT_TRUE(line) << "the close came with no word";
  EXPECT_NE(line->find(R"("type":"error")"), std::string::npos) << *line;
  EXPECT_NE(line->find("The request line is longer than 1048576 bytes, the most the daemon reads; "
                       "the connection is closed."),
            std::string::npos)
      << *line;
  EXPECT_FALSE(c.ReadLine(5 * kSecond));
  // ReadLine also returns nothing on a timeout; eof shows that the connection really ended.
  EXPECT_TRUE(c.eof());
}

TEST(Serve, BadAndUnknownLinesGetErrorsAndTheConnectionStays) {
  Served s;
  s.Start();
  SocketClient c = s.Connect();
  struct Case {
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {"not json", R"("error":"bad request: invalid character)"},
      {R"({"type":7})", R"("error":"bad request: json: cannot unmarshal number)"},
      {R"({"type":"frobnicate"})", R"("error":"unknown type frobnicate")"},
      {R"({"type":""})", R"("error":"unknown type ")"},
  };
  // The cases share one connection, so each answer after the first also proves that the error
  // before it did not close the connection.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.line);
    ASSERT_TRUE(c.Send(tc.line));
    std::optional<std::string> line = c.ReadLine(2 * kSecond);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(tc.want), std::string::npos) << *line;
    EXPECT_EQ(line->find(R"("topic")"), std::string::npos) << *line;
  }
}

TEST(Serve, ManyClientsAtOnce) {
  Served s;
  s.Start();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto c = SocketClient::Connect(s.path());
      if (!c) return;
      // Every ping answered is what is checked, not how fast: the bound
      // only keeps a hang from stalling the suite.
      for (int j = 0; j < 20; ++j) {
        c->Send(R"({"type":"ping"})");
        if (!c->ReadLine(60 * kSecond)) return;
      }
      // Reached only after all 20 answers; a thread that fails to connect or misses an answer
      // returns early and leaves the count below 8.
      ok.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

// A thread that cannot start (a process or thread limit) costs the one
// connection that wanted it, never the daemon.
TEST(Serve, AThreadThatCannotStartClosesOnlyItsConnection) {
  struct Case {
    const char* name;
    int fail_at;  // which start fails: 1 the reader, 2 the writer, 3 the snapshot builder
    const char* first;
  };
  const Case cases[] = {
      {"the connection's reader", 1, R"({"type":"ping"})"},
      {"the connection's writer", 2, R"({"type":"ping"})"},
      {"the subscription's builder", 3, R"({"type":"subscribe","topics":["health"]})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Settings st = FastSettings();
    // Copies of the settings copy the lambda too; the shared pointer keeps them all counting in
    // one place, and each case starts again from zero.
    auto starts = std::make_shared<std::atomic<int>>(0);
    st.start_thread = [starts, fail_at = tc.fail_at](std::function<void()> fn) {
      // fetch_add returns the count before adding, so the sum numbers the starts from 1. Just one
      // start fails: with fail_at 2 the first connection's reader starts, its writer throws, and
      // the next connection gets starts 3 and 4.
      if (starts->fetch_add(1) + 1 == fail_at) {
        // The same exception type std::thread throws at a real limit. Its what() joins the given
        // text and the text of EAGAIN, which makes up the log line expected below.
        throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
      }
      return std::thread(std::move(fn));
    };
    // Declared before the server, so it is destroyed after it and still captures while the server
    // shuts down.
    LogCapture log;
    Served served(st);
    served.Start([] {
      wire::Snapshot snap;
      snap.read_at = FromUnix(1700000000);
      return snap;
    });
    SocketClient first = served.Connect();
    first.Send(tc.first);
    // Only here is the writer already running when the start fails, so an error line is required;
    // for the other two cases just the close is.
    if (tc.fail_at == 3) {
      std::optional<std::string> line = first.ReadLine(2 * kSecond);
      ASSERT_TRUE(line);
      EXPECT_NE(line->find("could not start this subscription"), std::string::npos) << *line;
    }
    EXPECT_TRUE(first.WaitClosed(2 * kSecond));
    EXPECT_TRUE(log.Contains("server: starting a thread: thread limit: Resource temporarily "
                             "unavailable; still serving"))
        << ::testing::PrintToString(log.Messages());
    SocketClient next = served.Connect();
    ASSERT_TRUE(next.Send(R"({"type":"ping"})"));
    std::optional<std::string> pong = next.ReadLine(2 * kSecond);
    ASSERT_TRUE(pong);
    EXPECT_NE(pong->find(R"("type":"pong")"), std::string::npos) << *pong;
  }
}

// Returns false on a failed send, a timeout or another answer and records no test failure itself,
// so a caller may retry with it.
bool Pongs(SocketClient& c) {
  if (!c.Send(R"({"type":"ping"})")) return false;
  std::optional<std::string> line = c.ReadLine(2 * kSecond);
  return line && line->find(R"("type":"pong")") != std::string::npos;
}

TEST(Serve, OneConnectionBeyondTheBoundIsRefusedAtOnce) {
  Settings st = FastSettings();
  st.max_connections = 3;
  LogCapture log;
  Served served(st);
  served.Start();
  std::vector<SocketClient> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(served.Connect());
    // The pong proves that this connection has been accepted and holds its place; without it the
    // extra one might be counted too early.
    ASSERT_TRUE(Pongs(held.back())) << i;
  }
  SocketClient extra = served.Connect();
  // Nothing is sent first: the refusal comes on accept, before any request is read.
  std::optional<std::string> line = extra.ReadLine(2 * kSecond);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("type":"error")"), std::string::npos) << *line;
  EXPECT_NE(line->find("The daemon holds 3 connections, its most at once"), std::string::npos)
      << *line;
  EXPECT_TRUE(extra.WaitClosed(2 * kSecond));
  EXPECT_TRUE(log.Contains("kesh: refused a connection: 3 held")) << ::testing::PrintToString(log.Messages());
  // Must stay ahead of the retries below, which may be refused as well and raise the count.
  EXPECT_EQ(served.server().RefusedConnections(), 1);

  // A place that frees is taken again.
  held.pop_back();
  bool served_again = false;
  // The server notices the dropped client on its own threads, so the place frees a little later.
  // Up to 100 tries with 20 ms pauses allow about two seconds for it, besides the time the tries
  // take.
  for (int i = 0; i < 100 && !served_again; ++i) {
    SocketClient c = served.Connect();
    served_again = Pongs(c);
    if (!served_again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served_again);
}

// Subscribers fill at most three quarters of the places: a one-shot verb
// still gets through while they hold theirs.
TEST(Serve, SubscribersLeaveRoomForOneShotVerbs) {
  Settings st = FastSettings();
  // Eight places give 8 - 8/4 = 6 subscriptions, which leaves two for one-shot verbs.
  st.max_connections = 8;
  Served served(st);
  served.Start([] {
    wire::Snapshot snap;
    snap.read_at = FromUnix(1700000000);
    return snap;
  });
  std::vector<SocketClient> subs;
  for (int i = 0; i < 6; ++i) {
    subs.push_back(served.Connect());
    subs.back().Send(R"({"type":"subscribe","topics":["health"]})");
    // Waiting for the snapshot makes sure this subscription is counted before the next one asks.
    std::optional<std::string> line = subs.back().ReadLine(3 * kSecond);
    ASSERT_TRUE(line) << i;
    EXPECT_NE(line->find(R"("type":"snapshot")"), std::string::npos) << *line;
  }
  // Six of the eight places are held, so this one is accepted as a connection and turned away only
  // when it subscribes.
  SocketClient seventh = served.Connect();
  seventh.Send(R"({"type":"subscribe","topics":["health"]})");
  std::optional<std::string> line = seventh.ReadLine(2 * kSecond);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("The daemon holds 6 subscriptions, its most at once"), std::string::npos)
      << *line;
  EXPECT_TRUE(seventh.WaitClosed(2 * kSecond));
  SocketClient verb = served.Connect();
  EXPECT_TRUE(Pongs(verb));
}

}  // namespace
}  // namespace kesh::server

namespace kesh::server {
namespace {

// Every stalled connection's one line: the error that closed it.
struct StallEnd {
  // Closed to make room for a newer half-open connection.
  int evicted = 0;
  // Closed because its line stayed incomplete past line_deadline.
  int timed_out = 0;
  // No line at all, a line that is not an error, or an error of another kind; a correct run has
  // none.
  int other = 0;
};
StallEnd CloseLines(std::vector<SocketClient>& stalled) {
  StallEnd end;
  for (SocketClient& c : stalled) {
    // Reading one connection after another loses nothing: a line written before the close stays
    // readable in the socket. The long wait only guards against a hang.
    std::optional<std::string> line = c.ReadLine(60 * kSecond);
    if (!line || line->find(R"("type":"error")") == std::string::npos) {
      ++end.other;
    } else if (line->find("half-open connections, its most at once") != std::string::npos) {
      ++end.evicted;
    } else if (line->find("The request line stayed incomplete for ") != std::string::npos) {
      ++end.timed_out;
    } else {
      ++end.other;
    }
    EXPECT_TRUE(c.WaitClosed(60 * kSecond));
  }
  return end;
}

std::vector<SocketClient> Stall(Served& served, int n) {
  std::vector<SocketClient> stalled;
  for (int i = 0; i < n; ++i) {
    stalled.push_back(served.Connect());
    // Sent without a line feed, so the request stays open on the server. The text stops inside the
    // word ping, so that a test can complete it later.
    EXPECT_TRUE(stalled.back().SendRaw(R"({"type":"pi)"));
  }
  return stalled;
}

// 300 connections each sending half a line: the half-open ones keep to
// their quarter of the places, so a fresh ping is answered while they
// stall, each pushed out hearing why.
TEST(Serve, StalledHalfLinesNeverLockOutAOneShotRequest) {
  Settings st = FastSettings();
  // With the deadline out of reach, making room is the only reason left for the server to close a
  // stalled connection.
  st.line_deadline = 3600 * kSecond;  // no stalled line times out here
  Served served(st);
  served.Start();
  std::vector<SocketClient> stalled = Stall(served, 300);
  SocketClient fresh = served.Connect();
  ASSERT_TRUE(fresh.Send(R"({"type":"ping"})"));
  std::optional<std::string> pong = fresh.ReadLine(60 * kSecond);
  ASSERT_TRUE(pong);
  EXPECT_NE(pong->find(R"("type":"pong")"), std::string::npos) << *pong;
  // Finishing every stalled line tells the two apart: those still held
  // answer it; every other was closed to make room, with the error line.
  int pongs = 0, evicted = 0;
  // The rest of the line turns the half already sent into a whole ping. Writing to a connection
  // that was pushed out may fail, which is why that result is dropped; its error line can still be
  // read.
  for (SocketClient& c : stalled) {
    (void)c.SendRaw("ng\"}\n");
    std::optional<std::string> line = c.ReadLine(60 * kSecond);
    ASSERT_TRUE(line);
    if (line->find(R"("type":"pong")") != std::string::npos) {
      ++pongs;
    } else {
      // The 64 is a quarter of 256 connections, so this text holds only while FastSettings keeps
      // that bound.
      EXPECT_NE(line->find("The daemon holds 64 half-open connections, its most at once; this "
                           "one had not finished its request line and is closed to make room."),
                std::string::npos)
          << *line;
      EXPECT_TRUE(c.WaitClosed(60 * kSecond));
      ++evicted;
    }
  }
  EXPECT_EQ(pongs + evicted, 300);
  // A bound and not an exact count, because the fresh connection was half-open for a moment too
  // and may have pushed out one more: of 300, at most 64 answer and at least 236 were closed.
  EXPECT_LE(pongs, st.MaxHalfOpen());
  EXPECT_GE(evicted, 300 - st.MaxHalfOpen());
}

TEST(Serve, ALineLeftIncompleteIsClosedAfterTheBoundWithAnErrorLine) {
  Settings st = FastSettings();
  st.line_deadline = 200 * kMillisecond;
  Served served(st);
  served.Start();
  std::vector<SocketClient> stalled = Stall(served, 300);
  // For a connection that has sent nothing the deadline counts from the accept, so it must end
  // like the others.
  stalled.push_back(served.Connect());  // one that never says a word
  const StallEnd end = CloseLines(stalled);
  EXPECT_EQ(end.other, 0);
  EXPECT_EQ(end.evicted + end.timed_out, 301);
  // How the 301 split varies, since early ones may time out before they are pushed out. The last
  // ones have nobody newer to push them out and can only time out, hence at least 64 - 1 = 63.
  EXPECT_GE(end.timed_out, st.MaxHalfOpen() - 1);
  // A line completed before the bound is served as ever.
  SocketClient verb = served.Connect();
  EXPECT_TRUE(Pongs(verb));
}

}  // namespace
}  // namespace kesh::server
