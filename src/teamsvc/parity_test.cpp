/*
 * Runs two scripted sessions on both databases and requires the same transcript and the same final
 * table dump from each. The scripts take their times from the world's own clock and record replies
 * and results through the world, so a difference in ordering, case folding, quoting or time format
 * shows up as a byte difference. The tests then look for a few known sentences, since two runs
 * that failed in the same way would also be equal.
 */
#include "teamsvc/testing/parity.h"

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "base/strings.h"
#include "teamsvc/invites.h"
#include "teamsvc/keys.h"
#include "teamsvc/stamp.h"
#include "teamsvc/sweep.h"
#include "teamsvc/testing/plant.h"
#include "teamsvc/views.h"

namespace kesh::teamsvc {
namespace {

// Texts that would change a query if they were ever part of its text.
const std::vector<std::string> kHostile = {"O'Brien", "a\"b", "x; DROP TABLE people; --", "why?", "$1 and $2",
                                           "-- comment", "Zoë 日本", ""};

// Later steps pick hostile texts and planted keys by index, so their order matters. A failed
// ASSERT ends only this function, not the test that runs it.
void script(testing::ParityWorld& w) {
  sqldb::Db& db = w.svc.db();
  const Context ctx;
  std::vector<testing::PlantedKey> keys;
  for (size_t i = 0; i < kHostile.size(); ++i) {
    testing::PlantSpec spec;
    // The index keeps the logins distinct, as in "login0O'Brien", which the lookup by login uses
    // later.
    spec.login = "login" + std::to_string(i) + kHostile[i];
    spec.name = kHostile[i];
    spec.machine_name = "machine " + kHostile[i];
    spec.at = w.clock.Now();
    Result<testing::PlantedKey> k = testing::PlantKey(db, spec);
    ASSERT_TRUE(k) << k.error().text();
    keys.push_back(*k);
    w.clock.Advance(kSecond);
  }
  // Mixed-case remotes of one team: read back in byte order.
  for (const char* remote : {"github.com/b/Two", "github.com/B/one", "github.com/a/Z", "github.com/_/x", "github.com/a/z"})
    ASSERT_TRUE(db.Exec(ctx, "INSERT INTO team_repos (team_id, remote, added_by, added_at) VALUES (?, ?, ?, ?)",
                        {"t_parity", remote, keys[0].person_id, Stamp(w.clock.Now())}));
  // Byte order puts capitals before "_" and "_" before small letters: B/one, _/x, a/Z, a/z, b/Two.
  // A database sorting by language rules could mix the cases and give another list.
  Result<std::vector<Repo>> repos = w.svc.TeamRepos(ctx, db, "t_parity");
  ASSERT_TRUE(repos);
  w.Note("repos: " + json::Encode(*repos).value());
  // Every key through the handler, then the same after one is revoked and one
  // machine left.
  for (const testing::PlantedKey& k : keys) {
    w.Call("GET", "/v1/nope?x=1", k.key);
    Result<Caller> c = w.svc.Authenticate(ctx, "Bearer " + k.key);
    ASSERT_TRUE(c);
    w.Note("caller: " + json::Encode(*c).value());
    w.clock.Advance(kMillisecond);
    ASSERT_TRUE(w.svc.Seen(ctx, *c));
  }
  ASSERT_TRUE(testing::RevokeKey(db, keys[1].key, w.clock.Now()));
  ASSERT_TRUE(testing::MachineLeft(db, keys[2].machine_id, w.clock.Now()));
  // keys[0] still works, keys[1] is revoked and keys[2] belongs to a machine that has left, so one
  // loop covers all three states.
  for (size_t i = 0; i < 3; ++i) w.Call("GET", "/v1/teams", keys[i].key);
  w.Call("GET", "/v1/teams", "ksh_" + std::string(64, '0'));
  // Events with hostile details, in one transaction each.
  for (const std::string& text : kHostile) {
    // The text is given both as the name of who acted and as values in the event's data, so it is
    // tried as plain text and inside structured data.
    ASSERT_TRUE(w.svc.Tx(ctx, [&](sqldb::Tx& tx) -> Status {
      return w.svc.Event(ctx, tx, "team_renamed", "t_parity", keys[0].person_id, text,
                         EventData().Set("from", text).Set("to", "new " + text));
    }));
    w.clock.Advance(kMicrosecond);
  }
  // This is the first planted login, "login0O'Brien", in capitals and with its quote. The result
  // is recorded rather than asserted, so a database that folds case differently shows up in the
  // comparison.
  Result<std::optional<Person>> by_login = w.svc.PersonByLogin(ctx, db, "LOGIN0O'BRIEN");
  ASSERT_TRUE(by_login);
  w.Note("by login: " + (*by_login ? (*by_login)->id : std::string("none")));
  // Invitations and the join page.
  const sqldb::Sql invite =
      "INSERT INTO invites (code_hash, team_id, github_login, email, made_by, created_at, expires_at, used_at) "
      "VALUES (?, 't_parity', ?, ?, ?, ?, ?, ?)";
  // All ages below count from this one time. Both invitations last 7 days: the first has all 7
  // left, while the second was made 40 days ago and expired 33 days ago, so the sweep is due to
  // take only the second.
  const Time now = w.clock.Now();
  ASSERT_TRUE(db.Exec(ctx, invite, {HashOf("AB12CD34EF56"), kHostile[0], kHostile[2], keys[0].person_id,
                                    Stamp(now), Stamp(now + 7 * 24 * kHour), nullptr}));
  ASSERT_TRUE(db.Exec(ctx, invite, {HashOf("OLD0OLD0OLD0"), "x", "", keys[0].person_id,
                                    Stamp(now - 40 * 24 * kHour), Stamp(now - 33 * 24 * kHour), nullptr}));
  w.Call("GET", "/join/ab12-cd34-ef56");
  w.Call("GET", "/join/old0-old0-old0");
  // Old rows, and the sweep over them.
  ASSERT_TRUE(db.Exec(ctx,
                      "INSERT INTO idempotency (machine_id, key, route, status, body, created_at) "
                      "VALUES (?, ?, ?, ?, ?, ?)",
                      {keys[0].machine_id, "k'1", "POST /v1/teams", 200, kHostile[3], Stamp(now - 25 * kHour)}));
  // Still pending, but expired 2 hours ago; the sweep counts it as a finished sign-in.
  ASSERT_TRUE(db.Exec(ctx,
                      "INSERT INTO login_flows (id, device_code, state, created_at, expires_at) "
                      "VALUES ('lf_1', ?, 'pending', ?, ?)",
                      {kHostile[4], Stamp(now - 3 * kHour), Stamp(now - 2 * kHour)}));
  Result<SweepReport> swept = Sweep(w.svc, ctx, now);
  ASSERT_TRUE(swept);
  w.Note("sweep: " + json::Encode(*swept).value() + " " + swept->Sentence());
}

TEST(TeamParity, OneScriptedRunGivesTheSameBytesOnBothDatabases) {
  Result<std::vector<testing::ParitySide>> sides = testing::RunParity(script);
  ASSERT_TRUE(sides) << sides.error().text();
  ASSERT_EQ(sides->size(), 2u);
  const testing::ParitySide& lite = (*sides)[0];
  const testing::ParitySide& pg = (*sides)[1];
  ASSERT_FALSE(lite.transcript.empty());
  EXPECT_EQ(lite.transcript, pg.transcript);
  EXPECT_EQ(lite.dump, pg.dump);
  // The run did what it says: the revoked key and the left machine were
  // refused, the rest routed; the sweep took the two old rows and the
  // expired invitation.
  EXPECT_NE(lite.transcript.find("repos: [{\"remote\":\"github.com/B/one\""), std::string::npos) << lite.transcript;
  EXPECT_NE(lite.transcript.find("sweep: {\"at\":"), std::string::npos);
  // One row of each kind is old enough; the invitation that has 7 days left must not be counted.
  EXPECT_NE(lite.transcript.find("the sweep deleted 1 idempotency key, 1 finished sign-in and 1 spent invitation."),
            std::string::npos)
      << lite.transcript;
  EXPECT_NE(lite.dump.find("x; DROP TABLE people; --"), std::string::npos);
  EXPECT_NE(lite.dump.find("== events\n'"), std::string::npos);
}

// Sign-in and the team calls with mixed-case logins and remotes.
void teamScript(testing::ParityWorld& w) {
  // Records the whole reply in the transcript but returns only the body, from which later steps
  // decode a team id or an invitation code.
  const auto send = [&](const std::string& method, const std::string& target, const std::string& key,
                        std::optional<std::string> body, const std::string& idem) {
    testing::Reply r = testing::Call(w.handler, method, target, key, std::move(body), idem);
    w.Note(r.Text());
    return r.body;
  };
  testing::Reply started = w.Call("POST", "/v1/login");
  Result<LoginStart> start = json::Decode<LoginStart>(started.body);
  ASSERT_TRUE(start) << started.body;
  // The fake GitHub confirms the sign-in by itself, so a single finish call must already return a
  // key.
  testing::Reply finished = w.Call("POST", "/v1/login:finish", "",
                                   json::Encode(FinishLoginReq{start->login_id, "", "Desk", "b"}).value());
  Result<FinishLoginReply> fin = json::Decode<FinishLoginReply>(finished.body);
  ASSERT_TRUE(fin && !fin->key.empty()) << finished.body;
  const std::string& key = fin->key;
  w.clock.Advance(kSecond);
  w.Call("GET", "/v1/repos:candidates", key);
  // Three spellings of a remote: an SSH address, an https address and a bare path. alpha and Alpha
  // differ only in case and are two repositories in the fake data.
  const std::string made = send("POST", "/v1/teams", key,
                                R"({"name":"Ünïcode Team","repos":["git@GitHub.com:Octo-Org/Zeta.git",
                                    "https://github.com/Octo-Org/alpha","github.com/Octo-Org/Alpha"]})",
                                "idem-1");
  Result<TeamView> team = json::Decode<TeamView>(made);
  ASSERT_TRUE(team) << made;
  const std::string base = "/v1/teams/" + team->id;
  w.clock.Advance(kSecond);
  send("POST", base + ":rename", key, R"({"name":"b-Team"})", "idem-2");
  // The same idempotency key with another name: the first reply is replayed and c-Team never takes
  // effect, which is why the deletion at the end names b-Team.
  send("POST", base + ":rename", key, R"({"name":"c-Team"})", "idem-2");
  send("POST", base + "/repos", key, R"({"remote":"github.com/Octo-Org/beta"})", "idem-3");
  send("DELETE", base + "/repos/github.com%2FOcto-Org%2Falpha", key, std::nullopt, "idem-4");
  send("POST", "/v1/teams", key, R"({"name":"A-Team","repos":[]})", "idem-5");
  w.Call("GET", "/v1/teams", key);
  // A second person: invited, joined, both checking in, a plan copy, roles.
  testing::PlantSpec spec;
  spec.login = "Mona";
  spec.name = "Mona Lisa";
  spec.machine_name = "mona-desk";
  spec.at = w.clock.Now();
  Result<testing::PlantedKey> planted = testing::PlantKey(w.svc.db(), spec);
  ASSERT_TRUE(planted) << planted.error().text();
  const std::string& mona = planted->key;
  const std::string invited = send("POST", "/v1/invites", key,
                                   "{\"team\":\"" + team->id + "\",\"github_login\":\"MONA\",\"email\":\"m@example.com\"}",
                                   "idem-7");
  Result<InviteView> invite = json::Decode<InviteView>(invited);
  ASSERT_TRUE(invite) << invited;
  w.Call("GET", "/v1/invites", mona);
  w.clock.Advance(kSecond);
  // The code is sent in small letters first and is accepted; the second try, under a new key, must
  // reach the used-code refusal and not a replay.
  send("POST", "/v1/join", mona, "{\"code\":\"" + ToLower(invite->code) + "\"}", "idem-8");
  send("POST", "/v1/join", mona, "{\"code\":\"" + invite->code + "\"}", "idem-9");
  w.clock.Advance(kSecond);
  // The uneven spaces inside the summary matter: the test looks for them unchanged in a reply.
  send("POST", base + ":checkin", key, R"({"summary":{ "plans" : [{"id":"P-1","repo":"github.com/Octo-Org/Zeta"}] },"cursor":"c"})", "");
  send("PUT", base + "/plans/P-1", key, R"({"id":"P-1","repo":"github.com/octo-org/zeta","hash":"abc","steps":[]})", "");
  w.clock.Advance(kSecond);
  send("POST", base + ":checkin", mona, R"({"summary":{"agents":[{"name":"ada","repo":"github.com/Octo-Org/beta"}]}})", "");
  send("GET", base + "/plans/" + fin->machine_id + "/P-1", mona, std::nullopt, "");
  send("POST", "/v1/people/Mona:promote", key, "{\"team\":\"" + team->id + "\"}", "idem-10");
  // After this Mona is the only owner, so the next call, demoting herself, is refused, and
  // octo-cat may leave as a plain member.
  send("POST", "/v1/people/octo-cat:demote", mona, "{\"team\":\"" + team->id + "\"}", "idem-11");
  send("POST", "/v1/people/mona:demote", mona, "{\"team\":\"" + team->id + "\"}", "idem-12");
  send("POST", "/v1/leave", key, "{\"team\":\"" + team->id + "\"}", "idem-13");
  send("POST", base + ":delete", mona, std::nullopt, "idem-6");
  w.Call("GET", "/v1/teams", key);
}

