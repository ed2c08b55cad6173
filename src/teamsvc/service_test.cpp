#include "teamsvc/service.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "teamsvc/refusal.h"
#include "teamsvc/schema.h"
#include "teamsvc/stamp.h"
#include "teamsvc/testing/plant.h"
#include "teamsvc/testing/service_fixture.h"

namespace kesh::teamsvc {
namespace {

using testing::ServiceTest;

int64_t count(sqldb::Db& db, const sqldb::Sql& q) {
  Result<sqldb::Row> r = db.QueryRow(Context(), q);
  return r ? r->Int64(0) : -1;
}

int statusOf(const Error& e) {
  const kesh::Refusal* r = kesh::AsRefusal(e);
  return r ? HTTPStatus(*r) : 0;
}

TEST(TeamService, RefusesAMissingForgeOrMailerBeforeTouchingTheDatabase) {
  kesh::testing::TempDir dir;
  const std::string path = dir.Sub("team.db");
  Options no_forge;
  no_forge.mailer = std::shared_ptr<Mailer>(DirMailer::New(dir.Sub("mail"))->release());
  Result<std::unique_ptr<Service>> a = Service::Open(path, no_forge);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().text().starts_with("the team service needs a forge")) << a.error().text();
  Options no_mailer;
  no_mailer.forge = std::make_shared<FakeForge>();
  Result<std::unique_ptr<Service>> b = Service::Open(path, no_mailer);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().text().starts_with("the team service needs a mailer")) << b.error().text();
  struct stat st;
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "the SQLite file was made";
  // A capitalised scheme is a file path, not PostgreSQL.
  EXPECT_FALSE(IsPostgres("POSTGRES://h/db"));
  EXPECT_TRUE(IsPostgres("postgres://h/db"));
  EXPECT_TRUE(IsPostgres("postgresql://h/db"));
}

TEST(TeamService, DatabaseNamesNeverShowAPassword) {
  struct Case {
    const char* address;
    const char* redacted;
    const char* described;
  };
  const Case cases[] = {
      {"postgres://kesh:s3cret@db.example:5432/team?sslmode=require&password=s3cret",
       "postgres://kesh@db.example:5432/team?sslmode=require", "postgresql"},
      {"postgresql:///team?host=/tmp/x&user=kesh", "postgresql:///team?host=%2Ftmp%2Fx&user=kesh", "postgresql"},
      {"postgresql://h/db?password=only", "postgresql://h/db", "postgresql"},
      {"postgresql://h:port/db", "the configured PostgreSQL database", "postgresql"},
      {"/var/lib/kesh/team.db", "/var/lib/kesh/team.db", "sqlite:/var/lib/kesh/team.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(RedactDSN(c.address), c.redacted);
    EXPECT_EQ(DescribeDB(c.address), c.described);
  }
  // An unreachable server's sentence names the address without its password.
  Options o;
  o.forge = std::make_shared<FakeForge>();
  kesh::testing::TempDir dir;
  o.mailer = std::shared_ptr<Mailer>(DirMailer::New(dir.Sub("mail"))->release());
  Result<std::unique_ptr<Service>> s =
      Service::Open("postgresql://kesh:s3cret@/team?host=" + dir.Sub("nowhere"), std::move(o));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("could not be reached"), std::string::npos) << s.error().text();
  EXPECT_EQ(s.error().text().find("s3cret"), std::string::npos) << s.error().text();
}

TEST_P(ServiceTest, AFreshDatabaseEndsAtVersionFourAndOpeningAgainChangesNothing) {
  EXPECT_EQ(count(svc_->db(), "SELECT COUNT(*) FROM schema_version"), 4);
  Result<sqldb::Rows> rows = svc_->db().Query(ctx_, "SELECT version, applied_at FROM schema_version ORDER BY version");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 4u);
  EXPECT_EQ(rows->rows[0].Text(1), Stamp(clock_.Now()));
  clock_.Advance(kHour);
  ASSERT_TRUE(OpenService());
  Result<sqldb::Rows> again = svc_->db().Query(ctx_, "SELECT version, applied_at FROM schema_version ORDER BY version");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->rows.size(), 4u);
  EXPECT_EQ(again->rows[3].Text(1), rows->rows[3].Text(1));
}

