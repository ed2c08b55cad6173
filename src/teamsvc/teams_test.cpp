/*
 * Drives the team calls through requests: a test signs people in, sends with their keys and checks
 * the reply text, the table rows and the number of forge calls. What the forge answers comes from
 * a FakeData that a test can replace midway with WriteForge, while counting_ counts, fails or
 * holds the calls to it and clock_ moves time without waiting. Some rows are planted straight
 * through the service's database. Many refusals are compared as whole reply bodies, so a reworded
 * sentence must change here too.
 */
#include <thread>

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "teamsvc/teams.h"
#include "teamsvc/testing/team_world.h"
#include "teamsvc/views.h"

namespace kesh::teamsvc {
namespace {

// Create and rename are both held to this one sentence, character for character, because the tests
// compare the whole error body with it.
constexpr std::string_view kPlainName =
    "a team's name cannot hold a control character, a line break or a format character (such as a right-to-left "
    "override or a zero-width space) — every member's screen shows it.";


using testing::Reply;

// The forge every test here starts from. Octo can write to app, App and lib, can only read docs,
// and writes to Other's tool; hubot and mona reach only app and lib. Tests lean on these gaps, so
// a permission added here can turn an expected refusal into a success.
FakeData orgData() {
  FakeData d;
  // app and App differ only in letter case and are two separate entries, each with its own
  // permissions. The tests use the pair to show that remotes are compared with their case kept.
  d.installations["Octo-Org"] = {"github.com/Octo-Org/app", "github.com/Octo-Org/lib", "github.com/Octo-Org/docs",
                                 "github.com/Octo-Org/App"};
  d.installations["Other"] = {"github.com/Other/tool"};
  // lib is the only remote given a visibility; the ones without an entry come back as "private" in
  // the candidates.
  d.visibility["github.com/Octo-Org/lib"] = "public";
  for (const char* login : {"Octo", "hubot", "mona"}) {
    d.permissions["github.com/Octo-Org/app"][login] = "write";
    d.permissions["github.com/Octo-Org/lib"][login] = "admin";
  }
  // Read access is the case between write and none: docs is installed and visible to Octo, yet
  // must be left out of the candidates and refused in a create.
  d.permissions["github.com/Octo-Org/docs"]["Octo"] = "read";
  d.permissions["github.com/Other/tool"]["Octo"] = "write";
  d.permissions["github.com/Octo-Org/App"]["Octo"] = "write";
  return d;
}

class TeamCallsTest : public testing::TeamWorld {
 protected:
  void SetUp() override {
    // data_ is filled first, so the base SetUp already runs with this organisation in place.
    data_ = orgData();
    TeamWorld::SetUp();
  }
  // Decodes a reply as a team. A body that does not decode is reported with its text and an empty
  // TeamView is returned, so the caller's later checks fail on plain values instead of reading a
  // result that holds an error.
  TeamView view(const Reply& r) {
    Result<TeamView> v = json::Decode<TeamView>(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : TeamView{};
  }
};

TEST_P(TeamCallsTest, CandidatesListOnlyWritableRepositoriesSortedAndCachedForAnHour) {
  Signed octo = SignIn("Octo");
  Reply first = Send("GET", "/v1/repos:candidates", octo.key);
  ASSERT_EQ(first.status, 200) << first.body;
  Result<CandidatesReply> c = json::Decode<CandidatesReply>(first.body);
  ASSERT_TRUE(c);
  std::vector<std::string> remotes;
  for (const Candidate& r : c->repos) remotes.push_back(r.remote + " " + r.access + " " + r.visibility);
  // The order is by bytes: "App" comes before "app" because capitals sort lower, and "Octo-Org"
  // before "Other" because 'c' is below 't'. docs is missing since Octo only reads it, which makes
  // four rows out of five installed remotes.
  EXPECT_EQ(remotes, (std::vector<std::string>{"github.com/Octo-Org/App write private",
                                               "github.com/Octo-Org/app write private",
                                               "github.com/Octo-Org/lib admin public",
                                               "github.com/Other/tool write private"}));
  EXPECT_EQ(c->sentence,
            "4 repositories you can write to. A repository you can only read is not listed — you could not be a "
            "member of your own team.");
  // Checked on the raw text because it pins the order of the fields and that an empty sentence is
  // still written out, which a decoded struct would not show.
  EXPECT_NE(first.body.find("\"on_this_machine\":false,\"app_installed\":true,\"access\":\"write\",\"sentence\":\"\""),
            std::string::npos);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM installations"), 2);
  // The call total is taken after the first listing, so the next request must leave it untouched
  // to prove that it was answered without the forge.
  const int calls = counting_->Total();
  clock_.Advance(59 * kMinute);
  Reply second = Send("GET", "/v1/repos:candidates", octo.key);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(counting_->Total(), calls);
  // 59 + 2 minutes puts the listing 61 minutes old, just past the hour, so the next request has to
  // see the forge's new answer, which grants nothing.
  clock_.Advance(2 * kMinute);
  FakeData none = data_;
  none.permissions.clear();
  WriteForge(none);
  Reply third = Send("GET", "/v1/repos:candidates", octo.key);
  EXPECT_NE(third.body.find("\"repos\":[],\"sentence\":\"0 repositories you can write to."), std::string::npos)
      << third.body;
  counting_->Down(true);
  // The third listing was itself fresh, so the clock moves again; otherwise the outage would be
  // hidden behind a listing that is still good.
  clock_.Advance(2 * kHour);
  EXPECT_EQ(Send("GET", "/v1/repos:candidates", octo.key).body,
            testing::ErrorBody("GitHub could not be reached, so Kesh cannot say which repositories you may write to. Nothing has "
                "changed; try again in a moment."));
}

TEST_P(TeamCallsTest, ACreateStoresEachRemoteOnceAndRefusesWithOneSentence) {
  Signed octo = SignIn("Octo");
  EXPECT_EQ(Send("GET", "/v1/teams", octo.key).body, "[]\n");
  const int listed = counting_->Count("Installations");
  // Three spellings of one repository, a blank entry and lib. The three reduce to
  // github.com/Octo-Org/app whatever the scheme, the user part, the ".git", the trailing slash or
  // the host's capitals, so five entries store two rows. The spaces around the name go as well.
  Reply made = Send("POST", "/v1/teams", octo.key,
                    R"({"name":" Platform ","repos":["git@github.com:Octo-Org/app.git","https://GitHub.com/Octo-Org/app/",
                        "ssh://git@github.com/Octo-Org/app", "  ", "github.com/Octo-Org/lib"]})");
  ASSERT_EQ(made.status, 200) << made.body;
  // Both repositories are found in one listing of the installations.
  EXPECT_EQ(counting_->Count("Installations"), listed + 1);
  TeamView v = view(made);
  EXPECT_EQ(v.name, "Platform");
  EXPECT_EQ(v.role, "owner");
  // Octo has write on app and admin on lib; the team's access shows the lower of the two.
  EXPECT_EQ(v.access, "write");
  ASSERT_TRUE(v.repos);
  ASSERT_EQ(v.repos->size(), 2u);
  EXPECT_EQ((*v.repos)[0].remote, "github.com/Octo-Org/app");
  EXPECT_EQ((*v.repos)[1].visibility, "public");
  EXPECT_EQ(v.status, "Platform has 1 person on github.com/Octo-Org/app and github.com/Octo-Org/lib; 1 online.");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM team_repos"), 2);

