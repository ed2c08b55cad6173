/*
 * Drives the team service's check-in, board and plan-copy endpoints end to end and pins their
 * replies, refusals and stored rows. Most tests send HTTP requests through helpers of one fixture
 * and then compare the reply with what SQL finds in the database; those about shared memory,
 * several service processes or time budgets call the service object directly. Time for stamps and
 * presence comes from a test clock that moves only when a test advances it, so ages and stamps are
 * exact. Each suite runs once per database dialect. Derived fixtures change a setting first and
 * then run the base SetUp, which signs two people in and puts them on one team.
 */
#include "teamsvc/checkin.h"

#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "teamsvc/replies.h"
#include "teamsvc/service.h"
#include "teamsvc/stamp.h"
#include "teamsvc/testing/plant.h"
#include "teamsvc/testing/team_world.h"

namespace kesh::teamsvc {
namespace {

using testing::ErrorBody;
using testing::Reply;

// World shared by the tests here: Octo creates the team Platform with one repository, mona is its
// second member, and each has one signed-in machine. No summary has been sent yet, so a test that
// needs one has to check in first.
class CheckInTest : public testing::TeamWorld {
 protected:
  void SetUp() override {
    // Installations and permissions are filled in before the base SetUp, while sign-ins, the team
    // and the SQL insert come after it because they go through the running service.
    data_.installations["Octo-Org"] = {"github.com/Octo-Org/app"};
    for (const char* login : {"Octo", "mona"}) data_.permissions["github.com/Octo-Org/app"][login] = "write";
    TeamWorld::SetUp();
    octo_ = SignIn("Octo");
    mona_ = SignIn("mona");
    team_ = MakeTeam(octo_.key, "Platform", {"github.com/Octo-Org/app"});
    // Mona joins by a direct insert. Stamping access_checked_at with the current test time makes
    // her write access count as just confirmed, so her first check-ins need no new question about
    // it.
    ASSERT_TRUE(svc_->db().Exec(ctx_,
                                "INSERT INTO memberships (person_id, team_id, role, access, access_checked_at, "
                                "joined_at) VALUES (?, ?, 'member', 'write', ?, ?)",
                                {mona_.person_id, team_, Stamp(clock_.Now()), Stamp(clock_.Now())}));
  }
  // The summary is spliced into the body as raw JSON, which lets a test control its exact bytes:
  // "null" sends no summary, "{}" sends an empty one. The cursor is quoted but not escaped, so it
  // must hold no quotes or backslashes; an empty cursor leaves the field out.
  Reply CheckIn(const Signed& who, const std::string& summary, const std::string& cursor = "") {
    std::string body = "{\"summary\":" + summary;
    if (!cursor.empty()) body += ",\"cursor\":\"" + cursor + "\"";
    return Send("POST", "/v1/teams/" + team_ + ":checkin", who.key, body + "}");
  }
  // A body that does not decode fails the test without stopping it and yields an empty Board, so
  // the size of people needs asserting before an element is used.
  Board board(const Reply& r) {
    Result<Board> b = json::Decode<Board>(r.body);
    EXPECT_TRUE(b) << r.body.substr(0, 300);
    return b ? *b : Board{};
  }
  // Reads the stored stamp straight from the machine's row, which lets tests tell whether a
  // check-in counted as a sighting. A failed read gives "?", which is no stamp.
  std::string seenOf(const Signed& s) {
    Result<sqldb::Row> r = svc_->db().QueryRow(ctx_, "SELECT last_seen_at FROM machines WHERE id = ?", {s.machine_id});
    return r ? r->Text(0) : "?";
  }

  Signed octo_, mona_;
  std::string team_;
};

TEST_P(CheckInTest, ASummaryIsKeptByteForByteUpToItsBound) {
  // Irregular spacing, an empty machine name and an empty list: if the service re-encoded the
  // summary instead of keeping its text, the spaces would be lost and the searches below would
  // fail.
  const std::string odd = R"({ "zeta" : 1,   "person": {"machine":""} ,"agents":[ ]  })";
  Reply first = CheckIn(octo_, odd, "c-1");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find("\"summary\":" + odd), std::string::npos) << first.body;
  // The cursor comes back as the last field, followed by the closing brace and a newline.
  EXPECT_TRUE(first.body.ends_with(",\"cursor\":\"c-1\"}\n")) << first.body;
  // Mona sends no summary but still gets the board, with Octo's text unchanged in it. She sent no
  // cursor, so her reply has no such field at all.
  Reply theirs = CheckIn(mona_, "null");
  EXPECT_NE(theirs.body.find("\"summary\":" + odd), std::string::npos) << theirs.body;
  EXPECT_EQ(theirs.body.find("\"cursor\""), std::string::npos);

  const std::string head = R"({"pad":")";
  // The head is 8 bytes and the closing quote and brace are 2, so 65536 - 8 - 2 = 65526 letters
  // land exactly on the bound. The text below has one letter more, making 65537 bytes.
  const std::string at_bound = head + std::string(kMaxSummary - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_bound.size(), 65536u);
  EXPECT_EQ(CheckIn(octo_, at_bound).status, 200);
  const std::string over = head + std::string(kMaxSummary - head.size() - 1, 'x') + "\"}";
  EXPECT_EQ(CheckIn(octo_, over).body,
            ErrorBody("that summary is 65537 bytes and the service takes at most 65536 — a summary is counts, one "
                      "line per agent and one line per root task, never transcripts, descriptions or diffs."));
  // Well-formed JSON can still be refused: agents must be a list, and an object in its place is
  // answered as a parse failure with 422.
  Reply object = CheckIn(octo_, R"({"agents":{"name":"a"}})");
  EXPECT_EQ(object.status, 422);
  EXPECT_NE(object.body.find("that summary did not parse as JSON: "), std::string::npos) << object.body;
  // The stored text is still the one at the bound, so neither the oversized nor the mistyped
  // summary replaced it.
  Result<sqldb::Row> kept = svc_->db().QueryRow(ctx_, "SELECT body_json FROM summaries WHERE machine_id = ?",
                                                {octo_.machine_id});
  EXPECT_EQ(kept->Text(0), at_bound);
}

