// What a flood of hook events for new sessions costs a whole `kesh daemon`:
// N lines {"event":"UserPromptSubmit","runtime":"claude_code",
// "session_id":"sp-<i>",…} (about 175 bytes each, what N hook calls leave)
// appended to the spool of a daemon that serves nothing else, read until
// the spool is drained, then 20 s more for the publications to settle. A
// client pings the socket every 200 ms throughout. Read from the daemon's
// /proc status and one snapshot of every topic at the end:
//   idle_MB                   resident once serving
//   peak_above_idle_MB        the high-water mark above idle
//   held_above_idle_MB        resident above idle once settled
//   published_MB              the bytes of every topic's snapshot at the end
//   sessions                  the sessions topic's total at the end
//   held_per_session_KB       held_above_idle / N
//   beyond_published_KB       (held_above_idle - published) / N
//   sessions_topic_B          the sessions topic's own bytes per session
//   beyond_sessions_B         held_above_idle / N - sessions_topic_B: what a
//                             session costs beyond what is published for it
//   bound_B                   the bound on beyond_sessions_B (4 KB)
//   within_bound              1 when beyond_sessions_B is within the bound
//   worst_ping_ms             the slowest ping answered (0 answered: -1)
//   unanswered_pings          pings the socket did not answer in 10 s
// KESH_HOOK_FLOOD_KESH names another kesh binary to run as the daemon (an
// older build, for a before-and-after in one sitting).

#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json_read.h"
#include "base/time.h"
#include "cli/common/testing/e2e_home.h"
#include "testing/background.h"
#include "testing/process.h"
#include "testing/socket_client.h"

namespace {

using namespace kesh;
using kesh::cli::e2e::Home;

// What a session may cost the daemon beyond the sessions topic's bytes for it.
constexpr double kBoundPerSession = 4096;

constexpr char kAllTopics[] =
    R"({"type":"subscribe","topics":["runtimes","spend","health","agents","sessions","watch","outputs",)"
    R"("definitions","runs","messages","flowcharts","work","plans","mirel","explorations","onboard","team",)"
    R"("scopes","workspaces","issues","repository_maps","scratchpad"]})";

// Whether any spool file (the live one or a claimed batch) is left.
bool SpoolLeft(const std::string& state) {
  DIR* d = ::opendir(state.c_str());
  if (d == nullptr) return false;
  bool left = false;
  while (struct dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with("hooks.spool")) left = true;
  }
  ::closedir(d);
  return left;
}

void BM_HookFloodOfNewSessions(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const char* other = std::getenv("KESH_HOOK_FLOOD_KESH");
  const std::string binary = other && *other ? other : KESH_BINARY;
  for (auto _ : state) {
    Home h;
    auto daemon = std::make_unique<kesh::testing::Background>(std::vector<std::string>{binary, "daemon"}, h.Env());
    if (!daemon->WaitErr(cli::e2e::kServing, 60 * kSecond)) return state.SkipWithError("the daemon did not start");
    const long pid = daemon->pid();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const int64_t idle = kesh::testing::StatusKB(pid, "VmRSS");

    std::atomic<bool> done{false};
    std::atomic<int64_t> worst_us{-1}, unanswered{0};
    std::thread pinger([&] {
      while (!done.load()) {
        const auto t0 = std::chrono::steady_clock::now();
        bool ok = false;
        if (Result<kesh::testing::SocketClient> c = kesh::testing::SocketClient::Connect(h.socket())) {
          if (c->Send(R"({"type":"ping"})")) {
            std::optional<std::string> line = c->ReadLine(10 * kSecond);
            ok = line && line->find("pong") != std::string::npos;
          }
        }
        const int64_t us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        if (ok) {
          worst_us = std::max(worst_us.load(), us);
        } else {
          ++unanswered;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });

    {
      // Stamped now: a fixed time falls out of the sessions topic's live
      // window within hours, and the topic then holds counts, not sessions.
      const std::string at = kesh::FormatRFC3339Nano9(kesh::Now());
      std::string lines;
      for (int i = 0; i < n; ++i) {
        lines += fmt::format(
            R"({{"event":"UserPromptSubmit","runtime":"claude_code","at":"{}",)"
            R"("session_id":"sp-{}","cwd":"/tmp/flood","transcript_path":"/tmp/flood/none/sp-{}.jsonl"}})"
            "\n",
            at, i, i);
      }
      kesh::testing::WriteFile(h.state() + "/hooks.spool", lines);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (SpoolLeft(h.state()) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const bool drained = !SpoolLeft(h.state());
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const int64_t peak = kesh::testing::StatusKB(pid, "VmHWM");
    const int64_t held = kesh::testing::StatusKB(pid, "VmRSS");
    done = true;
    pinger.join();

    int64_t published = 0, sessions = -1, shown = -1, sessions_topic = 0;
    if (Result<kesh::testing::SocketClient> c = kesh::testing::SocketClient::Connect(h.socket())) {
      if (c->Send(kAllTopics)) {
        if (std::optional<std::string> line = c->ReadLine(60 * kSecond)) {
          published = static_cast<int64_t>(line->size());
          if (Result<json::Document> doc = json::Document::Parse(*line)) {
            const json::Value topic = doc->root().Get("data").Get("sessions");
            sessions = topic.Get("total").Int().value_or(-1);
            shown = topic.Get("shown").Int().value_or(-1);
            sessions_topic = static_cast<int64_t>(topic.RawText().size());
          }
        }
      }
    }
    daemon->Kill(SIGTERM);
    daemon->Wait(20 * kSecond);
    if (!drained) return state.SkipWithError("the spool was not drained in 5 minutes");
    // Figures of a daemon that had not published every session yet would
    // read as a cheap one.
    if (sessions < n) {
      return state.SkipWithError(
          fmt::format("the sessions topic held {} of the {} sessions 20 s after the drain", sessions, n).c_str());
    }
    // Counted but not shown, a session costs the topic nothing: the figure
    // per published session would mean nothing.
    if (shown < n) {
      return state.SkipWithError(
          fmt::format("the sessions topic showed {} of its {} sessions", shown, sessions).c_str());
    }

    const double above = static_cast<double>(held - idle) * 1024;
    state.counters["idle_MB"] = static_cast<double>(idle) / 1024;
    state.counters["peak_above_idle_MB"] = static_cast<double>(peak - idle) / 1024;
    state.counters["held_above_idle_MB"] = static_cast<double>(held - idle) / 1024;
    state.counters["published_MB"] = static_cast<double>(published) / (1 << 20);
    state.counters["sessions"] = static_cast<double>(sessions);
    state.counters["held_per_session_KB"] = above / n / 1024;
    state.counters["beyond_published_KB"] = (above - static_cast<double>(published)) / n / 1024;
    const double topic_per_session = static_cast<double>(sessions_topic) / n;
    const double beyond = above / n - topic_per_session;
    state.counters["sessions_topic_B"] = topic_per_session;
    state.counters["beyond_sessions_B"] = beyond;
    state.counters["bound_B"] = kBoundPerSession;
    state.counters["within_bound"] = beyond <= kBoundPerSession ? 1 : 0;
    state.counters["worst_ping_ms"] = worst_us.load() < 0 ? -1 : static_cast<double>(worst_us.load()) / 1000;
    state.counters["unanswered_pings"] = static_cast<double>(unanswered.load());
  }
}
BENCHMARK(BM_HookFloodOfNewSessions)->ArgName("sessions")->Arg(10000)->Arg(40000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