  Reply empty = Send("POST", "/v1/teams", octo.key, R"({"name":"Solo","repos":[]})");
  // A team without repositories carries null and not [] here, which is why the view's repos are
  // tested for presence before they are read.
  EXPECT_NE(empty.body.find("\"repos\":null"), std::string::npos) << empty.body;
  EXPECT_EQ(view(empty).status,
            "Solo has 1 person and no repositories yet — an owner adds one before anything is shared.");

  // In this table "PLAIN" stands for kPlainName, and an empty sentence means that only the status
  // is compared, as for the body cut off in the middle of its JSON. The 301 letters are one over
  // the limit of 300, while the token-shaped name is only 40 long, so it is refused for its shape
  // and not its length.
  const struct {
    std::string body;
    int status;
    std::string sentence;
  } refusals[] = {
      {R"({"name":"  "})", 422, "a team needs a name — it is what everybody on it will call it."},
      // Every member's machine prints the name and sends it in its summaries.
      {R"({"name":"Plat\u001b]0;owned\u0007form"})", 422, "PLAIN"},
      {R"({"name":"two\nlines"})", 422, "PLAIN"},
      {R"({"name":"tab\there"})", 422, "PLAIN"},
      {R"({"name":"wipe\u001b[2J"})", 422, "PLAIN"},
      {R"({"name":"para\u2029graph"})", 422, "PLAIN"},
      {R"({"name":"c1\u0085next"})", 422, "PLAIN"},
      {R"({"name":"Core\u202Eeroc"})", 422, "PLAIN"},
      {R"({"name":"\u2066Core\u2069"})", 422, "PLAIN"},
      {R"({"name":"Co\u200Bre"})", 422, "PLAIN"},
      {R"({"name":"Co\u200Dre"})", 422, "PLAIN"},
      {R"({"name":"\uFEFFCore"})", 422, "PLAIN"},
      {R"({"name":"Core\u061C"})", 422, "PLAIN"},
      // The rule every member's machine holds a name to before it keeps it.
      {R"({"name":")" + std::string(301, 'n') + R"("})", 422,
       "a team's name is at most 300 characters — every member's screen shows it and every summary carries it."},
      {R"({"name":"ghp_)" + std::string(36, 'a') + R"("})", 422,
       "a team's name cannot hold a word shaped like a token or a credential — every member's machine sends it in "
       "its summaries."},
      {R"({"name":"x","repos":["kesh"]})", 422,
       "\"kesh\" is not an origin remote — a team's repositories are named like github.com/Skeld/kesh."},
      {R"({"name":"x","repos":["github.com/Octo-Org/docs"]})", 409,
       "Octo has no write access to github.com/Octo-Org/docs — a member of this team must have it."},
      {R"({"name":"x","repos":["github.com/Nobody/app"]})", 409,
       "the Skeld App is not installed on Nobody, so Kesh cannot see who may write to github.com/Nobody/app. "
       "Install it on Nobody and pick the repository again."},
      {R"({"name":)", 422, ""},
  };
  const std::string before = Dump();
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    Reply got = Send("POST", "/v1/teams", octo.key, r.body);
    EXPECT_EQ(got.status, r.status);
    if (!r.sentence.empty()) {
      EXPECT_EQ(got.body, testing::ErrorBody(r.sentence == "PLAIN" ? std::string(kPlainName) : r.sentence));
    }
  }
  // The forge goes down only after the table, since the 409 rows need its real answers about docs
  // and Nobody.
  counting_->Down(true);
  EXPECT_EQ(Send("POST", "/v1/teams", octo.key, R"({"name":"x","repos":["github.com/Octo-Org/app"]})").body,
            testing::ErrorBody("GitHub could not be reached, so Kesh cannot check github.com/Octo-Org/app. No team was made; try "
                "again in a moment."));
  // One comparison covers the whole table and the outage: not one of these creates may leave a row
  // behind, not even a team without its repositories.
  EXPECT_EQ(Dump(), before);
}

