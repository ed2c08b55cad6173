/*
 * Checks the poll wait on its own, then the whole sign-in over HTTP-style calls against a fake
 * GitHub. The fixture opens a service whose forge talks to that fake, and the tests script the
 * poll answers, move a shared clock and read both the replies and the tables. Nothing sleeps: time
 * passes only when a test advances the clock.
 */
#include "teamsvc/login.h"

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "teamsvc/github.h"
#include "teamsvc/handler.h"
#include "teamsvc/keys.h"
#include "teamsvc/stamp.h"
#include "teamsvc/testing/fake_github_api.h"
#include "teamsvc/testing/fake_request.h"
#include "teamsvc/testing/service_fixture.h"
#include "teamsvc/views.h"

namespace kesh::teamsvc {
namespace {

using testing::Call;
using testing::FakeGitHubAPI;
using testing::Reply;

TEST(PollWait, RoundsTheWaitUpAndAsksAtOnceWithoutAPoll) {
  const Time now = FromUnix(1773479100);
  const struct {
    std::optional<std::string> last;
    int64_t interval, wait;
  } cases[] = {
      {std::nullopt, 5, 0},
      {"", 5, 0},
      {"not a time", 5, 0},
      {Stamp(now), 5, 5},
      {Stamp(now - 4 * kSecond - kMillisecond), 5, 1},
      {Stamp(now - 5 * kSecond), 5, 0},
      {Stamp(now - kSecond), 0, 4},
      {Stamp(now - kSecond), 15, 14},
  };
  for (const auto& c : cases) {
    // Names the failing case by its last poll, since all of them share one expectation.
    SCOPED_TRACE(c.last.value_or("none"));
    EXPECT_EQ(PollWait(c.last, c.interval, now), c.wait);
  }
}

// Builds on the base fixture but swaps its service for one with a real GitHub client aimed at the
// fake server. handler_ belongs to this class and svc_ to the base, so the handler is destroyed
// before the service it was given.
class SignInTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    auto f = FakeGitHubAPI::Start();
    ASSERT_TRUE(f) << f.error().text();
    fake_ = std::move(*f);
    // The fake, the GitHub client and the service all take the same clock, so one Advance moves
    // the three together.
    fake_->SetClock(clock_.Fn());
    auto g = GitHub::New(FakeGitHubAPI::kAppID, FakeGitHubAPI::kClientID, fake_->keys().pkcs1);
    ASSERT_TRUE(g);
    (*g)->SetBases(fake_->url(), fake_->url());
    (*g)->now = clock_.Fn();
    // The base fixture's service is closed before another is opened on the same database.
    svc_.reset();
    Options o;
    o.forge = std::shared_ptr<Forge>(std::move(*g));
    auto mailer = DirMailer::New(db_->dir().Sub("mail"));
    ASSERT_TRUE(mailer);
    o.mailer = std::move(*mailer);
    o.now = clock_.Fn();
    auto svc = Service::Open(db_->address(), std::move(o));
    ASSERT_TRUE(svc) << svc.error().text();
    svc_ = std::move(*svc);
    // Made last, because it needs the service that has just replaced the first one.
    handler_ = std::make_unique<Handler>(*svc_);
  }
  LoginStart start() {
    Reply r = Call(*handler_, "POST", "/v1/login");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::Decode<LoginStart>(r.body).value_or(LoginStart{});
  }
  // The blanks around the id and the machine name are deliberate: the flow is found only if the
  // service trims the id.
  Reply finish(const std::string& id, const std::string& machine = "") {
    return Call(*handler_, "POST", "/v1/login:finish", "",
                json::Encode(FinishLoginReq{"  " + id + " ", machine, " desk ", "b1"}).value());
  }
  // A body that does not decode gives an empty reply, so the comparisons in the test fail instead
  // of the test crashing.
  FinishLoginReply reply(const Reply& r) { return json::Decode<FinishLoginReply>(r.body).value_or(FinishLoginReply{}); }
  std::string dump() { return testing::DumpTables(svc_->db()).value_or("?"); }

  std::unique_ptr<FakeGitHubAPI> fake_;
  std::unique_ptr<Handler> handler_;
};