TEST_P(ServiceTest, AVersionOneDatabaseGetsOnlyPlanCopiesAndClaimColumns) {
  ASSERT_TRUE(svc_->db().Exec(ctx_, "DROP TABLE plan_copies"));
  ASSERT_TRUE(svc_->db().Exec(ctx_, "DROP TABLE idempotency"));
  ASSERT_TRUE(svc_->db().Exec(ctx_,
                              "CREATE TABLE idempotency (machine_id TEXT NOT NULL, key TEXT NOT NULL, route TEXT NOT "
                              "NULL, status INTEGER NOT NULL, body TEXT NOT NULL, created_at TEXT NOT NULL, PRIMARY "
                              "KEY (machine_id, key))"));
  ASSERT_TRUE(svc_->db().Exec(ctx_,
                              "INSERT INTO idempotency (machine_id, key, route, status, body, created_at) "
                              "VALUES ('m', 'k', 'POST /v1/teams', 200, '{}', 'x')"));
  ASSERT_TRUE(svc_->db().Exec(ctx_, "DELETE FROM schema_version WHERE version >= 2"));
  ASSERT_TRUE(testing::PlantKey(svc_->db()));
  clock_.Advance(kHour);
  ASSERT_TRUE(OpenService());
  EXPECT_EQ(count(svc_->db(), "SELECT COUNT(*) FROM plan_copies"), 0);
  EXPECT_EQ(count(svc_->db(), "SELECT COUNT(*) FROM people"), 1);
  Result<sqldb::Row> v2 = svc_->db().QueryRow(ctx_, "SELECT applied_at FROM schema_version WHERE version = 2");
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->Text(0), Stamp(clock_.Now()));
  Result<sqldb::Row> kept = svc_->db().QueryRow(ctx_, "SELECT status, claimed_by, claim_until FROM idempotency");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->Int64(0), 200);
  EXPECT_EQ(kept->Text(1), "");
  EXPECT_EQ(kept->Text(2), "");
  EXPECT_EQ(count(svc_->db(), "SELECT COUNT(*) FROM schema_version WHERE version = 3"), 1);
  EXPECT_EQ(count(svc_->db(), "SELECT COUNT(*) FROM idempotency WHERE sealed = ''"), 1);
}

TEST_P(ServiceTest, ADatabaseFromANewerBuildIsRefusedAndNotWritten) {
  ASSERT_TRUE(svc_->db().Exec(ctx_, "INSERT INTO schema_version (version, applied_at) VALUES (5, 'x')"));
  svc_.reset();
  Options o;
  o.forge = forge_;
  o.mailer = std::shared_ptr<Mailer>(DirMailer::New(db_->dir().Sub("mail"))->release());
  Result<std::unique_ptr<Service>> s = Service::Open(db_->address(), std::move(o));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "this team database is at schema version 5 and this Kesh understands version 4 — it was written by a "
            "newer Kesh, so upgrade the service before opening it.");
  EXPECT_FALSE(Migrate(db_->address(), nullptr));
  auto db = db_->Open();
  ASSERT_TRUE(db);
  EXPECT_EQ(count(**db, "SELECT COUNT(*) FROM schema_version"), 5);
}