// A failure that is not the database's is not blamed on it: with the
// random source failing as getrandom would, a create answers 500 with the
// failure's text, not a 503 saying the database did not answer.
TEST_P(TeamCallsTest, AFailureBesideTheDatabaseIsNotBlamedOnIt) {
  Signed octo = SignIn("Octo");
  const std::string before = Dump();
  // Set around the one request only, so signing in and both dumps run with a working random
  // source.
  random_fails_ = true;
  Reply failed = Send("POST", "/v1/teams", octo.key, R"({"name":"Platform","repos":[]})");
  random_fails_ = false;
  EXPECT_EQ(failed.status, 500) << failed.body;
  // No Retry-After either: the reply must not carry the hint to come back that fits a database
  // outage.
  EXPECT_EQ(http::HeaderValue(failed.headers, "Retry-After"), "");
  EXPECT_NE(failed.body.find("getrandom: the test says so"), std::string::npos) << failed.body;
  EXPECT_EQ(failed.body.find("database"), std::string::npos) << failed.body;
  EXPECT_EQ(Dump(), before);
}

TEST_P(TeamCallsTest, AnAddNeedsEveryMemberToWriteAndKeepsAnotherCaseAsASecondRow) {
  Signed octo = SignIn("Octo");
  const std::string id = MakeTeam(octo.key, "Platform", {"github.com/Octo-Org/lib"});
  Signed hubot = SignIn("hubot");
  Signed mona = SignIn("mona");
  // Members planted straight in: joining is another call's.
  for (const auto& [who, at] : {std::pair{hubot.person_id, "2026-01-02T03:05:00.000000000Z"},
                                std::pair{mona.person_id, "2026-01-02T03:06:00.000000000Z"}}) {
    // The values fill the placeholders in order, so the time is given twice, once for
    // access_checked_at and once for joined_at.
    ASSERT_TRUE(svc_->db().Exec(ctx_,
                                "INSERT INTO memberships (person_id, team_id, role, access, access_checked_at, "
                                "joined_at) VALUES (?, ?, 'member', 'write', ?, ?)",
                                {who, id, at, at}));
  }
  const std::string add = "/v1/teams/" + id + "/repos";
  const int64_t events = Count("SELECT COUNT(*) FROM events");
  // The team has this remote already: no forge call, no event.
  const int calls = counting_->Total();
  // The https form with ".git" reduces to the stored github.com/Octo-Org/lib, so the add succeeds
  // as a repeat. Comparing before the remote is normalized would ask the forge and record an
  // event.
  EXPECT_EQ(Send("POST", add, octo.key, R"({"remote":"https://github.com/Octo-Org/lib.git"})").status, 200);
  EXPECT_EQ(counting_->Total(), calls);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), events);

  FakeData d = data_;
  d.permissions["github.com/Octo-Org/docs"]["hubot"] = "write";
  WriteForge(d);
  // hubot now writes to docs, Octo still only reads it and mona has no entry, so two people are
  // named and the verb is "have". The person asking is checked like the other members.
  EXPECT_EQ(Send("POST", add, octo.key, R"({"remote":"github.com/Octo-Org/docs"})").body,
            testing::ErrorBody("Octo and mona have no write access to github.com/Octo-Org/docs — every member of Platform must "
                "have it before the repository can be added."));
  d.permissions["github.com/Octo-Org/docs"]["Octo"] = "admin";
  WriteForge(d);
  // Octo's new permission counts at once, leaving only mona and the singular "has". An add must
  // therefore not decide from what the forge said at the previous try.
  EXPECT_EQ(Send("POST", add, octo.key, R"({"remote":"github.com/Octo-Org/docs"})").body,
            testing::ErrorBody("mona has no write access to github.com/Octo-Org/docs — every member of Platform must have it before "
                "the repository can be added."));
  EXPECT_EQ(Send("POST", add, octo.key, R"({"remote":"Octo-Org"})").body,
            testing::ErrorBody("\"Octo-Org\" is not an origin remote — a team's repositories are named like "
                "github.com/Skeld/kesh."));
  // Another letter case is another row, checked like any add.
  d.permissions["github.com/Octo-Org/App"] = {{"Octo", "write"}, {"hubot", "write"}, {"mona", "write"}};
  WriteForge(d);
  Reply added = Send("POST", add, octo.key, R"({"remote":"github.com/Octo-Org/App"})");
  ASSERT_EQ(added.status, 200) << added.body;
  // Three people are online because all of them signed in here and the test does not move the
  // clock afterwards.
  EXPECT_EQ(view(added).status,
            "Platform has 3 people on github.com/Octo-Org/App and github.com/Octo-Org/lib; 3 online.");
  // One event for the whole test: the team was created with lib, the repeated add changed nothing
  // and three adds were refused, so only App is recorded.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'repo_added'"), 1);
}

