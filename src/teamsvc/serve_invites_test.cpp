// Invitations, their mail and joining through the real `kesh team serve`
// over HTTP, with the fake forge's file and the folder mailer: the code's
// shape, the mail file, a resent invitation, the list a teammate sees, a
// join typed in lower case, the hourly limit, a mail that did not go out,
// the join page's line with a public host, the last owner's leave, a
// teammate's check-ins and plan copies seen over the wire, a Postmark that
// answers 500, and the rows a removal takes from one team only.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "http/client.h"
#include "sqldb/testing/test_database.h"
#include "teamsvc/fake_forge.h"
#include "teamsvc/testing/fake_postmark.h"
#include "teamsvc/testing/fake_request.h"
#include "teamsvc/testing/serve_fixture.h"
#include "teamsvc/views.h"
#include "testing/temp_dir.h"

namespace kesh::teamsvc {
namespace {

using testing::ErrorBody;

class InvitesServe : public testing::ServeFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServeFixture::SetUp());
    data_.people["Octo"] = FakePerson{"1", "octo@example.com", "Octo"};
    data_.people["Mona"] = FakePerson{"2", "", "Mona"};
    data_.installations["Octo-Org"] = {"github.com/Octo-Org/app"};
    data_.permissions["github.com/Octo-Org/app"] = {{"Octo", "admin"}, {"Mona", "write"}};
    WriteForge("Octo");
  }
  std::string MakeTeam(const std::string& key, const std::string& name) {
    http::ClientReply made = Call("POST", "/v1/teams", key,
                                  "{\"name\":\"" + name + "\",\"repos\":[\"github.com/Octo-Org/app\"]}", "make-" + name);
    Result<TeamView> team = json::Decode<TeamView>(made.body);
    EXPECT_TRUE(team) << made.body;
    return team ? team->id : "";
  }
  http::ClientReply Invite(const std::string& key, const std::string& team, const std::string& login,
                           const std::string& email = "", const std::string& idem = "") {
    std::string body = "{\"team\":\"" + team + "\",\"github_login\":\"" + login + "\"";
    if (!email.empty()) body += ",\"email\":\"" + email + "\"";
    return Call("POST", "/v1/invites", key, body + "}", idem);
  }
  InviteView View(const http::ClientReply& r) {
    Result<InviteView> v = json::Decode<InviteView>(r.body);
    EXPECT_TRUE(v) << r.status << " " << r.body;
    return v ? *v : InviteView{};
  }
  std::vector<std::string> Mails() const {
    std::vector<std::string> out;
    if (!std::filesystem::is_directory(Mail())) return out;
    for (const auto& e : std::filesystem::directory_iterator(Mail()))
      out.push_back(kesh::testing::ReadFile(e.path().string()));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(InvitesServe, AnInvitationIsMailedResentListedAndJoinedOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string octo = SignIn("Octo");
  const std::string platform = MakeTeam(octo, "Platform");

  http::ClientReply made = Invite(octo, platform, "mona", "mona@example.com", "k-invite");
  ASSERT_EQ(made.status, 200) << made.body;
  const InviteView v = View(made);
  EXPECT_TRUE(std::regex_match(v.code, std::regex("[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}")))
      << v.code;
  std::vector<std::string> mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("kesh://join/" + v.code + "\n"), std::string::npos) << mails[0];
  EXPECT_EQ(mails[0].find("Or open this page"), std::string::npos) << "a join-page line without a public host";

  http::ClientReply again = Invite(octo, platform, "mona", "mona@example.com", "k-invite");
  EXPECT_EQ(http::HeaderValue(again.headers, "Idempotent-Replay"), "true");
  // The machine that made it gets its whole reply, the code in it, again.
  EXPECT_EQ(again.body, made.body);
  EXPECT_EQ(Mails().size(), 1u) << "a resent invitation mails nothing";

  const std::string other = MakeTeam(octo, "Other");
  ASSERT_EQ(Invite(octo, other, "MONA").status, 200);
  const std::string mona = SignIn("Mona");
  http::ClientReply pending = Call("GET", "/v1/invites", mona);
  Result<std::vector<InviteView>> list = json::Decode<std::vector<InviteView>>(pending.body);
  ASSERT_TRUE(list) << pending.body;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].team, "Platform");
  EXPECT_EQ((*list)[1].team, "Other");
  EXPECT_EQ(pending.body.find("\"code\""), std::string::npos);

  std::string typed = ToLower(v.code);
  std::replace(typed.begin(), typed.end(), '-', ' ');
  http::ClientReply joined = Call("POST", "/v1/join", mona, "{\"code\":\"" + typed + "\"}");
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_NE(joined.body.find("\"role\":\"member\""), std::string::npos) << joined.body;
  http::ClientReply used = Call("POST", "/v1/join", mona, "{\"code\":\"" + v.code + "\"}");
  EXPECT_EQ(used.status, 409);
  EXPECT_EQ(used.body, ErrorBody("that invitation code has already been used. An owner can make another."));

  // The sole owner cannot leave until someone else owns the team too.
  const std::string leave = "{\"team\":\"" + platform + "\"}";
  http::ClientReply sole = Call("POST", "/v1/leave", octo, leave);
  EXPECT_EQ(sole.status, 409);
  EXPECT_EQ(sole.body, ErrorBody("Platform has one owner — promote someone first, and then leave."));
  ASSERT_EQ(Call("POST", "/v1/people/Mona:promote", octo, leave).status, 200);
  EXPECT_EQ(Call("POST", "/v1/leave", octo, leave).status, 200);
  EXPECT_EQ(child_->Stop(SIGTERM), 0) << child_->err();
}

