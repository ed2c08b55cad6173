/*
 * Checks the access sentences as plain strings, then runs the service's access checks on a moved
 * clock, a forge that counts its calls and a real database, once per dialect. The fixture makes
 * one team of one member, mona, with three repositories she can write to. A test changes the
 * forge's answers or the clock, calls the service, and reads the membership back through the
 * roster, so what is stored is tested as well as what is returned. Forge calls are compared with a
 * count taken earlier in the same test, since making the team may already have asked.
 */
#include "teamsvc/access.h"

#include <gtest/gtest.h>

#include "teamsvc/stamp.h"
#include "teamsvc/testing/team_world.h"

namespace kesh::teamsvc {
namespace {

// 2026-03-14 at the given UTC hour and minute.
Time at(int hour, int minute) { return FromCivil(2026, 3, 14, hour, minute); }

// NoteTime cuts to the minute, so 09:05:59 still reads 09:05. The suspension sentence must survive
// each new remark: the 09:45 note is built from the 09:30 one and holds the suspension and a
// single remark, not two. Without that a long outage would lengthen the note at each check.
TEST(WriteAccessNotes, DatedRemarksReplaceEachOtherBehindTheSuspension) {
  EXPECT_EQ(NoteTime(at(9, 5) + 59 * kSecond), "09:05 on 2026-03-14");
  const std::string suspended = SuspensionNote({"R"}, at(7, 0));
  EXPECT_EQ(suspended, "write access to R lost since 07:00 on 2026-03-14 — an owner decides.");
  EXPECT_EQ(StaleNote("", at(8, 0), at(10, 0)),
            "GitHub could not be reached at 10:00 on 2026-03-14, so this is the answer from 08:00 on 2026-03-14.");
  const std::string once = StaleNote(suspended, at(8, 0), at(9, 30));
  EXPECT_EQ(once, suspended +
                      " GitHub could not be reached at 09:30 on 2026-03-14, so this is the answer from 08:00 on "
                      "2026-03-14.");
  EXPECT_EQ(StaleNote(once, at(8, 0), at(9, 45)),
            suspended +
                " GitHub could not be reached at 09:45 on 2026-03-14, so this is the answer from 08:00 on 2026-03-14.");
  EXPECT_EQ(UninstalledNote("", "Octo-Org", at(8, 0)),
            "the Skeld App is no longer installed on Octo-Org, so this is the answer from 08:00 on 2026-03-14 — "
            "reinstall it on Octo-Org.");
  EXPECT_EQ(TeamSentence(NoWriteRefusal("mona", {"A", "B", "C"})),
            "mona has no write access to A, B and C — a member of this team must have it.");
}

class WriteAccessTest : public testing::TeamWorld {
 protected:
  // The permissions are filled in before the base SetUp; later changes go through WriteForge
  // instead. The summary row is planted so that a suspension has something to delete.
  void SetUp() override {
    data_.installations["Octo-Org"] = {"github.com/Octo-Org/a", "github.com/Octo-Org/b", "github.com/Octo-Org/c"};
    for (const char* r : {"github.com/Octo-Org/a", "github.com/Octo-Org/b", "github.com/Octo-Org/c"})
      data_.permissions[r]["mona"] = "write";
    TeamWorld::SetUp();
    Signed mona = SignIn("mona");
    person_ = mona.person_id;
    machine_ = mona.machine_id;
    team_ = MakeTeam(mona.key, "Platform", remotes_);
    ASSERT_TRUE(svc_->db().Exec(ctx_, "INSERT INTO summaries (machine_id, team_id, received_at, body_json) "
                                      "VALUES (?, ?, 'x', '{}')",
                                {machine_, team_}));
  }
  // Reads the membership from the database again on each call. When the roster fails or is empty
  // the expectation is recorded and an empty row returned, so front() is never called on an empty
  // vector.
  RosterRow row() {
    Result<std::vector<RosterRow>> r = svc_->Roster(ctx_, svc_->db(), team_);
    EXPECT_TRUE(r && r->size() == 1);
    return r && !r->empty() ? r->front() : RosterRow{};
  }
  // Starts from a copy of data_, which itself stays as it was, so changes do not add up: each call
  // leaves mona "write" on the other two remotes, whatever an earlier call set.
  void setPermission(const std::string& remote, const std::string& word) {
    FakeData d = data_;
    d.permissions[remote]["mona"] = word;
    WriteForge(d);
  }
  // Hands the check the stored row, so a second check starts from what the first one wrote. The
  // error's text is read only when the expectation fails, which is when there is an error to read.
  Service::AccessCheck check(bool force = false) {
    Service::AccessCheck c = svc_->RefreshAccess(ctx_, remotes_, force, row());
    EXPECT_FALSE(c.error) << c.error->text();
    return c;
  }
  int64_t suspendedEvents() { return Count("SELECT COUNT(*) FROM events WHERE kind = 'suspended'"); }