TEST_P(TeamCallsTest, RemovingARepositoryClearsOnlyThatTeamsRowsAndDeleteKeepsTheEvents) {
  Signed octo = SignIn("Octo");
  const std::string a = MakeTeam(octo.key, "A", {"github.com/Octo-Org/app", "github.com/Octo-Org/lib"});
  const std::string b = MakeTeam(octo.key, "B", {"github.com/Octo-Org/app"});
  for (const std::string& t : {a, b}) {
    ASSERT_TRUE(svc_->db().Exec(ctx_, "INSERT INTO summaries (machine_id, team_id, received_at, body_json) "
                                      "VALUES (?, ?, 'x', '{}')",
                                {octo.machine_id, t}));
    // This statement takes the team before the machine, the reverse of the summaries insert above;
    // the values must follow the column list.
    ASSERT_TRUE(svc_->db().Exec(ctx_, "INSERT INTO plan_copies (team_id, machine_id, plan_id, hash, body_json, "
                                      "received_at) VALUES (?, ?, 'P-1', 'h', '{}', 'x')",
                                {t, octo.machine_id}));
  }
  // The remote is sent with its slashes escaped here and plain in the second removal. Both name
  // the same repository, as the second reply says that lib is no longer one of A's.
  Reply removed = Send("DELETE", "/v1/teams/" + a + "/repos/github.com%2FOcto-Org%2Flib", octo.key);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(view(removed).status, "A has 1 person on github.com/Octo-Org/app; 1 online.");
  // A still has app, yet its summary and its plan copy are both gone; the one row left in each
  // table is B's.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM summaries"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_copies"), 1);
  EXPECT_EQ(Send("DELETE", "/v1/teams/" + a + "/repos/github.com/Octo-Org/lib", octo.key).body,
            testing::ErrorBody("github.com/Octo-Org/lib is not one of A's repositories."));

  Reply renamed = Send("POST", "/v1/teams/" + b + ":rename", octo.key, R"({"name":"Bee"})");
  EXPECT_EQ(view(renamed).name, "Bee");
  EXPECT_EQ(Send("POST", "/v1/teams/" + b + ":rename", octo.key, R"({"name":""})").status, 422);
  for (const char* hostile : {R"({"name":"B\u001b]0;x\u0007ee"})", R"({"name":"B\r\nee"})",
                              R"({"name":"B\u202Eee"})", R"({"name":"B\u200Bee"})"}) {
    SCOPED_TRACE(hostile);
    Reply refused = Send("POST", "/v1/teams/" + b + ":rename", octo.key, hostile);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body, testing::ErrorBody(std::string(kPlainName)));
  }
  EXPECT_EQ(Send("POST", "/v1/teams/" + b + ":rename", octo.key, R"({"name":")" + std::string(305, 'n') + R"("})")
                .status,
            422);
  Reply deleted = Send("POST", "/v1/teams/" + b + ":delete", octo.key);
  EXPECT_EQ(deleted.body,
            "{\"sentence\":\"Bee is deleted. Its memberships and every summary the service held for it are gone; "
            "nothing on anybody's machine changed.\"}\n");
  // A's summary went with the removal of lib and B's goes with the team, so none is left.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM summaries"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM teams"), 1);
  // Two creates, one rename and one delete make 4. The refused renames add nothing, and the events
  // of the deleted team are still counted.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind IN ('team_created', 'team_renamed', 'team_deleted')"), 4);
  EXPECT_EQ(Send("POST", "/v1/teams/" + b + ":delete", octo.key).body,
            testing::ErrorBody("there is no team with the id " + b + " — the service never issued it."));
  EXPECT_EQ(Send("POST", "/v1/teams/" + b + ":checkin", octo.key).status, 404);
}

