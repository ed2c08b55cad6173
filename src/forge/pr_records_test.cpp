/*
 * Drives the pull-request record operations on states built in memory and checks what they leave
 * on the shelves. Tests start from NewState(), feed answers through RecordPRAnswer or place
 * records on a shelf by hand, then read back records, transitions, notices and change marks.
 * NewState() already holds the shelves for records, detections, announcements and review marks;
 * those for transitions, aliases and repairs need emplace() before a test fills them directly.
 * Times are offsets from one fixed start, so no result depends on the clock.
 */
#include "forge/pr_records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/time.h"
#include "outputs/state/shelves.h"

namespace kesh::outputs {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The expected sentences are derived from this start: two minutes later must read "09:02 UTC".
const Time kT0 = FromCivil(2026, 5, 1, 9, 0, 0);
const std::string kURL = "https://github.com/a/b/pull/1";

// A missing shelf or key reads as an empty list, so a test can assert that nothing was recorded.
// Otherwise the reference points into the state itself; take it after the recordings it should
// show.
const TransitionList& Transitions(const State& s, const std::string& key) {
  static const TransitionList none;
  if (!s.PRTransitions || !s.PRTransitions->contains(key)) return none;
  return s.PRTransitions->at(key);
}

// Follows one record through three answers. The middle one settles nothing, yet the transition at
// the end must still run from "open" to "merged", which works because the last settled state is
// carried along in LastKnown.
TEST(PRAnswers, OpenUnknownThenMergedUnderAnotherSpelling) {
  State s = NewState();
  PRState open{.URL = kURL, .State = "open", .At = kT0, .Title = "Widgets",
               .Sections = {PRSection{"Summary", {"x"}}}, .SectionsVersion = 3,
               .SectionsKey = "summary", .Mergeable = "conflicting", .HeadSHA = "h1",
               .Draft = true, .Checks = "passing", .Head = "feature", .CreatedAt = kT0 - hours(1),
               .Author = "me"};
  RecordPRAnswer(s, kURL, open, kT0);
  // A first sighting that is open is no change worth telling; a first sighting that is merged or
  // closed is.
  EXPECT_TRUE(Transitions(s, kURL).empty());
  EXPECT_EQ(s.marks->at("prs").keys, std::set<std::string>{kURL});

  // This answer brings nothing but an address, a state and a time, so the title, sections, head
  // and the other details checked below can only come from the earlier record.
  RecordPRAnswer(s, kURL, PRState{.URL = kURL, .State = "unknown", .At = kT0 + minutes(1)},
                 kT0 + minutes(1));
  const PRState& kept = *s.PRs->at(kURL);
  EXPECT_EQ(kept.State, "unknown");
  EXPECT_EQ(kept.LastKnown, "open");
  EXPECT_EQ(kept.Title, "Widgets");
  EXPECT_EQ(kept.Sections, open.Sections);
  EXPECT_EQ(kept.SectionsVersion, 3);
  EXPECT_EQ(kept.Mergeable, "conflicting");
  EXPECT_EQ(kept.HeadSHA, "h1");
  EXPECT_EQ(kept.Draft, std::optional<bool>(true));
  EXPECT_EQ(kept.Checks, "passing");
  EXPECT_EQ(kept.Head, "feature");
  EXPECT_EQ(kept.Author, "me");
  EXPECT_TRUE(Transitions(s, kURL).empty());

  // The change and its discovery are kept apart: merged at minute 2, learned at minute 3. The
  // transition takes the first as At and the second as Seen.
  const Time merged_at = kT0 + minutes(2);
  // Differs from the stored key in case and by a trailing slash, and carries no URL. It must land
  // on the existing record, which keeps its key and gets that key as its URL, instead of adding a
  // second one.
  RecordPRAnswer(s, "https://github.com/A/B/pull/1/",
                 PRState{.State = "merged", .At = kT0 + minutes(3), .MergeCommit = "abcdef1234",
                         .ChangedAt = merged_at},
                 kT0 + minutes(3));
  ASSERT_EQ(s.PRs->size(), 1u);
  EXPECT_EQ(s.PRs->at(kURL)->URL, kURL);
  // "merged" is itself a settled state, so there is no earlier one left to remember beside it.
  EXPECT_EQ(s.PRs->at(kURL)->LastKnown, "");
  const TransitionList& ts = Transitions(s, kURL);
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(*ts[0], (PRTransition{.From = "open", .To = "merged", .At = merged_at,
                                  .Seen = kT0 + minutes(3), .SHA = "abcdef1234"}));
  EXPECT_TRUE(s.marks->at("pr_transitions").whole);
  ChangeWords w = PRChangeWords(ts[0]->To, ts[0]->At, ts[0]->SHA);
  // The commit is cut to seven characters: "abcdef1234" becomes "abcdef1".
  EXPECT_EQ(w.words, "was merged at 2026-05-01 09:02 UTC as abcdef1");
  EXPECT_TRUE(w.ended);
}

TEST(PRAnswers, ClosedThenReopenedAndFirstSightingMerged) {
  State s = NewState();
  RecordPRAnswer(s, kURL, PRState{.URL = kURL, .State = "closed", .At = kT0}, kT0);
  // The same settled state again adds no transition: three answers leave two entries in the list.
  RecordPRAnswer(s, kURL, PRState{.URL = kURL, .State = "closed", .At = kT0}, kT0 + seconds(1));
  RecordPRAnswer(s, kURL, PRState{.URL = kURL, .State = "open"}, kT0 + seconds(2));
  const TransitionList& ts = Transitions(s, kURL);
  ASSERT_EQ(ts.size(), 2u);
  // Nothing was known before the first answer, so From stays empty instead of being assumed open.
  EXPECT_EQ(ts[0]->From, "");
  EXPECT_EQ(ts[0]->To, "closed");
  EXPECT_EQ(ts[0]->At, kT0);  // no change time: when it was recorded
  EXPECT_EQ(ts[1]->From, "closed");
  EXPECT_EQ(ts[1]->To, "open");
  ChangeWords w = PRChangeWords("open", kT0, "");
  EXPECT_EQ(w.words, "was reopened at 2026-05-01 09:00 UTC");
  EXPECT_FALSE(w.ended);
  EXPECT_EQ(PRChangeWords("closed", kT0, "").words, "was closed without merging at 2026-05-01 09:00 UTC");
  // A commit of blanks counts as none and drops the "as …" part; in the next line " abc " is
  // trimmed and, being shorter than seven characters, shown whole.
  EXPECT_EQ(PRChangeWords("merged", kT0, "  ").words, "was merged at 2026-05-01 09:00 UTC");
  EXPECT_EQ(PRChangeWords("merged", kT0, " abc ").words, "was merged at 2026-05-01 09:00 UTC as abc");

  const std::string other = "https://github.com/a/b/pull/2";
  RecordPRAnswer(s, other, PRState{.URL = other, .State = "merged"}, kT0);
  ASSERT_EQ(Transitions(s, other).size(), 1u);
  EXPECT_EQ(Transitions(s, other)[0]->From, "");
}

// One answer without checks is not yet believed. It leaves Checks empty and notes the head in
// ChecksEmptyHead; a second such answer on that same head turns Checks into "none". A new head
// starts over, so h1, h1, h2 gives "", "none", "".
TEST(PRAnswers, NoChecksIsBelievedOnTheSecondLookAtOneHead) {
  State s = NewState();
  // Returns a copy of the record, so an earlier result can still be inspected after later answers
  // have replaced it.
  auto answer = [&](std::string head) {
    RecordPRAnswer(s, kURL, PRState{.URL = kURL, .State = "open", .At = kT0, .HeadSHA = head,
                                    .Checks = "none"},
                   kT0);
    return *s.PRs->at(kURL);
  };
  PRState first = answer("h1");
  EXPECT_EQ(first.Checks, "");
  EXPECT_EQ(first.ChecksEmptyHead, "h1");
  PRState second = answer("h1");
  EXPECT_EQ(second.Checks, "none");
  EXPECT_EQ(second.ChecksAt, kT0);
  PRState pushed = answer("h2");
  EXPECT_EQ(pushed.Checks, "");
  EXPECT_EQ(pushed.ChecksEmptyHead, "h2");
}

// Notices are keyed by address and head commit, so a push that still conflicts is news again,
// while repeated answers about one head are not.
TEST(PRAnswers, MergeConflictNoticePerHead) {
  State s = NewState();
  auto conflict = [&](std::string head, Time now) {
    RecordPRAnswer(s, kURL, PRState{.URL = kURL, .State = "open", .At = now,
                                    .Mergeable = "conflicting", .HeadSHA = head},
                   now);
  };
  conflict("h1", kT0);
  // The repeat one second later must leave the first notice alone, which is why Seen is still kT0
  // below.
  conflict("h1", kT0 + seconds(1));
  ASSERT_EQ(s.PRMergeConflictNotices->size(), 1u);
  const auto& n = s.PRMergeConflictNotices->at(kURL + "#h1");
  EXPECT_EQ(n->Seen, kT0);
  EXPECT_EQ(n->At, kT0);
  conflict("h2", kT0 + seconds(2));
  EXPECT_EQ(s.PRMergeConflictNotices->size(), 2u);

  // Superseded before anyone heard of it: it comes back; once told, not.
  auto settle = [&](std::vector<std::string> told) {
    // Stored notices are shared and const, so the settled version is a changed copy put in the old
    // one's place.
    PRMergeConflictNotice copy = *s.PRMergeConflictNotices->at(kURL + "#h1");
    copy.Settled = "superseded";
    copy.Told = told;
    (*s.PRMergeConflictNotices)[kURL + "#h1"] = std::make_shared<const PRMergeConflictNotice>(copy);
  };
  settle({});
  conflict("h1", kT0 + seconds(3));
  // An empty Settled shows that a fresh notice replaced the superseded one, since no session had
  // been told of it.
  EXPECT_EQ(s.PRMergeConflictNotices->at(kURL + "#h1")->Settled, "");
  settle({"ses_1"});
  conflict("h1", kT0 + seconds(4));
  EXPECT_EQ(s.PRMergeConflictNotices->at(kURL + "#h1")->Settled, "superseded");

  // The notice for h1 is settled by now, so h2's is the one left pending.
  const auto pending = UnsettledPRMergeConflicts(s);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Key, kURL + "#h2");
  // The last answer was about h1 again: h2's conflict is no news any more.
  EXPECT_FALSE(MergeConflictStillNews(s, pending[0]));
  EXPECT_TRUE(MergeConflictStands(s, kURL, "h1"));
}