TEST_P(SignInTest, APollWaitsItsIntervalSlowDownsGrowItAndTheKeyIsHandedOverOnce) {
  // One answer for each poll that reaches the fake; a call held back by the interval uses none up.
  fake_->ScriptPolls({"authorization_pending", "slow_down", "slow_down", "token"});
  LoginStart s = start();
  EXPECT_EQ(s.expires_in, 900);  // the clock stands still here
  EXPECT_EQ(s.interval, 5);
  EXPECT_EQ(s.sentence, "Type FAKE-0001 at " + fake_->url() + "/login/device. Kesh is waiting for github.com.");
  EXPECT_EQ(reply(finish(s.login_id)).sentence, "Waiting for github.com — the code has not been entered yet.");
  // 2.001 s after the poll, 2.999 s of the 5 remain, which rounds up to 3 in the sentence. The
  // time left rounds down instead: 900 less 2.001 gives 897.
  clock_.Advance(2 * kSecond + kMillisecond);
  FinishLoginReply early = reply(finish(s.login_id));
  EXPECT_EQ(early.sentence,
            "Waiting for github.com — Kesh asks again in 3 s, which is the interval GitHub asked for.");
  EXPECT_EQ(early.expires_in, 897);
  // Still one request, so the early call was answered without asking the fake.
  EXPECT_EQ(fake_->Count("/login/oauth/access_token"), 1);
  // Now 5.001 s have passed and the poll goes out; its slow_down raises the interval from 5 to 10,
  // and the next one to 15.
  clock_.Advance(3 * kSecond);
  EXPECT_EQ(reply(finish(s.login_id)).interval, 10);
  // Exactly the interval: no time is left, so this poll is let through.
  clock_.Advance(10 * kSecond);
  EXPECT_EQ(reply(finish(s.login_id)).interval, 15);
  clock_.Advance(15 * kSecond);
  Reply confirmed = finish(s.login_id);
  FinishLoginReply c = reply(confirmed);
  ASSERT_EQ(c.state, "confirmed") << confirmed.body;
  EXPECT_EQ(c.sentence, "Signed in as octo — verified by github.com. This machine now holds a key for you.");
  EXPECT_EQ(c.key.size(), 68u);
  EXPECT_TRUE(c.person_id.starts_with("p_"));
  EXPECT_TRUE(c.machine_id.starts_with("m_"));
  EXPECT_EQ(confirmed.body.find("interval"), std::string::npos);
  const int polls = fake_->Count("/login/oauth/access_token");
  // The flow is marked used, so the second finish is refused from its row, and the poll count
  // below must not move.
  EXPECT_EQ(finish(s.login_id).body,
            testing::ErrorBody("that sign-in already finished, and its key was handed over once. Start another with `kesh login` "
                "if this machine needs a key."));
  EXPECT_EQ(fake_->Count("/login/oauth/access_token"), polls);
  EXPECT_EQ(Call(*handler_, "GET", "/v1/teams", c.key).body, "[]\n");
  Result<sqldb::Row> stored = svc_->db().QueryRow(ctx_, "SELECT hash FROM keys");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Text(0), HashOf(c.key));
  // Secrets at rest: neither the key nor any token, JWT or PEM.
  const std::string tables = dump();
  EXPECT_EQ(tables.find(c.key), std::string::npos);
  for (const std::string& secret : fake_->Secrets()) EXPECT_EQ(tables.find(secret), std::string::npos) << secret;
  EXPECT_EQ(tables.find("PRIVATE KEY"), std::string::npos);

  // Again on that machine: the old key stops working.
  fake_->ScriptPolls({"token"});
  clock_.Advance(kSecond);
  // The same GitHub user names a machine they own, so the service updates that machine and
  // replaces its key instead of adding another.
  FinishLoginReply again = reply(finish(start().login_id, c.machine_id));
  ASSERT_EQ(again.state, "confirmed");
  EXPECT_EQ(again.machine_id, c.machine_id);
  EXPECT_EQ(again.person_id, c.person_id);
  EXPECT_EQ(Call(*handler_, "GET", "/v1/teams", c.key).status, 401);
  EXPECT_EQ(Call(*handler_, "GET", "/v1/teams", again.key).status, 200);
  // Somebody else asking for that machine id: never theirs. The machine,
  // its name and its key stay the first person's, and the sign-in is a
  // machine of its own, named in the reply.
  fake_->SetUser({"Hubot", 2, "", ""});
  fake_->ScriptPolls({"token"});
  clock_.Advance(kSecond);
  // Read before the second person signs in, to compare with the same row afterwards.
  Result<sqldb::Row> was = svc_->db().QueryRow(ctx_, "SELECT person_id, name, build FROM machines WHERE id = ?",
                                               {c.machine_id});
  ASSERT_TRUE(was);
  FinishLoginReply other = reply(finish(start().login_id, c.machine_id));
  ASSERT_EQ(other.state, "confirmed");
  EXPECT_NE(other.person_id, c.person_id);
  EXPECT_TRUE(other.machine_id.starts_with("m_")) << other.machine_id;
  EXPECT_NE(other.machine_id, c.machine_id);
  EXPECT_EQ(other.sentence,
            "Signed in as Hubot — verified by github.com. This machine now holds a key for you. The machine id " +
                c.machine_id + " belongs to somebody else on this service, so Kesh gave this sign-in a machine id "
                "of its own, " + other.machine_id + ".");
  Result<sqldb::Row> is = svc_->db().QueryRow(ctx_, "SELECT person_id, name, build FROM machines WHERE id = ?",
                                              {c.machine_id});
  ASSERT_TRUE(is);
  EXPECT_EQ(is->Text(0), was->Text(0));
  EXPECT_EQ(is->Text(1), was->Text(1));
  EXPECT_EQ(is->Text(2), was->Text(2));
  // The first person's key survives because keys are revoked by machine id, and the second
  // person's sign-in got a new one.
  EXPECT_EQ(Call(*handler_, "GET", "/v1/teams", again.key).status, 200);
  EXPECT_EQ(Call(*handler_, "GET", "/v1/teams", other.key).status, 200);
}