TEST_P(TeamCallsTest, AnotherPersonsKeyChangesNothingOnTheTeam) {
  Signed q = SignIn("Octo");
  const std::string id = MakeTeam(q.key, "Qs", {"github.com/Octo-Org/app"});
  Signed p = SignIn("hubot");
  // Taken after hubot signed in, since the sign-in writes rows of its own that would otherwise
  // spoil the comparison at the end.
  const std::string before = Dump();
  const std::string not_on = testing::ErrorBody("you are not on Qs, so you cannot change it.");
  EXPECT_EQ(Send("POST", "/v1/teams/" + id + ":rename", p.key, R"({"name":"Mine"})").body, not_on);
  EXPECT_EQ(Send("POST", "/v1/teams/" + id + ":delete", p.key).body, not_on);
  EXPECT_EQ(Send("POST", "/v1/teams/" + id + "/repos", p.key, R"({"remote":"github.com/Octo-Org/lib"})").body, not_on);
  EXPECT_EQ(Send("DELETE", "/v1/teams/" + id + "/repos/github.com/Octo-Org/app", p.key).body, not_on);
  EXPECT_EQ(Send("POST", "/v1/teams/t_0000000000000000:rename", p.key, R"({"name":"x"})").status, 404);
  // A plain member gets past the "not on" refusal and meets the next one, which asks for an owner.
  // Without this row the role check would not be reached.
  ASSERT_TRUE(svc_->db().Exec(ctx_,
                              "INSERT INTO memberships (person_id, team_id, role, access, access_checked_at, joined_at) "
                              "VALUES (?, ?, 'member', 'write', 'x', 'x')",
                              {p.person_id, id}));
  EXPECT_EQ(Send("POST", "/v1/teams/" + id + ":delete", p.key).body,
            testing::ErrorBody("only an owner of Qs can do that. Owners are whoever created the team and whoever an owner "
                "promoted."));
  // The planted membership must go before the dumps are compared. It is hubot's only one in this
  // test, so deleting by person is enough.
  ASSERT_TRUE(svc_->db().Exec(ctx_, "DELETE FROM memberships WHERE person_id = ?", {p.person_id}));
  EXPECT_EQ(Dump(), before);
  // Called directly with hubot's Caller, after the membership is gone. A read is refused with a
  // shorter sentence than a change.
  Result<TeamView> theirs = svc_->ViewTeam(ctx_, id, Caller{p.person_id, "hubot", "", p.machine_id, ""});
  ASSERT_FALSE(theirs);
  EXPECT_EQ(TeamSentence(theirs.error()), "you are not on Qs.");
}