TEST(TeamParity, SignInAndTeamCallsGiveTheSameBytesOnBothDatabases) {
  FakeData data;
  data.people["Octo-Cat"] = FakePerson{"7", "octo@example.com", "Octo Cat"};
  data.device_flow.auto_confirm_as = "Octo-Cat";
  // The installation's owner and the logins below are in small letters, unlike the remotes and the
  // people, so these lookups must disregard case.
  data.installations["octo-org"] = {"github.com/Octo-Org/Zeta", "github.com/Octo-Org/alpha", "github.com/Octo-Org/Alpha",
                                    "github.com/Octo-Org/beta"};
  for (const char* r : {"github.com/Octo-Org/Zeta", "github.com/Octo-Org/alpha", "github.com/Octo-Org/Alpha",
                        "github.com/Octo-Org/beta"})
    for (const char* login : {"octo-cat", "mona"}) data.permissions[r][login] = "write";
  Result<std::vector<testing::ParitySide>> sides = testing::RunParity(teamScript, data);
  ASSERT_TRUE(sides) << sides.error().text();
  ASSERT_EQ(sides->size(), 2u);
  const testing::ParitySide& lite = (*sides)[0];
  EXPECT_EQ(lite.transcript, (*sides)[1].transcript);
  EXPECT_EQ(lite.dump, (*sides)[1].dump);
  EXPECT_NE(lite.transcript.find("Idempotent-Replay: true"), std::string::npos) << lite.transcript;
  EXPECT_NE(lite.transcript.find("\"remote\":\"github.com/Octo-Org/Alpha\""), std::string::npos) << lite.transcript;
  EXPECT_NE(lite.transcript.find("b-Team is deleted."), std::string::npos) << lite.transcript;
  EXPECT_NE(lite.transcript.find("that invitation code has already been used."), std::string::npos);
  EXPECT_NE(lite.transcript.find("\"summary\":{ \"plans\" : [{\"id\":\"P-1\""), std::string::npos);
  EXPECT_NE(lite.transcript.find("ETag: \"abc\""), std::string::npos);
  EXPECT_NE(lite.transcript.find("b-Team has one owner — promote someone first, and then demote Mona."),
            std::string::npos);
  // A server error on both databases would still give equal transcripts, so its absence is checked
  // on its own.
  EXPECT_EQ(lite.transcript.find("\"status\":500"), std::string::npos);
}

}  // namespace
}  // namespace kesh::teamsvc