TEST_P(SignInTest, FlowsThatAreOverAreRefusedWithoutAskingGitHubAgain) {
  EXPECT_EQ(finish("").body, testing::ErrorBody("a sign-in needs the login_id that `POST /v1/login` answered with."));
  EXPECT_EQ(finish("lf_nope").body,
            testing::ErrorBody("there is no sign-in with the id lf_nope — start again with `kesh login`."));
  fake_->ScriptPolls({"access_denied"});
  const std::string refused =
      testing::ErrorBody("that sign-in was refused at github.com. Run `kesh login` again if it was not you who refused it.");
  LoginStart denied = start();
  EXPECT_EQ(finish(denied.login_id).body, refused);
  clock_.Advance(kMinute);
  // A minute later the refusal comes from the stored state; the count of 1 shows that the fake was
  // not asked again.
  EXPECT_EQ(finish(denied.login_id).body, refused);
  EXPECT_EQ(fake_->Count("/login/oauth/access_token"), 1);
  const std::string expired =
      testing::ErrorBody("that sign-in expired before it was confirmed. Run `kesh login` again — a new code takes a few seconds.");
  fake_->ScriptPolls({"authorization_pending"});
  LoginStart late = start();
  // One second past the 900 s lifetime. The first finish finds the flow expired by the clock and
  // stores that, the second reads the stored state, and neither one polls, so the count stays at
  // 1.
  clock_.Advance(901 * kSecond);
  EXPECT_EQ(finish(late.login_id).body, expired);
  EXPECT_EQ(finish(late.login_id).body, expired);
  EXPECT_EQ(fake_->Count("/login/oauth/access_token"), 1);
  // No login from GitHub: the flow stays pending.
  fake_->ScriptPolls({"token"});
  // A login of one blank is empty once trimmed, which the service refuses before its transaction;
  // that is why the state read below is still pending.
  fake_->SetUser({" ", 3, "", ""});
  LoginStart blank = start();
  EXPECT_EQ(finish(blank.login_id).body,
            testing::ErrorBody("GitHub confirmed the code but published no login for the account, and a person on a Kesh team is "
                "their GitHub login."));
  Result<sqldb::Row> state = svc_->db().QueryRow(ctx_, "SELECT state FROM login_flows WHERE id = ?", {blank.login_id});
  EXPECT_EQ(state->Text(0), "pending");
  // A forge without an expiry or interval: 900 s and 5.
  fake_->SetDeviceFlow(0, 0);
  LoginStart plain = start();
  EXPECT_EQ(plain.expires_in, 900);
  EXPECT_EQ(plain.interval, 5);
  // GitHub down at start.
  fake_.reset();
  EXPECT_EQ(Call(*handler_, "POST", "/v1/login").body,
            testing::ErrorBody("GitHub could not be reached, so signing in cannot start. Nothing on this machine has changed; try "
                "again in a moment."));
}

// Runs each SignInTest once per database dialect; the PollWait test needs no database and runs
// once.
INSTANTIATE_TEST_SUITE_P(Dialects, SignInTest, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::teamsvc