TEST_P(TeamCallsTest, StatusSentencesCountPeopleOnlineAndSuspended) {
  TeamRow team{"t_1", "Platform", "", {}};
  const Time now = clock_.Now();
  auto member = [](std::string id, std::string access) {
    RosterRow r;
    r.person.id = std::move(id);
    r.membership.access = std::move(access);
    return r;
  };
  const std::vector<Repo> two = {{"R1", "", "", {}}, {"R2", "", "", {}}};
  const struct {
    std::vector<RosterRow> roster;
    std::map<std::string, Time> seen;
    std::string sentence;
  } cases[] = {
      {{member("a", "write"), member("b", "write"), member("c", "lost")},
       {{"a", now - 30 * kSecond}, {"b", now - 3 * kMinute}, {"c", now}},
       "Platform has 3 people on R1 and R2; 1 online, 1 is suspended."},
      {{member("a", "lost"), member("b", "lost"), member("c", "lost")}, {}, "Platform has 3 people on R1 and R2; 0 online, 3 are suspended."},
      {{member("a", "write")}, {{"a", now + kHour}}, "Platform has 1 person on R1 and R2; 1 online."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    EXPECT_EQ(svc_->StatusSentence(two, c.roster, c.seen, team), c.sentence);
  }
  // Both limits belong to the later word: 119 s is "online" and 120 s "away", a second under 24 h
  // is "away" and 24 h "offline". The negative age is a time ahead of now.
  const struct {
    Duration age;
    std::string word;
  } ages[] = {{119 * kSecond, "online"}, {120 * kSecond, "away"}, {24 * kHour - kSecond, "away"},
              {24 * kHour, "offline"}, {-kHour, "online"}};
  for (const auto& a : ages) EXPECT_EQ(PresenceAt(now - a.age, now), a.word);
  EXPECT_EQ(PresenceAt(Time{}, now), "offline");
}

// One table of key handling over the handler, every case a rename or a
// create.
TEST_P(TeamCallsTest, AResentWriteIsAnsweredFromItsRecord) {
  // A key belongs to one machine and one route. What is kept under it is the reply, success or
  // refusal, and the body of a resend is not looked at.
  Signed octo = SignIn("Octo");
  const std::string id = MakeTeam(octo.key, "Platform", {"github.com/Octo-Org/app"});
  const std::string rename = "/v1/teams/" + id + ":rename";
  const auto events = [&] { return Count("SELECT COUNT(*) FROM events WHERE kind = 'team_renamed'"); };

  // The blanks around " k1 " are dropped, so the next request finds this record. It asks for "Two"
  // and still gets the reply for "One", and the single event shows that nothing ran the second
  // time.
  Reply first = Send("POST", rename, octo.key, R"({"name":"One"})", " k1 ");
  Reply again = Send("POST", rename, octo.key, R"({"name":"Two"})", "k1");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(http::HeaderValue(first.headers, "Idempotent-Replay"), "");
  EXPECT_EQ(http::HeaderValue(again.headers, "Idempotent-Replay"), "true");
  EXPECT_EQ(events(), 1);

  // A key of blanks is no key: it runs and keeps nothing.
  EXPECT_EQ(view(Send("POST", rename, octo.key, R"({"name":"Three"})", "   ")).name, "Three");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM idempotency"), 1);
  // Another route under the same key.
  EXPECT_EQ(Send("POST", "/v1/teams/" + id + ":delete", octo.key, std::nullopt, "k1").body,
            testing::ErrorBody("the idempotency key \"k1\" was already used for `POST " + rename +
                "`, and this is `POST /v1/teams/" + id + ":delete`. One key names one request; use a fresh one."));
  // The same key from another machine is another request.
  Signed desk = SignIn("Octo");
  // Signing in again gives the same person another machine, and k1 is unused there. That the
  // rename works also shows that the refused delete above did not run.
  EXPECT_EQ(view(Send("POST", rename, desk.key, R"({"name":"Four"})", "k1")).name, "Four");
  // A body that does not parse is kept like any refusal.
  Reply broken = Send("POST", rename, octo.key, R"({"name":)", "k2");
  EXPECT_EQ(broken.status, 422);
  // The body is good this time, but k2 already holds the 422 and answers with it.
  EXPECT_EQ(Send("POST", rename, octo.key, R"({"name":"Five"})", "k2").body, broken.body);
  // A refused create stays refused under its key after the permission came.
  const std::string docs = R"({"name":"Docs","repos":["github.com/Octo-Org/docs"]})";
  Reply refused = Send("POST", "/v1/teams", octo.key, docs, "k3");
  EXPECT_EQ(refused.status, 409);
  FakeData d = data_;
  d.permissions["github.com/Octo-Org/docs"]["Octo"] = "write";
  WriteForge(d);
  Reply replayed = Send("POST", "/v1/teams", octo.key, docs, "k3");
  EXPECT_EQ(replayed.body, refused.body);
  EXPECT_EQ(replayed.status, 409);
  // The same body under a fresh key succeeds, which proves that the permission had arrived and
  // that the 409 just before came from the record.
  EXPECT_EQ(Send("POST", "/v1/teams", octo.key, docs, "k4").status, 200);
}

TEST_P(TeamCallsTest, AFailedWriteForgetsItsKeyAndTheRetryRuns) {
  Signed octo = SignIn("Octo");
  const std::string id = MakeTeam(octo.key, "Platform", {});
  const std::string rename = "/v1/teams/" + id + ":rename";
  // With the events table out of the way the rename fails on the service's side, at recording its
  // event. Such a 500 must not be kept as a reply, unlike the 422 and 409 refusals, or the retry
  // could never succeed.
  ASSERT_TRUE(svc_->db().Exec(ctx_, "ALTER TABLE events RENAME TO events_away"));
  Reply failed = Send("POST", rename, octo.key, R"({"name":"One"})", "k1");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("teamsvc: recording a team_renamed event"), std::string::npos) << failed.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM idempotency"), 0);
  ASSERT_TRUE(svc_->db().Exec(ctx_, "ALTER TABLE events_away RENAME TO events"));
  Reply ran = Send("POST", rename, octo.key, R"({"name":"One"})", "k1");
  EXPECT_EQ(ran.status, 200);
  // No replay mark: the retry under the same key really ran.
  EXPECT_EQ(http::HeaderValue(ran.headers, "Idempotent-Replay"), "");
  EXPECT_EQ(view(ran).name, "One");
}

