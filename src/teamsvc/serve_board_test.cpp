// `kesh team serve` with a board as large as its bound lets one grow: a
// summary that would pass the bound is refused, and answering check-ins with
// the board costs the service a bounded amount of memory, one reader or 32
// at once.
#include <signal.h>

#include <fstream>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sqldb/testing/test_database.h"
#include "teamsvc/limits.h"
#include "teamsvc/testing/board_replies.h"
#include "teamsvc/stamp.h"
#include "teamsvc/testing/plant.h"
#include "teamsvc/testing/serve_child.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::teamsvc {
namespace {

class TeamServeBoard : public ::testing::TestWithParam<sqldb::Dialect> {};

TEST_P(TeamServeBoard, ABoardAtItsBoundIsServedWithBoundedMemoryAndNoSummaryTakesItPast) {
  auto t = sqldb::testing::TestDatabase::Make(GetParam());
  ASSERT_TRUE(t) << t.error().text();
  kesh::testing::TempDir dir;
  kesh::testing::WriteFile(dir.Sub("perms.json"), R"({"people": {}})");
  auto child = testing::ServeChild::Start(KESH_BINARY,
                                          {"--db", (*t)->address(), "--forge-file", dir.Sub("perms.json"),
                                           "--mail-dir", dir.Sub("mail"), "--addr", "127.0.0.1:0"},
                                          testing::ChildEnv(dir.path()));
  ASSERT_TRUE(child) << child.error().text();

  // 120 people of one team, each with one machine whose 64,000-byte
  // summary is on the board twice: about 15.4 MB, under the default bound.
  constexpr int kPeople = 120;
  auto db = (*t)->Open();
  ASSERT_TRUE(db);
  const std::string now = Stamp(Now());
  const std::string team = "t_00000000000000aa";
  ASSERT_TRUE((*db)->Exec(Context(), "INSERT INTO teams (id, name, created_by, created_at) VALUES (?, 'Big', 'x', ?)",
                          {team, now}));
  ASSERT_TRUE((*db)->Exec(Context(), "INSERT INTO team_repos (team_id, remote, added_at) VALUES (?, ?, ?)",
                          {team, "github.com/acme/app", now}));
  const std::string pad = "{\"pad\":\"" + std::string(64000 - 10, 'x') + "\"}";
  std::vector<std::string> keys;
  for (int p = 0; p < kPeople; ++p) {
    testing::PlantSpec spec;
    spec.login = fmt::format("dev{}", p);
    spec.machine_name = "box";
    Result<testing::PlantedKey> k = testing::PlantKey(**db, spec);
    ASSERT_TRUE(k) << k.error().text();
    keys.push_back(k->key);
    ASSERT_TRUE((*db)->Exec(Context(),
                            "INSERT INTO memberships (person_id, team_id, role, access, access_checked_at, joined_at) "
                            "VALUES (?, ?, ?, 'write', ?, ?)",
                            {k->person_id, team, p == 0 ? "owner" : "member", now, now}));
    ASSERT_TRUE((*db)->Exec(Context(),
                            "INSERT INTO summaries (machine_id, team_id, received_at, body_json) VALUES (?, ?, ?, ?)",
                            {k->machine_id, team, now, pad}));
  }
  (void)(*db)->Close();

  const std::string target = "/v1/teams/" + team + ":checkin";
  Result<http::ClientReply> small = testing::CallServe(**child, "GET", "/healthz");
  ASSERT_TRUE(small) << small.error().text() << (*child)->err();
  const int64_t idle = kesh::testing::StatusKB((*child)->pid(), "VmRSS");
  for (int i = 0; i < 3; ++i) {
    Result<http::ClientReply> r = testing::CallServe(**child, "POST", target, keys[i], R"({"summary":null})");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body.substr(0, 300);
    EXPECT_GT(r->body.size(), 15'000'000u);
    EXPECT_LE(r->body.size(), static_cast<size_t>(Limits{}.board_bytes));
  }
  // A summary twice the size of the one it replaces would take the board past its bound.
  const std::string more = "{\"summary\":{\"pad\":\"" + std::string(2 * 64000, 'y') + "\"}}";
  Result<http::ClientReply> over = testing::CallServe(**child, "POST", target, keys[5], more);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413) << over->body.substr(0, 300);
  const int64_t peak = kesh::testing::StatusKB((*child)->pid(), "VmHWM");
  std::fprintf(stderr, "%s: idle %lld kB, peak %lld kB serving the board\n",
               sqldb::testing::DialectName(GetParam()).c_str(), static_cast<long long>(idle),
               static_cast<long long>(peak));
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak - idle, 100 * 1024) << "idle " << idle << " kB, peak " << peak << " kB";
#endif
  EXPECT_EQ((*child)->Stop(SIGTERM), 0);
}

