/*
 * Drives the sweep that settles exploration rounds and checks the rows it leaves behind. One half
 * ends open rounds whose session is gone, quiet or unseen for an hour; the other asks a question
 * about ended rounds that have none. SettleRounds does both in one call, and the halves are called
 * alone where a test needs to step in between. Session state comes from maps in the fixture
 * through callbacks, and time is the fixture's `now`, so both are set before the store is called.
 * An unchanged journal count is the sign that a pass wrote nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "store/db.h"
#include "work/internal.h"
#include "work/explorations/explore.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/explore_fixture.h"

namespace kesh::work {
namespace {

using testdata::PlanStart;

// Answers the store's liveness questions from the maps below. A session found in none of them
// counts as live and seen with no known quiet time, so its round stays open; a test names just the
// sessions that differ.
class RoundsTest : public testdata::ExploreFixture {
 public:
  // With `liveness` false the three callbacks stay as the base leaves them. The flag is read here
  // alone, so a change to it counts only once the store is opened again.
  void Configure(Options& o) override {
    ExploreFixture::Configure(o);
    if (!liveness) return;
    // The hook runs before `gone` is looked up, so a test can change rows while the sweep is still
    // judging.
    o.SessionLive = [this](std::string_view s) {
      if (onLive) onLive(s);
      return !gone.count(std::string(s));
    };
    o.SessionQuiet = [this](std::string_view s) -> std::optional<Duration> {
      std::lock_guard l(mu);
      ++judged[std::string(s)];
      auto it = quiet.find(std::string(s));
      if (it == quiet.end()) return std::nullopt;
      return it->second;
    };
    o.SessionSeen = [this](std::string_view s) { return !unseen.count(std::string(s)); };
  }
  // Round n of id tied to session, open, started at `start`.
  void OpenRound(const std::string& id, int64_t n, const std::string& session, Time start) {
    Round(id, n, session, false, "started_at = '" + stamp(start) + "'");
  }
  std::string Text(const std::string& sql) {
    auto k = queryAll<std::string>(
        db(), [](const store::Stmt& st) -> Result<std::string> { return st.Text(0); }, sql);
    EXPECT_TRUE(k) << sql << ": " << (k ? "" : k.error().text());
    return k && !k->empty() ? k->front() : "<none>";
  }
  // The fixture's lease is given up before the store is called, so the sweep does not start while
  // a test still holds it from its own SQL.
  Result<std::vector<std::string>> End() {
    lease.reset();
    return store->Capabilities().explorations->EndRounds(Context::Background(), now);
  }
  Status Settle() {
    lease.reset();
    return store->Capabilities().explorations->SettleRounds(Context::Background(), now);
  }
  int64_t Open(const std::string& id) {
    return Count("SELECT COUNT(*) FROM exploration_rounds WHERE ended_at IS NULL AND exploration_id = '" + id + "'");
  }
  int64_t Asked(const std::string& id) {
    // The key pattern leaves out pull-request questions, and the asker leaves out questions the
    // fixture put in. The doubled quote is SQL's way to write one quote inside a text.
    return Count("SELECT COUNT(*) FROM human_requests WHERE step_plan = '" + id + "' AND step_key LIKE 'round-%' "
                 "AND asked_by_session = 'the daemon''s scan'");
  }

  bool liveness = true;
  std::function<void(std::string_view)> onLive;
  std::set<std::string> gone, unseen;
  std::map<std::string, Duration> quiet;
  // Guards `judged` and the lookup in `quiet` while a sweep runs. The tests use both maps without
  // it, so they may do so only before or after a store call.
  std::mutex mu;
  std::map<std::string, int> judged;
};

// Checks both sides of the hour: 59 minutes leaves a round open and exactly 60 ends it. For a seen
// session the quiet time decides and not the round's age, so the first case's round is two hours
// old and stays open. For an unseen session the time since the round's start is used instead.
TEST_F(RoundsTest, ARoundEndsOnceItsSessionIsQuietOrUnseenForAnHour) {
  struct Case {
    const char* name;
    bool seen;
    Duration quietFor;  // for a seen session
    Duration sinceStart;
    bool ends;
  };
  const Case cases[] = {
      {"quiet 59 minutes", true, 59 * kMinute, 2 * kHour, false},
      {"quiet 60 minutes", true, 60 * kMinute, 2 * kHour, true},
      {"never seen, 59 minutes after the start", false, {}, 59 * kMinute, false},
      {"never seen, 60 minutes after the start", false, {}, 60 * kMinute, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and a clock that moves forward, so each gets its own
    // exploration and session.
    const std::string id = "E-" + std::to_string(++i), session = "ses_" + std::to_string(i);
    Exploration(id);
    const Time start = now;
    OpenRound(id, 1, session, start);
    if (c.seen) quiet[session] = c.quietFor;
    else unseen.insert(session);
    now = start + c.sinceStart;
    const int64_t journal = Count("SELECT COUNT(*) FROM journal");
    auto got = End();
    ASSERT_TRUE(got) << got.error().text();
    if (!c.ends) {
      EXPECT_TRUE(got->empty());
      EXPECT_EQ(Open(id), 1);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM journal"), journal);
      // Closes the surviving round by hand so that a later case can't end it. The third case's
      // round would be 59 + 60 = 119 minutes old in the fourth and would turn up in that case's
      // list.
      Run("UPDATE exploration_rounds SET ended_at = 'x' WHERE exploration_id = '" + id + "'");
      continue;
    }
    EXPECT_EQ(*got, (std::vector<std::string>{id + "/round-1"}));
    EXPECT_EQ(Open(id), 0);
    EXPECT_EQ(Text("SELECT actor || '|' || json_extract(data, '$.why') || '|' || json_extract(data, '$.round') FROM "
                   "exploration_events WHERE kind = 'round_ended' AND exploration_id = '" + id + "'"),
              "the daemon's scan|its session ended|1");
    // The end is the time handed to the sweep, not the moment the session went quiet.
    EXPECT_EQ(Text("SELECT ended_at FROM exploration_rounds WHERE exploration_id = '" + id + "'"), stamp(now));
  }
}

TEST_F(RoundsTest, OneSessionIsJudgedOnceAndItsRoundsEndInOneTransaction) {
  Exploration("E-2");
  Exploration("E-10");
  OpenRound("E-2", 1, "ses_x", now);
  OpenRound("E-10", 3, "ses_x", now);
  quiet["ses_x"] = 2 * kHour;
  auto got = End();
  ASSERT_TRUE(got) << got.error().text();
  // The list is in text order, where E-10 comes before E-2, although E-2's round was opened first.
  EXPECT_EQ(*got, (std::vector<std::string>{"E-10/round-3", "E-2/round-1"}));
  EXPECT_EQ(judged["ses_x"], 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.explore_sweep'"), 1);
}

TEST_F(RoundsTest, ARoundEndedElsewhereWhileJudgedIsNeitherEndedAgainNorListed) {
  Exploration("E-1");
  Exploration("E-2");
  OpenRound("E-1", 1, "ses_a", now);
  OpenRound("E-2", 1, "ses_b", now);
  gone = {"ses_a", "ses_b"};
  // `early` is a minute before the start and the sweep runs a minute after it, so a second ending
  // would store a time two minutes later and fail the check below.
  const std::string early = stamp(now - kMinute);
  // Ends E-1 after the sweep has found its round open but before it writes, so the write has to
  // check again that the round is open.
  onLive = [&](std::string_view s) {
    if (s != "ses_a") return;
    Run("UPDATE exploration_rounds SET ended_at = '" + early + "' WHERE exploration_id = 'E-1'");
    lease.reset();
  };
  now += kMinute;
  auto got = End();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{"E-2/round-1"}));
  EXPECT_EQ(Text("SELECT ended_at FROM exploration_rounds WHERE exploration_id = 'E-1'"), early);
  // The one event is E-2's; the plain update in the hook adds none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM exploration_events WHERE kind = 'round_ended'"), 1);
}

TEST_F(RoundsTest, AStoreWithoutLivenessSettlesNothing) {
  // Has to come before Reopen, as Configure reads it while the store is being opened.
  liveness = false;
  Reopen();
  Exploration("E-1");
  // Both halves have work waiting: this round has been open for three hours, and E-2's has ended
  // without a question.
  OpenRound("E-1", 1, "ses_a", now - 3 * kHour);
  Exploration("E-2");
  Round("E-2", 1, "ses_z", true);
  const int64_t journal = Count("SELECT COUNT(*) FROM journal");
  Status st = Settle();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Open("E-1"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal"), journal);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests"), 0);
}

// Ending comes before asking within one call, so a round ended by this pass needn't wait for the
// next one to get its question.
TEST_F(RoundsTest, TheSameCallAsksTheQuestionOfTheRoundItEnded) {
  Exploration("E-1");
  OpenRound("E-1", 1, "ses_a", now);
  gone = {"ses_a"};
  Status st = Settle();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Open("E-1"), 0);
  EXPECT_EQ(Text("SELECT step_key || '|' || asked_by_session || '|' || question FROM human_requests"),
            "round-1|the daemon's scan|Round 1 of E-1 (idea E-1) is done. Go on with another round, shelve it, or "
            "hand it to mirel?");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM exploration_events WHERE kind = 'asked' AND actor = 'the daemon''s scan'"), 1);
  // The next pass finds nothing more to do and writes nothing.
  const int64_t journal = Count("SELECT COUNT(*) FROM journal");
  st = Settle();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal"), journal);
}

// Each exploration but E-9 and E-12 misses one condition. E-2 and E-3 are not open, E-4 has a
// plan, which counts even when stopped, E-5's newest round is still running, and the newest rounds
// of E-6 and E-7 already have their question. An older unasked round is not asked in place of the
// newest.
TEST_F(RoundsTest, OnlyTheNewestEndedUnaskedRoundOfAnOpenExplorationWithoutPlansIsAsked) {
  Exploration("E-9");  // asked, before E-12 by number
  Round("E-9", 1, "ses_a", true);
  Exploration("E-2", "shelved");
  Round("E-2", 1, "ses_a", true);
  Exploration("E-3", "handed");
  Round("E-3", 1, "ses_a", true);
  Exploration("E-4");
  Round("E-4", 1, "ses_a", true);
  PlanFrom("P-1", "E-4", "stopped");
  Exploration("E-5");  // an older round unasked, the newest open
  Round("E-5", 1, "ses_a", true);
  Round("E-5", 2, "ses_live", false);
  Exploration("E-6");  // newest asked and answered, older unasked
  Round("E-6", 1, "ses_a", true);
  Round("E-6", 2, "ses_a", true);
  RoundQuestion("E-6", "round-2", "answer = 'go_on', answered_at = '" + stamp(now) + "', answered_via = 'app'");
  Exploration("E-7");  // newest asked, not answered
  Round("E-7", 1, "ses_a", true);
  RoundQuestion("E-7", "round-1");
  Exploration("E-12");  // a pull-request question is no round question
  Round("E-12", 1, "ses_a", true);
  PRQuestion("E-12", 1, "https://github.com/acme/shop/pull/4");

  lease.reset();
  auto silent = store->Capabilities().explorations->SilentRounds(Context::Background());
  ASSERT_TRUE(silent) << silent.error().text();
  std::vector<std::string> ids;
  for (const SilentRound& r : *silent) ids.push_back(r.Exploration + "/" + std::to_string(r.Round) + "/" + r.Session);
  // Sorted by the number in the id; as text, E-12 would come before E-9.
  EXPECT_EQ(ids, (std::vector<std::string>{"E-9/1/ses_a", "E-12/1/ses_a"}));
  ASSERT_EQ(silent->size(), 2u);
  EXPECT_EQ((*silent)[0].EndedAt, PlanStart() + kHour + kMinute);

  Status st = Settle();
  ASSERT_TRUE(st) << st.error().text();
  for (const char* id : {"E-2", "E-3", "E-4", "E-5", "E-6", "E-7"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Asked(id), 0);
  }
  EXPECT_EQ(Asked("E-9"), 1);
  EXPECT_EQ(Asked("E-12"), 1);
  EXPECT_EQ(Open("E-5"), 1);
}

TEST_F(RoundsTest, AnExplorationShelvedBeforeItsAskIsPassedOverAndTheOthersAsked) {
  Exploration("E-1");
  Round("E-1", 1, "ses_a", true);
  Exploration("E-2");
  Round("E-2", 1, "ses_a", true);
  lease.reset();
  auto silent = store->Capabilities().explorations->SilentRounds(Context::Background());
  ASSERT_TRUE(silent) << silent.error().text();
  ASSERT_EQ(silent->size(), 2u);
  // Shelved after the list was read, so the list still names E-1 and the asking has to look at the
  // state again. askSilent is called directly because SettleRounds would read a new list without
  // E-1.
  Run("UPDATE explorations SET state = 'shelved', shelved_at = '" + stamp(now) + "' WHERE id = 'E-1'");
  lease.reset();
  Status st = ::kesh::work::internal::SQLiteAccess::ExplorationsOf(*store).askSilent(Context::Background(), *silent);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Asked("E-1"), 0);
  EXPECT_EQ(Asked("E-2"), 1);
}

TEST_F(RoundsTest, EachFailedAskIsOneLineOfTheError) {
  Exploration("E-1");
  Round("E-1", 1, "ses_a", true);
  Exploration("E-2");
  Round("E-2", 1, "ses_a", true);
  // Makes each insert of a question fail in the database. Both asks fail, and the second line of
  // the error shows that the first failure did not end the pass.
  Run("CREATE TRIGGER refuse_asking BEFORE INSERT ON human_requests BEGIN SELECT RAISE(ABORT, 'no asking'); END");
  Status st = Settle();
  ASSERT_FALSE(st);
  const std::string text = st.error().text();
  EXPECT_EQ(text.find("work: asking E-1 round 1: "), 0u) << text;
  ASSERT_NE(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(text.find("work: asking E-2 round 1: ", text.find('\n') + 1), text.find('\n') + 1) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

  // A done context stops the asking with its own line.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  lease.reset();
  // The failed asks stored no question, so both rounds are still listed. The list is read with a
  // live context so that the asking alone meets the cancelled one.
  auto silent = store->Capabilities().explorations->SilentRounds(Context::Background());
  ASSERT_TRUE(silent);
  st = ::kesh::work::internal::SQLiteAccess::ExplorationsOf(*store).askSilent(ctx, *silent);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("work: asking the silent rounds: context canceled", 0), 0u) << st.error().text();
}

}  // namespace
}  // namespace kesh::work
