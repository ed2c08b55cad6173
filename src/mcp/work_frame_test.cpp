#include "mcp/work_frame.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "poke/poke.h"
#include "testing/temp_dir.h"

namespace kesh::mcp {
namespace {

// A listener on a real Unix socket that counts the poke lines it receives.
class PokeListener {
 public:
  explicit PokeListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path is a small fixed array; a longer path would be cut to fit, so the socket needs a
    // short one.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    // Started after listen, so a poke sent right after construction finds a socket that takes
    // connections.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms limit lets the loop look at stop_ again. With an endless wait the destructor's
        // join could hang.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::string got;
        char buf[64];
        // Reads until the sender closes, since a stream may deliver the line in pieces. Only a
        // connection that carried exactly one poke line is counted.
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got.append(buf, n);
        ::close(c);
        if (got == poke::kPokeLine) ++pokes_;
      }
    });
  }
  ~PokeListener() {
    // The thread must be gone before fd_ is closed, as it polls that descriptor until it sees the
    // flag.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // The count once no poke has arrived for a while.
  int Settled() {
    ::usleep(150000);
    return pokes_.load();
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  // Raised on the listener's thread and read on the test's, hence atomic.
  std::atomic<int> pokes_{0};
  std::thread thread_;
};

struct TestStore {
  int opened = 0;
};
struct TestCaller {
  std::string door;
  std::string native;
};
struct TestArgs {
  std::string action;
};
KESH_JSON_RECORD(TestArgs, KESH_F(action, "action"));

TEST(RecordToolBlock, PokesOnlyAfterAWriteThatDidNotFail) {
  testing::TempDir dir;
  const std::string sock = dir.Sub("kesh.sock");
  PokeListener listener(sock);
  TestStore store;
  int opens = 0;
  std::vector<TestCaller> callers;
  // Filled in by the action, the one place where the test can see the frame's context.
  std::optional<Time> deadline;
  WorkDoor<TestStore, TestCaller> door;
  door.door = "work";
  door.open = [&]() -> Result<TestStore*> {
    ++opens;
    return &store;
  };
  door.resolve = [&](std::string_view d, const selfreport::RuntimeCaller& c) {
    callers.push_back({std::string(d), c.native});
    return callers.back();
  };
  door.action = [&](const Context& ctx, TestStore&, const TestCaller&, std::string_view args) {
    deadline = ctx.Deadline();
    // Empty bytes are not JSON, so null is decoded in their place. Arguments that do not decode
    // leave act empty, which gives the text "did ".
    auto a = json::Decode<TestArgs>(args.empty() ? "null" : args);
    const std::string act = a ? std::string(ToLower(TrimSpace(a->action))) : "";
    ActionOutcome out{"did " + act};
    out.failed = act == "fail";
    // The action "fail" reports a write as well, so its case proves that a failure holds the poke
    // back even when something was written.
    out.wrote = act == "fail" || (!act.empty() && act != "available" && act != "slots");
    return out;
  };
  door.error_text = [](const Error& e) { return "unreachable: " + e.text(); };
  door.poke = [&] { poke::Poke(sock); };
  const selfreport::RuntimeCaller caller{"0199a213-81c0-7800-8aa1-bbab2a035a53", "", "", true};

  struct Case {
    std::string params;
    std::string text;
    bool failed;
    int pokes;  // in total so far
  };
  // The poke column is a running total: claim raises it to 1, and the three cases after it must
  // leave it there.
  const std::vector<Case> cases = {
      {R"({"name":"work","arguments":{"action":"available"}})", "did available", false, 0},
      {R"({"name":"work","arguments":{"action":"slots"}})", "did slots", false, 0},
      {R"({"name":"work","arguments":{"action":"claim"}})", "did claim", false, 1},
      {R"({"name":"work","arguments":{"action":"fail"}})", "did fail", true, 1},
      {R"({"name":"work","arguments":"claim"})", "did ", false, 1},
      {R"({"name":"work"})", "did ", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // Taken before the call, so the 30 s deadline cannot lie before this moment plus 30 s; the
    // lower check allows a second of slack.
    const Time before = Now();
    Result<std::string> r = RecordToolBlock(c.params, caller, door);
    if (c.failed) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.text);
      // A failed action is a failing text and must not look like a protocol error.
      EXPECT_FALSE(Is(r.error(), kErrBadParams));
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.text);
    }
    EXPECT_EQ(listener.Settled(), c.pokes);
    ASSERT_TRUE(deadline);
    EXPECT_GE(*deadline, before + 29 * kSecond);
    EXPECT_LE(*deadline, Now() + 30 * kSecond);
  }
  EXPECT_EQ(callers.front().door, "work");
  EXPECT_EQ(callers.front().native, caller.native);

  const int opened_before = opens;
  // Valid JSON but no object, so decoding fails before the store is opened.
  Result<std::string> bad = RecordToolBlock("[1]", caller, door);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrBadParams));
  EXPECT_TRUE(HasPrefix(bad.error().text(), "bad params: ")) << bad.error().text();
  EXPECT_EQ(opens, opened_before) << "nothing is opened for bad params";
}

TEST(RecordToolBlock, AStoreThatFailedToOpenIsTriedAgainAndThenKept) {
  int attempts = 0;
  TestStore store;
  // Attempts 1 and 2 fail and the third yields the store. The fourth call gets the kept pointer
  // without running this function, so the count ends at 3.
  KeptOpener<TestStore> opener([&]() -> Result<TestStore*> {
    if (++attempts <= 2) return Fail(Code::kUnavailable, "work.db is locked");
    return &store;
  });
  WorkDoor<TestStore, TestCaller> door;
  door.door = "plan";
  door.open = [&] { return opener(); };
  door.resolve = [](std::string_view, const selfreport::RuntimeCaller&) { return TestCaller{}; };
  int actions = 0;
  door.action = [&](const Context&, TestStore&, const TestCaller&, std::string_view) {
    ++actions;
    // Reports a write although door.poke is empty. The frame has to check for that, since calling
    // an empty std::function throws.
    return ActionOutcome{"ok", false, true};
  };
  door.error_text = [](const Error& e) { return "the work service is unreachable: " + e.text(); };
  for (int i = 0; i < 2; ++i) {
    Result<std::string> r = RecordToolBlock(R"({"arguments":{}})", selfreport::RuntimeCaller{}, door);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the work service is unreachable: work.db is locked");
  }
  for (int i = 0; i < 2; ++i) {
    Result<std::string> r = RecordToolBlock(R"({"arguments":{}})", selfreport::RuntimeCaller{}, door);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "ok");
  }
  EXPECT_EQ(attempts, 3) << "each failure is tried again; the store that opened is kept";
  // The two calls without a store never reached the action.
  EXPECT_EQ(actions, 2);
}

}  // namespace
}  // namespace kesh::mcp
