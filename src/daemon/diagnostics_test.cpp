#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "daemon/build_log.h"
#include "daemon/click_clock.h"
#include "daemon/pprof.h"
#include "daemon/pprof_symbols.h"
#include "daemon/pprof_trace.h"
#include "base/json_read.h"
#include "base/strings.h"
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
// host empty: "127.0.0.1:<port>", as a client that dialled it names it.
std::optional<HttpReply> HttpGet(int port, const std::string& path, std::string host = "") {
  if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  // A failed connect or a short send leaves raw empty, and the check of the status line below then
  // turns it into nullopt.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      // Reads until the server closes, which the "Connection: close" header asks for; on a
      // connection kept open this loop would block.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        raw.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const size_t head_end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return std::nullopt;
  HttpReply r;
  // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at offset 9.
  r.status = std::stoi(raw.substr(9, 3));
  r.body = raw.substr(head_end + 4);
  const std::string head = raw.substr(0, head_end);
  // The leading line break ties the match to the start of a header line. It counts in the 18
  // characters skipped below: 2 for the break and 16 for the name, colon and space.
  const size_t cl = head.find("\r\nContent-Length: ");
  // A body cut short, or longer than announced, counts as no reply, so a test cannot pass on half
  // a page. stoul stops at the carriage return that ends the number.
  if (cl == std::string::npos || std::stoul(head.substr(cl + 18)) != r.body.size())
    return std::nullopt;
  return r;
}

// Collects log lines for a test. The sink holds a pointer to this object, which must outlive
// whatever logs through it; each line is copied, since the view need not outlast the call.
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
  // The odd 999 ns show that times are cut, not rounded: 123456789 + 1500999 ns is 124957788 ns,
  // printed as .124957, and the elapsed 1500.999 µs prints as +1500.
  clock.Advance(1500 * kMicrosecond + 999 * kNanosecond);
  c.Mark("stored");
  // Two lines for one Mark: Start itself writes the "received" line.
  ASSERT_EQ(lines.got.size(), 2u);
  EXPECT_EQ(lines.got[0], "click rev-1 received +0 µs at=2026-05-01T09:30:00.123456Z");
  EXPECT_EQ(lines.got[1], "click rev-1 stored +1500 µs at=2026-05-01T09:30:00.124957Z");
}

// The pair of 64 and 65 characters pins the longest id that is still logged. A rejected id is
// replaced as a whole by the dash, not shortened or escaped, so a space in it cannot split the log
// line into extra fields.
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
  // Ends on 0, when the write end is closed and the pipe is empty, and on -1, which a non-blocking
  // read gives when a write end is still open but nothing is waiting.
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
  // The wrapped build logs by itself when called. Its id "a b" holds a space and is logged as "-",
  // just as the empty id of the first call is, so both lines come out equal.
  BuildFunc b = LoggedBuild([&](Time) { return timed; }, MakeBuildLogger(true, p[1]));
  b(Time{}, "a b");
  ::close(p[1]);
  const std::string out = Drain(p[0]);
  ::close(p[0]);
  const std::string line = timing->Line("-") + "\n";
  // Two of the four loggers write: the first direct call and the wrapped build. The expected text
  // comes from Line itself, so the check after this one pins the start of the format separately.
  EXPECT_EQ(out, line + line);
  EXPECT_EQ(out.rfind("build id=- total_us=", 0), 0u) << out;
}

// A made-up environment for config::Load. A name not in the map gives nullopt, which differs from
// a variable set to the empty string. The lookup points back at this object, so the object must
// outlive it.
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

// What the fake processor profiler was asked for.
std::atomic<int64_t> g_asked_seconds{0};

// Runs on the endpoint's side while the test thread waits in recv, hence the atomic. The length is
// stored in whole seconds, and the call returns at once instead of profiling for that long.
Result<std::string> FakeProfile(Duration length, const Context&) {
  g_asked_seconds.store(length / kSecond);
  return std::string("fake profile bytes");
}

// The endpoint tells failures apart by their code: this one becomes a 409.
Result<std::string> BusyProfile(Duration, const Context&) {
  return Fail(Code::kFailedPrecondition, "a processor profile is already being taken");
}