// A summary sent again unchanged still names its latest arrival, and one
// that differs in a single byte (the same length) replaces the text.
TEST_P(CheckInTest, ASummarySentAgainMovesItsArrivalAndAChangedOneIsStored) {
  // Reads the arrival stamp and the text in one query, so each comparison covers both columns of
  // the same row.
  const auto stored = [&] {
    Result<sqldb::Row> r = svc_->db().QueryRow(
        ctx_, "SELECT received_at, body_json FROM summaries WHERE machine_id = ?", {octo_.machine_id});
    return r ? std::make_pair(r->Text(0), r->Text(1)) : std::make_pair(std::string("?"), std::string("?"));
  };
  const std::string first = R"({"agents":[{"name":"a1"}]})", changed = R"({"agents":[{"name":"a2"}]})";
  ASSERT_EQ(CheckIn(octo_, first).status, 200);
  const std::string at_first = Stamp(clock_.Now());
  EXPECT_EQ(stored(), std::make_pair(at_first, first));
  // Without this step the second arrival would carry the same stamp as the first, and a row left
  // untouched would look the same as one that was updated.
  clock_.Advance(kMinute);
  ASSERT_EQ(CheckIn(octo_, first).status, 200);
  const std::string at_again = Stamp(clock_.Now());
  ASSERT_NE(at_again, at_first);
  EXPECT_EQ(stored(), std::make_pair(at_again, first));
  clock_.Advance(kMinute);
  ASSERT_EQ(CheckIn(octo_, changed).status, 200);
  EXPECT_EQ(stored(), std::make_pair(Stamp(clock_.Now()), changed));
  Reply theirs = CheckIn(mona_, "null");
  EXPECT_NE(theirs.body.find("\"summary\":" + changed), std::string::npos) << theirs.body;
}

TEST_P(CheckInTest, ASummaryNamesOnlyItsOwnMachineAndTheTeamsRepositories) {
  // Taken before the clock moves, so that a refused check-in that still touched last_seen_at would
  // show up as a different stamp.
  const std::string seen = seenOf(octo_);
  clock_.Advance(kMinute);
  const struct {
    std::string summary;
    int status;
    std::string error;
  } refused[] = {
      {R"({"person":{"machine":"m_0000000000000000"}})", 403,
       "this key belongs to Octo-laptop and that summary says it is from m_0000000000000000 — a machine may only "
       "send its own summary. Sign in again on this machine (kesh login) to re-key it."},
      {R"({"questions":[{"task":"T-9","repo":"github.com/x/y"}],"agents":[{"name":"ada","repo":"github.com/x/z"}]})",
       409,
       "that summary carries a row for github.com/x/z (ada), which is not a repository of Platform — a team receives "
       "only the rows for its own repositories."},
      {R"({"root_tasks":[{"id":"T-1","repo":"github.com/Octo-Org/app","refs":[{"repo":"git@github.com:x/w.git"}]}]})",
       409,
       "that summary carries a row for github.com/x/w (T-1), which is not a repository of Platform — a team "
       "receives only the rows for its own repositories."},
      // Rows on the team's repository before it do not let a later foreign one through.
      {R"({"agents":[{"name":"a","repo":"github.com/Octo-Org/app"},{"name":"b","repo":"github.com/Octo-Org/app"},
          {"name":"c","repo":"github.com/x/v"}]})",
       409,
       "that summary carries a row for github.com/x/v (c), which is not a repository of Platform — a team receives "
       "only the rows for its own repositories."},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.summary);
    Reply got = CheckIn(octo_, r.summary);
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.body, ErrorBody(r.error));
  }
  // The four refusals left no summary row behind and did not count as sightings of the machine.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM summaries"), 0);
  EXPECT_EQ(seenOf(octo_), seen);
  // Spellings of the team's remote pass, and so does an empty repo.
  EXPECT_EQ(CheckIn(octo_, R"({"person":{"machine":")" + octo_.machine_id +
                               R"("},"agents":[{"name":"a","repo":"https://GITHUB.com/octo-org/APP.git/"},
                                 {"name":"b","repo":""}],"plans":[{"id":"P-1","repo":"github.com/Octo-Org/app"}]})")
                .status,
            200);
  // The clock has not moved since the refusals, so the new stamp comes from the accepted check-in
  // alone. That one named its own machine id, spelled the remote with https, other letter case,
  // .git and a trailing slash, and had one row with an empty repo.
  EXPECT_NE(seenOf(octo_), seen);
}