// A conflict stands while the pull request counts as open, the record does not say "mergeable" and
// the heads agree. An unknown state falls back on LastKnown, an empty head in the record matches
// the asked one, and a Mergeable of "unknown" does not lift the conflict.
TEST(PRAnswers, WhetherAConflictStands) {
  struct Case {
    std::string what;
    PRState rec;
    bool stands;
  };
  const std::vector<Case> cases = {
      {"unknown, last open", PRState{.State = "unknown", .LastKnown = "open"}, true},
      {"mergeable", PRState{.State = "unknown", .LastKnown = "open", .Mergeable = "mergeable"},
       false},
      {"other head", PRState{.State = "open", .HeadSHA = "h2"}, false},
      {"same head", PRState{.State = "open", .Mergeable = "unknown", .HeadSHA = "h"}, true},
      {"merged", PRState{.State = "merged"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    State s = NewState();
    s.PRs->emplace(kURL, std::make_shared<const PRState>(c.rec));
    EXPECT_EQ(MergeConflictStands(s, kURL, "h"), c.stands);
  }
  // Without a record there is nothing for the conflict to stand on.
  EXPECT_FALSE(MergeConflictStands(NewState(), kURL, "h"));
}

// The limit covers the whole shelf, not one key's list: 301 transitions spread over three keys
// must come down to 300 together. Age alone removes settled ones only, so these unsettled ones
// survive although now is 60 days later.
TEST(PRTransitions, PruneKeepsTheNewestThreeHundredAndDropsOldSettledOnes) {
  State s = NewState();
  const Time now = kT0 + hours(24 * 60);
  s.PRTransitions.emplace();
  for (int i = 0; i < 301; ++i) {
    // Seen runs backwards, from 301 seconds at i = 0 to 1 second at i = 300, so the last one added
    // is the oldest and the one to go.
    auto t = std::make_shared<const PRTransition>(
        PRTransition{.To = "merged", .Seen = kT0 + seconds(301 - i)});
    (*s.PRTransitions)["k" + std::to_string(i % 3)].push_back(t);
  }
  PrunePRTransitions(s, now);
  size_t total = 0;
  for (const auto& [k, list] : *s.PRTransitions) {
    total += list.size();
    // The lists were filled newest first; pruning must leave each in rising order of Seen.
    for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1]->Seen, list[i]->Seen);
    for (const auto& t : list) EXPECT_NE(t->Seen, kT0 + seconds(1));  // the oldest went
  }
  EXPECT_EQ(total, 300u);

  // Checks the edge of the 30 days: settled exactly 30 days ago stays, one second more goes. A
  // settled transition without a settling time goes as well, so one of three remains.
  State aged = NewState();
  aged.PRTransitions.emplace();
  auto settled = [&](Time at) {
    return std::make_shared<const PRTransition>(
        PRTransition{.To = "merged", .Seen = kT0, .Settled = "told", .SettledAt = at});
  };
  (*aged.PRTransitions)["k"] = {settled(now - hours(24 * 30) - seconds(1)),
                                settled(now - hours(24 * 30)), settled(Time{})};
  PrunePRTransitions(aged, now);
  ASSERT_EQ(aged.PRTransitions->at("k").size(), 1u);
  EXPECT_EQ(aged.PRTransitions->at("k")[0]->SettledAt, now - hours(24 * 30));
}

