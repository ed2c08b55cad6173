// The profiling endpoint of the real daemon: a processor profile taken over
// HTTP that google-pprof reads with the executable's own symbols, one
// profile at a time, and a trace of the daemon's own passes that parses as
// trace-event JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/json_read.h"
#include "base/strings.h"
#include "http/client.h"
#include "cli/common/testing/e2e_home.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using e2e::Home;

Result<http::ClientReply> Get(const std::string& base, const std::string& path) {
  http::ClientRequest req;
  req.url = base + path;
  req.timeout = 30 * kSecond;
  req.max_reply = 64 << 20;
  return http::Exchange(Context::Background(), req);
}

// The daemon's endpoint from its banner, "http://127.0.0.1:port".
std::string EndpointOf(testing::Background& d) {
  auto banner = d.WaitErr("pprof: http://", e2e::kStartWithin);
  if (!banner) return "";
  const std::string& t = banner->text;
  const size_t at = t.find("http://");
  return t.substr(at, t.find("/debug/pprof/", at) - at);
}

TEST(PprofDaemon, AProfileReadsInPprofAndASecondAtOnceIsRefused) {
  Home h;
  auto d = h.Daemon({}, {"KESH_PPROF=127.0.0.1:0"});
  const std::string base = EndpointOf(*d);
  ASSERT_FALSE(base.empty()) << d->Err();
  ASSERT_TRUE(d->WaitErr(e2e::kServing, e2e::kStartWithin)) << d->Err();

  Result<http::ClientReply> first, second;
  std::thread a([&] { first = Get(base, "/debug/pprof/profile?seconds=3"); });
  // The second is sent once the first is being served (the daemon logs its
  // start): whichever reaches the profiler first, the other is refused.
  const bool began = d->WaitErr("pprof: a processor profile of 3s begins", e2e::kStartWithin).has_value();
  std::thread b([&] { second = Get(base, "/debug/pprof/profile?seconds=3"); });
  // Work for the profile to sample: the first symbol look-up reads and
  // demangles the executable's symbol table.
  Result<http::ClientReply> symbols = Get(base, "/debug/pprof/symbol");
  a.join();
  b.join();
  ASSERT_TRUE(began) << d->Err();
  ASSERT_TRUE(first && second && symbols);
  EXPECT_EQ(symbols->body, "num_symbols: 1\n");
  std::vector<int> statuses = {first->status, second->status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409})) << first->body << second->body;
  const std::string& profile = first->status == 200 ? first->body : second->body;

  testing::TempDir dir;
  const std::string file = dir.path() + "/profile";
  testing::WriteFile(file, profile);
  testing::ProgramResult top =
      testing::RunProgram({"google-pprof", "--text", KESH_BINARY, file}, {"PATH=/usr/bin:/bin", "HOME=" + h.home()});
  EXPECT_EQ(top.exit_code, 0) << top.err;
  // A loaded machine may give the daemon too little processor time in the
  // window for one sample, and pprof then prints no total: what it reads
  // must still be a profile, and a total it prints counts samples.
  EXPECT_EQ(top.err.find("rror"), std::string::npos) << top.err;
  if (const size_t total = top.out.find("Total: "); total != std::string::npos) {
    EXPECT_GT(std::stoi(top.out.substr(total + 7)), 0) << top.out;
  }
  e2e::StopAndExpectDrain(*d);
}

TEST(PprofDaemon, ATraceHoldsTheDaemonsScansAsTraceEvents) {
  Home h;
  auto d = h.Daemon({}, {"KESH_PPROF=127.0.0.1:0", "KESH_SCAN_INTERVAL=100ms"});
  const std::string base = EndpointOf(*d);
  ASSERT_FALSE(base.empty()) << d->Err();
  ASSERT_TRUE(d->WaitErr(e2e::kServing, e2e::kStartWithin)) << d->Err();
  Result<http::ClientReply> trace = Get(base, "/debug/pprof/trace?seconds=2");
  ASSERT_TRUE(trace) << trace.error().text();
  ASSERT_EQ(trace->status, 200) << trace->body;
  Result<json::Document> doc = json::Document::Parse(trace->body);
  ASSERT_TRUE(doc) << doc.error().text();
  int scans = 0;
  doc->root().Get("traceEvents").ForEachElement([&](json::Value e) {
    if (e.Get("name").String() == "scan" && e.Get("cat").String() == "pass" && e.Get("ph").String() == "X" &&
        e.Get("ts").IsInteger() && e.Get("dur").IsInteger())
      ++scans;
    return true;
  });
  EXPECT_GT(scans, 0) << trace->body;
  e2e::StopAndExpectDrain(*d);
}

}  // namespace
}  // namespace kesh::cli