TEST_P(InvitesServe, FiveMailsAnHourToOneAddressAndAMailThatDidNotGoOutIsNotCounted) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string octo = SignIn("Octo");
  const std::string platform = MakeTeam(octo, "Platform");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(View(Invite(octo, platform, "mona", "m@example.com")).emailed) << i;
  http::ClientReply sixth = Invite(octo, platform, "mona", "m@example.com");
  EXPECT_EQ(sixth.status, 409);
  EXPECT_EQ(sixth.body,
            ErrorBody("m@example.com has already been sent 5 invitations to Platform in the last hour, which is as "
                      "many as Kesh will send one address. Try again later, or pass on a code you already made."));
  EXPECT_EQ(Mails().size(), 5u);

  // The mail folder is now a file: the invitation stands, its mail did not
  // go out, and that address is still under its limit afterwards.
  std::filesystem::remove_all(Mail());
  kesh::testing::WriteFile(Mail(), "not a folder");
  http::ClientReply failed = Invite(octo, platform, "mona", "third@example.com");
  ASSERT_EQ(failed.status, 200) << failed.body;
  const InviteView f = View(failed);
  EXPECT_FALSE(f.emailed);
  EXPECT_NE(f.sentence.find(" The email to third@example.com did not go out ("), std::string::npos) << f.sentence;
  EXPECT_TRUE(f.sentence.ends_with("), so pass them the code " + f.code + ".")) << f.sentence;
  std::filesystem::remove(Mail());
  std::filesystem::create_directory(Mail());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(View(Invite(octo, platform, "mona", "third@example.com")).emailed) << i;
  EXPECT_EQ(Invite(octo, platform, "mona", "third@example.com").status, 409);
  EXPECT_EQ(child_->Stop(SIGTERM), 0) << child_->err();
}