TEST_P(TeamCallsTest, TwoRequestsWithOneKeyRunOnce) {
  Signed octo = SignIn("Octo");
  // The body names a repository so that the create has to ask the forge, the point where Hold can
  // stop it.
  const std::string body = R"({"name":"Held","repos":["github.com/Octo-Org/app"]})";
  counting_->Hold();
  Reply first;
  std::thread t([&] { first = Send("POST", "/v1/teams", octo.key, body, "same"); });
  // Waits until the first request is inside its forge call. Sent earlier, the second request might
  // arrive first and be the one that runs.
  ASSERT_TRUE(counting_->Entered(10 * kSecond));
  Reply second = Send("POST", "/v1/teams", octo.key, body, "same");
  // Released only after the second reply is in, so the two requests surely overlap. first is
  // written by the thread and may be read only after the join.
  counting_->Release();
  t.join();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(second.body,
            testing::ErrorBody("the idempotency key \"same\" names a request that is still in flight, so this one was not run "
                "again. Retry with the same key in a moment and the first request's reply is what you will get."));
  Reply later = Send("POST", "/v1/teams", octo.key, body, "same");
  EXPECT_EQ(later.body, first.body);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM teams"), 1);
}

// Runs every test above once for each dialect, so the SQL written in the tests has to work in
// both. The dialect's name becomes part of the test's name.
INSTANTIATE_TEST_SUITE_P(Dialects, TeamCallsTest, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::teamsvc
