/*
 * Tests the bench's client in two halves: ParseLine and the Line helpers on literal text, then a
 * Client against a socket the test answers by hand. The second half runs as one conversation on
 * one connection, so its steps build on each other: a cut line, a long one, a bad one, the peer's
 * close and a send after it.
 */
#include "bench/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace kesh::bench {
namespace {

TEST(Client, ParseLineCases) {
  kesh::Result<Line> bad = ParseLine("not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("bench: a line from the daemon does not parse: "));
  kesh::Result<Line> untyped = ParseLine(R"({"topic":"outputs"})");
  ASSERT_FALSE(untyped);
  EXPECT_EQ(untyped.error().text(), "bench: a line from the daemon has no type");

  // Data of an unexpected shape is no error: the line parses, but has no parts to read.
  kesh::Result<Line> odd = ParseLine(R"({"type":"snapshot","data":[1,2]})");
  ASSERT_TRUE(odd);
  OutputRows rows;
  EXPECT_TRUE(odd->parts.empty());
  EXPECT_EQ(odd->SnapshotTopics(), 0);
  EXPECT_FALSE(odd->Outputs(rows));

  std::string snap = R"({"type":"snapshot","data":{)";
  for (size_t i = 0; i < Topics().size(); ++i) {
    if (i) snap += ",";
    const std::string& t = Topics()[i];
    // Two of the 22 topics are null, which leaves 20 to count. outputs is one of them, so Outputs
    // must report false although the key is present.
    snap += "\"" + t + "\":" + (t == "outputs" || t == "team" ? "null" : "{}");
  }
  snap += "}}";
  kesh::Result<Line> s = ParseLine(snap);
  ASSERT_TRUE(s);
  EXPECT_EQ(Topics().size(), 22u);
  EXPECT_EQ(s->SnapshotTopics(), 20);
  EXPECT_FALSE(s->Outputs(rows));
  EXPECT_EQ(s->Bytes, static_cast<int64_t>(snap.size()));

  kesh::Result<Line> none = ParseLine(R"({"type":"snapshot","data":{"work":{}}})");
  EXPECT_FALSE(none->Outputs(rows));
  kesh::Result<Line> patch =
      ParseLine(R"({"type":"patch","topic":"outputs","data":{"outputs":[{"id":"a"}]}})");
  EXPECT_FALSE(patch->Outputs(rows));
  // Row b has no reviewed member and so keeps the default false; its unknown title does not stop
  // the decoding.
  kesh::Result<Line> up = ParseLine(
      R"({"type":"update","topic":"outputs","data":{"outputs":[{"id":"a","reviewed":true},{"id":"b","title":"x"}]}})");
  ASSERT_TRUE(up->Outputs(rows));
  EXPECT_EQ(Unreviewed(rows), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(Applied(rows, "a"));
  EXPECT_FALSE(Applied(rows, "b"));
  // An id without a row counts as applied, so a caller waiting for a review to show does not wait
  // on a row that has left.
  EXPECT_TRUE(Applied(rows, "gone"));

  wire::ReviewOutputResult res;
  kesh::Result<Line> rr =
      ParseLine(R"({"type":"review_output_result","ok":true,"count":1,"detail":"done"})");
  ASSERT_TRUE(rr->ReviewResult(res));
  EXPECT_TRUE(res.ok);
  EXPECT_EQ(res.count, 1);
  EXPECT_FALSE(up->ReviewResult(res));
}

// A listening socket the test answers by hand.
struct Server {
  // dir must stay declared before path, whose initialiser uses it; it is also destroyed after the
  // descriptor is closed.
  testing::TempDir dir;
  std::string path = dir.Sub("s.sock");
  int lfd = -1;
  Server() {
    lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    EXPECT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(lfd, 4), 0);
  }
  ~Server() { ::close(lfd); }
};

TEST(Client, CutLinesAndLongLines) {
  Server srv;
  kesh::Result<Client> c = Client::Dial(srv.path, 5 * kSecond);
  ASSERT_TRUE(c) << c.error().text();
  // Dial has already succeeded by now: the listen backlog completes the connection before anyone
  // accepts it.
  int peer = ::accept(srv.lfd, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  ASSERT_EQ(WriteAll(peer, R"({"type":"upd)"), 0);
  const auto t0 = std::chrono::steady_clock::now();
  // Only half a line is there, so the 200 ms must run out; the half stays in the Client.
  kesh::Result<Line> first = c->ReadLine(t0 + std::chrono::milliseconds(200));
  ASSERT_FALSE(first);
  EXPECT_TRUE(IsTimeout(first.error())) << first.error().text();
  // Set by the call that timed out. The call that finishes the line must leave it alone, or the
  // measured time would lose the wait in between.
  const Steady first_byte = c->FirstByte;
  ASSERT_EQ(WriteAll(peer, "ate\"}\n"), 0);
  kesh::Result<Line> whole = c->ReadLine(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->Type, "update");
  EXPECT_EQ(c->FirstByte, first_byte);
  EXPECT_GT(whole->At, first_byte);

  // A 2 MiB line, then one without a type that is used up.
  const std::string big = R"({"type":"snapshot","data":{"x":")" + std::string(2 << 20, 'a') + "\"}}";
  // Written from a second thread because 2 MiB is more than a socket normally buffers: the write
  // would block until someone reads, and on one thread nobody would.
  std::thread w([&] { ASSERT_EQ(WriteAll(peer, big + "\n{\"a\":1}\n{\"type\":\"ok\"}\n"), 0); });
  kesh::Result<Line> l = c->ReadLine(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  w.join();
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(l->Bytes, static_cast<int64_t>(big.size()));
  // The line without a type fails but is consumed, so the next read gives the "ok" line and not
  // the same error again.
  kesh::Result<Line> no_type = c->ReadLine(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(no_type);
  kesh::Result<Line> next = c->ReadLine(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Type, "ok");

  ::close(peer);
  // The buffer is empty by now, so the read meets the end of the stream, which must not pass for a
  // timeout.
  kesh::Result<Line> eof = c->ReadLine(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(eof);
  EXPECT_FALSE(IsTimeout(eof.error()));

  // Sending to the gone peer fails as a value, with SIGPIPE's default
  // action back (the test main ignores it), as in kesh bench.
  void (*was)(int) = std::signal(SIGPIPE, SIG_DFL);
  Status sent = Ok();
  // Stops at the first failed send; a SIGPIPE here would end the whole test process.
  for (int i = 0; i < 3 && sent; ++i) sent = c->SendText(R"({"type":"ping"})");
  // Put back before the assertion, which returns from the test on failure and would leave the
  // default action in place for later tests.
  std::signal(SIGPIPE, was);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().text().find("write: "), std::string::npos) << sent.error().text();
}

}  // namespace
}  // namespace kesh::bench