// A machine value that is not an id is taken as a display name when it is plain enough, and
// ignored otherwise without failing the check-in. The plans listed in a summary decide which of
// the machine's stored plan copies survive it.
TEST_P(CheckInTest, APlainNameRenamesTheMachineAndTheListedPlansKeepTheirCopies) {
  for (const char* plan : {"P-1", "P-2"})
    ASSERT_TRUE(svc_->db().Exec(ctx_, "INSERT INTO plan_copies (team_id, machine_id, plan_id, hash, body_json, "
                                      "received_at) VALUES (?, ?, ?, 'h', '{}', 'x')",
                                {team_, octo_.machine_id, plan}));
  const auto name = [&] {
    return svc_->db().QueryRow(ctx_, "SELECT name FROM machines WHERE id = ?", {octo_.machine_id})->Text(0);
  };
  // Only P-1 is listed, so the copy of P-2 is dropped and the count goes from 2 to 1.
  ASSERT_EQ(CheckIn(octo_, R"({"person":{"machine":"Desk"},"plans":[{"id":"P-1"}]})").status, 200);
  EXPECT_EQ(name(), "Desk");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_copies"), 1);
  ASSERT_EQ(CheckIn(octo_, "{\"person\":{\"machine\":\"" + std::string(129, 'n') + "\"},\"plans\":[{\"id\":\"P-1\"}]}")
                .status,
            200);
  // In the raw string \t is a JSON escape, so the decoded name contains a real tab. Both this name
  // and the one of 129 letters before it are passed over: the check-ins succeed and the name stays
  // Desk.
  ASSERT_EQ(CheckIn(octo_, R"({"person":{"machine":"tab\there"},"plans":[{"id":"P-1"}]})").status, 200);
  EXPECT_EQ(name(), "Desk");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_copies"), 1);
  // No summary: nothing stored or dropped; a summary without plans drops them all.
  EXPECT_EQ(Send("POST", "/v1/teams/" + team_ + ":checkin", octo_.key, "{}").status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_copies"), 1);
  // An empty summary is still a summary. It lists no plans, so the last copy goes, whereas the
  // body without a summary just before left it alone.
  EXPECT_EQ(CheckIn(octo_, "{}").status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_copies"), 0);
}

TEST_P(CheckInTest, TheBoardShowsEachPersonsFreshestMachineAndSuspensions) {
  // A second sign-in as mona gives her another machine, which is what makes the choice of her
  // freshest one matter.
  Signed desk = SignIn("mona");
  ASSERT_EQ(CheckIn(mona_, R"({"n":1})").status, 200);
  // When Octo asks for the board, mona's first machine was seen 3 hours ago and the second 10
  // seconds ago. Her own presence, age and summary must therefore come from the second, while the
  // first is listed as away.
  clock_.Advance(3 * kHour - 10 * kSecond);
  ASSERT_EQ(CheckIn(desk, R"({"n":2})").status, 200);
  clock_.Advance(10 * kSecond);
  Board b = board(CheckIn(octo_, "{}"));
  ASSERT_EQ(b.people.size(), 2u);
  const BoardPerson& mona = b.people[1];
  EXPECT_EQ(mona.login, "mona");
  EXPECT_EQ(mona.presence, "online");
  EXPECT_EQ(mona.age_s, 10);
  EXPECT_EQ(mona.summary.bytes(), R"({"n":2})");
  ASSERT_EQ(mona.machines.size(), 2u);
  // Machines are ordered by id and not by freshness, so the first entry need not be the one that
  // supplied the person's summary.
  EXPECT_LT(mona.machines[0].id, mona.machines[1].id);
  for (const BoardMachine& m : mona.machines)
    EXPECT_EQ(m.presence, m.id == desk.machine_id ? "online" : "away") << m.id;
  EXPECT_EQ(b.status, "Platform has 2 people on github.com/Octo-Org/app; 2 online.");
  // Both edges of each presence band: up to 119 seconds is online, 120 to 86399 seconds is away,
  // and from 86400 seconds, one full day, it is offline.
  const struct {
    Duration age;
    std::string word;
  } ages[] = {{119 * kSecond, "online"}, {120 * kSecond, "away"}, {86399 * kSecond, "away"},
              {86400 * kSecond, "offline"}};
  for (const auto& a : ages) {
    SCOPED_TRACE(a.word);
    // Ages every machine of mona at once, as presence follows the freshest one and a single recent
    // machine would hide the change.
    ASSERT_TRUE(svc_->db().Exec(ctx_, "UPDATE machines SET last_seen_at = ? WHERE person_id = ?",
                                {Stamp(clock_.Now() - a.age), mona_.person_id}));
    // Building the board directly involves no check-in, so the stamps just written are what it is
    // computed from.
    Result<Board> now = svc_->BoardOf(ctx_, {}, TeamRow{team_, "Platform", "", {}});
    ASSERT_TRUE(now);
    EXPECT_EQ(now->people[1].presence, a.word);
  }
  // A suspended member: shown so to the others, their own check-in refused and unseen.
  ASSERT_TRUE(svc_->db().Exec(ctx_,
                              "UPDATE memberships SET access = 'lost', access_note = 'no write.', "
                              "access_checked_at = ? WHERE person_id = ?",
                              {Stamp(clock_.Now()), mona_.person_id}));
  const std::string seen = seenOf(mona_);
  // The stored access_note, "no write.", is placed inside the refusal, so the note has to read as
  // the end of a sentence.
  EXPECT_EQ(CheckIn(mona_, "{}").body,
            ErrorBody("your rows are not flowing to Platform: no write. Nothing you send is stored while that stands, "
                      "and nothing local changes."));
  EXPECT_EQ(seenOf(mona_), seen);
  // The loop above left mona's machines a full day old, which by age alone would be offline; a
  // suspension takes precedence over that.
  EXPECT_EQ(board(CheckIn(octo_, "{}")).people[1].presence, "suspended");
  // Not on the team.
  ASSERT_TRUE(svc_->db().Exec(ctx_, "DELETE FROM memberships WHERE person_id = ?", {mona_.person_id}));
  // With the membership row gone the refusal changes from "not flowing" to "not on the team", and
  // she also vanishes from the board the others see.
  EXPECT_EQ(CheckIn(mona_, "{}").body,
            ErrorBody("you are not on Platform, so there is no board here for this machine."));
  Board alone = board(CheckIn(octo_, "{}"));
  ASSERT_EQ(alone.people.size(), 1u);
  EXPECT_NE(CheckIn(octo_, "{}").body.find("\"machines\":[{"), std::string::npos);
}

// The board a check-in answers with is built from rows read before its
// write: it must be the board as stored after it, its own row renamed, seen
// and carrying its new summary, the others as they were.
TEST_P(CheckInTest, TheReplysBoardIsTheStoredBoardAfterTheCheckIn) {
  Signed desk = SignIn("mona");
  ASSERT_EQ(CheckIn(mona_, R"({"n":1})").status, 200);
  // By the first case mona's first machine is 90 + 30 + 7 = 127 seconds old, hence away, and her
  // second is 37 seconds old, hence online. The boards compared thus hold differing presences from
  // the start.
  clock_.Advance(90 * kSecond);
  ASSERT_EQ(CheckIn(desk, R"({"n":2})").status, 200);
  clock_.Advance(30 * kSecond);
  const struct {
    // The fourth case moves more than a stamp: with no summary sent, mona's first machine still
    // becomes her freshest, so her row on the board switches to that machine's text.
    const char* name;
    const Signed* who;
    std::string summary;
  } cases[] = {
      {"a new summary and name", &octo_, R"({"person":{"machine":"Desk"},"n":3})"},
      {"the same again", &octo_, R"({"person":{"machine":"Desk"},"n":3})"},
      {"a second machine of a person", &desk, R"({"n":4})"},
      {"no summary", &mona_, "null"},
      {"an empty one", &mona_, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves the ages on before each check-in. Nothing moves between the reply and the fresh board
    // below, so both are computed for the same moment and can be compared exactly.
    clock_.Advance(7 * kSecond);
    Reply r = CheckIn(*c.who, c.summary, "cur");
    ASSERT_EQ(r.status, 200) << r.body;
    Board replied = board(r);
    EXPECT_EQ(replied.cursor, "cur");
    // The reply's own repositories are handed in, so the comparison turns on the people and the
    // status line.
    Result<Board> fresh = svc_->BoardOf(ctx_, replied.repos.value_or(std::vector<Repo>{}),
                                        TeamRow{team_, "Platform", octo_.person_id, {}});
    ASSERT_TRUE(fresh) << fresh.error().text();
    // The cursor belongs to the request and is not stored with the board, so it has to be copied
    // over before the encoded texts can match.
    fresh->cursor = replied.cursor;
    EXPECT_EQ(json::Encode(replied).value(), json::Encode(*fresh).value());
  }
  // A check-in without a summary carries no machine name and must leave the earlier rename in
  // place.
  EXPECT_EQ(board(CheckIn(octo_, "null")).people[0].machines[0].name, "Desk");
  // The team's repositories come in byte order whatever order they were
  // stored in ('Z' before 'a').
  for (const char* remote : {"github.com/Octo-Org/zed", "github.com/Octo-Org/Zed", "github.com/Octo-Org/ant"})
    ASSERT_TRUE(svc_->db().Exec(ctx_, "INSERT INTO team_repos (team_id, remote, added_at) VALUES (?, ?, ?)",
                                {team_, remote, Stamp(clock_.Now())}));
  std::vector<std::string> remotes;
  for (const Repo& r : board(CheckIn(octo_, "{}")).repos.value_or(std::vector<Repo>{})) remotes.push_back(r.remote);
  EXPECT_EQ(remotes, (std::vector<std::string>{"github.com/Octo-Org/Zed", "github.com/Octo-Org/ant",
                                               "github.com/Octo-Org/app", "github.com/Octo-Org/zed"}));
}

// Every board this process makes holds one text per summary version: the
// boards share it (a person's summary is their freshest machine's), and a
// text stored since, by another process or by this one within the same
// instant, is read and shown in its place while the others stay shared.
TEST_P(CheckInTest, BoardsShareOneTextPerSummaryAndReadWhatChanged) {
  ASSERT_EQ(CheckIn(octo_, R"({"n":1})").status, 200);
  ASSERT_EQ(CheckIn(mona_, R"({"m":1})").status, 200);
  // Callers are built by hand to call the service in-process: only there can two boards be seen to
  // hold the same text object, which an HTTP reply would have flattened to bytes.
  const Caller octo{octo_.person_id, "Octo", "", octo_.machine_id, "octo"};
  // An empty request stores no summary, so this yields a board without changing any of the texts
  // under test.
  const auto now = [&] {
    Result<Board> b = svc_->CheckIn(ctx_, team_, octo, CheckInReq{});
    EXPECT_TRUE(b) << b.error().text();
    return b ? *b : Board{};
  };
  // Finds one machine's text and checks on the way that its owner's summary is the very same
  // object. That holds here because each person has a single machine. A null result means the
  // machine has no summary or is not on the board.
  const auto text = [](const Board& b, const std::string& machine) -> std::shared_ptr<const std::string> {
    for (const BoardPerson& p : b.people)
      for (const BoardMachine& m : p.machines)
        if (m.id == machine) {
          EXPECT_EQ(p.summary.text, m.summary.text) << "the person's summary is their one machine's";
          return m.summary.text;
        }
    return nullptr;
  };
  const Board a = now(), b = now();
  ASSERT_NE(text(a, octo_.machine_id), nullptr);
  EXPECT_EQ(*text(a, mona_.machine_id), R"({"m":1})");
  // Comparing shared pointers compares addresses, not contents, so two equal copies of the text
  // would fail here.
  EXPECT_EQ(text(a, octo_.machine_id), text(b, octo_.machine_id));
  EXPECT_EQ(text(a, mona_.machine_id), text(b, mona_.machine_id));

  // Writing the row by SQL stands in for another process: this service gets no notice of it and
  // has to find the change from what is stored. Octo's text must stay the same object meanwhile.
  const std::string later = Stamp(clock_.Now() + kSecond);
  ASSERT_TRUE(svc_->db().Exec(ctx_, "UPDATE summaries SET body_json = ?, received_at = ? WHERE machine_id = ?",
                              {R"({"m":2})", later, mona_.machine_id}));
  const Board c = now();
  EXPECT_EQ(*text(c, mona_.machine_id), R"({"m":2})");
  EXPECT_EQ(text(c, octo_.machine_id), text(a, octo_.machine_id));
  // Two different texts arrive under one and the same stamp, so the arrival time alone cannot tell
  // them apart; the board must still show the later one.
  ASSERT_EQ(CheckIn(mona_, R"({"m":3})").status, 200);  // the clock has not moved
  ASSERT_EQ(CheckIn(mona_, R"({"m":33})").status, 200);
  EXPECT_EQ(*text(now(), mona_.machine_id), R"({"m":33})");
  ASSERT_TRUE(svc_->db().Exec(ctx_, "DELETE FROM summaries WHERE machine_id = ?", {mona_.machine_id}));
  // Once the row is deleted the board must show no summary, even though this process held its text
  // a moment ago.
  EXPECT_EQ(text(now(), mona_.machine_id), nullptr);
  // A check-in's own new summary is held as it is stored: the next board
  // shares the text its reply carried.
  const Caller mona{mona_.person_id, "Mona", "", mona_.machine_id, "mona"};
  CheckInReq put;
  put.summary = json::Raw::Trusted(R"({"m":4})");
  Result<Board> own = svc_->CheckIn(ctx_, team_, mona, put);
  ASSERT_TRUE(own) << own.error().text();
  ASSERT_NE(text(*own, mona_.machine_id), nullptr);
  EXPECT_EQ(*text(*own, mona_.machine_id), R"({"m":4})");
  EXPECT_EQ(text(now(), mona_.machine_id), text(*own, mona_.machine_id));
}

// Two service processes on one database: a check-in's board carries what
// the other stored since this one last read it, whether the check-in
// stores a summary of its own (its own old text is not what it shows) or
// not.
TEST_P(CheckInTest, ACheckInShowsWhatAnotherProcessStoredSince) {
  ASSERT_EQ(CheckIn(octo_, R"({"n":1})").status, 200);
  ASSERT_EQ(CheckIn(mona_, R"({"m":1})").status, 200);
  // Opened on the same database with options from the same helper, this second service shares
  // stored rows with the first but has its own memory of the summaries it has read.
  auto other = Service::Open(db_->address(), BaseOptions());
  ASSERT_TRUE(other) << other.error().text();
  const Caller octo{octo_.person_id, "Octo", "", octo_.machine_id, "octo"};
  const Caller mona{mona_.person_id, "mona", "", mona_.machine_id, "mona"};
  const auto put = [](std::string text) {
    CheckInReq r;
    r.summary = json::Raw::Trusted(std::move(text));
    return r;
  };
  // Flattens a board to machine id and text, with "(none)" for a machine without a summary. A
  // failed check-in gives an empty map, so the lookups in the loop then yield empty strings and
  // mismatch instead of crashing.
  const auto texts = [](const Result<Board>& b) {
    std::map<std::string, std::string> out;
    EXPECT_TRUE(b) << b.error().text();
    if (!b) return out;
    for (const BoardPerson& p : b->people)
      for (const BoardMachine& m : p.machines) out[m.id] = m.summary.text ? *m.summary.text : "(none)";
    return out;
  };
  struct Step {
    Service* by;
    const Caller* who;
    std::string summary;  // empty: none sent
    std::string octo, mona;  // the texts its board shows
  };
  // The services alternate so that each one's last reading goes stale. In the second step the
  // first service stores n:2 but must also show the m:2 that the other wrote. In the fourth it
  // sends nothing for Octo and must show the other's n:3 instead of the n:2 it stored itself.
  const Step steps[] = {
      {other->get(), &mona, R"({"m":2})", R"({"n":1})", R"({"m":2})"},
      {svc_.get(), &octo, R"({"n":2})", R"({"n":2})", R"({"m":2})"},
      {other->get(), &octo, R"({"n":3})", R"({"n":3})", R"({"m":2})"},
      {svc_.get(), &octo, "", R"({"n":3})", R"({"m":2})"},
      {svc_.get(), &mona, R"({"m":3})", R"({"n":3})", R"({"m":3})"},
      {other->get(), &octo, "", R"({"n":3})", R"({"m":3})"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    clock_.Advance(kSecond);
    std::map<std::string, std::string> got =
        texts(s.by->CheckIn(ctx_, team_, *s.who, s.summary.empty() ? CheckInReq{} : put(s.summary)));
    EXPECT_EQ(got[octo_.machine_id], s.octo) << "step " << i;
    EXPECT_EQ(got[mona_.machine_id], s.mona) << "step " << i;
  }
}

// Covers the whole life of a plan copy: refused until the machine's summary lists the plan,
// bounded in size, replaced by a later one, then fetched by teammates with its hash as the ETag.
TEST_P(CheckInTest, APlanCopyIsKeptBesideItsRowAndFetchedByItsHash) {
  const std::string plans = "/v1/teams/" + team_ + "/plans/";
  // Builds the JSON by plain joining, so arguments must need no escaping. The pad exists only to
  // bring a copy to a chosen size.
  const auto copy = [](const std::string& id, const std::string& repo, const std::string& hash,
                       const std::string& pad = "") {
    return R"({"id":")" + id + R"(","repo":")" + repo + R"(","hash":")" + hash + R"(","pad":")" + pad + "\"}";
  };
  // Spells the team's remote in another form on purpose: it must be accepted, and the fetch
  // further down must return it exactly as written here.
  const std::string good = copy("P-7", "git@github.com:Octo-Org/APP.git", "h1");
  // Before the summary lists it: refused, nothing kept.
  EXPECT_EQ(Send("PUT", plans + "P-7", octo_.key, good).body,
            ErrorBody("P-7 is not in this machine's last summary for Platform — a copy is kept only beside its row. "
                      "Check in first."));
  // Lists an id with 18 digits as well; it is accepted later on, while one with 19 digits is
  // refused as no plan id.
  ASSERT_EQ(CheckIn(octo_, R"({"plans":[{"id":"P-7"},{"id":"P-123456789012345678"}]})").status, 200);
  // Built with an empty pad to learn how many bytes the rest takes; the pad then fills the
  // difference up to 266240.
  const std::string at_bound_head = copy("P-7", "github.com/Octo-Org/app", "h1");
  const std::string at_bound =
      copy("P-7", "github.com/Octo-Org/app", "h1", std::string(266240 - at_bound_head.size(), 'x'));
  ASSERT_EQ(at_bound.size(), 266240u);
  // The order of checks shows in the results. The oversized body, made by adding a y after the
  // closing brace, is no longer valid JSON, yet it gets 413 and not 422, so size is judged before
  // parsing. A hash of one space counts as missing, and 65 characters are refused with the same
  // words, while 64 are accepted below.
  const struct {
    std::string plan, body;
    int status;
    std::string error;
  } cases[] = {
      {"p-7", good, 404, "\"p-7\" is not a plan id."},
      {"P-", good, 404, "\"P-\" is not a plan id."},
      {"P-1234567890123456789", good, 404, "\"P-1234567890123456789\" is not a plan id."},
      {"P-7", at_bound + "y", 413,
       "that plan copy is 266241 bytes and the service keeps at most 266240 — a copy is a plan's steps and their "
       "words, capped at 120 steps."},
      {"P-7", "[1]", 422, ""},
      {"P-7", copy("P-8", "github.com/Octo-Org/app", "h1"), 422,
       "that copy is of P-8 and was sent as P-7 — a copy is put under its own plan's id."},
      {"P-7", copy("P-7", "github.com/Octo-Org/app", " "), 422,
       "that copy carries no fingerprint (hash), which is what a teammate fetches it by."},
      {"P-7", copy("P-7", "github.com/Octo-Org/app", std::string(65, 'a')), 422,
       "that copy carries no fingerprint (hash), which is what a teammate fetches it by."},
      {"P-7", copy("P-7", "github.com/x/y", "h1"), 409,
       "that summary carries a row for github.com/x/y (P-7), which is not a repository of Platform — a team "
       "receives only the rows for its own repositories."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan + " " + c.body.substr(0, 80));
    Reply r = Send("PUT", plans + c.plan, octo_.key, c.body);
    EXPECT_EQ(r.status, c.status);
    // An empty error marks a case where only the status is pinned, as for the body that is a JSON
    // list.
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, ErrorBody(c.error));
    }
    // The header has to be present on refusals too, whatever their status.
    EXPECT_EQ(http::HeaderValue(r.headers, "Kesh-Plan-Copies"), "1");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_copies"), 0);
  EXPECT_EQ(Send("PUT", plans + "P-7", octo_.key, at_bound).status, 200);
  // Sent over the full-size copy under the same id. The fetch below returns this text, so a second
  // put replaces the first.
  Reply kept = Send("PUT", plans + "P-7", octo_.key, good);
  EXPECT_EQ(kept.body, "{\"kept\":true}\n");
  EXPECT_EQ(Send("PUT", plans + "P-123456789012345678", octo_.key,
                 copy("P-123456789012345678", "github.com/Octo-Org/app", std::string(64, 'a')))
                .status,
            200);

  const std::string get = plans + octo_.machine_id + "/P-7";
  Reply fetched = Send("GET", get, mona_.key);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, good);
  EXPECT_EQ(http::HeaderValue(fetched.headers, "ETag"), "\"h1\"");
  // The tag matches with or without its quotes, and a match is answered with 304 and no body.
  for (const char* tag : {"\"h1\"", "h1"}) {
    http::Headers h{{"Authorization", "Bearer " + mona_.key}, {"If-None-Match", tag}};
    testing::FakeRequest req("GET", get, h);
    http::Response res;
    handler_->ServeHTTP(req, res);
    EXPECT_EQ(res.status(), 304);
    EXPECT_EQ(res.body(), "");
  }
  EXPECT_EQ(Send("GET", plans + octo_.machine_id + "/P-9", mona_.key).body,
            ErrorBody("there is no copy of P-9 from that machine on Platform."));
  // Too few parts, too many parts and an empty machine part: each is a 404 that still carries the
  // header.
  for (const std::string& bad : {plans, plans + "a/b/c", plans + "/P-1"}) {
    Reply r = Send("GET", bad, mona_.key);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(http::HeaderValue(r.headers, "Kesh-Plan-Copies"), "1") << bad;
  }
  // Suspended: neither sending nor reading.
  ASSERT_TRUE(svc_->db().Exec(ctx_, "UPDATE memberships SET access = 'lost', access_note = 'no write.' WHERE person_id = ?",
                              {mona_.person_id}));
  const std::string flowing = ErrorBody(
      "your rows are not flowing to Platform: no write. Nothing you send is stored while that stands, and nothing "
      "local changes.");
  EXPECT_EQ(Send("GET", get, mona_.key).body, flowing);
  // Mona has never listed P-7, so she would otherwise be told to check in first; the suspension is
  // looked at before that.
  EXPECT_EQ(Send("PUT", plans + "P-7", mona_.key, good).body, flowing);
}

// A check-in's statements share one transaction: when its last write is
// refused, the summary and the plan copies it would have dropped stay as
// they were.
TEST_P(CheckInTest, ACheckInFailingMidwayLeavesNothingWritten) {
  ASSERT_EQ(CheckIn(octo_, R"({"plans":[{"id":"P-1"}]})").status, 200);
  ASSERT_TRUE(svc_->db().Exec(ctx_, "INSERT INTO plan_copies (team_id, machine_id, plan_id, hash, body_json, "
                                    "received_at) VALUES (?, ?, 'P-1', 'h', '{}', ?)",
                              {team_, octo_.machine_id, Stamp(clock_.Now())}));
  const std::string seen = seenOf(octo_);
  // A trigger that refuses updates of machines makes the write of the machine's own row fail
  // inside the database, after the service has begun its work. The dialects need different
  // statements: PostgreSQL wants a function for the trigger to run, while SQLite raises the error
  // in the trigger body.
  if (GetParam() == sqldb::Dialect::kPostgres) {
    ASSERT_TRUE(svc_->db().Exec(ctx_, "CREATE FUNCTION refuse_seen() RETURNS trigger LANGUAGE plpgsql AS "
                                      "$$ BEGIN RAISE EXCEPTION 'the test refuses it'; END $$"));
    ASSERT_TRUE(svc_->db().Exec(ctx_, "CREATE TRIGGER refuse_seen BEFORE UPDATE ON machines FOR EACH ROW "
                                      "EXECUTE FUNCTION refuse_seen()"));
  } else {
    ASSERT_TRUE(svc_->db().Exec(ctx_, "CREATE TRIGGER refuse_seen BEFORE UPDATE ON machines "
                                      "BEGIN SELECT RAISE(ABORT, 'the test refuses it'); END"));
  }
  // Gives a sighting that slipped through a different stamp, so that the comparison of
  // last_seen_at can notice it.
  clock_.Advance(kMinute);
  // The first summary would replace the stored text and, listing no plans, drop the copy of P-1.
  // The second sends none and fails too, because a check-in without a summary still updates its
  // machine's row.
  for (const char* summary : {R"({"agents":[{"name":"new"}]})", "null"}) {
    Reply r = CheckIn(octo_, summary);
    EXPECT_EQ(r.status, 500) << summary << " " << r.body;
  }
  Result<sqldb::Row> kept =
      svc_->db().QueryRow(ctx_, "SELECT body_json FROM summaries WHERE machine_id = ?", {octo_.machine_id});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Text(0), R"({"plans":[{"id":"P-1"}]})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_copies"), 1);
  EXPECT_EQ(seenOf(octo_), seen);
  // The trigger must go before mona checks in, since it refuses updates of her machine's row as
  // well. PostgreSQL needs the table named when dropping a trigger; SQLite's syntax has no such
  // clause.
  ASSERT_TRUE(svc_->db().Exec(ctx_, "DROP TRIGGER refuse_seen" + (GetParam() == sqldb::Dialect::kPostgres
                                                                      ? sqldb::Sql(" ON machines")
                                                                      : sqldb::Sql(""))));
  // The board shows what is stored, not the refused summary.
  Reply theirs = CheckIn(mona_, "null");
  ASSERT_EQ(theirs.status, 200) << theirs.body;
  EXPECT_NE(theirs.body.find(R"("summary":{"plans":[{"id":"P-1"}]})"), std::string::npos) << theirs.body;
}

