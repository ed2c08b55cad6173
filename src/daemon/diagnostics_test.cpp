#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "config/config.h"
#include "daemon/build_log.h"
#include "daemon/click_clock.h"
#include "daemon/pprof.h"
#include "platform/env.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::daemon {
namespace {

using testing::FakeClock;

struct HttpReply {
  int status = 0;
  std::string body;
};

// One GET over a fresh loopback connection, read to the end: the status
// from the status line and the body by its Content-Length.
std::optional<HttpReply> HttpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        raw.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const size_t head_end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return std::nullopt;
  HttpReply r;
  r.status = std::stoi(raw.substr(9, 3));
  r.body = raw.substr(head_end + 4);
  const std::string head = raw.substr(0, head_end);
  const size_t cl = head.find("\r\nContent-Length: ");
  if (cl == std::string::npos || std::stoul(head.substr(cl + 18)) != r.body.size())
    return std::nullopt;
  return r;
}

struct DiagLines {
  std::vector<std::string> got;
  LineSink logf() {
    return [this](std::string_view l) { got.emplace_back(l); };
  }
};

TEST(ClickClock, LinesCarryMicrosecondsAndSixDigitTimes) {
  FakeClock clock(FromCivil(2026, 5, 1, 9, 30, 0, 123456789));
  DiagLines lines;
  ClickClock c = ClickClock::Start("rev-1", lines.logf(), clock);
  clock.Advance(1500 * kMicrosecond + 999 * kNanosecond);
  c.Mark("stored");
  ASSERT_EQ(lines.got.size(), 2u);
  EXPECT_EQ(lines.got[0], "click rev-1 received +0 µs at=2026-05-01T09:30:00.123456Z");
  EXPECT_EQ(lines.got[1], "click rev-1 stored +1500 µs at=2026-05-01T09:30:00.124957Z");
}

TEST(ClickClock, IdsThatCannotBeLoggedBecomeADash) {
  const struct {
    std::string id;
    std::string want;
  } cases[] = {
      {"", "-"},
      {std::string(65, 'a'), "-"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {"a b", "-"},
      {"ok.id_1-2", "ok.id_1-2"},
      {"é", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(LogID(c.id), c.want);
  }
}

TEST(ClickClock, SilentClockWritesNothing) {
  FakeClock clock;
  ClickClock c = ClickClock::Silent("x", clock);
  c.Mark("built");  // must not crash or write
  EXPECT_EQ(c.id(), "x");
}

// Reads what was written to the write end of a pipe.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(BuildLog, OneLinePerTimedBuildAndNoneOtherwise) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto timing = std::make_shared<wire::BuildTiming>();
  timing->Add(wire::BuildStage::kJournal, 1500 * kMicrosecond);
  timing->Finish();
  timing->marks = 4;
  wire::Snapshot timed;
  timed.timing = timing;

  MakeBuildLogger(true, p[1])("", timed);
  MakeBuildLogger(true, p[1])("", wire::Snapshot{});  // no timing: no line
  MakeBuildLogger(false, p[1])("", timed);            // off: no line
  BuildFunc b = LoggedBuild([&](Time) { return timed; }, MakeBuildLogger(true, p[1]));
  b(Time{}, "a b");
  ::close(p[1]);
  const std::string out = Drain(p[0]);
  ::close(p[0]);
  const std::string line = timing->Line("-") + "\n";
  EXPECT_EQ(out, line + line);
  EXPECT_EQ(out.rfind("build id=- total_us=", 0), 0u) << out;
}

class Env {
 public:
  std::map<std::string, std::string> vars;
  platform::EnvLookup lookup() {
    return [this](const std::string& k) -> std::optional<std::string> {
      auto it = vars.find(k);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(Pprof, ServesIndexAndCmdlineAnd501ForProfiles) {
  auto ep = StartPprof("localhost:0");
  ASSERT_TRUE(ep) << ep.error().text();
  ASSERT_TRUE(*ep);
  const std::string addr = (*ep)->Addr();
  ASSERT_EQ(addr.rfind("localhost:", 0), 0u) << addr;
  const int port = std::stoi(addr.substr(addr.find(':') + 1));
  EXPECT_GT(port, 0);
  auto index = HttpGet(port, "/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("cmdline"), std::string::npos);
  auto cmd = HttpGet(port, "/debug/pprof/cmdline");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->status, 200);
  std::string want = kesh::testing::ReadFile("/proc/self/cmdline");
  ASSERT_FALSE(want.empty());
  want.pop_back();  // the arguments joined by NUL, without the final one
  EXPECT_EQ(cmd->body, want);
  EXPECT_NE(cmd->body.find("kesh_daemon_test"), std::string::npos);
  // Appended, not concatenated: g++ 12 warns falsely on string + literal.
  std::string no_profiler(kNoProfiler);
  no_profiler += ".\n";
  for (const char* path : {"/debug/pprof/profile", "/debug/pprof/symbol", "/debug/pprof/trace",
                           "/debug/pprof/heap"}) {
    SCOPED_TRACE(path);
    auto r = HttpGet(port, path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 501);
    EXPECT_EQ(r->body, no_profiler);
  }
  auto other = HttpGet(port, "/debug/pprofx");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST(Pprof, StartUpLinesFollowTheSetting) {
  const struct {
    std::string value;
    bool refused;
    bool serves;
  } cases[] = {
      {"off", false, false},
      {"", false, false},
      {"0.0.0.0:6060", true, false},
      {"localhost:0", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Env env;
    env.vars["HOME"] = "/nonexistent-home";
    env.vars["KESH_PPROF"] = c.value;
    config::Config cfg = config::Load(env.lookup());
    DiagLines out, err;
    auto ep = StartPprofFromConfig(cfg, out.logf(), err.logf());
    EXPECT_EQ(ep != nullptr, c.serves);
    if (c.refused) {
      ASSERT_EQ(err.got.size(), 1u);
      EXPECT_EQ(err.got[0], "kesh: KESH_PPROF=\"0.0.0.0:6060\" is not on, off or a loopback "
                            "address — no profiling endpoint");
    } else {
      EXPECT_TRUE(err.got.empty());
    }
    if (c.serves) {
      ASSERT_EQ(out.got.size(), 1u);
      EXPECT_NE(out.got[0].find("http://" + ep->Addr() + "/debug/pprof/"), std::string::npos);
      EXPECT_NE(out.got[0].find("no profiler"), std::string::npos);
    } else {
      EXPECT_TRUE(out.got.empty());
    }
  }
}

TEST(Pprof, AnAddressInUseIsAnError) {
  auto first = StartPprof("127.0.0.1:0");
  ASSERT_TRUE(first && *first);
  auto second = StartPprof((*first)->Addr());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("cannot bind"), std::string::npos);
}

}  // namespace
}  // namespace kesh::daemon
