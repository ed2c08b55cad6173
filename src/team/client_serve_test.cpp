// Every call of the client against the real `kesh team serve` with the fake
// forge's file, on each database: two people sign in, make and change a
// team, invite, join, check in, leave and delete, and the service's rows
// show a fresh idempotency key for each write.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "sqldb/testing/test_database.h"
#include "team/board.h"
#include "team/client.h"
#include "team/summary.h"
#include "teamsvc/fake_forge.h"
#include "teamsvc/testing/serve_child.h"
#include "teamsvc/testing/serve_fixture.h"
#include "testing/temp_dir.h"

namespace kesh::team {
namespace {

// Runs once per database dialect: SetUp gives the forge its people and repositories and starts the
// service, and signIn then makes a keyed client for each person. The service's process, its
// database and the forge's data are reached through the fixture's child_, db_ and data_.
class ClientServe : public teamsvc::testing::ServeFixture {
 protected:
  void SetUp() override {
    // A failed ASSERT_ inside a called function returns from that function alone; the wrapper ends
    // SetUp too, so nothing is built on a half-made fixture.
    ASSERT_NO_FATAL_FAILURE(ServeFixture::SetUp());
    data_.people["Octo"] = teamsvc::FakePerson{"1", "octo@example.com", "Octo"};
    data_.people["mona"] = teamsvc::FakePerson{"2", "", "Mona"};
    // One installation holds both repositories, and Octo may use both, which is why the test
    // expects exactly two candidates.
    data_.installations["Octo-Org"] = {"github.com/Octo-Org/app", "github.com/Octo-Org/lib"};
    data_.permissions["github.com/Octo-Org/app"] = {{"Octo", "admin"}, {"mona", "write"}};
    data_.permissions["github.com/Octo-Org/lib"] = {{"Octo", "write"}, {"mona", "write"}};
    WriteForge("Octo");
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  // A signed-in client for who, through the client's own sign-in calls.
  Client signIn(const std::string& who, const std::string& machine) {
    // Written anew before each sign-in, so the sign-in that follows is confirmed as who. Sign-ins
    // must come one after another, since they share this data.
    WriteForge(who);
    // Dial takes an empty key, and the two sign-in calls work without one.
    Result<Client> open = Client::Dial(child_->url(), "");
    EXPECT_TRUE(open) << open.error().text();
    Result<LoginStart> s = open->LoginStart(ctx_);
    EXPECT_TRUE(s) << s.error().text();
    // ASSERT_ macros need a function that returns void, so this helper uses EXPECT_; the
    // conditional keeps a failed start from being read for its login_id.
    Result<LoginFinish> f = open->LoginFinish(ctx_, s ? s->login_id : "", machine, who + "'s laptop", "b1");
    EXPECT_TRUE(f && f->state == "confirmed") << (f ? f->sentence : f.error().text());
    // A client's key is set when it is dialled, so the minted key needs a second Dial.
    Result<Client> keyed = Client::Dial(child_->url(), f ? std::string(f->key.Reveal()) : "");
    EXPECT_TRUE(keyed);
    return *keyed;
  }

  const Context ctx_ = Context::Background();
};

TEST_P(ClientServe, EveryCallIsAnsweredByTheService) {
  const Client octo = signIn("Octo", "0123456789abcdef0123456789abcdef");
  // Someone on no team gets an empty list, not an error.
  Result<std::vector<TeamRecord>> none = octo.Teams(ctx_);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  Result<std::vector<Candidate>> cands = octo.Candidates(ctx_);
  ASSERT_TRUE(cands) << cands.error().text();
  EXPECT_EQ(cands->size(), 2u);

  // Made with one repository, so that the other is left for AddRepo to add.
  Result<TeamRecord> made = octo.Create(ctx_, "Core", {"github.com/Octo-Org/app"});
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->role, "owner");
  const std::string team = made->id;
  Result<TeamRecord> added = octo.AddRepo(ctx_, team, "github.com/Octo-Org/lib");
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->repos.size(), 2u);
  // The remote's slashes travel escaped in the path and still name it.
  Result<TeamRecord> removed = octo.RemoveRepo(ctx_, team, "github.com/Octo-Org/lib");
  ASSERT_TRUE(removed) << removed.error().text();
  ASSERT_EQ(removed->repos.size(), 1u);
  EXPECT_EQ(removed->repos[0].remote, "github.com/Octo-Org/app");

