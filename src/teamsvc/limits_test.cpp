#include "teamsvc/limits.h"

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "teamsvc/invites.h"
#include "teamsvc/testing/board_replies.h"
#include "teamsvc/testing/team_world.h"

namespace kesh::teamsvc {
namespace {

using testing::Reply;

TEST(BoardLimits, SettingsAreWholeNumbersAndTheBoardStaysUnderTheMachineSidesCap) {
  const struct {
    std::string person, team, board;
    std::string error;  // a substring; empty for none
    Limits want;
  } cases[] = {
      {"", "", "", "", Limits{}},
      {" 4 ", "9", "1048576", "", Limits{4, 9, 1048576}},
      {"+5", "", "", "", Limits{5, 512, int64_t{16} << 20}},
      {"", "", "33554432", "", Limits{32, 512, 33554432}},
      {"", "", "33554433", "KESH_TEAM_MAX_BOARD_BYTES is 33554433, past the 33554432 bytes", {}},
      {"0", "", "", "KESH_TEAM_MAX_MACHINES_PER_PERSON (or its flag) is \"0\"", {}},
      {"", "-3", "", "KESH_TEAM_MAX_MACHINES_PER_TEAM (or its flag) is \"-3\"", {}},
      {"", "", "12k", "KESH_TEAM_MAX_BOARD_BYTES (or its flag) is \"12k\"", {}},
      {"many", "", "", "a whole number of at least 1", {}},
      {"", "99999999999999999999", "", "KESH_TEAM_MAX_MACHINES_PER_TEAM (or its flag) is \"99999999999999999999\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.person + "|" + c.team + "|" + c.board);
    const Result<Limits> got = ParseLimits(c.person, c.team, c.board);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->machines_per_person, c.want.machines_per_person);
    EXPECT_EQ(got->machines_per_team, c.want.machines_per_team);
    EXPECT_EQ(got->board_bytes, c.want.board_bytes);
  }
  EXPECT_LE(Limits{}.board_bytes, kMachineSideBoardBytes);
}

class BoardCapsTest : public testing::TeamWorld {
 protected:
  void SetUp() override {
    data_.installations["Octo-Org"] = {"github.com/Octo-Org/app"};
    for (const char* login : {"Octo", "mona", "hubot"}) data_.permissions["github.com/Octo-Org/app"][login] = "write";
    limits_.machines_per_person = 2;
    limits_.machines_per_team = 3;
    limits_.board_bytes = 250000;
    TeamWorld::SetUp();
    octo_ = SignIn("Octo");
    mona_ = SignIn("mona");
    team_ = MakeTeam(octo_.key, "Platform", {"github.com/Octo-Org/app"});
    ASSERT_EQ(Join(mona_).status, 200);
  }
  // The sign-in routes for login on machine (empty: a new one); the finish's reply.
  Reply Finish(const std::string& login, const std::string& machine = "") {
    FakeData d = data_;
    d.device_flow.auto_confirm_as = login;
    if (!d.people.contains(login)) d.people[login] = FakePerson{"9" + std::to_string(d.people.size()), "", login};
    WriteForge(d);
    Result<LoginStart> start = json::Decode<LoginStart>(Send("POST", "/v1/login", "").body);
    EXPECT_TRUE(start);
    if (!start) return {};
    return Send("POST", "/v1/login:finish", "",
                json::Encode(FinishLoginReq{start->login_id, machine, login + "-laptop", "test"}).value());
  }
  Reply Join(const Signed& who) {
    Reply inv = Send("POST", "/v1/invites", octo_.key,
                     json::Encode(InviteReq{team_, who.person_id == mona_.person_id ? "mona" : "hubot", ""}).value());
    EXPECT_EQ(inv.status, 200) << inv.body;
    code_ = json::Decode<InviteView>(inv.body).value_or(InviteView{}).code;
    return Send("POST", "/v1/join", who.key, "{\"code\":\"" + code_ + "\"}");
  }
  Reply CheckIn(const Signed& who, size_t pad) {
    const std::string summary = "{\"pad\":\"" + std::string(pad, 'x') + "\"}";
    return Send("POST", "/v1/teams/" + team_ + ":checkin", who.key, "{\"summary\":" + summary + "}");
  }