// A check-in checks its key in its own first statement: a key that names
// no live machine is a 401 before anything about the team or the body, and
// writes nothing; a live one reaches the team's and the body's refusals.
TEST_P(CheckInTest, ACheckInsKeyIsCheckedBeforeTheTeamAndTheBody) {
  ASSERT_EQ(CheckIn(octo_, R"({"agents":[{"name":"kept"}]})").status, 200);
  // Each sign-in gives mona a further machine with its own key, so one can leave and another be
  // revoked while her first stays live for the last two cases. The assertions on the ids make sure
  // they are separate machines.
  const Signed gone = SignIn("mona");
  const Signed revoked = SignIn("mona");
  ASSERT_NE(gone.machine_id, revoked.machine_id);
  ASSERT_NE(gone.machine_id, mona_.machine_id);
  ASSERT_TRUE(testing::MachineLeft(svc_->db(), gone.machine_id));
  ASSERT_TRUE(testing::RevokeKey(svc_->db(), revoked.key));
  const std::string no_key = ErrorBody(
      "this call carried no key the team service recognises. Sign in on this machine with `kesh login` — the key "
      "it is given is how the service knows which person and which machine is calling.");
  const std::string good = R"({"summary":{"agents":[{"name":"new"}]}})";
  struct Case {
    const char* what;
    std::string key, team, body;
    int status;
  };
  // Pairs of cases fix the order. An unknown key gets 401 even with an unknown team or a broken
  // body, while a live key with the same team id gets 404 and with the same body 422.
  const Case cases[] = {
      {"no key", "", team_, good, 401},
      {"an unknown key", "ksh_" + std::string(64, 'a'), team_, good, 401},
      {"an unknown key on no team", "ksh_" + std::string(64, 'a'), "t_nosuch", good, 401},
      {"an unknown key with a body that does not parse", "ksh_" + std::string(64, 'a'), team_, "{", 401},
      {"a revoked key", revoked.key, team_, good, 401},
      {"the key of a machine that left", gone.key, team_, good, 401},
      {"a live key on no team", mona_.key, "t_nosuch", good, 404},
      {"a live key with a body that does not parse", mona_.key, team_, "{", 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = Send("POST", "/v1/teams/" + c.team + ":checkin", c.key, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The 401 text is the same for a missing, unknown, revoked or departed key, so the reply does
    // not tell which it was. For the 422 only the status is compared.
    if (c.status == 401) {
      EXPECT_EQ(r.body, no_key);
    } else if (c.status == 404) {
      EXPECT_EQ(r.body, ErrorBody("there is no team with the id t_nosuch — the service never issued it."));
    }
  }
  // The one row is Octo's from the start of the test; no case added another.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM summaries"), 1);
  Reply theirs = CheckIn(mona_, "null");
  ASSERT_EQ(theirs.status, 200) << theirs.body;
  EXPECT_NE(theirs.body.find(R"("summary":{"agents":[{"name":"kept"}]})"), std::string::npos) << theirs.body;
}

// Registers the suite for both dialects, with the dialect's name in each test's name. Without an
// instantiation the TEST_P bodies above would not run.
INSTANTIATE_TEST_SUITE_P(Dialects, CheckInTest, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

// Leaves room for a single check-in at a time. The setting is made before the base SetUp, ahead of
// any use of the service. Deriving from CheckInTest reuses its world but does not run its tests
// again.
class OneCheckInAtATimeTest : public CheckInTest {
 protected:
  void SetUp() override {
    checkins_at_once_ = 1;
    CheckInTest::SetUp();
  }
};

// A check-in gives its room up while GitHub is asked about its caller's
// access: with room for one check-in at a time, one held on GitHub's answer
// leaves the room to another, which is served.
TEST_P(OneCheckInAtATimeTest, ACheckInWaitingOnGitHubHoldsNoRoom) {
  // Two hours make both people's last access check old enough to be repeated; mona's is then
  // stamped as fresh by hand, so that only Octo's check-in has to ask.
  clock_.Advance(2 * kHour);
  ASSERT_TRUE(svc_->db().Exec(ctx_, "UPDATE memberships SET access_checked_at = ? WHERE person_id = ?",
                              {Stamp(clock_.Now()), mona_.person_id}));
  const int asked = counting_->Count("Permission");
  // From here a permission question blocks until Release, which keeps Octo's check-in waiting for
  // as long as the test needs.
  counting_->Hold();
  Reply held;
  // The thread writes held, so it may be read only after the join.
  std::thread octo([&] { held = CheckIn(octo_, "null"); });
  // Waits until the question has really been reached; otherwise mona's check-in could run before
  // Octo's had started and prove nothing.
  const bool entered = counting_->Entered(10 * kSecond);
  Reply served = entered ? CheckIn(mona_, "null") : Reply{};
  // Release and join come before any fatal assertion: returning early with the thread still
  // joinable would end the whole process.
  counting_->Release();
  octo.join();
  ASSERT_TRUE(entered);
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(held.status, 200) << held.body;
  // Only octo's access was due.
  EXPECT_EQ(counting_->Count("Permission"), asked + 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, OneCheckInAtATimeTest, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

// A check-in's waits for its turn and its connection come out of one
// budget, the queue wait, counted from the call's arrival: with the
// database's connection (SQLite's turn to write) held elsewhere, a
// check-in is refused as busy within that budget, not after the far
// longer wait for the database, and its reply is a 503 with Retry-After.
class CheckInBudgetTest : public CheckInTest {
 protected:
  void SetUp() override {
    // With a single connection, one open transaction is enough to block every other use of the
    // database. The two waits lie far apart, 30 seconds against 100 milliseconds, so the time
    // taken shows which of them applied.
    tune_ = [](Options& o) {
      o.db_connections = 1;
      o.db_wait = 30 * kSecond;
      o.queue_wait = 100 * kMillisecond;
    };
    CheckInTest::SetUp();
  }
};

TEST_P(CheckInBudgetTest, ACheckInPastTheQueueWaitIsRefusedAtOnceWithRetryAfter) {
  // The caller is authenticated before the transaction below takes the only connection; the
  // check-ins in the loop then wait on nothing but their own database work.
  Result<Caller> caller = svc_->Authenticate(ctx_, "Bearer " + octo_.key);
  ASSERT_TRUE(caller) << caller.error().text();
  const CheckInReq req{json::Raw::Trusted("null"), ""};
  Result<std::unique_ptr<sqldb::Tx>> held = svc_->db().Begin(ctx_);
  ASSERT_TRUE(held) << held.error().text();
  // Arrived now, almost the whole queue wait ago, and longer ago than it
  // (the server's deadline for a call counts from its arrival).
  for (Duration waited : {Duration::zero(), 99 * kMillisecond, 3 * kSecond}) {
    // The arrival time is worked back from the deadline, so a deadline shortened by waited looks
    // like a call that arrived that much earlier. Of the 100 ms budget, 0 leaves it whole, 99 ms
    // leaves 1 ms, and 3 s has overspent it, which must still end in the busy refusal.
    auto [ctx, cancel] = WithDeadline(Context(), Now() + svc_->CallDeadline() - waited);
    const auto start = std::chrono::steady_clock::now();
    Result<Board> b = svc_->CheckIn(ctx, team_, *caller, req);
    const auto took = std::chrono::steady_clock::now() - start;
    cancel();
    ASSERT_FALSE(b);
    EXPECT_TRUE(Is(b.error(), sqldb::kErrBusy)) << b.error().text();
    // Ten seconds is generous for a slow test machine yet well under the 30 second database wait,
    // so a check-in that used the longer wait would fail here.
    EXPECT_LT(took, std::chrono::seconds(10));
    http::Response res;
    ReplyError(res, b.error());
    EXPECT_EQ(res.status(), 503);
    EXPECT_FALSE(http::HeaderValue(res.headers(), "Retry-After").empty());
  }
  (*held).reset();
  // Once the transaction is dropped the same request goes through, which shows that the held
  // connection was what caused the refusals.
  EXPECT_TRUE(svc_->CheckIn(ctx_, team_, *caller, req));
}

INSTANTIATE_TEST_SUITE_P(Dialects, CheckInBudgetTest, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::teamsvc