  // Invited by login alone with an empty email; mona has not signed in yet, and must still find
  // the invitation afterwards.
  Result<Invitation> invited = octo.Invite(ctx_, team, "mona", "");
  ASSERT_TRUE(invited) << invited.error().text();
  EXPECT_FALSE(invited->code.empty());
  const Client mona = signIn("mona", "fedcba9876543210fedcba9876543210");
  Result<std::vector<Invitation>> pending = mona.Invites(ctx_);
  ASSERT_TRUE(pending) << pending.error().text();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].team, "Core");
  Result<TeamRecord> joined = mona.Join(ctx_, invited->code);
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(joined->role, "member");
  Status promoted = octo.Person(ctx_, team, "mona", "promote");
  ASSERT_TRUE(promoted) << promoted.error().text();

  Summary s;
  s.team = "Core";
  // The membership dates from the team's creation, but its one repository is again the whole list,
  // since lib was added and then removed.
  Result<Board> board = octo.Checkin(ctx_, made->Membership(), s);
  ASSERT_TRUE(board) << board.error().text();
  EXPECT_EQ(board->team_id, team);
  // Shows that the promotion took effect: Join had made her a member.
  EXPECT_EQ(board->Role("mona"), "owner");
  Status left = mona.Leave(ctx_, team);
  ASSERT_TRUE(left) << left.error().text();
  Result<TeamRecord> renamed = octo.Rename(ctx_, team, "Core 2");
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(renamed->name, "Core 2");
  Status deleted = octo.Delete(ctx_, team);
  ASSERT_TRUE(deleted) << deleted.error().text();
  Result<std::vector<TeamRecord>> after = octo.Teams(ctx_);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  // The service must have exited with status 0 before its database is opened, so the rows read
  // below are final.
  ASSERT_EQ(child_->Stop(SIGTERM), 0) << child_->err();

  // Every write but the check-in (whose reply the service does not keep)
  // left its reply under a key of its own.
  auto db = db_->Open();
  ASSERT_TRUE(db) << db.error().text();
  Result<sqldb::Rows> idem = (*db)->Query(Context(), "SELECT key, route FROM idempotency");
  ASSERT_TRUE(idem) << idem.error().text();
  std::vector<std::string> keys, routes;
  for (const sqldb::Row& r : idem->rows) {
    keys.push_back(r.Text(0));
    routes.push_back(r.Text(1));
  }
  std::sort(routes.begin(), routes.end());  // by bytes: the databases collate apart
  const std::string t = "/v1/teams/" + team;
  // Nine rows, one per write; sign-ins and reads leave none. In byte order "/" comes before ":",
  // so "/repos" precedes ":delete". The removed remote is stored with plain slashes.
  EXPECT_EQ(routes, (std::vector<std::string>{"DELETE " + t + "/repos/github.com/Octo-Org/lib", "POST /v1/invites",
                                              "POST /v1/join", "POST /v1/leave", "POST /v1/people/mona:promote",
                                              "POST /v1/teams", "POST " + t + "/repos", "POST " + t + ":delete",
                                              "POST " + t + ":rename"}));
  for (const std::string& k : keys) EXPECT_EQ(k.size(), 32u) << k;
  // Sorting puts equal keys side by side, so std::unique reaches the end only when no key was used
  // twice.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end());
}

INSTANTIATE_TEST_SUITE_P(Dialects, ClientServe, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::team
