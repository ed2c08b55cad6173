// The app's team service requests against the real `kesh team serve` on
// each database, through a recording proxy: a machine signed in through
// its runner's own sign-in flow, on a team it made, runs the service table;
// what the service refuses is refused in its words and stops what follows.
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "sqldb/testing/test_database.h"
#include "team/runner.h"
#include "teamsvc/fake_forge.h"
#include "teamsvc/testing/proxy.h"
#include "teamsvc/testing/serve_fixture.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "topics/team/requests.h"

namespace kesh::topics::team {
namespace {

using teamsvc::testing::Proxy;
namespace kt = ::kesh::team;

// Four remotes of one organisation. Octo administers app, docs and web but can only read ro, so
// adding docs, ro and web in that order fails at the second.
constexpr std::string_view kRqApp = "github.com/Octo-Org/app";
constexpr std::string_view kRqDocs = "github.com/Octo-Org/docs";
constexpr std::string_view kRqReadOnly = "github.com/Octo-Org/ro";
constexpr std::string_view kRqWeb = "github.com/Octo-Org/web";

// Turns a reply into text to compare. A failed invitation carries its sentence and a good one does
// not, so success can be matched exactly as "invited Cleo".
std::string servedAnswer(const wire::VerbReply& r) {
  if (std::holds_alternative<std::monostate>(r)) return "done";
  if (const auto* t = std::get_if<wire::TeamRefused>(&r)) return "refused: " + t->sentence;
  if (const auto* i = std::get_if<wire::TeamInviteResult>(&r)) {
    return std::string(i->ok ? "invited " : "not invited ") + i->login + (i->ok ? "" : ": " + i->sentence);
  }
  return "other";
}

// A signed-in machine for each database: SetUp fills the forge's data, starts the service, puts
// the proxy in front of it and signs the runner in. Tests send requests through ask() and judge
// them by the reply, by the runner's state and by the calls the proxy counted.
class TeamRequestsServe : public teamsvc::testing::ServeFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServeFixture::SetUp());
    data_.people["Octo"] = teamsvc::FakePerson{"1", "octo@example.com", "Octo"};
    data_.people["Cleo"] = teamsvc::FakePerson{"2", "cleo@example.com", "Cleo"};
    data_.installations["Octo-Org"] = {std::string(kRqApp), std::string(kRqDocs), std::string(kRqReadOnly),
                                       std::string(kRqWeb)};
    for (std::string_view r : {kRqApp, kRqDocs, kRqWeb}) {
      data_.permissions[std::string(r)] = {{"Octo", "admin"}, {"Cleo", "write"}};
    }
    data_.permissions[std::string(kRqReadOnly)] = {{"Octo", "read"}};
    // Comes after the people, installations and permissions are filled in, and before the service
    // is started.
    WriteForge("Octo");
    ASSERT_NO_FATAL_FAILURE(Start());
    proxy_ = ProxyToService();
    ASSERT_TRUE(proxy_);

    kt::RunnerOptions o;
    o.clock = &clock_;
    o.client_timeout = 5 * kSecond;
    // A fixed answer, so the test does not turn on what the machine running it has installed.
    o.mo.present = [](const std::vector<std::string>&) { return mobridge::Presence{false, "no mo here"}; };
    o.log = [](std::string_view) {};
    auto r = kt::NewRunner(dir_.Sub("a"), o);
    ASSERT_TRUE(r) << r.error().text();
    runner_ = std::move(*r);
    // The sign-in uses the proxy's address, not the service's, so the runner's later calls pass
    // through the proxy, where they can be counted or cut off.
    Result<kt::Client> open = kt::Client::Dial(proxy_->url(), "");
    ASSERT_TRUE(open);
    const Status signed_in = teamsvc::testing::SignInOnClock(
        clock_, [&] { return runner_->Login().Run(Context(), *open, runner_->StateDir()); });
    ASSERT_TRUE(signed_in) << signed_in.error().text();
  }
  void TearDown() override {
    // The runner goes first, before the base fixture takes down the service it talks to.
    runner_.reset();
    ServeFixture::TearDown();
  }

  std::string ask(wire::TeamRequest r) { return servedAnswer(TeamWith(runner_.get(), clock_, worker_, r)); }
  static wire::TeamRequest req(std::string type) {
    wire::TeamRequest r;
    r.type = std::move(type);
    return r;
  }
  // Looks in a fresh copy of the state and returns a copy of the membership, so a value fetched
  // earlier does not follow later changes. After the rename, core still holds the name "Core"; the
  // test goes on using only its id, which stays the same.
  std::optional<kt::Membership> team(std::string_view name) const {
    const kt::State st = runner_->State();
    for (const kt::Membership& m : st.Teams())
      if (m.name == name) return m;
    return std::nullopt;
  }

  // Declared before runner_, which is given its address, so that it is destroyed after the runner.
  testing::FakeClock clock_;
  std::unique_ptr<Proxy> proxy_;
  std::unique_ptr<kt::Runner> runner_;
  loginWorker worker_;
};