TEST_P(InvitesServe, APostmarkAnswering500LeavesTheInvitationStandingAndUncounted) {
  testing::FakePostmark postmark;
  postmark.Answer(500, R"({"ErrorCode":500,"Message":"down for a moment"})");
  ASSERT_NO_FATAL_FAILURE(Start({"--mailer", "postmark"}, {"POSTMARK_TOKEN=pm-token-not-for-logs",
                                                           "MAIL_FROM=kesh@example.com",
                                                           "KESH_TEAM_POSTMARK_URL=" + postmark.endpoint()}));
  const std::string octo = SignIn("Octo");
  const std::string platform = MakeTeam(octo, "Platform");
  http::ClientReply failed = Invite(octo, platform, "mona", "m@example.com");
  ASSERT_EQ(failed.status, 200) << failed.body;
  const InviteView f = View(failed);
  EXPECT_FALSE(f.emailed);
  EXPECT_NE(f.sentence.find(" The email to m@example.com did not go out ("), std::string::npos) << f.sentence;
  EXPECT_TRUE(f.sentence.ends_with("), so pass them the code " + f.code + ".")) << f.sentence;

  // Once Postmark answers again, the address still has all five mails of its hour.
  postmark.Answer(200, R"({"ErrorCode":0,"Message":"OK"})");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(View(Invite(octo, platform, "mona", "m@example.com")).emailed) << i;
  EXPECT_EQ(Invite(octo, platform, "mona", "m@example.com").status, 409);
  const std::vector<testing::FakePostmark::Received> got = postmark.received();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(http::HeaderValue(got[0].headers, "X-Postmark-Server-Token"), "pm-token-not-for-logs");
  EXPECT_NE(got[0].body.find(f.code), std::string::npos) << got[0].body;
  EXPECT_TRUE(Mails().empty());
  EXPECT_EQ(child_->Stop(SIGTERM), 0) << child_->err();
  EXPECT_EQ((child_->out() + child_->err()).find("pm-token-not-for-logs"), std::string::npos);
}

TEST_P(InvitesServe, ARemovedTeammatesRowsGoFromThatTeamOnly) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const FinishLoginReply octo = SignInAs("Octo");
  const std::string platform = MakeTeam(octo.key, "Platform");
  const std::string other = MakeTeam(octo.key, "Other");
  const FinishLoginReply mona = SignInAs("Mona");
  const auto checkin = [](const std::string& team) { return "/v1/teams/" + team + ":checkin"; };
  const std::string copy = R"({"id":"P-1","repo":"github.com/Octo-Org/app","hash":"h1"})";
  for (const std::string& t : {platform, other}) {
    const InviteView v = View(Invite(octo.key, t, "Mona"));
    ASSERT_EQ(Call("POST", "/v1/join", mona.key, "{\"code\":\"" + v.code + "\"}").status, 200);
    ASSERT_EQ(Call("POST", checkin(t), mona.key, R"({"summary":{"plans":[{"id":"P-1"}]}})").status, 200);
    ASSERT_EQ(Call("PUT", "/v1/teams/" + t + "/plans/P-1", mona.key, copy).status, 200);
  }
  EXPECT_EQ(Call("POST", "/v1/people/Mona:remove", octo.key, "{\"team\":\"" + platform + "\"}").body,
            "{\"sentence\":\"Mona is no longer on Platform. Their rows are gone from the board; nothing on their "
            "machine changed.\"}\n");

  const std::string copy_of = "/plans/" + mona.machine_id + "/P-1";
  EXPECT_EQ(Call("GET", "/v1/teams/" + platform + copy_of, octo.key).status, 404);
  EXPECT_EQ(Call("GET", "/v1/teams/" + other + copy_of, octo.key).body, copy);
  http::ClientReply board = Call("POST", checkin(platform), octo.key, R"({"summary":{}})");
  ASSERT_EQ(board.status, 200) << board.body;
  EXPECT_EQ(board.body.find(mona.machine_id), std::string::npos) << board.body;
  http::ClientReply kept = Call("POST", checkin(other), octo.key, R"({"summary":{}})");
  EXPECT_NE(kept.body.find(mona.machine_id), std::string::npos) << kept.body;
  EXPECT_EQ(Call("POST", checkin(platform), mona.key, R"({"summary":{}})").status, 403);
  EXPECT_EQ(child_->Stop(SIGTERM), 0) << child_->err();

  auto db = db_->Open();
  ASSERT_TRUE(db) << db.error().text();
  const struct {
    const char* table;
    sqldb::Sql left;
  } rows[] = {{"summaries", "SELECT COUNT(*), MIN(team_id) FROM summaries WHERE machine_id = ?"},
              {"plan_copies", "SELECT COUNT(*), MIN(team_id) FROM plan_copies WHERE machine_id = ?"}};
  for (const auto& [table, sql] : rows) {
    Result<sqldb::Row> left = (*db)->QueryRow(Context(), sql, {mona.machine_id});
    ASSERT_TRUE(left) << left.error().text();
    EXPECT_EQ(left->Int64(0), 1) << table;
    EXPECT_EQ(left->Text(1), other) << table;
  }
}