  Signed octo_, mona_;
  std::string team_, code_;
};

TEST_P(BoardCapsTest, AMachineOverTheCapsIsNotSignedInAndAKnownOneStillIs) {
  // Octo has one machine, the team two: Octo's second fits both caps.
  Reply second = Finish("Octo");
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string second_id = json::Decode<FinishLoginReply>(second.body).value().machine_id;

  // The team now has three machines: mona's second is past the team's cap.
  Reply over_team = Finish("mona");
  EXPECT_EQ(over_team.status, 409);
  EXPECT_EQ(over_team.body,
            testing::ErrorBody("Platform already has 3 machines on its board, and this service keeps at most 3 per team, so this "
            "machine was not signed in. Sign in again on a machine you used before, or ask whoever runs the "
            "service to raise KESH_TEAM_MAX_MACHINES_PER_TEAM."));

  // Octo's third is past the person's cap, which is asked first.
  Reply over_person = Finish("Octo");
  EXPECT_EQ(over_person.status, 409);
  EXPECT_NE(over_person.body.find("you already have 2 machines signed in on this service, and it keeps at most 2 "
                                  "per person, so this machine was not signed in."),
            std::string::npos)
      << over_person.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM machines"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM keys WHERE revoked_at IS NULL"), 3);

  // Signing in again on a machine already counted adds nothing and is let through.
  Reply again = Finish("Octo", second_id);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM machines"), 3);
}

TEST_P(BoardCapsTest, JoiningATeamWhoseBoardWouldPassItsCapLeavesTheInvitationUnused) {
  ASSERT_EQ(Finish("Octo").status, 200);  // the team's third machine
  const Signed hubot = SignIn("hubot");
  Reply joined = Join(hubot);
  EXPECT_EQ(joined.status, 409);
  EXPECT_NE(joined.body.find("Platform has 3 machines on its board, and your 1 machine would make 4, past the 3 "
                             "this service keeps per team, so you were not added and the invitation is still yours."),
            std::string::npos)
      << joined.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM invites WHERE used_at IS NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM memberships WHERE left_at IS NULL"), 2);
}

TEST_P(BoardCapsTest, ASummaryThatWouldPassTheBoardsBoundIsRefusedAndTheBoardStaysAsItWas) {
  // Each 60,000-byte summary counts twice on the board (the machine's and
  // the person's latest), so one fits under 250,000 bytes and two do not.
  Reply first = CheckIn(octo_, 60000);
  ASSERT_EQ(first.status, 200) << first.body.substr(0, 200);
  EXPECT_LE(first.body.size(), 250000u);
  // Sending it again replaces it: the bound counts the new text in the old one's place.
  ASSERT_EQ(CheckIn(octo_, 60000).status, 200);

  Reply over = CheckIn(mona_, 60000);
  EXPECT_EQ(over.status, 413);
  const std::string error = over.body;
  EXPECT_NE(error.find("that summary would take the board of Platform to about "), std::string::npos) << error;
  EXPECT_NE(error.find(" bytes, past the 250000 this service lets a board reach so that every teammate's machine "
                       "can still take it in; it was not stored, and the board stays as it was."),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("KESH_TEAM_MAX_BOARD_BYTES"), std::string::npos);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM summaries"), 1);

  // A small one still fits, and every board served stays under the bound.
  Reply small = CheckIn(mona_, 1000);
  ASSERT_EQ(small.status, 200) << small.body.substr(0, 200);
  EXPECT_LE(small.body.size(), 250000u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM summaries"), 2);
}

// A team of many quiet people: the bound counts each entry by the texts it
// holds, so a check-in fits where a fixed allowance per person refused it
// whatever the board weighed; texts escaped to six bytes a character are
// counted as written.
TEST_P(BoardCapsTest, ABigTeamOfQuietPeopleChecksInAndEscapedTextsCountAsWritten) {
  auto db = db_->Open();
  ASSERT_TRUE(db) << db.error().text();
  Result<testing::PlantedBoard> board = testing::PlantBoard(**db, 120, 200);
  ASSERT_TRUE(board) << board.error().text();
  const std::string checkin = "/v1/teams/" + board->team + ":checkin";
  Reply fits = Send("POST", checkin, board->keys[0], R"({"summary":{"pad":"x"}})");
  ASSERT_EQ(fits.status, 200) << fits.body.substr(0, 300);
  EXPECT_LE(fits.body.size(), 250000u);

  // 120 control characters in every name: 720 bytes each as written, which
  // takes the bound past 250,000 bytes.
  ASSERT_TRUE((*db)->Exec(Context(), "UPDATE people SET name = ?", {std::string(120, '\x01')}));
  (void)(*db)->Close();
  Reply escaped = Send("POST", checkin, board->keys[1], R"({"summary":{"pad":"y"}})");
  EXPECT_EQ(escaped.status, 413) << escaped.body.substr(0, 300);
}

INSTANTIATE_TEST_SUITE_P(Dialects, BoardCapsTest, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::teamsvc