  std::vector<std::string> remotes_ = {"github.com/Octo-Org/a", "github.com/Octo-Org/b", "github.com/Octo-Org/c"};
  std::string person_, machine_, team_;
};

TEST_P(WriteAccessTest, ACheckIsDueAtAnHourOrWhenItsTimeIsAhead) {
  const int before = counting_->Count("Permission");
  // One second short of the hour, 59:59, the held answer still counts as fresh and nothing is
  // asked; the next second makes it exactly an hour, and the three remotes cost three calls.
  clock_.Advance(60 * kMinute - kSecond);
  EXPECT_TRUE(check().fresh);
  EXPECT_EQ(counting_->Count("Permission"), before);
  clock_.Advance(kSecond);
  EXPECT_TRUE(check().fresh);
  EXPECT_EQ(counting_->Count("Permission"), before + 3);
  // A check time one minute ahead of the clock has a negative age, which a plain "older than an
  // hour" test would take for fresh. It must count as due, hence three more calls, six in all.
  ASSERT_TRUE(svc_->db().Exec(ctx_, "UPDATE memberships SET access_checked_at = ?",
                              {Stamp(clock_.Now() + kMinute)}));
  check();
  EXPECT_EQ(counting_->Count("Permission"), before + 6);
}

TEST_P(WriteAccessTest, ASuspensionKeepsItsTimeDeletesTheRowsAndLiftsWithoutAnEvent) {
  setPermission("github.com/Octo-Org/b", "read");
  // Past the hour, so that the unforced check asks the forge and sees the "read".
  clock_.Advance(2 * kHour);
  const Time first = clock_.Now();
  Service::AccessCheck lost = check();
  EXPECT_TRUE(lost.fresh);
  EXPECT_EQ(lost.membership.access, "lost");
  EXPECT_EQ(lost.membership.note, SuspensionNote({"github.com/Octo-Org/b"}, first));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM summaries"), 0);
  EXPECT_EQ(suspendedEvents(), 1);
  // Due again with b still unwritable: the suspension must keep its first time, or the note's
  // "since" would move forward with every check.
  clock_.Advance(61 * kMinute);
  Service::AccessCheck still = check();
  EXPECT_EQ(still.membership.suspended, first);
  EXPECT_EQ(row().membership.note, SuspensionNote({"github.com/Octo-Org/b"}, first));
  EXPECT_EQ(suspendedEvents(), 2);
  // Unreachable: the answer stands, the note says since when.
  counting_->Down(true);
  // The check is due but gets no answer, so the stored access stays "lost" and only the note gains
  // a remark.
  clock_.Advance(61 * kMinute);
  Service::AccessCheck stale = check();
  EXPECT_FALSE(stale.fresh);
  EXPECT_EQ(row().membership.access, "lost");
  EXPECT_NE(row().membership.note.find("GitHub could not be reached at "), std::string::npos);
  counting_->Down(false);
  setPermission("github.com/Octo-Org/b", "write");
  // Forced, since the clock has not moved since the failed check. Lifting clears the note and the
  // suspension time and adds no event to the count above.
  Service::AccessCheck back = check(true);
  EXPECT_EQ(back.membership.access, "write");
  EXPECT_EQ(row().membership.note, "");
  EXPECT_TRUE(IsZero(row().membership.suspended));
  EXPECT_EQ(suspendedEvents(), 2);
}

TEST_P(WriteAccessTest, AForgeErringOnTheSecondRemoteIsNotAskedTheThird) {
  // The remotes are asked in order and the first failure ends the asking, so c's own count stays
  // put. The refusal then speaks of an unreachable GitHub, not of missing access, which nobody
  // established.
  counting_->FailRemote("github.com/Octo-Org/b");
  const int asked = counting_->Count("Permission github.com/Octo-Org/c");
  Result<std::vector<std::string>> r = svc_->PermissionsFor(ctx_, "mona", remotes_);
  ASSERT_FALSE(r);
  EXPECT_EQ(counting_->Count("Permission github.com/Octo-Org/c"), asked);
  EXPECT_EQ(TeamSentence(svc_->RequireWriteEverywhere(ctx_, "mona", remotes_, "Platform").error()),
            "GitHub could not be reached, so mona's write access could not be checked — and membership of Platform "
            "is not granted on an unchecked answer. Try again in a moment.");
  counting_->FailRemote("");
  // Here every remote answers, and only c, the one without write access, is named. With no remotes
  // at all there is nothing to lack, so the call succeeds.
  setPermission("github.com/Octo-Org/c", "none");
  EXPECT_EQ(TeamSentence(svc_->RequireWriteEverywhere(ctx_, "mona", remotes_, "Platform").error()),
            "mona has no write access to github.com/Octo-Org/c — a member of this team must have it.");
  EXPECT_TRUE(svc_->RequireWriteEverywhere(ctx_, "mona", {}, "Platform"));
}

TEST_P(WriteAccessTest, ATeamWithoutRepositoriesTurnsAMemberBackWithoutAskingTheForge) {
  ASSERT_TRUE(svc_->db().Exec(ctx_, "UPDATE memberships SET access = 'lost', access_note = 'x', suspended_since = ?",
                              {Stamp(clock_.Now())}));
  const int before = counting_->Total();
  // Forced, yet with no remotes to ask about the suspension is lifted from the empty list alone.
  // Total rather than the Permission count is compared, so no other kind of forge call may slip in
  // either.
  Service::AccessCheck c = svc_->RefreshAccess(ctx_, {}, true, row());
  EXPECT_TRUE(c.fresh);
  EXPECT_EQ(row().membership.access, "write");
  EXPECT_EQ(row().membership.note, "");
  EXPECT_EQ(counting_->Total(), before);
}

INSTANTIATE_TEST_SUITE_P(Dialects, WriteAccessTest, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::teamsvc
