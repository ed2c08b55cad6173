// What a board at the bound costs a whole `kesh daemon` over a minute of
// pulls: a real `kesh team serve` (SQLite) whose team of 201 people holds
// 200 busy summaries (60 agents and 60 root tasks each, about 34 KB, each on
// the board twice: 15.6 MB as the service counts a board against its 16 MiB
// bound), the daemon signed in to it as the 201st, its team pass every 5 s and its board pulled every
// 15 s; and the same for a team of 20,000 quiet teammates (a board of about
// 15 MB in many small rows), and for 20,000 teammates whose machines never
// checked in (summaries:0, a board of about 6 MB of people and machines). Each case runs with no client (app:0) and with
// one client subscribed to the team page throughout, as the desktop app is
// (app:1), reading every line it is sent. Read from the daemon's /proc status:
//   idle_MB             resident once serving, signed in on no team yet
//   peak_above_idle_MB  the high-water mark above idle over the minute
//   end_above_idle_MB   resident above idle at the minute's end
//   pulls               check-ins the service stored in the minute
//   app_read_MB         what the subscribed client read (app:1)
//   board_MB            the board's body as the service sends it
//   bound_MB            what the peak above idle may be: 100 MB for the
//                       20,000 quiet teammates, else ten times the board
//                       and 100 MB
//   within_bound        1 when the peak is within it; a peak past it is
//                       also said on the standard error, as "ABOVE THE BOUND"
// KESH_TEAM_MEMORY_KESH names another kesh binary to run as the daemon (an
// older build, for a before-and-after in one sitting).

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <atomic>
#include <set>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cli/common/testing/e2e_home.h"
#include "platform/team_machine.h"
#include "sqldb/testing/test_database.h"
#include "base/json_record.h"
#include "team/state.h"
#include "team/summary.h"
#include "teamsvc/stamp.h"
#include "teamsvc/testing/board_replies.h"
#include "teamsvc/testing/plant.h"
#include "teamsvc/testing/serve_child.h"
#include "testing/background.h"
#include "testing/process.h"
#include "testing/scoped_env.h"
#include "testing/socket_client.h"