TEST_P(ServiceTest, ATableInTheWayFailsMigrationOneAndRecordsNothing) {
  svc_.reset();
  auto t = sqldb::testing::TestDatabase::Make(GetParam());
  ASSERT_TRUE(t);
  {
    auto db = (*t)->Open();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(ctx_, "CREATE TABLE people (id TEXT)"));
  }
  Status st = Migrate((*t)->address(), clock_.Fn());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("teamsvc: migration 001 (the v1 team schema): ")) << st.error().text();
  auto db = (*t)->Open();
  ASSERT_TRUE(db);
  EXPECT_EQ(count(**db, "SELECT COUNT(*) FROM schema_version"), 0);
  Result<sqldb::Rows> machines = (*db)->Query(ctx_, "SELECT * FROM machines");
  EXPECT_FALSE(machines) << "the migration's other tables stayed";
}

TEST_P(ServiceTest, AuthenticateFindsTheCallerOnlyForALiveKey) {
  Result<testing::PlantedKey> k = testing::PlantKey(svc_->db(), {.login = "Octo", .name = "Octo 'Cat'; --"});
  ASSERT_TRUE(k) << k.error().text();
  Result<Caller> c = svc_->Authenticate(ctx_, "Bearer " + k->key);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->login, "Octo");
  EXPECT_EQ(c->name, "Octo 'Cat'; --");
  EXPECT_EQ(c->machine_id, k->machine_id);
  EXPECT_EQ(c->person_id, k->person_id);
  EXPECT_EQ(c->machine, "octo-laptop");
  // Only the digest is stored.
  EXPECT_EQ(count(svc_->db(), "SELECT COUNT(*) FROM keys WHERE hash = machine_id OR length(hash) <> 64"), 0);

  Result<testing::PlantedKey> left = testing::PlantKey(svc_->db(), {.login = "Octo", .machine_name = "old"});
  Result<testing::PlantedKey> revoked = testing::PlantKey(svc_->db(), {.login = "Octo", .machine_name = "spare"});
  ASSERT_TRUE(left && revoked);
  ASSERT_TRUE(testing::MachineLeft(svc_->db(), left->machine_id));
  ASSERT_TRUE(testing::RevokeKey(svc_->db(), revoked->key));
  const std::string headers[] = {"", "Bearer", "Bearer   ", "Basic " + k->key, "Bearer ksh_unknown",
                                 "Bearer " + left->key, "Bearer " + revoked->key};
  for (const std::string& h : headers) {
    SCOPED_TRACE(h);
    Result<Caller> refused = svc_->Authenticate(ctx_, h);
    ASSERT_FALSE(refused);
    EXPECT_EQ(statusOf(refused.error()), 401);
    EXPECT_TRUE(refused.error().text().starts_with("this call carried no key the team service recognises."));
  }
}

TEST_P(ServiceTest, SeenMarksTheMachineAndIgnoresOneWithoutARow) {
  Result<testing::PlantedKey> k = testing::PlantKey(svc_->db());
  ASSERT_TRUE(k);
  Result<Caller> c = svc_->Authenticate(ctx_, "Bearer " + k->key);
  ASSERT_TRUE(c);
  clock_.Advance(5 * kMinute);
  ASSERT_TRUE(svc_->Seen(ctx_, *c));
  Result<sqldb::Row> at = svc_->db().QueryRow(ctx_, "SELECT last_seen_at FROM machines WHERE id = ?", {k->machine_id});
  ASSERT_TRUE(at);
  EXPECT_EQ(at->Text(0), Stamp(clock_.Now()));
  Caller ghost = *c;
  ghost.machine_id = "m_ghost";
  EXPECT_TRUE(svc_->Seen(ctx_, ghost));
}