TEST_P(InvitesServe, WithAPublicHostTheMailNamesTheJoinPage) {
  ASSERT_NO_FATAL_FAILURE(Start({"--public-host", "team.example.com"}));
  const std::string octo = SignIn("Octo");
  const InviteView v = View(Invite(octo, MakeTeam(octo, "Platform"), "mona", "mona@example.com"));
  const std::vector<std::string> mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("Or open this page, which shows the same code:\n  https://team.example.com/join/" + v.code +
                          "\n"),
            std::string::npos)
      << mails[0];
  EXPECT_EQ(child_->Stop(SIGTERM), 0) << child_->err();
}

TEST_P(InvitesServe, ATeammatesCheckInsAndPlanCopiesOverTheWire) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const FinishLoginReply octo = SignInAs("Octo");
  const std::string team = MakeTeam(octo.key, "Platform");
  const InviteView v = View(Invite(octo.key, team, "mona"));
  const std::string mona = SignIn("Mona");
  ASSERT_EQ(Call("POST", "/v1/join", mona, "{\"code\":\"" + v.code + "\"}").status, 200);
  const std::string checkin = "/v1/teams/" + team + ":checkin";
  const auto summary = [](const std::string& s) { return "{\"summary\":" + s + "}"; };

  // Odd spacing and key order reach the teammate's board byte for byte.
  const std::string odd = R"({ "zeta" : 1,   "plans":[{"id":"P-7"}] ,"agents":[ ]  })";
  ASSERT_EQ(Call("POST", checkin, octo.key, summary(odd)).status, 200);
  http::ClientReply board = Call("POST", checkin, mona, summary("{}"));
  ASSERT_EQ(board.status, 200) << board.body;
  EXPECT_NE(board.body.find("\"summary\":" + odd), std::string::npos) << board.body;

  const std::string head = R"({"pad":")";
  const std::string at_bound = head + std::string(65536 - head.size() - 2, 'x') + "\"}";
  http::ClientReply over = Call("POST", checkin, mona, summary(head + std::string(65536 - head.size() - 1, 'x') + "\"}"));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body,
            ErrorBody("that summary is 65537 bytes and the service takes at most 65536 — a summary is counts, one "
                      "line per agent and one line per root task, never transcripts, descriptions or diffs."));
  EXPECT_EQ(Call("POST", checkin, mona, summary(at_bound)).status, 200);

  // A plan copy: a body is required; the copy listed in the last summary is
  // kept and fetched by its hash, quoted or bare, with no body the second time.
  const std::string plans = "/v1/teams/" + team + "/plans/";
  http::ClientReply empty = Call("PUT", plans + "P-7", octo.key);
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(empty.body, ErrorBody("that call carries a body, and this one was empty."));
  EXPECT_EQ(http::HeaderValue(empty.headers, "Kesh-Plan-Copies"), "1");
  const std::string copy = R"({"id":"P-7","repo":"github.com/Octo-Org/app","hash":"h1"})";
  http::ClientReply put = Call("PUT", plans + "P-7", octo.key, copy);
  ASSERT_EQ(put.status, 200) << put.body;
  const std::string get = plans + octo.machine_id + "/P-7";
  http::ClientReply fetched = Call("GET", get, mona);
  EXPECT_EQ(fetched.body, copy);
  EXPECT_EQ(http::HeaderValue(fetched.headers, "ETag"), "\"h1\"");
  for (const char* tag : {"\"h1\"", "h1"}) {
    http::ClientRequest r;
    r.url = child_->url(get);
    r.headers = {{"Authorization", "Bearer " + mona}, {"If-None-Match", tag}};
    Result<http::ClientReply> again = http::Exchange(Context(), r);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->status, 304) << tag;
    EXPECT_EQ(again->body, "") << tag;
  }
  EXPECT_EQ(child_->Stop(SIGTERM), 0) << child_->err();
}

INSTANTIATE_TEST_SUITE_P(Dialects, InvitesServe, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::teamsvc