TEST(PRTransitions, UnsettledFoundAndNewer) {
  State s = NewState();
  RecordPRAnswer(s, kURL, PRState{.URL = kURL, .State = "merged"}, kT0);
  RecordPRAnswer(s, kURL, PRState{.URL = kURL, .State = "open"}, kT0 + seconds(5));
  const auto pending = UnsettledPRTransitions(s);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].T.To, "merged");
  // Newer means a later transition of the same pull request: the merge has the reopening after it,
  // the reopening has nothing.
  EXPECT_TRUE(NewerPRTransition(s, pending[0]));
  EXPECT_FALSE(NewerPRTransition(s, pending[1]));
  ASSERT_NE(FindPRTransition(s, pending[1]), nullptr);
  // Moving Seen by one second is enough for the lookup to miss, so a pending copy finds nothing
  // once its own transition is no longer stored.
  PendingPRTransition missing = pending[1];
  missing.T.Seen += seconds(1);
  EXPECT_EQ(FindPRTransition(s, missing), nullptr);
  EXPECT_TRUE(WasTold(PRTransition{.Told = {"ses_1"}}, "ses_1"));
  EXPECT_FALSE(WasTold(PRTransition{.Told = {"ses_1"}}, "ses_2"));
}

// Three spellings of one pull request are stored. The lower-case one is unsettled, so it loses to
// the two open ones; of those, the key with "A" wins because capitals sort before small letters.
TEST(PRKeys, SettledSpellingWinsThenTheSmallest) {
  State s = NewState();
  const std::string lower = "https://github.com/a/b/pull/1";
  const std::string upper = "https://github.com/A/B/pull/1";
  const std::string slash = "https://github.com/a/B/pull/1/";
  s.PRs->emplace(lower, std::make_shared<const PRState>(PRState{.State = "unknown"}));
  s.PRs->emplace(upper, std::make_shared<const PRState>(PRState{.State = "open"}));
  s.PRs->emplace(slash, std::make_shared<const PRState>(PRState{.State = "open"}));
  s.PRs->emplace("https://x.test/p/1", std::make_shared<const PRState>(PRState{.State = "open"}));

  // The first pass has no index in the state and each call builds its own; the second uses the
  // published ones. Both must give the same answers.
  for (bool published : {false, true}) {
    SCOPED_TRACE(published);
    if (published) Publish(s);
    // A spelling that is itself a key is returned as it is, even though its record is unsettled.
    // ForgeAnswer goes further and finds the open record under the other spelling.
    EXPECT_EQ(PRKey(&s, lower), lower);
    EXPECT_EQ(PRKey(&s, "https://github.com/A/b/pull/1"), upper);
    EXPECT_EQ(PRKey(&s, "https://github.com/a/b/pull/2"), "");
    EXPECT_EQ(PRKey(&s, "HTTPS://X.TEST/p/1"), "https://x.test/p/1");
    EXPECT_EQ(PRKey(nullptr, lower), "");
    ASSERT_NE(ForgeAnswer(&s, lower), nullptr);
    EXPECT_EQ(ForgeAnswer(&s, lower)->State, "open");
    // The asked spelling comes first although it is not the smallest; the others follow in sorted
    // order.
    EXPECT_EQ(PRSpellings(s, lower), (std::vector<std::string>{lower, upper, slash}));
  }
  // The x.test address has no second spelling, so it forms no group.
  EXPECT_EQ(s.pr_twins->size(), 1u);

  // A key recorded after publishing is found under its other spellings.
  RecordPRAnswer(s, "https://github.com/a/b/pull/9", PRState{.State = "open"}, kT0);
  EXPECT_EQ(PRKey(&s, "https://github.com/A/B/pull/9"), "https://github.com/a/b/pull/9");
  EXPECT_TRUE(s.pr_keys.has_value()) << "a lone new key joins the index instead of dropping it";
  // An address that is not GitHub's is compared by its normal form in lower case: the blanks and
  // the last slash go, "P" becomes "p".
  EXPECT_EQ(PRComparisonKey(" https://x.test/P/1/ "), "https://x.test/p/1");
}