// 32 replies of the board in flight at once (each begun, none read past
// its header) share the board's texts: the service holds one copy of them
// and 32 bounded rests, not 32 boards.
TEST_P(TeamServeBoard, ThirtyTwoRepliesInFlightHoldOneCopyOfTheBoard) {
  auto t = sqldb::testing::TestDatabase::Make(GetParam());
  ASSERT_TRUE(t) << t.error().text();
  kesh::testing::TempDir dir;
  kesh::testing::WriteFile(dir.Sub("perms.json"), R"({"people": {}})");
  auto child = testing::ServeChild::Start(KESH_BINARY,
                                          {"--db", (*t)->address(), "--forge-file", dir.Sub("perms.json"),
                                           "--mail-dir", dir.Sub("mail"), "--addr", "127.0.0.1:0"},
                                          testing::ChildEnv(dir.path()));
  ASSERT_TRUE(child) << child.error().text();
  auto db = (*t)->Open();
  ASSERT_TRUE(db);
  Result<testing::PlantedBoard> board = testing::PlantBoard(**db, 120, 64000);
  ASSERT_TRUE(board) << board.error().text();
  (void)(*db)->Close();

  ASSERT_TRUE(testing::CallServe(**child, "GET", "/healthz"));
  const int64_t idle = kesh::testing::StatusKB((*child)->pid(), "VmRSS");
  std::ofstream(fmt::format("/proc/{}/clear_refs", (*child)->pid())) << "5";  // the peak starts again here
  const std::vector<std::string> keys(board->keys.begin(), board->keys.begin() + 32);
  Result<testing::HeldReplies> held = testing::HeldReplies::Start((*child)->addr(), board->team, keys);
  ASSERT_TRUE(held) << held.error().text() << (*child)->err();
  const int64_t peak = kesh::testing::StatusKB((*child)->pid(), "VmHWM");
  // The measure counts only if all 32 whole boards were still being written
  // when it was taken; how long the rest takes to move is the machine's,
  // and the service's bound on writing a reply may cut them after it.
  Result<std::vector<size_t>> sizes = held->InFlight();
  ASSERT_TRUE(sizes) << sizes.error().text();
  ASSERT_EQ(sizes->size(), 32u);
  for (size_t n : *sizes) EXPECT_GT(n, 15'000'000u);
  std::fprintf(stderr, "%s: idle %lld kB, peak %lld kB with 32 replies in flight\n",
               sqldb::testing::DialectName(GetParam()).c_str(), static_cast<long long>(idle),
               static_cast<long long>(peak));
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak - idle, 100 * 1024) << "idle " << idle << " kB, peak " << peak << " kB";
#endif
  // Readers that leave end their replies, so the service stops with no
  // call left in flight.
  held->HangUp();
  EXPECT_EQ((*child)->Stop(SIGTERM), 0) << (*child)->err();
}

INSTANTIATE_TEST_SUITE_P(Dialects, TeamServeBoard, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::teamsvc
