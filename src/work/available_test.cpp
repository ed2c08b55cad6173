/*
 * Runs Available against a store seeded with hand-written task and attempt rows, and checks both
 * what it returns and what it writes. The fixture supplies the session callbacks: a test fills the
 * verdicts map, calls Ask, then compares the offers, held sentences, elsewhere counts and reason.
 * The ids passed for verdicts are recorded, so a test can also check which holders were asked
 * about. Release tests then read the tasks, events and journal tables directly, because a call
 * that offers work may also free holds.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "store/db.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

// Task ages are offsets from this instant, and ses_gone's end at 08:00 lies one hour before it.
Time A0() { return FromCivil(2026, 5, 1, 9, 0); }

class AvailableTest : public testdata::StoreFixture {
 public:
  // Ten hours after A0 is 19:00, later than every creation time the tests use.
  AvailableTest() : StoreFixture(A0() + 10 * kHour) {}
  void Configure(Options& o) override {
    o.Judge = true;
    // The callback reads the map through the fixture, so a test can change verdicts between asks
    // without reopening. An id missing from the map is left out of the reply, which is how a
    // holder without a verdict is set up.
    o.SessionVerdicts = [this](const std::vector<std::string>& ids) {
      asked.push_back(ids);
      std::map<std::string, Verdict> out;
      for (const std::string& id : ids) {
        if (auto it = verdicts.find(id); it != verdicts.end()) out[id] = it->second;
      }
      return out;
    };
    // Whether the callback exists is decided when Configure runs, so setting live later has no
    // effect until the store is reopened.
    if (live) o.SessionLive = [](std::string_view) { return true; };
    // This end is separate from the verdicts map: a verdict of "ended" carries its own time, and
    // the two differ on purpose in the release test below.
    o.SessionEnded = [](std::string_view s) -> std::optional<SessionEnd> {
      if (s == "ses_gone") return SessionEnd{FromCivil(2026, 5, 1, 8, 0), "its process exited"};
      return std::nullopt;
    };
  }
  // An empty repo is stored as NULL, but an empty held_for is stored as an empty string. The
  // creation time is also the update time, so a task counts as untouched since it was created.
  void Task(const std::string& id, const std::string& repo, Time created,
            const std::string& held_for = "", const std::string& state = "ready",
            const std::string& agent = "builder") {
    auto r = db().Run(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
        "updated_at, repository, reserved_for) VALUES (?, ?, ?, 'me', ?, 's0', ?, ?, NULLIF(?, ''), "
        "?)",
        id, "title of " + id, agent, state, stamp(created), stamp(created), repo, held_for);
    // A failed assertion returns from this helper only; the test is marked failed but its body
    // runs on.
    ASSERT_TRUE(r) << r.error().text();
  }
  // Each attempt runs for the first minute after A0, whatever the task's creation time, so only
  // the outcome, note and ended_by tell attempts apart.
  void Attempt(const std::string& task, int n, const std::string& outcome, const std::string& note,
               const std::string& ended_by = "") {
    auto r = db().Run(
        "INSERT INTO attempts (task_id, n, session, agent, started_at, ended_at, outcome, "
        "checkpoint_path, checkpoint_branch, checkpoint_sha, note, ended_by) VALUES (?, ?, 's9', "
        "'builder', ?, ?, ?, '', '', '', ?, ?)",
        task, n, stamp(A0()), stamp(A0() + kMinute), outcome, note, ended_by);
    ASSERT_TRUE(r) << r.error().text();
  }
  Offers Ask(const std::string& session = "ses_me", const std::string& capacity = "available",
             std::vector<std::string> homes = {}) {
    lease.reset();
    AvailableReq req;
    // The rows store "builder", so the blanks and capital here make every call through Ask depend
    // on the agent's name being normalised.
    req.Agent = " Builder ";
    req.Repository = "github.com/octo/app";
    req.Fence = {"github.com/octo/lib"};
    req.AgentHomes = std::move(homes);
    req.Session = session;
    req.Capacity = capacity;
    auto got = store->Available(Context::Background(), req);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : Offers{};
  }
  // Keeps the order of the offers, so comparing the result checks ranking as well as membership.
  std::vector<std::string> Ids(const Offers& o) {
    std::vector<std::string> ids;
    for (const Offer& x : o.Offers) ids.push_back(x.Task.ID);
    return ids;
  }

  bool live = false;
  std::map<std::string, Verdict> verdicts;
  // Holds one inner list per callback call; an empty outer list means no verdict was requested.
  std::vector<std::vector<std::string>> asked;
};

// A dozen tasks over three repositories: two inside the fence, one not.
void Board(AvailableTest& t) {
  t.Task("T-1", "github.com/octo/app", A0() + 3 * kHour);
  t.Task("T-2", "github.com/octo/lib", A0() + 1 * kHour);
  t.Task("T-3", "github.com/octo/app", A0() + 2 * kHour);
  t.Task("T-4", "github.com/Other/Far", A0());
  // Differs from T-4's repository only in case and blanks, so the two must be counted as one.
  t.Task("T-5", " github.com/other/far ", A0());
  t.Task("T-6", "", A0() + 4 * kHour);
  // T-7, T-8 and T-11 must never be offered to builder: one is blocked, one belongs to another
  // agent and one is completed.
  t.Task("T-7", "github.com/octo/app", A0() + 5 * kHour, "", "blocked");
  t.Task("T-8", "github.com/octo/app", A0(), "", "ready", "reviewer");
  t.Task("T-9", "github.com/octo/lib", A0() + 6 * kHour);
  t.Task("T-10", "github.com/octo/lib", A0() + 6 * kHour);
  t.Task("T-11", "github.com/octo/app", A0() + 7 * kHour, "", "completed");
  t.Task("T-12", "github.com/octo/app", A0() + 8 * kHour);
}

TEST_F(AvailableTest, OffersInOrderWithTheNotesOfEarlierAttempts) {
  Board(*this);
  // Handing off or asking a human makes the next attempt a continuation; expiring does not. T-2
  // and T-9 therefore move to the front, while T-3 and T-12 keep their ordinary places and only
  // gain a note.
  Attempt("T-2", 1, "handed_off", "");
  Attempt("T-9", 1, "asked_human", "");
  Attempt("T-3", 1, "expired", "", "session ses_x ended at 08:00 (its process exited)");
  Attempt("T-12", 1, "expired", "the lease ran out");
  Offers o = Ask();
  // Continuations first (by age, then number), then the standing
  // repository's, then the rest by age and number.
  EXPECT_EQ(Ids(o), (std::vector<std::string>{"T-2", "T-9", "T-3", "T-1", "T-12", "T-6", "T-10"}));
  ASSERT_EQ(o.Offers.size(), 7u);
  EXPECT_EQ(o.Offers[0].Note, "continues attempt 1, which handed off with a checkpoint.");
  EXPECT_TRUE(o.Offers[0].Continuation);
  EXPECT_EQ(o.Offers[1].Note, "continues attempt 1, whose question has been answered.");
  EXPECT_FALSE(o.Offers[2].Continuation);
  EXPECT_EQ(o.Offers[2].Attempt, 1);
  EXPECT_TRUE(o.Offers[2].Note.starts_with("attempt 1 ")) << o.Offers[2].Note;
  EXPECT_EQ(o.Offers[4].Note, "attempt 1 ended: the lease ran out");
  ASSERT_EQ(o.Elsewhere.size(), 1u) << "ids differing in case and blanks share one entry";
  // The 2 counts T-4 and T-5, and the entry keeps T-4's spelling.
  EXPECT_EQ(o.Elsewhere[0], (ElsewhereWork{"github.com/Other/Far", 2}));
  EXPECT_EQ(o.Reason, "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal"), 0) << "an offer writes nothing";
}

TEST_F(AvailableTest, HomesOutsideTheFenceOfferNothing) {
  Board(*this);
  // Held for another session, yet still counted among the four ready tasks of octo/app below, with
  // T-1, T-3 and T-12.
  Task("T-13", "github.com/octo/app", A0(), "ses_other");
  Offers o = Ask("ses_me", "available", {"github.com/octo/elsewhere", "github.com/x/y"});
  EXPECT_TRUE(o.Offers.empty());
  EXPECT_TRUE(o.Held.empty());
  EXPECT_TRUE(asked.empty()) << "no verdict is asked for holds outside the fence";
  // Every ready task of the agent, by repository in listing order.
  ASSERT_EQ(o.Elsewhere.size(), 4u);
  EXPECT_EQ(o.Elsewhere[0], (ElsewhereWork{"github.com/octo/app", 4}));
  EXPECT_EQ(o.Elsewhere[1], (ElsewhereWork{"github.com/Other/Far", 2}));
  EXPECT_EQ(o.Elsewhere[2], (ElsewhereWork{"github.com/octo/lib", 3}));
  EXPECT_EQ(o.Elsewhere[3], (ElsewhereWork{"", 1}));
  EXPECT_EQ(o.Reason,
            "no work is offered to builder here: this session is standing in github.com/octo/app, "
            "and builder is declared in github.com/octo/elsewhere and github.com/x/y.");
  // Called directly to cover the wording for an unknown repository and an agent with no homes.
  EXPECT_EQ(outsideFenceReason("builder", "", {}),
            "no work is offered to builder here: this session is standing in no repository Kesh "
            "can place, and builder is declared nowhere.");
}

TEST_F(AvailableTest, NoRoomGivesOnlyItsSentenceAndReleasesNothing) {
  // An ended holder's task would normally be released by a call to Available. The count of 1 below
  // shows that a draining session returns before that happens.
  Task("T-1", "github.com/octo/app", A0(), "ses_gone");
  verdicts["ses_gone"] = Verdict{"ended", "its process exited", "process", A0(), {}};
  Offers o = Ask("ses_me", "draining");
  EXPECT_EQ(o.Reason,
            "ses_me declared draining — finish the piece you hold or hand it off; no new work is "
            "offered.");
  EXPECT_TRUE(o.Offers.empty() && o.Held.empty() && o.Elsewhere.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE reserved_for = 'ses_gone'"), 1);
  // Here the reported capacity and the one acted on differ, and the sentence names both.
  room exhausted{"exhausted", "available", true};
  EXPECT_EQ(noRoomSentence("builder", "", exhausted),
            "builder reports available; its session is capped — treating as exhausted. this "
            "session has reached its plan's usage limit — no work is offered to it.");
}

TEST_F(AvailableTest, HoldsAreReportedOfferedOrReleasedByTheirVerdicts) {
  Task("T-1", "github.com/octo/app", A0(), "ses_other");
  Task("T-2", "github.com/octo/app", A0() + kHour, "ses_me");
  Task("T-3", "github.com/octo/app", A0() + 2 * kHour, "ses_gone");
  Task("T-4", "github.com/octo/app", A0() + 3 * kHour, "ses_ghost");
  // One minute old, against about seven hours for T-4, so the same holder has one old hold and one
  // young one.
  Task("T-5", "github.com/octo/app", now - kMinute, "ses_ghost");
  verdicts["ses_other"] = Verdict{"alive", "", "", A0(), {}};
  verdicts["ses_gone"] = Verdict{"ended", "its process exited", "process", A0(), {}};
  verdicts["ses_me"] = Verdict{"ended", "it ended", "process", A0(), {}};
  // With a zero duration an unseen holder keeps its holds however old they are, so T-4 and T-5
  // both stay held in the first round.
  verdicts["ses_ghost"] = Verdict{"unseen", "", "", A0(), 0 * kHour};

  // Without a SessionLive callback every holder is another session.
  // Without a SessionLive callback every holder is another session, so the
  // asking session's own hold goes with its "ended" verdict too.
  Offers o = Ask();
  EXPECT_EQ(Ids(o), (std::vector<std::string>{"T-2", "T-3"}));
  // The three are T-1, T-4 and T-5; T-2 and T-3 were released, which accounts for the two events.
  ASSERT_EQ(o.Held.size(), 3u);
  EXPECT_EQ(o.Held[0],
            "T-1 is ready but held for ses_other, which asked the question it was waiting on; it "
            "is not offered here.");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'hold_released'"), 2);

  live = true;
  Reopen();
  // The first round released this hold, so it is put back to test the asking session's own hold
  // with SessionLive present.
  ASSERT_TRUE(db().Run("UPDATE tasks SET reserved_for = 'ses_me' WHERE id = 'T-2'"));
  // Renaming the earlier events leaves only the second round's releases for the query below.
  ASSERT_TRUE(db().Run("UPDATE events SET kind = 'old_release' WHERE kind = 'hold_released'"));
  verdicts["ses_ghost"] = Verdict{"unseen", "", "", A0(), 2 * kHour};
  asked.clear();
  o = Ask();
  ASSERT_EQ(asked.size(), 1u) << "verdicts are asked once";
  // ses_ghost is asked about once although it holds two tasks. ses_me is left out as the asking
  // session, and ses_gone no longer holds anything.
  EXPECT_EQ(asked[0], (std::vector<std::string>{"ses_other", "ses_ghost"}));
  // Its own hold is offered, noted and never released; the old unseen hold
  // goes, the young one stays.
  EXPECT_EQ(Ids(o), (std::vector<std::string>{"T-2", "T-3", "T-4"}));
  EXPECT_TRUE(o.Offers[0].Note.ends_with(" — held for this session.")) << o.Offers[0].Note;
  EXPECT_EQ(o.Held.size(), 2u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-2' AND reserved_for = 'ses_me'"), 1);
  auto st = db().PrepareUncached("SELECT task_id, actor, data FROM events WHERE kind = 'hold_released'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Text(0), "T-4");
  EXPECT_EQ(st->Text(1), "ses_ghost");
  auto data = json::Document::Parse(st->Text(2));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->root().Get("rule").String().value_or(""), "orphan");
  // T-4 has been untouched for seven hours, so the 2h in this text is the verdict's duration, not
  // the task's age.
  EXPECT_EQ(data->root().Get("proof").String().value_or(""),
            "no session of that id was ever seen; nothing on the task for 2h");
  EXPECT_EQ(data->root().Get("reason").String().value_or(""), "that session is no longer live");
  EXPECT_EQ(data->root().Get("by").String().value_or(""), "test");
  // No second row: T-5 was not released, and neither was the session's own T-2.
  EXPECT_FALSE(*st->Step());
}

TEST_F(AvailableTest, AnEndedHoldersReleaseCarriesItsEnd) {
  Task("T-1", "github.com/octo/app", A0(), "ses_gone");
  // A second hold of the same session, on a task without a repository, shows that one call
  // releases both.
  Task("T-2", "", A0(), "ses_gone");
  verdicts["ses_gone"] = Verdict{"ended", "its process exited", "process", A0(), {}};
  Offers o = Ask();
  EXPECT_EQ(Ids(o), (std::vector<std::string>{"T-1", "T-2"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE reserved_for IS NOT NULL AND reserved_for <> ''"), 0);
  auto st = db().PrepareUncached("SELECT data FROM events WHERE kind = 'hold_released' ORDER BY id");
  ASSERT_TRUE(st && *st->Step());
  auto data = json::Document::Parse(st->Text(0));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->root().Get("session").String().value_or(""), "ses_gone");
  EXPECT_EQ(data->root().Get("rule").String().value_or(""), "process");
  // The verdict says 09:00 but the event records 08:00, so the time comes from the SessionEnded
  // callback.
  EXPECT_EQ(data->root().Get("ended_at").String().value_or(""), stamp(FromCivil(2026, 5, 1, 8, 0)));
  EXPECT_EQ(data->root().Get("reason").String().value_or(""), "its process exited");
  // Two tasks were released, but the call leaves a single journal entry.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.available'"), 1);

  EXPECT_EQ(store->core().endedSentence("ses_gone"), "ses_gone ended at 2026-05-01T08:00:00Z (its process exited)");
  // A false Status is the refusal. ses_me has no recorded end, so the same call passes for it
  // below.
  Status refused = store->core().refuseIfEnded("ses_gone", "T-1", "claim T-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "ses_gone ended at 2026-05-01T08:00:00Z (its process exited) and cannot claim T-1 — "
            "run `kesh identify` to see which session you are now.");
  EXPECT_TRUE(store->core().refuseIfEnded("ses_me", "T-1", "claim T-1"));
}

TEST_F(AvailableTest, ReasonsWhenNothingIsOffered) {
  // A request without an agent fails as a refusal, which callers can tell from other errors
  // through AsRefusal.
  auto blank = store->Available(Context::Background(), AvailableReq{});
  ASSERT_FALSE(blank);
  ASSERT_NE(AsRefusal(blank.error()), nullptr);
  EXPECT_TRUE(blank.error().text().starts_with("work is offered to an agent, and this session is not bound"));

  EXPECT_EQ(Ask().Reason, "there is no work ready for builder right now.");
  Task("T-1", "github.com/octo/app", A0(), "ses_other");
  // The map has no verdict for ses_other, and a holder without one keeps its hold. The direct call
  // after this covers the plural wording.
  EXPECT_EQ(Ask().Reason, "no work is offered to builder right now — 1 ready task is held for another session.");
  EXPECT_EQ(heldOnlyReason("builder", 3),
            "no work is offered to builder right now — 3 ready tasks are held for another session.");
}

}  // namespace
}  // namespace kesh::work