// Detections carry a session alone, announcements also an agent, a runtime and a native session.
// Where a pull request has both kinds, the announcement is left out, however new it is.
TEST(PROpeners, DetectedCreatesOutrankAnnouncements) {
  State s = NewState();
  auto detected = [&](std::string id, std::string session, Time at) {
    s.Detected->emplace(id, std::make_shared<const Detected>(Detected{
                                .ID = id, .Kind = "pull_request", .Ref = kURL + "/",
                                .Session = session, .At = at}));
  };
  auto announced = [&](std::string id, std::string ref, std::string session, Time at) {
    s.Announced->emplace(id, std::make_shared<const Announced>(Announced{
                                 .ID = id, .Kind = "pull_request", .Ref = ref, .Agent = " bob ",
                                 .Session = session, .NativeSession = "n-" + id,
                                 .Runtime = "codex", .At = at}));
  };
  detected("out_1", "ses_1", kT0);
  // The second detection for ses_1 must not list that session twice; its later time, five seconds
  // in, is kept and puts it ahead of ses_2.
  detected("out_2", "ses_1", kT0 + seconds(5));
  detected("out_3", "ses_2", kT0 + seconds(1));
  announced("out_4", "https://github.com/A/B/pull/1", "ses_9", kT0 + seconds(9));
  // No session here, yet the announcer still counts as an opener, known by its native session; the
  // agent name loses its blanks.
  announced("out_5", "https://github.com/a/b/pull/7", "", kT0);
  announced("out_6", "#8", "ses_8", kT0);
  s.PRAlias.emplace();
  // The alias is what leads the bare "#8" to its address; the last check below depends on it.
  s.PRAlias->emplace("#8", "https://github.com/a/b/pull/8");

  const auto openers = PROpeners(s, "https://github.com/A/B/pull/1");
  ASSERT_EQ(openers.size(), 2u);
  EXPECT_EQ(openers[0], (PROpener{.Session = "ses_1", .At = kT0 + seconds(5)}));
  EXPECT_EQ(openers[1].Session, "ses_2");

  const auto seven = PROpeners(s, "https://github.com/a/b/pull/7");
  ASSERT_EQ(seven.size(), 1u);
  EXPECT_EQ(seven[0], (PROpener{.Native = "n-out_5", .Runtime = "codex", .Agent = "bob", .At = kT0}));
  ASSERT_EQ(PROpeners(s, "https://github.com/a/b/pull/8").size(), 1u);
}