TEST_P(ServiceTest, SharedReadsAndTheOwnerCheck) {
  sqldb::Db& db = svc_->db();
  ASSERT_TRUE(db.Exec(ctx_, "INSERT INTO teams (id, name, created_by, created_at) VALUES ('t_1', 'Crew', 'p_a', ?)",
                      {Stamp(clock_.Now())}));
  const sqldb::Sql member =
      "INSERT INTO memberships (person_id, team_id, role, access, access_checked_at, joined_at, left_at) "
      "VALUES (?, 't_1', ?, 'write', ?, ?, ?)";
  const std::string now = Stamp(clock_.Now());
  ASSERT_TRUE(db.Exec(ctx_, member, {"p_b", "owner", now, now, nullptr}));
  ASSERT_TRUE(db.Exec(ctx_, member, {"p_a", "owner", now, now, nullptr}));
  ASSERT_TRUE(db.Exec(ctx_, member, {"p_c", "member", now, now, nullptr}));
  ASSERT_TRUE(db.Exec(ctx_, member, {"p_gone", "owner", now, now, now}));
  for (const char* remote : {"github.com/b/x", "github.com/B/y", "github.com/a/z"})
    ASSERT_TRUE(db.Exec(ctx_, "INSERT INTO team_repos (team_id, remote, added_at) VALUES ('t_1', ?, ?)", {remote, now}));

  Result<TeamRow> team = svc_->ReadTeam(ctx_, db, "t_1");
  ASSERT_TRUE(team);
  EXPECT_EQ(team->name, "Crew");
  Result<TeamRow> missing = svc_->ReadTeam(ctx_, db, "t_none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(statusOf(missing.error()), 404);
  EXPECT_EQ(missing.error().text(), "there is no team with the id t_none — the service never issued it.");
  Result<std::vector<Repo>> repos = svc_->TeamRepos(ctx_, db, "t_1");
  ASSERT_TRUE(repos);
  EXPECT_EQ(RemotesOf(*repos), (std::vector<std::string>{"github.com/B/y", "github.com/a/z", "github.com/b/x"}));
  Result<std::vector<std::string>> owners = svc_->Owners(ctx_, db, "t_1");
  ASSERT_TRUE(owners);
  EXPECT_EQ(*owners, (std::vector<std::string>{"p_a", "p_b"}));
  Result<Membership> gone = svc_->ReadMembership(ctx_, db, "t_1", "p_gone");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), sqldb::kErrNoRows));

  const auto owner_check = [&](const std::string& person) {
    Caller c;
    c.person_id = person;
    return svc_->RequireOwner(ctx_, db, *team, c);
  };
  EXPECT_TRUE(owner_check("p_a"));
  Result<Membership> as_member = owner_check("p_c");
  ASSERT_FALSE(as_member);
  EXPECT_EQ(statusOf(as_member.error()), 403);
  EXPECT_TRUE(as_member.error().text().starts_with("only an owner of Crew can do that."));
  Result<Membership> ended = owner_check("p_gone");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "you are not on Crew, so you cannot change it.");
  EXPECT_EQ(LastOwnerRefusal("Crew", "leave").text(), "Crew has one owner — promote someone first, and then leave.");
  EXPECT_EQ(statusOf(LastOwnerRefusal("Crew", "leave")), 409);

  ASSERT_TRUE(testing::PlantKey(db, {.login = "MixedCase"}));
  Result<std::optional<Person>> p = svc_->PersonByLogin(ctx_, db, " mixedcase ");
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->login, "MixedCase");
  Result<std::optional<Person>> nobody = svc_->PersonByLogin(ctx_, db, "nobody");
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(*nobody);
  Result<Person> none = svc_->ReadPerson(ctx_, db, "p_none");
  ASSERT_FALSE(none);
  EXPECT_EQ(statusOf(none.error()), 404);
}