// One long run in which requests build on the state the earlier ones left: the team created first
// gains a repository, is renamed, loses the repository and is deleted. Counts are reset just
// before the requests whose calls are checked, because the earlier calls would otherwise be
// included.
TEST_P(TeamRequestsServe, TheServiceTableFoldsItsAnswersIntoTheTeamState) {
  wire::TeamRequest create = req("team_create");
  create.name = "Core";
  create.repos = {std::string(kRqApp)};
  proxy_->ResetCounts();
  ASSERT_EQ(ask(create), "done");
  EXPECT_EQ(proxy_->Count(""), 1);
  std::optional<kt::Membership> core = team("Core");
  ASSERT_TRUE(core);
  // A team just created becomes the selected one without a team_select.
  EXPECT_EQ(runner_->State().selected, core->id);

  // Three remotes, the second without write access: one added, the third
  // never tried.
  wire::TeamRequest add = req("team_repos_add");
  add.team = core->id;
  add.repos = {std::string(kRqDocs), std::string(kRqReadOnly), std::string(kRqWeb)};
  proxy_->ResetCounts();
  const std::string refused = ask(add);
  EXPECT_TRUE(refused.starts_with("refused: ")) << refused;
  EXPECT_EQ(proxy_->Count(""), 2);
  // The reply was a refusal, yet the state has changed: the record with docs was remembered before
  // ro was tried.
  EXPECT_EQ(team("Core")->repos, (std::vector<std::string>{std::string(kRqApp), std::string(kRqDocs)}));

  wire::TeamRequest invite = req("team_invite");
  invite.team = core->id;
  invite.login = "Cleo";
  EXPECT_EQ(ask(invite), "invited Cleo");

  wire::TeamRequest rename = req("team_rename");
  rename.team = core->id;
  rename.name = "Platform";
  EXPECT_EQ(ask(rename), "done");
  EXPECT_TRUE(team("Platform"));

  wire::TeamRequest remove = req("team_repos_remove");
  remove.team = core->id;
  remove.remote = std::string(kRqDocs);
  EXPECT_EQ(ask(remove), "done");
  // The repositories are looked up under the new name, which also shows that removing one did not
  // undo the rename.
  EXPECT_EQ(team("Platform")->repos, (std::vector<std::string>{std::string(kRqApp)}));

  EXPECT_EQ(ask(req("team_candidates")), "done");

  // The service out of reach: refused, and team.json as it was.
  proxy_->Dark(true);
  wire::TeamRequest again = rename;
  again.name = "Elsewhere";
  const std::string dark = ask(again);
  EXPECT_TRUE(dark.starts_with("refused: ")) << dark;
  EXPECT_TRUE(team("Platform"));
  // The service must be back before the delete, because a team is forgotten here only once the
  // service has accepted.
  proxy_->Light();

  wire::TeamRequest del = req("team_delete");
  del.team = core->id;
  EXPECT_EQ(ask(del), "done");
  EXPECT_TRUE(runner_->State().Teams().empty());
  // Deleting the only team clears the selection as well, which had pointed at it.
  EXPECT_EQ(runner_->State().selected, "");

  // Solo: nothing is asked of the service.
  wire::TeamRequest solo = req("team_mode");
  solo.mode = "solo";
  ASSERT_EQ(ask(solo), "done");
  // create and invite are sent again as they were. invite still names the deleted team, but the
  // Solo check answers before the team is looked at.
  proxy_->ResetCounts();
  EXPECT_TRUE(ask(create).starts_with("refused: nothing leaves this machine"));
  EXPECT_TRUE(ask(invite).starts_with("not invited Cleo: nothing leaves this machine"));
  EXPECT_EQ(proxy_->Count(""), 0);
}

// Runs the suite once for each dialect and puts the dialect's name in the test's name, so a
// failure says which database it came from.
INSTANTIATE_TEST_SUITE_P(Dialects, TeamRequestsServe, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::topics::team
