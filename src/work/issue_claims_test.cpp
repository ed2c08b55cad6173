/*
 * Tests how an issue's claim comments and assignees decide who holds a task, and how changes to
 * the task become queued writes to the issue. The first tests feed literal values to pure
 * functions. The fixture tests link filed tasks to issues, move them with the store's methods, and
 * read task_issue, issue_outbox, events and journal back with SQL. As a rule they reset the
 * fixture's lease when going from such direct access to a store method, and they set its clock by
 * hand to cross time limits.
 */
#include "work/mirror/issue_claims.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "work/core/detail.h"
#include "work/mirror/issue_outbox.h"
#include "work/mirror/mirror_writes.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/fixtures.h"
#include "work/testdata/claims_fixture.h"
#include "work/testdata/store_fixture.h"
#include "work/core/words.h"

namespace kesh::work::issue_claims_test {
namespace {

const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

const Time kT0 = testdata::kClaimsT0;

// ---- the first claim wins ----

outputs::IssueComment Comment(int64_t id, const std::string& author, const std::string& machine,
                              const std::string& login, Time at, bool released = false) {
  // Author and login are separate arguments so that a case can hold a claim written by someone
  // other than the login it names. The claim is built with comment id 0, because the id is
  // expected to come from the comment that carries it.
  return outputs::IssueComment{id, author, "Claimed.\n" + ClaimLine(IssueClaim{0, machine, login, "box"}, released),
                               at, at};
}

// The contest holds our own claim's comment id, the race window and our machine. A claim counts if
// its author is the login it names and it either falls in the window around ours or its login is
// assigned. Of those that count, the lowest comment id stands.
TEST(StandingClaim, TheLowestRacingOrAssignedClaimWrittenByItsOwnLoginStands) {
  const Duration win = 60 * kSecond;
  struct Case {
    const char* name;
    std::vector<outputs::IssueComment> comments;
    std::vector<std::string> assignees;
    ClaimContest contest;
    // The comment id of the claim that must stand, 0 for none.
    int64_t stands;
    // False when the contest names our comment but the listing does not hold it yet; finding no
    // claim at all is still true.
    bool found;
  };
  // In the race cases ours is comment 20 at kT0 with a window of 60 s. A claim 60 s older still
  // races and wins with id 10 against 20. At 61 s it is out of the window and needs its login
  // among the assignees, where BOB matches bob.
  const std::vector<Case> cases = {
      {"an author who is not the login named never stands",
       {Comment(10, "mallory", "mac_b", "bob", kT0), Comment(20, "Ann", "mac_a", "ann", kT0)},
       {"bob", "ann"},
       {0, {}, ""},
       20,
       true},
      {"59 s apart: the older races and wins though its login is not assigned",
       {Comment(10, "bob", "mac_b", "bob", kT0 - 59 * kSecond), Comment(20, "ann", "mac_a", "ann", kT0)},
       {"ann"},
       {20, win, "mac_a"},
       10,
       true},
      {"60 s apart still races",
       {Comment(10, "bob", "mac_b", "bob", kT0 - 60 * kSecond), Comment(20, "ann", "mac_a", "ann", kT0)},
       {},
       {20, win, "mac_a"},
       10,
       true},
      {"61 s apart an unassigned older claim does not count",
       {Comment(10, "bob", "mac_b", "bob", kT0 - 61 * kSecond), Comment(20, "ann", "mac_a", "ann", kT0)},
       {"ann"},
       {20, win, "mac_a"},
       20,
       true},
      {"61 s apart an assigned older claim stands",
       {Comment(10, "bob", "mac_b", "bob", kT0 - 61 * kSecond), Comment(20, "ann", "mac_a", "ann", kT0)},
       {"BOB"},
       {20, win, "mac_a"},
       10,
       true},
      {"a racing claim made after ours loses to ours",
       {Comment(20, "ann", "mac_a", "ann", kT0), Comment(30, "bob", "mac_b", "bob", kT0 + 30 * kSecond)},
       {},
       {20, win, "mac_a"},
       20,
       true},
      {"this machine's own older claim never beats its newest",
       {Comment(10, "ann", "mac_a", "ann", kT0 - 10 * kSecond), Comment(20, "ann", "mac_a", "ann", kT0)},
       {"ann"},
       {20, win, "mac_a"},
       20,
       true},
      {"with no claim of its own, the oldest assigned valid claim stands",
       {Comment(10, "bob", "mac_b", "bob", kT0), Comment(15, "ann", "mac_a", "ann", kT0),
        Comment(20, "cat", "mac_c", "cat", kT0)},
       {"cat", "ann"},
       {0, win, "mac_a"},
       15,
       true},
      {"ours not listed yet", {Comment(10, "bob", "mac_b", "bob", kT0)}, {"bob"}, {20, win, "mac_a"}, 0, false},
      {"only released claims",
       {Comment(10, "bob", "mac_b", "bob", kT0, true), Comment(11, "ann", "mac_a", "ann", kT0, true)},
       {"bob", "ann"},
       {0, win, ""},
       0,
       true},
      {"a comment without a claim line",
       {outputs::IssueComment{10, "bob", "I'll take it", kT0, kT0}},
       {"bob"},
       {0, win, ""},
       0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandingResult r = StandingClaim(c.comments, c.assignees, c.contest);
    EXPECT_EQ(r.Found, c.found);
    EXPECT_EQ(r.Claim.CommentID, c.stands);
    // The expected login and machine are parsed from the very comment the case names, so the
    // result cannot mix the id of one claim with the fields of another.
    if (c.stands != 0) {
      auto it = std::find_if(c.comments.begin(), c.comments.end(),
                             [&](const outputs::IssueComment& m) { return m.ID == c.stands; });
      EXPECT_EQ(r.Claim.Login, ParseClaimLine(it->Body)->Claim.Login);
      EXPECT_EQ(r.Claim.Machine, ParseClaimLine(it->Body)->Claim.Machine);
      EXPECT_EQ(r.Claim.Name, "box");
    } else {
      // When no claim stands, the result must equal a default one, with no field left over from a
      // rejected claim.
      EXPECT_EQ(r.Claim, IssueClaim{});
    }
  }
}

// ---- who holds a task, and the sentences ----

TEST(TakenFrom, TheClaimOrTheOtherAssigneesNameTheHolder) {
  // An empty logins optional means the task is not taken. The own flag marks a claim of my login
  // on another machine: the task is still taken, but the sentence speaks of that machine and not
  // of a person.
  struct Case {
    const char* name;
    IssueClaim stored;
    std::vector<std::string> assignees;
    std::string myLogin;
    std::optional<std::vector<std::string>> logins;
    std::string mac;
    bool own = false;
    std::string sentence;
  };
  // The stored claim names the holder only while its login is still assigned. With bob's claim on
  // studio and cat as assignee, cat is the holder and studio is dropped. With nobody assigned the
  // task is free, whatever claim is stored.
  const std::vector<Case> cases = {
      {"assigned to me with no claim", {}, {"ANN"}, "ann", std::nullopt, "", false, ""},
      {"assigned to another login", {}, {"ann", "bob"}, "ann", std::vector<std::string>{"bob"}, "", false,
       "T-5 is taken by bob."},
      {"no login of my own: every assignee", {}, {"ann", "bob", "cat"}, "",
       std::vector<std::string>{"ann", "bob", "cat"}, "", false, "T-5 is taken by ann, bob and cat."},
      {"claimed here", {7, "mac_a", "ann", "laptop"}, {"ann"}, "ann", std::nullopt, "", false, ""},
      {"claimed by my login on another machine", {7, "mac_b", "Ann", "studio"}, {"ann"}, "ann",
       std::vector<std::string>{"Ann"}, "studio", true, "T-5 is held on your other machine, studio."},
      {"my other machine without a name", {7, "mac_b", "ann", ""}, {"ann"}, "ann", std::vector<std::string>{"ann"},
       "", true, "T-5 is held on your other machine."},
      {"claimed by another login on its machine", {7, "mac_b", "bob", "studio"}, {"bob"}, "ann",
       std::vector<std::string>{"bob"}, "studio", false, "T-5 is taken by bob on studio."},
      {"a claim whose login is no longer assigned", {7, "mac_b", "bob", "studio"}, {"cat"}, "ann",
       std::vector<std::string>{"cat"}, "", false, "T-5 is taken by cat."},
      {"nobody assigned", {7, "mac_b", "bob", "studio"}, {}, "ann", std::nullopt, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = takenFrom(c.stored, c.assignees, "mac_a", c.myLogin);
    ASSERT_EQ(t.has_value(), c.logins.has_value());
    if (!t) continue;
    EXPECT_EQ(t->logins, *c.logins);
    EXPECT_EQ(t->mac, c.mac);
    EXPECT_EQ(t->own_other_mac, c.own);
    EXPECT_EQ(Sentence(*t, "T-5"), c.sentence);
    // Who leaves out the name of the other machine, which Sentence does include.
    EXPECT_EQ(Who(*t), c.own ? "your other machine" : joinAnd(*c.logins));
  }
}

TEST(MirrorWords, NamesStaleCopiesAndTakenOnlyReasons) {
  // An empty list still has to give a word that fits into a sentence.
  EXPECT_EQ(joinAnd({}), "someone");
  EXPECT_EQ(joinAnd({"ann"}), "ann");
  EXPECT_EQ(joinAnd({"ann", "bob"}), "ann and bob");
  EXPECT_EQ(joinAnd({"ann", "bob", "cat", "dan"}), "ann, bob, cat and dan");

  struct Stale {
    Duration age;
    std::string text;
  };
  // The age is cut down to whole minutes: one nanosecond short of 16 minutes still reads 15. It is
  // not turned into hours either, so three hours read as 180 minutes.
  for (const Stale& s : std::vector<Stale>{
           {15 * kMinute + kNanosecond, " — Kesh's copy of its GitHub issue is 15 minutes old; the claim checks GitHub."},
           {16 * kMinute - kNanosecond, " — Kesh's copy of its GitHub issue is 15 minutes old; the claim checks GitHub."},
           {3 * kHour, " — Kesh's copy of its GitHub issue is 180 minutes old; the claim checks GitHub."},
       }) {
    EXPECT_EQ(staleSuffix(kT0, kT0 + s.age), s.text);
  }
  // The noun and the verb both follow the count: "1 ready task is" but "3 ready tasks are".
  EXPECT_EQ(takenOnlyReason("builder", 1),
            "no work is offered to builder right now — 1 ready task is taken on GitHub or not mirrored here.");
  EXPECT_EQ(takenOnlyReason("builder", 3),
            "no work is offered to builder right now — 3 ready tasks are taken on GitHub or not mirrored here.");

  // A default view hides no task and, having no time of reading, has no moment at which it goes
  // stale.
  mirrorView v;
  EXPECT_FALSE(v.hidden("T-1").second);
  EXPECT_FALSE(v.staleAt().has_value());
  v.asOf = kT0;
  // The moment of going stale is the first nanosecond past 15 minutes, since a copy exactly that
  // old still counts as fresh. A view that is already stale has no such moment ahead, so the value
  // is empty again.
  EXPECT_EQ(v.staleAt(), kT0 + 15 * kMinute + kNanosecond);
  v.stale = true;
  EXPECT_FALSE(v.staleAt().has_value());
  v.unmirrored = true;
  EXPECT_EQ(v.hidden("T-4").first, unmirroredSentence("T-4"));
}

using testdata::ClaimsTest;
using testdata::kApp;
using testdata::kShop;

// The tail of a full release's JSON payload, closing brace included. An expected row is built by
// writing the claim's fields in front of it.
const std::string kRelease = R"("remove":["kesh:in-progress","kesh:waiting"]})";

TEST_F(ClaimsTest, OffersLeaveOutTasksHeldElsewhereOrNoLongerMirroredWithTheirSentences) {
  Switch(kShop);
  Switch(kApp);
  Me();
  // The declarators are initialised from left to right, so the tasks become T-1 to T-5, the ids
  // written out in the sentences below.
  const std::string t1 = File(), t2 = File(), t3 = File(), t4 = File(kApp), t5 = File(kApp, true);
  Link(t1, kShop, 1, {"ann"});
  Link(t2, kShop, 2, {"bob"});
  Link(t3, kShop, 3, {"ann"});
  Claimed(t3, {33, "mac_b", "ann", "studio"});
  Link(t4, kApp, 4, {});
  Link(t5, kApp, 5, {});
  Switch(kApp, "");  // switched off after the copies were read
  // Switching off leaves the repository's row in place with an empty store value, so the tasks
  // linked to it can still be told apart from tasks that were never mirrored.
  ASSERT_EQ(Text("SELECT store FROM mirror_repos WHERE repository_key = '" + kApp + "'"), "");

  auto got = Offer();
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> offered;
  for (const auto& o : got->Offers) offered.push_back(o.Task.ID);
  // T-4 and T-5 belong to the same switched-off repository, but T-5, filed with the extra
  // argument, stays on offer.
  EXPECT_EQ(offered, (std::vector<std::string>{t1, t5}));
  EXPECT_EQ(got->Taken,
            (std::vector<std::string>{
                "T-2 is taken by bob.", "T-3 is held on your other machine, studio.",
                "T-4 is not offered here: it came from a GitHub issue this machine no longer mirrors, so Kesh cannot "
                "see who holds it — switch mirroring back on for its workspace to offer it again."}));
  // The reason explains an empty offer, so it must stay blank while there is something to offer.
  EXPECT_TRUE(got->Reason.empty()) << got->Reason;
  EXPECT_TRUE(got->Held.empty());

  lease.reset();
  auto refusal = store->Capabilities().mirror->UnmirroredRefusal(bg(), t4);
  ASSERT_TRUE(refusal) << refusal.error().text();
  // Asking about one task must give word for word the sentence the offer gave. An empty string
  // means that this reason does not apply.
  EXPECT_EQ(*refusal, got->Taken[2]);
  for (const std::string& t : {t1, t5}) {
    auto none = store->Capabilities().mirror->UnmirroredRefusal(bg(), t);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(*none, "") << t;
  }
}

TEST_F(ClaimsTest, WithOnlyHiddenTasksTheReasonSaysTheyAreTaken) {
  Switch(kShop);
  Me();
  for (int n = 1; n <= 3; ++n) Link(File(), kShop, n, {"bob"});
  // A hidden task held for another session still counts as taken.
  Run("UPDATE tasks SET reserved_for = 'ses_other' WHERE id = 'T-3'");
  auto got = Offer();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->Offers.empty());
  // T-3 is both reserved for another session and assigned to bob. It may be counted in one list
  // only, otherwise the reason below would name the wrong number.
  EXPECT_TRUE(got->Held.empty());
  EXPECT_EQ(got->Taken.size(), 3u);
  EXPECT_EQ(got->Reason,
            "no work is offered to builder right now — 3 ready tasks are taken on GitHub or not mirrored here.");
}

// One task has no note of its own and the other already carries one from its handoff, so the
// warning is checked both standing alone and joined to other text.
TEST_F(ClaimsTest, AnOfferFromACopyOlderThanFifteenMinutesSaysSo) {
  Switch(kShop);
  Me();
  const std::string fresh = File(), noted = File();
  Link(fresh, kShop, 1, {});
  Link(noted, kShop, 2, {});
  ClaimAs(noted, "ses_a");
  lease.reset();
  ASSERT_TRUE(store->Handoff(bg(), HandoffReq{noted, "ses_a", "/w/half", "", "", ""}));
  const Time read = now;
  // Exactly 15 minutes is still fresh, so the notes must not mention the age yet.
  now = read + 15 * kMinute;
  auto notes = [&]() {
    std::map<std::string, std::string> out;
    auto got = Offer();
    EXPECT_TRUE(got) << got.error().text();
    if (got) {
      // Keyed by task id, so the comparison does not depend on the order of the offers.
      for (const auto& o : got->Offers) out[o.Task.ID] = o.Note;
    }
    return out;
  };
  EXPECT_EQ(notes(), (std::map<std::string, std::string>{
                         {fresh, ""}, {noted, "continues attempt 1, which handed off with a checkpoint."}}));

  // One nanosecond more makes the copy stale. Alone, the warning is a sentence of its own; after a
  // note it follows a dash, which takes the place of the note's closing full stop.
  now = read + 15 * kMinute + kNanosecond;
  EXPECT_EQ(notes(), (std::map<std::string, std::string>{
                         {fresh, "Kesh's copy of its GitHub issue is 15 minutes old; the claim checks GitHub."},
                         {noted, "continues attempt 1, which handed off with a checkpoint — Kesh's copy of its "
                                 "GitHub issue is 15 minutes old; the claim checks GitHub."}}));
  lease.reset();
  auto views = mirrorViewsOf(db(), now);
  ASSERT_TRUE(views) << views.error().text();
  EXPECT_TRUE(views->byTask.at(fresh).stale);
  EXPECT_EQ(views->me.login, "ann");
}

// Three tasks are handed off alike, but one has its claim made by this machine, one by another
// machine under the same login, and one has no issue. A matching login is not enough: the other
// machine's claim must be left standing.
TEST_F(ClaimsTest, AHandoffReleasesTheClaimThisMachineMade) {
  Switch(kShop);
  Me();
  const std::string mine = File(), theirs = File(), unlinked = File();
  Link(mine, kShop, 1, {"ann"});
  Link(theirs, kShop, 2, {"ann"});
  for (const std::string& t : {mine, theirs, unlinked}) ClaimAs(t, "ses_a");
  Claimed(mine, {77, "mac_a", "ann", "laptop"});
  Claimed(theirs, {78, "mac_b", "ann", "studio"});
  for (const std::string& t : {mine, theirs, unlinked}) {
    lease.reset();
    ASSERT_TRUE(store->Handoff(bg(), HandoffReq{t, "ses_a", "/w/half", "", "", ""}));
  }
  // The part after the task id is "e" and the id of the task's newest event, here the handoff,
  // which ties the queued release to the change that caused it.
  EXPECT_EQ(Outbox(mine, "unassign"),
            (std::vector<std::string>{fmt::format(
                "unassign|{}|e{}|{}|{{\"comment_id\":77,\"login\":\"ann\",\"machine\":\"mac_a\",\"name\":\"laptop\",{}",
                mine, Newest(mine), kShop, kRelease)}));
  EXPECT_TRUE(Outbox(theirs, "unassign").empty());
  EXPECT_TRUE(Outbox(unlinked, "unassign").empty());
}

// Takes three tasks by different routes to having no holder: a lease whose session ended, a
// reservation for a session that ended, and an answer whose asker is not there to take the task
// back.
TEST_F(ClaimsTest, ExpiriesReleasedHoldsAndAnswersForNobodyEachQueueOneRelease) {
  Switch(kShop);
  Me();
  const std::string expired = File(), held = File(), answered = File();
  for (const std::string& t : {expired, held, answered}) Link(t, kShop, t == expired ? 1 : t == held ? 2 : 3, {});
  ClaimAs(expired, "ses_gone");
  ClaimAs(answered, "ses_ask");
  lease.reset();
  AskReq ask;
  ask.Task = answered;
  ask.Session = "ses_ask";
  ask.Question = "Which colour should it be?";
  ASSERT_TRUE(store->AskHuman(bg(), ask));
  // The reservation is written directly, so this task gets its hold without an attempt of its own.
  Run(fmt::format("UPDATE tasks SET reserved_for = 'ses_left' WHERE id = '{}'", held));

  now += kHour;
  verdicts = {{"ses_gone", {"ended", "its process exited", "exit", now, {}}},
              {"ses_left", {"ended", "its process exited", "exit", now, {}}}};
  lease.reset();
  JudgeResult r = store->Capabilities().judge->JudgeHolds(bg(), now, Duration::zero());
  ASSERT_FALSE(r.Err) << r.Err->text();
  // The pass ended the lease; an offer releases the hold.
  ASSERT_TRUE(Offer("ses_me"));
  lease.reset();
  AnswerReq a;
  a.Task = answered;
  a.Answer = "blue";
  a.Via = "cli";
  ASSERT_TRUE(store->Answer(bg(), a));

  for (const std::string& t : {expired, held, answered}) {
    SCOPED_TRACE(t);
    auto rows = Outbox(t, "unassign");
    ASSERT_EQ(rows.size(), 1u) << Join(rows, "\n");
    // No claim comment was recorded for these tasks, so the id is 0 and machine and name are
    // empty. The login is this machine's own.
    EXPECT_EQ(rows[0], fmt::format("unassign|{}|e{}|{}|{{\"comment_id\":0,\"login\":\"ann\",\"machine\":\"\","
                                   "\"name\":\"\",{}",
                                   t, Newest(t), kShop, kRelease));
  }
  // The newest event's kind shows that each release was tied to the change meant for it and not to
  // some later event.
  EXPECT_EQ(Text(fmt::format("SELECT kind FROM events WHERE id = {}", Newest(expired))), "lease_expired");
  EXPECT_EQ(Text(fmt::format("SELECT kind FROM events WHERE id = {}", Newest(held))), "hold_released");
  EXPECT_EQ(Text(fmt::format("SELECT kind FROM events WHERE id = {}", Newest(answered))), "answered");
}

TEST_F(ClaimsTest, AskingSwapsTheStateLabelsAndAnAnswerHeldForTheAskerSwapsThemBack) {
  withLiveness = true;
  live = {"ses_a"};
  // Reopening after the two settings gives a store that can ask whether a session is live and is
  // told that ses_a is.
  Reopen();
  Switch(kShop);
  Me();
  const std::string t = File();
  Link(t, kShop, 7, {"ann"});
  ClaimAs(t, "ses_a");
  Claimed(t, {70, "mac_a", "ann", "laptop"});
  lease.reset();
  AskReq ask;
  ask.Task = t;
  ask.Session = "ses_a";
  ask.Question = "Which colour should it be?";
  ASSERT_TRUE(store->AskHuman(bg(), ask));
  // Kept now because the answer adds newer events: asking for the newest one later would give the
  // wrong key for the first label row.
  const int64_t asked = Newest(t);
  now += kMinute;
  lease.reset();
  AnswerReq a;
  a.Task = t;
  a.Answer = "blue";
  a.Via = "cli";
  auto got = store->Answer(bg(), a);
  ASSERT_TRUE(got) << got.error().text();
  // The asker is live, so the answer reserves the task for it. That is what turns the outcome into
  // a swap of labels; without a holder it would be a release, as in the test before.
  ASSERT_EQ(got->Task.ReservedFor, "ses_a");
  EXPECT_EQ(Outbox(t, "labels"),
            (std::vector<std::string>{
                fmt::format("labels|{}|7|state|e{}|{}|{{\"add\":[\"kesh:waiting\"],\"remove\":[\"kesh:in-progress\"]}}",
                            t, asked, kShop),
                fmt::format("labels|{}|7|state|e{}|{}|{{\"add\":[\"kesh:in-progress\"],\"remove\":[\"kesh:waiting\"]}}",
                            t, Newest(t), kShop)}));
  EXPECT_TRUE(Outbox(t, "unassign").empty());
}

TEST_F(ClaimsTest, TwoReleasesForOneEventMakeOneRowAndTheToolsReleaseSaysWhatItUndoes) {
  Switch(kShop);
  Me();
  const std::string t = File(), bare = File();
  Link(t, kShop, 1, {"ann"});
  Claimed(t, {5, "mac_a", "ann", "laptop"});
  lease.reset();
  // Both releases run in one transaction with no event between them, so they share the key built
  // from the newest event and the second adds no row. The task without an issue has nothing to
  // release or relabel, and asking for it must still succeed.
  Status twice = store->core().withTxOn(bg(), "work.test", t, [&](store::Db& tx) -> Status {
    KESH_TRY(queueReleaseAfterEvent(tx, t));
    KESH_TRY(queueReleaseAfterEvent(tx, t));
    KESH_TRY(queueReleaseAfterEvent(tx, bare));
    return queueLabelsSwap(tx, bare, {"a"}, {"b"});
  });
  ASSERT_TRUE(twice) << twice.error().text();
  EXPECT_EQ(Outbox(t, "unassign").size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM issue_outbox WHERE op <> 'create' AND task_id = '" + bare + "'"), 0);

  lease.reset();
  // The last argument decides how much is undone: false queues a release that only marks the
  // comment, true one that also removes the in-progress label. Their keys carry "c" and the
  // comment id in place of an event id, so releases of different comments do not collapse into one
  // row.
  ASSERT_TRUE(store->Capabilities().mirror->QueueClaimRelease(bg(), t, {90, "mac_a", "ann", "laptop"}, false));
  ASSERT_TRUE(store->Capabilities().mirror->QueueClaimRelease(bg(), t, {91, "mac_a", "ann", "laptop"}, true));
  ASSERT_TRUE(store->Capabilities().mirror->QueueClaimRelease(bg(), bare, {92, "mac_a", "ann", "laptop"}, true));
  auto rows = Outbox(t, "unassign");
  ASSERT_EQ(rows.size(), 3u);
  // The %d is no format argument here: it is replaced by 0 or 1 below, which gives the comment ids
  // 90 and 91.
  const std::string claim = R"({"comment_id":9%d,"login":"ann","machine":"mac_a","name":"laptop",)";
  EXPECT_EQ(rows[1], fmt::format("unassign|{}|c90|{}|", t, kShop) +
                         ReplaceAll(claim, "%d", "0") + R"("comment_only":true})");
  EXPECT_EQ(rows[2], fmt::format("unassign|{}|c91|{}|", t, kShop) +
                         ReplaceAll(claim, "%d", "1") + R"("remove":["kesh:in-progress"]})");
  // The stored claim has moved from comment 5 to 91, the one released with true, and has no time
  // of its own.
  EXPECT_EQ(Text("SELECT claim_comment_id || ' ' || claim_name || ' [' || claim_at || ']' FROM task_issue WHERE "
                 "task_id = '" + t + "'"),
            "91 laptop []");
  EXPECT_TRUE(Outbox(bare, "unassign").empty());

  // While the task is held again, the release only marks the comment.
  ClaimAs(t, "ses_b");
  lease.reset();
  ASSERT_TRUE(store->Capabilities().mirror->QueueClaimRelease(bg(), t, {93, "mac_a", "ann", ""}, true));
  EXPECT_NE(Outbox(t, "unassign").back().find(R"("comment_only":true)"), std::string::npos);
  lease.reset();
  auto check = store->Capabilities().mirror->ReleaseCheck(bg(), t);
  ASSERT_TRUE(check) << check.error().text();
  // The stored claim is still 91 and not 93: a release that only marks the comment does not
  // replace it.
  EXPECT_EQ(*check, (ReleaseState{{91, "mac_a", "ann", "laptop"}, true}));
}

TEST_F(ClaimsTest, ALostClaimEndsTheAttemptOnlyWhileTheTaskIsActive) {
  Switch(kShop);
  Me();
  const std::string t = File(), idle = File();
  Link(t, kShop, 1, {"bob"});
  ClaimAs(t, "ses_a");
  lease.reset();
  // Returns the session whose attempt was ended, or an empty string when there was none to end.
  auto lost = store->Capabilities().mirror->EndLostClaim(bg(), t);
  ASSERT_TRUE(lost) << lost.error().text();
  EXPECT_EQ(*lost, "ses_a");
  EXPECT_EQ(Text("SELECT state FROM tasks WHERE id = '" + t + "'"), "ready");
  EXPECT_EQ(Text("SELECT outcome || ': ' || note FROM attempts WHERE task_id = '" + t + "'"),
            "handed_off: its GitHub issue was assigned away from this machine");
  EXPECT_EQ(Text(fmt::format("SELECT actor || ' ' || data FROM events WHERE id = {}", Newest(t))),
            R"(the daemon's forge poll {"claim_lost":true,"ended_attempt":1,"holder":"ses_a"})");
  // No release may be queued: the issue already belongs to someone else, and a release would touch
  // their assignment.
  EXPECT_TRUE(Outbox(t, "unassign").empty());
  // The session that lost it is told why on its next call.
  lease.reset();
  auto beat = store->Heartbeat(bg(), HeartbeatReq{t, "ses_a", "available", {}, {}});
  ASSERT_FALSE(beat);
  const Refusal* refused = AsRefusal(beat.error());
  ASSERT_NE(refused, nullptr) << beat.error().text();
  EXPECT_EQ(refused->sentence, t + "'s GitHub issue was assigned away from this machine, so your claim on it ended — "
                                   "someone else has it now; call `work available`.");

  // A second call for the same task and a call for one that was never claimed must both succeed
  // without a journal entry, so a poll can repeat them freely. A task that does not exist is an
  // error instead.
  const int64_t journal = Count("SELECT COUNT(*) FROM journal");
  for (const std::string& task : {t, idle}) {
    lease.reset();
    auto again = store->Capabilities().mirror->EndLostClaim(bg(), task);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, "");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal"), journal);
  lease.reset();
  auto missing = store->Capabilities().mirror->EndLostClaim(bg(), "T-99");
  ASSERT_FALSE(missing);
}

TEST_F(ClaimsTest, IdentityAndClaimsAreWrittenOnlyWhenTheyChange) {
  lease.reset();
  auto none = store->Capabilities().mirror->MirrorIdentity(bg());
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, (std::pair<std::string, std::string>{"", ""}));
  // The blanks are trimmed before comparing, so the second call with the bare names counts as
  // unchanged. The read_at still at kT0 shows that nothing was written, although the clock had
  // moved on by a minute.
  Me(" mac_a ", " ann ");
  const int64_t journal = Count("SELECT COUNT(*) FROM journal");
  now += kMinute;
  Me("mac_a", "ann");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal"), journal);
  EXPECT_EQ(Text("SELECT read_at FROM mirror_identity"), stamp(kT0));
  Me("mac_a", "ann2");
  // Two entries: the first identity and the changed login.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.mirror_identity'"), 2);
  lease.reset();
  EXPECT_EQ(*store->Capabilities().mirror->MirrorIdentity(bg()), (std::pair<std::string, std::string>{"mac_a", "ann2"}));

  Switch(kShop);
  const std::string t = File();
  Link(t, kShop, 1, {"ann"});
  Claimed(t, {5, "mac_a", "ann", "laptop"});
  const int64_t before = Count("SELECT COUNT(*) FROM journal");
  // Recording an identical claim again must not add to the journal either.
  Claimed(t, {5, "mac_a", "ann", "laptop"});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal"), before);

  lease.reset();
  ASSERT_TRUE(store->Capabilities().mirror->RecordClaimUnconfirmed(bg(), t, "gh: timed out"));
  // The failure is kept as a plain "touched" event with the message in its data. For an unknown
  // task it is a not-found error.
  EXPECT_EQ(Text(fmt::format("SELECT kind || ' ' || data FROM events WHERE id = {}", Newest(t))),
            R"(touched {"claim_unconfirmed":"gh: timed out"})");
  lease.reset();
  auto missing = store->Capabilities().mirror->RecordClaimUnconfirmed(bg(), "T-99", "gh: timed out");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound)) << missing.error().text();
}

TEST_F(ClaimsTest, AClaimReadKeepsAClaimAnotherProcessRecordedMeanwhile) {
  Switch(kShop);
  Me();
  const std::string t = File(), other = File();
  Link(t, kShop, 1, {"bob"});
  Link(other, kShop, 2, {});
  lease.reset();
  // The repository key is trimmed and compared in lower case, so this spelling finds the rows
  // stored under kShop.
  auto reads = store->Capabilities().mirror->ClaimReads(bg(), " Remote:GitHub.com/Acme/Shop ");
  ASSERT_TRUE(reads) << reads.error().text();
  ASSERT_EQ(reads->size(), 2u);
  EXPECT_EQ((*reads)[0].Task, t);
  EXPECT_EQ((*reads)[0].Assignees, (std::vector<std::string>{"bob"}));
  EXPECT_EQ((*reads)[0].Stored, IssueClaim{});
  EXPECT_EQ((*reads)[0].SeenAt, now);

  // The work tool's claim, in a process of its own, lands between the read
  // and the write.
  const std::string path = store->core().Path();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child opens a store of its own, because an SQLite connection must not be carried across a
  // fork. It leaves with _exit so that the parent's exit handlers and the fixture's destructors do
  // not run a second time.
  if (pid == 0) {
    auto s = SQLite::Open(path, Options{[] { return kT0; }});
    bool ok = s && (*s)->Capabilities().mirror->SetIssueClaim(Context::Background(), t, {40, "mac_a", "ann", "laptop"}).has_value();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // Waiting here fixes the order: the child's claim is in the file before the parent records what
  // it read earlier.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  lease.reset();
  // The last argument is the claim as it was at the time of reading, here an empty one. The row
  // now holds comment 40, so the two differ and comment 30 from the older read must not overwrite
  // it.
  ASSERT_TRUE(store->Capabilities().mirror->RecordClaimRead(bg(), t, {30, "mac_b", "bob", "studio"}, now - kMinute, (*reads)[0].UpdatedAt,
                                     (*reads)[0].Stored));
  // Nothing changed for this task since the read, so its claim is stored, along with the issue's
  // update time as the point up to which it was read.
  ASSERT_TRUE(store->Capabilities().mirror->RecordClaimRead(bg(), other, {31, "mac_b", "bob", "studio"}, now - 90 * kSecond + 500 * kMillisecond,
                                     (*reads)[1].UpdatedAt, (*reads)[1].Stored));
  EXPECT_EQ(Text("SELECT claim_comment_id || ' ' || claim_machine || ' [' || claim_at || ']' FROM task_issue WHERE "
                 "task_id = '" + t + "'"),
            "40 mac_a []");
  EXPECT_EQ(Text("SELECT claim_comment_id || ' ' || claim_at || ' ' || claim_read_at FROM task_issue WHERE "
                 "task_id = '" + other + "'"),
            fmt::format("31 {} {}", stamp(now - 90 * kSecond + 500 * kMillisecond), stamp((*reads)[1].UpdatedAt)));
  // Read at its issue's update time, the task waits for the next change.
  lease.reset();
  auto again = store->Capabilities().mirror->ClaimReads(bg(), kShop);
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_EQ(again->size(), 1u);
  // The first task is still listed, because its read was discarded and has to be made again.
  EXPECT_EQ((*again)[0].Task, t);
}

TEST_F(ClaimsTest, AQueuedCreateIsFoundByItsExactMarkerKeyOnly) {
  Switch(kShop);
  File();
  File();
  const std::string key = Text("SELECT idempotency_key FROM issue_outbox WHERE task_id = 'T-1' AND op = 'create'");
  // A create key is "create", the task id and a 64-character marker. The length is checked first,
  // so that cutting off the last 64 characters gives exactly the marker.
  ASSERT_EQ(key.size(), std::string("create|T-1|").size() + 64) << key;
  const std::string marker = key.substr(key.size() - 64);
  lease.reset();
  struct Case {
    std::string key;
    bool queued;
  };
  // These keys would pass in a looser search: % and _ are wildcards in LIKE, and 64 underscores
  // fit any marker of that length. LIKE also ignores ASCII case, and a marker without its first
  // character would match as a suffix. The last key has the right shape but belongs to no row.
  for (const Case& c : std::vector<Case>{{marker, true},
                                         {"%", false},
                                         {std::string(64, '_'), false},
                                         {ToUpper(marker), false},
                                         {marker.substr(1), false},
                                         {std::string(64, 'a'), false}}) {
    SCOPED_TRACE(c.key);
    auto got = store->Capabilities().mirror->QueuedCreateFor(bg(), c.key);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.queued);
  }
  // Looking up must leave both queued creates where they are.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM issue_outbox WHERE op = 'create'"), 2);
}

TEST(ClaimsReadOnly, AFileWithoutTheMirrorTablesReadsAsNothing) {
  kesh::testing::TempDir dir;
  const std::string path = dir.Sub("work.db");
  // Builds a file with an older schema. Opened read-only, it cannot be brought up to date, so the
  // reads have to cope with tables that are not there.
  testdata::BuildAtVersion(path, 16);
  auto s = SQLite::OpenReadOnly(path);
  ASSERT_TRUE(s) << s.error().text();
  auto me = (*s)->Capabilities().mirror->MirrorIdentity(bg());
  ASSERT_TRUE(me) << me.error().text();
  // Missing tables must read like empty ones: a successful result with blank names, no rows, false
  // or an empty sentence, and no SQL error passed on to the caller.
  EXPECT_EQ(*me, (std::pair<std::string, std::string>{"", ""}));
  auto reads = (*s)->Capabilities().mirror->ClaimReads(bg(), kShop);
  ASSERT_TRUE(reads) << reads.error().text();
  EXPECT_TRUE(reads->empty());
  auto queued = (*s)->Capabilities().mirror->QueuedCreateFor(bg(), std::string(64, 'a'));
  ASSERT_TRUE(queued) << queued.error().text();
  EXPECT_FALSE(*queued);
  auto facts = (*s)->Capabilities().mirror->TeamMirrorFacts(bg());
  ASSERT_TRUE(facts) << facts.error().text();
  EXPECT_TRUE(facts->empty());
  auto refusal = (*s)->Capabilities().mirror->UnmirroredRefusal(bg(), "T-1");
  ASSERT_TRUE(refusal) << refusal.error().text();
  EXPECT_EQ(*refusal, "");
}

}  // namespace
}  // namespace kesh::work::issue_claims_test
