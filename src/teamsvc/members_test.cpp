/*
 * Drives the membership calls through HTTP requests and compares the reply sentences word for
 * word, so a change of wording fails here too. Octo creates both teams and is their only owner at
 * the start, with hubot and mona planted as members. Refusals are also checked against a dump of
 * the database or an event count, to show that they wrote nothing. The one race test calls the
 * service directly from two threads. The suite is run once on each of the two database dialects.
 */
#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "teamsvc/testing/team_world.h"
#include "teamsvc/views.h"

namespace kesh::teamsvc {
namespace {

using testing::ErrorBody;
using testing::Reply;

// The handler's success body: one JSON field and a line end, with the text encoded so that quotes
// and other special characters match.
std::string sentence(const std::string& s) { return "{\"sentence\":" + json::Encode(s).value() + "}\n"; }

class MembersTest : public testing::TeamWorld {
 protected:
  // The fake GitHub data is filled in before the base SetUp runs; a test that changes it later has
  // to publish its copy with WriteForge.
  void SetUp() override {
    data_.installations["Octo-Org"] = {"github.com/Octo-Org/app"};
    for (const char* login : {"Octo", "hubot", "mona"}) data_.permissions["github.com/Octo-Org/app"][login] = "write";
    TeamWorld::SetUp();
    octo_ = SignIn("Octo");
    hubot_ = SignIn("hubot");
    mona_ = SignIn("mona");
    team_ = MakeTeam(octo_.key, "Platform", {"github.com/Octo-Org/app"});
    other_ = MakeTeam(octo_.key, "Other", {"github.com/Octo-Org/app"});
    for (const Signed* s : {&hubot_, &mona_})
      for (const std::string& t : {team_, other_}) Join(*s, t);
  }
  // Membership planted as a join would make it.
  void Join(const Signed& s, const std::string& team) {
    // Written straight to the table, so no invitation is spent and no event recorded, which leaves
    // the tests' event counts to their own calls.
    ASSERT_TRUE(svc_->db().Exec(ctx_,
                                "INSERT INTO memberships (person_id, team_id, role, access, access_checked_at, "
                                "joined_at) VALUES (?, ?, 'member', 'write', ?, ?)",
                                {s.person_id, team, Stamp(clock_.Now()), Stamp(clock_.Now())}));
  }
  Reply Act(const Signed& who, const std::string& person, const std::string& verb, const std::string& team) {
    return Send("POST", "/v1/people/" + person + ":" + verb, who.key, "{\"team\":\"" + team + "\"}");
  }
  Reply LeaveTeam(const Signed& who, const std::string& team) {
    return Send("POST", "/v1/leave", who.key, "{\"team\":\"" + team + "\"}");
  }
  int64_t Owners(const std::string& team) {
    Result<std::vector<std::string>> o = svc_->Owners(ctx_, svc_->db(), team);
    // A failed read gives -1, which no expected count can equal, instead of ending in a misleading
    // 0.
    return o ? static_cast<int64_t>(o->size()) : -1;
  }

