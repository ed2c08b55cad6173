// What many readers of one large board cost a real `kesh team serve`: a
// team of 120 people whose summaries make a board of about 15.4 MB (the
// default bound is 16 MiB), and 32 check-ins answered with it held in
// flight at once (each reply's first bytes read, the rest left unread), on
// SQLite and on PostgreSQL. Reported, from the service's /proc status:
//   idle_MB             resident before any board was asked for
//   peak_above_idle_MB  the high-water mark above idle while the 32 replies
//                       were made and held
//   held_above_idle_MB  resident above idle with all 32 in flight
//   board_MB            one reply's body
// KESH_BOARD_KESH names another kesh binary to measure (an older build, for
// a before-and-after in one sitting).

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "sqldb/testing/test_database.h"
#include "teamsvc/testing/board_replies.h"
#include "teamsvc/testing/serve_child.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::teamsvc {
namespace {

constexpr int kPeople = 120;
constexpr size_t kSummaryBytes = 64000;
constexpr int kInFlight = 32;

void boardReplies(benchmark::State& state, sqldb::Dialect d) {
  const char* other = std::getenv("KESH_BOARD_KESH");
  const std::string binary = other && *other ? other : KESH_BINARY;
  for (auto _ : state) {
    auto t = sqldb::testing::TestDatabase::Make(d);
    if (!t) return state.SkipWithError(t.error().text().c_str());
    kesh::testing::TempDir dir;
    kesh::testing::WriteFile(dir.Sub("perms.json"), R"({"people": {}})");
    auto child = testing::ServeChild::Start(binary,
                                            {"--db", (*t)->address(), "--forge-file", dir.Sub("perms.json"),
                                             "--mail-dir", dir.Sub("mail"), "--addr", "127.0.0.1:0"},
                                            testing::ChildEnv(dir.path()));
    if (!child) return state.SkipWithError(child.error().text().c_str());
    // The child made the schema; the board goes in beside it.
    Result<testing::PlantedBoard> board = [&]() -> Result<testing::PlantedBoard> {
      KESH_ASSIGN_OR_RETURN(auto db, (*t)->Open());
      Result<testing::PlantedBoard> b = testing::PlantBoard(*db, kPeople, kSummaryBytes);
      (void)db->Close();
      return b;
    }();
    if (!board) return state.SkipWithError(board.error().text().c_str());
    if (Result<http::ClientReply> h = testing::CallServe(**child, "GET", "/healthz"); !h)
      return state.SkipWithError(h.error().text().c_str());
    const long pid = (*child)->pid();
    const int64_t idle = kesh::testing::StatusKB(pid, "VmRSS");
    std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";  // the peak starts again from here
    std::vector<std::string> keys(board->keys.begin(), board->keys.begin() + kInFlight);
    Result<testing::HeldReplies> held = testing::HeldReplies::Start((*child)->addr(), board->team, keys);
    if (!held) return state.SkipWithError(held.error().text().c_str());
    const int64_t resident = kesh::testing::StatusKB(pid, "VmRSS");
    const int64_t peak = kesh::testing::StatusKB(pid, "VmHWM");
    Result<std::vector<size_t>> sizes = held->Drain();
    if (!sizes) return state.SkipWithError(sizes.error().text().c_str());
    state.counters["idle_MB"] = static_cast<double>(idle) / 1024;
    state.counters["peak_above_idle_MB"] = static_cast<double>(peak - idle) / 1024;
    state.counters["held_above_idle_MB"] = static_cast<double>(resident - idle) / 1024;
    state.counters["board_MB"] = static_cast<double>(sizes->front()) / 1e6;
    (void)(*child)->Stop(SIGTERM);
  }
}

void BM_BoardRepliesInFlightSqlite(benchmark::State& state) { boardReplies(state, sqldb::Dialect::kSqlite); }
void BM_BoardRepliesInFlightPostgres(benchmark::State& state) { boardReplies(state, sqldb::Dialect::kPostgres); }
BENCHMARK(BM_BoardRepliesInFlightSqlite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoardRepliesInFlightPostgres)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh::teamsvc
