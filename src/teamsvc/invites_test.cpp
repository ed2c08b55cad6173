/*
 * Drives the invitation routes through HTTP-style requests against a test service and compares
 * replies, kept rows and mailed files with exact expected text. The fixture signs in one owner and
 * makes one team, and its helpers send an invitation, decode the reply and join with the code it
 * carried. A code thus travels from the invite reply, through the mail, to the join request of
 * another signed-in person. Expiry, key retention and the mail limit are reached by moving the
 * shared clock forward, so the order of steps inside a test matters. The mail text also has a test
 * of its own that needs no service.
 */
#include "teamsvc/invites.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "teamsvc/testing/team_world.h"
#include "testing/temp_dir.h"

namespace kesh::teamsvc {
namespace {

using testing::ErrorBody;
using testing::Reply;

// Octo is the inviter throughout: octo_ and team_ are set once in SetUp, and InviteTo sends with
// Octo's key whichever team it is given.
class InvitesTest : public testing::TeamWorld {
 protected:
  // Repository access is filled in before the base SetUp, while signing in and making the team
  // come after it. The logins are stored as Octo and Mona so that tests can invite "octo", "mona"
  // or "MONA" and check that case makes no difference.
  void SetUp() override {
    data_.installations["Octo-Org"] = {"github.com/Octo-Org/app"};
    for (const char* login : {"Octo", "Mona", "hubot"}) data_.permissions["github.com/Octo-Org/app"][login] = "write";
    TeamWorld::SetUp();
    octo_ = SignIn("Octo");
    team_ = MakeTeam(octo_.key, "Platform", {"github.com/Octo-Org/app"});
  }
  // The JSON is joined by hand with no escaping, so arguments must hold no quotes or backslashes.
  // An empty email leaves the field out altogether instead of sending an empty string.
  Reply InviteTo(const std::string& team, const std::string& login, const std::string& email = "",
                 const std::string& idem = "") {
    std::string body = "{\"team\":\"" + team + "\",\"github_login\":\"" + login + "\"";
    if (!email.empty()) body += ",\"email\":\"" + email + "\"";
    return Send("POST", "/v1/invites", octo_.key, body + "}", idem);
  }
  // A body that does not decode marks the test failed but returns an empty view, so the checks
  // after it still run, on blank fields.
  InviteView view(const Reply& r) {
    Result<InviteView> v = json::Decode<InviteView>(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : InviteView{};
  }
  Reply JoinWith(const Signed& who, const std::string& code) {
    return Send("POST", "/v1/join", who.key, "{\"code\":" + json::Encode(code).value() + "}");
  }
  // Gives the text of each mail file. A missing folder, or a plain file in its place, counts as no
  // mail; sorting is needed because directory iteration has no set order.
  std::vector<std::string> Mails() {
    std::vector<std::string> out;
    const std::string dir = db_->dir().Sub("mail");
    if (!std::filesystem::is_directory(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(kesh::testing::ReadFile(e.path().string()));
    std::sort(out.begin(), out.end());
    return out;
  }
  Signed octo_;
  std::string team_;
};

TEST_P(InvitesTest, AnInvitationIsMailedOnceAndJoinedWithItsCode) {
  Reply made = InviteTo(team_, " mona ", "mona@example.com", "k1");
  ASSERT_EQ(made.status, 200) << made.body;
  InviteView v = view(made);
  // Three groups of four from 32 symbols: ten digits and 22 letters, with I, L, O and U left out.
  EXPECT_TRUE(std::regex_match(v.code, std::regex("[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}")))
      << v.code;
  EXPECT_EQ(v.email, "mona@example.com");
  EXPECT_TRUE(v.emailed);
  EXPECT_EQ(v.sentence, "mona can write to github.com/Octo-Org/app. An invitation was emailed to mona@example.com.");
  const std::vector<std::string> mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("kesh://join/" + v.code + "\n"), std::string::npos) << mails[0];
  EXPECT_NE(mails[0].find("Subject: Octo invited you to Platform on Kesh"), std::string::npos) << mails[0];
  EXPECT_EQ(mails[0].find("Or open this page"), std::string::npos) << "a join-page line without a host";
  // The resent request gets the whole reply, the code in it, and mails
  // nothing; the code is kept only sealed for this machine.
  Reply again = InviteTo(team_, " mona ", "mona@example.com", "k1");
  EXPECT_EQ(http::HeaderValue(again.headers, "Idempotent-Replay"), "true");
  EXPECT_EQ(again.body, made.body);
  EXPECT_EQ(Mails().size(), 1u);
  Result<sqldb::Rows> kept = svc_->db().Query(ctx_, "SELECT body, sealed FROM idempotency WHERE key = 'k1'");
  ASSERT_TRUE(kept && kept->rows.size() == 1);
  // Column 0 is the plain body and column 1 the sealed value. Neither may show the code in clear,
  // although the replay above returned it.
  for (int col : {0, 1}) EXPECT_EQ(kept->rows[0].Text(col).find(v.code), std::string::npos) << col;
  // Past the key's retention the seal is not opened: the reply says where
  // the code went, without it.
  clock_.Advance(25 * kHour);
  again = InviteTo(team_, " mona ", "mona@example.com", "k1");
  EXPECT_EQ(http::HeaderValue(again.headers, "Idempotent-Replay"), "true");
  EXPECT_EQ(again.body.find("\"code\""), std::string::npos);
  EXPECT_EQ(view(again).sentence,
            "mona was already invited to Platform. The code was shown once, when the invitation was made, and goes "
            "again only to the machine that made it. The invitation was emailed when it was made.");

  Signed mona = SignIn("Mona");
  const std::string other = MakeTeam(octo_.key, "Other", {"github.com/Octo-Org/app"});
  // Invited in capitals, to a second team, so that the list below must match both spellings to the
  // one person who signed in.
  InviteView second = view(InviteTo(other, "MONA"));
  Reply pending = Send("GET", "/v1/invites", mona.key);
  Result<std::vector<InviteView>> list = json::Decode<std::vector<InviteView>>(pending.body);
  ASSERT_TRUE(list) << pending.body;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].team, "Platform");
  EXPECT_EQ((*list)[1].team, "Other");
  EXPECT_EQ((*list)[0].sentence, "your write access: confirmed");
  EXPECT_EQ(pending.body.find("\"code\""), std::string::npos);

