// The plan limits and the spend under load, over a real engine, its
// maintainer and a socket server: a refresher moves the usage cache and
// refreshes as the daemon's limits pass does (the refresh, then a wake of
// the maintainer), new usage lands in a transcript and is scanned, a writer
// keeps the maintainer busy with registry writes meanwhile, and every change
// must reach each of several subscribers. A change that is never published
// shows as a subscriber that does not see it within the bound.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/json_record.h"
#include "config/config.h"
#include "daemon/testing/daemon_harness.h"
#include "engine/engine.h"
#include "registry/store.h"
#include "registry/testing/book_fixture.h"
#include "topics/runtimes/limits.h"
#include "wire/envelope.h"
#include "wire/lines.h"
#include "wire/runtimes.h"
#include "wire/topics_runtimes.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;

// Long enough for a loaded machine; a publication that is lost never comes.
constexpr Duration kReachWithin = 20 * kSecond;
constexpr int kRounds = 20;
constexpr int kSubscribers = 4;

void PubWrite(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp) << text;
  std::filesystem::rename(tmp, path);
}

// A usage cache whose five-hour window stands at percent.
std::string PubCache(int percent, Time now) {
  return fmt::format(
      R"({{"numStartups": 2, "cachedUsageUtilization": {{"fetchedAtMs": {}, "utilization": {{"limits": [
  {{"kind": "session", "percent": {}, "severity": "normal", "resets_at": "{}"}}]}}}}}})",
      UnixMilli(now), percent, FormatRFC3339(now + 2 * kHour));
}

// One assistant message of `input` fresh input tokens.
std::string PubUsageLine(int n, int64_t input, Time at) {
  return fmt::format(
      R"({{"type":"assistant","sessionId":"spent-1","timestamp":"{}","cwd":"/w","message":{{"id":"m{}","model":"claude-opus-5","role":"assistant","content":[{{"type":"text","text":"x"}}],"usage":{{"input_tokens":{},"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0}}}}}})"
      "\n",
      FormatRFC3339Nano(at), n, input);
}

// The topic's data on a line: an update's body or a snapshot's member.
std::string PubTopicData(const std::string& line, std::string_view topic) {
  auto env = wire::DecodeLine<wire::Envelope>(line);
  if (!env) return "";
  if (env->type == wire::kTypeUpdate) return env->topic == topic ? env->data.bytes : "";
  if (env->type != wire::kTypeSnapshot) return "";
  auto doc = json::Document::Parse(env->data.bytes);
  if (!doc) return "";
  std::string data(doc->root().Get(topic).RawText());
  return data == "null" ? "" : data;
}

// The claude five-hour percent a runtimes reading shows; -1 for none.
int FiveHourPercent(const std::string& data) {
  auto rt = json::Decode<wire::Runtimes>(data);
  if (!rt) return -1;
  for (const wire::Runtime& r : rt->runtimes) {
    if (r.id != "claude") continue;
    for (const wire::Window& w : r.windows)
      if (w.kind == "session") return static_cast<int>(w.percent);
  }
  return -1;
}

// Today's input tokens of the model a spend reading shows; -1 for none.
int64_t TodaysInput(const std::string& data) {
  auto sp = json::Decode<wire::Spend>(data);
  if (!sp) return -1;
  for (const wire::SpendRow& r : sp->by_model)
    if (r.model == "claude-opus-5" && r.window == "today") return r.tokens.input;
  return -1;
}

// A subscriber that remembers the latest reading of each topic it saw.
struct PubWatcher {
  testing::SocketClient client;
  int percent = -1;
  int64_t input = -1;

  // Reads until both readings are the wanted ones; false at the deadline.
  bool WaitFor(int want_percent, int64_t want_input, Duration timeout) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.count());
    while (percent != want_percent || input != want_input) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      std::optional<std::string> line =
          client.ReadLine(std::chrono::duration_cast<Duration>(left));
      if (!line) return false;
      if (std::string d = PubTopicData(*line, "runtimes"); !d.empty()) percent = FiveHourPercent(d);
      if (std::string d = PubTopicData(*line, "spend"); !d.empty()) input = TodaysInput(d);
    }
    return true;
  }
};