TEST_P(ServiceTest, AWriteAndItsEventCommitTogetherOrNotAtAll) {
  Status refused = svc_->Tx(ctx_, [&](sqldb::Tx& tx) -> Status {
    KESH_TRY(tx.Exec(ctx_, "INSERT INTO teams (id, name, created_by, created_at) VALUES ('t_x', 'X', 'p', 'now')"));
    KESH_TRY(svc_->Event(ctx_, tx, "team_created", "t_x", "p", "octo", EventData().Set("name", "X")));
    return Fail(Refuse("no, not today."));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(statusOf(refused.error()), 409);
  EXPECT_EQ(refused.error().text(), "no, not today.");
  EXPECT_EQ(count(svc_->db(), "SELECT COUNT(*) FROM teams"), 0);
  EXPECT_EQ(count(svc_->db(), "SELECT COUNT(*) FROM events"), 0);

  ASSERT_TRUE(svc_->Tx(ctx_, [&](sqldb::Tx& tx) -> Status {
    KESH_TRY(svc_->Event(ctx_, tx, "joined", "t_1", "p_a", "octo"));
    return svc_->Event(ctx_, tx, "team_created", "t_1", "p_a", "octo",
                       EventData().Set("repos", std::vector<std::string>{"a", "b"}).Set("name", "it's \"x\""));
  }));
  Result<sqldb::Rows> rows = svc_->db().Query(ctx_, "SELECT id, at, data FROM events ORDER BY id COLLATE \"C\"");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_TRUE(rows->rows[0].Text(0).starts_with(Stamp(clock_.Now()) + "-"));
  EXPECT_EQ(rows->rows[0].Text(0).size(), 30u + 1 + 16);
  EXPECT_EQ(rows->rows[1].Text(1), Stamp(clock_.Now()));
  std::vector<std::string> data = {rows->rows[0].Text(2), rows->rows[1].Text(2)};
  std::sort(data.begin(), data.end());
  EXPECT_EQ(data[0], R"({"name":"it's \"x\"","repos":["a","b"]})");
  EXPECT_EQ(data[1], "{}");
}

TEST_P(ServiceTest, AnInvitationIsLiveUntilUsedOrExpired) {
  const auto invite = [&](const std::string& code, Time expires, std::optional<std::string> used) {
    return svc_->db().Exec(ctx_,
                           "INSERT INTO invites (code_hash, team_id, github_login, made_by, created_at, expires_at, "
                           "used_at) VALUES (?, 't_1', 'octo', 'p_a', ?, ?, ?)",
                           {HashOf(NormalizeCode(code)), Stamp(clock_.Now()), Stamp(expires), used});
  };
  ASSERT_TRUE(invite("AB12-CD34-EF56", clock_.Now() + kHour, std::nullopt));
  ASSERT_TRUE(invite("GH78-JK90-MN12", clock_.Now() + kHour, Stamp(clock_.Now())));
  ASSERT_TRUE(invite("PQ34-RS56-TV78", clock_.Now() - kSecond, std::nullopt));
  EXPECT_TRUE(svc_->InviteExists(ctx_, "ab12 cd34 ef56"));
  EXPECT_TRUE(svc_->InviteExists(ctx_, "AB12CD34EF56"));
  EXPECT_FALSE(svc_->InviteExists(ctx_, "GH78-JK90-MN12"));
  EXPECT_FALSE(svc_->InviteExists(ctx_, "PQ34-RS56-TV78"));
  EXPECT_FALSE(svc_->InviteExists(ctx_, "ZZZZ-ZZZZ-ZZZZ"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, ServiceTest, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

TEST(TeamServiceDown, AStoppedDatabaseAnswersTheKeyCheckWith503) {
  testing::OnPrivateCluster pg;
  ASSERT_TRUE(pg.Start());
  Service* svc = pg.svc.get();
  Result<testing::PlantedKey> k = testing::PlantKey(svc->db());
  ASSERT_TRUE(k);
  ASSERT_TRUE(svc->Authenticate(Context(), "Bearer " + k->key));
  ASSERT_TRUE(pg.cluster->Stop());
  Result<Caller> down = svc->Authenticate(Context(), "Bearer " + k->key);
  ASSERT_FALSE(down);
  EXPECT_EQ(statusOf(down.error()), 503);
  EXPECT_TRUE(down.error().text().starts_with("the team service could not reach its database")) << down.error().text();
  Result<Caller> nokey = svc->Authenticate(Context(), "");
  ASSERT_FALSE(nokey);
  EXPECT_EQ(statusOf(nokey.error()), 401);
}

}  // namespace
}  // namespace kesh::teamsvc