  Signed octo_, hubot_, mona_;
  std::string team_, other_;
};

// Octo is the single owner, so all three ways out are refused until hubot is promoted.
TEST_P(MembersTest, TheLastOwnerStaysUntilSomeoneIsPromoted) {
  EXPECT_EQ(LeaveTeam(octo_, team_).body,
            ErrorBody("Platform has one owner — promote someone first, and then leave."));
  EXPECT_EQ(Act(octo_, "Octo", "demote", team_).body,
            ErrorBody("Platform has one owner — promote someone first, and then demote Octo."));
  // The path says "octo" but the answer says "Octo": logins are found without regard to case and
  // shown as stored.
  EXPECT_EQ(Act(octo_, "octo", "remove", team_).body,
            ErrorBody("Platform has one owner — promote someone first, and then remove Octo."));
  const int64_t events = Count("SELECT COUNT(*) FROM events");
  EXPECT_EQ(Act(octo_, "Octo", "promote", team_).body, sentence("Octo is already an owner of Platform."));
  EXPECT_EQ(Act(octo_, "MONA", "demote", team_).body,
            sentence("mona is already a member of Platform rather than an owner."));
  // The two calls above asked for a role already held, so they must add no event.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), events);
  EXPECT_EQ(Act(octo_, hubot_.person_id, "promote", team_).body,
            sentence("hubot is an owner of Platform. Owners add repositories, invite, remove, unsuspend, promote, "
                     "rename and delete — and see exactly what every member sees."));
  EXPECT_EQ(LeaveTeam(octo_, team_).body,
            sentence("you have left Platform. This machine stops checking in for it; an owner can invite you back."));
  EXPECT_EQ(Owners(team_), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind IN ('role_owner', 'left')"), 2);
  // An owner removes themselves while another remains.
  EXPECT_EQ(Act(hubot_, "mona", "promote", team_).status, 200);
  EXPECT_EQ(Act(hubot_, "hubot", "remove", team_).body,
            sentence("hubot is no longer on Platform. Their rows are gone from the board; nothing on their machine "
                     "changed."));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'removed'"), 1);
}

// Runs one request for each kind of refusal: a caller who is no owner, an unknown person, an
// unknown team and a blank team id.
TEST_P(MembersTest, WhoMayActAndOnWhom) {
  const struct {
    const Signed* who;
    std::string person, verb, team;
    int status;
    std::string error;
  } cases[] = {
      {&hubot_, "mona", "remove", team_, 403,
       "only an owner of Platform can do that. Owners are whoever created the team and whoever an owner promoted."},
      {&octo_, "nobody", "remove", team_, 404,
       "there is nobody here called nobody — a person is their GitHub login, and only somebody who has signed in "
       "has a row at all."},
      {&octo_, "mona", "remove", "t_0000000000000000", 404,
       "there is no team with the id t_0000000000000000 — the service never issued it."},
      {&octo_, "mona", "remove", " ", 422, "that call is about one team — send `team` with the team's id."},
  };
  const std::string before = Dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Reply r = Act(*c.who, c.person, c.verb, c.team);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, ErrorBody(c.error));
  }
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(LeaveTeam(mona_, team_).status, 200);
  // The same state is refused with two sentences: OwnerActingOn tells the owner about mona, and
  // Leave speaks to mona as the caller.
  EXPECT_EQ(Act(octo_, "mona", "remove", team_).body, ErrorBody("mona is not on Platform."));
  EXPECT_EQ(LeaveTeam(mona_, team_).body, ErrorBody("you are not on Platform."));
}

// Mona's machine has one summary and one plan copy for each team, so each count goes from 2 to 1
// on removal from Platform and to 0 after leaving Other.
TEST_P(MembersTest, EndingAMembershipClearsThatTeamsRowsOnly) {
  for (const std::string& t : {team_, other_}) {
    ASSERT_TRUE(svc_->db().Exec(ctx_, "INSERT INTO summaries (machine_id, team_id, received_at, body_json) "
                                      "VALUES (?, ?, 'x', '{}')",
                                {mona_.machine_id, t}));
    // This table lists the team before the machine, the other way round from summaries, so the
    // values are bound in that order.
    ASSERT_TRUE(svc_->db().Exec(ctx_, "INSERT INTO plan_copies (team_id, machine_id, plan_id, hash, body_json, "
                                      "received_at) VALUES (?, ?, 'P-1', 'h', '{}', 'x')",
                                {t, mona_.machine_id}));
  }
  EXPECT_EQ(Act(octo_, "mona", "remove", team_).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM summaries"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_copies"), 1);
  EXPECT_EQ(LeaveTeam(mona_, other_).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM summaries"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_copies"), 0);
}

// Takes a planted suspension through three answers: GitHub unreachable, still read-only, then
// write access back. Only the last one lifts it, although an owner asks every time.
TEST_P(MembersTest, AnUnsuspensionRestsOnGitHubsAnswer) {
  ASSERT_TRUE(svc_->db().Exec(ctx_,
                              "UPDATE memberships SET access = 'lost', access_note = 'lost it.', suspended_since = ? "
                              "WHERE person_id = ? AND team_id = ?",
                              {Stamp(clock_.Now()), mona_.person_id, team_}));
  counting_->Down(true);
  EXPECT_EQ(Act(octo_, "mona", "unsuspend", team_).body,
            ErrorBody("GitHub could not be reached, so mona's write access could not be checked — and membership of "
                      "Platform is not granted on an unchecked answer. Try again in a moment."));
  counting_->Down(false);
  FakeData d = data_;
  d.permissions["github.com/Octo-Org/app"]["mona"] = "read";
  WriteForge(d);
  Reply still = Act(octo_, "mona", "unsuspend", team_);
  EXPECT_EQ(still.status, 409);
  // Only the start is matched, because the note goes on after "since". It also differs from the
  // planted "lost it.", so it comes from the new check.
  EXPECT_NE(still.body.find("GitHub still says mona cannot write to Platform's repositories, so the suspension "
                            "stands: write access to github.com/Octo-Org/app lost since "),
            std::string::npos)
      << still.body;
  d.permissions["github.com/Octo-Org/app"]["mona"] = "write";
  WriteForge(d);
  EXPECT_EQ(Act(octo_, "mona", "unsuspend", team_).body,
            sentence("mona is a member of Platform again — GitHub says they can write to its repositories. Their rows "
                     "start flowing at their next check-in."));
}

