#include "teamsvc/sweep.h"

#include <gtest/gtest.h>

#include "teamsvc/stamp.h"
#include "teamsvc/testing/service_fixture.h"

namespace kesh::teamsvc {
namespace {

class SweepTest : public testing::ServiceTest {
 protected:
  void Plant() {
    sqldb::Db& db = svc_->db();
    const Time now = clock_.Now();
    const auto at = [&](Duration ago) { return Stamp(now - ago); };
    const sqldb::Sql idem =
        "INSERT INTO idempotency (machine_id, key, route, status, body, created_at) VALUES ('m', ?, 'POST /v1/teams', "
        "?, '', ?)";
    ASSERT_TRUE(db.Exec(ctx_, idem, {"k23", 200, at(23 * kHour)}));
    ASSERT_TRUE(db.Exec(ctx_, idem, {"k25", 200, at(25 * kHour)}));
    ASSERT_TRUE(db.Exec(ctx_, idem, {"k25-unfinished", 0, at(25 * kHour)}));
    const sqldb::Sql flow =
        "INSERT INTO login_flows (id, device_code, state, created_at, expires_at) VALUES (?, 'd', ?, ?, ?)";
    ASSERT_TRUE(db.Exec(ctx_, flow, {"lf_59", "pending", at(2 * kHour), at(59 * kMinute)}));
    ASSERT_TRUE(db.Exec(ctx_, flow, {"lf_61", "pending", at(2 * kHour), at(61 * kMinute)}));
    const sqldb::Sql invite =
        "INSERT INTO invites (code_hash, team_id, github_login, made_by, created_at, expires_at, used_at) "
        "VALUES (?, 't', 'octo', 'p', ?, ?, ?)";
    ASSERT_TRUE(db.Exec(ctx_, invite, {"used29", at(40 * 24 * kHour), Stamp(now + kHour), at(29 * 24 * kHour)}));
    ASSERT_TRUE(db.Exec(ctx_, invite, {"used31", at(40 * 24 * kHour), Stamp(now + kHour), at(31 * 24 * kHour)}));
    ASSERT_TRUE(db.Exec(ctx_, invite, {"expired31", at(40 * 24 * kHour), at(31 * 24 * kHour), nullptr}));
    ASSERT_TRUE(db.Exec(ctx_, invite, {"expired29", at(40 * 24 * kHour), at(29 * 24 * kHour), nullptr}));
  }
  std::string Left(const sqldb::Sql& q) {
    Result<sqldb::Rows> rows = svc_->db().Query(ctx_, q);
    std::string out;
    for (const sqldb::Row& r : rows->rows) out += r.Text(0) + " ";
    return out;
  }
};

TEST_P(SweepTest, DeletesOnlyWhatOutlivedItsRetention) {
  Plant();
  Result<SweepReport> r = Sweep(*svc_, ctx_, clock_.Now());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->idempotency, 2);
  EXPECT_EQ(r->login_flows, 1);
  EXPECT_EQ(r->invites, 2);
  EXPECT_EQ(r->at, clock_.Now());
  EXPECT_EQ(r->Sentence(), "the sweep deleted 2 idempotency keys, 1 finished sign-in and 2 spent invitations.");
  EXPECT_EQ(Left("SELECT key FROM idempotency ORDER BY key COLLATE \"C\""), "k23 ");
  EXPECT_EQ(Left("SELECT id FROM login_flows"), "lf_59 ");
  EXPECT_EQ(Left("SELECT code_hash FROM invites ORDER BY code_hash COLLATE \"C\""), "expired29 used29 ");
  Result<SweepReport> again = Sweep(*svc_, ctx_, clock_.Now());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Empty());
}

TEST_P(SweepTest, WhileAnotherProcessSweepsPostgresLeavesTheWorkToIt) {
  if (GetParam() != sqldb::Dialect::kPostgres) GTEST_SKIP() << "SQLite is served by one process";
  Plant();
  // The other process's sweep, caught inside its transaction.
  Result<std::unique_ptr<Service>> other = Service::OpenBare(db_->address(), clock_.Fn());
  ASSERT_TRUE(other) << other.error().text();
  Result<std::unique_ptr<sqldb::Tx>> held = (*other)->db().Begin(ctx_);
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->QueryRow(ctx_, "SELECT pg_advisory_xact_lock(?)", {kSweepLockKey}));

  Result<SweepReport> skipped = Sweep(*svc_, ctx_, clock_.Now());
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_TRUE(skipped->skipped);
  EXPECT_TRUE(skipped->Empty());
  EXPECT_EQ(skipped->Sentence(),
            "the sweep was left to another process of the service, which was sweeping at that moment.");
  EXPECT_EQ(Left("SELECT key FROM idempotency ORDER BY key COLLATE \"C\""), "k23 k25 k25-unfinished ");

  ASSERT_TRUE((*held)->Rollback());
  Result<SweepReport> swept = Sweep(*svc_, ctx_, clock_.Now());
  ASSERT_TRUE(swept);
  EXPECT_FALSE(swept->skipped);
  EXPECT_EQ(swept->Total(), 5);
  (void)(*other)->Close();
}

TEST_P(SweepTest, OneFailingDeleteKeepsEveryRow) {
  Plant();
  ASSERT_TRUE(svc_->db().Exec(ctx_, "DROP TABLE invites"));
  Result<SweepReport> r = Sweep(*svc_, ctx_, clock_.Now());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("teamsvc: sweeping spent invitations: ")) << r.error().text();
  EXPECT_EQ(Left("SELECT key FROM idempotency ORDER BY key COLLATE \"C\""), "k23 k25 k25-unfinished ");
  EXPECT_EQ(Left("SELECT id FROM login_flows ORDER BY id COLLATE \"C\""), "lf_59 lf_61 ");
}

INSTANTIATE_TEST_SUITE_P(Dialects, SweepTest, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

TEST(SweepReport, SentencesCountInEnglish) {
  struct Case {
    int64_t idem, flows, invites;
    const char* sentence;
  };
  const Case cases[] = {
      {0, 0, 0,
       "the sweep deleted nothing — every idempotency key, sign-in and invitation is still inside its retention."},
      {1, 0, 3, "the sweep deleted 1 idempotency key and 3 spent invitations."},
      {2, 0, 0, "the sweep deleted 2 idempotency keys."},
      {0, 1, 1, "the sweep deleted 1 finished sign-in and 1 spent invitation."},
  };
  for (const Case& c : cases) {
    SweepReport r;
    r.idempotency = c.idem;
    r.login_flows = c.flows;
    r.invites = c.invites;
    EXPECT_EQ(r.Sentence(), c.sentence);
  }
  SweepReport r{FromUnix(1), 1, 2, 3};
  EXPECT_EQ(r.Total(), 6);
  const LogAttrs args = r.LogArgs();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[3].key, "total");
  EXPECT_EQ(std::get<int64_t>(args[3].value), 6);
}

TEST(SweepOnce, MigratesAFreshDatabaseAndFindsNothing) {
  kesh::testing::TempDir dir;
  Result<SweepReport> r = SweepOnce(dir.Sub("team.db"), FromUnix(1767323045));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Empty());
}

}  // namespace
}  // namespace kesh::teamsvc
