#include "messaging/receipts.h"

#include "messaging/late_receipts.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "testing/temp_dir.h"

namespace kesh::messaging {
namespace {

using kesh::testing::TempDir;

// A runtime's connection to the reply socket.
int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Say(const std::string& path, const std::string& bytes) {
  int fd = Dial(path);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Whether the peer hung up within the wait (nothing is ever written back).
bool HungUp(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return false;
  char c;
  return ::read(fd, &c, 1) <= 0;  // end of file, or reset when bytes were left unread
}

TEST(ReplyPath, BesideTheSessionSocket) {
  const Time at = FromUnix(1767225600, 123456789);
  Result<std::string> ok = ReplyPath("/tmp/cc/4242.sock", at, 77);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, "/tmp/cc/kesh-reply-77-456789.sock");

  struct Case {
    std::string socket, want;
  } cases[] = {
      {"/4242.sock", "cannot place a reply socket beside \"/4242.sock\""},
      {"4242.sock", "cannot place a reply socket beside \"4242.sock\""},
      {"/" + std::string(79, 'd') + "/1.sock",
       "no reply socket path short enough beside /" + std::string(79, 'd') +
           "/1.sock (106 bytes, max 100) — receipts cannot be collected from this session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    Result<std::string> got = ReplyPath(c.socket, at, 77);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(Receipt, ParsedFromTheRuntimesLine) {
  const Time at = FromUnix(1767225600);
  struct Case {
    std::string line;
    Receipt want;
  } cases[] = {
      {R"({"type":"receipt","orig_msg_id":"m1","status":"expired","status_detail":"refused","reason":"busy"})",
       {"m1", "refused", "busy", "", at, "", ""}},
      {R"({"state":"delivered","detail":"to the model"})", {"", "delivered", "to the model", "", at, "", ""}},
      {R"({"status":"dropped","state":"held","reason":"r","detail":"d","drop_reason":"full","action":"drop"})",
       {"", "dropped", "r", "full", at, "drop", ""}},
      {"not json at all", {"", "", "", "", at, "", ""}},
      {R"(["a"])", {"", "", "", "", at, "", ""}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.line);
    c.want.Raw = c.line;
    EXPECT_EQ(ParseReceipt(c.line, at), c.want);
  }
  for (std::string s : {"delivered", "held", "denied", "dropped", "expired", "refused"})
    EXPECT_TRUE((Receipt{"", s}).Understood()) << s;
  for (std::string s : {"accepted", "", "Delivered"}) EXPECT_FALSE((Receipt{"", s}).Understood()) << s;
}

class RepliesTest : public ::testing::Test {
 protected:
  void Open(ListenOptions o = {}) {
    Result<std::unique_ptr<Replies>> r = Replies::Listen(dir_.Sub("4242.sock"), std::move(o));
    ASSERT_TRUE(r) << r.error().text();
    replies_ = std::move(*r);
  }
  TempDir dir_;
  std::unique_ptr<Replies> replies_;
};

TEST_F(RepliesTest, ASocketOnlyItsOwnerCanOpen) {
  const mode_t old = ::umask(0);
  Open();
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::lstat(replies_->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(path::Dir(replies_->Path()), dir_.path());
  EXPECT_TRUE(HasPrefix(path::Base(replies_->Path()), "kesh-reply-" + std::to_string(::getpid()) + "-"));
}

TEST_F(RepliesTest, WaitFindsItsOwnReceipt) {
  Open();
  const std::string p = replies_->Path();
  // Arrived before the wait: kept and found at once.
  Say(p, "{\"orig_msg_id\":\"early\",\"status\":\"held\"}\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto [early, ok1] = replies_->Wait("early", 2 * kSecond);
  ASSERT_TRUE(ok1);
  EXPECT_EQ(early.State, "held");
  EXPECT_EQ(early.Raw, "{\"orig_msg_id\":\"early\",\"status\":\"held\"}");

  // Another message's receipt does not end the wait; its own does.
  std::thread runtime([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Say(p, "{\"orig_msg_id\":\"other\",\"status\":\"delivered\"}\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Two lines on one connection, the last one without a line feed.
    Say(p, "\n  {\"orig_msg_id\":\"x\",\"status\":\"dropped\"}\n{\"orig_msg_id\":\"mine\",\"status\":\"delivered\"}");
  });
  auto [mine, ok2] = replies_->Wait("mine", 5 * kSecond);
  runtime.join();
  ASSERT_TRUE(ok2);
  EXPECT_EQ(mine.MessageID, "mine");
  EXPECT_EQ(mine.State, "delivered");

  auto [none, ok3] = replies_->Wait("never", 100 * kMillisecond);
  EXPECT_FALSE(ok3);
  EXPECT_EQ(none, Receipt{});
}

TEST_F(RepliesTest, ALineWithoutAnIDAnswersAnyWait) {
  Open();
  std::thread runtime([p = replies_->Path()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Say(p, "session busy\n");
  });
  auto [r, ok] = replies_->Wait("m-7", 5 * kSecond);
  runtime.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(r.Raw, "session busy");
  EXPECT_FALSE(r.Understood());
}

TEST_F(RepliesTest, APeerOfAnotherUserIsHungUpUnread) {
  ListenOptions o;
  o.owners.peer_of = [](int) -> Result<uid_t> { return ::geteuid() + 1000; };
  Open(std::move(o));
  int fd = Dial(replies_->Path());
  ASSERT_GE(fd, 0);
  const std::string line = "{\"orig_msg_id\":\"m\",\"status\":\"delivered\"}\n";
  // The daemon may hang up before the line is written.
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(HungUp(fd, 2000));
  ::close(fd);
  EXPECT_FALSE(replies_->Wait("m", 100 * kMillisecond).second);
}

TEST_F(RepliesTest, SilentAndOverlongConnectionsAreCut) {
  ListenOptions o;
  o.read_timeout = 100 * kMillisecond;
  Open(std::move(o));
  int silent = Dial(replies_->Path());
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(HungUp(silent, 3000));
  ::close(silent);

  int big = Dial(replies_->Path());
  ASSERT_GE(big, 0);
  std::string huge = "{\"orig_msg_id\":\"m\",\"status\":\"" + std::string((1 << 20) + 10, 'x');
  std::thread writer([&] { (void)::send(big, huge.data(), huge.size(), MSG_NOSIGNAL); });
  EXPECT_TRUE(HungUp(big, 3000));
  writer.join();
  ::close(big);
  EXPECT_FALSE(replies_->Wait("m", 50 * kMillisecond).second);
}

TEST_F(RepliesTest, CloseRemovesTheSocket) {
  Open();
  const std::string p = replies_->Path();
  int open_conn = Dial(p);
  ASSERT_GE(open_conn, 0);
  replies_->Close();
  struct stat st {};
  EXPECT_NE(::lstat(p.c_str(), &st), 0);
  EXPECT_EQ(Dial(p), -1);
  EXPECT_TRUE(HungUp(open_conn, 2000)) << "a connection still open is hung up";
  ::close(open_conn);
  replies_->Close();  // a second Close does nothing
}

TEST_F(RepliesTest, CloseEndsAWaitAtOnce) {
  Open();
  std::promise<bool> ended;
  std::future<bool> got = ended.get_future();
  std::thread waiter([&] { ended.set_value(replies_->Wait("m", 60 * kSecond).second); });
  // The waiter may be subscribed or not yet: either way Close ends it.
  replies_->Close();
  const bool in_time = got.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "Close left the wait running";
  waiter.join();
  EXPECT_FALSE(got.get());
  EXPECT_FALSE(replies_->Wait("m", 60 * kSecond).second);  // after Close: at once
}

// The daemon's ask answers first and collects the receipt afterwards.
TEST_F(RepliesTest, LateReceiptsRecordWhatComesAndCloseWhatDoesNot) {
  std::mutex mu;
  std::vector<std::string> recorded;
  auto record = [&](const Receipt& r) {
    std::lock_guard lock(mu);
    recorded.push_back(r.MessageID + " " + r.State);
  };
  std::string answered, silent;
  {
    LateReceipts later;
    Open();
    answered = replies_->Path();
    later.Await(std::move(replies_), "m1", 60 * kSecond, record);
    Result<std::unique_ptr<Replies>> second = Replies::Listen(dir_.Sub("4343.sock"));
    ASSERT_TRUE(second) << second.error().text();
    silent = (*second)->Path();
    later.Await(std::move(*second), "m2", 60 * kSecond, record);

    Say(answered, R"({"type":"receipt","orig_msg_id":"m1","status":"delivered"})" "\n");
    for (int i = 0; i < 500 && later.Pending() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(later.Pending(), 1u);  // m1's wait ended with its receipt
    struct stat st {};
    EXPECT_NE(::lstat(answered.c_str(), &st), 0) << "a finished wait closes its socket";
    EXPECT_EQ(::lstat(silent.c_str(), &st), 0);
  }  // destruction ends m2's 60 s wait at once
  EXPECT_EQ(recorded, std::vector<std::string>{"m1 delivered"});
  struct stat st {};
  EXPECT_NE(::lstat(silent.c_str(), &st), 0);
}

TEST(Replies, ListenRefusals) {
  Result<std::unique_ptr<Replies>> r = Replies::Listen("/4242.sock");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot place a reply socket beside \"/4242.sock\"");
  Result<std::unique_ptr<Replies>> gone = Replies::Listen("/nonexistent-dir/4242.sock");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(HasPrefix(gone.error().text(), "could not open a reply socket at /nonexistent-dir/kesh-reply-"))
      << gone.error().text();
  EXPECT_TRUE(HasSuffix(gone.error().text(), ": bind: no such file or directory"));
}

}  // namespace
}  // namespace kesh::messaging