// This code becomes a 500, with the error's text after the endpoint's own words.
Result<std::string> UnstartableProfile(Duration, const Context&) {
  return Fail(Code::kInternal, "the processor profiler would not start");
}

// Sets the endpoint's processor profiler for one test.
struct ProfilerFor {
  // The destructor sets no profiler rather than the previous one, so these do not nest. Declare it
  // before the endpoint: locals go in reverse order, and the endpoint is then gone before its
  // profiler is.
  explicit ProfilerFor(CpuProfiler p) { SetCpuProfiler(p); }
  ~ProfilerFor() { SetCpuProfiler(nullptr); }
};

// Searches from the right, so a colon inside the host part would do no harm. With port 0 asked
// for, the address carries the port really bound.
int PortOf(const PprofEndpoint& ep) { return std::stoi(ep.Addr().substr(ep.Addr().rfind(':') + 1)); }

// A function of this test binary whose name the symbol page must find.
[[gnu::noinline]] int PprofSymbolProbe(int x) { return x * 3 + 1; }

TEST(Pprof, EachPageAnswersAndTheProfileIsCappedAndChecked) {
  ProfilerFor fake(&FakeProfile);
  // Port 0 lets the kernel choose a free port, so tests running side by side do not collide.
  auto ep = StartPprof("localhost:0");
  ASSERT_TRUE(ep) << ep.error().text();
  // The result can hold a null pointer without being an error, so both are checked before use.
  ASSERT_TRUE(*ep);
  ASSERT_EQ((*ep)->Addr().rfind("localhost:", 0), 0u) << (*ep)->Addr();
  const int port = PortOf(**ep);
  // The seconds are tried on both sides of each limit: 60 passes and 61 does not, 0 is refused,
  // and no value means 30. The trace page keeps the same range.
  const struct {
    std::string path;
    int status;
    std::string body_has;
    int64_t asked;  // the seconds the profiler was asked for, 0: not asked
  } cases[] = {
      {"/debug/pprof/", 200, "href=\"profile?seconds=30\"", 0},
      {"/debug/pprof/profile?seconds=2", 200, "fake profile bytes", 2},
      {"/debug/pprof/profile", 200, "fake profile bytes", 30},
      {"/debug/pprof/profile?seconds=60", 200, "fake profile bytes", 60},
      {"/debug/pprof/profile?seconds=61", 400, "seconds must be a whole number from 1 to 60", 0},
      {"/debug/pprof/profile?seconds=999", 400, "seconds must be a whole number from 1 to 60", 0},
      {"/debug/pprof/trace?seconds=3600", 400, "seconds must be a whole number from 1 to 60", 0},
      {"/debug/pprof/profile?seconds=0", 400, "seconds must be a whole number from 1 to 60", 0},
      {"/debug/pprof/profile?seconds=x", 400, "seconds must be a whole number", 0},
      {"/debug/pprof/trace?seconds=-1", 400, "seconds must be a whole number", 0},
      {"/debug/pprof/symbol", 200, "num_symbols: 1\n", 0},
      {"/debug/pprof/heap", 404, "unknown profile \"heap\"", 0},
      {"/debug/pprofx", 404, "404 page not found", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Cleared before each request, so a 0 afterwards proves that a refused request did not reach
    // the profiler.
    g_asked_seconds.store(0);
    auto r = HttpGet(port, c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_NE(r->body.find(c.body_has), std::string::npos) << r->body;
    EXPECT_EQ(g_asked_seconds.load(), c.asked);
  }
  auto cmd = HttpGet(port, "/debug/pprof/cmdline");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->status, 200);
  // The endpoint runs in this same process, so its command line is the test's own.
  std::string want = kesh::testing::ReadFile("/proc/self/cmdline");
  ASSERT_FALSE(want.empty());
  want.pop_back();  // the arguments joined by NUL, without the final one
  EXPECT_EQ(cmd->body, want);
}

// A request must name the endpoint as only this machine can: a foreign Host
// (a page elsewhere re-pointed at 127.0.0.1), the right name on another
// port, or no name is refused before any page is served.
TEST(Pprof, OnlyALoopbackHostWithTheBoundPortIsServed) {
  ProfilerFor fake(&FakeProfile);
  auto ep = StartPprof("127.0.0.1:0");
  ASSERT_TRUE(ep && *ep);
  const int port = PortOf(**ep);
  const std::string p = std::to_string(port);
  // Several hosts differ from a good one by a little, to catch loose matching: a good name as a
  // mere prefix, the right port with a digit added, an address with 256 in it. Any letter case of
  // localhost and other 127.x addresses pass.
  const struct {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + p, 200},
      {"localhost:" + p, 200},
      {"LocalHost:" + p, 200},
      {"[::1]:" + p, 200},
      {"127.1.2.3:" + p, 200},
      {"evil.example:" + p, 403},
      {"evil.example:6060", 403},
      {"localhost.evil.example:" + p, 403},
      {"127.0.0.1", 403},
      {"127.0.0.1:" + std::to_string(port + 1), 403},
      {"127.0.0.1:" + p + "0", 403},
      {"128.0.0.1:" + p, 403},
      {"127.0.0.256:" + p, 403},
      {":" + p, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    for (const char* path : {"/debug/pprof/cmdline", "/debug/pprof/", "/debug/pprof/profile?seconds=1"}) {
      g_asked_seconds.store(0);
      std::optional<HttpReply> r = HttpGet(port, path, c.host);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status) << path << ": " << r->body;
      if (c.status == 403) {
        EXPECT_EQ(r->body, "the profiling endpoint answers only requests addressed to 127.0.0.1:" + p +
                               " or localhost:" + p + " — a page from elsewhere cannot read it\n");
        EXPECT_EQ(g_asked_seconds.load(), 0) << "no profile was taken";
      }
    }
  }
}