TEST(LimitsPublication, EveryRefreshAndNewUsageReachEverySubscriberWhileTheMaintainerIsBusy) {
  std::string home;
  testing::DaemonHarnessOptions opts;
  opts.configure = [&home](config::Config& cfg) {
    home = std::filesystem::path(cfg.StateDir).parent_path().string() + "/home";
    cfg.ClaudeJSON = home + "/.claude.json";
    cfg.ClaudeProjects = home + "/.claude/projects";
    cfg.CodexSessions = home + "/.codex/sessions";
    cfg.FreshnessBudget = kHour;
    cfg.Retention = 30 * 24 * kHour;
  };
  // Reconciliations rebuild every topic beside the passes.
  opts.timings.reconcile = 500 * kMillisecond;
  auto d = DaemonHarness::StartEngine(opts);
  ASSERT_TRUE(d) << d.error().text();
  engine::Engine& e = *(*d)->engine();

  // The refresh child writes the cache the way `claude -p /usage` does.
  std::atomic<int> cache_percent{0};
  topics::runtimes::SetRefreshChild(
      e, [&](const Context&, Duration, const runtimes::SeenSessions*, const limits::Cache&,
             runtimes::Children*) {
        PubWrite(home + "/.claude.json", PubCache(cache_percent.load(), Now()));
        limits::RefreshResult r;
        r.Attempted = true;
        r.BinaryFound = true;
        r.OK = true;
        return r;
      });
  ASSERT_TRUE((*d)->server().FullPublished()->WaitFor(kReachWithin));

  std::vector<PubWatcher> watchers;
  for (int i = 0; i < kSubscribers; ++i) {
    auto c = (*d)->Connect();
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(c->Send(R"({"type":"subscribe","topics":["runtimes","spend","sessions"]})"));
    watchers.push_back(PubWatcher{std::move(*c)});
  }

  // Registry writes through a second writer, each one a mark the
  // maintainer wakes for, in a burst beside each refresh; now and then a
  // full build, as a cold subscription asks for one.
  auto writer = registry::Registry::New((*d)->state());
  int writes = 0;
  auto burst = [&](int round) {
    for (int n = 0; n < 15; ++n) {
      registry::Session s = registry::bookfix::Live(fmt::format("busy-{}-{}", round % 4, n), 5 * kSecond);
      s.LastEventAt = Now();
      if (registry::bookfix::PutThrough(*writer, s)) ++writes;
      if (n == 7) {
        (*d)->paths().RequestFull();
      } else {
        (*d)->paths().Kick();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };

  const std::string transcript = home + "/.claude/projects/-w/spent-1.jsonl";
  std::filesystem::create_directories(std::filesystem::path(transcript).parent_path());
  int64_t spent = 0;
  for (int k = 1; k <= kRounds; ++k) {
    SCOPED_TRACE(fmt::format("round {}", k));
    // The limits pass: a refresh on a thread of its own, then a wake.
    cache_percent = k;
    std::thread busy([&] { burst(k); });
    std::thread pass([&] {
      topics::runtimes::RefreshLimits(e, Context::Background(), true);
      (*d)->paths().Kick();
    });
    // New usage, read by a scan turn while the refresh runs.
    {
      std::ofstream(transcript, std::ios::app) << PubUsageLine(k, 1000, Now());
      spent += 1000;
    }
    (*d)->paths().Tick();
    pass.join();
    busy.join();
    for (int i = 0; i < kSubscribers; ++i) {
      ASSERT_TRUE(watchers[i].WaitFor(k, spent, kReachWithin))
          << "subscriber " << i << " still reads " << watchers[i].percent << "% and "
          << watchers[i].input << " input tokens";
    }
  }
  EXPECT_EQ(writes, 15 * kRounds);
}

}  // namespace
}  // namespace kesh::daemon