namespace {

using namespace kesh;
using kesh::cli::e2e::Home;

constexpr auto kMinute = std::chrono::seconds(60);

// A summary of 60 agents and 60 root tasks, about 34 KB.
std::string busySummary(int person) {
  team::Summary s;
  s.team = "Big";
  s.person.login = fmt::format("dev{}", person);
  s.person.machine = "box";
  s.capacity = "available";
  for (int i = 0; i < 60; ++i) {
    team::SummaryAgent a;
    a.name = fmt::format("agent-{}", i);
    a.repo = "github.com/acme/app";
    a.goal = "Keep the parser fast and the docs honest about it, one change at a time";
    a.state = "working";
    a.capacity = "available";
    s.agents.push_back(a);
    team::SummaryTask t;
    t.id = fmt::format("T-{}-{}", person, i);
    t.title = "Make the board smaller when it arrives at a machine";
    t.summary = "Says what the task is doing right now, briefly and plainly, in one sentence.";
    t.agent = a.name;
    t.state = "active";
    t.repo = "github.com/acme/app";
    for (int k = 0; k < 4; ++k) t.paths.push_back(fmt::format("src/team/file{}.cpp", k));
    s.root_tasks.push_back(t);
  }
  return json::Encode(s).value();
}

// A teammate with nothing running: under 800 bytes on the board, so 20,000
// of them make a board near its bound whose cost is in its rows.
std::string quietSummary(int person) {
  return fmt::format(R"({{"team":"Big","person":{{"login":"dev{}","machine":"box"}},"capacity":"available"}})",
                     person);
}

// range(0): the team's size besides the daemon's own person; 200 people
// are busy (the board at its bound), any other number quiet. range(1): 1
// for a client subscribed to the team page. range(2): 0 for teammates
// without a summary.
void BM_TeamBoardAtTheBoundOverAMinuteOfPulls(benchmark::State& state) {
  const int people = static_cast<int>(state.range(0));
  const bool app = state.range(1) != 0;
  const bool summaries = state.range(2) != 0;
  const std::function<std::string(int)> summary_of =
      !summaries      ? std::function<std::string(int)>([](int) { return std::string(); })
      : people == 200 ? std::function<std::string(int)>(busySummary)
                      : quietSummary;
  const char* other = std::getenv("KESH_TEAM_MEMORY_KESH");
  const std::string binary = other && *other ? other : KESH_BINARY;
  kesh::testing::ScopedEnv seed("KESH_MACHINE_SEED", "team-memory");
  for (auto _ : state) {
    auto t = sqldb::testing::TestDatabase::Make(sqldb::Dialect::kSqlite);
    if (!t) return state.SkipWithError(t.error().text().c_str());
    kesh::testing::TempDir dir;
    kesh::testing::WriteFile(dir.Sub("perms.json"), R"({"people": {}})");
    auto service = teamsvc::testing::ServeChild::Start(
        KESH_BINARY,
        {"--db", (*t)->address(), "--forge-file", dir.Sub("perms.json"), "--mail-dir", dir.Sub("mail"), "--addr",
         "127.0.0.1:0"},
        teamsvc::testing::ChildEnv(dir.path()));
    if (!service) return state.SkipWithError(service.error().text().c_str());

    Home h;
    auto db = (*t)->Open();
    if (!db) return state.SkipWithError(db.error().text().c_str());
    Result<teamsvc::testing::PlantedBoard> board = teamsvc::testing::PlantBoard(**db, people, 0, summary_of);
    if (!board) return state.SkipWithError(board.error().text().c_str());
    teamsvc::testing::PlantSpec me;
    me.login = "owner";
    me.machine_name = "desk";
    me.machine_id = platform::MachineID(h.state());
    Result<teamsvc::testing::PlantedKey> key = teamsvc::testing::PlantKey(**db, me);
    if (!key) return state.SkipWithError(key.error().text().c_str());
    const std::string now = teamsvc::Stamp(Now());
    if (Result<int64_t> in = (*db)->Exec(Context(),
                                         "INSERT INTO memberships (person_id, team_id, role, access, "
                                         "access_checked_at, joined_at) VALUES (?, ?, 'member', 'write', ?, ?)",
                                         {key->person_id, board->team, now, now});
        !in)
      return state.SkipWithError(in.error().text().c_str());

    std::unique_ptr<kesh::testing::Background> daemon = std::make_unique<kesh::testing::Background>(
        std::vector<std::string>{binary, "daemon"},
        h.Env({"KESH_TEAM_SERVICE_URL=" + (*service)->url(), "KESH_TEAM_IDLE_EVERY=5s",
               "KESH_MACHINE_SEED=team-memory"}));
    if (!daemon->WaitErr(cli::e2e::kServing, 60 * kSecond)) return state.SkipWithError("the daemon did not start");
    const long pid = daemon->pid();
    const int64_t idle = kesh::testing::StatusKB(pid, "VmRSS");

    // The app's stand-in: subscribed before the team is joined, it reads and
    // drops every line, so the daemon's bytes for it are made and sent.
    std::atomic<bool> done{false};
    std::atomic<int64_t> read_bytes{0};
    std::thread reader;
    if (app) {
      Result<kesh::testing::SocketClient> c = kesh::testing::SocketClient::Connect(h.socket());
      if (!c) return state.SkipWithError(c.error().text().c_str());
      if (!c->Send(R"({"type":"subscribe","client":"memory-bench","topics":["team"]})"))
        return state.SkipWithError("the subscription was not sent");
      reader = std::thread([&done, &read_bytes, c = std::move(*c)]() mutable {
        while (!done.load() && !c.eof()) {
          if (std::optional<std::string> line = c.ReadLine(200 * kMillisecond)) read_bytes += line->size();
        }
      });
    }
    const auto stop_reader = [&] {
      done = true;
      if (reader.joinable()) reader.join();
    };

    team::State st;
    st.service = (*service)->url();
    st.key = Secret(key->key);
    st.login = "owner";
    st.name = "Owner";
    st.signed_in_at = Now();
    st.mode = "team";
    st.teams = std::vector<team::Membership>{{board->team, "Big", "member", {"github.com/acme/app"}}};
    st.selected = board->team;
    if (Status saved = team::Save(h.state(), st); !saved) {
      stop_reader();
      return state.SkipWithError(saved.error().text().c_str());
    }

    // The minute runs from the first check-in the service stored; the
    // stamps of the daemon's summary row count the pulls.
    std::set<std::string> stamps;
    const auto stamp = [&]() -> std::string {
      Result<sqldb::Rows> r = (*db)->Query(Context(), "SELECT received_at FROM summaries WHERE machine_id = ?",
                                          {key->machine_id});
      return r && !r->rows.empty() ? r->rows[0].Text(0) : "";
    };
    const auto give_up = std::chrono::steady_clock::now() + kMinute;
    while (stamp().empty() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (stamp().empty()) {
      stop_reader();
      return state.SkipWithError(("the daemon never checked in: " + daemon->Err()).c_str());
    }
    const auto end = std::chrono::steady_clock::now() + kMinute;
    while (std::chrono::steady_clock::now() < end) {
      stamps.insert(stamp());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const int64_t peak = kesh::testing::StatusKB(pid, "VmHWM");
    const int64_t last = kesh::testing::StatusKB(pid, "VmRSS");
    state.counters["idle_MB"] = static_cast<double>(idle) / 1024;
    state.counters["peak_above_idle_MB"] = static_cast<double>(peak - idle) / 1024;
    state.counters["end_above_idle_MB"] = static_cast<double>(last - idle) / 1024;
    state.counters["pulls"] = static_cast<double>(stamps.size());
    stop_reader();
    if (app) state.counters["app_read_MB"] = static_cast<double>(read_bytes.load()) / (1 << 20);
    // After the minute: a check-in of the first teammate (with no summary)
    // reads the board the daemon was sent.
    std::optional<double> board_mb;
    if (Result<teamsvc::testing::HeldReplies> held =
            teamsvc::testing::HeldReplies::Start((*service)->addr(), board->team, {board->keys[0]})) {
      if (Result<std::vector<size_t>> sizes = held->Drain(); sizes && !sizes->empty()) {
        board_mb = static_cast<double>(sizes->front()) / (1 << 20);
        state.counters["board_MB"] = *board_mb;
      }
    }
    // The quiet teammates' aim, else ten times the board's bytes and 100 MB;
    // no bound is said without the board's size.
    const bool quiet = people != 200 && summaries;
    if (quiet || board_mb) {
      const double bound = quiet ? 100 : 10 * *board_mb + 100;
      const double above = static_cast<double>(peak - idle) / 1024;
      state.counters["bound_MB"] = bound;
      state.counters["within_bound"] = above <= bound ? 1 : 0;
      if (above > bound)
        fmt::print(stderr,
                   "ABOVE THE BOUND: people:{} app:{} summaries:{}: peak {:.1f} MB above idle, "
                   "bound {:.1f} MB\n",
                   people, app ? 1 : 0, summaries ? 1 : 0, above, bound);
    }
    (void)(*db)->Close();
    daemon->Kill(SIGTERM);
    daemon->Wait(20 * kSecond);
    (void)(*service)->Stop(SIGTERM);
  }
}
BENCHMARK(BM_TeamBoardAtTheBoundOverAMinuteOfPulls)
    ->ArgNames({"people", "app", "summaries"})
    ->ArgsProduct({{200, 20000}, {0, 1}, {1}})
    ->Args({20000, 0, 0})
    ->Args({20000, 1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