// Whichever demotion commits first leaves the other to fail. If Octo demotes hubot first, Octo is
// the only owner left, so hubot's demotion of Octo would leave the team with none and is refused;
// the reverse order works the same way.
TEST_P(MembersTest, TwoOwnersDemotingEachOtherLeaveOneOwnerEveryRound) {
  ASSERT_EQ(Act(octo_, "hubot", "promote", team_).status, 200);
  const Caller octo{octo_.person_id, "Octo", "", octo_.machine_id, ""};
  const Caller hubot{hubot_.person_id, "hubot", "", hubot_.machine_id, ""};
  const std::string one = "Platform has one owner — promote someone first, and then demote ";
  int raced = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    // Each round ends with one of them demoted, so both are made owners again.
    ASSERT_TRUE(svc_->db().Exec(ctx_, "UPDATE memberships SET role = 'owner' WHERE team_id = ? AND person_id IN (?, ?)",
                                {team_, octo_.person_id, hubot_.person_id}));
    // The barrier releases both threads together, to make their transactions more likely to
    // overlap.
    std::barrier start(2);
    Result<std::string> a, b;
    std::thread ta([&] {
      start.arrive_and_wait();
      a = svc_->Demote(ctx_, team_, "hubot", octo);
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      b = svc_->Demote(ctx_, team_, "Octo", hubot);
    });
    ta.join();
    tb.join();
    EXPECT_EQ(Owners(team_), 1);
    const int refused = (a ? 0 : 1) + (b ? 0 : 1);
    EXPECT_EQ(refused, 1);
    // The refused one met the other's change inside its transaction, or,
    // when the other had finished first, was no longer an owner at all.
    for (const Result<std::string>* r : {&a, &b}) {
      if (*r) continue;
      const std::string said = TeamSentence(r->error());
      if (said.starts_with(one)) ++raced;
      EXPECT_TRUE(said.starts_with(one) || said.starts_with("only an owner of Platform")) << said;
    }
  }
  // Recorded, not asserted: how many of the 50 rounds meet inside the transaction depends on
  // scheduling.
  RecordProperty("rounds_refused_by_the_one_owner_rule", raced);
}

TEST_P(MembersTest, AnotherTeamsMemberChangesNothingThroughAnyTeamRoute) {
  // Octo is on Platform and Other; hubot makes a team of his own.
  const std::string theirs = MakeTeam(hubot_.key, "Theirs", {"github.com/Octo-Org/app"});
  const std::string base = "/v1/teams/" + theirs;
  const std::string body = "{\"team\":\"" + theirs + "\"}";
  // Routes that change the team share this sentence; check-ins, plans and leaving have their own.
  const std::string change = "you are not on Theirs, so you cannot change it.";
  const struct {
    std::string method, target, body, error;
  } routes[] = {
      {"POST", base + ":rename", R"({"name":"Mine"})", change},
      {"POST", base + ":delete", "", change},
      {"POST", base + "/repos", R"({"remote":"github.com/Octo-Org/app"})", change},
      {"DELETE", base + "/repos/github.com%2FOcto-Org%2Fapp", "", change},
      {"POST", base + ":checkin", R"({"summary":{}})", "you are not on Theirs, so there is no board here for this machine."},
      {"PUT", base + "/plans/P-1", R"({"id":"P-1","repo":"github.com/Octo-Org/app","hash":"h"})",
       "you are not on Theirs, so this machine's plans are not kept for it."},
      {"GET", base + "/plans/" + hubot_.machine_id + "/P-1", "", "you are not on Theirs, so its plans are not yours to read."},
      {"POST", "/v1/invites", "{\"team\":\"" + theirs + "\",\"github_login\":\"mona\"}", change},
      {"POST", "/v1/people/hubot:remove", body, change},
      {"POST", "/v1/people/hubot:promote", body, change},
      {"POST", "/v1/people/hubot:demote", body, change},
      {"POST", "/v1/people/hubot:unsuspend", body, change},
      {"POST", "/v1/leave", body, "you are not on Theirs."},
  };
  const std::string before = Dump();
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + " " + r.target);
    // Each route gets its own idempotency key, so no reply can be a replay of another route's.
    Reply got = Send(r.method, r.target, octo_.key, r.body.empty() ? std::nullopt : std::optional<std::string>(r.body),
                     "matrix-" + r.target + r.method);
    EXPECT_EQ(got.body, ErrorBody(r.error));
  }
  // The kept replies of the keyed writes aside, nothing moved.
  ASSERT_TRUE(svc_->db().Exec(ctx_, "DELETE FROM idempotency"));
  EXPECT_EQ(Dump(), before);
}

// Adds the dialect's name to each test, so a failure shows which database it came from.
INSTANTIATE_TEST_SUITE_P(Dialects, MembersTest, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::teamsvc
