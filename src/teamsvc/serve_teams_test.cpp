// The team calls through the real `kesh team serve` over HTTP, with the
// fake forge's file: sign-in, candidates, a create, a resent rename, an
// add refused for a member, a remove and a delete.
#include <signal.h>

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "http/client.h"
#include "sqldb/testing/test_database.h"
#include "teamsvc/fake_forge.h"
#include "teamsvc/testing/fake_request.h"
#include "teamsvc/testing/serve_fixture.h"
#include "teamsvc/views.h"
#include "testing/temp_dir.h"

namespace kesh::teamsvc {
namespace {

// Takes one team from creation to deletion as a single ordered run, where each call relies on the
// state the earlier ones left. The permissions set up here decide the answers: Octo can write to
// app and lib but only read docs, and mona can write to app without being on the team. The service
// is stopped at the end and its database opened directly, to count the events the calls left
// behind.
class TeamsServe : public testing::ServeFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServeFixture::SetUp());
    data_.people["Octo"] = FakePerson{"1", "octo@example.com", "Octo"};
    data_.people["mona"] = FakePerson{"2", "", "Mona"};
    data_.installations["Octo-Org"] = {"github.com/Octo-Org/app", "github.com/Octo-Org/lib", "github.com/Octo-Org/docs"};
    data_.permissions["github.com/Octo-Org/app"] = {{"Octo", "write"}, {"mona", "write"}};
    data_.permissions["github.com/Octo-Org/lib"] = {{"Octo", "admin"}};
    data_.permissions["github.com/Octo-Org/docs"] = {{"Octo", "read"}};
    WriteForge("Octo");
    ASSERT_NO_FATAL_FAILURE(Start());
  }
};

TEST_P(TeamsServe, AnOwnerMakesChangesAndRemovesATeamOverHTTP) {
  const std::string octo = SignIn("Octo");
  http::ClientReply cands = Call("GET", "/v1/repos:candidates", octo);
  // The two are app, by write, and lib, by admin; docs is left out because Octo can only read it.
  EXPECT_NE(cands.body.find("\"sentence\":\"2 repositories you can write to."), std::string::npos) << cands.body;
  http::ClientReply made =
      Call("POST", "/v1/teams", octo,
           R"({"name":"Platform","repos":["git@github.com:Octo-Org/app.git","https://github.com/Octo-Org/app",
               "github.com/Octo-Org/app/"]})",
           "k-create");
  Result<TeamView> team = json::Decode<TeamView>(made.body);
  ASSERT_TRUE(team) << made.body;
  ASSERT_TRUE(team->repos);
  // The scp-style address, the https URL and the name with a trailing slash are one repository, so
  // three entries are stored as one.
  EXPECT_EQ(team->repos->size(), 1u);
  const std::string base = "/v1/teams/" + team->id;

  http::ClientReply first = Call("POST", base + ":rename", octo, R"({"name":"Core"})", "k-rename");
  // Same key with a different name: the first reply comes back and Other is not applied, which is
  // why the later sentences still say Core.
  http::ClientReply again = Call("POST", base + ":rename", octo, R"({"name":"Other"})", "k-rename");
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(http::HeaderValue(again.headers, "Idempotent-Replay"), "true");
  EXPECT_EQ(http::HeaderValue(first.headers, "Idempotent-Replay"), "");

  const std::string mona = SignIn("mona");
  // Write access to the team's repository is not enough: mona never joined, so the delete is
  // refused.
  EXPECT_EQ(Call("POST", base + ":delete", mona).body, testing::ErrorBody("you are not on Core, so you cannot change it."));
  EXPECT_EQ(Call("POST", base + "/repos", octo, R"({"remote":"github.com/Octo-Org/docs"})").body,
            testing::ErrorBody("Octo has no write access to github.com/Octo-Org/docs — every member of Core must "
                               "have it before the repository can be added."));
  // Added before app is removed, so the team keeps a repository throughout.
  http::ClientReply added = Call("POST", base + "/repos", octo, R"({"remote":"github.com/Octo-Org/lib"})", "k-add");
  EXPECT_EQ(added.status, 200) << added.body;
  // The slashes are sent as %2F so that the repository's name stays one segment of the path.
  http::ClientReply removed = Call("DELETE", base + "/repos/github.com%2FOcto-Org%2Fapp", octo, "", "k-remove");
  EXPECT_NE(removed.body.find("\"status\":\"Core has 1 person on github.com/Octo-Org/lib; 1 online.\""),
            std::string::npos)
      << removed.body;
  EXPECT_EQ(Call("POST", base + ":delete", octo, "", "k-delete").body,
            "{\"sentence\":\"Core is deleted. Its memberships and every summary the service held for it are gone; "
            "nothing on anybody's machine changed.\"}\n");
  EXPECT_EQ(Call("GET", "/v1/teams", octo).body, "[]\n");
  EXPECT_EQ(child_->Stop(SIGTERM), 0) << child_->err();
  auto db = db_->Open();
  ASSERT_TRUE(db);
  Result<sqldb::Row> events = (*db)->QueryRow(
      Context(), "SELECT COUNT(*) FROM events WHERE kind IN ('team_created', 'team_renamed', 'repo_added', "
                 "'repo_removed', 'team_deleted')");
  // One event for each kind: the replayed rename and the two refusals add none, and the rows
  // outlast the team's deletion.
  EXPECT_EQ(events->Int64(0), 5);
}

INSTANTIATE_TEST_SUITE_P(Dialects, TeamsServe, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::teamsvc