TEST(PRRepairs, DisproveMovesTheRecordUnlessItChangedOrTheShelfIsFull) {
  State s = NewState();
  auto rec = std::make_shared<const Detected>(
      Detected{.ID = "out_1", .Kind = "pull_request", .Ref = kURL, .Session = "ses_1"});
  s.Detected->emplace("out_1", rec);
  {
    // Same id but another Seq: the stored record is no longer the one that was disproved, so the
    // call refuses and removes nothing.
    Detected d = *rec;
    d.Seq = 9;
    EXPECT_FALSE(DisprovePRObservation(s, std::make_shared<const Detected>(d), "why", kT0));
    EXPECT_EQ(s.Detected->size(), 1u);
  }
  // SHA-256 gives 32 bytes, written as 64 hex digits.
  EXPECT_EQ(PRObservationKey(*rec).size(), 64u);
  EXPECT_NE(PRObservationKey(*rec), PRObservationKey(Detected{.ID = "out_2"}));

  s.PRObservationRepairs.emplace();
  for (size_t i = 0; i < kMaxPRObservationRepairs; ++i) {
    s.PRObservationRepairs->emplace("r" + std::to_string(i),
                                    std::make_shared<const PRObservationRepair>());
  }
  // The shelf is full and does not hold this observation's key, so the record has to stay under
  // "detected".
  EXPECT_FALSE(DisprovePRObservation(s, rec, "why", kT0));
  s.PRObservationRepairs->erase("r0");
  // One place was freed, so the move succeeds and fills the shelf to its limit again, which sets
  // up the repeat at the end.
  ASSERT_TRUE(DisprovePRObservation(s, rec, "not this session's", kT0));
  EXPECT_FALSE(s.Detected->contains("out_1"));
  const auto& rep = s.PRObservationRepairs->at(PRObservationKey(*rec));
  EXPECT_EQ(rep->Original, std::optional<Detected>(*rec));
  EXPECT_EQ(rep->Work, "pending provenance check");
  EXPECT_EQ(rep->Notices, "pending notice check");
  EXPECT_TRUE(s.marks->at("detected").keys.contains("out_1"));

  // At the cap, the same observation may be filed again.
  s.Detected->emplace("out_1", rec);
  EXPECT_TRUE(DisprovePRObservation(s, rec, "again", kT0 + seconds(1)));
}