TEST(Pprof, AProfileWithoutAProfilerIs501ABusyOne409AndAFailedOne500) {
  const struct {
    CpuProfiler profiler;
    int status;
    std::string body_has;
  } cases[] = {
      {nullptr, 501, "this build of kesh has no processor profiler"},
      {&BusyProfile, 409, "already being taken"},
      {&UnstartableProfile, 500, "could not take a processor profile: the processor profiler would not start"},
  };
  for (const auto& c : cases) {
    ProfilerFor p(c.profiler);
    auto ep = StartPprof("127.0.0.1:0");
    ASSERT_TRUE(ep && *ep);
    auto r = HttpGet(PortOf(**ep), "/debug/pprof/profile?seconds=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_NE(r->body.find(c.body_has), std::string::npos) << r->body;
  }
}

TEST(Pprof, TheSymbolPageNamesThisProgramsOwnFunctions) {
  ASSERT_EQ(PprofSymbolProbe(1), 4);
  const auto probe = reinterpret_cast<uintptr_t>(&PprofSymbolProbe);
  const SymbolTable& self = SymbolTable::Self();
  ASSERT_GT(self.size(), 0u);
  // One byte past the entry: a lookup must find the function that contains an address, not just
  // one that starts there.
  EXPECT_NE(self.Lookup(probe + 1).find("PprofSymbolProbe"), std::string_view::npos);
  EXPECT_EQ(self.Lookup(1), "");
  // A readable file that is not an ELF image must come back as an error, not as an empty table.
  Result<SymbolTable> not_elf = SymbolTable::Read("/proc/self/cmdline", 0);
  ASSERT_FALSE(not_elf);
  EXPECT_EQ(not_elf.error().code(), Code::kCorruption);

  auto ep = StartPprof("127.0.0.1:0");
  ASSERT_TRUE(ep && *ep);
  // Addresses joined by "+", as pprof asks: the unknown one gets no line.
  auto r = HttpGet(PortOf(**ep), fmt::format("/debug/pprof/symbol?{:#x}+0x1+junk", probe));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const std::vector<std::string> lines = Split(TrimSpace(r->body), "\n");
  // The count line and the probe's line; 0x1 and "junk" add none. The 1 in the first line is no
  // tally, as the page also gives it when no address is asked for.
  ASSERT_EQ(lines.size(), 2u) << r->body;
  EXPECT_EQ(lines[0], "num_symbols: 1");
  EXPECT_TRUE(lines[1].starts_with(fmt::format("{:#x} ", probe))) << lines[1];
  EXPECT_NE(lines[1].find("PprofSymbolProbe"), std::string::npos) << lines[1];
}

TEST(Pprof, ATraceIsTraceEventJsonOfTheStagesInItsWindow) {
  // Begun before the window opens: not in it.
  auto before = std::make_unique<ScopedStage>("pass", "before the window");
  auto ep = StartPprof("127.0.0.1:0");
  ASSERT_TRUE(ep && *ep);
  std::optional<HttpReply> r;
  // The reply comes only once the one-second window has closed, so the request needs its own
  // thread while this one makes stages. r belongs to that thread until the join.
  std::thread t([&] { r = HttpGet(PortOf(**ep), "/debug/pprof/trace?seconds=1"); });
  // Stages from another thread while the window is open.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!StageTraceOn() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(StageTraceOn());
  // A second trace while this one runs is refused.
  auto second = HttpGet(PortOf(**ep), "/debug/pprof/trace?seconds=1");
  {
    ScopedStage build("build", "full build");
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // A clock without a sink logs nothing, yet its marks still reach the trace as "click received"
  // and "click stored".
  ClickClock::Start("c-1", nullptr).Mark("stored");
  // Ended while the trace is meant to be still running, so it is the early start that keeps this
  // stage out of the result.
  before.reset();
  t.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_FALSE(StageTraceOn());
  Result<json::Document> doc = json::Document::Parse(r->body);
  ASSERT_TRUE(doc) << doc.error().text() << r->body;
  const json::Value events = doc->root().Get("traceEvents");
  ASSERT_TRUE(events.IsArray()) << r->body;
  EXPECT_EQ(doc->root().Get("displayTimeUnit").String(), "ms");
  std::map<std::string, json::Value> by_name;
  // Events sharing a name overwrite each other, so the last one is kept; returning true goes on to
  // the next element.
  events.ForEachElement([&](json::Value e) {
    by_name[std::string(e.Get("name").String().value_or(""))] = e;
    return true;
  });
  ASSERT_TRUE(by_name.count("process_name")) << r->body;
  // In the trace event format "M" marks metadata, here the process name, and "X" a complete event
  // with its own start and duration.
  EXPECT_EQ(by_name["process_name"].Get("ph").String(), "M");
  for (const char* name : {"full build", "click received", "click stored"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(by_name.count(name)) << r->body;
    const json::Value e = by_name[name];
    EXPECT_EQ(e.Get("ph").String(), "X");
    EXPECT_GE(e.Get("ts").Int().value_or(-1), 0);
    EXPECT_GE(e.Get("dur").Int().value_or(-1), 0);
    EXPECT_TRUE(e.Get("pid").IsInteger());
    EXPECT_TRUE(e.Get("tid").IsInteger());
  }
  EXPECT_EQ(by_name["full build"].Get("cat").String(), "build");
  // Durations are in microseconds: the 3 ms sleep inside the stage gives at least 3000.
  EXPECT_GE(by_name["full build"].Get("dur").Int().value_or(0), 3000);
  EXPECT_EQ(by_name["click stored"].Get("cat").String(), "click");
  EXPECT_FALSE(by_name.count("before the window"));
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
    // The settings come from this map, not from the environment the test runs in, and the home
    // folder named here is not a real one.
    env.vars["HOME"] = "/nonexistent-home";
    env.vars["KESH_PPROF"] = c.value;
    config::Config cfg = config::Load(env.lookup());
    DiagLines out, err;
    // A null endpoint stands for both "off" and "refused". What differs is the output: a refusal
    // writes one line to the error sink, a served endpoint one line to the log, and off writes
    // nothing.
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
      // Only the profiles served; "profile" where this build has a processor profiler.
      const std::string head = "pprof: http://" + ep->Addr() + "/debug/pprof/ (";
      const std::string tail = "cmdline, symbol, trace) — KESH_PPROF";
      EXPECT_TRUE(out.got[0] == head + tail || out.got[0] == head + "profile, " + tail) << out.got[0];
    } else {
      EXPECT_TRUE(out.got.empty());
    }
  }
}

TEST(Pprof, AnAddressInUseIsAnError) {
  auto first = StartPprof("127.0.0.1:0");
  ASSERT_TRUE(first && *first);
  // The first endpoint is still alive and its address names the real port, so this bind meets a
  // port in use.
  auto second = StartPprof((*first)->Addr());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("cannot bind"), std::string::npos);
}

}  // namespace
}  // namespace kesh::daemon