  // A code copied by hand still works: ABCD-EFGH-JKMN may be typed as "abcd efgh jkmn". It is now
  // 25 hours old, well inside its seven days.
  std::string typed = ToLower(v.code);
  std::replace(typed.begin(), typed.end(), '-', ' ');
  Reply joined = JoinWith(mona, typed);
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_NE(joined.body.find("\"role\":\"member\""), std::string::npos);
  EXPECT_EQ(JoinWith(mona, v.code).body,
            ErrorBody("that invitation code has already been used. An owner can make another."));
  EXPECT_EQ(InviteTo(team_, "MONA").body, ErrorBody("Mona is already on Platform."));
  // Someone else's code stays live.
  Signed hubot = SignIn("hubot");
  // The name comes back in lower case though the invitation said MONA. The refusal must not use
  // the code up, which the next check confirms.
  EXPECT_EQ(JoinWith(hubot, second.code).body,
            ErrorBody("that invitation was made for mona, and you are signed in as hubot. An invitation is for one "
                      "person — ask an owner for one of your own."));
  EXPECT_TRUE(svc_->InviteExists(ctx_, second.code));
  // Leaving and coming back as a member.
  ASSERT_EQ(Send("POST", "/v1/people/Mona:promote", octo_.key, "{\"team\":\"" + team_ + "\"}").status, 200);
  ASSERT_EQ(Send("POST", "/v1/leave", mona.key, "{\"team\":\"" + team_ + "\"}").status, 200);
  InviteView back = view(InviteTo(team_, "mona"));
  EXPECT_EQ(back.email, "");
  EXPECT_EQ(back.sentence,
            "Mona can write to github.com/Octo-Org/app. GitHub publishes no address for Mona, so no email was sent — "
            "pass them the code " + back.code + ".");
  // She was promoted before she left, so the role here shows that rejoining does not bring the
  // earlier one back.
  EXPECT_NE(JoinWith(mona, back.code).body.find("\"role\":\"member\""), std::string::npos);
}

TEST_P(InvitesTest, RefusalsStoreNothing) {
  const int asked = counting_->Total();
  EXPECT_EQ(InviteTo(team_, "  ").body, ErrorBody("an invitation names one person by their GitHub login."));
  // An unchanged count shows that a blank login is refused before any call reaches the counter.
  EXPECT_EQ(counting_->Total(), asked);
  EXPECT_EQ(Send("POST", "/v1/invites", octo_.key, R"({"github_login":"mona"})").body,
            ErrorBody("an invitation names the team it is to — send `team` with the team's id."));
  const std::string empty = MakeTeam(octo_.key, "Empty", {});
  EXPECT_EQ(InviteTo(empty, "mona").body,
            ErrorBody("Empty has no repositories yet, so there is nothing to check mona's write access against. Add a "
                      "repository first."));
  EXPECT_EQ(InviteTo(team_, "octo").body, ErrorBody("Octo is already on Platform."));
  EXPECT_EQ(InviteTo(team_, "nobody").body,
            ErrorBody("nobody has no write access to github.com/Octo-Org/app — a member of this team must have it."));
  Signed mona = SignIn("Mona");
  // Only separators: nothing is left once they are dropped, so this is answered as a missing code,
  // not an unknown one.
  EXPECT_EQ(JoinWith(mona, " - ").body, ErrorBody("joining a team needs the code from the invitation."));
  EXPECT_EQ(JoinWith(mona, "AAAA-BBBB-CCCC").body,
            ErrorBody("that is not an invitation code Kesh knows. Check it against the email, or ask an owner for "
                      "another."));
  InviteView late = view(InviteTo(team_, "mona"));
  clock_.Advance(8 * 24 * kHour);
  // Eight days have passed and an invitation lasts seven, so the date named is one day before the
  // present clock.
  EXPECT_EQ(JoinWith(mona, late.code).body,
            ErrorBody("that invitation expired on " + FormatDate(clock_.Now() - 24 * kHour) +
                      ". An owner can make another."));
  EXPECT_FALSE(svc_->InviteExists(ctx_, late.code));
}

TEST_P(InvitesTest, FiveMailsAnHourToOneAddressAndAFailedMailDoesNotCount) {
  // No idempotency key is sent, so each round is a new invitation with its own mail, not a replay.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(view(InviteTo(team_, "mona", "m@example.com")).emailed);
  EXPECT_EQ(InviteTo(team_, "mona", "m@example.com").body,
            ErrorBody("m@example.com has already been sent 5 invitations to Platform in the last hour, which is as "
                      "many as Kesh will send one address. Try again later, or pass on a code you already made."));
  // The limit is counted by address: the same person on the same team can still be mailed
  // elsewhere.
  EXPECT_TRUE(view(InviteTo(team_, "mona", "other@example.com")).emailed);
  // A mail that does not go out: the invitation stands, the count does not move.
  const std::string dir = db_->dir().Sub("mail");
  std::filesystem::remove_all(dir);
  // A plain file where the mail folder was makes delivery fail while the rest of the service keeps
  // working.
  kesh::testing::WriteFile(dir, "not a folder");
  InviteView failed = view(InviteTo(team_, "mona", "third@example.com"));
  EXPECT_FALSE(failed.emailed);
  EXPECT_TRUE(failed.sentence.find(" The email to third@example.com did not go out (") != std::string::npos)
      << failed.sentence;
  // Only the start and end of the sentence are checked, since the text in brackets is the delivery
  // error, which varies.
  EXPECT_TRUE(failed.sentence.ends_with("), so pass them the code " + failed.code + ".")) << failed.sentence;
  // One minute over the hour puts the five earlier mails outside the window; the folder must also
  // be back before the next send.
  clock_.Advance(61 * kMinute);
  std::filesystem::remove(dir);
  std::filesystem::create_directory(dir);
  EXPECT_TRUE(view(InviteTo(team_, "mona", "m@example.com")).emailed);
}

TEST(InviteMail, TheMessageNamesTheCodeTheLinkAndThePageWithAHost) {
  const Message m = InviteMessage("a@example.com", "Octo Cat", "Platform", {"github.com/o/a", "github.com/o/b"},
                                  "ABCD-EFGH-JKMN", "team.example.com");
  EXPECT_EQ(m.to, "a@example.com");
  EXPECT_EQ(m.subject, "Octo Cat invited you to Platform on Kesh");
  // The whole text is compared, so any change of wording, or of kWebSite, has to be made here too.
  // The remotes are joined with a comma and a space, and the host given adds the page paragraph.
  EXPECT_EQ(m.text,
            "Octo Cat invited you to the Kesh team \"Platform\".\n\n"
            "The team is about github.com/o/a, github.com/o/b.\n\n"
            "Join from a terminal:\n  kesh team join ABCD-EFGH-JKMN\n\n"
            "Or, where the desktop app runs, open:\n  kesh://join/ABCD-EFGH-JKMN\n\n"
            "Or open this page, which shows the same code:\n  https://team.example.com/join/ABCD-EFGH-JKMN\n\n"
            "Your invitation code is ABCD-EFGH-JKMN. It works once and expires in 7 days.\n\n"
            "If you do not have Kesh yet:\n"
            "  1. Get it from https://kesh.dev\n"
            "  2. Run `kesh login` and sign in with GitHub\n"
            "  3. Run `kesh team join ABCD-EFGH-JKMN` (the desktop app shows the invitation on its Team page too)\n\n"
            "This email proves nothing on its own. Signing in with GitHub is what tells Kesh who you are.\n");
}

// Runs each TEST_P above once per database dialect, with the dialect in the test's name; the mail
// text test is a plain TEST and runs once.
INSTANTIATE_TEST_SUITE_P(Dialects, InvitesTest, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::teamsvc