// Three announcements say "#5". out_a shares the new one's session and out_b its folder, and
// either is enough to be folded; out_c shares neither and may mean another repository's number 5.
TEST(PRRepairs, FoldBareNumberIntoTheAddressedAnnouncement) {
  State s = NewState();
  auto put = [&](std::string id, std::string session, std::string cwd, std::string title) {
    s.Announced->emplace(id, std::make_shared<const Announced>(Announced{
                                 .ID = id, .Kind = "pull_request", .Ref = "#5", .Title = title,
                                 .Session = session, .Cwd = cwd, .At = kT0}));
  };
  put("out_a", "ses_1", "/x", "a longer title");
  put("out_b", "ses_2", "/r", "");
  put("out_c", "ses_3", "/y", "");
  s.Reviewed->emplace("out_a", kT0);
  Announced rec{.ID = "out_new", .Kind = "pull_request", .Ref = "https://github.com/a/b/pull/5",
                .Title = "short", .Session = "ses_1", .Cwd = "/r", .At = kT0 + seconds(1)};
  const auto folded = FoldBareNumberInto(s, rec);
  EXPECT_EQ(folded, (std::vector<std::string>{"out_a", "out_b"}));
  EXPECT_TRUE(s.Announced->contains("out_c"));
  const auto& got = s.Announced->at("out_new");
  // The merged record takes the longer title and the earlier time from out_a, under the new id.
  EXPECT_EQ(got->Title, "a longer title");
  EXPECT_EQ(got->At, kT0);
  // The review mark moves along, so something already reviewed does not come back as new.
  EXPECT_EQ(s.Reviewed->at("out_new"), kT0);
}

}  // namespace
}  // namespace kesh::outputs
